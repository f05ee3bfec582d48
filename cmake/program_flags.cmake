# Flags shared by the programs and the libraries of their logic.

add_library(appliance_flags INTERFACE)
target_compile_options(appliance_flags INTERFACE
  -fno-exceptions -fno-rtti -fno-threadsafe-statics
  -ffunction-sections -fdata-sections
  -Wall -Wextra -Wpedantic -Wshadow -Wformat=2 -Wundef -Wcast-qual
  -Wnon-virtual-dtor -Wold-style-cast -Wimplicit-fallthrough)
target_include_directories(appliance_flags INTERFACE ${PROJECT_SOURCE_DIR})
# What a toolchain file adds for the programs and their logic alone.
target_compile_options(appliance_flags INTERFACE ${APPLIANCE_PROGRAM_OPTIONS})
if(APPLIANCE_WERROR)
  target_compile_options(appliance_flags INTERFACE -Werror)
endif()

# Hardened as distributions build programs that run as root: the stack
# protector, _FORTIFY_SOURCE where the C library has it (glibc; musl has
# none), and full RELRO (-z relro -z now, with the programs' link options
# below).  PIE is left to the toolchain's default (Debian's gcc: PIE; zig's
# static musl programs: not).  The hardening test checks the programs.
option(APPLIANCE_HARDEN "Build the programs with the hardening flags" ON)
include(CheckCXXCompilerFlag)
include(CheckCXXSourceCompiles)
if(APPLIANCE_HARDEN)
  check_cxx_compiler_flag(-fstack-protector-strong APPLIANCE_STACK_PROTECTOR)
  if(APPLIANCE_STACK_PROTECTOR)
    target_compile_options(appliance_flags INTERFACE -fstack-protector-strong)
  endif()
  set(CMAKE_REQUIRED_FLAGS "-O2 -D_FORTIFY_SOURCE=2")
  check_cxx_source_compiles("#include <cstdio>
    #if !defined(__USE_FORTIFY_LEVEL) || __USE_FORTIFY_LEVEL < 2
    #error no fortified functions
    #endif
    int main() { return 0; }" APPLIANCE_FORTIFY)
  unset(CMAKE_REQUIRED_FLAGS)
  # Not under the sanitizers, which intercept the same functions, nor
  # without optimisation, where glibc ignores it with a warning.
  if(APPLIANCE_FORTIFY AND NOT APPLIANCE_SANITIZE)
    target_compile_options(appliance_flags INTERFACE
      $<$<NOT:$<CONFIG:Debug>>:-U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=2>)
  endif()
endif()
check_cxx_source_compiles("#ifndef __PIE__
  #error not PIE
  #endif
  int main() { return 0; }" APPLIANCE_DEFAULT_PIE)
# The musl programs are PIE whatever the toolchain's default (zig's is
# not): a position-dependent dynamic program copies the C library's data
# objects into its own (copy relocations), and zig's stub libc.so, which the
# link sees instead of the firmware's, gives many of them one address, so
# that they would share one word (check_copy_relocations.cmake fails such a
# link).  That holds for authprobe (dynamic for its libpam) in the static
# builds too; the static programs are static PIE, as randomised as the rest.
set(APPLIANCE_PIE ${APPLIANCE_DEFAULT_PIE})
if(APPLIANCE_MUSL_TRIPLE)
  target_compile_options(appliance_flags INTERFACE -fPIE)
  set(APPLIANCE_PIE ON)
endif()

# The sanitizers go into the programs, their logic and their unit tests, not
# into the test sandbox (LeakSanitizer cannot stop the world of a process
# that has entered a new PID namespace).
add_library(appliance_sanitize INTERFACE)
if(APPLIANCE_SANITIZE)
  target_compile_options(appliance_sanitize INTERFACE -fsanitize=address,undefined
                         -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  target_link_options(appliance_sanitize INTERFACE -fsanitize=address,undefined)
endif()
target_link_libraries(appliance_flags INTERFACE appliance_sanitize)

# A program: its own operator new/delete, linked by the C driver so that
# the C++ library is never on its link line (a stray use of it fails the
# link instead of adding a run-time dependency), unused sections dropped.
# CMake would still put the C++ compiler's implicit libraries (libstdc++, or
# zig's libc++ and libunwind) on a C link of C++ objects: none are wanted.
# Targets linked by the C++ driver get them from the driver itself.  The
# sanitizers' run time needs libstdc++ (type information for UBSan), so the
# sanitized builds, never the appliance's, keep it.
if(NOT APPLIANCE_SANITIZE)
  set(CMAKE_CXX_IMPLICIT_LINK_LIBRARIES "")
endif()
include(CheckLinkerFlag)
set(appliance_program_link_options -Wl,--gc-sections -Wl,--as-needed)
# noseparate-code: no page of padding between code and data, which on a
# small program is most of the file.  zig's linker driver refuses it.
check_linker_flag(C -Wl,-z,noseparate-code APPLIANCE_LINK_NOSEPARATE_CODE)
if(APPLIANCE_LINK_NOSEPARATE_CODE)
  list(APPEND appliance_program_link_options -Wl,-z,noseparate-code)
endif()
if(APPLIANCE_MUSL_TRIPLE)
  list(APPEND appliance_program_link_options -pie)
endif()
# No executable stack on any processor: Debian's MIPS toolchain marks one
# by default (its assembler's objects carry no .note.GNU-stack).
check_linker_flag(C -Wl,-z,noexecstack APPLIANCE_LINK_NOEXECSTACK)
if(APPLIANCE_LINK_NOEXECSTACK)
  list(APPEND appliance_program_link_options -Wl,-z,noexecstack)
endif()
if(APPLIANCE_HARDEN)
  check_linker_flag(C "-Wl,-z,relro,-z,now" APPLIANCE_LINK_RELRO_NOW)
  if(APPLIANCE_LINK_RELRO_NOW)
    list(APPEND appliance_program_link_options -Wl,-z,relro,-z,now)
  endif()
endif()
# RELRO ends on a page boundary of the largest page the processor may use:
# 64 KiB on MIPS, some 45 KiB of padding in every program.  A firmware for
# kernels with 4 KiB pages (most MIPS routers) may set 4096 here.
set(APPLIANCE_MAX_PAGE_SIZE "" CACHE STRING
    "The largest page size the programs must load on (empty: the linker's default)")
if(APPLIANCE_MAX_PAGE_SIZE)
  list(APPEND appliance_program_link_options -Wl,-z,max-page-size=${APPLIANCE_MAX_PAGE_SIZE})
endif()
# zig links a musl program statically unless a shared library is on its
# link line: APPLIANCE_MUSL_DYNAMIC (the dynamic builds that tools/footprint
# measures) puts an empty one there, which --as-needed keeps out of the
# programs' needs.
if(APPLIANCE_MUSL_DYNAMIC)
  add_library(appliance_dynamic_link SHARED ${PROJECT_SOURCE_DIR}/cmake/empty.c)
endif()
# The build machine's readelf reads the ELF files of every processor.
find_program(APPLIANCE_READELF NAMES readelf llvm-readelf llvm-readelf-14 REQUIRED)
function(appliance_program target)
  target_link_libraries(${target} PRIVATE appliance_flags common_new_delete)
  set_target_properties(${target} PROPERTIES LINKER_LANGUAGE C)
  target_link_options(${target} PRIVATE ${appliance_program_link_options})
  if(APPLIANCE_MUSL_DYNAMIC)
    # A link input, not a library of the target: no run path to the build
    # tree for it (a program's own libraries, authprobe's libpam, keep theirs).
    target_link_options(${target} PRIVATE $<TARGET_FILE:appliance_dynamic_link>)
    add_dependencies(${target} appliance_dynamic_link)
  endif()
  set(no_copy OFF)
  if(APPLIANCE_MUSL_TRIPLE)
    set(no_copy ON)
  endif()
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -DPROGRAM=$<TARGET_FILE:${target}> -DREADELF=${APPLIANCE_READELF}
            -DNO_COPY=${no_copy} -P ${PROJECT_SOURCE_DIR}/cmake/check_copy_relocations.cmake
    VERBATIM)
  install(TARGETS ${target} RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})
  # CMake's own --strip ignores a strip that fails (one that does not know
  # the target's processor): strip once more and stop on a failure.
  install(CODE "if(CMAKE_INSTALL_DO_STRIP)
    set(file \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_SBINDIR}/$<TARGET_FILE_NAME:${target}>\")
    execute_process(COMMAND \"${CMAKE_STRIP}\" \"\${file}\" RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR \"\${file}: ${CMAKE_STRIP} failed (status \${status}): not stripped\")
    endif()
  endif()")
  set_property(GLOBAL APPEND PROPERTY APPLIANCE_PROGRAMS ${target})
endfunction()

