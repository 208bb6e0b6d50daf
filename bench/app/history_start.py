#!/usr/bin/env python3
"""Start-up with a long action history: time from exec to the first answer of GET /api/history
(headless, local mode, fresh data directory each run) with a history.jsonl of 100,000 lines,
as an older version or a hand edit can leave it, beside the same start with no history, runs
interleaved. Prints both medians and their ratio.

    bench/app/history_start.py build/<preset>/launcher/orbelo [runs] [lines]
"""
import http.client
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

LINES = 100_000
RUNS = 7
START_BOUND_S = 60.0
GOAL_RATIO = 1.2


def history_text(lines):
    out = []
    for i in range(lines):
        out.append(json.dumps({
            "id": f"{i:08x}", "timestamp": "2025-11-0%dT10:%02d:%02d.123456" % (1 + i % 9, i % 60, i % 60),
            "mode": ["question", "correction", "traduction", "agent-x"][i % 4],
            "input_text": f"Demande numéro {i} : peux-tu reformuler ce paragraphe ?",
            "output_text": f"Réponse {i} — " + "texte reformulé " * 8,
            "duration_ms": 800 + i % 500, "success": i % 7 != 0, "metadata": {}}, ensure_ascii=False))
    return "\n".join(out) + "\n"


def history_answer(data):
    try:
        port = int(open(os.path.join(data, ".orbelo_port")).read())
        token = open(os.path.join(data, ".orbelo_csrf")).read().strip()
        c = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
        c.request("GET", "/api/history", headers={"X-Orbelo-Token": token})
        reply = c.getresponse()
        body = reply.read()
        c.close()
        return body if reply.status == 200 else None
    except (OSError, ValueError, http.client.HTTPException):
        return None


def one_run(exe, history):
    root = tempfile.mkdtemp(prefix="orbelo-bench-history-")
    data = os.path.join(root, "data")
    os.makedirs(data)
    if history is not None:
        shutil.copyfile(history, os.path.join(data, "history.jsonl"))
    env = {"PATH": os.environ.get("PATH", ""), "HOME": root, "ORBELO_DATA_DIR": data,
           "ORBELO_HEADLESS": "1", "SUPABASE_URL": "", "SUPABASE_ANON_KEY": "",
           "ORBELO_MISTRAL_BASE_URL": "http://127.0.0.1:9", "ORBELO_RELEASE_BASE_URL": "http://127.0.0.1:9"}
    start = time.monotonic()
    proc = subprocess.Popen([exe], env=env, cwd=root, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        while time.monotonic() - start < START_BOUND_S:
            body = history_answer(data)
            if body is not None:
                return time.monotonic() - start, body
            time.sleep(0.001)
        raise RuntimeError("no answer")
    finally:
        proc.send_signal(signal.SIGTERM)
        proc.wait(timeout=30)
        shutil.rmtree(root, ignore_errors=True)


def main():
    if len(sys.argv) < 2:
        raise SystemExit(__doc__)
    exe = os.path.abspath(sys.argv[1])
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else RUNS
    lines = int(sys.argv[3]) if len(sys.argv) > 3 else LINES
    work = tempfile.mkdtemp(prefix="orbelo-bench-history-file-")
    try:
        history = os.path.join(work, "history.jsonl")
        with open(history, "w", encoding="utf-8") as f:
            f.write(history_text(lines))
        long_ms, empty_ms, listed = [], [], 0
        for _ in range(runs):  # interleaved, so both see the same machine
            t, body = one_run(exe, history)
            long_ms.append(t * 1000)
            listed = len(json.loads(body).get("history", [])) if body.startswith(b"{") else len(json.loads(body))
            t, _ = one_run(exe, None)
            empty_ms.append(t * 1000)
        m_long, m_empty = statistics.median(long_ms), statistics.median(empty_ms)
        size_mib = os.path.getsize(history) / (1 << 20)
        print(f"exec -> first GET /api/history answer, {runs} interleaved runs")
        print(f"history.jsonl of {lines} lines ({size_mib:.1f} MiB, {listed} entries served): "
              f"median {m_long:7.1f} ms  (min {min(long_ms):.1f}, max {max(long_ms):.1f})")
        print(f"no history:                                   median {m_empty:7.1f} ms  "
              f"(min {min(empty_ms):.1f}, max {max(empty_ms):.1f})")
        print(f"long / empty: {m_long / m_empty:.2f}  (goal <= {GOAL_RATIO})")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
