#pragma once
// A numeric register node class over the way it finds its bytes. Base holds
// what the register kind reads and writes (IntReg, FloatReg) and asks for the
// location through eval_address_and_length and width_length; Address is
// register_const_address_eval for an Address and Length fixed in the
// document, or address_eval for one computed on every access (pAddress,
// pIndex, IntSwissKnife, pLength).
// Threads as node_base_data.
#include <cstdint>

#include <pugixml.hpp>

#include "genicam_parser/impl/register_addressing.h"

namespace GenICam::impl {

template <class Base, class Address>
class register_address_node final : public Base {
public:
    register_address_node(document_services& document, pugi::xml_node element)
        : Base(document, element), m_address(element)
    {
    }

    void do_resolve_references(document_services& document, pugi::xml_node element) override
    {
        this->resolve_register_part(document, element);
        m_address.resolve_references_len(document, element, this->inode());
    }

private:
    expected<address_and_length> eval_address_and_length(std::uint32_t flags) const override
    {
        return m_address.eval_address_and_length(flags);
    }
    std::uint64_t width_length() const override { return m_address.width_length(); }

    Address m_address;
};

} // namespace GenICam::impl
