# Writes OUTPUT, a C++ source holding every file of INPUT_DIR as bytes, for the panel's assets()
# (sorvane_cli/include/sorvane_cli/panel/panel.hpp). Run at build time by add_custom_command.
file(GLOB files RELATIVE "${INPUT_DIR}" "${INPUT_DIR}/*.html" "${INPUT_DIR}/*.css" "${INPUT_DIR}/*.js"
     "${INPUT_DIR}/*.mjs" "${INPUT_DIR}/*.svg")
list(SORT files)
set(arrays "")
set(entries "")
set(index 0)
foreach(name IN LISTS files)
  file(READ "${INPUT_DIR}/${name}" hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  # Long lines are fine for the compiler; break them so the file stays readable.
  string(REGEX REPLACE "(('\\\\x[0-9a-f][0-9a-f]',){24})" "\\1\n" bytes "${bytes}")
  get_filename_component(extension "${name}" LAST_EXT)
  if(extension STREQUAL ".html")
    set(type "text/html; charset=utf-8")
  elseif(extension STREQUAL ".css")
    set(type "text/css; charset=utf-8")
  elseif(extension STREQUAL ".svg")
    set(type "image/svg+xml")
  else()
    set(type "text/javascript; charset=utf-8")
  endif()
  string(APPEND arrays "constexpr char asset_${index}[] = {\n${bytes}'\\0'};\n")
  string(APPEND entries "    {\"${name}\", \"${type}\", std::string_view(asset_${index}, ${size})},\n")
  math(EXPR index "${index} + 1")
endforeach()
set(source "// Generated from sorvane_cli/web by cmake/embed_panel_assets.cmake; do not edit.
#include \"sorvane_cli/panel/panel.hpp\"

#include <array>

namespace sorvane_cli::panel {
namespace {
${arrays}
constexpr std::array<Asset, ${index}> ASSETS{{
${entries}}};
}  // namespace

std::span<const Asset> assets() { return ASSETS; }

}  // namespace sorvane_cli::panel
")
# Rewritten only when it changes, so an unchanged panel does not rebuild the program.
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
  if(old STREQUAL source)
    return()
  endif()
endif()
file(WRITE "${OUTPUT}" "${source}")
