#pragma once
// One GenICam document of a device as its URL entry: the five version
// numbers (one 20-byte block), where the document lies and its digest.
#include <cstdint>
#include <string>
#include <tuple>

#include "gds_ipc_interface/sha1_digest.h"

namespace gds_ipc_interface {

struct device_genicam_url_info {
    std::uint32_t schema_version_major = 0;
    std::uint32_t schema_version_minor = 0;
    std::uint32_t file_version_major = 0;
    std::uint32_t file_version_minor = 0;
    std::uint32_t file_version_subminor = 0;
    std::string url; // generated documents: "local:{file};{address:X};{size:X}?SchemaVersion=..."
    std::uint64_t register_address = 0;
    std::uint64_t file_size = 0;
    sha1_digest sha1;
    std::string file_name;

    template <class Self>
    static auto wire_fields(Self& self)
    {
        return std::tie(self.schema_version_major, self.schema_version_minor, self.file_version_major,
                        self.file_version_minor, self.file_version_subminor, self.url, self.register_address,
                        self.file_size, self.sha1, self.file_name);
    }
};

} // namespace gds_ipc_interface
