#!/usr/bin/env bash
# usage: bench/qemu_counts.sh
# Instructions executed per byte (Base64, the line average, the first-byte
# scan of CString::Find) and per pixel (yuv2rgb), scalar against NEON, on
# aarch64 under qemu-user, where time means nothing. qemu's log
# (-d in_asm,exec,nochain) lists each translated block's instructions and
# every execution of a block (no chaining, so none is left out); the count is
# the sum over blocks of instructions x executions. Each kernel runs twice,
# with 1 and with 11 repetitions: the difference, over 10 x the size, is the
# kernel's own cost, free of start-up. Needs g++-aarch64-linux-gnu,
# qemu-user-static and libc6:arm64 (./dev cross aarch64 installs them).
set -euo pipefail
cd "$(dirname "$0")/.."
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
aarch64-linux-gnu-g++ -std=c++17 -O2 -I. -Iinclude bench/qemu_counts.cpp codec/base64_kernels.cpp \
  codec/base64_neon.cpp camera/video_kernels.cpp camera/video_neon.cpp core/cpu.cpp -o "$work/counts"

executed() {  # kernel path size reps: instructions executed by the whole run
  qemu-aarch64-static -d in_asm,exec,nochain -D "$work/log" "$work/counts" "$@" >/dev/null
  python3 - "$work/log" <<'PY'
import re, sys
size, runs, block = {}, {}, None
for line in open(sys.argv[1], errors="replace"):
    if line.startswith("IN:"):
        block = None
        continue
    m = re.match(r"0x([0-9a-f]+):\s", line)
    if m:
        pc = int(m.group(1), 16)
        if block is None:
            block = pc
            size[block] = 0
        size[block] += 1
        continue
    m = re.match(r"Trace \d+: \S+ \[[0-9a-f]+/([0-9a-f]+)/", line)
    if m:
        pc = int(m.group(1), 16)
        runs[pc] = runs.get(pc, 0) + 1
    elif not line.strip():
        block = None
print(sum(size.get(pc, 0) * n for pc, n in runs.items()))
PY
}

per_unit() {  # kernel path size: instructions per byte or pixel
  local one eleven
  one=$(executed "$1" "$2" "$3" 1)
  eleven=$(executed "$1" "$2" "$3" 11)
  python3 -c "print(f'{($eleven - $one) / (10 * $3):.2f}')"
}

printf '%-44s %8s %8s %7s\n' "kernel (size)" scalar neon ratio
row() {  # label kernel scalar-name size
  local s v
  s=$(per_unit "$2" "$3" "$4")
  v=$(per_unit "$2" neon "$4")
  printf '%-44s %8s %8s %6sx\n' "$1" "$s" "$v" "$(python3 -c "print(f'{$s / $v:.1f}')")"
}
row "Base64 encode, per input byte (3 KiB)" b64enc scalar 3072
row "Base64 decode, per output byte (3 KiB)" b64dec scalar 3072
row "yuv2rgb, per pixel (256 x 8)" yuv2rgb portable 2048
row "line average, per byte (4 KiB)" average portable 4096
# Find's first stage: glibc's strchrnul in the scalar column.
row "Find's first-byte scan, per byte (4 KiB)" scan strchrnul 4096
