/*
 * Times named sections of code and turns the totals into text lines. A caller makes a profile
 * current on its thread; begin_section then finds or creates a record under the open section and
 * makes it the open one, and end_section adds the elapsed time and steps back to the parent.
 * Sections must therefore close in the reverse order of opening. For a report, flatten turns the
 * tree into one list per root, collect_profile_report drops uncalled entries and computes
 * percentages, and format_profile_line lays out each line.
 */
#include "image_pipeline/profiler/transform_profiler.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <utility>

#include <fmt/format.h>

namespace img_pipe {
namespace {

using section = transform_profiler::section;

constexpr std::size_t k_line_buffer = 256;
constexpr std::int64_t k_count_column = 54;

thread_local transform_profiler* t_current = nullptr;
std::atomic<profiler_clock_fn> g_clock{nullptr};

std::int64_t real_clock_us() noexcept
{
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return (std::int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec) / 1000;
}

bool name_matches(const section& s, std::string_view name) noexcept
{
    return s.name_length == name.size() && std::memcmp(s.name, name.data(), name.size()) == 0;
}

// Tells whether the record lies inside this profile's own array, which keeps end_section from
// charging time to a profile that is not current on the thread.
bool owns(const transform_profiler& profile, const section* s) noexcept
{
    return s >= profile.sections && s < profile.sections + transform_profiler::max_sections;
}

// Writes the parent before its children, so the first element of a finished list is its root.
// Recursion ends because the tree has at most 128 records.
void flatten_into(const section& s, std::uint32_t depth, std::vector<transform_profiler::report_entry>& out)
{
    std::int64_t children_total = 0;
    for (const section* child : s.children) {
        // Slots fill from the front without gaps, so the first null ends the children.
        if (child == nullptr)
            break;
        children_total += child->total_us;
    }
    // Self time is what the direct children did not use: a total of 100 us with children of 30 and
    // 20 leaves 50.
    out.push_back({std::string(s.name, s.name_length), s.total_us, s.total_us - children_total, s.call_count, depth, 0.0f});
    for (const section* child : s.children) {
        if (child == nullptr)
            break;
        flatten_into(*child, depth + 1, out);
    }
}

} // namespace

std::int64_t profiler_clock_us() noexcept
{
    // Loaded once into a local, so a clock swapped to null by another thread cannot slip in
    // between the test and the call.
    const profiler_clock_fn clock = g_clock.load(std::memory_order_acquire);
    return clock != nullptr ? clock() : real_clock_us();
}

profiler_clock_fn set_profiler_clock(profiler_clock_fn clock) noexcept
{
    return g_clock.exchange(clock, std::memory_order_acq_rel);
}

transform_profiler* transform_profiler::create()
{
    // Zero-filled: every count, slot and pointer starts empty.
    void* block = std::calloc(1, sizeof(transform_profiler));
    if (block == nullptr)
        throw std::bad_alloc();
    return static_cast<transform_profiler*>(block);
}

void transform_profiler::destroy(transform_profiler* profile) noexcept
{
    // No destructor has to run: the block holds just plain arrays, numbers and pointers into
    // itself.
    std::free(profile);
}

transform_profiler* transform_profiler::current() noexcept
{
    return t_current;
}

transform_profiler* transform_profiler::set_current(transform_profiler* profile) noexcept
{
    return std::exchange(t_current, profile);
}

section* transform_profiler::begin_section(transform_profiler* profile, std::string_view name) noexcept
{
    if (profile == nullptr)
        return nullptr;
    // Read before the lookup, so the search for the slot counts as part of the section.
    const std::int64_t now = profiler_clock_us();
    // Cut before comparing, so a long name finds its own shortened record again; names that agree
    // in their first 127 characters share one.
    name = name.substr(0, max_name_length);
    // The lookup covers one level of the tree. The same name under two parents gives two records,
    // and a recursive function becomes a child of itself, so the inner call does not overwrite the
    // outer start time.
    section** slots = profile->current_section != nullptr ? profile->current_section->children : profile->roots;
    for (std::size_t i = 0; i < max_children; ++i) {
        section* s = slots[i];
        if (s != nullptr && !name_matches(*s, name))
            continue;
        if (s == nullptr) {
            // Limits new names alone; a section that already has a record is still timed when the
            // array is full. On null the open section stays as it was, so sections nested in the
            // refused one attach to its parent.
            if (profile->section_count >= max_sections)
                return nullptr;
            s = &profile->sections[profile->section_count++];
            std::memcpy(s->name, name.data(), name.size());
            s->name_length = name.size();
            s->parent = profile->current_section;
            slots[i] = s;
        }
        s->start_us = now;
        profile->current_section = s;
        return s;
    }
    return nullptr;
}

void transform_profiler::end_section(section* opened) noexcept
{
    transform_profiler* profile = t_current;
    if (opened == nullptr || profile == nullptr || !owns(*profile, opened))
        return;
    opened->call_count += 1;
    // Time is added on closing, so a section that is still open shows just its completed calls.
    opened->total_us += profiler_clock_us() - opened->start_us;
    profile->current_section = opened->parent;
}

void transform_profiler::reset(transform_profiler* profile) noexcept
{
    if (profile == nullptr)
        return;
    // Names and parents may stay, because begin_section rewrites both when it hands a record out
    // again.
    for (section& s : profile->sections) {
        std::fill(std::begin(s.children), std::end(s.children), nullptr);
        s.call_count = 0;
        s.total_us = 0;
    }
    profile->section_count = 0;
    std::fill(std::begin(profile->roots), std::end(profile->roots), nullptr);
}

std::vector<std::vector<transform_profiler::report_entry>> transform_profiler::flatten(const transform_profiler* profile)
{
    std::vector<std::vector<report_entry>> lists;
    if (profile == nullptr)
        return lists;
    for (const section* root : profile->roots) {
        if (root == nullptr)
            break;
        flatten_into(*root, 0, lists.emplace_back());
    }
    return lists;
}

std::vector<std::vector<transform_profiler::report_entry>> collect_profile_report(const transform_profiler* profile)
{
    std::vector<std::vector<transform_profiler::report_entry>> collected;
    for (auto& list : transform_profiler::flatten(profile)) {
        const transform_profiler::report_entry& root = list.front();
        // Guards the division below. A root still in its first call is skipped with its whole
        // tree, even if children have finished.
        if (root.call_count == 0)
            continue;
        // Taken before the loop, which moves the entries, the root's among them, out of the list.
        const std::int64_t root_average = root.total_us / root.call_count;
        auto& kept = collected.emplace_back();
        for (auto& entry : list) {
            if (entry.call_count == 0)
                continue;
            const std::int64_t self_average = entry.self_us / entry.call_count;
            // Compares averages per call, not totals: a root with 1000 us in 2 calls averages 500,
            // a child with 300 us of self time in 3 calls averages 100, giving 20%. The
            // percentages of one root need not add up to 100.
            entry.percent = root_average == 0 ? 0.0f : static_cast<float>(self_average) / static_cast<float>(root_average) * 100.0f;
            kept.push_back(std::move(entry));
        }
    }
    return collected;
}

std::string format_profile_line(const transform_profiler::report_entry& entry)
{
    char buffer[k_line_buffer];
    const std::size_t room = sizeof buffer - 1;
    const std::size_t indent = std::size_t{2} * entry.depth;
    const std::string_view name(entry.name.data(), std::min(entry.name.size(), transform_profiler::max_name_length));
    // The 2 stands for the braces. A 127-character name fits down to depth 63 (126 + 127 + 2 =
    // 255) and gives an empty line from depth 64.
    if (indent + name.size() + 2 > room)
        return {};
    auto out = fmt::format_to_n(buffer, room, "{:{}}{{{}}}", "", indent, name);
    // The counts line up in one column: printf's "%*c" with a negative width
    // left-justifies, so an over-long prefix still gets |width| characters.
    const std::int64_t width = k_count_column - static_cast<std::int64_t>(out.size);
    // A prefix of 7 characters gets 47 of padding and one of 60 gets 6; exactly 54 would give
    // none, so at least 1 is kept.
    const std::size_t pad = static_cast<std::size_t>(std::max<std::int64_t>(std::abs(width), 1));
    // Entries can come from any caller, so a count of zero must not divide.
    const std::uint32_t count = std::max<std::uint32_t>(entry.call_count, 1);
    const std::int64_t average = entry.total_us / count;
    const std::int64_t self_average = entry.self_us / count;
    const std::size_t used = out.size;
    if (average == self_average) {
        out = fmt::format_to_n(buffer + used, room - used, "{:{}} #{:4} time=           {:7}us, {:6.2f}%", "", pad,
                               entry.call_count, average, entry.percent);
    } else {
        out = fmt::format_to_n(buffer + used, room - used, "{:{}} #{:4} time={:7}us /{:7}us, {:6.2f}%", "", pad,
                               entry.call_count, average, self_average, entry.percent);
    }
    // format_to_n reports the untruncated length, which may exceed what was written, so it is
    // capped at the room.
    return std::string(buffer, std::min(used + out.size, room));
}

std::vector<std::string> format_profile_report(const transform_profiler* profile)
{
    std::vector<std::string> lines;
    for (const auto& list : collect_profile_report(profile)) {
        for (const auto& entry : list)
            lines.push_back(format_profile_line(entry));
    }
    return lines;
}

} // namespace img_pipe
