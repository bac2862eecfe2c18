# Flags every target of ours gets: warnings and the chosen sanitizers.
add_library(brumo_build_flags INTERFACE)
target_compile_options(brumo_build_flags INTERFACE -Wall -Wextra)
if(BRUMO_SANITIZE)
    target_compile_options(brumo_build_flags INTERFACE -fsanitize=${BRUMO_SANITIZE} -fno-omit-frame-pointer)
    target_link_options(brumo_build_flags INTERFACE -fsanitize=${BRUMO_SANITIZE})
    if(BRUMO_SANITIZE MATCHES "undefined")
        target_compile_options(brumo_build_flags INTERFACE -fno-sanitize-recover=undefined)
    endif()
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
endfunction()

# brumo_add_test(<component> [THREADED] LIBS ...) builds tests/<component>/*.cpp
# into one GoogleTest executable. THREADED tests also run under ThreadSanitizer.
function(brumo_add_test component)
    cmake_parse_arguments(arg "THREADED" "" "LIBS" ${ARGN})
    file(GLOB sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/${component}/*.cpp")
    set(target tests_${component})
    add_executable(${target} ${sources})
    target_link_libraries(${target} PRIVATE ${arg_LIBS} test_support GTest::gtest GTest::gmock GTest::gtest_main)
    # One label per suite: a list value would not survive gtest_discover_tests.
    set(label unit)
    if(arg_THREADED)
        set(label threaded)
        add_dependencies(threaded_tests ${target})
    endif()
    gtest_discover_tests(${target}
        DISCOVERY_MODE PRE_TEST
        PROPERTIES LABELS ${label} TIMEOUT 120)
endfunction()
