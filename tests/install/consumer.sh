#!/usr/bin/env bash
# usage: consumer.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$1
src=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

cmake --install "$build" --prefix "$prefix" >/dev/null
lib=$(find "$prefix" -name 'libnvrkit.so.1' | head -n1)
test -n "$lib" || { echo "libnvrkit.so.1 not installed"; exit 1; }
libdir=$(dirname "$lib")
soname=$(objdump -p "$lib" | awk '/SONAME/ {print $2}')
[ "$soname" = "libnvrkit.so.1" ] || { echo "SONAME is '$soname'"; exit 1; }
test -f "$prefix/include/nvrkit/nvrkit.h" || { echo "headers not installed"; exit 1; }

# 1. CMake package
cmake -S "$src/examples" -B "$work/cmake-consumer" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/cmake-consumer" >/dev/null
LD_LIBRARY_PATH=$libdir "$work/cmake-consumer/nvrkit_example" | grep -q "frame header copied: ok"
echo "find_package(nvrkit): built and ran"

# 2. pkg-config
export PKG_CONFIG_PATH=$libdir/pkgconfig
pkg-config --exists nvrkit || { echo "nvrkit.pc not found"; exit 1; }
# shellcheck disable=SC2046
c++ -std=c++17 "$src/examples/example.cpp" -o "$work/pc-consumer" $(pkg-config --cflags --libs nvrkit)
LD_LIBRARY_PATH=$libdir "$work/pc-consumer" | grep -q "frame header copied: ok"
echo "pkg-config nvrkit: built and ran"

# 3. The descriptor-set stand-in alone, found through the program's own run
# path (no LD_LIBRARY_PATH): the libraries it needs are found beside it.
cat >"$work/fdwatch_consumer.c" <<'C'
#include <fdwatch.h>
#include <stdio.h>
int main(void) {
  fdwatch_set set = {{0}};
  FDWATCH_ZERO(&set);
  FDWATCH_SET_R(fdwatch_capacity(), &set);
  const struct timeval none = {0, 0};
  /* A descriptor beyond the capacity is refused, through the platform's log. */
  if (fdwatch_select(fdwatch_capacity() + 1, &set, NULL, NULL, &none) != -1) return 1;
  printf("fdwatch capacity %d\n", fdwatch_capacity());
  return 0;
}
C
cc "$work/fdwatch_consumer.c" -o "$work/fdwatch-consumer" -I"$prefix/include/nvrkit-platform" \
  -L"$libdir" -Wl,-rpath,"$libdir" -lnvrfdwatch
for f in "$libdir"/libnvrkit.so.1 "$libdir"/libnvrfdwatch.so.1 "$libdir"/libnvrhostutil.so.1; do
  readelf -d "$f" | grep -qE '(RUNPATH|RPATH).*\[\$ORIGIN\]' || { echo "$(basename "$f") has no \$ORIGIN run path"; exit 1; }
done
out=$(env -u LD_LIBRARY_PATH HOSTUTIL_DEBUG_LOG=off "$work/fdwatch-consumer" 2>&1) || { echo "fdwatch consumer: $out"; exit 1; }
grep -q "^fdwatch capacity [0-9]" <<<"$out" || { echo "fdwatch consumer printed: $out"; exit 1; }
echo "libnvrfdwatch alone, by run path: built and ran"
