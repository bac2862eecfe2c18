/*
 * Tests the address bookkeeping of register_space with a plain tagged range in place of a real map
 * entry, and the conversion between values and register bytes. Placing a node moves a running
 * address, while ranges are added separately and searched in the order they were added.
 */
#include <cstddef>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "genicam_generator/register_space.h"

namespace {

using namespace genicam_gen;

struct tagged_range {
    std::uint64_t address;
    std::uint64_t length;
    int tag;
};

IntReg register_with_length(std::uint64_t length)
{
    IntReg reg("R");
    reg.Length = length;
    return reg;
}

TEST(RegisterSpace, PlacesNodesAtTheNextFreeAddressInStepsOfFour)
{
    register_space<tagged_range> space(0x2000);
    auto one = register_with_length(1), five = register_with_length(5), linked = register_with_length(0);
    linked.Length = make_link_elem("LengthNode");
    EXPECT_EQ(space.place(one), (std::pair<std::uint64_t, std::uint64_t>{0x2000, 1}));
    // Five bytes at 0x2004 end at 0x2009, so the next free address is rounded up to 0x200C.
    EXPECT_EQ(space.place(five), (std::pair<std::uint64_t, std::uint64_t>{0x2004, 5}));
    EXPECT_EQ(space.next(), 0x200Cu);
    // A pLength is no number: the node takes no room.
    EXPECT_EQ(space.place(linked), (std::pair<std::uint64_t, std::uint64_t>{0x200C, 0}));
    EXPECT_EQ(space.next(), 0x200Cu);
    EXPECT_EQ(five.Address, (std::vector<std::int64_t>{0x2004}));
    EXPECT_TRUE(five.pPort.empty()) << "the port is the map's business";

    auto placed = register_with_length(4);
    // With several addresses the first one is reported, and the running address does not move.
    placed.Address = {0x10, 0x20};
    EXPECT_EQ(space.place(placed), (std::pair<std::uint64_t, std::uint64_t>{0x10, 4}));
    EXPECT_EQ(space.next(), 0x200Cu);

    EXPECT_EQ(space.reserve(7), 0x200Cu);
    EXPECT_EQ(space.reserve(0), 0x2014u);
    EXPECT_EQ(space.next(), 0x2014u);
}

TEST(RegisterSpace, LookupTakesTheFirstRangeAddedThatCoversTheAddress)
{
    register_space<tagged_range> space(0);
    space.add({0x100, 8, 1});
    space.add({0x104, 8, 2});
    space.add({0x200, 0, 3});
    // Covers only the top two addresses. Its start plus 4 would wrap round to 2, so a comparison
    // with the end address would miss the maximum.
    space.add({std::numeric_limits<std::uint64_t>::max() - 1, 4, 4});

    const auto tag_at = [&](std::uint64_t address) {
        const auto* range = std::as_const(space).find(address);
        // 0 stands for no range, which is why the tags start at 1.
        return range ? range->tag : 0;
    };
    EXPECT_EQ(tag_at(0xFF), 0);
    EXPECT_EQ(tag_at(0x100), 1);
    EXPECT_EQ(tag_at(0x107), 1) << "overlap: the earlier range answers";
    EXPECT_EQ(tag_at(0x108), 2);
    EXPECT_EQ(tag_at(0x10C), 0);
    EXPECT_EQ(tag_at(0x200), 0) << "an empty range covers nothing";
    EXPECT_EQ(tag_at(std::numeric_limits<std::uint64_t>::max()), 4) << "no overflow at the top of the space";
    EXPECT_EQ(space.find(0x100), &space.ranges().front());

    const auto taken = space.take_ranges();
    EXPECT_EQ(taken.size(), 4u);
    EXPECT_TRUE(space.ranges().empty());
    EXPECT_EQ(space.find(0x100), nullptr);
}

TEST(RegisterSpace, ValueBytesAreTheMachineOrderAndBoolsAreTruth)
{
    std::byte bytes[8]{};
    // Writes at an offset of 1, so the conversion must not rely on an aligned address.
    register_value_to_bytes(std::uint32_t{0x11223344}, bytes + 1);
    EXPECT_EQ(bytes[1], std::byte{0x44}) << "little-endian on the supported platform";
    EXPECT_EQ(register_value_from_bytes<std::uint32_t>(bytes + 1), 0x11223344u);
    register_value_to_bytes(-0.5f, bytes);
    EXPECT_EQ(register_value_from_bytes<float>(bytes), -0.5f);

    // A non-zero byte reads as true, but true is written back as exactly 1.
    bytes[0] = std::byte{0x80};
    EXPECT_TRUE(register_value_from_bytes<bool>(bytes));
    bytes[0] = std::byte{0};
    EXPECT_FALSE(register_value_from_bytes<bool>(bytes));
    register_value_to_bytes(true, bytes);
    EXPECT_EQ(bytes[0], std::byte{1});
}

} // namespace
