# Shared set-up of the GenTL scenarios: the shipped service runs unchanged as
# in production (udevd, its lock and cache folders), and consumers load the
# producer the way every GenTL consumer finds it.
. /realkernel/scenarios/common.sh
export GENICAM_GENTL64_PATH=/realkernel/genicam
export BRUMO_GENTL_V4L2_EXTENSION_DIR=/realkernel/extensions
k_mono8=17301505       # 0x01080001
k_bayer_bg8=17301515   # 0x0108000B, what uvcvideo's BA81 is
k_raw=0                # formats without a PFNC value, YUYV among them

start_service() {
    stamp "starting brumo-gentl-v4l2-service"
    /realkernel/bin/brumo-gentl-v4l2-service --log-to-console 1 --log-level 2 </dev/null >/tmp/service.log 2>&1 &
    service_pid=$!
}

# consumer NAME ARGS...: one consumer run, its output in /tmp/NAME.log.
consumer() {
    local name=$1
    shift
    stamp "consumer $name: $*"
    /realkernel/bin/gentl_consumer "$@" >"/tmp/$name.log" 2>&1
    local status=$?
    [ $status -eq 0 ] || { echo "consumer $name exited $status:"; tail -20 "/tmp/$name.log"; }
    return $status
}

# The service lists a camera once udevd reported it; a read-only consumer
# that gets through proves it, and that its writes are refused.
device_listed() {
    /realkernel/bin/gentl_consumer --device "$1" --read-only --width 0 --height 0 --pixel-format 0 \
        >/tmp/listed.log 2>&1
}

# Prints the service's log at the end; the run's serial log keeps it.
show_service_log() {
    kill "$service_pid" 2>/dev/null && wait "$service_pid"
    echo "----- service log (tail)"
    tail -60 /tmp/service.log
}
