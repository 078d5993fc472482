# cmake -DOUT=<file.cpp> -DFILES=<a;b;...> -P embed.cmake
# Writes the table of (file name, contents) that src/shell/grant_files.hpp
# declares.
set(delim "grant_file")
set(body "")
foreach(file ${FILES})
  get_filename_component(name ${file} NAME)
  file(READ ${file} text)
  string(FIND "${text}" ")${delim}\"" clash)
  if(NOT clash EQUAL -1)
    message(FATAL_ERROR "${file} contains the text delimiter )${delim}\"")
  endif()
  string(APPEND body "    {\"${name}\", R\"${delim}(${text})${delim}\"},\n")
endforeach()
list(LENGTH FILES count)
file(WRITE ${OUT}.tmp
"// Generated from grants/ by tools/embed_grants; do not edit.
#include \"src/shell/grant_files.hpp\"

namespace tarvex::shell {

const GrantFile kGrantFiles[] = {
${body}};
const std::size_t kGrantFileCount = ${count};

}  // namespace tarvex::shell
")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.tmp)
