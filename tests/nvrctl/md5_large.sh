#!/usr/bin/env bash
# usage: md5_large.sh NVRCTL
# nvrctl md5 of a sparse file of 4 GiB + 1 byte equals md5sum's, with the
# address space held to 256 MiB: the file streams through, it is never held.
set -euo pipefail
nvrctl=${NVRCTL_UNDER_TEST:-$1}
# A cross build's nvrctl runs under its emulator (the limit below then holds
# the emulator and the program together).
emulator=${NVRKIT_TEST_EMULATOR:-}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
f=$work/sparse
truncate -s $((4 * 1024 * 1024 * 1024 + 1)) "$f"
printf 'x' | dd of="$f" bs=1 seek=$((4 * 1024 * 1024 * 1024)) conv=notrunc status=none
printf 'y' | dd of="$f" bs=1 seek=12345 conv=notrunc status=none
limit=262144
# qemu-user for a 32-bit target reserves the whole 4 GiB guest address space
# up front: no limit of the emulator's address space holds it, so there the
# digest is checked without the limit.
if [ -n "$emulator" ] && ! (ulimit -v $limit; $emulator "$nvrctl" --version >/dev/null 2>&1); then
  echo "under $emulator the address-space limit is not applied (it cannot start within it)"
  limit=unlimited
fi
ours=$(ulimit -v $limit; $emulator "$nvrctl" md5 "$f" 2>&1) || { echo "nvrctl md5 failed: $ours"; exit 1; }
theirs=$(md5sum "$f")
[ "$ours" = "$theirs" ] || { echo "nvrctl: $ours"; echo "md5sum: $theirs"; exit 1; }
echo "4 GiB + 1: $ours"
