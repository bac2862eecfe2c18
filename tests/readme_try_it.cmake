# Runs the commands of the README's section "Install and try it" as they
# stand, in the order they stand, and fails unless they install the
# deliverables stripped where the section says they land and the consumer
# checks its frames through the installed producer, leaving nothing beside
# the camera file.
#   cmake -DREADME=<README.md> -DBUILD_DIR=<build> -DWORK=<scratch> -DREADELF=<readelf> -P readme_try_it.cmake
#
# The commands run from WORK, where `build` leads to BUILD_DIR, with
# /usr/local moved into WORK. The section's camera file lands in BUILD_DIR.
cmake_minimum_required(VERSION 3.25)

include("${CMAKE_CURRENT_LIST_DIR}/readme_commands.cmake")

set(section_title "## Install and try it")
set(prefix "${WORK}/usr-local")

file(READ "${README}" readme)
readme_section(section "${readme}" "${section_title}")
readme_command_blocks(block "${section}")
if(block_COUNT EQUAL 0)
    message(FATAL_ERROR "the section \"${section_title}\" holds no command")
endif()
set(script "")
foreach(index RANGE 1 ${block_COUNT})
    string(APPEND script "${block_${index}}")
endforeach()
readme_refuse_sudo("${script}" "the section \"${section_title}\"")
string(REPLACE "/usr/local" "${prefix}" script "${script}")

# The paths it says the deliverables land at.
string(REGEX MATCHALL "`/usr/local/[^`]*`" landing "${section}")
list(TRANSFORM landing REPLACE "^`/usr/local(.*)`$" "${prefix}\\1")
list(LENGTH landing landing_count)
if(NOT landing_count EQUAL 2)
    message(FATAL_ERROR "the section names ${landing_count} installed files, not the service program and the producer")
endif()

# The camera file the section writes into the build, and whatever a run
# might leave beside it, which an earlier run must not have left already.
if(NOT script MATCHES "cat > build/([^ \n]+) <<")
    message(FATAL_ERROR "the section writes no camera file into build/")
endif()
set(camera_file "${BUILD_DIR}/${CMAKE_MATCH_1}")
file(GLOB stale "${camera_file}?*")
if(stale)
    file(REMOVE ${stale})
endif()

# Never through the link: removing WORK must not reach into the build.
file(REMOVE "${WORK}/build")
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")
file(CREATE_LINK "${BUILD_DIR}" "${WORK}/build" SYMBOLIC)
file(WRITE "${WORK}/commands.sh" "set -e\n${script}")

# The service's first frames come within seconds; the bound covers a build
# that is already there and a loaded machine.
execute_process(COMMAND bash "${WORK}/commands.sh" WORKING_DIRECTORY "${WORK}" TIMEOUT 600
                RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE errors)
set(report "commands:\n${script}\noutput:\n${output}\nerrors:\n${errors}")
if(NOT result EQUAL 0)
    message(FATAL_ERROR "the section's commands ended with ${result}\n${report}")
endif()
if(NOT output MATCHES "(^|\n)streaming\n" OR NOT output MATCHES "\ndone\n")
    message(FATAL_ERROR "the consumer did not report its frames\n${report}")
endif()

# The section says the run leaves nothing behind: nothing beside its camera
# file either.
file(GLOB left_behind "${camera_file}?*")
if(left_behind)
    message(FATAL_ERROR "the section's run left ${left_behind} behind\n${report}")
endif()

# Installed where the section says, and stripped: no symbol table, no
# debugging information.
foreach(file IN LISTS landing)
    if(NOT EXISTS "${file}")
        message(FATAL_ERROR "${file} was not installed\n${report}")
    endif()
    execute_process(COMMAND "${READELF}" -S -W "${file}" RESULT_VARIABLE read OUTPUT_VARIABLE sections)
    if(NOT read EQUAL 0)
        message(FATAL_ERROR "readelf failed on ${file}")
    endif()
    if(sections MATCHES "\\.symtab|\\.debug_")
        message(FATAL_ERROR "${file} is not stripped")
    endif()
endforeach()

file(REMOVE "${WORK}/build")
file(REMOVE_RECURSE "${WORK}")
message(STATUS "the section's commands installed ${landing} and the consumer saw its frames")
