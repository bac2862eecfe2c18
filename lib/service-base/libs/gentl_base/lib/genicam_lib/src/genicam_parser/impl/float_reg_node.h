#pragma once
// FloatReg nodes: an IEEE-754 single (4 bytes) or double (8 bytes) at a
// register address, read and written through the port's register cache.
// float_reg_type_const_address has its Address and Length fixed in the
// document; float_reg_type_dyn computes them on every access.
// Threads as node_base_data.
#include <cstdint>
#include <system_error>
#include <vector>

#include <pugixml.hpp>

#include "genicam_parser/impl/implement_inode_float.h"
#include "genicam_parser/impl/node_bases.h"
#include "genicam_parser/impl/register_address_node.h"
#include "genicam_parser/impl/register_addressing.h"
#include "genicam_parser/impl/register_port_link.h"

namespace GenICam::impl {

class float_reg_type_base : public implement_inode_Float_computed<node_base_impl_value> {
public:
    std::error_code set_val(double value, std::uint32_t flags) override;
    expected<double> get_val(std::uint32_t flags) override;
    expected<double> min(std::uint32_t flags) override;
    expected<double> max(std::uint32_t flags) override;
    void invalidate_cache() override;

protected:
    float_reg_type_base(document_services& document, pugi::xml_node element);

    void resolve_register_part(document_services& document, pugi::xml_node element);
    virtual expected<address_and_length> eval_address_and_length(std::uint32_t flags) const = 0;
    virtual std::uint64_t width_length() const = 0;

private:
    // The location with a length of 4 or 8 bytes; anything else is logged.
    expected<address_and_length> checked_location(std::uint32_t flags) const;

    register_port_link m_link;
};

using float_reg_type_const_address = register_address_node<float_reg_type_base, register_const_address_eval>;
using float_reg_type_dyn = register_address_node<float_reg_type_base, address_eval>;

} // namespace GenICam::impl
