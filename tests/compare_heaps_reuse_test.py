"""compare-heaps --reuse against direct runs of the built heap_reuse: the
measures it reads of this machine's heaps, a debugging heap's quarantine
moved by a setting of one's own, a heap_reuse missing or not one, and the
options it refuses; and its saved rows rendered again with --from.

usage: compare_heaps_reuse_test.py HEAP_PROBE [unittest arguments]"""

import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

import leftovers

ROOT = os.path.realpath(os.path.join(os.path.dirname(__file__), ".."))
TOOL = os.path.join(ROOT, "tools", "compare-heaps")
JEMALLOC = "/usr/lib/x86_64-linux-gnu/libjemalloc.so.2"


def tool(*args, cwd=None):
    return subprocess.run([TOOL, *args], capture_output=True, text=True, cwd=cwd or tempfile.gettempdir(),
                          stdin=subprocess.DEVNULL, timeout=600)


def direct(env=None):
    """heap_reuse's lines, run here with nothing but the environment given."""
    program = os.path.join(os.path.dirname(PROBE), "heap_reuse")
    r = subprocess.run([program], capture_output=True, text=True, env=env or {}, stdin=subprocess.DEVNULL,
                       timeout=120, cwd=tempfile.gettempdir())
    assert r.returncode == 0, r.stderr
    return r.stdout.splitlines()


def measures_of(lines):
    """The figures of heap_reuse's lines as heap_reuse(1) gives them, but
    the thread's gap, which the address space's layout moves run by run."""
    again = [line.endswith("yes") for line in lines[:5]]
    pairs = re.fullmatch(r"pairs\[   32\]   ([0-9]+|more than 1000000)", lines[5])[1]
    order = re.fullmatch(r"order\[   32\]   (\w+)   back\[(\d+)\]   fresh\[(\d+)\]   lifo\[(\d+)\] fifo\[(\d+)\] "
                         r"ascending\[(\d+)\] descending\[(\d+)\] given\[(\d+)\]", lines[6]).groups()
    merges = [re.fullmatch(r"merge\[ *\d+\]   (\w+)   gap\[(-?\d+)\]", line).groups() for line in lines[7:9]]
    return (again, None if pairs.startswith("more") else int(pairs), order[0], [int(n) for n in order[1:]],
            [[how, int(gap)] for how, gap in merges], lines[9].split()[1])


def measures_saved(d):
    r = d["reuse"]
    return (r["again"], r["pairs"], r["order"], [r["back"], r["fresh"], *r["steps"]], r["merges"],
            r["threads"] or "none")


class Reuse(unittest.TestCase):
    def test_reads_what_heap_reuse_prints_under_each_heap(self):
        r = tool("--reuse", "--json", "--build", "linux-x86_64", "--heap", "system", "--heap", "jemalloc", PROBE)
        self.assertEqual(r.returncode, 0, r.stderr)
        rows = {d["heap"]: d for d in json.loads(r.stdout)}
        self.assertEqual(rows["system"]["outcome"], "ok")
        self.assertEqual(measures_saved(rows["system"]), measures_of(direct()))
        # glibc's thread cache, and its arena of the thread's own.
        self.assertEqual((rows["system"]["reuse"]["pairs"], rows["system"]["reuse"]["threads"]), (1, "apart"))
        if rows["jemalloc"]["outcome"] == "not installed":
            self.skipTest("jemalloc is not installed")
        self.assertEqual(measures_saved(rows["jemalloc"]), measures_of(direct({"LD_PRELOAD": JEMALLOC})))
        self.assertEqual(rows["jemalloc"]["reuse"]["order"], "lifo")

    def test_a_quarantine_set_of_ones_own_moves_the_count(self):
        # valgrind keeps 20,000,000 bytes of freed blocks by default, and
        # --freelist-vol as told: 320,000 bytes of 32-byte blocks are 10,000,
        # and the two blocks it holds of its own beside them.
        r = tool("--reuse", "--json", "--build", "linux-x86_64", "--heap", "valgrind", "--heap", "small=valgrind",
                 "--set", "small:VALGRIND_OPTS=--freelist-vol=320000", "--heap", "asan", "--heap", "asan1=asan",
                 "--set", "asan1:ASAN_OPTIONS=detect_leaks=0:quarantine_size_mb=1", PROBE)
        self.assertEqual(r.returncode, 0, r.stderr)
        rows = {d["heap"]: d for d in json.loads(r.stdout)}
        if rows["valgrind"]["outcome"] != "not installed":
            self.assertEqual([rows[h]["reuse"]["pairs"] for h in ("valgrind", "small")], [625002, 10002])
        if rows["asan"]["outcome"] != "not installed":
            # ASan's 256 MiB are past the bound; one MiB holds some 26,000
            # blocks of 32 bytes with their redzones.
            self.assertIsNone(rows["asan"]["reuse"]["pairs"])
            self.assertTrue(10000 < rows["asan1"]["reuse"]["pairs"] < 100000, rows["asan1"]["reuse"])

    def test_tells_a_heap_reuse_missing_or_not_one(self):
        with tempfile.TemporaryDirectory() as build:
            probe = shutil.copy(PROBE, build)
            r = tool("--reuse", "--build", "linux-x86_64", "--heap", "system", probe)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertIn(f"Left out, not built: no {build}/heap_reuse", r.stdout)
            # The probe under heap_reuse's name prints a report, not measures.
            shutil.copy(PROBE, os.path.join(build, "heap_reuse"))
            r = tool("--reuse", "--build", "linux-x86_64", "--heap", "system", probe)
            self.assertEqual(r.returncode, 1)
            self.assertIn("linux-x86_64 system: malformed: 9 lines, where heap_reuse prints 10", r.stdout)
            self.assertIn("compare-heaps: the linux-x86_64 heap_reuse fails under the system heap: malformed: "
                          "9 lines, where heap_reuse prints 10", r.stderr)

    def test_refuses_what_it_cannot_do_in_one_line(self):
        for extra in (["--runs", "2"], ["--sizes"], ["--chart", "c.svg"], ["--markdown"],
                      ["--report", "r.txt", "--machine", "m", "--build", "linux-x86_64", "--heap", "system"]):
            with self.subTest(extra):
                r = tool("--reuse", *extra)
                self.assertEqual(r.returncode, 2)
                self.assertEqual(r.stdout, "")
                self.assertEqual(r.stderr.count("\n"), 1, r.stderr)
                self.assertIn("--reuse tabulates heap_reuse's measures, one run a row", r.stderr)


class Saved(unittest.TestCase):
    def test_renders_what_it_saved_as_the_run_did(self):
        with tempfile.TemporaryDirectory() as work:
            path = os.path.join(work, "reuse.json")
            # Rows of numbers, and one that failed: ASan's leak check, on
            # with a setting that leaves out the heap's own.
            rows = ["--build", "linux-x86_64", "--heap", "system", "--heap", "jemalloc", "--heap", "leaky=asan",
                    "--set", "leaky:ASAN_OPTIONS=quarantine_size_mb=1"]
            r = tool("--reuse", "--json", *rows, PROBE)
            self.assertEqual(r.returncode, 0, r.stderr)
            with open(path, "w") as f:
                f.write(r.stdout)
            self.assertIn("exited", [d["outcome"] for d in json.loads(r.stdout)])
            back = tool("--reuse", "--json", "--from", path)
            self.assertEqual((back.returncode, back.stderr), (0, ""))
            self.assertEqual(back.stdout, r.stdout)
            table = tool("--reuse", "--from", path, "--build", "linux-x86_64", "--heap", "system")
            self.assertEqual(table.returncode, 0, table.stderr)
            self.assertRegex(table.stdout, r"\nlinux-x86_64 system: again 5 of 5; pairs 1; order ")

    def test_draws_the_matrix_of_what_it_saved(self):
        try:
            import matplotlib  # noqa: F401
        except ImportError:
            self.skipTest("matplotlib (python3-matplotlib) is not installed")
        with tempfile.TemporaryDirectory() as work:
            path, live, again = (os.path.join(work, name) for name in ("reuse.json", "live.svg", "again.svg"))
            r = tool("--reuse", "--json", "--matrix", live, "--build", "linux-x86_64", "--heap", "system",
                     "--heap", "valgrind", PROBE)
            self.assertEqual(r.returncode, 0, r.stderr)
            with open(path, "w") as f:
                f.write(r.stdout)
            back = tool("--reuse", "--from", path, "--matrix", again)
            self.assertEqual((back.returncode, back.stderr), (0, ""))
            with open(live) as a, open(again) as b:
                svg = a.read()
                self.assertEqual(svg, b.read())
        # A cell is shaded by its pairs: the system heap's one pair is the
        # palest of the scale, valgrind's 625,002 near its darkest end.
        fills = dict(re.findall(r'<g id="cell-linux-x86_64-(\w+)">\s*<path [^>]*?style="fill: #([0-9a-f]{6})', svg))
        self.assertEqual(set(fills), {"system", "valgrind"})
        self.assertEqual(fills["system"], "ffffd9")
        if {d["heap"]: d["outcome"] for d in json.loads(r.stdout)}["valgrind"] == "ok":
            self.assertLess(sum(int(fills["valgrind"][i:i + 2], 16) for i in (0, 2, 4)), 200)

    def test_refuses_rows_of_another_kind(self):
        with tempfile.TemporaryDirectory() as work:
            path = os.path.join(work, "heaps.json")
            r = tool("--json", "--build", "linux-x86_64", "--heap", "system", PROBE)
            self.assertEqual(r.returncode, 0, r.stderr)
            with open(path, "w") as f:
                f.write(r.stdout)
            back = tool("--reuse", "--from", path)
            self.assertEqual((back.returncode, back.stdout, back.stderr),
                             (1, "", f"compare-heaps: --from {path!r}: rows saved by --json, not --reuse --json: "
                                     "render them without --sizes or --reuse\n"))


if __name__ == "__main__":
    PROBE = os.path.abspath(sys.argv[1])
    leftovers.main(argv=sys.argv[:1] + sys.argv[2:])
