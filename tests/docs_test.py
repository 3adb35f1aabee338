"""The documents against what backs them: docs/'s table and pictures are
what tools/render-docs makes of docs/heaps.json and docs/sizes.json now,
and the lists of heaps and builds in the manual page, the README and
docs/platforms.md what it makes of the registry (a hand edit of one, or
a change of the tool that the docs were not rendered again for, fails
here), and name every heap and build the registry has; each sentence of
the prose about what the heaps give agrees with the rows of
docs/heaps.json it speaks of, and each about their size classes with
those of docs/sizes.json; docs/layout.md names every file and folder the
tree holds, and nothing it does not. Exits 77 (skipped) when
matplotlib is missing, once the rest has passed.

usage: docs_test.py [unittest arguments]"""

import json
import os
import re
import shlex
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.realpath(os.path.join(os.path.dirname(__file__), ".."))
DOCS = os.path.join(ROOT, "docs")
PICTURES = ["heaps-matrix.svg", "heaps.svg", "heaps-strips.svg", "heaps-sizes.svg"]
sys.path.insert(0, os.path.join(ROOT, "tools"))
from compare_heaps import inputs, lists  # noqa: E402
from compare_heaps.registry import BOARDS, BUILDS, ELF64, HEAPS, SIZE_CYCLE  # noqa: E402
from compare_heaps.report import Outcome  # noqa: E402
from compare_heaps.reuse import of_row as reuse_of_row  # noqa: E402
from compare_heaps.sizes import of_row  # noqa: E402
import leftovers  # noqa: E402


def read(path):
    with open(os.path.join(ROOT, path), encoding="utf-8") as f:
        return f.read()


class rendered(unittest.TestCase):
    def test_table_and_pictures_are_what_render_docs_makes_of_the_saved_run(self):
        with tempfile.TemporaryDirectory() as out:
            render = subprocess.run([os.path.join(ROOT, "tools", "render-docs"), out], capture_output=True, text=True)
            made = [f for f in ["heaps.md", *PICTURES] if os.path.exists(os.path.join(out, f))]
            self.assertIn("heaps.md", made, f"render-docs wrote no heaps.md: {render.stderr.strip()}")
            stale = [f for f in made if not same(os.path.join(DOCS, f), os.path.join(out, f))]
            self.assertEqual(stale, [], "not what tools/render-docs makes of docs/heaps.json now; run "
                             "tools/render-docs, and edit the prose of docs/heaps.md above its marker line only")
            if render.returncode != 0 and "need matplotlib" in render.stderr:
                self.skipTest(f"docs/heaps.md matches; the pictures are not drawn: {render.stderr.strip()}")
            self.assertEqual(render.returncode, 0, render.stderr)

    def test_lists_of_heaps_and_builds_are_what_render_docs_makes_of_the_registry(self):
        with tempfile.TemporaryDirectory() as out:
            render = subprocess.run([os.path.join(ROOT, "tools", "render-docs"), out], capture_output=True, text=True)
            for page in lists.PAGES:
                with self.subTest(page):
                    made = os.path.join(out, page)
                    self.assertTrue(os.path.exists(made), f"render-docs wrote no {page}: {render.stderr.strip()}")
                    self.assertTrue(same(os.path.join(ROOT, page), made),
                                    "its lists are not the registry's now; run tools/render-docs")

    def test_lists_name_every_heap_and_build_of_the_registry(self):
        # Checked against the registry itself, as a list rendered short
        # matches what tools/render-docs makes once it is rendered again.
        heaps = part("man/compare-heaps.1", "heaps")
        linux, windows = heaps.split("The heaps of the Windows builds are")
        self.assertEqual(cm_names(linux), [h.name for h in HEAPS.values() if h.system in ("any", "linux")])
        self.assertEqual(cm_names(windows), [h.name for h in HEAPS.values() if h.system in ("any", "windows")])
        self.assertEqual(sorted(cm_names(part("man/compare-heaps.1", "builds"))), sorted(BUILDS))
        self.assertEqual(re.findall(r"`([^`]+)`", part("README.md", "heaps")), list(HEAPS))
        self.assertEqual(lists.NUMBERS.index(part("README.md", "boards")), len(BOARDS))
        rows = re.findall(r"(?m)^\| (.*?) \| `(.*?)` \| (.*?) *\|$", part("docs/platforms.md", "builds"))
        want = [(b.name, b.preset) for b in BUILDS.values()] + \
            [(f"{build} ({h.name})", preset) for h in HEAPS.values() for build, preset in h.probes]
        self.assertEqual([(name, preset) for name, preset, _ in rows], want)
        self.assertEqual([name for name, _, title in rows if title in ("", "None")], [])


def part(page, name):
    """What a page holds between the markers of one of its rendered parts."""
    begin, end = lists.markers(page, name)
    text = read(page)
    return text[text.index(begin) + len(begin):text.index(end)]


def cm_names(mdoc):
    return re.findall(r"^\.Cm (\S+)", mdoc, re.M)


def same(a, b):
    with open(a, "rb") as x, open(b, "rb") as y:
        return x.read() == y.read()


# Which rows a sentence speaks of, from the build each row is on: its word
# size and C library are the registry's.
def bits(build):
    b = BUILDS[build]
    return 64 if (b.elf and b.elf[0] == ELF64) or b.pe == 0x8664 else 32


def glibc(build):
    return BUILDS[build].libc == "glibc"


def on(heaps, word=None, libc=None, builds=None):
    return lambda r: r["heap"] in heaps and (word is None or bits(r["build"]) == word) and \
        (libc is None or glibc(r["build"]) == (libc == "glibc")) and (builds is None or r["build"] in builds)


# Each sentence about what the heaps give, as it stands in its page, the rows
# of the saved run it speaks of, and what every one of them holds: the sizes
# the heap reports, the slots, and where given the gaps and placements.
# Written out by hand from the table in docs/heaps.md.
DEBUGGING = ("tcmalloc-debug", "asan", "valgrind", "glibc-debug")
# ASan exits at its start under qemu on these; the prose says so apart.
ASAN_EXITS = {"linux-armhf", "linux-ppc64le"}


def debugging(word):
    where = on(DEBUGGING, word)
    return lambda r: where(r) and not (r["heap"] == "asan" and r["build"] in ASAN_EXITS)

FAST = ("jemalloc", "tcmalloc-minimal", "tcmalloc")
CLAIMS = [
    ("README.md", "glibc gives 24 usable bytes in a 32-byte slot on every 64-bit build of it",
     on({"system"}, 64, "glibc"), {"size": {24}, "slot": {32}}),
    ("README.md", "12 in 16 on every 32-bit one", on({"system"}, 32, "glibc"), {"size": {12}, "slot": {16}}),
    ("README.md", "musl gives 1 in 16 on both",
     on({"system"}, libc="musl", builds={"linux-musl-x86_64", "linux-musl-i686"}), {"size": {1}, "slot": {16}}),
    ("README.md", "jemalloc and tcmalloc give 8 bytes in an 8-byte slot on every build", on(FAST),
     {"size": {8}, "slot": {8}}),
    ("README.md", "mimalloc 8 in 8 on a 64-bit build and 4 in 4 on a 32-bit one", on({"mimalloc"}, 64),
     {"size": {8}, "slot": {8}}),
    ("README.md", "mimalloc 8 in 8 on a 64-bit build and 4 in 4 on a 32-bit one", on({"mimalloc"}, 32),
     {"size": {4}, "slot": {4}}),
    ("README.md", "report the one byte asked for but take 32 to 80 bytes on a 64-bit build", debugging(64),
     {"size": {1}, "slot": {32, 64, 80}}),
    ("README.md", "16 to 56 on a 32-bit one", debugging(32), {"size": {1}, "slot": {16, 32, 56}}),
    ("README.md", "Electric Fence and DUMA take a page and its guard, 8192 bytes", on({"efence", "duma"}),
     {"size": None, "slot": {8192}}),
    ("README.md", "With glibc on x86-64 the block has 24 usable bytes and the blocks are 32 bytes apart",
     on({"system"}, builds={"linux-x86_64"}), {"size": {24}, "slot": {32}, "gaps": {32}}),
    ("README.md", "has 8 bytes and the blocks are 8 bytes apart", on({"jemalloc"}, builds={"linux-x86_64"}),
     {"size": {8}, "slot": {8}, "gaps": {8}}),
    ("docs/platforms.md", "glibc gives 24 usable bytes in 32 on every 64-bit build, 12 in 16 on 32-bit Arm and i686",
     on({"system"}, 64, "glibc"), {"size": {24}, "slot": {32}}),
    ("docs/platforms.md", "glibc gives 24 usable bytes in 32 on every 64-bit build, 12 in 16 on 32-bit Arm and i686",
     on({"system"}, 32, "glibc"), {"size": {12}, "slot": {16}}),
    ("docs/platforms.md", "musl gives 1 in 16 on both of its builds",
     on({"system"}, builds={"linux-musl-x86_64", "linux-musl-i686"}), {"size": {1}, "slot": {16}}),
    ("docs/platforms.md", "the boards' C libraries 12 in 16 on a 32-bit board",
     on({"system"}, 32, builds={b.name for b in BOARDS if b.libc not in SIZE_CYCLE and not b.why_memory_fills}),
     {"size": {12}, "slot": {16}}),
    ("docs/platforms.md", "and picolibc 8 in 16 on the 64-bit rv64imac", on({"system"}, 64, builds={
        "baremetal-picolibc-rv64imac"}), {"size": {8}, "slot": {16}}),
    ("docs/platforms.md", "its blocks alternate 8 and 4 usable bytes and its gaps 16 and 8",
     on({"system"}, builds={"baremetal-nano-cortex-m3"}), {"size": {8, 4}, "gaps": {16, 8}}),
    ("docs/heaps.md", "24 usable bytes in a 32-byte slot on 64-bit, 12 in 16 on 32-bit", on({"system"}, 64, "glibc"),
     {"size": {24}, "slot": {32}}),
    ("docs/heaps.md", "24 usable bytes in a 32-byte slot on 64-bit, 12 in 16 on 32-bit", on({"system"}, 32, "glibc"),
     {"size": {12}, "slot": {16}}),
    ("docs/heaps.md", "**jemalloc**, **tcmalloc-minimal**, **tcmalloc**, **mimalloc**: 8 bytes in an 8-byte slot",
     on({*FAST, "mimalloc"}, 64), {"size": {8}, "slot": {8}}),
    ("docs/heaps.md", "mimalloc's class is 4 bytes on 32-bit", on({"mimalloc"}, 32), {"size": {4}, "slot": {4}}),
    ("docs/heaps.md", "**tbbmalloc**: 8 in 8, descending", on({"tbbmalloc"}),
     {"size": {8}, "slot": {8}, "placement": {"descending"}}),
    ("docs/heaps.md", "in slots of 64, 32, 32 and 80 bytes", on({"tcmalloc-debug"}, 64), {"size": {1}, "slot": {64}}),
    ("docs/heaps.md", "in slots of 64, 32, 32 and 80 bytes", lambda r: debugging(64)(r) and r["heap"] in
     {"asan", "glibc-debug"}, {"size": {1}, "slot": {32}}),
    ("docs/heaps.md", "in slots of 64, 32, 32 and 80 bytes", on({"valgrind"}, 64), {"size": {1}, "slot": {80}}),
    ("docs/heaps.md", "(32, 32, 16 and 56 on 32-bit)", lambda r: debugging(32)(r) and r["heap"] in
     {"tcmalloc-debug", "asan"}, {"size": {1}, "slot": {32}}),
    ("docs/heaps.md", "the first three in a 16-byte slot wherever clang makes them",
     lambda r: r["heap"] in {"tsan", "msan", "lsan"} and r["outcome"] != "unsupported", {"size": {1}, "slot": {16}}),
    ("docs/heaps.md", "HWASan in 32 (with its tag masked off the address)", on({"hwasan"}),
     {"size": {1}, "slot": {32}}),
    ("docs/heaps.md", "memprof in 64", on({"memprof"}), {"size": {1}, "slot": {64}}),
    ("docs/heaps.md", "reports 16 bytes in 32 on 64-bit and 8 in 16 on 32-bit, as scattered",
     on({"scudo-classic"}, 64, builds=set(BUILDS) - {"linux-ppc64le"}),
     {"size": {16}, "slot": {32}, "placement": {"scattered"}}),
    ("docs/heaps.md", "reports 16 bytes in 32 on 64-bit and 8 in 16 on 32-bit, as scattered", on({"scudo-classic"}, 32),
     {"size": {8}, "slot": {16}, "placement": {"scattered"}}),
    ("docs/heaps.md", "(32, 32, 16 and 56 on 32-bit)", on({"glibc-debug"}, 32), {"size": {1}, "slot": {16}}),
    ("docs/heaps.md", "(32, 32, 16 and 56 on 32-bit)", on({"valgrind"}, 32), {"size": {1}, "slot": {56}}),
    ("docs/heaps.md", "**scudo**: 1 byte, scattered over a few KiB on a 32-byte grid", on({"scudo"}),
     {"size": {1}, "slot": {32}, "placement": {"scattered"}}),
    ("docs/heaps.md", "dmalloc's blocks descend 16 apart", on({"dmalloc"}),
     {"size": {1}, "gaps": {-16}, "placement": {"descending"}}),
    ("docs/heaps.md", "Electric Fence's and DUMA's take 8192 bytes each", on({"efence", "duma"}),
     {"size": None, "slot": {8192}}),
    ("docs/heaps.md", "so that the blocks descend 8192 bytes apart", on({"dislocator"}),
     {"size": {1}, "gaps": {-8192}, "placement": {"descending"}}),
    ("docs/heaps.md", "the one byte asked for, in a 16-byte slot on both word sizes",
     on({"system"}, libc="musl", builds={"linux-musl-x86_64", "linux-musl-i686"}), {"size": {1}, "slot": {16}}),
    ("docs/heaps.md", "its blocks lie 32 bytes apart on x86-64 and 16 on i686",
     on({"system"}, builds={"linux-dietlibc-x86_64"}), {"size": None, "slot": {32}, "gaps": {32}}),
    ("docs/heaps.md", "its blocks lie 32 bytes apart on x86-64 and 16 on i686",
     on({"system"}, builds={"linux-dietlibc-i686"}), {"size": None, "slot": {16}, "gaps": {16}}),
    ("docs/heaps.md", "its blocks lie 64 bytes apart on x86-64 and 32 on i686",
     on({"system"}, builds={"linux-klibc-x86_64"}), {"size": None, "slot": {64}, "gaps": {64}}),
    ("docs/heaps.md", "its blocks lie 64 bytes apart on x86-64 and 32 on i686",
     on({"system"}, builds={"linux-klibc-i686"}), {"size": None, "slot": {32}, "gaps": {32}}),
    ("docs/heaps.md", "The standard heap's size query says 16 bytes in 32 on x86-64 and 8 in 16 on i686",
     on({"system"}, builds={"linux-uclibc-x86_64"}), {"size": {16}, "slot": {32}}),
    ("docs/heaps.md", "The standard heap's size query says 16 bytes in 32 on x86-64 and 8 in 16 on i686",
     on({"system"}, builds={"linux-uclibc-i686"}), {"size": {8}, "slot": {16}}),
    ("docs/heaps.md", "MALLOC's blocks lie 24 bytes apart on x86-64 and 16 on i686",
     on({"uclibc-malloc"}, builds={"linux-uclibc-x86_64"}), {"size": None, "slot": {24}, "gaps": {24}}),
    ("docs/heaps.md", "MALLOC's blocks lie 24 bytes apart on x86-64 and 16 on i686",
     on({"uclibc-malloc"}, builds={"linux-uclibc-i686"}), {"size": None, "slot": {16}, "gaps": {16}}),
    ("docs/heaps.md", "MALLOC_SIMPLE's descend a page apart on both", on({"uclibc-malloc-simple"}),
     {"size": None, "slot": {4096}, "gaps": {-4096}, "placement": {"descending"}}),
    ("docs/heaps.md", "12 usable bytes in 16", on({"system"}, builds={"wasm32-wasi"}), {"size": {12}, "slot": {16}}),
    ("docs/heaps.md", "blocks of 8, 8 and 12 usable bytes by turns, 16, 16 and 24 bytes apart, so that each takes "
     "18.67", on({"system"}, builds={"wasm32-emscripten"}), {"size": {8, 12}, "gaps": {16, 24}, "slot": {18.67}}),
    ("docs/heaps.md", "1 byte in 24 (i686) or 48 (x86-64)", on({"system"}, builds={"windows-i686"}),
     {"size": {1}, "slot": {24}}),
    ("docs/heaps.md", "1 byte in 24 (i686) or 48 (x86-64)", on({"system"}, builds={"windows-x86_64"}),
     {"size": {1}, "slot": {48}}),
    ("docs/heaps.md", "parameter checking adds 8 and 16", on({"parameter-checking"}, builds={"windows-i686"}),
     {"size": {1}, "slot": {32}}),
    ("docs/heaps.md", "parameter checking adds 8 and 16", on({"parameter-checking"}, builds={"windows-x86_64"}),
     {"size": {1}, "slot": {64}}),
]


def holds(rows):
    """What the rows hold, in the terms of CLAIMS."""
    sizes = [r["size"] for r in rows]
    return {"size": None if all(s is None for s in sizes) else {n for s in sizes for n in s or [None]},
            "slot": {r["slot"] for r in rows}, "gaps": {g for r in rows for g in r["gaps"] or [None]},
            "placement": {r["placement"] for r in rows}}


def prose(path):
    """A page's text with its lines joined, so that a sentence is found
    wherever it is wrapped."""
    return " ".join(read(path).split())


class prose_about_the_heaps(unittest.TestCase):
    def test_says_what_the_saved_run_gives(self):
        with open(os.path.join(DOCS, "heaps.json"), encoding="utf-8") as f:
            saved = json.load(f)
        for page, words, which, want in CLAIMS:
            with self.subTest(page=page, words=words):
                self.assertIn(words, prose(page), f"{page} no longer says this; change its check here with it")
                # Of the rows that could exist: "every build" means every build that has the heap.
                rows = [r for r in saved if which(r) and not Outcome(r["outcome"]).impossible]
                self.assertTrue(rows, "no row of docs/heaps.json is what these words speak of")
                self.assertEqual([(r["build"], r["heap"]) for r in rows if r["slot"] is None], [],
                                 "rows that gave no numbers")
                got = holds(rows)
                self.assertEqual({k: got[k] for k in want}, want)


def class_of(sizes, request):
    """The class a request falls in, as (first, last, low, high, slot)."""
    return next(c for c in sizes.classes() if c[0] <= request <= c[1])


def given(c):
    """A class's request span, size and slot, as a sentence writes it: its
    size one number, or None where it keeps pace with the request."""
    return [c[0], c[1], c[3] if c[2] == c[3] else None, c[4]]


def slot_at(sizes, request):
    return class_of(sizes, request)[4]


def small_slots(sizes):
    """The slots of the classes up to 256 bytes, where every request is asked."""
    return [c[4] for c in sizes.classes() if c[0] <= 256]


def one(values):
    """The one value all of them are, or None."""
    values = set(values)
    return values.pop() if len(values) == 1 else None


def step(values):
    """The one difference between consecutive values, or None."""
    return one(b - a for a, b in zip(values, values[1:]))


def takes(sizes, said):
    """Each request the sentence names with the slot it takes."""
    return [n for request in said[::2] for n in (request, slot_at(sizes, request))]


def first_then_steps(sizes, said):
    """The first class's slot, then the one step of the others up to 256
    bytes, from the second's slot to the last's."""
    slots = small_slots(sizes)
    return [slots[0], step(slots[1:]), slots[1], slots[-1]]


def sized_as_asked(sizes, said):
    """The slot and span of the class of each span the sentence names, as
    (slot, first, last), where every block's size is its request; None
    where one is not."""
    if any(s.len != s.request for s in sizes.sizes):
        return None
    return [n for first in said[1::3] for n in (slot_at(sizes, first), *class_of(sizes, first)[:2])]


# Each sentence about the size classes, with {} for each of its numbers,
# the rows of docs/sizes.json it speaks of, and what a row's lines make of
# the numbers the sentence gives: the sentence holds for the row when they
# are given back. A run made again that gives other figures fails here
# until the sentence says what it gives.
GLIBC64 = on({"system"}, 64, "glibc")
MUSL = on({"system"}, builds={"linux-musl-x86_64", "linux-musl-i686"})
CLASS_CLAIMS = [
    ("serves {}-{} as {}/{} and then has a class", GLIBC64, lambda s, said: given(class_of(s, said[0]))),
    ("has a class every {} bytes up to {}", GLIBC64,
     lambda s, said: [step(small_slots(s)), max(c[1] for c in s.classes() if c[0] <= 256)]),
    ("({}-{}: {}/{}, {}-{}: {}/{} and on)", GLIBC64,
     lambda s, said: given(class_of(s, said[0])) + given(class_of(s, said[4]))),
    ("each block's size is {} bytes short of its slot", GLIBC64,
     lambda s, said: [one(c[4] - c[3] for c in s.classes())]),
    ("have classes of {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {} and {} bytes",
     on({"jemalloc", "mimalloc"}, builds={"linux-x86_64"}), lambda s, said: small_slots(s)),
    ("past 512, {} takes {} and {} takes {}", on({"jemalloc", "mimalloc"}, builds={"linux-x86_64"}), takes),
    ("{}, then a class every {} bytes from {} to {}", on({"tcmalloc", "tcmalloc-minimal"}), first_then_steps),
    ("finer than jemalloc's, {} takes {} and {} takes {}", on({"tcmalloc", "tcmalloc-minimal"}), takes),
    ("gives a request of {} bytes {} on every build", on({"tbbmalloc"}), takes),
    ("every block's size is its request, in slots of {} for {}-{} and {} for {}-{} bytes", MUSL, sized_as_asked),
    ("its slot varies ({}: {}..{})", MUSL, lambda s, said: [said[0], *slot_at(s, said[0])]),
    ("asked for {} to {} bytes on x86-64 it says {}, for {} of heap_sizes's {} requests",
     on({"system"}, builds={"linux-uclibc-x86_64"}),
     lambda s, said: [min(r for r, _ in s.short()), max(r for r, n in s.short() if n == said[2]), one(
         n for r, n in s.short() if said[0] <= r <= said[1]), len(s.short()), len(s.sizes)]),
    ("and on i686 for {}, each less than was asked", on({"system"}, builds={"linux-uclibc-i686"}),
     lambda s, said: [len(s.short())]),
    ("bytes by turns for requests of {} to {} bytes: {} each", on({"system"}, builds={"baremetal-nano-cortex-m3"}),
     lambda s, said: [*class_of(s, said[0])[:2], slot_at(s, said[0])]),
    ("musl's grew about {} bytes per block on both of its builds, above its {}-byte slot", MUSL,
     lambda s, said: [round(s.held), slot_at(s, 1)]),
    ("glibc's on x86-64 about {}, against its {}-byte slot", on({"system"}, builds={"linux-x86_64"}),
     lambda s, said: [round(s.held), slot_at(s, 1)]),
]


class prose_about_the_size_classes(unittest.TestCase):
    def test_says_what_the_saved_run_of_heap_sizes_gives(self):
        _, rows = inputs.read_saved(os.path.join(DOCS, "sizes.json"), "sizes")
        text = prose("docs/heaps.md")
        for words, which, figures in CLASS_CLAIMS:
            with self.subTest(words):
                found = re.search(re.escape(words).replace(r"\{\}", "([0-9]+)"), text)
                self.assertIsNotNone(found, "docs/heaps.md no longer says this; change its check here with it")
                said = [int(n) for n in found.groups()]
                chosen = [r for r in rows if which({"build": r.build, "heap": r.heap}) and not r.outcome.impossible]
                self.assertTrue(chosen, "no row of docs/sizes.json is what these words speak of")
                self.assertEqual([(r.build, r.heap) for r in chosen if not r.runs], [], "rows without lines")
                self.assertEqual({(r.build, r.heap): figures(of_row(r), said) for r in chosen},
                                 {(r.build, r.heap): said for r in chosen})


# Each sentence after free, with {} for each of its numbers (written with
# or without commas), the rows of docs/reuse.json it speaks of, and what a
# row's measures make of the numbers: the sentence holds for the row when
# they are given back.
REUSE_CLAIMS = [
    ("dmalloc gives it back after {} pairs", on({"dmalloc"}, builds={"linux-x86_64"}), lambda r: [r.pairs]),
    ("tcmalloc's debugging heap after {},", on({"tcmalloc-debug"}, builds={"linux-x86_64"}), lambda r: [r.pairs]),
    ("scudo's classic allocator after {},", on({"scudo-classic"}, builds={"linux-x86_64"}), lambda r: [r.pairs]),
    ("valgrind after {}, as its queue", on({"valgrind"}), lambda r: [r.pairs]),
    ("holds every one of them past the bound of {}", on({"asan"}, builds={"linux-x86_64", "linux-i686"}),
     lambda r: [1000000 if r.pairs is None else 0]),
    ("after {} pairs here, and the first {} of a hundred", on({"mimalloc"}, builds={"linux-x86_64"}),
     lambda r: [r.pairs, r.fresh]),
    ("last in first out, {} steps of {}",
     lambda r: (r["build"], r["heap"]) in {("linux-x86_64", "jemalloc"), ("linux-x86_64", "tbbmalloc"),
                                           ("linux-x86_64", "scudo"), ("linux-dietlibc-x86_64", "system")},
     lambda r: [r.steps[0], r.back - 1]),
    ("gives the {} its thread cache holds last in first out, {} steps, then most of the rest in the order they "
     "were freed, {} steps", on({"system"}, builds={"linux-x86_64"}),
     lambda r: [r.steps[0] + 1, r.steps[0], r.steps[1]]),
    ("keep them by address and give the lowest first",
     lambda r: (r["build"], r["heap"]) in {("windows-x86_64", "system"), ("linux-klibc-x86_64", "system"),
                                           ("baremetal-picolibc-cortex-m3", "system")},
     lambda r: [] if r.order == "ascending" else [r.order]),
    ("newlib-nano's gives the highest first", on({"system"}, builds={"baremetal-nano-cortex-m3"}),
     lambda r: [] if r.order == "descending" else [r.order]),
    ("musl gives {} of {} steps in the order the blocks were first given", on({"system"}, builds={"linux-musl-x86_64"}),
     lambda r: [r.steps[4], r.back - 1]),
]


class prose_after_free(unittest.TestCase):
    def test_says_what_the_saved_run_of_heap_reuse_gives(self):
        _, rows = inputs.read_saved(os.path.join(DOCS, "reuse.json"), "reuse")
        text = prose("docs/heaps.md")
        for words, which, figures in REUSE_CLAIMS:
            with self.subTest(words):
                found = re.search(re.escape(words).replace(r"\{\}", "([0-9][0-9,]*)"), text)
                self.assertIsNotNone(found, "docs/heaps.md no longer says this; change its check here with it")
                said = [int(n.replace(",", "")) for n in found.groups()]
                chosen = [r for r in rows if which({"build": r.build, "heap": r.heap}) and not r.outcome.impossible]
                self.assertTrue(chosen, "no row of docs/reuse.json is what these words speak of")
                self.assertEqual([(r.build, r.heap) for r in chosen if not r.runs], [], "rows without measures")
                self.assertEqual({(r.build, r.heap): figures(reuse_of_row(r)) for r in chosen},
                                 {(r.build, r.heap): said for r in chosen})


def probe_constant(name):
    """A constant of the probe's, as src/probe.h defines it."""
    return int(re.search(rf"inline constexpr [\w:]+ {name} = (\d+);", read("src/probe.h"))[1])


WORDS = {7: "seven", 8: "eight", 9: "nine"}

# What the README and docs/machines.md say of the probe's run, each number
# in its place ({}), and what the probe's constants make of it.
PROBE_NUMBERS = [
    ("README.md", "until more than {} polls have failed to open it", lambda c: f"{c['miss_limit']:,}"),
    ("README.md", "allocates {} more blocks and prints one line for each", lambda c: WORDS[c["report_blocks"]]),
    ("README.md", "the run ends {} misses later", lambda c: f"{c['miss_limit'] + 1:,}"),
    ("README.md", "the {} gaps between the", lambda c: WORDS[c["report_blocks"] - 1]),
    ("docs/machines.md", "it polls for `usedtxt` {} times", lambda c: f"{c['miss_limit'] + 1:,}"),
    ("docs/machines.md", "keep its separator and {} lines", lambda c: WORDS[c["report_blocks"]]),
    ("docs/machines.md", "copy the {} lines of its console", lambda c: WORDS[c["report_blocks"] + 1]),
    # A poll that does not end the run keeps a block, 16 bytes in newlib's heap.
    ("docs/machines.md", "the polls keep {} one-byte blocks", lambda c: f"{c['miss_limit']:,}"),
    ("docs/machines.md", "16 bytes each in newlib's heap, about {} MB",
     lambda c: f"{(c['miss_limit'] + c['report_blocks']) * 16 / 1e6:.1f}"),
]


class pages_about_the_probe(unittest.TestCase):
    def test_numbers_are_the_probes_own(self):
        constants = {name: probe_constant(name) for name in ("miss_limit", "report_blocks")}
        for page, words, expected in PROBE_NUMBERS:
            with self.subTest(words):
                found = re.search(re.escape(words).replace(r"\{\}", r"(\S+)"), prose(page))
                self.assertIsNotNone(found, f"{page} no longer says this; change its check here with it")
                self.assertEqual(found[1], expected(constants))

    def test_board_command_is_the_one_the_tool_runs_an_image_with(self):
        build = BUILDS["baremetal-newlib-cortex-m3"]
        blocks = re.findall(r"(?ms)^```sh\n(.*?)^```", read("docs/machines.md"))
        commands = [c for block in blocks for c in block.replace("\\\n", " ").splitlines()
                    if c.startswith("qemu-system-")]
        probe = os.path.relpath(build.probe, ROOT)
        programs = [probe, os.path.join(os.path.dirname(probe), "heap_sizes")]
        self.assertEqual([shlex.split(c)[:len(build.launcher) + 1] for c in commands],
                         [[*build.launcher, program] for program in programs])


def tracked():
    """The tree's files, or None outside a git checkout."""
    try:
        ls = subprocess.run(["git", "-C", ROOT, "ls-files"], capture_output=True, text=True)
    except OSError:
        return None
    return ls.stdout.split() if ls.returncode == 0 and ls.stdout else None


def named(page):
    """The paths a page names in backquotes: a file, a folder with its
    slash, or a pattern, where * stands for any part of one name."""
    return set(re.findall(r"`([^`\s]+)`", read(page)))


def matches(entry, path):
    return not entry.endswith("/") and re.fullmatch(
        "".join("[^/]*" if c == "*" else re.escape(c) for c in entry), path) is not None


class layout(unittest.TestCase):
    def setUp(self):
        self.files = tracked()
        if self.files is None:
            self.skipTest("not a git checkout: which files the tree holds is git's to say")
        self.entries = named("docs/layout.md")
        self.folders = {os.path.dirname(p) + "/" for p in self.files if "/" in p}
        self.folders |= {f[:i + 1] for f in list(self.folders) for i, c in enumerate(f) if c == "/"}

    def test_names_every_file_of_the_tree(self):
        self.assertEqual([p for p in self.files if not any(matches(e, p) for e in self.entries)], [])

    def test_names_every_folder_of_the_tree(self):
        self.assertEqual(sorted(self.folders - self.entries), [])

    def test_names_nothing_the_tree_does_not_hold(self):
        # A path has a slash or a dot (a bare word is a test's or a preset's
        # name); where the tree is built and installed to is not the tree.
        tops = {p.split("/")[0] for p in self.files}
        ours = [e for e in self.entries if re.search(r"[/.]", e) and e.split("/")[0] in tops]
        self.assertEqual([e for e in ours if e not in self.folders and not any(matches(e, p) for p in self.files)],
                         [])


if __name__ == "__main__":
    result = leftovers.main(argv=sys.argv, verbosity=2, exit=False).result
    if not result.wasSuccessful():
        sys.exit(1)
    if result.skipped:
        sys.exit(77)
