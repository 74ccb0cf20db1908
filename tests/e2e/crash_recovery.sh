#!/bin/sh
# A recording whose program is killed (SIGKILL, as a crash or a power cut would end it) is offered
# at the next start in a box titled "恢复录音", and "恢复" saves it as a WAV file of the recorded
# length, after which no spool file and no manifest is left behind. The real program records from
# the two virtual devices of a private PulseAudio server, ticked from remembered settings, and is
# driven by its keyboard shortcut on a virtual display.
# Usage: crash_recovery.sh PATH_TO_VANTOREL
set -u

app=${1:?usage: crash_recovery.sh PATH_TO_VANTOREL}
[ -x "$app" ] || { echo "FAIL: $app is not an executable"; exit 1; }
va_script="$(cd "$(dirname "$0")/../.." && pwd)/scripts/virtual_audio.sh"
[ -f "$va_script" ] || { echo "FAIL: $va_script is missing"; exit 1; }

RECORD_SECONDS=5
# The recording is timed from its manifest's appearance to the kill: the streams started a little
# before it, and the last block of each may not have reached its spool file. The saved mix is as
# long as the shortest track. Seeded settings ask for WAV (the default is MP3), so a 录音_*.wav also
# shows that the remembered format was read.
MIN_MS=4500
MAX_MS=6500

. "$(dirname "$0")/x_display.sh"
require_tools Xvfb xwininfo xdotool pulseaudio pactl od
make_work_dir vantorel-crash-recovery va.out xvfb.log xdotool.log run1.log run2.log server.log
va_dir=

# The sound server goes too, by its process id (virtual_audio.sh stop), once the program has ended.
stop_all() {
    [ -n "$app_pid" ] && kill "$app_pid" 2>/dev/null
    [ -n "$app_pid" ] && wait "$app_pid" 2>/dev/null
    app_pid=
    [ -n "$va_dir" ] && sh "$va_script" stop "$va_dir" >/dev/null 2>&1
    cleanup
}
trap stop_all EXIT

mkdir -p "$work/tmp" "$work/config/Vantorel" "$work/saved"
sh "$va_script" start "$work/va.env" >"$work/va.out" 2>&1 || fail "the virtual sound server did not start"
va_dir=$(sed -n "s/^export VANTOREL_VA_DIR='\(.*\)'\$/\1/p" "$work/va.env")
[ -d "$va_dir" ] || fail "virtual_audio.sh printed no state folder"
pulse_server=$(sed -n "s/^export PULSE_SERVER='\(.*\)'\$/\1/p" "$work/va.env")
[ -n "$pulse_server" ] || fail "virtual_audio.sh printed no server address"
# ALSA reads the PCMs that lead to the server from the home folder; the program gets a home of
# its own, so they are copied there.
cp "$va_dir/home/.asoundrc" "$work/home/.asoundrc" || fail "no .asoundrc from virtual_audio.sh"
ln -s "$va_dir/server.log" "$work/server.log"

# The remembered settings (QSettings' INI file "Vantorel/Vantorel.conf" under XDG_CONFIG_HOME):
# WAV, the save folder in the work folder, and both virtual devices ticked. PortAudio lists the
# PCMs of the .asoundrc under its ALSA host API, and a source is remembered by device name and
# host-API name.
cat >"$work/config/Vantorel/Vantorel.conf" <<EOF
[recording]
format=WAV (.wav)
save_path=$work/saved

[sources]
1\\name=Stereo Mix (Virtual)
1\\host_api=ALSA
1\\volume=100
1\\ticked=true
2\\name=Microphone (Virtual Sine)
2\\host_api=ALSA
2\\volume=100
2\\ticked=true
size=2
EOF

start_xvfb

# start_recorder LOG: the program on the display and the virtual devices, with its home, its
# temporary folder and its settings in the work folder; process id in app_pid.
start_recorder() {
    # env replaces itself with the program, so app_pid is the program's own id.
    env HOME="$work/home" TMPDIR="$work/tmp" XDG_CONFIG_HOME="$work/config" \
        XDG_RUNTIME_DIR="$va_dir/runtime" PULSE_SERVER="$pulse_server" \
        PULSE_CLIENTCONFIG="$va_dir/client.conf" JACK_NO_START_SERVER=1 QT_QPA_PLATFORM=xcb \
        "$app" </dev/null >"$work/$1" 2>&1 &
    app_pid=$!
}

# wait_window TITLE SECONDS: the id of the visible window of that title, in $window.
wait_window() {
    window=
    tries=0
    while [ -z "$window" ]; do
        kill -0 "$app_pid" 2>/dev/null || fail "the program exited before showing \"$1\""
        tries=$((tries + 1))
        [ "$tries" -ge $(($2 * 10)) ] && fail "no window titled \"$1\" within $2 s"
        sleep 0.1
        window=$(xdotool search --onlyvisible --name "^$1\$" 2>/dev/null | head -n 1)
    done
}

# focus_window ID: no window manager runs on the display, so the window is given the keyboard
# focus directly, and it must hold it before a key is pressed. The keys then go through XTEST to
# the focused window, as a keyboard's would: sent to a window by id instead, the release of
# Return reaches a box that its press already closed, and xdotool dies of the X error.
focus_window() {
    xdotool windowfocus --sync "$1" 2>>"$work/xdotool.log" || fail "xdotool could not focus window $1"
    focused=$(xdotool getwindowfocus 2>>"$work/xdotool.log")
    [ "$focused" = "$1" ] || fail "window $1 does not have the keyboard focus ($focused has)"
}

# count FOLDER PATTERN: how many files in the folder match the pattern.
count() {
    n=0
    for f in "$1"/$2; do
        [ -e "$f" ] && n=$((n + 1))
    done
    echo "$n"
}

# wait_for_file FOLDER PATTERN SECONDS WHEN: waits until a file in the folder matches the
# pattern while the program runs; fails naming WHEN ("of Ctrl+R") when none has after SECONDS.
wait_for_file() {
    tries=0
    while [ "$(count "$1" "$2")" -eq 0 ]; do
        kill -0 "$app_pid" 2>/dev/null || fail "the program exited before $2 appeared in $1"
        tries=$((tries + 1))
        [ "$tries" -ge $(($3 * 10)) ] && fail "no $2 in $1 within $3 s $4"
        sleep 0.1
    done
}

# --- First run: record, then die.
start_recorder run1.log
wait_window "Vantorel v1.2" 15
main_window=$window
focus_window "$main_window"
xdotool key --clearmodifiers ctrl+r 2>>"$work/xdotool.log" \
    || fail "xdotool could not press Ctrl+R"

# Recording has begun once the manifest that names the spool files exists, in the program's own
# folder in the temporary folder.
spool_dir="$work/tmp/vantorel-$(id -u)"
wait_for_file "$spool_dir" 'rec_manifest_*.json' 10 "of Ctrl+R"
sleep "$RECORD_SECONDS"
kill -0 "$app_pid" 2>/dev/null || fail "the program exited while recording"
[ "$(stat -c %a "$spool_dir")" = 700 ] || fail "$spool_dir is open to others"
manifests=$(count "$spool_dir" 'rec_manifest_*.json')
spools=$(count "$spool_dir" 'rec_dev_*.pcm')
[ "$manifests" -eq 1 ] || fail "$manifests manifests in $spool_dir while recording, expected 1"
# One spool file per ticked source: both remembered sources were ticked at the start.
[ "$spools" -eq 2 ] || fail "$spools spool files in $spool_dir while recording, expected 2"
for f in "$spool_dir"/rec_dev_*.pcm; do
    [ -s "$f" ] || fail "spool file $f is empty after $RECORD_SECONDS s of recording"
done
kill -9 "$app_pid"
wait "$app_pid" 2>/dev/null
app_pid=
for f in "$spool_dir"/rec_manifest_*.json "$spool_dir"/rec_dev_*.pcm; do
    echo "left by the killed program: $(basename "$f"), $(wc -c <"$f") bytes"
done
[ "$(count "$work/saved" '*')" -eq 0 ] || fail "a file was saved although the program was killed"

# --- Second run: the recording is offered and recovered.
start_recorder run2.log
wait_window "恢复录音" 15
box=$window
xwininfo -root -tree 2>/dev/null | grep -F '"Vantorel v1.2"' >/dev/null \
    || fail "the box was shown without the main window"
# Return presses the default button, "恢复".
focus_window "$box"
xdotool key --clearmodifiers Return 2>>"$work/xdotool.log" || fail "xdotool could not press Return"

# The file appears under its final name only once it is complete.
wait_for_file "$work/saved" '录音_*.wav' 20 'of "恢复"'
saved=$(count "$work/saved" '录音_*.wav')
[ "$saved" -eq 1 ] || fail "$saved files 录音_*.wav saved, expected 1"
wav=$(ls "$work/saved"/录音_*.wav)

# The spool files and the manifest go once the file is proven, just after it appears.
tries=0
while [ "$(count "$spool_dir" 'rec_dev_*.pcm')" -ne 0 ] || [ "$(count "$spool_dir" 'rec_manifest_*')" -ne 0 ]; do
    tries=$((tries + 1))
    [ "$tries" -ge 50 ] && fail "left in $spool_dir 5 s after the save: $(ls "$spool_dir")"
    sleep 0.1
done

# The WAV header, read chunk by chunk: "RIFF" with the file's size, a "fmt " chunk with the byte
# rate, a "data" chunk that fits in the file. Its duration is data size / byte rate.
bytes_at() { tail -c +$(($2 + 1)) "$1" | head -c "$3"; }
le32_at() { od -An -tu4 --endian=little -j "$2" -N4 "$1" | tr -d ' '; }
size=$(wc -c <"$wav")
[ "$(bytes_at "$wav" 0 4)$(bytes_at "$wav" 8 4)" = RIFFWAVE ] || fail "$wav is not a RIFF WAVE file"
[ "$(le32_at "$wav" 4)" -eq $((size - 8)) ] || fail "RIFF size $(le32_at "$wav" 4) in a file of $size bytes"
offset=12
byte_rate=
data_size=
while [ "$offset" -le $((size - 8)) ] && [ -z "$data_size" ]; do
    id=$(bytes_at "$wav" "$offset" 4)
    chunk=$(le32_at "$wav" $((offset + 4)))
    case "$id" in
    "fmt ")
        channels=$(od -An -tu2 --endian=little -j $((offset + 10)) -N2 "$wav" | tr -d ' ')
        rate=$(le32_at "$wav" $((offset + 12)))
        byte_rate=$(le32_at "$wav" $((offset + 16)))
        ;;
    data) data_size=$chunk ;;
    esac
    offset=$((offset + 8 + chunk + chunk % 2))
done
[ "${byte_rate:-0}" -gt 0 ] || fail "$wav has no usable \"fmt \" chunk"
[ -n "$data_size" ] || fail "$wav has no \"data\" chunk"
[ "$offset" -le "$size" ] || fail "the data chunk of $data_size bytes runs past the end of $wav"
duration_ms=$((data_size * 1000 / byte_rate))
echo "saved: $(basename "$wav"): $channels channels, $rate Hz, $data_size bytes of data, $duration_ms ms"
if [ "$duration_ms" -lt "$MIN_MS" ] || [ "$duration_ms" -gt "$MAX_MS" ]; then
    fail "the recovered recording lasts $duration_ms ms, expected $MIN_MS to $MAX_MS"
fi

sleep 1
kill -0 "$app_pid" 2>/dev/null || { app_pid=; fail "the program did not keep running after the recovery"; }
echo "PASS: killed after ${RECORD_SECONDS} s of recording, recovered at the next start as $duration_ms ms of WAV, nothing left in the temporary folder"
exit 0
