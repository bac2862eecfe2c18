/*
 * Reads and writes the text of two kinds of node. string_type holds its text itself or forwards
 * the call to the String node it links to; string_reg_type works out the register's location,
 * bounds its length and goes through string_register_link, which remembers one text and its
 * address. Resolution has to come first, as it fills in the link, the port and the address terms.
 * A successful write to a register or to the node's own text ends with invalidate_and_notify.
 */
#include "genicam_parser/impl/string_node.h"

#include <limits>

#include "genicam_parser/impl/document_services.h"
#include "genicam_parser/impl/register_port_link.h"
#include "genicam_parser/impl/value_eval.h"
#include "genicam_parser/impl/xml_parse_helper.h"

namespace GenICam::impl {

string_type::string_type(document_services& document, pugi::xml_node element)
    : implement_inode_IString(document, element)
{
}

void string_type::do_resolve_references(document_services& document, pugi::xml_node element)
{
    // pValue takes precedence, and Value is read only when pValue is absent or empty. A pValue
    // that names no String node does not fall back to Value: the node then keeps an empty text of
    // its own.
    const auto link = get_child_text(element, "pValue");
    if (link.empty()) {
        m_value = get_child_text(element, "Value");
        return;
    }
    INode* node = document.find_node(link);
    if (node == nullptr || node->node_type() != NodeType_t::String) {
        log_node(log_error, "{}. Failed to parse or resolve \"pValue\" xml node.");
        return;
    }
    m_pvalue = &node_as<IString>(*node);
    register_dependent(*node, inode());
}

void string_type::collect_extra_invalidated(eval_list& out) const
{
    if (m_pvalue != nullptr)
        out.push_back(m_pvalue->get_eval());
}

expected<std::string> string_type::get_val(std::uint32_t flags)
{
    if (auto ec = check_access(access_kind::read, flags); ec)
        return std::unexpected(ec);
    if (m_pvalue != nullptr)
        return get_eval_string(*m_pvalue, flags);
    return m_value;
}

std::error_code string_type::set_val(std::string_view value, std::uint32_t flags)
{
    if (auto ec = check_access(access_kind::write, flags); ec)
        return ec;
    // The text belongs to the linked node, so a forwarded write returns without calling
    // invalidate_and_notify for this one.
    if (m_pvalue != nullptr)
        return set_eval_string(*m_pvalue, value, flags);
    m_value = value;
    invalidate_and_notify(false);
    return {};
}

expected<std::int64_t> string_type::max_length(std::uint32_t flags)
{
    if (m_pvalue != nullptr)
        return get_eval_max_length(*m_pvalue, flags);
    return std::numeric_limits<std::int64_t>::max();
}

expected<std::string> string_register_link::read_direct(std::int64_t address, std::size_t length,
                                                        std::uint32_t flags)
{
    // Allocates the full length before the port is asked, so the caller has to bound it;
    // checked_location does that for StringReg nodes.
    std::string bytes(length, '\0');
    const auto count = m_port->read(address, bytes.data(), length, flags);
    if (!count)
        return std::unexpected(count.error());
    // A short read counts as success here: if the port delivers 10 of 16 bytes, the text has 10. A
    // count above length is cut to length.
    bytes.resize(*count < length ? *count : length);
    return bytes;
}

expected<std::string> string_register_link::string_read(std::int64_t address, std::size_t length,
                                                        std::uint32_t flags)
{
    if (m_port == nullptr)
        return make_unexpected(error::not_implemented);
    // This path neither consults the cache nor fills it.
    if (m_mode == CachingMode_t::NoCache || (flags & op_flags::bypass_cache) != 0)
        return read_direct(address, length, flags);
    // The address has to match because it is computed anew for each access and may have moved
    // since the text was cached.
    if (m_cache_valid && m_cached_address == address)
        return m_cached_text.substr(0, length);
    // A miss must not reach the device when the caller asked for the cache alone.
    if ((flags & op_flags::cache_only) != 0)
        return make_unexpected(error::no_cached_value);
    auto bytes = read_direct(address, length, flags);
    if (bytes) {
        m_cached_address = address;
        m_cached_text = *bytes;
        m_cache_valid = true;
    }
    return bytes;
}

std::error_code string_register_link::string_write(std::int64_t address, std::string_view bytes,
                                                   std::uint32_t flags)
{
    if (m_port == nullptr)
        return make_error_code(error::not_implemented);
    // Changes just the remembered text, whatever the caching mode; the port is not called.
    if ((flags & op_flags::cache_only) != 0) {
        m_cached_address = address;
        m_cached_text = bytes;
        m_cache_valid = true;
        return {};
    }
    if (auto ec = m_port->write(address, bytes.data(), bytes.size(), flags); ec)
        return ec;
    if ((flags & op_flags::bypass_cache) != 0 || m_mode == CachingMode_t::NoCache) {
        // The bytes written are not what the cache may still hold.
        m_cache_valid = false;
    } else if (m_mode == CachingMode_t::WriteThrough) {
        // Kept exactly as sent, including a terminator that set_val appended; get_val cuts it off
        // again when reading.
        m_cached_address = address;
        m_cached_text = bytes;
        m_cache_valid = true;
    } else {
        // In the remaining mode a write does not fill the cache, so the next ordinary read fetches
        // the text from the port.
        m_cache_valid = false;
    }
    return {};
}

string_reg_type::string_reg_type(document_services& document, pugi::xml_node element)
    : implement_inode_IString(document, element),
      m_link(get_element_Cachable(element).value_or(CachingMode_t::WriteThrough))
{
    set_actual_access_mode(get_element_AccessMode(element));
}

void string_reg_type::do_resolve_references(document_services& document, pugi::xml_node element)
{
    // A StringReg with neither Length nor pLength does not get the four-byte default, which would
    // pass off an arbitrary piece as the text.
    m_address.resolve_references_len(document, element, inode(), address_eval::absent_length::not_implemented);
    IPort* port = resolve_port_interface(document, element);
    if (port == nullptr)
        return;
    register_dependent(*port, inode());
    m_link.bind(port);
}

expected<address_and_length> string_reg_type::checked_location(std::uint32_t flags) const
{
    const auto location = m_address.eval_address_and_length(flags);
    if (!location)
        return location;
    // Checked on every access, since a length from pLength can change. Exactly 65536 bytes still
    // pass; 65537 do not.
    if (location->length > max_string_register_length) {
        log_node(log_error, "{}. Length {} is longer than a string register may be ({} bytes).", location->length,
                 max_string_register_length);
        return make_unexpected(error::index_out_of_range);
    }
    return location;
}

expected<std::string> string_reg_type::get_val(std::uint32_t flags)
{
    if (auto ec = check_access(access_kind::read, flags); ec)
        return std::unexpected(ec);
    const auto location = checked_location(flags);
    if (!location)
        return std::unexpected(location.error());
    auto bytes = m_link.string_read(location->address, location->length, flags);
    if (!bytes || (flags & op_flags::raw_string) != 0)
        return bytes;
    // Without raw_string the text ends at the first null: the bytes A, B, null, C read as AB.
    // Without a null, the whole register is the text.
    if (const auto end = bytes->find('\0'); end != std::string::npos)
        bytes->resize(end);
    return bytes;
}

std::error_code string_reg_type::set_val(std::string_view value, std::uint32_t flags)
{
    if (auto ec = check_access(access_kind::write, flags); ec)
        return ec;
    const auto location = checked_location(flags);
    if (!location)
        return location.error();
    if (value.size() > location->length)
        return make_error_code(error::out_of_range);
    std::string bytes(value);
    const bool raw = (flags & op_flags::raw_string) != 0;
    // A terminator is added where there is room: abc in an 8-byte register is written as 4 bytes,
    // and the null hides the old contents behind it. A text that fills the register goes without
    // one, and a non-empty text that already contains a null is sent unchanged.
    if (!raw && (value.empty() || (value.find('\0') == std::string_view::npos && value.size() < location->length)))
        bytes.push_back('\0');
    if (auto ec = m_link.string_write(location->address, bytes, flags); ec)
        return ec;
    invalidate_and_notify(false);
    return {};
}

expected<std::int64_t> string_reg_type::max_length(std::uint32_t flags)
{
    return m_address.length(flags);
}

} // namespace GenICam::impl
