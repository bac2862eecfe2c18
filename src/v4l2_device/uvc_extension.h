#pragma once
// The maker's UVC extension-unit controls: the JSON description file of a
// camera series (chosen by USB product id), its mapping records, and their
// registration with uvcvideo, which offers the controls as V4L2 controls only
// after user space has mapped them. Runs on the thread that builds or opens a
// device; registration is serialised with every other request on the node.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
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

// The file of the series and its text, from the first searched folder that
// holds one the process takes. Others can write to a searched folder (the
// working folder of a service started by hand in /tmp), so each folder is
// reached by the walk of entry_trust.h and the file there judged as the
// settings file is (settings_entry.h): a planted entry (another user's in a
// folder others can write), a link the rule does not follow (another user's
// link to a root-only file), anything that is no regular file, or a file
// too large, is not taken. Each one not taken is said to report, and the
// search goes on as if the folder did not hold it. Nothing when the product
// id has no file or no folder holds one that is taken.
struct uvc_extension_file {
    std::string path;
    std::string text;
};
std::optional<uvc_extension_file> read_uvc_extension_file(std::string_view product_id,
                                                          std::span<const std::string> dirs,
                                                          const message_sink& report);

// The path read_uvc_extension_file takes; empty when it takes none.
std::string find_uvc_extension_file(std::string_view product_id);
std::string find_uvc_extension_file(std::string_view product_id, std::span<const std::string> dirs);

// The file's mappings in file order. Faults of single mappings are reported
// to the sink and drop that mapping; a file that cannot be read, is too
// large, is not JSON or has no valid "guid" gives an empty list, and so does
// a path read_uvc_extension_file would not take, which is reported naming
// why before any open that could block. A mapping whose "size_bits" or "offset_bits" does not fit the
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
