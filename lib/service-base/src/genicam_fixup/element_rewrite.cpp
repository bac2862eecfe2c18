#include "genicam_fixup/element_rewrite.h"

#include <set>
#include <string>
#include <string_view>

#include "genicam_generator/xml_writer.h"

namespace genicam_fixup {

namespace {

std::set<std::string, std::less<>> child_names(pugi::xml_node element)
{
    std::set<std::string, std::less<>> names;
    for (auto child : element.children())
        if (child.type() == pugi::node_element)
            names.emplace(child.name());
    return names;
}

pugi::xml_node first_child_named(pugi::xml_node element, std::string_view name)
{
    for (auto child : element.children())
        if (child.type() == pugi::node_element && name == child.name())
            return child;
    return {};
}

// An Extension holds any XML; the reader keeps only a flat list of it.
void restore_extension(pugi::xml_node element, pugi::xml_node saved_extension)
{
    auto written = element.child("Extension");
    if (!written)
        return;
    element.insert_copy_before(saved_extension, written);
    element.remove_child(written);
}

} // namespace

void rewrite_element(pugi::xml_node element, const genicam_gen::node_variant& original,
                     const genicam_gen::node_variant& changed)
{
    pugi::xml_document scratch;
    const auto saved = scratch.append_copy(element);
    // What the reader understood: the children the unchanged node writes.
    // Groups inside an enumeration hold entries the reader flattened.
    auto baseline = scratch.append_child("baseline");
    genicam_gen::write_node(baseline, original);
    const auto understood = child_names(baseline);

    genicam_gen::write_node(element, changed);
    const auto written = child_names(element);

    for (auto attribute : saved.attributes())
        if (!element.attribute(attribute.name()))
            element.append_copy(attribute);

    // Walked backwards: a kept child goes in front of what followed it, since
    // the change may have added children behind what preceded it.
    pugi::xml_node anchor;
    for (auto child = saved.last_child(); child; child = child.previous_sibling()) {
        if (child.type() != pugi::node_element)
            continue;
        const std::string_view name = child.name();
        if (understood.contains(name) || name == "Group") {
            if (name == "Extension")
                restore_extension(element, child);
            if (auto counterpart = first_child_named(element, name))
                anchor = counterpart;
            continue;
        }
        // A child the reader could not hold, unless the change wrote one of
        // that name in its place.
        if (written.contains(name))
            continue;
        anchor = anchor ? element.insert_copy_before(child, anchor) : element.append_copy(child);
    }
}

} // namespace genicam_fixup
