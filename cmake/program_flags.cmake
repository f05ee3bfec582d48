# Flags shared by the programs and the libraries of their logic.

add_library(appliance_flags INTERFACE)
target_compile_options(appliance_flags INTERFACE
  -fno-exceptions -fno-rtti -fno-threadsafe-statics
  -ffunction-sections -fdata-sections
  -Wall -Wextra -Wpedantic -Wshadow -Wformat=2 -Wundef -Wcast-qual
  -Wnon-virtual-dtor -Wold-style-cast -Wimplicit-fallthrough)
target_include_directories(appliance_flags INTERFACE ${PROJECT_SOURCE_DIR})
if(APPLIANCE_WERROR)
  target_compile_options(appliance_flags INTERFACE -Werror)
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
# Targets linked by the C++ driver get them from the driver itself.
set(CMAKE_CXX_IMPLICIT_LINK_LIBRARIES "")
include(CheckLinkerFlag)
set(appliance_program_link_options -Wl,--gc-sections -Wl,--as-needed)
# noseparate-code: no page of padding between code and data, which on a
# small program is most of the file.  zig's linker driver refuses it.
check_linker_flag(C -Wl,-z,noseparate-code APPLIANCE_LINK_NOSEPARATE_CODE)
if(APPLIANCE_LINK_NOSEPARATE_CODE)
  list(APPEND appliance_program_link_options -Wl,-z,noseparate-code)
endif()
function(appliance_program target)
  target_link_libraries(${target} PRIVATE appliance_flags common_new_delete)
  set_target_properties(${target} PROPERTIES LINKER_LANGUAGE C)
  target_link_options(${target} PRIVATE ${appliance_program_link_options})
  install(TARGETS ${target} RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})
  set_property(GLOBAL APPEND PROPERTY APPLIANCE_PROGRAMS ${target})
endfunction()

