#!/usr/bin/env bash
# Judges the inputs afl-fuzz saved for one target and prints the report; run
# by scripts/fuzz.sh once the target's fuzzing has ended.
#   scripts/fuzz_verdict.sh <name> <target program> <findings folder> <AFL's limit in ms> <rerun limit in s>
#
# Every crash (<findings>/*/crashes/id:*) is a finding. An input saved as a
# hang (<findings>/*/hangs/id:*) only took longer than AFL's limit once, on a
# core that other work may have shared: it is run again with the far longer
# rerun limit and is a finding only when it still runs past it, or fails;
# one that ends is named as a slow input and is no finding. Each finding is
# printed with the first KiB of its bytes and what the target reports for it.
# The report's last line gives the verdict; the exit status is 0 without a
# finding, 1 with one.
set -euo pipefail

if [ $# -ne 5 ] || ! [[ "$4" =~ ^[1-9][0-9]*$ && "$5" =~ ^[1-9][0-9]*$ ]]; then
    echo "usage: $0 <name> <target program> <findings folder> <AFL's limit in ms> <rerun limit in s>" >&2
    exit 2
fi
name=$1 program=$2 findings=$3 afl_limit_ms=$4 rerun_limit_s=$5

# The dump shows the start of an input, and a reproduction the end of the
# target's output, where a sanitizer's report stands.
dump_bytes=1024
output_lines=60
crash_limit_s=20

output=$(mktemp)
trap 'rm -f "$output"' EXIT

# With symbols, unlike the fuzzing run, so that a report names the code. The
# shell's own note of a signal that ended the target goes with its output.
reproduce() {
    local limit=$1 input=$2
    {
        ASAN_OPTIONS=abort_on_error=1:symbolize=1:detect_leaks=0 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
            timeout -k 5 "$limit" "$program" "$input"
    } >"$output" 2>&1
}

# Read from the file and cut before od: a pipe that closes before od has
# written all of a large input would end od, and this script, with SIGPIPE.
dump() {
    local input=$1 size
    size=$(stat -c %s -- "$input")
    echo "-- $name finding: $input ($size bytes$([ "$size" -le "$dump_bytes" ] || echo ", the first $dump_bytes shown"))"
    head -c "$dump_bytes" -- "$input" | od -A x -t x1z -v
}

print_reproduction() {
    local limit=$1 input=$2
    echo "-- $name reproduction: timeout $limit $program $input"
    tail -n "$output_lines" -- "$output"
}

# Microseconds since the epoch, whatever the locale's decimal mark.
now_us() {
    echo "${EPOCHREALTIME//[!0-9]/}"
}

shopt -s nullglob
crashes=0 hangs=0 slow=0

for input in "$findings"/*/crashes/id:*; do
    crashes=$((crashes + 1))
    dump "$input"
    reproduce "$crash_limit_s" "$input" || true
    print_reproduction "$crash_limit_s" "$input"
done

for input in "$findings"/*/hangs/id:*; do
    start=$(now_us)
    status=0
    reproduce "$rerun_limit_s" "$input" || status=$?
    took_us=$(($(now_us) - start))
    took=$(printf '%d.%02d' $((took_us / 1000000)) $((took_us % 1000000 / 10000)))
    if [ "$status" -eq 0 ]; then
        slow=$((slow + 1))
        echo "-- $name slow input: $input took $took s alone; not a hang (AFL's limit ${afl_limit_ms} ms, run again with ${rerun_limit_s} s)"
        continue
    fi
    hangs=$((hangs + 1))
    dump "$input"
    if [ "$status" -eq 124 ] || [ "$status" -eq 137 ]; then
        echo "-- $name hang: still running after ${rerun_limit_s} s alone (AFL's limit ${afl_limit_ms} ms)"
    else
        echo "-- $name hang: ended with status $status after $took s alone (saved by AFL as a hang)"
    fi
    print_reproduction "$rerun_limit_s" "$input"
done

if [ $((crashes + hangs)) -eq 0 ]; then
    echo "-- $name verdict: ok ($slow slow inputs, not hangs)"
    exit 0
fi
echo "-- $name verdict: failed ($crashes crashes, $hangs hangs; $slow slow inputs, not hangs)"
exit 1
