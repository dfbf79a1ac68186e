#!/bin/sh
# Runs COMMAND [ARGS...] on an X server of its own (Xvfb on a free display),
# with DISPLAY set and the server's process id in XVFB_PID, so that the
# command can end the server under a running program.  Exits with the
# command's status; the server is ended afterwards if it still runs.
#   with-own-xvfb.sh COMMAND [ARGS...]
dir=$(mktemp -d)
Xvfb -displayfd 5 -nolisten tcp -screen 0 1024x768x24 5>"$dir/display" 2>"$dir/xvfb.log" &
XVFB_PID=$!
export XVFB_PID

for i in $(seq 200); do
    [ -s "$dir/display" ] && break
    sleep 0.05
done

if [ ! -s "$dir/display" ]; then
    echo "Xvfb did not start"
    cat "$dir/xvfb.log"
    kill "$XVFB_PID" 2>/dev/null
    rm -rf "$dir"
    exit 1
fi

DISPLAY=:$(cat "$dir/display")
export DISPLAY
"$@"
status=$?

kill "$XVFB_PID" 2>/dev/null
wait "$XVFB_PID" 2>/dev/null
rm -rf "$dir"
exit $status
