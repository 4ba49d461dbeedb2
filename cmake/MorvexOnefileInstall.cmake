# `make install`: the packer, which carries its launcher image inside its own
# file, and the CMake package that lets other projects call
# morvex_add_onefile(). Paths inside the package are relative to where it
# is found, so a prefix installed with DESTDIR, or moved, still works.
include(CMakePackageConfigHelpers)

install(TARGETS morvex-pack RUNTIME DESTINATION ${MORVEX_INSTALL_BINDIR})

set(morvex_package_dir ${PROJECT_BINARY_DIR}/package)
configure_package_config_file(
  ${CMAKE_CURRENT_LIST_DIR}/MorvexOnefileConfig.cmake.in
  ${morvex_package_dir}/MorvexOnefileConfig.cmake
  INSTALL_DESTINATION ${MORVEX_INSTALL_CMAKEDIR}
  PATH_VARS MORVEX_INSTALL_BINDIR
)
write_basic_package_version_file(
  ${morvex_package_dir}/MorvexOnefileConfigVersion.cmake
  VERSION ${PROJECT_VERSION}
  COMPATIBILITY SameMajorVersion
)
install(FILES
  ${morvex_package_dir}/MorvexOnefileConfig.cmake
  ${morvex_package_dir}/MorvexOnefileConfigVersion.cmake
  ${CMAKE_CURRENT_LIST_DIR}/MorvexOnefileFunctions.cmake
  DESTINATION ${MORVEX_INSTALL_CMAKEDIR}
)
