# Writes the table of status codes in docs/status-codes.md from the one list,
# include/qm_5xxx_status_list.h, between the page's two markers:
#
#   cmake -P cmake/status_docs.cmake                 # rewrite the table
#   cmake -DQM_CHECK=ON -P cmake/status_docs.cmake   # fail if it differs (the test tools.status-table)
#
# QM_SOURCE_DIR is the source tree (by default the folder above this file).
cmake_minimum_required(VERSION 3.16)
if(NOT QM_SOURCE_DIR)
  get_filename_component(QM_SOURCE_DIR ${CMAKE_CURRENT_LIST_DIR} DIRECTORY)
endif()
include(${CMAKE_CURRENT_LIST_DIR}/status_list.cmake)

set(page ${QM_SOURCE_DIR}/docs/status-codes.md)
set(begin "<!-- made from include/qm_5xxx_status_list.h by cmake/status_docs.cmake: edit the list, not this table -->")
set(end "<!-- end of the table made from the list -->")

qm_status_entries(${QM_SOURCE_DIR}/include/qm_5xxx_status_list.h entries)
set(table "${begin}\n| Code | Name | Meaning |\n|---|---|---|\n")
foreach(entry IN LISTS entries)
  string(REPLACE "|" ";" fields "${entry}")
  list(GET fields 0 code)
  list(GET fields 1 name)
  list(GET fields 2 meaning)
  string(APPEND table "| ${code} | `${name}` | ${meaning} |\n")
endforeach()
string(APPEND table "${end}")

file(READ ${page} text)
string(FIND "${text}" "${begin}" from)
string(FIND "${text}" "${end}" to)
if(from LESS 0 OR to LESS from)
  message(FATAL_ERROR "${page}: the markers of the status table are missing")
endif()
string(LENGTH "${end}" end_length)
math(EXPR after "${to} + ${end_length}")
string(SUBSTRING "${text}" 0 ${from} head)
string(SUBSTRING "${text}" ${after} -1 tail)
set(made "${head}${table}${tail}")

if(QM_CHECK)
  if(NOT made STREQUAL text)
    message(FATAL_ERROR "${page}: the status table differs from include/qm_5xxx_status_list.h; "
                        "run: cmake -P cmake/status_docs.cmake")
  endif()
  message(STATUS "${page}: the status table is that of the list")
elseif(NOT made STREQUAL text)
  file(WRITE ${page} "${made}")
  message(STATUS "${page}: status table written")
endif()
