# Two cameras streaming at once through two device objects. The second has
# another product id (so another extension-unit file), extension unit GUID,
# formats, size and rate.
. /realkernel/scenarios/common.sh
start_cam --serial 1234 --format GREY
start_cam --serial 5678 --pid 8402 --product TestCam-B --format YUYV --format GREY \
  --size 800x600 --size 640x480 --fps 15 --xu-guid 0d3c1f2a-5b6e-4f70-8192-a3b4c5d6e7f8
check "two camera nodes appear" wait_nodes 2
check "device layer against two cameras" /realkernel/realkernel_guest two 1234 5678 /realkernel/extensions
