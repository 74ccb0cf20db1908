#!/bin/sh
# Installs what is missing, builds the program (build/) and starts it. Arguments go to the
# program. Needs a display: run it on your desktop.
set -eu
. "$(dirname "$0")/common.sh"

# shellcheck disable=SC2086 # one word per package
ensure_packages $RUN_PACKAGES
configure_and_build "$ROOT/build" -DCMAKE_BUILD_TYPE=Release \
    -DVANTOREL_BUILD_TESTS=OFF -DVANTOREL_BUILD_BENCHMARKS=OFF

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
    say "warning: no display found (DISPLAY and WAYLAND_DISPLAY are empty); the window needs one"
fi
say "starting $ROOT/build/bin/vantorel"
exec "$ROOT/build/bin/vantorel" "$@"
