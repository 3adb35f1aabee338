"""compare-heaps --sizes against the built heap_sizes: the classes it reads
of this machine's heaps, a heap_sizes missing or not one, and the options
it refuses; and its saved rows rendered again with --from, which must
read back what it wrote and refuse what no run of heap_sizes gives.

usage: compare_heaps_sizes_test.py HEAP_PROBE [unittest arguments]"""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

import leftovers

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

    def test_gives_the_block_of_each_request_asked_under_each_heap(self):
        args = ["--sizes", "--at", "4096,1,24", "--build", "linux-x86_64", "--heap", "system", PROBE]
        r = tool("--json", *args)
        self.assertEqual(r.returncode, 0, r.stderr)
        [row] = json.loads(r.stdout)
        self.assertEqual((row["build"], row["heap"], row["outcome"]), ("linux-x86_64", "system", "ok"))
        self.assertEqual([line[:3] for line in row["sizes"]], [[1, 24, 32], [24, 24, 32], [4096, 4104, 4112]])
        r = tool(*args)
        self.assertEqual((r.returncode, r.stderr), (0, ""))
        self.assertEqual(r.stdout.split("\n\n", 1)[1].splitlines(), [
            "heap    1      24     4096", "", "linux-x86_64", "system  24/32  24/32  4104/4112"])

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
        for extra in (["--matrix", "m.svg"], ["--strips", "s.svg"], ["--markdown"]):
            with self.subTest(extra):
                r = tool("--sizes", *extra)
                self.assertEqual(r.returncode, 2)
                self.assertEqual(r.stdout, "")
                self.assertEqual(r.stderr.count("\n"), 1, r.stderr)
                self.assertIn("--sizes tabulates heap_sizes's classes, one row a heap", r.stderr)


def has_matplotlib():
    try:
        import matplotlib  # noqa: F401
    except ImportError:
        return False
    return True


LAB = {"name": "lab", "os": "Debian GNU/Linux 12 (bookworm)", "processor": "x86_64", "libc": "glibc 2.36"}
# The requests heap_sizes asks, as heap_sizes(1) gives them.
REQUESTS = [*range(1, 257), *(2 ** k + d for k in range(9, 17) for d in (-1, 0, 1))]


def power_of_two(request):
    """The block a heap of power-of-two blocks, 16 bytes the least, gives."""
    return max(16, 1 << (request - 1).bit_length())


# A row as --sizes --json writes one, of such a heap.
ROW = {"build": "linux-x86_64", "heap": "system", "machine": LAB, "version": "2.36-9", "library": None,
       "options": None, "outcome": "ok", "detail": None, "held": 33.99, "measure": "resident pages",
       "classes": [[1, 16, 16, 16, 16], [17, 32, 32, 32, 32], [33, 64, 64, 64, 64], [65, 128, 128, 128, 128],
                   [129, 256, 256, 256, 256], [511, 512, 512, 512, 512], [513, 1024, 1024, 1024, 1024],
                   [1025, 2048, 2048, 2048, 2048], [2049, 4096, 4096, 4096, 4096], [4097, 8192, 8192, 8192, 8192],
                   [8193, 16384, 16384, 16384, 16384], [16385, 32768, 32768, 32768, 32768],
                   [32769, 65536, 65536, 65536, 65536], [65537, 65537, 131072, 131072, 131072]],
       "sizes": [[r, power_of_two(r), power_of_two(r), "ascending"] for r in REQUESTS]}
# Its classes as the table gives them, on one line out of a terminal.
CLASSES = "    1-16: 16/16  17-32: 32/32  33-64: 64/64  65-128: 128/128  129-256: 256/256  511-512: 512/512  " \
    "513-1024: 1024/1024  1025-2048: 2048/2048  2049-4096: 4096/4096  4097-8192: 8192/8192  8193-16384: 16384/16384  " \
    "16385-32768: 32768/32768  32769-65536: 65536/65536  65537: 131072/131072"
FAILED = {"held": None, "measure": None, "classes": None, "sizes": None}


def row(**changes):
    return dict(ROW, **changes)


def sizes_changed(i, field, value):
    lines = [list(line) for line in ROW["sizes"]]
    lines[i][field] = value
    return row(sizes=lines)


PROBES_ROW = {"machine": LAB, "build": "linux-x86_64", "heap": "system", "version": "2.36", "library": None,
              "options": None, "outcome": "ok", "detail": None,
              "runs": [{"size": [24] * 8, "addresses": [4096 + 32 * i for i in range(8)]}]}
NOT_SAVED = "not rows saved by --sizes --json"
# Saved files that --sizes --from must refuse: their rows, whether --sizes
# is given, and the line said after the file's name.
REFUSED = [
    ("a_run_of_the_probe", [PROBES_ROW], True, "rows saved by --json, not --sizes --json: render them without --sizes or "
     "--reuse"),
    ("classes_without_sizes", [ROW], False, "rows saved by --sizes --json, not --json: render them with --sizes"),
    ("a_row_without_its_growth", [{k: v for k, v in ROW.items() if k != "held"}], True,
     f"{NOT_SAVED} (a row without 'held')"),
    ("a_class_its_lines_do_not_make", [row(classes=[[1, 25, 24, 40, 32]])], True,
     f"{NOT_SAVED} (a row of linux-x86_64 system whose classes are not those of its lines)"),
    ("a_class_from_true", [row(classes=[[True, 24, 24, 24, 32], [25, 25, 40, 40, 48]])], True,
     f"{NOT_SAVED} (a row of linux-x86_64 system whose classes are not those of its lines)"),
    ("a_request_of_true", [sizes_changed(0, 0, True)], True,
     f"{NOT_SAVED} (a row of linux-x86_64 system whose sizes are not [request, len, slot, placement] each, "
     'and "once" where there was no second batch)'),
    ("a_slot_of_infinity", [sizes_changed(1, 2, float("inf"))], True,
     f"{NOT_SAVED} (a row of linux-x86_64 system whose sizes are not [request, len, slot, placement] each, "
     'and "once" where there was no second batch)'),
    ("a_share_no_cycle_gives", [sizes_changed(1, 2, 18.66)], True,
     f"{NOT_SAVED} (a row of linux-x86_64 system: a number no heap gives: "
     "'request[    2]    len[   16]   slot[18.66]   ascending')"),
    ("a_small_request_taken_once", [row(sizes=[list(line) + (["once"] if line[0] == 2 else [])
                                               for line in ROW["sizes"]])], True,
     f"{NOT_SAVED} (a row of linux-x86_64 system: a small request taken once, which heap_sizes takes twice: "
     "'request[    2]    len[   16]   slot[   16]   ascending   onc')"),
    ("a_slot_of_0", [sizes_changed(1, 2, 0)], True,
     f"{NOT_SAVED} (a row of linux-x86_64 system: a number no heap gives: "
     "'request[    2]    len[   16]   slot[    0]   ascending')"),
    ("a_line_slipped_into_a_placement", [row(sizes=ROW["sizes"][:-2] + [
        [65536, 65536, 65536, "ascending\nrequest[65537]    len[131072]   slot[131072]   ascending"]])], True,
     f"{NOT_SAVED} (a row of linux-x86_64 system whose lines, as heap_sizes prints them, read back otherwise)"),
    # What heap_sizes asks (src/sizes.h), and the numbers it can print on
    # the build, as a run's lines are read.
    ("one_request_line", [row(sizes=ROW["sizes"][:1], classes=[[1, 1, 16, 16, 16]])], True,
     f"{NOT_SAVED} (a row of linux-x86_64 system: 1 of heap_sizes's 280 request lines)"),
    ("a_request_missing", [row(sizes=ROW["sizes"][:1] + ROW["sizes"][2:])], True,
     f"{NOT_SAVED} (a row of linux-x86_64 system: request 3, where heap_sizes asks 2)"),
    ("a_request_heap_sizes_never_asks", [row(sizes=ROW["sizes"] + [[70000, 131072, 131072, "ascending"]])], True,
     f"{NOT_SAVED} (a row of linux-x86_64 system: request 70000, where heap_sizes asks no more)"),
    ("a_slot_past_32_bit_addresses", [dict(sizes_changed(1, 2, 2 ** 63), build="linux-i686")], True,
     f"{NOT_SAVED} (a row of linux-i686 system: a number no heap gives: "
     "'request[    2]    len[   16]   slot[9223372036854775808]   a')"),
    ("a_growth_past_32_bit_integers", [row(build="linux-i686", held=99999.5)], True,
     f"{NOT_SAVED} (a row of linux-i686 system: a growth no 32-bit heap_sizes prints: "
     "'held[99999.50] per one-byte block, by resident pages')"),
    ("a_growth_of_301_digits", [row(held=1e300)], True,
     f"{NOT_SAVED} (a row of linux-x86_64 system: no growth line at the end: "
     "'held[1000000000000000052504760255204420248704468581108159154')"),
    ("a_growth_of_minus_nothing", [row(held=-0.0)], True,
     f"{NOT_SAVED} (a row of linux-x86_64 system: a growth no 64-bit heap_sizes prints: "
     "'held[-0.00] per one-byte block, by resident pages')"),
    ("a_count_of_windows_on_linux", [row(measure="private bytes")], True,
     f"{NOT_SAVED} (a row of linux-x86_64 system: a growth by private bytes, which heap_sizes on linux-x86_64 "
     "does not count)"),
    ("a_count_of_webassembly_on_linux", [row(build="linux-i686", measure="module memory")], True,
     f"{NOT_SAVED} (a row of linux-i686 system: a growth by module memory, which heap_sizes on linux-i686 "
     "does not count)"),
    ("a_growth_past_the_hundredth", [row(held=33.999)], True,
     f"{NOT_SAVED} (a row of linux-x86_64 system that held 33.999 bytes, not a growth heap_sizes prints (to the "
     "hundredth))"),
    ("a_whole_growth", [row(held=34)], True,
     f"{NOT_SAVED} (a row of linux-x86_64 system that held 34 bytes, not a growth heap_sizes prints (to the "
     "hundredth))"),
    ("a_count_heap_sizes_does_not_name", [row(measure="guesses")], True,
     f"{NOT_SAVED} (a row of linux-x86_64 system: no growth line at the end: "
     "'held[33.99] per one-byte block, by guesses')"),
    ("a_failed_row_with_lines", [row(outcome="exited", detail="with status 1")], True,
     f"{NOT_SAVED} (a row of linux-x86_64 system that is exited, with heap_sizes's lines)"),
    ("a_row_no_run_of_heap_sizes_is", [row(outcome="no size", **FAILED)], True,
     f"{NOT_SAVED} (a row of linux-x86_64 system that is no size, which no run of heap_sizes is)"),
    ("a_version_that_is_no_text", [row(version=2)], True,
     f"{NOT_SAVED} (a row of 'linux-x86_64' is not as --sizes --json writes one)"),
    ("the_same_row_twice", [ROW, ROW], True, "the row linux-x86_64 system of 'lab' is given twice"),
]


class saved(unittest.TestCase):
    def test_renders_what_it_saved_as_the_run_did(self):
        charts = has_matplotlib()
        with tempfile.TemporaryDirectory() as work:
            path, live, again = (os.path.join(work, name) for name in ("sizes.json", "live.svg", "again.svg"))
            # A row of numbers, one that cannot exist, and whatever this
            # machine has of the others.
            rows = ["--build", "linux-x86_64", "--build", "linux-musl-x86_64", "--heap", "system", "--heap", "jemalloc"]
            r = tool("--sizes", "--json", *rows, *(["--chart", live] if charts else []), PROBE)
            self.assertEqual(r.returncode, 0, r.stderr)
            with open(path, "w") as f:
                f.write(r.stdout)
            # musl's jemalloc row cannot exist; a musl not built is one row of its own.
            musl = "static build" if os.path.exists(os.path.join(ROOT, "build", "linux-musl-x86_64", "heap_sizes")) \
                else "not built"
            self.assertIn(musl, [d["outcome"] for d in json.loads(r.stdout) if d["build"] == "linux-musl-x86_64"])
            back = tool("--sizes", "--json", "--from", path, *(["--chart", again] if charts else []))
            self.assertEqual((back.returncode, back.stderr), (0, ""))
            self.assertEqual(back.stdout, r.stdout)
            if not charts:
                self.skipTest("the JSON reads back; matplotlib (python3-matplotlib) is not installed to draw")
            with open(live, "rb") as a, open(again, "rb") as b:
                self.assertTrue(a.read() == b.read(), "the picture of the saved rows is not the run's")

    def test_tabulates_saved_rows_as_a_run_prints_them(self):
        rows = [ROW, row(build="linux-i686", heap="jemalloc", outcome="exited", detail="with status 1: \x1b[2J",
                         **FAILED),
                row(build="linux-musl-x86_64", heap="jemalloc", outcome="static build",
                    detail="a static probe ignores LD_PRELOAD\x07", **FAILED),
                row(build="linux-armhf", heap=None, outcome="not built", detail="no build/linux-armhf/heap_probe",
                    **FAILED)]
        heading = ("Each class is the requests a heap serves alike, as request: size/slot in bytes (size is what the "
                   "heap reports for the block, - where it reports none, 2G+ where it reports one past 32 bits, "
                   "! where it is less than a request asked, the heap's fault; slot is what a block takes, a range "
                   "where it varies); held is the process's growth per one-byte block.\n"
                   "linux-x86_64 system: held 33.99 bytes by resident pages\n"
                   f"{CLASSES}\n"
                   "linux-i686 jemalloc: exited: with status 1: \\x1b[2J\n")
        with tempfile.NamedTemporaryFile("w", suffix=".json") as f:
            json.dump(rows, f)
            f.flush()
            for name, extra, out in [
                    ("table", [], heading + "Left out, static build: a static probe ignores LD_PRELOAD\\x07: "
                                            "linux-musl-x86_64 jemalloc\n"
                                            "Left out, not built: no build/linux-armhf/heap_probe: linux-armhf\n"),
                    ("all", ["--all"], heading + "linux-musl-x86_64 jemalloc: static build: a static probe ignores "
                                                 "LD_PRELOAD\\x07\n"
                                                 "linux-armhf: not built: no build/linux-armhf/heap_probe\n"),
                    ("chosen", ["--build", "linux-x86_64"], heading.split("linux-i686")[0])]:
                with self.subTest(name):
                    r = tool("--sizes", "--from", f.name, *extra)
                    self.assertEqual((r.returncode, r.stderr, r.stdout), (0, "", out))

    def test_names_each_rows_machine_where_several_machines_rows_are_shown(self):
        there = dict(LAB, name="arm box", processor="aarch64")
        with tempfile.TemporaryDirectory() as work:
            paths = [os.path.join(work, name) for name in ("lab.json", "arm.json")]
            for path, rows in zip(paths, ([ROW], [row(machine=there, build="linux-aarch64"),
                                                  row(machine=there, build="linux-aarch64", heap="efence",
                                                      outcome="no such package", detail="none for arm64", **FAILED)])):
                with open(path, "w") as f:
                    json.dump(rows, f)
            r = tool("--sizes", "--from", paths[0], "--from", paths[1])
        self.assertEqual((r.returncode, r.stderr), (0, ""))
        self.assertEqual(r.stdout.splitlines()[1:], [
            "lab: linux-x86_64 system: held 33.99 bytes by resident pages", CLASSES,
            "arm box: linux-aarch64 system: held 33.99 bytes by resident pages", CLASSES,
            "Left out, no such package: none for arm64: arm box: linux-aarch64 efence"])

    def test_refuses_what_no_run_of_heap_sizes_gives_in_one_line(self):
        for name, rows, sizes, line in REFUSED:
            with self.subTest(name), tempfile.TemporaryDirectory() as work:
                path, chart = os.path.join(work, "sizes.json"), os.path.join(work, "classes.svg")
                with open(path, "w") as f:
                    json.dump(rows, f)
                r = tool(*(["--sizes"] if sizes else []), "--from", path, "--chart", chart)
                self.assertEqual((r.returncode, r.stdout, r.stderr),
                                 (1, "", f"compare-heaps: --from {path!r}: {line}\n"))
                self.assertFalse(os.path.exists(chart), "a chart was drawn")


class captured(unittest.TestCase):
    """heap_sizes's lines captured on another machine, given with --report."""

    @classmethod
    def setUpClass(cls):
        sizes = os.path.join(os.path.dirname(PROBE), "heap_sizes")
        cls.lines = subprocess.run([sizes], capture_output=True, text=True, cwd=tempfile.gettempdir(),
                                   check=True, timeout=60).stdout

    def report(self, work, text, *args):
        path = os.path.join(work, "sizes.txt")
        with open(path, "wb") as f:
            f.write(text if isinstance(text, bytes) else text.encode())
        return tool("--sizes", "--report", path, "--machine", "lab box", *args, cwd=work), path

    def test_becomes_a_row_as_a_run_here_makes_it(self):
        with tempfile.TemporaryDirectory() as work:
            r, _ = self.report(work, self.lines, "--build", "linux-x86_64", "--heap", "system", "--json")
            self.assertEqual((r.returncode, r.stderr), (0, ""))
            [got] = json.loads(r.stdout)
            here = tool("--sizes", "--json", "--build", "linux-x86_64", "--heap", "system", PROBE)
            [want] = json.loads(here.stdout)
            self.assertEqual((got["machine"]["name"], got["outcome"]), ("lab box", "ok"))
            self.assertEqual((got["sizes"], got["classes"]), (want["sizes"], want["classes"]))
            self.assertEqual(got["held"], float(self.lines.splitlines()[-1].split("[")[1].split("]")[0]))
            saved = os.path.join(work, "rows.json")
            with open(saved, "w") as f:
                f.write(r.stdout)
            again = tool("--sizes", "--json", "--from", saved)
            self.assertEqual(json.loads(again.stdout), [got])

    def test_refuses_what_heap_sizes_did_not_print_on_the_build_in_one_line(self):
        cut = self.lines[:3000]
        for name, text, build, why in [
                ("cut_short", cut, "linux-x86_64", "malformed: no growth line at the end: "
                 f"{cut.splitlines()[-1].rstrip()!r}"),
                ("of_another_platform", self.lines, "baremetal-newlib-cortex-m3",
                 "malformed: a growth by resident pages, which heap_sizes on baremetal-newlib-cortex-m3 does not "
                 "count"),
                ("the_probes_report", "--------\n" + "used[    0]    len[   24]   c[   4096]\n" * 8, "linux-x86_64",
                 "malformed: "),
                ("written_as_utf_16", self.lines.encode("utf-16"), "linux-x86_64",
                 "malformed: UTF-16, not the probe's own bytes: write it with Out-File -Encoding ascii")]:
            with self.subTest(name), tempfile.TemporaryDirectory() as work:
                r, path = self.report(work, text, "--build", build, "--heap", "system")
                self.assertEqual((r.returncode, r.stdout), (1, ""))
                self.assertEqual(r.stderr.count("\n"), 1, r.stderr)
                self.assertTrue(r.stderr.startswith(f"compare-heaps: --report {path!r}: {why}"), r.stderr)


if __name__ == "__main__":
    PROBE = os.path.abspath(sys.argv[1])
    leftovers.main(argv=sys.argv[:1] + sys.argv[2:])
