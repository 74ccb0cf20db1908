#!/bin/sh
# Runs the timing fuzzer briefly from its seeds, on one core: any sanitizer report, crash, hang
# (a single input over 10 s) or a memory use past 2 GB fails the test, and the input that did it
# is kept in the folder the test runs in (crash-*, timeout-*, oom-*).
# The run is the same every time: a fixed seed and a fixed number of inputs, with SECONDS only as
# a ceiling on a slow machine. VANTOREL_FUZZ_RUNS (-1: no bound) and VANTOREL_FUZZ_SECONDS fuzz
# longer by hand; VANTOREL_FUZZ_SEED=0 lets libFuzzer pick a seed.
# Usage: run_fuzz.sh FUZZER SEEDER SECONDS RUNS
set -eu
fuzzer=$1
seeder=$2
seconds=${VANTOREL_FUZZ_SECONDS:-$3}
runs=${VANTOREL_FUZZ_RUNS:-$4}
seed=${VANTOREL_FUZZ_SEED:-1}
here=$(pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/vantorel_fuzz.XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM
mkdir "$work/corpus" "$work/tmp"
"$seeder" "$work/corpus"
status=0
# LeakSanitizer needs ptrace, which containers often forbid; leaks are not what this looks for.
ASAN_OPTIONS="detect_leaks=0${ASAN_OPTIONS:+:$ASAN_OPTIONS}" TMPDIR="$work/tmp" \
    "$fuzzer" -seed="$seed" -runs="$runs" -max_total_time="$seconds" -timeout=10 \
    -rss_limit_mb=2048 -max_len=65536 -print_final_stats=1 -artifact_prefix="$here/" \
    "$work/corpus" || status=$?
exit "$status"
