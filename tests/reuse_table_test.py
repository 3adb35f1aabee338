"""compare-heaps --reuse on every row of every build that is built, against
a direct run of the row's heap_reuse under the same launchers and heap:
each row's measures must be those the direct run prints, but where the
heap draws its blocks at random, and but the threads' distance, which the
address space's layout moves from run to run.

usage: reuse_table_test.py [unittest arguments]"""

import concurrent.futures
import json
import os
import re
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.realpath(os.path.join(os.path.dirname(__file__), ".."))
sys.path.insert(0, os.path.join(ROOT, "tools"))
from compare_heaps import registry, runs  # noqa: E402
from sizes_sample_test import end_wine, wine_env  # noqa: E402
import leftovers  # noqa: E402

TOOL = os.path.join(ROOT, "tools", "compare-heaps")
BUILDS, HEAPS = registry.BUILDS, registry.HEAPS
# Heaps whose every run gives other figures: they draw their blocks, or
# the freed one to give back, at random.
AT_RANDOM = {"scudo": "it gives a freed block back from a cache it shuffles",
             "scudo-classic": "its quarantine lets a block out at random"}
# Its setting is kept in Wine's registry under the probe's own name.
NOT_DIRECT = {"parameter-checking": "its GlobalFlag is set for heap_probe.exe and its copies alone"}


def direct_command(row):
    """heap_reuse's command for the row, as compare-heaps runs it: beside
    the row's probe, under the same launchers."""
    build, heap = BUILDS[row["build"]], HEAPS[row["heap"]]
    probe = heap.probe(row["build"]) if heap.probes else build.probe
    folder, name = os.path.split(probe)
    program = os.path.join(folder, name.replace("heap_probe", "heap_reuse", 1))
    return [*build.launcher, *dict(heap.launcher_options).get(row["build"], ()), *heap.launcher, program]


def env_of(row, folder):
    """The environment compare-heaps gives a run of the row in the folder:
    a debugging heap places its blocks after what the process took for its
    environment, so that tcmalloc's moves a merge's blocks by 112 bytes
    under another one."""
    build, heap = BUILDS[row["build"]], HEAPS[row["heap"]]
    env = runs.run_env(folder, heap.env)
    if heap.libraries and not build.windows:
        env["LD_PRELOAD"] = row["library"]
    if build.windows:
        env.update(wine_env())
    return env


def direct(row):
    with tempfile.TemporaryDirectory() as cwd:
        done = subprocess.run(direct_command(row), cwd=cwd, env=env_of(row, cwd), capture_output=True, text=True,
                              timeout=600, stdin=subprocess.DEVNULL)
    return done.returncode, done.stdout.replace("\r\n", "\n").splitlines(), done.stderr.strip()


def lines_of(saved):
    """The row's lines as heap_reuse(1) gives them, from what was saved,
    written here apart from the tool's own printing."""
    lines = [f"again[{size:5d}]   {'yes' if back else 'no'}" for size, back in zip((1, 24, 100, 1000, 5000),
                                                                                 saved["again"])]
    lines.append("pairs[   32]   " + ("more than 1000000" if saved["pairs"] is None else str(saved["pairs"])))
    lines.append(f"order[   32]   {saved['order']}   back[{saved['back']}]   fresh[{saved['fresh']}]   " +
                 " ".join(f"{s}[{n}]" for s, n in zip(("lifo", "fifo", "ascending", "descending", "given"),
                                                      saved["steps"])))
    lines += [f"merge[{size:5d}]   {how}   gap[{gap}]" for size, (how, gap) in zip((64, 4000), saved["merges"])]
    lines.append("threads   none" if saved["threads"] is None else f"threads   {saved['threads']}")
    return lines


def without_distance(lines):
    return [re.sub(r"^(threads   \w+)   gap\[-?[0-9]+\]$", r"\1", line) for line in lines]


class every_row(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        with tempfile.TemporaryDirectory() as cwd:
            cls.result = subprocess.run([TOOL, "--reuse", "--json"], capture_output=True, text=True, cwd=cwd,
                                        stdin=subprocess.DEVNULL, timeout=1800)
        cls.rows = [d for d in json.loads(cls.result.stdout or "[]") if d["outcome"] == "ok"]

    @classmethod
    def tearDownClass(cls):
        end_wine()

    def test_every_row_is_what_a_direct_run_prints(self):
        self.assertEqual(self.result.returncode, 0, self.result.stderr)
        self.assertTrue(self.rows, "no row of heap_reuse ran")
        chosen = [r for r in self.rows if r["heap"] not in NOT_DIRECT]
        with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, (os.cpu_count() or 2) // 2)) as pool:
            runs = dict(zip(map(id, chosen), pool.map(direct, chosen)))
        for row in chosen:
            with self.subTest(build=row["build"], heap=row["heap"]):
                status, lines, err = runs[id(row)]
                self.assertEqual(status, 0, err)
                saved, printed = lines_of(row["reuse"]), without_distance(lines)
                if row["heap"] in AT_RANDOM:
                    # Of such a heap, whether the build has threads: where
                    # two threads' blocks land is drawn at random too.
                    saved, printed = ([line == "threads   none" for line in lines[-1:]]
                                      for lines in (saved, printed))
                self.assertEqual(saved, printed)


if __name__ == "__main__":
    leftovers.main()
