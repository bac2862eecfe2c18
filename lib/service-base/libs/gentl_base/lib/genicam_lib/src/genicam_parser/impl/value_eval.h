#pragma once
// Reads and writes any node as an integer, a float, a truth value or a
// formula value, whatever its node type; fetches another node's bounds and
// valid value set; runs the range checks of integer and float writes; and
// resolves an element pair that holds either a link or a constant.
// Every step from one node to another is an eval_visit: a chain too deep to
// follow or a cycle of links answers 0x80000104 at once, and a node read
// twice within one access is read once. Flags are handed on unchanged.
// Not thread-safe beyond the rules of the nodes they reach.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <pugixml.hpp>

#include "genicam_parser/genicam_error.h"
#include "genicam_parser/ifloat.h"
#include "genicam_parser/iinteger.h"
#include "genicam_parser/inode.h"
#include "genicam_parser/istring.h"
#include "genicam_parser/math_parser/tvalue.h"

namespace GenICam::impl {

class document_services;
class node_base_data;

// The typed face of a node whose node_type names that interface. Every typed
// interface derives from INode alone, so the cast is a plain adjustment.
template <class Interface>
Interface& node_as(INode& node) noexcept
{
    return static_cast<Interface&>(node);
}

// Integer, Float, Boolean and Enumeration nodes have a value; any other type
// answers 0x80000004. T is math_parser::tValue, std::int64_t, std::uint64_t
// (the same bits as int64), double or bool.
template <class T>
expected<T> get_eval_val(INode& node, std::uint32_t flags);

std::error_code set_eval_val(INode& node, std::int64_t value, std::uint32_t flags);
std::error_code set_eval_val(INode& node, double value, std::uint32_t flags);
std::error_code set_eval_val(INode& node, math_parser::tValue value, std::uint32_t flags);

// Bounds of an Integer or Float node; T is double, std::int64_t or tValue
// (inc: double or std::int64_t). Other node types answer 0x80000004.
template <class T>
expected<T> get_eval_min(INode& node, std::uint32_t flags);
template <class T>
expected<T> get_eval_max(INode& node, std::uint32_t flags);
template <class T>
expected<T> get_eval_inc(INode& node, std::uint32_t flags);

bool has_eval_valid_value_set(INode* node);
// The target's set, in its order, limited to the asking node's Min and Max.
expected<std::vector<std::int64_t>> get_eval_valid_value_set(INode& target, IInteger& asking,
                                                             std::uint32_t flags);
expected<std::vector<double>> get_eval_valid_value_set(INode& target, IFloat& asking, std::uint32_t flags);

// 0 when the value may be written; bounds that cannot be read do not
// constrain.
std::error_code check_int_range(IInteger& node, std::int64_t value, std::uint32_t flags);
std::error_code check_float_range(IFloat& node, double value, std::uint32_t flags);
// The checks every write of an Integer or Float value runs before it
// changes anything: the node's access, then its range (a refusal is logged).
std::error_code check_value_write(const node_base_data& data, IInteger& node, std::int64_t value,
                                  std::uint32_t flags);
std::error_code check_value_write(const node_base_data& data, IFloat& node, double value, std::uint32_t flags);

// A String node's text, bounded like every other step from node to node.
expected<std::string> get_eval_string(IString& node, std::uint32_t flags);
std::error_code set_eval_string(IString& node, std::string_view value, std::uint32_t flags);
expected<std::int64_t> get_eval_max_length(IString& node, std::uint32_t flags);

// Either {node, 0} for a link or {null, value} for a constant; empty when
// neither gives anything usable.
using link_or_value = std::optional<std::pair<INode*, math_parser::tValue>>;
link_or_value resolve_link_or_value_from_contents(document_services& document, pugi::xml_node element,
                                                  const char* constant_name, const char* link_name);

} // namespace GenICam::impl
