"""tools/compare-heaps against direct runs of the probe under the same heaps,
with heaps that kill the probe or that the loader refuses, and with fake
probes whose canned reports show how the tool reads what a probe prints.

usage: compare_heaps_test.py PROBE KILLHEAP [unittest arguments]"""

import json
import os
import re
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.realpath(os.path.join(os.path.dirname(__file__), ".."))
TOOL = os.path.join(ROOT, "tools", "compare-heaps")
PROBE = KILLHEAP = None

# Where each build's probe is, and how to start it.
BUILDS = {
    "linux-x86_64": None,  # PROBE
    "linux-i686": "build/linux-m32/heap_probe",
    "windows-i686": "build/mingw-i686/heap_probe.exe",
    "windows-x86_64": "build/mingw-x86_64/heap_probe.exe",
}
# The shared libraries each heap other than the system's goes by.
SONAMES = {
    "jemalloc": ["libjemalloc.so.2"],
    "tcmalloc-minimal": ["libtcmalloc_minimal.so.4"],
    "tcmalloc": ["libtcmalloc.so.4"],
    "tcmalloc-debug": ["libtcmalloc_debug.so.4"],
    "mimalloc": ["libmimalloc.so.2"],
    "tbbmalloc": ["libtbbmalloc_proxy.so.2"],
    "efence": ["libefence.so.0"],
    "duma": ["libduma.so.0", "libduma.so.0.0.0"],
}
LIBRARY_DIRS = {
    "linux-x86_64": ["/lib/x86_64-linux-gnu", "/usr/lib/x86_64-linux-gnu", "/lib", "/usr/lib", "/lib64"],
    "linux-i686": ["/lib/i386-linux-gnu", "/usr/lib/i386-linux-gnu", "/lib", "/usr/lib", "/lib32"],
}


def tool(*args, env=None):
    return subprocess.run([TOOL, *args], capture_output=True, text=True, env=env, timeout=900)


def probe_of(build):
    return PROBE if build == "linux-x86_64" else os.path.join(ROOT, BUILDS[build])


def direct_run(command, env):
    """(sizes, addresses) read from the probe's own report, here by splitting
    each line at its brackets."""
    with tempfile.TemporaryDirectory() as cwd:
        out = subprocess.run(command, cwd=cwd, env=env, capture_output=True, text=True,
                             timeout=300).stdout
    lines = out.replace("\r\n", "\n").splitlines()
    assert lines[0] == "--------" and len(lines) == 9, out
    fields = [re.split(r"[][]", line) for line in lines[1:]]
    return [int(f[3]) for f in fields], [int(f[5]) for f in fields]


def elf_class(path):
    """32 or 64, from readelf."""
    out = subprocess.run(["readelf", "-h", path], capture_output=True, text=True).stdout
    return 64 if "ELF64" in out else 32 if "ELF32" in out else None


class every_heap(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.TemporaryDirectory()
        cls.chart = os.path.join(cls.work.name, "heaps.svg")
        cls.result = tool("--json", "--chart", cls.chart, PROBE)
        cls.rows = json.loads(cls.result.stdout)
        # One Wine prefix for the direct runs of both Windows builds.
        cls.wine = dict(os.environ, WINEPREFIX=os.path.join(cls.work.name, "wine"), WINEDEBUG="-all")

    @classmethod
    def tearDownClass(cls):
        if os.path.isdir(cls.wine["WINEPREFIX"]):
            subprocess.run(["wineserver", "-k"], env=cls.wine)
        cls.work.cleanup()

    def test_exits_0_with_a_row_for_every_heap_of_each_linux_build(self):
        self.assertEqual(self.result.returncode, 0, self.result.stderr)
        names = ["system", *SONAMES.keys()]
        names.insert(names.index("efence"), "scudo")
        for build in ("linux-x86_64", "linux-i686"):
            heaps = [r["heap"] for r in self.rows if r["build"] == build]
            if heaps != ["system"] or os.path.exists(probe_of(build)):
                self.assertEqual(heaps, names, build)

    def test_ok_rows_agree_with_direct_runs(self):
        ok = [r for r in self.rows if r["outcome"] == "ok"]
        self.assertTrue(any(r["heap"] == "system" and r["build"] == "linux-x86_64" for r in ok))
        for row in ok:
            with self.subTest(build=row["build"], heap=row["heap"]):
                if row["build"].startswith("windows"):
                    if not os.path.isdir(self.wine["WINEPREFIX"]):
                        subprocess.run(["wineboot", "-i"], env=self.wine, capture_output=True, timeout=300)
                    command, env = ["wine", probe_of(row["build"])], self.wine
                else:
                    env = dict(os.environ)
                    if row["heap"] != "system":
                        env["LD_PRELOAD"] = row["library"]
                    command = [probe_of(row["build"])]
                sizes, addresses = direct_run(command, env)
                gaps = [b - a for a, b in zip(addresses, addresses[1:])]
                self.assertEqual(row["size"], sizes)
                self.assertEqual(row["gaps"], [b - a for a, b in zip(row["addresses"], row["addresses"][1:])])
                if row["placement"] == "scattered":
                    self.assertGreater(len(set(gaps)), 2, "a scattering heap placed blocks evenly")
                else:
                    self.assertEqual(row["gaps"], gaps)
                    self.assertEqual(row["placement"], "ascending" if gaps[0] > 0 else "descending")

    def test_not_installed_only_where_no_library_of_the_builds_class_is(self):
        for row in self.rows:
            if row["outcome"] != "not installed" or row["heap"] == "scudo":
                continue
            with self.subTest(build=row["build"], heap=row["heap"]):
                wanted = 64 if row["build"] == "linux-x86_64" else 32
                for d in LIBRARY_DIRS[row["build"]]:
                    for soname in SONAMES[row["heap"]]:
                        path = os.path.join(d, soname)
                        if os.path.exists(path):
                            self.assertNotEqual(elf_class(path), wanted, path)

    def test_chart_has_one_strip_per_row_that_ran(self):
        with open(self.chart) as f:
            svg = f.read()
        strips = sorted(re.findall(r'id="strip-([^"]+)"', svg))
        want = sorted(f"{r['build']}-{r['heap']}" for r in self.rows if r["addresses"])
        self.assertEqual(strips, want)


class unruly_heaps(unittest.TestCase):
    def test_a_heap_that_kills_the_probe_and_one_the_loader_refuses_are_rows(self):
        with tempfile.TemporaryDirectory() as work:
            not_a_library = os.path.join(work, "libnot.so")
            with open(not_a_library, "w") as f:
                f.write("not a library\n")
            chart = os.path.join(work, "heaps.png")
            r = tool("--json", "--chart", chart, "--build", "linux-x86_64", "--heap", "system",
                     "--heap", f"killer={KILLHEAP}", "--heap", f"refused={not_a_library}",
                     "--heap", "jemalloc", PROBE)
            self.assertEqual(r.returncode, 0, r.stderr)
            rows = {row["heap"]: row for row in json.loads(r.stdout)}
            self.assertEqual(list(rows), ["system", "killer", "refused", "jemalloc"])
            self.assertEqual(rows["killer"]["outcome"],
                             "killed by SIGSEGV before its report: killheap: out of blocks")
            self.assertIsNone(rows["killer"]["size"])
            self.assertRegex(rows["refused"]["outcome"], r"^refused by the loader: .*libnot\.so.*cannot be preloaded")
            self.assertEqual(rows["system"]["outcome"], "ok")
            self.assertIn(rows["jemalloc"]["outcome"], ("ok", "not installed"))
            with open(chart, "rb") as f:
                self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n")

    def test_a_missing_probe_fails_the_tool(self):
        r = tool("/nowhere/heap_probe")
        self.assertEqual(r.returncode, 1)
        self.assertRegex(r.stderr, r"^compare-heaps: no probe at /nowhere/heap_probe")


def report(addresses, eol="\n"):
    lines = ["--------"] + [f"used[{0:5d}]    len[{8:5d}]   c[{a:8d}]" for a in addresses]
    return eol.join(lines) + eol


# What a fake probe prints, the shell commands it runs after, and what the
# tool makes of its run.
FAKES = [
    ("negative_addresses", report(range(-2**31, -2**31 + 128, 16)), "",
     "ok", list(range(-2**31, -2**31 + 128, 16)), "ascending"),
    ("crlf_line_ends", report(range(4096, 4096 + 64, 8), "\r\n"), "",
     "ok", list(range(4096, 4096 + 64, 8)), "ascending"),
    ("descending_with_one_jump", report([800, 792, 784, 776, 8, 0, -8, -16]), "",
     "ok", [800, 792, 784, 776, 8, 0, -8, -16], "descending"),
    ("uneven_steps_one_way", report([0, 16, 48, 64, 144, 160, 1024, 1040]), "",
     "ok", [0, 16, 48, 64, 144, 160, 1024, 1040], "scattered"),
    ("too_many_lines", report(range(0, 72, 8)), "",
     "malformed report: 9 report lines, not 8", None, None),
    ("a_torn_line", "--------\nused[    0]    len[    8]   c[12", "",
     "malformed report: 1 report lines, not 8", None, None),
    ("crash", "--------\n", "echo 'fake: giving up' >&2; kill -SEGV $$",
     "killed by SIGSEGV before its report: fake: giving up", None, None),
    ("crash_after_the_report", report(range(0, 64, 8)), "kill -ABRT $$",
     "killed by SIGABRT after its report", list(range(0, 64, 8)), "ascending"),
    ("failure", "", "echo 'fake: no' >&2; exit 3", "exited with status 3: fake: no", None, None),
    ("hang", "", "exec sleep 30", "timed out after 1 s", None, None),
]


class canned_reports(unittest.TestCase):
    def test_each_is_read_as_it_is(self):
        with tempfile.TemporaryDirectory() as work:
            fake, canned = os.path.join(work, "heap_probe"), os.path.join(work, "canned")
            for name, output, then, outcome, addresses, placement in FAKES:
                with self.subTest(name):
                    with open(canned, "w", newline="") as f:
                        f.write(output)
                    with open(fake, "w") as f:
                        f.write(f"#!/bin/sh\ncat '{canned}'\n{then}\n")
                    os.chmod(fake, 0o755)
                    r = tool("--json", "--build", "linux-x86_64", "--heap", "system", "--time-limit", "1", fake)
                    # A probe that fails under the system heap fails the tool.
                    self.assertEqual(r.returncode, 0 if outcome == "ok" else 1, r.stderr)
                    [row] = json.loads(r.stdout)
                    self.assertEqual(row["outcome"], outcome)
                    self.assertEqual(row["addresses"], addresses)
                    self.assertEqual(row["placement"], placement)
                    if addresses:
                        self.assertEqual(row["size"], [8] * 8)
                        self.assertEqual(row["gaps"], [b - a for a, b in zip(addresses, addresses[1:])])


if __name__ == "__main__":
    PROBE, KILLHEAP = (os.path.realpath(a) for a in sys.argv[1:3])
    unittest.main(argv=sys.argv[:1] + sys.argv[3:], verbosity=2)
