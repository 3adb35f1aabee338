"""The lists of heaps and builds that the manual page, the README and
docs/platforms.md hold, rendered from the registry between marker lines of
theirs, so that a heap or build added there is named everywhere at once.

    python3 -m compare_heaps.lists [FOLDER]

writes the rendered pages into FOLDER (the tree itself when not given)."""

import json
import os
import re
import sys

from .registry import BOARDS, BUILDS, HEAPS, LIBC_MARKS, ROOT
from .presets import PRESETS

NUMBERS = ("no", "one", "two", "three", "four", "five", "six", "seven", "eight", "nine", "ten", "eleven", "twelve")


def count(things):
    n = len(things)
    return NUMBERS[n] if n < len(NUMBERS) else str(n)


def mdoc_names(names, last):
    """Names as an mdoc sentence's part, "a, b and c", followed by last."""
    lines = []
    for i, name in enumerate(names):
        if i and i == len(names) - 1:
            lines.append("and")
        lines.append(f".Cm {name}" + (f" {last}" if i == len(names) - 1 and last else
                                      "" if i >= len(names) - 2 else " ,"))
    return lines


def heaps_of(system):
    return [h.name for h in HEAPS.values() if h.system in ("any", system)]


def manual_heaps():
    return ["The heaps of the Linux builds are", *mdoc_names(heaps_of("linux"), "."),
            "The heaps of the Windows builds are", *mdoc_names(heaps_of("windows"), ".")]


# The builds by how they run, each group with what the manual says of it.
GROUPS = (
    (lambda b: b.libc == "glibc" and not b.launcher, "", "(glibc)"),
    (lambda b: b.libc in LIBC_MARKS, "", "(static: no other heap can be preloaded into them)"),
    (lambda b: b.windows, "", "(run under Wine)"),
    (lambda b: b.libc == "glibc" and b.launcher, "", "(run under qemu-user)"),
    (lambda b: b.wasm, "", "(WebAssembly modules run under Node.js, by its WASI and by emscripten's glue)"),
    (lambda b: b.bare, "the bare-metal boards",
     "(run under qemu-system with semihosting;\ntheir C library's heap is the only one)."),
)


def manual_builds():
    lines = ["The builds are"]
    for i, (member, words, note) in enumerate(GROUPS):
        names = [b.name for b in BUILDS.values() if member(b)]
        lines += (["and"] if i == len(GROUPS) - 1 else []) + ([words] if words else [])
        lines += [*mdoc_names(names, None), note + ("" if i == len(GROUPS) - 1 else ",")]
    return lines


def display_names():
    with open(PRESETS, encoding="utf-8") as f:
        return {p["name"]: p.get("displayName") for p in json.load(f)["configurePresets"]}


def platforms_table():
    """docs/platforms.md's table: every build, then every probe with a heap
    of its own, each with what its preset makes."""
    titles = display_names()
    rows = [(b.name, b.preset, b.title or titles.get(b.preset)) for b in BUILDS.values()]
    rows += [(f"{build} ({h.name})", preset, titles.get(preset))
             for h in HEAPS.values() for build, preset in h.probes]
    return ["| build | preset | what it is |", "| --- | --- | --- |",
            *(f"| {name} | `{preset}` | {title} |" for name, preset, title in rows)]


def readme_heaps():
    names = [f"`{h}`" for h in HEAPS]
    return [", ".join(names[:-1]) + " and " + names[-1]]


# Each page's parts: the part's name, and what goes between its markers.
PAGES = {
    "man/compare-heaps.1": (("heaps", manual_heaps), ("builds", manual_builds)),
    "docs/platforms.md": (("builds", platforms_table),),
    "README.md": (("heaps", readme_heaps), ("boards", lambda: [count(BOARDS)])),
}


def markers(page, part):
    """The lines, or the words of a Markdown paragraph, that a part lies between."""
    if page.endswith(".1"):
        return f'.\\" BEGIN {part}\n', f'.\\" END {part}\n'
    if page == "docs/platforms.md":
        return f"<!-- BEGIN {part} -->\n", f"<!-- END {part} -->\n"
    return f"<!-- {part} -->", f"<!-- /{part} -->"


def render(page, text):
    """The page's text with each of its parts rendered; ValueError names a
    part whose markers are missing."""
    for part, lines in PAGES[page]:
        begin, end = markers(page, part)
        pattern = re.compile(re.escape(begin) + r"(.*?)" + re.escape(end), re.S)
        if not pattern.search(text):
            raise ValueError(f"{page} has no {begin.strip()} ... {end.strip()}")
        inline = not begin.endswith("\n")
        body = " ".join(lines()) if inline else "".join(line + "\n" for line in lines())
        text = pattern.sub(lambda m: begin + body + end, text)
    return text


def write(folder):
    for page in PAGES:
        with open(os.path.join(ROOT, page), encoding="utf-8") as f:
            text = render(page, f.read())
        path = os.path.join(folder, page)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path + ".new", "w", encoding="utf-8") as f:
            f.write(text)
        os.replace(path + ".new", path)


if __name__ == "__main__":
    if len(sys.argv) > 2:
        sys.exit(__doc__.strip().splitlines()[-3].strip())
    try:
        write(sys.argv[1] if len(sys.argv) == 2 else ROOT)
    except (OSError, ValueError) as e:
        sys.exit(f"lists: {e}")
