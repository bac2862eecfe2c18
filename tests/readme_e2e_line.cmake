# Runs the README's line that runs the end-to-end scenarios as it stands,
# after the README's set-up, which does not build their program: fails
# unless the line builds what it needs itself and ctest finds and passes
# the scenarios.
#   cmake -DREADME=<README.md> -DBUILD_DIR=<build> -DWORK=<scratch> -DPROGRAM=<tests_e2e> -P readme_e2e_line.cmake
#
# The line runs from WORK, where `build` leads to BUILD_DIR. Every test that
# runs the program holds the lock this test holds, so none runs while the
# program is taken away; the line's build only links it again.
cmake_minimum_required(VERSION 3.25)

include("${CMAKE_CURRENT_LIST_DIR}/readme_commands.cmake")

set(section_title "## Layout")

file(READ "${README}" readme)
readme_section(section "${readme}" "${section_title}")
readme_command_blocks(block "${section}")
set(line "")
if(block_COUNT GREATER 0)
    foreach(index RANGE 1 ${block_COUNT})
        if(block_${index} MATCHES "ctest [^\n]*-R E2e")
            if(NOT line STREQUAL "")
                message(FATAL_ERROR "the section \"${section_title}\" runs the end-to-end scenarios in more than one block")
            endif()
            set(line "${block_${index}}")
        endif()
    endforeach()
endif()
if(line STREQUAL "")
    message(FATAL_ERROR "the section \"${section_title}\" holds no command block with `ctest ... -R E2e`")
endif()
readme_refuse_sudo("${line}" "the section \"${section_title}\"")

# As the README's set-up leaves the build: without the scenarios' program.
file(REMOVE "${PROGRAM}")

# Never through the link: removing WORK must not reach into the build.
file(REMOVE "${WORK}/build")
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")
file(CREATE_LINK "${BUILD_DIR}" "${WORK}/build" SYMBOLIC)
file(WRITE "${WORK}/commands.sh" "set -e\n${line}")

execute_process(COMMAND bash "${WORK}/commands.sh" WORKING_DIRECTORY "${WORK}" TIMEOUT 1500
                RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE errors)
set(report "line:\n${line}\noutput:\n${output}\nerrors:\n${errors}")
if(NOT result EQUAL 0)
    message(FATAL_ERROR "the line ended with ${result}\n${report}")
endif()
if(NOT output MATCHES "\n100% tests passed, 0 tests failed out of ([1-9][0-9]*)\n")
    message(FATAL_ERROR "the line ran no end-to-end scenario, or not all passed\n${report}")
endif()
set(count ${CMAKE_MATCH_1})

file(REMOVE "${WORK}/build")
file(REMOVE_RECURSE "${WORK}")
message(STATUS "the README's line built the end-to-end scenarios and passed ${count} of them")
