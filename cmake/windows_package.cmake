# The Windows SDK zip, one per architecture:
#   cmake --build build/mingw --target package     -> QM_5xxx-VERSION-win32.zip
#   cmake --build build/mingw64 --target package   -> QM_5xxx-VERSION-win64.zip
# Included by the top-level CMakeLists.txt on Windows, before include(CPack);
# cmake/windows_dll.cmake has made the DLL's files by then.
#
#   QM_5xxx-VERSION-winNN/
#     README.txt                  for Windows users (cmake/windows_readme.txt.in)
#     LICENSE.txt                 the licence
#     bin/QM_5xxx.dll, QM_5xxx.pdb  the library and its debug information
#     bin/qm5xxx.exe, qm5xxx.pdb    the command-line tool and its debug information
#     lib/QM_5xxx.lib             Microsoft-format import library
#     lib/libQM_5xxx.dll.a        GNU import library
#     include/                    the public headers
#     dotnet/Qm5xxx.cs            the .NET interface (P/Invoke and classes)
# The DLL, the import libraries and the headers are installed by the
# top-level install rules; the rest here.

# The tool as it ships: its version resource and manifest (it runs as
# whoever starts it, takes long paths and reads UTF-8), its time stamp from
# its contents and the runtime's DWARF stripped, as the DLL's.
qm_windows_version_resource(qm5xxx_cli qm5xxx.exe VFT_APP
  "Command-line tool for the 5xxx series measurement and control units (${QM_WINDOWS_BITS}-bit)"
  ${PROJECT_SOURCE_DIR}/cmake/qm5xxx.exe.manifest)
qm_windows_shipped_binary(qm5xxx_cli)

install(FILES ${CMAKE_BINARY_DIR}/QM_5xxx.pdb DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
install(TARGETS qm5xxx_cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
install(FILES ${CMAKE_BINARY_DIR}/qm5xxx.pdb DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)

# ------------------------------------------------------------- README.txt
# Left-justifies TEXT in WIDTH columns.
function(qm_pad out text width)
  string(LENGTH "${text}" length)
  while(length LESS width)
    string(APPEND text " ")
    math(EXPR length "${length} + 1")
  endwhile()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# The 32 exported names, from the .def (read by cmake/windows_dll.cmake).
set(QM_README_EXPORTS "")
set(qm_line "   ")
foreach(entry IN LISTS qm_exports)
  string(REGEX REPLACE "\\|.*" "" exported "${entry}")
  string(LENGTH "${qm_line} ${exported}" length)
  if(length GREATER 78)
    string(APPEND QM_README_EXPORTS "${qm_line}\n")
    set(qm_line "   ")
  endif()
  string(APPEND qm_line " ${exported}")
endforeach()
string(APPEND QM_README_EXPORTS "${qm_line}")

# The status codes, their enumerators and meanings: qm_5xxx_status_list.h.
set(qm_status_list ${PROJECT_SOURCE_DIR}/include/qm_5xxx_status_list.h)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  ${qm_status_list} ${PROJECT_SOURCE_DIR}/cmake/windows_readme.txt.in)
include(${CMAKE_CURRENT_LIST_DIR}/status_list.cmake)
qm_status_entries(${qm_status_list} qm_status_entries)
set(QM_README_STATUS "")
foreach(entry IN LISTS qm_status_entries)
  string(REPLACE "|" ";" fields "${entry}")
  list(GET fields 0 code)
  list(GET fields 1 name)
  list(GET fields 2 meaning)
  qm_pad(code "${code}" 7)
  qm_pad(name "${name}" 25)
  string(APPEND QM_README_STATUS "  ${code}${name}${meaning}\n")
endforeach()

# The P/Invoke declarations, as dotnet/Qm5xxx.cs has them (its test holds
# them to the 32 exports): the entry point and the method of each.
set(qm_dotnet ${PROJECT_SOURCE_DIR}/dotnet/Qm5xxx.cs)
set(qm_python_native ${PROJECT_SOURCE_DIR}/python/qm5xxx/_native.py)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${qm_dotnet} ${qm_python_native}
  ${PROJECT_SOURCE_DIR}/LICENSE)
file(READ ${qm_dotnet} qm_dotnet_text)
# The attributes and the methods, in the same order, one of each per function.
string(REGEX MATCHALL "DllImport\\(LibraryName[^)]*\\)" qm_pinvoke_rows "${qm_dotnet_text}")
string(REGEX MATCHALL "public static extern [^;]+" qm_pinvoke_methods "${qm_dotnet_text}")
string(CONCAT QM_README_PINVOKE "     using System.Runtime.InteropServices;\n\n     static class Qm\n     {\n"
  "         const string Dll = \"QM_5xxx.dll\";\n"
  "         const CallingConvention StdCall = CallingConvention.StdCall;\n\n")
set(qm_index 0)
foreach(row IN LISTS qm_pinvoke_rows)
  string(REGEX MATCH "EntryPoint = \"([^\"]+)\"" _ "${row}")
  set(entry ${CMAKE_MATCH_1})
  list(GET qm_pinvoke_methods ${qm_index} method)
  math(EXPR qm_index "${qm_index} + 1")
  string(REGEX REPLACE "[ \t\r\n]+" " " method "${method}")
  string(APPEND QM_README_PINVOKE
    "         [DllImport(Dll, EntryPoint = \"${entry}\", CallingConvention = StdCall)]\n"
    "         ${method};\n")
endforeach()
string(APPEND QM_README_PINVOKE "     }\n")
list(LENGTH qm_pinvoke_methods qm_method_count)
list(LENGTH qm_pinvoke_rows qm_pinvoke_count)
if(NOT qm_pinvoke_count EQUAL 32 OR NOT qm_method_count EQUAL 32)
  message(FATAL_ERROR "${qm_dotnet}: ${qm_pinvoke_count} P/Invoke declarations and ${qm_method_count} methods read, not 32")
endif()

# The ctypes declarations, from the prototypes of the Python package
# (python/qm5xxx/_native.py) and the exported names of the .def.
file(READ ${qm_python_native} qm_python_text)
string(REGEX MATCHALL "\n    \"[A-Za-z0-9_]+\": \\(c_int32, \\[[^\n]*\\]\\)," qm_ctypes_rows "${qm_python_text}")
string(CONCAT QM_README_CTYPES
  "     import ctypes\n"
  "     from ctypes import POINTER as P, c_char_p, c_int16, c_int32, c_uint8, c_uint16\n\n"
  "     dll = ctypes.WinDLL(r\"C:\\path\\to\\bin\\QM_5xxx.dll\")   # of this zip's bitness\n\n"
  "     def function(exported_name, *argtypes):\n"
  "         f = dll[exported_name]\n"
  "         f.restype, f.argtypes = c_int32, list(argtypes)\n"
  "         return f\n\n")
foreach(row IN LISTS qm_ctypes_rows)
  string(REGEX MATCH "\"([A-Za-z0-9_]+)\": \\(c_int32, \\[([^\n]*)\\]\\)," _ "${row}")
  set(declared ${CMAKE_MATCH_1})
  set(arguments "${CMAKE_MATCH_2}")
  set(exported ${declared})
  foreach(entry IN LISTS qm_exports)
    string(REPLACE "|" ";" entry "${entry}")
    list(GET entry 0 name)
    if(name MATCHES "^_${declared}@[0-9]+$")
      set(exported ${name})
    endif()
  endforeach()
  if(arguments)
    set(arguments ", ${arguments}")
  endif()
  string(APPEND QM_README_CTYPES "     ${declared} = function(\"${exported}\"${arguments})\n")
endforeach()
list(LENGTH qm_ctypes_rows qm_ctypes_count)
if(NOT qm_ctypes_count EQUAL 32)
  message(FATAL_ERROR "${qm_python_native}: ${qm_ctypes_count} ctypes prototypes read, not 32")
endif()

# README.txt, LICENSE.txt and Qm5xxx.cs with the line ends of Windows (every
# line, those of the texts put into README.txt too).
function(qm_windows_text source target)
  file(READ ${source} text)
  if(ARGC GREATER 2)
    string(CONFIGURE "${text}" text @ONLY)
  endif()
  string(REPLACE "\r\n" "\n" text "${text}")
  string(REPLACE "\n" "\r\n" text "${text}")
  set(old "")
  if(EXISTS ${target})
    file(READ ${target} old)
  endif()
  if(NOT old STREQUAL text)
    file(WRITE ${target} "${text}")
  endif()
endfunction()
set(QM_LICENSE_NAME ${QM_RC_LICENSE})
qm_windows_text(${PROJECT_SOURCE_DIR}/cmake/windows_readme.txt.in ${CMAKE_BINARY_DIR}/README-windows.txt CONFIGURE)
qm_windows_text(${PROJECT_SOURCE_DIR}/LICENSE ${CMAKE_BINARY_DIR}/LICENSE.txt)
qm_windows_text(${qm_dotnet} ${CMAKE_BINARY_DIR}/dotnet/Qm5xxx.cs)
install(FILES ${CMAKE_BINARY_DIR}/README-windows.txt DESTINATION . RENAME README.txt COMPONENT documentation)
install(FILES ${CMAKE_BINARY_DIR}/LICENSE.txt DESTINATION . COMPONENT documentation)
install(FILES ${CMAKE_BINARY_DIR}/dotnet/Qm5xxx.cs DESTINATION dotnet COMPONENT development)

# ------------------------------------------------------------------ CPack
set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME QM_5xxx)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_FILE_NAME QM_5xxx-${PROJECT_VERSION}-win${QM_WINDOWS_BITS})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Driver library for the 5xxx series measurement and control units")
# The SDK's components only, in one zip: the simulator's example lab
# (component tools) stays out.
set(CPACK_COMPONENTS_ALL runtime development documentation)
set(CPACK_ARCHIVE_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
set(CPACK_COMPONENT_INCLUDE_TOPLEVEL_DIRECTORY ON)  # QM_5xxx-VERSION-winNN/ inside
