#pragma once
// Bit fields of a register (MaskedIntReg, StructEntry): the Bit or LSB/MSB
// elements, the mask and shift they make in a register of a given length and
// byte order, and the extraction, sign extension and merging of a field.
// Pure functions.
#include <cstdint>
#include <optional>

#include <pugixml.hpp>

#include "genicam_parser/schema_enums.h"

namespace GenICam::impl {

struct bit_range {
    std::uint64_t lsb = 0;
    std::uint64_t msb = 0;
};

struct bit_field {
    std::uint64_t mask = 0;
    unsigned shift = 0;
    unsigned width = 0; // |MSB - LSB| + 1
};

// Bit, else LSB and MSB, else both 0.
bit_range read_bit_range(pugi::xml_node element);

// The field of `range` in a register of `length` bytes (1 to 8). BigEndian
// numbers bits from the most significant bit of the register. Empty when
// a bit lies outside the register: no shift may reach 64.
std::optional<bit_field> make_bit_field(bit_range range, std::uint64_t length, Endianess_t order) noexcept;

// Bit `bits` - 1 set gives all higher bits set; `bits` is 1 to 64.
std::int64_t sign_extend(std::uint64_t value, unsigned bits) noexcept;
std::int64_t extract_field(std::uint64_t raw, const bit_field& field, Sign_t sign) noexcept;
std::uint64_t merge_field(std::uint64_t raw, std::int64_t value, const bit_field& field) noexcept;

// The range of a `bits`-wide integer (1 to 64) of that sign; 64 unsigned bits
// are limited to the signed maximum, the largest value an int64 holds.
std::int64_t lowest_of_width(unsigned bits, Sign_t sign) noexcept;
std::int64_t highest_of_width(unsigned bits, Sign_t sign) noexcept;

} // namespace GenICam::impl
