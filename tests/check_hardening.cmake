cmake_minimum_required(VERSION 3.25)
# The hardening of every program, as its ELF file shows it: full RELRO
# when dynamic (a GNU_RELRO segment, bound at start: BIND_NOW), PIE where the
# toolchain makes it by default, the stack protector's check and glibc's
# fortified functions among the imports where they were built in.  Run with
# -DARTIFACTS=<artifacts.txt> -DPROGRAMS=<list> -DPIE=ON|OFF
# -DSTACK_PROTECTOR=ON|OFF -DFORTIFY=ON|OFF.
include(${CMAKE_CURRENT_LIST_DIR}/program_artifacts.cmake)
# One property: its label goes to seen when the readelf output held in the
# variable named matches pattern, else to missing.
macro(expect label output pattern)
  if(${output} MATCHES "${pattern}")
    list(APPEND seen ${label})
  else()
    list(APPEND missing ${label})
  endif()
endmacro()
read_program_artifacts()
set(failed FALSE)
foreach(name path IN ZIP_LISTS program_names program_paths)
  execute_process(COMMAND readelf -hlW ${path} OUTPUT_VARIABLE headers RESULT_VARIABLE status)
  execute_process(COMMAND readelf -dW --dyn-syms ${path} OUTPUT_VARIABLE dynamic)
  if(NOT status EQUAL 0)
    message(SEND_ERROR "readelf failed on ${path}")
    set(failed TRUE)
    continue()
  endif()
  set(missing "")
  set(seen "")
  if(dynamic MATCHES "NEEDED")
    expect(relro headers "GNU_RELRO")
    expect(now dynamic "BIND_NOW|Flags: NOW")
    if(STACK_PROTECTOR)
      expect(stack-protector dynamic "__stack_chk_fail")
    endif()
    if(FORTIFY)
      expect(fortify dynamic "__[a-z_]+_chk")
    endif()
  else()
    # Static: nothing is bound at run time (RELRO, where there is data
    # that relocation writes, is the linker's), and a stripped program
    # keeps no symbol that would show the stack protector (the dynamic
    # build of the same toolchain does).
    list(APPEND seen "static")
  endif()
  if(PIE)
    expect(pie headers "Type: +DYN")
  endif()
  if(missing)
    message(SEND_ERROR "${name}: not hardened: ${missing} missing (has: ${seen})")
    set(failed TRUE)
  else()
    message(STATUS "${name}: ${seen}")
  endif()
endforeach()
if(failed)
  message(FATAL_ERROR "a program lacks its hardening")
endif()
