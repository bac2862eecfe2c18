#include "genicam_fixup/remote_fixup.h"

#include <algorithm>
#include <optional>
#include <string>

#include "genicam_fixup/element_rewrite.h"
#include "genicam_fixup/group_walk.h"
#include "genicam_generator/xml_reader.h"

namespace genicam_fixup {

namespace {

bool declares_params_lock(pugi::xml_node register_description)
{
    // Only a top-level TLParamsLocked counts; one inside a Group does not.
    for (auto child : register_description.children("Integer"))
        if (std::string_view(child.attribute("Name").value()) == "TLParamsLocked")
            return true;
    return false;
}

bool any_predicate_holds(const std::vector<fixup_rule>& list, pugi::xml_node element)
{
    return std::any_of(list.begin(), list.end(), [&](const fixup_rule& rule) { return rule.predicate(element); });
}

void apply_template(pugi::xml_node element, std::string_view name, const sfnc_template_map& templates)
{
    const auto* sfnc = lookup_template(templates, name);
    if (sfnc == nullptr)
        return;
    auto node = genicam_gen::read_node(element);
    if (!node)
        return;
    auto changed = *node;
    if (apply_sfnc_template(*sfnc, changed))
        rewrite_element(element, *node, changed);
}

// The rename of the plural AnalogControls category is a rule of its own,
// and only Root's list follows it there; any other category that still
// lists the old name would name a node that no longer exists. Such members
// are renamed in place, so their elements keep every other byte.
void follow_category_rename(pugi::xml_node register_description)
{
    if (genicam_gen::find_xml_node_by_name(register_description, k_plural_category) ||
        !genicam_gen::find_xml_element(register_description, "Category", k_standard_category))
        return;
    walk_node_elements(register_description, [](pugi::xml_node element) {
        if (std::string_view(element.name()) != "Category")
            return false;
        for (auto member : element.children("pFeature"))
            if (k_plural_category == member.text().get())
                member.text().set(std::string(k_standard_category).c_str());
        return false;
    });
}

} // namespace

void apply_fixups_to_element(pugi::xml_node element, std::string_view name, const fixup_rule_map& rules,
                             const sfnc_template_map& templates)
{
    const auto found = rules.find(name);
    if (found == rules.end() || !any_predicate_holds(found->second, element)) {
        apply_template(element, name, templates);
        return;
    }
    auto original = genicam_gen::read_node(element);
    if (!original)
        return;
    auto node = *original;
    bool changed = false;
    // Every predicate is tested on the element as it stands, before any change.
    for (const auto& rule : found->second)
        if (rule.predicate(element))
            changed |= rule.transform(node);
    // A rename makes the template step use the new Name.
    const std::string template_name(changed ? genicam_gen::node_name(node) : name);
    if (const auto* sfnc = lookup_template(templates, template_name))
        changed |= apply_sfnc_template(*sfnc, node);
    if (changed)
        rewrite_element(element, *original, node);
}

void walk_fixup_elements(pugi::xml_node element, const fixup_rule_map& rules, const sfnc_template_map& templates)
{
    walk_node_elements(element, [&](pugi::xml_node child) {
        apply_fixups_to_element(child, child.attribute("Name").value(), rules, templates);
        return false;
    });
}

void fix_remote_GenICam_issues(const genicam_fixup_data& data, pugi::xml_node& register_description)
{
    if (!register_description)
        return;
    if (!declares_params_lock(register_description)) {
        walk_fixup_elements(register_description, data.rules, data.templates);
    } else {
        // Document-specific rules go into a private copy; the shared data
        // stays as built for every other document.
        auto rules = data.rules;
        add_params_locked_rules(rules);
        walk_fixup_elements(register_description, rules, data.templates);
    }
    follow_category_rename(register_description);
}

} // namespace genicam_fixup
