#!/bin/sh
# on_x_display.sh PROGRAM [ARGS...]: runs a test on a private virtual X display of its own, on Qt's
# xcb platform, and stops the display by its process id afterwards. The test's status is the
# script's; 77 (ctest's SKIP_RETURN_CODE) when Xvfb is missing outside CI.
set -u
. "$(dirname "$0")/../../scripts/x_display.sh"

if ! command -v Xvfb >/dev/null 2>&1; then
    case "${CI:-}" in
    "" | false | 0) echo "SKIP: Xvfb is not installed"; exit 77 ;;
    *) echo "FAIL: Xvfb is not installed"; exit 1 ;;
    esac
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/vantorel-x-XXXXXX")
xvfb_pid=
cleanup() {
    if [ -n "$xvfb_pid" ]; then
        kill "$xvfb_pid" 2>/dev/null
        wait "$xvfb_pid" 2>/dev/null
    fi
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP

if ! start_virtual_display "$work" 1280x1024x24; then
    echo "FAIL: $display_error"
    cat "$work/xvfb.log"
    exit 1
fi
# Nothing of a desktop session reaches the test: no session bus (where Qt would look for a tray
# of another kind) and no Wayland (nor a session that says it is one).
env -u DBUS_SESSION_BUS_ADDRESS -u WAYLAND_DISPLAY -u XDG_SESSION_TYPE QT_QPA_PLATFORM=xcb "$@"
status=$?
exit "$status"
