# QM_5xxx.dll: the Windows library, 32-bit (x86) or 64-bit (x64) after the
# toolchain (cmake/toolchain-mingw32.cmake, cmake/toolchain-mingw64.cmake).
# Included by the top-level CMakeLists.txt on Windows targets.
#
# The export names come from exports/QM_5xxx.def alone: 25 plain names and
# seven that keep their 32-bit stdcall decoration, on both architectures.
# Written beside the DLL:
#   QM_5xxx.pdb       its debug information (CodeView), for Windows debuggers;
#   QM_5xxx.lib       the import library in the format of Microsoft's tools
#                     (short import members), for Visual Studio and lld-link;
#   libQM_5xxx.dll.a  the import library of the GNU tools, for mingw-w64.
# The DLL carries a version resource with the project's version.
set(QM_DEF_FILE ${PROJECT_SOURCE_DIR}/exports/QM_5xxx.def)
if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  set(QM_WINDOWS_BITS 64)
else()
  set(QM_WINDOWS_BITS 32)
endif()

# ------------------------------------------------------------ the exports
# Each line of the .def is EXPORTED = FUNCTION@BYTES.  What a caller
# compiled against qm_5xxx.h references is the declared name: the exported
# one, without the underscore and the @N of the decorated seven; on x86 the
# compiler adds the stdcall decoration to it (Qm_IO_Get_Di@4,
# Qm_Set_PortNo@4), on x64 there is none (Qm_IO_Get_Di, Qm_Set_PortNo).
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${QM_DEF_FILE})
file(STRINGS ${QM_DEF_FILE} qm_def_lines)
set(qm_exports "")
foreach(line IN LISTS qm_def_lines)
  if(line MATCHES "^[ \t]*([A-Za-z0-9_@]+)[ \t]*=[ \t]*([A-Za-z0-9_]+)@([0-9]+)")
    list(APPEND qm_exports "${CMAKE_MATCH_1}|${CMAKE_MATCH_2}|${CMAKE_MATCH_3}")
  endif()
endforeach()

set(qm_link_def "LIBRARY QM_5xxx.dll\nEXPORTS\n")   # x64: the .def without decorations
set(qm_gnu_def "LIBRARY QM_5xxx.dll\nEXPORTS\n")    # for GNU dlltool
set(qm_msvc_def "LIBRARY QM_5xxx.dll\nEXPORTS\n")   # for llvm-dlltool
set(QM_EXPORTED_AS_DECORATED "")                    # symbols imported by their exact name
foreach(entry IN LISTS qm_exports)
  string(REPLACE "|" ";" entry "${entry}")
  list(GET entry 0 exported)
  list(GET entry 1 function)
  list(GET entry 2 arg_bytes)
  set(decorated OFF)
  set(declared ${exported})
  if(exported MATCHES "^_([A-Za-z0-9_]+)@[0-9]+$")
    set(decorated ON)
    set(declared ${CMAKE_MATCH_1})
  endif()
  string(APPEND qm_link_def "    ${exported} = ${function}\n")
  if(QM_WINDOWS_BITS EQUAL 32)
    # GNU: the caller's symbol imports the exported name, whatever it is.
    string(APPEND qm_gnu_def "    ${declared}@${arg_bytes} == ${exported}\n")
    # Microsoft format (-k): a short import that drops the decoration to
    # find the name (Qm_IO_Get_Di@4 -> Qm_IO_Get_Di); the decorated seven
    # are then marked to be found by the symbol as it stands.
    string(APPEND qm_msvc_def "    ${declared}@${arg_bytes}\n")
    if(decorated)
      list(APPEND QM_EXPORTED_AS_DECORATED _${declared}@${arg_bytes})
    endif()
  else()
    string(APPEND qm_gnu_def "    ${declared} == ${exported}\n")
    # Microsoft format: a short import under the exported name; for the
    # decorated seven an alias from the declared name leads to it (a short
    # import for x64 cannot name a function other than its symbol).
    string(APPEND qm_msvc_def "    ${exported}\n")
    if(decorated)
      string(APPEND qm_msvc_def "    ${declared} == ${exported}\n")
    endif()
  endif()
endforeach()
list(LENGTH qm_exports qm_export_count)
if(NOT qm_export_count EQUAL 32)
  message(FATAL_ERROR "${QM_DEF_FILE}: ${qm_export_count} exports read, not 32")
endif()
file(WRITE ${CMAKE_BINARY_DIR}/QM_5xxx-gnu-import.def "${qm_gnu_def}")
file(WRITE ${CMAKE_BINARY_DIR}/QM_5xxx-msvc-import.def "${qm_msvc_def}")
if(QM_WINDOWS_BITS EQUAL 32)
  set(QM_LINK_DEF ${QM_DEF_FILE})
else()
  set(QM_LINK_DEF ${CMAKE_BINARY_DIR}/QM_5xxx-x64.def)
  file(WRITE ${QM_LINK_DEF} "${qm_link_def}")
endif()

# ---------------------------------------------------------------- the DLL
# The linker's own import library names its symbols after the exported
# names, which a caller compiled against qm_5xxx.h does not reference; it is
# put aside, and both import libraries are made from the .def below.
set_target_properties(qm5xxx PROPERTIES
  OUTPUT_NAME QM_5xxx
  PREFIX ""
  ARCHIVE_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/linker-implib
  LINK_DEPENDS ${QM_LINK_DEF})
target_link_options(qm5xxx PRIVATE ${QM_LINK_DEF})
target_link_libraries(qm5xxx PRIVATE ws2_32 shell32)

# Debug information: lld gathers the CodeView records into QM_5xxx.pdb and
# names it in the DLL by its file name only, so that a debugger finds it
# beside the DLL wherever the two are put.
target_link_options(qm5xxx PRIVATE -Wl,--pdb=${CMAKE_BINARY_DIR}/QM_5xxx.pdb -Wl,-Xlink=-pdbaltpath:%_PDB%)
set_property(TARGET qm5xxx APPEND PROPERTY ADDITIONAL_CLEAN_FILES ${CMAKE_BINARY_DIR}/QM_5xxx.pdb)

# The version resource: file and product version from the project version.
enable_language(RC)
foreach(part MAJOR MINOR PATCH TWEAK)
  if(NOT PROJECT_VERSION_${part})
    set(PROJECT_VERSION_${part} 0)
  endif()
endforeach()
set(QM_RC_VERSION "${PROJECT_VERSION_MAJOR},${PROJECT_VERSION_MINOR},${PROJECT_VERSION_PATCH},${PROJECT_VERSION_TWEAK}")
set(QM_RC_DESCRIPTION "Driver library for the 5xxx series measurement and control units (${QM_WINDOWS_BITS}-bit)")
configure_file(${PROJECT_SOURCE_DIR}/cmake/QM_5xxx.rc.in ${CMAKE_BINARY_DIR}/QM_5xxx.rc @ONLY)
target_sources(qm5xxx PRIVATE ${CMAKE_BINARY_DIR}/QM_5xxx.rc)

# ---------------------------------------------------- the import libraries
# Both are made in the build directory under relative names, so that no
# path of the build gets into them.
if(NOT CMAKE_DLLTOOL)
  find_program(CMAKE_DLLTOOL NAMES dlltool REQUIRED)
endif()
find_program(QM_LLVM_DLLTOOL NAMES llvm-dlltool REQUIRED)
find_program(QM_PYTHON NAMES python3 HINTS /usr/bin REQUIRED)
if(QM_WINDOWS_BITS EQUAL 32)
  set(qm_msvc_steps COMMAND ${QM_LLVM_DLLTOOL} -m i386 -k -d QM_5xxx-msvc-import.def -l QM_5xxx.lib
    COMMAND ${QM_PYTHON} ${PROJECT_SOURCE_DIR}/cmake/implib_import_by_name.py QM_5xxx.lib ${QM_EXPORTED_AS_DECORATED})
else()
  set(qm_msvc_steps COMMAND ${QM_LLVM_DLLTOOL} -m i386:x86-64 -d QM_5xxx-msvc-import.def -l QM_5xxx.lib)
endif()
add_custom_command(TARGET qm5xxx POST_BUILD
  ${qm_msvc_steps}
  COMMAND ${CMAKE_DLLTOOL} -d QM_5xxx-gnu-import.def -l libQM_5xxx.dll.a -t QM_5xxx_
  WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
  BYPRODUCTS ${CMAKE_BINARY_DIR}/QM_5xxx.lib ${CMAKE_BINARY_DIR}/libQM_5xxx.dll.a
  COMMENT "Import libraries QM_5xxx.lib (Microsoft format) and libQM_5xxx.dll.a (GNU)"
  VERBATIM)

# The core library (linked by the tests) needs the same system libraries.
target_link_libraries(qm5xxx_core PUBLIC ws2_32 shell32)

# A cross build has no GoogleTest for its target installed: build it from
# the source tree that the host's GoogleTest package ships.
if(QM_TESTS AND CMAKE_CROSSCOMPILING AND NOT TARGET GTest::gtest)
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
