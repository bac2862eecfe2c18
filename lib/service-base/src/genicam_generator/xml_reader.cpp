#include "genicam_generator/xml_reader.h"

#include <array>
#include <new>
#include <type_traits>
#include <vector>

#include "genicam_generator/node_fields.h"
#include "genicam_parser/genicam_error.h"

namespace genicam_gen {

namespace {

bool is_element(pugi::xml_node node, std::string_view name) noexcept
{
    return node.type() == pugi::node_element && name == node.name();
}

void read_common(pugi::xml_node element, node_base& node)
{
    node.NameSpace = codec::parse_word<name_space>(element.attribute("NameSpace").value());
    node.MergePriority = codec::parse_word<merge_priority>(element.attribute("MergePriority").value());
    node.ExposeStatic = codec::parse_word<yes_no>(element.attribute("ExposeStatic").value());
    // Elements only: a stray text inside Extension has no element name and
    // could not be written back as one.
    for (auto child : element.child("Extension").children())
        if (child.type() == pugi::node_element)
            node.Extension.push_back({child.name(), child.text().get()});
    fields::read_all(fields::k_node_base, element, node);
}

EnumEntry read_enum_entry(pugi::xml_node element)
{
    EnumEntry entry(element.attribute("Name").value());
    read_common(element, entry);
    fields::read_all(fields::k_kind<EnumEntry>, element, entry);
    return entry;
}

// The records cannot hold an indexed value or a Float's value copies.
template <class K>
bool is_refused(pugi::xml_node element) noexcept
{
    if constexpr (std::is_same_v<K, Float>)
        return !codec::child_text(element, "pValueCopy").empty() || !codec::child_text(element, "pIndex").empty();
    else if constexpr (std::is_same_v<K, Integer>)
        return !codec::child_text(element, "pIndex").empty();
    else
        return false;
}

template <std::size_t I>
std::optional<node_variant> read_as_variant(pugi::xml_node element)
{
    auto record = read_xml_as<std::variant_alternative_t<I, node_variant>>(element);
    if (!record)
        return std::nullopt;
    return node_variant(std::in_place_index<I>, std::move(*record));
}

using variant_reader = std::optional<node_variant> (*)(pugi::xml_node);

constexpr auto k_readers = []<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<variant_reader, sizeof...(I)>{&read_as_variant<I>...};
}(std::make_index_sequence<node_kind_count>{});

// A RegisterDescription as the first element child is where a search starts;
// a declaration or comment in front of it (documents parsed with those
// options) does not hide it.
pugi::xml_node search_start(pugi::xml_node node)
{
    auto first = node.first_child();
    while (first && first.type() != pugi::node_element)
        first = first.next_sibling();
    return is_element(first, "RegisterDescription") ? first : node;
}

// Depth-first walk over the children, descending into Group elements where
// the walk reaches them. An explicit stack: a camera's document decides
// the nesting depth.
template <class Match>
pugi::xml_node walk_children(pugi::xml_node start, bool step_into_register_description, Match match)
{
    std::vector<pugi::xml_node> resume;
    auto node = (step_into_register_description ? search_start(start) : start).first_child();
    while (node || !resume.empty()) {
        if (!node) {
            node = resume.back();
            resume.pop_back();
            continue;
        }
        if (node.type() == pugi::node_element) {
            if (is_element(node, "Group")) {
                resume.push_back(node.next_sibling());
                node = (step_into_register_description ? search_start(node) : node).first_child();
                continue;
            }
            if (match(node))
                return node;
        }
        node = node.next_sibling();
    }
    return {};
}

} // namespace

// Entries inside Group elements of the Enumeration are read too (in
// document order), so that a document read, changed and written back keeps
// them; the rewritten Enumeration lists them without the Groups.
void fields::enum_entries::read(pugi::xml_node element, const char* name, std::vector<EnumEntry>& entries)
{
    std::vector<pugi::xml_node> resume;
    auto node = element.first_child();
    while (node || !resume.empty()) {
        if (!node) {
            node = resume.back();
            resume.pop_back();
            continue;
        }
        if (is_element(node, "Group")) {
            resume.push_back(node.next_sibling());
            node = node.first_child();
            continue;
        }
        if (is_element(node, name))
            entries.push_back(read_enum_entry(node));
        node = node.next_sibling();
    }
}

bool nested_deeper_than(pugi::xml_node node, std::size_t limit) noexcept
{
    const pugi::xml_node top = node;
    std::size_t depth = 0;
    for (;;) {
        auto child = node.first_child();
        while (child && child.type() != pugi::node_element)
            child = child.next_sibling();
        if (child) {
            if (++depth > limit)
                return true;
            node = child;
            continue;
        }
        // Up until an element sibling follows, or back at the top.
        for (;;) {
            if (node == top)
                return false;
            auto next = node.next_sibling();
            while (next && next.type() != pugi::node_element)
                next = next.next_sibling();
            if (next) {
                node = next;
                break;
            }
            node = node.parent();
            --depth;
        }
    }
}

std::expected<std::unique_ptr<pugi::xml_document>, std::error_code> parse_xml_document(std::string_view text)
{
    if (text.size() > max_document_bytes)
        return std::unexpected(std::make_error_code(std::errc::value_too_large));
    try {
        auto document = std::make_unique<pugi::xml_document>();
        const auto result = document->load_buffer(text.data(), text.size(), pugi::parse_default, pugi::encoding_auto);
        if (result.status == pugi::status_out_of_memory)
            return std::unexpected(std::make_error_code(std::errc::not_enough_memory));
        if (!result)
            return std::unexpected(GenICam::make_error_code(GenICam::error::invalid_document));
        if (nested_deeper_than(*document, max_document_depth))
            return std::unexpected(std::make_error_code(std::errc::too_many_links));
        return document;
    } catch (const std::bad_alloc&) {
        return std::unexpected(std::make_error_code(std::errc::not_enough_memory));
    }
}

template <node_kind K>
std::optional<K> read_xml_as(pugi::xml_node element)
{
    if (!element || is_refused<K>(element))
        return std::nullopt;
    K node(std::string(element.attribute("Name").value()));
    read_common(element, node);
    if constexpr (register_kind<K>)
        fields::read_all(fields::k_register_base, element, node);
    fields::read_all(fields::k_kind<K>, element, node);
    return node;
}

template std::optional<Port> read_xml_as<Port>(pugi::xml_node);
template std::optional<IntReg> read_xml_as<IntReg>(pugi::xml_node);
template std::optional<FloatReg> read_xml_as<FloatReg>(pugi::xml_node);
template std::optional<StringReg> read_xml_as<StringReg>(pugi::xml_node);
template std::optional<MaskedIntReg> read_xml_as<MaskedIntReg>(pugi::xml_node);
template std::optional<Register> read_xml_as<Register>(pugi::xml_node);
template std::optional<Boolean> read_xml_as<Boolean>(pugi::xml_node);
template std::optional<String> read_xml_as<String>(pugi::xml_node);
template std::optional<Command> read_xml_as<Command>(pugi::xml_node);
template std::optional<Integer> read_xml_as<Integer>(pugi::xml_node);
template std::optional<Float> read_xml_as<Float>(pugi::xml_node);
template std::optional<Enumeration> read_xml_as<Enumeration>(pugi::xml_node);
template std::optional<Category> read_xml_as<Category>(pugi::xml_node);
template std::optional<IntConverter> read_xml_as<IntConverter>(pugi::xml_node);
template std::optional<Converter> read_xml_as<Converter>(pugi::xml_node);
template std::optional<IntSwissKnife> read_xml_as<IntSwissKnife>(pugi::xml_node);
template std::optional<SwissKnife> read_xml_as<SwissKnife>(pugi::xml_node);

std::optional<node_variant> read_node(pugi::xml_node element)
{
    if (element.type() != pugi::node_element)
        return std::nullopt;
    const auto index = kind_index_of(element.name());
    if (!index)
        return std::nullopt;
    return k_readers[*index](element);
}

pugi::xml_node find_xml_node_by_name(pugi::xml_node node, std::string_view name)
{
    return walk_children(node, true,
                         [&](pugi::xml_node element) { return name == element.attribute("Name").value(); });
}

pugi::xml_node find_xml_element(pugi::xml_node root, std::string_view element_name, std::string_view name)
{
    return walk_children(root, false, [&](pugi::xml_node element) {
        return element_name == element.name() && name == element.attribute("Name").value();
    });
}

} // namespace genicam_gen
