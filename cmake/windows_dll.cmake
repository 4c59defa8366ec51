# QM_5xxx.dll: the 32-bit Windows library.  Included by the top-level
# CMakeLists.txt on Windows targets (cross builds with
# cmake/toolchain-mingw32.cmake included).
#
# The export names come from exports/QM_5xxx.def alone: 25 plain names and
# seven that keep their stdcall decoration.  The import library QM_5xxx.lib
# is written beside the DLL.
set(QM_DEF_FILE ${PROJECT_SOURCE_DIR}/exports/QM_5xxx.def)

# The linker's own import library names its symbols after the exported
# names, which a caller compiled against qm_5xxx.h does not reference; it is
# put aside and QM_5xxx.lib is made from the .def below.
set_target_properties(qm5xxx PROPERTIES
  OUTPUT_NAME QM_5xxx
  PREFIX ""
  ARCHIVE_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/linker-implib
  LINK_DEPENDS ${QM_DEF_FILE})
target_link_options(qm5xxx PRIVATE ${QM_DEF_FILE})
target_link_libraries(qm5xxx PRIVATE ws2_32 shell32)

# The import library: a caller compiled against qm_5xxx.h references each
# function by its stdcall symbol (Qm_IO_Get_Di@4, Qm_Set_PortNo@4); each of
# those imports the name the DLL exports it under (Qm_IO_Get_Di,
# _Qm_Set_PortNo@4).  Written from the .def at configure time; an edit of the
# .def configures again.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${QM_DEF_FILE})
file(STRINGS ${QM_DEF_FILE} qm_def_lines)
set(qm_import_def "LIBRARY QM_5xxx.dll\nEXPORTS\n")
foreach(line IN LISTS qm_def_lines)
  if(line MATCHES "^[ \t]*([A-Za-z0-9_@]+)[ \t]*=[ \t]*[A-Za-z0-9_]+@([0-9]+)")
    set(exported ${CMAKE_MATCH_1})
    set(arg_bytes ${CMAKE_MATCH_2})
    if(exported MATCHES "^_([A-Za-z0-9_]+)@[0-9]+$")
      set(declared ${CMAKE_MATCH_1})
    else()
      set(declared ${exported})
    endif()
    string(APPEND qm_import_def "    ${declared}@${arg_bytes} == ${exported}\n")
  endif()
endforeach()
file(WRITE ${CMAKE_BINARY_DIR}/QM_5xxx-import.def "${qm_import_def}")

if(NOT CMAKE_DLLTOOL)
  find_program(CMAKE_DLLTOOL NAMES dlltool REQUIRED)
endif()
add_custom_command(TARGET qm5xxx POST_BUILD
  COMMAND ${CMAKE_DLLTOOL} -d ${CMAKE_BINARY_DIR}/QM_5xxx-import.def -l ${CMAKE_BINARY_DIR}/QM_5xxx.lib
  BYPRODUCTS ${CMAKE_BINARY_DIR}/QM_5xxx.lib
  COMMENT "Import library QM_5xxx.lib"
  VERBATIM)

# The core library (linked by the tests) needs the same system libraries.
target_link_libraries(qm5xxx_core PUBLIC ws2_32 shell32)

# A cross build has no GoogleTest for its target installed: build it from
# the source tree that the host's GoogleTest package ships.
if(QM_BUILD_TESTS AND CMAKE_CROSSCOMPILING AND NOT TARGET GTest::gtest)
  set(QM_GTEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest source tree for cross builds")
  if(NOT EXISTS ${QM_GTEST_SOURCE}/CMakeLists.txt)
    message(FATAL_ERROR "no GoogleTest sources at ${QM_GTEST_SOURCE} (Debian: libgtest-dev)")
  endif()
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(gtest_disable_pthreads ON CACHE BOOL "" FORCE)
  add_subdirectory(${QM_GTEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  add_library(GTest::gtest ALIAS gtest)
  add_library(GTest::gtest_main ALIAS gtest_main)
endif()
