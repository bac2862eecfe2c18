// Coverage-guided fuzz target of the UVC extension-unit file reader: the
// files may be replaced by users, so any byte sequence must give a list of
// well-formed mapping records (names terminated, menus sized) or reports,
// without crashing or undefined behaviour.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "v4l2_device/uvc_extension.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::size_t reported = 0;
    const auto mappings = v4l2drv::parse_uvc_extension_text(text, [&](const std::string& m) { reported += m.size(); });
    for (const auto& m : mappings) {
        if (m.mapping.id == 0 || m.mapping.name[sizeof m.mapping.name - 1] != 0 || m.mapping.menu_info != nullptr)
            std::abort();
        for (const auto& entry : m.menu)
            if (entry.name[sizeof entry.name - 1] != 0)
                std::abort();
    }
    // The product id reader, without touching the file system.
    (void)v4l2drv::find_uvc_extension_file(text, {});
    return 0;
}
