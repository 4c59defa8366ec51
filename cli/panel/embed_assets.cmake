# Turns the panel's web files into a C++ source, so that the tool carries its
# page and needs nothing from the network or the disk to serve it.
#   cmake -DMANIFEST=assets.txt -DOUTPUT=panel_assets.cpp -P embed_assets.cmake
# Each line of the manifest is "URL-PATH|FILE".
file(STRINGS "${MANIFEST}" entries)
set(arrays "")
set(table "")
set(index 0)
foreach(entry IN LISTS entries)
  string(REPLACE "|" ";" parts "${entry}")
  list(GET parts 0 url)
  list(GET parts 1 path)
  get_filename_component(ext "${path}" LAST_EXT)
  if(ext STREQUAL ".html")
    set(type "text/html; charset=utf-8")
  elseif(ext STREQUAL ".js")
    set(type "text/javascript; charset=utf-8")
  elseif(ext STREQUAL ".css")
    set(type "text/css; charset=utf-8")
  else()
    message(FATAL_ERROR "${path}: no content type for '${ext}'")
  endif()
  file(READ "${path}" hex HEX)
  string(LENGTH "${hex}" digits)
  math(EXPR size "${digits} / 2")
  # 32 bytes a line.
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){32})" "\\1\n" bytes "${bytes}")
  string(APPEND arrays "// ${path}\nconst unsigned char asset${index}[] = {\n${bytes}0x00};\n\n")
  string(APPEND table "    {\"${url}\", \"${type}\", asset${index}, ${size}},\n")
  math(EXPR index "${index} + 1")
endforeach()
file(WRITE "${OUTPUT}.new"
  "// Made by embed_assets.cmake from the panel's web files; do not edit.\n"
  "#include \"server.h\"\n\n#include <cstring>\n\nnamespace panel {\nnamespace {\n\n"
  "${arrays}"
  "const Asset kAssets[] = {\n${table}};\n\n}  // namespace\n\n"
  "const Asset *FindAsset(const std::string &path) {\n"
  "    for (const auto &a : kAssets)\n"
  "        if (path == a.path) return &a;\n"
  "    return nullptr;\n}\n\n}  // namespace panel\n")
execute_process(COMMAND ${CMAKE_COMMAND} -E copy_if_different "${OUTPUT}.new" "${OUTPUT}")
file(REMOVE "${OUTPUT}.new")
