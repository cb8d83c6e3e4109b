# 32-bit ARM, hard float (Debian armhf: ARMv7, VFPv3-D16, NEON optional):
# cmake -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/arm-linux-gnueabihf.cmake
set(NVRKIT_TARGET_TRIPLET arm-linux-gnueabihf)
set(NVRKIT_TARGET_PROCESSOR armv7l)
set(NVRKIT_TARGET_QEMU qemu-arm-static)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
