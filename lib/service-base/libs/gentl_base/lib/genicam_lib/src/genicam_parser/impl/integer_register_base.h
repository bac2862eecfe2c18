#pragma once
// What the integer register node classes (IntReg, MaskedIntReg, StructEntry)
// share besides the computed-integer face: the link to their port's register
// cache, their Sign, and the read and the read-modify-write of a bit field
// inside the register.
// Where the register element lies (the node's own or its StructReg's), its
// caching mode, byte order and access mode stay with the derived class.
// Threads as node_base_data.
#include <cstdint>
#include <system_error>

#include <pugixml.hpp>

#include "genicam_parser/impl/bit_field.h"
#include "genicam_parser/impl/implement_inode_integer.h"
#include "genicam_parser/impl/node_bases.h"
#include "genicam_parser/impl/register_port_link.h"

namespace GenICam::impl {

class integer_register_base : public implement_inode_Integer_computed<node_base_impl_value> {
protected:
    // The Sign comes from the node's own element, Unsigned without one.
    integer_register_base(document_services& document, pugi::xml_node element, register_port_link link);

    // pPort and pSelected of the element that describes the register.
    void resolve_register_part(document_services& document, pugi::xml_node register_element);

    register_port_link& link() noexcept { return m_link; }
    const register_port_link& link() const noexcept { return m_link; }
    Sign_t sign() const noexcept { return m_sign; }

    // Whether value fits a field of `width` bits, or range checks are skipped.
    bool fits_field(std::int64_t value, unsigned width, std::uint32_t flags) const noexcept;
    expected<std::int64_t> read_field(std::int64_t address, std::uint64_t length, const bit_field& field,
                                      std::uint32_t flags);
    // Keeps the register's other bits as just read, then tells the dependents.
    std::error_code write_field(std::int64_t address, std::uint64_t length, const bit_field& field,
                                std::int64_t value, std::uint32_t flags);

private:
    register_port_link m_link;
    Sign_t m_sign;
};

} // namespace GenICam::impl
