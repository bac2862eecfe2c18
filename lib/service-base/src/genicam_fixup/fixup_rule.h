#pragma once
// One correction of a named feature of a camera's own document: a predicate
// on the element as it stands and a transform of the node read from it.
#include <functional>
#include <type_traits>
#include <utility>
#include <variant>

#include <pugixml.hpp>

#include "genicam_generator/node_records.h"

namespace genicam_fixup {

struct fixup_rule {
    // Looks only at the element's children; never changes the document.
    std::function<bool(pugi::xml_node element)> predicate;
    // Changes the node in place; true when it changed it.
    std::function<bool(genicam_gen::node_variant& node)> transform;
};

// A transform from one function that takes any kind it can be called with
// (through node_base, or a constrained generic lambda); kinds it cannot be
// called with give false without change.
template <class F>
std::function<bool(genicam_gen::node_variant&)> from_visitor(F function)
{
    return [function = std::move(function)](genicam_gen::node_variant& node) {
        return std::visit(
            [&](auto& kind) -> bool {
                if constexpr (std::is_invocable_r_v<bool, const F&, decltype(kind)>)
                    return function(kind);
                else
                    return false;
            },
            node);
    };
}

template <class... F>
struct overloaded : F... {
    using F::operator()...;
};

// A transform from functions for named kinds; every other kind gives false.
template <class... F>
std::function<bool(genicam_gen::node_variant&)> from_overloaded(F... functions)
{
    return from_visitor(overloaded<F...>{std::move(functions)...});
}

} // namespace genicam_fixup
