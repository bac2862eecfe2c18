#pragma once
// Presentation data of the standard features (texts, access restriction,
// unit, entry texts), taken from the camera features' reference and used to
// fill in what a camera's own document leaves empty. A map is filled once
// by its owner and only read afterwards.
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <pugixml.hpp>

#include "genicam_fixup/reference_document.h"
#include "genicam_generator/node_records.h"

namespace genicam_fixup {

struct sfnc_entry_template {
    std::string Name;
    std::string ToolTip;
    std::string Description;
    std::string DisplayName;
};

struct sfnc_template {
    std::string ToolTip;
    std::string Description;
    std::string DisplayName;
    std::optional<genicam_gen::access_mode> ImposedAccessMode;   // RO or WO only
    std::string Unit;
    std::vector<sfnc_entry_template> entries;                     // Enumerations only
};

struct template_name_hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view name) const noexcept { return std::hash<std::string_view>{}(name); }
};

using sfnc_template_map = std::unordered_map<std::string, sfnc_template, template_name_hash, std::equal_to<>>;

// Fills the map from the camera features' reference. The first of two
// elements with one Name wins. Elements without a Name and element names
// that are no node kind are logged and skipped.
void load_sfnc_templates(sfnc_template_map& templates);
// The same from the RegisterDescription element of any reference.
void load_sfnc_templates(sfnc_template_map& templates, pugi::xml_node root);

// The template stored under exactly that Name, or null.
const sfnc_template* lookup_template(const sfnc_template_map& templates, std::string_view name);

// Fills what the node leaves empty; true when a field was empty, even when
// the template had nothing to put there. Name, Visibility, value links,
// Representation and the Category's features are never touched.
bool apply_sfnc_template(const sfnc_template& sfnc, genicam_gen::node_variant& node);

} // namespace genicam_fixup
