#!/usr/bin/env bash
# Builds the fuzz targets of tests/fuzz (AddressSanitizer + UndefinedBehavior-
# Sanitizer, AFL++ coverage) in build-fuzz, or in $BRUMO_FUZZ_BUILD_DIR (CI
# uses its sanitizer test build), runs afl-fuzz on each target for the given
# number of seconds of one core (as many targets at once as there are cores;
# the few targets of a last round share the spare cores), and fails
# when any target could not run, or a crash or a hang was found, printing
# each finding and what the target reports for it. A hang is an input that,
# run again alone, needs more CPU time than AFL's limit or still runs after
# the rerun limit (scripts/fuzz_verdict.sh).
#   scripts/fuzz.sh <seconds>
set -euo pipefail

seconds=${1:-}
if ! [[ "$seconds" =~ ^[1-9][0-9]*$ ]]; then
    echo "usage: $0 <seconds>" >&2
    exit 2
fi

top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$top"
jobs=$(nproc 2>/dev/null || echo 2)
build=${BRUMO_FUZZ_BUILD_DIR:-build-fuzz}

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBRUMO_FUZZ=ON -DBRUMO_SANITIZE=address,undefined >/dev/null
cmake --build "$build" -j "$jobs" --target fuzz_targets

# Unattended: no status screen, no CPU governor or core_pattern demands (CI
# runs as root in a container), no pinning to a core another job may hold.
export AFL_NO_UI=1 AFL_SKIP_CPUFREQ=1 AFL_I_DONT_CARE_ABOUT_MISSING_CRASHES=1 AFL_NO_AFFINITY=1 AFL_FAST_CAL=1
# afl-fuzz needs sanitizer reports to end in abort() to see them as crashes.
# An allocation above 64 MiB from an input of at most 1 MiB is a decoder
# sizing something by an untrusted count: a crash as well.
export ASAN_OPTIONS=abort_on_error=1:symbolize=0:detect_leaks=0:allocator_may_return_null=0:max_allocation_size_mb=64
export UBSAN_OPTIONS=abort_on_error=1:halt_on_error=1:symbolize=0:print_stacktrace=1

# AFL++ saves an input as a hang when one run of it takes longer than its
# limit, which an ordinary input can on a core shared with other builds.
# Each is run again alone: one that needs more CPU time than AFL's limit, or
# still runs after the far longer rerun limit of wall time, is a hang; one
# that ends within AFL's limit of CPU time is reported as a slow input.
afl_limit_ms=1000
rerun_limit_s=10

findings_root="$build/fuzz-findings"
mkdir -p "$findings_root"
shopt -s nullglob

# fuzz_one <name> <instances>: fuzzes one target for the given time of one
# core: with more than one instance, they share the target's findings
# (AFL++'s -M/-S) and split the time. Prints the report and leaves "ok" or
# "failed" in <findings>/<name>.verdict.
fuzz_one() {
    local name=$1 instances=$2
    local binary="$build/tests/fuzz/fuzz_$name"
    local corpus="tests/fuzz/corpus/$name"
    local out="$findings_root/$name"
    local share=$(( (seconds + instances - 1) / instances ))
    local verdict=ok instance stats pids=()
    rm -rf "$out"

    echo "== fuzzing $name for ${seconds}s ($instances x ${share}s)"
    for ((instance = 0; instance < instances; instance++)); do
        local role=()
        [ "$instances" -eq 1 ] || role=("$([ "$instance" -eq 0 ] && echo -M || echo -S)" "i$instance")
        afl-fuzz "${role[@]}" -V "$share" -m none -t "$afl_limit_ms" -i "$corpus" -o "$out" -- "$binary" \
            </dev/null >"$out.$instance.log" 2>&1 &
        pids+=($!)
    done
    for instance in "${!pids[@]}"; do
        if ! wait "${pids[$instance]}"; then
            echo "afl-fuzz could not run $name:"
            tail -n 40 "$out.$instance.log"
            verdict=failed
        fi
    done
    if [ "$verdict" != ok ]; then
        echo failed >"$out.verdict"
        return
    fi
    for stats in "$out"/*/fuzzer_stats; do
        grep -E '^(execs_done|execs_per_sec|corpus_count|saved_crashes|saved_hangs)' "$stats" || true
    done

    bash scripts/fuzz_verdict.sh "$name" "$binary" "$out" "$afl_limit_ms" "$rerun_limit_s" || verdict=failed
    echo "$verdict" >"$out.verdict"
}

# The targets run side by side, one per core, in rounds. The targets of a
# last round too small to fill the cores get the idle cores as further
# instances, so that no core waits while the last ones fuzz alone.
names=()
for source in tests/fuzz/fuzz_*.cpp; do
    name=$(basename "$source" .cpp)
    names+=("${name#fuzz_}")
done
rest=$(( ${#names[@]} % jobs ))
full=$(( ${#names[@]} - rest ))
for ((index = 0; index < ${#names[@]}; index++)); do
    name=${names[$index]}
    instances=1
    if [ "$index" -ge "$full" ]; then
        [ "$index" -ne "$full" ] || wait
        instances=$(( jobs / rest ))
    else
        while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do
            wait -n || true
        done
    fi
    rm -f "$findings_root/$name.verdict"
    fuzz_one "$name" "$instances" >"$findings_root/$name.report" 2>&1 &
done
wait

failed=0
for name in "${names[@]}"; do
    cat "$findings_root/$name.report"
    if [ "$(cat "$findings_root/$name.verdict" 2>/dev/null)" != ok ]; then
        failed=1
    fi
done
if [ "${#names[@]}" -eq 0 ]; then
    echo "no fuzz target found"
    failed=1
fi

if [ "$failed" -ne 0 ]; then
    echo "fuzzing found problems (inputs kept in $findings_root)"
    exit 1
fi
echo "fuzzing found nothing in ${#names[@]} targets"
