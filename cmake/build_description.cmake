# Writes OUTPUT, a C++ source defining sorvane_cli::BUILD_DESCRIPTION: "git " and what
# `git describe --always --dirty` says of SOURCE_DIR, or a fallback when SOURCE_DIR is not the top
# of a git checkout (a source archive unpacked inside some other repository must not borrow its
# history). A non-empty OVERRIDE is taken as it is, for builds from archives that know their origin.
# Run at every build (cmake -P); OUTPUT is rewritten only when the text changes, so an unchanged
# checkout recompiles nothing.
#   cmake -DSOURCE_DIR=... -DOUTPUT=... [-DOVERRIDE=...] -P build_description.cmake

set(description "not built from a git checkout")
if(OVERRIDE)
  set(description "${OVERRIDE}")
else()
  find_program(GIT git)
  if(GIT)
    execute_process(COMMAND ${GIT} -C ${SOURCE_DIR} rev-parse --show-toplevel
                    OUTPUT_VARIABLE top RESULT_VARIABLE top_status
                    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    file(REAL_PATH "${SOURCE_DIR}" source_real)
    if(top_status EQUAL 0)
      file(REAL_PATH "${top}" top)
    endif()
    if(top_status EQUAL 0 AND top STREQUAL source_real)
      execute_process(COMMAND ${GIT} -C ${SOURCE_DIR} describe --always --dirty
                      OUTPUT_VARIABLE described RESULT_VARIABLE described_status
                      OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
      if(described_status EQUAL 0 AND described)
        set(description "git ${described}")
      endif()
    endif()
  endif()
endif()

string(REPLACE "\\" "\\\\" escaped "${description}")
string(REPLACE "\"" "\\\"" escaped "${escaped}")
set(text "// Written at build time by cmake/build_description.cmake.
#include \"sorvane_cli/version.hpp\"
namespace sorvane_cli {
const char* const BUILD_DESCRIPTION = \"${escaped}\";
}  // namespace sorvane_cli
")
set(old "")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
endif()
if(NOT old STREQUAL text)
  file(WRITE "${OUTPUT}" "${text}")
endif()
