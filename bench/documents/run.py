#!/usr/bin/env python3
"""Export of a 50-page Markdown document to Word, PowerPoint, PDF and HTML (median of 10 runs
each), beside npm `docx` building the same Word document from the same blocks, in one run.

    bench/documents/run.py build/<preset>/bench/documents/bench_documents [runs]

Needs the npm packages of tests/peers (scripts/install-deps.sh) and pdfinfo for the page count.
"""
import json
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))


def main():
    if len(sys.argv) < 2:
        print(__doc__)
        return 2
    bench, runs = sys.argv[1], sys.argv[2] if len(sys.argv) > 2 else "10"
    with tempfile.TemporaryDirectory() as tmp:
        blocks = os.path.join(tmp, "blocks.json")
        ours = json.loads(subprocess.run([bench, runs, blocks], check=True, capture_output=True, text=True).stdout)
        ref = json.loads(subprocess.run(["node", os.path.join(HERE, "docx_reference.mjs"), blocks, runs], check=True,
                                        capture_output=True, text=True).stdout)
        pages = "?"
        try:
            info = subprocess.run(["pdfinfo", blocks + ".pdf"], capture_output=True, text=True).stdout
            pages = next(l.split()[-1] for l in info.splitlines() if l.startswith("Pages:"))
        except (OSError, StopIteration):
            pass
    print(f"document: {ours['markdown_bytes']} bytes of Markdown, {ours['blocks']} blocks, {pages} PDF pages; "
          f"median of {ours['runs']} runs")
    print(f"{'export':<26}{'median ms':>12}{'bytes':>12}")
    for key in ("docx", "pptx", "pdf", "html", "docx_from_blocks"):
        print(f"{key:<26}{ours[key]['median_ms']:>12.2f}{ours[key]['bytes']:>12}")
    print(f"{'npm docx (same blocks)':<26}{ref['median_ms']:>12.2f}{ref['bytes']:>12}")
    ratio = ref["median_ms"] / ours["docx_from_blocks"]["median_ms"]
    print(f"docx from blocks: ours is {ratio:.1f}x the speed of npm docx (its time / ours)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
