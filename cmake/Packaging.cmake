# Debian packages, one per install component:
#   libnvrkit1           runtime   libnvrkit.so.1
#   libnvrkit-platform1  platform  the platform stand-ins libnvrhostutil.so.1
#                                  and libnvrfdwatch.so.1
#   libnvrkit-dev        dev       headers, the .so links, CMake and pkg-config files
#   nvrctl               nvrctl    the tool, its man page and bash completion
# `cpack -G DEB` in the build tree makes the four.

# The maintainer named in every package and changelog.
set(NVRKIT_PACKAGE_CONTACT "nvrkit developers <nvrkit@nvrkit.invalid>" CACHE STRING
  "Maintainer of the Debian packages, \"Name <address>\"")
# The Debian revision: packages before revision 1 (version 1.0.0 without
# one) carried the platform stand-ins in libnvrkit1.
set(NVRKIT_DEB_REVISION 1 CACHE STRING "Debian revision of the packages")
set(NVRKIT_DEB_VERSION ${PROJECT_VERSION}-${NVRKIT_DEB_REVISION})

# Each package's copyright and changelog, where Debian policy puts them (a
# package with a Debian revision has changelog.Debian.gz).
set(NVRKIT_DEB_PACKAGES runtime libnvrkit1 platform libnvrkit-platform1 dev libnvrkit-dev nvrctl nvrctl)
# (SOURCE_DATE_EPOCH, when set, gives the date: reproducible packages.)
string(TIMESTAMP NVRKIT_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
while(NVRKIT_DEB_PACKAGES)
  list(POP_FRONT NVRKIT_DEB_PACKAGES component package)
  set(NVRKIT_DEB_PACKAGE ${package})
  set(doc ${CMAKE_CURRENT_BINARY_DIR}/debian-doc/${package})
  configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/changelog.in ${doc}/changelog.Debian @ONLY)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/copyright.in ${doc}/copyright @ONLY)
  # -n: no name or time stamp inside, so the same text gives the same file.
  execute_process(COMMAND ${NVRKIT_GZIP} -9nf ${doc}/changelog.Debian RESULT_VARIABLE gz)
  if(NOT gz EQUAL 0)
    message(FATAL_ERROR "gzip of ${doc}/changelog.Debian failed")
  endif()
  install(FILES ${doc}/copyright ${doc}/changelog.Debian.gz
          DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package} COMPONENT ${component})
  # The lintian overrides, each with its reason (debian/lintian-overrides.in).
  set(NVRKIT_DEB_OVERRIDES "")
  if(package STREQUAL "libnvrkit-platform1")
    # Both stand-ins in one package, which a recorder's platform package
    # replaces whole (nvr-platform-abi1): not one package per soname.
    set(NVRKIT_DEB_OVERRIDES "# Both platform stand-ins in one package, replaced whole by a recorder's own.\n${package}: package-name-doesnt-match-sonames *")
  endif()
  configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/lintian-overrides.in ${doc}/lintian-overrides @ONLY)
  install(FILES ${doc}/lintian-overrides DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides
          RENAME ${package} COMPONENT ${component})
endwhile()

set(CPACK_PACKAGE_NAME nvrkit)
set(CPACK_PACKAGE_VENDOR "nvrkit developers")
set(CPACK_PACKAGE_CONTACT "${NVRKIT_PACKAGE_CONTACT}")
set(CPACK_DEBIAN_PACKAGE_RELEASE ${NVRKIT_DEB_REVISION})
# Each package's description starts with its own synopsis. CPack puts the
# project's summary before every description unless the summary is CPack's
# own default text, so it is set to that.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${CMAKE_PROJECT_NAME} built using CMake")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_GENERATOR DEB)
# The packages' architecture is the target's: cpack asks dpkg for the build
# machine's, which is wrong for a cross build.
if(CMAKE_CROSSCOMPILING AND CMAKE_LIBRARY_ARCHITECTURE)
  execute_process(COMMAND dpkg-architecture -t ${CMAKE_LIBRARY_ARCHITECTURE} -qDEB_HOST_ARCH
                  OUTPUT_VARIABLE NVRKIT_DEB_ARCH OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(NOT NVRKIT_DEB_ARCH)
    message(FATAL_ERROR "dpkg-architecture names no Debian architecture for ${CMAKE_LIBRARY_ARCHITECTURE}")
  endif()
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${NVRKIT_DEB_ARCH})
endif()
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime platform dev nvrctl)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# The package carries stripped binaries; the build tree keeps the debug information.
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libnvrkit1)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION "foundation library for network video recorder programs
libnvrkit.so.1. It needs the recorder platform's libraries libnvrhostutil.so.1
and libnvrfdwatch.so.1: the stand-ins of libnvrkit-platform1, or a recorder's
own package that provides nvr-platform-abi1.")
# A recorder's own platform package provides the same virtual name.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS "libnvrkit-platform1 | nvr-platform-abi1")

set(CPACK_DEBIAN_PLATFORM_PACKAGE_NAME libnvrkit-platform1)
set(CPACK_DEBIAN_PLATFORM_PACKAGE_SECTION libs)
set(CPACK_COMPONENT_PLATFORM_DESCRIPTION "recorder platform stand-in libraries for nvrkit
libnvrhostutil.so.1 (logging, a time stamp, command execution, a cross-process
file lock) and libnvrfdwatch.so.1 (descriptor-set waits over poll) with the
recorder platform's C functions. A recorder's own platform package that
provides nvr-platform-abi1 takes their place.")
set(CPACK_DEBIAN_PLATFORM_PACKAGE_PROVIDES "nvr-platform-abi1")
# The files were in libnvrkit1 before revision 1.
set(CPACK_DEBIAN_PLATFORM_PACKAGE_BREAKS "libnvrkit1 (<< ${PROJECT_VERSION}-1~)")
set(CPACK_DEBIAN_PLATFORM_PACKAGE_REPLACES "libnvrkit1 (<< ${PROJECT_VERSION}-1~)")

# A shlibs file for the packages with shared objects, so packages built
# against them depend on them; the ldconfig trigger instead of maintainer
# scripts (cmake/debian/ldconfig_trigger.cmake, after the packages are made).
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/debian/ldconfig_trigger.cmake)

set(CPACK_DEBIAN_DEV_PACKAGE_NAME libnvrkit-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_COMPONENT_DEV_DESCRIPTION "foundation library for network video recorder programs (development)
Headers, the .so links, the CMake package (find_package(nvrkit)) and the
pkg-config file (pkg-config nvrkit).")
# pkg-config nvrkit needs json-c's and OpenSSL's .pc files (Requires.private).
# Its .so links name the platform libraries too.
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS
  "libnvrkit1 (= ${NVRKIT_DEB_VERSION}), libnvrkit-platform1 (= ${NVRKIT_DEB_VERSION}) | nvr-platform-abi1, libjson-c-dev, libssl-dev")

set(CPACK_DEBIAN_NVRCTL_PACKAGE_NAME nvrctl)
set(CPACK_DEBIAN_NVRCTL_PACKAGE_SECTION net)
set(CPACK_COMPONENT_NVRCTL_DESCRIPTION "tool to talk to cameras and check a recorder's network
nvrctl sends HTTP and REST requests to cameras as a network video recorder
does (Basic and Digest authorisation, HTTPS with pinned or first-use trust),
checks interfaces, neighbours and ICMP liveness, finds cameras by
WS-Discovery, and runs the library's codecs (Base64, MD5, tokens).")
set(CPACK_DEBIAN_NVRCTL_PACKAGE_DEPENDS "libnvrkit1 (= ${NVRKIT_DEB_VERSION})")

# dpkg-shlibdeps names every other library a package links, with its version
# (json-c, libssl3 for TLS to cameras, pugixml for discovery, libpng for
# nvrctl, ...).
# Without a RUNPATH it finds the packaged libraries in the staging trees
# (paths relative to each component's staging directory).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS
  "usr/${CMAKE_INSTALL_LIBDIR}" "../runtime/usr/${CMAKE_INSTALL_LIBDIR}" "../platform/usr/${CMAKE_INSTALL_LIBDIR}")
# The packages install into the normal library search path: no RUNPATH in
# their binaries ($ORIGIN stays for a prefix install of the build).
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/debian/remove_runpath.cmake)

include(CPack)
