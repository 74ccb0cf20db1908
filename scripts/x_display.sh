# shellcheck shell=sh
# A private virtual X display, for the end-to-end tests and the screenshots. Sourced, not run.

# start_virtual_display DIR SCREEN: starts Xvfb with a screen of SCREEN (e.g. 1280x1024x24), its
# log in DIR/xvfb.log; its process id in xvfb_pid and its display in DISPLAY (exported). Xvfb
# picks a free display itself and writes its number to a descriptor: no guessing, so servers
# started side by side never collide. Returns 1 with the reason in display_error when Xvfb exits
# or gives no display within 10 s; xvfb_pid is set either way, for the caller to stop it by.
start_virtual_display() {
    Xvfb -displayfd 3 -nolisten tcp -screen 0 "$2" 3>"$1/display" >"$1/xvfb.log" 2>&1 &
    xvfb_pid=$!
    display_error=
    display_number=
    display_tries=0
    while [ -z "$display_number" ]; do
        display_number=$(head -n 1 "$1/display" 2>/dev/null)
        [ -n "$display_number" ] && break
        kill -0 "$xvfb_pid" 2>/dev/null || { display_error="Xvfb exited"; return 1; }
        display_tries=$((display_tries + 1))
        [ "$display_tries" -ge 100 ] && { display_error="Xvfb gave no display within 10 s"; return 1; }
        sleep 0.1
    done
    DISPLAY=":$display_number"
    export DISPLAY
}
