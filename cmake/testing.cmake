# Test helpers: unit tests beside the code, test artifacts (fakes, modules)
# and system tests that run in the appliance sandbox.

# Unit tests of a program's logic, linked with GoogleTest.
function(appliance_unit_test name)
  if(NOT APPLIANCE_TESTS)
    return()
  endif()
  cmake_parse_arguments(PARSE_ARGV 1 ARG "" "" "SOURCES;LIBRARIES")
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBRARIES} GTest::gtest_main appliance_sanitize)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST
    PROPERTIES ENVIRONMENT "ASAN_OPTIONS=allocator_may_return_null=1")
endfunction()

# A target that system tests install into the sandbox (a fake outside program,
# a test PAM module); its path is listed in artifacts.txt under its name.
# A NATIVE artifact is one that must run on the build machine even in a cross
# build (a fake whose /proc entries the programs read, which the emulator
# would show as its own): a cross build lists the native build's copy.
function(appliance_test_artifact target)
  cmake_parse_arguments(PARSE_ARGV 1 ARG "NATIVE" "" "")
  set_property(GLOBAL APPEND PROPERTY APPLIANCE_TEST_ARTIFACTS ${target})
  if(ARG_NATIVE AND CMAKE_CROSSCOMPILING)
    set_property(GLOBAL APPEND PROPERTY APPLIANCE_NATIVE_ARTIFACTS ${target})
  endif()
endfunction()

# The native build whose sandbox (and native artifacts) a cross build uses.
if(CMAKE_CROSSCOMPILING AND APPLIANCE_HOST_SANDBOX)
  get_filename_component(APPLIANCE_NATIVE_BUILD "${APPLIANCE_HOST_SANDBOX}" DIRECTORY)
  get_filename_component(APPLIANCE_NATIVE_BUILD "${APPLIANCE_NATIVE_BUILD}" DIRECTORY)
endif()

# A system test: the Python driver tests/system/<name>.py run inside a fresh
# sandbox of its own, so that drivers run in parallel without meeting.
function(appliance_system_test name)
  if(NOT APPLIANCE_TESTS)
    return()
  endif()
  get_property(sandbox GLOBAL PROPERTY APPLIANCE_SANDBOX_COMMAND)
  set(native_build "")
  if(APPLIANCE_NATIVE_BUILD)
    set(native_build --bind native=${APPLIANCE_NATIVE_BUILD}
                     --env APPLIANCE_HOST_NATIVE_BUILD=${APPLIANCE_NATIVE_BUILD})
  endif()
  add_test(NAME system.${name}
    COMMAND ${sandbox}
      --scratch ${CMAKE_BINARY_DIR}/scratch/${name}
      --bind src=${PROJECT_SOURCE_DIR}
      --bind build=${CMAKE_BINARY_DIR}
      --env APPLIANCE_HOST_BUILD=${CMAKE_BINARY_DIR}
      --env PYTHONPATH=/run/appliance/src/tests/system
      ${native_build}
      -- /usr/bin/python3 /run/appliance/src/tests/system/${name}.py)
  set_tests_properties(system.${name} PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 600)
endfunction()

# Where each built program and test artifact is, for the test drivers: one
# "name=path" line each.  Called once, after every target is defined.
function(appliance_write_artifacts)
  get_property(programs GLOBAL PROPERTY APPLIANCE_PROGRAMS)
  get_property(artifacts GLOBAL PROPERTY APPLIANCE_TEST_ARTIFACTS)
  set(lines "")
  get_property(native GLOBAL PROPERTY APPLIANCE_NATIVE_ARTIFACTS)
  foreach(target IN LISTS programs artifacts)
    if(target IN_LIST native)
      get_target_property(directory ${target} BINARY_DIR)
      file(RELATIVE_PATH relative ${CMAKE_BINARY_DIR} ${directory})
      string(APPEND lines "${target}=${APPLIANCE_NATIVE_BUILD}/${relative}/$<TARGET_FILE_NAME:${target}>\n")
    else()
      string(APPEND lines "${target}=$<TARGET_FILE:${target}>\n")
    endif()
  endforeach()
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/artifacts.txt CONTENT "${lines}")
  if(APPLIANCE_TESTS AND NOT APPLIANCE_SANITIZE)
    add_test(NAME linkage
      COMMAND ${CMAKE_COMMAND} -DARTIFACTS=${CMAKE_BINARY_DIR}/artifacts.txt
              "-DPROGRAMS=${programs}" -P ${PROJECT_SOURCE_DIR}/tests/check_linkage.cmake)
    if(APPLIANCE_HARDEN)
      add_test(NAME hardening
        COMMAND ${CMAKE_COMMAND} -DARTIFACTS=${CMAKE_BINARY_DIR}/artifacts.txt
                "-DPROGRAMS=${programs}" -DPIE=${APPLIANCE_PIE}
                -DSTACK_PROTECTOR=${APPLIANCE_STACK_PROTECTOR} -DFORTIFY=${APPLIANCE_FORTIFY}
                -P ${PROJECT_SOURCE_DIR}/tests/check_hardening.cmake)
    endif()
    # The sizes in docs/footprint.md and the budgets, for the builds that
    # document gives: the hardened MinSizeRel builds of its targets.
    set(footprint_targets x86_64 x86_64 arm armhf mips "mips (big-endian)")
    list(FIND footprint_targets "${CMAKE_SYSTEM_PROCESSOR}" index)
    if(CMAKE_BUILD_TYPE STREQUAL "MinSizeRel" AND APPLIANCE_HARDEN AND NOT APPLIANCE_MAX_PAGE_SIZE
       AND index GREATER_EQUAL 0)
      math(EXPR index "${index} + 1")
      list(GET footprint_targets ${index} footprint_target)
      set(footprint_build glibc)
      if(APPLIANCE_MUSL_TRIPLE AND APPLIANCE_MUSL_DYNAMIC)
        set(footprint_build "musl dynamic")
      elseif(APPLIANCE_MUSL_TRIPLE)
        set(footprint_build "musl static")
      endif()
      find_package(Python3 REQUIRED COMPONENTS Interpreter)
      add_test(NAME footprint
        COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/tools/footprint_check.py
                --artifacts ${CMAKE_BINARY_DIR}/artifacts.txt "--programs=${programs}"
                --strip ${CMAKE_STRIP} "--build=${footprint_build}" "--target=${footprint_target}")
    endif()
  endif()
endfunction()
