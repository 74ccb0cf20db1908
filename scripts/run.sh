#!/bin/sh
# Installs what is missing, builds the program (build/) and starts it. Arguments go to the
# program. Needs a display: run it on your desktop, or set QT_QPA_PLATFORM=offscreen for a
# headless try.
set -eu
. "$(dirname "$0")/common.sh"

# Said before anything is installed or built. A "-platform" argument is left to the program,
# which makes the same check.
case " $* " in
*" -platform "* | *" --platform "*) ;;
*)
    case "${QT_QPA_PLATFORM:-}" in
    "" | xcb* | wayland*)
        if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
            echo "no display: run this on a desktop, or set QT_QPA_PLATFORM=offscreen for a headless try" >&2
            exit 1
        fi
        ;;
    esac
    ;;
esac

# shellcheck disable=SC2086 # one word per package
ensure_packages $RUN_PACKAGES
configure_and_build linux-release "$ROOT/build"

say "starting $ROOT/build/bin/vantorel"
exec "$ROOT/build/bin/vantorel" "$@"
