# The programs named in PROGRAMS, as the artifact list ARTIFACTS gives them
# ("name=path" lines): program_names and program_paths, in the list's order,
# for foreach(name path IN ZIP_LISTS program_names program_paths).
function(read_program_artifacts)
  file(STRINGS ${ARTIFACTS} lines)
  set(names "")
  set(paths "")
  foreach(line IN LISTS lines)
    string(REGEX MATCH "^([^=]+)=(.*)$" _ "${line}")
    if(CMAKE_MATCH_1 IN_LIST PROGRAMS)
      list(APPEND names ${CMAKE_MATCH_1})
      list(APPEND paths ${CMAKE_MATCH_2})
    endif()
  endforeach()
  set(program_names ${names} PARENT_SCOPE)
  set(program_paths ${paths} PARENT_SCOPE)
endfunction()
