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
