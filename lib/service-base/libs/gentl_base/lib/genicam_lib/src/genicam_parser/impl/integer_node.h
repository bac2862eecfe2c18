#pragma once
// The node classes of an Integer element, by where the value lives:
// - integer_constant_value_type: a Value fixed by ImposedAccessMode RO;
// - integer_floating_value_type: a Value held in the node and writable;
// - integer_pValue_type: the value of the node named by pValue;
// - integer_pValueCopy_type: read from pValue, written to pValue and every
//   pValueCopy node.
// A pValue that names no node is never followed: reads, writes and the
// bounds that would come from it answer 0x80000004.
// Threads as node_base_data.
#include <cstddef>
#include <cstdint>
#include <span>
#include <system_error>
#include <vector>

#include <pugixml.hpp>

#include "genicam_parser/impl/implement_inode_integer.h"
#include "genicam_parser/impl/node_bases.h"
#include "genicam_parser/impl/pvalue_link.h"

namespace GenICam::impl {

class integer_constant_value_type final
    : public implement_inode_Integer_type<node_base_impl_dependent_cache> {
public:
    integer_constant_value_type(document_services& document, pugi::xml_node element);

    void do_resolve_references(document_services& document, pugi::xml_node element) override;
    std::error_code set_val(std::int64_t value, std::uint32_t flags) override;
    expected<std::int64_t> get_val(std::uint32_t flags) override;

private:
    std::int64_t m_value = 0;
};

class integer_floating_value_type final : public implement_inode_Integer_type<node_base_impl_value> {
public:
    integer_floating_value_type(document_services& document, pugi::xml_node element);

    void do_resolve_references(document_services& document, pugi::xml_node element) override;
    std::error_code set_val(std::int64_t value, std::uint32_t flags) override;
    expected<std::int64_t> get_val(std::uint32_t flags) override;

private:
    std::int64_t m_value = 0;
};

class integer_pValue_type final : public implement_inode_Integer_type<node_base_impl_dependent_cache> {
public:
    integer_pValue_type(document_services& document, pugi::xml_node element);

    void do_resolve_references(document_services& document, pugi::xml_node element) override;
    INode* access_source() const override { return m_pvalue.node(); }
    void collect_extra_invalidated(eval_list& out) const override;
    std::error_code set_val(std::int64_t value, std::uint32_t flags) override;
    expected<std::int64_t> get_val(std::uint32_t flags) override;
    expected<std::int64_t> min(std::uint32_t flags) override;
    expected<std::int64_t> max(std::uint32_t flags) override;
    expected<std::int64_t> inc(std::uint32_t flags) override;
    bool has_valid_value_set() const override;
    expected<std::vector<std::int64_t>> valid_value_set(std::uint32_t flags) override;

private:
    pvalue_link m_pvalue;
};

class integer_pValueCopy_type final : public implement_inode_Integer_type<node_base_impl_dependent_cache> {
public:
    integer_pValueCopy_type(document_services& document, pugi::xml_node element);

    void do_resolve_references(document_services& document, pugi::xml_node element) override;
    INode* access_source() const override { return m_pvalue.node(); }
    void collect_extra_invalidated(eval_list& out) const override;
    std::error_code set_val(std::int64_t value, std::uint32_t flags) override;
    expected<std::int64_t> get_val(std::uint32_t flags) override;
    expected<std::int64_t> min(std::uint32_t flags) override;
    expected<std::int64_t> max(std::uint32_t flags) override;
    expected<std::int64_t> inc(std::uint32_t flags) override;
    bool has_valid_value_set() const override;
    expected<std::vector<std::int64_t>> valid_value_set(std::uint32_t flags) override;

private:
    std::span<INode* const> copies() const noexcept { return {m_copies, m_copy_count}; }

    pvalue_link m_pvalue;
    INode** m_copies = nullptr; // in the document's arena
    std::size_t m_copy_count = 0;
};

} // namespace GenICam::impl
