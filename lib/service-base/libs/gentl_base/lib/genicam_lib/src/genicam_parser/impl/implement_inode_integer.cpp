/*
 * Parses an integer node's list of valid values and its bounds, then answers queries on them. The
 * list is parsed into document memory and sorted once, and limit_valid_values later relies on that
 * order to cut out the range between the node's current min and max. Bounds are constants or
 * links, and a link is followed at each read.
 */
#include "genicam_parser/impl/implement_inode_integer.h"

#include <algorithm>
#include <source_location>

#include "genicam_parser/impl/node_base_data.h"
#include "genicam_parser/impl/value_eval.h"
#include "genicam_parser/log_sink.h"
#include "genicam_parser/text_parsers.h"

namespace GenICam::impl {

std::span<const std::int64_t> parse_valid_value_set(document_services& document, pugi::xml_node element)
{
    const auto text = get_child_text(element, "ValidValueSet");
    if (text.empty())
        return {};
    // One slot more than there are separators is always enough: "4;2" has one separator and two
    // values. "4;2;" reserves three slots and leaves the last one outside the returned span.
    const auto slots = static_cast<std::size_t>(std::count(text.begin(), text.end(), ';')) + 1;
    auto* values = document.get_allocator().allocate_object<std::int64_t>(slots);
    std::fill_n(values, slots, 0);
    std::size_t count = 0;
    // A ';' at the very end closes the list; an empty piece anywhere else is
    // a piece that does not parse.
    for (std::size_t pos = 0; pos < text.size();) {
        // Without a further separator find returns npos, so the clamp ends the last piece at the
        // end of the text. For "4;2;" pos goes 0, 2, 4 and the loop stops at the size, so the
        // closing separator yields no empty piece.
        const auto separator = std::min(text.find(';', pos), text.size());
        const auto piece = text.substr(pos, separator - pos);
        pos = separator + 1;
        // A piece that fails is logged and skipped while the others are kept: "3;x;1" ends up as
        // 1, 3.
        if (const auto value = parse_int64(piece); value) {
            values[count++] = *value;
            continue;
        }
        if (is_log_enabled(log_error))
            log_message(
                log_error,
                fmt::format("ValidValueSet, node='{}'. Failed to parse integer '{}' of ValidValueSet.",
                            describe_xml_node(element), quoted_excerpt(piece)),
                std::source_location::current());
    }
    if (count == 0) {
        if (is_log_enabled(log_error))
            log_message(log_error,
                        fmt::format("ValidValueSet, node='{}'. Failed to parse ValidValueSet '{}'.",
                                    describe_xml_node(element), quoted_excerpt(text)),
                        std::source_location::current());
        return {};
    }
    // limit_valid_values runs binary searches on this span, so it must be sorted before it is
    // returned. Duplicates stay in.
    std::sort(values, values + count);
    return {values, count};
}

node_or_const_value<std::int64_t> resolve_int_bound(document_services& document, pugi::xml_node element,
                                                    const char* constant_name, const char* link_name,
                                                    INode& self)
{
    const auto found = resolve_link_or_value_from_contents(document, element, constant_name, link_name);
    if (!found)
        return {};
    if (INode* link = found->first; link != nullptr) {
        node_base_data::register_dependent(*link, self);
        return node_or_const_value<std::int64_t>::make_link(*link);
    }
    return node_or_const_value<std::int64_t>::make_constant(found->second.as_rounded_int());
}

expected<std::int64_t> read_int_bound(const node_or_const_value<std::int64_t>& bound, std::uint32_t flags)
{
    if (INode* link = bound.link(); link != nullptr)
        return get_eval_val<std::int64_t>(*link, flags);
    return bound.constant();
}

expected<std::vector<std::int64_t>> limit_valid_values(std::span<const std::int64_t> sorted_values,
                                                       IInteger& node, std::uint32_t flags)
{
    const auto min = node.min(flags);
    // An unreadable bound fails the whole query instead of returning a set that is not limited.
    if (!min)
        return std::unexpected(min.error());
    const auto max = node.max(flags);
    if (!max)
        return std::unexpected(max.error());
    if (*min > *max)
        return std::vector<std::int64_t>{};
    const auto first = std::lower_bound(sorted_values.begin(), sorted_values.end(), *min);
    // With values 1, 3, 5, 9, min 2 and max 5, first points at 3 and last at 9, so 3 and 5 are
    // copied out. Both bounds are inclusive.
    const auto last = std::upper_bound(first, sorted_values.end(), *max);
    return std::vector<std::int64_t>(first, last);
}

} // namespace GenICam::impl
