#pragma once
// Corrects a camera's own register description in place before consumers
// see it: the rules of the fix-up data per feature Name, and the standard
// texts of the features the camera leaves empty. An element is read into a
// node record, changed and written back only when a rule or a template
// changes it; every other element stays byte for byte as it was.
// Several threads may fix different documents with one fix-up data; one
// document must not be fixed by two threads, nor read while it is fixed.
#include <string_view>

#include <pugixml.hpp>

#include "genicam_fixup/fixup_data.h"

namespace genicam_fixup {

// An empty handle makes the call a no-op. Nothing is reported.
void fix_remote_GenICam_issues(const genicam_fixup_data& data, pugi::xml_node& register_description);

// The walk over one element's children, Groups descended.
void walk_fixup_elements(pugi::xml_node element, const fixup_rule_map& rules, const sfnc_template_map& templates);

// The rules and the template for one element of that Name.
void apply_fixups_to_element(pugi::xml_node element, std::string_view name, const fixup_rule_map& rules,
                             const sfnc_template_map& templates);

} // namespace genicam_fixup
