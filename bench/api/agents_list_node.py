#!/usr/bin/env python3
"""GET /api/agents at several store sizes against the real program (headless, fresh data
directory) beside a Node server answering the same list with JSON.stringify on every request,
in one run, interleaved rounds on one keep-alive connection each; then the resident memory of
both after 8 parallel clients, measured once the load is over.

    bench/api/agents_list_node.py build/<preset>/launcher/orbelo [sizes, e.g. 200,1000,10000] [requests]
"""
import http.client
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import _orbelo  # noqa: E402

SIZES = [200, 1000, 10000]
ROUNDS = 10
PARALLEL = 8
SETTLE_S = 2.0

NODE_SERVER = r"""
const http = require('http');
const list = JSON.parse(require('fs').readFileSync(process.argv[1], 'utf8'));
const server = http.createServer((req, res) => {
  const body = JSON.stringify(list) + '\n';
  res.writeHead(200, {'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(body)});
  res.end(body);
});
server.keepAliveTimeout = 60000;
server.on('connection', (socket) => socket.setNoDelay(true));
server.listen(Number(process.argv[2]), '127.0.0.1');
"""


def agents_yaml(n):
    lines = ["agents:"]
    for i in range(n):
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


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def get(conn, headers):
    start = time.perf_counter()
    conn.request("GET", "/api/agents", headers=headers)
    reply = conn.getresponse()
    body = reply.read()
    if reply.status != 200:
        raise SystemExit(f"status {reply.status}")
    return (time.perf_counter() - start) * 1000.0, body


def parallel_load(port, headers, requests_each):
    errors = []

    def client():
        try:
            c = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
            for _ in range(requests_each):
                get(c, headers)
            c.close()
        except Exception as e:  # noqa: BLE001
            errors.append(e)

    ts = [threading.Thread(target=client) for _ in range(PARALLEL)]
    for t in ts:
        t.start()
    for t in ts:
        t.join()
    if errors:
        raise SystemExit(f"parallel load failed: {errors[0]}")


def wait_port(port):
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.05)
    raise SystemExit("the reference did not start")


def one_size(exe, n, requests):
    root = tempfile.mkdtemp(prefix="orbelo-bench-list-")
    proc = node = None
    try:
        data = os.path.join(root, "data")
        os.makedirs(data)
        store = os.path.join(data, "agents.yaml")
        with open(store, "w", encoding="utf-8") as f:
            f.write(agents_yaml(n))
        proc, port, token = _orbelo.start(exe, root, data)
        ours_h = {"X-Orbelo-Token": token}
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
        _, body = get(conn, ours_h)
        body_file = os.path.join(root, "body.json")
        with open(body_file, "wb") as f:
            f.write(body)
        ref_port = free_port()
        node = subprocess.Popen(["node", "-e", NODE_SERVER, body_file, str(ref_port)],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_port(ref_port)
        rconn = http.client.HTTPConnection("127.0.0.1", ref_port, timeout=60)
        for _ in range(3):
            get(conn, ours_h)
            get(rconn, {})
        ours, theirs = [], []
        per_round = max(1, requests // ROUNDS)
        for _ in range(ROUNDS):
            ours += [get(conn, ours_h)[0] for _ in range(per_round)]
            theirs += [get(rconn, {})[0] for _ in range(per_round)]
        conn.close()
        rconn.close()
        m, rm = statistics.median(ours), statistics.median(theirs)

        idle_rss = _orbelo.rss_mb(proc.pid)
        parallel_load(port, ours_h, per_round * 2)
        parallel_load(ref_port, {}, per_round * 2)
        time.sleep(SETTLE_S)  # the load is over: what each keeps
        after, node_after = _orbelo.rss_mb(proc.pid), _orbelo.rss_mb(node.pid)
        store_mb = os.path.getsize(store) / 1e6
        bound = 1.5 * store_mb + 30.0
        print(f"{n:6d} agents ({len(body) / 1e6:6.2f} MB listed): orbelo median {m:8.3f} ms, "
              f"Node {rm:8.3f} ms, orbelo / Node {m / rm:.2f}")
        print(f"        resident after {PARALLEL} parallel clients: orbelo {after:6.1f} MB "
              f"(idle before {idle_rss:6.1f} MB), Node {node_after:6.1f} MB; store {store_mb:5.1f} MB, "
              f"bound 1.5 x store + 30 MB = {bound:5.1f} MB, orbelo / bound {after / bound:.2f}")
    finally:
        _orbelo.stop(proc)
        _orbelo.stop(node)
        shutil.rmtree(root, ignore_errors=True)


def main():
    if len(sys.argv) < 2:
        raise SystemExit(__doc__)
    exe = os.path.abspath(sys.argv[1])
    sizes = [int(x) for x in sys.argv[2].split(",")] if len(sys.argv) > 2 else SIZES
    requests = int(sys.argv[3]) if len(sys.argv) > 3 else 100
    for n in sizes:
        one_size(exe, n, requests)


if __name__ == "__main__":
    main()
