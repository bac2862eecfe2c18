/*
 * Checks how error codes cross the wire as a value and a category id, and how the RPC category
 * words and classifies its own values. Serializing looks up the id of a code's category,
 * deserializing looks up the category of an id, and either lookup falls back to RPC value 7 when
 * it finds nothing. The registry behind both is shared by the whole process, so tests that depend
 * on what it holds do their work in a child process and report through its result.
 */
#include "ipc_rpc/error_category_registry.h"

#include <array>
#include <ios>
#include <string>

#include <gtest/gtest.h>

#include "ipc_rpc/rpc_error.h"
#include "support/child_process.h"

namespace {

// The standard compares categories by address, so two objects of this class are different
// categories even with equal names. The tests keep them static so that a registered one stays
// alive.
class named_category final : public std::error_category {
public:
    explicit named_category(const char* n) : m_name(n) {}
    const char* name() const noexcept override { return m_name; }
    std::string message(int) const override { return "test"; }

private:
    // Not owned: the text must outlive the category, which the string literals used here do.
    const char* m_name;
};

TEST(RpcErrorCategory, NamesMessagesAndConditions)
{
    const auto& cat = ipc_rpc::get_rpc_error_category();
    EXPECT_STREQ(cat.name(), "RPC Error");
    EXPECT_EQ(cat.message(0), "Success");
    EXPECT_EQ(cat.message(7), "IPC Failed to serialize std::error_code due to unregistered std::error_category");
    EXPECT_EQ(cat.message(40), "A param block > 100 MiB was pushed/requested. DDOS?");
    EXPECT_EQ(cat.message(8), "unknown");
    EXPECT_EQ(cat.message(44), "unknown");

    // Comparing an error_code with an errc goes through the category's mapping to generic
    // conditions, so these lines test that mapping and not the raw numbers.
    EXPECT_EQ(ipc_rpc::make_error_code(42), std::errc::connection_aborted);
    EXPECT_EQ(ipc_rpc::make_error_code(30), std::errc::io_error);
    EXPECT_EQ(ipc_rpc::make_error_code(43), std::errc::not_enough_memory);
    EXPECT_EQ(ipc_rpc::make_error_code(5), std::errc::invalid_argument);
    EXPECT_FALSE(cat.default_error_condition(0));

    // An undefined value maps to itself in the RPC category, never to a generic errno.
    const auto undefined = cat.default_error_condition(44);
    EXPECT_EQ(&undefined.category(), &cat);
    EXPECT_EQ(undefined.value(), 44);
}

TEST(RpcStatus, CarriesOneRpcValue)
{
    const ipc_rpc::status s{20};
    EXPECT_FALSE(s.ok());
    EXPECT_EQ(s.code(), ipc_rpc::make_error_code(ipc_rpc::rpc_error::bad_parameter));
    EXPECT_TRUE(ipc_rpc::status{}.ok());
}

TEST(ErrorCategoryRegistry, PrefilledIdsRoundTrip)
{
    struct row { std::error_code ec; std::uint64_t id; };
    const std::array<row, 4> rows{{
        {ipc_rpc::make_error_code(42), 0},
        {std::error_code(2, std::system_category()), 1},
        {std::error_code(13, std::generic_category()), 2},
        {make_error_code(std::io_errc::stream), 3},
    }};
    // Equality of error codes needs both the value and the category to match, so a system code
    // that came back as generic would fail even with its number intact.
    for (const auto& r : rows) {
        const auto [value, id] = ipc_rpc::serialize_error_code(r.ec);
        EXPECT_EQ(value, r.ec.value());
        EXPECT_EQ(id, r.id) << r.ec.category().name();
        EXPECT_EQ(ipc_rpc::deserialize_error_code(id, static_cast<std::int32_t>(value)), r.ec);
    }
}

TEST(ErrorCategoryRegistry, UnknownCategoryAndIdBecomeRpcSeven)
{
    static const named_category never_registered("never registered");
    const auto [value, id] = ipc_rpc::serialize_error_code({3, never_registered});
    // The original 3 is lost here: the pair sent is 7 with id 0, the RPC category's own id, so the
    // receiver can always decode it.
    EXPECT_EQ(value, 7);
    EXPECT_EQ(id, 0u);
    EXPECT_EQ(ipc_rpc::deserialize_error_code(999, 3), ipc_rpc::make_error_code(7));
}

TEST(ErrorCategoryRegistry, NegativeValuesAreSignExtendedAndReadBack)
{
    static const named_category driver("driver stand-in");
    ipc_rpc::register_error_category(driver, 900);
    const auto [value, id] = ipc_rpc::serialize_error_code({-5, driver});
    EXPECT_EQ(value, -5);
    // Widening must copy the sign bit: zero extension would give 0x00000000FFFFFFFB, which is
    // 4294967291 and not -5. The cast to 32 bits below drops the upper half and leaves -5 again.
    EXPECT_EQ(static_cast<std::uint64_t>(value), 0xFFFFFFFFFFFFFFFBull);
    EXPECT_EQ(id, 900u);
    EXPECT_EQ(ipc_rpc::deserialize_error_code(id, static_cast<std::int32_t>(value)), std::error_code(-5, driver));
}

// The registry is process-wide and keeps what it was given: in a child, so
// that the test finds the id unknown however often it runs.
TEST(ErrorCategoryRegistry, IdIsUnknownUntilItsCategoryIsRegistered)
{
    test_support::child_process child([] {
        static const named_category late("late");
        // Result 1 means the id was known too early, 2 that registering it did not take effect.
        if (ipc_rpc::deserialize_error_code(901, 4) != ipc_rpc::make_error_code(7))
            return 1;
        ipc_rpc::register_error_category(late, 901);
        return ipc_rpc::deserialize_error_code(901, 4) == std::error_code(4, late) ? 0 : 2;
    });
    EXPECT_EQ(child.wait(), 0);
}

// The registry is process-wide: tests that fill it run in a child process.
TEST(ErrorCategoryRegistry, RepeatsAreIgnoredAndTheSeventeenthRegistrationIsLost)
{
    test_support::child_process child([] {
        // Categories cannot be copied, so each element is built in place from its initializer.
        static const std::array<named_category, 17> cats{
            named_category("c0"), named_category("c1"), named_category("c2"), named_category("c3"),
            named_category("c4"), named_category("c5"), named_category("c6"), named_category("c7"),
            named_category("c8"), named_category("c9"), named_category("c10"), named_category("c11"),
            named_category("c12"), named_category("c13"), named_category("c14"), named_category("c15"),
            named_category("c16")};
        auto& registry = ipc_rpc::error_category_registry::instance();
        // Repeats of a present category or id must not take slots.
        const auto before = registry.used_slots();
        for (int i = 0; i < 20; ++i)
            ipc_rpc::register_error_category(cats[0], 100);
        ipc_rpc::register_error_category(cats[1], 100);
        // The 21 calls above may add one slot in total. Counting from `before` keeps the check
        // independent of what the registry already held.
        if (registry.used_slots() != before + 1)
            return 1;
        // The first registration of an id wins: 100 still means cats[0], and cats[1] stays
        // unregistered, so it serializes as 7.
        if (ipc_rpc::deserialize_error_code(100, 1).category() != cats[0])
            return 2;
        if (ipc_rpc::serialize_error_code({1, cats[1]}).first != 7)
            return 3;
        // Fill the table: the sixteenth slot still takes a registration, the next one is lost.
        std::size_t next = 2;
        while (registry.used_slots() < ipc_rpc::error_category_registry::k_slot_count)
            ipc_rpc::register_error_category(cats[next], 100 + next), ++next;
        // `next` now stands one past the last category stored: had the loop ended with `next` at
        // 13, the last one would be cats[12] under id 112.
        const auto last_id = 100 + next - 1;
        if (ipc_rpc::deserialize_error_code(last_id, 1).category() != cats[next - 1])
            return 4;
        // With the table full this call has no effect, and its id reads back like one never
        // registered.
        ipc_rpc::register_error_category(cats[next], 100 + next);
        if (ipc_rpc::deserialize_error_code(100 + next, 1) != ipc_rpc::make_error_code(7))
            return 5;
        return 0;
    });
    EXPECT_EQ(child.wait(), 0);
}

} // namespace
