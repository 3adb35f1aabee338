"""compare-heaps --matrix: which cells are drawn and what each says, how
many heaps it takes, and that the picture fits one screen for the registry
of today and for one grown past it. What needs matplotlib to draw is
skipped without it.

usage: matrix_test.py [unittest arguments]"""

import os
import re
import struct
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.realpath(os.path.join(os.path.dirname(__file__), ".."))
sys.path.insert(0, os.path.join(ROOT, "tools"))
from compare_heaps import charts, registry  # noqa: E402
from compare_heaps.report import Machine, Outcome, Result, Row  # noqa: E402

TOOL = os.path.join(ROOT, "tools", "compare-heaps")


def row(build, heap, outcome=Outcome.OK, size=None, slot=None, sizes=None, addresses=None, machine=Machine()):
    """A row whose eight blocks sit slot bytes apart, or at the addresses given, each of the given size."""
    runs = ()
    if slot or addresses:
        runs = ({"size": sizes if sizes or size is None else [size] * 8,
                 "addresses": addresses or [65536 + slot * i for i in range(8)]},)
    return Row(build, heap, result=Result(outcome, None, runs), machine=machine)


def needs_matplotlib(case):
    if PLT is None:
        case.skipTest(SKIPPED)


def cell_ids(path):
    with open(path) as f:
        return sorted(re.findall(r'id="cell-([^"]+)"', f.read()))


def png_size(path):
    with open(path, "rb") as f:
        return struct.unpack(">II", f.read(24)[16:24])


class cells(unittest.TestCase):
    def test_each_says_its_size_and_slot_or_its_outcome(self):
        for case, shown, text in [
            ("ok", row("linux-x86_64", "system", size=24, slot=32), "24/32"),
            ("no size", row("linux-x86_64", "dmalloc", Outcome.NO_SIZE, slot=16), "-/16"),
            ("sizes that vary", row("linux-x86_64", "scudo", size=None, slot=32, sizes=[1, 1, 1, 1, 1, 1, 1, 17]),
             "1-17/32"),
            ("killed after its report", row("linux-x86_64", "asan", Outcome.KILLED_AFTER, size=1, slot=32),
             "1/32*"),
            ("not installed", row("linux-aarch64", "dmalloc", Outcome.NOT_INSTALLED), "NI"),
            ("timed out", row("linux-x86_64", "valgrind", Outcome.TIMED_OUT), "TO"),
            ("out of memory", row("linux-x86_64", "jemalloc", Outcome.OUT_OF_MEMORY), "OOM"),
            ("wrong architecture", row("linux-i686", "lsan", Outcome.WRONG_ARCHITECTURE), "WA"),
            ("wrong probe", row("linux-x86_64", "tsan", Outcome.WRONG_PROBE), "WP"),
        ]:
            with self.subTest(case):
                self.assertEqual(charts.cell_text([shown])[0], text)

    def test_never_say_or_shade_less_than_a_block_takes(self):
        for case, shown, text, shade in [
            ("even steps", row("linux-x86_64", "system", size=24, slot=32), "24/32", 32),
            # Slot 8, the gaps' divisor; each block takes 16 or 8 bytes, 88 over the seven.
            ("16 and 8 bytes by turns", row("baremetal-nano-cortex-m3", "system", sizes=[8, 4] * 4, addresses=[
                538072520, 538072536, 538072544, 538072560, 538072568, 538072584, 538072592, 538072608]),
             "4-8/8-16", 88 / 7),
            # Slot 4, as the jump is no multiple of 48; each block takes 48.
            ("even steps and an odd jump", row("linux-x86_64", "mine", size=24, addresses=[
                1000, 1048, 1096, 1144, 1192, 1240, 1288, 5388]), "24/48", 48),
            ("scattered", row("linux-x86_64", "scudo", size=1, addresses=[
                65536, 65760, 65664, 64992, 66016, 66112, 64928, 67104]), "1/32", 32),
        ]:
            with self.subTest(case):
                self.assertEqual(charts.cell_text([shown]), (text, shade))

    def test_a_word_size_column_lists_each_value_most_common_first(self):
        rows = [row("a", "system", size=24, slot=32), row("b", "system", size=1, slot=16),
                row("c", "system", size=24, slot=32), row("d", "system", Outcome.NOT_BUILT)]
        self.assertEqual(charts.cell_text(rows), ("24/32 ×2   1/16", 32))

    def test_only_combinations_that_can_exist_are_drawn(self):
        needs_matplotlib(self)
        rows = [row("linux-x86_64", "system", size=24, slot=32),
                row("linux-x86_64", "jemalloc", Outcome.NOT_INSTALLED),
                row("linux-musl-x86_64", "system", size=1, slot=16),
                row("linux-musl-x86_64", "jemalloc", Outcome.STATIC),
                row("linux-riscv64", "jemalloc", Outcome.NO_PACKAGE),
                # A probe that is not built stands for every heap the build would run.
                Row("linux-i686", None, result=Result(Outcome.NOT_BUILT, "no build/linux-i686/heap_probe")),
                row("windows-i686", "system", size=1, slot=24),
                row("windows-i686", "parameter-checking", size=1, slot=32)]
        with tempfile.TemporaryDirectory() as work:
            path = os.path.join(work, "m.svg")
            charts.draw_matrix(PLT, rows, path, "svg")
            self.assertEqual(cell_ids(path), [
                "linux-i686-jemalloc", "linux-i686-system", "linux-musl-x86_64-system", "linux-x86_64-jemalloc",
                "linux-x86_64-system", "windows-i686-parameter-checking", "windows-i686-system"])


class heaps(unittest.TestCase):
    def rows(self, count):
        return [row(build, f"heap{i}", size=24, slot=32) for i in range(count)
                for build in ("linux-x86_64", "linux-i686")]

    def test_up_to_300_are_drawn(self):
        heaps, cells = charts.matrix_cells(self.rows(300))
        self.assertEqual((len(heaps), len(cells)), (300, 600))

    def test_past_300_are_refused_in_one_line(self):
        with self.assertRaises(charts.ChartFailure) as refused:
            charts.matrix_cells(self.rows(301))
        self.assertEqual(str(refused.exception), "--matrix: 301 heaps are too many for one matrix (at most 300); "
                                                 "choose some with --heap")


class machines(unittest.TestCase):
    def test_group_the_columns_and_name_each_but_the_first(self):
        here, there = Machine("here"), Machine("A colleague's workstation with a long name")
        few = [row(b, "system", size=8, slot=16, machine=m) for m, b in [
            (here, "linux-i686"), (here, "linux-x86_64"), (there, "windows-i686"), (there, "linux-x86_64")]]
        self.assertEqual([c[:3] for c in charts.columns_of(few)], [
            ("linux-x86_64", ("here", "64-bit"), "here/linux-x86_64"),
            ("linux-i686", ("here", "32-bit"), "here/linux-i686"),
            ("linux-x86_64\nA colleague's workstation w…", (there.name, "64-bit"), f"{there.name}/linux-x86_64"),
            ("windows-i686\nA colleague's workstation w…", (there.name, "32-bit"), f"{there.name}/windows-i686")])
        # Past 22 columns in all, each machine's word sizes are a column each.
        many = [row(b, "system", size=8, slot=16, machine=m) for m, builds in [
            (here, registry.BUILDS), (there, ["windows-i686", "linux-x86_64", "linux-i686", "linux-armhf",
                                              "windows-x86_64"])] for b in builds]
        self.assertEqual([c[:3] for c in charts.columns_of(many)], [
            ("64-bit, 11 builds", ("here", None), "here/64-bit"),
            ("32-bit, 14 builds", ("here", None), "here/32-bit"),
            ("64-bit, 2 builds\nA colleague's workstation w…", (there.name, None), f"{there.name}/64-bit"),
            ("32-bit, 3 builds\nA colleague's workstation w…", (there.name, None), f"{there.name}/32-bit")])
        one = [row(b, "system", size=8, slot=16, machine=there) for b in ["linux-x86_64", "windows-x86_64",
                                                                           "linux-aarch64", "linux-s390x", "windows-i686"]]
        self.assertEqual(charts.columns_of(many[:-5] + one)[-1][0], "32-bit, 1 build\nA colleague's workstation w…")

    def test_of_one_machine_leave_the_matrix_as_it_was(self):
        rows = [row("linux-x86_64", "system", size=24, slot=32, machine=Machine("here")),
                row("linux-i686", "system", size=12, slot=16, machine=Machine("here"))]
        self.assertEqual([c[:3] for c in charts.columns_of(rows)], [
            ("linux-x86_64", ("here", "64-bit"), "linux-x86_64"), ("linux-i686", ("here", "32-bit"), "linux-i686")])


class one_screen(unittest.TestCase):
    """The registry grown by the boards, sanitizers and valgrind tools to come,
    and past them: the builds of one word size become one column."""

    def setUp(self):
        needs_matplotlib(self)
        self.builds, self.heaps = dict(registry.BUILDS), dict(registry.HEAPS)
        for core in ("m0", "m3", "m4", "m7", "m33", "a7", "r5"):
            name = f"baremetal-cortex-{core}-newlib"
            registry.BUILDS[name] = registry.Build(name, name, (registry.ELF32, 40))
        for n in range(30):
            name = f"linux-more{n}"
            registry.BUILDS[name] = registry.Build(name, name, (registry.ELF32 if n % 2 else registry.ELF64, 62))
        registry.HEAPS["hoard"] = registry.Heap("hoard", "linux")  # one heap more than the registry has

    def tearDown(self):
        registry.BUILDS.clear()
        registry.BUILDS.update(self.builds)
        registry.HEAPS.clear()
        registry.HEAPS.update(self.heaps)

    def rows(self, count):
        rows = []
        for i, build in enumerate(list(registry.BUILDS.values())[:count]):
            for j, heap in enumerate(registry.HEAPS.values()):
                if registry.applies(heap, build):
                    slot = 2 ** (2 + (i + j) % 12)
                    rows.append(row(build.name, heap.name, size=slot, slot=slot))
        return rows

    def test_fits_about_1400_by_900_px(self):
        for count, grouped in [(11, False), (20, False), (41, True)]:
            with self.subTest(builds=count), tempfile.TemporaryDirectory() as work:
                rows = self.rows(count)
                self.assertGreater(len({r.heap for r in rows}), 25)
                charts.draw_matrix(PLT, rows, os.path.join(work, "m.png"), "png")
                width, height = png_size(os.path.join(work, "m.png"))
                self.assertLessEqual(width, 1400)
                self.assertLessEqual(height, 920)
                charts.draw_matrix(PLT, rows, os.path.join(work, "m.svg"), "svg")
                ids = cell_ids(os.path.join(work, "m.svg"))
                if grouped:
                    self.assertEqual({i.split("-bit-")[0] for i in ids}, {"32", "64"})
                    # Every heap on 64 bits; on 32, none of glibc-mte, hwasan and memprof, which have 64-bit
                    # builds alone.
                    self.assertEqual(len(ids), 30 + 27)
                else:
                    self.assertEqual(ids, sorted(f"{r.build}-{r.heap}" for r in rows))


class command_line(unittest.TestCase):
    def test_from_a_saved_run(self):
        needs_matplotlib(self)
        with tempfile.TemporaryDirectory() as work:
            path = os.path.join(work, "m.svg")
            r = subprocess.run([TOOL, "--from", os.path.join(ROOT, "docs", "heaps.json"), "--build", "linux-riscv64",
                                "--matrix", path], capture_output=True, text=True)
            self.assertEqual((r.returncode, r.stderr), (0, ""))
            self.assertEqual(cell_ids(path), ["linux-riscv64-glibc-debug", "linux-riscv64-glibc-mmap", "linux-riscv64-system"])
            r = subprocess.run([TOOL, "--from", os.path.join(ROOT, "docs", "heaps.json"), "--matrix", path,
                                "--chart", path], capture_output=True, text=True)
            self.assertEqual((r.returncode, r.stderr), (2, "compare-heaps: --chart and --matrix name the same file\n"))


try:
    PLT, SKIPPED = charts.import_pyplot(), None
except charts.ChartFailure as e:
    PLT, SKIPPED = None, str(e)

if __name__ == "__main__":
    unittest.main(verbosity=2)
