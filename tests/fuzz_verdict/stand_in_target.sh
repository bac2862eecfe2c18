#!/usr/bin/env bash
# A fuzz target's stand-in for the tests of scripts/fuzz_verdict.sh: called
# with an input file, as AFL++'s driver is, it does what the input's first
# line says.
#   sleep <seconds>   ends after that time, having used next to no CPU time
#   spin <seconds>    ends once it has used that much CPU time, however long
#                     the wall time a loaded machine makes of it
#   loop              never ends
#   block <fifo>      never ends either, but waits without CPU time: it opens
#                     the FIFO for reading, which nobody ever writes, as a
#                     deadlocked target waits
#   abort             reports the input's size and aborts, as a sanitizer would
# Any other input ends at once.
input=$1
read -r verb argument <"$input" || true
case "$verb" in
sleep) sleep "$argument" && echo "slept $argument s" ;;
spin)
    # Its own user and system time, in clock ticks: fields 14 and 15 of
    # /proc/<pid>/stat (the name in field 2 holds no blank here).
    want=$(awk -v s="$argument" -v hz="$(getconf CLK_TCK)" 'BEGIN { printf "%d", s * hz }')
    while :; do
        for ((i = 0; i < 20000; i++)); do :; done
        read -r -a stat <"/proc/$$/stat"
        ((stat[13] + stat[14] < want)) || break
    done
    echo "spun $argument s"
    ;;
loop) while :; do :; done ;;
block) read -r _ <"$argument" ;;
abort)
    echo "stand-in crash on $(stat -c %s -- "$input") bytes" >&2
    kill -ABRT $$
    ;;
*) echo "read $(stat -c %s -- "$input") bytes" ;;
esac
