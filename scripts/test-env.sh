#!/usr/bin/env bash
# Runs a command on a virtual desktop: an X server (Xvfb), a D-Bus session and a PulseAudio
# server whose default source is the monitor of a null sink, all stopped at the end. The
# desktop is started by orbelo_test_desktop of a build tree (tests/support/desktop_session.hpp).
# Desktop tests start a desktop of their own for each case; this one serves the tests that
# still count on a shared one.
set -uo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"

runner="${ORBELO_TEST_DESKTOP_RUNNER:-}"
if [[ -z "$runner" ]]; then
    for candidate in "$root/build/${PRESET:-default}/tests/orbelo_test_desktop" "$root"/build/*/tests/orbelo_test_desktop; do
        if [[ -x "$candidate" ]]; then
            runner="$candidate"
            break
        fi
    done
fi
if [[ -z "$runner" ]]; then
    echo "test-env: orbelo_test_desktop not built yet (make build): no shared desktop" >&2
    exec "$@"
fi
exec "$runner" "$@"
