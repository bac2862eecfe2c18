# One GREY camera through the shipped service and the producer to a GenTL
# consumer: both buffer modes, a finite acquisition, extension-unit features
# written through the remote device, then an unplug while streaming and a
# stream again after the camera came back as a new USB device.
. /realkernel/scenarios/gentl-common.sh
start_cam --serial 1234 --format GREY --replug-ms 500
check "camera node appears" wait_nodes 1
start_service
id="TestCam (1234)"
check "the service lists the camera; read-only writes refused" wait_until 60 device_listed "$id"
check "producer-allocated buffers: 40 frames checked" \
    consumer producer --device "$id" --mode producer --check emulated --frames 40 \
    --width 640 --height 480 --pixel-format $k_mono8
check "consumer-allocated buffers: 40 frames checked" \
    consumer own --device "$id" --mode consumer --check emulated --frames 40 \
    --width 640 --height 480 --pixel-format $k_mono8
check "a finite acquisition: 5 frames, none after them, 5 again after a stop" \
    consumer finite --device "$id" --mode producer --check emulated --frames 5 --finite \
    --width 640 --height 480 --pixel-format $k_mono8
check "extension-unit features written through the consumer reach the camera" \
    consumer extension --device "$id" --mode producer --check extension --frames 10 \
    --width 640 --height 480 --pixel-format $k_mono8
check "any camera, as the README streams one's own: 20 frames checked" \
    consumer any --device "$id" --check any --frames 20
check "the any-camera check took the camera's own values" \
    grep -qx "Width 640, Height 480, PixelFormat Mono8 ($k_mono8)" /tmp/any.log
consumer unplug --device "$id" --mode producer --check emulated --frames 10 --until-lost \
    --width 640 --height 480 --pixel-format $k_mono8 &
unplugged=$!
awaiting_loss() { grep -q "^awaiting loss" /tmp/unplug.log; }
check "the consumer streams before the unplug" wait_until 60 awaiting_loss
kill -USR1 "$(cat /run/cam0.pid)"
check "unplug while streaming: device lost, clean shutdown" wait $unplugged
check "the consumer saw the loss" grep -q "^lost: " /tmp/unplug.log
check "the camera comes back" wait_until 60 device_listed "$id"
check "streams again after replugging" \
    consumer again --device "$id" --mode consumer --check emulated --frames 30 \
    --width 640 --height 480 --pixel-format $k_mono8
show_service_log
