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

# What a user of a command-line tool expects beside it: the manual page
# (docs/morvex-pack.1, compressed as Debian installs them), the shell
# completion, and the licence, in Debian's copyright format.
set(MORVEX_INSTALL_MANDIR share/man/man1)
set(MORVEX_INSTALL_COMPLETIONDIR share/bash-completion/completions)
set(MORVEX_INSTALL_DOCDIR share/doc/morvex-onefile)

set(morvex_man_page ${PROJECT_BINARY_DIR}/man/morvex-pack.1.gz)
add_custom_command(
  OUTPUT ${morvex_man_page}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
  # -n: no name or time in the header, so the same page gives the same bytes.
  COMMAND gzip -9n -c ${PROJECT_SOURCE_DIR}/docs/morvex-pack.1 > ${morvex_man_page}
  DEPENDS ${PROJECT_SOURCE_DIR}/docs/morvex-pack.1
  COMMENT "Compressing the manual page"
  VERBATIM
)
add_custom_target(morvex_man_page ALL DEPENDS ${morvex_man_page})
install(FILES ${morvex_man_page} DESTINATION ${MORVEX_INSTALL_MANDIR})
install(FILES ${PROJECT_SOURCE_DIR}/share/bash-completion/morvex-pack
  DESTINATION ${MORVEX_INSTALL_COMPLETIONDIR})

file(READ ${PROJECT_SOURCE_DIR}/LICENSE morvex_license)
string(REGEX REPLACE "\n+$" "" morvex_license "${morvex_license}")
# The licence text as the copyright format's continuation lines: each line
# indented by a space, an empty one as " .".
string(REPLACE "\n" "\n " morvex_license_lines "${morvex_license}")
string(REPLACE "\n \n" "\n .\n" morvex_license_lines "${morvex_license_lines}")
string(REPLACE "\n \n" "\n .\n" morvex_license_lines "${morvex_license_lines}")
file(WRITE ${morvex_package_dir}/copyright
  "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"
  "Upstream-Name: morvex-onefile\n"
  "\n"
  "Files: *\n"
  "Copyright: 2026 the morvex-onefile developers\n"
  "License: Expat\n"
  " ${morvex_license_lines}\n")
install(FILES ${morvex_package_dir}/copyright DESTINATION ${MORVEX_INSTALL_DOCDIR})
