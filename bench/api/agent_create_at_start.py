#!/usr/bin/env python3
"""POST /api/agents right after a first start (the packaged agents just installed, their routing
vectors being made) with a Mistral key set and the embeddings service out of reach, beside the
same start without a key, in one run, interleaved. The agent comes with its description and
routing keywords, so that the create itself asks the model nothing.

    bench/api/agent_create_at_start.py build/<preset>/launcher/orbelo [starts, default 5]
"""
import http.client
import json
import os
import shutil
import statistics
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import _orbelo  # noqa: E402

TARGET_MS = 50.0


def create_after_start(exe, extra_env):
    root = tempfile.mkdtemp(prefix="orbelo-bench-create-")
    proc = None
    try:
        data = os.path.join(root, "data")
        os.makedirs(data)
        proc, port, token = _orbelo.start(exe, root, data, extra_env)
        c = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
        body = json.dumps({"name": "Agent de mesure", "system_prompt": "Réponds en une phrase.",
                           "description": "Mesure", "hotkey": "",
                           # Given, so that no model call for them is due: what is measured is
                           # the routing vector's part of the create.
                           "routing_keywords": ["mesurer", "phrase"]})
        start = time.perf_counter()
        c.request("POST", "/api/agents", body, {"X-Orbelo-Token": token, "Content-Type": "application/json"})
        r = c.getresponse()
        r.read()
        elapsed = (time.perf_counter() - start) * 1000.0
        if r.status not in (200, 201):
            raise SystemExit(f"POST /api/agents: status {r.status}")
        start = time.perf_counter()
        c.request("GET", "/api/agents", headers={"X-Orbelo-Token": token})
        r = c.getresponse()
        r.read()
        listed = (time.perf_counter() - start) * 1000.0
        c.close()
        return elapsed, listed
    finally:
        _orbelo.stop(proc)
        shutil.rmtree(root, ignore_errors=True)


def main():
    if len(sys.argv) < 2:
        raise SystemExit(__doc__)
    exe = os.path.abspath(sys.argv[1])
    starts = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    # Port 9 on loopback: nothing listens, every embeddings request fails to connect.
    down = {"MISTRAL_API_KEY": "cle-de-mesure", "ORBELO_MISTRAL_BASE_URL": "http://127.0.0.1:9"}
    with_key, without = [], []
    for _ in range(starts):
        with_key.append(create_after_start(exe, down))
        without.append(create_after_start(exe, {}))
    k = statistics.median(x[0] for x in with_key)
    n = statistics.median(x[0] for x in without)
    kl = statistics.median(x[1] for x in with_key)
    nl = statistics.median(x[1] for x in without)
    print(f"POST /api/agents at start, median of {starts} starts: key set, service down {k:7.2f} ms; "
          f"no key {n:7.2f} ms; ratio {k / n:.2f}; within the {TARGET_MS:.0f} ms target: {k <= TARGET_MS}")
    print(f"GET /api/agents right after: service down {kl:7.2f} ms; no key {nl:7.2f} ms; ratio {kl / nl:.2f}")


if __name__ == "__main__":
    main()
