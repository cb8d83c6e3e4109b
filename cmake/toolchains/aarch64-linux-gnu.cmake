# 64-bit ARM (Debian arm64): cmake -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/aarch64-linux-gnu.cmake
set(NVRKIT_TARGET_TRIPLET aarch64-linux-gnu)
set(NVRKIT_TARGET_PROCESSOR aarch64)
set(NVRKIT_TARGET_QEMU qemu-aarch64-static)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
