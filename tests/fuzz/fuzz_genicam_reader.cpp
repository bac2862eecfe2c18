// Coverage-guided fuzz target of the generator's XML reader: camera
// documents are untrusted, so any byte sequence must parse or be refused,
// every element must read into a record or nothing, and what the collection
// writes from those records must parse again and read back node for node,
// without crashing, recursing without bound or undefined behaviour.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <pugixml.hpp>

#include "genicam_generator/document_info.h"
#include "genicam_generator/node_collection.h"
#include "genicam_generator/xml_reader.h"
#include "genicam_generator/xml_writer.h"

namespace {

// Every element below the root, Group elements descended, without recursion.
std::vector<pugi::xml_node> candidate_elements(pugi::xml_node root)
{
    std::vector<pugi::xml_node> out;
    std::vector<pugi::xml_node> pending{root};
    while (!pending.empty()) {
        auto node = pending.back();
        pending.pop_back();
        for (auto child : node.children()) {
            if (child.type() != pugi::node_element)
                continue;
            if (std::string_view(child.name()) == "Group")
                pending.push_back(child);
            else
                out.push_back(child);
        }
    }
    return out;
}

void check(bool condition)
{
    if (!condition)
        __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto parsed = genicam_gen::parse_xml_document(text);
    if (!parsed)
        return 0;
    auto& document = **parsed;

    const auto root = document.document_element();
    const bool searchable = std::string_view(root.name()) == "RegisterDescription";
    genicam_gen::node_collection nodes;
    for (auto element : candidate_elements(root)) {
        if (auto node = genicam_gen::read_node(element)) {
            const std::string name(genicam_gen::node_name(*node));
            check(!searchable || genicam_gen::find_xml_node_by_name(document, name));
            (void)genicam_gen::read_node_as<genicam_gen::Enumeration>(document, name);
            (void)genicam_gen::find_xml_node_as<genicam_gen::Integer>(root, name);
            nodes.add_variant(std::move(*node));
        }
    }

    genicam_gen::document_info info;
    info.ModelName = "Fuzz";
    info.VendorName = "Fuzz";
    const auto written = nodes.serialize(info);
    auto reparsed = genicam_gen::parse_xml_document(written);
    check(reparsed.has_value());

    std::size_t reread = 0;
    auto node_it = nodes.begin();
    for (auto element : (*reparsed)->child("RegisterDescription").children()) {
        auto node = genicam_gen::read_node(element);
        check(node.has_value() && node_it != nodes.end());
        check(genicam_gen::node_name(*node) == genicam_gen::node_name(*node_it));
        check(node->index() == node_it->index());
        ++node_it;
        ++reread;
    }
    check(reread == nodes.size());

    nodes.remove_dangling_links();
    nodes.merge_into_xml(document);
    check(genicam_gen::parse_xml_document(genicam_gen::serialize_to_string(document)).has_value());
    return 0;
}
