/*
 * Tests three stores that answer typed reads by key: one held in memory, one over the process
 * environment and one that asks other stores in turn. The helpers at the top read through the
 * interface the stores share, so the same kinds can be tried on a map and on a chain. A refused
 * read is checked on two points, the invalid_argument code and an output left as it was, which is
 * why reads start from a sentinel. The environment tests share one variable of the real process,
 * so each must leave it unset.
 */
#include <array>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gds_helper/property_store_chain.h"
#include "gds_helper/property_store_env.h"
#include "gds_helper/property_store_map.h"

namespace {

using gds_helper::property_store_chain;
using gds_helper::property_store_env;
using gds_helper::property_store_map;
using gds_helper::property_store_ro;

// Two error_code objects are equal only if value and category both match, so EINVAL in the system
// category would not equal this generic-category code.
const std::error_code k_einval = std::make_error_code(std::errc::invalid_argument);

// Success is the empty code, whatever category a store reports it in.
std::error_code store_code_of(std::errc e)
{
    // make_error_code(std::errc{}) would give value 0 in the generic category, which is unequal to
    // a default error_code, whose category is the system one; hence the separate branch for
    // success.
    return e == std::errc{} ? std::error_code{} : std::make_error_code(e);
}

// One enumerator for each typed getter. A new kind needs a case in kind_name, set_five and
// read_as, and a place in the loops that list the kinds by hand.
enum class store_kind { text, integer, real };

const char* kind_name(store_kind k)
{
    switch (k) {
    case store_kind::text: return "text";
    case store_kind::integer: return "integer";
    case store_kind::real: return "real";
    }
    return "?";
}

// Stores the same number in whichever kind is asked for, so a map that converted between kinds,
// say the text "5" to the integer 5, would answer a mismatched read and be caught.
void set_five(property_store_map& store, std::string_view key, store_kind k)
{
    switch (k) {
    case store_kind::text: store.set_string(key, "5"); break;
    case store_kind::integer: store.set_int64(key, 5); break;
    case store_kind::real: store.set_double(key, 5.0); break;
    }
}

// Reads key as kind k into a sentinel; returns the code and whether the
// sentinel was left untouched.
std::pair<std::error_code, bool> read_as(const property_store_ro& store, std::string_view key, store_kind k)
{
    // The sentinels differ from what set_five stores, so a successful read of 5 turns the flag
    // false. -77.5 has an exact binary form, which makes comparing the double with == reliable.
    switch (k) {
    case store_kind::text: {
        std::string out = "sentinel";
        const auto ec = store.get_string(key, out);
        return {ec, out == "sentinel"};
    }
    case store_kind::integer: {
        std::int64_t out = -77;
        const auto ec = store.get_int64(key, out);
        return {ec, out == -77};
    }
    case store_kind::real: {
        double out = -77.5;
        const auto ec = store.get_double(key, out);
        return {ec, out == -77.5};
    }
    }
    return {};
}

TEST(PropertyStoreMap, ReadsOnlyTheKindThatWasSet)
{
    for (const store_kind stored : {store_kind::text, store_kind::integer, store_kind::real}) {
        for (const store_kind read : {store_kind::text, store_kind::integer, store_kind::real}) {
            SCOPED_TRACE(std::string("stored ") + kind_name(stored) + ", read as " + kind_name(read));
            // A fresh map for each of the nine pairs keeps an earlier set from answering a later
            // read; only the three pairs of equal kind may succeed.
            property_store_map store;
            set_five(store, "k", stored);
            const auto [ec, untouched] = read_as(store, "k", read);
            if (stored == read) {
                EXPECT_FALSE(ec);
                EXPECT_FALSE(untouched);
            } else {
                EXPECT_EQ(ec, k_einval);
                EXPECT_TRUE(untouched);     // output written only on success
            }
        }
    }
    property_store_map store;
    // An absent key gives the same code as a key of another kind, so the code alone does not tell
    // the two apart.
    EXPECT_EQ(read_as(store, "absent", store_kind::integer), std::make_pair(k_einval, true));
}

TEST(PropertyStoreMap, SetReplacesValueAndKind)
{
    property_store_map store;
    store.set_int64("k", 5);
    store.set_string("k", "text");
    // The second set replaces the entry as a whole: no integer 5 stays behind beside the string.
    EXPECT_EQ(store.read_int64("k").error(), k_einval);
    EXPECT_EQ(store.read_string("k").value(), "text");
    // Keys are plain bytes: an embedded NUL makes a different key.
    store.set_int64(std::string_view("k\0x", 3), 9);
    // The explicit length 3 matters: a view built from the literal alone would end at the NUL and
    // name "k" again.
    EXPECT_EQ(store.read_int64(std::string_view("k\0x", 3)).value(), 9);
    EXPECT_EQ(store.read_string("k").value(), "text");
}

TEST(PropertyStoreMap, EraseRemovesOnlyPresentKeys)
{
    property_store_map store;
    EXPECT_EQ(store.erase("k"), k_einval);
    store.set_double("k", 1.5);
    // erase returns an error code, so false means the entry was removed; the same call on a
    // missing key, before and after, is an error.
    EXPECT_FALSE(store.erase("k"));
    EXPECT_FALSE(store.has_key("k"));
    EXPECT_EQ(store.erase("k"), k_einval);
}

TEST(PropertyStoreMap, ChildIsCreatedOnceAndOutlivesItsEntry)
{
    property_store_map store;
    auto child = store.get_or_create_child("c");
    ASSERT_TRUE(child);
    EXPECT_TRUE(store.has_key("c"));
    // A child entry answers value reads too: as text it is empty here, and the merge test reads
    // one as the integer 0.
    EXPECT_EQ(store.read_string("c").value(), "");
    EXPECT_EQ(store.get_or_create_child("c"), child);
    EXPECT_EQ(store.get_child("c"), child);
    child->set_int64("inner", 3);

    // A set drops the child from the map; the holder keeps a working store.
    store.set_int64("c", 1);
    EXPECT_FALSE(store.get_child("c"));
    EXPECT_EQ(child->read_int64("inner").value(), 3);
    child->set_int64("inner", 4);
    EXPECT_EQ(child->read_int64("inner").value(), 4);

    // An entry holding a plain value is not turned into a child.
    EXPECT_FALSE(store.get_or_create_child("c"));
    // The refused call must leave the plain value in place.
    EXPECT_EQ(store.read_int64("c").value(), 1);
    // get_child only looks up: a missing key gives null, where get_or_create_child would make an
    // entry.
    EXPECT_FALSE(store.get_child("absent"));
}

TEST(PropertyStoreMap, MergeCopiesChildrenOneLevelDeep)
{
    property_store_map source;
    source.set_string("text", "a");
    auto child = source.get_or_create_child("child");
    child->set_int64("x", 1);
    auto grandchild = child->get_or_create_child("grand");

    property_store_map target;
    target.set_int64("text", 9);
    target.set_int64("kept", 2);
    // The source wins where both maps hold a key: "text" changes from the integer 9 to the string
    // "a". "kept" is not in the source and keeps its 2.
    target.merge_from(source);

    EXPECT_EQ(target.read_string("text").value(), "a");
    EXPECT_EQ(target.read_int64("kept").value(), 2);
    EXPECT_EQ(target.read_int64("child").value(), 0);
    // The cast is unchecked and holds only while a map's children are maps themselves. The call
    // finds the merged entry instead of making a new one, as the shared grandchild below shows.
    auto copied = std::static_pointer_cast<property_store_map>(target.get_or_create_child("child"));
    ASSERT_TRUE(copied);
    EXPECT_NE(copied, child);
    copied->set_int64("x", 5);
    EXPECT_EQ(child->read_int64("x").value(), 1);   // the child itself is a copy
    EXPECT_EQ(copied->get_child("grand"), grandchild);  // its children are shared
}

// One row of the integer table. An err of {} means the read must succeed and give int_value; with
// an error set, int_value is not looked at, since the output is then compared with the sentinel.
struct env_case {
    const char* name;
    std::optional<const char*> text;    // nothing: variable unset
    std::errc err;
    std::int64_t int_value;
};

// A minus sign is accepted, a plus or a leading blank is not, and parsing stops at the first
// character that does not fit, so "3.9" gives 3. Out-of-range numbers must come back as
// invalid_argument, although from_chars itself reports result_out_of_range. 18446744073709551616
// is 2^64, which unchecked 64-bit arithmetic would wrap to 0.
const env_case k_env_int_cases[] = {
    {"unset", std::nullopt, std::errc::invalid_argument, 0},
    {"empty", "", std::errc::invalid_argument, 0},
    {"lone_minus", "-", std::errc::invalid_argument, 0},
    {"leading_blank", " 1", std::errc::invalid_argument, 0},
    {"leading_plus", "+1", std::errc::invalid_argument, 0},
    {"trailing_text_ignored", "12abc", {}, 12},
    {"leading_zeros", "007", {}, 7},
    {"negative", "-42", {}, -42},
    {"int64_max", "9223372036854775807", {}, std::numeric_limits<std::int64_t>::max()},
    {"one_past_int64_max", "9223372036854775808", std::errc::invalid_argument, 0},
    {"int64_min", "-9223372036854775808", {}, std::numeric_limits<std::int64_t>::min()},
    {"one_below_int64_min", "-9223372036854775809", std::errc::invalid_argument, 0},
    {"uint64_overflow", "18446744073709551616", std::errc::invalid_argument, 0},
    {"decimal_point_stops", "3.9", {}, 3},
};

// Failing rows print their name, not their bytes.
void PrintTo(const env_case& row, std::ostream* os)
{
    *os << row.name;
}

constexpr const char* k_env_var = "BRUMO_TEST_PROPERTY_STORE_ENV";

class EnvStoreTest : public ::testing::TestWithParam<env_case> {
protected:
    // Runs after failed expectations as well, so a failing row does not leave its text to the next
    // test.
    void TearDown() override { ::unsetenv(k_env_var); }
    static void set(std::optional<const char*> text)
    {
        // Tests the optional, not the text: an optional holding "" sets the variable to an empty
        // value, which is a different case from unset.
        if (text)
            ::setenv(k_env_var, *text, 1);
        else
            ::unsetenv(k_env_var);
    }
};

TEST_P(EnvStoreTest, ParsesIntegersLikeFromChars)
{
    const auto& row = GetParam();
    set(row.text);
    std::int64_t out = -77;
    EXPECT_EQ(property_store_env().get_int64(k_env_var, out), store_code_of(row.err));
    // For a row such as one_past_int64_max the output must still be -77; a store that clamped or
    // wrapped the number would leave something else there.
    EXPECT_EQ(out, row.err == std::errc{} ? row.int_value : -77);
}

// The row names become part of the test names, so they must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(All, EnvStoreTest, ::testing::ValuesIn(k_env_int_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(EnvStoreDouble, ParsesGeneralFormatAndIgnoresTrailingText)
{
    struct row { const char* name; const char* text; std::errc err; double value; };
    // Exponents count here: "-2.5e3" gives -2500. The expected values all have exact binary forms,
    // so EXPECT_EQ on doubles is sound. "1e999" is beyond the range of double and must be refused,
    // not read as infinity.
    const row rows[] = {
        {"trailing_text_ignored", "1.5x", {}, 1.5},
        {"leading_text", "x1.5", std::errc::invalid_argument, 0},
        {"scientific", "-2.5e3", {}, -2500.0},
        {"integer_text", "7", {}, 7.0},
        {"leading_plus", "+1.5", std::errc::invalid_argument, 0},
        {"leading_blank", " 1.5", std::errc::invalid_argument, 0},
        {"empty", "", std::errc::invalid_argument, 0},
        {"overflow", "1e999", std::errc::invalid_argument, 0},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        ::setenv(k_env_var, r.text, 1);
        double out = -77.5;
        EXPECT_EQ(property_store_env().get_double(k_env_var, out), store_code_of(r.err));
        EXPECT_EQ(out, r.err == std::errc{} ? r.value : -77.5);
    }
    ::unsetenv(k_env_var);
}

TEST(EnvStoreText, SetButEmptyIsAKeyWithoutNumber)
{
    // Made once, before the variable changes, so the checks below also need the store to look at
    // the environment on each call and not at a copy taken here.
    property_store_env env;
    ::unsetenv(k_env_var);
    EXPECT_FALSE(env.has_key(k_env_var));
    EXPECT_EQ(env.read_string(k_env_var).error(), k_einval);

    ::setenv(k_env_var, "", 1);
    EXPECT_TRUE(env.has_key(k_env_var));
    EXPECT_EQ(env.read_string(k_env_var).value(), "");
    EXPECT_EQ(env.read_int64(k_env_var).error(), k_einval);
    EXPECT_FALSE(env.get_child(k_env_var));

    // getenv would match "NAME=x" against NAME's value "x=7" and answer "7";
    // a key names exactly one variable or none.
    ::setenv(k_env_var, "x=7", 1);
    const std::string with_equals = std::string(k_env_var) + "=x";
    EXPECT_FALSE(env.has_key(with_equals));
    EXPECT_EQ(env.read_string(with_equals).error(), k_einval);
    // A lookup by C string would stop at the NUL and find the real variable; the key's full length
    // has to count.
    EXPECT_FALSE(env.has_key(std::string(k_env_var) + std::string(1, '\0')));
    ::unsetenv(k_env_var);
}

// Answers get_int64 for one key; records its destruction.
class tracked_store final : public property_store_ro {
public:
    // The flag is borrowed and must outlive the store, because the destructor writes through it.
    tracked_store(std::string key, std::int64_t value, bool* destroyed) : m_key(std::move(key)), m_value(value), m_destroyed(destroyed) {}
    ~tracked_store() override { *m_destroyed = true; }
    std::error_code get_string(std::string_view, std::string&) const override { return k_einval; }
    std::error_code get_int64(std::string_view key, std::int64_t& out) const override
    {
        // A miss returns before out is written, the same rule the map and environment stores are
        // held to.
        if (key != m_key)
            return k_einval;
        out = m_value;
        return {};
    }
    std::error_code get_double(std::string_view, double&) const override { return k_einval; }
    std::shared_ptr<property_store_ro> get_child(std::string_view) const override { return {}; }
    bool has_key(std::string_view key) const override { return key == m_key; }

private:
    std::string m_key;
    std::int64_t m_value;
    bool* m_destroyed;
};

TEST(PropertyStoreChain, EmptyChainAnswersNothing)
{
    property_store_chain chain;
    // A null store, borrowed here and owned on the next line, must be passed over: the reads below
    // have to fail cleanly instead of calling through it.
    chain.add_store(static_cast<property_store_ro*>(nullptr));
    chain.add_store(std::unique_ptr<property_store_ro>());
    for (const store_kind k : {store_kind::text, store_kind::integer, store_kind::real})
        EXPECT_EQ(read_as(chain, "k", k), std::make_pair(k_einval, true)) << kind_name(k);
    EXPECT_FALSE(chain.has_key("k"));
    EXPECT_FALSE(chain.get_child("k"));
    EXPECT_EQ(chain.read_int64("k").error(), k_einval);
}

TEST(PropertyStoreChain, FirstStoreWhoseReadSucceedsAnswers)
{
    // The key "k" differs in kind or value in each map, so the answer shows who gave it: 6 for an
    // integer read would mean that third was asked before second.
    property_store_map first, second, third;
    first.set_string("k", "text");
    second.set_int64("k", 5);
    third.set_int64("k", 6);
    second.set_double("only_second", 2.5);
    auto child = third.get_or_create_child("c");

    property_store_chain chain;
    // Adding by address only lends the map, and the order of adding is the order of asking.
    chain.add_store(&first);
    chain.add_store(&second);
    chain.add_store(&third);

    EXPECT_EQ(chain.read_string("k").value(), "text");
    EXPECT_EQ(chain.read_int64("k").value(), 5);        // first holds another kind: passed over
    // No map holds "k" as a double, so the search runs through all three and the sentinel must
    // survive each refusal.
    EXPECT_EQ(read_as(chain, "k", store_kind::real), std::make_pair(k_einval, true));
    EXPECT_TRUE(chain.has_key("only_second"));
    EXPECT_EQ(chain.read_double("only_second").value(), 2.5);
    EXPECT_EQ(chain.get_child("c"), child);

    // A chain inside a chain is asked at its position, in its own order.
    property_store_chain outer;
    property_store_map front;
    front.set_double("k", 9.5);
    outer.add_store(&front);
    outer.add_store(&chain);
    EXPECT_EQ(outer.read_double("k").value(), 9.5);
    // front holds "k" only as a double, so the integer read goes on into the inner chain, which
    // passes over first and gets 5 from second.
    EXPECT_EQ(outer.read_int64("k").value(), 5);
}

TEST(PropertyStoreChain, OwnsOnlyTheStoresHandedOver)
{
    // Declared before borrowed, whose destructor sets its flag when the test returns; in the other
    // order it would write to a dead variable.
    bool owned_gone = false, vector_gone = false, borrowed_gone = false;
    tracked_store borrowed("b", 3, &borrowed_gone);
    {
        std::vector<std::unique_ptr<property_store_ro>> stores;
        stores.push_back(std::make_unique<tracked_store>("v", 1, &vector_gone));
        // The null sits between stores that do answer: the reads of "o" and "b" have to get past
        // it.
        stores.push_back(nullptr);
        property_store_chain chain(std::move(stores));
        chain.add_store(std::make_unique<tracked_store>("o", 2, &owned_gone));
        chain.add_store(&borrowed);
        EXPECT_EQ(chain.read_int64("v").value(), 1);
        EXPECT_EQ(chain.read_int64("o").value(), 2);
        EXPECT_EQ(chain.read_int64("b").value(), 3);
    }
    // The chain died with the block above, and must have taken along both the store from the
    // vector and the one added later.
    EXPECT_TRUE(vector_gone);
    EXPECT_TRUE(owned_gone);
    EXPECT_FALSE(borrowed_gone);
}

} // namespace
