#!/bin/sh
# Virtual sound devices for manual runs and screenshots: a private PulseAudio server (own socket
# and runtime folder, no system service, no autospawn) with a null sink and a 440 Hz sine source,
# exposed to PortAudio's ALSA host API as "Stereo Mix (Virtual)" and "Microphone (Virtual Sine)".
#
#   scripts/virtual_audio.sh start [ENV_FILE]  starts the server; prints the variables to export
#                                              (and writes them to ENV_FILE when given)
#   scripts/virtual_audio.sh tone HZ           plays a tone into the null sink ("Stereo Mix")
#   scripts/virtual_audio.sh stop [STATE_DIR]  stops the server by its process id and removes
#                                              its folder (default: $VANTOREL_VA_DIR)
#
# Typical use:
#   eval "$(scripts/virtual_audio.sh start)"
#   scripts/virtual_audio.sh tone 1000
#   build/run/bin/vantorel
#   scripts/virtual_audio.sh stop
#
# HOME is pointed at a temporary folder that holds the .asoundrc; run the program in the same
# environment, and start it after the server. The server dies with nothing else, so always stop it.
# With VANTOREL_VA_ASOUNDRC=0 no .asoundrc is written, as on a desktop nobody configured: the
# program then lists the server's own sources ("Monitor of Vantorel_Null", "Vantorel_Sine").
set -eu

SINK=vantorel_null
SOURCE=vantorel_sine
SINE_HZ=440

die() {
    echo "virtual_audio.sh: $*" >&2
    exit 1
}

start() {
    env_file=${1:-}
    command -v pulseaudio >/dev/null 2>&1 || die "pulseaudio is not installed (package pulseaudio)"
    command -v pactl >/dev/null 2>&1 || die "pactl is not installed (package pulseaudio-utils)"

    # Short and without spaces: the socket path has a length limit, module arguments split at
    # white space.
    dir=$(mktemp -d /tmp/vantorel-va-XXXXXX)
    mkdir -p "$dir/home" "$dir/runtime" "$dir/state" "$dir/config"
    chmod 700 "$dir/runtime"
    socket="$dir/native"
    server="unix:$socket"

    # Left to itself the null sink renders blocks of up to two seconds, which reach a recording
    # client of its monitor in bursts that overrun PortAudio's ALSA buffer. A silent loopback
    # with a short latency keeps its blocks short. The socket comes last: once it answers,
    # every device exists.
    cat >"$dir/server.pa" <<EOF
load-module module-null-sink sink_name=$SINK rate=48000 channels=2 sink_properties=device.description=Vantorel_Null
load-module module-sine-source source_name=$SOURCE frequency=$SINE_HZ rate=48000 source_properties=device.description=Vantorel_Sine
load-module module-null-source source_name=vantorel_silence rate=48000
load-module module-loopback source=vantorel_silence sink=$SINK latency_msec=20 source_dont_move=true sink_dont_move=true
load-module module-native-protocol-unix socket=$socket auth-anonymous=1
EOF
    [ "${VANTOREL_VA_ASOUNDRC:-1}" = 0 ] || cat >"$dir/home/.asoundrc" <<EOF
pcm."Stereo Mix (Virtual)" {
    type pulse
    device "$SINK.monitor"
    server "$server"
}
pcm."Microphone (Virtual Sine)" {
    type pulse
    device "$SOURCE"
    server "$server"
}
EOF
    echo "autospawn = no" >"$dir/client.conf"

    # Away from any desktop session (no D-Bus name, no X11 properties). Running as root only
    # draws a warning as long as --system is not asked for.
    env -u DBUS_SESSION_BUS_ADDRESS -u DISPLAY -u WAYLAND_DISPLAY -u PULSE_SERVER \
        HOME="$dir/home" XDG_RUNTIME_DIR="$dir/runtime" XDG_CONFIG_HOME="$dir/config" \
        PULSE_RUNTIME_PATH="$dir/runtime" PULSE_STATE_PATH="$dir/state" \
        PULSE_CLIENTCONFIG="$dir/client.conf" \
        pulseaudio -n -F "$dir/server.pa" --daemonize=no --system=false --exit-idle-time=-1 \
        --disallow-exit --use-pid-file=no --realtime=no --high-priority=no --log-target=stderr \
        </dev/null >"$dir/server.log" 2>&1 &
    echo $! >"$dir/pid"

    # Ready once the block the sink rendered before the loopback came has drained.
    tries=0
    until [ "$(sink_latency "$dir")" -lt 250000 ] 2>/dev/null; do
        tries=$((tries + 1))
        if ! kill -0 "$(cat "$dir/pid")" 2>/dev/null || [ "$tries" -ge 150 ]; then
            cat "$dir/server.log" >&2
            stop "$dir"
            die "the PulseAudio server did not come up"
        fi
        sleep 0.1
    done

    vars="export VANTOREL_VA_DIR='$dir'
export HOME='$dir/home'
export XDG_RUNTIME_DIR='$dir/runtime'
export PULSE_SERVER='$server'
export PULSE_CLIENTCONFIG='$dir/client.conf'
export JACK_NO_START_SERVER=1"
    echo "$vars" >"$dir/env"
    [ -n "$env_file" ] && echo "$vars" >"$env_file"
    echo "$vars"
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

stop() {
    dir=$(state_dir "${1:-}")
    pid=$(cat "$dir/pid")
    if kill "$pid" 2>/dev/null; then
        tries=0
        while kill -0 "$pid" 2>/dev/null && [ "$tries" -lt 50 ]; do
            tries=$((tries + 1))
            sleep 0.1
        done
        kill -9 "$pid" 2>/dev/null || true
    fi
    case "$dir" in
    /tmp/vantorel-va-*) rm -rf "$dir" ;;
    esac
}

case "${1:-}" in
start) start "${2:-}" ;;
tone) tone "${2:-}" "${3:-}" ;;
stop) stop "${2:-}" ;;
*) die "usage: virtual_audio.sh start [ENV_FILE] | tone HZ [STATE_DIR] | stop [STATE_DIR]" ;;
esac
