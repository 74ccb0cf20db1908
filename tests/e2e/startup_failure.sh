#!/bin/sh
# When the window cannot be built (here: "Desktop" in the home folder is a regular file, so the
# save folder cannot be made), the program writes one "[启动错误] " line on standard output,
# shows a box titled "启动错误", and exits with status 1 once the box is answered.
# Usage: startup_failure.sh PATH_TO_VANTOREL
set -u

app=${1:?usage: startup_failure.sh PATH_TO_VANTOREL}
[ -x "$app" ] || { echo "FAIL: $app is not an executable"; exit 1; }

skip_or_fail() {
    # Under CI every tool is installed, so a missing one is a fault of the set-up.
    case "${CI:-}" in
    "" | false | 0) echo "SKIP: $1"; exit 77 ;;
    *) echo "FAIL: $1"; exit 1 ;;
    esac
}
for tool in Xvfb xwininfo xdotool; do
    command -v "$tool" >/dev/null 2>&1 || skip_or_fail "$tool is not installed"
done

work=$(mktemp -d "${TMPDIR:-/tmp}/vantorel-startup-failure-XXXXXX")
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
    for log in "$work/xvfb.log" "$work/stdout" "$work/stderr"; do
        [ -s "$log" ] && { echo "--- $log"; tail -n 40 "$log"; }
    done
    exit 1
}

# Xvfb picks a free display itself and writes its number to the descriptor.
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

# A home in which the save folder cannot be created; no sound server reached or autospawned.
mkdir -p "$work/home"
echo "not a folder" >"$work/home/Desktop"
echo "autospawn = no" >"$work/client.conf"
HOME="$work/home" PULSE_CLIENTCONFIG="$work/client.conf" PULSE_SERVER="unix:$work/no-server" \
    JACK_NO_START_SERVER=1 \
    QT_QPA_PLATFORM=xcb "$app" </dev/null >"$work/stdout" 2>"$work/stderr" &
app_pid=$!

# Both the box and the main window are top-level windows of their own; only the box may appear.
box=
tries=0
while [ -z "$box" ]; do
    kill -0 "$app_pid" 2>/dev/null || fail "the program exited before showing \"启动错误\""
    tries=$((tries + 1))
    [ "$tries" -ge 150 ] && fail "no window titled \"启动错误\" within 15 s"
    sleep 0.1
    box=$(xdotool search --onlyvisible --name '^启动错误$' 2>/dev/null | head -n 1)
done
xwininfo -root -tree 2>/dev/null | grep -F '"启动错误"' >/dev/null \
    || fail "xwininfo does not list a window titled \"启动错误\""
xwininfo -root -tree 2>/dev/null | grep -F '"Vantorel v1.2"' >/dev/null \
    && fail "the main window was shown although it could not be built"

# The console line was written before the box opened, so it is there while the box is up.
console=$(grep -c '^\[启动错误\] ' "$work/stdout")
[ "$console" -eq 1 ] || fail "expected one line starting \"[启动错误] \" on standard output, found $console"
grep -F '录音文件' "$work/stdout" >/dev/null || fail "the console line does not name the save folder"
echo "console: $(head -n 1 "$work/stdout")"

# No window manager runs on the display, so the box is given the keyboard focus directly and
# Return presses its default button.
xdotool windowfocus --sync "$box" key --clearmodifiers Return 2>>"$work/stderr" \
    || fail "xdotool could not press Return in the box"

tries=0
while kill -0 "$app_pid" 2>/dev/null; do
    tries=$((tries + 1))
    [ "$tries" -ge 100 ] && fail "the program did not exit within 10 s of Return in the box"
    sleep 0.1
done
wait "$app_pid"
status=$?
app_pid=
[ "$status" -eq 1 ] || fail "exit status $status, expected 1"

echo "PASS: \"[启动错误] \" on standard output, box \"启动错误\" answered, exit status 1"
exit 0
