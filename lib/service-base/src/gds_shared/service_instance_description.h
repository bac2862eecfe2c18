#pragma once
// Constant self-description of a deliverable. The service program and the
// producer library carry the same values, so both derive the same socket
// path, cache directory and environment variable names. Plain data, copied
// by value; every text is static.
#include <array>
#include <cstdint>
#include <string_view>

namespace gds_shared {

struct service_instance_description {
    std::string_view service_name;              // socket path, cache directory, document model names
    std::string_view version_text;              // socket path, banner, TL version
    std::string_view product_title;
    std::string_view env_infix;                 // BRUMO_GENTL_{}_DEBUG and friends
    std::string_view vendor_name;
    std::array<std::uint32_t, 4> version_numbers;   // major, minor, subminor, build
    std::string_view program_name;              // command line, banner, lock file
    std::string_view service_log_name;
    std::string_view producer_log_name;
    std::string_view tl_id;
    std::string_view tl_model;
    std::string_view tl_vendor;
    std::string_view tl_display_name;
    std::string_view tl_type;
};

// The V4L2 service and its producer describe themselves with this one record.
inline constexpr service_instance_description k_v4l2_description{
    .service_name = "brumo-gentl-v4l2",
    .version_text = "1.0.0.144",
    .product_title = "BRUMO GenTL Driver for V4L2 Devices",
    .env_infix = "V4L2",
    .vendor_name = "Quarnet Devices",
    .version_numbers = {1, 0, 0, 144},
    .program_name = "brumo-gentl-v4l2-service",
    .service_log_name = "brumo-v4l2srv",
    .producer_log_name = "brumo-v4l2",
    .tl_id = "brumo-v4l2",
    .tl_model = "brumo-gentl-v4l2",
    .tl_vendor = "Quarnet Devices",
    .tl_display_name = "BRUMO GenTL Driver for V4L2 Devices",
    .tl_type = "UVC",
};

} // namespace gds_shared
