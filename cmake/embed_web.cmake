# Turns the web folder into a C++ source with the table of embedded files, sorted by path in byte
# order. Run in script mode: cmake -DWEB_DIR=<folder> -DOUT=<file.cpp> -P embed_web.cmake
file(GLOB_RECURSE files RELATIVE "${WEB_DIR}" "${WEB_DIR}/*")
list(SORT files COMPARE STRING CASE SENSITIVE)
set(arrays "")
set(rows "")
set(index 0)
foreach(rel IN LISTS files)
  set(full "${WEB_DIR}/${rel}")
  file(SIZE "${full}" size)
  file(READ "${full}" hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" bytes "${bytes}")
  file(SHA256 "${full}" sha)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," digest "${sha}")
  file(TIMESTAMP "${full}" mtime "%s" UTC)
  string(APPEND arrays "const unsigned char file_${index}[] = {\n${bytes}0};\n")
  string(APPEND rows "    {\"${rel}\", std::string_view(reinterpret_cast<const char*>(file_${index}), ${size}), {${digest}}, ${mtime}u, std::nullopt},\n")
  math(EXPR index "${index} + 1")
endforeach()
set(text "// Generated from server/web by cmake/embed_web.cmake; do not edit.
#include \"http/web_files.hpp\"

namespace tolvek {
namespace {
${arrays}
const WebFile kFiles[] = {
${rows}};
}  // namespace

std::span<const WebFile> web_files() {
    return kFiles;
}

}  // namespace tolvek
")
# Rewrite only on a change, so that an unchanged folder does not rebuild the table.
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
  if(old STREQUAL text)
    return()
  endif()
endif()
file(WRITE "${OUT}" "${text}")
