/*
 * Reads an entry's fields from its XML element: Value once at construction, the others afresh on
 * each call.
 */
#include "genicam_parser/impl/enum_entry_node.h"

#include "genicam_parser/impl/xml_parse_helper.h"
#include "genicam_parser/text_parsers.h"

namespace GenICam::impl {

// An entry whose Value cannot be parsed is logged but kept, with value 0.
enum_entry_type::enum_entry_type(document_services& document, pugi::xml_node element, unsigned int index)
    : implement_inode(document, element), m_index(index)
{
    if (const auto value = parse_int64(get_child_text(element, "Value")); value)
        m_value = *value;
    else
        log_node(log_error, "{}. Failed to parse 'Value' xml node.");
}

// Empty when the text does not parse; find_nearest then uses the integer value.
std::optional<double> enum_entry_type::numeric_value() const
{
    return parse_double(get_child_text(element(), "NumericValue"));
}

bool enum_entry_type::is_self_clearing() const
{
    return parse_YesNo(get_child_text(element(), "IsSelfClearing")) == YesNo_t::Yes;
}

std::string_view enum_entry_type::symbolic() const
{
    return get_child_text(element(), "Symbolic");
}

} // namespace GenICam::impl
