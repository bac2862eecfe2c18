#pragma once
// A module feature as data: its node (genicam_gen::feature_description) and
// the register that serves it, with the functions or the variable behind the
// register. GenApiInterfaceBuilder::add_features turns a table of them into
// nodes and register-map entries, in table order. The functions and
// variables go into the register map and must outlive it.
#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>

#include "gentl_producer/RegisterMap.h"
#include "genicam_generator/feature_description.h"

namespace GenTL::Producer::Util {

// A register read through `get` and written through `set`; its access mode
// follows which of the two it has.
template <class T>
struct ValueFunctions {
    ValueGetter<T> get{};
    ValueSetter<T> set{};
};

// A register over a variable of the module, written through to it.
template <class T>
struct ValueStorage {
    T* value = nullptr;
    ChangeNotice notice{};
};

struct StringFunctions {
    StringGetter get{};
    StringSetter set{};
};

// No register (a feature with constant elements only), or what serves it.
using RegisterAccess =
    std::variant<std::monostate, ValueFunctions<bool>, ValueFunctions<std::uint32_t>, ValueFunctions<std::int64_t>,
                 ValueFunctions<std::uint64_t>, ValueStorage<bool>, ValueStorage<std::uint32_t>, StringFunctions,
                 StringBufferGetter, CommandFunction>;

struct FeatureRegister {
    std::string_view name{}; // empty: the feature's name followed by "Register"
    RegisterAccess access{};
    std::uint64_t length = 0; // string registers only; the others have their value's width
    std::optional<genicam_gen::cachable> Cachable{};
    std::string_view pIsAvailable{};
};

struct FeatureDescription {
    genicam_gen::feature_description feature{};
    FeatureRegister reg{};
};

} // namespace GenTL::Producer::Util
