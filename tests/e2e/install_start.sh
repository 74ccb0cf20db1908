#!/bin/sh
# `cmake --install` into a fresh prefix gives a program that runs from there: the executable with
# its icon and an empty bin/ folder (where FFmpeg goes) beside it, no run path back into the build
# folder, and the installed program builds its window on the offscreen platform, keeps running
# without reporting a failure and ends when it is told to.
# Usage: install_start.sh BUILD_DIR SOURCE_DIR
set -u

build=${1:?usage: install_start.sh BUILD_DIR SOURCE_DIR}
source_dir=${2:?usage: install_start.sh BUILD_DIR SOURCE_DIR}
build=$(cd "$build" && pwd)

. "$(dirname "$0")/x_display.sh"
require_tools cmake
make_work_dir vantorel-install install.log app.log

prefix="$work/prefix"
cmake --install "$build" --prefix "$prefix" >"$work/install.log" 2>&1 || fail "cmake --install failed"

app="$prefix/bin/vantorel"
[ -x "$app" ] || fail "no executable at $app"
cmp -s "$prefix/bin/icon.ico" "$source_dir/resources/icon.ico" || fail "icon.ico is not beside the executable"
[ -d "$prefix/bin/bin" ] || fail "no bin/ folder beside the executable for FFmpeg"
[ -z "$(ls -A "$prefix/bin/bin")" ] || fail "bin/ beside the executable is not empty"
if command -v readelf >/dev/null 2>&1; then
    runpath=$(readelf -d "$app" | grep -E '\((RPATH|RUNPATH)\)')
    case "$runpath" in
    *"$build"*) fail "the installed program still looks for libraries in the build folder: $runpath" ;;
    esac
fi

app_platform=offscreen
start_program "$app" </dev/null >"$work/app.log" 2>&1

# Building the window creates the default save folder; after that the event loop runs. A window
# that could not be built says "[启动错误]" and waits for its box to be answered instead.
save_folder="$work/home/Desktop/录音文件"
tries=0
until [ -d "$save_folder" ]; do
    kill -0 "$app_pid" 2>/dev/null || { app_pid=; fail "the installed program exited"; }
    tries=$((tries + 1))
    [ "$tries" -ge 100 ] && fail "no window built within 10 s (no $save_folder)"
    sleep 0.1
done
sleep 1
kill -0 "$app_pid" 2>/dev/null || { app_pid=; fail "the installed program exited after building its window"; }
# Qt's own remark about a missing XDG_RUNTIME_DIR may appear; a library or plugin it could not
# load, a window it could not build, or a high-DPI attribute set too late, may not.
grep -qE '\[启动错误\]|error while loading shared libraries|qt\.qpa\.plugin|Qt platform plugin|must be set before QCoreApplication' \
    "$work/app.log" && fail "the installed program reported a failure"

# Stopped by its process id: a polite TERM ends it at once, not by a crash of its own.
kill "$app_pid"
wait "$app_pid"
status=$?
app_pid=
[ "$status" -eq 143 ] || fail "exit status $status after TERM, expected 143"
echo "PASS: installed into $prefix; the program built its window offscreen and ended on TERM"
exit 0
