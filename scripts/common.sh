# shellcheck shell=sh
# Shared by run.sh and test.sh: the packages each needs, installing the missing ones, and the
# CMake build. Sourced, not run.

ROOT=$(cd "$(dirname "$0")/.." && pwd)

# What building and running the program needs: FFmpeg saves MP3, FLAC, WMA and OGG (without it
# recordings fall back to WAV), the ALSA plugin lets PortAudio reach the desktop's sound server, and
# libpulse lists that server's sources (the computer's sound among them). Qt's Linguist tools
# compile the translations into the program, and Qt's own translations give its standard buttons
# and file dialogs the same language as the window. Qt's X11 extras and libxcb's key symbols give
# the global shortcuts on X11.
RUN_PACKAGES="build-essential cmake ninja-build pkg-config qtbase5-dev qtbase5-dev-tools
qttools5-dev qttools5-dev-tools qttranslations5-l10n libqt5x11extras5-dev libxcb-keysyms1-dev
portaudio19-dev libsoxr-dev libspeexdsp-dev libasound2-plugins libpulse-dev ffmpeg fonts-noto-cjk fonts-noto-color-emoji"
# What the tests need on top: a private PulseAudio server for the end-to-end recordings, a
# virtual display for the start-up test, the shortcut and tray tests and screenshots, XTest to
# press keys on it, the benchmark library, the format check, and clang with its sanitizer and
# libFuzzer run-time libraries for the fuzzer of the timing files.
TEST_PACKAGES="$RUN_PACKAGES pulseaudio pulseaudio-utils alsa-utils
xvfb xauth x11-utils xdotool libxcb-xtest0-dev imagemagick libbenchmark-dev clang-format
clang libclang-rt-dev"

say() {
    echo "==> $*"
}

die() {
    echo "error: $*" >&2
    exit 1
}

# Runs a command as root: directly when already root, else through sudo.
as_root() {
    if [ "$(id -u)" -eq 0 ]; then
        "$@"
    elif command -v sudo >/dev/null 2>&1; then
        sudo "$@"
    else
        die "installing packages needs root: run this script as root, or install sudo"
    fi
}

# Installs those of the given Debian packages that are not installed yet. When all are, apt is
# not touched at all, so a second run is quick and works offline.
ensure_packages() {
    command -v dpkg-query >/dev/null 2>&1 || {
        say "not a Debian system: make sure these are installed: $*"
        return 0
    }
    missing=
    for pkg in "$@"; do
        if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
            missing="$missing $pkg"
        fi
    done
    if [ -z "$missing" ]; then
        say "all required packages are installed"
        return 0
    fi
    say "installing:$missing"
    as_root env DEBIAN_FRONTEND=noninteractive apt-get update
    # shellcheck disable=SC2086 # one word per package
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends $missing
}

# configure_and_build PRESET BUILD_DIR: configured by that preset of CMakePresets.json, the one
# place that says how each build folder is set up (BUILD_DIR is the preset's binaryDir).
configure_and_build() {
    preset=$1
    build_dir=$2
    say "configuring $build_dir (preset $preset)"
    (cd "$ROOT" && cmake --preset "$preset")
    say "building"
    cmake --build "$build_dir" --parallel "${VANTOREL_JOBS:-$(nproc 2>/dev/null || echo 2)}"
}
