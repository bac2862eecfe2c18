#pragma once
// The complete set of corrections for cameras' own documents: rules per
// feature Name, chosen by option groups, and the standard features'
// templates. Built once, shared read-only by every document it fixes.
#include <cstdint>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "genicam_fixup/fixup_rule.h"
#include "genicam_fixup/sfnc_template.h"

namespace genicam_fixup {

// Cameras name the standard AnalogControl category in the plural.
inline constexpr std::string_view k_plural_category = "AnalogControls";
inline constexpr std::string_view k_standard_category = "AnalogControl";

struct fixup_option_list {
    std::uint8_t fix_display_precision = 0;
    std::uint8_t fix_representation = 0;
    std::uint8_t fix_streamable = 0;
    std::uint8_t fix_ptp_entry_names = 0;
};

// Keys view names of static storage.
using fixup_rule_map = std::unordered_map<std::string_view, std::vector<fixup_rule>>;

struct genicam_fixup_data {
    fixup_rule_map rules;
    sfnc_template_map templates;
};

// The AnalogControl and Visibility rules are always present; the option
// groups add theirs.
std::shared_ptr<const genicam_fixup_data> create_fixup_data(fixup_option_list options);

// Adds the rules that tie the features changing the image layout to the
// TLParamsLocked lock; only for documents that declare that lock.
void add_params_locked_rules(fixup_rule_map& rules);

} // namespace genicam_fixup
