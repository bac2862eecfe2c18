#!/usr/bin/env bash
# The real-kernel stage: boots Debian's 6.1 kernel under QEMU (software
# emulation) with emulated USB cameras on vhci-hcd and runs the device layer's
# guest program against uvcvideo, once per scenario. A failing scenario prints
# the guest's serial log.
#   tests/realkernel/run.sh GUEST_PROGRAM [SCENARIO...]
# GUEST_PROGRAM is the realkernel_guest built with -DBRUMO_REALKERNEL_TEST=ON;
# the scenarios (files in scenarios/, named without ".sh") default to all of
# them. The GenTL scenarios also need the shipped service, the producer and the
# test consumer, which the guest program's build lists in
# realkernel_programs.sh beside it. The kernel is kept between runs in $REALKERNEL_WORK, by
# default ${TMPDIR:-/tmp}/brumo-realkernel; each run's files (the image, the
# logs) go to a folder of its own in there, so two runs never share one. A
# passing run removes its folder; a failing one keeps it for its logs.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
kit=$here/kit
[ $# -ge 1 ] || { sed -n '6,11p' "$0" >&2; exit 2; }
program=$(realpath "$1")
shift
scenarios=("$@")
[ ${#scenarios[@]} -gt 0 ] || scenarios=(single two-cameras gentl-single gentl-bayer gentl-two)
export REALKERNEL_WORK=${REALKERNEL_WORK:-${TMPDIR:-/tmp}/brumo-realkernel}
mkdir -p "$REALKERNEL_WORK"
run_dir=$(mktemp -d "$REALKERNEL_WORK/run.XXXXXX")
udevd=/lib/systemd/systemd-udevd
[ -x "$program" ] || { echo "no guest program at $program" >&2; exit 2; }
[ -x "$udevd" ] || { echo "no $udevd (Debian package udev)" >&2; exit 2; }
programs=$(dirname "$program")/realkernel_programs.sh
[ -f "$programs" ] || { echo "no $programs beside the guest program" >&2; exit 2; }
service='' producer='' consumer=''
. "$programs"
for built in "$service" "$producer" "$consumer"; do
    [ -f "$built" ] || { echo "not built: $built" >&2; exit 2; }
done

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
strip -o "$run_dir/realkernel_guest" "$program"
add_dynamic "$run_dir/realkernel_guest" /realkernel/realkernel_guest
add_dynamic "$udevd" "$udevd"
strip -o "$run_dir/brumo-gentl-v4l2-service" "$service"
strip -o "$run_dir/$(basename "$producer")" "$producer"
strip -o "$run_dir/gentl_consumer" "$consumer"
add_dynamic "$run_dir/brumo-gentl-v4l2-service" /realkernel/bin/brumo-gentl-v4l2-service
add_dynamic "$run_dir/$(basename "$producer")" "/realkernel/genicam/$(basename "$producer")"
add_dynamic "$run_dir/gentl_consumer" /realkernel/bin/gentl_consumer
adds+=(--add "$here/extensions:/realkernel/extensions" --add "$here/scenarios:/realkernel/scenarios")

kroot=$("$kit/fetch-kernel.sh")
image=$run_dir/realkernel.cpio.gz
"$kit/build-initramfs.sh" "$kroot" "$image" --scenario "$here/scenarios/dispatch.sh" "${adds[@]}"
failed=0
for scenario in "${scenarios[@]}"; do
    log=$run_dir/$scenario.log
    if "$kit/run-vm.sh" --log "$log" --timeout 150 --append "brumo_scenario=$scenario" "$kroot" "$image"; then
        echo "realkernel scenario $scenario: pass"
        continue
    fi
    failed=1
    echo "realkernel scenario $scenario: FAILED; guest serial log follows"
    echo "----- $log"
    cat "$log"
    echo "----- end of $log"
done
[ $failed -ne 0 ] || rm -rf "$run_dir"
exit $failed
