/*
 * Checks how category and enumeration records are edited, what state a fresh node record starts
 * in, how the make_ builders carry a description into a node, how names are sanitised, and how the
 * hash and local URL are formed. Most expectations turn on the difference between a field that was
 * never set, one that holds a number and one that holds a link. The hash is first checked alone
 * against fixed vectors, then as a part of the URL, so a failure in both tests points to the hash
 * and a failure in the second alone to the formatting.
 */
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "genicam_generator/local_url.h"
#include "genicam_generator/node_builders.h"
#include "genicam_generator/node_name.h"
#include "genicam_generator/node_records.h"

namespace {

using namespace genicam_gen;
using names = std::vector<std::string>;

TEST(CategoryEdit, AddFeatureKeepsOneCopyOfEachName)
{
    Category category("Root");
    category.add_feature("A");
    category.add_feature("B");
    category.add_feature("A");
    category.add_feature("a");   // case-sensitive
    EXPECT_EQ(category.pFeature, (names{"A", "B", "a"}));
}

TEST(CategoryEdit, InsertFeaturesGoesInFrontOfTheNamedMemberOrAtTheEnd)
{
    Category category("Root");
    category.pFeature = {"A", "B", "C"};
    // The new names land directly before B and push it back, so A, B, C becomes A, X, A, B, C. A
    // position name that is not in the list is no error: the names then go to the end.
    category.insert_features("B", {"X", "A"});
    EXPECT_EQ(category.pFeature, (names{"A", "X", "A", "B", "C"}));   // no duplicate check
    category.insert_features("Missing", {"Y", "Z"});
    EXPECT_EQ(category.pFeature, (names{"A", "X", "A", "B", "C", "Y", "Z"}));
}

TEST(EnumerationEdit, RetainKeepsTheEntriesOwnOrder)
{
    Enumeration enumeration("E");
    enumeration.add_entry("One", "1", 1);
    enumeration.add_entry("Two", "2", 2);
    enumeration.add_entry("Three", "3", 3);
    // The argument acts as a set of names to keep. Three is asked for before One, yet One stays
    // first, and Absent creates nothing.
    enumeration.retain_entries({"Three", "One", "Absent"});
    ASSERT_EQ(enumeration.entries.size(), 2u);
    EXPECT_EQ(enumeration.entries[0].Name, "One");
    EXPECT_EQ(enumeration.entries[1].Name, "Three");
    // An empty list means keep nothing, not leave everything as it is.
    enumeration.retain_entries({});
    EXPECT_TRUE(enumeration.entries.empty());
}

TEST(EnumerationEdit, AddEntryFillsOnlyNameDisplayNameAndValueAndCopiesAreDeep)
{
    Enumeration original("E");
    // All reads through this reference come before the next add_entry, so the test does not depend
    // on it surviving the growth of entries.
    auto& entry = original.add_entry("One", "First", -4);
    EXPECT_EQ(entry.DisplayName, "First");
    EXPECT_EQ(entry.Value, -4);
    EXPECT_FALSE(entry.NumericValue);
    EXPECT_TRUE(entry.Symbolic.empty());
    original.add_entry("Two", "", 2);
    original.add_entry("Two", "", 3);   // no duplicate check
    ASSERT_EQ(original.entries.size(), 3u);

    // The three edits below cover a changed field, a grown nested list and a removed entry. None
    // may show up in the original, which would happen if the copy shared its entries.
    Enumeration copy = original;
    copy.entries[0].DisplayName = "Changed";
    copy.entries[0].pInvalidator.push_back("X");
    copy.entries.pop_back();
    EXPECT_EQ(original.entries.size(), 3u);
    EXPECT_EQ(original.entries[0].DisplayName, "First");
    EXPECT_TRUE(original.entries[0].pInvalidator.empty());
    EXPECT_EQ(node_name(node_variant(copy)), "E");
}

TEST(NodeRecords, DefaultsLinksAndKindNumbers)
{
    // The state alone tells a link from a value. A link with an empty name is still a link, and
    // its unused value member reads as 0.
    value_or_link<std::int64_t> empty_link(make_link_elem(""));
    EXPECT_EQ(empty_link.state, value_state::link);
    EXPECT_TRUE(empty_link.link.Name.empty());
    EXPECT_EQ(empty_link.value, 0);

    // Command starts with real numbers, 0 for Value and 1 for CommandValue, while an Integer
    // starts with no value at all. Code that tests for state none therefore treats the two kinds
    // differently.
    Command command;
    EXPECT_TRUE(command.Value.is_value());
    EXPECT_EQ(command.Value.value, 0);
    EXPECT_EQ(command.CommandValue.value, 1);
    EXPECT_EQ(Integer().Value.state, value_state::none);
    EXPECT_TRUE(std::holds_alternative<single_bit>(MaskedIntReg().Bits));

    // The two enums agree on Logarithmic but not on PureNumber, which is 3 for integers and 2 for
    // floats, so a number from one must not be cast to the other.
    EXPECT_EQ(static_cast<int>(int_representation::Logarithmic), 1);
    EXPECT_EQ(static_cast<int>(float_representation::Logarithmic), 1);
    EXPECT_EQ(static_cast<int>(int_representation::PureNumber), 3);
    EXPECT_EQ(static_cast<int>(float_representation::PureNumber), 2);

    // These numbers are positions in the list of node kinds, so inserting or reordering a kind
    // shifts them. EnumEntry and Group have no number because they are not node kinds, and the
    // lookup returns empty for them.
    EXPECT_EQ(kind_index_v<Port>, 0u);
    EXPECT_EQ(kind_index_v<Enumeration>, 11u);
    EXPECT_EQ(kind_index_v<SwissKnife>, 16u);
    EXPECT_EQ(kind_element_name(4), "MaskedIntReg");
    EXPECT_EQ(kind_index_of("IntSwissKnife"), 15u);
    EXPECT_FALSE(kind_index_of("EnumEntry"));
    EXPECT_FALSE(kind_index_of("Group"));
    EXPECT_EQ(make_link_elem(Float("Gain")).Name, "Gain");

    // set_length only fills a length that is still unset. The first call stores 4 and the second
    // leaves it at 4; below, a link counts as set too and is not replaced by 8.
    IntReg reg("R");
    reg.set_length(4);
    reg.set_length(8);   // already a number
    EXPECT_EQ(reg.Length.value, 4u);
    Register linked("L");
    linked.Length = make_link_elem("Len");
    linked.set_length(8);
    EXPECT_TRUE(linked.Length.is_link());
}

TEST(NodeBuilders, RegisterDescriptionPlacesAddressLengthAndSign)
{
    // One description is filled in step by step and passed to several builders. The later check
    // that pPort is still Device shows that an earlier call did not empty it.
    register_description desc;
    desc.ToolTip = "tip";
    desc.Sign = sign::Unsigned;
    desc.AccessMode = access_mode::WO;
    desc.pPort = "Device";
    const auto unplaced = make_int_reg("R", desc);
    EXPECT_TRUE(unplaced.Address.empty());
    EXPECT_EQ(unplaced.Length.state, value_state::none);
    EXPECT_EQ(unplaced.Sign, sign::Unsigned);
    EXPECT_EQ(unplaced.AccessMode, access_mode::WO);
    EXPECT_EQ(unplaced.ToolTip, "tip");

    // Address 0 is a set address and must give the list {0}. Only a description without an address
    // gives an empty list, as with the first register above.
    desc.Address = 0;
    desc.Length = 4;
    const auto placed = make_float_reg("F", desc);
    EXPECT_EQ(placed.Address, (std::vector<std::int64_t>{0}));
    EXPECT_TRUE(placed.Length.is_value());
    EXPECT_EQ(placed.Length.value, 4u);
    EXPECT_EQ(placed.pPort, "Device");
    const auto raw = make_register("G", desc);
    EXPECT_EQ(raw.Address, (std::vector<std::int64_t>{0}));
}

TEST(NodeBuilders, DescriptionFieldsMoveIntoTheNode)
{
    // Fields left out of a description must stay unset in the node instead of turning into 0 or a
    // default representation.
    integer_description empty;
    const auto bare = make_integer("I", empty);
    EXPECT_EQ(bare.Value.state, value_state::none);
    EXPECT_EQ(bare.Min.state, value_state::none);
    EXPECT_FALSE(bare.Representation);

    integer_description desc;
    desc.DisplayName = "Width";
    desc.Visibility = visibility::Expert;
    desc.pIsAvailable = "Avail";
    // Value takes a link and Min a plain number, so both forms have to pass through the builder
    // unchanged.
    desc.Value = make_link_elem("WidthReg");
    desc.Min = std::int64_t{1};
    desc.Unit = "px";
    desc.pSelected = {"OffsetX"};
    const auto integer = make_integer("Width", desc);
    EXPECT_EQ(integer.Name, "Width");
    EXPECT_EQ(integer.DisplayName, "Width");
    EXPECT_EQ(integer.Visibility, visibility::Expert);
    EXPECT_EQ(integer.pIsAvailable, "Avail");
    EXPECT_EQ(integer.Value.link.Name, "WidthReg");
    EXPECT_EQ(integer.Min.value, 1);
    EXPECT_EQ(integer.pSelected, (names{"OffsetX"}));
    EXPECT_TRUE(integer.pValueCopyBefore.empty());

    float_description float_desc;
    float_desc.DisplayNotation = display_notation::Fixed;
    float_desc.Max = 2.5;
    const auto floating = make_float("Gain", float_desc);
    EXPECT_EQ(floating.DisplayNotation, display_notation::Fixed);
    EXPECT_EQ(floating.Max.value, 2.5);

    boolean_description bool_desc;
    bool_desc.Value = true;
    bool_desc.pSelected = {"X"};
    const auto flag = make_boolean("B", bool_desc);
    EXPECT_TRUE(flag.Value.value);
    // OnValue stays unset even though Value is true, because the builder does not derive one from
    // the other.
    EXPECT_FALSE(flag.OnValue);
    EXPECT_EQ(flag.pSelected, (names{"X"}));

    category_description cat_desc;
    cat_desc.pFeature = {"Gain"};
    EXPECT_EQ(make_category("Root", cat_desc).pFeature, (names{"Gain"}));
}

struct name_case {
    const char* input;
    const char* output;
};

// Each byte other than an ASCII letter, digit or underscore becomes an underscore, and a z goes in
// front when the input does not start with a letter. So "3D Camera" gives "z3D_Camera" and "_x"
// gives "z_x", while an empty name stays empty and gets no z.
TEST(NodeName, SanitisesBytewise)
{
    // The literal with the UTF-8 bytes is split before its final e because a hex escape takes in
    // every hex digit that follows, and e would be read as part of the escape.
    const name_case cases[] = {
        {"", ""},
        {"3D Camera", "z3D_Camera"},
        {"_x", "z_x"},
        {"Cam-1", "Cam_1"},
        {"Good_Name9", "Good_Name9"},
        {"Gr\xc3\xbc\xc3\x9f" "e", "Gr____e"},   // two UTF-8 characters, four bytes
        {"\xc3\xa4", "z__"},
        {" ", "z_"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(to_genicam_node_name(c.input), c.output) << c.input;
}

struct hash_case {
    const char* text;
    std::uint64_t hash;
};

// Computed with a separate implementation of the published algorithm,
// seed 0xc70f6907; lengths 1 to 7 cover every tail size.
const hash_case k_hash_cases[] = {
    {"", 0x553e93901e462a6eULL},
    {"G", 0x06985f7b37e4be26ULL},
    {"Ge", 0xda109dfc4f817efaULL},
    {"Gen", 0x7605f9b8d7877bd2ULL},
    {"GenI", 0xe276b6883ecef28fULL},
    {"GenIC", 0x0336066102137822ULL},
    {"GenICa", 0x61d365527f1796e7ULL},
    {"GenICam", 0x3cabcbfd75c8a1a6ULL},
    {"GenICam-", 0x0b11362d27c5df06ULL},
    {"GenICam-d", 0x53a9ab8aaf994b4cULL},
    {"GenICam-documen", 0x58af6e1dc975e36eULL},
    {"GenICam-document", 0x1b6e9df94c6a6edfULL},
    {"GenICam-document-", 0x0f31c3c2f0570ba8ULL},
    {"GenICam-document-text!", 0x50b70961584bd651ULL},
};

// The 8 and 16 byte texts end on a full block and leave no tail. Those of 9, 15, 17 and 22 bytes
// combine full blocks with tails of 1, 7, 1 and 6 bytes.
TEST(LocalUrl, MurmurHash64AMatchesReferenceVectors)
{
    for (const auto& c : k_hash_cases) {
        // The view measures the text up to its terminating zero, so the zero is not hashed and a
        // text in the table cannot contain one.
        const std::string_view text = c.text;
        EXPECT_EQ(murmur_hash64a(std::as_bytes(std::span(text.data(), text.size())), 0xc70f6907), c.hash) << c.text;
    }
    // Another seed is used here, so a function that ignored its seed argument could not pass both
    // checks.
    const std::string_view hello = "hello";
    EXPECT_EQ(murmur_hash64a(std::as_bytes(std::span(hello.data(), hello.size())), 0), 0x1e68d17c457bf117ULL);
}

TEST(LocalUrl, FormatsFileHashAddressAndLengthInUpperCaseHex)
{
    const std::string text = "<?xml version=\"1.0\"?>\n<RegisterDescription>";
    // Pins the length the URL must show: 43 is 2B in hex.
    ASSERT_EQ(text.size(), 43u);
    EXPECT_EQ(make_local_url("Dev", 0x100, text), "local:Dev_8DF110B21FF27E8E.xml;100;2B?SchemaVersion=1.1.0");
    // The empty text gives length 0 and the same hash as the first row of the table above, which
    // ties the URL to that seed. The address has its top bit set and must print as F0000000,
    // without a sign.
    EXPECT_EQ(make_local_url("X", 0xF0000000, ""), "local:X_553E93901E462A6E.xml;F0000000;0?SchemaVersion=1.1.0");
}

} // namespace
