# Reads the command lines of the README's sections, for the scripts that run
# them as they stand. Included by readme_try_it.cmake and
# readme_run_service.cmake.

# readme_section(<out> <text> <title>): the text under a title line such as
# "## Install and try it" or "### Uninstall", up to the next title of the
# same or a higher level. Fails when the text has no such title.
function(readme_section out text title)
    string(FIND "${text}" "\n${title}\n" start)
    if(start EQUAL -1)
        message(FATAL_ERROR "the README has no section \"${title}\"")
    endif()
    string(LENGTH "\n${title}\n" title_length)
    math(EXPR start "${start} + ${title_length}")
    string(SUBSTRING "${text}" ${start} -1 rest)
    # A title of its own level or a higher one ends it: "## " ends a "### "
    # section, "### " does not end a "## " one.
    string(REGEX MATCH "^#+" level "${title}")
    set(end -1)
    set(marks "")
    while(NOT marks STREQUAL level)
        string(APPEND marks "#")
        string(FIND "${rest}" "\n${marks} " found)
        if(NOT found EQUAL -1 AND (end EQUAL -1 OR found LESS end))
            set(end ${found})
        endif()
    endwhile()
    if(NOT end EQUAL -1)
        string(SUBSTRING "${rest}" 0 ${end} rest)
    endif()
    set(${out} "${rest}" PARENT_SCOPE)
endfunction()

# readme_command_blocks(<prefix> <section>): the section's indented blocks,
# without the indent, in <prefix>_1 ... <prefix>_<n>, and n in <prefix>_COUNT.
# A block runs up to the next line of text that is not indented by four (a
# list item's continuation lines are indented by two, never by four); blank
# lines inside it stay, as in a here-document. Read line by line, not as a
# list: the commands hold semicolons and brackets.
function(readme_command_blocks prefix section)
    set(count 0)
    set(block "")
    set(blank "")
    set(remaining "${section}\n")
    while(NOT remaining STREQUAL "")
        string(FIND "${remaining}" "\n" newline)
        string(SUBSTRING "${remaining}" 0 ${newline} line)
        math(EXPR newline "${newline} + 1")
        string(SUBSTRING "${remaining}" ${newline} -1 remaining)
        if(line MATCHES "^    (.*)$")
            string(APPEND block "${blank}${CMAKE_MATCH_1}\n")
            set(blank "")
        elseif(line STREQUAL "")
            if(NOT block STREQUAL "")
                string(APPEND blank "\n")
            endif()
        elseif(NOT block STREQUAL "")
            math(EXPR count "${count} + 1")
            set(${prefix}_${count} "${block}" PARENT_SCOPE)
            set(block "")
            set(blank "")
        endif()
    endwhile()
    if(NOT block STREQUAL "")
        math(EXPR count "${count} + 1")
        set(${prefix}_${count} "${block}" PARENT_SCOPE)
    endif()
    set(${prefix}_COUNT ${count} PARENT_SCOPE)
endfunction()

# readme_refuse_sudo(<commands> <where>): a minimal Debian 12 has no sudo,
# so the README's commands run as root without it.
function(readme_refuse_sudo commands where)
    if(commands MATCHES "(^|[\n;&|(' ])sudo ")
        message(FATAL_ERROR "${where} calls sudo, which a minimal Debian 12 lacks:\n${commands}")
    endif()
endfunction()

# readme_install_command(out readme): the install command line of "Install and
# try it", with a newline, as the tests that install from the README run it.
function(readme_install_command out readme)
    readme_section(try_it "${readme}" "## Install and try it")
    if(NOT try_it MATCHES "\n    (cmake --install build [^\n]*)\n")
        message(FATAL_ERROR "the section \"## Install and try it\" holds no command line `cmake --install build ...`")
    endif()
    set(${out} "${CMAKE_MATCH_1}\n" PARENT_SCOPE)
endfunction()

# readme_uninstall_commands(out readme): every command block of "Uninstall",
# joined, in the README's order.
function(readme_uninstall_commands out readme)
    readme_section(service "${readme}" "## Run the installed service")
    readme_section(uninstall "${service}" "### Uninstall")
    readme_command_blocks(uninstall "${uninstall}")
    if(uninstall_COUNT EQUAL 0)
        message(FATAL_ERROR "the section \"### Uninstall\" holds no command")
    endif()
    set(joined "")
    foreach(index RANGE 1 ${uninstall_COUNT})
        string(APPEND joined "${uninstall_${index}}")
    endforeach()
    set(${out} "${joined}" PARENT_SCOPE)
endfunction()
