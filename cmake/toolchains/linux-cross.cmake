# The part both cross toolchain files share; each sets NVRKIT_TARGET_TRIPLET,
# NVRKIT_TARGET_PROCESSOR and NVRKIT_TARGET_QEMU first, then includes this.
#
# Debian's cross compilers (g++-<triplet>) and the target's libraries
# through multiarch (dpkg --add-architecture; libjson-c-dev:<arch> and so
# on) make the cross build: headers come from /usr/include, libraries and
# pkg-config files from /usr/lib/<triplet>.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${NVRKIT_TARGET_PROCESSOR})
set(CMAKE_C_COMPILER ${NVRKIT_TARGET_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${NVRKIT_TARGET_TRIPLET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${NVRKIT_TARGET_TRIPLET})

# Programs (gzip, help2man, clang-format) are the build machine's; the
# libraries, their CMake packages and pkg-config files the target's, never
# the build machine's.
execute_process(COMMAND dpkg-architecture -qDEB_BUILD_MULTIARCH OUTPUT_VARIABLE build_triplet
                OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
if(build_triplet AND NOT build_triplet STREQUAL NVRKIT_TARGET_TRIPLET)
  set(CMAKE_IGNORE_PATH /usr/lib/${build_triplet} /usr/lib/${build_triplet}/cmake /lib/${build_triplet})
endif()
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${NVRKIT_TARGET_TRIPLET}/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

# ctest and test discovery run the target's programs under qemu-user. No -L:
# the multiarch loader in /lib (libc6:<arch>) serves the programs; the
# older cross libc under /usr/<triplet> makes every new thread spin or crash.
find_program(NVRKIT_QEMU ${NVRKIT_TARGET_QEMU} NO_CMAKE_FIND_ROOT_PATH)
if(NOT NVRKIT_QEMU)
  message(FATAL_ERROR "${NVRKIT_TARGET_QEMU} not found (apt-get install qemu-user-static)")
endif()
set(CMAKE_CROSSCOMPILING_EMULATOR ${NVRKIT_QEMU})
