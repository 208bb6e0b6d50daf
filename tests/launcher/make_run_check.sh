#!/usr/bin/env bash
# The README's first command on this tree: `make run` starts the program headless, it reaches
# "Admin UI", and a SIGTERM to it ends the program and make with code 0. The tree is the one
# this test run was built from: `build` (the dependency script, the configure step and the
# build) counts as done (make -o build), so the test phase never reconfigures it.
# Usage: make_run_check.sh <project tree> <preset>
set -uo pipefail

source_dir=$1
preset=$2
START_BOUND_S=${MAKE_RUN_START_BOUND_S:-120}
STOP_BOUND_S=${MAKE_RUN_STOP_BOUND_S:-30}

work=$(mktemp -d /tmp/orbelo-make-run-XXXXXX)
make_pid=
cleanup() {
    [[ -n "$make_pid" ]] && kill -KILL -- "-$make_pid" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT

fail() {
    echo "FAIL: $*"
    echo "---- output of make run ----"
    cat "$work/out"
    exit 1
}

# Alive and not yet reaped: a zombie still answers kill -0.
running() { [[ -d /proc/$1 ]] && ! grep -q '^State:[[:space:]]*Z' "/proc/$1/status" 2>/dev/null; }

# Wait until $1 succeeds or $2 seconds have passed.
wait_for() {
    local deadline=$((SECONDS + $2))
    until eval "$1"; do
        ((SECONDS >= deadline)) && return 1
        sleep 0.1
    done
}

# A make started by CTest under `make test` must not join the outer make's job server.
unset MAKEFLAGS MFLAGS MAKELEVEL
export ORBELO_HEADLESS=1 ORBELO_DATA_DIR="$work/data" HOME="$work/home" SUPABASE_URL= SUPABASE_ANON_KEY=
mkdir -p "$HOME"

# A process group of its own, so that the clean-up can end whatever is left.
setsid make --no-print-directory -C "$source_dir" -o build run PRESET="$preset" >"$work/out" 2>&1 &
make_pid=$!

wait_for 'grep -q "Admin UI" "$work/out" || ! running $make_pid' "$START_BOUND_S"
grep -q "Admin UI" "$work/out" || fail "no \"Admin UI\" line"
wait_for '[[ -s "$ORBELO_DATA_DIR/.tarnwick.pid" ]]' "$STOP_BOUND_S" || fail "no PID file"
app_pid=$(cat "$ORBELO_DATA_DIR/.tarnwick.pid")

kill -TERM "$app_pid" || fail "no process $app_pid"
wait_for '! running $make_pid' "$STOP_BOUND_S" || fail "still running ${STOP_BOUND_S}s after SIGTERM"
wait "$make_pid"
rc=$?
make_pid=
((rc == 0)) || fail "make run ended with code $rc"
grep -q "Signal 15 reçu — arrêt propre" "$work/out" || fail "no clean stop line"
echo "make run: started, reached Admin UI, stopped on SIGTERM with code 0"
