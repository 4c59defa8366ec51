# QM_5xxx.dll: the Windows library, 32-bit (x86) or 64-bit (x64) after the
# toolchain (cmake/toolchain-mingw32.cmake, cmake/toolchain-mingw64.cmake).
# Included by the top-level CMakeLists.txt on Windows targets.
#
# The export names come from exports/QM_5xxx.def alone: plain names and the
# few that keep their 32-bit stdcall decoration, on both architectures.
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
# Every entry of the .def must have been read: a line that the pattern
# above does not take would leave its export out of the DLL.  The entries
# are the lines after EXPORTS that are neither blank nor a comment.
list(LENGTH qm_exports qm_export_count)
file(READ ${QM_DEF_FILE} qm_def_text)
string(REGEX REPLACE "^.*\nEXPORTS[ \t]*\r?\n" "" qm_def_entries_text "${qm_def_text}")
string(REGEX MATCHALL "\n[ \t]*[^ \t\r\n;]" qm_def_entries "\n${qm_def_entries_text}")
list(LENGTH qm_def_entries qm_def_entry_count)
if(qm_export_count EQUAL 0 OR NOT qm_export_count EQUAL qm_def_entry_count)
  message(FATAL_ERROR "${QM_DEF_FILE}: ${qm_export_count} exports read of ${qm_def_entry_count} entries")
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
target_link_libraries(qm5xxx PRIVATE ws2_32)
target_include_directories(qm5xxx PRIVATE ${PROJECT_SOURCE_DIR}/src)

# ------------------------------------------------------------ lean DLL
# The library needs nothing of the compiler's runtime: it is compiled
# without exceptions and thread-safe statics (CMakeLists.txt), formats its
# texts with the system's C runtime (backend_winsock.cpp), and the DLL is
# linked without the runtime's start-up code, its entry point being the
# library's own (backend_winsock_dll.cpp).  What remains are imports of
# kernel32, ws2_32 and msvcrt, and libgcc's few helpers (the stack probe of
# large frames, 64-bit division on x86).
target_link_options(qm5xxx PRIVATE -nostartfiles)
# The TLS directory is the library's own too, in an archive that the linker
# takes only when the library has per-thread data (backend_winsock_dll_tls.cpp):
# it has no callbacks, where the runtime's has two.
add_library(qm5xxx_dll_tls STATIC ${PROJECT_SOURCE_DIR}/src/net/backend_winsock_dll_tls.cpp)
target_link_libraries(qm5xxx PRIVATE qm5xxx_dll_tls)

# ------------------------------------------------------------ hardening
# What the toolchain gives, and what it does not:
#   - ASLR (DYNAMIC_BASE, on x64 HIGH_ENTROPY_VA) and DEP (NX_COMPAT): lld's
#     defaults, kept;
#   - stack protection: every library function with an array or an address
#     taken of its frame checks a guard on return (-fstack-protector-strong;
#     the guard and its failure are the library's own, see
#     backend_winsock_guard.h); the benchmark shows no cost;
#   - x86 exception handlers: the code registers none (no SEH frames: the
#     library has no C++ exceptions, the tool's are gcc's DWARF ones), so the
#     DLL and the tool carry the NO_SEH mark (no handler in them can ever be
#     called), which the zip check reads back together with the absence of
#     any SEH frame in the code;
#   - Control Flow Guard: not available.  Clang before 16 has no
#     -mguard=cf for mingw targets, lld's mingw driver before 16 no
#     --guard-cf, and the mingw-w64 runtime before 11 no load-configuration
#     directory for the loader to read the guard tables from (Debian 12:
#     clang 14, lld 14, mingw-w64 10).
target_compile_options(qm5xxx_obj PRIVATE -fstack-protector-strong)

# A shipped Windows binary: on x86 the NO_SEH mark (above), its PE time
# stamp a hash of its contents (/Brepro), so that the same sources and tools
# give the same file, and the DWARF of the runtime's archives (gcc's
# libraries carry it, with their build machine's paths) stripped after the
# link; the CodeView records are in the PDB, which the binary names by GUID
# and age, both unchanged.
find_program(QM_LLVM_OBJCOPY NAMES llvm-objcopy REQUIRED)
function(qm_windows_shipped_binary target)
  target_link_options(${target} PRIVATE -Wl,-Xlink=-brepro)
  if(QM_WINDOWS_BITS EQUAL 32)
    target_link_options(${target} PRIVATE -Wl,--no-seh)
  endif()
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${QM_LLVM_OBJCOPY} --strip-debug $<TARGET_FILE:${target}>
    COMMENT "DWARF stripped from $<TARGET_FILE_NAME:${target}>"
    VERBATIM)
endfunction()
qm_windows_shipped_binary(qm5xxx)

# Debug information: lld gathers the CodeView records into QM_5xxx.pdb and
# names it in the DLL by its file name only, so that a debugger finds it
# beside the DLL wherever the two are put.
target_link_options(qm5xxx PRIVATE -Wl,--pdb=${CMAKE_BINARY_DIR}/QM_5xxx.pdb -Wl,-Xlink=-pdbaltpath:%_PDB%)
set_property(TARGET qm5xxx APPEND PROPERTY ADDITIONAL_CLEAN_FILES ${CMAKE_BINARY_DIR}/QM_5xxx.pdb)

# The version resources of the shipped binaries: file and product version
# from the project version; company, copyright and the licence's name from
# LICENSE ("MIT License", "Copyright (c) YEAR HOLDER").
enable_language(RC)
foreach(part MAJOR MINOR PATCH TWEAK)
  if(NOT PROJECT_VERSION_${part})
    set(PROJECT_VERSION_${part} 0)
  endif()
endforeach()
set(QM_RC_VERSION "${PROJECT_VERSION_MAJOR},${PROJECT_VERSION_MINOR},${PROJECT_VERSION_PATCH},${PROJECT_VERSION_TWEAK}")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_SOURCE_DIR}/cmake/QM_5xxx.rc.in)
file(STRINGS ${PROJECT_SOURCE_DIR}/LICENSE qm_license_lines LIMIT_COUNT 3)
list(GET qm_license_lines 0 QM_RC_LICENSE)
set(QM_RC_COPYRIGHT "")
foreach(line IN LISTS qm_license_lines)
  if(line MATCHES "^Copyright \\(c\\) [0-9]+ (.+)$")
    set(QM_RC_COPYRIGHT "${line}")
    set(QM_RC_COMPANY "${CMAKE_MATCH_1}")
  endif()
endforeach()
if(NOT QM_RC_COPYRIGHT OR NOT QM_RC_LICENSE MATCHES "License$")
  message(FATAL_ERROR "LICENSE: no licence name in its first line or no 'Copyright (c) YEAR HOLDER' line")
endif()

# qm_windows_version_resource(TARGET FILE-NAME FILETYPE DESCRIPTION [MANIFEST])
# gives TARGET its version resource (and MANIFEST as its manifest).
function(qm_windows_version_resource target file_name file_type description)
  set(QM_RC_FILE_NAME ${file_name})
  get_filename_component(QM_RC_INTERNAL_NAME ${file_name} NAME_WE)
  set(QM_RC_FILETYPE ${file_type})
  set(QM_RC_DESCRIPTION "${description}")
  set(QM_RC_MANIFEST "")
  if(ARGC GREATER 4)
    # Resource 1 of type 24 (RT_MANIFEST): the manifest Windows reads when it
    # starts the program.
    set(QM_RC_MANIFEST "1 24 \"${ARGV4}\"")
    set_property(SOURCE ${CMAKE_BINARY_DIR}/${QM_RC_INTERNAL_NAME}.rc APPEND PROPERTY OBJECT_DEPENDS ${ARGV4})
  endif()
  configure_file(${PROJECT_SOURCE_DIR}/cmake/QM_5xxx.rc.in ${CMAKE_BINARY_DIR}/${QM_RC_INTERNAL_NAME}.rc @ONLY)
  target_sources(${target} PRIVATE ${CMAKE_BINARY_DIR}/${QM_RC_INTERNAL_NAME}.rc)
endfunction()
qm_windows_version_resource(qm5xxx QM_5xxx.dll VFT_DLL
  "Driver library for the 5xxx series measurement and control units (${QM_WINDOWS_BITS}-bit)")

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
target_link_libraries(qm5xxx_core PUBLIC ws2_32)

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
