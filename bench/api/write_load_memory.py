#!/usr/bin/env python3
"""Resident memory under write load: 50 clients writing to the memory graph (entities and
observations) for a while against the real program (headless, fresh data directory), then idle,
beside the same program left idle for the same time, in one run.

    bench/api/write_load_memory.py build/<preset>/launcher/orbelo [seconds, default 30] [clients, default 50]
"""
import http.client
import json
import os
import shutil
import sys
import tempfile
import threading
import time
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import _orbelo  # noqa: E402

SETTLE_S = 3.0


def writer(port, token, k, until, counts, errors):
    headers = {"X-Orbelo-Token": token, "Content-Type": "application/json"}
    try:
        c = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
        i = 0
        while time.monotonic() < until:
            name = f"client{k}-entité{i % 50}"
            if i < 50:
                body = {"name": name, "entityType": "personne", "observations": ["aime la mesure " * 8]}
                c.request("POST", "/api/memory", json.dumps(body), headers)
            else:
                body = {"observation": f"observation {i} " + "détail " * 16}
                c.request("POST", f"/api/memory/{urllib.parse.quote(name)}/observations", json.dumps(body), headers)
            r = c.getresponse()
            r.read()
            if r.status not in (200, 201):
                raise RuntimeError(f"status {r.status}")
            i += 1
        counts[k] = i
        c.close()
    except Exception as e:  # noqa: BLE001
        errors.append(e)


def main():
    if len(sys.argv) < 2:
        raise SystemExit(__doc__)
    exe = os.path.abspath(sys.argv[1])
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 30.0
    clients = int(sys.argv[3]) if len(sys.argv) > 3 else 50
    root = tempfile.mkdtemp(prefix="orbelo-bench-write-")
    loaded = idle = None
    try:
        dirs = []
        for name in ("loaded", "idle"):
            d = os.path.join(root, name)
            os.makedirs(os.path.join(d, "data"))
            dirs.append(d)
        loaded, port, token = _orbelo.start(exe, dirs[0], os.path.join(dirs[0], "data"))
        idle, _, _ = _orbelo.start(exe, dirs[1], os.path.join(dirs[1], "data"))
        time.sleep(SETTLE_S)
        start_loaded, start_idle = _orbelo.rss_mb(loaded.pid), _orbelo.rss_mb(idle.pid)
        until = time.monotonic() + seconds
        counts, errors = [0] * clients, []
        ts = [threading.Thread(target=writer, args=(port, token, k, until, counts, errors)) for k in range(clients)]
        peak = 0.0
        for t in ts:
            t.start()
        while any(t.is_alive() for t in ts):
            peak = max(peak, _orbelo.rss_mb(loaded.pid))
            time.sleep(0.5)
        for t in ts:
            t.join()
        if errors:
            raise SystemExit(f"a writer failed: {errors[0]}")
        time.sleep(SETTLE_S)
        after, idle_after = _orbelo.rss_mb(loaded.pid), _orbelo.rss_mb(idle.pid)
        graph = os.path.getsize(os.path.join(dirs[0], "data", "memory.jsonl")) / 1e6
        print(f"{clients} writing clients for {seconds:.0f} s: {sum(counts)} writes, memory.jsonl {graph:.1f} MB")
        print(f"loaded program: {start_loaded:6.1f} MB at start, peak {peak:6.1f} MB, "
              f"{after:6.1f} MB {SETTLE_S:.0f} s after the load, {_orbelo.threads(loaded.pid)} threads")
        print(f"idle program:   {start_idle:6.1f} MB at start, {idle_after:6.1f} MB at the same moment")
        print(f"after load / idle: {after / idle_after:.2f}   (after - idle: {after - idle_after:+.1f} MB)")
    finally:
        _orbelo.stop(loaded)
        _orbelo.stop(idle)
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
