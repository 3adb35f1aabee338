"""compare-heaps as its users run it: every heap and build against direct
runs, as an ordinary user, with heaps that kill the probe, that the loader
refuses or that report no size, with fake probes that print the kept
reports or misbehave, with the user's own settings and files around it,
with bad input, and stopped by a signal.

usage: compare_heaps_test.py PROBE KILLHEAP NOSIZEHEAP ENVHEAP [unittest arguments]"""

import collections
import fcntl
import glob
import json
import math
import os
import platform
import pty
import re
import shutil
import signal
import subprocess
import struct
import sys
import tempfile
import termios
import time
import unittest
import xml.etree.ElementTree

ROOT = os.path.realpath(os.path.join(os.path.dirname(__file__), ".."))
sys.path.insert(0, os.path.join(ROOT, "tools"))
from compare_heaps import binaries, probes, registry, report  # noqa: E402
import leftovers  # noqa: E402

TOOL = os.path.join(ROOT, "tools", "compare-heaps")
REPORTS = os.path.join(ROOT, "tests", "reports")
PROBE = KILLHEAP = NOSIZEHEAP = ENVHEAP = None
Outcome = report.Outcome
NATIVE, BUILDS, HEAPS = registry.NATIVE, registry.BUILDS, registry.HEAPS


def tool(*args, env=None, timeout=900, **kw):
    return subprocess.run([TOOL, *args], capture_output=True, text=True, env=env, timeout=timeout, **kw)


def has_matplotlib():
    return subprocess.run(["/usr/bin/python3", "-c", "import matplotlib"], capture_output=True).returncode == 0


def chart_args(work):
    """--chart and --strips into work, where matplotlib is there to draw them."""
    if not has_matplotlib():
        return []
    return ["--chart", os.path.join(work, "bars.svg"), "--strips", os.path.join(work, "strips.svg")]


def svg_ids(path, kind):
    with open(path) as f:
        return sorted(re.findall(rf'id="{kind}-([^"]+)"', f.read()))


def printed(text):
    """The (len, c) of each report line, read by the test's own pattern."""
    return [(int(size), int(c)) for size, c in re.findall(r"len\[ *(-?\d+)\]   c\[ *(-?\d+)\]", text)]


def direct_run(command, env):
    """The (size, address) pairs of one run of the probe, outside the tool."""
    with tempfile.TemporaryDirectory() as cwd:
        out = subprocess.run(command, cwd=cwd, env=env, capture_output=True, text=True, timeout=300).stdout
    return printed(out)


def takes(slot, gaps):
    """Whether the direct run's gaps bear out the row's slot, by a reading of
    the test's own: a stretch of two gaps or more in a row, of one sign,
    whose mean it is to the hundredth; the greatest common divisor of the
    gaps of blocks spread about; or, for a slot that varies, the least and
    the greatest gap."""
    if isinstance(slot, tuple):
        return slot == (min(abs(g) for g in gaps), max(abs(g) for g in gaps))
    stretches = [gaps[a:b] for a in range(len(gaps)) for b in range(a + 2, len(gaps) + 1)]
    return any(abs(abs(sum(s)) / len(s) - slot) < 0.006 for s in stretches if len({g > 0 for g in s}) == 1) or \
        slot == math.gcd(*(abs(g) for g in gaps))


def map_limit():
    with open("/proc/sys/vm/max_map_count") as f:
        return int(f.read())


def elf_kind(path):
    """Class and machine as readelf, which the tool does not use, tells them."""
    out = subprocess.run(["readelf", "-h", path], capture_output=True, text=True).stdout
    return re.findall(r"(?m)^\s*(?:Class|Machine):\s*(.*)$", out) or None


def is_static(probe):
    """No program interpreter, by readelf."""
    out = subprocess.run(["readelf", "-l", probe], capture_output=True, text=True).stdout
    return "INTERP" not in out


def installed_for(heap, build, probe):
    """Whether a library of the heap for the probe's processor is in Debian's folders."""
    wanted = elf_kind(probe)
    for name in heap.libraries:
        dirs = (f"lib/{build.triple}", f"usr/lib/{build.triple}", "lib", "usr/lib")
        paths = glob.glob(name) if "/" in name else [os.path.join(build.root, d, name) for d in dirs]
        if any(os.path.isfile(p) and elf_kind(p) == wanted for p in paths):
            return True
    return False


# The rows of each build, in the registry's order: on this processor every
# heap, the launchers and the sanitizers' probes among them; under qemu no
# launcher; under Wine the Windows heaps. Which heap applies to which build
# is the registry's, whose rules the unit test holds to cases written out.
def heaps_of(build):
    return [h.name for h in HEAPS.values() if registry.listed(h, build)]


# The combinations Debian 12 has no package for, as the registry says with
# its reasons (why_archs, why_no_heaps), of rows that could exist.
def no_package(build, heap):
    return not registry.packaged(heap, build) and registry.why_unmeasurable(heap, build) is None


# What Debian's heaps do under qemu where they have no numbers, as measured.
UNDER_QEMU = {("linux-armhf", "asan"): Outcome.EXITED,  # a CHECK of its stack unwinder fails at start
              ("linux-ppc64le", "asan"): Outcome.EXITED,  # it starts itself again with execve, which qemu-user cannot
              ("linux-ppc64le", "scudo-classic"): Outcome.OVER_MEMORY}


def run_env():
    """What a user's run of the probe sees of the environment, chosen by the test."""
    return {"PATH": "/usr/local/bin:/usr/bin:/bin", "HOME": os.environ.get("HOME", "/"), "LANG": "C.UTF-8"}


class every_heap(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.TemporaryDirectory()
        cls.charts = chart_args(cls.work.name)
        cls.result = tool("--json", *cls.charts, PROBE)
        cls.rows = [report.Row.from_json(d) for d in json.loads(cls.result.stdout)]

    @classmethod
    def tearDownClass(cls):
        cls.work.cleanup()

    def built(self, build):
        """Whatever the preset's folder holds, by a look of the test's own."""
        return build is NATIVE or bool(glob.glob(os.path.join(ROOT, "build", build.preset, "heap_probe*")))

    def test_exits_0_with_a_row_for_every_heap_of_each_build_that_is_built(self):
        self.assertEqual(self.result.returncode, 0, self.result.stderr)
        for build in BUILDS.values():
            heaps = [r.heap for r in self.rows if r.build == build.name]
            if self.built(build):
                self.assertEqual(heaps, heaps_of(build), build.name)
            else:
                self.assertEqual(heaps, [None], build.name)

    def test_every_installed_heap_runs(self):
        for row in self.rows:
            build, heap = BUILDS[row.build], HEAPS.get(row.heap)
            if build.windows or heap is None or not heap.libraries:
                continue
            with self.subTest(build=row.build, heap=row.heap):
                probe = PROBE if build is NATIVE else build.probe
                if is_static(probe):  # whatever Debian has: a static probe preloads nothing
                    self.assertIs(row.outcome, Outcome.STATIC)
                elif no_package(build, heap):
                    self.assertIs(row.outcome, Outcome.NO_PACKAGE)
                elif (row.build, row.heap) in UNDER_QEMU and installed_for(heap, build, probe):
                    self.assertIs(row.outcome, UNDER_QEMU[(row.build, row.heap)], row.text())
                elif not installed_for(heap, build, probe):
                    self.assertIs(row.outcome, Outcome.NOT_INSTALLED)
                elif HEAPS[row.heap].maps_per_block and map_limit() < 200016:
                    # The kernel stops it, and the row says why.
                    self.assertIs(row.outcome, Outcome.KILLED_BEFORE)
                    self.assertTrue(row.detail.endswith(f". vm.max_map_count is {map_limit():,}, and the run needs "
                                                        "about 200,016 mappings: sysctl -w vm.max_map_count=200016 "
                                                        "raises it, as root, until the next boot"), row.detail)
                elif row.heap in ("efence", "duma"):
                    self.assertIs(row.outcome, Outcome.NO_SIZE)
                elif row.heap == "dislocator":
                    self.assertIs(row.outcome, Outcome.OK)
                else:
                    self.assertIn(row.outcome, (Outcome.OK, Outcome.NO_SIZE), row.text())

    def test_rows_with_numbers_agree_with_direct_runs(self):
        ran = [r for r in self.rows if r.outcome in (Outcome.OK, Outcome.NO_SIZE)]
        self.assertTrue(any(r.heap == "system" and r.build == NATIVE.name for r in ran))
        for row in ran:
            build, heap = BUILDS[row.build], HEAPS[row.heap]
            if build.windows:
                continue  # the Windows builds' own tests run them through the same launcher
            with self.subTest(build=row.build, heap=row.heap):
                probe = heap.probe(row.build) if heap.probes else PROBE if build is NATIVE else build.probe
                env = dict(run_env(), **dict(heap.env))
                if heap.libraries:
                    env["LD_PRELOAD"] = row.library
                command = [*build.launcher, *dict(heap.launcher_options).get(row.build, ()), *heap.launcher, probe]
                pairs = direct_run(command, env)
                sizes = [s for s, _ in pairs]
                addresses = [c % 2**64 & ~heap.tag_mask(row.build) for _, c in pairs]  # the row's masked address bits
                gaps = [b - a for a, b in zip(addresses, addresses[1:])]
                self.assertEqual(row.outcome is Outcome.NO_SIZE, set(sizes) == {-1})
                if row.heap in ("scudo", "scudo-classic"):  # shuffle their free slots on purpose: no two runs alike
                    # Its sizes vary too (scudo-classic on i686 once gave
                    # [8, 8, 8, 1, 8, 8, 8, 8] beside [8] * 8): each run has
                    # eight, and each holds the byte asked for.
                    self.assertEqual(row.placement, "scattered")
                    self.assertGreater(len(set(gaps)), 2, "a shuffling heap placed blocks evenly")
                    self.assertEqual([len(row.size), len(sizes)], [8, 8])
                    self.assertTrue(all(s >= 1 for s in row.size + sizes), (row.size, sizes))
                else:
                    self.assertEqual(row.size, None if set(sizes) == {-1} else sizes)
                    self.assertEqual(row.gaps, gaps)
                    self.assertTrue(takes(row.slot, gaps), (row.slot, gaps))

    def test_charts_draw_every_row_with_numbers_and_no_other(self):
        if not self.charts:
            self.skipTest("matplotlib is not installed (Debian's python3-matplotlib)")
        # Every row that the table gives a slot, whatever its outcome.
        drawn = [r for r in self.rows if r.slot]
        bars = sorted(f"{r.build}-{r.heap}" for r in drawn)
        strips = sorted(f"{r.build}-{r.heap}" for r in drawn if r.size)
        self.assertIn(f"{NATIVE.name}-system", bars)
        self.assertEqual(svg_ids(self.charts[1], "bar"), bars)
        self.assertEqual(svg_ids(self.charts[3], "strip"), strips)

    def test_from_renders_the_saved_rows_without_running(self):
        saved = os.path.join(self.work.name, "rows.json")
        with open(saved, "w") as f:
            f.write(self.result.stdout)
        again = tool("--json", "--from", saved, "--build", NATIVE.name)
        self.assertEqual(again.returncode, 0, again.stderr)
        mine = [r for r in json.loads(self.result.stdout) if r["build"] == NATIVE.name]
        self.assertEqual(json.loads(again.stdout), mine)


class as_an_ordinary_user(unittest.TestCase):
    def test_finds_the_same_heaps_as_root_with_debians_default_path(self):
        if os.geteuid() != 0 or not shutil.which("setpriv"):
            self.skipTest("needs root and setpriv to run as nobody")
        with tempfile.TemporaryDirectory() as work:
            # Installed the way the package installs it: the tool with the probe beside it.
            os.chmod(work, 0o755)
            shutil.copy(TOOL, os.path.join(work, "compare-heaps"))
            shutil.copytree(os.path.join(ROOT, "tools", "compare_heaps"), os.path.join(work, "compare_heaps"),
                            ignore=shutil.ignore_patterns("__pycache__"))
            shutil.copy(PROBE, os.path.join(work, "heap_probe"))
            shutil.copy(os.path.join(os.path.dirname(PROBE), "version"), work)  # the one CMake wrote beside it
            runs = {}
            for who, prefix in (("root", []), ("nobody", ["setpriv", "--reuid=nobody", "--regid=nogroup",
                                                          "--clear-groups"])):
                env = {"PATH": "/usr/local/bin:/usr/bin:/bin", "HOME": "/nonexistent", "LANG": "C.UTF-8"}
                r = subprocess.run([*prefix, os.path.join(work, "compare-heaps"), "--json"], cwd="/",
                                   env=env, capture_output=True, text=True, timeout=600)
                self.assertEqual(r.returncode, 0, r.stderr)
                runs[who] = [(d["heap"], d["outcome"], d["version"]) for d in json.loads(r.stdout)]
            self.assertEqual(runs["nobody"], runs["root"])
            self.assertTrue(all(version for heap, outcome, version in runs["root"] if outcome == "ok"))

    def test_is_told_a_library_it_cannot_read_before_any_run(self):
        if os.geteuid() != 0 or not shutil.which("setpriv"):
            self.skipTest("needs root and setpriv to run as nobody")
        with tempfile.TemporaryDirectory() as work:
            os.chmod(work, 0o777)
            probe = fake_probe(work, REPORT)
            library = shutil.copy(NOSIZEHEAP, os.path.join(work, "libmine.so"))
            os.chmod(library, 0o600)
            r = subprocess.run(["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", TOOL,
                                "--build", NATIVE.name, "--heap", f"mine={library}", probe], cwd="/",
                               capture_output=True, text=True, timeout=60)
            self.assertEqual((r.returncode, r.stdout, r.stderr),
                             (1, "", f"compare-heaps: --heap mine={library}: Permission denied\n"))
            self.assertFalse(os.path.exists(os.path.join(work, "started")), "a probe ran")


class unruly_heaps(unittest.TestCase):
    """Heaps given by hand: each gets its own outcome, numbers only when the
    heap it names did the allocating."""

    def test_a_heap_of_ones_own_is_left_out_of_the_windows_builds(self):
        r = tool("--json", "--build", NATIVE.name, "--build", "windows-i686", "--heap", f"mine={NOSIZEHEAP}",
                 PROBE)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual([(d["build"], d["heap"]) for d in json.loads(r.stdout)], [(NATIVE.name, "mine")])

    def test_a_windows_probe_of_the_other_machine_is_the_wrong_architecture(self):
        i686, x86_64 = BUILDS["windows-i686"], BUILDS["windows-x86_64"]
        if not os.path.exists(x86_64.probe):
            self.skipTest("the windows-x86_64 build is not built")
        outcome, detail = probes.probe_problem(x86_64.probe, i686)
        self.assertIs(outcome, Outcome.WRONG_ARCHITECTURE)
        self.assertIn("machine 0x8664", detail)
        self.assertIsNone(probes.probe_problem(x86_64.probe, x86_64))

    def test_each_gets_its_own_outcome(self):
        jemalloc = binaries.find_library(["libjemalloc.so.2"], NATIVE, binaries.loader_cache())
        other_class = binaries.find_library(["libc.so.6"], BUILDS["linux-i686"], binaries.loader_cache())
        with tempfile.TemporaryDirectory() as work:
            not_elf = os.path.join(work, "libnot.so")
            with open(not_elf, "w") as f:
                f.write("not a library\n")
            odd_folder = os.path.join(work, "a folder: with a colon")
            os.mkdir(odd_folder)
            odd_path = os.path.join(odd_folder, "libno size.so")
            shutil.copy(NOSIZEHEAP, odd_path)
            cases = [
                ("killer", KILLHEAP, Outcome.KILLED_BEFORE, "by SIGSEGV: killheap: out of blocks", False),
                ("not-elf", not_elf, Outcome.REFUSED, "is not an ELF shared object", False),
                ("folder", work, Outcome.REFUSED, "is not a file", False),
                # A soname is looked for per build, and no heap of Debian's is claimed for it.
                ("no-such-soname", "libnosuch.so.9", Outcome.REFUSED,
                 f"no libnosuch.so.9 for {NATIVE.name}, in the loader's cache or the build's library folders", False),
                ("nosize", NOSIZEHEAP, Outcome.NO_SIZE, "has no malloc_usable_size; len shows -1", True),
                ("odd-path", odd_path, Outcome.NO_SIZE, "has no malloc_usable_size", True),
            ]
            libm = binaries.find_library(["libm.so.6"], NATIVE, binaries.loader_cache())
            if libm:
                cases.append(("not-a-heap", libm, Outcome.REFUSED, "defines no malloc", False))
            if other_class:
                cases.append(("other-class", other_class, Outcome.WRONG_ARCHITECTURE,
                              "is ELF32 i386; the build is ELF64 x86-64", False))
            if jemalloc:
                cases.append(("by-soname", "libjemalloc.so.2", Outcome.OK, None, True))
            charts = chart_args(work)
            heaps = [a for name, lib, *_ in cases for a in ("--heap", f"{name}={lib}")]
            r = tool("--json", *charts, "--build", NATIVE.name, "--heap", "system", *heaps, PROBE)
            self.assertEqual(r.returncode, 0, r.stderr)
            rows = {d["heap"]: d for d in json.loads(r.stdout)}
            self.assertEqual(list(rows), ["system"] + [c[0] for c in cases])
            for name, _, outcome, detail, numbers in cases:
                with self.subTest(name):
                    row = rows[name]
                    self.assertEqual(row["outcome"], outcome.value, row["detail"])
                    if detail:
                        self.assertIn(detail, row["detail"])
                    self.assertEqual(row["addresses"] is not None, numbers)
                    if outcome is Outcome.NO_SIZE:
                        self.assertIsNone(row["size"])
                        self.assertGreater(row["slot"], 0)
                    elif not numbers:
                        self.assertEqual((row["size"], row["gaps"], row["slot"], row["placement"]),
                                         (None, None, None, None))
            self.assertIsNone(rows["folder"]["version"])
            if charts:
                strips = svg_ids(charts[3], "strip")
                self.assertEqual(strips, sorted(f"{NATIVE.name}-{n}" for n in ["system", "by-soname"] if n in rows))


def fake_probe(work, output, then=""):
    """A probe that prints the given text, then runs the shell commands."""
    fake, canned = os.path.join(work, "heap_probe"), os.path.join(work, "canned")
    with open(canned, "w", newline="") as f:
        f.write(output)
    with open(fake, "w") as f:
        f.write(f"#!/bin/sh\ntouch '{work}/started'\ncat '{canned}'\n{then}\n")
    os.chmod(fake, 0o755)
    return fake


def run_fake(work, output, then="", *args, env=None):
    r = tool("--json", "--build", NATIVE.name, "--heap", "system", *args, fake_probe(work, output, then), env=env)
    return r, json.loads(r.stdout)[0] if r.stdout.startswith("[") else None


def read(path):
    with open(path, newline="") as f:
        return f.read()


KEPT_OUTCOMES = {"ok_crlf.txt": "ok", "ok_failed_block.txt": "blocks failed", "ok_lf.txt": "ok",
                 "ok_negative_32bit.txt": "ok", "ok_no_size.txt": "no size", "ok_widened.txt": "ok"}


class kept_reports(unittest.TestCase):
    """The reports kept under tests/reports, printed by a fake probe."""

    def test_each_is_read_as_it_is(self):
        names = sorted(os.listdir(REPORTS))
        self.assertTrue(any(n.startswith("ok_") for n in names) and any(n.startswith("bad_") for n in names))
        for name in names:
            with self.subTest(name), tempfile.TemporaryDirectory() as work:
                text = read(os.path.join(REPORTS, name))
                r, row = run_fake(work, text)
                if name.startswith("bad_"):
                    self.assertEqual(row["outcome"], "malformed")
                    self.assertIsNone(row["addresses"])
                    self.assertEqual(r.returncode, 1)  # the system heap's row failed
                    continue
                addresses = [c for _, c in printed(text) if c != 0]
                self.assertEqual(row["addresses"], addresses)
                self.assertEqual(row["outcome"], KEPT_OUTCOMES[name])


REPORT = read(os.path.join(REPORTS, "ok_lf.txt")) if os.path.isdir(REPORTS) else ""


class a_report_of_failed_blocks(unittest.TestCase):
    def test_of_all_eight_is_out_of_memory_with_no_numbers_and_nothing_to_draw(self):
        with tempfile.TemporaryDirectory() as work:
            failed = "--------\n" + "used[    0]    len[    0]   c[       0]\n" * 8
            charts = chart_args(work)
            r, row = run_fake(work, failed, "", *charts)
            self.assertEqual((row["outcome"], row["detail"], row["size"], row["slot"], row["addresses"]),
                             ("out of memory", "all 8 report blocks failed", None, None, None))
            if charts:
                self.assertEqual((r.returncode, r.stderr), (1, "compare-heaps: --chart: no row has a report to draw\n"))


# What a fake probe prints, the shell commands it runs after, and what the
# tool makes of its run.
MISBEHAVING = [
    ("descending_with_one_jump", "steps", "", [1800, 1792, 1784, 1776, 1008, 1000, 992, 984], "ok", "descending"),
    ("uneven_steps_one_way", "steps", "", [16, 32, 64, 80, 160, 176, 1040, 1056], "ok", "ascending"),
    ("crash_before_the_report", "--------\n", "echo 'fake: giving up' >&2; kill -SEGV $$", None,
     "killed before its report", None),
    ("crash_after_the_report", REPORT, "kill -ABRT $$", "report", "killed after its report", "ascending"),
    ("failure", "", "echo 'fake: no' >&2; exit 3", None, "exited", None),
    ("exit_after_a_full_report", REPORT, "exit 3", None, "exited", None),
    ("refused_preload_then_a_report", REPORT, "echo \"ERROR: ld.so: object '/x/lib.so' from LD_PRELOAD cannot be "
     "preloaded (wrong ELF class): ignored.\" >&2", None, "refused", None),
    ("one_failed_block", "steps_and_a_failure", "", [16, 32, 64, 80, 96, 112, 128], "blocks failed", "ascending"),
    ("hang", "", "exec sleep 30", None, "timed out", None),
    ("floods_standard_output", "", "exec yes", None, "malformed", None),
    ("floods_standard_error", "", "exec yes >&2", None, "timed out", None),
]


def steps(addresses):
    return "--------\n" + "".join(f"used[{0:5d}]    len[{8 if a else 0:5d}]   c[{a:8d}]\n" for a in addresses)


class misbehaving_probes(unittest.TestCase):
    def test_each_gets_its_outcome_and_only_the_numbers_it_printed(self):
        for name, output, then, addresses, outcome, placement in MISBEHAVING:
            with self.subTest(name), tempfile.TemporaryDirectory() as work:
                if output == "steps":
                    output = steps(addresses)
                elif output == "steps_and_a_failure":
                    output = steps([16, 32, 0, 64, 80, 96, 112, 128])
                r, row = run_fake(work, output, then, "--time-limit", "1")
                self.assertEqual(r.returncode, 0 if outcome in ("ok", "blocks failed") else 1, r.stderr)
                self.assertEqual(row["outcome"], outcome, row["detail"])
                if addresses == "report":
                    addresses = [c for _, c in printed(REPORT)]
                self.assertEqual(row["addresses"], addresses)
                self.assertEqual(row["placement"], placement)

    def test_runs_repeat_or_say_what_varied(self):
        with tempfile.TemporaryDirectory() as work:
            # Each run moves the blocks by 4096 bytes; the second run also steps 24, not 16.
            then = f"n=$(ls '{work}' | grep -c ran); touch '{work}/ran'$n"
            fake = fake_probe(work, "", then + "; echo '--------'; i=0; while [ $i -lt 8 ]; do "
                              "c=$((4096 * n + (16 + 8 * (n == 1)) * i + 16)); "
                              "printf 'used[%5d]    len[%5d]   c[%8d]\\n' 0 8 $c; i=$((i + 1)); done")
            r = tool("--json", "--runs", "2", "--build", NATIVE.name, "--heap", "system", fake)
            [row] = json.loads(r.stdout)
            self.assertEqual(len(row["runs"]), 2)
            self.assertEqual(row["repeats"], "slot, gaps varied")
            for d in os.listdir(work):
                if d.startswith("ran"):
                    os.remove(os.path.join(work, d))
            fake = fake_probe(work, "", then.replace("n == 1 && i == 7", "0") + "; echo '--------'; i=0; "
                              "while [ $i -lt 8 ]; do c=$((4096 * n + 16 * i + 16)); "
                              "printf 'used[%5d]    len[%5d]   c[%8d]\\n' 0 8 $c; i=$((i + 1)); done")
            r = tool("--json", "--runs", "3", "--build", NATIVE.name, "--heap", "system", fake)
            [row] = json.loads(r.stdout)
            self.assertEqual(row["repeats"], "yes, addresses moved")


# What the kept reports are, read as a run here reads them: outcome and detail.
JUDGED = {
    "bad_nine_lines.txt": ("malformed", "9 report lines, not 8"),
    "bad_no_separator.txt": ("malformed", "no separator line"),
    "bad_seven_lines.txt": ("malformed", "7 report lines, not 8"),
    "bad_spacing.txt": ("malformed", "not a report line: 'used[    0]   len[   24]   c[94452755760880]'"),
    "bad_torn_line.txt": ("malformed", "not a report line: 'used[    0]    len[   24]   c[9445'"),
    "ok_crlf.txt": ("ok", None),
    "ok_failed_block.txt": ("blocks failed", "1 of 8 report blocks"),
    "ok_lf.txt": ("ok", None),
    "ok_negative_32bit.txt": ("ok", None),
    "ok_no_size.txt": ("no size", None),
    "ok_widened.txt": ("ok", None),
}
# The keys of a row that say what the probe printed, rather than where it ran.
MEASURED = ["build", "heap", "outcome", "detail", "size", "slot", "addresses", "gaps", "placement", "repeats", "runs"]


def captured(path, machine, build=NATIVE.name, heap="system", *args, stdin=None):
    """The rows of a report captured elsewhere, from a file or standard input."""
    r = subprocess.run([TOOL, "--json", "--report", path, "--machine", machine, "--build", build, "--heap", heap,
                        *args], input=stdin, capture_output=True, timeout=60)
    return r, json.loads(r.stdout) if r.stdout.startswith(b"[") else None


def this_system():
    """The PRETTY_NAME of /etc/os-release, by the test's own reading."""
    with open("/etc/os-release") as f:
        return re.search(r'^PRETTY_NAME="?(.*?)"?$', f.read(), re.M)[1]


def project_version():
    """The version CMakeLists.txt's project() gives, by the test's own reading."""
    return re.search(r"(?m)^project\(heap_probe VERSION (\S+) ", read(os.path.join(ROOT, "CMakeLists.txt")))[1]


class version(unittest.TestCase):
    def test_is_the_one_the_tree_the_tool_is_in_gives(self):
        cmake = "cmake_minimum_required(VERSION 3.25)\nproject(heap_probe VERSION 9.8.7 LANGUAGES C CXX)\n"
        # Where the launcher and the package are, the files beside them, and
        # what --version gives.
        for name, launcher, package, files, status, out, err in [
            ("source_tree", "tools", "tools", {"CMakeLists.txt": cmake, "CMakePresets.json": "{}"}, 0,
             "compare-heaps 9.8.7\n", ""),
            # The version a build of an older tree installs is not the tree's.
            ("source_tree_built_before", "tools", "tools", {"CMakeLists.txt": cmake, "CMakePresets.json": "{}",
                                                            "build/release/version": "1.2.3\n"}, 0,
             "compare-heaps 9.8.7\n", ""),
            ("installed", "bin", "share/heap-probe", {"share/heap-probe/version": "4.5.6\n"}, 0,
             "compare-heaps 4.5.6\n", ""),
            ("installed_without_it", "bin", "share/heap-probe", {}, 1, "",
             "compare-heaps: No such file or directory: {root}/share/heap-probe/version\n"),
        ]:
            with self.subTest(name), tempfile.TemporaryDirectory() as root:
                root = os.path.realpath(root)
                os.makedirs(os.path.join(root, launcher), exist_ok=True)
                shutil.copy(TOOL, os.path.join(root, launcher))
                shutil.copytree(os.path.join(ROOT, "tools", "compare_heaps"),
                                os.path.join(root, package, "compare_heaps"),
                                ignore=shutil.ignore_patterns("__pycache__"), dirs_exist_ok=True)
                for path, text in files.items():
                    os.makedirs(os.path.dirname(os.path.join(root, path)), exist_ok=True)
                    with open(os.path.join(root, path), "w") as f:
                        f.write(text)
                r = subprocess.run([os.path.join(root, launcher, "compare-heaps"), "--version"],
                                   capture_output=True, text=True, timeout=60)
                self.assertEqual((r.returncode, r.stdout, r.stderr), (status, out, err.format(root=root)))


class help_text(unittest.TestCase):
    def test_lists_every_build_and_heap_by_kind_within_80_columns(self):
        r = tool("--help", env=dict(os.environ, COLUMNS="200"))
        self.assertEqual(r.returncode, 0, r.stderr)
        lines = r.stdout.splitlines()
        self.assertEqual([line for line in lines if len(line) > 80], [])
        for group in ("  glibc           linux-x86_64  linux-i686",
                      "  musl            linux-musl-x86_64  linux-musl-i686",
                      "  valgrind tools  valgrind  massif    dhat      helgrind  drd",
                      "  Wine's heap     parameter-checking"):
            self.assertIn(group, lines)
        listed = r.stdout[r.stdout.index("\nbuilds (--build NAME):"):].split()
        self.assertEqual([name for name in [*BUILDS, *HEAPS] if name not in listed], [])
        self.assertIn("compare-heaps(1) (man man/compare-heaps.1", r.stdout)


class other_machines(unittest.TestCase):
    """Rows from machines the tool does not run on: reports captured there,
    and runs saved on several machines, rendered together."""

    def test_a_run_here_records_this_machine_and_nothing_private(self):
        with tempfile.TemporaryDirectory() as work:
            for given, name in (([], f"{this_system()}, {os.uname().machine}"), (["--machine", "bench 1"], "bench 1")):
                with self.subTest(name):
                    r, row = run_fake(work, REPORT, "", *given)
                    self.assertEqual(row["machine"], {"name": name, "os": this_system(),
                                                      "processor": os.uname().machine,
                                                      "libc": f"glibc {platform.libc_ver()[1]}",
                                                      "tool": project_version()})
                    for private in (os.uname().nodename, os.path.expanduser("~"), os.environ.get("USER", "root")):
                        self.assertNotIn(private, json.dumps(row["machine"]))

    def test_a_kept_report_is_judged_as_a_run_here_judges_it(self):
        self.assertEqual(sorted(os.listdir(REPORTS)), sorted(JUDGED))
        for name, (outcome, detail) in JUDGED.items():
            with self.subTest(name), tempfile.TemporaryDirectory() as work:
                path = os.path.join(REPORTS, name)
                r, rows = captured(path, "elsewhere")
                _, mine = run_fake(work, read(path))
                self.assertEqual((mine["outcome"], mine["detail"]), (outcome, detail))
                if outcome == "malformed":  # refused, so that a script can tell
                    self.assertEqual((r.returncode, r.stdout, r.stderr.decode()),
                                     (1, b"", f"compare-heaps: --report {path!r}: malformed: {detail}\n"))
                    continue
                self.assertEqual(r.returncode, 0, r.stderr)
                [theirs] = rows
                self.assertEqual(theirs["machine"], {"name": "elsewhere", "os": None, "processor": None, "libc": None,
                                                   "tool": None})
                self.assertEqual({k: theirs[k] for k in MEASURED}, {k: mine[k] for k in MEASURED})

    def test_a_capture_by_hand_is_read_whole_or_refused_naming_what_is_not_the_probes(self):
        # A report as an editor, a terminal or qemu's own standard error
        # merged in with 2>&1 leaves it, and the line refused, if any.
        lines = REPORT.splitlines()
        for name, text, refused in [
            ("trailing_blank_line", REPORT + "\n", None),
            ("trailing_blank_lines_after_crlf", REPORT.replace("\n", "\r\n") + "\r\n \r\n", None),
            ("trailing_spaces", "".join(line + "  \n" for line in lines), None),
            ("qemus_warning_first", "qemu-system-arm: Timer with period zero, disabling\n" + REPORT,
             "a line that is not the probe's: 'qemu-system-arm: Timer with period zero, disabling'"),
            ("qemus_warning_among_the_lines", "\n".join([*lines[:4], "Timer with period zero, disabling", *lines[4:]]),
             "a line that is not the probe's: 'Timer with period zero, disabling'"),
        ]:
            with self.subTest(name), tempfile.TemporaryDirectory() as work:
                path = os.path.join(work, "capture.txt")
                with open(path, "w", newline="") as f:
                    f.write(text)
                r, rows = captured(path, "board")
                if refused:
                    self.assertEqual((r.returncode, r.stdout, r.stderr.decode()),
                                     (1, b"", f"compare-heaps: --report {path!r}: malformed: {refused}\n"))
                    continue
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual([(d["outcome"], d["addresses"]) for d in rows],
                                 [("ok", [94452755760816, 94452755760848, 94452755760880, 94452755760912,
                                          94452755760944, 94452755760976, 94452755761008, 94452755761040])])

    def test_the_widest_numbers_a_probe_prints_are_read_back_from_json_and_drawn(self):
        # 32-bit counts and sizes, and 64-bit addresses from both ends,
        # whose gaps are wider than 64 bits, with a failed block.
        addresses = [-2 ** 63, 2 ** 63 - 1, -2 ** 63 + 16, 2 ** 63 - 17, 4096, 4128, 0, 8192]
        text = "--------\n" + "".join(f"used[{2 ** 31 - 1:5d}]    len[{2 ** 31 - 1 if a else 0:5d}]   c[{a:8d}]\n"
                                      for a in addresses)
        with tempfile.TemporaryDirectory() as work:
            path, saved = os.path.join(work, "wide.txt"), os.path.join(work, "wide.json")
            with open(path, "w") as f:
                f.write(text)
            r, rows = captured(path, "wide")
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual([(d["outcome"], d["runs"]) for d in rows], [("blocks failed", [
                {"size": [2147483647] * 6 + [0, 2147483647], "addresses": addresses}])])
            with open(saved, "wb") as f:
                f.write(r.stdout)
            again = tool("--json", "--from", saved)
            self.assertEqual((again.returncode, json.loads(again.stdout)), (0, rows), again.stderr)
            if has_matplotlib():
                charts = [[option, os.path.join(work, f"{option[2:]}.svg")] for option in ("--chart", "--strips",
                                                                                          "--matrix")]
                drawn = tool("--from", saved, *sum(charts, []))
                self.assertEqual((drawn.returncode, drawn.stderr), (0, ""))

    def test_a_captured_row_names_its_machine_in_the_tables(self):
        path = os.path.join(REPORTS, "ok_lf.txt")
        for form, heading in (([], "machine  build"), (["--markdown"], "| machine | build |")):
            with self.subTest(form or "table"):
                r = tool(*form, "--report", path, "--machine", "board 1", "--build", NATIVE.name, "--heap", "system")
                self.assertEqual(r.returncode, 0, r.stderr)
                # The table starts after the note on what its numbers are.
                self.assertTrue(r.stdout.split("\n\n", 1)[-1].startswith(heading), r.stdout)
                self.assertIn("board 1", r.stdout.splitlines()[-1])

    def test_a_report_captured_under_wine_is_the_row_the_tool_runs(self):
        build = BUILDS["windows-i686"]
        wine, wineserver = shutil.which("wine"), shutil.which("wineserver")
        if not wine or not wineserver or not os.path.exists(build.probe):
            self.skipTest("needs Wine and the windows-i686 build (cmake --preset windows-i686 && "
                          "cmake --build --preset windows-i686)")
        ran = tool("--json", "--build", "windows-i686", "--heap", "system")
        self.assertEqual(ran.returncode, 0, ran.stderr)
        [mine] = json.loads(ran.stdout)
        # heap_probe.exe run by hand, as on Windows, in the prefix the tool made.
        cache = os.environ.get("XDG_CACHE_HOME", "")
        cache = cache if os.path.isabs(cache) else os.path.join(os.path.expanduser("~"), ".cache")
        with tempfile.TemporaryDirectory() as work:
            env = dict(run_env(), WINEPREFIX=os.path.join(cache, "heap-probe", "wine"), WINEDEBUG="-all", TMPDIR=work)
            os.mkdir(os.path.join(work, "run"))
            out = subprocess.run([wine, build.probe], cwd=os.path.join(work, "run"), env=env, capture_output=True,
                                 timeout=300)
            subprocess.run([wineserver, "-w"], env=env, timeout=60)
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertIn(b"\r\n", out.stdout)
        r, rows = captured("-", "Windows, by hand", "windows-i686", "system", stdin=out.stdout)
        self.assertEqual(r.returncode, 0, r.stderr)
        [theirs] = rows
        self.assertEqual(theirs["machine"], {"name": "Windows, by hand", "os": None, "processor": None, "libc": None,
                                                   "tool": None})
        self.assertEqual(theirs["outcome"], "ok")
        self.assertEqual({k: theirs[k] for k in MEASURED}, {k: mine[k] for k in MEASURED})
        # What only a run here knows, the report does not say.
        self.assertEqual((theirs["version"], theirs["library"], theirs["options"]), (None, None, None))

    def test_a_board_image_captured_by_hand_is_the_row_the_tool_runs(self):
        build = BUILDS["baremetal-newlib-cortex-m3"]
        if not shutil.which(build.launcher[0]) or not os.path.exists(build.probe):
            self.skipTest(f"needs {build.launcher[0]} and the {build.name} build (cmake --preset {build.preset} && "
                          f"cmake --build --preset {build.preset})")
        ran = tool("--json", "--build", build.name, "--heap", "system")
        self.assertEqual(ran.returncode, 0, ran.stderr)
        [mine] = json.loads(ran.stdout)
        # docs/machines.md's command, in an empty folder.
        with tempfile.TemporaryDirectory() as work:
            out = subprocess.run([*build.launcher, build.probe], cwd=work, capture_output=True, timeout=300)
        self.assertEqual(out.returncode, 0, out.stderr)
        r, rows = captured("-", "MPS2 AN385, by hand", build.name, "system", stdin=out.stdout)
        self.assertEqual(r.returncode, 0, r.stderr)
        [theirs] = rows
        self.assertEqual(theirs["outcome"], "ok")
        self.assertEqual({k: theirs[k] for k in MEASURED}, {k: mine[k] for k in MEASURED})

    def test_a_report_that_windows_wrote_as_other_text_says_how_to_write_it(self):
        how = "not the probe's own bytes: write it with Out-File -Encoding ascii"
        # What PowerShell makes of the report, and the row's detail.
        for name, data, detail in [
            ("utf_16_by_powershells_redirection", b"\xff\xfe" + REPORT.encode("utf-16-le"), f"UTF-16, {how}"),
            ("utf_16_big_endian", b"\xfe\xff" + REPORT.encode("utf-16-be"), f"UTF-16, {how}"),
            ("utf_8_with_its_mark", b"\xef\xbb\xbf" + REPORT.encode(), f"UTF-8 with a byte-order mark, {how}"),
        ]:
            with self.subTest(name), tempfile.TemporaryDirectory() as work:
                path = os.path.join(work, "windows.txt")
                with open(path, "wb") as f:
                    f.write(data)
                r, rows = captured(path, "Windows 10", "windows-i686", "system")
                self.assertEqual((r.returncode, r.stdout, r.stderr.decode()),
                                 (1, b"", f"compare-heaps: --report {path!r}: malformed: {detail}\n"))

    def test_a_tagged_report_is_masked_as_a_run_here_masks_it(self):
        # Blocks 32 bytes apart from 0xffff80001000, with memory tags 3, 1, 4, 1, 5, 9, 2, 6 in bits 56 to 59.
        tags = [3, 1, 4, 1, 5, 9, 2, 6]
        text = "--------\n" + "".join(f"used[    0]    len[   16]   c[{(t << 56) | (0xffff80001000 + 32 * i)}]\n"
                                      for i, t in enumerate(tags))
        untagged = [281472829231104, 281472829231136, 281472829231168, 281472829231200, 281472829231232,
                    281472829231264, 281472829231296, 281472829231328]
        # The heap, and the addresses, slot and placement of its row.
        for heap, addresses, slot, placement in [
            ("glibc-mte", untagged, 32, "ascending"),
            # Another heap's tags are what it printed: nothing is masked off them.
            ("system", [216454254943014912, 72339066867159072, 288511848980942912, 72339066867159136,
                        360569443018870912, 648799819170582688, 144396660905087168, 432627037056798944], 32,
             "scattered"),
        ]:
            with self.subTest(heap), tempfile.TemporaryDirectory() as work:
                path = os.path.join(work, "mte.txt")
                with open(path, "w") as f:
                    f.write(text)
                r, rows = captured(path, "graviton", "linux-aarch64", heap)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual([(d["outcome"], d["addresses"], d["slot"], d["placement"]) for d in rows],
                                 [("ok", addresses, slot, placement)])

    def test_input_as_large_as_its_bound_is_read(self):
        with tempfile.TemporaryDirectory() as work:
            # A report of 4096 bytes is judged, as a run's output of 4096 bytes is.
            path = os.path.join(work, "report.txt")
            with open(path, "w", newline="") as f:
                f.write(REPORT + "x" * (4096 - len(REPORT)))
            r, rows = captured(path, "board")
            self.assertEqual((r.returncode, r.stderr.decode()), (1, f"compare-heaps: --report {path!r}: malformed: "
                                                                    f"a line that is not the probe's: {'x' * 60!r}\n"))
            # A saved run of 16 MiB is read whole.
            r, _ = run_fake(work, REPORT)
            path = os.path.join(work, "saved.json")
            with open(path, "w") as f:
                f.write(r.stdout + " " * (16 * 2 ** 20 - len(r.stdout)))
            self.assertEqual(os.path.getsize(path), 16 * 2 ** 20)
            again = tool("--json", "--from", path)
            self.assertEqual((again.returncode, json.loads(again.stdout)), (0, json.loads(r.stdout)), again.stderr)

    def test_rows_saved_without_a_machine_belong_to_the_unnamed_one_and_say_so(self):
        with tempfile.TemporaryDirectory() as work:
            r, row = run_fake(work, REPORT)
            del row["machine"]  # as the tool saved rows before they said where they ran
            path = os.path.join(work, "old.json")
            with open(path, "w") as f:
                json.dump([row], f)
            for form, want in (([], [["machine", "build", "heap"], ["unnamed machine", "linux-x86_64", "system"]]),
                               (["--markdown"], [["| machine", "build", "heap"], ["| ---", "---", "---"],
                                                 ["| unnamed machine", "linux-x86_64", "system"]])):
                with self.subTest(form or "table"):
                    r = tool(*form, "--from", path)
                    self.assertEqual(r.returncode, 0, r.stderr)
                    self.assertEqual([re.split(r" \| |  +", line)[:3] for line in r.stdout.splitlines()[2:]], want)
            r = tool("--json", "--from", path)
            self.assertEqual([d["machine"] for d in json.loads(r.stdout)], [None])

    def test_rows_saved_before_they_said_the_tools_version_load_without_it(self):
        with tempfile.TemporaryDirectory() as work:
            r, row = run_fake(work, REPORT, "", "--machine", "bench 1")
            del row["machine"]["tool"]
            path = os.path.join(work, "old.json")
            with open(path, "w") as f:
                json.dump([row], f)
            r = tool("--json", "--from", path)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual([(d["machine"]["name"], d["machine"]["tool"]) for d in json.loads(r.stdout)],
                             [("bench 1", None)])

    def test_two_saved_runs_of_two_machines_make_one_table_and_one_matrix(self):
        with tempfile.TemporaryDirectory() as work:
            saved = []
            for machine in ("bench <A>", "desk & B"):
                r = tool("--json", "--machine", machine, "--build", NATIVE.name, "--heap", "system",
                         fake_probe(work, REPORT))
                self.assertEqual(r.returncode, 0, r.stderr)
                saved += ["--from", os.path.join(work, f"{len(saved)}.json")]
                with open(saved[-1], "w") as f:
                    f.write(r.stdout)
            r = tool(*saved)
            self.assertEqual(r.returncode, 0, r.stderr)
            lines = [re.split(r"  +", line) for line in r.stdout.splitlines()[2:]]
            # No heap_sizes beside the fake probe: no figure held.
            self.assertEqual([line[:-1] for line in lines], [
                ["machine", "build", "heap", "size", "slot", "held", "gap", "placement", "outcome"],
                ["bench <A>", "linux-x86_64", "system", "24", "32", "-", "32", "ascending", "ok"],
                ["desk & B", "linux-x86_64", "system", "24", "32", "-", "32", "ascending", "ok"]])
            if not has_matplotlib():
                self.skipTest("matplotlib is not installed (Debian's python3-matplotlib)")
            matrix = os.path.join(work, "m.svg")
            r = tool(*saved, "--matrix", matrix)
            self.assertEqual(r.returncode, 0, r.stderr)
            ids = [e.get("id") for e in xml.etree.ElementTree.parse(matrix).iter() if e.get("id", "").startswith("cell-")]
            self.assertEqual(ids, ["cell-bench <A>/linux-x86_64-system", "cell-desk & B/linux-x86_64-system"])


def on_a_terminal(args, columns, env):
    """What the tool writes to a pseudo-terminal of that many columns, its
    standard output and error both, as the terminal shows them."""
    pid, fd = pty.fork()
    if pid == 0:
        try:
            fcntl.ioctl(0, termios.TIOCSWINSZ, struct.pack("HHHH", 50, columns, 0, 0))
            os.execve(TOOL, [TOOL, *args], env)
        finally:
            os._exit(127)
    out = b""
    while True:
        try:
            data = os.read(fd, 65536)
        except OSError:  # EIO: nothing has the terminal open any more
            break
        if not data:
            break
        out += data
    os.close(fd)
    status = os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])
    return status, out.decode().replace("\r\n", "\n")


SAVED_RUN = os.path.join(ROOT, "docs", "heaps.json")


# A number as the tables write it, a figure's hundredths and a gap's sign
# with it, and a range of them as one: a range cut at its dots reads as two
# other figures. The digits of a name, as x86_64's, are none: on a narrow
# terminal a build's name heads its rows once.
FIGURE = r"-?[0-9]+(?:\.[0-9]+)*"
NUMBER = re.compile(rf"(?<![0-9.A-Za-z_]){FIGURE}(?:\.\.{FIGURE})?")
# What may stand alone past a terminal's edge: a number, or a class's
# requests with their colon, wider than the terminal.
WIDER = re.compile(rf"{FIGURE}(?:(?:\.\.|-){FIGURE})?:?")


def numbers(text):
    """How many times each number is written."""
    return collections.Counter(NUMBER.findall(text))


BOARD = ("launcher: qemu-system-arm -M mps2-an505 -nic user,restrict=on -display none -monitor none -serial none "
         "-semihosting-config enable=on,target=native -kernel")
SCATTERED = [100000, 48960, 95296, 95328, 95360, 95392, 95424, 95456]


def widest_rows(work):
    """A saved run of rows with the widest cells a full run has: a board's
    name and launcher, uClibc-ng's simple heap, scudo's older heap's gap
    range, a growth of two pages a block, as Electric Fence's, the longest
    outcome and a reason that names a setting."""
    def ran(addresses, size):
        return {"size": [size] * 8, "addresses": addresses}
    rows = [report.Row("baremetal-picolibc-cortex-m33", "system", options=BOARD,
                       result=report.Result(Outcome.OK, None, (ran(list(range(4096, 4224, 16)), 12),))),
            report.Row("linux-uclibc-x86_64", "uclibc-malloc-simple", "2021.8.0-2+deb12u1",
                       result=report.Result(Outcome.KILLED_BEFORE, "by SIGSEGV. vm.max_map_count is 65,530, and the "
                                            "run needs about 200,016 mappings: sysctl -w vm.max_map_count=200016 "
                                            "raises it, as root, until the next boot")),
            report.Row("linux-x86_64", "scudo-classic", result=report.Result(Outcome.OK, None, (
                ran(SCATTERED, 16), ran(list(range(4096, 4352, 32)), 16))), held=8203.84, measure="resident pages")]
    path = os.path.join(work, "widest.json")
    with open(path, "w") as f:
        json.dump([dict(r.to_json(), machine={"name": "here", "os": "Debian GNU/Linux 12 (bookworm)",
                                              "processor": "x86_64", "libc": "glibc 2.36"})
                   for r in rows], f)
    return path


class the_table(unittest.TestCase):
    def test_keeps_within_the_terminal_it_is_written_to(self):
        env = {k: v for k, v in os.environ.items() if k != "COLUMNS"}
        with tempfile.TemporaryDirectory() as work:
            widest = widest_rows(work)
            # The columns of the terminal, COLUMNS if set, what the table's
            # header keeps, and the line under scudo's older heap's row; the
            # other columns go under each row. Past the first two, the
            # builds are headings over their rows, a name never cut.
            scudo = "\nscudo-classic         16    32    8203.84  scattered  ok\n" \
                "    gap -51040..46336; repeats gaps, placement varied\n"
            for columns, setting, header, under in [
                    (80, None, "heap size slot held placement outcome", scudo),
                    (120, None, "heap size slot held gap placement outcome repeats",
                     "\nscudo-classic         16    32    8203.84  -51040..46336  scattered  ok                        "
                     "gaps, placement varied\n"),
                    (200, None, "build heap size slot held gap placement outcome repeats version", None),
                    (200, "80", "heap size slot held placement outcome", scudo)]:
                with self.subTest(columns=columns, COLUMNS=setting):
                    status, out = on_a_terminal(["--from", widest], columns,
                                                dict(env, COLUMNS=setting) if setting else env)
                    self.assertEqual(status, 0, out)
                    width = int(setting or columns)
                    self.assertEqual([line for line in out.splitlines() if len(line) > width], [], out)
                    table = out.split("\n\n", 1)[1]
                    self.assertEqual(" ".join(table.splitlines()[0].split()), header)
                    if under:
                        self.assertIn(under, table)
                        self.assertIn("\nbaremetal-picolibc-cortex-m33\nsystem ", table)
                    # The reason and the options, whole but folded between words.
                    self.assertIn("sysctl -w vm.max_map_count=200016", table)
                    self.assertIn(" ".join(table.split()).count("-semihosting-config enable=on,target=native "
                                                                "-kernel"), (1,))
            # The full run of docs/, every probe built: each build a heading
            # of its own whole where the terminal holds its name, each row a
            # line of its own with its held beside it at 80 columns, and
            # under it lines that start under its first column's word.
            with open(SAVED_RUN) as f:
                shown = [r for r in json.load(f) if r["outcome"] not in ("static build", "no such package",
                                                                          "not built")]
            builds = list(dict.fromkeys(r["build"] for r in shown))
            for columns, header in [(80, "heap size slot held outcome"), (40, "heap size slot"),
                                    (24, "heap")]:
                with self.subTest(run="docs", columns=columns):
                    status, out = on_a_terminal(["--from", SAVED_RUN], columns, env)
                    self.assertEqual(status, 0, out)
                    self.assertEqual([line for line in out.splitlines() if len(line) > columns], [])
                    table = out.split("\n\n", 1)[1].split("\n\nLeft out")[0].splitlines()
                    self.assertEqual(" ".join(table[0].split()), header)
                    headings = [i + 1 for i, line in enumerate(table) if line == ""]
                    self.assertEqual([table[i] for i in headings if table[i] in builds],
                                     [b for b in builds if len(b) <= columns])
                    rows = [line.split()[0] for i, line in enumerate(table[1:], 1)
                            if line and line[0] != " " and i not in headings]
                    self.assertEqual(rows, [r["heap"] for r in shown])
                    self.assertEqual([line for line in table if line.startswith(" ") and
                                      not re.match(r" {1,6}\S", line)], [])
        for columns in (120, 200):
            with self.subTest(run="docs", columns=columns):
                status, out = on_a_terminal(["--from", SAVED_RUN], columns, env)
                self.assertEqual(status, 0, out)
                self.assertEqual([line for line in out.splitlines() if len(line) > columns], [])

    def test_of_blocks_by_request_heads_each_build_and_keeps_within_the_terminal(self):
        # docs/'s run of heap_sizes, every probe built: a build's heading
        # whole where the terminal holds its name, its heaps each a line of
        # their own, their blocks beside them or, where no column fits,
        # under them.
        env = {k: v for k, v in os.environ.items() if k != "COLUMNS"}
        saved = os.path.join(ROOT, "docs", "sizes.json")
        with open(saved) as f:
            shown = [r for r in json.load(f) if r["outcome"] not in ("static build", "no such package", "not built")]
        builds = list(dict.fromkeys(r["build"] for r in shown))
        # The numbers of the whole lines into a pipe, each of them whole on
        # the terminal, where a band's header or a row's requests say the
        # requests again.
        r = tool("--sizes", "--at", "--from", saved, env=env)
        self.assertEqual((r.returncode, r.stderr), (0, ""))
        whole = set(numbers(r.stdout))
        # A slot that varies, as the saved run has one among the requests
        # shown, and glibc's 65537, whole.
        ranged = next(f"{s[2][0]}..{s[2][1]}" for r in shown if r["outcome"] == "ok" for s in r["sizes"]
                      if s[0] in (1, 24, 100, 1024, 4096, 65536) and isinstance(s[2], list) and
                      all(isinstance(n, int) for n in s[2]))
        self.assertEqual({ranged, "65544", "65552"} - whole, set())
        for columns, header, glibc in [
                (80, "heap 1 24 100 1024", "system                24/32        24/32      104/112    1032/1040"),
                (40, None, "    1: 24/32  24: 24/32  100: 104/112"),
                (24, None, "    1: 24/32  24: 24/32")]:
            with self.subTest(columns=columns):
                status, out = on_a_terminal(["--sizes", "--at", "--from", saved], columns, env)
                self.assertEqual(status, 0, out)
                self.assertEqual([line for line in out.splitlines() if len(line) > columns], [])
                self.assertEqual(set(numbers(out)), whole)
                table = ("\n" + out.split("\n\n", 1)[1].split("\nLeft out")[0]).splitlines()
                headers = [line for line in table if line.startswith("heap ")]
                self.assertEqual(" ".join(headers[0].split()) if headers else None, header)
                headings = [table[i + 1] for i, line in enumerate(table) if line == "" and i + 1 < len(table)
                            and not table[i + 1].startswith("heap ")]
                self.assertEqual([h for h in headings if h in builds], [b for b in builds if len(b) <= columns]
                                 * len(headers or [None]))
                self.assertIn(f"\nlinux-x86_64\n{glibc}\n" if header else f"\nlinux-x86_64\nsystem\n{glibc}\n",
                              "\n".join(table) + "\n")

    def test_on_a_terminal_of_any_width_shows_every_number_whole(self):
        # A cut at the edge of 24 columns showed glibc-mmap's slot 4096 as
        # 40 and Electric Fence's 8192 as 81, and 10 columns split Electric
        # Fence's growth, then 4138.55, over two lines. On any terminal the numbers
        # are those of the whole lines written into a pipe, as many times.
        env = {k: v for k, v in os.environ.items() if k != "COLUMNS"}
        sizes = os.path.join(ROOT, "docs", "sizes.json")
        with open(sizes) as f:
            fence = next(r["held"] for r in json.load(f) if (r["build"], r["heap"]) == ("linux-x86_64", "efence"))
        for args, named in [(["--from", SAVED_RUN], {"4096": 13, "-4096": 5, "8192": 5, "-8192": 1}),
                            (["--sizes", "--from", sizes], {f"{fence:.2f}": 1})]:
            r = tool(*args, env=env)
            self.assertEqual((r.returncode, r.stderr), (0, ""))
            whole = numbers(r.stdout)
            self.assertEqual({n: whole[n] for n in named}, named)
            for columns in (10, 23, 24, 25, 80):
                with self.subTest(args=args[:-2], columns=columns):
                    status, out = on_a_terminal(args, columns, env)
                    self.assertEqual(status, 0, out)
                    shown = numbers(out)
                    self.assertEqual((shown - whole, whole - shown), ({}, {}), "numbers not written, and missing")
                    # But for a number wider than the terminal, on a line of its own.
                    self.assertEqual([line for line in out.splitlines()
                                      if len(line) > columns and not WIDER.fullmatch(line.strip())], [])

    def test_into_a_pipe_has_whole_lines_and_its_columns_in_line(self):
        with open(SAVED_RUN) as f:
            shown = [r for r in json.load(f) if r["outcome"] not in ("static build", "no such package", "not built")]
        for setting in (None, "80"):
            with self.subTest(COLUMNS=setting):
                env = {k: v for k, v in os.environ.items() if k != "COLUMNS"}
                r = tool("--from", SAVED_RUN, env=dict(env, COLUMNS=setting) if setting else env)
                self.assertEqual((r.returncode, r.stderr), (0, ""))
                self.assertGreater(max(len(line) for line in r.stdout.splitlines()), 200)
                table = r.stdout.split("\n\n")[1].splitlines()
                starts = [m.start() for m in re.finditer(r"\S+", table[0])]
                self.assertEqual(len(starts), 10)
                rows = [line for line in table[1:] if not line.startswith(" ")]
                self.assertEqual(len(rows), len(shown))
                # Under a row, only its own lines: no cell wraps onto a line of its own.
                self.assertEqual([line for line in table[1:] if line.startswith(" ") and
                                  not re.match(r"    \S", line)], [])
                for line in rows:
                    # A cell starts after two spaces; one may hold single ones.
                    self.assertEqual([m.start() for m in re.finditer(r"(?:^|(?<=  ))\S", line)], starts, line)

    def test_says_on_a_terminal_how_the_runs_go_then_erases_it(self):
        with tempfile.TemporaryDirectory() as work:
            probe = fake_probe(work, REPORT, "sleep 1")
            args = ["--build", NATIVE.name, "--heap", "system", probe]
            status, out = on_a_terminal(args, 100, os.environ)
            self.assertEqual(status, 0, out)
            drawn, table = out.split("\r\x1b[Kbuild ")
            self.assertIn("\r0 of 1 rows started are done; linux-x86_64 system has run 0 s\x1b[K", drawn)
            self.assertNotIn("\r", table)
            # Nothing of it into a pipe, or among rows that a terminal takes as they finish.
            self.assertEqual(tool(*args).stderr, "")
            status, out = on_a_terminal(["--json", *args], 100, os.environ)
            self.assertEqual((status, "\r" in out), (0, False), out)


# What heap_sizes prints under musl's heap, which gives each block the
# size asked: a line for each of its requests (heap_sizes(1)), and its growth.
SIZES = "".join(f"request[{r:5d}]    len[{r:5d}]   slot[{r + 15 & ~15:5d}]   ascending\n"
                for r in [*range(1, 257), *(2 ** k + d for k in range(9, 17) for d in (-1, 0, 1))]) + \
    "held[18.43] per one-byte block, by resident pages\n"


def fake_sizes(work, output, then=""):
    """A heap_sizes beside the fake probe that prints the given text, then
    runs the shell commands; each run leaves a file sized.PID in work."""
    path, canned = os.path.join(work, "heap_sizes"), os.path.join(work, "canned_sizes")
    with open(canned, "w") as f:
        f.write(output)
    with open(path, "w") as f:
        f.write(f"#!/bin/sh\ntouch \"{work}/sized.$$\"\ncat '{canned}'\n{then}\n")
    os.chmod(path, 0o755)
    return path


# What heap_sizes beside the probe prints (None: there is none) and does
# after, what the probe does after its report, and the row's held cell and
# what --json keeps of it.
HELD = [
    ("a_figure", SIZES, "", "", "18.43", [18.43, "resident pages"]),
    ("unknown", SIZES.replace("[18.43]", "[unknown]"), "", "", "-", [None, None]),
    ("heap_sizes_fails", SIZES, "exit 3", "", "-", [None, None]),
    ("none_beside_the_probe", None, "", "", "-", [None, None]),
    ("a_row_without_numbers", SIZES, "", "exit 3", "-", [None, None]),
]


class the_held_column(unittest.TestCase):
    def test_shows_heap_sizes_figure_of_the_row_where_it_gave_one(self):
        for name, output, then, probe_then, cell, kept in HELD:
            with self.subTest(name), tempfile.TemporaryDirectory() as work:
                args = ["--build", NATIVE.name, "--heap", "system", fake_probe(work, REPORT, probe_then)]
                if output is not None:
                    fake_sizes(work, output, then)
                table = tool(*args).stdout.split("\n\n")[1].splitlines()
                header, row = table[0].split(), table[1].split()
                self.assertEqual(row[header.index("held")], cell)
                [d] = json.loads(tool("--json", *args).stdout)
                self.assertEqual([d["held"], d["measure"]], kept)

    def test_runs_heap_sizes_as_often_as_the_probe_under_the_same_settings(self):
        with tempfile.TemporaryDirectory() as work:
            probe = fake_probe(work, REPORT, f"env > '{work}/probe.env'")
            fake_sizes(work, SIZES, f"env > '{work}/sizes.env'")
            r = tool("--json", "--runs", "3", "--build", NATIVE.name, "--heap", f"mine={NOSIZEHEAP}", "--set",
                     "mine:HEAP_SETTING=a b", probe)
            [row] = json.loads(r.stdout)
            self.assertEqual((row["outcome"], len(row["runs"]), row["held"]), ("ok", 3, 18.43), r.stderr)
            self.assertEqual(len(glob.glob(os.path.join(work, "sized.*"))), 3)

            def seen(program):
                """What the program's run was given, but for its own folder."""
                with open(os.path.join(work, f"{program}.env")) as f:
                    got = dict(line.split("=", 1) for line in f.read().splitlines())
                return {k: v for k, v in got.items() if k not in ("HOME", "TMPDIR", "PWD")}
            self.assertEqual(seen("sizes"), seen("probe"))
            self.assertEqual((seen("sizes")["HEAP_SETTING"], seen("sizes")["LD_PRELOAD"]), ("a b", NOSIZEHEAP))

    def test_shows_the_spread_of_heap_sizes_runs(self):
        # The growth each run of heap_sizes prints, in turn, and the cell.
        for name, figures, cell, kept in [("runs_that_agree", ["18.43"] * 3, "18.43", [18.43, None]),
                                          ("runs_that_differ", ["18.43", "20.71", "19.02"], "18..21",
                                           [19.02, [18.43, 20.71]])]:
            with self.subTest(name), tempfile.TemporaryDirectory() as work:
                for i, figure in enumerate(figures):
                    with open(os.path.join(work, f"sizes.{i}"), "w") as f:
                        f.write(SIZES.replace("[18.43]", f"[{figure}]"))
                # Each run prints the next figure, by how many ran before it.
                fake_sizes(work, "", f"set -- '{work}'/sized.*; cat '{work}/sizes.'$(($# - 1))")
                args = ["--runs", "3", "--build", NATIVE.name, "--heap", "system", fake_probe(work, REPORT)]
                table = tool(*args).stdout.split("\n\n")[1].splitlines()
                header, row = table[0].split(), table[1].split()
                self.assertEqual(row[header.index("held")], cell)
                for sized in glob.glob(os.path.join(work, "sized.*")):
                    os.remove(sized)
                [d] = json.loads(tool("--json", *args).stdout)
                self.assertEqual([d["held"], d["spread"]], kept)
                for sized in glob.glob(os.path.join(work, "sized.*")):
                    os.remove(sized)
                [d] = json.loads(tool("--sizes", "--json", *args).stdout)
                self.assertEqual([d["held"], d["spread"]], kept)

    def test_saved_by_json_renders_again_with_from(self):
        with tempfile.TemporaryDirectory() as work:
            fake_sizes(work, SIZES)
            r = tool("--json", "--build", NATIVE.name, "--heap", "system", fake_probe(work, REPORT))
            saved = os.path.join(work, "rows.json")
            with open(saved, "w") as f:
                f.write(r.stdout)
            again = tool("--json", "--from", saved)
            self.assertEqual(json.loads(again.stdout), json.loads(r.stdout))
            self.assertEqual(json.loads(again.stdout)[0]["held"], 18.43)
            markdown = tool("--markdown", "--from", saved).stdout.splitlines()
            self.assertEqual(markdown[2].split(" | ")[4:6], ["held", "gap"])
            self.assertEqual(markdown[4].split(" | ")[4], "18.43")


class runs_of_a_row(unittest.TestCase):
    def test_where_a_run_exits_after_its_report_keep_no_numbers(self):
        # Every run prints a whole report; the one named exits 3 after it.
        for name, then, detail in [("the_first", "exit 3", "run 1 of 2: with status 3"),
                                   ("a_later", "if [ -e '{work}/ran' ]; then exit 3; fi; touch '{work}/ran'",
                                    "run 2 of 2: with status 3")]:
            with self.subTest(name), tempfile.TemporaryDirectory() as work:
                r, row = run_fake(work, REPORT, then.format(work=work), "--runs", "2")
                self.assertEqual(r.returncode, 1, r.stderr)
                self.assertEqual((row["outcome"], row["detail"], row["size"], row["addresses"], row["repeats"],
                                  row["runs"]), ("exited", detail, None, None, None, []))



# Settings of the user's that would change a run: the loader's, valgrind's,
# every heap's, and one no heap knows of yet.
USERS_SETTINGS = {"LD_PRELOAD": "/nonexistent/libuser.so", "LD_LIBRARY_PATH": "/nonexistent/lib", "LD_BIND_NOW": "1",
                  "MALLOC_CONF": "junk:true", "JE_MALLOC_CONF": "junk:true",
                  "GLIBC_TUNABLES": "glibc.malloc.tcache_count=0", "MALLOC_ARENA_MAX": "1", "MALLOC_CHECK_": "1", "MALLOC_PERTURB_": "85",
                  "TCMALLOC_SAMPLE_PARAMETER": "1", "HEAPCHECK": "normal", "HEAPPROFILE": "/nonexistent/heap",
                  "CPUPROFILE": "/nonexistent/cpu", "MIMALLOC_SHOW_STATS": "1", "TBB_MALLOC_USE_HUGE_PAGES": "1",
                  "SCUDO_OPTIONS": "QuarantineSizeKb=64", "ASAN_OPTIONS": "redzone=64", "LSAN_OPTIONS": "report=1",
                  "TSAN_OPTIONS": "report_bugs=0", "MSAN_OPTIONS": "poison_in_malloc=0",
                  "HWASAN_OPTIONS": "tag_in_malloc=0", "DMALLOC_OPTIONS": "debug=0x3", "EF_PROTECT_BELOW": "1",
                  "DUMA_ALIGNMENT": "64", "VALGRIND_OPTS": "--alignment=256", "VALGRIND_LIB": "/nonexistent",
                  "QEMU_LD_PREFIX": "/nonexistent", "QEMU_STRACE": "1", "WINEDEBUG": "+heap",
                  "WINEDLLOVERRIDES": "msvcrt=b", "DISPLAY": ":0", "HEAP_PROBE_INVENTED_SETTING": "1"}
SYSTEM_PATH = "/usr/local/bin:/usr/bin:/bin:/usr/local/sbin:/usr/sbin:/sbin"


def users_home(work):
    """A home and a current folder of the user's, each with a .valgrindrc
    that would change valgrind's rows."""
    home = os.path.join(work, "home")
    os.mkdir(home)
    for folder in (home, work):
        with open(os.path.join(folder, ".valgrindrc"), "w") as f:
            f.write("--alignment=256\n")
    return home


class the_users_environment(unittest.TestCase):
    """Only the system's PATH and the user's locale reach a run, with a HOME
    and TMPDIR in the run's own folder, and what the row's heap sets."""

    def test_reaches_no_heap_but_the_locale(self):
        with tempfile.TemporaryDirectory() as work:
            heap = shutil.copy(ENVHEAP, os.path.join(work, "libenvheap.so"))
            home = users_home(work)
            env = dict(USERS_SETTINGS, PATH="/usr/local/bin:/usr/bin:/bin", HOME=home, TMPDIR=work,
                       LANG="C.UTF-8", LC_TIME="C")
            r = tool("--json", "--build", NATIVE.name, "--heap", f"env={heap}", PROBE, env=env, cwd=work)
            self.assertEqual(r.returncode, 0, r.stderr)
            [row] = json.loads(r.stdout)
            self.assertEqual(row["outcome"], "ok", row["detail"])
            with open(heap + ".env", "rb") as f:
                seen = dict(entry.split("=", 1) for entry in f.read().decode().split("\0") if entry)
            self.assertEqual(sorted(seen), ["HOME", "LANG", "LC_TIME", "LD_PRELOAD", "PATH", "TMPDIR"])
            self.assertEqual((seen["PATH"], seen["LANG"], seen["LC_TIME"], seen["LD_PRELOAD"]),
                             (SYSTEM_PATH, "C.UTF-8", "C", heap))
            # The run's own folder, in the tool's, which is in the TMPDIR given.
            self.assertEqual(seen["TMPDIR"], seen["HOME"])
            self.assertRegex(seen["HOME"], rf"^{re.escape(work)}/compare-heaps\.[^/]+/[^/]+$")
            # The tool's folder went with the run, and nothing was written where it ran.
            self.assertEqual(sorted(os.listdir(work)), [".valgrindrc", "home", "libenvheap.so", "libenvheap.so.env"])

    def test_and_a_valgrindrc_change_no_valgrind_row(self):
        if not shutil.which("valgrind"):
            self.skipTest("valgrind is not installed (Debian's valgrind)")
        rows = {}
        with tempfile.TemporaryDirectory() as work:
            home = users_home(work)
            clean = os.path.join(work, "clean")
            os.mkdir(clean)
            for who, env, cwd in (("clean", {"HOME": clean}, clean), ("users", dict(USERS_SETTINGS, HOME=home), work)):
                r = tool("--json", "--build", NATIVE.name, "--heap", "valgrind", "--heap", "massif", PROBE,
                         env=dict(env, PATH="/usr/local/bin:/usr/bin:/bin", LANG="C.UTF-8"), cwd=cwd)
                self.assertEqual(r.returncode, 0, r.stderr)
                rows[who] = [dict(row, seconds=None) for row in json.loads(r.stdout)]  # as long as the machine takes
        self.assertEqual(rows["users"], rows["clean"])
        memcheck = rows["clean"][0]
        self.assertEqual((memcheck["heap"], memcheck["outcome"], memcheck["options"]),
                         ("valgrind", "ok", "launcher: valgrind --tool=memcheck -q --fair-sched=yes --leak-check=no"))
        self.assertNotEqual(memcheck["slot"], 256)

    def test_reaches_no_probe_but_the_rows_own_settings(self):
        # glibc's debugging heap sets a setting of its own, and preloads its library.
        library = binaries.find_library(["libc_malloc_debug.so.0"], NATIVE, binaries.loader_cache())
        if library is None:
            self.skipTest("glibc's libc_malloc_debug.so.0 is not here")
        # The row's heap as given, what reaches its run beyond what every run has, and its options.
        cases = [
            (["system"], {}, None),
            (["glibc-debug"], {"MALLOC_CHECK_": "3", "LD_PRELOAD": library}, "environment: MALLOC_CHECK_=3"),
            # A known heap under a name of one's own, with settings: one's own
            # replaces the heap's of the same name.
            (["tuned=system", "--set", "tuned:GLIBC_TUNABLES=glibc.malloc.tcache_count=0"],
             {"GLIBC_TUNABLES": "glibc.malloc.tcache_count=0"},
             "environment: GLIBC_TUNABLES=glibc.malloc.tcache_count=0"),
            (["checked=glibc-debug", "--set", "checked:MALLOC_CHECK_=0", "--set", "checked:MALLOC_PERTURB_=165"],
             {"MALLOC_CHECK_": "0", "MALLOC_PERTURB_": "165", "LD_PRELOAD": library},
             "environment: MALLOC_CHECK_=0 MALLOC_PERTURB_=165"),
        ]
        for heap, expected, options in cases:
            with self.subTest(heap[0]), tempfile.TemporaryDirectory() as work:
                seen = os.path.join(work, "seen")
                probe = fake_probe(work, REPORT, f"env > '{seen}'")
                env = dict(USERS_SETTINGS, PATH="/usr/local/bin:/usr/bin:/bin", HOME=users_home(work), LANG="C.UTF-8")
                r = tool("--json", "--build", NATIVE.name, "--heap", *heap, probe, env=env)
                [row] = json.loads(r.stdout)
                self.assertEqual((row["outcome"], row["options"]), ("ok", options), r.stderr)
                with open(seen) as f:
                    got = dict(line.split("=", 1) for line in f.read().splitlines())
                # The shell adds its own PWD.
                self.assertEqual(sorted(got), sorted(["HOME", "LANG", "PATH", "PWD", "TMPDIR", *expected]))
                self.assertEqual({k: got[k] for k in expected}, expected)
                self.assertEqual((got["PATH"], got["LANG"]), (SYSTEM_PATH, "C.UTF-8"))

    def test_but_a_library_of_ones_own_takes_the_settings_given_it(self):
        with tempfile.TemporaryDirectory() as work:
            heap = shutil.copy(ENVHEAP, os.path.join(work, "libenvheap.so"))
            env = dict(USERS_SETTINGS, PATH="/usr/local/bin:/usr/bin:/bin", HOME=users_home(work), TMPDIR=work,
                       LANG="C.UTF-8")
            r = tool("--json", "--build", NATIVE.name, "--heap", f"env={heap}", "--set", "env:MALLOC_CONF=prof:true",
                     "--set", "env:HEAP_PROBE_MINE=a b=c", PROBE, env=env, cwd=work)
            self.assertEqual(r.returncode, 0, r.stderr)
            [row] = json.loads(r.stdout)
            self.assertEqual((row["outcome"], row["options"]), ("ok", "environment: MALLOC_CONF=prof:true HEAP_PROBE_MINE=a b=c"))
            with open(heap + ".env", "rb") as f:
                seen = dict(entry.split("=", 1) for entry in f.read().decode().split("\0") if entry)
            self.assertEqual(sorted(seen), ["HEAP_PROBE_MINE", "HOME", "LANG", "LD_PRELOAD", "MALLOC_CONF", "PATH",
                                            "TMPDIR"])
            self.assertEqual((seen["MALLOC_CONF"], seen["HEAP_PROBE_MINE"], seen["LD_PRELOAD"]),
                             ("prof:true", "a b=c", heap))


# Command lines that fail at once, with one line and without a run.
BAD_INPUT = [
    ("time_limit_0", ["--time-limit", "0", "{probe}"], 2, "'0' is not a number of seconds from 0.1 to 86400"),
    ("time_limit_negative", ["--time-limit", "-1", "{probe}"], 2, "is not a number of seconds"),
    ("time_limit_nan", ["--time-limit", "nan", "{probe}"], 2, "is not a number of seconds"),
    ("time_limit_inf", ["--time-limit", "inf", "{probe}"], 2, "is not a number of seconds"),
    ("time_limit_a_nanosecond", ["--time-limit", "1e-9", "{probe}"], 2, "is not a number of seconds"),
    ("time_limit_with_an_underscore", ["--time-limit", "1_0", "{probe}"], 2, "is not a number of seconds"),
    ("time_limit_in_arabic_indic_digits", ["--time-limit", "\u0665", "{probe}"], 2, "is not a number of seconds"),
    ("runs_0", ["--runs", "0", "{probe}"], 2, "is not a count"),
    ("heap_without_library", ["--heap", "x=", "{probe}"], 2, "no library after '='"),
    ("heap_of_a_mistyped_known_heap", ["--heap", "j2=jemaloc", "{probe}"], 2,
     "jemaloc is neither a known heap nor a library (a path, or a soname such as libjemalloc.so.2)"),
    ("library_without_heap", ["--heap", "=/lib/libx.so", "{probe}"], 2, "a heap needs a name"),
    ("system_with_a_library", ["--heap", "system=/lib/libx.so", "{probe}"], 2, "system is a known heap"),
    ("heap_twice", ["--heap", "jemalloc", "--heap", "jemalloc", "{probe}"], 2, "given twice"),
    ("unknown_heap", ["--heap", "nosuch", "{probe}"], 2, "unknown heap nosuch"),
    ("report_of_an_unknown_heap", ["--report", "{work}/canned", "--machine", "m", "--build", "linux-x86_64",
                                   "--heap", "sytem"], 2, "unknown heap sytem (known: system, jemalloc, "),
    ("known_windows_heap_under_a_name", ["--heap", "p=parameter-checking", "{probe}"], 2,
     "parameter-checking runs under Wine, which takes no settings of a row's"),
    ("set_without_a_name", ["--heap", "m=jemalloc", "--set", "m:=1", "{probe}"], 2, "a setting is HEAP:NAME=VALUE"),
    ("set_without_a_value", ["--heap", "m=jemalloc", "--set", "m:A", "{probe}"], 2, "a setting is HEAP:NAME=VALUE"),
    ("set_for_a_known_heap", ["--heap", "jemalloc", "--set", "jemalloc:MALLOC_CONF=prof:true", "{probe}"], 2,
     "jemalloc is a known heap, which runs as it is; give it a name of its own, as --heap NEW=jemalloc"),
    ("set_for_no_heap_given", ["--set", "m:A=1", "{probe}"], 2, "no --heap m=LIBRARY or m=HEAP to set it for"),
    ("set_of_the_tools_own", ["--heap", "m=jemalloc", "--set", "m:LD_PRELOAD=/lib/x.so", "{probe}"], 2,
     "LD_PRELOAD is the tool's own, in every run"),
    ("set_twice", ["--heap", "m=jemalloc", "--set", "m:A=1", "--set", "m:A=2", "{probe}"], 2, "--set m:A is given twice"),
    ("set_with_from", ["--from", "{work}/canned", "--set", "m:A=1"], 2, "takes no PROBE, --runs, --time-limit or --set"),
    ("unknown_build", ["--build", "nosuch", "{probe}"], 2, "invalid choice"),
    ("version_with_a_stray_argument", ["--version", "extra"], 2, "--version takes nothing beside it"),
    ("version_after_an_option", ["--all", "--version"], 2, "--version takes nothing beside it"),
    ("nothing_selected", ["--build", "windows-i686", "--heap", "jemalloc"], 2, "nothing selected"),
    ("chart_extension", ["--chart", "{work}/heaps.txt", "{probe}"], 2, "must end in .svg or .png"),
    ("chart_empty_name", ["--chart", "", "{probe}"], 2, "must end in .svg or .png"),
    ("chart_missing_folder", ["--chart", "{work}/no/heaps.svg", "{probe}"], 1, "no folder"),
    ("chart_onto_a_directory", ["--strips", "{work}/dir.svg", "{probe}"], 1, "is a directory"),
    ("from_missing_file", ["--from", "{work}/none.json"], 1, "No such file"),
    ("from_not_json", ["--from", "{work}/canned"], 1, "not rows saved by --json"),
    ("from_with_a_probe", ["--from", "{work}/canned", "{probe}"], 2, "takes no PROBE"),
    ("from_an_object", ["--from", "{work}/object.json"], 1, "not a list of rows"),
    ("from_a_short_run", ["--from", "{work}/short.json"], 1, "is not eight sizes and addresses"),
    ("from_nested_too_deep", ["--from", "{work}/deep.json"], 1, "nested too deep"),
    ("chart_and_strips_in_one_file", ["--chart", "{work}/a.svg", "--strips", "{work}/a.svg", "{probe}"], 2,
     "name the same file"),
    ("heap_library_missing", ["--heap", "x={work}/none.so", "{probe}"], 1, "none.so: No such file or directory"),
    ("heap_library_a_dangling_link", ["--heap", "x={work}/dangling.so", "{probe}"], 1,
     "dangling.so: No such file or directory"),
    ("at_a_request_heap_sizes_never_asks", ["--sizes", "--at", "1,1000", "{probe}"], 2,
     "heap_sizes asks no request of 1000 bytes: it asks 1 to 256, and each power of two from 512 to 65536 with the "
     "requests beside it, as 1023, 1024 and 1025"),
    ("at_a_request_twice", ["--sizes", "--at", "24,1,24", "{probe}"], 2, "argument --at: 24 is given twice"),
    ("at_an_empty_request", ["--sizes", "--at", "1,,24", "{probe}"], 2,
     "'1,,24' is not a list of requests in bytes, as 1,24,100"),
    ("at_no_bytes", ["--sizes", "--at", "0", "{probe}"], 2, "'0' is not a list of requests in bytes"),
    ("at_past_heap_sizes_requests", ["--sizes", "--at", "65538", "{probe}"], 2,
     "heap_sizes asks no request of 65538 bytes"),
    ("at_without_sizes", ["--at", "24", "{probe}"], 2, "--at shows heap_sizes's blocks of some requests: it takes --sizes"),
    ("probe_a_directory", ["{work}"], 1, "is a directory, not a probe"),
    ("probe_a_windows_program", ["{work}/fake.exe"], 1, "is a Windows program"),
    ("probe_without_interpreter", ["{work}/script"], 1, "its interpreter /nonexistent/sh is missing"),
    ("probe_whose_interpreter_is_a_folder", ["{work}/folder_script"], 1, "its interpreter /bin is missing"),
    ("probe_of_the_other_class", ["{work}/probe32"], 1, "is ELF32 i386; the build is ELF64 x86-64"),
    ("probe_with_a_sanitizers_heap", ["{work}/tsan"], 1, "carries tsan, which defines __tsan_init in it"),
    ("probe_cut_short", ["{work}/cut"], 1, "is cut short: its tables lie past its end"),
]


class bad_input(unittest.TestCase):
    def test_gets_one_line_before_any_run(self):
        for name, args, status, message in BAD_INPUT:
            with self.subTest(name), tempfile.TemporaryDirectory() as work:
                probe = fake_probe(work, REPORT)
                os.mkdir(os.path.join(work, "dir.svg"))
                with open(os.path.join(work, "object.json"), "w") as f:
                    f.write("{}")
                with open(os.path.join(work, "deep.json"), "w") as f:
                    f.write("[" * 100000 + "]" * 100000)
                with open(PROBE, "rb") as f, open(os.path.join(work, "cut"), "wb") as cut:
                    cut.write(f.read(64))
                with open(os.path.join(work, "short.json"), "w") as f:
                    json.dump([dict(report.Row("b", "h").to_json(), runs=[{"size": [1], "addresses": [1]}])], f)
                os.symlink(os.path.join(work, "gone.so"), os.path.join(work, "dangling.so"))
                with open(os.path.join(work, "fake.exe"), "wb") as f:
                    f.write(b"MZ\x90\x00")
                with open(os.path.join(work, "script"), "w") as f:
                    f.write("#!/nonexistent/sh\n")
                with open(os.path.join(work, "folder_script"), "w") as f:
                    f.write("#!/bin\n")
                probe32 = BUILDS["linux-i686"].probe
                if "{work}/probe32" in args:
                    if not os.path.exists(probe32):
                        self.skipTest(f"no {probe32} (cmake --preset linux-i686 && cmake --build --preset linux-i686)")
                    shutil.copy(probe32, os.path.join(work, "probe32"))
                tsan = os.path.join(ROOT, "build", "linux-x86_64-tsan", "heap_probe")
                if "{work}/tsan" in args:
                    if not os.path.exists(tsan):
                        self.skipTest(f"no {tsan} (cmake --preset linux-x86_64-tsan && "
                                      "cmake --build --preset linux-x86_64-tsan)")
                    shutil.copy(tsan, os.path.join(work, "tsan"))
                for path in ("script", "folder_script", "fake.exe", "cut"):
                    os.chmod(os.path.join(work, path), 0o755)
                r = tool(*(a.format(work=work, probe=probe) for a in args), timeout=60)
                self.assertEqual(r.returncode, status, r.stderr)
                self.assertRegex(r.stderr, rf"^compare-heaps: .*{re.escape(message)}.*\n$")
                self.assertFalse(os.path.exists(os.path.join(work, "started")), "a probe ran")

    def test_the_world_around_it_that_fails(self):
        with tempfile.TemporaryDirectory() as modules:
            os.mkdir(os.path.join(modules, "matplotlib"))
            with open(os.path.join(modules, "matplotlib", "__init__.py"), "w") as f:
                f.write("raise ImportError('no matplotlib here')\n")
            cases = [
                ("no_temporary_directory", dict(os.environ, TMPDIR="/nonexistent"), [],
                 1, "no writable temporary directory: /nonexistent: No such file or directory"),
                ("no_matplotlib", dict(os.environ, PYTHONPATH=modules), ["--chart", f"{modules}/x.svg"],
                 1, "the charts need matplotlib"),
            ]
            for name, env, args, status, message in cases:
                with self.subTest(name), tempfile.TemporaryDirectory() as work:
                    probe = fake_probe(work, REPORT)
                    r = tool(*args, "--heap", "system", "--build", NATIVE.name, probe, env=env, timeout=60)
                    self.assertEqual(r.returncode, status, r.stderr)
                    self.assertRegex(r.stderr, rf"^compare-heaps: {re.escape(message)}.*\n$")
                    self.assertFalse(os.path.exists(os.path.join(work, "started")), "a probe ran")
        for name, out, reason in (("standard_output_full", "/dev/full", "No space left on device"),
                                  ("standard_output_closed", None, "Bad file descriptor")):
            with self.subTest(name), tempfile.TemporaryDirectory() as work:
                probe = fake_probe(work, REPORT)
                stdout = open(out, "w") if out else None
                r = subprocess.run([TOOL, "--heap", "system", "--build", NATIVE.name, probe],
                                   stdout=stdout, stderr=subprocess.PIPE, text=True, timeout=60,
                                   preexec_fn=None if out else lambda: os.close(1))
                if stdout:
                    stdout.close()
                self.assertEqual(r.returncode, 1)
                self.assertEqual(r.stderr, f"compare-heaps: cannot write standard output: {reason}\n")
                self.assertFalse(os.path.exists(os.path.join(work, "started")), "a probe ran")


def processes_with(text):
    """The processes whose environment holds the text."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/environ", "rb") as f:
                if text.encode() in f.read():
                    found.append(pid)
        except OSError:
            pass
    return found


class stopped(unittest.TestCase):
    """Ctrl-C (SIGINT to the process group) or SIGTERM: the tool ends every
    process it started and removes its files, within 2 seconds."""

    def stop(self, args, started, signum):
        with tempfile.TemporaryDirectory() as tmp:
            env = dict(os.environ, TMPDIR=tmp)
            p = subprocess.Popen([TOOL, *args], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                 text=True, start_new_session=True)
            deadline = time.monotonic() + 120
            going = started(tmp)
            while not going and time.monotonic() < deadline and p.poll() is None:
                time.sleep(0.05)
                going = started(tmp)
            self.assertTrue(going, "the run did not get going")
            os.killpg(p.pid, signum)
            try:
                out, err = p.communicate(timeout=2)
            except subprocess.TimeoutExpired:
                os.killpg(p.pid, signal.SIGKILL)
                p.communicate()
                self.fail("still running 2 s after the signal")
            self.assertEqual(p.returncode, 128 + signum, err)
            self.assertRegex(err, rf"^compare-heaps: stopped by {signal.Signals(signum).name}; \d+ of \d+ rows finished\n$")
            time.sleep(0.2)
            self.assertEqual(processes_with(f"TMPDIR={tmp}"), [])
            self.assertEqual(os.listdir(tmp), [])
            return out

    def test_runs_that_end_leave_nothing_behind(self):
        with tempfile.TemporaryDirectory() as tmp:
            # valgrind leaves its pipes in TMPDIR when it is killed.
            r = tool("--build", NATIVE.name, "--heap", "system", "--heap", "valgrind", "--time-limit", "0.5",
                     PROBE, env=dict(os.environ, TMPDIR=tmp))
            self.assertIn(r.returncode, (0, 1), r.stderr)
            self.assertEqual(os.listdir(tmp), [])

    def test_a_hanging_probe(self):
        for signum in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(signal.Signals(signum).name), tempfile.TemporaryDirectory() as work:
                probe = fake_probe(work, "", "exec sleep 300")
                out = self.stop(["--json", "--build", NATIVE.name, "--heap", "system", probe],
                                lambda tmp: os.path.exists(os.path.join(work, "started")), signum)
                self.assertEqual([(d["build"], d["heap"], d["outcome"], d["addresses"]) for d in json.loads(out)],
                                 [(NATIVE.name, "system", "stopped", None)])

    def test_a_row_whose_heap_sizes_still_runs_keeps_its_own_numbers_without_a_figure(self):
        with tempfile.TemporaryDirectory() as work:
            probe = fake_probe(work, REPORT, f"touch '{work}/reported'")
            # It hangs once the probe's run has had time to be its row's.
            fake_sizes(work, SIZES, f"while [ ! -e '{work}/reported' ]; do sleep 0.05; done; sleep 0.5; "
                                    f"touch '{work}/hanging'; exec sleep 300")
            out = self.stop(["--json", "--build", NATIVE.name, "--heap", "system", probe],
                            lambda tmp: os.path.exists(os.path.join(work, "hanging")), signal.SIGTERM)
            self.assertEqual([(d["outcome"], d["addresses"], d["held"]) for d in json.loads(out)],
                             [("ok", [c for _, c in printed(REPORT)], None)])

    def test_in_the_wine_phase(self):
        build = BUILDS["windows-i686"]
        if not os.path.exists(build.probe) or not shutil.which("wine"):
            self.skipTest("needs the windows-i686 build and Wine")

        def wine_running(tmp):
            # The run's own Wine, given the run's folder: not the look at
            # Wine's version before it, which comes and goes at once.
            for pid in processes_with(f"TMPDIR={tmp}/compare-heaps."):
                try:
                    with open(f"/proc/{pid}/cmdline", "rb") as f:
                        if b"wine" in f.read():
                            return True
                except OSError:
                    pass
            return False
        self.stop(["--build", build.name], wine_running, signal.SIGINT)


if __name__ == "__main__":
    PROBE, KILLHEAP, NOSIZEHEAP, ENVHEAP = (os.path.realpath(a) for a in sys.argv[1:5])
    leftovers.main(argv=sys.argv[:1] + sys.argv[5:], verbosity=2)
