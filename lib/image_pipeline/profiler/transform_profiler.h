#pragma once
// Named-section timing of the pipeline: one fixed block per profile holding
// a tree of sections with their time and call count, made current per
// thread. Without a current profile an instrumented function costs one
// thread-local read. A profile is used by one thread at a time; nothing in
// it is locked, and nothing is allocated while measuring.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace img_pipe {

using profiler_clock_fn = std::int64_t (*)();

// Real-time clock in microseconds (nanoseconds / 1000, truncating), or the
// clock set by set_profiler_clock.
std::int64_t profiler_clock_us() noexcept;
// Test seam: replaces the clock (null restores the real one); returns the
// previous one. Thread-safe.
profiler_clock_fn set_profiler_clock(profiler_clock_fn clock) noexcept;

struct transform_profiler {
    static constexpr std::size_t max_sections = 128;
    static constexpr std::size_t max_children = 32;
    static constexpr std::size_t max_name_length = 127;

    struct section {
        char name[128];
        std::uint64_t name_length;
        section* parent;
        std::int64_t total_us;
        std::uint32_t call_count;
        section* children[max_children];
        std::int64_t start_us;
    };

    struct report_entry {
        std::string name;
        std::int64_t total_us = 0;
        std::int64_t self_us = 0;
        std::uint32_t call_count = 0;
        std::uint32_t depth = 0;
        float percent = 0;
    };

    std::uint64_t section_count;
    section sections[max_sections];
    section* roots[max_children];
    section* current_section;

    // A new zero-filled profile; destroy() frees it and accepts null.
    static transform_profiler* create();
    static void destroy(transform_profiler* profile) noexcept;

    static transform_profiler* current() noexcept;
    // Makes `profile` (or none) current on this thread; returns the previous.
    static transform_profiler* set_current(transform_profiler* profile) noexcept;

    // Opens the child of the open section (or the root) named `name` (cut to
    // 127 characters), creating it on first use; null when its 32 slots
    // hold other names or all 128 records are in use.
    static section* begin_section(transform_profiler* profile, std::string_view name) noexcept;
    // Closes a section of this thread's current profile; ignores null and
    // sections of other profiles.
    static void end_section(section* opened) noexcept;
    // Clears every section's children and counts and every root.
    static void reset(transform_profiler* profile) noexcept;
    // One list per root, each a pre-order walk with depths and self times.
    static std::vector<std::vector<report_entry>> flatten(const transform_profiler* profile);
};

struct transform_profiler_deleter {
    void operator()(transform_profiler* profile) const noexcept { transform_profiler::destroy(profile); }
};
using transform_profiler_ptr = std::unique_ptr<transform_profiler, transform_profiler_deleter>;

// Opens a section named after the instrumented function when a profile is
// current, and closes it on every way out.
class profile_scope {
public:
    explicit profile_scope(std::string_view name) noexcept
    {
        if (transform_profiler* profile = transform_profiler::current())
            m_section = transform_profiler::begin_section(profile, name);
    }
    ~profile_scope() { transform_profiler::end_section(m_section); }
    profile_scope(const profile_scope&) = delete;
    profile_scope& operator=(const profile_scope&) = delete;

private:
    transform_profiler::section* m_section = nullptr;
};

// The entries with calls of every root with calls, each with its share of
// its root's average time per call.
std::vector<std::vector<transform_profiler::report_entry>> collect_profile_report(const transform_profiler* profile);
// One report line, at most 255 characters; empty when the indented name
// alone does not fit.
std::string format_profile_line(const transform_profiler::report_entry& entry);
// The lines of all collected entries, in order.
std::vector<std::string> format_profile_report(const transform_profiler* profile);

} // namespace img_pipe
