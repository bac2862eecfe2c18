/*
 * Turns a few constant tables into rules keyed by feature name, each pairing a test on the XML
 * element with a change to the node read from it. create_fixup_data loads the templates, then runs
 * the helpers picked by the options and two that run regardless; the lock rules are added
 * separately, to a map the caller supplies. Helpers only append to a feature's list, so several
 * can serve one feature: Width can get both a Streamable and a pIsLocked rule. Some transforms
 * keep references or spans into the tables, which therefore need static storage.
 */
#include "genicam_fixup/fixup_data.h"

#include <array>
#include <optional>
#include <span>
#include <string>

namespace genicam_fixup {

namespace {

using genicam_gen::node_variant;

// A row corrects one exact value: Gamma goes from 2 to 3, while a Gamma of 1 or 4 is left alone.
struct precision_row {
    std::string_view feature;
    std::int64_t found;
    std::optional<std::int64_t> becomes;   // nothing: the element is removed
};

constexpr std::array<precision_row, 5> k_precision_rows = {{
    {"DeviceLinkHeartbeatTimeout", 0, std::nullopt},
    {"DeviceTemperature", 2, 5},
    {"Gamma", 2, 3},
    {"Hue", 0, 3},
    {"Saturation", 2, 5},
}};

constexpr std::array<std::string_view, 14> k_linear_features = {
    "Zoom",          "Focus",               "Iris",                 "BalanceWhiteTemperature", "OffsetX",
    "OffsetY",       "AutoFunctionsROILeft", "AutoFunctionsROITop", "AutoFunctionsROIWidth",   "AutoFunctionsROIHeight",
    "AutoFocusROILeft", "AutoFocusROITop",   "AutoFocusROIWidth",   "AutoFocusROIHeight",
};

constexpr std::array<std::string_view, 6> k_streamable_features = {
    "AcquisitionBurstFrameCount", "AcquisitionFrameRate", "BlackLevel", "Height", "Width", "PixelFormat",
};

struct rename_pair {
    std::string_view found;
    std::string_view becomes;
};

constexpr std::array<rename_pair, 9> k_ptp_status_names = {{
    {"PtpStatus_Initializing", "Initializing"},
    {"PtpStatus_Faulty", "Faulty"},
    {"PtpStatus_Disabled", "Disabled"},
    {"PtpStatus_Listening", "Listening"},
    {"PtpStatus_PreMaster", "PreMaster"},
    {"PtpStatus_Master", "Master"},
    {"PtpStatus_Passive", "Passive"},
    {"PtpStatus_Uncalibrated", "Uncalibrated"},
    {"PtpStatus_Slave", "Slave"},
}};

constexpr std::array<rename_pair, 1> k_ptp_accuracy_names = {{
    {"PtpClockAccuracy_Within100us", "Within100us"},
}};

constexpr std::array<std::string_view, 7> k_expert_features = {
    "PayloadSize", "WidthMax", "HeightMax", "SensorWidth", "SensorHeight", "ChunkSelector", "ChunkEnable",
};

constexpr std::array<std::string_view, 11> k_locked_features = {
    "Width",        "Height",       "BinningHorizontal", "BinningVertical", "DecimationHorizontal",
    "DecimationVertical", "PixelFormat", "GevGVSPExtendedIDMode", "ChunkModeActive", "ChunkEnable", "UserSetLoad",
};

constexpr std::string_view k_lock_feature = "TLParamsLocked";

auto has_child(const char* name)
{
    // The lambda keeps just the pointer, so `name` must outlive the rule; the callers here pass
    // string literals.
    return [name](pugi::xml_node element) { return static_cast<bool>(element.child(name)); };
}

auto lacks_child(const char* name)
{
    // Lets a rule supply a value only where the document has none, so a setting the camera made
    // itself is kept.
    return [name](pugi::xml_node element) { return !element.child(name); };
}

// For rules whose transform does the deciding. An accepted predicate also means the node is read
// and the transform gets to run.
bool always(pugi::xml_node) { return true; }

void add_display_precision_rules(fixup_rule_map& rules)
{
    for (const auto& row : k_precision_rows)
        rules[row.feature].push_back({has_child("DisplayPrecision"),
                                      from_overloaded([&row](genicam_gen::Float& node) {
                                          // An empty optional compares unequal to any number, so a
                                          // node without a precision leaves here too, reporting no
                                          // change.
                                          if (node.DisplayPrecision != row.found)
                                              return false;
                                          // An empty `becomes` clears the value:
                                          // DeviceLinkHeartbeatTimeout goes from 0 to no precision
                                          // at all.
                                          node.DisplayPrecision = row.becomes;
                                          return true;
                                      })});
}

void add_representation_rules(fixup_rule_map& rules)
{
    // Integer and Float use different enum types, hence one overload for each. A listed feature
    // declared as some other kind reports false and is not altered by this rule.
    for (auto feature : k_linear_features)
        rules[feature].push_back({lacks_child("Representation"),
                                  from_overloaded(
                                      [](genicam_gen::Integer& node) {
                                          node.Representation = genicam_gen::int_representation::Linear;
                                          return true;
                                      },
                                      [](genicam_gen::Float& node) {
                                          node.Representation = genicam_gen::float_representation::Linear;
                                          return true;
                                      })});
}

void add_streamable_rules(fixup_rule_map& rules)
{
    for (auto feature : k_streamable_features)
        rules[feature].push_back({lacks_child("Streamable"), from_visitor([](auto& node) -> bool {
                                      // The generic lambda is instantiated for each node kind, so
                                      // the member is looked for at compile time; kinds without
                                      // Streamable still compile and report no change.
                                      if constexpr (requires { node.Streamable; }) {
                                          node.Streamable = genicam_gen::yes_no::Yes;
                                          return true;
                                      } else {
                                          return false;
                                      }
                                  })});
}

// The rule copies the span, not the pairs, so `names` must refer to an array that lives as long as
// the rules do.
void add_entry_rename_rule(fixup_rule_map& rules, std::string_view feature, std::span<const rename_pair> names)
{
    rules[feature].push_back({always, from_overloaded([names](genicam_gen::Enumeration& node) {
                                  bool changed = false;
                                  // An entry already called "Master" matches no `found` name and
                                  // stays. If none matches, false is returned and this rule alone
                                  // causes no rewrite.
                                  for (auto& entry : node.entries)
                                      for (const auto& pair : names)
                                          if (entry.Name == pair.found) {
                                              entry.Name = pair.becomes;
                                              changed = true;
                                              // One rename per entry: the new name is not compared
                                              // with the remaining pairs.
                                              break;
                                          }
                                  return changed;
                              })});
}

void add_analog_control_rules(fixup_rule_map& rules)
{
    // Keyed by the old name, because rules are looked up by the Name in the document. Returning
    // true makes the later template lookup use the new Name.
    rules[k_plural_category].push_back({always, from_overloaded([](genicam_gen::Category& node) {
                                            node.Name = k_standard_category;
                                            return true;
                                        })});
    // Reported as a change even when no member matched, so Root is always
    // rewritten; kept because consumers may rely on the rewritten form.
    rules["Root"].push_back({always, from_overloaded([](genicam_gen::Category& node) {
                                 // Keeps Root's list in step with the category rename above;
                                 // otherwise Root would go on listing the old name.
                                 for (auto& member : node.pFeature)
                                     if (member == k_plural_category)
                                         member = k_standard_category;
                                 return true;
                             })});
}

void add_visibility_rules(fixup_rule_map& rules)
{
    // Taking node_base lets one lambda serve every kind derived from it, whatever kind a camera
    // declares the feature as.
    for (auto feature : k_expert_features)
        rules[feature].push_back({lacks_child("Visibility"), from_visitor([](genicam_gen::node_base& node) {
                                      node.Visibility = genicam_gen::visibility::Expert;
                                      return true;
                                  })});
}

} // namespace

// Appends without checking for earlier lock rules, so call it once per map, and on a copy when the
// map is shared between documents.
void add_params_locked_rules(fixup_rule_map& rules)
{
    for (auto feature : k_locked_features)
        rules[feature].push_back({lacks_child("pIsLocked"), from_visitor([](genicam_gen::node_base& node) {
                                      node.pIsLocked = k_lock_feature;
                                      return true;
                                  })});
}

std::shared_ptr<const genicam_fixup_data> create_fixup_data(fixup_option_list options)
{
    auto data = std::make_shared<genicam_fixup_data>();
    load_sfnc_templates(data->templates);
    auto& rules = data->rules;
    // The options are integers used as flags: any nonzero value turns its group on.
    if (options.fix_display_precision)
        add_display_precision_rules(rules);
    if (options.fix_representation)
        add_representation_rules(rules);
    if (options.fix_streamable)
        add_streamable_rules(rules);
    if (options.fix_ptp_entry_names) {
        add_entry_rename_rule(rules, "PtpStatus", k_ptp_status_names);
        add_entry_rename_rule(rules, "PtpClockAccuracy", k_ptp_accuracy_names);
    }
    add_analog_control_rules(rules);
    add_visibility_rules(rules);
    // Converts to a pointer to const, so holders of the result can't alter the shared rules
    // through it.
    return data;
}

} // namespace genicam_fixup
