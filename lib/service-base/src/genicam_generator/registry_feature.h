#pragma once
// A feature of a document built with a document_registry_generator, as
// data: its node (feature_description) and the register that serves it,
// with the functions or the variable behind the register's map entry.
// document_registry_generator::add_features turns a table of them into
// register nodes, map entries and feature nodes, in table order. The
// functions and variables must outlive the finished document.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <variant>

#include "genicam_generator/document_port_registry_entry.h"
#include "genicam_generator/feature_description.h"
#include "genicam_generator/node_records.h"

namespace genicam_gen {

// A register read through `get` and written through `set`; either may be empty.
template <class T>
struct registry_functions {
    typename map_entry_func_rw<T>::getter get{};
    typename map_entry_func_rw<T>::setter set{};
};

// A register over a variable, `on_change` run after each write.
template <class T>
struct registry_value {
    T* value = nullptr;
    std::function<void()> on_change{};
};

using registry_access =
    std::variant<std::monostate, registry_functions<std::uint32_t>, registry_functions<bool>,
                 registry_functions<float>, registry_value<std::int64_t>, registry_value<std::uint64_t>,
                 registry_value<std::int32_t>, registry_value<std::uint32_t>, registry_value<bool>,
                 registry_value<float>, register_map_command::command>;

// The register: an IntReg, or a FloatReg for float values. Its access mode
// follows the entry: RW for a variable, WO for a command, and for functions
// whichever of the two is given.
struct registry_register {
    std::string_view name{};
    registry_access access{};
    std::uint64_t length = 0; // 0: the width of the value
    std::optional<cachable> Cachable{};
    std::optional<sign> Sign{};
    std::span<const std::string_view> pInvalidator{};
};

struct registry_feature {
    feature_description feature{};
    registry_register reg{};
};

} // namespace genicam_gen
