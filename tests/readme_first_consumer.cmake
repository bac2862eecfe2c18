# Runs the device listing of the README's section "A first consumer" and its
# line that streams any camera as they stand against the simulated service
# over the cameras of "Install and try it", in the launcher's private
# namespace, and fails unless the consumer prints the lines the section
# shows, in their order. The cameras draw no pattern the consumer knows, as
# a user's camera, and the streaming line's device is the listing's first.
#   cmake -DREADME=<README.md> -DBUILD_DIR=<build> -DWORK=<scratch> -DLAUNCHER=<brumo_test_isolated>
#         -DPRODUCER_DIR=<folder of the built .cti> -P readme_first_consumer.cmake
#
# The commands run from WORK, where `build` leads to BUILD_DIR; the
# producer folder is the build's own instead of the installed one.
cmake_minimum_required(VERSION 3.25)

include("${CMAKE_CURRENT_LIST_DIR}/readme_commands.cmake")

file(READ "${README}" readme)

readme_section(first "${readme}" "## A first consumer")
readme_command_blocks(first "${first}")
if(NOT first_COUNT EQUAL 4)
    message(FATAL_ERROR "the section \"## A first consumer\" holds ${first_COUNT} indented blocks, "
                        "not the listing command and its output, then the line that streams any camera and "
                        "its output")
endif()
set(listing "${first_1}")
set(expected "${first_2}")
set(streaming "${first_3}")
set(streamed "${first_4}")
if(NOT listing MATCHES "--list")
    message(FATAL_ERROR "the section's first block is no listing with --list:\n${listing}")
endif()
set(placeholder "<id from --list>")
string(FIND "${streaming}" "\"${placeholder}\"" at)
if(NOT streaming MATCHES "--check any" OR at EQUAL -1)
    message(FATAL_ERROR "the section's third block is no line with --check any and --device \"${placeholder}\":\n"
                        "${streaming}")
endif()
readme_refuse_sudo("${listing}${streaming}" "the section \"## A first consumer\"")
string(REPLACE "/usr/local/lib/genicam" "${PRODUCER_DIR}" listing "${listing}")
string(REPLACE "/usr/local/lib/genicam" "${PRODUCER_DIR}" streaming "${streaming}")
if(NOT expected MATCHES "^[^\n]*: \"([^\"]+)\"")
    message(FATAL_ERROR "the listing's output names no device id in its first line:\n${expected}")
endif()
string(REPLACE "${placeholder}" "${CMAKE_MATCH_1}" streaming "${streaming}")

# The cameras the try-it section describes, each drawing only its sequence
# number: no pattern that a check of the simulated cameras would accept.
readme_section(try_it "${readme}" "## Install and try it")
readme_command_blocks(try_it "${try_it}")
set(cameras "")
foreach(index RANGE 1 ${try_it_COUNT})
    if(try_it_${index} MATCHES "^cat > build/cameras.json <<'EOF'\n(.*)\nEOF\n$")
        set(cameras "${CMAKE_MATCH_1}")
    endif()
endforeach()
if(cameras STREQUAL "")
    message(FATAL_ERROR "the section \"## Install and try it\" writes no build/cameras.json")
endif()
string(JSON camera_count ERROR_VARIABLE json_error LENGTH "${cameras}" cameras)
if(json_error OR camera_count EQUAL 0)
    message(FATAL_ERROR "the section's build/cameras.json describes no camera: ${json_error}\n${cameras}")
endif()
math(EXPR last "${camera_count} - 1")
foreach(index RANGE ${last})
    string(JSON cameras SET "${cameras}" cameras ${index} pattern "\"stamp\"")
endforeach()

file(REMOVE "${WORK}/build")
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")
file(CREATE_LINK "${BUILD_DIR}" "${WORK}/build" SYMBOLIC)
file(WRITE "${WORK}/cameras.json" "${cameras}\n")
file(WRITE "${WORK}/commands.sh"
"build/tests/brumo-gentl-v4l2-service-sim --sim-cameras cameras.json >service.log 2>&1 &
while kill -0 $! && [ ! -S /tmp/brumo-gentl-v4l2_service_*_rel.socket ]; do sleep 0.1; done
${listing}
status=$?
if [ $status -eq 0 ]; then
${streaming}
status=$?
fi
kill $!; wait; exit $status
")

execute_process(COMMAND "${LAUNCHER}" /bin/bash "${WORK}/commands.sh" WORKING_DIRECTORY "${WORK}" TIMEOUT 240
                RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE errors)
set(service_log "")
if(EXISTS "${WORK}/service.log")
    file(READ "${WORK}/service.log" service_log)
endif()
string(CONCAT report "listing:\n${listing}\nstreaming:\n${streaming}\noutput:\n${output}\n"
                     "expected:\n${expected}${streamed}\nerrors:\n${errors}\nservice:\n${service_log}")
if(NOT result EQUAL 0)
    message(FATAL_ERROR "the section's commands ended with ${result}\n${report}")
endif()
if(NOT output STREQUAL "${expected}${streamed}")
    message(FATAL_ERROR "the consumer printed other lines than the section shows\n${report}")
endif()
file(REMOVE "${WORK}/build")
file(REMOVE_RECURSE "${WORK}")
message(STATUS "the section's commands printed:\n${output}")
