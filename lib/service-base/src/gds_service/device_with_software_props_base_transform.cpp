// The software image features of a device document: which the camera gets,
// the pixel-format selectors that make them available, and their registers
// over the software-property block.
#include "gds_service/device_with_software_props_base.h"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "gds_helper/log.h"
#include "gds_helper/log_escape.h"
#include "gds_service/log_category.h"
#include "gds_service/software_prop/image_setting_ranges.h"
#include "gds_service/software_prop/standard_factories.h"
#include "genicam_generator/feature_description.h"
#include "genicam_generator/node_builders.h"
#include "genicam_generator/registry_feature.h"

namespace gds_service {
namespace {

namespace gg = genicam_gen;

// Decides which software image features a camera's document receives and builds them over the
// software-property block. The camera's PixelFormat entries are matched against the tables here to
// tell Bayer and mono cameras apart, and a feature is added where the format fits and the camera
// has no node of that name. The same tables become selector nodes, from which two availability
// formulas follow the current pixel format at run time. The decisions are taken before any feature
// is added, and the transform category is filled as a local object and handed to the node
// collection last.
constexpr std::array<std::uint32_t, 4> k_bayer8{0x0108000B, 0x0108000A, 0x01080008, 0x01080009};
constexpr std::array<std::uint32_t, 8> k_bayer10p{0x010A0052, 0x010A0054, 0x010A0056, 0x010A0058,
                                                  0x010C0029, 0x010C0028, 0x010C0026, 0x010C0027};
constexpr std::array<std::uint32_t, 8> k_bayer12p{0x010C0053, 0x010C0055, 0x010C0057, 0x010C0059,
                                                  0x010C002D, 0x010C002C, 0x010C002A, 0x010C002B};
constexpr std::array<std::uint32_t, 4> k_bayer16{0x01100031, 0x01100030, 0x0110002E, 0x0110002F};
constexpr std::array<std::uint32_t, 6> k_mono{0x01080001, 0x01100007, 0x010A0046,
                                              0x010C0004, 0x010C0047, 0x010C0006};
constexpr std::array<std::uint32_t, 4> k_yuv{0x02100032, 0x0210003B, 0x020C005A, 0x020C003C};

struct pixel_format_group {
    std::string_view name;
    std::span<const std::uint32_t> values;
};

// The order matters: classify() takes the first four groups as Bayer and the one at index 4 as
// mono, so a group inserted earlier must be matched by the two constants below. The YUV group is
// not used for classifying; it serves the availability formula alone.
constexpr std::array<pixel_format_group, 6> k_groups{{
    {"IsPixelFormatBayer8", k_bayer8},
    {"IsPixelFormatBayer10p", k_bayer10p},
    {"IsPixelFormatBayer12p", k_bayer12p},
    {"IsPixelFormatBayer16", k_bayer16},
    {"IsPixelFormatMonoXX", k_mono},
    {"IsPixelFormatYUV", k_yuv},
}};
constexpr std::size_t k_bayer_group_count = 4;
constexpr std::size_t k_mono_group = 4;

// Both names also appear spelled out inside the formula text or variable lists of
// add_transform_availability(), or as pIsAvailable of the features, so a renamed node must be
// renamed in the formula strings too.
constexpr std::string_view k_color_available = "IsColorTransformAvailable";
constexpr std::string_view k_color_or_mono_available = "IsColorOrMonoTransformAvailable";

bool in_group(const pixel_format_group& group, std::int64_t value)
{
    // The table value is widened to 64 bits, not the entry narrowed to 32, so an entry with higher
    // bits set cannot match by accident.
    for (const auto format : group.values)
        if (value == static_cast<std::int64_t>(format))
            return true;
    return false;
}

struct pixel_format_classes {
    bool bayer = false;
    bool mono = false;
};

// Looks at every format the camera offers, not at the selected one, and both flags may end up set.
// A camera with 0x01080001 and 0x01080009 is mono and Bayer; one that offers just 0x0210003B is
// neither.
pixel_format_classes classify(const gg::Enumeration& pixel_format)
{
    pixel_format_classes classes;
    for (const auto& entry : pixel_format.entries) {
        for (std::size_t i = 0; i < k_bayer_group_count; ++i)
            classes.bayer = classes.bayer || in_group(k_groups[i], entry.Value);
        classes.mono = classes.mono || in_group(k_groups[k_mono_group], entry.Value);
    }
    return classes;
}

// The generated PixelFormat, else the camera's imported into the generated
// nodes; null when neither exists.
gg::Enumeration* find_pixel_format(device_document_builder& builder)
{
    // Without a camera document there is nothing to import from, so the generated nodes are the
    // one place to look.
    auto* document = builder.existing_document();
    if (!document)
        return builder.nodes.find_node<gg::Enumeration>("PixelFormat");
    return builder.get_or_import_enumeration(*document, "PixelFormat");
}

// What to add, fixed once per document so that nodes, categories and serializer entries follow the
// same answer.
struct feature_decisions {
    bool gamma = false;
    bool contrast = false;
    bool saturation_and_hue = false;
    bool sharpness_and_denoise = false;
    bool color_transformation = false;
    bool color_category = false;
    bool tonemapping = false;
};

// A feature needs a fitting format class and a camera that lacks the node. Must run before the
// first software feature is added, so that our own nodes cannot be taken for the camera's.
feature_decisions decide(const device_document_builder& builder, pixel_format_classes classes)
{
    feature_decisions decided;
    const bool any = classes.bayer || classes.mono;
    const auto lacks = [&](std::string_view name) { return !builder.has_node(name); };
    decided.gamma = any && lacks("Gamma");
    decided.contrast = any && lacks("Contrast");
    // Saturation and Hue are added as a pair: a camera that has just one of them keeps it, and
    // neither of ours is added. Sharpness and Denoise follow the same rule.
    decided.saturation_and_hue = classes.bayer && lacks("Saturation") && lacks("Hue");
    decided.sharpness_and_denoise = any && lacks("Sharpness") && lacks("Denoise");
    // One existing node out of these four is enough to leave the whole group to the camera, which
    // avoids a mix of its nodes and ours.
    decided.color_transformation = classes.bayer && lacks("ColorTransformationSelector") &&
                                   lacks("ColorTransformationEnable") &&
                                   lacks("ColorTransformationValueSelector") && lacks("ColorTransformationValue");
    // Derived from the two decisions above, so it has to come after them. It keeps an empty colour
    // category out of documents where neither is wanted.
    decided.color_category = decided.color_transformation || decided.saturation_and_hue;
    // A camera's own "ToneMappingControl" would be replaced by ours in the
    // merged document, so that name counts as well.
    decided.tonemapping = any && lacks("TonemappingControl") && lacks("ToneMappingControl");
    return decided;
}

gg::Category make_custom_category(std::string name, std::string text, std::string display_name,
                                  std::optional<gg::visibility> visibility)
{
    gg::category_description desc;
    desc.NameSpace = gg::name_space::Custom;
    // The text is copied here and moved on the next line; the other order would leave the tooltip
    // with a moved-from string.
    desc.ToolTip = text;
    desc.Description = std::move(text);
    desc.DisplayName = std::move(display_name);
    desc.Visibility = visibility;
    return gg::make_category(std::move(name), std::move(desc));
}

// A software category listed in the named standard category, which is
// found, imported or added under Root; null when that category cannot be
// had, e.g. its name is taken by a node of another kind.
gg::Category* add_software_category(device_document_builder& builder, std::string_view parent_name,
                                    std::string name, std::string text, std::string display_name)
{
    // The parent is fetched first, so that a failure leaves no category behind that nothing lists.
    auto* parent = builder.get_or_add_category(parent_name, "Root");
    if (!parent) {
        BRUMO_LOG(spdlog::level::warn, k_log_category, "Could not fetch or add '{}' category",
                  gds_helper::log::escaped(parent_name));
        return nullptr;
    }
    auto& category = builder.nodes.add_node(
        make_custom_category(std::move(name), std::move(text), std::move(display_name), std::nullopt));
    // The parent pointer is used again after another node was added, so this relies on nodes
    // keeping their address in the collection.
    parent->add_feature(category.Name);
    return &category;
}

// The two pointers refer to nodes already in the collection and are null when the category was not
// wanted or could not be had. The transform category is held by value until its features are
// complete.
struct transform_categories {
    gg::Category* color = nullptr;
    gg::Category* analog = nullptr;
    gg::Category transform;
};

transform_categories add_transform_categories(device_document_builder& builder,
                                              const feature_decisions& decided)
{
    transform_categories categories{
        .transform = make_custom_category("SoftwareTransformControl", "Software transform control properties",
                                          "Software Transform Control", gg::visibility::Beginner)};
    // The colour category serves two decisions, the colour transformation and the Saturation and
    // Hue pair, while the analog one below holds Gamma alone.
    if (decided.color_category)
        categories.color = add_software_category(
            builder, "ColorTransformationControl", "SoftwareColorTransformationControl",
            "Category that contains the Software Color Transformation control features.",
            "Software Color Transformation Control");
    if (decided.gamma)
        categories.analog = add_software_category(
            builder, "AnalogControl", "SoftwareAnalogControl",
            "Category that contains the software analog control features.", "Software Analog Control");
    return categories;
}

// A software feature's register: a NoCache register over a block field.
template <class T>
gg::registry_register block_register(std::string_view name, T* field,
                                     std::optional<gg::sign> sign = std::nullopt, std::uint64_t length = 0)
{
    // The register holds the address of the block field. NoCache makes the node map read the field
    // each time, since the block is shared and may change without a write through the node. Float
    // fields are passed without a sign.
    return {.name = name,
            .access = gg::registry_value<T>{field},
            .length = length,
            .Cachable = gg::cachable::NoCache,
            .Sign = sign};
}

// Adds the feature's register and node and lists the feature in the category.
void add_listed(device_document_builder& builder, const gg::registry_feature& row, gg::Category& category)
{
    // The single row is passed as a span of length one. These rows name no category of their own,
    // so the feature is listed explicitly afterwards.
    builder.add_features({&row, 1});
    category.add_feature(row.feature.name);
}

// The master switch of the producer's transform.
gg::registry_feature transform_switch(gds_shared::shm_software_properties& block, bool has_lock)
{
    // Only a lock that exists: a link to no node would break the document.
    return {.feature = {.name = "SoftwareTransformEnable",
                        .kind = gg::feature_kind::Boolean,
                        .ToolTip = "Enables Software Transform properties.",
                        .Description =
                            "Enables Software Transform properties. If enabled properties like Sharpness, "
                            "etc. can be enabled and lead to a software transformation in the driver.",
                        .DisplayName = "Software Transform Enable",
                        .Visibility = gg::visibility::Guru,
                        .NameSpace = gg::name_space::Custom,
                        .Streamable = gg::yes_no::Yes,
                        .pIsLocked = has_lock ? "TLParamsLocked" : ""},
            .reg = block_register("SoftwareTransformEnableRegister", &block.software_transform_enable,
                                  gg::sign::Unsigned)};
}

// Not streamable, and add_software_transform_features() gives it no serializer entry, so the
// overlay switch is not stored with the image settings there.
gg::registry_feature show_overlay(gds_shared::shm_software_properties& block)
{
    return {.feature = {.name = "ShowOverlay",
                        .kind = gg::feature_kind::Boolean,
                        .ToolTip = "Show debug overlay in stream.",
                        .Description = "Show debug overlay in stream.",
                        .DisplayName = "Show Overlay",
                        .Visibility = gg::visibility::Guru,
                        .NameSpace = gg::name_space::Custom,
                        .Streamable = gg::yes_no::No},
            .reg = block_register("ShowOverlay_Register", &block.show_debug_overlay, gg::sign::Unsigned, 8)};
}

enum class slider_group : std::uint8_t { gamma, contrast, saturation_and_hue, sharpness_and_denoise };

// A slider over the block, its serializer entry and the group whose decision
// and category it follows.
struct slider {
    slider_group group;
    gg::registry_feature row;
    // A plain function pointer, filled by lambdas without captures, which is why the block is
    // passed in. Keeping the registration as a call lets the rows be built for all sliders while
    // entries are made just for those that are really added.
    void (*serialize)(soft_prop_serialization::serializer_object&, gds_shared::shm_software_properties&);
};

constexpr std::string_view k_gamma_text =
    "Controls the gamma correction of pixel intensity. This is typically used "
    "to compensate for nonlinearity of the display system (such as CRT).";
// The shared starting point of all sliders. Its Representation is the integer one, which
// float_slider() has to take out again.
constexpr gg::feature_description k_slider{.Visibility = gg::visibility::Beginner,
                                           .NameSpace = gg::name_space::Custom,
                                           .Streamable = gg::yes_no::Yes,
                                           .Representation = gg::int_representation::Linear};

// One text is ToolTip, Description and, with the Name, the DisplayName.
gg::feature_description integer_slider(std::string_view name, std::string_view text, std::int64_t min,
                                       std::int64_t max)
{
    auto feature = k_slider;
    feature.name = feature.DisplayName = name;
    feature.kind = gg::feature_kind::Integer;
    feature.ToolTip = feature.Description = text;
    feature.pIsAvailable = k_color_or_mono_available;
    feature.Min = min;
    feature.Max = max;
    return feature;
}

// As above, with the limits and the display given.
gg::feature_description float_slider(std::string_view name, std::string_view text,
                                     std::string_view is_available, gg::feature_float floating)
{
    auto feature = k_slider;
    feature.name = feature.DisplayName = name;
    feature.kind = gg::feature_kind::Float;
    feature.ToolTip = feature.Description = text;
    feature.pIsAvailable = is_available;
    // The copied template carries an integer representation, which does not belong on a Float
    // node; the floating part gets its own.
    feature.Representation.reset();
    feature.floating = floating;
    // Set after the caller's limits were copied, so these two override whatever the caller put
    // there.
    feature.floating.Representation = gg::float_representation::Linear;
    feature.floating.DisplayNotation = gg::display_notation::Fixed;
    return feature;
}

using serializer = soft_prop_serialization::serializer_object;
using block_ref = gds_shared::shm_software_properties&;

// In document order. The block holds single precision: a float limit such as
// 0.01f stays that float as a double.
std::vector<slider> sliders(gds_shared::shm_software_properties& block)
{
    // Gamma may be used for colour and for mono, whereas Saturation and Hue further down depend on
    // the colour formula and stay unavailable on a mono format.
    auto gamma_feature = float_slider(
        "Gamma", k_gamma_text, k_color_or_mono_available,
        {.Min = img_lib::gamma::lo, .Max = img_lib::gamma::hi, .Inc = 0.01, .DisplayPrecision = 5});
    // Gamma is a feature name of the standard, so it leaves the Custom namespace that the template
    // sets for the other sliders.
    gamma_feature.NameSpace = gg::name_space::Standard;
    // One push per row: GCC 12 fails on an array initialised from these rows at once.
    std::vector<slider> rows;
    // One slot for each of the six rows below, so the vector does not reallocate while it is
    // filled.
    rows.reserve(6);
    rows.push_back({slider_group::gamma,
                    {gamma_feature, block_register("SoftwareGammaRegister", &block.gamma)},
                    [](serializer& s, block_ref b) { s.add_checked<img_lib::gamma>("Gamma", &b.gamma); }});
    rows.push_back(
        {slider_group::contrast,
         {integer_slider("Contrast", "Controls Contrast.", img_lib::contrast::lo, img_lib::contrast::hi),
          block_register("SoftwareContrastRegister", &block.contrast, gg::sign::Signed)},
         [](serializer& s, block_ref b) { s.add_checked<img_lib::contrast>("Contrast", &b.contrast); }});
    // Saturation and Hue share a group, so one decision adds or drops both and they land in the
    // same category.
    rows.push_back({slider_group::saturation_and_hue,
                    {float_slider("Saturation", "Color Saturation", k_color_available,
                                  {.Min = img_lib::saturation::lo,
                                   .Max = img_lib::saturation::hi,
                                   .Unit = "%",
                                   .DisplayPrecision = 5}),
                     block_register("SoftwareSaturationRegister", &block.saturation)},
                    [](serializer& s, block_ref b) {
                        // The serializer key is lower case and differs from the node name, so the
                        // two strings are not interchangeable.
                        s.add_checked<img_lib::saturation>("saturation", &b.saturation);
                    }});
    rows.push_back({slider_group::saturation_and_hue,
                    {float_slider("Hue", "Color Hue", k_color_available,
                                  {.Min = img_lib::hue::lo, .Max = img_lib::hue::hi, .DisplayPrecision = 3}),
                     block_register("SoftwareHueRegister", &block.hue)},
                    [](serializer& s, block_ref b) { s.add_checked<img_lib::hue>("hue", &b.hue); }});
    // Sharpness and Denoise share a group as well, but are offered for mono too and go into the
    // transform category.
    rows.push_back(
        {slider_group::sharpness_and_denoise,
         {integer_slider("Sharpness", "Controls the strength of the sharpness algorithm.",
                         img_lib::sharpness::lo, img_lib::sharpness::hi),
          block_register("SharpnessRegister", &block.sharpness, gg::sign::Signed)},
         [](serializer& s, block_ref b) { s.add_checked<img_lib::sharpness>("sharpness", &b.sharpness); }});
    rows.push_back(
        {slider_group::sharpness_and_denoise,
         {integer_slider("Denoise", "Controls the strength of the denoise algorithm.", img_lib::denoise::lo,
                         img_lib::denoise::hi),
          block_register("DenoiseRegister", &block.denoise, gg::sign::Signed)},
         [](serializer& s, block_ref b) { s.add_checked<img_lib::denoise>("denoise", &b.denoise); }});
    return rows;
}

// The category a slider goes into when its group is decided; null otherwise.
gg::Category* slider_category(slider_group group, const feature_decisions& decided,
                              transform_categories& categories)
{
    switch (group) {
    case slider_group::gamma:
        // Null can come from either side here: Gamma was not wanted, or it was wanted but its
        // category could not be had. Contrast cannot meet the second case, as the transform
        // category is a local object that exists in any event.
        return decided.gamma ? categories.analog : nullptr;
    case slider_group::contrast:
        return decided.contrast ? &categories.transform : nullptr;
    case slider_group::saturation_and_hue:
        return decided.saturation_and_hue ? categories.color : nullptr;
    case slider_group::sharpness_and_denoise:
        return decided.sharpness_and_denoise ? &categories.transform : nullptr;
    }
    // Not reached for any of the four enumerators; it gives the function a result for a value
    // outside them.
    return nullptr;
}

// Each variable gets the name of the node it reads, so a formula can use node names directly. A
// node that the formula mentions must therefore be in the list as well.
gg::IntSwissKnife& add_availability(device_document_builder& builder, std::string_view name,
                                    std::initializer_list<std::string_view> variables, std::string formula)
{
    gg::IntSwissKnife node{std::string(name)};
    for (const auto variable : variables)
        node.pVariable.push_back({std::string(variable), std::string(variable)});
    node.Formula = std::move(formula);
    return builder.nodes.add_node_copy(node);
}

} // namespace

// Builds the test as a chain of small expressions, one comparison each, rather than one deeply
// nested formula. For the four Bayer8 values v0 is (F = 0x0108000B) ? 1 : 0, v1 is (F =
// 0x0108000A) ? 1 : v0, and so on up to v3, which becomes the formula. With F at 0x0108000A, v3
// falls through to v2, v2 to v1, and v1 gives 1.
gg::IntSwissKnife&
device_with_software_props_base::add_pixel_format_is_selector(gg::node_collection& nodes, std::string name,
                                                              std::span<const std::uint32_t> values)
{
    auto& selector = nodes.add_node_copy(gg::IntSwissKnife{std::move(name)});
    selector.pVariable.push_back({"F", "PixelFormat"});
    // The end of the chain: no match gives 0. With an empty list it stays the whole formula, so
    // the selector is 0 for every format.
    std::string formula = "0";
    for (std::size_t i = 0; i < values.size(); ++i) {
        auto expression_name = fmt::format("v{}", i);
        selector.Expression.push_back(
            {expression_name, fmt::format("(F = 0x{:08X}) ? 1 : {}", values[i], formula)});
        // Moved only after the name and the previous formula went into the expression above; the
        // next round uses this name as its fallback.
        formula = std::move(expression_name);
    }
    selector.Formula = std::move(formula);
    return selector;
}

// Takes the decisions first, then adds the switch, the selectors and formulas, the colour
// transformation, the sliders, the overlay and tone mapping, and publishes the transform category
// at the end. The switch and the overlay are added even if no slider fits the camera, so a device
// with YUV formats alone still gets both.
void device_with_software_props_base::add_software_transform_features(device_document_builder& builder)
{
    auto* block = soft_props();
    auto* pixel_format = find_pixel_format(builder);
    // The features need the block for their registers and PixelFormat for the selectors, which
    // link to it by name. With either missing, none of the features is added.
    if (!block || !pixel_format)
        return;
    const auto decided = decide(builder, classify(*pixel_format));
    auto categories = add_transform_categories(builder, decided);

    add_listed(builder, transform_switch(*block, builder.has_node("TLParamsLocked")), categories.transform);
    add_transform_availability(builder);
    // The decision alone is not enough, because the category may have failed to be created, and
    // the factory is handed a reference to it.
    if (decided.color_transformation && categories.color) {
        std::unique_ptr<software_prop::software_prop_base> property;
        // The factory may be unset, in which case the property stays null and that null is what
        // the owner is given.
        if (auto make = software_prop::default_factories().color_transformation)
            property = make(*this, get_sensor_id(), builder, m_serializer, *categories.color,
                            gg::make_link_elem(k_color_available));
        add_owned_prop(m_color_transformation, std::move(property));
    }
    for (const auto& added : sliders(*block)) {
        auto* category = slider_category(added.group, decided, categories);
        // Skips the node and its serializer entry together, so user sets get no entry from here
        // for a slider that the document does not offer.
        if (!category)
            continue;
        add_listed(builder, added.row, *category);
        added.serialize(m_serializer, *block);
    }
    add_listed(builder, show_overlay(*block), categories.transform);
    // Tone mapping still writes its category into the local transform category, so it has to run
    // before that one is moved away.
    if (decided.tonemapping)
        add_software_tonemapping_properties(builder, gg::make_link_elem(k_color_or_mono_available),
                                            categories.transform);

    // The category is complete by now. After the move the local object must not be used again, so
    // the name for Root is read from the stored node.
    auto& added = builder.nodes.add_node(std::move(categories.transform));
    if (auto* root = builder.root())
        root->add_feature(added.Name);
}

void device_with_software_props_base::add_transform_availability(device_document_builder& builder)
{
    // All six selectors are added whatever the camera offers, because the formulas below link to
    // each of them by name.
    for (const auto& group : k_groups)
        add_pixel_format_is_selector(builder.nodes, std::string(group.name), group.values);
    // Both formulas require the master switch. With it on and PixelFormat at 0x01100031,
    // IsPixelFormatBayer16 is 1, so colour features are available. At 0x01080001 this formula
    // gives 0 and the next one gives 1: Gamma can be used, Saturation cannot.
    add_availability(builder, k_color_available,
                     {"SoftwareTransformEnable", "IsPixelFormatBayer8", "IsPixelFormatBayer10p",
                      "IsPixelFormatBayer12p", "IsPixelFormatBayer16"},
                     "SoftwareTransformEnable && (IsPixelFormatBayer8 || IsPixelFormatBayer10p || "
                     "IsPixelFormatBayer12p || IsPixelFormatBayer16)");
    // Builds on the colour formula instead of repeating the Bayer selectors, so a Bayer group
    // added there counts here too.
    add_availability(
        builder, k_color_or_mono_available,
        {"SoftwareTransformEnable", k_color_available, "IsPixelFormatMonoXX", "IsPixelFormatYUV"},
        "SoftwareTransformEnable && (IsColorTransformAvailable || IsPixelFormatMonoXX || "
        "IsPixelFormatYUV)");
}

} // namespace gds_service
