cmake_minimum_required(VERSION 3.25)
# The hardening of every program, static ones included, as its ELF file
# shows it: a stack that is not executable (a GNU_STACK segment without the
# execute flag: without one, many processors' kernels give an executable
# stack), RELRO (a GNU_RELRO segment; a dynamic program also bound at start:
# BIND_NOW), PIE where the build makes it (the toolchain's default, or
# APPLIANCE_MUSL_DYNAMIC), the stack protector's check and glibc's
# fortified functions where they were built in.  Run with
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
  # The whole symbol table: the build tree's programs are not stripped, so
  # a static one still names the stack protector's check there.
  execute_process(COMMAND readelf -sW ${path} OUTPUT_VARIABLE symbols)
  if(NOT status EQUAL 0)
    message(SEND_ERROR "readelf failed on ${path}")
    set(failed TRUE)
    continue()
  endif()
  set(missing "")
  set(seen "")
  expect(noexecstack headers "GNU_STACK[^\n]* RW  ")
  # RELRO where there is something that relocation writes and that stays
  # fixed after: a static program may have nothing of the kind, and on MIPS
  # the GOT stays writable (the ABI's lazy binding stub writes it).
  execute_process(COMMAND readelf -SW ${path} OUTPUT_VARIABLE sections)
  set(relro_sections "\\.(init_array|fini_array|preinit_array|data\\.rel\\.ro|ctors|dtors)")
  if(NOT headers MATCHES "Machine: +MIPS")
    string(APPEND relro_sections "|\\.got ")
  endif()
  if(sections MATCHES "] (${relro_sections})")
    expect(relro headers "GNU_RELRO")
  else()
    list(APPEND seen "relro (nothing to protect)")
  endif()
  if(dynamic MATCHES "NEEDED")
    expect(now dynamic "BIND_NOW|Flags: NOW")
    if(FORTIFY)
      expect(fortify dynamic "__[a-z_]+_chk")
    endif()
  else()
    list(APPEND seen static)  # nothing is bound at run time
  endif()
  if(STACK_PROTECTOR AND (symbols MATCHES "Symbol table '.symtab'" OR dynamic MATCHES "NEEDED"))
    expect(stack-protector symbols "__stack_chk_fail")
  elseif(STACK_PROTECTOR)
    # zig links its static programs without a symbol table; its dynamic
    # ones (the same objects) show the check among their imports.
    list(APPEND seen "stack-protector (no symbol table to show it)")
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
