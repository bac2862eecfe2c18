#pragma once
// The maker's UVC extension-unit controls: the JSON description file of a
// camera series (chosen by USB product id), its mapping records, and their
// registration with uvcvideo, which offers the controls as V4L2 controls only
// after user space has mapped them. Runs on the thread that builds or opens a
// device; registration is serialised with every other request on the node.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <linux/uvcvideo.h>

#include "v4l2_device/device_node.h"

namespace v4l2drv {

struct uvc_extension_mapping {
    // menu_info and menu_count stay zero here; registration points them at menu.
    uvc_xu_control_mapping mapping{};
    std::vector<uvc_menu_info> menu;
};

using message_sink = std::function<void(const std::string&)>;

// Files larger than this are refused: a mapping file holds a few dozen entries.
inline constexpr std::size_t k_max_uvc_extension_file_size = 1024 * 1024;

// The folders searched, in order: the working directory, the folder named by
// "BRUMO_GENTL_V4L2_EXTENSION_DIR" when set, and the installed folder.
std::vector<std::string> uvc_extension_search_dirs();

// The first existing "<folder>/<file of the series>"; empty when the product
// id has no file or no folder holds it. An entry of any type ends the search
// (a directory of that name counts); the parse refuses what is no file.
std::string find_uvc_extension_file(std::string_view product_id);
std::string find_uvc_extension_file(std::string_view product_id, std::span<const std::string> dirs);

// The file's mappings in file order. Faults of single mappings are reported
// to the sink and drop that mapping; a file that cannot be read, is too
// large, is not JSON or has no valid "guid" gives an empty list, and so does
// a path that is no regular file (a FIFO, device node or directory, links
// followed), which is reported naming what it is before any open that could
// block. A mapping whose "size_bits" or "offset_bits" does not fit the
// record's 8 bits is dropped with a message to warn (to report when warn is
// empty) that names the file and the mapping.
std::vector<uvc_extension_mapping> parse_uvc_extension_file(const std::filesystem::path& path,
                                                            const message_sink& report, const message_sink& warn = {});
std::vector<uvc_extension_mapping> parse_uvc_extension_text(std::string_view text, const message_sink& report,
                                                            const message_sink& warn = {},
                                                            std::string_view file_name = "(text)");

// Registers every mapping; a refused one is reported and the next is tried.
// A mapping refused for want of its unit (ENOENT) is also told to error,
// naming the unit's GUID in both byte orders.
void map_uvc_extension_controls(device_node& node, std::span<const uvc_extension_mapping> mappings,
                                const message_sink& report, const message_sink& error = {});

} // namespace v4l2drv
