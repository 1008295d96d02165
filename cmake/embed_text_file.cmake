# Writes OUTPUT, a C++ source defining `std::string_view NAME()` in NAMESPACE that returns the
# bytes of INPUT (a text file, e.g. one of the panel's scripts that another program embeds). Run
# at build time by add_custom_command.
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
string(REGEX REPLACE "(('\\\\x[0-9a-f][0-9a-f]',){24})" "\\1\n" bytes "${bytes}")
get_filename_component(name "${INPUT}" NAME)
set(source "// Generated from ${name} by cmake/embed_text_file.cmake; do not edit.
#include <string_view>

namespace ${NAMESPACE} {
namespace {
constexpr char bytes[] = {
${bytes}'\\0'};
}  // namespace

std::string_view ${NAME}() { return std::string_view(bytes, ${size}); }

}  // namespace ${NAMESPACE}
")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
  if(old STREQUAL source)
    return()
  endif()
endif()
file(WRITE "${OUTPUT}" "${source}")
