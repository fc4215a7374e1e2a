# Run by CTest (TEST_INCLUDE_FILES) before it runs anything: registers one test per test suite of
# a test program, run as one process with a filter on that suite. A process per case spent most
# of a short test's time starting the sanitizer runtime. The suite list is read from the program
# when it is newer than the list kept beside it.
#
# Set by the including file: NORVANE_SUITES_PROGRAM, NORVANE_SUITES_LIST, NORVANE_SUITES_DIR,
# NORVANE_SUITES_PROPERTIES.

if(NOT EXISTS "${NORVANE_SUITES_PROGRAM}")
  get_filename_component(_norvane_name "${NORVANE_SUITES_PROGRAM}" NAME)
  add_test("${_norvane_name}_NOT_BUILT" "${_norvane_name}_NOT_BUILT")
  return()
endif()

if(NOT EXISTS "${NORVANE_SUITES_LIST}" OR "${NORVANE_SUITES_PROGRAM}" IS_NEWER_THAN "${NORVANE_SUITES_LIST}")
  execute_process(COMMAND "${NORVANE_SUITES_PROGRAM}" --gtest_list_tests
                  WORKING_DIRECTORY "${NORVANE_SUITES_DIR}"
                  OUTPUT_VARIABLE _norvane_out ERROR_VARIABLE _norvane_err
                  RESULT_VARIABLE _norvane_rc TIMEOUT 60)
  if(NOT _norvane_rc EQUAL 0)
    message(FATAL_ERROR "Listing the tests of ${NORVANE_SUITES_PROGRAM} failed (${_norvane_rc}):\n"
                        "${_norvane_out}${_norvane_err}")
  endif()
  # Suite lines start in the first column and end with "."; a typed or parameterized suite adds
  # a comment after it. Case lines are indented.
  string(REPLACE ";" "\\;" _norvane_out "${_norvane_out}")
  string(REPLACE "\n" ";" _norvane_lines "${_norvane_out}")
  set(_norvane_suites "")
  foreach(_norvane_line IN LISTS _norvane_lines)
    if(_norvane_line MATCHES "^([^ #]+)\\.( .*)?$")
      list(APPEND _norvane_suites "${CMAKE_MATCH_1}")
    endif()
  endforeach()
  list(REMOVE_DUPLICATES _norvane_suites)
  string(REPLACE ";" "\n" _norvane_text "${_norvane_suites}")
  file(WRITE "${NORVANE_SUITES_LIST}" "${_norvane_text}\n")
endif()

file(STRINGS "${NORVANE_SUITES_LIST}" _norvane_suites)
foreach(_norvane_suite IN LISTS _norvane_suites)
  add_test("${_norvane_suite}" "${NORVANE_SUITES_PROGRAM}" "--gtest_filter=${_norvane_suite}.*")
  set_tests_properties("${_norvane_suite}" PROPERTIES
                       WORKING_DIRECTORY "${NORVANE_SUITES_DIR}" ${NORVANE_SUITES_PROPERTIES})
endforeach()
