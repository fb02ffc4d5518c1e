# Writes a C++ source holding every file under SOURCE_DIR as a byte array, keyed by its
# absolute request path ("/index.html"). Run by the build whenever a page file changes.
file(GLOB_RECURSE files RELATIVE ${SOURCE_DIR} ${SOURCE_DIR}/*)
list(SORT files)
set(arrays "")
set(entries "")
set(index 0)
foreach(file ${files})
  file(READ ${SOURCE_DIR}/${file} hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(APPEND arrays "const unsigned char kFile${index}[] = {${bytes}0x00};\n")
  string(APPEND entries "    {\"/${file}\", {reinterpret_cast<const char*>(kFile${index}), ${size}}},\n")
  math(EXPR index "${index} + 1")
endforeach()
file(WRITE ${OUTPUT}.tmp
"// Generated from the page's build output; do not edit.
#include \"apps/desktop/host/embedded_files.hpp\"

namespace quibex::desktop::host {
namespace {
${arrays}
const EmbeddedFile kEmbeddedFiles[] = {
${entries}    {{}, {}},
};
}  // namespace

std::span<const EmbeddedFile> embedded_files() { return {kEmbeddedFiles, ${index}}; }

}  // namespace quibex::desktop::host
")
file(COPY_FILE ${OUTPUT}.tmp ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.tmp)
