#pragma once
// What discovery may offer: the video nodes of USB devices whose product id
// is one of the maker's, as identity records, and the test that a node is
// the camera's capture node (uvcvideo gives each camera a second node, for
// metadata, under the same USB device).
// Stateless; any thread.
#include <expected>
#include <string>
#include <vector>

#include "v4l2_device/sys_io.h"
#include "v4l2_device/udev_api.h"
#include "v4l2_device/v4l2_device_info.h"

namespace v4l2drv {

// Every accepted node of subsystem "video4linux", in udev's order. Nodes
// without a device node, without a USB device above them, of the refused
// vendor and product, or with a product id outside the maker's ranges are
// left out. A missing attribute matches nothing and reads as empty text.
std::expected<std::vector<v4l2_device_info>, udev_open_failure> scan_video_nodes(const udev_api& udev);

// Whether the node's own capabilities include video capture. A node that
// cannot be asked counts as one: only an answer without capture rules it out.
bool is_capture_node(const std::string& path, const sys_io& io);

} // namespace v4l2drv
