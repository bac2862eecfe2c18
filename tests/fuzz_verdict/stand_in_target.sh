#!/usr/bin/env bash
# A fuzz target's stand-in for the tests of scripts/fuzz_verdict.sh: called
# with an input file, as AFL++'s driver is, it does what the input's first
# line says.
#   sleep <seconds>   ends after that time
#   loop              never ends
#   abort             reports the input's size and aborts, as a sanitizer would
# Any other input ends at once.
input=$1
read -r verb argument <"$input" || true
case "$verb" in
sleep) sleep "$argument" && echo "slept $argument s" ;;
loop) while :; do :; done ;;
abort)
    echo "stand-in crash on $(stat -c %s -- "$input") bytes" >&2
    kill -ABRT $$
    ;;
*) echo "read $(stat -c %s -- "$input") bytes" ;;
esac
