# Flags every target of ours gets: warnings and the chosen sanitizers.
add_library(brumo_build_flags INTERFACE)
target_compile_options(brumo_build_flags INTERFACE -Wall -Wextra)
if(BRUMO_SANITIZE)
    # Sanitizer builds exist to run the tests: -Og keeps the stack traces
    # exact and line tables (-g1) are all a report needs, at a fraction of
    # the compile time of -O2 -g. Given last, they win over the build type's.
    # -Og rather than -O1: it leaves out the passes that blur a report
    # (scalar replacement, dead-store elimination, if-conversion), and with
    # the sanitizers' instrumentation those passes cost a tenth (thread) to a
    # quarter (address) of the libraries' compile time, while neither the
    # tests nor the fuzz targets ran any faster for them.
    #
    # Test code (BRUMO_TEST_CODE, set by brumo_test_compile_flags) is built at
    # -O0 under AddressSanitizer: optimising GoogleTest's expanded bodies with
    # its instrumentation costs about half of a test source's compile time,
    # and the code under test, where the run time goes, keeps -Og. Under
    # ThreadSanitizer -O0 saves nothing at compile time and slows every
    # instrumented access, so tests keep -Og there.
    set(optimise -Og)
    if(BRUMO_SANITIZE MATCHES "address")
        set(optimise $<IF:$<BOOL:$<TARGET_PROPERTY:BRUMO_TEST_CODE>>,-O0,-Og>)
    endif()
    target_compile_options(brumo_build_flags INTERFACE -fsanitize=${BRUMO_SANITIZE} -fno-omit-frame-pointer ${optimise} -g1)
    target_link_options(brumo_build_flags INTERFACE -fsanitize=${BRUMO_SANITIZE})
    if(BRUMO_SANITIZE MATCHES "undefined")
        target_compile_options(brumo_build_flags INTERFACE -fno-sanitize-recover=undefined)
    endif()
    # Every check site of AddressSanitizer and UndefinedBehaviorSanitizer
    # leaves a descriptor with pointers: a position-independent test program
    # carries about a million relocations, which the loader applies at each
    # start, and the tests start such programs (test programs, the service)
    # some thousand times. A sanitizer build never ships, so its programs
    # are linked at a fixed address, which halves their start.
    if(BRUMO_SANITIZE MATCHES "address|undefined")
        target_link_options(brumo_build_flags INTERFACE $<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:-no-pie>)
    endif()
endif()

# Test, benchmark and tool programs are linked with lld when it is there:
# it links a sanitizer test program in about a third of the default
# linker's time, and a test build links some fifty of them. What ships
# (the .cti with its symbol versions, the service) keeps the toolchain's
# own linker in every build, so its tests check what users get.
include(CheckLinkerFlag)
check_linker_flag(CXX "-fuse-ld=lld" BRUMO_HAVE_LLD)
option(BRUMO_LLD_FOR_TESTS "Link test and benchmark programs with lld when it is installed" ON)
if(BRUMO_HAVE_LLD AND BRUMO_LLD_FOR_TESTS)
    target_link_options(brumo_build_flags INTERFACE $<$<BOOL:$<TARGET_PROPERTY:BRUMO_TEST_CODE>>:-fuse-ld=lld>)
endif()

# brumo_add_component(<name> <folder> [EXCLUDE <sub-folder>...]) makes one
# position-independent static library of every source in the folder (impl/,
# linux/ and other sub-folders included), except the sub-folders named after
# EXCLUDE, which make targets of their own. Includes are rooted at the
# folder's parent.
function(brumo_add_component name folder)
    cmake_parse_arguments(arg "" "" "EXCLUDE" ${ARGN})
    file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${folder}/*.cpp")
    foreach(sub IN LISTS arg_EXCLUDE)
        file(GLOB_RECURSE excluded CONFIGURE_DEPENDS "${folder}/${sub}/*.cpp")
        if(excluded)
            list(REMOVE_ITEM sources ${excluded})
        endif()
    endforeach()
    add_library(${name} STATIC ${sources})
    get_filename_component(root "${folder}/.." ABSOLUTE)
    target_include_directories(${name} PUBLIC "${root}")
    target_link_libraries(${name} PUBLIC brumo_build_flags)
    brumo_use_pch(${name})
endfunction()

# brumo_add_test(<component> [THREADED] [ISOLATED] [SINGLE_THREADED <file>...]
# LIBS ...) builds tests/<component>/*.cpp into one GoogleTest executable,
# tests_<component>. THREADED tests also run under ThreadSanitizer. ISOLATED
# tests start the service program, whose socket, lock, cache and
# shared-memory paths are fixed: ctest runs them through brumo_test_isolated
# (a private mount namespace, or else one machine-wide lock) and never two at
# once.
#
# SINGLE_THREADED names the files of a THREADED component whose tests start
# no thread, in this process or a child: they make a second program,
# tests_<component>_single, which the ThreadSanitizer build leaves out, since
# a race needs two threads; ctest names their suites the same way. A file
# not named stays in the threaded program, so a new test file is checked by
# ThreadSanitizer until someone says it need not be. Files without a test of
# their own (helpers) go into both programs. Settings that both programs need
# go to the interface library tests_<component>_common.
function(brumo_add_test component)
    cmake_parse_arguments(arg "THREADED;ISOLATED" "" "LIBS;SINGLE_THREADED" ${ARGN})
    file(GLOB sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/${component}/*.cpp")
    set(common tests_${component}_common)
    add_library(${common} INTERFACE)
    target_link_libraries(${common} INTERFACE ${arg_LIBS} test_support GTest::gtest GTest::gmock GTest::gtest_main)
    set(label unit)
    if(arg_THREADED)
        set(label threaded)
    endif()
    if(NOT arg_SINGLE_THREADED)
        brumo_test_program(tests_${component} ${component} ${label} "${arg_ISOLATED}" "${sources}")
        return()
    endif()
    set(threaded_sources)
    set(single_sources)
    foreach(source IN LISTS sources)
        get_filename_component(name "${source}" NAME)
        file(STRINGS "${source}" test_lines REGEX "^(TEST|TEST_F|TEST_P|TYPED_TEST|TYPED_TEST_P)\\(")
        if(name IN_LIST arg_SINGLE_THREADED)
            list(APPEND single_sources "${source}")
        elseif(NOT test_lines)
            list(APPEND single_sources "${source}")
            list(APPEND threaded_sources "${source}")
        else()
            list(APPEND threaded_sources "${source}")
        endif()
    endforeach()
    brumo_test_program(tests_${component} ${component} threaded "${arg_ISOLATED}" "${threaded_sources}")
    brumo_test_program(tests_${component}_single ${component} unit "${arg_ISOLATED}" "${single_sources}")
endfunction()

# brumo_test_program(<target> <component> <label> <isolated> <sources>): one
# GoogleTest executable of brumo_add_test, registered with ctest.
function(brumo_test_program target component label isolated sources)
    add_executable(${target} ${sources})
    target_link_libraries(${target} PRIVATE tests_${component}_common)
    brumo_test_compile_flags(${target})
    set_target_properties(${target} PROPERTIES UNITY_BUILD ${BRUMO_UNITY_TESTS})
    # One label per suite: a list value would not survive gtest_discover_tests.
    if(label STREQUAL "threaded")
        add_dependencies(threaded_tests ${target})
    endif()
    set(isolation)
    if(isolated)
        set_target_properties(${target} PROPERTIES CROSSCOMPILING_EMULATOR "$<TARGET_FILE:brumo_test_isolated>")
        add_dependencies(${target} brumo_test_isolated)
        set(isolation RESOURCE_LOCK brumo_service_paths)
    endif()
    if(isolated)
        # Each case starts the service program: a process of its own per case
        # keeps one case's service from outliving it into the next. They keep
        # ctest's declared order: a case that runs alone has a core each for
        # its service and its consumer; given a high COST to run first beside
        # the other tests, they made the stage no shorter on two cores.
        gtest_discover_tests(${target}
            DISCOVERY_MODE PRE_TEST
            PROPERTIES LABELS ${label} TIMEOUT 120 ${isolation})
    else()
        brumo_add_suite_tests(${target} ${component} ${label})
    endif()
endfunction()

# brumo_add_suite_tests(<target> <component> <label>): one ctest test per
# GoogleTest suite of the program, named <component>:<suite>, listed when
# ctest starts (cmake/brumo_suite_tests.cmake). A suite's time-out covers
# all its cases.
set(BRUMO_SUITE_TESTS_SCRIPT "${CMAKE_CURRENT_LIST_DIR}/brumo_suite_tests.cmake")
function(brumo_add_suite_tests target component label)
    set(ctest_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_suites.cmake")
    set(include_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_suites_include.cmake")
    file(GENERATE OUTPUT "${include_file}" CONTENT
"set(TEST_EXECUTABLE [==[$<TARGET_FILE:${target}>]==])
set(CTEST_FILE [==[${ctest_file}]==])
set(COMPONENT [==[${component}]==])
set(LABEL [==[${label}]==])
set(TIMEOUT 900)
include([==[${BRUMO_SUITE_TESTS_SCRIPT}]==])
include([==[${ctest_file}]==])
")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include_file}")
endfunction()

# Programs that never ship (tests, benchmarks) are built at -O1 with line
# tables only; the libraries they exercise keep the build type's flags. Full
# debug information of optimised test code costs a third of its compile time
# (variable tracking), -O2 another quarter, and neither makes a test stronger.
set(BRUMO_TEST_COMPILE_FLAGS "-O1;-g1" CACHE STRING "Optimisation and debug flags of test and benchmark programs")
# Test files all parse GoogleTest, gmock and our heavy headers; compiling them
# in batches parses those once per batch instead of once per file.
option(BRUMO_UNITY_TESTS "Compile test programs as unity builds" ON)
function(brumo_test_compile_flags target)
    target_compile_options(${target} PRIVATE ${BRUMO_TEST_COMPILE_FLAGS})
    set_target_properties(${target} PROPERTIES BRUMO_TEST_CODE ON)
endfunction()

# Precompiled headers (BRUMO_USE_PCH): spdlog and fmt, which nearly every
# library source includes, compiled once per build in a donor library and
# reused by every library of ours. Measured with g++ 12 on this code, it
# does not pay: loading a header of this size (~100 MB) costs each source
# about 2 s of CPU (1 s of it system time), while parsing spdlog and fmt
# costs about 3 s, and only where the source would include them anyway;
# sources that need less lose. GoogleTest's sources are dominated by code
# generation, and a precompiled GoogleTest also loses g++'s silencing of
# -Warray-bounds false positives inside system headers; asio, nlohmann-json
# and pugixml are included by a few sources each. A precompiled header is
# valid only for the same -fPIC setting and the same macros of the headers
# it holds, so a user links spdlog and fmt, which define them;
# -Winvalid-pch turns a silently ignored header into a warning.
set(brumo_pch_lib_headers
    <algorithm> <chrono> <cstddef> <cstdint> <expected> <functional> <memory> <mutex> <optional>
    <span> <string> <string_view> <system_error> <utility> <vector>
    <fmt/format.h> <spdlog/spdlog.h>)

# ccache caches the header and its users only when it may ignore the
# header's timestamps and __DATE__/__TIME__ and is handed the header's name
# in the preprocessed text (-fpch-preprocess).
set(BRUMO_PCH_DONOR_SOURCE "${CMAKE_BINARY_DIR}/brumo_pch_donor.cpp")
file(CONFIGURE OUTPUT "${BRUMO_PCH_DONOR_SOURCE}" CONTENT "// holds nothing: its target only builds the precompiled header\n")

function(brumo_pch_options target)
    target_compile_options(${target} PRIVATE -Winvalid-pch $<$<BOOL:${BRUMO_CCACHE}>:-fpch-preprocess>)
endfunction()

# brumo_use_pch(<library>): the library reuses the shared precompiled header.
function(brumo_use_pch target)
    if(NOT BRUMO_USE_PCH)
        return()
    endif()
    if(NOT TARGET brumo_pch_lib)
        add_library(brumo_pch_lib STATIC "${BRUMO_PCH_DONOR_SOURCE}")
        set_target_properties(brumo_pch_lib PROPERTIES POSITION_INDEPENDENT_CODE ON)
        target_link_libraries(brumo_pch_lib PRIVATE brumo_build_flags fmt::fmt spdlog::spdlog)
        target_precompile_headers(brumo_pch_lib PRIVATE ${brumo_pch_lib_headers})
        brumo_pch_options(brumo_pch_lib)
    endif()
    target_link_libraries(${target} PRIVATE fmt::fmt spdlog::spdlog)
    target_precompile_headers(${target} REUSE_FROM brumo_pch_lib)
    brumo_pch_options(${target})
endfunction()
