#!/bin/sh
# Run under xvfb-run (or with-own-xvfb.sh for SIGNAL "XSERVER"): starts the
# window demo PROGRAM with its log and its trace both in FILE, presses OK and
# Start with the mouse, and once the mode change is being sent over and over
# (a controller that reports on its own and never answers it: scenario
# "deaf") sends it SIGNAL, or ends the X server.  Prints "exit=STATUS" and
# "quit_ms=MS", the time from the signal to the program's end.
#   window-quit-in-mode-change.sh PROGRAM SIGNAL FILE
program=$1
sig=$2
file=$3

. "$(dirname "$0")/window-update-steps.sh"

start_update "$program" "$file" --log "$file" --trace "$file"

# The mode change goes out again for each of the controller's own reports.
wait_for_lines "$file" 'send HID_UPDATE_COM_MODE_CHANGE' 20 200

send_quit "$sig"
wait_quit
