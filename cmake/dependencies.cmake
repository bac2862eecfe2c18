# Every dependency comes from a Debian package; nothing is downloaded.
set(THREADS_PREFER_PTHREAD_FLAG ON)
find_package(Threads REQUIRED)
find_package(fmt CONFIG REQUIRED)
find_package(spdlog CONFIG REQUIRED)
find_package(nlohmann_json CONFIG REQUIRED)
find_package(pugixml CONFIG REQUIRED)
find_package(CLI11 CONFIG REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(LIBUDEV REQUIRED IMPORTED_TARGET libudev)
pkg_check_modules(LIBUUID REQUIRED IMPORTED_TARGET uuid)

# Standalone asio is header-only and ships no CMake package.
find_path(ASIO_INCLUDE_DIR asio.hpp REQUIRED)
if(NOT TARGET asio::asio)
    add_library(asio::asio INTERFACE IMPORTED)
    target_include_directories(asio::asio INTERFACE "${ASIO_INCLUDE_DIR}")
    target_compile_definitions(asio::asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED)
    target_link_libraries(asio::asio INTERFACE Threads::Threads)
    # asio orders some handler memory with std::atomic_thread_fence, which
    # ThreadSanitizer cannot model; GCC would warn at every use in our code.
    if(BRUMO_SANITIZE MATCHES "thread")
        target_compile_options(asio::asio INTERFACE -Wno-tsan)
    endif()
endif()

if(BRUMO_BUILD_TESTS)
    find_package(GTest CONFIG REQUIRED)
    include(GoogleTest)
endif()
if(BRUMO_BUILD_BENCH)
    find_package(benchmark CONFIG REQUIRED)
endif()
