#pragma once
// The outside filter library: loaded at most once from the directory of
// the producer library itself, never through the loader's search path, and
// its kernel-set getters kept until the registry ends. Thread-safe.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "image_pipeline/kernels/filter_function_set.h"

namespace img_pipe {

// Fills the caller's record with one kernel set of the outside library.
using filter_function_set_getter = void (*)(img_filter::filter_function_set* set);

inline constexpr const char* k_filter_library_file_name = "libbrumo-gentl-driver-v4l2-imgfilter_avx2.so";
inline constexpr const char* k_filter_library_entry = "pixkits_img_filter_get_function_address";

class filter_library_registry {
public:
    filter_library_registry() = default;
    ~filter_library_registry(); // closes every library it opened
    filter_library_registry(const filter_library_registry&) = delete;
    filter_library_registry& operator=(const filter_library_registry&) = delete;

    // The process-wide registry the pipeline uses.
    static filter_library_registry& instance();

    // The first call decides, later calls do nothing: with the AVX2 bit in
    // `detected_mask` and a non-empty absolute `directory`, opens the library
    // there and keeps its getter when the record it fills is usable on a
    // processor with `detected_mask`.
    void load(std::uint32_t detected_mask, const std::filesystem::path& directory);

    bool loaded() const;
    // Closes the loaded libraries when no transform state is alive (their
    // kernel sets copy the libraries' function pointers); false, and nothing
    // closed, while one is. A later load in this process does nothing.
    bool unload();
    // Transform states count themselves in and out here.
    void add_user() noexcept;
    void remove_user() noexcept;
    // The getters of the loaded libraries, in load order.
    std::vector<filter_function_set_getter> getters() const;

private:
    struct library {
        void* handle = nullptr;
        filter_function_set_getter getter = nullptr;
    };

    std::optional<library> open_library_locked(std::uint32_t detected_mask, const std::filesystem::path& file);

    mutable std::mutex m_mutex; // guards m_loaded, m_libraries and m_users
    bool m_loaded = false;
    std::uint64_t m_users = 0;
    std::vector<library> m_libraries;
};

// Folder of the producer library (the module holding this code); empty when
// the loader cannot tell it as an absolute path.
std::filesystem::path producer_directory();

// Loads the outside library once per process, from `directory` when given,
// else from producer_directory(). Failures are not reported.
void load_filter_libraries(std::uint32_t detected_mask, const std::optional<std::filesystem::path>& directory = std::nullopt);

// Closes the outside libraries of the process-wide registry; false while a
// transform state exists.
bool unload_filter_libraries();

// Whether an outside record may be used on a processor with `detected_mask`:
// it needs no feature the processor lacks, and every list's pointer and
// count, and every entry of them, are present and within bounds.
bool is_usable_outside_set(const img_filter::filter_function_set& set, std::uint32_t detected_mask) noexcept;

} // namespace img_pipe
