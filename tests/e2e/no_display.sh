#!/bin/sh
# Without a display the program and run.sh say so in one line and exit with status 1, instead of
# Qt's abort. Usage: no_display.sh PATH_TO_VANTOREL PATH_TO_RUN_SH
set -u

app=${1:?usage: no_display.sh PATH_TO_VANTOREL PATH_TO_RUN_SH}
run_sh=${2:?usage: no_display.sh PATH_TO_VANTOREL PATH_TO_RUN_SH}
expected="no display: run this on a desktop, or set QT_QPA_PLATFORM=offscreen for a headless try"
work=$(mktemp -d "${TMPDIR:-/tmp}/vantorel-no-display-XXXXXX")
trap 'rm -rf "$work"' EXIT

# check WHAT COMMAND...: one line, exactly the message, on the terminal; status 1.
check() {
    what=$1
    shift
    env -u DISPLAY -u WAYLAND_DISPLAY HOME="$work" "$@" >"$work/out" 2>&1 </dev/null
    status=$?
    [ "$status" -eq 1 ] || { echo "FAIL: $what: exit status $status, expected 1"; cat "$work/out"; exit 1; }
    [ "$(cat "$work/out")" = "$expected" ] || {
        echo "FAIL: $what: output is not the one line"
        cat "$work/out"
        exit 1
    }
    echo "ok: $what"
}

check "program, default platform" env -u QT_QPA_PLATFORM "$app"
check "program, xcb" env QT_QPA_PLATFORM=xcb "$app"
check "program, wayland" env QT_QPA_PLATFORM=wayland "$app"
check "program, -platform xcb over offscreen" env QT_QPA_PLATFORM=offscreen "$app" -platform xcb
check "run.sh" env -u QT_QPA_PLATFORM sh "$run_sh"

# A headless platform needs no display: the program starts (and is stopped here by its id).
env -u DISPLAY -u WAYLAND_DISPLAY HOME="$work" QT_QPA_PLATFORM=offscreen JACK_NO_START_SERVER=1 \
    "$app" >"$work/out" 2>&1 </dev/null &
pid=$!
sleep 2
if ! kill -0 "$pid" 2>/dev/null; then
    echo "FAIL: the program did not keep running on the offscreen platform"
    cat "$work/out"
    exit 1
fi
kill "$pid"
wait "$pid" 2>/dev/null
grep -F "no display" "$work/out" && { echo "FAIL: offscreen was refused"; exit 1; }
echo "PASS: one line and status 1 without a display; offscreen starts"
exit 0
