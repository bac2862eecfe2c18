# Run by ctest before the tests (a directory's TEST_INCLUDE_FILES): lists the
# cases of one GoogleTest program and adds one ctest test per suite, which
# runs the whole suite in one process. Starting a process per case costs more
# than most cases themselves, above all under the sanitizers; gtest's own
# output still names every failed case.
#
# Expects: TEST_EXECUTABLE, CTEST_FILE, COMPONENT (the tests are named
# <COMPONENT>:<suite>, as two programs may hold suites of one name), LABEL
# and TIMEOUT. The list is made again only when the program is newer.

if(NOT EXISTS "${TEST_EXECUTABLE}")
    # Not built (a build of selected targets): ctest reports it missing.
    get_filename_component(program "${TEST_EXECUTABLE}" NAME)
    file(WRITE "${CTEST_FILE}" "add_test([==[${COMPONENT}:NOT_BUILT:${program}]==] [==[${TEST_EXECUTABLE}]==])\n")
    return()
endif()
if(EXISTS "${CTEST_FILE}" AND NOT "${TEST_EXECUTABLE}" IS_NEWER_THAN "${CTEST_FILE}")
    return()
endif()

execute_process(
    COMMAND "${TEST_EXECUTABLE}" --gtest_list_tests
    TIMEOUT 120
    OUTPUT_VARIABLE listing
    ERROR_VARIABLE listing_errors
    RESULT_VARIABLE listing_result)
if(NOT listing_result EQUAL 0)
    message(FATAL_ERROR "Listing the cases of ${TEST_EXECUTABLE} failed (${listing_result}):\n${listing}${listing_errors}")
endif()

# Suite lines start in the first column and end in '.', optionally followed
# by a "# TypeParam = ..." comment; case lines are indented.
string(REPLACE ";" "\\;" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(suites)
foreach(line IN LISTS lines)
    if(line MATCHES "^([^ #][^ ]*)\\.( *#.*)?$")
        list(APPEND suites "${CMAKE_MATCH_1}")
    endif()
endforeach()
list(REMOVE_DUPLICATES suites)

set(script "")
foreach(suite IN LISTS suites)
    set(name "${COMPONENT}:${suite}")
    string(APPEND script
        "add_test([==[${name}]==] [==[${TEST_EXECUTABLE}]==] [==[--gtest_filter=${suite}.*]==])\n"
        "set_tests_properties([==[${name}]==] PROPERTIES LABELS [==[${LABEL}]==] TIMEOUT ${TIMEOUT})\n")
endforeach()
if(script STREQUAL "")
    message(FATAL_ERROR "${TEST_EXECUTABLE} lists no test case")
endif()
file(WRITE "${CTEST_FILE}" "${script}")
