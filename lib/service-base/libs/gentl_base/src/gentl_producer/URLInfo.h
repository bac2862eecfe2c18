#pragma once
// One GenICam document of a port as URL_INFO queries describe it. A record
// made from a bare URL claims schema 1.1, file version 1.0.0 and nothing else.
#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "gentl_producer/gentl_types.h"

namespace GenTL::Producer {

struct URLInfo {
    std::string url;
    std::int32_t schema_version_major = 1;
    std::int32_t schema_version_minor = 1;
    std::int32_t file_version_major = 1;
    std::int32_t file_version_minor = 0;
    std::int32_t file_version_subminor = 0;
    std::optional<URL_SCHEME_ID> scheme;
    std::optional<std::array<std::uint8_t, 20>> sha1;
    std::optional<std::uint64_t> register_address;
    std::optional<std::uint64_t> size;
    std::optional<std::string> file_name;

    static URLInfo from_url(std::string url)
    {
        URLInfo info;
        info.url = std::move(url);
        return info;
    }

    bool operator==(const URLInfo&) const = default;
};

} // namespace GenTL::Producer
