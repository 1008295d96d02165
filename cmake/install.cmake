# What a program installs besides itself, made from its own --help at build time so that new
# options appear without anyone editing a page: a man page (help2man) and a bash completion.
# A program's CMakeLists calls, after install(TARGETS name):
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
  add_custom_command(
    OUTPUT ${page}
    COMMAND ${SORVANE_HELP2MAN} --no-info --name=${description}
            --output=${page} $<TARGET_FILE:${target}>
    DEPENDS ${target}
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
