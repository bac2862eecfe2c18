/*
 * Checks the lookup from a 32-bit pixel format value to its name, and the bit count stored inside
 * that value. A small table covers chosen known, unknown and zero values, then two data files are
 * run against a list of expected names. One lookup returns a fallback text for a value without a
 * name, the other returns null.
 */
#include <cstdint>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "genicam_generator/pfnc_names.h"

namespace {

using namespace genicam_gen;

struct pfnc_case {
    std::uint32_t value;
    const char* name;   // nullptr: no known name
};

TEST(PixelFormatNames, KnownUnknownAndInvalidValues)
{
    const pfnc_case cases[] = {
        {0x01080001, "Mono8"},          {0x010E0104, "Mono14p"},  {0x01080009, "BayerRG8"},
        {0x02180014, "RGB8"},           {0x02180015, "BGR8"},     {0x01100120, "R10"},
        {0x010A00CA, "R10_Deprecated"}, {0x02C0012A, "Coord3D_ABC64f_Planar"},
        {0x010C0004, "Mono10Packed"},   {0x010C002B, "BayerRG12Packed"},
        {0x80000001, nullptr},          {0x01080003, nullptr},    {0x0220012D, nullptr},
        {0xFFFFFFFF, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        if (c.name) {
            EXPECT_STREQ(pfnc_name(c.value), c.name);
            EXPECT_STREQ(pfnc_name_if_known(c.value), c.name);
        } else {
            EXPECT_STREQ(pfnc_name(c.value), "UnknownPixelFormat");
            EXPECT_EQ(pfnc_name_if_known(c.value), nullptr);
        }
    }
    // Zero has a fallback text of its own, while the second lookup treats it like any unknown
    // value.
    EXPECT_STREQ(pfnc_name(0), "InvalidPixelFormat");
    EXPECT_EQ(pfnc_name_if_known(0), nullptr);

    // The count is the byte in bits 16 to 23: 0x02180014 holds 0x18 there, which is 24.
    EXPECT_EQ(pfnc_bits_per_pixel(0x02180014), 24u);
    EXPECT_EQ(pfnc_bits_per_pixel(0x010C0047), 12u);
    EXPECT_EQ(pfnc_bits_per_pixel(0x00FF0000), 255u);
    static_assert(pfnc_bits_per_pixel(0x01080001) == 8);
}

std::set<std::string> read_names(const std::string& path)
{
    std::ifstream file(path);
    std::set<std::string> names;
    for (std::string line; std::getline(file, line);)
        if (!line.empty())
            names.insert(line);
    return names;
}

// Every row of both value lists: a name the system lists reads back from
// its value, any other row (formats outside the list, the mask constants)
// has no name.
TEST(PixelFormatNames, EveryDataRowRoundTrips)
{
    const auto listed = read_names(BRUMO_PFNC_DATA_DIR "/pfnc-names.txt");
    // A file that cannot be opened yields an empty set, which this check catches.
    ASSERT_EQ(listed.size(), 283u);
    std::set<std::string> seen;
    for (const char* file : {"/pfnc-values.tsv", "/pfnc-legacy-values.tsv"}) {
        std::ifstream rows(std::string(BRUMO_PFNC_DATA_DIR) + file);
        ASSERT_TRUE(rows) << file;
        std::string line;
        std::getline(rows, line);   // header
        int count = 0;
        while (std::getline(rows, line)) {
            std::istringstream fields(line);
            std::string name, value_text;
            ASSERT_TRUE(std::getline(fields, name, '\t') && std::getline(fields, value_text)) << line;
            // Base 16 accepts the digits with or without a 0x prefix.
            const auto value = static_cast<std::uint32_t>(std::stoul(value_text, nullptr, 16));
            ++count;
            if (listed.contains(name)) {
                EXPECT_STREQ(pfnc_name(value), name.c_str());
                EXPECT_EQ(pfnc_bits_per_pixel(value), (value >> 16) & 0xFF);
                seen.insert(name);
            } else {
                EXPECT_EQ(pfnc_name_if_known(value), nullptr) << name;
            }
        }
        // Without a minimum, a file holding just its header would pass unnoticed.
        EXPECT_GT(count, 10) << file;
    }
    // Every listed name must have turned up in at least one of the two files.
    EXPECT_EQ(seen, listed);
}

} // namespace
