# shellcheck shell=sh
# Shared by the end-to-end scripts that run the program on a virtual display of their own. Sourced,
# not run; the sourcing script has `set -u` and exits 77 for a skip (ctest's SKIP_RETURN_CODE).

# The display itself is started as the screenshots start theirs. $0 is the sourcing test script.
. "$(dirname "$0")/../../scripts/x_display.sh"

skip_or_fail() {
    # Under CI every tool is installed, so a missing one is a fault of the set-up.
    case "${CI:-}" in
    "" | false | 0) echo "SKIP: $1"; exit 77 ;;
    *) echo "FAIL: $1"; exit 1 ;;
    esac
}

# require_tools TOOL...
require_tools() {
    for tool in "$@"; do
        command -v "$tool" >/dev/null 2>&1 || skip_or_fail "$tool is not installed"
    done
}

# make_work_dir NAME LOG...: a fresh folder in $work, with an empty home in $work/home, removed
# when the script ends, after Xvfb and the program are stopped by their process ids. LOG names
# the files in it whose ends fail() shows, in that order.
make_work_dir() {
    work=$(mktemp -d "${TMPDIR:-/tmp}/$1-XXXXXX")
    shift
    work_logs="$*"
    xvfb_pid=
    app_pid=
    trap cleanup EXIT
    trap 'exit 1' INT TERM HUP
    mkdir -p "$work/home"
}

cleanup() {
    [ -n "$app_pid" ] && kill "$app_pid" 2>/dev/null
    [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null
    [ -n "$app_pid" ] && wait "$app_pid" 2>/dev/null
    [ -n "$xvfb_pid" ] && wait "$xvfb_pid" 2>/dev/null
    rm -rf "$work"
}

fail() {
    echo "FAIL: $*"
    for log in $work_logs; do
        [ -s "$work/$log" ] && { echo "--- $work/$log"; tail -n 40 "$work/$log"; }
    done
    exit 1
}

# start_xvfb: a virtual display in DISPLAY, its log in $work/xvfb.log, its process id in xvfb_pid.
start_xvfb() {
    start_virtual_display "$work" 1280x1024x24 || fail "$display_error"
}

# start_program PROGRAM: starts it in the background on the display, its process id in app_pid,
# with $work/home as its home (the save folder is made there) and no sound server reached or
# autospawned. Redirect the call to place its input and output. app_platform, when set, names
# another Qt platform (offscreen needs no display).
start_program() {
    echo "autospawn = no" >"$work/client.conf"
    # env replaces itself with the program, so app_pid is the program's own id.
    env HOME="$work/home" PULSE_CLIENTCONFIG="$work/client.conf" PULSE_SERVER="unix:$work/no-server" \
        JACK_NO_START_SERVER=1 QT_QPA_PLATFORM="${app_platform:-xcb}" "$1" &
    app_pid=$!
}
