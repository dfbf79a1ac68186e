#!/bin/sh
# Run under xvfb-run: drives the window demo PROGRAM with real key events
# (XTEST, through xdotool), as a keyboard user would, in two runs:
#   A  the keys work at once (Down and Up change the language); a click on the
#      background, then Return, goes on to the ready screen; a window
#      manager's close request there changes nothing; with the focus taken
#      away, a second start hands over and the window takes the keys again;
#      Escape on the ready screen cancels;
#   B  a held Return presses once; Return through a whole update; keypad
#      Enter presses the final OK.
# Prints a line per step and "ok" at the end; exit status 0 when all held.
#   window-keyboard.sh PROGRAM WM-HELPER FOLDER
program=$1
wm=$2
folder=$3

pid=
holder=

fail()
{
    echo "FAIL: $*"
    [ -n "$log" ] && [ -f "$log" ] && cat "$log"
    [ -n "$pid" ] && kill -9 "$pid" 2>/dev/null
    [ -n "$holder" ] && kill "$holder" 2>/dev/null
    exit 1
}

# Waits up to about 15 s for a command to succeed.
waitFor()
{
    i=0
    while ! "$@" >/dev/null 2>&1; do
        i=$((i + 1))
        [ $i -gt 300 ] && return 1
        sleep 0.05
    done
}

statusIs() { grep 'status: ' "$log" | tail -n 1 | grep -q -- "-> $1\$"; }
hasStatus() { grep -q -- "status: .* -> $1\$" "$log"; }
titleHas() { xdotool getwindowname "$window" | grep -q "$1"; }
# The window holds the keyboard focus (it takes it as it opens or is handed
# a start; a key sent before that, on a slow build, would reach nothing).
# The window is searched again each time: the program makes its window anew
# once, just after opening it (for the native title bar).
hasFocus()
{
    focus=$(xdotool getwindowfocus 2>/dev/null) || return 1
    xdotool search --onlyvisible --name 'Updater Program|VRQUpdateProgram' 2>/dev/null | grep -qx "$focus" || return 1
    window=$focus
}
isRunning() { kill -0 "$pid" 2>/dev/null; }

findWindow()
{
    window=$(xdotool search --onlyvisible --name 'Updater Program|VRQUpdateProgram' 2>/dev/null | head -1)
    [ -n "$window" ]
}

startProgram()
{
    log=$1
    "$program" --log "$log" &
    pid=$!
    waitFor findWindow || fail "no window"
    waitFor hasFocus || fail "the window did not take the focus as it opened"
    eval "$(xdotool getwindowgeometry --shell "$window")"
}

# Presses KEY, which must end the program normally (exit status 0).
pressToEnd()
{
    xdotool key "$1"
    waitFor sh -c "! kill -0 $pid" || fail "$2 did not close the program"
    wait "$pid"
    status=$?
    [ $status -eq 0 ] || fail "exit status $status after $2"
}

# The window manager's atoms exist on a desktop before any program starts;
# without them the window would not offer to take a close request at all.
mkfifo "$folder/hold"
"$wm" hold < "$folder/hold" > "$folder/hold.out" &
holder=$!
exec 3> "$folder/hold"
waitFor grep -q ready "$folder/hold.out" || fail "no window-manager atoms"

# Run A
startProgram "$folder/keyboard-a.txt"

# No click yet: the window has the focus from its start.
xdotool key Down
waitFor titleHas "Programme de mise" || fail "Down changed no language: $(xdotool getwindowname "$window")"
xdotool key Up
waitFor titleHas "Updater Program" || fail "Up did not go back to English: $(xdotool getwindowname "$window")"
echo "language by Down and Up"

# A click on the background beside the buttons, then Return: forward.
xdotool mousemove $((X + 50)) $((Y + HEIGHT - 30)) click 1
xdotool key Return
waitFor statusIs READY || fail "Return after a click on the background did not go on to the ready screen"
isRunning || fail "the program ended"
echo "click, Return: ready"

# The window manager's close request (its close button, Alt-F4): ignored.
"$wm" close "$window" || fail "no close request sent"
sleep 0.5
isRunning || fail "the close request ended the program"
findWindow || fail "the close request took the window away"
statusIs READY || fail "the close request changed the screen"
echo "close request ignored"

# The focus goes elsewhere; keys reach no window.  A second start hands
# over: the window comes back with the focus and takes the keys at once.
"$wm" unfocus || fail "focus not taken away"
xdotool key Escape
sleep 0.3
isRunning || fail "a key reached the window without the focus"
"$program" > "$folder/second.out" 2>&1 || fail "the second start did not hand over: $(cat "$folder/second.out")"
waitFor hasFocus || fail "the window did not take the focus on the hand-over"
echo "second start handed over"

# Escape on the ready screen: Close.
pressToEnd Escape "Escape on the ready screen"
hasStatus UPDATING && fail "an update was started"
echo "Escape on ready: closed"

# Run B
startProgram "$folder/keyboard-b.txt"

# Return held down (the window system repeats it): one press, the ready
# screen, and no start.
xdotool keydown Return
sleep 1
xdotool keyup Return
waitFor statusIs READY || fail "Return did not go on to the ready screen"
sleep 0.2
hasStatus UPDATING && fail "a held Return ran on into Start"
echo "held Return: ready, not started"

xdotool key Return
waitFor hasStatus UPDATING || fail "Return did not start the update"

# The update (a few seconds); keys in between do nothing.
xdotool key Escape Return
i=0
while ! hasStatus COMPLETE; do
    i=$((i + 1))
    [ $i -gt 1200 ] && fail "no complete update"
    hasStatus ERROR && fail "the update failed"
    sleep 0.05
done
echo "update complete"

pressToEnd KP_Enter "keypad Enter on the complete screen"
echo "keypad Enter on complete: closed"

exec 3>&-
wait "$holder"
echo ok
