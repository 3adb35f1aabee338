"""compare-heaps --matrix: which cells are drawn, where, and what each
says, how many heaps and columns it takes, that the saved run of every
probe fits one screen with nothing cut off, that no cell of any selection
falls past its edge, and that every picture has one colour scale; several
machines' names whole, a Windows machine's heap its own, and their columns
wrapped into panels one screen wide; and the
--sizes chart's lines, the builds each stands for, its ticks and
colours, its size with every probe built, and its heading clear of its
panels.
What needs matplotlib to draw is skipped without it.

usage: matrix_test.py [unittest arguments]"""

import base64
import colorsys
import io
import json
import math
import os
import re
import struct
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.realpath(os.path.join(os.path.dirname(__file__), ".."))
sys.path.insert(0, os.path.join(ROOT, "tools"))
from compare_heaps import charts, inputs, registry  # noqa: E402
from compare_heaps.report import Machine, Outcome, Result, Row  # noqa: E402
import leftovers  # noqa: E402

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
                self.assertEqual(charts.cell_value(shown)[0], text)

    def test_never_say_or_shade_less_than_a_block_takes(self):
        for case, shown, text, shade in [
            ("even steps", row("linux-x86_64", "system", size=24, slot=32), "24/32", 32),
            # 16 and 8 bytes by turns, 12 each, where the gaps' divisor is 8.
            ("16 and 8 bytes by turns", row("baremetal-nano-cortex-m3", "system", sizes=[8, 4] * 4, addresses=[
                538072520, 538072536, 538072544, 538072560, 538072568, 538072584, 538072592, 538072608]),
             "4-8/12", 12),
            # A slot that varies, said as its range and shaded by its mean.
            ("uneven steps one way", row("linux-x86_64", "mine", size=8, addresses=[
                0x100, 0x110, 0x128, 0x150, 0x160, 0x198, 0x1b0, 0x1b8]), "8/8-56", 32),
            # The jump is no multiple of 48, the step; each block takes 48.
            ("even steps and an odd jump", row("linux-x86_64", "mine", size=24, addresses=[
                1000, 1048, 1096, 1144, 1192, 1240, 1288, 5388]), "24/48", 48),
            ("scattered", row("linux-x86_64", "scudo", size=1, addresses=[
                65536, 65760, 65664, 64992, 66016, 66112, 64928, 67104]), "1/32", 32),
        ]:
            with self.subTest(case):
                self.assertEqual(charts.cell_value(shown), (text, shade))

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


class columns(unittest.TestCase):
    def rows(self, count):
        return [row(f"build-{i}", "jemalloc", size=8, slot=16) for i in range(count)]

    def test_up_to_70_are_drawn_in_panels_one_screen_wide(self):
        own, *loaded = charts.matrix_layout(self.rows(70) + [row("linux-x86_64", "system", size=24, slot=32)])
        self.assertEqual([(title, len(columns), len(drawn)) for title, _, columns, drawn in loaded], [
            ("Heaps loaded into a glibc or Windows program", 14, 14)] + [
            ("Heaps loaded into a glibc or Windows program, continued", 14, 14)] * 4)

    def test_wrap_between_machines_where_they_fit(self):
        def of(machine, count):
            return [(machine, f"{machine}{i}") for i in range(count)]
        for case, columns, across, parts in [
            ("two machines in one part", of("a", 2) + of("b", 3), 5, [["a0", "a1", "b0", "b1", "b2"]]),
            ("each machine a part of its own", of("a", 3) + of("b", 3), 4, [["a0", "a1", "a2"], ["b0", "b1", "b2"]]),
            ("a machine wider than a part", of("a", 6), 4, [["a0", "a1", "a2", "a3"], ["a4", "a5"]]),
            ("a small one after it filled in", of("a", 5) + of("b", 1), 4, [["a0", "a1", "a2", "a3"], ["a4", "b0"]]),
        ]:
            with self.subTest(case):
                self.assertEqual([[label for _, label in part] for part in charts.wrapped(columns, across)], parts)

    def test_past_70_are_refused_in_one_line(self):
        with self.assertRaises(charts.ChartFailure) as refused:
            charts.matrix_layout(self.rows(71))
        self.assertEqual(str(refused.exception), "--matrix: 71 columns are too many for one matrix (at most 70); "
                                                 "choose some builds with --build")

    def test_past_70_of_several_machines_are_refused_with_what_makes_them_fewer(self):
        # The machines and the builds each measured; what the refusal says
        # after its count.
        for name, machines, builds, remedy in [
                ("one_build_on_each_of_71_machines", 71, 1,
                 "the rows of 71 machines, each with columns of its own: render fewer machines' rows at once"),
                ("two_builds_on_each_of_36_machines", 36, 2,
                 "the rows of 36 machines, each with columns of its own: render fewer machines' rows at once, or "
                 "choose some builds with --build"),
                ("71_builds_on_each_of_2_machines", 2, 71, "choose some builds with --build")]:
            with self.subTest(name):
                rows = [row(f"build-{b}", "jemalloc", size=8, slot=16, machine=Machine(f"m{m}"))
                        for m in range(machines) for b in range(builds)]
                with self.assertRaises(charts.ChartFailure) as refused:
                    charts.matrix_layout(rows)
                self.assertEqual(str(refused.exception), f"--matrix: {machines * builds} columns are too many for "
                                                         f"one matrix (at most 70); {remedy}")


class machines(unittest.TestCase):
    def test_keep_a_cell_for_each_row_under_their_machine(self):
        here, there = Machine("here"), Machine("A colleague's workstation with a long name")
        mine = [row(b, "system", size=8, slot=16, machine=here) for b in registry.BUILDS]
        theirs = [row(b, h, size=8, slot=16, machine=there) for b, h in [
            ("windows-i686", "system"), ("linux-x86_64", "system"), ("linux-x86_64", "jemalloc"),
            ("linux-i686", "jemalloc")]]
        rows = mine[:1] + theirs + mine[1:]  # a machine's columns together, whatever the rows' order
        panels = charts.matrix_layout(rows)
        # Each panel's columns in turn, as they wrap onto the panels under it.
        own, loaded = ([c for title, _, columns, _ in panels if title.startswith(which) for c in columns]
                       for which in (charts.OWN, charts.LOADED))
        self.assertEqual(own[:3] + own[-3:], [
            ("here", "x86_64"), ("here", "i686"), ("here", "aarch64"),
            ("here", "rv64imac\nvirt"), (there.name, "i686"), (there.name, "x86_64")])
        self.assertEqual(loaded, [(there.name, "linux-\nx86_64"), (there.name, "linux-\ni686")])
        names = sorted(name for _, _, _, drawn in panels for name, _ in drawn.values())
        self.assertEqual(len(names), len(rows))
        self.assertIn(f"{there.name}/windows-i686-system", names)
        self.assertIn("here/linux-musl-i686-system", names)

    def test_name_each_machine_whole_within_its_columns(self):
        needs_matplotlib(self)
        debian = "Debian GNU/Linux 12 (bookworm), x86_64"
        for case, name, builds, lines in [
            ("over one column", debian, 1, ["Debian", "GNU/Linux", "12", "(bookworm),", "x86_64"]),
            ("over three", debian, 3, ["Debian GNU/Linux 12 (bookworm),", "x86_64"]),
            ("a word wider than its column", "workstation-of-alice.example.org", 1,
             ["workstation", "-of-alice.e", "xample.org"]),
        ]:
            with self.subTest(case):
                rows = [row(b, "system", size=8, slot=16, machine=Machine(m))
                        for m, count in [(name, builds), ("pi", 1)]
                        for b in ("linux-x86_64", "linux-i686", "linux-aarch64")[:count]]
                kept = pyplot_keeping()
                charts.draw_matrix(kept, rows, io.BytesIO(), "png")
                fig, = kept.figures
                fig.canvas.draw()
                renderer = fig.canvas.get_renderer()
                ax, = [ax for ax in fig.axes if ax.get_gid() != "colour-bar"]
                named = {t.get_text(): t for t in ax.texts if t.get_fontweight() == "bold"}
                self.assertEqual(sorted(named), sorted(["\n".join(lines), "pi"]))
                # Within its own columns, clear of the next machine's name.
                box, cells = named["\n".join(lines)].get_window_extent(renderer), ax.get_window_extent(renderer)
                self.assertLessEqual(box.x0, box.x1)
                self.assertGreaterEqual(box.x0, cells.x0)
                self.assertLessEqual(box.x1, cells.x0 + cells.width * builds / (builds + 1))
                PLT.close(fig)

    def test_label_the_heap_of_a_windows_build_by_where_it_ran(self):
        wine = Machine("Debian GNU/Linux 12 (bookworm), x86_64", "Debian GNU/Linux 12 (bookworm)", "x86_64",
                       "glibc 2.36", "1.0.0")
        for case, machine, line in [
            ("captured on Windows", Machine("Windows 10 22H2"), "Windows' msvcrt"),
            ("run here under Wine", wine, "Wine's msvcrt"),
            ("saved before rows said their machine", Machine(), "Wine's msvcrt"),
        ]:
            with self.subTest(case):
                shown = row("windows-i686", "system", size=1, slot=16, machine=machine)
                (_, lines, _, _), = charts.matrix_layout([shown])
                self.assertEqual(lines, [line])
                self.assertEqual(list(charts.class_panels([shown])), [f"system ({line})"])

    def test_of_one_machine_leave_its_name_out(self):
        rows = [row("linux-x86_64", "system", size=24, slot=32, machine=Machine("here")),
                row("linux-i686", "system", size=12, slot=16, machine=Machine("here"))]
        (_, lines, columns, drawn), = charts.matrix_layout(rows)
        self.assertEqual((lines, columns), (["glibc"], [("here", "x86_64"), ("here", "i686")]))
        self.assertEqual(sorted(name for name, _ in drawn.values()), ["linux-i686-system", "linux-x86_64-system"])


class pyplot_keeping:
    """pyplot, but a figure it is told to close is kept, to be looked at."""

    def __init__(self):
        self.figures = []

    def __getattr__(self, name):
        return getattr(PLT, name)

    def close(self, fig):
        self.figures.append(fig)


def svg_texts(path, kind):
    """Each cell's text, or each cell's fill, by its row's build and heap."""
    with open(path) as f:
        svg = f.read()
    if kind == "text":
        return dict(re.findall(r'<g id="text-([^"]+)">\s*<!-- (.*?) -->', svg))
    return dict(re.findall(r'<g id="cell-([^"]+)">\s*<path [^>]*style="fill: (#[0-9a-f]{6})', svg))


def colour_bar(path):
    """The colour bar's shades, down its middle, and its labels, wherever it stands."""
    with open(path) as f:
        svg = f.read()
    start = svg.index('  <g id="colour-bar">')
    bar = svg[start:svg.index("\n  </g>\n", start)]
    image = re.search(r'xlink:href="data:image/png;base64,([^"]+)"', bar).group(1)
    shades = PLT.imread(io.BytesIO(base64.b64decode(image)))
    return shades[:, shades.shape[1] // 2], re.findall(r"<!-- (.*?) -->", bar)


def measured(build, lines, heap="system", machine=Machine()):
    """A row of heap_sizes's lines, each [request, len, slot, placement]."""
    run = {"sizes": [[*line, "ascending"] for line in lines], "held": 33.99, "measure": "resident pages"}
    return Row(build, heap, result=Result(Outcome.OK, None, (run,)), machine=machine)


def drawn_classes(rows, form="svg"):
    """The --sizes chart's figure, drawn and kept; its panels that are shown."""
    plt = pyplot_keeping()
    charts.draw_classes(plt, rows, io.BytesIO(), form)
    (fig,) = plt.figures
    return fig, {ax.get_title(): ax for ax in fig.axes if ax.get_visible()}


def names_under(ax):
    return [t.get_text() for t in ax.get_legend().get_texts()]


def points(line):
    """A line's points, None where it is broken."""
    return [None if math.isnan(x) else (x, y) for x, y in zip(line.get_xdata(), line.get_ydata())]


class classes_picture(unittest.TestCase):
    def test_draws_the_share_of_each_slot_its_request_leaves_unused(self):
        needs_matplotlib(self)
        rows = [measured("linux-x86_64", [[1, 24, 32], [2, 24, 32], [3, 24, 32], [512, 512, 640]]),
                measured("linux-i686", [[1, 12, 16], [2, 12, 16], [4, 12, 16]])]
        fig, panels = drawn_classes(rows)
        ax = panels["system (glibc)"]
        # Broken where requests were skipped: no line claims one not asked.
        self.assertEqual([points(line) for line in ax.lines], [
            [(1, 96.875), (2, 93.75), (3, 90.625), None, (512, 20.0)],
            [(1, 93.75), (2, 87.5), None, (4, 75.0)]])
        self.assertEqual((ax.get_xscale(), ax.get_yscale()), ("log", "linear"))
        fig.canvas.draw()
        self.assertEqual([t.get_text() for t in ax.get_xticklabels()], ["1", "16", "256", "4K", "64K"])
        self.assertEqual([t.get_text() for t in ax.get_yticklabels()], ["0", "25", "50", "75", "100"])
        PLT.close(fig)

    def test_names_under_each_panel_the_builds_each_line_stands_for(self):
        needs_matplotlib(self)
        glibc = [[1, 24, 32], [2, 24, 32]]
        for case, rows, lines, names in [
            ("builds that agree share a line", [
                measured("linux-x86_64", glibc), measured("linux-aarch64", glibc),
                measured("linux-i686", [[1, 12, 16], [2, 12, 16]])], 2, ["x86_64 aarch64", "i686"]),
            ("builds that differ each have one", [
                measured("linux-x86_64", glibc), measured("linux-aarch64", [[1, 24, 32], [2, 24, 48]])], 2,
             ["x86_64", "aarch64"]),
            ("a long list wraps", [measured(b, glibc) for b in (
                "linux-x86_64", "linux-aarch64", "linux-ppc64le", "linux-riscv64", "linux-s390x")], 1,
             ["x86_64 aarch64 ppc64le\nriscv64 s390x"]),
            ("of several machines, each named", [
                measured("linux-x86_64", glibc, machine=Machine("here")),
                measured("linux-x86_64", glibc, machine=Machine("pi"))], 1, ["here x86_64 pi x86_64"]),
        ]:
            with self.subTest(case):
                fig, panels = drawn_classes(rows)
                (ax,) = panels.values()
                self.assertEqual((len(ax.lines), names_under(ax)), (lines, names))
                PLT.close(fig)


class saved_run(unittest.TestCase):
    """The matrix of docs/heaps.json, where every probe is built."""

    SAVED = os.path.join(ROOT, "docs", "heaps.json")

    def draw(self, work, name, *options):
        needs_matplotlib(self)
        path = os.path.join(work, name)
        r = subprocess.run([TOOL, "--from", self.SAVED, *options, "--matrix", path], capture_output=True, text=True)
        self.assertEqual((r.returncode, r.stderr), (0, ""))
        return path

    def test_gives_each_row_a_cell_that_says_its_figures(self):
        with open(self.SAVED) as f:
            saved = json.load(f)
        with tempfile.TemporaryDirectory() as work:
            texts = svg_texts(self.draw(work, "m.svg"), "text")
        self.assertEqual(sorted(texts), sorted(f"{r['build']}-{r['heap']}" for r in saved
                                               if not Outcome(r["outcome"]).impossible))
        for cell, text in [
            ("linux-x86_64-system", "24/32"), ("linux-i686-system", "12/16"), ("windows-x86_64-system", "1/48"),
            ("linux-klibc-x86_64-system", "-/64"), ("linux-uclibc-i686-uclibc-malloc-simple", "-/4096"),
            ("baremetal-nano-cortex-m3-system", "4-8/12"), ("wasm32-emscripten-system", "8-12/18.67"),
            ("baremetal-newlib-lm3s6965-system", "OOM"),
            ("linux-aarch64-scudo", "1/32"), ("linux-armhf-glibc-mmap", "4088/4096"),
            ("linux-ppc64le-scudo-classic", "OM"), ("linux-armhf-asan", "EX"), ("linux-i686-tsan", "US"),
            ("linux-x86_64-efence", "-/8192"), ("windows-i686-parameter-checking", "1/32"),
        ]:
            with self.subTest(cell):
                self.assertEqual(texts[cell], text)

    def test_puts_a_c_librarys_heap_by_processor_and_any_other_by_build(self):
        rows = inputs.read_saved(self.SAVED)[1]
        where = {f"{row.build}-{row.heap}": (panel, line, column)
                 for panel, (_, _, _, drawn) in enumerate(charts.matrix_layout(rows))
                 for (line, (_, column)), (_, row) in drawn.items()}
        for cell, place in [
            ("linux-x86_64-system", (0, "glibc", "x86_64")), ("linux-musl-i686-system", (0, "musl", "i686")),
            ("windows-x86_64-system", (0, "Wine's msvcrt", "x86_64")),
            ("linux-uclibc-x86_64-uclibc-malloc", (0, "uclibc-malloc", "x86_64")),
            ("wasm32-wasi-system", (0, "wasi-libc", "wasm32")),
            ("baremetal-nano-cortex-m3-system", (0, "newlib-nano", "cortex-m3\nmps2-an385")),
            ("baremetal-newlib-lm3s6965-system", (0, "newlib", "lm3s6965evb")),
            ("baremetal-picolibc-rv32imac-system", (0, "picolibc", "rv32imac\nvirt")),
            ("linux-aarch64-glibc-mte", (1, "glibc-mte", "linux-\naarch64")),
            ("windows-i686-parameter-checking", (1, "parameter-checking", "windows-\ni686")),
        ]:
            with self.subTest(cell):
                self.assertEqual(where[cell], place)

    def test_fits_one_screen_legibly(self):
        with tempfile.TemporaryDirectory() as work:
            width, height = png_size(self.draw(work, "m.png"))
        self.assertLessEqual(width, 1400)
        self.assertLessEqual(height, 1000)
        kept = pyplot_keeping()
        charts.draw_matrix(kept, inputs.read_saved(self.SAVED)[1], io.BytesIO(), "png")
        fig, = kept.figures
        fig.canvas.draw()
        renderer = fig.canvas.get_renderer()
        texts = [t for t in fig.findobj(PLT.Text) if t.get_visible() and t.get_text()]
        self.assertGreater(len(texts), 120)
        for text in texts:
            with self.subTest(text.get_text()):
                self.assertGreaterEqual(text.get_fontsize(), 7)
                box = text.get_window_extent(renderer)
                self.assertTrue(fig.bbox.x0 <= box.x0 and box.x1 <= fig.bbox.x1 and
                                fig.bbox.y0 <= box.y0 and box.y1 <= fig.bbox.y1, "outside the figure")
        PLT.close(fig)

    def test_keeps_every_cell_within_the_picture_and_clear_of_the_colour_bar(self):
        # Four builds, two processors: the loaded heaps' panel is wider than
        # the C libraries', and the picture must be as wide as it.
        every = inputs.read_saved(self.SAVED)[1]
        for case, builds, across in [
                ("every row", None, (13, 9)),
                ("more builds than processors", ("linux-x86_64", "linux-i686", "windows-x86_64", "windows-i686"),
                 (2, 4))]:
            with self.subTest(case):
                rows = [r for r in every if builds is None or r.build in builds]
                self.assertEqual(tuple(len(columns) for _, _, columns, _ in charts.matrix_layout(rows)), across)
                kept = pyplot_keeping()
                charts.draw_matrix(kept, rows, io.BytesIO(), "png")
                fig, = kept.figures
                fig.canvas.draw()
                renderer = fig.canvas.get_renderer()
                bar, = [ax for ax in fig.axes if ax.get_gid() == "colour-bar"]
                edge = bar.get_window_extent(renderer).x0
                cells = [p for ax in fig.axes for p in ax.patches if (p.get_gid() or "").startswith("cell-")]
                self.assertEqual(len(cells), sum(len(drawn) for *_, drawn in charts.matrix_layout(rows)))
                for cell in cells:
                    box = cell.get_window_extent(renderer)
                    self.assertTrue(fig.bbox.x0 <= box.x0 and box.x1 <= edge and
                                    fig.bbox.y0 <= box.y0 and box.y1 <= fig.bbox.y1, cell.get_gid())
                PLT.close(fig)

    def test_draws_nothing_in_its_outermost_pixels(self):
        with open(self.SAVED) as f:
            there = f.read().replace('"name": "Debian GNU/Linux 12 (bookworm), x86_64"', '"name": "there"')
        for case, options in [("every row", ()), ("Windows alone", ("--build", "windows-i686")),
                              ("two machines", ("--from", "there.json"))]:
            with self.subTest(case), tempfile.TemporaryDirectory() as work:
                with open(os.path.join(work, "there.json"), "w") as f:
                    f.write(there)
                options = [os.path.join(work, o) if o.endswith(".json") else o for o in options]
                picture = PLT.imread(self.draw(work, "m.png", *options))
                for edge in (picture[:3], picture[-3:], picture[:, :3], picture[:, -3:]):
                    self.assertTrue((edge == 1).all())

    def test_wraps_the_columns_of_several_machines_into_panels_one_screen_wide(self):
        # Three machines, each with every probe built: 66 columns in all.
        with open(self.SAVED) as f:
            saved = f.read()
        with tempfile.TemporaryDirectory() as work:
            others = []
            for name in ("Raspberry Pi 4 Model B, Debian GNU/Linux 12 (bookworm), aarch64", "build server"):
                others += ["--from", os.path.join(work, f"{len(others)}.json")]
                with open(others[-1], "w") as f:
                    f.write(saved.replace('"name": "Debian GNU/Linux 12 (bookworm), x86_64"', f'"name": "{name}"'))
            width, _ = png_size(self.draw(work, "m.png", *others))
            cells, alone = cell_ids(self.draw(work, "m.svg", *others)), cell_ids(self.draw(work, "one.svg"))
        self.assertLessEqual(width, 1400)
        self.assertEqual(len(cells), 3 * len(alone))

    def test_shades_by_one_scale_whatever_the_rows(self):
        with tempfile.TemporaryDirectory() as work:
            every = self.draw(work, "every.svg")
            few = self.draw(work, "few.svg", "--build", "linux-riscv64")
            self.assertEqual(svg_texts(few, "text")["linux-riscv64-system"], "24/32")
            self.assertEqual(svg_texts(every, "fill")["linux-x86_64-system"],
                             svg_texts(few, "fill")["linux-riscv64-system"])
            (shades, labels), (their_shades, their_labels) = colour_bar(every), colour_bar(few)
            self.assertEqual(labels, their_labels)
            # The same shades, but for the rounding of a bar that stands a fraction of a pixel apart.
            self.assertLess(abs(shades - their_shades).max(), 0.03)
            self.assertEqual(labels, ["4", "8", "16", "32", "64", "128", "256", "512", "1024", "2048", "4096", "8192",
                                      "16384", "bytes a block takes (log scale)"])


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

    def test_refuses_a_matrix_wider_than_a_picture_before_drawing(self):
        # 1,200 builds, each one of docs/heaps.json's under a name of its own.
        with open(os.path.join(ROOT, "docs", "heaps.json")) as f:
            saved = json.load(f)
        builds = list(dict.fromkeys(r["build"] for r in saved))
        with tempfile.TemporaryDirectory() as work:
            path, picture = os.path.join(work, "builds.json"), os.path.join(work, "m.png")
            with open(path, "w") as f:
                json.dump([dict(r, build=f"{r['build']}-{k}") for k in range(1200) for r in saved
                           if r["build"] == builds[k % len(builds)]], f)
            r = subprocess.run([TOOL, "--from", path, "--matrix", picture], capture_output=True, text=True)
            self.assertEqual((r.returncode, r.stdout, r.stderr), (1, "", "compare-heaps: --matrix: 1200 columns are "
                             "too many for one matrix (at most 70); choose some builds with --build\n"))
            self.assertEqual(os.listdir(work), ["builds.json"])


class classes_chart(unittest.TestCase):
    """The --sizes chart, drawn from heap_sizes's rows."""

    def test_keeps_its_heading_clear_of_the_panels_however_many(self):
        needs_matplotlib(self)
        # A few lines of glibc's classes; the heading wraps the more
        # lines, the fewer panels share its width.
        run = {"sizes": [[1, 24, 32, "ascending"], [25, 40, 48, "ascending"], [65537, 65544, 65552, "ascending"]],
               "held": 33.99, "measure": "resident pages"}
        heaps = ["system", "jemalloc", "tcmalloc", "mimalloc", "tbbmalloc", "scudo", "asan", "dmalloc", "valgrind"]
        for count in (1, 2, 8, 9):
            with self.subTest(panels=count):
                kept = pyplot_keeping()
                rows = [Row("linux-x86_64", heap, result=Result(Outcome.OK, None, (run,))) for heap in heaps[:count]]
                charts.draw_classes(kept, rows, io.BytesIO(), "png")
                fig, = kept.figures
                fig.canvas.draw()
                renderer = fig.canvas.get_renderer()
                heading = fig._suptitle.get_window_extent(renderer)
                for ax in fig.axes:
                    if ax.get_visible():
                        self.assertFalse(heading.overlaps(ax.title.get_window_extent(renderer)), ax.get_title())
                PLT.close(fig)


class saved_sizes(unittest.TestCase):
    """The --sizes chart of docs/sizes.json, where every probe is built."""

    SAVED = os.path.join(ROOT, "docs", "sizes.json")

    def test_fits_one_screen(self):
        needs_matplotlib(self)
        with tempfile.TemporaryDirectory() as work:
            path = os.path.join(work, "sizes.png")
            r = subprocess.run([TOOL, "--sizes", "--from", self.SAVED, "--chart", path], capture_output=True,
                               text=True)
            self.assertEqual((r.returncode, r.stderr), (0, ""))
            width, height = png_size(path)
        self.assertLessEqual(width, 1400)
        self.assertLessEqual(height, 1000)

    def test_names_every_build_under_its_heaps_panel(self):
        needs_matplotlib(self)
        rows = charts.class_rows(inputs.read_saved(self.SAVED, "sizes")[1])
        fig, panels = drawn_classes(rows, "png")
        for title, ax in panels.items():
            with self.subTest(title):
                named = " ".join(names_under(ax)).split()
                self.assertEqual(sorted(named), sorted(charts.class_key(r, False) for r in rows
                                                       if charts.class_panels([r]).get(title)))
        for title, names in [
            ("system (glibc)", ["x86_64 aarch64 ppc64le\nriscv64 s390x", "i686", "armhf"]),
            ("jemalloc", ["x86_64", "i686", "aarch64 ppc64le", "armhf"]),
            ("tcmalloc", ["x86_64 i686 aarch64 armhf", "ppc64le"]),
            ("system (picolibc)", ["cortex-m3 cortex-m33\nrv32imac rv64imac"]),
        ]:
            with self.subTest(title):
                self.assertEqual(names_under(panels[title]), names)
        PLT.close(fig)

    def test_gives_a_panels_lines_hues_apart(self):
        # Shades of one hue, as x86_64's and i686's were, are not told
        # apart in a line less than a point wide.
        needs_matplotlib(self)
        fig, panels = drawn_classes(inputs.read_saved(self.SAVED, "sizes")[1], "png")
        for title, ax in panels.items():
            hues = [colorsys.rgb_to_hsv(*to_rgb(line.get_color()))[0] * 360
                    for line in ax.lines if line.get_linestyle() != "None"]
            for i, one in enumerate(hues):
                for other in hues[i + 1:]:
                    with self.subTest(title):
                        self.assertGreaterEqual(min(abs(one - other), 360 - abs(one - other)), 20)
        PLT.close(fig)


try:
    PLT, SKIPPED = charts.import_pyplot(), None
    from matplotlib.colors import to_rgb
except charts.ChartFailure as e:
    PLT, SKIPPED = None, str(e)

if __name__ == "__main__":
    leftovers.main(verbosity=2)
