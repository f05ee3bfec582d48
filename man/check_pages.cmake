# Renders each page of PAGES with groff (tables through tbl, all warnings
# on) and fails on any warning or error.
if(NOT GROFF)
  message(FATAL_ERROR "groff not found (Debian: groff-base)")
endif()
set(failed FALSE)
foreach(page IN LISTS PAGES)
  execute_process(COMMAND ${GROFF} -t -man -Tutf8 -ww -z ${page}
                  RESULT_VARIABLE status ERROR_VARIABLE warnings)
  if(NOT status EQUAL 0 OR NOT warnings STREQUAL "")
    message(SEND_ERROR "${page}: groff status ${status}\n${warnings}")
    set(failed TRUE)
  endif()
endforeach()
if(NOT failed)
  list(LENGTH PAGES count)
  message(STATUS "${count} pages render without warnings")
endif()
