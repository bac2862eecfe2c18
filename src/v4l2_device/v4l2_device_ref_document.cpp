// The device's GenICam document: the transport-layer and acquisition
// features every device gets, one feature per V4L2 control, the format
// features and, through the base, the software features. Every feature
// reads and writes a register of the document's own map.
#include <algorithm>
#include <array>
#include <functional>
#include <memory>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "gds_helper/log.h"
#include "genicam_fixup/reference_document.h"
#include "genicam_fixup/sfnc_lookup.h"
#include "genicam_generator/registry_feature.h"
#include "v4l2_device/driver_error.h"
#include "v4l2_device/log_category.h"
#include "v4l2_device/sfnc_category.h"
#include "v4l2_device/v4l2_device_ref.h"

namespace v4l2drv {

namespace {

using genicam_gen::access_mode;
using impl::v4l2_property;
using impl::v4l2_property_kind;

// What a fixed feature's register answers once the reference is gone.
constexpr driver_status k_device_gone = driver_status::device_not_open;

// The embedded reference holds every fixed feature; a missing one is a
// build fault, not a device's.
template <genicam_gen::node_kind K>
K fixed_template(std::string_view name)
{
    // The lookup answers with an optional-like value, tested before use. Device properties treat a
    // miss as normal and look further or skip; the fixed features cannot, so the miss throws here
    // and nothing in this code catches it.
    auto found = genicam_fixup::find_sfnc_template<K>(name);
    if (!found)
        throw std::logic_error(fmt::format("The SFNC reference lacks the feature {}", name));
    return std::move(*found);
}

// The name is both the key matched against a property's name and the name of the node made for it;
// the display name is what a client shows. Both views point at string literals, so they stay valid
// for the whole run.
struct plain_name {
    std::string_view name;
    std::string_view display_name;
};

// Consulted by add_integer only after the SFNC lookup found nothing, so an entry whose name also
// had a template would never be used. An integer property in neither place is logged and left out.
constexpr std::array<plain_name, 6> k_plain_integers{{{"Focus", "Focus"},
                                                      {"GPIn", "GPIn"},
                                                      {"GPOut", "GPOut"},
                                                      {"StrobeOut", "Strobe Out"},
                                                      {"StrobeDuration", "Strobe Duration"},
                                                      {"StrobeDelay", "Strobe Delay"}}};
constexpr std::array<plain_name, 4> k_plain_enumerations{{{"TriggerOperation", "Trigger Operation"},
                                                          {"StrobeOperation", "Strobe Operation"},
                                                          {"StrobePolarity", "Strobe Polarity"},
                                                          {"StrobeEnable", "Strobe Enable"}}};

// Exact, case-sensitive search. The result points into the array passed in, which must outlive it;
// both tables here are namespace constants. No match gives null.
template <std::size_t N>
const plain_name* find_plain(const std::array<plain_name, N>& names, std::string_view name)
{
    const auto it = std::find_if(names.begin(), names.end(), [name](const plain_name& p) { return p.name == name; });
    return it == names.end() ? nullptr : &*it;
}

// "Focus" gives "FocusRegister". The fixed rows further down spell out their register names by
// hand with the same ending, so a changed suffix here would split the naming.
std::string register_name(std::string_view feature)
{
    return std::string(feature) + "Register";
}

// The length counts bytes and must fit the type of the registry entry that the caller attaches: 4
// for a 32-bit value, 1 for a bool or a command. The returned reference is to the node inside the
// builder, no longer to the local one.
genicam_gen::IntReg& add_int_reg(gds_service::device_document_builder& builder, std::string name,
                                 std::uint64_t length, access_mode mode)
{
    genicam_gen::IntReg node(std::move(name));
    node.AccessMode = mode;
    node.set_length(length);
    return builder.nodes.add_node(std::move(node));
}

// Call this only once the register is in the builder, as add_fixed_features does after adding its
// rows. It answers the first address of the node; an empty address list would throw from at().
std::uint64_t register_address(gds_service::device_document_builder& builder, std::string_view name)
{
    return static_cast<std::uint64_t>(builder.nodes.find_node<genicam_gen::IntReg>(name)->Address.at(0));
}

// A GenICam float cannot hold what a float register does not: an infinite
// bound (a decibel scale at a raw 0) becomes the nearest finite one.
double finite_float(double value)
{
    // The lowest() limit is the most negative float; min() would be the smallest positive one and
    // would cut off every negative bound. So minus infinity becomes about -3.4e38, while a bound
    // such as -6.0 passes unchanged.
    constexpr double lowest = static_cast<double>(std::numeric_limits<float>::lowest());
    constexpr double highest = static_cast<double>(std::numeric_limits<float>::max());
    return std::clamp(value, lowest, highest);
}

// Files the feature in its standard category; one the table does not know
// stays outside every category.
void place_in_category(gds_service::device_document_builder& builder, const std::string& feature)
{
    // The category records just the feature's name, so the callers may file a feature before its
    // node is in the builder. An unknown name costs only the filing: the caller still adds the
    // node.
    const auto category = find_sfnc_category(feature);
    if (!category) {
        BRUMO_LOG(spdlog::level::err, k_category, "No category for {}! Needs to be added.", feature);
        return;
    }
    if (auto* node = get_category(*category, builder))
        node->add_feature(feature);
}

// The feature node of a property: the SFNC template of its name, or one of
// the plain nodes made for the maker's own controls. Null when the property
// cannot be expressed (the reason is logged).
class feature_maker {
public:
    // Keeps references only, so it must not outlive the builder or the property.
    // add_property_features makes a temporary one for each property and drops it after add().
    feature_maker(gds_service::device_document_builder& builder, const v4l2_property& prop)
        : m_builder(builder), m_prop(prop)
    {
    }

    void add()
    {
        // Each branch either builds a register, its registry entry and a feature node linked to
        // it, or returns before adding anything to the builder. A skipped property therefore
        // leaves no half-built nodes behind.
        switch (m_prop.kind) {
        case v4l2_property_kind::integer: add_integer(); break;
        case v4l2_property_kind::floating: add_float(); break;
        case v4l2_property_kind::enumeration: add_enumeration(); break;
        case v4l2_property_kind::boolean: add_boolean(); break;
        case v4l2_property_kind::command: add_command(); break;
        default: BRUMO_LOG(spdlog::level::err, k_category, "Property type not implemented."); break;
        }
    }

private:
    void add_integer()
    {
        // Past the checks exactly one of the two is set: plain points to a node already in the
        // builder, or feature holds a template that is still local and must be added at the end.
        genicam_gen::Integer* plain = nullptr;
        auto feature = genicam_fixup::find_sfnc_template<genicam_gen::Integer>(m_prop.name);
        if (!feature) {
            const plain_name* known = find_plain(k_plain_integers, m_prop.name);
            if (known == nullptr) {
                BRUMO_LOG(spdlog::level::err, k_category, "{} is not a sfnc int. Needs implementation!", m_prop.name);
                return;
            }
            // A delay whose minimum equals its maximum, say 0 and 0, leaves nothing to adjust. The
            // test comes before the node is created, because a plain node enters the document at
            // once.
            if (known->name == "StrobeDelay" && m_prop.int_range.min == m_prop.int_range.max) {
                BRUMO_LOG(spdlog::level::err, k_category, "Not adding {} because range is 0", m_prop.name);
                return;
            }
            // The pointer is used again after the register has been added below, so this relies on
            // the builder keeping its nodes in place as it grows.
            plain = &m_builder.nodes.add_node(genicam_gen::Integer(m_prop.name));
            plain->DisplayName = std::string(known->display_name);
            plain->NameSpace = genicam_gen::name_space::Custom;
        }
        auto& reg = add_int_reg(m_builder, register_name(m_prop.name), 4, access_mode::RW);
        // V4L2 integer controls are signed 32-bit values.
        reg.Sign = genicam_gen::sign::Signed;
        // The callbacks stay in the registry after this short-lived object is gone, so they
        // capture a copy of the property. Capturing this or m_prop would leave them with a
        // dangling reference.
        const auto prop = m_prop;
        // The entry carries the raw 32 bits, and the register's sign tells the client how to read
        // them: a control value of -5 travels as 0xFFFFFFFB and shows as -5.
        m_builder.registry.add_function_entry(
            reg, [prop](std::uint32_t& value) { return prop.get_int(value); },
            [prop](std::uint32_t value) { return prop.set_int(value); });
        auto& node = plain ? *plain : *feature;
        node.Value = genicam_gen::make_link_elem(reg.Name);
        // The bounds are copied once, when the document is generated; a range that changed later
        // would not show in it.
        node.Min = m_prop.int_range.min;
        node.Max = m_prop.int_range.max;
        node.Inc = m_prop.int_range.increment;
        place_in_category(m_builder, m_prop.name);
        if (!plain)
            m_builder.nodes.add_node(std::move(*feature));
    }

    void add_float()
    {
        auto feature = genicam_fixup::find_sfnc_template<genicam_gen::Float>(m_prop.name);
        if (!feature) {
            BRUMO_LOG(spdlog::level::err, k_category, "{} is not a sfnc float. Needs implementation!", m_prop.name);
            return;
        }
        genicam_gen::FloatReg reg(register_name(m_prop.name));
        reg.AccessMode = access_mode::RW;
        reg.set_length(4);
        // The register is moved into the builder here, so everything below, including the link to
        // its name, must use the added node and not the local one.
        auto& added = m_builder.nodes.add_node(std::move(reg));
        const auto prop = m_prop;
        m_builder.registry.add_function_entry(
            added, [prop](float& value) { return prop.get_float(value); },
            [prop](float value) { return prop.set_float(value); });
        feature->Value = genicam_gen::make_link_elem(added.Name);
        feature->Min = finite_float(m_prop.float_range.min);
        feature->Max = finite_float(m_prop.float_range.max);
        feature->Inc = m_prop.float_range.increment;
        // In GenICam this marks a feature whose value is saved and restored with a camera's
        // settings; it has nothing to do with the image stream.
        feature->Streamable = genicam_gen::yes_no::Yes;
        place_in_category(m_builder, m_prop.name);
        m_builder.nodes.add_node(std::move(*feature));
    }

    void add_enumeration()
    {
        genicam_gen::Enumeration* plain = nullptr;
        auto feature = genicam_fixup::find_sfnc_template<genicam_gen::Enumeration>(m_prop.name);
        // The plain names are searched only without a template, so known being set also means that
        // a plain node is to be made.
        const plain_name* known = feature ? nullptr : find_plain(k_plain_enumerations, m_prop.name);
        if (!feature && known == nullptr) {
            BRUMO_LOG(spdlog::level::err, k_category, "{} is not a sfnc enum. Needs implementation!", m_prop.name);
            return;
        }
        // Checked before any node is added, since the entries are fetched only after the register
        // exists and a failure there would leave a register without its feature.
        if (!m_prop.get_entries) {
            BRUMO_LOG(spdlog::level::err, k_category, "No enum entry retrieval for {} implemented. Property omitted.",
                      m_prop.name);
            return;
        }
        if (known != nullptr) {
            plain = &m_builder.nodes.add_node(genicam_gen::Enumeration(m_prop.name));
            plain->DisplayName = std::string(known->display_name);
        }
        auto& reg = add_int_reg(m_builder, register_name(m_prop.name), 4, access_mode::RW);
        const auto prop = m_prop;
        m_builder.registry.add_function_entry(
            reg, [prop](std::uint32_t& value) { return prop.get_enum(value); },
            [prop](std::uint32_t value) { return prop.set_enum(value); });
        auto& node = plain ? *plain : *feature;
        node.Value = genicam_gen::make_link_elem(reg.Name);
        // The template brings the standard's own entries. They give way to those the device
        // reports, so a client is offered only choices the control has.
        node.entries.clear();
        // The entry's value is the number the register carries: choosing an entry with value 3
        // writes 3, which reaches set_enum unchanged, and get_enum must answer one of these values
        // to be shown by name.
        for (const auto& entry : m_prop.get_entries()) {
            genicam_gen::EnumEntry added(entry.name);
            added.Value = static_cast<std::int64_t>(entry.value);
            node.entries.push_back(std::move(added));
        }
        place_in_category(m_builder, m_prop.name);
        if (!plain)
            m_builder.nodes.add_node(std::move(*feature));
    }

    void add_boolean()
    {
        auto feature = genicam_fixup::find_sfnc_template<genicam_gen::Boolean>(m_prop.name);
        if (!feature) {
            // This one property is left out silently; any other boolean without a template is
            // logged first. Neither gets a register, as there is no table of plain booleans.
            if (m_prop.name != "ExposureAutoHighlightReduction")
                BRUMO_LOG(spdlog::level::err, k_category, "{} is not a sfnc bool. Needs implementation!", m_prop.name);
            return;
        }
        auto& reg = add_int_reg(m_builder, register_name(m_prop.name), 1, access_mode::RW);
        const auto prop = m_prop;
        m_builder.registry.add_function_entry(
            reg, [prop](bool& value) { return prop.get_bool(value); }, [prop](bool value) { return prop.set_bool(value); });
        feature->Value = genicam_gen::make_link_elem(reg.Name);
        place_in_category(m_builder, m_prop.name);
        m_builder.nodes.add_node(std::move(*feature));
    }

    void add_command()
    {
        auto feature = genicam_fixup::find_sfnc_template<genicam_gen::Command>(m_prop.name);
        if (!feature) {
            BRUMO_LOG(spdlog::level::err, k_category, "{} is not a sfnc command. Needs implementation!", m_prop.name);
            return;
        }
        // Write-only, because a command has no value to read back. The registry entry takes no
        // argument either: a write just runs execute(), whatever number was written.
        auto& reg = add_int_reg(m_builder, register_name(m_prop.name), 1, access_mode::WO);
        const auto prop = m_prop;
        m_builder.registry.add_command_entry(reg, [prop] { return prop.execute(); });
        feature->Value = genicam_gen::make_link_elem(reg.Name);
        place_in_category(m_builder, m_prop.name);
        m_builder.nodes.add_node(std::move(*feature));
    }

    gds_service::device_document_builder& m_builder;
    const v4l2_property& m_prop;
};

// Turns the device's result into the registry's convention, where a default error code means
// success.
std::error_code as_error(const std::expected<void, std::error_code>& result)
{
    return result ? std::error_code{} : result.error();
}

} // namespace

// The register block comes first because it yields the builder that the later steps fill. A
// property that cannot be expressed is only skipped, but an error from the format features ends
// the generation, and a gap in the SFNC reference throws.
std::error_code v4l2_device_ref::generate_genicam_document()
{
    genicam_gen::document_info header;
    header.ModelName = m_device_info.model_name;
    // Not the vendor name of m_device_info, which may be empty: this member falls back to the USB
    // vendor id.
    header.VendorName = m_vendor_name;
    header.ProductGuid = k_product_guid;
    header.VersionGuid = k_version_guid;
    auto builder = add_register_block(std::move(header));

    add_fixed_features(*builder);
    add_property_features(*builder);
    if (auto added = add_format_features(*builder); !added)
        return added.error();
    (void)make_local_url_info(*builder, {}, std::nullopt);
    return {};
}

void v4l2_device_ref::add_fixed_features(gds_service::device_document_builder& builder)
{
    auto* root = builder.root();
    auto* acquisition = builder.get_or_add_category("AcquisitionControl", *root);
    // Both categories must exist before the rows are added, since the rows name them as their
    // place in the tree.
    if (acquisition == nullptr || builder.get_or_add_category("TransportLayerControl", *root) == nullptr)
        throw std::logic_error("The SFNC reference lacks the acquisition or transport-layer category");
    add_fixed_feature_rows(builder);
    // The base watches these registers: the lock for the client that holds
    // it, the commands for the stream channel's own start and stop.
    set_params_lock_register(register_address(builder, "TLParamsLockedRegister"));
    // The addresses exist only once the rows are in the builder, so this must stay behind
    // add_fixed_feature_rows.
    set_stream_command_registers(register_address(builder, "AcquisitionStartRegister"),
                                 register_address(builder, "AcquisitionStopRegister"));

    auto mode = fixed_template<genicam_gen::Enumeration>("AcquisitionMode");
    mode.retain_entries({"Continuous"});
    // The next step takes the first entry, which is undefined on an empty list.
    if (mode.entries.empty())
        throw std::logic_error("The SFNC reference lacks AcquisitionMode's entry Continuous");
    // The mode is a constant in the node, with no register behind it: Continuous is the one choice
    // and selecting it does not touch the device.
    mode.Value = mode.entries.front().Value;
    // The name must be read before the node is moved away on the next step.
    acquisition->add_feature(mode.Name);
    builder.nodes.add_node(std::move(mode));
}

void v4l2_device_ref::add_fixed_feature_rows(gds_service::device_document_builder& builder)
{
    using genicam_gen::feature_kind;
    constexpr auto reference = genicam_gen::feature_origin::reference;
    // A write to one of these registers makes a client drop its cached payload size and read it
    // again: a new width, height or pixel format changes the bytes per image.
    static constexpr std::string_view k_payload_invalidators[] = {"WidthRegister", "HeightRegister",
                                                                  "PixelFormatRegister"};
    // The callbacks hold the reference weakly, so that a registry entry cannot keep the device
    // object alive.
    const std::weak_ptr<v4l2_device_ref> weak = weak_from_this();
    const genicam_gen::registry_feature rows[] = {
        {.feature = {.name = "TLParamsLocked", .kind = feature_kind::Integer, .origin = reference, .Min = 0, .Max = 1,
                     .category = "Root"},
         .reg = {.name = "TLParamsLockedRegister",
                 .access = genicam_gen::registry_value<bool>{.value = &m_tl_params_locked},
                 .Sign = genicam_gen::sign::Unsigned}},
        {.feature = {.name = "PayloadSize", .kind = feature_kind::Integer, .origin = reference,
                     .pInvalidator = k_payload_invalidators, .category = "TransportLayerControl"},
         .reg = {.name = "PayloadSizeRegister",
                 .access = genicam_gen::registry_functions<std::uint32_t>{.get = [weak](std::uint32_t& value) {
                     // The lock keeps the object alive for the length of this read. The size is
                     // asked of the current format on every read, not stored when the document is
                     // made.
                     const auto self = weak.lock();
                     if (!self)
                         return driver_error(k_device_gone);
                     value = self->m_device->format_state()->payload_size();
                     return std::error_code{};
                 }}}},
        {.feature = {.name = "AcquisitionStart", .kind = feature_kind::Command, .origin = reference,
                     .category = "AcquisitionControl"},
         .reg = {.name = "AcquisitionStartRegister",
                 .access = stream_command_entry(
                     [](impl::v4l2_device& device) { return device.stream_channel_start(); })}},
        {.feature = {.name = "AcquisitionStop", .kind = feature_kind::Command, .origin = reference,
                     .category = "AcquisitionControl"},
         .reg = {.name = "AcquisitionStopRegister",
                 .access = stream_command_entry(
                     [](impl::v4l2_device& device) { return device.stream_channel_stop(); })}},
    };
    builder.add_features(rows);
}

std::function<std::error_code()> v4l2_device_ref::stream_command_entry(stream_command run)
{
    // The command is a plain function pointer, copied into the callback, so only lambdas without
    // captures can be passed as run.
    return [weak = weak_from_this(), run] {
        const auto self = weak.lock();
        if (!self)
            return driver_error(k_device_gone);
        // Sampled before the command, since afterwards a stop that ended a stream looks the same
        // as a stop on an idle device.
        const bool was_capturing = self->m_device->streaming();
        const auto error = as_error(run(*self->m_device));
        // Only a change from capturing to idle is announced. A start, a stop on an idle device and
        // a failed stop that leaves the stream running stay silent; a command that fails but still
        // ends the stream is announced, and its error is returned as well.
        if (was_capturing && !self->m_device->streaming())
            self->notify_stream_ended();
        return error;
    };
}

void v4l2_device_ref::add_property_features(gds_service::device_document_builder& builder)
{
    // Each property is handled on its own, so one that is skipped does not keep the later ones out
    // of the document.
    for (const auto& prop : m_device->properties())
        feature_maker(builder, prop).add();
}

} // namespace v4l2drv
