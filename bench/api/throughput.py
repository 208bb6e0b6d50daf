#!/usr/bin/env python3
"""Throughput of the guarded API beside two references, in one run: wrk with 100 connections
on GET /api/auth/status against the real program (headless, local mode, fresh data directory),
a minimal CivetWeb server answering the same JSON with the same worker count, and a minimal
Node.js server answering it too; with each server's processor time per request.

    bench/api/throughput.py build/<preset>/launcher/orbelo build/<preset>/bench/api/bench_minimal_civetweb [seconds] [path]

A guarded path (e.g. /api/status) is asked with the program's token; the reference answers the
body the program gave for it.
"""
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

CONNECTIONS = 100
WRK_THREADS = 4
START_BOUND_S = 30.0
HERE = os.path.dirname(os.path.abspath(__file__))

NODE_SERVER = r"""
const http = require('http');
const body = process.argv[2] ? require('fs').readFileSync(process.argv[2])
                             : JSON.stringify({configured: false, authenticated: false, mode: 'local'}) + '\n';
const server = http.createServer((req, res) => {
  res.writeHead(200, {'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(body)});
  res.end(body);
});
server.listen(+process.argv[1], '127.0.0.1', () => console.log('ready'));
"""


def server_threads():
    text = open(os.path.join(HERE, "..", "..", "src", "api", "server.hpp")).read()
    return int(re.search(r"SERVER_THREADS = (\d+);", text).group(1))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


PATH = "/api/auth/status"
TOKEN = None


def request(port):
    head = f"GET {PATH} HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n"
    if TOKEN:
        head += f"X-Orbelo-Token: {TOKEN}\r\n"
    return (head + "\r\n").encode()


def fetch(port):
    with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
        s.sendall(request(port))
        data = b""
        while chunk := s.recv(65536):
            data += chunk
    return data.split(b"\r\n\r\n", 1)[1] if b"\r\n\r\n" in data else b""


def answers(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.5) as s:
            s.sendall(request(port))
            return s.recv(16).startswith(b"HTTP/1.1 200")
    except OSError:
        return False


def wait_answer(port, proc):
    start = time.monotonic()
    while time.monotonic() - start < START_BOUND_S:
        if proc.poll() is not None:
            raise RuntimeError("server exited")
        if answers(port):
            return
        time.sleep(0.01)
    raise RuntimeError("no answer")


def cpu_seconds(pid):
    """User plus system time of a process and its threads so far."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def wrk(port, seconds, pid=None):
    cpu_before = cpu_seconds(pid) if pid else 0.0
    header = ["-H", f"X-Orbelo-Token: {TOKEN}"] if TOKEN else []
    out = subprocess.run(["wrk", f"-t{WRK_THREADS}", f"-c{CONNECTIONS}", f"-d{seconds}s", *header,
                          f"http://127.0.0.1:{port}{PATH}"],
                         capture_output=True, text=True, check=True).stdout
    rate = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    errors = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    total = re.search(r"(\d+) requests in", out)
    cpu_us = None
    if pid and total and int(total.group(1)):
        cpu_us = (cpu_seconds(pid) - cpu_before) * 1e6 / int(total.group(1))
    return rate, int(errors.group(1)) if errors else 0, cpu_us


def stop(proc):
    proc.send_signal(signal.SIGTERM)
    try:
        proc.wait(timeout=30)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def measure_program(exe, seconds):
    root = tempfile.mkdtemp(prefix="orbelo-bench-")
    data = os.path.join(root, "data")
    env = {"PATH": os.environ.get("PATH", ""), "HOME": root, "ORBELO_DATA_DIR": data,
           "ORBELO_HEADLESS": "1", "SUPABASE_URL": "", "SUPABASE_ANON_KEY": ""}
    proc = subprocess.Popen([exe], env=env, cwd=root, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        port_file = os.path.join(data, ".orbelo_port")
        start = time.monotonic()
        while not (os.path.exists(port_file) and open(port_file).read().strip()):
            if time.monotonic() - start > START_BOUND_S or proc.poll() is not None:
                raise RuntimeError("the program did not start")
            time.sleep(0.01)
        port = int(open(port_file).read().strip())
        global TOKEN
        if PATH != "/api/auth/status":
            token_file = os.path.join(data, ".orbelo_csrf")
            while not (os.path.exists(token_file) and open(token_file).read().strip()):
                if time.monotonic() - start > START_BOUND_S:
                    raise RuntimeError("no token file")
                time.sleep(0.01)
            TOKEN = open(token_file).read().strip()
        wait_answer(port, proc)
        body = fetch(port)
        rate, errors, cpu_us = wrk(port, seconds, proc.pid)
        TOKEN = None
        return rate, errors, body, cpu_us
    finally:
        stop(proc)
        shutil.rmtree(root, ignore_errors=True)


def measure_reference(cmd, port, seconds):
    proc = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        wait_answer(port, proc)
        rate, _, cpu_us = wrk(port, seconds, proc.pid)
        return rate, cpu_us
    finally:
        stop(proc)


def main():
    exe = os.path.abspath(sys.argv[1])
    minimal = os.path.abspath(sys.argv[2])
    seconds = int(sys.argv[3]) if len(sys.argv) > 3 else 10
    global PATH
    if len(sys.argv) > 4:
        PATH = sys.argv[4]
    threads = server_threads()
    ours, ours_errors, body, ours_cpu = measure_program(exe, seconds)
    port = free_port()
    cmd = [minimal, str(port), str(threads)]
    body_args = []
    if PATH != "/api/auth/status":
        body_file = tempfile.NamedTemporaryFile(delete=False)
        body_file.write(body)
        body_file.close()
        cmd += [PATH, body_file.name]
        body_args = [body_file.name]
    civet, civet_cpu = measure_reference(cmd, port, seconds)
    node = node_cpu = None
    if shutil.which("node"):
        port = free_port()
        node, node_cpu = measure_reference(["node", "-e", NODE_SERVER, str(port), *body_args], port, seconds)
    print(f"wrk -c{CONNECTIONS} -t{WRK_THREADS} -d{seconds}s GET {PATH} ({len(body)} bytes) "
          f"(server workers: {threads})")
    def cpu(us):
        return f"{us:7.1f} µs CPU/request" if us is not None else ""
    print(f"orbelo:           {ours:10.0f} req/s  {cpu(ours_cpu)}  (non-2xx: {ours_errors})")
    print(f"minimal CivetWeb: {civet:10.0f} req/s  {cpu(civet_cpu)}  ratio {ours / civet:.2f}")
    if node:
        print(f"minimal Node.js:  {node:10.0f} req/s  {cpu(node_cpu)}  ratio {ours / node:.2f}")


if __name__ == "__main__":
    main()
