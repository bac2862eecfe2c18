#pragma once
// What the integer register node classes (IntReg, MaskedIntReg, StructEntry)
// share: the link to their port's register cache, their Sign, their
// pSelected list, an increment of 1 and no valid value set, and the
// read and the read-modify-write of a bit field inside the register.
// Where the register element lies (the node's own or its StructReg's), its
// caching mode, byte order and access mode stay with the derived class.
// Threads as node_base_data.
#include <cstdint>
#include <span>
#include <system_error>
#include <vector>

#include <pugixml.hpp>

#include "genicam_parser/impl/bit_field.h"
#include "genicam_parser/impl/implement_inode_integer.h"
#include "genicam_parser/impl/node_bases.h"
#include "genicam_parser/impl/register_port_link.h"
#include "genicam_parser/impl/selected_nodes_container.h"

namespace GenICam::impl {

class integer_register_base : public implement_inode_IInteger<node_base_impl_value> {
public:
    expected<std::int64_t> inc(std::uint32_t) override { return 1; }
    // Answers both the IInteger and the IEval query.
    std::span<INode* const> selected_nodes() const override { return m_selected.nodes(); }
    bool has_valid_value_set() const override { return false; }
    expected<std::vector<std::int64_t>> valid_value_set(std::uint32_t) override
    {
        return make_unexpected(error::not_implemented);
    }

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
    selected_nodes_container m_selected;
};

} // namespace GenICam::impl
