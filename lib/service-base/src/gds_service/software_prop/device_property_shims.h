#pragma once
// Small services the software properties need from their surroundings: the
// global service instance's settings stores, a tolerant reader of float
// features and the search for a device's default colour matrix. Node-map
// functions run under the owner's node-map lock.
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "gds_helper/property_store_map.h"
#include "gds_helper/property_store_ro.h"

namespace GenICam {
class IGenICamDoc;
class IEnumEntry;
} // namespace GenICam

namespace gds_service {

// The instance's property-initialisation store, which the console main
// fills from the prop-init file and the command line; null without an
// instance.
gds_helper::property_store_map* get_service_prop_init_store() noexcept;
// The instance's read-only settings; null without an instance.
const gds_helper::property_store_ro* get_service_property_store() noexcept;

} // namespace gds_service

namespace gds_service::software_prop {

// An entry's symbolic name: its Symbolic element, else its Name (which
// documents without Symbolic elements mean by it).
std::string_view symbolic_name(const GenICam::IEnumEntry& entry);

// Row-major 3x3.
using color_matrix = std::array<float, 9>;

// The value of the Float node of that name, narrowed to float; false (with
// a warning) when the node is missing or its read fails.
bool read_float_feature(GenICam::IGenICamDoc& document, std::string_view name, float& value);

// The camera's default colour matrix from its CCMDefault features, else its
// ColorTransformationValueNN_Default features, else the built-in matrix of
// the sensor id (bit 7 ignored); none when nothing applies or a read fails.
std::optional<color_matrix> get_default_color_matrix(GenICam::IGenICamDoc& document,
                                                     std::optional<std::uint32_t> sensor_id);

} // namespace gds_service::software_prop
