#!/usr/bin/env bash
# The real-kernel stage: boots Debian's 6.1 kernel under QEMU (software
# emulation) with emulated USB cameras on vhci-hcd and runs the device layer's
# guest program against uvcvideo, once per scenario. A failing scenario prints
# the guest's serial log.
#   tests/realkernel/run.sh GUEST_PROGRAM [SCENARIO...]
# GUEST_PROGRAM is the realkernel_guest built with -DBRUMO_REALKERNEL_TEST=ON;
# scenarios default to every file in scenarios/ but common.sh. Work files
# (the kernel, images, logs) go to $REALKERNEL_WORK, by default
# ${TMPDIR:-/tmp}/brumo-realkernel, where the kernel is kept between runs.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
kit=$here/kit
[ $# -ge 1 ] || { sed -n '5,10p' "$0" >&2; exit 2; }
program=$(realpath "$1")
shift
scenarios=("$@")
[ ${#scenarios[@]} -gt 0 ] || scenarios=(single two-cameras)
export REALKERNEL_WORK=${REALKERNEL_WORK:-${TMPDIR:-/tmp}/brumo-realkernel}
mkdir -p "$REALKERNEL_WORK"
udevd=/lib/systemd/systemd-udevd
[ -x "$program" ] || { echo "no guest program at $program" >&2; exit 2; }
[ -x "$udevd" ] || { echo "no $udevd (Debian package udev)" >&2; exit 2; }

# --add arguments for a dynamic executable: itself, every library it loads,
# and the loader, each at the same path in the guest.
adds=()
add_dynamic() {
    local binary=$1 dest=$2 lib
    adds+=(--add "$(realpath "$binary"):$dest")
    for lib in $(ldd "$binary" | awk '$2 == "=>" && $3 ~ /^\// { print $3 } $1 ~ /^\// { print $1 }'); do
        adds+=(--add "$(realpath "$lib"):$lib")
    done
}
# Without its debug information the program is a tenth of the size, and so is the image.
strip -o "$REALKERNEL_WORK/realkernel_guest" "$program"
add_dynamic "$REALKERNEL_WORK/realkernel_guest" /realkernel/realkernel_guest
add_dynamic "$udevd" "$udevd"
adds+=(--add "$here/extensions:/realkernel/extensions" --add "$here/scenarios/common.sh:/realkernel/common.sh")

kroot=$("$kit/fetch-kernel.sh")
failed=0
for scenario in "${scenarios[@]}"; do
    image=$REALKERNEL_WORK/$scenario.cpio.gz
    log=$REALKERNEL_WORK/$scenario.log
    "$kit/build-initramfs.sh" "$kroot" "$image" --scenario "$here/scenarios/$scenario.sh" "${adds[@]}"
    if "$kit/run-vm.sh" --log "$log" --timeout 150 "$kroot" "$image"; then
        echo "realkernel scenario $scenario: pass"
        continue
    fi
    failed=1
    echo "realkernel scenario $scenario: FAILED; guest serial log follows"
    echo "----- $log"
    cat "$log"
    echo "----- end of $log"
done
exit $failed
