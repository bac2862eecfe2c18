#pragma once
// IntReg nodes: an integer of 1 to 8 bytes at a register address, read and
// written through the port's register cache. int_reg_type_const_address has
// its Address and Length fixed in the document; int_reg_type_dyn computes
// them on every access (pAddress, pIndex, IntSwissKnife, pLength).
// Threads as node_base_data.
#include <cstdint>
#include <span>
#include <system_error>
#include <vector>

#include <pugixml.hpp>

#include "genicam_parser/impl/implement_inode_integer.h"
#include "genicam_parser/impl/node_bases.h"
#include "genicam_parser/impl/register_addressing.h"
#include "genicam_parser/impl/register_port_link.h"

namespace GenICam::impl {

class int_reg_type_base : public implement_inode_IInteger<node_base_impl_value> {
public:
    std::error_code set_val(std::int64_t value, std::uint32_t flags) override;
    expected<std::int64_t> get_val(std::uint32_t flags) override;
    expected<std::int64_t> min(std::uint32_t flags) override;
    expected<std::int64_t> max(std::uint32_t flags) override;
    expected<std::int64_t> inc(std::uint32_t) override { return 1; }
    // Answers both the IInteger and the IEval query.
    std::span<INode* const> selected_nodes() const override { return m_selected.nodes(); }
    bool has_valid_value_set() const override { return false; }
    expected<std::vector<std::int64_t>> valid_value_set(std::uint32_t) override
    {
        return make_unexpected(error::not_implemented);
    }
    void invalidate_cache() override;

protected:
    int_reg_type_base(document_services& document, pugi::xml_node element);

    void resolve_register_part(document_services& document, pugi::xml_node element);
    virtual expected<address_and_length> eval_address_and_length(std::uint32_t flags) const = 0;
    virtual std::uint64_t width_length() const = 0;

private:
    // The location with a length of 1 to 8 bytes; anything else is logged.
    expected<address_and_length> checked_location(std::uint32_t flags) const;

    register_port_link m_link;
    Sign_t m_sign;
    selected_nodes_container m_selected;
};

template <class Address>
class int_reg_type final : public int_reg_type_base {
public:
    int_reg_type(document_services& document, pugi::xml_node element)
        : int_reg_type_base(document, element), m_address(element)
    {
    }

    void do_resolve_references(document_services& document, pugi::xml_node element) override
    {
        resolve_register_part(document, element);
        m_address.resolve_references_len(document, element, inode());
    }

private:
    expected<address_and_length> eval_address_and_length(std::uint32_t flags) const override
    {
        return m_address.eval_address_and_length(flags);
    }
    std::uint64_t width_length() const override { return m_address.width_length(); }

    Address m_address;
};

using int_reg_type_const_address = int_reg_type<register_const_address_eval>;
using int_reg_type_dyn = int_reg_type<address_eval>;

} // namespace GenICam::impl
