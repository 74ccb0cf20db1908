#!/bin/sh
# The program starts on a virtual display and shows its window: titled "Vantorel v1.2",
# 780 x 700, without the sound libraries' console noise and without Qt's remark about a high-DPI
# attribute set too late. On a 2560 x 1440 screen at twice the scale it is twice as large and
# still fits with room for a title bar. Usage: smoke_start.sh PATH_TO_VANTOREL
set -u

app=${1:?usage: smoke_start.sh PATH_TO_VANTOREL}
[ -x "$app" ] || { echo "FAIL: $app is not an executable"; exit 1; }

. "$(dirname "$0")/x_display.sh"
require_tools Xvfb xwininfo
make_work_dir vantorel-smoke xvfb.log app.log

# show SCREEN SCALE: the program on a display of its own with that screen, at that scale; the
# window's line of xwininfo in $line and its size (WxH) in $size once it has kept one size for
# half a second. With no window manager on the display, that is the size the program set.
show() {
    # The display's number is read from this file; a new display writes a new one.
    rm -f "$work/display"
    start_virtual_display "$work" "$1" || fail "$display_error"
    QT_SCALE_FACTOR=$2
    export QT_SCALE_FACTOR
    start_program "$app" </dev/null >"$work/app.log" 2>&1
    unset QT_SCALE_FACTOR
    line=
    size=
    last=
    steady=0
    tries=0
    while [ "$steady" -lt 5 ]; do
        kill -0 "$app_pid" 2>/dev/null || { app_pid=; fail "the program exited"; }
        tries=$((tries + 1))
        [ "$tries" -ge 150 ] && fail "no window titled \"Vantorel v1.2\" of a steady size within 15 s"
        sleep 0.1
        line=$(xwininfo -root -tree 2>/dev/null | grep -F '"Vantorel v1.2"' | grep -E ' [0-9]+x[0-9]+\+' | head -n 1)
        size=$(echo "$line" | grep -oE '[0-9]+x[0-9]+\+' | head -n 1 | tr -d '+')
        if [ -n "$size" ] && [ "$size" = "$last" ]; then steady=$((steady + 1)); else steady=0; fi
        last=$size
    done
    echo "window on $1 at scale $2: $line"
    # Qt says so on the console when the attribute comes after the application object.
    grep -F 'must be set before QCoreApplication is created' "$work/app.log" &&
        fail "a high-DPI attribute was set after the application object"
}

# stop_round: the program and the display go, by their process ids, before the next round.
stop_round() {
    kill "$app_pid" 2>/dev/null
    wait "$app_pid" 2>/dev/null
    app_pid=
    kill "$xvfb_pid" 2>/dev/null
    wait "$xvfb_pid" 2>/dev/null
    xvfb_pid=
}

show 1280x1024x24 1
[ "$size" = "780x700" ] || fail "window size is $size, not 780x700: $line"
# The sound libraries' console noise (ALSA's configuration errors, JACK looking for a server)
# stays off the console: no sound server runs here, which is when they are loudest.
noise=$(grep -cE '^ALSA lib |Cannot connect to server|jack server is not running|JackShm' "$work/app.log")
[ "$noise" -eq 0 ] || fail "$noise lines of sound-library noise on the console"
stop_round

# 1280 x 720 in the window's pixels: twice as wide, and lower than 700 by what a title bar needs.
show 2560x1440x24 2
width=${size%x*}
height=${size#*x}
[ "$width" -eq 1560 ] || fail "window width at scale 2 is $width, not 1560: $line"
[ $((height + 96)) -le 1440 ] || fail "window height at scale 2 is $height, no room for a title bar: $line"
stop_round

echo "PASS: \"Vantorel v1.2\" shown at 780x700, and at ${size} on a 2560x1440 screen at scale 2"
exit 0
