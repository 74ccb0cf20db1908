#!/bin/sh
# Virtual sound devices for the end-to-end tests, manual runs and screenshots: a private PulseAudio
# server (own socket and runtime folder, no system service, no autospawn) with a null sink, a
# 440 Hz sine source and a voice source, exposed to PortAudio's ALSA host API as "Stereo Mix
# (Virtual)", "Microphone (Virtual Sine)" and "Voice Mic (Virtual)". The two sources are
# what plays into null sinks of their own (a sine, and whatever `voice` plays), offered as
# ordinary sources: unlike a sine source module, they deliver in short blocks. This is the only place that knows how the server is set up; the
# C++ test fixture (tests/support/virtual_audio.cpp) runs it with `serve`.
#
#   scripts/virtual_audio.sh start [ENV_FILE]  starts the server; prints the variables to export
#                                              (and writes them to ENV_FILE when given): the
#                                              sound server's and ALSA's only, never HOME
#   scripts/virtual_audio.sh serve             for a supervising process: prints KEY=value lines
#                                              (VANTOREL_VA_DIR, VANTOREL_VA_PID, the device names
#                                              as VANTOREL_VA_*, then the client's environment),
#                                              then becomes the server itself, so the supervisor's
#                                              child is the server; a last line
#                                              VANTOREL_VA_READY=1 follows once it answers
#   scripts/virtual_audio.sh tone HZ           plays a tone into the null sink ("Stereo Mix")
#   scripts/virtual_audio.sh voice FILE        plays FILE (raw mono s16le at 48000 Hz) into the
#                                              voice sink: the "Voice Mic (Virtual)" hears it
#   scripts/virtual_audio.sh stop [STATE_DIR]  stops the server by its process id and removes
#                                              its folder (default: $VANTOREL_VA_DIR)
#
# Typical use:
#   eval "$(scripts/virtual_audio.sh start)"
#   scripts/virtual_audio.sh tone 1000
#   build/bin/vantorel
#   scripts/virtual_audio.sh stop
#
# `start` leaves HOME alone: ALSA is given the devices' configuration through ALSA_CONFIG_PATH
# (its own configuration first), so recordings and settings made in that shell stay in the
# user's own folders. `serve`, for the tests, points HOME at the state folder instead, whose
# .asoundrc ALSA reads from there, so that a test never touches the user's home. Run the program
# in the same environment, and start it after the server. The server dies with nothing else, so
# always stop it.
# With VANTOREL_VA_ASOUNDRC=0 no .asoundrc is written, as on a desktop nobody configured: the
# program then lists the server's own sources ("Monitor of Vantorel_Null", "Vantorel_Sine").
# A missing program ends the script with status 69, any other failure with status 1.
set -eu

SINK=vantorel_null
SINK_DESCRIPTION=Vantorel_Null
SOURCE=vantorel_sine
SOURCE_DESCRIPTION=Vantorel_Sine
SINE_HZ=440
SINE_SINK=vantorel_sine_sink
VOICE_SINK=vantorel_voice_sink
VOICE_SOURCE=vantorel_voice
VOICE_SOURCE_DESCRIPTION=Vantorel_Voice
LOOPBACK_PCM="Stereo Mix (Virtual)"
SECOND_LOOPBACK_PCM="Stereo Mix 2 (Virtual)"
MICROPHONE_PCM="Microphone (Virtual Sine)"
VOICE_PCM="Voice Mic (Virtual)"
TOOL_MISSING=69

die() {
    echo "virtual_audio.sh: $*" >&2
    exit 1
}

require_tools() {
    for tool in pulseaudio:pulseaudio pactl:pulseaudio-utils; do
        command -v "${tool%%:*}" >/dev/null 2>&1 || {
            echo "virtual_audio.sh: ${tool%%:*} is not installed (package ${tool#*:})" >&2
            exit $TOOL_MISSING
        }
    done
}

# prepare: a fresh state folder in $dir with the server's start-up script, the client's
# configuration and (unless VANTOREL_VA_ASOUNDRC=0) the .asoundrc in $dir/home.
prepare() {
    # Short and without spaces: the socket path has a length limit, module arguments split at
    # white space.
    dir=$(mktemp -d /tmp/vantorel-va-XXXXXX)
    mkdir -p "$dir/home" "$dir/runtime" "$dir/state" "$dir/config"
    chmod 700 "$dir/runtime"
    socket="$dir/native"
    server="unix:$socket"

    # Left to itself a null sink renders blocks of up to two seconds, which reach a recording
    # client of its monitor (or of a source made from it) in bursts that overrun PortAudio's ALSA
    # buffer. A silent loopback with a short latency keeps its blocks short. The socket comes
    # last: once it answers, every device exists.
    cat >"$dir/server.pa" <<EOF
load-module module-null-sink sink_name=$SINK rate=48000 channels=2 sink_properties=device.description=$SINK_DESCRIPTION
load-module module-null-sink sink_name=$SINE_SINK rate=48000 channels=1 sink_properties=device.description=Vantorel_Sine_Sink
load-module module-sine sink=$SINE_SINK frequency=$SINE_HZ
load-module module-remap-source master=$SINE_SINK.monitor source_name=$SOURCE source_properties=device.description=$SOURCE_DESCRIPTION
load-module module-null-source source_name=vantorel_silence rate=48000
load-module module-loopback source=vantorel_silence sink=$SINK latency_msec=20 source_dont_move=true sink_dont_move=true
load-module module-loopback source=vantorel_silence sink=$SINE_SINK latency_msec=20 source_dont_move=true sink_dont_move=true
load-module module-null-sink sink_name=$VOICE_SINK rate=48000 channels=1 sink_properties=device.description=Vantorel_Voice_Sink
load-module module-loopback source=vantorel_silence sink=$VOICE_SINK latency_msec=20 source_dont_move=true sink_dont_move=true
load-module module-remap-source master=$VOICE_SINK.monitor source_name=$VOICE_SOURCE source_properties=device.description=$VOICE_SOURCE_DESCRIPTION
EOF
    # With VANTOREL_VA_PIPES=1: two sources that deliver what a writer puts into their FIFOs
    # (mono s16le at 48000 Hz), at whatever pace it writes, and nothing while it writes nothing.
    if [ "${VANTOREL_VA_PIPES:-0}" = 1 ]; then
        for p in a b; do
            echo "load-module module-pipe-source source_name=vantorel_pipe_$p file=$dir/pipe_$p format=s16le rate=48000 channels=1 source_properties=device.description=Vantorel_Pipe_$p" >>"$dir/server.pa"
        done
    fi
    # With VANTOREL_VA_ROOM=1: a room. What plays into the speakers' sink (the far end of a call)
    # comes back into the room's sink 40 ms later at -6 dB, through loopbacks that keep their
    # latency without resampling and a sink whose volume is the attenuation; what plays into the
    # room's sink directly is the near end's voice. The room's monitor is its microphone.
    if [ "${VANTOREL_VA_ROOM:-0}" = 1 ]; then
        cat >>"$dir/server.pa" <<EOF
load-module module-null-sink sink_name=vantorel_speakers rate=48000 channels=1 sink_properties=device.description=Vantorel_Speakers
load-module module-null-sink sink_name=vantorel_echo_path rate=48000 channels=1 sink_properties=device.description=Vantorel_Echo_Path
load-module module-null-sink sink_name=vantorel_room rate=48000 channels=1 sink_properties=device.description=Vantorel_Room
set-sink-volume vantorel_echo_path 52016
load-module module-loopback source=vantorel_speakers.monitor sink=vantorel_echo_path latency_msec=30 adjust_time=0 source_dont_move=true sink_dont_move=true
load-module module-loopback source=vantorel_echo_path.monitor sink=vantorel_room latency_msec=10 adjust_time=0 source_dont_move=true sink_dont_move=true
load-module module-loopback source=vantorel_silence sink=vantorel_speakers latency_msec=20 source_dont_move=true sink_dont_move=true
load-module module-remap-source master=vantorel_room.monitor source_name=vantorel_room_mic source_properties=device.description=Vantorel_Room_Mic
EOF
    fi
    echo "load-module module-native-protocol-unix socket=$socket auth-anonymous=1" >>"$dir/server.pa"
    [ "${VANTOREL_VA_ASOUNDRC:-1}" = 0 ] || cat >"$dir/home/.asoundrc" <<EOF
pcm."$LOOPBACK_PCM" {
    type pulse
    device "$SINK.monitor"
    server "$server"
}
pcm."$SECOND_LOOPBACK_PCM" {
    type pulse
    device "$SINK.monitor"
    server "$server"
}
pcm."$MICROPHONE_PCM" {
    type pulse
    device "$SOURCE"
    server "$server"
}
pcm."$VOICE_PCM" {
    type pulse
    device "$VOICE_SOURCE"
    server "$server"
}
EOF
    if [ "${VANTOREL_VA_PIPES:-0}" = 1 ] && [ "${VANTOREL_VA_ASOUNDRC:-1}" != 0 ]; then
        for p in a b; do
            cat >>"$dir/home/.asoundrc" <<EOF
pcm."Pipe $p (Virtual)" {
    type pulse
    device "vantorel_pipe_$p"
    server "$server"
}
EOF
        done
    fi
    if [ "${VANTOREL_VA_ROOM:-0}" = 1 ] && [ "${VANTOREL_VA_ASOUNDRC:-1}" != 0 ]; then
        cat >>"$dir/home/.asoundrc" <<EOF
pcm."Room Stereo Mix (Virtual)" {
    type pulse
    device "vantorel_speakers.monitor"
    server "$server"
}
pcm."Room Mic (Virtual)" {
    type pulse
    device "vantorel_room_mic"
    server "$server"
}
EOF
    fi
    echo "autospawn = no" >"$dir/client.conf"
}

# exec_server: replaces the shell with the server of $dir, its output in $dir/server.log.
exec_server() {
    # Away from any desktop session (no D-Bus name, no X11 properties). Running as root only
    # draws a warning as long as --system is not asked for.
    exec env -u DBUS_SESSION_BUS_ADDRESS -u DISPLAY -u WAYLAND_DISPLAY -u PULSE_SERVER \
        HOME="$dir/home" XDG_RUNTIME_DIR="$dir/runtime" XDG_CONFIG_HOME="$dir/config" \
        PULSE_RUNTIME_PATH="$dir/runtime" PULSE_STATE_PATH="$dir/state" \
        PULSE_CLIENTCONFIG="$dir/client.conf" \
        pulseaudio -n -F "$dir/server.pa" --daemonize=no --system=false --exit-idle-time=-1 \
        --disallow-exit --use-pid-file=no --realtime=no --high-priority=no --log-target=stderr \
        </dev/null >"$dir/server.log" 2>&1
}

# What a client of the server needs in its environment, as KEY=value lines, for `serve`: a home
# of its own, in which ALSA finds the .asoundrc.
client_environment() {
    echo "HOME=$dir/home"
    echo "XDG_RUNTIME_DIR=$dir/runtime"
    echo "PULSE_SERVER=$server"
    echo "PULSE_CLIENTCONFIG=$dir/client.conf"
    echo "JACK_NO_START_SERVER=1"
}

# What a client started from the user's own shell needs, for `start`: the sound server's
# variables only. ALSA reads its own configuration and then the devices'; libpulse keeps its
# cookie in the state folder, not in the user's home.
shell_environment() {
    if [ -f "$dir/home/.asoundrc" ]; then
        echo "ALSA_CONFIG_PATH=${ALSA_CONFIG_DIR:-/usr/share/alsa}/alsa.conf:$dir/home/.asoundrc"
    fi
    echo "PULSE_SERVER=$server"
    echo "PULSE_CLIENTCONFIG=$dir/client.conf"
    echo "PULSE_COOKIE=$dir/cookie"
    echo "JACK_NO_START_SERVER=1"
}

# The names under which clients find the devices, as KEY=value lines: the C++ fixture holds them
# as constants for its tests and checks them against these.
device_names() {
    echo "VANTOREL_VA_SINK=$SINK"
    echo "VANTOREL_VA_SINK_DESCRIPTION=$SINK_DESCRIPTION"
    echo "VANTOREL_VA_SOURCE=$SOURCE"
    echo "VANTOREL_VA_SOURCE_DESCRIPTION=$SOURCE_DESCRIPTION"
    echo "VANTOREL_VA_SINE_HZ=$SINE_HZ"
    echo "VANTOREL_VA_LOOPBACK_PCM=$LOOPBACK_PCM"
    echo "VANTOREL_VA_SECOND_LOOPBACK_PCM=$SECOND_LOOPBACK_PCM"
    echo "VANTOREL_VA_MICROPHONE_PCM=$MICROPHONE_PCM"
    echo "VANTOREL_VA_VOICE_SINK=$VOICE_SINK"
    echo "VANTOREL_VA_VOICE_SOURCE_DESCRIPTION=$VOICE_SOURCE_DESCRIPTION"
    echo "VANTOREL_VA_VOICE_PCM=$VOICE_PCM"
}

# alive PID: the process exists and is not a zombie that its parent has yet to reap (the C++
# fixture's server is a child of the test process, reaped only when that process looks).
alive() {
    kill -0 "$1" 2>/dev/null || return 1
    state=$(sed -n 's/^[0-9]* (.*) \([A-Za-z]\) .*/\1/p' "/proc/$1/stat" 2>/dev/null || true)
    [ "$state" != Z ]
}

# wait_ready DIR PID: true once the server answers and the block the sink rendered before the
# loopback came has drained; false when the server exits or after about 15 s.
wait_ready() {
    tries=0
    until [ "$(sink_latency "$1")" -lt 250000 ] 2>/dev/null; do
        tries=$((tries + 1))
        alive "$2" && [ "$tries" -lt 150 ] || return 1
        sleep 0.1
    done
}

start() {
    env_file=${1:-}
    require_tools
    prepare
    exec_server &
    echo $! >"$dir/pid"

    if ! wait_ready "$dir" "$(cat "$dir/pid")"; then
        cat "$dir/server.log" >&2
        stop "$dir"
        die "the PulseAudio server did not come up"
    fi

    vars=$(
        echo "VANTOREL_VA_DIR=$dir"
        shell_environment
    )
    vars=$(echo "$vars" | sed "s/^\([A-Z_]*\)=\(.*\)\$/export \1='\2'/")
    echo "$vars" >"$dir/env"
    [ -n "$env_file" ] && echo "$vars" >"$env_file"
    echo "$vars"
}

serve() {
    require_tools
    prepare
    # exec keeps the process id: the shell's id is the server's.
    echo $$ >"$dir/pid"
    echo "VANTOREL_VA_DIR=$dir"
    echo "VANTOREL_VA_PID=$$"
    device_names
    client_environment
    # The readiness check runs beside the server, detached so that the server never has to reap
    # it; it ends the server when that does not come up in time.
    (
        (
            if wait_ready "$dir" $$; then
                echo "VANTOREL_VA_READY=1"
            else
                kill $$ 2>/dev/null || true
            fi
        ) </dev/null &
    )
    exec_server
}

# Latency of the null sink in microseconds; empty when the server does not answer.
sink_latency() {
    PULSE_SERVER="unix:$1/native" PULSE_CLIENTCONFIG="$1/client.conf" pactl list sinks 2>/dev/null |
        awk -v name="$SINK" '$1 == "Name:" { mine = ($2 == name) }
            mine && $1 == "Latency:" { print $2; exit }'
}

state_dir() {
    dir=${1:-${VANTOREL_VA_DIR:-}}
    [ -n "$dir" ] || die "no state folder given and VANTOREL_VA_DIR is not set"
    [ -f "$dir/pid" ] || die "$dir holds no virtual audio server"
    echo "$dir"
}

tone() {
    [ -n "${1:-}" ] || die "usage: virtual_audio.sh tone HZ"
    dir=$(state_dir "${2:-}")
    PULSE_SERVER="unix:$dir/native" PULSE_CLIENTCONFIG="$dir/client.conf" \
        pactl load-module module-sine sink=$SINK frequency="$1" >/dev/null
}

voice() {
    [ -r "${1:-}" ] || die "usage: virtual_audio.sh voice FILE (raw mono s16le at 48000 Hz)"
    dir=$(state_dir "${2:-}")
    PULSE_SERVER="unix:$dir/native" PULSE_CLIENTCONFIG="$dir/client.conf" \
        pacat --playback --raw --format=s16le --rate=48000 --channels=1 \
        --device=$VOICE_SINK --volume=65536 "$1"
}

# stop DIR: SIGTERM to the server's process id, SIGKILL when it is still there after 5 s (a
# frozen server takes no SIGTERM), then the folder goes.
stop() {
    dir=$(state_dir "${1:-}")
    pid=$(cat "$dir/pid")
    if kill "$pid" 2>/dev/null; then
        tries=0
        while alive "$pid" && [ "$tries" -lt 50 ]; do
            tries=$((tries + 1))
            sleep 0.1
        done
        if alive "$pid"; then kill -9 "$pid" 2>/dev/null || true; fi
    fi
    case "$dir" in
    /tmp/vantorel-va-*) rm -rf "$dir" ;;
    esac
}

case "${1:-}" in
start) start "${2:-}" ;;
serve) serve ;;
tone) tone "${2:-}" "${3:-}" ;;
voice) voice "${2:-}" "${3:-}" ;;
stop) stop "${2:-}" ;;
*) die "usage: virtual_audio.sh start [ENV_FILE] | serve | tone HZ [STATE_DIR] | voice FILE [STATE_DIR] | stop [STATE_DIR]" ;;
esac
