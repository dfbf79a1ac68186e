#!/bin/sh
# Run under xvfb-run: starts the window demo PROGRAM with a log, presses OK
# and Start with the mouse, waits until the update has had the desktop's
# answer about holding a logout (a line "inhibitor: the desktop ..." in the
# log) and then ends the program with SIGTERM.  Prints "asked=yes" (or
# "asked=no" when no such line came), "exit=STATUS" and "quit_ms=MS".
#   window-desktop-inhibit.sh PROGRAM LOG
program=$1
log=$2

. "$(dirname "$0")/window-update-steps.sh"

start_update "$program" "$log" --log "$log"

# The desktop's answer comes within moments of the start (about 15 s at most).
wait_for_lines "$log" 'inhibitor: the desktop' 0 300
if grep -q 'inhibitor: the desktop' "$log"; then
    echo "asked=yes"
else
    echo "asked=no"
fi

send_quit TERM
wait_quit
