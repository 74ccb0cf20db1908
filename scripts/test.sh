#!/bin/sh
# Installs what is missing (the test tools too), builds everything with warnings as errors
# (build-test/) and runs every test: unit tests, end-to-end recordings from virtual sound
# devices, the start-up test on a virtual display and the format check. Needs no display and no
# sound server: the tests start their own and stop them again. Extra arguments go to ctest
# (for example -L e2e or -R tst_mixdown).
set -eu
. "$(dirname "$0")/common.sh"

# shellcheck disable=SC2086 # one word per package
ensure_packages $TEST_PACKAGES
configure_and_build linux-test "$ROOT/build-test"

say "running the tests"
# Tests that share the virtual audio server hold a resource lock, so two at a time is safe.
exec ctest --test-dir "$ROOT/build-test" --output-on-failure --parallel 2 "$@"
