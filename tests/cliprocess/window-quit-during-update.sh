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

"$program" --log "$log" &
pid=$!

window=
for i in $(seq 300); do
    window=$(xdotool search --onlyvisible --name 'Updater Program|VRQUpdateProgram' 2>/dev/null | head -1)
    [ -n "$window" ] && break
    sleep 0.1
done
[ -n "$window" ] || { echo "no window"; kill -9 $pid; exit 1; }

eval "$(xdotool getwindowgeometry --shell "$window")"
# OK and Start share the right-hand button slot: 70 px from the right edge,
# 30 px from the bottom of the 420 x 170 panel.
x=$((X + WIDTH - 70))
y=$((Y + HEIGHT - 30))

for i in $(seq 100); do
    grep -q 'status: READY -> UPDATING' "$log" 2>/dev/null && break
    xdotool mousemove "$x" "$y" click 1
    sleep 0.3
done

if ! grep -q 'status: READY -> UPDATING' "$log"; then
    echo "no update started (window $window at $X,$Y size ${WIDTH}x$HEIGHT, clicked at $x,$y)"
    cat "$log"
    kill -9 $pid
    exit 1
fi

# Well into the data.
for i in $(seq 100); do
    [ "$(grep -c 'HID_UPDATE_COM_DATA_SEND' "$log")" -gt 50 ] && break
    sleep 0.05
done

before=$(date +%s%N)
if [ "$sig" = XSERVER ]; then
    kill "$XVFB_PID"
else
    kill -"$sig" $pid
fi
if [ -n "$second_err" ]; then
    VRQ_REPORT_FIRST_PAINT=1 "$program" 2>"$second_err" &
    second=$!
fi
wait $pid
status=$?
after=$(date +%s%N)
echo "exit=$status"
echo "quit_ms=$(( (after - before) / 1000000 ))"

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
