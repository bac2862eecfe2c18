/*
 * Finds the Category that lists a feature by walking the reference in order; the callback returns
 * true at the first match, which ends the walk.
 */
#include "genicam_fixup/sfnc_lookup.h"

#include "genicam_fixup/group_walk.h"

namespace genicam_fixup {

namespace {

bool lists_feature(pugi::xml_node category, std::string_view feature)
{
    for (auto member : category.children("pFeature"))
        if (feature == member.text().get())
            return true;
    return false;
}

} // namespace

std::string_view find_reference_node(const reference_document& reference, std::string_view feature)
{
    const auto category = walk_node_elements(reference.root(), [&](pugi::xml_node element) {
        return std::string_view(element.name()) == "Category" && lists_feature(element, feature);
    });
    if (!category)
        return {};
    // A matching Category without a Name attribute also gives an empty view, just as no match
    // does.
    return category.attribute("Name").value();
}

} // namespace genicam_fixup
