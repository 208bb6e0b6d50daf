#!/usr/bin/env python3
"""Throughput of the API beside two references, in one run: the real program (headless, local
mode, fresh data directory), a minimal CivetWeb server answering the same bytes with the same
worker count, and a minimal Node.js server answering them too, all three up together and asked
in turn by wrk (-t2) at 10 and at 100 connections, path after path, round after round (the
order of the servers turns each round); with each server's processor time per request, and the
ratios of every round (min / median / max).

    unshare -n sh -c 'ip link set lo up; SERVER_CPUS=2,3 WRK_CPUS=4,5 bench/api/throughput.py \\
        build/<preset>/launcher/orbelo build/<preset>/bench/api/bench_minimal_civetweb \\
        [seconds, default 10] [rounds, default 5] [path...]'

SERVER_CPUS and WRK_CPUS (taskset lists) put the servers and wrk on processors of their own;
CONNECTIONS lists the loads (default "10,100").

Paths default to /api/auth/status (public) and /api/status (guarded). A guarded path is asked
with the program's token (the references are sent the same header); each reference answers the
body the program gave for that path.
"""
import os
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

CONNECTIONS = [int(c) for c in os.environ.get("CONNECTIONS", "10,100").split(",")]
WRK_THREADS = 2
SERVER_CPUS = os.environ.get("SERVER_CPUS")
WRK_CPUS = os.environ.get("WRK_CPUS")
START_BOUND_S = 30.0
HERE = os.path.dirname(os.path.abspath(__file__))
DEFAULT_PATHS = ["/api/auth/status", "/api/status"]
GOAL_CIVET = 0.9
GOAL_NODE = 3.0

# Answers each path given on the command line (path, body file, ...) with that file's bytes.
NODE_SERVER = r"""
const http = require('http');
const fs = require('fs');
const args = process.argv.slice(1);  // node -e: the arguments follow the executable
const bodies = {};
for (let i = 1; i + 1 < args.length; i += 2) bodies[args[i]] = fs.readFileSync(args[i + 1]);
const server = http.createServer((req, res) => {
  const body = bodies[req.url];
  if (!body) { res.writeHead(404); res.end(); return; }
  res.writeHead(200, {'Content-Type': 'application/json', 'Content-Length': body.length});
  res.end(body);
});
server.listen(+args[0], '127.0.0.1');
"""


def pinned(command, cpus):
    return ["taskset", "-c", cpus, *command] if cpus else command


def server_threads():
    text = open(os.path.join(HERE, "..", "..", "src", "api", "server.hpp")).read()
    return int(re.search(r"SERVER_THREADS = (\d+);", text).group(1))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def request(path, token):
    head = f"GET {path} HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n"
    if token:
        head += f"X-Orbelo-Token: {token}\r\n"
    return (head + "\r\n").encode()


def fetch(port, path, token):
    with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
        s.sendall(request(path, token))
        data = b""
        while chunk := s.recv(65536):
            data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    if not head.startswith(b"HTTP/1.1 200"):
        raise RuntimeError(f"GET {path}: {head[:80]!r}")
    return body


def answers(port, path, token=None):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.5) as s:
            s.sendall(request(path, token))
            return s.recv(16).startswith(b"HTTP/1.1 200")
    except OSError:
        return False


def wait_answer(port, proc, path, token=None):
    start = time.monotonic()
    while time.monotonic() - start < START_BOUND_S:
        if proc.poll() is not None:
            raise RuntimeError("server exited")
        if answers(port, path, token):
            return
        time.sleep(0.01)
    raise RuntimeError("no answer")


def cpu_seconds(pid):
    """User plus system time of a process and its threads so far."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def wrk(port, path, token, seconds, pid, connections):
    cpu_before = cpu_seconds(pid)
    header = ["-H", f"X-Orbelo-Token: {token}"] if token else []
    out = subprocess.run(pinned(["wrk", f"-t{min(WRK_THREADS, connections)}", f"-c{connections}", f"-d{seconds}s",
                                 *header, f"http://127.0.0.1:{port}{path}"], WRK_CPUS),
                         capture_output=True, text=True, check=True).stdout
    rate = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    errors = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    total = re.search(r"(\d+) requests in", out)
    cpu_us = None
    if total and int(total.group(1)):
        cpu_us = (cpu_seconds(pid) - cpu_before) * 1e6 / int(total.group(1))
    return rate, int(errors.group(1)) if errors else 0, cpu_us


def stop(proc):
    if proc.poll() is not None:
        return
    proc.send_signal(signal.SIGTERM)
    try:
        proc.wait(timeout=30)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def start_program(exe, root):
    data = os.path.join(root, "data")
    env = {"PATH": os.environ.get("PATH", ""), "HOME": root, "ORBELO_DATA_DIR": data,
           "ORBELO_HEADLESS": "1", "SUPABASE_URL": "", "SUPABASE_ANON_KEY": ""}
    proc = subprocess.Popen(pinned([exe], SERVER_CPUS), env=env, cwd=root, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    port_file = os.path.join(data, ".orbelo_port")
    token_file = os.path.join(data, ".orbelo_csrf")
    start = time.monotonic()
    while not (os.path.exists(port_file) and open(port_file).read().strip()
               and os.path.exists(token_file) and open(token_file).read().strip()):
        if time.monotonic() - start > START_BOUND_S or proc.poll() is not None:
            stop(proc)
            raise RuntimeError("the program did not start")
        time.sleep(0.01)
    port = int(open(port_file).read().strip())
    token = open(token_file).read().strip()
    wait_answer(port, proc, "/api/status", token)
    return proc, port, token


def spread(values):
    return f"min {min(values):.2f}  median {statistics.median(values):.2f}  max {max(values):.2f}"


def main():
    if len(sys.argv) < 3:
        raise SystemExit(__doc__)
    exe = os.path.abspath(sys.argv[1])
    minimal = os.path.abspath(sys.argv[2])
    seconds = int(sys.argv[3]) if len(sys.argv) > 3 else 10
    rounds = int(sys.argv[4]) if len(sys.argv) > 4 else 5
    paths = sys.argv[5:] or DEFAULT_PATHS
    threads = server_threads()
    root = tempfile.mkdtemp(prefix="orbelo-bench-")
    procs = []
    try:
        ours, ours_port, token = start_program(exe, root)
        procs.append(ours)
        bodies = {}
        route_args = []
        for i, path in enumerate(paths):
            bodies[path] = fetch(ours_port, path, token)
            name = os.path.join(root, f"body{i}")
            with open(name, "wb") as f:
                f.write(bodies[path])
            route_args += [path, name]
        civet_port = free_port()
        civet = subprocess.Popen(pinned([minimal, str(civet_port), str(threads), *route_args], SERVER_CPUS),
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        procs.append(civet)
        servers = [("orbelo", ours, ours_port), ("minimal CivetWeb", civet, civet_port)]
        if shutil.which("node"):
            node_port = free_port()
            node = subprocess.Popen(pinned(["node", "-e", NODE_SERVER, str(node_port), *route_args], SERVER_CPUS),
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            procs.append(node)
            servers.append(("minimal Node.js", node, node_port))
        for _, proc, port in servers[1:]:
            wait_answer(port, proc, paths[0])

        # results[(connections, path)][server] = [(rate, errors, cpu_us) per round]
        loads = [(c, p) for c in CONNECTIONS for p in paths]
        results = {load: {s[0]: [] for s in servers} for load in loads}
        for r in range(rounds):
            order = servers[r % len(servers):] + servers[:r % len(servers)]
            for connections, path in loads:
                for name, proc, port in order:
                    results[(connections, path)][name].append(
                        wrk(port, path, token, seconds, proc.pid, connections))

        print(f"wrk -t{WRK_THREADS} -d{seconds}s, {rounds} rounds, the servers up together and asked in turn "
              f"(server workers: {threads}; servers on cpus {SERVER_CPUS or 'any'}, wrk on {WRK_CPUS or 'any'}); "
              f"load average {' '.join(f'{x:.2f}' for x in os.getloadavg())}")
        for connections, path in loads:
            res = results[(connections, path)]
            print(f"GET {path} ({len(bodies[path])} bytes), {connections} connections")
            for name, _, _ in servers:
                rates = [x[0] for x in res[name]]
                cpus = [x[2] for x in res[name] if x[2] is not None]
                errors = sum(x[1] for x in res[name])
                print(f"  {name:17} {statistics.median(rates):10.0f} req/s (median; "
                      f"{' '.join(f'{x:.0f}' for x in rates)})  "
                      f"{statistics.median(cpus):7.1f} µs CPU/request  non-2xx: {errors}")
            ours_rates = [x[0] for x in res["orbelo"]]
            to_civet = [o / c[0] for o, c in zip(ours_rates, res["minimal CivetWeb"])]
            print(f"  orbelo / minimal CivetWeb per round: {spread(to_civet)} (goal >= {GOAL_CIVET})")
            if "minimal Node.js" in res:
                to_node = [o / n[0] for o, n in zip(ours_rates, res["minimal Node.js"])]
                print(f"  orbelo / minimal Node.js per round:  {spread(to_node)} (goal >= {GOAL_NODE:.0f})")
                # What the frame alone reaches over Node.js on this machine.
                frame = [c[0] / n[0] for c, n in zip(res["minimal CivetWeb"], res["minimal Node.js"])]
                print(f"  minimal CivetWeb / minimal Node.js:  {spread(frame)}")
    finally:
        for proc in procs:
            stop(proc)
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
