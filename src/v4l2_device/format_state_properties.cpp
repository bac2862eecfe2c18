// The format state as features of a device's GenICam document: pixel format,
// size, frame rate, sensor size and the maker's binning and offset controls,
// each over a 4-byte register whose callbacks act on the state.
#include <algorithm>
#include <cmath>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gds_service/device_document_builder.h"
#include "gds_shared/shm_software_properties.h"
#include "genicam_fixup/reference_document.h"
#include "genicam_fixup/sfnc_lookup.h"
#include "genicam_generator/node_name.h"
#include "genicam_generator/registry_feature.h"
#include "genicam_generator/pfnc_names.h"
#include "v4l2_device/driver_error.h"
#include "v4l2_device/format_state.h"
#include "v4l2_device/pixel_format_table.h"
#include "v4l2_device/sfnc_category.h"

namespace v4l2drv {

namespace {

using genicam_gen::access_mode;
using genicam_gen::make_link_elem;

// Categories are looked up by these names in add_features, which gives up before adding anything
// if either lookup yields null.
constexpr const char* k_image_format = "ImageFormatControl";
constexpr const char* k_acquisition = "AcquisitionControl";
// Features that carry this name in pIsLocked become read-only for clients while the TLParamsLocked
// node is nonzero. Here those are the pixel format, both sizes, the frame rate and both binning
// features.
constexpr const char* k_locked_by = "TLParamsLocked";
// One frame at 30 frames per second: 1000000 / 30 is 33333.3, cut to whole microseconds.
// frame_period_us answers with this when it has no usable rate.
constexpr float k_default_period_us = 33333.0F;
// What a register answers once the device and its format state are gone.
constexpr driver_status k_state_gone = driver_status::device_not_open;

// Runs fn on the state while holding it, or answers that it is gone.
template <class F>
std::error_code with_state(const std::shared_ptr<FormatState>& state, F&& fn)
{
    // The pointer is empty when a weak handle's state has been destroyed. While fn runs, the
    // caller's shared_ptr argument is still alive, so an owning handle keeps the state from being
    // destroyed halfway through a register access.
    if (!state)
        return driver_error(k_state_gone);
    // fn must return a std::error_code, which goes back unchanged as the result of the register
    // access.
    return std::forward<F>(fn)(*state);
}

// A float register's getter: one value of the format state, while it lives.
template <class Handle, class Read>
std::function<std::error_code(float&)> state_reader(const Handle& self, Read read)
{
    // The handle is copied into the closure and locked anew on each read. A closure over a weak
    // handle therefore doesn't keep the state alive; it only finds out at read time whether the
    // state still exists.
    return [self, read](float& out) {
        return with_state(self.lock(), [&out, &read](const FormatState& state) {
            out = read(state);
            return std::error_code{};
        });
    };
}

// An unsigned 4-byte register; read-only ones get no setter, so the map
// refuses their writes.
genicam_gen::IntReg& add_int_register(gds_service::device_document_builder& builder, std::string name,
                                      std::function<std::error_code(std::uint32_t&)> get,
                                      std::function<std::error_code(std::uint32_t)> set,
                                      std::optional<genicam_gen::cachable> cachable = std::nullopt,
                                      genicam_gen::links invalidators = {})
{
    genicam_gen::IntReg node(std::move(name));
    // The access mode must be chosen before set is moved into the registry below, since a
    // moved-from std::function can no longer be relied on to tell whether there was a setter.
    node.AccessMode = set ? access_mode::RW : access_mode::RO;
    node.Sign = genicam_gen::sign::Unsigned;
    node.Cachable = cachable;
    node.pInvalidator = std::move(invalidators);
    node.set_length(4);
    // The callbacks are registered for the node held by the builder, not for the local one, which
    // has been moved from. Callers link their feature to the returned reference.
    auto& added = builder.nodes.add_node(std::move(node));
    builder.registry.add_function_entry(added, std::move(get), std::move(set));
    return added;
}

using getter = std::function<std::error_code(std::uint32_t&)>;
using setter = std::function<std::error_code(std::uint32_t)>;

// The row of an unsigned 4-byte register over callbacks; one without a
// setter is read-only, so the map refuses its writes.
genicam_gen::registry_register state_register(std::string_view name, getter get, setter set = {},
                                              std::optional<genicam_gen::cachable> cachable = std::nullopt,
                                              std::span<const std::string_view> invalidators = {})
{
    // The names and invalidators come in as views, so the strings and arrays behind them have to
    // stay alive until the builder has taken the row in.
    return {.name = name,
            .access =
                genicam_gen::registry_functions<std::uint32_t>{.get = std::move(get), .set = std::move(set)},
            .Cachable = cachable,
            .Sign = genicam_gen::sign::Unsigned,
            .pInvalidator = invalidators};
}

// A register's getter and setter over a member of the state, while it lives.
template <class Handle>
getter state_getter(const Handle& self, std::error_code (FormatState::*get)(std::uint32_t&))
{
    // The member pointer is captured by value, and whatever error the state's method returns
    // becomes the error of the register read.
    return [self, get](std::uint32_t& out) {
        return with_state(self.lock(), [&out, get](FormatState& state) { return (state.*get)(out); });
    };
}

// The counterpart for writes: the value is handed to the state's method as it came, and that
// method decides whether to accept it. Its error reaches the client as a failed register write.
template <class Handle>
setter state_setter(const Handle& self, std::error_code (FormatState::*set)(std::uint32_t))
{
    return [self, set](std::uint32_t value) {
        return with_state(self.lock(), [value, set](FormatState& state) { return (state.*set)(value); });
    };
}

// A size register's getter and setter; a write may move the frame period
// in the block.
template <class Handle>
getter size_getter(const Handle& self, std::uint32_t FormatState::current_format::*field)
{
    // The field pointer picks width or height out of what current() returns, so one function
    // serves both registers and each read reports the size in force at that moment.
    return [self, field](std::uint32_t& out) {
        return with_state(self.lock(), [&out, field](FormatState& state) {
            out = state.current().*field;
            return std::error_code{};
        });
    };
}

template <class Handle, class Write>
setter size_setter(const Handle& self, Write write, gds_shared::shm_software_properties& block)
{
    // Only the address of the shared block is captured. The handle watches over the state, but
    // nothing here watches over the block, so it must outlive every register built with this
    // setter.
    return [self, write, block = &block](std::uint32_t value) {
        return with_state(self.lock(),
                          [value, write, block](FormatState& state) { return (state.*write)(value, block); });
    };
}

// A standard Integer that takes only the listed values, locked while the
// stream's parameters are.
genicam_gen::feature_description listed_integer(std::string_view name, std::int64_t minimum,
                                                std::int64_t maximum, std::span<const std::int64_t> list,
                                                std::string_view locked_by,
                                                std::span<const std::string_view> invalidators)
{
    // Min, Max and Inc alone would let through sizes the device doesn't have. With a list of 640,
    // 1280 and 1920 the range is 640 to 1920 in steps of 1, so 800 fits the range and only
    // ValidValueSet rules it out.
    return {.name = name,
            .kind = genicam_gen::feature_kind::Integer,
            .origin = genicam_gen::feature_origin::reference,
            .Streamable = genicam_gen::yes_no::Yes,
            .Min = minimum,
            .Max = maximum,
            .pIsLocked = locked_by,
            .pInvalidator = invalidators,
            .integer = {.Inc = std::int64_t{1}, .ValidValueSet = list}};
}

// Whether the standard reference has an Integer of each name, which the
// feature rows start from.
bool has_integer_templates(std::initializer_list<std::string_view> names)
{
    // Callers ask for all the names of a group at once and before adding its rows, so a missing
    // template fails the group before any of its nodes are in the builder.
    return std::all_of(names.begin(), names.end(), [](std::string_view name) {
        return genicam_fixup::find_sfnc_template<genicam_gen::Integer>(name).has_value();
    });
}

// First and last value of an ascending list; a device that listed none
// offers only the current value.
std::pair<std::int64_t, std::int64_t> list_limits(const std::vector<std::int64_t>& list, std::int64_t fallback)
{
    // An empty list gives a range of one value: with a fallback of 1280 both limits are 1280.
    // Otherwise the ends are taken without searching, so an unsorted list would give wrong limits.
    if (list.empty())
        return {fallback, fallback};
    return {list.front(), list.back()};
}

// The FourCC's characters made into a node name, e.g. "YUYV".
std::string fourcc_entry_name(std::uint32_t fourcc)
{
    // The lowest byte is the first character: 0x56595559 gives 0x59, 0x55, 0x59, 0x56, which reads
    // "YUYV".
    std::string text;
    for (int shift = 0; shift < 32; shift += 8)
        text.push_back(static_cast<char>((fourcc >> shift) & 0xFF));
    // Short codes are padded at the end, so "Y16 " becomes "Y16". A FourCC of 0 loses all four
    // characters and ends up as "Unknown", which keeps the node name from being empty.
    while (!text.empty() && (text.back() == ' ' || text.back() == '\0'))
        text.pop_back();
    return genicam_gen::to_genicam_node_name(text.empty() ? std::string("Unknown") : text);
}

// Every store of the frame period in this code goes through here, so the block gets the same
// rounding and the same default whether the size, the rate or the start-up values led to it.
void store_frame_period(gds_shared::shm_software_properties& block, float fps)
{
    gds_shared::store_field(block.frame_interval_us, FormatState::frame_period_us(fps));
}

} // namespace

double FormatState::frame_period_us(float fps) noexcept
{
    // Written as a negated comparison so that NaN is caught along with zero and negative rates;
    // fps <= 0 would be false for NaN and let it through to the division.
    if (!(fps > 0.0F))
        return k_default_period_us;
    // Rounded down to whole microseconds, so the period is never longer than the exact quotient:
    // 60 fps gives 16666.67 and is returned as 16666, 25 fps gives 40000.
    return std::floor(1000000.0F / fps);
}

// Turns the PFNC value a client chose back into the FourCC the driver needs, then stores both. The
// conversion table is asked first, and the device's own format list only when the table has no
// such value.
void FormatState::write_pixel_format(std::uint32_t pfnc)
{
    std::uint32_t fourcc = 0;
    // When several rows share a PFNC value, the first one in the table decides the FourCC.
    const auto row = std::find_if(fourcc_pfnc_table.begin(), fourcc_pfnc_table.end(),
                                  [pfnc](const auto& entry) { return entry.pfnc == pfnc; });
    if (row != fourcc_pfnc_table.end()) {
        fourcc = row->fourcc;
    } else {
        // A format outside the table (PFNC value 0) is still offered under
        // its FourCC; choosing its entry must choose that format.
        const auto offered = std::find_if(m_formats.begin(), m_formats.end(),
                                          [pfnc](const auto& format) { return format.pfnc == pfnc; });
        if (offered != m_formats.end())
            fourcc = offered->fourcc;
    }
    // The searches run before the lock is taken. The two values are then stored under one lock, so
    // nobody else holding m_mutex can see a new PFNC value beside an old FourCC.
    std::lock_guard lock(m_mutex);
    m_current.pfnc = pfnc;
    m_current.fourcc = fourcc;
}

std::shared_ptr<FormatState> FormatState::state_handle::lock() const
{
    // The aliasing constructor with an empty owner gives a shared_ptr that points at the state but
    // owns nothing: it deletes nothing and still tests as non-null, so with_state accepts it. It
    // can't tell whether the state still exists, so whoever made the plain handle must keep the
    // state alive.
    if (m_plain != nullptr)
        return std::shared_ptr<FormatState>(std::shared_ptr<FormatState>(), m_plain);
    return m_owner.lock();
}

// Changes the size and then brings along what depends on it: first the rate and its range, then
// the period in the block, then the offsets. The order matters because each step reads the result
// of the ones before it.
std::error_code FormatState::write_size(std::uint32_t width, std::uint32_t height,
                                        gds_shared::shm_software_properties* block)
{
    // A refused size returns here, before the rate, the block or the offsets are touched.
    if (auto ec = select_size(width, height); ec)
        return ec;
    // Taken after select_size and before update_fps_range, so the comparison below shows what the
    // range update did to the current rate.
    const auto before = current();
    update_fps_range();
    const auto after = current();
    // The producer's exposure limit follows the frame period; a rate that
    // the new size moved must not leave it at the old one.
    const bool rate_moved = after.fps != before.fps || after.numerator != before.numerator ||
                            after.denominator != before.denominator;
    // Callers without a shared block pass null and skip the store. As an example, if the larger
    // size only manages 30 fps where the old one ran at 60, the stored period goes from 16666 to
    // 33333.
    if (block != nullptr && rate_moved)
        store_frame_period(*block, after.fps);
    // The offsets come last because their room is the sensor size minus the new size. On a 1920
    // wide sensor, going from a width of 1280 to 1600 cuts the room from 640 to 320, so an offset
    // of 500 would no longer fit.
    if (cached_auto_center() != 0)
        center_offsets();
    else
        clamp_offsets();
    return {};
}

std::error_code FormatState::write_width(std::uint32_t width, gds_shared::shm_software_properties* block)
{
    // A 0 marks the side the client didn't set and leaves it to select_size; write_height does the
    // same for the width.
    return write_size(width, 0, block);
}

std::error_code FormatState::write_height(std::uint32_t height, gds_shared::shm_software_properties* block)
{
    return write_size(0, height, block);
}

std::expected<FormatState::fps_entry, std::error_code> FormatState::write_frame_rate(float fps)
{
    // The state takes over the rate of the entry that was found, not the number asked for, and the
    // entry is returned so that the caller can use the real rate as well. Without an entry the
    // error is returned and the current rate stays as it was.
    auto entry = find_frame_rate(fps);
    if (!entry)
        return entry;
    // The rate and its fraction describe the same interval and are replaced together under the
    // lock, so they can't be seen half updated by another holder of it.
    std::lock_guard lock(m_mutex);
    m_current.fps = entry->fps;
    m_current.numerator = entry->numerator;
    m_current.denominator = entry->denominator;
    return entry;
}

std::expected<void, std::error_code> FormatState::add_properties(gds_service::device_document_builder& builder,
                                                                 gds_shared::shm_software_properties& block,
                                                                 const std::shared_ptr<FormatState>& owner)
{
    // The registers judge by this owner whether the state still lives. An owner of some other
    // object, or an empty one, would tie them to the wrong lifetime, so it is refused.
    if (owner.get() != this)
        return std::unexpected(driver_error(driver_status::generic_error));
    // The document holds only a weak reference. Once the last owner lets go, register reads and
    // writes answer device_not_open instead of reaching a destroyed state.
    return add_features(builder, block, state_handle(std::weak_ptr<FormatState>(owner)));
}

std::expected<void, std::error_code> FormatState::add_properties(gds_service::device_document_builder& builder,
                                                                 gds_shared::shm_software_properties& block)
{
    // With no owner given, the registers hold a bare pointer to this object, so it must outlive
    // every use of the document's callbacks.
    return add_features(builder, block, state_handle(this));
}

std::expected<void, std::error_code> FormatState::add_features(builder_ref builder,
                                                               gds_shared::shm_software_properties& block,
                                                               const state_handle& self)
{
    auto* image_format = get_category(k_image_format, builder);
    auto* acquisition = get_category(k_acquisition, builder);
    if (image_format == nullptr || acquisition == nullptr)
        return std::unexpected(driver_error(driver_status::generic_error));

    // The groups are added one after the other and the first error ends the work. Nothing is
    // rolled back: groups added earlier stay in the builder, so after an error the document is
    // incomplete.
    if (auto added = add_pixel_format_feature(builder, *image_format, self); !added)
        return added;
    if (auto added = add_size_features(builder, *image_format, block, self); !added)
        return added;
    if (auto added = add_frame_rate_feature(builder, *acquisition, block, self); !added)
        return added;
    if (auto added = add_binning_features(builder, *image_format, self); !added)
        return added;
    if (auto added = add_offset_features(builder, *image_format, self); !added)
        return added;
    // Tested here because add_auto_center_feature adds its nodes unconditionally, while the
    // binning and offset functions check for themselves whether the device offers them.
    if (m_auto_center_available)
        add_auto_center_feature(builder, *image_format, self);
    return add_sensor_size_features(builder, *image_format);
}

// One entry per offered format. Formats outside the conversion table all
// share the value 0, so only the first of them can be told apart; it is
// named by its FourCC.
std::expected<void, std::error_code> FormatState::add_pixel_format_feature(builder_ref builder,
                                                                           genicam_gen::Category& category,
                                                                           const state_handle& self)
{
    auto feature = genicam_fixup::find_sfnc_template<genicam_gen::Enumeration>("PixelFormat");
    if (!feature)
        return std::unexpected(driver_error(driver_status::generic_error));
    // Drops the entries that come with the template, so that clients are offered only what this
    // device lists.
    feature->entries.clear();
    for (std::size_t i = 0; i < m_pfnc_list.size(); ++i) {
        const auto value = m_pfnc_list[i];
        // Entry values must be unique for a choice to be unambiguous. Two device formats that
        // convert to the same PFNC value therefore produce one entry, named after the first.
        const bool listed = std::any_of(feature->entries.begin(), feature->entries.end(),
                                        [value](const auto& e) { return e.Value == value; });
        if (listed)
            continue;
        const char* known = genicam_gen::pfnc_name_if_known(value);
        // The index i is used for both lists, so m_pfnc_list and m_formats must have the same
        // order and length; otherwise an entry would carry another format's name.
        genicam_gen::EnumEntry entry(known != nullptr ? std::string(known) : fourcc_entry_name(m_formats[i].fourcc));
        entry.Value = value;
        feature->entries.push_back(std::move(entry));
    }
    // The register has to exist first, because the feature's Value is a link to it.
    auto& reg = add_int_register(
        builder, "PixelFormatRegister",
        [self](std::uint32_t& out) {
            return with_state(self.lock(), [&out](FormatState& state) {
                out = state.current().pfnc;
                return std::error_code{};
            });
        },
        [self](std::uint32_t value) {
            return with_state(self.lock(), [value](FormatState& state) {
                state.write_pixel_format(value);
                return std::error_code{};
            });
        });
    feature->Value = make_link_elem(reg);
    feature->pIsLocked = k_locked_by;
    feature->Streamable = genicam_gen::yes_no::Yes;
    category.add_feature(feature->Name);
    // The builder receives a copy, so every field has to be set before this line; later changes to
    // the local feature would not reach the document.
    builder.nodes.add_node_copy(*feature);
    return {};
}

std::expected<void, std::error_code> FormatState::add_size_features(builder_ref builder,
                                                                    genicam_gen::Category& category,
                                                                    gds_shared::shm_software_properties& block,
                                                                    const state_handle& self)
{
    if (!has_integer_templates({"Width", "Height"}))
        return std::unexpected(driver_error(driver_status::generic_error));
    // Each size is limited by the other, the pixel format, binning and the offsets.
    std::vector<std::string_view> width_invalidators{"HeightRegister", "PixelFormatRegister"};
    std::vector<std::string_view> height_invalidators{"WidthRegister", "PixelFormatRegister"};
    // Only registers the device will really get are named. Those for binning and offsets are added
    // after the sizes, so at this point the names refer ahead to nodes that don't exist yet.
    for (const auto name : binning_and_offset_registers()) {
        width_invalidators.push_back(name);
        height_invalidators.push_back(name);
    }
    const auto now = current();
    const auto size_row =
        [&](std::string_view name, std::string_view reg, const std::vector<std::int64_t>& list,
            std::uint32_t current_size, std::uint32_t current_format::*field,
            std::error_code (FormatState::*write)(std::uint32_t, gds_shared::shm_software_properties*),
            std::span<const std::string_view> invalidators) {
            // The current size is only the fallback for a device that listed no sizes, which then
            // shows a feature with a single allowed value.
            const auto [minimum, maximum] = list_limits(list, current_size);
            // NoCache makes clients fetch the size from the getter on each read instead of
            // trusting their last value, since the size in the state can also change without a
            // write to this register.
            return genicam_gen::registry_feature{
                .feature = listed_integer(name, minimum, maximum, list, k_locked_by, invalidators),
                .reg = state_register(reg, size_getter(self, field), size_setter(self, write, block),
                                      genicam_gen::cachable::NoCache)};
        };
    // The rows refer to the invalidator vectors above, which are locals, so the rows must be
    // handed to the builder before this function returns.
    const genicam_gen::registry_feature rows[] = {
        size_row("Width", "WidthRegister", m_widths, now.width, &current_format::width,
                 &FormatState::write_width, width_invalidators),
        size_row("Height", "HeightRegister", m_heights, now.height, &current_format::height,
                 &FormatState::write_height, height_invalidators),
    };
    builder.add_features(rows);
    category.add_feature("Width");
    category.add_feature("Height");
    return {};
}

// The names and the offers_ conditions must match those in add_binning_features and
// add_offset_features; otherwise the size features would refer to registers that are never added.
std::vector<std::string_view> FormatState::binning_and_offset_registers() const
{
    std::vector<std::string_view> names;
    // This assignment replaces the whole list, so it has to come before the offsets are appended.
    if (offers_binning())
        names = {"BinningHorizontalRegister", "BinningVerticalRegister"};
    if (offers_offset_x())
        names.push_back("OffsetXRegister");
    if (offers_offset_y())
        names.push_back("OffsetYRegister");
    return names;
}

// The limits start at the slowest and fastest rate of any format and size,
// and narrow as the size changes.
void FormatState::start_frame_rate_range(gds_shared::shm_software_properties& block)
{
    const auto now = current();
    // The ends of m_rates are taken as slowest and fastest, so the list must be sorted by rising
    // fps. With no rates listed, the range shrinks to the current rate alone.
    if (m_rates.empty())
        set_frame_rate_range({now.fps, now.fps});
    else
        set_frame_rate_range({m_rates.front().fps, m_rates.back().fps});
    // Gives the block a valid period from the start, before any client has written a rate or a
    // size.
    store_frame_period(block, now.fps);
}

std::expected<void, std::error_code> FormatState::add_frame_rate_feature(builder_ref builder,
                                                                         genicam_gen::Category& category,
                                                                         gds_shared::shm_software_properties& block,
                                                                         const state_handle& self)
{
    if (!genicam_fixup::find_sfnc_template<genicam_gen::Float>("AcquisitionFrameRate"))
        return std::unexpected(driver_error(driver_status::generic_error));
    builder.add_features(frame_rate_rows(block, self));
    start_frame_rate_range(block);
    category.add_feature("AcquisitionFrameRate");
    return {};
}

// The rate's register, the registers of its limits, which change with the
// size, and the feature over the three.
std::vector<genicam_gen::registry_feature> FormatState::frame_rate_rows(gds_shared::shm_software_properties& block,
                                                                        const state_handle& self)
{
    using genicam_gen::registry_functions;
    // Static because the rows are returned and refer to this array after the function has ended;
    // offset_rows keeps its list the same way.
    static constexpr std::string_view k_size_registers[] = {"WidthRegister", "HeightRegister",
                                                            "PixelFormatRegister"};
    // A rate the state refuses leaves the block untouched. For an accepted one the period comes
    // from the entry that was found, so the block matches the rate the state now holds, not the
    // one the client typed.
    auto write_rate = [self, block = &block](float value) {
        return with_state(self.lock(), [value, block](FormatState& state) {
            auto entry = state.write_frame_rate(value);
            if (!entry)
                return entry.error();
            store_frame_period(*block, entry->fps);
            return std::error_code{};
        });
    };
    std::vector<genicam_gen::registry_feature> rows;
    rows.push_back({.reg = {.name = "AcquisitionFrameRateRegister",
                            .access = registry_functions<float>{
                                .get = state_reader(self, [](const FormatState& state) { return state.current().fps; }),
                                .set = write_rate},
                            .Cachable = genicam_gen::cachable::NoCache}});
    // The limits have no setter and are read-only. They may be cached, unlike the rate itself, and
    // a write to the width, height or pixel format register makes clients read them again.
    rows.push_back({.reg = {.name = "AcquisitionFrameRateMinRegister",
                            .access = registry_functions<float>{.get = state_reader(
                                self, [](const FormatState& state) { return state.frame_rate_range().minimum; })},
                            .pInvalidator = k_size_registers}});
    rows.push_back({.reg = {.name = "AcquisitionFrameRateMaxRegister",
                            .access = registry_functions<float>{.get = state_reader(
                                self, [](const FormatState& state) { return state.frame_rate_range().maximum; })},
                            .pInvalidator = k_size_registers}});
    // The feature holds no numbers of its own: its value and both limits are names of the three
    // registers above, so those names must stay the same in both places.
    rows.push_back({.feature = {.name = "AcquisitionFrameRate",
                                .kind = genicam_gen::feature_kind::Float,
                                .origin = genicam_gen::feature_origin::reference,
                                .Streamable = genicam_gen::yes_no::Yes,
                                .pIsLocked = k_locked_by,
                                .pInvalidator = k_size_registers,
                                .floating = {.pMin = "AcquisitionFrameRateMinRegister",
                                             .pMax = "AcquisitionFrameRateMaxRegister"},
                                .pValue = "AcquisitionFrameRateRegister"}});
    return rows;
}

// Both features reach the one binning control.
std::expected<void, std::error_code> FormatState::add_binning_features(builder_ref builder,
                                                                       genicam_gen::Category& category,
                                                                       const state_handle& self)
{
    // A device without binning is not an error: the function succeeds and adds nothing.
    if (!offers_binning())
        return {};
    if (!has_integer_templates({"BinningVertical", "BinningHorizontal"}))
        return std::unexpected(driver_error(driver_status::generic_error));
    const auto binning_row = [&](std::string_view name, std::string_view reg) {
        // Both ends of the list are read directly, so it must be ascending and, unlike the size
        // lists, not empty, as there is no fallback here.
        auto row = genicam_gen::registry_feature{
            .feature = listed_integer(name, m_binning_values.front(), m_binning_values.back(),
                                      m_binning_values, k_locked_by, {}),
            .reg = state_register(reg, state_getter(self, &FormatState::get_binning),
                                  state_setter(self, &FormatState::set_binning))};
        // listed_integer marks its features as streamable for the sizes; binning takes that mark
        // off again.
        row.feature.Streamable.reset();
        return row;
    };
    const genicam_gen::registry_feature rows[] = {
        binning_row("BinningVertical", "BinningVerticalRegister"),
        binning_row("BinningHorizontal", "BinningHorizontalRegister"),
    };
    builder.add_features(rows);
    category.add_feature("BinningVertical");
    category.add_feature("BinningHorizontal");
    return {};
}

// Each offset moves within the room the size leaves on the sensor; the
// automatic centring, when offered, sets and locks both.
std::expected<void, std::error_code> FormatState::add_offset_features(builder_ref builder,
                                                                      genicam_gen::Category& category,
                                                                      const state_handle& self)
{
    // The entries are filled by position and must follow the order of offset_axis. In the
    // invalidator pair the size register has to come first and the automatic centring second,
    // since offset_rows cuts the pair by position.
    const offset_axis axes[] = {
        {offers_offset_x(),
         "OffsetX",
         "OffsetXRegister",
         "OffsetXMaxRegister",
         &m_offset_x,
         {"WidthRegister", "OffsetAutoCenterRegister"},
         &FormatState::get_offset_x,
         &FormatState::set_offset_x,
         true},
        {offers_offset_y(),
         "OffsetY",
         "OffsetYRegister",
         "OffsetYMaxRegister",
         &m_offset_y,
         {"HeightRegister", "OffsetAutoCenterRegister"},
         &FormatState::get_offset_y,
         &FormatState::set_offset_y,
         false},
    };
    for (const auto& axis : axes) {
        if (!axis.offered)
            continue;
        // Checked per axis and only for offered ones, so a missing OffsetY template doesn't matter
        // on a device that can only move horizontally.
        if (!has_integer_templates({axis.name}))
            return std::unexpected(driver_error(driver_status::generic_error));
        builder.add_features(offset_rows(axis, self));
        category.add_feature(axis.name);
    }
    return {};
}

// The offset's register, the register of its room, and the feature over both.
std::vector<genicam_gen::registry_feature> FormatState::offset_rows(const offset_axis& axis,
                                                                    const state_handle& self) const
{
    static constexpr std::string_view k_size_registers[] = {"WidthRegister", "HeightRegister",
                                                            "PixelFormatRegister"};
    // The room is worked out on each read from the current size. On a 1920 wide sensor a width of
    // 1280 leaves 640. The values are unsigned, so without the comparison a width above the
    // sensor's would wrap round to a huge maximum.
    auto room = [self, horizontal = axis.horizontal](std::uint32_t& out) {
        return with_state(self.lock(), [&out, horizontal](FormatState& state) {
            const auto size = state.current();
            const auto sensor = horizontal ? state.sensor_width() : state.sensor_height();
            const auto used = horizontal ? size.width : size.height;
            // A size beyond the listed sensor leaves no room to move.
            out = sensor > used ? sensor - used : 0;
            return std::error_code{};
        });
    };
    // Without automatic centring its register doesn't exist, so the second name is cut off. The
    // span points into the caller's axis, which must therefore outlive the returned rows.
    const auto invalidators = std::span(axis.invalidators).first(m_auto_center_available ? 2 : 1);
    std::vector<genicam_gen::registry_feature> rows;
    // The offset and its maximum get registers of their own, which the feature below finds by name
    // through pValue and pMax. The maximum is given an empty setter and so stays read-only.
    rows.push_back(
        {.reg = state_register(axis.reg, state_getter(self, axis.get), state_setter(self, axis.set))});
    rows.push_back(
        {.reg = state_register(axis.max_reg, std::move(room), {}, std::nullopt, k_size_registers)});
    // A control that was not found reports no step; GenICam needs one.
    rows.push_back(
        {.feature = {.name = axis.name,
                     .kind = genicam_gen::feature_kind::Integer,
                     .origin = genicam_gen::feature_origin::reference,
                     .Min = std::int64_t{axis.control->minimum},
                     .pIsLocked = m_auto_center_available ? "OffsetAutoCenterRegister" : "",
                     .pInvalidator = invalidators,
                     .integer = {.Inc = std::int64_t{std::max(axis.control->step, 1)}, .pMax = axis.max_reg},
                     .pValue = axis.reg}});
    return rows;
}

// No standard template: the enumeration is added by name and completed once
// its register has an address.
void FormatState::add_auto_center_feature(builder_ref builder, genicam_gen::Category& category,
                                          const state_handle& self)
{
    // This is a reference to the node inside the builder, so the edits below reach the document.
    // It stays in use while add_int_register adds another node, so adding nodes must not move
    // existing ones.
    auto& feature = builder.nodes.add_node_copy(genicam_gen::Enumeration("OffsetAutoCenter"));
    auto& reg = add_int_register(
        builder, "OffsetAutoCenterRegister",
        [self](std::uint32_t& out) {
            return with_state(self.lock(), [&out](FormatState& state) { return state.get_auto_center(out); });
        },
        [self](std::uint32_t value) {
            return with_state(self.lock(), [value](FormatState& state) { return state.set_auto_center(value); });
        });
    feature.Value = make_link_elem(reg);
    // These values are what set_auto_center receives, and the offsets name the same register in
    // pIsLocked. Off must therefore stay 0 and On nonzero for the offsets to be locked only while
    // centring is on.
    genicam_gen::EnumEntry off("Off");
    off.Value = 0;
    genicam_gen::EnumEntry on("On");
    on.Value = 1;
    feature.entries = {std::move(off), std::move(on)};
    feature.pInvalidator = {"HeightRegister", "WidthRegister"};
    category.add_feature(feature.Name);
}

std::expected<void, std::error_code> FormatState::add_sensor_size_features(builder_ref builder,
                                                                           genicam_gen::Category& category)
{
    if (!has_integer_templates({"SensorWidth", "SensorHeight"}))
        return std::unexpected(driver_error(driver_status::generic_error));
    using genicam_gen::feature_kind;
    // These features have no register: the value is fixed when the document is built. It is the
    // largest listed size, so widths of 640, 1280 and 1920 give a SensorWidth of 1920, and the
    // stored sensor size is used only when nothing was listed.
    const genicam_gen::registry_feature rows[] = {
        {.feature = genicam_gen::reference_feature("SensorWidth", feature_kind::Integer,
                                                   list_limits(m_widths, m_sensor_width).second)},
        {.feature = genicam_gen::reference_feature("SensorHeight", feature_kind::Integer,
                                                   list_limits(m_heights, m_sensor_height).second)},
    };
    builder.add_features(rows);
    category.add_feature("SensorWidth");
    category.add_feature("SensorHeight");
    return {};
}

} // namespace v4l2drv
