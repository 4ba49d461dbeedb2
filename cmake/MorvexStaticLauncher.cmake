# The launcher image as a static executable against musl: it needs nothing
# on the machine it runs on but the Linux kernel, so a one file starts on an
# older glibc, on musl and in a root that has no C library at all.
#
# The launcher's code is compiled a second time for this (launcher_lib and
# the others stay the host's, for the unit tests and the packer): with g++,
# but against musl's headers and gcc's own, and none of libstdc++'s, which
# the launcher must not need. The image is linked as a static PIE from
# musl's crt files and libc.a, so that it is still loaded at a random
# address. The zstd decoder is compiled the same way from the libzstd source
# package that scripts/install-deps.sh unpacks.

# The machine the image is for: the host's, or in a cross build
# (MORVEX_IMAGE_ONLY) the toolchain file's. Debian puts each machine's musl
# in directories named for it (musl-dev, musl-dev:arm64).
set(morvex_image_machine ${CMAKE_SYSTEM_PROCESSOR})
set(MORVEX_MUSL_INCLUDE_DIR /usr/include/${morvex_image_machine}-linux-musl CACHE PATH "musl's headers")
set(MORVEX_MUSL_LIBRARY_DIR /usr/lib/${morvex_image_machine}-linux-musl CACHE PATH
  "musl's libc.a and crt files")
set(MORVEX_ZSTD_SOURCE_DIR /usr/local/src/morvex-onefile/libzstd CACHE PATH
  "libzstd's sources (lib/common and lib/decompress), from Debian's source package")

foreach(file rcrt1.o crti.o crtn.o libc.a)
  if(NOT EXISTS ${MORVEX_MUSL_LIBRARY_DIR}/${file})
    message(FATAL_ERROR "musl's ${file} is not in ${MORVEX_MUSL_LIBRARY_DIR}: "
      "install musl-dev (scripts/install-deps.sh does)")
  endif()
endforeach()
if(NOT EXISTS ${MORVEX_MUSL_INCLUDE_DIR}/stdio.h)
  message(FATAL_ERROR "musl's headers are not in ${MORVEX_MUSL_INCLUDE_DIR}: install musl-dev")
endif()
if(NOT EXISTS ${MORVEX_ZSTD_SOURCE_DIR}/lib/decompress/zstd_decompress.c)
  message(FATAL_ERROR "no zstd sources in ${MORVEX_ZSTD_SOURCE_DIR}: "
    "scripts/install-deps.sh unpacks them from Debian's libzstd source package")
endif()

# gcc's own headers (stddef.h, stdarg.h, the intrinsics) and its start and
# end files for position-independent executables, which run the
# constructors' sections the way musl expects.
function(morvex_gcc_file variable name)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${name}
    OUTPUT_VARIABLE path OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT EXISTS "${path}")
    message(FATAL_ERROR "${CMAKE_CXX_COMPILER} has no ${name}")
  endif()
  set(${variable} ${path} PARENT_SCOPE)
endfunction()
morvex_gcc_file(morvex_gcc_include include)
morvex_gcc_file(morvex_gcc_crtbegin crtbeginS.o)
morvex_gcc_file(morvex_gcc_crtend crtendS.o)
morvex_gcc_file(morvex_gcc_libgcc libgcc.a)

# SHELL: keeps each -isystem with its directory (CMake folds repeated options).
set(MORVEX_MUSL_COMPILE_OPTIONS -nostdinc
  "SHELL:-isystem ${MORVEX_MUSL_INCLUDE_DIR}" "SHELL:-isystem ${morvex_gcc_include}")

# Compiles `target`'s sources for the image.
function(morvex_compile_for_image target)
  target_compile_options(${target} PRIVATE ${MORVEX_MUSL_COMPILE_OPTIONS})
  set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE ON)
endfunction()

# The decoder: what a launcher needs of zstd and nothing more, as an archive
# so that the link takes only the members that are used.
set(morvex_zstd_lib ${MORVEX_ZSTD_SOURCE_DIR}/lib)
# The Huffman decoder's assembly loops are x86-64's; other machines decode
# with the C ones.
set(morvex_zstd_assembly "")
if(morvex_image_machine STREQUAL "x86_64")
  set(morvex_zstd_assembly ${morvex_zstd_lib}/decompress/huf_decompress_amd64.S)
endif()
add_library(image_zstd STATIC
  ${morvex_zstd_lib}/common/debug.c
  ${morvex_zstd_lib}/common/entropy_common.c
  ${morvex_zstd_lib}/common/error_private.c
  ${morvex_zstd_lib}/common/fse_decompress.c
  ${morvex_zstd_lib}/common/xxhash.c
  ${morvex_zstd_lib}/common/zstd_common.c
  ${morvex_zstd_lib}/decompress/huf_decompress.c
  ${morvex_zstd_assembly}
  ${morvex_zstd_lib}/decompress/zstd_ddict.c
  ${morvex_zstd_lib}/decompress/zstd_decompress.c
  ${morvex_zstd_lib}/decompress/zstd_decompress_block.c
)
morvex_compile_for_image(image_zstd)
# As libzstd's own build: its symbols' internal names, no tracing hooks (weak
# symbols the image would never define), no legacy formats; and its warnings
# are not ours to fix.
target_compile_definitions(image_zstd PRIVATE
  XXH_NAMESPACE=ZSTD_ ZSTD_LEGACY_SUPPORT=0 ZSTD_TRACE=0 DEBUGLEVEL=0)
target_compile_options(image_zstd PRIVATE -w)
target_include_directories(image_zstd PRIVATE ${morvex_zstd_lib} ${morvex_zstd_lib}/common)
target_include_directories(image_zstd INTERFACE ${morvex_zstd_lib})

# The launcher's code for the image, from the same sources as the host's
# libraries: payload/ as an archive, which every image links (a stand-in
# takes only what it uses), and the launcher's own objects, which the real
# image and its fault-injection variant (tests/fault) are both made of.
add_library(image_payload STATIC ${MORVEX_PAYLOAD_SOURCES})
add_library(image_launcher OBJECT ${MORVEX_LAUNCHER_SOURCES} ${MORVEX_PATHS_SOURCES}
  ${PROJECT_SOURCE_DIR}/launcher/main.cpp)
foreach(target image_payload image_launcher)
  morvex_compile_for_image(${target})
  target_compile_options(${target} PRIVATE ${MORVEX_LAUNCHER_CXX_OPTIONS})
  target_include_directories(${target} PRIVATE
    ${PROJECT_BINARY_DIR}/include/launcher
    ${PROJECT_BINARY_DIR}/include/payload
    ${PROJECT_BINARY_DIR}/include/paths
    ${morvex_zstd_lib})
endforeach()

# Links `target` as a static PIE against musl: rcrt1.o relocates the
# program itself, there is no program interpreter, no needed library and no
# symbol version. musl's libc.a and libgcc come last, then the end files.
function(morvex_link_static_musl target)
  target_link_options(${target} PRIVATE
    -static-pie -nostdlib -nostartfiles
    ${MORVEX_MUSL_LIBRARY_DIR}/rcrt1.o ${MORVEX_MUSL_LIBRARY_DIR}/crti.o ${morvex_gcc_crtbegin})
  target_link_libraries(${target} PRIVATE
    ${MORVEX_MUSL_LIBRARY_DIR}/libc.a ${morvex_gcc_libgcc}
    ${morvex_gcc_crtend} ${MORVEX_MUSL_LIBRARY_DIR}/crtn.o)
endfunction()

# A launcher image: the payload library and the decoder, then musl.
#
# On aarch64 segments are aligned for 64 KiB pages, and where the linker
# puts the read-only-after-relocation part can move the writable segment a
# whole 64 KiB further into the file. musl's start of a static PIE never
# write-protects that part (it makes no mprotect call), so the aarch64 image
# does without it and stays small.
function(morvex_link_static_image target)
  target_link_libraries(${target} PRIVATE image_payload image_zstd)
  morvex_link_static_musl(${target})
  if(morvex_image_machine STREQUAL "aarch64")
    target_link_options(${target} PRIVATE -Wl,-z,norelro)
  endif()
endfunction()

# Links `target` dynamically against musl, with musl's loader as its
# program interpreter: a program for a root that has musl and nothing else
# (the tests' application of that kind).
function(morvex_link_dynamic_musl target)
  target_link_options(${target} PRIVATE
    -pie -nostdlib -nostartfiles -Wl,-dynamic-linker,/lib/ld-musl-${morvex_image_machine}.so.1
    ${MORVEX_MUSL_LIBRARY_DIR}/Scrt1.o ${MORVEX_MUSL_LIBRARY_DIR}/crti.o ${morvex_gcc_crtbegin})
  target_link_libraries(${target} PRIVATE
    ${MORVEX_MUSL_LIBRARY_DIR}/libc.so ${morvex_gcc_libgcc}
    ${morvex_gcc_crtend} ${MORVEX_MUSL_LIBRARY_DIR}/crtn.o)
endfunction()
