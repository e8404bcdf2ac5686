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
#   pulse-test-server.sh start-pipewire DIR [OWNER_PID]
#       the same with PipeWire serving the PulseAudio protocol: a private
#       D-Bus session bus (WirePlumber does not run without one), pipewire,
#       wireplumber and pipewire-pulse, their runtime and state in DIR.
#   pulse-test-server.sh start-pipewire-native DIR [OWNER_PID]
#       PipeWire alone, as a client of its native protocol sees it: the
#       session bus, pipewire and wireplumber, no PulseAudio server. Prints
#       PIPEWIRE_RUNTIME_DIR and PIPEWIRE_REMOTE (and writes DIR/env); the
#       devices are the graph's nodes, made by the daemon's own configuration.
#       Extra lines in KESTO_PULSE_EXTRA are `pw-cli` commands.
#   pulse-test-server.sh stop DIR
#       stops the daemon (or daemons) of DIR and removes DIR.
#   pulse-test-server.sh run COMMAND...
#       runs COMMAND with a daemon of its own in a temporary folder, and
#       stops the daemon afterwards whatever happened.
#
# The daemon has: "Speakers" (a null sink, the default output, kept busy by
# a loopback from a silent null source so that it runs in real time and
# keeps the start of new streams), that null source "Null Input", and
# "Sine" (a 440 Hz sine source at 48 kHz, half of full scale). Extra
# configuration lines may come in KESTO_PULSE_EXTRA (one per line,
# PulseAudio's script syntax; under PipeWire each is a pactl command).
# Under PipeWire "Speakers" needs no loopback (the graph's driver runs it in
# real time) and "Sine" is a pipe source that a tone generator feeds.
set -euo pipefail

start() {
    local dir=$1 owner=${2:-}
    # Again in a folder whose daemon was killed: with the state it saved
    # (module-default-device-restore's, when a test loads it), as a server
    # that crashed comes back.
    local again=
    [ ! -f "$dir/daemon.pa" ] || again=1
    mkdir -p "$dir/run" "$dir/state"
    dir=$(cd "$dir" && pwd)
    cat >"$dir/daemon.pa" <<CONF
load-module module-native-protocol-unix auth-anonymous=1 socket=$dir/native
load-module module-null-sink sink_name=speakers rate=48000 norewinds=1 sink_properties=device.description=Speakers
load-module module-null-source source_name=silence rate=48000 description='Null Input'
load-module module-loopback source=silence sink=speakers latency_msec=20
load-module module-sine-source source_name=sine rate=48000 frequency=440 source_properties=device.description=Sine
${again:+#}set-default-sink speakers
${again:+#}set-default-source silence
${KESTO_PULSE_EXTRA:-}
CONF
    # No native PipeWire for the backend to find: it speaks to this daemon.
    local env="PULSE_SERVER=unix:$dir/native PULSE_RUNTIME_PATH=$dir/run PULSE_STATE_PATH=$dir/state PULSE_COOKIE=$dir/cookie PIPEWIRE_RUNTIME_DIR=$dir/no-native-pipewire"
    # No session bus: the daemon must not try to start one.
    env $env DBUS_SESSION_BUS_ADDRESS=disabled: DISPLAY= HOME="$dir" \
        pulseaudio -n -F "$dir/daemon.pa" --daemonize=no --exit-idle-time=-1 --use-pid-file=no \
        --disallow-exit=no --log-target=file:"$dir/daemon.log" </dev/null >/dev/null 2>&1 &
    local pid=$!
    echo "$pid" >"$dir/pid"
    [ -z "$owner" ] || watch_owner "$dir" "$owner"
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

# Stops every process of DIR (the daemons and their helpers) when OWNER
# ends without stopping them, and throws the folder away.
watch_owner() {
    local dir=$1 owner=$2
    (while kill -0 "$owner" 2>/dev/null && [ -d "$dir" ]; do sleep 1; done
     if ! kill -0 "$owner" 2>/dev/null && [ -d "$dir" ]; then
         for p in $(cat "$dir/pids" "$dir/pid" 2>/dev/null); do kill -9 "$p" 2>/dev/null; done
         rm -rf "$dir"
     fi
    ) </dev/null >/dev/null 2>&1 &
}

start_pipewire() {
    local dir=$1 owner=${2:-}
    # Again in a folder whose server was killed: all of it anew, at the same
    # address, with the state it saved (WirePlumber's default devices), as
    # a server that crashed comes back.
    local again=
    if [ -f "$dir/pids" ]; then
        again=1
        stop_processes "$dir"
        rm -rf "$dir/run" "$dir/bus" "$dir/sine.fifo" "$dir/pids" "$dir/pid"
    fi
    mkdir -p "$dir/run" "$dir/home"
    chmod 700 "$dir/run"
    dir=$(cd "$dir" && pwd)
    # The clients reach it through its PulseAudio server only: the native
    # socket is in the daemons' runtime folder, not where a client looks.
    local env="PULSE_SERVER=unix:$dir/run/pulse/native PULSE_RUNTIME_PATH=$dir/run/pulse PULSE_STATE_PATH=$dir/home PULSE_COOKIE=$dir/cookie PIPEWIRE_RUNTIME_DIR=$dir/no-native-pipewire"
    local daemon_env="XDG_RUNTIME_DIR=$dir/run PIPEWIRE_RUNTIME_DIR=$dir/run HOME=$dir/home XDG_CONFIG_HOME=$dir/home/config XDG_STATE_HOME=$dir/home/state XDG_DATA_HOME=$dir/home/data DISPLAY= DBUS_SESSION_BUS_ADDRESS=unix:path=$dir/bus"
    : >"$dir/pids"
    dbus-daemon --session --fork --nopidfile --address="unix:path=$dir/bus" --print-pid=1 >"$dir/bus.pid" 2>"$dir/dbus.log" || {
        echo "pulse-test-server: no session bus (see $dir/dbus.log)" >&2
        return 1
    }
    cat "$dir/bus.pid" >>"$dir/pids"
    [ -z "$owner" ] || watch_owner "$dir" "$owner"
    local prog
    for prog in pipewire wireplumber pipewire-pulse; do
        env $env $daemon_env "$prog" </dev/null >"$dir/$prog.log" 2>&1 &
        echo $! >>"$dir/pids"
        # pipewire-pulse is the server the clients see: Kill ends it.
        [ "$prog" != pipewire-pulse ] || echo $! >"$dir/pid"
        [ "$prog" != pipewire ] || sleep 0.1
    done
    local up=
    for _ in $(seq 1 200); do
        if env $env pactl info >/dev/null 2>&1; then up=1; break; fi
        sleep 0.05
    done
    if [ -z "$up" ]; then
        echo "pulse-test-server: PipeWire did not start (see $dir/*.log)" >&2
        stop_processes "$dir"
        return 1
    fi
    mkfifo "$dir/sine.fifo"
    # The tone for a day: the pipe source reads it at the graph's pace and
    # the generator waits while the fifo is full.
    sox -q -n -r 48000 -c 1 -b 16 -e signed-integer -t raw - synth 86400 sine 440 vol 0.5 \
        >"$dir/sine.fifo" 2>/dev/null </dev/null &
    echo $! >>"$dir/pids"
    local line failed=
    while IFS= read -r line; do
        [ -n "$line" ] && [ "${line:0:1}" != "#" ] || continue
        # Split into words as they stand (pactl joins the module's
        # arguments again), quotes and all, never globbed.
        set -f
        env $env pactl $line >/dev/null || failed="$line"
        set +f
    done <<CONF
load-module module-null-sink sink_name=speakers rate=48000 sink_properties=device.description=Speakers
load-module module-null-sink media.class=Audio/Source/Virtual sink_name=silence rate=48000 sink_properties='device.description="Null Input"'
load-module module-pipe-source source_name=sine file=$dir/sine.fifo format=s16le rate=48000 channels=1 source_properties=device.description=Sine
${again:+#}set-default-sink speakers
${again:+#}set-default-source silence
${KESTO_PULSE_EXTRA:-}
CONF
    if [ -n "$failed" ]; then
        echo "pulse-test-server: pactl $failed failed" >&2
        stop_processes "$dir"
        return 1
    fi
    # WirePlumber takes the new default over a moment later.
    for _ in $([ -n "$again" ] || seq 1 100); do
        [ "$(env $env pactl get-default-sink 2>/dev/null)" = speakers ] && break
        sleep 0.05
    done
    for kv in $env; do echo "export $kv"; done | tee "$dir/env"
}

start_pipewire_native() {
    local dir=$1 owner=${2:-} again=
    if [ -f "$dir/pids" ]; then
        # Again in the same folder: the session manager's saved state (the
        # chosen defaults) comes back as a restarted desktop's does.
        again=1
        stop_processes "$dir"
        rm -rf "$dir/run" "$dir/bus" "$dir/sine.fifo" "$dir/pids" "$dir/pid"
    fi
    mkdir -p "$dir/run" "$dir/home/config/pipewire/pipewire.conf.d"
    chmod 700 "$dir/run"
    dir=$(cd "$dir" && pwd)
    local env="PIPEWIRE_RUNTIME_DIR=$dir/run PIPEWIRE_REMOTE=pipewire-0"
    local daemon_env="XDG_RUNTIME_DIR=$dir/run HOME=$dir/home XDG_CONFIG_HOME=$dir/home/config XDG_STATE_HOME=$dir/home/state XDG_DATA_HOME=$dir/home/data DISPLAY= DBUS_SESSION_BUS_ADDRESS=unix:path=$dir/bus PULSE_SERVER=unix:/nonexistent/no-pulse-here"
    # The devices, as the daemon's own objects: a null sink "Speakers" (the
    # graph's driver runs it in real time), a virtual source "Null Input",
    # and "Sine", a mono pipe source that sox feeds a 440 Hz tone at half of
    # full scale. Made at startup, they are there for the first client.
    mkfifo "$dir/sine.fifo"
    cat >"$dir/home/config/pipewire/pipewire.conf.d/kesto-test.conf" <<CONF
context.objects = [
    { factory = adapter
      args = { factory.name = support.null-audio-sink node.name = speakers node.description = Speakers
               media.class = Audio/Sink audio.rate = 48000 audio.position = [ FL FR ]
               monitor.channel-volumes = true object.linger = true } }
    { factory = adapter
      args = { factory.name = support.null-audio-sink node.name = silence node.description = "Null Input"
               media.class = Audio/Source/Virtual audio.rate = 48000 audio.position = [ FL FR ]
               object.linger = true } }
]
context.modules = [
    { name = libpipewire-module-pipe-tunnel
      args = { tunnel.mode = source pipe.filename = "$dir/sine.fifo"
               audio.format = S16LE audio.rate = 48000 audio.channels = 1 audio.position = [ MONO ]
               stream.props = { node.name = sine node.description = Sine } } }
]
CONF
    : >"$dir/pids"
    dbus-daemon --session --fork --nopidfile --address="unix:path=$dir/bus" --print-pid=1 >"$dir/bus.pid" 2>"$dir/dbus.log" || {
        echo "pulse-test-server: no session bus (see $dir/dbus.log)" >&2
        return 1
    }
    cat "$dir/bus.pid" >>"$dir/pids"
    [ -z "$owner" ] || watch_owner "$dir" "$owner"
    # The tone for a day: the pipe source reads it at the graph's pace and
    # the generator waits while the fifo is full.
    sox -q -n -r 48000 -c 1 -b 16 -e signed-integer -t raw - synth 86400 sine 440 vol 0.5 \
        >"$dir/sine.fifo" 2>/dev/null </dev/null &
    echo $! >>"$dir/pids"
    local prog
    for prog in pipewire wireplumber; do
        env $daemon_env $env "$prog" </dev/null >"$dir/$prog.log" 2>&1 &
        echo $! >>"$dir/pids"
        # pipewire is the server the clients see: Kill ends it.
        [ "$prog" != pipewire ] || { echo $! >"$dir/pid"; sleep 0.1; }
    done
    # Up once WirePlumber has chosen a default output.
    local up=
    for _ in $(seq 1 200); do
        if env $env pw-metadata 0 default.audio.sink 2>/dev/null | grep -q '"name"'; then up=1; break; fi
        sleep 0.05
    done
    if [ -z "$up" ]; then
        echo "pulse-test-server: PipeWire did not start (see $dir/*.log)" >&2
        stop_processes "$dir"
        return 1
    fi
    # The defaults the other daemons have, set as the session's tools set
    # them (WirePlumber chooses "Sine" by its priority otherwise); a restart
    # keeps what the session saved.
    if [ -z "$again" ]; then
        env $env pw-metadata 0 default.configured.audio.sink '{ "name": "speakers" }' Spa:String:JSON >/dev/null
        env $env pw-metadata 0 default.configured.audio.source '{ "name": "silence" }' Spa:String:JSON >/dev/null
        for _ in $(seq 1 100); do
            env $env pw-metadata 0 default.audio.source 2>/dev/null | grep -q '"silence"' && break
            sleep 0.05
        done
    fi
    local line failed=
    while IFS= read -r line; do
        [ -n "$line" ] || continue
        set -f
        eval "env $env pw-cli $line" >/dev/null || failed="$line"
        set +f
    done <<CONF
${KESTO_PULSE_EXTRA:-}
CONF
    if [ -n "$failed" ]; then
        echo "pulse-test-server: pw-cli $failed failed" >&2
        stop_processes "$dir"
        return 1
    fi
    for kv in $env; do echo "export $kv"; done | tee "$dir/env"
}

# A process that has ended but is not reaped yet (its parent, the shell
# that started it, is gone) counts as ended.
alive() {
    local state
    state=$(awk '{print $3}' "/proc/$1/stat" 2>/dev/null) || return 1
    [ -n "$state" ] && [ "$state" != Z ]
}

stop_processes() {
    local dir=$1 pid
    # Their state is thrown away with the folder: no need for a clean exit.
    for pid in $(cat "$dir/pid" "$dir/pids" 2>/dev/null); do kill -9 "$pid" 2>/dev/null || true; done
    for pid in $(cat "$dir/pid" "$dir/pids" 2>/dev/null); do
        for _ in $(seq 1 100); do alive "$pid" || break; sleep 0.02; done
    done
}

stop() {
    local dir=$1
    stop_processes "$dir"
    rm -rf "$dir"
}

case "${1:-}" in
start) shift; start "$@" ;;
start-pipewire) shift; start_pipewire "$@" ;;
start-pipewire-native) shift; start_pipewire_native "$@" ;;
stop) shift; stop "$@" ;;
run)
    shift
    dir=$(mktemp -d /tmp/kesto-pulse.XXXXXX)
    trap 'stop "$dir"' EXIT INT TERM
    eval "$(start "$dir")"
    "$@"
    ;;
*) echo "usage: $0 start|start-pipewire|start-pipewire-native DIR [OWNER_PID] | stop DIR | run COMMAND..." >&2; exit 2 ;;
esac
