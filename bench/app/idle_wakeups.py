#!/usr/bin/env python3
"""Wake-ups of the idle application: the headless program (local mode, fresh data directory, no
client) and a minimal Node.js HTTP server are left alone side by side over the same window;
every context switch of every thread of each (and of the program's own children, such as the
development watchdog process) counts as a wake-up. Prints wake-ups per second, the threads
held, the threads that woke, and the ratio to Node.

    bench/app/idle_wakeups.py build/<preset>/launcher/orbelo [seconds]
"""
import collections
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

WINDOW_S = 60.0
SETTLE_S = 5.0
START_BOUND_S = 30.0
GOAL_PER_S = 0.2

NODE_SERVER = r"""
const http = require('http');
http.createServer((req, res) => { res.end('{}'); }).listen(+process.argv[1], '127.0.0.1');
"""


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def children(pid):
    out = []
    try:
        for tid in os.listdir(f"/proc/{pid}/task"):
            with open(f"/proc/{pid}/task/{tid}/children") as f:
                out += [int(c) for c in f.read().split()]
    except OSError:
        pass
    return out


def switches(pids):
    """{(pid, tid): (thread name, voluntary + involuntary switches)} over the pids given."""
    out = {}
    for pid in pids:
        try:
            tids = os.listdir(f"/proc/{pid}/task")
        except OSError:
            continue
        for tid in tids:
            try:
                with open(f"/proc/{pid}/task/{tid}/comm") as f:
                    name = f.read().strip()
                count = 0
                with open(f"/proc/{pid}/task/{tid}/status") as f:
                    for line in f:
                        if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                            count += int(line.split()[1])
            except OSError:
                continue
            out[(pid, tid)] = (name, count)
    return out


def wait_listening(port):
    deadline = time.monotonic() + START_BOUND_S
    while time.monotonic() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return True
        except OSError:
            time.sleep(0.05)
    return False


def main():
    if len(sys.argv) < 2:
        raise SystemExit(__doc__)
    exe = os.path.abspath(sys.argv[1])
    window = float(sys.argv[2]) if len(sys.argv) > 2 else WINDOW_S
    root = tempfile.mkdtemp(prefix="orbelo-bench-idle-")
    procs = []
    try:
        data = os.path.join(root, "data")
        env = {"PATH": os.environ.get("PATH", ""), "HOME": root, "ORBELO_DATA_DIR": data,
               "ORBELO_HEADLESS": "1", "SUPABASE_URL": "", "SUPABASE_ANON_KEY": "",
               "ORBELO_MISTRAL_BASE_URL": "http://127.0.0.1:9", "ORBELO_RELEASE_BASE_URL": "http://127.0.0.1:9"}
        ours = subprocess.Popen([exe], env=env, cwd=root, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        procs.append(ours)
        node_port = free_port()
        node = subprocess.Popen(["node", "-e", NODE_SERVER, str(node_port)],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        procs.append(node)
        deadline = time.monotonic() + START_BOUND_S
        port = None
        while time.monotonic() < deadline and port is None:
            try:
                port = int(open(os.path.join(data, ".orbelo_port")).read())
            except (OSError, ValueError):
                time.sleep(0.05)
        if port is None or not wait_listening(port) or not wait_listening(node_port):
            raise SystemExit("a server did not start")
        time.sleep(SETTLE_S)  # start-up work (library scan, first saves) is over

        ours_pids = [ours.pid] + children(ours.pid)
        before = (switches(ours_pids), switches([node.pid]))
        time.sleep(window)
        after = (switches(ours_pids), switches([node.pid]))

        def total(a, b):
            woke = collections.Counter()
            for key, (name, count) in b.items():
                woke[f"{key[0]}:{name}"] += count - a.get(key, (name, count))[1]
            return sum(woke.values()), woke, len(b)

        ours_n, ours_woke, ours_threads = total(*[x[0] for x in (before, after)])
        node_n, _, node_threads = total(*[x[1] for x in (before, after)])
        ours_rate, node_rate = ours_n / window, node_n / window
        print(f"Idle, no client, {window:.0f} s window (after a {SETTLE_S:.0f} s settle)")
        print(f"orbelo: {ours_rate:6.3f} wake-ups/s over {ours_threads} threads "
              f"(goal <= {GOAL_PER_S}: {'met' if ours_rate <= GOAL_PER_S else 'missed'})")
        for name, n in ours_woke.most_common():
            if n:
                print(f"    {name}: {n}")
        print(f"node:   {node_rate:6.3f} wake-ups/s over {node_threads} threads")
        print(f"orbelo / node: {ours_rate / node_rate:.2f}" if node_rate else "orbelo / node: node never woke")
    finally:
        for p in procs:
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    p.kill()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
