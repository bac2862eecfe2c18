/*
 * Parses both texts into pugixml trees, sorts the node elements of the merge tree into categories
 * and others, applies first the categories and then the others to the generated tree, and
 * serialises that tree. The merge tree is only read: what it contributes is copied over. The
 * collected node handles point into the merge document, so that document has to live until both
 * loops are done.
 */
#include "gentl_producer/merge_genicam_documents.h"

#include <memory>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>
#include <pugixml.hpp>

#include "genicam_fixup/group_walk.h"
#include "genicam_generator/xml_reader.h"
#include "genicam_generator/xml_writer.h"

namespace GenTL::Producer::Util {
namespace {

// The first element at the top level decides; comments and other non-element nodes before it are
// skipped. Under another root name the result is a null node, which tests false.
pugi::xml_node register_description_of(const pugi::xml_document& document)
{
    for (auto node = document.first_child(); node; node = node.next_sibling())
        if (node.type() == pugi::node_element)
            return std::string_view(node.name()) == "RegisterDescription" ? node : pugi::xml_node{};
    return {};
}

bool is_category(pugi::xml_node element)
{
    return std::string_view(element.name()) == "Category";
}

// Only the pFeature members are taken over; other children and the attributes of the source stay
// behind. A target with A, B and a source with B, C end as A, B, C.
void extend_category(pugi::xml_node target, pugi::xml_node source)
{
    // Compared with the members the target had before the merge, so a name
    // the merge text lists twice is appended twice, as it stands there.
    std::unordered_set<std::string> existing;
    for (auto member : target.children("pFeature"))
        existing.insert(member.text().get());
    for (auto member : source.children("pFeature"))
        if (!existing.contains(member.text().get()))
            target.append_child("pFeature").text().set(member.text().get());
}

void merge_category(pugi::xml_node generated_root, pugi::xml_node category)
{
    auto target = genicam_gen::find_xml_node_by_name(generated_root, category.attribute("Name").value());
    if (!target) {
        generated_root.append_copy(category);
        return;
    }
    // A node of another kind under the category's name stays as generated.
    if (is_category(target))
        extend_category(target, category);
}

void merge_node(pugi::xml_node generated_root, pugi::xml_node node)
{
    auto target = genicam_gen::find_xml_node_by_name(generated_root, node.attribute("Name").value());
    if (!target) {
        generated_root.append_copy(node);
        return;
    }
    // A missing MergePriority counts as 0 and a tie keeps the generated node: 0 against 0 changes
    // nothing, 1 against 0 replaces.
    if (node.attribute("MergePriority").as_int(0) <= target.attribute("MergePriority").as_int(0))
        return;
    auto parent = target.parent();
    // The old node marks the position for the copy, so it may be removed only afterwards. The
    // replacement thus takes its place in the document order.
    parent.insert_copy_after(node, target);
    parent.remove_child(target);
}

std::expected<std::unique_ptr<pugi::xml_document>, std::string> parse_document(std::string_view text,
                                                                               std::string_view which)
{
    auto document = genicam_gen::parse_xml_document(text);
    if (!document)
        return std::unexpected(
            fmt::format("the {} text does not parse: {}", which, document.error().message()));
    if (!register_description_of(**document))
        return std::unexpected(fmt::format("the {} text has no RegisterDescription element", which));
    // Only the owning pointer moves; the tree stays at its address.
    return std::move(*document);
}

} // namespace

std::expected<std::string, std::string> merge_genicam_documents(std::string_view generated,
                                                                std::string_view merge)
{
    // Parsed first, so when both texts are bad the merge text's error is the one returned.
    auto merge_document = parse_document(merge, "merge");
    if (!merge_document)
        return std::unexpected(merge_document.error());
    auto generated_document = parse_document(generated, "generated");
    if (!generated_document)
        return std::unexpected(generated_document.error());

    std::vector<pugi::xml_node> categories;
    std::vector<pugi::xml_node> others;
    genicam_fixup::walk_node_elements(register_description_of(**merge_document), [&](pugi::xml_node element) {
        (is_category(element) ? categories : others).push_back(element);
        return false;
    });

    auto generated_root = register_description_of(**generated_document);
    for (auto category : categories)
        merge_category(generated_root, category);
    for (auto node : others)
        merge_node(generated_root, node);

    // The default parse drops the declaration; the served text keeps one.
    auto declaration = (*generated_document)->prepend_child(pugi::node_declaration);
    declaration.set_name("xml");
    declaration.append_attribute("version").set_value("1.0");
    return genicam_gen::serialize_to_string(**generated_document);
}

} // namespace GenTL::Producer::Util
