#!/bin/sh
# Runs the timing fuzzer briefly from its seeds, on one core: any sanitizer report, crash, hang
# (a single input over 10 s) or a memory use past 2 GB fails the test, and the input that did it
# is kept in the folder the test runs in (crash-*, timeout-*, oom-*).
# Usage: run_fuzz.sh FUZZER SEEDER SECONDS
set -eu
fuzzer=$1
seeder=$2
seconds=$3
here=$(pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/vantorel_fuzz.XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM
mkdir "$work/corpus" "$work/tmp"
"$seeder" "$work/corpus"
status=0
TMPDIR="$work/tmp" "$fuzzer" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -max_len=65536 -print_final_stats=1 -artifact_prefix="$here/" "$work/corpus" || status=$?
exit "$status"
