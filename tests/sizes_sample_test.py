"""compare-heaps --sizes against a second measurement: on every row of
every build that is built, tests/slot_sample, a program of the tests' own,
takes more blocks of each request than heap_sizes does, and each slot the
row gives must be one that sample bears out, by a reading of its gaps
written here apart from heap_sizes's rule.

usage: sizes_sample_test.py [unittest arguments]"""

import concurrent.futures
import json
import math
import os
import re
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.realpath(os.path.join(os.path.dirname(__file__), ".."))
sys.path.insert(0, os.path.join(ROOT, "tools"))
from compare_heaps import registry, wine  # noqa: E402

TOOL = os.path.join(ROOT, "tools", "compare-heaps")
BUILDS, HEAPS = registry.BUILDS, registry.HEAPS
# Its setting is kept in Wine's registry under the probe's own name, which
# the sample does not have.
NOT_SAMPLED = {"parameter-checking": "its GlobalFlag is set for heap_probe.exe and heap_sizes.exe alone"}


def sampled(text):
    """{request: (size, [gap, ...])} of the sample's lines, by the test's own
    pattern."""
    return {int(r): (int(size), [int(g) for g in gaps.split()])
            for r, size, gaps in re.findall(r"(?m)^([0-9]+) (-?[0-9]+):((?: -?[0-9]+)*)\r?$", text)}


def slot_of(text):
    """heap_sizes's slot as the row's line printed it: (least, greatest)."""
    low, _, high = text.partition("..")
    return float(low), float(high or low)


def means(gaps):
    """The mean gap of each stretch of gaps of one sign, four long at least
    (two of a large request's five): a block's room is what blocks in a row
    take, not one gap."""
    shortest = min(4, max(2, len(gaps) // 2))
    sums = [0]
    for g in gaps:
        sums.append(sums[-1] + g)
    for a in range(len(gaps)):
        for b in range(a + shortest, len(gaps) + 1):
            part = gaps[a:b]
            if all(g > 0 for g in part) or all(g < 0 for g in part):
                yield abs(sums[b] - sums[a]) / (b - a)


def divisors(gaps):
    """The greatest common divisor of each stretch of half the gaps or more:
    blocks spread about in one region share its grid, which a stretch into
    another need not keep."""
    for a in range(len(gaps)):
        for b in range(a + max(2, (len(gaps) + 1) // 2), len(gaps) + 1):
            yield math.gcd(*(abs(g) for g in gaps[a:b]))


def borne_out(low, high, request, gaps):
    """Whether the sample bears out a slot from low to high (the same where
    it is one figure), to the hundredth heap_sizes prints: a stretch of
    blocks in a row that takes it each; or, for blocks spread about, a good
    part of the sample's gaps all multiples of it (of low or high, for a
    slot that varies); for blocks spread about in pages of their own, whose
    divisor is less than a block, a gap as great as the block. Blocks that
    went one way by chance, as a few of a heap that spreads them may, show
    the slot as their divisor. A heap that places its blocks by what it
    holds gives other figures at other times: a slot that varies is borne
    out by a figure within twice its range."""
    near = (low - 0.006, high + 0.006) if low == high else (low / 2, high * 2)
    if any(near[0] <= m <= near[1] for m in means(gaps)):
        return True
    found = set(divisors(gaps))
    one_way = all(g > 0 for g in gaps) or all(g < 0 for g in gaps)
    if any(near[0] <= d <= near[1] or not one_way and (d % low == 0 or d % high == 0)
           for d in found if d >= request and low == int(low) and high == int(high)):
        return True
    return not one_way and min(found) < request and high >= request and any(abs(g) == high for g in gaps)


def sample_command(row):
    """The sample's command for the row, as compare-heaps runs heap_sizes:
    beside the row's probe, under the same launchers."""
    build, heap = BUILDS[row["build"]], HEAPS[row["heap"]]
    probe = heap.probe(row["build"]) if heap.probes else build.probe
    folder, name = os.path.split(probe)
    sample = os.path.join(folder, name.replace("heap_probe", "slot_sample", 1))
    return sample, [*build.launcher, *dict(heap.launcher_options).get(row["build"], ()), *heap.launcher, sample]


# The Windows rows' samples run under one Wine server of the test's own,
# whose socket lies under this folder's TMPDIR, in the prefix compare-heaps
# made; the test ends the server with them.
WINE_TMP = tempfile.TemporaryDirectory()


def wine_env():
    return {"WINEPREFIX": wine.prefix_path(), "WINEDEBUG": "-all", "TMPDIR": WINE_TMP.name, "HOME": WINE_TMP.name}


def run_env(row):
    """What a user's run sees of the environment, with the row's heap."""
    build, heap = BUILDS[row["build"]], HEAPS[row["heap"]]
    env = {"PATH": "/usr/local/bin:/usr/bin:/bin", "HOME": os.environ.get("HOME", "/"), "LANG": "C.UTF-8",
           **dict(heap.env)}
    if heap.libraries and not build.windows:
        env["LD_PRELOAD"] = row["library"]
    if build.windows:
        env.update(wine_env())
    return env


def sample_of(row):
    command = sample_command(row)[1]
    with tempfile.TemporaryDirectory() as cwd:
        done = subprocess.run(command, cwd=cwd, env=run_env(row), capture_output=True, text=True, timeout=600,
                              stdin=subprocess.DEVNULL)
    return done.returncode, sampled(done.stdout), done.stderr.strip()


def end_wine():
    """Ends the test's Wine server, if a sample started one, and its folder."""
    if os.listdir(WINE_TMP.name):
        subprocess.run(["wineserver", "-k"], env=dict(wine_env(), PATH="/usr/local/bin:/usr/bin:/bin"),
                       capture_output=True, timeout=60)
    WINE_TMP.cleanup()


# What each row gave, from heap_sizes's lines as --sizes --json keeps them:
# each request's slot, and whether the heap had no room for its second
# batch, which the line says.
def slots(row):
    return {s[0]: (s[2], s[4:] == ["once"]) for s in row["sizes"]}


def not_borne_out(row, gaps):
    """The requests whose slot, on a line that does not say it is of one
    batch alone, the sample does not bear out, with the slot."""
    return [(request, slot) for request, (slot, once) in slots(row).items()
            if not once and not borne_out(*as_figure(slot), request, gaps[request][1])]


def as_figure(slot):
    return (float(slot[0]), float(slot[1])) if isinstance(slot, list) else (float(slot), float(slot))


class every_row(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        with tempfile.TemporaryDirectory() as cwd:
            cls.result = subprocess.run([TOOL, "--sizes", "--json"], capture_output=True, text=True, cwd=cwd,
                                        stdin=subprocess.DEVNULL, timeout=1800)
        cls.rows = [d for d in json.loads(cls.result.stdout or "[]") if d["outcome"] == "ok"]

    @classmethod
    def tearDownClass(cls):
        end_wine()

    def test_every_slot_is_borne_out_by_a_sample_of_more_blocks(self):
        self.assertEqual(self.result.returncode, 0, self.result.stderr)
        self.assertTrue(self.rows, "no row of heap_sizes ran")
        chosen = [r for r in self.rows if r["heap"] not in NOT_SAMPLED]
        with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, (os.cpu_count() or 2) // 2)) as pool:
            samples = dict(zip(map(id, chosen), pool.map(sample_of, chosen)))
        for row in chosen:
            with self.subTest(build=row["build"], heap=row["heap"]):
                status, gaps, err = samples[id(row)]
                self.assertEqual(status, 0, err)
                self.assertEqual(sorted(gaps), sorted(slots(row)), "the sample's requests are not heap_sizes's")
                wrong = not_borne_out(row, gaps)
                if wrong:
                    # A heap that spreads its blocks at random spreads the
                    # sample's too, and a few large ones may share more than
                    # the slot: a second sample has its say.
                    status, again, err = sample_of(row)
                    self.assertEqual(status, 0, err)
                    wrong = [w for w in wrong if w in not_borne_out(row, again)]
                self.assertEqual(wrong, [], "slots that a sample of more blocks does not bear out")


class the_reading(unittest.TestCase):
    """The test's own reading of a sample, over gaps written out."""

    def test_bears_out_what_the_heap_gives_and_no_other_figure(self):
        nano = [16, 24] * 19 + [16]  # 20-byte chunks aligned to 8, 39 gaps
        emmalloc = [16, 16, 24] * 13
        jump = [48] * 20 + [80] + [48] * 18  # a span's end skipped
        scudo = [192 * k for k in (3, -7, 2, 5, -1, 4, -11, 6, 1, -2)]
        pages = [-8192, 12288, -20480, 8192]  # pages apart, their divisor 4096 less than the block
        for name, low, high, request, gaps, want in [
                ("turns_of_two_gaps_take_their_mean", 20, 20, 9, nano, True),
                ("turns_of_two_gaps_are_not_the_greater", 24, 24, 9, nano, False),
                ("a_cycle_of_three_to_the_hundredth", 18.67, 18.67, 1, emmalloc, True),
                ("a_cycle_of_three_not_its_commonest_gap", 16, 16, 1, emmalloc, False),
                ("a_range_holding_the_cycle", 16, 18.67, 1, emmalloc, True),
                ("a_step_past_one_jump", 48, 48, 40, jump, True),
                ("spread_about_on_the_class", 192, 192, 165, scudo, True),
                ("spread_about_not_a_multiple_of_the_class", 768, 768, 165, scudo, False),
                ("spread_about_over_two_regions", 256, 256, 200, [256 * k for k in (3, -5, 2, 7, -4)] + [100] +
                 [256 * k for k in (-3, 6, 1, -2, 5)], True),
                ("pages_apart_the_nearest_page", 8192, 8192, 5000, pages, True),
                ("spread_about_on_a_grid_its_few_gaps_are_multiples_of", 5120, 5120, 4095,
                 [10240, -20480, 30720, -10240, 20480], True),
                ("spread_about_that_went_one_way_by_chance", 2560, 2560, 2049, [2560, 5120, 17920, 7680, 2560], True),
                ("a_slot_that_varies_by_what_the_heap_holds", 1168, 1344, 1025, [1152] * 5, True),
                ("a_slot_that_varies_far_from_the_sample", 16, 24, 9, [96] * 39, False)]:
            with self.subTest(name):
                self.assertEqual(borne_out(low, high, request, gaps), want)


if __name__ == "__main__":
    unittest.main(argv=sys.argv, verbosity=2)
