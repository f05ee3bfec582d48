# Shared part of the musl toolchain files (musl-x86_64, musl-armhf, musl-mips):
# the zig toolchain's clang, libc++ and musl for the triple APPLIANCE_MUSL_TRIPLE,
# through the wrappers in musl/ (tools/install-deps --musl installs zig).
set(CMAKE_SYSTEM_NAME Linux)
# Every target's programs are ELF.  CMake reads that off the compiler's
# test program and, for the MIPS build, found no format there; "Unknown"
# makes every program be linked again at install, by a step that only a
# build of the install target runs, so cmake --install failed.
set(CMAKE_EXECUTABLE_FORMAT ELF CACHE INTERNAL "Executable file format")
set(_musl_bin ${CMAKE_CURRENT_LIST_DIR}/musl)
if(NOT APPLIANCE_MUSL_PREFIX)
  get_filename_component(APPLIANCE_MUSL_PREFIX
    ${CMAKE_CURRENT_LIST_DIR}/../../build/musl/${APPLIANCE_MUSL_TRIPLE} ABSOLUTE)
endif()
# The code's own triple (zig's name for it) may differ from the C library's:
# Thumb-2 code for ARM (musl-armhf.cmake).
if(NOT APPLIANCE_MUSL_CODE_TRIPLE)
  set(APPLIANCE_MUSL_CODE_TRIPLE ${APPLIANCE_MUSL_TRIPLE})
endif()
set(CMAKE_C_COMPILER ${_musl_bin}/${APPLIANCE_MUSL_CODE_TRIPLE}-cc)
set(CMAKE_CXX_COMPILER ${_musl_bin}/${APPLIANCE_MUSL_CODE_TRIPLE}-c++)
set(CMAKE_AR ${_musl_bin}/${APPLIANCE_MUSL_CODE_TRIPLE}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${_musl_bin}/${APPLIANCE_MUSL_CODE_TRIPLE}-ranlib CACHE FILEPATH "")
# cmake --install --strip: a strip that reads the target's files (the build
# machine's GNU strip knows its own processor alone).
set(CMAKE_STRIP ${_musl_bin}/${APPLIANCE_MUSL_CODE_TRIPLE}-strip CACHE FILEPATH "")
# zig's runtime library (compiler_rt) is one object: a program that needs
# any helper from it carries all of it (on 32-bit processors some 20 KiB),
# and a dynamic one exports it too.  The helpers the programs need are the
# 64-bit divisions of 32-bit processors, and on ARM the personality
# routines that unwind tables name.  The programs never unwind (no
# exceptions): they get no unwind tables (APPLIANCE_PROGRAM_OPTIONS; the
# tests keep theirs), and the divisions come from the target's libgcc where
# Debian's cross compiler for it is installed (APPLIANCE_MUSL_LIBGCC; not
# for soft-float MIPS, which Debian's hard-float libgcc does not link with).
set(CMAKE_C_FLAGS_INIT "${APPLIANCE_MUSL_CPU}")
set(CMAKE_CXX_FLAGS_INIT "${APPLIANCE_MUSL_CPU}")
set(APPLIANCE_PROGRAM_OPTIONS -fno-unwind-tables -fno-asynchronous-unwind-tables)
if(APPLIANCE_MUSL_LIBGCC)
  execute_process(COMMAND ${APPLIANCE_MUSL_LIBGCC} -print-libgcc-file-name
                  OUTPUT_VARIABLE _musl_libgcc OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE _musl_libgcc_status ERROR_QUIET)
  if(_musl_libgcc_status EQUAL 0 AND EXISTS "${_musl_libgcc}")
    set(CMAKE_C_STANDARD_LIBRARIES_INIT "${_musl_libgcc}")
    set(CMAKE_CXX_STANDARD_LIBRARIES_INIT "${_musl_libgcc}")
  endif()
endif()
# Nothing of the build machine's glibc world (its GoogleTest, its libpam)
# may be found: only what the musl build itself puts under its prefix
# (APPLIANCE_MUSL_PREFIX, where libpam for musl is installed).
set(CMAKE_FIND_ROOT_PATH ${APPLIANCE_MUSL_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_IGNORE_PREFIX_PATH /usr /usr/local)
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES APPLIANCE_MUSL_TRIPLE APPLIANCE_MUSL_CODE_TRIPLE APPLIANCE_MUSL_THUMB APPLIANCE_MUSL_CPU
     APPLIANCE_MUSL_PREFIX APPLIANCE_MUSL_LIBGCC APPLIANCE_PROGRAM_OPTIONS)
