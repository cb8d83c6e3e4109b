#!/usr/bin/env bash
# usage: check_exports.sh LIB SYMS_DIR [NM [SIZE_T]]
# Compares the dynamic symbols libnvrkit.so defines with the *.syms lists.
# Compiler-made class data (vtables, type info) and instantiations of the
# standard library's templates (whatever their return type) are left out:
# they follow from the API.
# The lists write the word size_t for the target's own spelling of it, SIZE_T
# ("unsigned long" unless told; "unsigned int" on 32-bit targets); NM is the
# target's nm (nm unless told).
set -euo pipefail
lib=$1
dir=$2
nm=${3:-nm}
size_t=${4:-unsigned long}
actual=$(mktemp)
expected=$(mktemp)
trap 'rm -f "$actual" "$expected"' EXIT

"$nm" -D --defined-only -C "$lib" | cut -d' ' -f3- |
  grep -v -E '^(vtable for|typeinfo for|typeinfo name for|VTT for|guard variable for) ' |
  grep -v -E '^([^(]* )?(std|__gnu_cxx)::' |
  grep -v -E '^(_init|_fini|_edata|_end|__bss_start)$' |
  grep -v -E '^__(odr_asan|asan|tsan|ubsan|sancov)' |
  sort -u > "$actual"
cat "$dir"/*.syms | sed -e 's/[[:space:]]*#.*$//' -e '/^[[:space:]]*$/d' -e "s/\\bsize_t\\b/$size_t/g" |
  sort -u > "$expected"

if ! diff -u "$expected" "$actual"; then
  echo "exported symbols differ from the lists in $dir (- listed but missing, + exported but not listed)"
  exit 1
fi
echo "abi: $(wc -l < "$actual") exported names match"
