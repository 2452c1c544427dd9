# cmake -DOUT=<file.cpp> -DFILES=<a|b|...> -P embed_pages.cmake
# Writes a C++ source holding each file's bytes under its base name: the page set
# the node serves, built into the program so nothing is read from disk at run time.
string(REPLACE "|" ";" files "${FILES}")
set(body "// Generated at build time from the page files; do not edit.\n")
string(APPEND body "#include <cstddef>\n#include \"node/web/pages.h\"\n\nnamespace cuebolt::node {\nnamespace {\n")
set(table "")
set(i 0)
foreach(f IN LISTS files)
  get_filename_component(name "${f}" NAME)
  file(READ "${f}" hex HEX)
  string(LENGTH "${hex}" hexlen)
  math(EXPR size "${hexlen} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  # A line break every 32 bytes keeps the source readable by tools.
  string(REGEX REPLACE "(('\\\\x..',){32})" "\\1\n" bytes "${bytes}")
  string(APPEND body "const char kFile${i}[] = {${bytes}'\\0'};\n")
  string(APPEND table "    {\"${name}\", std::string_view(kFile${i}, ${size})},\n")
  math(EXPR i "${i} + 1")
endforeach()
string(APPEND body "}  // namespace\n\nextern const PageFile kPageFiles[] = {\n${table}};\n")
string(APPEND body "extern const size_t kPageFileCount = ${i};\n\n}  // namespace cuebolt::node\n")
file(WRITE "${OUT}.tmp" "${body}")
file(RENAME "${OUT}.tmp" "${OUT}")
