#pragma once
// Builders that make a node record from a Name and a description record.
// The description's texts and lists are moved into the new record, which is
// returned by value and added to no collection. Pure functions.
#include <cstdint>
#include <optional>
#include <string>

#include "genicam_generator/node_records.h"

namespace genicam_gen {

// For IntReg, FloatReg and Register.
struct register_description : node_description {
    std::optional<std::int64_t> Address;   // disengaged: the register map places it
    std::optional<std::uint64_t> Length;   // disengaged: Length stays in state none
    access_mode AccessMode = access_mode::RW;
    std::string pPort;
    std::optional<cachable> Cachable;
    std::optional<sign> Sign;              // taken by an IntReg only
    std::optional<yes_no> Streamable;
};

struct integer_description : node_description {
    value_or_link<std::int64_t> Value;
    value_or_link<std::int64_t> Min;
    value_or_link<std::int64_t> Max;
    value_or_link<std::int64_t> Inc;
    std::string Unit;
    links pInvalidator;
    std::optional<yes_no> Streamable;
    std::optional<int_representation> Representation;
    links pSelected;
};

struct float_description : node_description {
    value_or_link<double> Value;
    value_or_link<double> Min;
    value_or_link<double> Max;
    value_or_link<double> Inc;
    std::string Unit;
    std::optional<float_representation> Representation;
    std::optional<display_notation> DisplayNotation;
    std::optional<std::int64_t> DisplayPrecision;
    links pInvalidator;
    std::optional<yes_no> Streamable;
};

IntReg make_int_reg(std::string name, register_description desc);
FloatReg make_float_reg(std::string name, register_description desc);
Register make_register(std::string name, register_description desc);
Boolean make_boolean(std::string name, boolean_description desc);
Integer make_integer(std::string name, integer_description desc);
Float make_float(std::string name, float_description desc);
Category make_category(std::string name, category_description desc);

} // namespace genicam_gen
