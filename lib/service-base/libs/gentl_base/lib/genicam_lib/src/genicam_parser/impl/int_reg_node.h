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

#include "genicam_parser/impl/integer_register_base.h"
#include "genicam_parser/impl/register_address_node.h"
#include "genicam_parser/impl/register_addressing.h"

namespace GenICam::impl {

class int_reg_type_base : public integer_register_base {
public:
    std::error_code set_val(std::int64_t value, std::uint32_t flags) override;
    expected<std::int64_t> get_val(std::uint32_t flags) override;
    expected<std::int64_t> min(std::uint32_t flags) override;
    expected<std::int64_t> max(std::uint32_t flags) override;
    void invalidate_cache() override;

protected:
    int_reg_type_base(document_services& document, pugi::xml_node element);

    virtual expected<address_and_length> eval_address_and_length(std::uint32_t flags) const = 0;
    virtual std::uint64_t width_length() const = 0;

private:
    // The location with a length of 1 to 8 bytes; anything else is logged.
    expected<address_and_length> checked_location(std::uint32_t flags) const;

};

using int_reg_type_const_address = register_address_node<int_reg_type_base, register_const_address_eval>;
using int_reg_type_dyn = register_address_node<int_reg_type_base, address_eval>;

} // namespace GenICam::impl
