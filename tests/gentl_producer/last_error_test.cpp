/*
 * Checks the error record that set_last_error writes and get_last_error reads: which failures it
 * keeps, the default texts, the cut of long texts and the answers to bad read arguments. The
 * record belongs to the calling thread, so the case bodies run on threads of their own and start
 * from a clean record. A case stores an error, reads it back and compares code, text and size.
 */
#include "gentl_producer/last_error.h"

#include <array>
#include <atomic>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace {

using namespace GenTL;

// Both codes start at 12345, a value no case expects, so a read that leaves them unwritten cannot
// pass for GC_ERR_SUCCESS.
struct read_error {
    GC_ERROR code = 12345;
    std::string text;
    std::size_t size = 0;
    GC_ERROR result = 12345;
};

read_error read_last_error()
{
    read_error out;
    std::array<char, 512> buffer{};
    // The size goes in as the capacity and comes back as the bytes needed, terminator included:
    // "No Error" gives 9.
    out.size = buffer.size();
    out.result = get_last_error(&out.code, buffer.data(), &out.size).code;
    out.text = buffer.data();
    return out;
}

// Each case runs on a fresh thread, so it starts from an empty record.
template <class F>
void on_fresh_thread(F&& body)
{
    // Joining here keeps the locals that a body captures by reference alive until it has ended.
    std::thread(std::forward<F>(body)).join();
}

TEST(LastError, AFreshThreadReadsNoError)
{
    on_fresh_thread([] {
        const auto read = read_last_error();
        EXPECT_EQ(read.result, GC_ERR_SUCCESS);
        EXPECT_EQ(read.code, GC_ERR_SUCCESS);
        EXPECT_EQ(read.text, "No Error");
        EXPECT_EQ(read.size, 9u);
    });
}

TEST(LastError, StoresCodeAndTextAndAnEmptyTextBecomesTheDefault)
{
    on_fresh_thread([] {
        EXPECT_EQ(set_last_error({GC_ERR_INVALID_HANDLE, "hDevice == nullptr"}), GC_ERR_INVALID_HANDLE);
        auto read = read_last_error();
        EXPECT_EQ(read.code, GC_ERR_INVALID_HANDLE);
        EXPECT_EQ(read.text, "hDevice == nullptr");

        EXPECT_EQ(set_last_error({GC_ERR_NOT_INITIALIZED, {}}), GC_ERR_NOT_INITIALIZED);
        read = read_last_error();
        EXPECT_EQ(read.code, GC_ERR_NOT_INITIALIZED);
        EXPECT_EQ(read.text, "GCInitLib was not called");

        // The default text for this code carries its number.
        EXPECT_EQ(set_last_error({GC_ERR_CUSTOM_ID, {}}), GC_ERR_CUSTOM_ID);
        EXPECT_EQ(read_last_error().text, "Unknown Error ID: -10000");
    });
}

TEST(LastError, ASuccessLeavesTheFailureReadable)
{
    on_fresh_thread([] {
        set_last_error({GC_ERR_TIMEOUT, "late"});
        // An empty Error is a success: its code is returned, but the stored timeout is not
        // overwritten.
        EXPECT_EQ(set_last_error({}), GC_ERR_SUCCESS);
        const auto read = read_last_error();
        EXPECT_EQ(read.code, GC_ERR_TIMEOUT);
        EXPECT_EQ(read.text, "late");
    });
}

struct long_text_case {
    const char* name;
    std::string text;
    std::string stored;
};

const long_text_case k_long_text_cases[] = {
    {"ascii_cut_at_255", std::string(300, 'a'), std::string(255, 'a')},
    {"exactly_255_kept", std::string(255, 'b'), std::string(255, 'b')},
    // 254 ASCII bytes, then a two-byte character across the limit: dropped whole.
    {"two_byte_char_across_limit", std::string(254, 'c') + "\xC3\xA9" + "tail", std::string(254, 'c')},
    // A three-byte character that ends exactly at the limit stays.
    {"three_byte_char_ending_at_limit", std::string(252, 'd') + "\xE2\x82\xAC" + "tail",
     std::string(252, 'd') + "\xE2\x82\xAC"},
    // A four-byte character starting at byte 253 is dropped whole.
    {"four_byte_char_across_limit", std::string(253, 'e') + "\xF0\x9F\x98\x80", std::string(253, 'e')},
};

class LastErrorLongText : public ::testing::TestWithParam<long_text_case> {};

TEST_P(LastErrorLongText, IsCutAtTheLastWholeCharacterWithinTheLimit)
{
    const auto& c = GetParam();
    on_fresh_thread([&] {
        set_last_error({GC_ERR_ERROR, c.text});
        const auto read = read_last_error();
        EXPECT_EQ(read.text, c.stored);
        // The terminator counts: 255 kept bytes report 256, and 254 report 255.
        EXPECT_EQ(read.size, c.stored.size() + 1);
    });
}

INSTANTIATE_TEST_SUITE_P(All, LastErrorLongText, ::testing::ValuesIn(k_long_text_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(LastError, ReadingRefusesNullPointersAndATooSmallBufferWithoutClearing)
{
    on_fresh_thread([] {
        set_last_error({GC_ERR_IO, "disk"});
        std::size_t size = 64;
        std::array<char, 64> buffer{};

        const Error null_code = get_last_error(nullptr, buffer.data(), &size);
        EXPECT_EQ(null_code.code, GC_ERR_INVALID_PARAMETER);
        EXPECT_EQ(null_code.message, "piErrorCode == nullptr");

        GC_ERROR code = 0;
        const Error null_size = get_last_error(&code, buffer.data(), nullptr);
        EXPECT_EQ(null_size.code, GC_ERR_INVALID_PARAMETER);
        EXPECT_EQ(null_size.message, "piSize == nullptr");
        EXPECT_EQ(code, GC_ERR_IO);  // the code is written before the text

        // A null buffer turns the call into a size query: it succeeds even with a capacity of 0
        // and reports 4 characters plus the terminator.
        size = 0;
        ASSERT_EQ(get_last_error(&code, nullptr, &size).code, GC_ERR_SUCCESS);
        EXPECT_EQ(size, 5u);

        // The fill shows that a refused read copies no text; the needed size and the code are
        // still reported.
        buffer.fill('x');
        size = 4;  // one byte too small
        code = 0;
        EXPECT_EQ(get_last_error(&code, buffer.data(), &size).code, GC_ERR_BUFFER_TOO_SMALL);
        EXPECT_EQ(code, GC_ERR_IO);
        EXPECT_EQ(size, 5u);
        EXPECT_EQ(buffer[0], 'x');

        // Neither the refused reads nor the successful query cleared the record or replaced it
        // with a failure of their own.
        const auto read = read_last_error();
        EXPECT_EQ(read.code, GC_ERR_IO);
        EXPECT_EQ(read.text, "disk");
    });
}

TEST(LastError, TwoThreadsNeverSeeEachOthersError)
{
    std::atomic<int> stored{0};
    std::atomic<bool> checked_first{false};
    auto worker = [&](GC_ERROR code, std::string text) {
        // The code and text are copied because the parameters of the outer lambda are gone when
        // the thread runs; the two atomics are shared by reference.
        return [&, code, text] {
            set_last_error({code, text});
            ++stored;
            // Both threads have stored before either reads, so a record shared between them would
            // give at least one the other's code.
            while (stored.load() < 2)
                std::this_thread::yield();
            const auto read = read_last_error();
            EXPECT_EQ(read.code, code);
            EXPECT_EQ(read.text, text);
            checked_first = true;
        };
    };
    std::thread a(worker(GC_ERR_BUSY, "thread a"));
    std::thread b(worker(GC_ERR_ABORT, "thread b"));
    a.join();
    b.join();
    EXPECT_TRUE(checked_first.load());
}

} // namespace
