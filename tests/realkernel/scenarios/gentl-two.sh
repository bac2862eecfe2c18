# Two cameras streaming at once to two consumer processes; the second one's
# YUYV frames have no PFNC value and come raw, at the driver's image size.
. /realkernel/scenarios/gentl-common.sh
start_cam --serial 1234 --format GREY
start_cam --serial 5678 --pid 8402 --product TestCam-B --format YUYV --size 800x600 --fps 15 \
  --xu-guid 0d3c1f2a-5b6e-4f70-8192-a3b4c5d6e7f8
check "two camera nodes appear" wait_nodes 2
start_service
check "the service lists camera A" wait_until 60 device_listed "TestCam (1234)"
check "the service lists camera B" wait_until 60 device_listed "TestCam-B (5678)"
consumer first --device "TestCam (1234)" --mode producer --check emulated --frames 60 \
    --width 640 --height 480 --pixel-format $k_mono8 &
first=$!
consumer second --device "TestCam-B (5678)" --mode consumer --check emulated --frames 30 \
    --width 800 --height 600 --pixel-format $k_raw &
second=$!
check "consumer of camera A: 60 frames checked" wait $first
check "consumer of camera B: 30 frames checked" wait $second
check "any camera, camera B's raw YUYV: 20 frames checked" \
    consumer any-b --device "TestCam-B (5678)" --check any --frames 20
check "the any-camera check took camera B's own values" \
    grep -qE "^Width 800, Height 600, PixelFormat .*\($k_raw\)$" /tmp/any-b.log
show_service_log
