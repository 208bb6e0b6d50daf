#!/usr/bin/env python3
"""Resident memory of parallel file uploads: six clients each send a 95 MB file to the chat's
upload route of the real program (headless, fresh data directory) at the same time. Prints the
program's resident memory at rest and at its peak (VmHWM), and the growth as a ratio to the
bytes uploaded: a program that holds each upload once in memory is near 1, twice near 2, one
that streams them to disk near 0.

    unshare -n sh -c 'ip link set lo up; bench/api/upload_memory.py build/<preset>/launcher/orbelo [uploads, default 6] [MB, default 95]'
"""
import http.client
import os
import shutil
import sys
import tempfile
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import _orbelo  # noqa: E402

MB = 1024 * 1024
BOUNDARY = "----orbelo-bench-upload"


def kib(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def upload(port, token, k, size_mb, block, results):
    head = (f"--{BOUNDARY}\r\nContent-Disposition: form-data; name=\"file\"; filename=\"prise-{k}.mp4\"\r\n"
            "Content-Type: video/mp4\r\n\r\n").encode()
    tail = f"\r\n--{BOUNDARY}--\r\n".encode()

    def body():
        yield head
        for _ in range(size_mb):
            yield block
        yield tail

    try:
        c = http.client.HTTPConnection("127.0.0.1", port, timeout=600)
        c.request("POST", f"/api/chat/conversations/bench-{k}/upload-file", body(),
                  {"X-Orbelo-Token": token, "Content-Type": f"multipart/form-data; boundary={BOUNDARY}",
                   "Content-Length": str(len(head) + size_mb * len(block) + len(tail))}, encode_chunked=False)
        r = c.getresponse()
        results[k] = (r.status, r.read()[:200])
        c.close()
    except Exception as e:  # noqa: BLE001
        results[k] = (0, repr(e).encode())


def main():
    if len(sys.argv) < 2:
        raise SystemExit(__doc__)
    exe = os.path.abspath(sys.argv[1])
    uploads = int(sys.argv[2]) if len(sys.argv) > 2 else 6
    size_mb = int(sys.argv[3]) if len(sys.argv) > 3 else 95
    root = tempfile.mkdtemp(prefix="orbelo-bench-upload-")
    proc = None
    try:
        data = os.path.join(root, "data")
        os.makedirs(data)
        # No ffmpeg on the program's PATH: the uploads are kept as sent, not recompressed.
        empty = os.path.join(root, "bin")
        os.makedirs(empty)
        proc, port, token = _orbelo.start(exe, root, data, {"PATH": empty})
        rest = kib(proc.pid, "VmRSS")
        block = os.urandom(MB)
        results = {}
        threads = [threading.Thread(target=upload, args=(port, token, k, size_mb, block, results))
                   for k in range(uploads)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        peak = kib(proc.pid, "VmHWM")
        failed = {k: v for k, v in results.items() if v[0] != 200}
        if failed:
            raise SystemExit(f"uploads refused: {failed}")
        sent = uploads * size_mb * 1024
        print(f"{uploads} parallel uploads of {size_mb} MB ({sent / 1024:.0f} MB in all)")
        print(f"resident at rest      {rest / 1024:8.1f} MB")
        print(f"resident at its peak  {peak / 1024:8.1f} MB")
        print(f"growth / uploaded     {(peak - rest) / sent:8.2f}")
    finally:
        _orbelo.stop(proc)
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
