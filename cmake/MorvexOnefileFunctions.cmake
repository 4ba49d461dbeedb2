# morvex_add_onefile(<target> APP_DIR <dir> [MAIN <name>] [FORCE]
#                    [EXCLUDE <pattern>...]
#                    [COMPANY <text>] [PRODUCT <text>] [VERSION <text>]
#                    [LAUNCHER <image>]
#                    [RUN_DIR <template>] [FORWARD_SIGNALS | EXEC]
#                    [CACHE_KEEP <n>] [GRACE_PERIOD <seconds>]
#                    [ENV <NAME=VALUE>...] [ARGS <value>...]
#                    [OUTPUT <file>]
#                    [COMPRESS [COMPRESS_LEVEL <n>] [COMPRESS_FRAMES]]
#                    [SIGN_KEY <file> [SIGN_PASSWORD_FILE <file>]]
#                    [COLLECT_LIBRARIES [EXCLUDE_LIBRARIES <name>...]
#                     [INCLUDE_LIBRARIES <name>...] [ALLOW_MISSING_LIBRARIES]]
#                    [PORTABLE]
#                    [DEPENDS <target-or-file>...])
#
# Adds <target>, part of the default build, which packs the application
# directory <dir> into the one file <file> (default:
# ${CMAKE_CURRENT_BINARY_DIR}/<target>.run) with `morvex-pack build`, <name>
# being its main executable relative to <dir>. Without MAIN, the main is the
# one executable regular file at the top of <dir>, as with the command line
# without --main; a tree with none or several fails the build and says so.
# FORCE (`--force`) packs a main that cannot start, with a warning, instead
# of failing. The property MORVEX_ONEFILE_FILE
# of <target> holds the file's path, for add_test() or install(PROGRAMS).
# COMPRESS compresses the payload (`--compress`), at zstd level <n> from 1
# to 19 with COMPRESS_LEVEL (`--compress-level`; the packer's default
# otherwise), in pieces of their own that a launch decodes on several cores
# with COMPRESS_FRAMES (`--compress-frames`). EXCLUDE leaves out what each
# glob matches (`--exclude`, one per item). LAUNCHER names the launcher
# image to write the one file from (`--launcher`; the packer's own
# otherwise).
#
# The one file is rebuilt when a file of the tree changes, when a file or
# directory is added or removed (the tree is globbed again at every build),
# and when one of DEPENDS changes. DEPENDS names what builds or fills the
# tree: an executable or library target is a file dependency as well, a
# custom target orders the build only.
#
# RUN_DIR, FORWARD_SIGNALS and EXEC are the run modes of `morvex-pack build`
# --run-dir, --forward-signals and --exec: where each run unpacks (a template
# that names the same path every run makes a cached one file), whether
# signals are passed on to the application, and whether it runs in place of
# the launcher. CACHE_KEEP is `--cache-keep`: with a cached RUN_DIR, how
# many trees of the product a run that publishes one keeps (0: every build;
# the packer's default, 2, otherwise). GRACE_PERIOD is `--grace-period`: in
# the default mode, how many seconds the application has to end after the
# launcher passed it a termination signal, before it is killed (0: never;
# the packer's default, 5, otherwise).
#
# ENV gives the application variables at every run, one `--env NAME=VALUE`
# each, in the order given: VALUE is a template with the tokens of RUN_DIR
# and {RUN_DIR}, the run directory (ENV PYTHONHOME={RUN_DIR}
# LD_LIBRARY_PATH={RUN_DIR}/lib), and {ENV:NAME}, the value of NAME the
# launcher inherited (ENV "PATH={RUN_DIR}/bin:{ENV:PATH}"). ARGS gives the
# main executable arguments before the user's own, one `--arg` each, with
# the same tokens (ARGS "{RUN_DIR}/app/main.py"). A value can't hold ';',
# which separates CMake's list items.
#
# SIGN_KEY signs the one file as it is written (`--sign`) with a secret key
# of `morvex-pack keygen` or minisign; its password comes from
# SIGN_PASSWORD_FILE (`--password-file`), or without one is asked on the
# terminal, the command then running in the console pool so that the
# prompt reaches it. The one file is rebuilt when the key changes.
#
# COLLECT_LIBRARIES (`--collect-libraries`) carries the libraries the tree's
# ELF files need from the building machine, each of EXCLUDE_LIBRARIES
# (`--exclude-library`) left to the host and each of INCLUDE_LIBRARIES
# (`--include-library`) carried although the host would provide it;
# ALLOW_MISSING_LIBRARIES (`--allow-missing-libraries`) packs the tree even
# when one can't be found. The one file is not rebuilt when only a library
# of the system changes.
#
# PORTABLE (`--portable`) implies COLLECT_LIBRARIES (which then takes the
# same options) and carries glibc and its loader too, so that the one file
# runs on any x86-64 Linux, with any C library or none.
function(morvex_add_onefile target)
  cmake_parse_arguments(PARSE_ARGV 1 arg
                        "COMPRESS;COMPRESS_FRAMES;FORWARD_SIGNALS;EXEC;FORCE;COLLECT_LIBRARIES;ALLOW_MISSING_LIBRARIES;PORTABLE"
                        "APP_DIR;MAIN;COMPANY;PRODUCT;VERSION;RUN_DIR;OUTPUT;COMPRESS_LEVEL;CACHE_KEEP;GRACE_PERIOD;LAUNCHER;SIGN_KEY;SIGN_PASSWORD_FILE"
                        "DEPENDS;ENV;ARGS;EXCLUDE;EXCLUDE_LIBRARIES;INCLUDE_LIBRARIES")
  if(arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "morvex_add_onefile(${target}): unexpected arguments: ${arg_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT arg_APP_DIR)
    message(FATAL_ERROR "morvex_add_onefile(${target}): APP_DIR is required")
  endif()
  if("MAIN" IN_LIST arg_KEYWORDS_MISSING_VALUES)
    message(FATAL_ERROR "morvex_add_onefile(${target}): MAIN needs a name")
  endif()
  if(NOT TARGET MorvexOnefile::morvex-pack)
    message(FATAL_ERROR "morvex_add_onefile(${target}): call find_package(MorvexOnefile) first")
  endif()

  get_filename_component(app_dir "${arg_APP_DIR}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
  if(arg_OUTPUT)
    get_filename_component(output "${arg_OUTPUT}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_BINARY_DIR}")
  else()
    # Not plain <target>: a file named like a custom target in the same
    # directory clashes with the target in Ninja.
    set(output "${CMAKE_CURRENT_BINARY_DIR}/${target}.run")
  endif()

  # Directories count too: adding, removing or replacing an entry (a link
  # above all) changes its directory. Links are left out as files: the build
  # tool would follow them, and one that dangles, or points outside the
  # tree, would look like a missing input.
  set(tree_inputs "")
  if(IS_DIRECTORY "${app_dir}")
    list(APPEND tree_inputs "${app_dir}")
  endif()
  file(GLOB_RECURSE tree_entries LIST_DIRECTORIES true CONFIGURE_DEPENDS "${app_dir}/*")
  foreach(entry IN LISTS tree_entries)
    if(NOT IS_SYMLINK "${entry}")
      list(APPEND tree_inputs "${entry}")
    endif()
  endforeach()

  set(main "")
  if(DEFINED arg_MAIN)
    set(main --main "${arg_MAIN}")
  endif()
  if(arg_FORCE)
    list(APPEND main --force)
  endif()
  foreach(pattern IN LISTS arg_EXCLUDE)
    list(APPEND main --exclude "${pattern}")
  endforeach()

  set(texts "")
  foreach(text COMPANY PRODUCT VERSION)
    if(DEFINED arg_${text})
      string(TOLOWER "${text}" option)
      list(APPEND texts "--${option}" "${arg_${text}}")
    endif()
  endforeach()
  if(DEFINED arg_RUN_DIR)
    list(APPEND texts --run-dir "${arg_RUN_DIR}")
  endif()
  if(arg_FORWARD_SIGNALS)
    list(APPEND texts --forward-signals)
  endif()
  if(arg_EXEC)
    list(APPEND texts --exec)
  endif()
  # Checked by the packer, which says what a wrong number is.
  if(DEFINED arg_CACHE_KEEP)
    list(APPEND texts --cache-keep "${arg_CACHE_KEEP}")
  endif()
  if(DEFINED arg_GRACE_PERIOD)
    list(APPEND texts --grace-period "${arg_GRACE_PERIOD}")
  endif()
  foreach(setting IN LISTS arg_ENV)
    list(APPEND texts --env "${setting}")
  endforeach()
  foreach(argument IN LISTS arg_ARGS)
    list(APPEND texts --arg "${argument}")
  endforeach()
  set(launcher "")
  set(launcher_image "")
  if(DEFINED arg_LAUNCHER)
    get_filename_component(launcher_image "${arg_LAUNCHER}" ABSOLUTE
                           BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    set(launcher --launcher "${launcher_image}")
  endif()

  set(compression "")
  if(DEFINED arg_COMPRESS_LEVEL)
    if(NOT arg_COMPRESS)
      message(FATAL_ERROR "morvex_add_onefile(${target}): COMPRESS_LEVEL needs COMPRESS")
    endif()
    if(NOT arg_COMPRESS_LEVEL MATCHES "^[0-9]+$" OR arg_COMPRESS_LEVEL LESS 1
       OR arg_COMPRESS_LEVEL GREATER 19)
      message(FATAL_ERROR
              "morvex_add_onefile(${target}): COMPRESS_LEVEL must be 1 to 19, not '${arg_COMPRESS_LEVEL}'")
    endif()
    set(compression --compress --compress-level ${arg_COMPRESS_LEVEL})
  elseif(arg_COMPRESS)
    set(compression --compress)
  endif()
  if(arg_COMPRESS_FRAMES)
    if(NOT arg_COMPRESS)
      message(FATAL_ERROR "morvex_add_onefile(${target}): COMPRESS_FRAMES needs COMPRESS")
    endif()
    list(APPEND compression --compress-frames)
  endif()

  set(signing "")
  set(signing_inputs "")
  set(terminal "")
  if(DEFINED arg_SIGN_PASSWORD_FILE AND NOT DEFINED arg_SIGN_KEY)
    message(FATAL_ERROR "morvex_add_onefile(${target}): SIGN_PASSWORD_FILE needs SIGN_KEY")
  endif()
  if(DEFINED arg_SIGN_KEY)
    get_filename_component(sign_key "${arg_SIGN_KEY}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    set(signing --sign "${sign_key}")
    list(APPEND signing_inputs "${sign_key}")
    if(DEFINED arg_SIGN_PASSWORD_FILE)
      get_filename_component(password_file "${arg_SIGN_PASSWORD_FILE}" ABSOLUTE
                             BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
      list(APPEND signing --password-file "${password_file}")
    else()
      set(terminal USES_TERMINAL)
    endif()
  endif()

  set(libraries "")
  if(arg_PORTABLE)
    set(arg_COLLECT_LIBRARIES TRUE)
  endif()
  if(arg_COLLECT_LIBRARIES)
    list(APPEND libraries --collect-libraries)
    if(arg_PORTABLE)
      list(APPEND libraries --portable)
    endif()
    foreach(name IN LISTS arg_EXCLUDE_LIBRARIES)
      list(APPEND libraries --exclude-library "${name}")
    endforeach()
    foreach(name IN LISTS arg_INCLUDE_LIBRARIES)
      list(APPEND libraries --include-library "${name}")
    endforeach()
    if(arg_ALLOW_MISSING_LIBRARIES)
      list(APPEND libraries --allow-missing-libraries)
    endif()
  elseif(arg_EXCLUDE_LIBRARIES OR arg_INCLUDE_LIBRARIES OR arg_ALLOW_MISSING_LIBRARIES)
    message(FATAL_ERROR "morvex_add_onefile(${target}): EXCLUDE_LIBRARIES, INCLUDE_LIBRARIES and "
                        "ALLOW_MISSING_LIBRARIES need COLLECT_LIBRARIES")
  endif()

  add_custom_command(
    OUTPUT "${output}"
    COMMAND MorvexOnefile::morvex-pack build "${app_dir}" -o "${output}" ${main} ${texts}
            ${launcher} ${compression} ${signing} ${libraries}
    # The packer carries the launcher image, so a new packer means new files.
    DEPENDS ${tree_inputs} ${signing_inputs} ${arg_DEPENDS} MorvexOnefile::morvex-pack
            ${launcher_image}
    COMMENT "Packing ${app_dir} into ${output}"
    ${terminal}
    VERBATIM
  )
  add_custom_target(${target} ALL DEPENDS "${output}")
  set_target_properties(${target} PROPERTIES MORVEX_ONEFILE_FILE "${output}")
endfunction()
