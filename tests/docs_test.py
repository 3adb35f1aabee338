"""docs/'s table and pictures are what tools/render-docs makes of
docs/heaps.json now: a hand edit of one, or a change of the tool that the
docs were not rendered again for, fails here. Exits 77 (skipped) when
matplotlib is missing, once the table has been checked.

usage: docs_test.py"""

import os
import subprocess
import sys
import tempfile

ROOT = os.path.realpath(os.path.join(os.path.dirname(__file__), ".."))
DOCS = os.path.join(ROOT, "docs")
PICTURES = ["heaps-matrix.svg", "heaps.svg", "heaps-strips.svg"]


def main():
    with tempfile.TemporaryDirectory() as out:
        render = subprocess.run([os.path.join(ROOT, "tools", "render-docs"), out], capture_output=True, text=True)
        made = [f for f in ["heaps.md", *PICTURES] if os.path.exists(os.path.join(out, f))]
        if "heaps.md" not in made:
            sys.exit(f"render-docs wrote no heaps.md: {render.stderr.strip()}")
        stale = [f for f in made if not same(os.path.join(DOCS, f), os.path.join(out, f))]
        if stale:
            sys.exit(f"docs/{', docs/'.join(stale)}: not what tools/render-docs makes of docs/heaps.json now; "
                     "run tools/render-docs, and edit the prose of docs/heaps.md above its marker line only")
        if render.returncode != 0:
            if "need matplotlib" in render.stderr:
                print("docs/heaps.md matches; the pictures are skipped:", render.stderr.strip())
                sys.exit(77)
            sys.exit(f"render-docs failed: {render.stderr.strip()}")
    print(f"docs/heaps.md and {len(PICTURES)} pictures match docs/heaps.json")


def same(a, b):
    with open(a, "rb") as x, open(b, "rb") as y:
        return x.read() == y.read()


if __name__ == "__main__":
    main()
