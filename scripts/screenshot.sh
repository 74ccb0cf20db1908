#!/bin/sh
# Takes a screenshot of the recorder window on a private X server.
#
#   scripts/screenshot.sh OUT.png [PROGRAM]
#
# PROGRAM defaults to build/bin/vantorel. The virtual sound devices of scripts/virtual_audio.sh
# fill the source panel when that script is present; VANTOREL_NO_AUDIO=1 leaves them out.
# Every process started here is stopped by its process id when the script ends.
set -eu

here=$(cd "$(dirname "$0")" && pwd)
out=${1:-}
program=${2:-$here/../build/bin/vantorel}
[ -n "$out" ] || { echo "usage: screenshot.sh OUT.png [PROGRAM]" >&2; exit 2; }
[ -x "$program" ] || { echo "screenshot.sh: no program at $program" >&2; exit 1; }
for tool in Xvfb import; do
    command -v "$tool" >/dev/null 2>&1 || { echo "screenshot.sh: $tool is not installed" >&2; exit 1; }
done
case "$out" in /*) ;; *) out="$PWD/$out" ;; esac

work=$(mktemp -d /tmp/vantorel-shot-XXXXXX)
xvfb_pid=
app_pid=
va_dir=

cleanup() {
    [ -n "$app_pid" ] && kill "$app_pid" 2>/dev/null || true
    [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
    [ -n "$va_dir" ] && "$here/virtual_audio.sh" stop "$va_dir" || true
    rm -rf "$work"
}
trap cleanup EXIT INT TERM

# wait_for WHAT PID LOG INTERVAL COMMAND...: runs COMMAND every INTERVAL seconds until it
# succeeds; gives up, showing LOG, when PID has exited or after 100 tries. The count is in $tries.
wait_for() {
    what=$1 pid=$2 log=$3 interval=$4
    shift 4
    tries=0
    until "$@"; do
        tries=$((tries + 1))
        if ! kill -0 "$pid" 2>/dev/null || [ "$tries" -ge 100 ]; then
            cat "$log" >&2
            echo "screenshot.sh: $what" >&2
            exit 1
        fi
        sleep "$interval"
    done
}

. "$here/x_display.sh"
start_virtual_display "$work" 1024x800x24 || {
    cat "$work/xvfb.log" >&2
    echo "screenshot.sh: $display_error" >&2
    exit 1
}

# The program creates its save folder under HOME, so it gets a home of its own.
HOME="$work/home"
mkdir -p "$HOME"
export HOME
if [ "${VANTOREL_NO_AUDIO:-0}" != 1 ] && [ -x "$here/virtual_audio.sh" ]; then
    "$here/virtual_audio.sh" start "$work/va.env" >/dev/null
    # shellcheck disable=SC1091
    . "$work/va.env"
    va_dir=$VANTOREL_VA_DIR
fi

QT_QPA_PLATFORM=xcb "$program" >"$work/app.log" 2>&1 &
app_pid=$!

# The window is up once the X server knows it by its title; then give it a moment to paint.
window_up() {
    if command -v xwininfo >/dev/null 2>&1; then
        xwininfo -name "Vantorel v1.2" >/dev/null 2>&1
    else
        # Without xwininfo: a fixed wait for the first paint, counted in wait_for's tries.
        [ "$tries" -ge 15 ]
    fi
}
wait_for "the window did not appear" "$app_pid" "$work/app.log" 0.2 window_up
sleep 1

import -window root "$out"
echo "$out"
