#!/bin/sh
# The program starts on a virtual display and shows its window: titled "Vantorel v1.2",
# 780 x 700, without the sound libraries' console noise. Usage: smoke_start.sh PATH_TO_VANTOREL
set -u

app=${1:?usage: smoke_start.sh PATH_TO_VANTOREL}
[ -x "$app" ] || { echo "FAIL: $app is not an executable"; exit 1; }

. "$(dirname "$0")/x_display.sh"
require_tools Xvfb xwininfo
make_work_dir vantorel-smoke xvfb.log app.log
start_xvfb
start_program "$app" </dev/null >"$work/app.log" 2>&1

# Polled until the window shows at its size; with no window manager on the display, that is
# the size the program itself set.
line=
size=
tries=0
while [ "$size" != "780x700" ]; do
    kill -0 "$app_pid" 2>/dev/null || { app_pid=; fail "the program exited"; }
    tries=$((tries + 1))
    if [ "$tries" -ge 100 ]; then
        [ -n "$line" ] || fail "no window titled \"Vantorel v1.2\" within 10 s"
        fail "window size is $size, not 780x700: $line"
    fi
    sleep 0.1
    line=$(xwininfo -root -tree 2>/dev/null | grep -F '"Vantorel v1.2"' | grep -E ' [0-9]+x[0-9]+\+' | head -n 1)
    size=$(echo "$line" | grep -oE '[0-9]+x[0-9]+\+' | head -n 1 | tr -d '+')
done
echo "window: $line"
# The sound libraries' console noise (ALSA's configuration errors, JACK looking for a server)
# stays off the console: no sound server runs here, which is when they are loudest.
noise=$(grep -cE '^ALSA lib |Cannot connect to server|jack server is not running|JackShm' "$work/app.log")
[ "$noise" -eq 0 ] || fail "$noise lines of sound-library noise on the console"
echo "PASS: \"Vantorel v1.2\" shown at 780x700 on $DISPLAY"
exit 0
