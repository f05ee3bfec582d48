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
function(appliance_test_artifact target)
  set_property(GLOBAL APPEND PROPERTY APPLIANCE_TEST_ARTIFACTS ${target})
endfunction()

# A system test: the Python driver tests/system/<name>.py run inside a fresh
# sandbox of its own, so that drivers run in parallel without meeting.
function(appliance_system_test name)
  if(NOT APPLIANCE_TESTS)
    return()
  endif()
  get_property(sandbox GLOBAL PROPERTY APPLIANCE_SANDBOX_COMMAND)
  add_test(NAME system.${name}
    COMMAND ${sandbox}
      --scratch ${CMAKE_BINARY_DIR}/scratch/${name}
      --bind src=${PROJECT_SOURCE_DIR}
      --bind build=${CMAKE_BINARY_DIR}
      --env APPLIANCE_HOST_BUILD=${CMAKE_BINARY_DIR}
      --env PYTHONPATH=/run/appliance/src/tests/system
      -- /usr/bin/python3 /run/appliance/src/tests/system/${name}.py)
  set_tests_properties(system.${name} PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 600)
endfunction()

# Where each built program and test artifact is, for the test drivers: one
# "name=path" line each.  Called once, after every target is defined.
function(appliance_write_artifacts)
  get_property(programs GLOBAL PROPERTY APPLIANCE_PROGRAMS)
  get_property(artifacts GLOBAL PROPERTY APPLIANCE_TEST_ARTIFACTS)
  set(lines "")
  foreach(target IN LISTS programs artifacts)
    string(APPEND lines "${target}=$<TARGET_FILE:${target}>\n")
  endforeach()
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/artifacts.txt CONTENT "${lines}")
  if(APPLIANCE_TESTS AND NOT APPLIANCE_SANITIZE)
    add_test(NAME linkage
      COMMAND ${CMAKE_COMMAND} -DARTIFACTS=${CMAKE_BINARY_DIR}/artifacts.txt
              "-DPROGRAMS=${programs}" -P ${PROJECT_SOURCE_DIR}/tests/check_linkage.cmake)
  endif()
endfunction()
