#!/usr/bin/env bash
# Installs the Debian packages this project needs (only those missing), builds,
# and then either runs the main program or runs every test.
#   scripts/setup.sh          install, build, run the service program
#   scripts/setup.sh --test   install, build, run all tests (ASan+UBSan, TSan, the
#                             real-kernel guest, fuzzing) and each benchmark once
set -euo pipefail

mode=run
case "${1:-}" in
    "") ;;
    --test) mode=test ;;
    *) echo "usage: $0 [--test]" >&2; exit 2 ;;
esac

top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$top"
jobs=$(nproc 2>/dev/null || echo 2)

packages=(
    g++ cmake make pkg-config ccache
    libfmt-dev libspdlog-dev libasio-dev libcli11-dev nlohmann-json3-dev
    libpugixml-dev libudev-dev uuid-dev
    libgtest-dev libgmock-dev libbenchmark-dev
    afl++
    libxml2-utils
)
# The real-kernel stage of --test (tests/realkernel/run.sh): QEMU, the guest's
# busybox, module tools and initramfs packing, and the udev daemon it runs;
# the locale of the parser tests; lld, which links the test programs faster.
test_packages=(
    qemu-system-x86 busybox-static kmod cpio udev
    locales
    lld
)
# The parser tests switch the process to a locale with a decimal comma.
comma_locale=de_DE.UTF-8

stage_start=0
stage() { stage_start=$(date +%s); echo "== $1"; }
stage_done() { echo "== $1 took $(( $(date +%s) - stage_start ))s"; }

install_missing() {
    local missing=()
    for p in "${packages[@]}"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
    done
    if [ ${#missing[@]} -eq 0 ]; then
        echo "all Debian packages present"
        return
    fi
    local sudo=()
    [ "$(id -u)" -eq 0 ] || sudo=(sudo)
    echo "installing: ${missing[*]}"
    "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -q
    "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
}

ensure_comma_locale() {
    if locale -a 2>/dev/null | grep -qixE "${comma_locale/UTF-8/utf-?8}"; then
        return
    fi
    local sudo=()
    [ "$(id -u)" -eq 0 ] || sudo=(sudo)
    echo "generating the locale $comma_locale"
    "${sudo[@]}" localedef -i "${comma_locale%%.*}" -f UTF-8 "$comma_locale"
}

# configure_build <dir> <sanitizers> [targets...]; $build_options (an array)
# adds CMake options. Sanitizer builds exist to run the tests and leave out
# the benchmark programs.
build_options=()
configure_build() {
    local dir=$1 sanitize=$2
    shift 2
    local bench=ON
    [ -z "$sanitize" ] || bench=OFF
    cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBRUMO_SANITIZE="$sanitize" \
        -DBRUMO_BUILD_BENCH="$bench" "${build_options[@]}" >/dev/null
    if [ $# -eq 0 ]; then
        cmake --build "$dir" -j "$jobs"
    else
        cmake --build "$dir" -j "$jobs" --target "$@"
    fi
}

# run_ctest <dir> [ctest args...]; $ctest_launcher (an array) may prefix ctest.
# Passing tests are not listed one by one; failures, skipped tests and the
# summary are. A selection that matches no test fails the stage.
ctest_launcher=()
run_ctest() {
    local dir=$1
    shift
    (cd "$dir" && "${ctest_launcher[@]}" ctest --output-on-failure --no-tests=error -j "$jobs" "$@") |
        grep -vE '^ *Start +[0-9]+: |^ *[0-9]+/[0-9]+ Test +#[0-9]+: .* Passed '
}

# run_bounded <seconds> <log> <command...>: runs the command in a session of
# its own with its output in the log. A command still running after the
# given time has the stacks of every process of its session printed (gdb,
# where installed), is killed, and fails; otherwise its exit code is returned.
run_bounded() {
    local limit=$1 log=$2
    shift 2
    setsid "$@" >"$log" 2>&1 </dev/null &
    local pid=$! ticks=0 member
    while kill -0 "$pid" 2>/dev/null && [ "$(ps -o stat= -p "$pid" | cut -c1)" != Z ]; do
        if [ "$ticks" -ge $((limit * 5)) ]; then
            echo "$1 did not finish within ${limit}s; the stacks of its processes:"
            for member in $(pgrep -s "$pid"); do
                echo "-- process $member: $(tr '\0' ' ' <"/proc/$member/cmdline" 2>/dev/null)"
                if command -v gdb >/dev/null; then
                    gdb -p "$member" -batch -ex "thread apply all bt" 2>/dev/null | grep -E '^(Thread|#)' || true
                fi
            done
            kill -KILL -- "-$pid" 2>/dev/null || true
            wait "$pid" 2>/dev/null || true
            return 124
        fi
        sleep 0.2
        ticks=$((ticks + 1))
    done
    wait "$pid"
}

# Runs every benchmark program once with a minimal time per benchmark, and
# the fixed long windows shortened (BRUMO_BENCH_SMOKE): a benchmark that
# fails, crashes or hangs fails the stage; the figures are not judged.
run_benchmarks_once() {
    local failed=0 count=0 program
    local -x BRUMO_BENCH_SMOKE=1
    for program in build/bench/bench_*; do
        [ -f "$program" ] && [ -x "$program" ] || continue
        count=$((count + 1))
        local rc=0
        run_bounded 120 "$program.smoke.log" "$program" --benchmark_min_time=0.01 || rc=$?
        if [ "$rc" -eq 124 ]; then
            # A hang that a second run does not repeat still shows above with
            # its stacks; one that repeats fails the stage.
            echo "benchmark program $program hung once; running it again"
            rc=0
            run_bounded 120 "$program.smoke.log" "$program" --benchmark_min_time=0.01 || rc=$?
        fi
        # A benchmark that cannot measure reports an error and still exits 0.
        if [ "$rc" -eq 0 ] && grep -q "ERROR OCCURRED" "$program.smoke.log"; then
            rc=1
        fi
        if [ "$rc" -ne 0 ]; then
            echo "benchmark program $program failed:"
            tail -n 40 "$program.smoke.log"
            failed=1
        fi
    done
    echo "ran $count benchmark programs once"
    [ "$count" -gt 0 ] && [ "$failed" -eq 0 ]
}

stage "packages"
if [ "$mode" = test ]; then packages+=("${test_packages[@]}"); fi
install_missing
if [ "$mode" = test ]; then ensure_comma_locale; fi
stage_done "packages"

# The plain build is what ships. Its tests are not run: the sanitizer builds
# run every one of them, and CI must stay well inside its time on 2 cores.
stage "plain build"
if [ "$mode" = test ]; then
    # Line tables only: the code is the same as with full debug information,
    # whose variable tracking costs a fifth of this build's compile time.
    build_options=("-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG")
    configure_build build "" deliverables bench_programs
    build_options=()
else
    # Back to the build type's own flags, should a test run have left its own.
    build_options=(-UCMAKE_CXX_FLAGS_RELWITHDEBINFO)
    configure_build build "" deliverables
    build_options=()
fi
stage_done "plain build"

if [ "$mode" = run ]; then
    service=build/src/v4l2drv_service/brumo-gentl-v4l2-service
    if [ ! -x "$service" ]; then
        echo "The build did not produce $service." >&2
        exit 1
    fi
    # In the foreground at info level, so the console shows the socket it opened.
    # Only a terminal's input is read for the q; other input is never read.
    if [ -t 0 ]; then
        echo "== running $service (type q and Enter, or press Ctrl-C, to stop)"
    else
        echo "== running $service (press Ctrl-C or send it SIGTERM to stop)"
    fi
    exec "$service" --log-level 2
fi

stage "benchmark programs, each once"
run_benchmarks_once
stage_done "benchmark programs"

stage "AddressSanitizer + UndefinedBehaviorSanitizer build and tests"
# The fuzz targets come from this build as well: its code carries AFL++'s
# coverage calls, which cost the tests little and save a build of its own.
build_options=(-DBRUMO_FUZZ=ON)
configure_build build-asan "address,undefined"
build_options=()
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    run_ctest build-asan
stage_done "AddressSanitizer + UndefinedBehaviorSanitizer"

stage "ThreadSanitizer build and tests of the threaded components"
configure_build build-tsan "thread" threaded_tests
# Newer kernels randomise mmap more than gcc 12's TSan runtime allows; running
# without address randomisation keeps its shadow mapping valid.
ctest_launcher=(setarch "$(uname -m)" -R)
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 run_ctest build-tsan -L threaded
ctest_launcher=()
stage_done "ThreadSanitizer"

stage "real-kernel stage: the V4L2 device layer and the GenTL producer with its service against uvcvideo in a QEMU guest"
cmake -S . -B build -DBRUMO_REALKERNEL_TEST=ON >/dev/null
cmake --build build -j "$jobs" --target realkernel_guest
bash tests/realkernel/run.sh build/tests/realkernel/realkernel_guest
stage_done "real-kernel stage"

stage "fuzzing (AFL++, ASan + UBSan)"
BRUMO_FUZZ_BUILD_DIR=build-asan bash scripts/fuzz.sh 60
stage_done "fuzzing"
