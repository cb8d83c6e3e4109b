#!/bin/sh
# Fails when a tracked C or C++ file differs from what .clang-format asks
# for, as clang-format of the pinned major version formats it. Skips (exit
# 77) when that version is not installed or the tree is not a git checkout:
# another version formats some constructs differently, and only tracked
# files are the project's.
#   check_format.sh <source dir> [clang-format binary]
set -eu
src=$1
want_major=14
bin=${2:-}
if [ -z "$bin" ]; then
  bin=$(command -v clang-format-$want_major || command -v clang-format || true)
fi
if [ -z "$bin" ] || [ ! -x "$bin" ]; then
  echo "SKIP: clang-format $want_major is not installed"
  exit 77
fi
version=$("$bin" --version | sed -n 's/.*version \([0-9][0-9]*\)\..*/\1/p')
if [ "$version" != "$want_major" ]; then
  echo "SKIP: $bin is version ${version:-unknown}; the tree is formatted with $want_major"
  exit 77
fi
if ! git -C "$src" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  echo "SKIP: $src is not a git checkout"
  exit 77
fi
list=$(mktemp)
trap 'rm -f "$list"' EXIT
# Tracked files that still exist (a file deleted but not yet committed is not checked).
git -C "$src" ls-files -z -- '*.c' '*.h' '*.cc' '*.cpp' '*.hpp' | (cd "$src" && xargs -0 -r ls -d 2>/dev/null) >"$list" || true
count=$(wc -l <"$list")
if [ "$count" -eq 0 ]; then
  echo "no C or C++ files tracked under $src"
  exit 1
fi
# One clang-format run over every file; it names each file that differs.
report=$(cd "$src" && tr '\n' '\0' <"$list" | xargs -0 "$bin" --style=file --dry-run --Werror 2>&1 >/dev/null || true)
differ=$(printf '%s\n' "$report" | sed -n 's/^\(.*\):[0-9][0-9]*:[0-9][0-9]*: error: .*/\1/p' | sort -u)
if [ -n "$differ" ]; then
  printf 'differs from .clang-format: %s\n' $differ
  echo "$(printf '%s\n' "$differ" | wc -l) of $count files differ; run: clang-format-$want_major -i <file>..."
  exit 1
fi
if [ -n "$report" ]; then
  printf '%s\n' "$report"
  echo "clang-format failed"
  exit 1
fi
echo "all $count tracked C/C++ files match .clang-format"
