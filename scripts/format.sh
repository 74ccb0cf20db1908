#!/bin/sh
# Formats every C++ source of the project in place with the project's .clang-format.
#   scripts/format.sh           format in place
#   scripts/format.sh --check   change nothing; list the files that differ and fail if any does
# Without clang-format it exits with 77 (a skip for ctest), or 1 under CI, where it must be there.
set -eu
cd "$(dirname "$0")/.."

CLANG_FORMAT=${CLANG_FORMAT:-clang-format}
command -v "$CLANG_FORMAT" >/dev/null 2>&1 || {
    echo "format.sh: $CLANG_FORMAT is not installed (package clang-format)" >&2
    case "${CI:-}" in
    "" | false | 0) exit 77 ;;
    *) exit 1 ;;
    esac
}

# Tracked and new sources alike, never anything under a build folder.
list_sources() {
    if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
        git ls-files --cached --others --exclude-standard -- '*.h' '*.cpp'
    else
        find app core engine output ui tests bench -name '*.h' -o -name '*.cpp'
    fi
}

case "${1:-}" in
--check)
    bad=0
    for f in $(list_sources); do
        [ -f "$f" ] || continue
        if ! "$CLANG_FORMAT" --dry-run --Werror "$f" >/dev/null 2>&1; then
            echo "needs formatting: $f"
            bad=$((bad + 1))
        fi
    done
    if [ "$bad" -gt 0 ]; then
        echo "$bad file(s) differ from .clang-format; run scripts/format.sh"
        exit 1
    fi
    echo "all sources match .clang-format"
    ;;
"")
    list_sources | while read -r f; do
        [ -f "$f" ] && "$CLANG_FORMAT" -i "$f"
    done
    ;;
*)
    echo "usage: format.sh [--check]" >&2
    exit 2
    ;;
esac
