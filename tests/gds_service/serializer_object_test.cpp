/*
 * Checks how named settings bound to plain variables are written to a binary blob and restored
 * from it. The settings fixture registers its variables with a serializer; the tests then save,
 * restore or apply a preset and look at the variables. A blob is an 8-byte header (magic, version,
 * range flag, item count), 16-byte scalar items of name hash and value, and an optional range
 * section of variable-length items. Blobs come from the serializer itself, sometimes patched at
 * known offsets, or are built by hand. A malformed blob is refused whole, while a single value out
 * of range is skipped alone.
 */
#include "gds_service/software_prop/serializer_object.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "support/log_capture.h"

namespace {

namespace sps = gds_service::soft_prop_serialization;
using sps::ser_entry_value;

// The settings a device registers, over plain variables.
struct settings {
    std::uint32_t enable = 0;
    std::uint32_t automatic = 0;
    float gamma = 1.0f;
    std::int32_t contrast = 0;
    float intensity = 1.0f;
    std::vector<std::byte> state = std::vector<std::byte>(16, std::byte{0});
    // Counts calls of the setter, so a test can tell "never called" from "called with the same
    // bytes".
    int state_sets = 0;

    // The entries hold pointers to these members, and the callbacks hold this. The object must
    // therefore stay where it is and outlive every use of the serializer; in return, values
    // assigned after registering are the ones saved.
    void register_with(sps::serializer_object& serializer)
    {
        // The template argument is the value the "Default" preset restores, not the variable's
        // starting value. ToneMappingAuto shows the difference: it starts at 0 and the preset sets
        // it to 1.
        serializer.add_bool<false>("ToneMappingEnable", &enable);
        serializer.add_bool<true>("ToneMappingAuto", &automatic);
        serializer.add_checked<img_lib::gamma>("Gamma", &gamma);
        serializer.add_checked<img_lib::contrast>("Contrast", &contrast);
        serializer.add_checked<img_lib::tonemapping::intensity>("ToneMappingIntensity", &intensity);
        serializer.add_range_entry(
            "TonemappingInternalState",
            [this](std::span<const std::byte> bytes) {
                state.assign(bytes.begin(), bytes.end());
                ++state_sets;
            },
            [this] { return state; }, [](std::string_view) {});
    }
};

// Overwrites bytes in place, in the machine's byte order. The offset plus the value's size must
// lie inside the blob, as nothing here grows it. memcpy avoids any demand on alignment.
void put_u16(std::vector<std::byte>& blob, std::size_t offset, std::uint16_t value)
{
    std::memcpy(blob.data() + offset, &value, sizeof value);
}
void put_u32(std::vector<std::byte>& blob, std::size_t offset, std::uint32_t value)
{
    std::memcpy(blob.data() + offset, &value, sizeof value);
}

// The argument's type decides how many bytes are written, which is why callers cast their
// constants to the exact field width.
template <class T>
void append(std::vector<std::byte>& blob, T value)
{
    const auto offset = blob.size();
    blob.resize(offset + sizeof value);
    std::memcpy(blob.data() + offset, &value, sizeof value);
}

// Writes header and scalar items only. A range flag of 1 thus announces a section that is not
// there, which the serializer has to accept.
std::vector<std::byte> scalar_blob(const std::vector<std::pair<std::string_view, ser_entry_value>>& items,
                                   std::uint8_t range_flag = 1)
{
    std::vector<std::byte> blob;
    append(blob, sps::ser_header_magic);
    append(blob, std::uint8_t{1});
    append(blob, range_flag);
    append(blob, static_cast<std::uint16_t>(items.size()));
    for (const auto& [name, value] : items) {
        append(blob, sps::djb2(name));
        append(blob, value.bits);
    }
    return blob;
}

// The hash starts at 5381 and takes each byte as hash * 33 + byte, so the empty name gives 5381.
// For the byte 0xFF that is 177573 + 255 = 177828; read as signed -1 it would be 177572.
TEST(SettingsSerializer, KeysAreDjb2OfTheExactNames)
{
    EXPECT_EQ(sps::djb2("abc"), 0xB885C8Bu);
    EXPECT_EQ(sps::djb2(""), 5381u);
    // Case matters: stored blobs identify settings by these hashes.
    EXPECT_NE(sps::djb2("TonemappingGlobalBrightness"), sps::djb2("ToneMappingGlobalBrightness"));
    // Bytes above 0x7F count as unsigned.
    EXPECT_EQ(sps::djb2("\xff"), 5381u * 33 + 255);
}

TEST(SettingsSerializer, BlobRoundTripRestoresEveryValue)
{
    sps::serializer_object serializer;
    settings saved;
    saved.register_with(serializer);
    // Deliberately neither 0 nor 1, to show that a switch is normalised on its way through the
    // blob.
    saved.enable = 7;
    saved.gamma = 2.5f;
    saved.contrast = -64;
    saved.intensity = -8.0f;
    saved.state[3] = std::byte{0xAB};
    const auto blob = sps::serialize_to_blob(serializer);
    // 5 scalar items, then a range section holding the 16 state bytes.
    ASSERT_EQ(blob.size(), 8 + 5 * 16 + 8 + 10 + 16u);

    sps::serializer_object target;
    settings restored;
    // Starts as 1 while the saved value is 0, so the check below fails if the item is not applied.
    restored.automatic = 1;
    restored.register_with(target);
    ASSERT_TRUE(target.deserialize_from_span(blob));
    EXPECT_EQ(restored.enable, 1u); // a switch is stored as 0 or 1
    EXPECT_EQ(restored.automatic, 0u);
    EXPECT_EQ(restored.gamma, 2.5f);
    EXPECT_EQ(restored.contrast, -64);
    EXPECT_EQ(restored.intensity, -8.0f);
    EXPECT_EQ(restored.state, saved.state);
}

TEST(SettingsSerializer, RestoredValuesOutsideTheirRangeAreIgnoredAndLogged)
{
    // The last two fields are the values expected after the restore. Every case starts from gamma
    // 1.5 and contrast 5, so these two numbers mean "left alone".
    struct restore_case {
        const char* what;
        std::string_view name;
        ser_entry_value value;
        float gamma;
        std::int32_t contrast;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // As a double, 0.01f is slightly below 0.01, so a bound held in double precision would refuse
    // the very value a saved float gives back. The value 1e300 is finite as a double but has no
    // float counterpart.
    const restore_case cases[] = {
        {"gamma in range", "Gamma", ser_entry_value::from_double(4.0), 4.0f, 5},
        {"gamma's lower bound is single precision", "Gamma", ser_entry_value::from_double(double{0.01f}), 0.01f, 5},
        {"gamma below", "Gamma", ser_entry_value::from_double(0.0099), 1.5f, 5},
        {"gamma NaN", "Gamma", ser_entry_value::from_double(nan), 1.5f, 5},
        {"gamma beyond float", "Gamma", ser_entry_value::from_double(1e300), 1.5f, 5},
        {"contrast at upper bound", "Contrast", ser_entry_value::from_int(255), 1.5f, 255},
        {"contrast above", "Contrast", ser_entry_value::from_int(256), 1.5f, 5},
        // Would wrap to 7 as a 32-bit value.
        {"contrast that wraps", "Contrast", ser_entry_value::from_int((std::int64_t{1} << 32) + 7), 1.5f, 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new capture for each case, so the count at the end covers this restore only.
        test_support::log_capture log;
        sps::serializer_object serializer;
        settings values;
        values.gamma = 1.5f;
        values.contrast = 5;
        values.register_with(serializer);
        ASSERT_TRUE(serializer.deserialize_from_span(
            scalar_blob({{c.name, c.value}, {"ToneMappingEnable", ser_entry_value::from_bool(true)}})));
        EXPECT_EQ(values.gamma, c.gamma);
        EXPECT_EQ(values.contrast, c.contrast);
        EXPECT_EQ(values.enable, 1u); // the other items still apply
        // Works because no accepted case expects both starting values. A refused item must log
        // exactly one line, an accepted one none.
        const bool refused = values.gamma == 1.5f && values.contrast == 5;
        EXPECT_EQ(log.lines().size(), refused ? 1u : 0u);
    }
}

TEST(SettingsSerializer, PresetsRestoreDefaultsAndLeaveRangeEntries)
{
    sps::serializer_object serializer;
    settings values;
    values.register_with(serializer);
    // Each value is moved off its default first, except automatic, whose 0 already differs from
    // its default of 1.
    values.enable = 1;
    values.gamma = 3.0f;
    values.contrast = 9;
    values.intensity = 5.0f;
    values.state[0] = std::byte{1};
    serializer.apply_preset("Default");
    EXPECT_EQ(values.enable, 0u);
    EXPECT_EQ(values.automatic, 1u); // the default, although new values start at 0
    EXPECT_EQ(values.gamma, 1.0f);
    EXPECT_EQ(values.contrast, 0);
    EXPECT_EQ(values.intensity, 1.0f);
    EXPECT_EQ(values.state[0], std::byte{1});
}

TEST(SettingsSerializer, OnlyTheFirstEntryOfAnIdReceivesValues)
{
    sps::serializer_object serializer;
    std::uint32_t first = 0;
    std::uint32_t second = 0;
    serializer.add_bool<false>("Same", &first);
    serializer.add_bool<false>("Same", &second);
    // "Unknown" matches no entry; it is passed over and the blob is still accepted.
    ASSERT_TRUE(serializer.deserialize_from_span(scalar_blob({{"Same", ser_entry_value::from_bool(true)},
                                                              {"Unknown", ser_entry_value::from_bool(true)}})));
    EXPECT_EQ(first, 1u);
    EXPECT_EQ(second, 0u);

    // Range entries likewise; fewer bytes than an item header at the end of
    // the range area are passed over.
    int first_range_sets = 0;
    int second_range_sets = 0;
    const auto one_byte = [] { return std::vector<std::byte>(1, std::byte{5}); };
    serializer.add_range_entry(
        "SameRange", [&](std::span<const std::byte>) { ++first_range_sets; }, one_byte, [](std::string_view) {});
    serializer.add_range_entry(
        "SameRange", [&](std::span<const std::byte>) { ++second_range_sets; }, one_byte, [](std::string_view) {});
    auto blob = sps::serialize_to_blob(serializer);
    // The header, two scalar items (both "Same" entries are written) and 4 bytes into the range
    // header: 8 + 32 + 4 = 44, where the size of the range area is stored.
    const std::size_t area_size_offset = 8 + 2 * 16 + 4;
    std::uint32_t area_size = 0;
    std::memcpy(&area_size, blob.data() + area_size_offset, sizeof area_size);
    // Each range item is a 10-byte header, 8 for the id and 2 for the length, plus one byte of
    // data.
    ASSERT_EQ(area_size, 2 * 11u);
    // The stored size must grow along with the blob, or the 9 bytes would lie behind the range
    // area instead of inside it. Nine is one less than an item header.
    put_u32(blob, area_size_offset, area_size + 9);
    blob.resize(blob.size() + 9, std::byte{0xFF});
    ASSERT_TRUE(serializer.deserialize_from_span(blob));
    // The blob holds two items with the same id, and both go to the entry registered first.
    EXPECT_EQ(first_range_sets, 2);
    EXPECT_EQ(second_range_sets, 0);
}

TEST(SettingsSerializer, HostileAndTruncatedBlobsChangeNothing)
{
    sps::serializer_object source;
    settings saved;
    saved.register_with(source);
    saved.gamma = 2.0f;
    saved.enable = 1;
    const auto good = sps::serialize_to_blob(source);
    // Offset 88, where the range header begins.
    const std::size_t range_start = 8 + 5 * 16;

    struct blob_case {
        const char* what;
        std::vector<std::byte> blob;
        bool accepted;
    };
    std::vector<blob_case> cases;
    cases.push_back({"empty", {}, false});
    cases.push_back({"header only, cut", {good.begin(), good.begin() + 7}, false});
    auto bad_magic = good;
    bad_magic[0] = std::byte{0};
    cases.push_back({"foreign magic", bad_magic, false});
    auto bad_version = good;
    bad_version[4] = std::byte{2};
    cases.push_back({"other version", bad_version, false});
    cases.push_back({"last scalar item cut", {good.begin(), good.begin() + range_start - 1}, false});
    auto count_too_big = good;
    // The count is at offset 6. 65535 items would need 1048560 bytes, far more than the blob has.
    put_u16(count_too_big, 6, 0xFFFF);
    cases.push_back({"count beyond the bytes", count_too_big, false});
    auto range_size_too_big = good;
    // The largest 32-bit size; added to an offset in 32 bits it would wrap round to a small
    // number.
    put_u32(range_size_too_big, range_start + 4, 0xFFFFFFFF);
    cases.push_back({"range size beyond the bytes", range_size_too_big, false});
    auto item_too_long = good;
    // The item's length field follows its 8-byte id. The area holds 16 data bytes, so 17 reaches
    // one past its end.
    put_u16(item_too_long, range_start + 8 + 8, 17);
    cases.push_back({"range item longer than its area", item_too_long, false});
    cases.push_back({"range item cut", {good.begin(), good.end() - 1}, false});
    auto no_items = good;
    put_u16(no_items, 6, 0);
    cases.push_back({"no scalar items: nothing is read", no_items, true});

    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test_support::log_capture log;
        sps::serializer_object serializer;
        settings values;
        values.register_with(serializer);
        EXPECT_EQ(serializer.deserialize_from_span(c.blob), c.accepted);
        // The source blob holds gamma 2.0 and enable 1. In the range cases the scalar items are
        // intact, yet they must not be applied either: the whole structure has to be checked
        // before the first value is set.
        EXPECT_EQ(values.gamma, 1.0f);
        EXPECT_EQ(values.enable, 0u);
        EXPECT_EQ(values.state_sets, 0);
    }
}

TEST(SettingsSerializer, RangeSectionIsOptionalAndOversizedItemsAreNeverWritten)
{
    sps::serializer_object serializer;
    std::uint32_t flag = 0;
    serializer.add_bool<false>("Flag", &flag);
    std::vector<std::byte> bytes(10001, std::byte{1});
    serializer.add_range_entry("Big", [](std::span<const std::byte>) {}, [&] { return bytes; },
                               [](std::string_view) {});
    {
        test_support::log_capture log;
        const auto blob = sps::serialize_to_blob(serializer);
        // The oversized item is left out, but the range header is still written: 8 + 16 + 8 = 32
        // bytes.
        EXPECT_EQ(blob.size(), 8 + 16 + 8u); // an empty range area
        ASSERT_EQ(log.lines().size(), 1u);
        EXPECT_EQ(log.lines()[0].text,
                  "Invalid size of serialized item id=" + std::to_string(sps::djb2("Big")) + ", size=10001.");
    }

    // A blob without range section, flag set or not, applies its scalars.
    for (const std::uint8_t range_flag : {0, 1}) {
        // Reset in each round, so the 1 found afterwards comes from this restore and not from the
        // one before.
        flag = 0;
        EXPECT_TRUE(serializer.deserialize_from_span(scalar_blob({{"Flag", ser_entry_value::from_int(5)}}, range_flag)));
        EXPECT_EQ(flag, 1u);
    }
    // Bytes after the sections (a file padded to its size) are passed over.
    auto padded = scalar_blob({{"Flag", ser_entry_value::from_int(0)}});
    // The flag is still 1 from the loop above, so the 0 expected below proves that the item was
    // applied despite the padding.
    padded.resize(padded.size() + 64, std::byte{0});
    EXPECT_TRUE(serializer.deserialize_from_span(padded));
    EXPECT_EQ(flag, 0u);
}

} // namespace
