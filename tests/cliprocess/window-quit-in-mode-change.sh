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

"$program" --log "$file" --trace "$file" &
pid=$!

window=
for i in $(seq 300); do
    window=$(xdotool search --onlyvisible --name 'Updater Program|VRQUpdateProgram' 2>/dev/null | head -1)
    [ -n "$window" ] && break
    sleep 0.1
done
[ -n "$window" ] || { echo "no window"; kill -9 $pid; exit 1; }

eval "$(xdotool getwindowgeometry --shell "$window")"
# OK and Start share the right-hand button slot.
x=$((X + WIDTH - 70))
y=$((Y + HEIGHT - 30))

for i in $(seq 100); do
    grep -q 'status: READY -> UPDATING' "$file" 2>/dev/null && break
    xdotool mousemove "$x" "$y" click 1
    sleep 0.3
done

if ! grep -q 'status: READY -> UPDATING' "$file"; then
    echo "no update started"
    kill -9 $pid
    exit 1
fi

# The mode change goes out again for each of the controller's own reports.
for i in $(seq 200); do
    [ "$(grep -c 'send HID_UPDATE_COM_MODE_CHANGE' "$file")" -gt 20 ] && break
    sleep 0.05
done

before=$(date +%s%N)
if [ "$sig" = XSERVER ]; then
    kill "$XVFB_PID"
else
    kill -"$sig" $pid
fi
wait $pid
status=$?
after=$(date +%s%N)
echo "exit=$status"
echo "quit_ms=$(( (after - before) / 1000000 ))"
