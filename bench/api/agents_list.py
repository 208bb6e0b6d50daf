#!/usr/bin/env python3
"""GET /api/agents with 200 agents: median and p99 over 1,000 requests on one keep-alive
connection against the real program (headless, local mode, fresh data directory), beside the
2 ms target and a minimal CivetWeb server answering the same body on the same kind of
connection, in one run.

    bench/api/agents_list.py build/<preset>/launcher/orbelo build/<preset>/bench/api/bench_minimal_civetweb [requests]
"""
import http.client
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

AGENTS = 200
REQUESTS = 1000
WARMUP = 20
TARGET_MEDIAN_MS = 2.0
START_BOUND_S = 30.0


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def agents_yaml():
    lines = ["agents:"]
    for i in range(AGENTS):
        lines += [
            f"  - id: a{i:07d}",
            f"    name: Agent numéro {i}",
            '    hotkey: ""',
            "    enabled: true",
            f"    favorite: {'true' if i % 10 == 0 else 'false'}",
            f"    archived: {'true' if i % 25 == 0 else 'false'}",
            f"    description: Agent de mesure {i} qui résume et reformule",
            "    system_prompt: |-",
            f"      Tu es l'agent {i}. Réponds brièvement et en français.",
            "    mcps: [fetch]",
            "    llm_tier: thinking",
            "    routing_keywords: [mesurer, résumer, reformuler]",
        ]
    return "\n".join(lines) + "\n"


def timings(port, path, headers, count):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    out = []
    body = b""
    try:
        for i in range(WARMUP + count):
            start = time.perf_counter()
            conn.request("GET", path, headers=headers)
            reply = conn.getresponse()
            body = reply.read()
            elapsed = (time.perf_counter() - start) * 1000.0
            if reply.status != 200:
                raise SystemExit(f"{path}: status {reply.status}")
            if reply.getheader("Connection", "").lower() == "close":
                raise SystemExit("the server closed the keep-alive connection")
            if i >= WARMUP:
                out.append(elapsed)
    finally:
        conn.close()
    return out, body


def summary(values):
    values = sorted(values)
    p99 = values[min(len(values) - 1, int(round(0.99 * len(values))) - 1)]
    return statistics.median(values), p99


def main():
    if len(sys.argv) < 3:
        raise SystemExit(__doc__)
    exe, minimal = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    count = int(sys.argv[3]) if len(sys.argv) > 3 else REQUESTS
    root = tempfile.mkdtemp(prefix="orbelo-bench-agents-")
    proc = ref = None
    try:
        data = os.path.join(root, "data")
        os.makedirs(data)
        with open(os.path.join(data, "agents.yaml"), "w", encoding="utf-8") as f:
            f.write(agents_yaml())
        env = {"PATH": os.environ.get("PATH", ""), "HOME": root, "ORBELO_DATA_DIR": data,
               "ORBELO_HEADLESS": "1", "SUPABASE_URL": "", "SUPABASE_ANON_KEY": "",
               "ORBELO_MISTRAL_BASE_URL": "http://127.0.0.1:9", "ORBELO_RELEASE_BASE_URL": "http://127.0.0.1:9"}
        proc = subprocess.Popen([exe], env=env, cwd=root, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + START_BOUND_S
        port = token = None
        while time.monotonic() < deadline and token is None:
            try:
                port = int(open(os.path.join(data, ".orbelo_port")).read())
                c = http.client.HTTPConnection("127.0.0.1", port, timeout=2)
                c.request("GET", "/api/auth/status")
                if c.getresponse().status == 200:
                    token = open(os.path.join(data, ".orbelo_csrf")).read().strip()
                c.close()
            except (OSError, ValueError, http.client.HTTPException):
                time.sleep(0.05)
        if token is None:
            raise SystemExit("the program did not start")

        ours, body = timings(port, "/api/agents", {"X-Orbelo-Token": token}, count)
        listed = body.count(b'"id":')
        body_file = os.path.join(root, "body.json")
        with open(body_file, "wb") as f:
            f.write(body)
        ref_port = free_port()
        ref = subprocess.Popen([minimal, str(ref_port), "4", "/api/agents", body_file],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + START_BOUND_S
        while time.monotonic() < deadline:
            try:
                socket.create_connection(("127.0.0.1", ref_port), timeout=1).close()
                break
            except OSError:
                time.sleep(0.05)
        theirs, _ = timings(ref_port, "/api/agents", {}, count)

        m, p = summary(ours)
        rm, rp = summary(theirs)
        print(f"GET /api/agents, {AGENTS} agents stored ({listed} ids, {len(body)} bytes), "
              f"{count} requests on one keep-alive connection")
        print(f"orbelo:           median {m:7.3f} ms   p99 {p:7.3f} ms   median / 2 ms target {m / TARGET_MEDIAN_MS:.2f}")
        print(f"minimal CivetWeb: median {rm:7.3f} ms   p99 {rp:7.3f} ms   orbelo / reference {m / rm:.2f}")
    finally:
        for p_ in (proc, ref):
            if p_ and p_.poll() is None:
                p_.terminate()
                try:
                    p_.wait(timeout=5)
                except subprocess.TimeoutExpired:
                    p_.kill()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
