#!/bin/sh
# Run under xvfb-run: starts the window demo PROGRAM with a log, presses OK
# and Start with the mouse, and once the update runs sends it SIGNAL; with
# SIGNAL "XSERVER" (under with-own-xvfb.sh) the X server is ended instead.
# Prints "exit=STATUS" with the program's exit status and "quit_ms=MS", the
# time from the signal to its end.  With SECOND_ERR, a
# second copy is started right after the signal (its stderr goes there): it
# must wait for the first to end and then run; once its window has painted
# it is ended with SIGTERM, and "second=painted" (or "second=none") and
# "second-exit=STATUS" are printed.
#   window-quit-during-update.sh PROGRAM SIGNAL LOG [SECOND_ERR]
program=$1
sig=$2
log=$3
second_err=$4

. "$(dirname "$0")/window-update-steps.sh"

start_update "$program" "$log" --log "$log"

# Well into the data.
wait_for_lines "$log" 'HID_UPDATE_COM_DATA_SEND' 50 100

send_quit "$sig"
if [ -n "$second_err" ]; then
    VRQ_REPORT_FIRST_PAINT=1 "$program" 2>"$second_err" &
    second=$!
fi
wait_quit

if [ -n "$second_err" ]; then
    painted=none
    for i in $(seq 600); do
        grep -q 'vrq-first-paint-ns' "$second_err" 2>/dev/null && { painted=painted; break; }
        kill -0 $second 2>/dev/null || break
        sleep 0.1
    done
    echo "second=$painted"
    kill -TERM $second 2>/dev/null
    wait $second
    echo "second-exit=$?"
fi
