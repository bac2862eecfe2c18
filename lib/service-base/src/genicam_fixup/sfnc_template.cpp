/*
 * Collects texts, access restriction and unit of reference elements into a map keyed by Name, and
 * fills the empty fields of a node record from one such template. Loading copies every string, so
 * the map no longer needs the reference document afterwards. Applying visits the record's actual
 * kind, fills the fields all kinds share, and then those that only some kinds have.
 */
#include "genicam_fixup/sfnc_template.h"

#include <algorithm>

#include "gds_helper/log.h"
#include "genicam_fixup/group_walk.h"

namespace genicam_fixup {

namespace {

std::string child_text(pugi::xml_node element, const char* child)
{
    // pugixml's null handles give empty text, so an absent child and an empty one look the same in
    // a template.
    return element.child(child).text().get();
}

std::optional<genicam_gen::access_mode> restriction_of(pugi::xml_node element)
{
    const std::string_view text = element.child("ImposedAccessMode").text().get();
    if (text == "RO")
        return genicam_gen::access_mode::RO;
    if (text == "WO")
        return genicam_gen::access_mode::WO;
    // An absent element and any other text, RW included, impose nothing.
    return std::nullopt;
}

sfnc_template make_template(pugi::xml_node element, bool is_enumeration)
{
    sfnc_template result{child_text(element, "ToolTip"), child_text(element, "Description"),
                         child_text(element, "DisplayName"), restriction_of(element), child_text(element, "Unit"), {}};
    if (!is_enumeration)
        return result;
    // Entries keep document order and duplicates are not removed; fill_entries takes the first
    // with a matching Name.
    for (auto entry : element.children("EnumEntry"))
        result.entries.push_back({entry.attribute("Name").value(), child_text(entry, "ToolTip"),
                                  child_text(entry, "Description"), child_text(entry, "DisplayName")});
    return result;
}

void add_template(sfnc_template_map& templates, pugi::xml_node element)
{
    const auto kind = genicam_gen::kind_index_of(element.name());
    if (!kind) {
        BRUMO_LOG(spdlog::level::err, gds_helper::log::k_category_default, "SFNC has unknown node type '{}'.",
                  element.name());
        return;
    }
    const std::string_view name = element.attribute("Name").value();
    if (name.empty()) {
        BRUMO_LOG(spdlog::level::err, gds_helper::log::k_category_default,
                  "SFNC node '{}' without a 'Name' attribute.", element.name());
        return;
    }
    // The transparent hash lets the view be looked up directly, so a duplicate Name costs neither
    // a key string nor a template.
    if (templates.contains(name))
        return;
    const bool is_enumeration = *kind == genicam_gen::kind_index_v<genicam_gen::Enumeration>;
    templates.emplace(std::string(name), make_template(element, is_enumeration));
}

// ToolTip falls back on the node's own Description before the template's.
bool fill_texts(genicam_gen::node_base& node, const std::string& tool_tip, const std::string& description,
                const std::string& display_name)
{
    bool changed = false;
    // This must come before Description is filled. With both fields empty, the node gets the
    // template's ToolTip and Description; in the other order, the ToolTip would receive the
    // template's Description.
    if (node.ToolTip.empty()) {
        node.ToolTip = node.Description.empty() ? tool_tip : node.Description;
        changed = true;
    }
    if (node.Description.empty()) {
        node.Description = description;
        changed = true;
    }
    if (node.DisplayName.empty()) {
        node.DisplayName = display_name;
        changed = true;
    }
    return changed;
}

bool fill_entries(const sfnc_template& sfnc, genicam_gen::Enumeration& node)
{
    bool changed = false;
    for (auto& entry : node.entries) {
        // Entries are matched by exact Name and not by position, so a camera may list fewer
        // entries or another order. Entries the reference lacks stay as they are, and none are
        // added.
        const auto match = std::find_if(sfnc.entries.begin(), sfnc.entries.end(),
                                        [&](const sfnc_entry_template& e) { return e.Name == entry.Name; });
        if (match != sfnc.entries.end())
            changed |= fill_texts(entry, match->ToolTip, match->Description, match->DisplayName);
    }
    return changed;
}

template <class K>
bool fill_kind_fields(const sfnc_template& sfnc, K& node)
{
    bool changed = false;
    // Kinds without a Unit member drop this block at compile time, so one function serves every
    // alternative of the variant.
    if constexpr (requires { node.Unit; }) {
        if (node.Unit.empty() && !sfnc.Unit.empty()) {
            node.Unit = sfnc.Unit;
            changed = true;
        }
    }
    if constexpr (std::is_same_v<K, genicam_gen::Enumeration>)
        changed |= fill_entries(sfnc, node);
    return changed;
}

} // namespace

void load_sfnc_templates(sfnc_template_map& templates, pugi::xml_node root)
{
    walk_node_elements(root, [&](pugi::xml_node element) {
        add_template(templates, element);
        // Returning false keeps the walk going to the end.
        return false;
    });
}

void load_sfnc_templates(sfnc_template_map& templates)
{
    load_sfnc_templates(templates, sfnc_reference_document().root());
}

const sfnc_template* lookup_template(const sfnc_template_map& templates, std::string_view name)
{
    const auto it = templates.find(name);
    // The pointer refers to the map's own element; later inserts leave it valid, erasing that
    // element does not.
    return it == templates.end() ? nullptr : &it->second;
}

bool apply_sfnc_template(const sfnc_template& sfnc, genicam_gen::node_variant& node)
{
    return std::visit(
        [&](auto& kind) {
            bool changed = fill_texts(kind, sfnc.ToolTip, sfnc.Description, sfnc.DisplayName);
            if (!kind.ImposedAccessMode && sfnc.ImposedAccessMode) {
                kind.ImposedAccessMode = sfnc.ImposedAccessMode;
                changed = true;
            }
            // The call stands left of the || so that it always runs. With changed first, a filled
            // text would short-circuit it, and unit and entry texts would stay empty.
            return fill_kind_fields(sfnc, kind) || changed;
        },
        node);
}

} // namespace genicam_fixup
