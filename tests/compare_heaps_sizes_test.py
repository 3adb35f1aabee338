"""compare-heaps --sizes against the built heap_sizes: the classes it reads
of this machine's heaps, a heap_sizes missing or not one, and the options
it refuses.

usage: compare_heaps_sizes_test.py HEAP_PROBE [unittest arguments]"""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.realpath(os.path.join(os.path.dirname(__file__), ".."))
TOOL = os.path.join(ROOT, "tools", "compare-heaps")


def tool(*args, cwd=None):
    return subprocess.run([TOOL, *args], capture_output=True, text=True, cwd=cwd or tempfile.gettempdir(),
                          stdin=subprocess.DEVNULL, timeout=600)


class Sizes(unittest.TestCase):
    def test_reads_the_classes_of_this_machines_heaps(self):
        r = tool("--sizes", "--json", "--build", "linux-x86_64", "--heap", "system", "--heap", "jemalloc", PROBE)
        self.assertEqual(r.returncode, 0, r.stderr)
        rows = {d["heap"]: d for d in json.loads(r.stdout)}
        system = rows["system"]
        self.assertEqual(system["outcome"], "ok")
        self.assertEqual(system["classes"][:3], [[1, 24, 24, 24, 32], [25, 40, 40, 40, 48], [41, 56, 56, 56, 64]])
        self.assertEqual(system["measure"], "resident pages")
        self.assertGreaterEqual(system["held"], 32)
        if rows["jemalloc"]["outcome"] == "not installed":
            self.skipTest("jemalloc is not installed")
        self.assertEqual(rows["jemalloc"]["classes"][:3], [[1, 8, 8, 8, 8], [9, 16, 16, 16, 16], [17, 32, 32, 32, 32]])

    def test_tells_a_heap_sizes_missing_or_not_one(self):
        with tempfile.TemporaryDirectory() as build:
            probe = shutil.copy(PROBE, build)
            r = tool("--sizes", "--build", "linux-x86_64", "--heap", "system", probe)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertIn(f"Left out, not built: no {build}/heap_sizes", r.stdout)
            # The probe under heap_sizes's name prints a report, not sizes.
            shutil.copy(PROBE, os.path.join(build, "heap_sizes"))
            r = tool("--sizes", "--build", "linux-x86_64", "--heap", "system", probe)
            self.assertEqual(r.returncode, 1)
            self.assertIn("linux-x86_64 system: malformed: no growth line at the end", r.stdout)
            self.assertIn("compare-heaps: the linux-x86_64 heap_sizes fails under the system heap: malformed: "
                          "no growth line at the end", r.stderr)

    def test_draws_a_panel_per_heap_within_one_screen(self):
        try:
            import matplotlib.image
        except ImportError:
            self.skipTest("matplotlib (python3-matplotlib) is not installed")
        with tempfile.TemporaryDirectory() as work:
            chart = os.path.join(work, "classes.png")
            r = tool("--sizes", "--chart", chart, "--build", "linux-x86_64", "--heap", "system", "--heap",
                     "jemalloc", PROBE)
            self.assertEqual(r.returncode, 0, r.stderr)
            pixels = matplotlib.image.imread(chart)
        height, width = pixels.shape[:2]
        self.assertLessEqual((width, height), (1400, 1000))
        # Two panels side by side, and nothing drawn at the picture's edge.
        self.assertGreater(width, height)
        edge = [*pixels[0], *pixels[-1], *pixels[:, 0], *pixels[:, -1]]
        self.assertTrue(all(p[:3].min() == 1.0 for p in edge))

    def test_refuses_what_it_cannot_do_in_one_line(self):
        for extra in (["--runs", "2"], ["--matrix", "m.svg"], ["--strips", "s.svg"], ["--markdown"], ["--from", "x.json"]):
            with self.subTest(extra):
                r = tool("--sizes", *extra)
                self.assertEqual(r.returncode, 2)
                self.assertEqual(r.stdout, "")
                self.assertEqual(r.stderr.count("\n"), 1, r.stderr)
                self.assertIn("--sizes runs heap_sizes here, once a row", r.stderr)


if __name__ == "__main__":
    PROBE = os.path.abspath(sys.argv[1])
    unittest.main(argv=sys.argv[:1] + sys.argv[2:])
