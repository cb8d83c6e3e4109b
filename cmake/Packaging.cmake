# Debian packages, one per install component:
#   libnvrkit1     runtime   the shared objects (libnvrkit and the platform
#                            stand-ins libnvrhostutil, libnvrfdwatch)
#   libnvrkit-dev  dev       headers, the .so links, CMake and pkg-config files
#   nvrctl         nvrctl    the tool, its man page and bash completion
# `cpack -G DEB` in the build tree makes the three.

# Each package's copyright and changelog, where Debian policy puts them.
set(NVRKIT_DEB_PACKAGES runtime libnvrkit1 dev libnvrkit-dev nvrctl nvrctl)
# (SOURCE_DATE_EPOCH, when set, gives the date: reproducible packages.)
string(TIMESTAMP NVRKIT_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
while(NVRKIT_DEB_PACKAGES)
  list(POP_FRONT NVRKIT_DEB_PACKAGES component package)
  set(NVRKIT_DEB_PACKAGE ${package})
  set(doc ${CMAKE_CURRENT_BINARY_DIR}/debian-doc/${package})
  configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/changelog.in ${doc}/changelog @ONLY)
  # -n: no name or time stamp inside, so the same text gives the same file.
  execute_process(COMMAND ${NVRKIT_GZIP} -9nf ${doc}/changelog RESULT_VARIABLE gz)
  if(NOT gz EQUAL 0)
    message(FATAL_ERROR "gzip of ${doc}/changelog failed")
  endif()
  install(FILES ${CMAKE_CURRENT_LIST_DIR}/debian/copyright ${doc}/changelog.gz
          DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package} COMPONENT ${component})
endwhile()

set(CPACK_PACKAGE_NAME nvrkit)
set(CPACK_PACKAGE_VENDOR "nvrkit developers")
set(CPACK_PACKAGE_CONTACT "nvrkit developers <nvrkit@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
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
set(CPACK_COMPONENTS_ALL runtime dev nvrctl)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# The package carries stripped binaries; the build tree keeps the debug information.
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libnvrkit1)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION "${PROJECT_DESCRIPTION} (shared libraries)
 libnvrkit.so.1 and the recorder platform's stand-in libraries libnvrhostutil.so.1
 and libnvrfdwatch.so.1.")
# A shlibs file (only libnvrkit1 has shared objects), so packages built
# against libnvrkit1 depend on it.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME libnvrkit-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_COMPONENT_DEV_DESCRIPTION "${PROJECT_DESCRIPTION} (development files)
 Headers, the .so links, the CMake package (find_package(nvrkit)) and the
 pkg-config file (pkg-config nvrkit).")
# pkg-config nvrkit needs json-c's and OpenSSL's .pc files (Requires.private).
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "libnvrkit1 (= ${PROJECT_VERSION}), libjson-c-dev, libssl-dev")

set(CPACK_DEBIAN_NVRCTL_PACKAGE_NAME nvrctl)
set(CPACK_DEBIAN_NVRCTL_PACKAGE_SECTION net)
set(CPACK_COMPONENT_NVRCTL_DESCRIPTION "talk to cameras and check a recorder's network
 nvrctl sends HTTP and REST requests as a network video recorder does, checks
 interfaces, neighbours and ICMP liveness, and runs the library's codecs.")
set(CPACK_DEBIAN_NVRCTL_PACKAGE_DEPENDS "libnvrkit1 (= ${PROJECT_VERSION})")

# dpkg-shlibdeps names every other library a package links, with its version
# (json-c, libssl3 for TLS to cameras, pugixml for discovery, libpng for
# nvrctl, ...).
# Without a RUNPATH it finds the packaged libraries in the staging trees
# (paths relative to each component's staging directory).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS
  "usr/${CMAKE_INSTALL_LIBDIR}" "../runtime/usr/${CMAKE_INSTALL_LIBDIR}")
# The packages install into the normal library search path: no RUNPATH in
# their binaries ($ORIGIN stays for a prefix install of the build).
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/debian/remove_runpath.cmake)

include(CPack)
