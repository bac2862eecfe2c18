#pragma once
// MaskedIntReg nodes: an integer bit field of a register of 1 to 8 bytes.
// A write reads the register, replaces the field's bits and writes it back,
// holding the port's field lock for the whole step; a value that does not
// fit the field is refused with 0x80000110 unless range checks are skipped.
// masked_int_reg_type_const_address has its Address fixed in the document;
// masked_int_reg_type_dyn_address computes it on every access. The length is
// the Length element, fixed when the node is built.
// A Bit, LSB or MSB outside the register makes every access fail with
// 0x80000104.
// Threads as node_base_data.
#include <cstdint>
#include <optional>
#include <span>
#include <system_error>
#include <vector>

#include <pugixml.hpp>

#include "genicam_parser/impl/bit_field.h"
#include "genicam_parser/impl/integer_register_base.h"
#include "genicam_parser/impl/register_addressing.h"

namespace GenICam::impl {

class masked_int_reg_type_base : public integer_register_base {
public:
    std::error_code set_val(std::int64_t value, std::uint32_t flags) override;
    expected<std::int64_t> get_val(std::uint32_t flags) override;
    expected<std::int64_t> min(std::uint32_t flags) override;
    expected<std::int64_t> max(std::uint32_t flags) override;
    void invalidate_cache() override;

protected:
    masked_int_reg_type_base(document_services& document, pugi::xml_node element);

    virtual expected<std::int64_t> address(std::uint32_t flags) const = 0;
    std::uint64_t length() const noexcept { return m_length; }

private:
    std::uint64_t m_length = 4;
    std::optional<bit_field> m_field;
};

class masked_int_reg_type_const_address final : public masked_int_reg_type_base {
public:
    masked_int_reg_type_const_address(document_services& document, pugi::xml_node element);

    void do_resolve_references(document_services& document, pugi::xml_node element) override;

private:
    expected<std::int64_t> address(std::uint32_t flags) const override;

    std::optional<std::int64_t> m_address;
};

class masked_int_reg_type_dyn_address final : public masked_int_reg_type_base {
public:
    masked_int_reg_type_dyn_address(document_services& document, pugi::xml_node element)
        : masked_int_reg_type_base(document, element)
    {
    }

    void do_resolve_references(document_services& document, pugi::xml_node element) override;

private:
    expected<std::int64_t> address(std::uint32_t flags) const override;

    address_eval m_address;
};

} // namespace GenICam::impl
