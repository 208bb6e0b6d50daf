#!/usr/bin/env python3
"""Opening a project (GET /api/miniapp/projects/<id>) whose runs/ folder holds 20,000 run
records, written as a long-used project would have them before records were bounded, against
the real program (headless, local mode, fresh data directory, real python3 for the one run):
the first opening (which bounds the folder), then the median over the rounds of the next
openings, and after the project's next run, beside the same request for a project without
runs as the reference, all in one run. Says how many record files are kept.

    bench/api/project_open_runs.py build/<preset>/launcher/orbelo [records] [rounds]

Run it where no other instance shares the port range, e.g. in a network namespace of its own:
    unshare -n sh -c 'ip link set lo up && exec taskset -c 6,7 python3 bench/api/project_open_runs.py build/default/launcher/orbelo'
"""
import http.client
import json
import os
import shutil
import statistics
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import _orbelo  # noqa: E402

RECORDS = 20000
ROUNDS = 20
SCRIPT = 'def run(inputs):\n    return {"report": "ok"}\n'


def write_project(data, pid, name, records):
    folder = os.path.join(data, "projects", pid)
    os.makedirs(os.path.join(folder, "runs"))
    with open(os.path.join(folder, "meta.json"), "w") as f:
        json.dump({"id": pid, "name": name, "script_filename": "script.py",
                   "updated_at": "2030-01-01T00:00:00+00:00"}, f)
    with open(os.path.join(folder, "script.py"), "w") as f:
        f.write(SCRIPT)
    for i in range(records):
        record = {"id": f"run-{i}", "project_id": pid, "inputs": {"n": i},
                  "result": {"report": f"Rapport numéro {i}"}, "ok": True,
                  "created_at": "2030-01-01T%02d:%02d:%02d+00:00" % (i // 3600 % 24, i // 60 % 60, i % 60)}
        with open(os.path.join(folder, "runs", f"run-{i}.json"), "w") as f:
            json.dump(record, f, indent=2, ensure_ascii=False)
    return folder


def timed_get(conn, path, token):
    t = time.perf_counter()
    conn.request("GET", path, headers={"X-Orbelo-Token": token})
    r = conn.getresponse()
    body = r.read()
    if r.status != 200:
        raise SystemExit(f"GET {path}: {r.status} {body[:200]!r}")
    return (time.perf_counter() - t) * 1000.0, json.loads(body)


def medians(conn, token, big, small, rounds):
    heavy, light, shown = [], [], 0
    for _ in range(rounds):
        ms, body = timed_get(conn, f"/api/miniapp/projects/{big}", token)
        heavy.append(ms)
        shown = len(body["runs"])
        ms, _ = timed_get(conn, f"/api/miniapp/projects/{small}", token)
        light.append(ms)
    return statistics.median(heavy), statistics.median(light), shown


def main():
    if len(sys.argv) < 2:
        raise SystemExit(__doc__)
    exe = os.path.abspath(sys.argv[1])
    records = int(sys.argv[2]) if len(sys.argv) > 2 else RECORDS
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else ROUNDS
    root = tempfile.mkdtemp(prefix="orbelo-bench-runs-")
    proc = None
    try:
        data = os.path.join(root, "data")
        big, small = "0b6f1c2e-1d4a-4c3b-9a8d-00000000b1a0", "0b6f1c2e-1d4a-4c3b-9a8d-00000000a11e"
        folder = write_project(data, big, "Rapport", records)
        write_project(data, small, "Vide", 0)
        proc, port, token = _orbelo.start(exe, root, data)
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
        first, _ = timed_get(conn, f"/api/miniapp/projects/{big}", token)
        before = medians(conn, token, big, small, rounds)
        files_before = len(os.listdir(os.path.join(folder, "runs")))
        conn.request("POST", f"/api/miniapp/projects/{big}/run", body=json.dumps({"inputs": {}}),
                     headers={"X-Orbelo-Token": token, "Content-Type": "application/json"})
        r = conn.getresponse()
        streamed = r.read().decode()
        if '"type":"done"' not in streamed.replace(" ", ""):
            raise SystemExit(f"the run did not end with done: {streamed[-300:]}")
        files_after = len(os.listdir(os.path.join(folder, "runs")))
        after = medians(conn, token, big, small, rounds)
        print(f"records {records}, rounds {rounds}")
        print(f"{'first opening':20s}: {records:6d} record files; open {first:8.2f} ms")
        for label, (heavy, light, shown), files in (("next openings", before, files_before),
                                                    ("after its next run", after, files_after)):
            print(f"{label:20s}: {files:6d} record files, {shown} shown; open {heavy:8.2f} ms, "
                  f"project without runs {light:6.2f} ms, ratio {heavy / light if light else 0:7.1f}")
    finally:
        _orbelo.stop(proc)
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
