#!/usr/bin/env python3
"""The chat's routes under many clients beside another store's, in one run, against the real
program (headless, local mode, fresh data directory): every client has a conversation of its
own with some history, then for a while each writes to it (a rename, which stores the
conversation and its index entry) and reads it back with its messages; in the same program,
the same clients then write to the memory graph (an observation each) and read an entity back.
Prints the p50 and p90 of each route and the chat's p50 over the memory graph's (goal: at
most 2).

    bench/api/chat_load.py build/<preset>/launcher/orbelo [seconds per phase, default 10] [clients, default 50]
"""
import http.client
import json
import os
import shutil
import statistics
import sys
import tempfile
import threading
import time
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import _orbelo  # noqa: E402

GOAL_RATIO = 2.0
HISTORY_MESSAGES = 20


def percentile(values, q):
    if not values:
        return float("nan")
    values = sorted(values)
    return values[min(len(values) - 1, int(q * len(values)))]


class Client:
    def __init__(self, port, token):
        self.port = port
        self.c = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
        self.headers = {"X-Orbelo-Token": token, "Content-Type": "application/json"}
        self.cut_bodies = 0

    def call(self, method, path, body=None):
        t = time.perf_counter()
        payload = json.dumps(body) if body is not None else None
        try:
            self.c.request(method, path, payload, self.headers)
            r = self.c.getresponse()
        except (http.client.RemoteDisconnected, ConnectionResetError, BrokenPipeError):
            # The server closed a kept-alive connection to make room for others: as a browser
            # does, the request goes again on a new one (the time counts).
            self.c.close()
            self.c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=60)
            self.c.request(method, path, payload, self.headers)
            r = self.c.getresponse()
        data = r.read()
        if r.status == 400 and b"incomplet" in data:
            # Cut while its body was on the way: sent again, and counted.
            self.cut_bodies += 1
            self.c.close()
            self.c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=60)
            self.c.request(method, path, payload, self.headers)
            r = self.c.getresponse()
            data = r.read()
        elapsed = (time.perf_counter() - t) * 1000.0
        if r.status not in (200, 201):
            raise RuntimeError(f"{method} {path}: {r.status} {data[:200]!r}")
        return elapsed, data


def seed_conversation(data_dir, k):
    """A conversation written as the store writes it, with some history (the store reads it)."""
    folder = os.path.join(data_dir, "chat")
    os.makedirs(folder, exist_ok=True)
    cid = f"00000000-0000-4000-8000-{k:012d}"
    now = "2026-01-01T00:00:00.000000+00:00"
    conversation = {"id": cid, "title": f"Conversation {k}", "user_id": None, "agent_context": {},
                    "project_id": None, "created_at": now, "updated_at": now, "archived": False}
    messages = []
    for i in range(HISTORY_MESSAGES):
        messages.append({"role": "user" if i % 2 == 0 else "assistant",
                         "content": f"Message {i} de la conversation {k} : " + "texte " * 40,
                         "metadata": {}, "id": f"m{k}-{i}", "created_at": now})
    with open(os.path.join(folder, cid + ".json"), "w") as f:
        json.dump({"conversation": conversation, "messages": messages}, f, ensure_ascii=False, indent=2)
    return cid, conversation


def run_phase(port, token, clients, seconds, step):
    """step(client, k, i) -> list of (route, ms); every client runs it until the time is up."""
    until = time.monotonic() + seconds
    results, errors, cut = [dict() for _ in range(clients)], [], [0] * clients
    barrier = threading.Barrier(clients)

    def worker(k):
        try:
            c = Client(port, token)
            barrier.wait()
            i = 0
            while time.monotonic() < until:
                for route, ms in step(c, k, i):
                    results[k].setdefault(route, []).append(ms)
                i += 1
            cut[k] = c.cut_bodies
        except Exception as e:  # noqa: BLE001
            errors.append(e)

    ts = [threading.Thread(target=worker, args=(k,)) for k in range(clients)]
    for t in ts:
        t.start()
    for t in ts:
        t.join()
    if errors:
        raise SystemExit(f"a client failed: {errors[0]}")
    merged = {}
    for r in results:
        for route, values in r.items():
            merged.setdefault(route, []).extend(values)
    return merged, sum(cut)


def main():
    if len(sys.argv) < 2:
        raise SystemExit(__doc__)
    exe = os.path.abspath(sys.argv[1])
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 10.0
    clients = int(sys.argv[3]) if len(sys.argv) > 3 else 50
    root = tempfile.mkdtemp(prefix="orbelo-bench-chat-")
    proc = None
    try:
        data = os.path.join(root, "data")
        ids = []
        entries = []
        for k in range(clients):
            cid, conversation = seed_conversation(data, k)
            ids.append(cid)
            entries.append(conversation)
        with open(os.path.join(data, "chat", "index.json"), "w") as f:
            json.dump({"conversations": entries}, f, ensure_ascii=False, indent=2)
        proc, port, token = _orbelo.start(exe, root, data)
        setup = Client(port, token)
        for k in range(clients):
            setup.call("POST", "/api/memory", {"name": f"entité {k}", "entityType": "personne",
                                               "observations": ["aime la mesure " * 8]})

        def chat_step(c, k, i):
            w, _ = c.call("PATCH", f"/api/chat/conversations/{ids[k]}", {"title": f"Conversation {k} ({i})"})
            r, _ = c.call("GET", f"/api/chat/conversations/{ids[k]}")
            return [("chat write (rename)", w), ("chat read (with messages)", r)]

        def memory_step(c, k, i):
            name = urllib.parse.quote(f"entité {k}")
            w, _ = c.call("POST", f"/api/memory/{name}/observations",
                          {"observation": f"observation {i} " + "détail " * 16})
            r, _ = c.call("GET", f"/api/memory/{name}")
            return [("memory write (observation)", w), ("memory read (entity)", r)]

        chat, chat_cut = run_phase(port, token, clients, seconds, chat_step)
        memory, memory_cut = run_phase(port, token, clients, seconds, memory_step)
        print(f"{clients} clients, {seconds:.0f} s per store, each on its own conversation or entity "
              f"({HISTORY_MESSAGES} messages of history)")
        print(f"{'route':32} {'requests':>9} {'p50 ms':>9} {'p90 ms':>9}")
        for name, values in list(chat.items()) + list(memory.items()):
            print(f"{name:32} {len(values):9d} {statistics.median(values):9.2f} {percentile(values, 0.9):9.2f}")
        print(f"requests sent again after the server cut their body: chat {chat_cut}, memory {memory_cut}")
        for (cname, cvals), (mname, mvals) in zip(chat.items(), memory.items()):
            ratio = statistics.median(cvals) / statistics.median(mvals)
            print(f"{cname} / {mname}: p50 ratio {ratio:.2f} "
                  f"(goal <= {GOAL_RATIO:.0f}: {'met' if ratio <= GOAL_RATIO else 'missed'})")
    finally:
        _orbelo.stop(proc)
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
