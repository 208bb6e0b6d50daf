#!/usr/bin/env bash
# Runs a command inside the virtual desktop the tests use: an X server (Xvfb), a D-Bus
# session and a PulseAudio server whose default source is the monitor of a null sink.
# Services already present (DISPLAY set and answering) are reused; the ones started here are
# stopped at the end.
set -uo pipefail

started=()
cleanup() {
    for pid in "${started[@]}"; do kill "$pid" 2>/dev/null; done
    [[ -n "${ORBELO_TEST_PULSE:-}" ]] && pulseaudio --kill 2>/dev/null
    [[ -n "${ORBELO_TEST_RUNTIME:-}" ]] && rm -rf "$ORBELO_TEST_RUNTIME"
}
trap cleanup EXIT

if ! { [[ -n "${DISPLAY:-}" ]] && xdpyinfo >/dev/null 2>&1; }; then
    if command -v Xvfb >/dev/null; then
        for n in $(seq 90 120); do
            [[ -e /tmp/.X11-unix/X$n || -e /tmp/.X$n-lock ]] && continue
            # -noreset: the server would otherwise reset each time its last client leaves, and a
            # test connecting during the reset would find no display.
            Xvfb ":$n" -screen 0 1280x800x24 -nolisten tcp -noreset +extension RECORD +extension XTEST >/dev/null 2>&1 &
            started+=($!)
            export DISPLAY=":$n"
            for _ in $(seq 1 50); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.1; done
            break
        done
    fi
fi

if [[ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ]] && command -v dbus-daemon >/dev/null; then
    eval "$(dbus-launch --sh-syntax 2>/dev/null)" && started+=("${DBUS_SESSION_BUS_PID:-}")
fi

if command -v pulseaudio >/dev/null && ! pactl info >/dev/null 2>&1; then
    export ORBELO_TEST_RUNTIME=$(mktemp -d /tmp/orbelo-xdg-XXXXXX)
    export XDG_RUNTIME_DIR=$ORBELO_TEST_RUNTIME
    chmod 700 "$XDG_RUNTIME_DIR"
    if pulseaudio --start --exit-idle-time=-1 --disallow-exit -n \
        --load="module-native-protocol-unix" \
        --load="module-null-sink sink_name=orbelo_null" \
        --load="module-always-sink" >/dev/null 2>&1; then
        export ORBELO_TEST_PULSE=1
        pactl set-default-sink orbelo_null >/dev/null 2>&1
        pactl set-default-source orbelo_null.monitor >/dev/null 2>&1
    fi
fi

"$@"
