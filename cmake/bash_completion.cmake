# Writes OUTPUT, a bash completion for the program NAME, from what PROGRAM --help lists: every
# option name, and for an option that takes a value, directories when its value name says
# "directory", file names when it says path, file or socket, and nothing else otherwise.
#   cmake -DPROGRAM=... -DNAME=... -DOUTPUT=... -P bash_completion.cmake

execute_process(COMMAND ${PROGRAM} --help OUTPUT_VARIABLE help RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} --help failed (${status})")
endif()

set(words "")
set(directory_options "")
set(file_options "")
set(value_options "")
string(REPLACE "\n" ";" lines "${help}")
foreach(line IN LISTS lines)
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
  if(rest MATCHES "^<([^>]*)>")
    set(value "${CMAKE_MATCH_1}")
    if(value MATCHES "director")
      list(APPEND directory_options "${pattern}")
    elseif(value MATCHES "path|file|socket")
      list(APPEND file_options "${pattern}")
    else()
      list(APPEND value_options "${pattern}")
    endif()
  elseif(rest MATCHES "^[A-Z][A-Z_:]+( |$)")
    # The parser's own value names (TEXT, UINT, ...): a value, with nothing to offer for it.
    list(APPEND value_options "${pattern}")
  endif()
endforeach()
if(NOT words)
  message(FATAL_ERROR "${PROGRAM} --help lists no options")
endif()

string(MAKE_C_IDENTIFIER "_${NAME}" function)
string(JOIN " " word_list ${words})
set(cases "")
foreach(pattern IN LISTS directory_options)
  string(APPEND cases "    ${pattern}) compopt -o filenames; mapfile -t COMPREPLY < <(compgen -d -- \"$cur\"); return ;;\n")
endforeach()
foreach(pattern IN LISTS file_options)
  string(APPEND cases "    ${pattern}) compopt -o filenames; mapfile -t COMPREPLY < <(compgen -f -- \"$cur\"); return ;;\n")
endforeach()
foreach(pattern IN LISTS value_options)
  string(APPEND cases "    ${pattern}) COMPREPLY=(); return ;;\n")
endforeach()

set(text "# bash completion for ${NAME}, written from its --help when it was built.
${function}() {
  local cur=\"\${COMP_WORDS[COMP_CWORD]}\" prev=\"\"
  if (( COMP_CWORD > 0 )); then prev=\"\${COMP_WORDS[COMP_CWORD-1]}\"; fi
  case \"$prev\" in
${cases}  esac
  mapfile -t COMPREPLY < <(compgen -W '${word_list}' -- \"$cur\")
}
complete -F ${function} ${NAME}
")
file(WRITE "${OUTPUT}" "${text}")
