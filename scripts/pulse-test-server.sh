#!/usr/bin/env bash
# A private PulseAudio daemon for the tests that need a sound server: no
# D-Bus, no hardware, no autospawn; its socket, runtime and state live in a
# folder of its own.
#
#   pulse-test-server.sh start DIR [OWNER_PID]
#       starts a daemon in DIR (made if missing) and waits until it answers;
#       prints the environment a client needs (PULSE_SERVER and friends) as
#       shell assignments, and writes them to DIR/env too. With OWNER_PID
#       the daemon is stopped when that process ends (a test that crashed).
#   pulse-test-server.sh stop DIR
#       stops the daemon of DIR and removes DIR.
#   pulse-test-server.sh run COMMAND...
#       runs COMMAND with a daemon of its own in a temporary folder, and
#       stops the daemon afterwards whatever happened.
#
# The daemon has: "Speakers" (a null sink, the default output, kept busy by
# a loopback from a silent null source so that it runs in real time and
# keeps the start of new streams), that null source "Null Input", and
# "Sine" (a 440 Hz sine source at 48 kHz). Extra configuration lines may
# come in KESTO_PULSE_EXTRA (one per line, PulseAudio's script syntax).
set -euo pipefail

start() {
    local dir=$1 owner=${2:-}
    mkdir -p "$dir/run" "$dir/state"
    dir=$(cd "$dir" && pwd)
    cat >"$dir/daemon.pa" <<CONF
load-module module-native-protocol-unix auth-anonymous=1 socket=$dir/native
load-module module-null-sink sink_name=speakers rate=48000 norewinds=1 sink_properties=device.description=Speakers
load-module module-null-source source_name=silence rate=48000 description='Null Input'
load-module module-loopback source=silence sink=speakers latency_msec=20
load-module module-sine-source source_name=sine rate=48000 frequency=440 source_properties=device.description=Sine
set-default-sink speakers
set-default-source silence
${KESTO_PULSE_EXTRA:-}
CONF
    local env="PULSE_SERVER=unix:$dir/native PULSE_RUNTIME_PATH=$dir/run PULSE_STATE_PATH=$dir/state PULSE_COOKIE=$dir/cookie"
    # No session bus: the daemon must not try to start one.
    env $env DBUS_SESSION_BUS_ADDRESS=disabled: DISPLAY= HOME="$dir" \
        pulseaudio -n -F "$dir/daemon.pa" --daemonize=no --exit-idle-time=-1 --use-pid-file=no \
        --disallow-exit=no --log-target=file:"$dir/daemon.log" </dev/null >/dev/null 2>&1 &
    local pid=$!
    echo "$pid" >"$dir/pid"
    if [ -n "$owner" ]; then
        # Stops the daemon when its owner ends without stopping it, and
        # throws its folder away.
        (while kill -0 "$owner" 2>/dev/null && kill -0 "$pid" 2>/dev/null; do sleep 1; done
         if ! kill -0 "$owner" 2>/dev/null; then kill -9 "$pid" 2>/dev/null; rm -rf "$dir"; fi
        ) </dev/null >/dev/null 2>&1 &
    fi
    for _ in $(seq 1 200); do
        if env $env pactl info >/dev/null 2>&1; then
            for kv in $env; do echo "export $kv"; done | tee "$dir/env"
            return 0
        fi
        if ! kill -0 "$pid" 2>/dev/null; then break; fi
        sleep 0.05
    done
    echo "pulse-test-server: the daemon did not start (see $dir/daemon.log)" >&2
    kill "$pid" 2>/dev/null || true
    return 1
}

# A process that has ended but is not reaped yet (its parent, the shell
# that started it, is gone) counts as ended.
alive() {
    local state
    state=$(awk '{print $3}' "/proc/$1/stat" 2>/dev/null) || return 1
    [ -n "$state" ] && [ "$state" != Z ]
}

stop() {
    local dir=$1
    if [ -f "$dir/pid" ]; then
        local pid
        pid=$(cat "$dir/pid")
        # Its state is thrown away with the folder: no need for a clean exit.
        kill -9 "$pid" 2>/dev/null || true
        for _ in $(seq 1 100); do alive "$pid" || break; sleep 0.02; done
    fi
    rm -rf "$dir"
}

case "${1:-}" in
start) shift; start "$@" ;;
stop) shift; stop "$@" ;;
run)
    shift
    dir=$(mktemp -d /tmp/kesto-pulse.XXXXXX)
    trap 'stop "$dir"' EXIT INT TERM
    eval "$(start "$dir")"
    "$@"
    ;;
*) echo "usage: $0 start DIR [OWNER_PID] | stop DIR | run COMMAND..." >&2; exit 2 ;;
esac
