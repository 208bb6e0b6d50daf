#!/usr/bin/env python3
"""Many clients, beside the minimal CivetWeb server in the same run: wrk at 100 and 1,000
connections and with 50 keep-alive clients, each request timed in full (wrk's time-out set far
beyond the goal), on the real program (headless, local mode, fresh data directory) and on the
minimal CivetWeb server answering the same bytes with the same worker count. Per server and
load: requests per second, socket errors (connect, read, write, time-out), non-2xx answers, the
latency percentiles up to the slowest request, and the newcomer's wait: while wrk holds its
connections, a new connection is opened every NEWCOMER_PACE_S and timed from its connect to its
whole answer (median, 90th percentile, slowest; "unanswered" past NEWCOMER_BOUND_S).

    unshare -n sh -c 'ip link set lo up; bench/api/many_clients.py \\
        build/<preset>/launcher/orbelo build/<preset>/bench/api/bench_minimal_civetweb \\
        [seconds, default 10] [path, default /api/status]'

With SERVER_CPUS and WRK_CPUS set (taskset lists, as "2,3" and "4,5"), the servers run on the
first and wrk and the newcomers on the second.

Goal for the program: no socket error, no non-2xx answer, p99 under 1 s at every load; a
newcomer answered within 20 ms (median) at 100 connections and within 100 ms at 1,000.

Last, on the program alone: 60 loopback connections trickle request bodies a byte every 5 s
while GET /api/status is asked 9 times; each answer's time is shown (goal: all under 1 s).
"""
import os
import re
import shutil
import socket
import subprocess
import threading
import time
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from throughput import (SERVER_CPUS, WRK_CPUS, fetch, free_port, pinned, server_threads, start_program,  # noqa: E402
                        stop, wait_answer)

# (label, connections, wrk threads, newcomer goal in ms or None)
LOADS = [("100 connections", 100, 2, 20.0), ("1,000 connections", 1000, 2, 100.0),
         ("50 keep-alive clients", 50, 2, None)]
P99_GOAL_MS = 1000.0
NEWCOMER_PACE_S = 0.05
NEWCOMER_BOUND_S = 5.0


def newcomers(port, path, token, stop, waits):
    """Opens a connection every NEWCOMER_PACE_S until stop is set; appends each one's wait (ms,
    or None when unanswered) from its connect to its whole answer."""
    request = (f"GET {path} HTTP/1.1\r\nHost: localhost\r\nX-Orbelo-Token: {token}\r\n"
               "Connection: close\r\n\r\n").encode()
    while not stop.wait(NEWCOMER_PACE_S):
        start = time.monotonic()
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=NEWCOMER_BOUND_S) as c:
                c.sendall(request)
                data = b""
                while chunk := c.recv(65536):
                    data += chunk
                    if time.monotonic() - start > NEWCOMER_BOUND_S:
                        break
            ok = data.startswith(b"HTTP/1.1 200")
        except OSError:
            ok = False
        waits.append((time.monotonic() - start) * 1000 if ok else None)


def percentile(values, pct):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(len(ordered) * pct / 100))]


def to_ms(text):
    value, unit = re.match(r"([\d.]+)(us|ms|s|m)", text).groups()
    return float(value) * {"us": 0.001, "ms": 1.0, "s": 1000.0, "m": 60000.0}[unit]


def wrk(port, path, token, connections, threads, seconds, probe=False):
    header = ["-H", f"X-Orbelo-Token: {token}"] if token else []
    stop = threading.Event()
    waits = []
    prober = threading.Thread(target=newcomers, args=(port, path, token, stop, waits))
    if probe:
        # Once wrk holds its connections.
        threading.Timer(1.0, prober.start).start()
    try:
        out = subprocess.run(pinned(["wrk", f"-t{threads}", f"-c{connections}", f"-d{seconds}s", "--timeout",
                                     "30s", "--latency", *header, f"http://127.0.0.1:{port}{path}"], WRK_CPUS),
                             capture_output=True, text=True, check=True).stdout
    finally:
        stop.set()
        time.sleep(0.01)
        if prober.is_alive():
            prober.join()
    result = {"rate": float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))}
    errors = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", out)
    result["socket"] = tuple(int(x) for x in errors.groups()) if errors else (0, 0, 0, 0)
    non2xx = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    result["non2xx"] = int(non2xx.group(1)) if non2xx else 0
    for pct in ("50", "90", "99"):
        m = re.search(rf"^\s+{pct}%\s+(\S+)", out, re.M)
        result[f"p{pct}"] = to_ms(m.group(1)) if m else float("nan")
    m = re.search(r"Latency\s+\S+\s+\S+\s+(\S+)", out)
    result["max"] = to_ms(m.group(1)) if m else float("nan")
    result["newcomers"] = waits
    return result


def newcomer_words(waits):
    answered = [w for w in waits if w is not None]
    if not waits:
        return "newcomers: none"
    text = f"newcomers ({len(waits)}): "
    if answered:
        text += (f"median {percentile(answered, 50):.1f}  p90 {percentile(answered, 90):.1f}  "
                 f"max {max(answered):.1f} ms")
    unanswered = len(waits) - len(answered)
    return text + (f", {unanswered} unanswered within {NEWCOMER_BOUND_S:.0f} s" if unanswered else "")


def trickled_bodies(port, path, token, connections=60, asks=9):
    head = (f"POST /api/settings HTTP/1.1\r\nHost: localhost\r\nX-Orbelo-Token: {token}\r\n"
            "Content-Type: application/json\r\nContent-Length: 100000\r\n\r\n{").encode()
    socks = []
    for _ in range(connections):
        s = socket.create_connection(("127.0.0.1", port))
        s.sendall(head)
        socks.append(s)
    stop = threading.Event()

    def trickle():
        while not stop.wait(5.0):
            for s in socks:
                try:
                    s.send(b" ")
                except OSError:
                    pass

    t = threading.Thread(target=trickle)
    t.start()
    times = []
    try:
        time.sleep(1.0)  # every worker taken
        for _ in range(asks):
            start = time.monotonic()
            try:
                with socket.create_connection(("127.0.0.1", port), timeout=30) as c:
                    c.sendall(f"GET {path} HTTP/1.1\r\nHost: localhost\r\nX-Orbelo-Token: {token}\r\n"
                              "Connection: close\r\n\r\n".encode())
                    ok = c.recv(16).startswith(b"HTTP/1.1 200")
            except OSError:
                ok = False
            times.append((time.monotonic() - start) * 1000 if ok else None)
    finally:
        stop.set()
        t.join()
        for s in socks:
            s.close()
    return times


def main():
    if len(sys.argv) < 3:
        raise SystemExit(__doc__)
    exe = os.path.abspath(sys.argv[1])
    minimal = os.path.abspath(sys.argv[2])
    seconds = int(sys.argv[3]) if len(sys.argv) > 3 else 10
    path = sys.argv[4] if len(sys.argv) > 4 else "/api/status"
    threads = server_threads()
    root = tempfile.mkdtemp(prefix="orbelo-bench-")
    procs = []
    try:
        ours, ours_port, token = start_program(exe, root)
        procs.append(ours)
        body_file = os.path.join(root, "body")
        with open(body_file, "wb") as f:
            f.write(fetch(ours_port, path, token))
        civet_port = free_port()
        civet = subprocess.Popen(pinned([minimal, str(civet_port), str(threads), path, body_file], SERVER_CPUS),
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        procs.append(civet)
        wait_answer(civet_port, civet, path)
        servers = [("orbelo", ours_port), ("minimal CivetWeb", civet_port)]
        print(f"GET {path}, wrk -d{seconds}s --timeout 30s, server workers: {threads}, "
              f"load average {' '.join(f'{x:.2f}' for x in os.getloadavg())}")
        failed = False
        for label, connections, wrk_threads, newcomer_goal in LOADS:
            print(f"{label} (wrk -t{wrk_threads} -c{connections})")
            rates = {}
            for name, port in servers:
                r = wrk(port, path, token, connections, wrk_threads, seconds, probe=newcomer_goal is not None)
                rates[name] = r["rate"]
                connect, read, write, timeout = r["socket"]
                print(f"  {name:17} {r['rate']:9.0f} req/s  errors: connect {connect}, read {read}, "
                      f"write {write}, timeout {timeout}, non-2xx {r['non2xx']}  latency ms: "
                      f"p50 {r['p50']:.1f}  p90 {r['p90']:.1f}  p99 {r['p99']:.1f}  max {r['max']:.1f}")
                if newcomer_goal is not None:
                    print(f"  {'':17} {newcomer_words(r['newcomers'])}")
                if name == "orbelo":
                    ok = sum(r["socket"]) == 0 and r["non2xx"] == 0 and r["p99"] < P99_GOAL_MS
                    if newcomer_goal is not None:
                        answered = [w for w in r["newcomers"] if w is not None]
                        ok = ok and len(answered) == len(r["newcomers"]) and answered and \
                            percentile(answered, 50) <= newcomer_goal
                    failed |= not ok
            # Beyond its workers the reference keeps its first connections and leaves the others
            # (and the newcomers) unanswered, and wrk times only the requests answered: its rate
            # is of those alone.
            print(f"  orbelo / minimal CivetWeb: {rates['orbelo'] / rates['minimal CivetWeb']:.2f}")
        times = trickled_bodies(ours_port, path, token)
        print("orbelo, 60 loopback bodies trickled a byte every 5 s: GET", path, "answered in (ms):",
              " ".join("timeout" if t is None else f"{t:.0f}" for t in times))
        failed |= any(t is None or t >= 1000 for t in times)
        print("goal (orbelo: 0 errors, p99 < 1 s at every load, newcomers answered within 20 ms (median) at "
              "100 connections and 100 ms at 1,000; every answer beside the trickled bodies under 1 s):",
              "met" if not failed else "NOT met")
    finally:
        for proc in procs:
            stop(proc)
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
