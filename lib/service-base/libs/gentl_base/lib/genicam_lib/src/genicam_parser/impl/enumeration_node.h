#pragma once
// The node classes of an Enumeration element: an integer mapped to the
// entry whose Value equals it, held in the node (enumeration_Value_type) or
// in the node named by pValue (enumeration_pValue_type). The enumeration
// builds its EnumEntry nodes in the document's arena and destroys them.
// A pValue that names no node is never followed: reads and writes answer
// 0x80000004.
// Threads as node_base_data.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <system_error>

#include <pugixml.hpp>

#include "genicam_parser/ienumeration.h"
#include "genicam_parser/impl/implement_inode.h"
#include "genicam_parser/impl/node_bases.h"
#include "genicam_parser/impl/selected_nodes_container.h"

namespace GenICam::impl {

// The entries of an Enumeration element, in document order.
class enum_entry_list {
public:
    enum_entry_list(document_services& document, pugi::xml_node element);
    enum_entry_list(const enum_entry_list&) = delete;
    enum_entry_list& operator=(const enum_entry_list&) = delete;
    ~enum_entry_list();

    void resolve_references(document_services& document);
    std::span<IEnumEntry* const> entries() const noexcept { return {m_entries, m_count}; }
    IEnumEntry* find(std::string_view name) const;
    IEnumEntry* find(std::int64_t value) const;
    IEnumEntry* find_nearest(double value) const;

private:
    IEnumEntry** m_entries = nullptr; // in the document's arena
    std::size_t m_count = 0;
};

template <class Base>
class implement_inode_IEnumeration : public implement_inode<Base, IEnumeration, NodeType_t::Enumeration> {
public:
    implement_inode_IEnumeration(document_services& document, pugi::xml_node element)
        : implement_inode<Base, IEnumeration, NodeType_t::Enumeration>(document, element),
          m_entries(document, element)
    {
    }

    std::optional<std::uint64_t> polling_time() const override;
    // Answers both the IEnumeration and the IEval query.
    std::span<INode* const> selected_nodes() const override { return m_selected.nodes(); }
    std::span<IEnumEntry* const> entries() const override { return m_entries.entries(); }
    IEnumEntry* find_entry(std::string_view name) const override { return m_entries.find(name); }
    IEnumEntry* find_entry(std::int64_t value) const override { return m_entries.find(value); }
    IEnumEntry* find_nearest_entry(double value) const override { return m_entries.find_nearest(value); }
    std::error_code set_selected_entry(IEnumEntry* entry, std::uint32_t flags) override;
    expected<IEnumEntry*> get_selected_entry(std::uint32_t flags) override;

protected:
    // The entries' own links, then the pSelected list.
    void resolve_enumeration_part(document_services& document, pugi::xml_node element);
    // The integer behind the enumeration, without the access check.
    virtual expected<std::int64_t> current_value(std::uint32_t flags) = 0;
    virtual std::error_code store_value(std::int64_t value, std::uint32_t flags) = 0;

private:
    enum_entry_list m_entries;
    selected_nodes_container m_selected;
};

class enumeration_Value_type final : public implement_inode_IEnumeration<node_base_impl_value> {
public:
    enumeration_Value_type(document_services& document, pugi::xml_node element);

    void do_resolve_references(document_services& document, pugi::xml_node element) override;
    expected<std::int64_t> get_int_val(std::uint32_t flags) override;

private:
    expected<std::int64_t> current_value(std::uint32_t flags) override;
    std::error_code store_value(std::int64_t value, std::uint32_t flags) override;

    std::int64_t m_value = 0;
};

class enumeration_pValue_type final : public implement_inode_IEnumeration<node_base_impl_dependent_cache> {
public:
    enumeration_pValue_type(document_services& document, pugi::xml_node element);

    void do_resolve_references(document_services& document, pugi::xml_node element) override;
    INode* access_source() const override { return m_pvalue; }
    void collect_extra_invalidated(eval_list& out) const override;
    expected<std::int64_t> get_int_val(std::uint32_t flags) override;

private:
    expected<std::int64_t> current_value(std::uint32_t flags) override;
    std::error_code store_value(std::int64_t value, std::uint32_t flags) override;

    INode* m_pvalue = nullptr;
};

} // namespace GenICam::impl
