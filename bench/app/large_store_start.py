#!/usr/bin/env python3
"""First start on a large agent store: headless, local mode, a fresh data directory each run
holding agents.yaml with N agents that use connectors (so the start-up migrations look at their
write safety). Measured: exec -> first answer of the public route (GET /api/auth/status) and
exec -> first answer of a guarded route (GET /api/agents with the token); their gap is the time
the guarded routes wait for the store. Beside it, in the same run, the same program on a store
of one agent. With strace on PATH it also counts the opens of defaults/mcp_library.yaml.

    bench/app/large_store_start.py build/<preset>/launcher/orbelo [agents] [runs] [reference]

A reference executable (another build of the program, kept beside this one so that it finds the
same defaults folder) is started on the same stores, interleaved, and compared as a ratio.
"""
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

START_BOUND_S = 120.0


def store_text(count):
    lines = ["agents:"]
    for i in range(count):
        lines += [f"  - id: a{i:06d}", f"    name: Agent {i}", "    hotkey: ''",
                  "    mcps: [filesystem, fetch]", "    system_prompt: Tu lis des fichiers.",
                  "    llm_tier: fast", "    routing_keywords: [lire]", "    description: Lit des fichiers"]
    return "\n".join(lines) + "\n"


def get(port, path, token=None):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=2) as s:
            head = f"GET {path} HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n"
            if token:
                head += f"X-Orbelo-Token: {token}\r\n"
            s.sendall((head + "\r\n").encode())
            return s.recv(16).startswith(b"HTTP/1.1 200")
    except OSError:
        return False


def one_run(exe, count, trace):
    root = tempfile.mkdtemp(prefix="orbelo-bench-store-")
    data = os.path.join(root, "data")
    os.makedirs(data)
    with open(os.path.join(data, "agents.yaml"), "w") as f:
        f.write(store_text(count))
    env = {"PATH": os.environ.get("PATH", ""), "HOME": root, "ORBELO_DATA_DIR": data,
           "ORBELO_HEADLESS": "1", "SUPABASE_URL": "", "SUPABASE_ANON_KEY": "",
           "ORBELO_MISTRAL_BASE_URL": "http://127.0.0.1:9", "ORBELO_RELEASE_BASE_URL": "http://127.0.0.1:9"}
    argv = [exe]
    log = os.path.join(root, "strace.log")
    if trace:
        argv = ["strace", "-f", "-qq", "-e", "trace=open,openat", "-o", log, exe]
    start = time.monotonic()
    proc = subprocess.Popen(argv, env=env, cwd=root, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            start_new_session=True)
    public = guarded = None
    try:
        port_file, token_file = os.path.join(data, ".orbelo_port"), os.path.join(data, ".orbelo_csrf")
        while time.monotonic() - start < START_BOUND_S and guarded is None:
            if os.path.exists(port_file) and os.path.exists(token_file):
                port_text, token = open(port_file).read().strip(), open(token_file).read().strip()
                if port_text and token:
                    port = int(port_text)
                    if public is None and get(port, "/api/auth/status"):
                        public = time.monotonic() - start
                    if public is not None and get(port, "/api/agents", token):
                        guarded = time.monotonic() - start
            time.sleep(0.002)
        if guarded is None:
            raise RuntimeError("no answer from the guarded route")
    finally:
        # The whole group: under strace the program is strace's child.
        os.killpg(proc.pid, signal.SIGTERM)
        try:
            proc.wait(timeout=60)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()
    opens = None
    if trace:
        with open(log) as f:
            opens = sum(1 for line in f if "mcp_library.yaml" in line and "ENOENT" not in line)
    shutil.rmtree(root, ignore_errors=True)
    return public, guarded, opens


def main():
    exe = os.path.abspath(sys.argv[1])
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 10000
    runs = int(sys.argv[3]) if len(sys.argv) > 3 else 3
    reference = os.path.abspath(sys.argv[4]) if len(sys.argv) > 4 else None
    big, small, ref = [], [], []
    for _ in range(runs):  # interleaved, so all see the same machine
        big.append(one_run(exe, count, False))
        small.append(one_run(exe, 1, False))
        if reference:
            ref.append(one_run(reference, count, False))
    gap = lambda rs: [(g - p) * 1000 for p, g, _ in rs]
    guarded = lambda rs: [g * 1000 for _, g, _ in rs]
    print(f"runs: {runs}, agents: {count}")
    print(f"{count} agents: exec -> guarded route median {statistics.median(guarded(big)):.0f} ms, "
          f"gap after the public route median {statistics.median(gap(big)):.0f} ms, max {max(gap(big)):.0f} ms")
    print(f"1 agent:     exec -> guarded route median {statistics.median(guarded(small)):.0f} ms, "
          f"gap median {statistics.median(gap(small)):.0f} ms")
    pairs = [b / s for b, s in zip(guarded(big), guarded(small))]
    print(f"ratio exec -> guarded route, {count} agents / 1 agent, per pair: median {statistics.median(pairs):.2f} "
          f"({' '.join(f'{r:.2f}' for r in pairs)})")
    if ref:
        print(f"reference, {count} agents: exec -> guarded route median {statistics.median(guarded(ref)):.0f} ms")
        pairs = [b / r for b, r in zip(guarded(big), guarded(ref))]
        print(f"ratio exec -> guarded route, this build / reference, per pair: median {statistics.median(pairs):.3f} "
              f"({' '.join(f'{r:.3f}' for r in pairs)})")
    if shutil.which("strace"):
        for name, program in [("this build", exe)] + ([("reference", reference)] if reference else []):
            _, _, opens = one_run(program, count, True)
            print(f"opens of mcp_library.yaml during the {count}-agent start, {name} (strace): {opens}")


if __name__ == "__main__":
    main()
