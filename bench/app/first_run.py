#!/usr/bin/env python3
"""Cost of the first-run library install: time from exec until the agent keys are listed
("Agents:" on standard output), on a fresh data directory (the packaged library is installed)
and on one already installed (the start-up chain only), headless, local mode.

    bench/app/first_run.py build/<preset>/launcher/orbelo [runs]
"""
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

BOUND_S = 30.0


def time_to_agents(exe, data, root):
    env = {"PATH": os.environ.get("PATH", ""), "HOME": root, "ORBELO_DATA_DIR": data,
           "ORBELO_HEADLESS": "1", "SUPABASE_URL": "", "SUPABASE_ANON_KEY": ""}
    start = time.monotonic()
    proc = subprocess.Popen([exe], env=env, cwd=root, stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, text=True, bufsize=1)
    try:
        for line in proc.stdout:
            if line.strip() == "Agents:":
                return time.monotonic() - start
            if time.monotonic() - start > BOUND_S:
                break
        raise RuntimeError("no agent listing")
    finally:
        proc.send_signal(signal.SIGTERM)
        proc.stdout.close()
        proc.wait(timeout=30)


def main():
    exe = os.path.abspath(sys.argv[1])
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    fresh, installed = [], []
    for _ in range(runs):
        root = tempfile.mkdtemp(prefix="orbelo-first-run-")
        try:
            data = os.path.join(root, "data")
            fresh.append(time_to_agents(exe, data, root))
            installed.append(time_to_agents(exe, data, root))
        finally:
            shutil.rmtree(root, ignore_errors=True)
    f, i = statistics.median(fresh) * 1000, statistics.median(installed) * 1000
    print(f"runs: {runs}")
    print(f"exec -> agent keys listed, fresh data directory: median {f:.1f} ms")
    print(f"exec -> agent keys listed, library already installed: median {i:.1f} ms")
    print(f"first-run install adds: {f - i:+.1f} ms (ratio {f / i:.3f})")


if __name__ == "__main__":
    main()
