#!/usr/bin/env bash
# Judges the inputs afl-fuzz saved for one target and prints the report; run
# by scripts/fuzz.sh once the target's fuzzing has ended.
#   scripts/fuzz_verdict.sh <name> <target program> <findings folder> <AFL's limit in ms> <rerun limit in s>
#
# Every crash (<findings>/*/crashes/id:*) is a finding. An input saved as a
# hang (<findings>/*/hangs/id:*) took longer than AFL's limit once, on a core
# that other work may have shared: it is run again alone and judged by the
# CPU time it takes (user + system, of the target and all it runs), which
# another program's load does not inflate the way it inflates wall time. It
# is a finding when it needs more CPU time than AFL's limit (every input
# AFL++ makes is small, so a slow one is a real fault, say a quadratic
# parse), when it still runs after the far longer rerun limit of wall time
# (an input that never ends, or waits), or when it fails; one that ends
# within AFL's limit of CPU time is named as a slow input of a loaded
# machine and is no finding. Each finding is printed with the first KiB of
# its bytes and what the target reports for it. The report's last line gives
# the verdict; the exit status is 0 without a finding, 1 with one.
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
timing=$(mktemp)
trap 'rm -f "$output" "$timing"' EXIT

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

# Milliseconds of a time the shell gives with three decimals, whatever the
# locale's decimal mark.
to_ms() {
    local digits=${1//[!0-9]/}
    echo $((10#${digits:-0}))
}

# Seconds with two decimals.
seconds_text() {
    printf '%d.%02d' $(($1 / 1000)) $(($1 % 1000 / 10))
}

# Runs the input again under the rerun limit; sets status, wall_ms and
# cpu_ms. The shell's own timing counts the CPU time of every process it
# waited for, the target's children included.
rerun() {
    local input=$1 real user sys TIMEFORMAT='%3R %3U %3S'
    status=0
    { time reproduce "$rerun_limit_s" "$input"; } 2>"$timing" || status=$?
    read -r real user sys <"$timing" || true
    wall_ms=$(to_ms "$real")
    cpu_ms=$(($(to_ms "$user") + $(to_ms "$sys")))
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
    rerun "$input"
    took=$(seconds_text "$wall_ms") cpu=$(seconds_text "$cpu_ms")
    if [ "$status" -eq 0 ] && [ "$cpu_ms" -le "$afl_limit_ms" ]; then
        slow=$((slow + 1))
        echo "-- $name slow input: $input took $took s alone, $cpu s of it CPU time, within AFL's limit of ${afl_limit_ms} ms; not a hang (run again with ${rerun_limit_s} s)"
        continue
    fi
    hangs=$((hangs + 1))
    dump "$input"
    if [ "$status" -eq 0 ]; then
        echo "-- $name hang: took $cpu s of CPU time alone, more than AFL's limit of ${afl_limit_ms} ms ($took s in all)"
    elif [ "$status" -eq 124 ] || [ "$status" -eq 137 ]; then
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
