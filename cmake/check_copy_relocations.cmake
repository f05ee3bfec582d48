cmake_minimum_required(VERSION 3.25)
# Run after each program's link (appliance_program): a copy relocation
# copies a C library's data object (optind, stdout, environ, ...) into the
# program at link time, at the address the library's symbol table gave it.
# zig's stub libc.so for musl gives many objects one address, so their
# copies become one shared word (getopt then never ends; the stack
# protector's guard is overwritten): two copy relocations at one address
# fail the build on every C library, and with NO_COPY (the musl builds,
# which are PIE and need none) any copy relocation does.  A program that
# fails is removed, so that the next build links it again.
#   cmake -DPROGRAM=<file> -DREADELF=<readelf> [-DNO_COPY=ON] -P check_copy_relocations.cmake
execute_process(COMMAND ${READELF} -rW ${PROGRAM} OUTPUT_VARIABLE relocations
                RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  file(REMOVE ${PROGRAM})
  message(FATAL_ERROR "${READELF} failed on ${PROGRAM}")
endif()
string(REGEX MATCHALL "[^\n]*_COPY[^\n]*" copies "${relocations}")
set(problems "")
set(addresses "")
foreach(line IN LISTS copies)
  # offset, info, type, symbol value, symbol name
  string(REGEX MATCH "^ *([0-9a-fA-F]+) +[0-9a-fA-F]+ +[A-Z0-9_]+ +[0-9a-fA-F]+ +([^ ]+)" _ "${line}")
  set(address ${CMAKE_MATCH_1})
  string(REGEX REPLACE "@.*" "" name "${CMAKE_MATCH_2}")
  if(NO_COPY)
    list(APPEND problems "${name}: copy relocation")
  endif()
  if(address IN_LIST addresses)
    list(APPEND problems "${name}: copied to 0x${address}, the address of ${owner_${address}}")
  else()
    list(APPEND addresses ${address})
    set(owner_${address} ${name})
  endif()
endforeach()
if(problems)
  file(REMOVE ${PROGRAM})
  list(JOIN problems "\n  " text)
  message(FATAL_ERROR "${PROGRAM} shares or copies the C library's data:\n  ${text}\n"
                      "(a musl program must be linked as PIE: it then reaches the data "
                      "through the GOT)")
endif()
