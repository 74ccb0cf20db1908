#!/bin/sh
# The program starts on a virtual display and shows its window: titled "Vantorel v1.2",
# 780 x 700. Usage: smoke_start.sh PATH_TO_VANTOREL
set -u

app=${1:?usage: smoke_start.sh PATH_TO_VANTOREL}
[ -x "$app" ] || { echo "FAIL: $app is not an executable"; exit 1; }

skip_or_fail() {
    # Under CI every tool is installed, so a missing one is a fault of the set-up.
    case "${CI:-}" in
    "" | false | 0) echo "SKIP: $1"; exit 77 ;;
    *) echo "FAIL: $1"; exit 1 ;;
    esac
}
for tool in Xvfb xwininfo; do
    command -v "$tool" >/dev/null 2>&1 || skip_or_fail "$tool is not installed"
done

work=$(mktemp -d "${TMPDIR:-/tmp}/vantorel-smoke-XXXXXX")
xvfb_pid=
app_pid=
cleanup() {
    [ -n "$app_pid" ] && kill "$app_pid" 2>/dev/null
    [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null
    [ -n "$app_pid" ] && wait "$app_pid" 2>/dev/null
    [ -n "$xvfb_pid" ] && wait "$xvfb_pid" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP

fail() {
    echo "FAIL: $*"
    for log in "$work/xvfb.log" "$work/app.log"; do
        [ -s "$log" ] && { echo "--- $log"; tail -n 40 "$log"; }
    done
    exit 1
}

# Xvfb picks a free display itself and writes its number to the descriptor; no guessing, so
# tests running side by side never collide.
Xvfb -displayfd 3 -nolisten tcp -screen 0 1280x1024x24 3>"$work/display" >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
display=
tries=0
while [ -z "$display" ]; do
    display=$(head -n 1 "$work/display" 2>/dev/null)
    kill -0 "$xvfb_pid" 2>/dev/null || fail "Xvfb exited"
    tries=$((tries + 1))
    [ "$tries" -ge 100 ] && fail "Xvfb gave no display within 10 s"
    [ -z "$display" ] && sleep 0.1
done
DISPLAY=":$display"
export DISPLAY

# A home of its own (the save folder is created there); no sound server reached or autospawned.
mkdir -p "$work/home"
echo "autospawn = no" >"$work/client.conf"
HOME="$work/home" PULSE_CLIENTCONFIG="$work/client.conf" PULSE_SERVER="unix:$work/no-server" \
    JACK_NO_START_SERVER=1 \
    QT_QPA_PLATFORM=xcb "$app" </dev/null >"$work/app.log" 2>&1 &
app_pid=$!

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
echo "PASS: \"Vantorel v1.2\" shown at 780x700 on $DISPLAY"
exit 0
