# Reads the status codes from include/qm_5xxx_status_list.h, the one list of
# them, for the texts that show them: the Windows zip's README.txt
# (cmake/windows_package.cmake) and the table of docs/status-codes.md
# (cmake/status_docs.cmake).  Works in a project and in script mode.
#
#   qm_status_entries(LIST_FILE OUT)
#
# sets OUT to one entry per status code, in the list's order, each
# "CODE|C_NAME|MEANING" (the meanings hold neither '|' nor ';').
function(qm_status_entries list_file out)
  file(READ ${list_file} text)
  string(REGEX REPLACE "\"[ \t\r\n]*\"" "" text "${text}")  # "..." "..." is one text
  string(REGEX MATCHALL "\nQM_STATUS(_FIRST)?\\([A-Z0-9_]+, -?[0-9]+, [a-z0-9_]+, \"[^\"]*\",[ \t\r\n]*\"[^\"]*\"\\)"
    rows "${text}")
  set(entries "")
  foreach(row IN LISTS rows)
    string(REGEX MATCH "\\(([A-Z0-9_]+), (-?[0-9]+), [a-z0-9_]+, \"[^\"]*\",[ \t\r\n]*\"([^\"]*)\"\\)$" _ "${row}")
    list(APPEND entries "${CMAKE_MATCH_2}|${CMAKE_MATCH_1}|${CMAKE_MATCH_3}")
  endforeach()
  list(LENGTH entries count)
  if(count LESS 30)
    message(FATAL_ERROR "only ${count} status codes read from ${list_file}")
  endif()
  set(${out} "${entries}" PARENT_SCOPE)
endfunction()
