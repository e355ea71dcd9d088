# Writes a C++ source that holds the files of a folder as byte arrays, for the executable to
# serve without reading the disk. Run at build time:
#   cmake -DINPUT_DIR=<folder> -DOUTPUT=<file.cpp> -DFUNCTION=<name> -P embed_files.cmake
# The function `const std::vector<kd::apis::EmbeddedFile>& <name>()` lists them by their
# slash-separated path under the folder.
file(GLOB_RECURSE files RELATIVE "${INPUT_DIR}" "${INPUT_DIR}/*")
list(SORT files)
set(arrays "")
set(entries "")
set(index 0)
foreach(name IN LISTS files)
  file(READ "${INPUT_DIR}/${name}" hex HEX)
  file(SIZE "${INPUT_DIR}/${name}" size)
  file(TIMESTAMP "${INPUT_DIR}/${name}" mtime "%s" UTC)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(APPEND arrays "const unsigned char kFile${index}[] = {${bytes}0x00};\n")
  string(APPEND entries
    "      {\"${name}\", std::string_view(reinterpret_cast<const char*>(kFile${index}), ${size}), ${mtime}},\n")
  math(EXPR index "${index} + 1")
endforeach()
set(content "// Generated from ${INPUT_DIR} at build time; do not edit.
#include <string_view>
#include <vector>

#include \"apis/embedded_files.h\"

namespace kd::apis {
namespace {
${arrays}}  // namespace

const std::vector<EmbeddedFile>& ${FUNCTION}() {
  static const std::vector<EmbeddedFile> files = {
${entries}  };
  return files;
}

}  // namespace kd::apis
")
# Rewrite only on change, so an unchanged folder rebuilds nothing.
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
  if(old STREQUAL content)
    return()
  endif()
endif()
file(WRITE "${OUTPUT}" "${content}")
