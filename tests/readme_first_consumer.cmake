# Runs the device listing of the README's section "A first consumer" as it
# stands against the simulated service over the cameras of "Install and try
# it", in the launcher's private namespace, and fails unless the consumer
# prints the lines the section shows, in their order.
#   cmake -DREADME=<README.md> -DBUILD_DIR=<build> -DWORK=<scratch> -DLAUNCHER=<brumo_test_isolated>
#         -DPRODUCER_DIR=<folder of the built .cti> -P readme_first_consumer.cmake
#
# The commands run from WORK, where `build` leads to BUILD_DIR; the listing's
# producer folder is the build's own instead of the installed one.
cmake_minimum_required(VERSION 3.25)

include("${CMAKE_CURRENT_LIST_DIR}/readme_commands.cmake")

file(READ "${README}" readme)

readme_section(first "${readme}" "## A first consumer")
readme_command_blocks(first "${first}")
if(NOT first_COUNT EQUAL 2)
    message(FATAL_ERROR "the section \"## A first consumer\" holds ${first_COUNT} indented blocks, "
                        "not the listing command and its output")
endif()
set(listing "${first_1}")
set(expected "${first_2}")
if(NOT listing MATCHES "--list")
    message(FATAL_ERROR "the section's first block is no listing with --list:\n${listing}")
endif()
readme_refuse_sudo("${listing}" "the section \"## A first consumer\"")
string(REPLACE "/usr/local/lib/genicam" "${PRODUCER_DIR}" listing "${listing}")

# The cameras the try-it section describes, written beside the script.
readme_section(try_it "${readme}" "## Install and try it")
readme_command_blocks(try_it "${try_it}")
set(cameras "")
foreach(index RANGE 1 ${try_it_COUNT})
    if(try_it_${index} MATCHES "^cat > build/cameras.json ")
        set(cameras "${try_it_${index}}")
    endif()
endforeach()
if(cameras STREQUAL "")
    message(FATAL_ERROR "the section \"## Install and try it\" writes no build/cameras.json")
endif()
string(REPLACE "build/cameras.json" "cameras.json" cameras "${cameras}")

file(REMOVE "${WORK}/build")
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")
file(CREATE_LINK "${BUILD_DIR}" "${WORK}/build" SYMBOLIC)
file(WRITE "${WORK}/commands.sh"
"${cameras}
build/tests/brumo-gentl-v4l2-service-sim --sim-cameras cameras.json >service.log 2>&1 &
while kill -0 $! && [ ! -S /tmp/brumo-gentl-v4l2_service_*_rel.socket ]; do sleep 0.1; done
${listing}
status=$?; kill $!; wait; exit $status
")

execute_process(COMMAND "${LAUNCHER}" /bin/bash "${WORK}/commands.sh" WORKING_DIRECTORY "${WORK}" TIMEOUT 240
                RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE errors)
set(service_log "")
if(EXISTS "${WORK}/service.log")
    file(READ "${WORK}/service.log" service_log)
endif()
set(report "listing:\n${listing}\noutput:\n${output}\nexpected:\n${expected}\nerrors:\n${errors}\nservice:\n${service_log}")
if(NOT result EQUAL 0)
    message(FATAL_ERROR "the section's listing ended with ${result}\n${report}")
endif()
if(NOT output STREQUAL expected)
    message(FATAL_ERROR "the listing printed other lines than the section shows\n${report}")
endif()
file(REMOVE "${WORK}/build")
file(REMOVE_RECURSE "${WORK}")
message(STATUS "the section's listing printed:\n${output}")
