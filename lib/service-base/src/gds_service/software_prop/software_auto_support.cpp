/*
 * Builds the document records for software auto modes and carries a producer's request from the
 * block to the camera. On the document side, the helpers assemble an Off/Continuous enumeration
 * over a register that the caller serves itself. At run time a request is first taken from its
 * field, which uses it up, then written past the feature's lock, read back and stored in the
 * mirror. The returned outcome tells the caller whether clients need a notification.
 */
#include "gds_service/software_prop/software_auto_support.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "gds_helper/log.h"
#include "gds_service/device_document_builder.h"
#include "gds_service/log_category.h"
#include "gds_shared/frame_clock.h"
#include "gds_shared/shm_software_properties.h"
#include "genicam_parser/genicam_error.h"
#include "genicam_parser/ifloat.h"
#include "genicam_parser/iinteger.h"
#include "genicam_parser/inode.h"

namespace gds_service::software_prop {
pugi::xml_node existing_document_of(const device_document_builder& builder)
{
    if (auto* document = builder.existing_document())
        return *document;
    return {};
}

void set_texts(genicam_gen::node_base& node, std::string text, std::string display_name)
{
    // Copied first and moved on the next line; the other way round ToolTip would get a moved-from
    // string.
    node.ToolTip = text;
    node.Description = std::move(text);
    node.DisplayName = std::move(display_name);
}

genicam_gen::EnumEntry make_mode_entry(std::string name, std::int64_t value, std::string text,
                                       std::string display_name)
{
    genicam_gen::EnumEntry entry(std::move(name));
    entry.Value = value;
    set_texts(entry, std::move(text), std::move(display_name));
    return entry;
}

genicam_gen::Enumeration make_off_continuous_mode(std::string name, genicam_gen::name_space name_space,
                                                  off_continuous_texts texts,
                                                  const genicam_gen::IntReg& mode_register)
{
    genicam_gen::Enumeration mode(std::move(name));
    mode.NameSpace = name_space;
    set_texts(mode, std::move(texts.text), std::move(texts.display_name));
    mode.Streamable = genicam_gen::yes_no::Yes;
    // The enumeration holds no value of its own: reads and writes go through the register, so the
    // entry values must be the ones that the register's functions accept.
    mode.Value = genicam_gen::make_link_elem(mode_register);
    mode.entries.push_back(make_mode_entry("Off", k_off, std::move(texts.off_text), "Off"));
    mode.entries.push_back(
        make_mode_entry("Continuous", k_continuous, std::move(texts.continuous_text), "Continuous"));
    return mode;
}

genicam_gen::IntReg make_mode_register(const device_document_builder& builder, std::string name)
{
    genicam_gen::IntReg reg(std::move(name));
    reg.Length = std::uint64_t{4};
    reg.AccessMode = genicam_gen::access_mode::RW;
    reg.Cachable = genicam_gen::cachable::NoCache;
    reg.Endianess = genicam_gen::endianess::LittleEndian;
    reg.pPort = builder.port_name();
    return reg;
}

void add_indexed_float_register(device_document_builder& builder, std::string index_name,
                                std::string register_name, std::uint64_t first_address)
{
    // index_name is copied here because the register's pIndex still needs it further down.
    genicam_gen::Integer index(index_name);
    index.NameSpace = genicam_gen::name_space::Custom;
    index.Value = std::int64_t{0};
    builder.nodes.add_node(std::move(index));

    genicam_gen::FloatReg reg(std::move(register_name));
    reg.Address = {static_cast<std::int64_t>(first_address)};
    reg.Length = std::uint64_t{4};
    // The index counts in steps of 4 bytes, the length of one float: with first_address 0x100,
    // index 2 reaches 0x108.
    reg.pIndex.push_back({std::move(index_name), 4, {}});
    reg.pPort = builder.port_name();
    reg.AccessMode = genicam_gen::access_mode::RW;
    reg.Endianess = genicam_gen::endianess::LittleEndian;
    builder.nodes.add_node(std::move(reg));
}

std::error_code check_mode_value(std::uint32_t value, std::initializer_list<std::uint32_t> allowed)
{
    // With {k_off, k_continuous} allowed, 0 and 1 pass and 2 is refused as an invalid parameter.
    if (std::ranges::find(allowed, value) == allowed.end())
        return GenICam::make_error_code(GenICam::error::invalid_parameter);
    return {};
}

std::optional<float> take_automatic_float_request(std::uint64_t& field, std::uint32_t run, bool automatic) noexcept
{
    // Taken before the mode is looked at, so that a request met in Off is used up and cannot be
    // applied later.
    const auto request = gds_shared::take_float_request(field, run);
    if (!automatic)
        return std::nullopt;
    return request;
}

std::optional<std::int64_t> take_automatic_integer_request(std::uint64_t& field, std::uint32_t run,
                                                           bool automatic) noexcept
{
    // As with the float variant, the take comes before the test of the mode. The result is widened
    // to 64 bits because the integer nodes take that type.
    const auto request = gds_shared::take_integer_request(field, run);
    if (!automatic || !request)
        return std::nullopt;
    return std::int64_t{*request};
}

void drop_request(std::uint64_t& field) noexcept
{
    gds_shared::drop_tagged_word(field);
}

void warn_request_not_written(std::string_view log_prefix, std::string_view feature, const std::error_code& error)
{
    BRUMO_LOG(spdlog::level::warn, k_log_category, "{} Failed to write the requested '{}' to the camera: {}.",
              log_prefix, feature, error.message());
}

namespace {

// Far fewer than a double counts exactly, so that the grid value keeps the
// increment's precision.
constexpr double k_most_steps = 1e12;

} // namespace

double nearest_taken_value(GenICam::IFloat& node, double request)
{
    // Written as !(x > 0) so that a NaN increment is turned away together with zero and negative
    // ones.
    const auto inc = node.inc(GenICam::op_flags::none);
    if (!inc || !(*inc > 0.0) || !std::isfinite(*inc) || !std::isfinite(request))
        return request;
    // The grid starts at the minimum, so that must be finite; an infinite maximum is fine, as it
    // only bounds the result.
    const auto min = node.min(GenICam::op_flags::none);
    const auto max = node.max(GenICam::op_flags::none);
    if (!min || !max || !std::isfinite(*min) || request < *min || request > *max)
        return request;
    // A minimum that stands for none (the lowest float for a decibel scale
    // that starts at minus infinity) gives no grid worth the arithmetic.
    const double steps = std::round((request - *min) / *inc);
    // A minimum of -3.4e38 with an increment of 0.1 would give about 3.4e39 steps, far above the
    // limit, and the request goes out as it came. The negated comparison also catches NaN.
    if (!(steps <= k_most_steps))
        return request;
    // With minimum 0 and increment 0.5, a request of 1.3 rounds to 3 steps and gives 1.5. The
    // clamp matters when the maximum is off the grid: with maximum 1 and increment 0.6, a request
    // of 1 rounds to 2 steps, or 1.2, and is brought back to 1.
    return std::clamp(*min + steps * *inc, *min, *max);
}

namespace {

void stamp_application(std::int64_t* applied_ns) noexcept
{
    if (applied_ns != nullptr)
        gds_shared::store_field(*applied_ns, static_cast<std::int64_t>(gds_shared::frame_clock_now_ns()));
}

} // namespace

apply_outcome apply_float_request(GenICam::IFloat& node, float request, float& mirror, std::string_view log_prefix,
                                  std::string_view feature, std::int64_t* applied_ns)
{
    if (auto error = node.set_val(nearest_taken_value(node, request), GenICam::op_flags::ignore_lock)) {
        warn_request_not_written(log_prefix, feature, error);
        return apply_outcome::write_failed;
    }
    stamp_application(applied_ns);
    // Read back because the camera may settle on another value than the one written; the mirror
    // must show what it really holds.
    const auto value = node.get_val(GenICam::op_flags::none);
    if (!value)
        return apply_outcome::unchanged;
    // Narrowed before the comparison because the mirror is a float. A double 0.1 never equals
    // 0.1f, so comparing unnarrowed would report a change after each request.
    const auto narrowed = static_cast<float>(*value);
    // A NaN on either side compares unequal: it counts as a change.
    if (narrowed == gds_shared::load_field(mirror))
        return apply_outcome::unchanged;
    gds_shared::store_field(mirror, narrowed);
    return apply_outcome::changed;
}

apply_outcome apply_integer_request(GenICam::IInteger& node, std::int64_t request, std::int64_t& mirror,
                                    std::string_view log_prefix, std::string_view feature, std::int64_t* applied_ns)
{
    // Unlike the float variant this sends the request as it is, without moving it to the feature's
    // increment.
    if (auto error = node.set_val(request, GenICam::op_flags::ignore_lock)) {
        warn_request_not_written(log_prefix, feature, error);
        return apply_outcome::write_failed;
    }
    stamp_application(applied_ns);
    const auto value = node.get_val(GenICam::op_flags::none);
    // After a failed read-back the mirror keeps its old value, though the write went through and
    // the time is already stamped.
    if (!value || *value == gds_shared::load_field(mirror))
        return apply_outcome::unchanged;
    gds_shared::store_field(mirror, *value);
    return apply_outcome::changed;
}

} // namespace gds_service::software_prop
