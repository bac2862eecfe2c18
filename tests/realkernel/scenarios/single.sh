# One camera through the device layer: discovery by serial, extension-unit
# file, controls, formats, checked frames in a second process, and an unplug
# while streaming. The camera unplugs itself during its second stream and
# comes back 500 ms later as a new USB device.
. /realkernel/scenarios/common.sh
start_cam --serial 1234 --format GREY --unplug-stream 2 --unplug-after 15 --replug-ms 500
check "camera node appears" wait_nodes 1
check "device layer against one camera" /realkernel/realkernel_guest single 1234 /realkernel/extensions
