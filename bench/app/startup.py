#!/usr/bin/env python3
"""Start-up of the application, headless, in local mode, on a fresh data directory each run:
time from exec to the first answer of GET /api/auth/status and to "En attente de raccourcis..."
(hotkeys listening; run under a display, e.g. Xvfb, for a real hook), resident memory once the
server answers and after a short settle; beside it, in the same run, the time from exec to the
first answer of a minimal Node.js server.

    bench/app/startup.py build/<preset>/launcher/orbelo [runs]
"""
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

SETTLE_S = 1.0
START_BOUND_S = 30.0
HOTKEYS_LINE = "En attente de raccourcis..."

NODE_SERVER = r"""
const http = require('http');
const body = JSON.stringify({configured: false, authenticated: false, mode: 'local'}) + '\n';
http.createServer((req, res) => {
  res.writeHead(200, {'Content-Type': 'application/json'});
  res.end(body);
}).listen(+process.argv[1], '127.0.0.1');
"""


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def answers(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.5) as s:
            s.sendall(b"GET /api/auth/status HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n")
            return s.recv(16).startswith(b"HTTP/1.1 200")
    except OSError:
        return False


def one_run(exe):
    root = tempfile.mkdtemp(prefix="orbelo-bench-")
    data = os.path.join(root, "data")
    env = {"PATH": os.environ.get("PATH", ""), "HOME": root, "ORBELO_DATA_DIR": data,
           "ORBELO_HEADLESS": "1", "SUPABASE_URL": "", "SUPABASE_ANON_KEY": ""}
    if os.environ.get("DISPLAY"):
        env["DISPLAY"] = os.environ["DISPLAY"]
    start = time.monotonic()
    proc = subprocess.Popen([exe], env=env, cwd=root, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    hotkeys = []

    def read_lines():
        for line in proc.stdout:
            if HOTKEYS_LINE.encode() in line and not hotkeys:
                hotkeys.append(time.monotonic() - start)

    reader = threading.Thread(target=read_lines, daemon=True)
    reader.start()
    try:
        port_file = os.path.join(data, ".orbelo_port")
        while time.monotonic() - start < START_BOUND_S:
            if os.path.exists(port_file):
                text = open(port_file).read().strip()
                if text and answers(int(text)):
                    ready = time.monotonic() - start
                    rss_ready = rss_kib(proc.pid)
                    time.sleep(SETTLE_S)
                    return ready, rss_ready, rss_kib(proc.pid), (hotkeys[0] if hotkeys else None)
            time.sleep(0.001)
        raise RuntimeError("no answer")
    finally:
        proc.send_signal(signal.SIGTERM)
        proc.wait(timeout=30)
        reader.join(timeout=5)
        shutil.rmtree(root, ignore_errors=True)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def node_run():
    port = free_port()
    start = time.monotonic()
    proc = subprocess.Popen(["node", "-e", NODE_SERVER, str(port)],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        while time.monotonic() - start < START_BOUND_S:
            if answers(port):
                return time.monotonic() - start
            time.sleep(0.001)
        raise RuntimeError("no answer from node")
    finally:
        proc.kill()
        proc.wait()


def main():
    exe = os.path.abspath(sys.argv[1])
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 10
    results = []
    node = []
    for _ in range(runs):  # interleaved, so both see the same machine
        results.append(one_run(exe))
        if shutil.which("node"):
            node.append(node_run() * 1000)
    ready = [r[0] * 1000 for r in results]
    rss0 = [r[1] / 1024 for r in results]
    rss1 = [r[2] / 1024 for r in results]
    hotkeys = [r[3] * 1000 for r in results if r[3] is not None]
    print(f"runs: {runs}")
    print(f"exec -> first /api/auth/status answer: median {statistics.median(ready):.1f} ms, "
          f"min {min(ready):.1f} ms, max {max(ready):.1f} ms")
    if hotkeys:
        print(f"exec -> \"{HOTKEYS_LINE}\": median {statistics.median(hotkeys):.1f} ms, "
              f"max {max(hotkeys):.1f} ms")
    if node:
        print(f"Node.js reference, exec -> first answer: median {statistics.median(node):.1f} ms "
              f"(ratio ours/node {statistics.median(ready) / statistics.median(node):.2f})")
        # Each start beside the Node.js start that followed it, on the same machine moment.
        pairs = [ours / ref for ours, ref in zip(ready, node)]
        print(f"ratio ours/node per pair: median {statistics.median(pairs):.2f}, "
              f"min {min(pairs):.2f}, max {max(pairs):.2f} "
              f"({' '.join(f'{r:.2f}' for r in pairs)})")
    print(f"resident memory when ready: median {statistics.median(rss0):.1f} MiB")
    print(f"resident memory after {SETTLE_S:.0f} s: median {statistics.median(rss1):.1f} MiB, "
          f"max {max(rss1):.1f} MiB")


if __name__ == "__main__":
    main()
