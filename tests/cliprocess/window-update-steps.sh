# Steps shared by the window quit scripts (sourced, not run).

# start_update PROGRAM LOG [ARGS...]: starts the window demo PROGRAM with
# ARGS (its log in LOG among them), presses OK and Start with the mouse and
# returns once the update runs; sets pid.  Ends the script (exit 1) when no
# window comes or no update starts.
start_update ()
{
    program=$1
    updateLog=$2
    shift 2
    "$program" "$@" &
    pid=$!

    # The program opens its window and then gives it the native title bar,
    # which makes the window anew: the first one found can be gone before
    # its place is read.  Search until a window's place can be read.
    window=
    geometry=
    for i in $(seq 300); do
        window=$(xdotool search --onlyvisible --name 'Updater Program|VRQUpdateProgram' 2>/dev/null | head -1)
        [ -n "$window" ] && geometry=$(xdotool getwindowgeometry --shell "$window" 2>/dev/null) && break
        geometry=
        sleep 0.1
    done
    [ -n "$geometry" ] || { echo "no window"; kill -9 $pid; exit 1; }

    eval "$geometry"
    # OK and Start share the right-hand button slot: 70 px from the right
    # edge, 30 px from the bottom of the 420 x 170 panel.
    x=$((X + WIDTH - 70))
    y=$((Y + HEIGHT - 30))

    for i in $(seq 100); do
        grep -q 'status: READY -> UPDATING' "$updateLog" 2>/dev/null && break
        xdotool mousemove "$x" "$y" click 1
        sleep 0.3
    done

    if ! grep -q 'status: READY -> UPDATING' "$updateLog"; then
        echo "no update started (window $window at $X,$Y size ${WIDTH}x$HEIGHT, clicked at $x,$y)"
        cat "$updateLog"
        kill -9 $pid
        exit 1
    fi
}

# wait_for_lines LOG PATTERN COUNT TRIES: until LOG holds more than COUNT
# lines with PATTERN, looking TRIES times, 50 ms apart.
wait_for_lines ()
{
    for i in $(seq "$4"); do
        [ "$(grep -c "$2" "$1")" -gt "$3" ] && break
        sleep 0.05
    done
}

# send_quit SIGNAL: sends SIGNAL to the program, or with "XSERVER" ends the
# X server (under with-own-xvfb.sh); notes the time in quit_start.
send_quit ()
{
    quit_start=$(date +%s%N)
    if [ "$1" = XSERVER ]; then
        kill "$XVFB_PID"
    else
        kill -"$1" $pid
    fi
}

# wait_quit: waits for the program's end and prints "exit=STATUS",
# "quit_at_ns=NS", the wall-clock time of send_quit (against the log's
# timestamps), and "quit_ms=MS", the time from send_quit to the end.
wait_quit ()
{
    wait $pid
    status=$?
    quit_end=$(date +%s%N)
    echo "exit=$status"
    echo "quit_at_ns=$quit_start"
    echo "quit_ms=$(( (quit_end - quit_start) / 1000000 ))"
}
