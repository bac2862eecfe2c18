# An 8-bit Bayer (BA81) camera through the producer's pipeline: frame size,
# format and ids, and the output follows white balance and gamma writes.
. /realkernel/scenarios/gentl-common.sh
start_cam --serial 4321 --format BA81
check "camera node appears" wait_nodes 1
start_service
id="TestCam (4321)"
check "the service lists the camera" wait_until 60 device_listed "$id"
check "Bayer frames change as white balance and gamma are written" \
    consumer bayer --device "$id" --mode producer --check pipeline --frames 30 \
    --width 640 --height 480 --pixel-format $k_bayer_bg8
check "any camera, Bayer frames: 20 frames checked" \
    consumer any-bayer --device "$id" --check any --frames 20
check "the any-camera check took the camera's own values" \
    grep -qE "^Width 640, Height 480, PixelFormat .*\($k_bayer_bg8\)$" /tmp/any-bayer.log
show_service_log
