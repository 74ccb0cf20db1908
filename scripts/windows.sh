#!/bin/sh
# Makes the Windows program here, on Debian, and tries it on a Windows runtime (Wine):
#  1. installs what is missing (MinGW-w64 with POSIX threads, Wine, the build tools);
#  2. builds Qt 5.15, PortAudio, libsoxr and SpeexDSP for Windows from Debian's own source packages, fetched through
#     a private sources list (the machine's apt configuration is left as it is), once, into a
#     cache folder outside the tree that every later run reuses;
#  3. cross-compiles the program and its tests (build-mingw/, preset mingw);
#  4. packages build-mingw/vantorel-<version>-windows-x64.zip;
#  5. runs the unit tests and an end-to-end recording under Wine, headless, with a Wine prefix
#     of its own under build-mingw/ and a private PulseAudio server, both ended by process id.
# Arguments: --no-tests stops after the package; anything else goes to ctest (for example
# -R tst_wav_writer). VANTOREL_WINDOWS_CACHE moves the cache (default ~/.cache/vantorel-windows).
set -eu
. "$(dirname "$0")/common.sh"

run_tests=1
if [ "${1:-}" = "--no-tests" ]; then
    run_tests=0
    shift
fi

# What cross-compiling, unpacking Debian's sources, packaging and running under Wine need. The
# build machine's own Qt tools (lrelease, lupdate) compile and check the translations.
WINDOWS_PACKAGES="build-essential cmake ninja-build pkg-config dpkg-dev xz-utils patch perl python3
g++-mingw-w64-x86-64-posix mingw-w64-tools binutils-mingw-w64-x86-64
qtbase5-dev qttools5-dev qttools5-dev-tools qttranslations5-l10n
wine64 pulseaudio pulseaudio-utils xvfb xauth x11-utils xdotool"
# shellcheck disable=SC2086 # one word per package
ensure_packages $WINDOWS_PACKAGES

JOBS=${VANTOREL_JOBS:-$(nproc 2>/dev/null || echo 2)}
CACHE=${VANTOREL_WINDOWS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/vantorel-windows}
TRIPLE=x86_64-w64-mingw32
GCC_VERSION=$($TRIPLE-g++-posix -dumpfullversion)
mkdir -p "$CACHE"

# --- the compiler, under the names Qt's build expects ---------------------------------------
# Qt's win32-g++ build configuration calls ${CROSS_COMPILE}g++; the POSIX-threads compiler is
# the one that has std::thread and std::mutex, so these names point at it whatever the system's
# alternative says.
TOOLS="$CACHE/toolchain-gcc$GCC_VERSION-posix"
if [ ! -x "$TOOLS/$TRIPLE-g++" ]; then
    mkdir -p "$TOOLS"
    for tool in gcc g++; do
        ln -sf "$(command -v $TRIPLE-$tool-posix)" "$TOOLS/$TRIPLE-$tool"
    done
    for tool in ar ranlib nm strip objcopy objdump windres ld dlltool; do
        ln -sf "$(command -v $TRIPLE-$tool)" "$TOOLS/$TRIPLE-$tool"
    done
fi

# --- Debian's source packages, through a sources list of our own ----------------------------
APT_DIR="$CACHE/apt"
apt_private() {
    "$@" -o Dir::Etc::SourceList="$APT_DIR/sources.list" -o Dir::Etc::SourceParts=- \
        -o Dir::State::Lists="$APT_DIR/lists" -o Dir::Cache="$APT_DIR/cache" \
        -o APT::Sandbox::User=root
}
if [ ! -s "$APT_DIR/sources.list" ] || [ ! -d "$APT_DIR/lists" ]; then
    mkdir -p "$APT_DIR/lists/partial" "$APT_DIR/cache/archives/partial"
    keyring=/usr/share/keyrings/debian-archive-keyring.gpg
    {
        for suite in bookworm bookworm-updates; do
            echo "deb-src [signed-by=$keyring] http://deb.debian.org/debian $suite main"
        done
        echo "deb-src [signed-by=$keyring] http://deb.debian.org/debian-security bookworm-security main"
    } >"$APT_DIR/sources.list"
    say "reading Debian's source lists (private to this build)"
    apt_private apt-get -q update
fi

# source_version PACKAGE: the newest version the private lists hold.
source_version() {
    apt_private apt-cache showsrc "$1" 2>/dev/null | awk '/^Version:/ { print $2 }' \
        | sort -V | tail -n 1
}

# fetch_source PACKAGE VERSION: unpacks that source package under $CACHE/src once; prints its
# folder.
fetch_source() {
    upstream=${2#*:}
    upstream=${upstream%-*}
    folder="$CACHE/src/$1-$upstream"
    if [ ! -f "$folder/.unpacked-$2" ]; then
        rm -rf "$folder"
        mkdir -p "$CACHE/src"
        say "fetching the source of $1 $2" >&2
        (cd "$CACHE/src" && apt_private apt-get -q source "$1=$2" >&2)
        touch "$folder/.unpacked-$2"
    fi
    echo "$folder"
}

QT_VERSION=$(source_version qtbase-opensource-src)
PA_VERSION=$(source_version portaudio19)
SOXR_VERSION=$(source_version libsoxr)
SPEEXDSP_VERSION=$(source_version speexdsp)
[ -n "$QT_VERSION" ] && [ -n "$PA_VERSION" ] && [ -n "$SOXR_VERSION" ] && [ -n "$SPEEXDSP_VERSION" ] \
    || die "Debian's source lists name no qtbase-opensource-src, portaudio19, libsoxr or speexdsp"

# --- Qt ---------------------------------------------------------------------------------------
# Only what the program and its tests use: Core, Gui, Widgets and Test, the windows and
# offscreen platform plugins and the windowsvista style, with Qt's bundled image, font and
# regular-expression libraries. Debian's source leaves out the Wacom tablet header, so tablet
# events are off.
QT_PREFIX="$CACHE/qt-$QT_VERSION-gcc$GCC_VERSION-posix"
if [ ! -f "$QT_PREFIX/.complete" ]; then
    qt_src=$(fetch_source qtbase-opensource-src "$QT_VERSION")
    qt_build="$CACHE/build/qt-$QT_VERSION-gcc$GCC_VERSION-posix"
    started=$(date +%s)
    rm -rf "$qt_build" "$QT_PREFIX"
    mkdir -p "$qt_build"
    say "configuring Qt $QT_VERSION for Windows (a first run only)"
    (cd "$qt_build" && PATH="$TOOLS:$PATH" "$qt_src/configure" \
        -xplatform win32-g++ -device-option CROSS_COMPILE="$TRIPLE-" \
        -prefix "$QT_PREFIX" -release -opensource -confirm-license -silent \
        -nomake examples -nomake tests -no-compile-examples \
        -no-dbus -no-icu -no-opengl -no-feature-vulkan -no-feature-tabletevent \
        -no-feature-sql -no-feature-network -no-feature-concurrent -no-feature-xml \
        -no-feature-printer \
        -qt-zlib -qt-libpng -qt-libjpeg -qt-pcre -qt-freetype -qt-harfbuzz)
    say "building Qt for Windows (a first run only: about half an hour on two cores)"
    (cd "$qt_build" && PATH="$TOOLS:$PATH" make -j"$JOBS" && PATH="$TOOLS:$PATH" make install)
    touch "$QT_PREFIX/.complete"
    say "Qt built in $(($(date +%s) - started)) s"
fi

# --- PortAudio --------------------------------------------------------------------------------
# Named by the patch too, so that a changed patch builds anew.
PA_PATCH="$ROOT/scripts/patches/portaudio19-wasapi-mingw-w64.patch"
PA_PATCH_ID=$(sha1sum "$PA_PATCH" | cut -c1-8)
PA_PREFIX="$CACHE/portaudio-$PA_VERSION-gcc$GCC_VERSION-posix-$PA_PATCH_ID"
if [ ! -f "$PA_PREFIX/.complete" ]; then
    pa_src=$(fetch_source portaudio19 "$PA_VERSION")
    pa_build="$CACHE/build/portaudio-$PA_VERSION-gcc$GCC_VERSION-posix-$PA_PATCH_ID"
    started=$(date +%s)
    rm -rf "$pa_build" "$PA_PREFIX"
    mkdir -p "$pa_build"
    # Its WASAPI host API takes MinGW-w64's own Windows headers instead of its outdated copies.
    if [ ! -f "$pa_src/.patched-$PA_PATCH_ID" ]; then
        [ ! -e "$pa_src/.patched-"* ] || { rm -rf "$pa_src"; pa_src=$(fetch_source portaudio19 "$PA_VERSION"); }
        patch -d "$pa_src" -p1 <"$PA_PATCH" >/dev/null || die "the PortAudio patch does not apply"
        rm -rf "$pa_src/src/hostapi/wasapi/mingw-include"
        touch "$pa_src/.patched-$PA_PATCH_ID"
    fi
    say "building PortAudio $PA_VERSION for Windows: WASAPI, MME and DirectSound (a first run only)"
    (cd "$pa_build" && PATH="$TOOLS:$PATH" "$pa_src/configure" --host=$TRIPLE \
        --prefix="$PA_PREFIX" --enable-shared --disable-static \
        --with-winapi=wasapi,wmme,directx >"$pa_build/configure.log" 2>&1 \
        && PATH="$TOOLS:$PATH" make -j"$JOBS" >"$pa_build/make.log" 2>&1 \
        && make install >/dev/null) \
        || die "building PortAudio failed: see $pa_build/*.log"
    touch "$PA_PREFIX/.complete"
    say "PortAudio built in $(($(date +%s) - started)) s"
fi

# --- libsoxr ----------------------------------------------------------------------------------
# The resampler, as a DLL beside the program (it is LGPL), without OpenMP.
SOXR_PREFIX="$CACHE/soxr-$SOXR_VERSION-gcc$GCC_VERSION-posix"
if [ ! -f "$SOXR_PREFIX/.complete" ]; then
    soxr_src=$(fetch_source libsoxr "$SOXR_VERSION")
    soxr_build="$CACHE/build/soxr-$SOXR_VERSION-gcc$GCC_VERSION-posix"
    rm -rf "$soxr_build" "$SOXR_PREFIX"
    mkdir -p "$soxr_build"
    say "building libsoxr $SOXR_VERSION for Windows (a first run only)"
    (cd "$soxr_build" && cmake -G Ninja "$soxr_src" -Wno-dev -DCMAKE_SYSTEM_NAME=Windows \
        -DCMAKE_C_COMPILER="$TOOLS/$TRIPLE-gcc" -DCMAKE_RC_COMPILER="$TOOLS/$TRIPLE-windres" \
        -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$SOXR_PREFIX" \
        -DBUILD_SHARED_LIBS=ON -DBUILD_TESTS=OFF -DBUILD_EXAMPLES=OFF -DWITH_OPENMP=OFF \
        -DWITH_LSR_BINDINGS=OFF >"$soxr_build/configure.log" 2>&1 \
        && ninja -j"$JOBS" >"$soxr_build/make.log" 2>&1 && ninja install >/dev/null) \
        || die "building libsoxr failed: see $soxr_build/*.log"
    touch "$SOXR_PREFIX/.complete"
fi

# --- SpeexDSP ---------------------------------------------------------------------------------
# The microphone's echo canceller and noise suppressor, as a DLL beside the program (it is
# BSD-licensed), in floating point as on Debian.
SPEEXDSP_PREFIX="$CACHE/speexdsp-$SPEEXDSP_VERSION-gcc$GCC_VERSION-posix"
if [ ! -f "$SPEEXDSP_PREFIX/.complete" ]; then
    speexdsp_src=$(fetch_source speexdsp "$SPEEXDSP_VERSION")
    speexdsp_build="$CACHE/build/speexdsp-$SPEEXDSP_VERSION-gcc$GCC_VERSION-posix"
    rm -rf "$speexdsp_build" "$SPEEXDSP_PREFIX"
    mkdir -p "$speexdsp_build"
    say "building SpeexDSP $SPEEXDSP_VERSION for Windows (a first run only)"
    (cd "$speexdsp_build" && PATH="$TOOLS:$PATH" "$speexdsp_src/configure" --host=$TRIPLE \
        --prefix="$SPEEXDSP_PREFIX" --enable-shared --disable-static --disable-examples \
        >"$speexdsp_build/configure.log" 2>&1 \
        && PATH="$TOOLS:$PATH" make -j"$JOBS" >"$speexdsp_build/make.log" 2>&1 \
        && make install >/dev/null) \
        || die "building SpeexDSP failed: see $speexdsp_build/*.log"
    touch "$SPEEXDSP_PREFIX/.complete"
fi

# --- the program, its tests and the package ---------------------------------------------------
VANTOREL_WINDOWS_PREFIXES="$QT_PREFIX;$PA_PREFIX;$SOXR_PREFIX;$SPEEXDSP_PREFIX"
export VANTOREL_WINDOWS_PREFIXES
BUILD="$ROOT/build-mingw"
configure_and_build mingw "$BUILD"

say "packaging"
(cd "$BUILD" && cpack -G ZIP >/dev/null)
ZIP="$BUILD/vantorel-$(sed -n 's/^project(Vantorel VERSION \([0-9.]*\).*/\1/p' "$ROOT/CMakeLists.txt")-windows-x64.zip"
[ -f "$ZIP" ] || die "cpack made no $ZIP"

# The package must start on a Windows without anything else installed: every DLL that the
# program, its libraries and its plugins import is in the package or is part of Windows.
UNPACKED="$BUILD/package-check"
rm -rf "$UNPACKED"
mkdir -p "$UNPACKED"
(cd "$UNPACKED" && cmake -E tar xf "$ZIP")
top=$(ls "$UNPACKED")
missing_dlls=
for binary in $(find "$UNPACKED" -iname '*.dll' -o -iname '*.exe'); do
    for dll in $($TRIPLE-objdump -p "$binary" | sed -n 's/^[[:space:]]*DLL Name: //p' | tr -d '\r'); do
        [ -n "$(find "$UNPACKED/$top" -maxdepth 1 -iname "$dll")" ] && continue
        case $(echo "$dll" | tr '[:upper:]' '[:lower:]') in
        api-ms-win-* | advapi32.dll | comdlg32.dll | d3d9.dll | d3d11.dll | d2d1.dll | dwmapi.dll | \
        dwrite.dll | dxgi.dll | gdi32.dll | imm32.dll | kernel32.dll | msvcrt.dll | netapi32.dll | \
        ole32.dll | oleaut32.dll | setupapi.dll | shell32.dll | shlwapi.dll | user32.dll | \
        userenv.dll | uxtheme.dll | version.dll | winmm.dll | winspool.drv | ws2_32.dll | \
        wtsapi32.dll | mpr.dll | dsound.dll | avrt.dll | ntdll.dll | crypt32.dll | bcrypt.dll) ;;
        *) missing_dlls="$missing_dlls $(basename "$binary"):$dll" ;;
        esac
    done
done
[ -z "$missing_dlls" ] || die "the package lacks DLLs that its programs import:$missing_dlls"
say "package: $ZIP ($(du -h "$ZIP" | cut -f1)), $(find "$UNPACKED/$top" -type f | wc -l) files"

if [ "$run_tests" -eq 0 ]; then
    exit 0
fi

# --- under Wine -------------------------------------------------------------------------------
# A prefix of this build's own, a display and a sound server of the tests' own, all ended by
# process id at the end, whatever happens.
WINE=$(command -v wine64 || command -v wine || echo /usr/lib/wine/wine64)
WINESERVER=$(command -v wineserver || echo /usr/lib/wine/wineserver)
[ -x "$WINE" ] || die "Wine was not found (Debian: wine64)"
WINEPREFIX="$BUILD/wineprefix"
WINEDEBUG=-all
WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d;winedbg.exe=d"
# The fonts as Wine's programs see them (see cmake/wine.cmake).
FONTCONFIG_FILE="$BUILD/wine-fonts.conf"
export WINEPREFIX WINEDEBUG WINEDLLOVERRIDES FONTCONFIG_FILE

. "$ROOT/scripts/x_display.sh"
work=$(mktemp -d "${TMPDIR:-/tmp}/vantorel-windows.XXXXXX")
xvfb_pid=
wineserver_pid=
program_pid=
va_dir=
finish() {
    status=$?
    set +e
    [ -n "$program_pid" ] && kill "$program_pid" 2>/dev/null
    if [ -n "$wineserver_pid" ]; then
        # Ends every program of this prefix, then the server itself.
        "$WINESERVER" -k 2>/dev/null
        kill "$wineserver_pid" 2>/dev/null
        wait "$wineserver_pid" 2>/dev/null
    fi
    [ -n "$va_dir" ] && sh "$ROOT/scripts/virtual_audio.sh" stop "$va_dir" >/dev/null 2>&1
    [ -n "$xvfb_pid" ] && { kill "$xvfb_pid" 2>/dev/null; wait "$xvfb_pid" 2>/dev/null; }
    rm -rf "$work"
    exit "$status"
}
trap finish EXIT
trap 'exit 130' INT TERM

start_virtual_display "$work" 1280x1024x24 || die "$display_error"
# Named by what it was made with: a prefix made before the fonts were settled knows the
# emoji font (see cmake/wine.cmake) and is made anew.
if [ ! -f "$WINEPREFIX/.complete-fonts2" ]; then
    say "making the Wine prefix (a first run only)"
    rm -rf "$WINEPREFIX"
    "$WINE" wineboot -i >"$work/wineboot.log" 2>&1 || { cat "$work/wineboot.log"; die "wineboot failed"; }
    "$WINESERVER" -w
    touch "$WINEPREFIX/.complete-fonts2"
fi
# One server for every test, kept until the end, rather than one started by each.
"$WINESERVER" -f -p >"$work/wineserver.log" 2>&1 &
wineserver_pid=$!
# Wine's own services start with the prefix's first program and inherit its output: started
# here, they hold no test's output open, which ctest would wait on for ever.
"$WINE" wineboot </dev/null >/dev/null 2>&1

say "the unit tests, under Wine"
unit_status=0
ctest --preset mingw --output-on-failure "$@" || unit_status=$?

say "the private sound server, and a recording under Wine from it through WASAPI"
sh "$ROOT/scripts/virtual_audio.sh" start "$work/va.env" >/dev/null
. "$work/va.env"
va_dir=$VANTOREL_VA_DIR
e2e_status=0
# Verbose: its line with the recorded time against the file's length is the figure to read.
ctest --test-dir "$BUILD" -L wine --verbose || e2e_status=$?

say "the package, unpacked into a folder of Chinese characters and spaces, started under Wine"
trial="$work/试用 程序"
mkdir -p "$trial"
(cd "$trial" && cmake -E tar xf "$ZIP")
exe="$trial/$top/vantorel.exe"
"$WINE" "$exe" >"$work/program.log" 2>&1 &
program_pid=$!
window=
tries=0
while [ -z "$window" ] && [ "$tries" -lt 600 ]; do
    kill -0 "$program_pid" 2>/dev/null || break
    window=$(xwininfo -root -tree 2>/dev/null | grep -F '"Vantorel v' | head -n 1)
    [ -n "$window" ] || { sleep 0.1; tries=$((tries + 1)); }
done
start_status=0
if [ -n "$window" ]; then
    say "its window: $window"
    # Still there a few seconds later: it lists the devices, paints and waits for the user.
    sleep 5
    if ! kill -0 "$program_pid" 2>/dev/null \
        || ! xwininfo -root -tree 2>/dev/null | grep -qF '"Vantorel v'; then
        start_status=1
        echo "FAIL: the packaged program ended after showing its window" >&2
        cat "$work/program.log" >&2
    fi
    if command -v import >/dev/null 2>&1; then
        import -window root "$BUILD/windows-window.png" 2>/dev/null && say "a picture of it: $BUILD/windows-window.png"
    fi
else
    start_status=1
    echo "FAIL: the packaged program showed no window titled \"Vantorel v…\" within 60 s" >&2
    cat "$work/program.log" >&2
fi
kill "$program_pid" 2>/dev/null || true
wait "$program_pid" 2>/dev/null || true
program_pid=

[ "$unit_status" -eq 0 ] || die "unit tests failed under Wine"
[ "$e2e_status" -eq 0 ] || die "the recording under Wine failed"
[ "$start_status" -eq 0 ] || die "the packaged program did not start under Wine"
say "the Windows program is built, packaged and tested under Wine: $ZIP"
