# CTest labels on whole GoogleTest suites, beside the tests they mark, so that a run can pick them
# with `ctest -L LABEL` (scripts/test: SORVANE_TEST_LABEL) instead of a hand-kept list of names.
# Called after the target's gtest_discover_tests, in the same directory:
#   sorvane_label_suites(vorla_tests tsan MixerTest EveryPlugIn/MixerPlugInAllocations ...)
# A suite is the test name's part before the first "." (with a parameterised suite's prefix).
# The tests are only known once discovered at build time, so the labels are set by a CTest
# script that runs after the discovered tests are added.

function(sorvane_label_suites target label)
  if(NOT SORVANE_TESTS OR NOT TARGET ${target})
    return()
  endif()
  list(JOIN ARGN "|" suites)
  set(script ${CMAKE_CURRENT_BINARY_DIR}/${target}_label_${label}.cmake)
  file(WRITE ${script} "# Written by sorvane_label_suites (cmake/test_labels.cmake).
foreach(name IN LISTS ${target}_TESTS)
  if(name MATCHES [==[^(${suites})\\.]==])
    set_tests_properties(\"\${name}\" PROPERTIES LABELS ${label})
  endif()
endforeach()
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${script})
endfunction()
