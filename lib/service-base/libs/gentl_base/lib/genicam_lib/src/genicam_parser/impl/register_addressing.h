#pragma once
// Where a register node lives: its port (pPort), its address and its length.
// An address is either a constant sum of Address elements or a sum of that
// base and the terms of the IntSwissKnife, pAddress and pIndex children,
// evaluated on every access; the length is Length or pLength.
// A part of the address that is missing or does not parse makes the address
// invalid: every access then fails with 0x80000104 instead of reaching a
// wrong address. Sums wrap instead of overflowing; the port checks ranges.
// Filled on the document's thread during resolution; afterwards only read.
#include <cstdint>
#include <optional>
#include <utility>

#include <pugixml.hpp>

#include "genicam_parser/genicam_error.h"
#include "genicam_parser/iport.h"
#include "genicam_parser/impl/node_or_const_value.h"
#include "genicam_parser/impl/small_vector.h"
#include "genicam_parser/inode.h"

namespace GenICam::impl {

class document_services;

// The Port named by the element's pPort; null, with a message, otherwise.
IPort* resolve_port_interface(document_services& document, pugi::xml_node element);

// The sum of the Address children; empty, with a message, when one of them
// does not parse.
std::optional<std::int64_t> get_element_const_address_sum(pugi::xml_node element);

struct address_and_length {
    std::int64_t address;
    std::uint64_t length;
};

// A register whose Address and Length are fixed in the document. Offers
// the operations of address_eval, so that register nodes are written once
// for both.
class register_const_address_eval {
public:
    explicit register_const_address_eval(pugi::xml_node element);

    void resolve_references_len(document_services&, pugi::xml_node, INode&) {}
    expected<address_and_length> eval_address_and_length(std::uint32_t flags) const;
    // 0 when the Length does not parse.
    expected<std::int64_t> length(std::uint32_t) const { return static_cast<std::int64_t>(m_length); }
    std::uint64_t width_length() const noexcept { return m_length; }

private:
    std::int64_t m_address = 0;
    std::uint64_t m_length = 0;
    bool m_valid_address = true;
};

// A register whose address is computed on every access.
class address_eval {
public:
    address_eval() = default;
    explicit address_eval(pugi::xml_node) {}

    // How a register without Length and pLength is read.
    enum class absent_length { four_bytes, not_implemented };

    // Length or pLength (logged when neither is there), then the address terms.
    void resolve_references_len(document_services& document, pugi::xml_node element, INode& reg,
                                absent_length absent = absent_length::four_bytes);
    // The address terms only; `length` stays absent.
    void resolve_references(document_services& document, pugi::xml_node element, INode& reg);

    expected<std::int64_t> calc_address(std::uint64_t length, std::uint32_t flags) const;
    expected<address_and_length> eval_address_and_length(std::uint32_t flags) const;
    expected<std::int64_t> length(std::uint32_t flags) const;
    // The width Min and Max of an IntReg assume: the length read with flags
    // 0, or 4 bytes when it cannot be read.
    std::uint64_t width_length() const;

private:
    struct term {
        INode* index;      // null for an address term
        INode* value;      // pAddress or IntSwissKnife node, or an index term's pOffset node
        std::int64_t offset;
    };

    std::int64_t m_base = 0;
    small_vector<term, 1> m_terms;
    node_or_const_value<std::uint64_t> m_length;
    bool m_valid = true;
};

} // namespace GenICam::impl
