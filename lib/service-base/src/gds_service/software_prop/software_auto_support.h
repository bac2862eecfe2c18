#pragma once
// What the software auto functions share: the records they add to a device
// document (mode registers, enumeration entries, texts), the look-up of the
// camera's nodes in the builder, and the worker's step that writes a
// producer's request to the camera, reads it back and mirrors it in the
// block. Node functions run under the owner's node-map lock.
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <pugixml.hpp>

#include "gds_shared/run_tagged_word.h"
#include "gds_shared/shm_software_properties.h"
#include "genicam_generator/node_records.h"

namespace GenICam {
class IFloat;
class IInteger;
} // namespace GenICam

namespace gds_service {
class device_document_builder;
}

namespace gds_service::software_prop {

// The Off and Continuous entries of every auto mode.
inline constexpr std::uint32_t k_off = 0;
inline constexpr std::uint32_t k_continuous = 1;

// The camera's document of the builder, or an empty node for a new one;
// the builder's imports then look only among the generated nodes.
pugi::xml_node existing_document_of(const device_document_builder& builder);

// ToolTip and Description carry the same text.
void set_texts(genicam_gen::node_base& node, std::string text, std::string display_name);

genicam_gen::EnumEntry make_mode_entry(std::string name, std::int64_t value, std::string text,
                                       std::string display_name);

// The streamable Off/Continuous mode enumeration of an auto function over
// its mode register.
struct off_continuous_texts {
    std::string text;
    std::string display_name;
    std::string off_text;
    std::string continuous_text;
};
genicam_gen::Enumeration make_off_continuous_mode(std::string name, genicam_gen::name_space name_space,
                                                  off_continuous_texts texts,
                                                  const genicam_gen::IntReg& mode_register);

// A 4-byte RW IntReg, NoCache, little-endian, on the builder's port; the
// caller registers its entry.
genicam_gen::IntReg make_mode_register(const device_document_builder& builder, std::string name);

// A selector's index (an Integer of our own, 0) and the 4-byte RW FloatReg
// that the index moves across the registers from first_address on.
void add_indexed_float_register(device_document_builder& builder, std::string index_name,
                                std::string register_name, std::uint64_t first_address);

// A mode register accepts only the values of its enumeration's entries, so
// that every client can map what it reads back.
std::error_code check_mode_value(std::uint32_t value, std::initializer_list<std::uint32_t> allowed);

// Takes the request a producer's pass left in `field` and hands it on only
// when the pass ran under `run`, the function's current run, and while
// `automatic`: the feature's mode as the worker reads it, under the
// node-map lock that the mode's writes hold too. A pass that began before a
// client switched Off, set a value of its own and switched on again may
// post its result after all of it; that request is used up here, and the
// function starts from the client's value.
std::optional<float> take_automatic_float_request(std::uint64_t& field, std::uint32_t run, bool automatic) noexcept;
std::optional<std::int64_t> take_automatic_integer_request(std::uint64_t& field, std::uint32_t run,
                                                           bool automatic) noexcept;

// What switching a function on from Off does with a request that a pass
// under its former automatic mode left for the worker: drops it, so that
// the function starts from the value the client set meanwhile, not from
// one asked for before it. Writes that keep the function automatic keep
// the request.
void drop_request(std::uint64_t& field) noexcept;

// The worker's step for one request: written through the feature's lock
// (the property's own mode locks it), read back and mirrored.
enum class apply_outcome {
    unchanged,   // read back equal to the mirror, or the read-back failed
    changed,     // the mirror took the new value
    write_failed // logged as a warning with the feature and the error
};

// The value of the feature's increment from its minimum nearest to the
// request, so that a value between two the camera takes goes to the nearer
// one: a camera, or the conversion to its control, may round towards zero
// and leave the value away from where the regulator meant to hold it. A
// request outside the range, or a feature without an increment, is left
// to the camera write.
double nearest_taken_value(GenICam::IFloat& node, double request);

// `applied_ns`, where given, is the block's time of the function's last
// application: stamped in the frames' clock once the camera took the write,
// also when it kept its value (the request was applied and left it there),
// and before the mirror shows a new value; left alone when the write failed.
apply_outcome apply_float_request(GenICam::IFloat& node, float request, float& mirror, std::string_view log_prefix,
                                  std::string_view feature, std::int64_t* applied_ns = nullptr);
apply_outcome apply_integer_request(GenICam::IInteger& node, std::int64_t request, std::int64_t& mirror,
                                    std::string_view log_prefix, std::string_view feature,
                                    std::int64_t* applied_ns = nullptr);

// Logs that a request could not be written to the camera.
void warn_request_not_written(std::string_view log_prefix, std::string_view feature, const std::error_code& error);

} // namespace gds_service::software_prop
