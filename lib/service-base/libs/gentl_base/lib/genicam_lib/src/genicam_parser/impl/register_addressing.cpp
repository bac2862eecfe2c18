/*
 * Works out where a register lies: its port, its address and its length. Fixed registers are
 * parsed once in the constructor and answered from the stored numbers. Computed ones are first
 * resolved into a base, a list of terms and a length, and each evaluation then fetches the length
 * and adds up the terms. A malformed address part is logged while the document loads and
 * remembered in a flag, so that evaluation answers invalid_document and no partial address gets
 * out.
 */
#include "genicam_parser/impl/register_addressing.h"

#include <bit>
#include <source_location>
#include <string>
#include <string_view>

#include "genicam_parser/impl/document_services.h"
#include "genicam_parser/impl/node_base_data.h"
#include "genicam_parser/impl/value_eval.h"
#include "genicam_parser/impl/xml_parse_helper.h"
#include "genicam_parser/log_sink.h"
#include "genicam_parser/text_parsers.h"

namespace GenICam::impl {
namespace {

// The element's description is passed as the first argument, so each format must begin with a
// placeholder for it. Nothing is formatted unless error logging is on.
template <class... Args>
void log_element(pugi::xml_node element, std::source_location location,
                 fmt::format_string<std::string, Args...> format, Args&&... args)
{
    if (is_log_enabled(log_error))
        log_message(log_error, fmt::format(format, describe_xml_node(element), std::forward<Args>(args)...),
                    location);
}

// Address arithmetic wraps: a document may ask for any sum, and the port
// refuses what lies outside its range.
std::int64_t wrapping_add(std::int64_t a, std::int64_t b) noexcept
{
    // Signed overflow is undefined, so the sum is made in unsigned arithmetic, which wraps modulo
    // 2^64: the largest int64 plus 1 gives the smallest.
    return std::bit_cast<std::int64_t>(std::bit_cast<std::uint64_t>(a) + std::bit_cast<std::uint64_t>(b));
}

// The low 64 bits of a product are the same for signed and unsigned operands, so negative factors
// work too: -1 times 4 gives -4.
std::int64_t wrapping_mul(std::int64_t a, std::int64_t b) noexcept
{
    return std::bit_cast<std::int64_t>(std::bit_cast<std::uint64_t>(a) * std::bit_cast<std::uint64_t>(b));
}

// The fixed texts stand where the register's description would be: the
// message is written by the evaluation, which does not know its register.
void log_fetch_failure(const char* element, std::source_location location = std::source_location::current())
{
    if (is_log_enabled(log_error))
        log_message(log_error,
                    fmt::format("{} ('{}'). Failed to fetch value from '{}' element.", "RegisterNodeTemplate",
                                "Unknown", element),
                    location);
}

// A linked length is read from its node on each call, a constant is returned as stored, and an
// absent one is an error that the callers pass on or replace.
expected<std::uint64_t> length_value(const node_or_const_value<std::uint64_t>& length, std::uint32_t flags)
{
    switch (length.kind()) {
    case node_or_const_value<std::uint64_t>::source::link:
        return get_eval_val<std::uint64_t>(*length.link(), flags);
    case node_or_const_value<std::uint64_t>::source::constant:
        return length.constant();
    default:
        return make_unexpected(error::not_implemented);
    }
}

} // namespace

IPort* resolve_port_interface(document_services& document, pugi::xml_node element)
{
    const auto text = get_child_text(element, "pPort");
    INode* node = document.find_node(text);
    // The type is checked before the cast, so a pPort that names another kind of node ends in the
    // log and a null result like an unknown name.
    if (node != nullptr && node->node_type() == NodeType_t::Port)
        return &node_as<IPort>(*node);
    log_element(element, std::source_location::current(), "{}. Failed to resolve port '{}'.",
                quoted_excerpt(text));
    return nullptr;
}

// Several Address elements add up: 0x100 and 0x20 give 0x120. With none the sum is 0, which is a
// valid result; only text that does not parse gives nullopt.
std::optional<std::int64_t> get_element_const_address_sum(pugi::xml_node element)
{
    std::int64_t sum = 0;
    bool valid = true;
    for (auto child : element.children("Address")) {
        if (const auto value = parse_int64(child.text().get()); value) {
            sum = wrapping_add(sum, *value);
            continue;
        }
        // The loop goes on after a bad element so that one load logs each of them.
        log_element(element, std::source_location::current(), "{}. Node contains invalid 'Address' XML element.");
        valid = false;
    }
    if (!valid)
        return std::nullopt;
    return sum;
}

register_const_address_eval::register_const_address_eval(pugi::xml_node element)
{
    const auto address = get_element_const_address_sum(element);
    m_valid_address = address.has_value();
    m_address = address.value_or(0);
    // Only the address decides m_valid_address; a Length that does not parse is logged and leaves
    // m_length at its initial value.
    if (const auto length = parse_positive_uint64(get_child_text(element, "Length")); length)
        m_length = *length;
    else
        log_element(element, std::source_location::current(), "{}. Failed to parse 'Length' XML element.");
}

expected<address_and_length> register_const_address_eval::eval_address_and_length(std::uint32_t) const
{
    if (!m_valid_address)
        return make_unexpected(error::invalid_document);
    return address_and_length{m_address, m_length};
}

// The length is settled before the address parts, and a missing one does not stop the address from
// being resolved.
void address_eval::resolve_references_len(document_services& document, pugi::xml_node element, INode& reg,
                                          absent_length absent)
{
    const auto found = resolve_link_or_value_from_contents(document, element, "Length", "pLength");
    // A link is stored as a link, so a length that changes at run time is seen by the next
    // evaluation. The register is made its dependent for the same reason.
    if (found && found->first != nullptr) {
        node_base_data::register_dependent(*found->first, reg);
        m_length = node_or_const_value<std::uint64_t>::make_link(*found->first);
    } else if (found) {
        m_length = node_or_const_value<std::uint64_t>::make_constant(
            std::bit_cast<std::uint64_t>(found->second.as_rounded_int()));
    } else {
        log_element(element, std::source_location::current(),
                    "{}. Node contains neither pLength nor Length XML elements.");
        // Without this default the length stays as it was; if that is absent, evaluation answers
        // not_implemented.
        if (absent == absent_length::four_bytes)
            m_length = node_or_const_value<std::uint64_t>::make_constant(4);
    }
    resolve_references(document, element, reg);
}

void address_eval::resolve_references(document_services& document, pugi::xml_node element, INode& reg)
{
    const auto base = get_element_const_address_sum(element);
    m_valid = base.has_value();
    m_base = base.value_or(0);
    // Resolving again starts from an empty list, otherwise old terms would be added to the address
    // twice.
    m_terms.clear();
    // A null index marks a plain term, whose node's value is added as it is; calc_address tells
    // the two kinds of term apart by this.
    const auto add_value_term = [&](INode* node) {
        node_base_data::register_dependent(*node, reg);
        m_terms.push_back(term{nullptr, node, 0});
    };
    for (auto child : element.children("IntSwissKnife")) {
        if (INode* node = document.find_node(child.attribute("Name").value()); node != nullptr) {
            add_value_term(node);
            continue;
        }
        log_element(element, std::source_location::current(), "{}. Node contains invalid 'IntSwissKnife' XML element.");
        m_valid = false;
    }
    for (auto child : element.children("pAddress")) {
        if (INode* node = document.find_node(child.text().get()); node != nullptr) {
            add_value_term(node);
            continue;
        }
        log_element(element, std::source_location::current(), "{}. Node contains invalid 'pAddress' XML element.");
        m_valid = false;
    }
    for (auto child : element.children("pIndex")) {
        INode* index = document.find_node(child.text().get());
        if (index == nullptr) {
            log_element(element, std::source_location::current(), "{}. Node contains invalid 'pIndex' XML element.");
            m_valid = false;
            continue;
        }
        std::int64_t offset = 0;
        if (const auto attribute = child.attribute("Offset"); attribute) {
            if (const auto value = parse_int64(attribute.value()); value) {
                offset = *value;
            } else {
                log_element(element, std::source_location::current(),
                            "{}. Node contains invalid 'pIndex/@Offset' XML element.");
                m_valid = false;
            }
        }
        // Stays null without a pOffset, in which case the step comes from Offset or from the
        // register's length.
        INode* step_node = nullptr;
        if (const auto attribute = child.attribute("pOffset"); attribute) {
            step_node = document.find_node(attribute.value());
            if (step_node != nullptr) {
                node_base_data::register_dependent(*step_node, reg);
            } else {
                log_element(element, std::source_location::current(),
                            "{}. Node contains invalid 'pIndex/@pOffset' XML element.");
                m_valid = false;
            }
        }
        // The term is stored even if its offset was bad; m_valid is then false and calc_address
        // returns before it looks at the terms.
        m_terms.push_back(term{index, step_node, offset});
    }
}

// Adds the terms to the constant base and stops at the first node that cannot be read, returning
// that node's error. The length is needed because it serves as the step of an index that has no
// offset.
expected<std::int64_t> address_eval::calc_address(std::uint64_t length, std::uint32_t flags) const
{
    if (!m_valid)
        return make_unexpected(error::invalid_document);
    std::int64_t address = m_base;
    for (const auto& part : m_terms.span()) {
        if (part.index == nullptr) {
            const auto value = get_eval_val<std::int64_t>(*part.value, flags);
            if (!value) {
                log_fetch_failure("pAddress");
                return std::unexpected(value.error());
            }
            address = wrapping_add(address, *value);
            continue;
        }
        const auto index = get_eval_val<std::int64_t>(*part.index, flags);
        if (!index) {
            log_fetch_failure("pIndex");
            return std::unexpected(index.error());
        }
        std::int64_t step = part.offset;
        if (part.value != nullptr) {
            const auto offset = get_eval_val<std::int64_t>(*part.value, flags);
            if (!offset) {
                log_fetch_failure("pIndex/@pOffset");
                return std::unexpected(offset.error());
            }
            // pOffset and Offset add up: a pOffset node reading 16 with an Offset of 4 steps by 20
            // bytes per index.
            step = wrapping_add(*offset, part.offset);
        } else if (step == 0) {
            // An index without an offset counts whole registers: with length 4, index 3 adds 12
            // bytes. An Offset written as 0 is treated the same way, whereas a pOffset node that
            // reads 0 keeps its step of 0.
            step = std::bit_cast<std::int64_t>(length);
        }
        address = wrapping_add(address, wrapping_mul(*index, step));
    }
    return address;
}

// The length is fetched once and first, so the address is computed with the same length that is
// returned beside it.
expected<address_and_length> address_eval::eval_address_and_length(std::uint32_t flags) const
{
    const auto length = length_value(m_length, flags);
    if (!length)
        return std::unexpected(length.error());
    const auto address = calc_address(*length, flags);
    if (!address)
        return std::unexpected(address.error());
    return address_and_length{*address, *length};
}

expected<std::int64_t> address_eval::length(std::uint32_t flags) const
{
    const auto length = length_value(m_length, flags);
    if (!length)
        return std::unexpected(length.error());
    return std::bit_cast<std::int64_t>(*length);
}

// This signature has no room for an error, so a length that is absent or cannot be read counts as
// 4 bytes. A linked length is read from its node on each call.
std::uint64_t address_eval::width_length() const
{
    return length_value(m_length, op_flags::none).value_or(4);
}

} // namespace GenICam::impl
