/*
 * Checks that setting a thread's name either applies the whole name or returns an error and leaves
 * the old one. Each case starts a thread, gives it a known name, calls the setter there and reads
 * the name back. The results go into locals of the test body, which are compared only after the
 * join.
 */
#include "gds_helper/thread_name.h"

#include <cerrno>
#include <ostream>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <pthread.h>

namespace {

// Has 14 characters, within the 15 that Linux allows besides the terminating null, and differs
// from every name in the table, so a kept name can be told from a set one.
constexpr const char* k_initial_name = "name-test-init";

std::string current_thread_name()
{
    char buffer[64] = {};
    // The fallback text equals no expected name, so a failed read fails the comparison.
    if (::pthread_getname_np(::pthread_self(), buffer, sizeof buffer) != 0)
        return "<unreadable>";
    return buffer;
}

struct name_case {
    const char* name;
    std::string thread_name;
    bool as_std_string;
    int result;
    const char* name_after; // nullptr: the initial name stays
};

const name_case k_name_cases[] = {
    {"fifteen_chars", "abcdefghijklmno", false, 0, "abcdefghijklmno"},
    {"fifteen_chars_std_string", "srv-exec-123456", true, 0, "srv-exec-123456"},
    {"sixteen_chars_refused", "abcdefghijklmnop", false, ERANGE, nullptr},
    {"sixteen_chars_std_string_refused", "srv-exec-1234567", true, ERANGE, nullptr},
    {"long_name_not_truncated", "brumo_v4l2_stream", true, ERANGE, nullptr},
    {"short", "srv-acceptor", false, 0, "srv-acceptor"},
};

void PrintTo(const name_case& row, std::ostream* out)
{
    *out << '"' << row.thread_name << '"';
}

class SetThreadName : public ::testing::TestWithParam<name_case> {};

// Runs on its own thread so the test program's main thread keeps its name.
TEST_P(SetThreadName, SetsOrKeepsTheName)
{
    const auto& row = GetParam();
    std::string before;
    std::string after;
    // No row expects -1.
    int result = -1;
    std::jthread worker([&] {
        ::pthread_setname_np(::pthread_self(), k_initial_name);
        before = current_thread_name();
        result = row.as_std_string ? gds_helper::set_thread_name(row.thread_name)
                                   : gds_helper::set_thread_name(row.thread_name.c_str());
        after = current_thread_name();
    });
    worker.join();

    // Without the initial name in place, a refused row would prove nothing about keeping it.
    ASSERT_EQ(before, k_initial_name);
    EXPECT_EQ(result, row.result);
    EXPECT_EQ(after, row.name_after != nullptr ? row.name_after : k_initial_name);
}

INSTANTIATE_TEST_SUITE_P(All, SetThreadName, ::testing::ValuesIn(k_name_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SetThreadNameNull, IsRefusedAndKeepsTheName)
{
    std::string after;
    int result = -1;
    std::jthread worker([&] {
        ::pthread_setname_np(::pthread_self(), k_initial_name);
        result = gds_helper::set_thread_name(static_cast<const char*>(nullptr));
        after = current_thread_name();
    });
    worker.join();

    EXPECT_EQ(result, EINVAL);
    EXPECT_EQ(after, k_initial_name);
}

} // namespace
