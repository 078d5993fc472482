# cmake -DOUT=<file.cpp> -DFILES=<a;b;...> -P embed.cmake
# Writes a table of (file name, contents) for src/shell/grants.cpp.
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
#include <cstddef>
#include <string_view>

namespace tarvex::shell {

struct GrantFile {
    std::string_view name;
    std::string_view text;
};

extern const GrantFile kGrantFiles[];
extern const std::size_t kGrantFileCount;

const GrantFile kGrantFiles[] = {
${body}};
const std::size_t kGrantFileCount = ${count};

}  // namespace tarvex::shell
")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.tmp)
