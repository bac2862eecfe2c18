# Shared set-up of the real-kernel scenarios, sourced after the guest init's
# helpers. POSIX shared memory and named semaphores live in /dev/shm, which
# devtmpfs does not have; the system's udev daemon runs as in production, so
# the device layer's libudev monitor sees the events udevd passes on.
mkdir -p /dev/shm && mount -t tmpfs shm /dev/shm
mkdir -p /etc/udev/rules.d /run/udev
stamp "starting systemd-udevd"
/lib/systemd/systemd-udevd --daemon
udevd_ready() { [ -S /run/udev/control ]; }
check "systemd-udevd running" wait_until 30 udevd_ready
