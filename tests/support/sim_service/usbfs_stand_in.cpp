/*
 * Makes a temporary file with the text that the usbfs memory limit reads by default, gives out its
 * path through an object and deletes the file when that object is destroyed.
 */
#include "sim_service/usbfs_stand_in.h"

#include <cerrno>
#include <string_view>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include "gds_helper/unique_fd.h"

namespace sim_service {

namespace {

// The kernel's own default, as the machine's parameter reads before any service wrote it.
constexpr std::string_view k_kernel_default = "16\n";

} // namespace

std::expected<std::unique_ptr<usbfs_stand_in>, std::string> usbfs_stand_in::create()
{
    std::error_code ec;
    auto folder = std::filesystem::temp_directory_path(ec);
    if (ec)
        folder = "/tmp";
    // mkostemp replaces the X's in this buffer, so path names the real file only after the call.
    std::string path = (folder / "brumo-sim-usbfs_memory_mb-XXXXXX").string();
    const gds_helper::unique_fd fd(::mkostemp(path.data(), O_CLOEXEC));
    if (!fd.valid())
        return std::unexpected("cannot make the usbfs limit's stand-in " + path + ": " +
                               std::system_category().message(errno));
    // Takes the file over before the write, so that a failed write removes it again on return.
    std::unique_ptr<usbfs_stand_in> stand_in(new usbfs_stand_in(path));
    if (::write(fd.get(), k_kernel_default.data(), k_kernel_default.size()) !=
        static_cast<ssize_t>(k_kernel_default.size()))
        return std::unexpected("cannot write the usbfs limit's stand-in " + path + ": " +
                               std::system_category().message(errno));
    return stand_in;
}

usbfs_stand_in::usbfs_stand_in(std::filesystem::path path) : m_path(std::move(path)) {}

usbfs_stand_in::~usbfs_stand_in()
{
    std::error_code ignored;
    // The error code form does not throw, which a destructor must not do.
    std::filesystem::remove(m_path, ignored);
}

} // namespace sim_service
