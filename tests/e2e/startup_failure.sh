#!/bin/sh
# When the window cannot be built (here: "Desktop" in the home folder is a regular file, so the
# save folder cannot be made), the program writes one "[启动错误] " line on standard output,
# shows a box titled "启动错误", and exits with status 1 once the box is answered. With
# "english", on a system whose language is English, the line starts "[Startup error] " and the
# box is titled "Startup error": main() chose the language before anything was said.
# Usage: startup_failure.sh PATH_TO_VANTOREL [english]
set -u

app=${1:?usage: startup_failure.sh PATH_TO_VANTOREL [english]}
[ -x "$app" ] || { echo "FAIL: $app is not an executable"; exit 1; }
if [ "${2:-}" = english ]; then
    LANG=en_US.UTF-8
    export LANG
    title='Startup error'
else
    title='启动错误'
fi

. "$(dirname "$0")/x_display.sh"
require_tools Xvfb xwininfo xdotool
make_work_dir vantorel-startup-failure xvfb.log stdout stderr
start_xvfb

# A home in which the save folder cannot be created.
echo "not a folder" >"$work/home/Desktop"
start_program "$app" </dev/null >"$work/stdout" 2>"$work/stderr"

# Both the box and the main window are top-level windows of their own; only the box may appear.
box=
tries=0
while [ -z "$box" ]; do
    kill -0 "$app_pid" 2>/dev/null || fail "the program exited before showing \"$title\""
    tries=$((tries + 1))
    [ "$tries" -ge 150 ] && fail "no window titled \"$title\" within 15 s"
    sleep 0.1
    box=$(xdotool search --onlyvisible --name "^$title\$" 2>/dev/null | head -n 1)
done
xwininfo -root -tree 2>/dev/null | grep -F "\"$title\"" >/dev/null \
    || fail "xwininfo does not list a window titled \"$title\""
xwininfo -root -tree 2>/dev/null | grep -F '"Vantorel v1.2"' >/dev/null \
    && fail "the main window was shown although it could not be built"

# The console line was written before the box opened, so it is there while the box is up.
console=$(grep -c "^\\[$title\\] " "$work/stdout")
[ "$console" -eq 1 ] || fail "expected one line starting \"[$title] \" on standard output, found $console"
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

echo "PASS: \"[$title] \" on standard output, box \"$title\" answered, exit status 1"
exit 0
