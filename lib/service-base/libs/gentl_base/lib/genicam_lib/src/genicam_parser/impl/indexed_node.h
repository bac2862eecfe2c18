#pragma once
// Integer and Float elements with pIndex: the value is one of several
// sources (pValueIndexed links, ValueIndexed constants, a default), chosen
// by the current value of the Integer named by pIndex. A change of the
// index invalidates the node like a change of its value.
// A node whose pIndex names no Integer has no source: reads and writes
// answer 0x80000004. A write through an index without an entry of its own
// would change the default of every such index at once and is refused with
// 0x80000005 when that default is a constant.
// Threads as node_base_data.
#include <cstdint>
#include <string_view>
#include <system_error>
#include <vector>

#include <pugixml.hpp>

#include "genicam_parser/impl/implement_inode_float.h"
#include "genicam_parser/impl/implement_inode_integer.h"
#include "genicam_parser/impl/node_bases.h"
#include "genicam_parser/impl/value_eval_indexed.h"

namespace GenICam::impl {

// What both indexed classes share: the index node and the table.
class indexed_source {
public:
    // pIndex, which learns that `self` depends on it; false, with a
    // message, when it names no Integer.
    bool resolve(document_services& document, pugi::xml_node element, INode& self);
    // The table and its default.
    bool resolve_table(document_services& document, pugi::xml_node element, INode& self, bool float_values)
    {
        return m_table.resolve_references(document, element, self, float_values);
    }
    // The entry the index selects; the index read's error otherwise.
    expected<value_eval_indexed::entry*> select(std::uint32_t flags);
    // The selected entry's value (std::int64_t or double): its link's, or
    // its own constant.
    template <class T>
    expected<T> read(std::uint32_t flags);
    // Writes the selected entry's link, or its own constant; `changed` tells
    // whether a constant took a new value. A default constant is refused.
    template <class T>
    std::error_code write(T value, std::uint32_t flags, bool& changed);
    // The linked node of the entry the index selects, null for a constant or
    // when the index cannot be read.
    INode* selected_link(std::uint32_t flags);
    void collect_links(eval_list& out) const;
    bool is_default(const value_eval_indexed::entry& entry) const noexcept { return m_table.is_default(entry); }
    bool is_resolved() const noexcept { return m_index != nullptr; }

private:
    IInteger* m_index = nullptr;
    value_eval_indexed m_table;
};

class integer_pIndex_type final : public implement_inode_Integer_type<node_base_impl_value> {
public:
    integer_pIndex_type(document_services& document, pugi::xml_node element);

    void do_resolve_references(document_services& document, pugi::xml_node element) override;
    INode* access_source() const override;
    void collect_extra_invalidated(eval_list& out) const override;

    std::error_code set_val(std::int64_t value, std::uint32_t flags) override;
    expected<std::int64_t> get_val(std::uint32_t flags) override;
    expected<std::int64_t> min(std::uint32_t flags) override;
    expected<std::int64_t> max(std::uint32_t flags) override;
    expected<std::int64_t> inc(std::uint32_t flags) override;
    bool has_valid_value_set() const override;
    expected<std::vector<std::int64_t>> valid_value_set(std::uint32_t flags) override;
    IntRepresentation_t representation() const override;
    std::string_view unit() const override;

private:
    mutable indexed_source m_source;
};

class float_pIndex_type final : public implement_inode_Float_type<node_base_impl_value> {
public:
    float_pIndex_type(document_services& document, pugi::xml_node element);

    void do_resolve_references(document_services& document, pugi::xml_node element) override;
    INode* access_source() const override;
    void collect_extra_invalidated(eval_list& out) const override;

    std::error_code set_val(double value, std::uint32_t flags) override;
    expected<double> get_val(std::uint32_t flags) override;
    expected<double> min(std::uint32_t flags) override;
    expected<double> max(std::uint32_t flags) override;
    expected<double> inc(std::uint32_t flags) override;
    bool has_valid_value_set() const override;
    expected<std::vector<double>> valid_value_set(std::uint32_t flags) override;
    FloatRepresentation_t representation() const override;
    std::string_view unit() const override;
    DisplayNotation_t display_notation() const override;
    std::int64_t display_precision() const override;

private:
    mutable indexed_source m_source;
};

} // namespace GenICam::impl
