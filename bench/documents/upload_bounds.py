#!/usr/bin/env python3
"""Template uploads against the real program (headless, fresh data directory), in one run:
  - a plain Word template (python-docx, a few hundred paragraphs): the reference;
  - a Word file of about 280 KB whose document part unpacks to 240 MB (an archive bomb), three
    at once: each must be refused, in a time given as a ratio to the plain template's import;
  - the largest Word files the limits let through: document XML just under the unpacked and
    tag limits, as long paragraphs and as empty ones (the most nodes a parse can be made to hold).
Prints each upload's answer and time, and the program's resident memory at rest and at its
peak (VmHWM) after each step.

    unshare -n sh -c 'ip link set lo up; bench/documents/upload_bounds.py build/<preset>/launcher/orbelo'

Needs python3-docx.
"""
import http.client
import io
import json
import os
import shutil
import sys
import tempfile
import threading
import time
import zipfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "api"))
import _orbelo  # noqa: E402

MB = 1024 * 1024
BOUNDARY = "----orbelo-bench-template"
W = "http://schemas.openxmlformats.org/wordprocessingml/2006/main"
CONTENT_TYPES = ('<?xml version="1.0"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">'
                 '<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>'
                 '<Override PartName="/word/document.xml" ContentType="application/vnd.openxmlformats-'
                 'officedocument.wordprocessingml.document.main+xml"/></Types>')
RELS = ('<?xml version="1.0"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">'
        '<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/'
        'officeDocument" Target="word/document.xml"/></Relationships>')


def kib(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def word_file(chunks):
    """A Word package whose document part is the given byte chunks inside one body."""
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("[Content_Types].xml", CONTENT_TYPES)
        z.writestr("_rels/.rels", RELS)
        with z.open("word/document.xml", "w", force_zip64=True) as f:
            f.write(f'<w:document xmlns:w="{W}"><w:body>'.encode())
            for c in chunks:
                f.write(c)
            f.write(b"</w:body></w:document>")
    return out.getvalue()


def bomb(mib):
    block = b" " * MB
    yield b"<w:p><w:r><w:t>"
    for _ in range(mib):
        yield block
    yield b"</w:t></w:r></w:p>"


def largest(limit_bytes, limit_tags, text_bytes):
    """Paragraphs up to the unpacked and tag limits, each with `text_bytes` of varied text
    (some 20 times deflated)."""
    size, tags, i = 0, 0, 0
    while True:
        words = f"Ligne {i} du relevé : article {i * 7919 % 100003}, quantité {i % 997}, montant {i * 31 % 10007} € "
        text = (words * (text_bytes // len(words) + 1))[:text_bytes] if text_bytes else ""
        p = (f"<w:p><w:r><w:t>{text}</w:t></w:r></w:p>" if text
             else f'<w:p w:rsidR="{i * 2654435761 % 4294967296:08X}"/>').encode()
        n = p.count(b"<")
        if size + len(p) > limit_bytes or tags + n > limit_tags:
            return
        size, tags, i = size + len(p), tags + n, i + 1
        yield p


def plain_template():
    import docx
    d = docx.Document()
    for i in range(300):
        d.add_paragraph(f"Paragraphe {i} du modèle : {{{{ cle_{i % 20} }}}} et du texte autour.")
    out = io.BytesIO()
    d.save(out)
    return out.getvalue()


def upload(port, token, name, data):
    head = (f"--{BOUNDARY}\r\nContent-Disposition: form-data; name=\"file\"; filename=\"{name}\"\r\n"
            "Content-Type: application/octet-stream\r\n\r\n").encode()
    body = head + data + f"\r\n--{BOUNDARY}--\r\n".encode()
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=600)
    t = time.monotonic()
    c.request("POST", "/api/artifacts/templates", body,
              {"X-Orbelo-Token": token, "Content-Type": f"multipart/form-data; boundary={BOUNDARY}"})
    r = c.getresponse()
    answer = r.read()
    elapsed = time.monotonic() - t
    c.close()
    try:
        parsed = json.loads(answer)
        text = parsed.get("error") or "ok"
        upload.last_id = (parsed.get("template") or {}).get("id")
    except ValueError:
        text = answer[:80]
    return r.status, text, elapsed


def apply(port, token, template_id):
    body = (f"--{BOUNDARY}\r\nContent-Disposition: form-data; name=\"data\"\r\n\r\n"
            + json.dumps({f"cle_{i}": f"valeur {i}" for i in range(50)}) + f"\r\n--{BOUNDARY}--\r\n").encode()
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=600)
    t = time.monotonic()
    c.request("POST", f"/api/artifacts/templates/{template_id}/apply", body,
              {"X-Orbelo-Token": token, "Content-Type": f"multipart/form-data; boundary={BOUNDARY}"})
    r = c.getresponse()
    r.read()
    elapsed = time.monotonic() - t
    c.close()
    return r.status, elapsed


def main():
    if len(sys.argv) < 2:
        raise SystemExit(__doc__)
    exe = os.path.abspath(sys.argv[1])
    root = tempfile.mkdtemp(prefix="orbelo-bench-tpl-")
    proc = None
    try:
        plain = plain_template()
        bomb_file = word_file(bomb(240))
        # Under the upload limits: 12 MB of XML, 300,000 tags (less what the other parts hold).
        big_file = word_file(largest(12 * MB - 4096, 299000, 450))
        tags_file = word_file(largest(12 * MB - 4096, 299000, 0))
        data = os.path.join(root, "data")
        os.makedirs(data)
        proc, port, token = _orbelo.start(exe, root, data)
        print(f"resident at rest                      {kib(proc.pid, 'VmRSS') / 1024:8.1f} MB")

        status, text, ref = upload(port, token, "modele.docx", plain)
        print(f"plain template ({len(plain) // 1024} KB): {status} {text}, {ref * 1000:.0f} ms; "
              f"peak {kib(proc.pid, 'VmHWM') / 1024:.1f} MB")

        results = [None] * 3

        def send(k):
            results[k] = upload(port, token, f"bombe-{k}.docx", bomb_file)

        threads = [threading.Thread(target=send, args=(k,)) for k in range(3)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        worst = max(r[2] for r in results)
        print(f"3 bombs at once ({len(bomb_file) // 1024} KB, 240 MB unpacked): "
              + ", ".join(f"{r[0]} {r[1]}" for r in results)
              + f"; slowest {worst * 1000:.0f} ms = {worst / ref:.2f}x the plain template; "
              f"peak {kib(proc.pid, 'VmHWM') / 1024:.1f} MB")

        for label, f in (("12 MB of paragraphs", big_file), ("299,000 empty paragraphs", tags_file)):
            status, text, t = upload(port, token, "grand.docx", f)
            print(f"at the limits, {label} ({len(f) // 1024} KB): {status} {text}, {t * 1000:.0f} ms = "
                  f"{t / ref:.1f}x the plain template; peak {kib(proc.pid, 'VmHWM') / 1024:.1f} MB")
            if status == 200:
                status, t = apply(port, token, upload.last_id)
                print(f"  filled: {status}, {t * 1000:.0f} ms; peak {kib(proc.pid, 'VmHWM') / 1024:.1f} MB")
    finally:
        _orbelo.stop(proc)
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
