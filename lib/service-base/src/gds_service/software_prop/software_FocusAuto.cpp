/*
 * Adds a FocusAuto feature to the camera's document and runs its Once as a handshake with the
 * producer over the software-property block. create builds the nodes, and
 * init_from_runtime_genicam_document later binds them to the live camera; until then the mode's
 * reads and writes answer not_supported. A write of Once fills the block with range, hints, region
 * and start position, then raises the request. From there the worker's apply_requested_value moves
 * the lens and ends the search. The mode has no stored value of its own: it is derived from the
 * block's request and running marks, so whatever ends a search has to clear them.
 */
#include "gds_service/software_prop/software_FocusAuto.h"

#include <array>
#include <atomic>
#include <string>
#include <utility>

#include "gds_helper/log.h"
#include "gds_service/device_document_builder.h"
#include "gds_service/device_with_software_props_base.h"
#include "gds_service/log_category.h"
#include "gds_service/not_supported.h"
#include "gds_service/software_prop/software_auto_support.h"
#include "gds_shared/frame_clock.h"
#include "genicam_generator/registry_feature.h"
#include "genicam_parser/igenicam_doc.h"
#include "genicam_parser/iinteger.h"

namespace gds_service::software_prop {
namespace {

namespace gg = genicam_gen;

constexpr std::uint32_t k_focus_once = 1;
// The region's size when the camera has the sensor-size node but reading it fails. Without the
// node these are not used and the member keeps its value.
constexpr std::uint32_t k_unread_sensor_width = 640;
constexpr std::uint32_t k_unread_sensor_height = 480;

// The members are also reached by register entries on RPC threads.
template <class T>
T load_member(const T& member)
{
    // atomic_ref wants a non-const object, hence the cast; the load changes nothing. Relaxed order
    // makes each value whole on its own but does not tie members together: a reader may meet a new
    // left offset with the old width.
    return std::atomic_ref<T>(const_cast<T&>(member)).load(std::memory_order_relaxed);
}

// T is deduced from both arguments, so the value must have exactly the member's type. That is why
// callers cast to std::uint32_t first; a mismatch does not compile.
template <class T>
void store_member(T& member, T value)
{
    std::atomic_ref<T>(member).store(value, std::memory_order_relaxed);
}

// Describes the register without saying where its value lives; add_limit_features ties it to a
// member. Length and sign have to match that member's type: 8 bytes and Signed for a std::int64_t.
gg::IntReg make_value_register(const device_document_builder& builder, std::string name, std::uint64_t length,
                               gg::sign sign)
{
    gg::IntReg reg(std::move(name));
    reg.Length = length;
    reg.AccessMode = gg::access_mode::RW;
    reg.Sign = sign;
    reg.Endianess = gg::endianess::LittleEndian;
    reg.pPort = builder.port_name();
    return reg;
}

void describe_focus_node(gg::node_base& node, std::string text, std::string display_name)
{
    node.NameSpace = gg::name_space::Custom;
    set_texts(node, std::move(text), std::move(display_name));
}

// A streamable feature of our own, its text as tooltip and description.
gg::feature_description focus_feature(std::string_view name, gg::feature_kind kind, std::string_view text,
                                      std::string_view display_name)
{
    return {.name = name,
            .kind = kind,
            .ToolTip = text,
            .Description = text,
            .DisplayName = display_name,
            .NameSpace = gg::name_space::Custom,
            .Streamable = gg::yes_no::Yes};
}

// Builds a formula node that a region feature names as its maximum, so the bound is computed from
// other nodes instead of being fixed. With with_min the formula may use the constant Min, 16,
// which is also the smallest region size: a sensor 640 wide gives the left offset a maximum of 640
// - 16 = 624.
gg::IntSwissKnife make_roi_max(std::string name, std::vector<gg::formula_variable> variables, bool with_min,
                               std::string formula)
{
    gg::IntSwissKnife knife(std::move(name));
    knife.pVariable = std::move(variables);
    if (with_min)
        knife.Constant.push_back({"Min", 16});
    knife.Formula = std::move(formula);
    return knife;
}

// The value of an optional hint node, read past the cache.
std::optional<std::int64_t> read_hint(GenICam::IInteger* node)
{
    // A missing node and a failed read give the same empty result, so callers need one fallback
    // for both.
    if (!node)
        return std::nullopt;
    const auto value = node->get_val(GenICam::op_flags::bypass_cache);
    return value ? std::optional<std::int64_t>(*value) : std::nullopt;
}

// A frame stamped before an application was captured before the camera
// got the new position.
std::int64_t frame_clock_ns() noexcept
{
    return static_cast<std::int64_t>(gds_shared::frame_clock_now_ns());
}

// Null stands for a name that is absent, a node of another type and a node the camera does not
// implement. The results go to read_hint, which accepts null, so callers keep them unchecked.
GenICam::IInteger* implemented_integer(GenICam::IGenICamDoc& document, std::string_view name)
{
    auto* node = dynamic_cast<GenICam::IInteger*>(document.find_node(name, GenICam::NodeType_t::Integer));
    return node && node->is_implemented() ? node : nullptr;
}

} // namespace

// The object is created before its nodes because the register entries capture its address and
// point at its members; it must therefore stay alive and in place as long as they can be called.
// Both failure returns of add_properties come before the first entry is registered, so dropping
// the object here leaves no entry pointing at it.
std::unique_ptr<software_prop_base> software_FocusAuto::create(device_with_software_props_base& owner,
                                                               device_document_builder& builder)
{
    // The block is checked once here; the methods below dereference m_soft_props without asking
    // again.
    if (builder.has_node("FocusAuto") || !owner.soft_props())
        return nullptr;
    auto property = std::make_unique<software_FocusAuto>(owner);
    if (!property->add_properties(builder))
        return nullptr;
    return property;
}

software_FocusAuto::software_FocusAuto(device_with_software_props_base& owner) : software_prop_base(owner) {}

bool software_FocusAuto::add_properties(device_document_builder& builder)
{
    // Focus and Lens are fetched before anything is added, so a camera lacking either gets no
    // half-built feature.
    const auto existing = existing_document_of(builder);
    auto* focus = builder.get_or_import_integer(existing, "Focus");
    if (!focus)
        return false;
    auto* lens = builder.get_or_import_category(existing, "Lens");
    if (!lens)
        return false;

    // This reference, like focus and lens, is used again at the end of the method, so nodes must
    // keep their address while others are added.
    auto& mode_reg = builder.nodes.add_node(make_mode_register(builder, "FocusAutoRegister"));
    // Functions instead of a plain value, since a read has to be derived from the search's state
    // and a write has to start or cancel a search.
    builder.registry.add_function_entry(
        mode_reg, [this](std::uint32_t& value) { return read_mode(value); },
        [this](std::uint32_t value) { return write_mode(value); });
    gg::Enumeration mode("FocusAuto");
    describe_focus_node(mode, "Sets the automatic focus control mode.", "Focus Auto");
    // Unlike the limits and the region, the mode is left out of saved settings: Once is an action,
    // and loading it back would start a search.
    mode.Streamable = gg::yes_no::No;
    mode.Value = gg::make_link_elem(mode_reg);
    // The id sent when a search ends without a client's write, so that clients learn the mode went
    // back to Off.
    mode.EventID = gds_shared::soft_prop_register_id::focus_auto_finished;
    mode.entries.push_back(make_mode_entry("Off", k_off, "Focus is user controlled using Focus.", "Off"));
    auto& once = mode.entries.emplace_back(make_mode_entry(
        "Once", k_focus_once,
        "Focus is automatically adjusted once by the device. Once it has converged, it automatically returns to "
        "the Off state.",
        "Once"));
    once.IsSelfClearing = gg::yes_no::Yes;
    builder.nodes.add_node(std::move(mode));

    add_limit_features(builder, *focus);
    add_roi_features(builder);

    lens->insert_features(focus->Name, {"FocusAuto", "FocusAutoLowerLimit", "FocusAutoUpperLimit"});
    lens->add_feature("AutoFocusROI");
    // The mode's register doubles as the lock: while it reads Once, clients cannot write Focus.
    // The invalidator below makes Focus be evaluated again when FocusAuto changes, as a cached
    // lock state would otherwise outlast the switch.
    focus->pIsLocked = mode_reg.Name;
    focus->pInvalidator.push_back("FocusAuto");
    focus->EventID = gds_shared::soft_prop_register_id::focus;
    return true;
}

// The limits live in the object's members, not in the block. start_search copies them over, so a
// limit changed during a search counts from the next Once.
void software_FocusAuto::add_limit_features(device_document_builder& builder, const gg::Integer& focus)
{
    const auto add_limit = [&](std::string reg_name, std::int64_t* member, std::string name, std::string text,
                               std::string display_name) {
        auto& reg = builder.add_node_with_register(make_value_register(builder, std::move(reg_name), 8,
                                                                       gg::sign::Signed),
                                                   member);
        gg::Integer limit(std::move(name));
        describe_focus_node(limit, std::move(text), std::move(display_name));
        limit.Visibility = gg::visibility::Expert;
        limit.Streamable = gg::yes_no::Yes;
        limit.Value = gg::make_link_elem(reg);
        // Range, step and unit are taken from Focus, so a limit is given on the same scale as a
        // lens position.
        limit.Min = focus.Min;
        limit.Max = focus.Max;
        limit.Inc = focus.Inc;
        limit.Unit = focus.Unit;
        limit.Representation = focus.Representation;
        builder.nodes.add_node(std::move(limit));
    };
    add_limit("FocusAutoLowerLimitRegister", &m_lower_limit, "FocusAutoLowerLimit",
              "Lower limit of the FocusAuto function.", "Focus Auto Lower Limit");
    add_limit("FocusAutoUpperLimitRegister", &m_upper_limit, "FocusAutoUpperLimit",
              "Upper limit of the FocusAuto function.", "Focus Auto Upper Limit");
}

void software_FocusAuto::add_roi_features(device_document_builder& builder)
{
    const gg::registry_feature enable[] = {
        {.feature = focus_feature("AutoFocusROIEnable", gg::feature_kind::Boolean,
                                  "Enable the region of interest for auto focus.", "Enable Auto Focus ROI"),
         .reg = {.name = "AutoFocusROIEnableRegister",
                 .access = gg::registry_value<bool>{.value = &m_roi_enable},
                 .Sign = gg::sign::Unsigned}},
    };
    builder.add_features(enable);

    // Left and Top are bounded by the sensor alone, Width and Height by the sensor less the
    // offset, so no maximum depends on itself. With a sensor 640 wide and Left at 200, the maximum
    // of Width is 640 - 200 = 440.
    builder.nodes.add_node(make_roi_max("AutoFocusROILeftMax", {{"MAXWIDTH", "SensorWidth"}}, true, "MAXWIDTH - Min"));
    builder.nodes.add_node(
        make_roi_max("AutoFocusROITopMax", {{"MAXHEIGHT", "SensorHeight"}}, true, "MAXHEIGHT - Min"));
    builder.nodes.add_node(make_roi_max("AutoFocusROIWidthMax",
                                        {{"MAXWIDTH", "SensorWidth"}, {"OFFSETX", "AutoFocusROILeft"}}, false,
                                        "MAXWIDTH - OFFSETX"));
    builder.nodes.add_node(make_roi_max("AutoFocusROIHeightMax",
                                        {{"MAXHEIGHT", "SensorHeight"}, {"OFFSETY", "AutoFocusROITop"}}, false,
                                        "MAXHEIGHT - OFFSETY"));

    // The same rows create the features and name them in the category below, so a new row appears
    // in both, and row order is the category's order.
    const auto values = roi_value_rows();
    builder.add_features(values);
    gg::Category region("AutoFocusROI");
    describe_focus_node(region, "Allows limiting the region of interest for the auto focus function.", "Auto Focus ROI");
    region.pFeature.push_back("AutoFocusROIEnable");
    for (const auto& value : values)
        region.pFeature.emplace_back(value.feature.name);
    builder.nodes.add_node(std::move(region));
}

// Offset and size of the region, each over a member of its own, its maximum
// following the sensor and the other values.
std::array<gg::registry_feature, 4> software_FocusAuto::roi_value_rows()
{
    // Pairs a register over one member with the feature that shows it. Steps of 2 count from the
    // minimum: offsets may be 0, 2, 4 and sizes 16, 18, 20, up to the formula node named as
    // maximum.
    const auto value_row = [](std::string_view reg, std::uint32_t* member, std::string_view name,
                              std::string_view display_name, std::string_view text, std::int64_t minimum,
                              std::string_view maximum) {
        auto feature = focus_feature(name, gg::feature_kind::Integer, text, display_name);
        feature.Representation = gg::int_representation::Linear;
        feature.Min = minimum;
        feature.integer = {.Inc = std::int64_t{2}, .pMax = maximum};
        return gg::registry_feature{.feature = feature,
                                    .reg = {.name = reg,
                                            .access = gg::registry_value<std::uint32_t>{.value = member},
                                            .Sign = gg::sign::Unsigned}};
    };
    return {
        // The register's name is spelled so in every published document.
        value_row("AutoFocusROILefteEgister", &m_roi_left, "AutoFocusROILeft", "Auto Focus ROI Left",
                  "Horizontal offset of the auto focus region of interest.", 0, "AutoFocusROILeftMax"),
        value_row("AutoFocusROITopRegister", &m_roi_top, "AutoFocusROITop", "Auto Focus ROI Top",
                  "Vertical offset of the auto focus region of interest.", 0, "AutoFocusROITopMax"),
        value_row("AutoFocusROIWidthRegister", &m_roi_width, "AutoFocusROIWidth", "Auto Focus ROI Width",
                  "Horizontal size of the auto focus region of interest.", 16, "AutoFocusROIWidthMax"),
        value_row("AutoFocusROIHeightRegister", &m_roi_height, "AutoFocusROIHeight", "Auto Focus ROI Height",
                  "Vertical size of the auto focus region of interest.", 16, "AutoFocusROIHeightMax"),
    };
}

// The lock keeps the two marks behind the mode from being read halfway through a write that
// changes both.
std::error_code software_FocusAuto::read_mode(std::uint32_t& value)
{
    const auto node_map_lock = m_owner->lock_runtime_node_map();
    if (!m_focus_node)
        return not_supported();
    value = searching_locked() ? k_focus_once : k_off;
    return {};
}

// Both marks count: a request the producer has taken no longer stands for the search, and the
// running mark carries it on until its completion is handled. Either one alone is enough to read
// Once.
bool software_FocusAuto::searching_locked() const
{
    const auto& block = *m_soft_props;
    return gds_shared::load_field(block.focus_auto_once_request) != 0 ||
           gds_shared::load_field(block.focus_auto_running) != 0;
}

// The value is checked before the lock is taken, so a bad one changes nothing. Off and Once both
// begin by cutting off the former search; writing Once during a search therefore replaces it with
// a new one.
std::error_code software_FocusAuto::write_mode(std::uint32_t value)
{
    if (auto error = check_mode_value(value, {k_off, k_focus_once}))
        return error;
    const auto node_map_lock = m_owner->lock_runtime_node_map();
    if (!m_focus_node)
        return not_supported();
    // Raised for Off as well: anything the producer still posts for the former search carries an
    // older run and is ignored by the worker.
    m_run.raise();
    drop_former_search();
    if (value == k_focus_once)
        return start_search();
    // Clearing the request withdraws a Once the producer has not yet taken; clearing the running
    // mark cancels one already under way.
    gds_shared::store_field(m_soft_props->focus_auto_once_request, 0u);
    gds_shared::store_field(m_soft_props->focus_auto_running, 0u);
    return {};
}

void software_FocusAuto::drop_former_search()
{
    // A completion left for the worker would end the search that a new Once
    // starts, and a last request would move the lens off the position the
    // client set, from which that search starts.
    drop_request(m_soft_props->focus_request);
    gds_shared::drop_tagged_word(m_soft_props->focus_auto_done);
}

// Needs the node-map lock held and m_focus_node set, both seen to by write_mode. Everything the
// search reads is placed in the block before the request is raised.
std::error_code software_FocusAuto::start_search()
{
    auto& block = *m_soft_props;
    gds_shared::store_field(block.focus_auto_lower_limit, load_member(m_lower_limit));
    gds_shared::store_field(block.focus_auto_upper_limit, load_member(m_upper_limit));
    // Read past the cache, as this becomes the position the search starts from. On failure the
    // method returns before setting either mark, so this Once starts nothing and the client gets
    // the camera's error.
    const auto focus = m_focus_node->get_val(GenICam::op_flags::bypass_cache);
    if (!focus)
        return focus.error();
    gds_shared::store_field(block.focus, *focus);
    // A lower limit of 0 gives way to the camera's FocusAutoMin: with a hint of 120, 0 becomes 120
    // while 50 stays 50. The change is made in the block's copy, so FocusAutoLowerLimit still
    // reads 0.
    if (const auto focus_min = read_hint(m_focus_min_node);
        focus_min && gds_shared::load_field(block.focus_auto_lower_limit) == 0)
        gds_shared::store_field(block.focus_auto_lower_limit, *focus_min);
    // A hint that is missing or unreadable leaves the block's field as it was; it does not stop
    // the search.
    if (const auto divisor = read_hint(m_step_divisor_node))
        gds_shared::store_field(block.focus_auto_step_divisor, *divisor);
    if (const auto sweep = read_hint(m_sweep_hint_node))
        gds_shared::store_field(block.focus_auto_sweep_hint, *sweep != 0 ? 1u : 0u);
    hand_over_region();
    // A client may have written Focus just before: the search judges only
    // frames captured after this, the camera's delay past.
    gds_shared::store_field(block.focus_applied_ns, frame_clock_ns());
    // Marked running here, not by the producer: a producer that set the mark
    // when it took the request could set it again after a client's Off.
    gds_shared::store_field(block.focus_auto_running, 1u);
    // Last, with this search's run raised before it: the producer starts as
    // soon as it sees the request, and tags the search with that run.
    gds_shared::raise_flag(block.focus_auto_once_request);
    return {};
}

// Clears the region first, so that a disabled one leaves no coordinates of an earlier search
// behind. The image offsets are read once per search; moving the image later does not shift a
// region already handed over.
void software_FocusAuto::hand_over_region()
{
    auto& block = *m_soft_props;
    gds_shared::store_field(block.auto_focus_roi_enable, 0u);
    for (auto* field : {&block.auto_focus_roi_left, &block.auto_focus_roi_top, &block.auto_focus_roi_width,
                        &block.auto_focus_roi_height})
        gds_shared::store_field(*field, std::uint64_t{0});
    if (!load_member(m_roi_enable))
        return;
    // The region is given in sensor coordinates; the producer sees the image.
    const auto offset = [](GenICam::IInteger* node) {
        // Without a readable offset the image is taken to start at the sensor's edge.
        const auto value = read_hint(node);
        return value ? static_cast<std::uint32_t>(*value) : 0u;
    };
    const std::uint32_t ox = offset(m_offset_x_node);
    const std::uint32_t oy = offset(m_offset_y_node);
    const std::uint32_t left = load_member(m_roi_left);
    const std::uint32_t top = load_member(m_roi_top);
    gds_shared::store_field(block.auto_focus_roi_enable, 1u);
    // Shifts sensor coordinates to image coordinates: left 200 with OffsetX 80 becomes 120. A
    // region starting before the image, such as left 50 with the same offset, becomes 0, since the
    // unsigned difference would wrap to a huge number.
    gds_shared::store_field(block.auto_focus_roi_left, std::uint64_t{ox < left ? left - ox : 0u});
    gds_shared::store_field(block.auto_focus_roi_top, std::uint64_t{oy < top ? top - oy : 0u});
    gds_shared::store_field(block.auto_focus_roi_width, std::uint64_t{load_member(m_roi_width)});
    gds_shared::store_field(block.auto_focus_roi_height, std::uint64_t{load_member(m_roi_height)});
}

// Sets the defaults, the full range of Focus and the whole sensor, and binds the nodes. A failed
// read is logged and the rest goes on, the value concerned keeping what it had. Without a runtime
// Focus nothing is bound and the feature stays unsupported.
void software_FocusAuto::init_from_runtime_genicam_document(GenICam::IGenICamDoc& document)
{
    auto* focus = dynamic_cast<GenICam::IInteger*>(document.find_node("Focus", GenICam::NodeType_t::Integer));
    if (!focus)
        return;
    if (const auto value = focus->get_val(GenICam::op_flags::none))
        gds_shared::store_field(m_soft_props->focus, *value);
    else
        BRUMO_LOG(spdlog::level::err, k_log_category, "Failed to fetch 'Focus.Val', needed for software_auto.");
    if (const auto min = focus->min(GenICam::op_flags::none))
        store_member(m_lower_limit, *min);
    else
        BRUMO_LOG(spdlog::level::err, k_log_category, "Failed to fetch 'Focus.Min', needed for software_auto.");
    if (const auto max = focus->max(GenICam::op_flags::none))
        store_member(m_upper_limit, *max);
    else
        BRUMO_LOG(spdlog::level::err, k_log_category, "Failed to fetch 'Focus.Max', needed for software_auto.");
    const auto sensor_size = [&](std::string_view name, std::uint32_t& member, std::uint32_t unread) {
        auto* node = dynamic_cast<GenICam::IInteger*>(document.find_node(name, GenICam::NodeType_t::Integer));
        if (!node)
            return;
        const auto value = node->get_val(GenICam::op_flags::none);
        store_member(member, value ? static_cast<std::uint32_t>(*value) : unread);
    };
    sensor_size("SensorWidth", m_roi_width, k_unread_sensor_width);
    sensor_size("SensorHeight", m_roi_height, k_unread_sensor_height);
    // Set even if a read above failed, as start_search reads the position afresh. From here on the
    // mode can be used.
    m_focus_node = focus;
    m_focus_min_node = implemented_integer(document, "FocusAutoMin");
    m_step_divisor_node = implemented_integer(document, "FocusAutoStepDivisor");
    m_sweep_hint_node = implemented_integer(document, "FocusAutoSweepHint");
    m_offset_x_node = implemented_integer(document, "OffsetX");
    m_offset_y_node = implemented_integer(document, "OffsetY");
}

// The worker's pass. The position is written before the completion is looked at, so the search's
// final position reaches the camera before the mode reads Off and Focus is unlocked for clients.
void software_FocusAuto::apply_requested_value()
{
    if (!m_focus_node)
        return;
    // The search's last request is still taken: the producer marks it done,
    // and only finish_search_if_done below makes the mode read Off.
    if (const auto request =
            take_automatic_integer_request(m_soft_props->focus_request, m_run.current(), searching_locked())) {
        // The stamp below is renewed for every outcome but a failed write, while clients are
        // notified only of a real change.
        const apply_outcome outcome =
            apply_integer_request(*m_focus_node, *request, m_soft_props->focus, log_prefix(), "Focus");
        // After the camera took the position: the search judges only frames
        // captured after it.
        if (outcome != apply_outcome::write_failed)
            gds_shared::store_field(m_soft_props->focus_applied_ns, frame_clock_ns());
        if (outcome == apply_outcome::changed)
            notify_register_changed(gds_shared::soft_prop_register_id::focus);
    }
    // On every pass: a last request that failed must not leave the search
    // reading Once for ever.
    finish_search_if_done();
}

// Takes no lock itself although it reads the marks and raises the run, so the caller must hold the
// owner's node-map lock. Without a search under way it does nothing, and no client is notified.
void software_FocusAuto::on_stream_ended()
{
    if (!m_focus_node || !searching_locked())
        return;
    // As a write of Off: the producer's later requests and completion of
    // this search carry a run that no longer counts.
    m_run.raise();
    drop_former_search();
    gds_shared::store_field(m_soft_props->focus_auto_once_request, 0u);
    gds_shared::store_field(m_soft_props->focus_auto_running, 0u);
    BRUMO_LOG(spdlog::level::info, k_log_category,
              "{} FocusAuto Once cancelled: its stream ended. FocusAuto is Off, Focus stays at {}.", log_prefix(),
              gds_shared::load_field(m_soft_props->focus));
    notify_register_changed(gds_shared::soft_prop_register_id::focus_auto_finished);
}

void software_FocusAuto::finish_search_if_done()
{
    auto& block = *m_soft_props;
    // Only the search of the current run ends here: a search that a later
    // Once replaced may report its end after that Once was written.
    if (!gds_shared::take_completion(block.focus_auto_done, m_run.current()))
        return;
    // The producer took the request when this search began, so clearing the running mark is enough
    // to make the mode read Off. It is cleared before the notification, so a client that rereads
    // the mode on it finds Off.
    gds_shared::store_field(block.focus_auto_running, 0u);
    notify_register_changed(gds_shared::soft_prop_register_id::focus_auto_finished);
}

} // namespace gds_service::software_prop
