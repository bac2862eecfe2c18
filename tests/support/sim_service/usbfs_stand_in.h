#pragma once
// The file the service over simulated cameras writes its USB memory limit
// to instead of the machine's kernel parameter: a temporary file of its own,
// which holds the kernel's default at start and is removed with this object,
// so that a run leaves nothing beside the camera file or anywhere else.
// Made and removed on the program's main thread.
#include <expected>
#include <filesystem>
#include <memory>
#include <string>

namespace sim_service {

class usbfs_stand_in {
public:
    // The text of the problem when the file cannot be made.
    static std::expected<std::unique_ptr<usbfs_stand_in>, std::string> create();
    ~usbfs_stand_in();
    usbfs_stand_in(const usbfs_stand_in&) = delete;
    usbfs_stand_in& operator=(const usbfs_stand_in&) = delete;

    const std::filesystem::path& path() const noexcept { return m_path; }

private:
    explicit usbfs_stand_in(std::filesystem::path path);

    const std::filesystem::path m_path;
};

} // namespace sim_service
