#!/usr/bin/env bash
# The fuzz stage's verdict on the inputs AFL++ saved (scripts/fuzz_verdict.sh),
# for a stand-in target of its own, one case per fake findings folder: an
# input saved as a hang that ends when run again within AFL's limit of CPU
# time is named as slow and fails nothing, however long its wall time; one
# that needs more CPU time than that, never ends or fails is a finding; and a
# large crash is dumped, reproduced and judged.
#   fuzz_verdict_test.sh <fuzz_verdict.sh> <stand-in target>
#
# The stand-in's slow input sleeps 1.5 s, past the 1000 ms given as AFL's
# limit, with next to no CPU time, as an input does that a loaded core kept
# waiting; its light input uses 0.2 s of CPU time and its heavy one 1.5 s,
# however long a loaded machine makes them take. They are run again with
# 60 s, which they keep on any loaded machine. The slow input's times are
# checked only as far as a busy machine keeps them: its CPU time under a
# second, not next to nothing (starting the shells that run it took 0.11 s
# beside sanitizer tests), its wall time not to the second. The inputs that
# never end get 2 s, so that the cases are short: one spins, the other waits
# on a FIFO nobody writes, using next to no CPU time, as a deadlock does,
# and must not pass for a slow input.
set -uo pipefail

judge=$1 target=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0

# save <case> <crashes|hangs> <id> <content>: an input as afl-fuzz leaves it.
save() {
    local dir="$work/$1/findings/default/$2"
    mkdir -p "$dir"
    printf '%s' "$4" >"$dir/id:$3"
}

# 16 * 18750 bytes: far more than the dump shows and than a pipe holds.
large=$(awk 'BEGIN { for (i = 0; i < 18750; i++) printf "0123456789abcdef" }')

mkdir -p "$work/nothing/findings/default/crashes" "$work/nothing/findings/default/hangs"
save slow hangs 000000 $'sleep 1.5\n'
save light hangs 000000 $'spin 0.2\n'
save heavy hangs 000000 $'spin 1.5\n'
save never_ends hangs 000000 $'loop\n'
mkfifo "$work/nobody_writes"
save blocks hangs 000000 "block $work/nobody_writes"$'\n'
save fails_again hangs 000000 $'abort\n'
save large_crash crashes 000000 $'abort\n'"$large"
save large_crash hangs 000001 $'sleep 1.5\n'

# check <case> <rerun limit> <exit status> <text the report holds>... [-- <text it lacks>...]
check() {
    local name=$1 limit=$2 expected=$3 text lacking=0
    shift 3
    local findings="$work/$name/findings" status=0
    bash "$judge" stand_in "$target" "$findings" 1000 "$limit" >"$work/$name.report" 2>&1 || status=$?
    local report
    report=$(<"$work/$name.report")
    report=${report//"$findings"/FINDINGS}
    local problems=()
    [ "$status" -eq "$expected" ] || problems+=("exit status $status, not $expected")
    for text in "$@"; do
        if [ "$text" = -- ]; then
            lacking=1
        elif [ "$lacking" -eq 0 ] && [[ "$report" != *"$text"* ]]; then
            problems+=("the report lacks: $text")
        elif [ "$lacking" -eq 1 ] && [[ "$report" == *"$text"* ]]; then
            problems+=("the report holds: $text")
        fi
    done
    if [ "${#problems[@]}" -eq 0 ]; then
        echo "ok: $name"
        return
    fi
    failed=1
    echo "FAILED: $name"
    printf '  %s\n' "${problems[@]}"
    echo "  the report:"
    sed 's/^/    /' <<<"$report"
}

check nothing 60 0 "-- stand_in verdict: ok (0 slow inputs, not hangs)"
check slow 60 0 \
    "-- stand_in slow input: FINDINGS/default/hangs/id:000000 took " \
    "s alone, 0." \
    "s of it CPU time, within AFL's limit of 1000 ms; not a hang (run again with 60 s)" \
    "-- stand_in verdict: ok (1 slow inputs, not hangs)" \
    -- "finding:" "reproduction:"
check light 60 0 \
    "-- stand_in slow input: FINDINGS/default/hangs/id:000000 took" \
    "s of it CPU time, within AFL's limit of 1000 ms; not a hang (run again with 60 s)" \
    "-- stand_in verdict: ok (1 slow inputs, not hangs)" \
    -- "finding:" "reproduction:"
check heavy 60 1 \
    "-- stand_in finding: FINDINGS/default/hangs/id:000000 (9 bytes)" \
    "s of CPU time alone, more than AFL's limit of 1000 ms (" \
    "-- stand_in reproduction: timeout 60 $target FINDINGS/default/hangs/id:000000" \
    "spun 1.5 s" \
    "-- stand_in verdict: failed (0 crashes, 1 hangs; 0 slow inputs, not hangs)" \
    -- "-- stand_in slow input"
check never_ends 2 1 \
    "-- stand_in finding: FINDINGS/default/hangs/id:000000 (5 bytes)" \
    "-- stand_in hang: still running after 2 s alone (AFL's limit 1000 ms)" \
    "-- stand_in reproduction: timeout 2 $target FINDINGS/default/hangs/id:000000" \
    "-- stand_in verdict: failed (0 crashes, 1 hangs; 0 slow inputs, not hangs)"
check blocks 2 1 \
    "-- stand_in finding: FINDINGS/default/hangs/id:000000 (" \
    "-- stand_in hang: still running after 2 s alone (AFL's limit 1000 ms)" \
    "-- stand_in reproduction: timeout 2 $target FINDINGS/default/hangs/id:000000" \
    "-- stand_in verdict: failed (0 crashes, 1 hangs; 0 slow inputs, not hangs)" \
    -- "-- stand_in slow input"
check fails_again 60 1 \
    "-- stand_in hang: ended with status 134 after" \
    "stand-in crash on 6 bytes" \
    "-- stand_in verdict: failed (0 crashes, 1 hangs; 0 slow inputs, not hangs)"
check large_crash 60 1 \
    "-- stand_in finding: FINDINGS/default/crashes/id:000000 (300006 bytes, the first 1024 shown)" \
    "0003f0 61 62 63" \
    "-- stand_in reproduction: timeout 20 $target FINDINGS/default/crashes/id:000000" \
    "stand-in crash on 300006 bytes" \
    "-- stand_in slow input: FINDINGS/default/hangs/id:000001 took" \
    "-- stand_in verdict: failed (1 crashes, 0 hangs; 1 slow inputs, not hangs)" \
    -- "000400 "
exit "$failed"
