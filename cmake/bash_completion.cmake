# Writes OUTPUT, a bash completion for the program NAME, from what PROGRAM --help lists: every
# option name; for an option that takes a value, directories when its value's name says directory
# (DIR), file names when it says path, file, socket or output (OUT), and nothing for other values
# (a port, seconds); for the positional arguments, directories when one is a directory. Whatever
# it offers nothing for falls back to bash's own file name completion (complete -o default).
#   cmake -DPROGRAM=... -DNAME=... -DOUTPUT=... -P bash_completion.cmake

execute_process(COMMAND ${PROGRAM} --help OUTPUT_VARIABLE help RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} --help failed (${status})")
endif()

# What a value's name asks for: "directory", "file" or "value".
function(value_kind name out)
  string(TOLOWER "${name}" lower)
  if(lower MATCHES "dir")
    set(${out} directory PARENT_SCOPE)
  elseif(lower MATCHES "path|file|socket|^out")
    set(${out} file PARENT_SCOPE)
  else()
    set(${out} value PARENT_SCOPE)
  endif()
endfunction()

set(words "")
set(directory_options "")
set(file_options "")
set(value_options "")
set(positional_directories OFF)
set(section "")
string(REPLACE "\n" ";" lines "${help}")
foreach(line IN LISTS lines)
  if(line MATCHES "^([A-Z][A-Za-z ]*):$")
    set(section "${CMAKE_MATCH_1}")
    continue()
  endif()
  # A positional: two blanks, its name, then its value's name (ALBUM_DIR TEXT, album ALBUM_DIR).
  if(section STREQUAL "Positionals" AND line MATCHES "^  ([A-Za-z_]+) +([A-Za-z_]+)")
    value_kind("${CMAKE_MATCH_1} ${CMAKE_MATCH_2}" kind)
    if(kind STREQUAL "directory")
      set(positional_directories ON)
    endif()
    continue()
  endif()
  # An option line: two blanks, the names joined by commas, then maybe the value's name.
  if(NOT line MATCHES "^  +(-[^ ]+)( +(.*))?$")
    continue()
  endif()
  string(REPLACE "," ";" names "${CMAKE_MATCH_1}")
  set(rest "${CMAKE_MATCH_3}")
  set(option_names "")
  foreach(name IN LISTS names)
    if(name MATCHES "^-")
      list(APPEND option_names "${name}")
    endif()
  endforeach()
  list(APPEND words ${option_names})
  string(JOIN "|" pattern ${option_names})
  set(value "")
  if(rest MATCHES "^<([^>]*)>")
    set(value "${CMAKE_MATCH_1}")
  elseif(rest MATCHES "^([A-Z][A-Z_:,]+)( |$)")
    # The parser's value names (TEXT, UINT) or the program's own (FILE, OUT, S:NONNEGATIVE).
    set(value "${CMAKE_MATCH_1}")
  endif()
  if(value STREQUAL "")
    continue()
  endif()
  value_kind("${value}" kind)
  list(APPEND ${kind}_options "${pattern}")
endforeach()
if(NOT words)
  message(FATAL_ERROR "${PROGRAM} --help lists no options")
endif()

string(MAKE_C_IDENTIFIER "_${NAME}" function)
string(JOIN " " word_list ${words})
set(cases "")
foreach(pattern IN LISTS directory_options)
  string(APPEND cases "    ${pattern}) compopt -o filenames 2>/dev/null; mapfile -t COMPREPLY < <(compgen -d -- \"$cur\"); return ;;\n")
endforeach()
foreach(pattern IN LISTS file_options)
  string(APPEND cases "    ${pattern}) compopt -o filenames 2>/dev/null; mapfile -t COMPREPLY < <(compgen -f -- \"$cur\"); return ;;\n")
endforeach()
foreach(pattern IN LISTS value_options)
  # A number or an address: nothing to offer, and no file names either.
  string(APPEND cases "    ${pattern}) compopt +o default 2>/dev/null; COMPREPLY=(); return ;;\n")
endforeach()
if(positional_directories)
  set(positional "  if [[ \"$cur\" != -* ]]; then
    compopt -o filenames 2>/dev/null; mapfile -t COMPREPLY < <(compgen -d -- \"$cur\"); return
  fi
")
else()
  set(positional "")
endif()

set(text "# bash completion for ${NAME}, written from its --help when it was built.
${function}() {
  local cur=\"\${COMP_WORDS[COMP_CWORD]}\" prev=\"\"
  if (( COMP_CWORD > 0 )); then prev=\"\${COMP_WORDS[COMP_CWORD-1]}\"; fi
  case \"$prev\" in
${cases}  esac
${positional}  mapfile -t COMPREPLY < <(compgen -W '${word_list}' -- \"$cur\")
}
complete -o default -F ${function} ${NAME}
")
file(WRITE "${OUTPUT}" "${text}")
