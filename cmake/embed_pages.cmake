# cmake -DOUT=<file.cpp> -DFILES=<a|b|...> -DROOT=<page folder> -DGZIP=<gzip program>
#       -P embed_pages.cmake
# Writes a C++ source holding each file's bytes under its name: the page set the
# node serves, built into the program so nothing is read from disk at run time. A
# file of the page folder is named by its path in it ("app.css"); any other file (a
# page's script bundle, made in the build folder) by its base name ("app.js").
# Each file also gets an entity tag of its bytes, and the text files (markup,
# scripts and their source maps, the stylesheets) a gzip copy made once here, with
# its own tag, for browsers that take compressed answers. `gzip -9n` leaves out
# the name and time of the file, so the same page files always give the same
# program.
string(REPLACE "|" ";" files "${FILES}")

# The bytes of a file as a C array initializer.
function(hex_array path out_bytes out_size)
  file(READ "${path}" hex HEX)
  string(LENGTH "${hex}" hexlen)
  math(EXPR size "${hexlen} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  # A line break every 32 bytes keeps the source readable by tools.
  string(REGEX REPLACE "(('\\\\x..',){32})" "\\1\n" bytes "${bytes}")
  set(${out_bytes} "${bytes}" PARENT_SCOPE)
  set(${out_size} "${size}" PARENT_SCOPE)
endfunction()

# A strong entity tag: the start of the bytes' SHA-256, quoted.
function(etag_of path out)
  file(SHA256 "${path}" sum)
  string(SUBSTRING "${sum}" 0 20 sum)
  set(${out} "\\\"${sum}\\\"" PARENT_SCOPE)
endfunction()

set(body "// Generated at build time from the page files; do not edit.\n")
string(APPEND body "#include <cstddef>\n#include \"node/web/pages.h\"\n\nnamespace cuebolt::node {\nnamespace {\n")
set(table "")
set(gz "${OUT}.gz.tmp")
set(i 0)
foreach(f IN LISTS files)
  file(RELATIVE_PATH name "${ROOT}" "${f}")
  if(name MATCHES "^\\.\\./")
    get_filename_component(name "${f}" NAME)
  endif()
  hex_array("${f}" bytes size)
  etag_of("${f}" tag)
  string(APPEND body "const char kFile${i}[] = {${bytes}'\\0'};\n")
  set(gzip_view "std::string_view()")
  set(gzip_tag "\"\"")
  if(name MATCHES "\\.(html|js|css|map)$")
    execute_process(COMMAND "${GZIP}" -9 -n -c INPUT_FILE "${f}" OUTPUT_FILE "${gz}" RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "gzip of ${f} failed: ${rc}")
    endif()
    hex_array("${gz}" gzbytes gzsize)
    # A copy that saves nothing is not worth a second representation.
    if(gzsize LESS size)
      etag_of("${gz}" gzip_tag)
      set(gzip_tag "\"${gzip_tag}\"")
      string(APPEND body "const char kGzip${i}[] = {${gzbytes}'\\0'};\n")
      set(gzip_view "std::string_view(kGzip${i}, ${gzsize})")
    endif()
    file(REMOVE "${gz}")
  endif()
  string(APPEND table "    {\"${name}\", std::string_view(kFile${i}, ${size}), \"${tag}\", ${gzip_view}, ${gzip_tag}},\n")
  math(EXPR i "${i} + 1")
endforeach()
string(APPEND body "}  // namespace\n\nextern const PageFile kPageFiles[] = {\n${table}};\n")
string(APPEND body "extern const size_t kPageFileCount = ${i};\n\n}  // namespace cuebolt::node\n")
file(WRITE "${OUT}.tmp" "${body}")
file(RENAME "${OUT}.tmp" "${OUT}")
