# Installs the build tree into a scratch prefix and fails when anything but
# the deliverables lands there: the service program in bin and the producer
# (.cti) in <libdir>/genicam.
#   cmake -DBUILD_DIR=<build> -DPREFIX=<scratch> -DBINDIR=bin -DPRODUCER_DIR=lib/genicam -P install_manifest.cmake
file(REMOVE_RECURSE "${PREFIX}")
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${PREFIX}"
                RESULT_VARIABLE result OUTPUT_QUIET)
if(NOT result EQUAL 0)
    message(FATAL_ERROR "cmake --install failed: ${result}")
endif()
file(GLOB_RECURSE installed RELATIVE "${PREFIX}" LIST_DIRECTORIES false "${PREFIX}/*")
set(unexpected "")
foreach(file IN LISTS installed)
    if(file STREQUAL "${BINDIR}/brumo-gentl-v4l2-service" OR file STREQUAL "${PRODUCER_DIR}/libbrumo-gentl-v4l2.cti")
        continue()
    endif()
    list(APPEND unexpected "${file}")
endforeach()
file(REMOVE_RECURSE "${PREFIX}")
if(unexpected)
    message(FATAL_ERROR "installed besides the deliverables: ${unexpected}")
endif()
message(STATUS "installed: ${installed}")
