# `make deb`: the Debian package of the tool, made by CPack from what
# `make install` installs (bin/morvex-pack, the CMake package, the manual
# page, the completion and the copyright file), under /usr.
#
# Its dependencies are found from the packer itself by dpkg-shlibdeps: it
# links the C and C++ libraries, libzstd, libxxhash and libsodium
# (pack/CMakeLists.txt) and nothing else; the launcher image it carries is static and needs
# nothing. CMake is only suggested: the packer runs without it, and only
# morvex_add_onefile() needs it. bash-completion is recommended: the
# completion the package installs is loaded by it.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME morvex-onefile)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "the morvex-onefile developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "pack an application directory into one executable file")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR})

set(CPACK_DEBIAN_FILE_NAME morvex-onefile_${PROJECT_VERSION}_amd64.deb)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "the morvex-onefile developers")
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SUGGESTS cmake)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS bash-completion)
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
  "morvex-pack packs a program with its libraries, data and scripts into one\n"
  "executable file for Linux x86-64, which unpacks the tree into a private\n"
  "directory, runs the program there and removes the directory when it ends.\n"
  "It also lists, checks and unpacks such files. The package holds the tool,\n"
  "its manual page and bash completion, and the CMake package that gives\n"
  "projects morvex_add_onefile(). Licence: MIT (Expat).")
string(REPLACE ";" "" CPACK_DEBIAN_PACKAGE_DESCRIPTION "${CPACK_DEBIAN_PACKAGE_DESCRIPTION}")
include(CPack)
