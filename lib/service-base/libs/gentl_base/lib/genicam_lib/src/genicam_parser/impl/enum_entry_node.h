#pragma once
// One EnumEntry of an Enumeration: its integer Value, NumericValue, Symbolic
// name and IsSelfClearing flag. Built and owned by its enumeration, not
// entered in the document's node list or name index; read by nobody, so it
// is never invalidated.
// Threads as node_base_data.
#include <cstdint>
#include <optional>
#include <string_view>

#include <pugixml.hpp>

#include "genicam_parser/ienum_entry.h"
#include "genicam_parser/impl/implement_inode.h"
#include "genicam_parser/impl/node_bases.h"

namespace GenICam::impl {

class enum_entry_type final : public implement_inode<node_base_impl_readonly, IEnumEntry, NodeType_t::EnumEntry> {
public:
    enum_entry_type(document_services& document, pugi::xml_node element, unsigned int index);

    void do_resolve_references(document_services&, pugi::xml_node) override {}

    std::int64_t value() const override { return m_value; }
    std::uint32_t index() const override { return m_index; }
    std::optional<double> numeric_value() const override;
    bool is_self_clearing() const override;
    std::string_view symbolic() const override;

private:
    std::uint32_t m_index;
    std::int64_t m_value = 0;
};

} // namespace GenICam::impl
