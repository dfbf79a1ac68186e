#!/bin/sh
# Run on an X server (xvfb-run or with-own-xvfb.sh): starts the window
# PROGRAM with a log, presses OK and Start with the mouse, waits for the
# update's end, then (with AFTER) for a log line matching AFTER, and presses
# the final OK.  Prints "end=STATUS" (the last status the log shows),
# "after=yes" or "after=no" (with AFTER), then "exit=STATUS" and "quit_ms=MS"
# from the final OK to the program's end.
#   window-whole-update.sh PROGRAM LOG [AFTER]
program=$1
log=$2
after=$3

. "$(dirname "$0")/window-update-steps.sh"

start_update "$program" "$log" --log "$log"

# The whole update (about a minute at most on a loaded machine).
for i in $(seq 1200); do
    grep -q -E 'status: .* -> (COMPLETE|ERROR)$' "$log" && break
    kill -0 $pid 2>/dev/null || break
    sleep 0.05
done
echo "end=$(grep 'status: ' "$log" | tail -n 1 | sed 's/.*-> //')"

if [ -n "$after" ]; then
    wait_for_lines "$log" "$after" 0 300
    if grep -q "$after" "$log"; then echo "after=yes"; else echo "after=no"; fi
fi

# The completion and error screens have one button, OK, in the slot of Start.
quit_start=$(date +%s%N)
for i in $(seq 50); do
    kill -0 $pid 2>/dev/null || break
    xdotool mousemove "$x" "$y" click 1
    sleep 0.2
done
kill -0 $pid 2>/dev/null && kill -9 $pid
wait_quit
