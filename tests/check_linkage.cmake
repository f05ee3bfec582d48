cmake_minimum_required(VERSION 3.25)
# Every program needs libc at run time and nothing else; authprobe needs
# libpam besides.  glibc's libc is libc.so.6, musl's libc.so.  Run with -DARTIFACTS=<artifacts.txt> -DPROGRAMS=<list>.
include(${CMAKE_CURRENT_LIST_DIR}/program_artifacts.cmake)
read_program_artifacts()
set(failed FALSE)
foreach(name path IN ZIP_LISTS program_names program_paths)
  execute_process(COMMAND readelf -d ${path} OUTPUT_VARIABLE dynamic RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(SEND_ERROR "readelf failed on ${path}")
    set(failed TRUE)
    continue()
  endif()
  if(NOT dynamic MATCHES "NEEDED")
    # A static program (the musl builds for tests): nothing is loaded at
    # run time, so only the link itself kept the C++ library out.
    message(STATUS "${name}: static, needs no library at run time")
    continue()
  endif()
  string(REGEX MATCHALL "Shared library: \\[[^]]+\\]" needed "${dynamic}")
  set(allowed "libc.so.6" "libc.so")  # glibc's, musl's
  if(name STREQUAL "authprobe")
    list(APPEND allowed "libpam.so.0")
  endif()
  foreach(entry IN LISTS needed)
    string(REGEX REPLACE "Shared library: \\[(.*)\\]" "\\1" library "${entry}")
    # glibc's own loader is part of the C library: on ARM and MIPS the
    # stack protector's guard value lives in it.
    if(NOT library IN_LIST allowed AND NOT library MATCHES "^ld(-linux[-a-z0-9_]*)?\\.so\\.[0-9]+$")
      message(SEND_ERROR "${name} needs ${library} at run time")
      set(failed TRUE)
    endif()
  endforeach()
  message(STATUS "${name}: ${needed}")
endforeach()
if(failed)
  message(FATAL_ERROR "a program needs more than its allowed libraries")
endif()
