# Runs the commands of the README's section "Install and try it" as they
# stand, in the order they stand, and fails unless they install the
# deliverables stripped where the section says they land and the consumer
# checks its frames through the installed producer.
#   cmake -DREADME=<README.md> -DBUILD_DIR=<build> -DWORK=<scratch> -DREADELF=<readelf> -P readme_try_it.cmake
#
# The commands run from WORK, where `build` leads to BUILD_DIR, with
# /usr/local moved into WORK and `sudo` running its command as the user who
# runs this script. The section's camera file lands in BUILD_DIR.
cmake_minimum_required(VERSION 3.25)

set(section_title "## Install and try it")
set(prefix "${WORK}/usr-local")

# The section's text: from its title up to the next title.
file(READ "${README}" readme)
string(FIND "${readme}" "\n${section_title}\n" start)
if(start EQUAL -1)
    message(FATAL_ERROR "${README} has no section \"${section_title}\"")
endif()
string(SUBSTRING "${readme}" ${start} -1 section)
string(LENGTH "\n${section_title}\n" title_length)
string(SUBSTRING "${section}" ${title_length} -1 rest)
string(FIND "${rest}" "\n## " end)
if(NOT end EQUAL -1)
    string(SUBSTRING "${rest}" 0 ${end} rest)
endif()
set(section "${rest}")

# Its commands: the lines of its indented blocks, without the indent (a list
# item's continuation lines are indented by two, never by four). Read line by
# line, not as a list: the commands hold semicolons and brackets.
set(script "")
set(remaining "${section}\n")
while(NOT remaining STREQUAL "")
    string(FIND "${remaining}" "\n" newline)
    string(SUBSTRING "${remaining}" 0 ${newline} line)
    math(EXPR newline "${newline} + 1")
    string(SUBSTRING "${remaining}" ${newline} -1 remaining)
    if(line MATCHES "^    (.*)$")
        string(APPEND script "${CMAKE_MATCH_1}\n")
    endif()
endwhile()
if(script STREQUAL "")
    message(FATAL_ERROR "the section \"${section_title}\" holds no command")
endif()
string(REPLACE "/usr/local" "${prefix}" script "${script}")

# The paths it says the deliverables land at.
string(REGEX MATCHALL "`/usr/local/[^`]*`" landing "${section}")
list(TRANSFORM landing REPLACE "^`/usr/local(.*)`$" "${prefix}\\1")
list(LENGTH landing landing_count)
if(NOT landing_count EQUAL 2)
    message(FATAL_ERROR "the section names ${landing_count} installed files, not the service program and the producer")
endif()

# Never through the link: removing WORK must not reach into the build.
file(REMOVE "${WORK}/build")
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")
file(CREATE_LINK "${BUILD_DIR}" "${WORK}/build" SYMBOLIC)
file(WRITE "${WORK}/commands.sh" "set -e\nsudo() { \"$@\"; }\n${script}")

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
