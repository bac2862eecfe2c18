#pragma once
// A GenICam feature described as data: which node it is, where its elements
// start from, its texts, visibility, limits, availability, lock, invalidators
// and category. A module's builder pairs each description with the register
// that serves it and turns a table of them into nodes and register entries;
// this part makes and describes the node, the same for every builder.
// Plain data: the texts it views must outlive the build. Not thread-safe.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <variant>

#include "genicam_generator/node_records.h"

namespace genicam_gen {

// `none` describes a register without a feature node.
enum class feature_kind : std::uint8_t { none, Integer, Boolean, Enumeration, Command, String, Float };

// `fresh`: the node bears only what the description gives; `reference`: the
// node is the module's reference node of that name, with the description's
// elements set over it.
enum class feature_origin : std::uint8_t { fresh, reference };

// An entry of an Enumeration feature; its Description repeats the ToolTip.
struct feature_entry {
    std::string_view Name{};
    std::string_view DisplayName{};
    std::string_view ToolTip{};
    std::int64_t Value = 0;
};

// The elements only a Float has; pMin and pMax link the limits to nodes.
struct feature_float {
    std::optional<double> Min{};
    std::optional<double> Max{};
    std::string_view pMin{};
    std::string_view pMax{};
    std::optional<double> Inc{};
    std::string_view Unit{};
    std::optional<float_representation> Representation{};
    std::optional<display_notation> DisplayNotation{};
    std::optional<std::int64_t> DisplayPrecision{};
};

// The elements of an Integer beyond Min and Max; pMax links the maximum to a
// node, ValidValueSet lists the only values it takes.
struct feature_integer {
    std::optional<std::int64_t> Inc{};
    std::string_view pMax{};
    std::span<const std::int64_t> ValidValueSet{};
};

// A constant in place of a register: see feature_description::constant.
using feature_constant = std::variant<std::monostate, std::int64_t, std::string_view>;

// Every element is optional: an empty text, an empty list or an empty
// optional leaves the node's element as it is.
struct feature_description {
    std::string_view name{};
    feature_kind kind = feature_kind::none;
    feature_origin origin = feature_origin::fresh;
    std::string_view ToolTip{};
    std::string_view Description{};
    std::string_view DisplayName{};
    std::optional<visibility> Visibility{};
    std::optional<name_space> NameSpace{};
    std::optional<yes_no> Streamable{};
    std::optional<access_mode> ImposedAccessMode{};
    std::optional<int_representation> Representation{};
    std::optional<std::int64_t> Min{};
    std::optional<std::int64_t> Max{};
    std::optional<std::int64_t> CommandValue{};
    std::string_view pIsLocked{};
    std::string_view pIsAvailable{};
    std::span<const std::string_view> pInvalidator{};
    std::span<const feature_entry> entries{};
    std::string_view category{}; // the Category that lists the feature; empty: none
    // A feature without a register may carry a read-only constant instead:
    // an Integer's value, a String's text or the name of an Enumeration's
    // entry (which only a module builder can resolve against its reference).
    feature_constant constant{};
    feature_integer integer{};
    feature_float floating{};
    // The node the Value links to when the row brings no register of its own.
    std::string_view pValue{};
};

// A feature over the module's reference node of that name.
feature_description reference_feature(std::string_view name, feature_kind kind, feature_constant constant = {});

// Sets the described elements on the node; elements its kind does not have
// are left out.
void describe_node(Integer& node, const feature_description& feature);
void describe_node(Boolean& node, const feature_description& feature);
void describe_node(Enumeration& node, const feature_description& feature);
void describe_node(Command& node, const feature_description& feature);
void describe_node(String& node, const feature_description& feature);
void describe_node(Float& node, const feature_description& feature);

// What the feature's Value links to: its register, else its pValue; empty
// for neither.
std::string_view value_link(const feature_description& feature, std::string_view value_register);

// Links the Value of a node of a feature kind as make_feature_node does and
// sets the described elements; a node of another kind stays as it is.
void describe_feature_node(node_variant& node, const feature_description& feature, std::string_view value_register);

// A fresh node of the feature's kind, described, its value linked to
// `value_register`, else to the feature's pValue, when either is not empty.
// Not for kind `none`.
node_variant make_feature_node(const feature_description& feature, std::string_view value_register);

} // namespace genicam_gen
