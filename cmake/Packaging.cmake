set(CPACK_PACKAGE_NAME nvrkit)
set(CPACK_PACKAGE_VENDOR "nvrkit developers")
set(CPACK_PACKAGE_CONTACT "nvrkit developers <nvrkit@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL OFF)
# dpkg-shlibdeps names every library the package links, with its version
# (json-c, libssl3 for TLS to cameras, libpng for nvrctl, ...).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# The package carries stripped binaries; the build tree keeps the debug information.
set(CPACK_STRIP_FILES ON)
include(CPack)
