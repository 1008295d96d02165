# What a program installs besides itself, made from its own --help at build time so that new
# options appear without anyone editing a page: a man page (help2man) and a bash completion.
# A program's CMakeLists calls, after install(TARGETS name), and the man page adds the sections of
# docs/man/name.h2m when there is one:
#   sorvane_man_page(name "one-line description for the NAME section")
#   sorvane_bash_completion(name)

find_program(SORVANE_HELP2MAN help2man)
if(NOT SORVANE_HELP2MAN)
  message(STATUS "help2man not found: the programs' man pages are not built or installed "
                 "(scripts/install-deps installs it)")
endif()

function(sorvane_man_page target description)
  if(NOT SORVANE_HELP2MAN)
    return()
  endif()
  set(page ${CMAKE_CURRENT_BINARY_DIR}/${target}.1)
  # What the page adds to --help (environment, exit status, examples, ...), and descriptions of
  # options whose --help line has none: docs/man/<name>.h2m.
  set(include ${PROJECT_SOURCE_DIR}/docs/man/${target}.h2m)
  set(include_args "")
  if(EXISTS ${include})
    set(include_args --include=${include})
  else()
    set(include "")
  endif()
  # help2man runs a stand-in of the same name, which hands it the program's --help with the
  # parser's notes moved out of the option names (cmake/man_help.pl); --help itself is unchanged.
  set(stand_in ${CMAKE_CURRENT_BINARY_DIR}/man_help/${target})
  file(GENERATE OUTPUT ${stand_in}
       CONTENT "#!/bin/sh\nexec perl '${PROJECT_SOURCE_DIR}/cmake/man_help.pl' '$<TARGET_FILE:${target}>' '${include}' \"$@\"\n"
       FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  add_custom_command(
    OUTPUT ${page}
    COMMAND ${SORVANE_HELP2MAN} --no-info --name=${description} ${include_args}
            --output=${page} ${stand_in}
    DEPENDS ${target} ${PROJECT_SOURCE_DIR}/cmake/man_help.pl ${include}
    COMMENT "Writing the man page of ${target}"
    VERBATIM)
  add_custom_target(${target}_man_page ALL DEPENDS ${page})
  install(FILES ${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endfunction()

function(sorvane_bash_completion target)
  set(script ${CMAKE_CURRENT_BINARY_DIR}/${target}.bash-completion)
  add_custom_command(
    OUTPUT ${script}
    COMMAND ${CMAKE_COMMAND} -DPROGRAM=$<TARGET_FILE:${target}> -DNAME=${target} -DOUTPUT=${script}
            -P ${PROJECT_SOURCE_DIR}/cmake/bash_completion.cmake
    DEPENDS ${target} ${PROJECT_SOURCE_DIR}/cmake/bash_completion.cmake
    COMMENT "Writing the bash completion of ${target}"
    VERBATIM)
  add_custom_target(${target}_bash_completion ALL DEPENDS ${script})
  install(FILES ${script} DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
          RENAME ${target})
endfunction()
