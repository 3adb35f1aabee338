"""The charts: every row on one scale, each row's eight blocks, and heaps by
builds in a matrix. They are drawn with matplotlib, which is loaded only
when a chart is asked for; what each chart draws of the rows, and whether
it can, is known without it."""

import collections
import math
import textwrap

from .registry import BUILDS, ELF32, HEAPS, applies
from .report import Outcome
from .text import span


class ChartFailure(Exception):
    """A chart that cannot be drawn: one line."""


def import_pyplot():
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        raise ChartFailure("the charts need matplotlib (Debian's python3-matplotlib)")
    plt.rcParams["svg.hashsalt"] = "heap_probe"
    return plt


def save(fig, out, form):
    """The figure as form ("svg" or "png") into out, a file name or a binary file."""
    fig.savefig(out, format=form, metadata={"Date": None} if form == "svg" else None, dpi=110)


BLUE, RED, PALE = "#2c6fbb", "#c0392b", "#c9daf0"
MOST_ROWS = 300  # past this a chart is taller than matplotlib draws


def check_count(option, drawn):
    if len(drawn) > MOST_ROWS:
        raise ChartFailure(f"{option}: {len(drawn)} rows are too many for one chart (at most {MOST_ROWS}); "
                           "choose some with --build or --heap")


def bar_rows(rows):
    """The rows --chart draws; ChartFailure when it cannot draw them."""
    drawn = [r for r in rows if r.slot]
    if not drawn:
        raise ChartFailure("--chart: no row has a report to draw")
    check_count("--chart", drawn)
    return drawn


def draw_bars(plt, rows, out, form):
    """Every row with addresses as a bar on one scale in bytes: the slot
    each block takes, with the size the heap reports filled inside it."""
    drawn = bar_rows(rows)
    missing = [r for r in rows if not r.slot and not r.outcome.impossible]
    several = several_machines(rows)
    builds = list(dict.fromkeys(place(r, several) for r in drawn))
    slots = len(drawn) + len(builds)
    fig, ax = plt.subplots(figsize=(11 if missing else 8, 0.28 * slots + 1.6))
    y, ticks, labels = 0, [], []
    for build in builds:
        ax.text(0.52, y, ": ".join(build), fontsize=9, fontweight="bold", va="center")
        y += 1
        for row in (r for r in drawn if place(r, several) == build):
            bar = ax.barh(y, row.slot - 0.5, left=0.5, height=0.7, color=PALE, edgecolor=BLUE, linewidth=0.6)
            bar[0].set_gid(f"bar-{'/'.join(build)}-{row.heap}")
            size = max(row.size) if row.size else None
            if size is not None:
                ax.barh(y, min(size, row.slot) - 0.5, left=0.5, height=0.7, color=BLUE)
            label = f"no size, {row.slot}" if size is None else f"{size} of {row.slot}"
            ax.text(row.slot * 1.08, y, label, fontsize=7, va="center", color="0.25")
            ticks.append(y)
            labels.append(row.heap)
            y += 1
    ax.set_xscale("log", base=2)
    widest = max(r.slot for r in drawn)
    ax.set_xlim(0.5, widest * 3)
    ax.set_xticks([2 ** k for k in range(0, int(math.log2(widest)) + 1)])
    ax.get_xaxis().set_major_formatter(plt.FuncFormatter(lambda v, _: f"{v:g}"))
    ax.set_yticks(ticks, labels, fontsize=8)
    ax.set_ylim(y - 0.4, -0.6)
    ax.tick_params(axis="y", length=0)
    for side in ("top", "right"):
        ax.spines[side].set_visible(False)
    ax.set_xlabel("bytes (log scale)", fontsize=8)
    ax.set_title("What a one-byte block takes on each heap\n"
                 "pale: the slot set aside for it   dark: the size the heap reports", fontsize=10, loc="left")
    if missing:
        fig.text(0.70, 0.88, "Rows without numbers\n\n" + missing_note(missing, several), fontsize=7, va="top",
                 color="0.3", linespacing=1.4)
        fig.tight_layout(rect=(0, 0, 0.69, 1))
    else:
        fig.tight_layout()
    save(fig, out, form)
    plt.close(fig)


def several_machines(rows):
    """Whether the pictures name each row's machine: only for more than one.
    Unlike the tables, which name an unnamed one too, a picture of one
    machine's rows stays as it was drawn before rows said their machine."""
    return len({r.machine.label for r in rows}) > 1


def place(row, several):
    """Where a row was measured: its build, after its machine when the rows
    come from more than one."""
    return (row.machine.label, row.build) if several else (row.build,)


def missing_note(rows, several):
    """Each build's rows without numbers, grouped by outcome."""
    groups = collections.defaultdict(list)
    for row in rows:
        groups[(": ".join(place(row, several)), row.outcome.value)].append(row.heap or "")
    lines = []
    for (build, outcome), heaps in groups.items():
        text = f"{build}, {outcome}: {', '.join(h for h in heaps if h)}".rstrip(": ")
        lines += textwrap.wrap(text, 48, subsequent_indent="    ")
    return "\n".join(lines)


def strip_rows(rows):
    """The rows --strips draws; ChartFailure when it cannot draw them."""
    drawn = [r for r in rows if r.size and r.slot]
    if not drawn:
        raise ChartFailure("--strips: no row has a report with sizes to draw")
    check_count("--strips", drawn)
    return drawn


def draw_strips(plt, rows, out, form):
    """One strip per row that ran: each block's reported size filled, the
    space up to the next block (by address) left open, on the row's own scale."""
    from matplotlib.patches import Rectangle
    drawn = strip_rows(rows)
    fig, axes = plt.subplots(len(drawn), 1, figsize=(10, 0.85 * len(drawn) + 1.6), squeeze=False)
    several = several_machines(drawn)
    for ax, row in zip(axes[:, 0], drawn):
        draw_strip(ax, row, Rectangle, several)
    top = fig.get_figheight()
    fig.suptitle("Eight one-byte blocks on each heap", fontsize=12, x=0.02, y=1 - 0.12 / top, ha="left", va="top")
    fig.text(0.02, 1 - 0.45 / top,
             "filled: the size the heap reports   open: the space up to the next block   "
             "numbers: allocation order\n"
             "each strip has its own scale, in bytes from its lowest block",
             fontsize=8, va="top", color="0.3")
    fig.tight_layout(rect=(0, 0, 1, 1 - 0.85 / top), h_pad=0.6)
    save(fig, out, form)
    plt.close(fig)


def draw_strip(ax, row, Rectangle, several):
    ax.set_gid(f"strip-{'/'.join(place(row, several))}-{row.heap}")
    run = row.runs[0]
    blocks = sorted((a, s, i) for i, (s, a) in enumerate(zip(run["size"], run["addresses"]), 1) if a != 0)
    # Offsets as floats: blocks of a 64-bit build can lie more than 2^63
    # bytes apart, which matplotlib's integers cannot hold.
    base = blocks[0][0]
    end = float(max(address + size for address, size, _ in blocks) - base)
    # A block too narrow to see at this scale is drawn as a line in its
    # colour; a wider one gets a white edge, so that adjoining blocks part.
    thin = end / 150
    colour = RED if row.placement == "scattered" else BLUE
    last_label = None
    for i, (address, size, order) in enumerate(blocks):
        at = float(address - base)
        upto = float(blocks[i + 1][0] - base) if i + 1 < len(blocks) else at + size
        if upto > at + size:
            ax.add_patch(Rectangle((at + size, 0), upto - at - size, 1, fill=False,
                                   edgecolor=colour, linewidth=0.8))
        ax.add_patch(Rectangle((at, 0), max(size, 0), 1, facecolor=colour,
                               edgecolor="white" if size > thin else colour,
                               linewidth=0.8 if size > thin else 1.2))
        # A label close to the last one goes up a line, so the two stay apart.
        x = at + max(size, 0) / 2
        raised = last_label is not None and x - last_label[0] < end / 40 and not last_label[1]
        ax.text(x, 1.42 if raised else 1.08, str(order), ha="center", va="bottom", fontsize=7)
        last_label = (x, raised)
    ax.set_xlim(0, max(end, 1))
    ax.set_ylim(0, 1.8)
    ax.set_yticks([])
    for side in ("top", "right", "left"):
        ax.spines[side].set_visible(False)
    ax.tick_params(axis="x", labelsize=7)
    ax.set_ylabel("\n".join([*place(row, several), row.heap]), rotation=0, ha="right", va="center", fontsize=8)
    ax.text(1.0, 1.0, f"{span(row.size)} B each, slot {row.slot}, {row.placement}", transform=ax.transAxes,
            ha="right", va="bottom", fontsize=7, color="0.3")


# The matrix: a cell per heap and build. A code stands for the outcome of
# a cell without numbers (a report of blocks that all failed or all sat at
# one address has no slot), so that a cell stays one short word wide.
CODES = {Outcome.OK: "OK", Outcome.NO_SIZE: "NS", Outcome.SOME_FAILED: "BF", Outcome.KILLED_AFTER: "KA",
         Outcome.NOT_INSTALLED: "NI", Outcome.NOT_BUILT: "NB", Outcome.WRONG_ARCHITECTURE: "WA",
         Outcome.CANNOT_RUN: "CR", Outcome.REFUSED: "RF", Outcome.KILLED_BEFORE: "KB", Outcome.EXITED: "EX",
         Outcome.TIMED_OUT: "TO", Outcome.MALFORMED: "MF", Outcome.OUT_OF_MEMORY: "OOM", Outcome.STOPPED: "ST",
         Outcome.UNSUPPORTED: "US", Outcome.WRONG_PROBE: "WP",
         Outcome.OVER_MEMORY: "OM"}
# Past this many builds a column each would be too narrow for its numbers
# on one screen: the builds are grouped by word size instead.
MOST_COLUMNS = 22
MACHINE_LABEL = 28  # characters of a machine's name under a column's build
WIDTH, ROW_HEIGHT = 12.7, 0.215  # inches: 1400 px across at the 110 dpi a PNG is written with
# The matrix's lines draw closer, to no less than 20 px, so that it stays
# within one screen's 913 px down while they can.
HEIGHT, LEAST_ROW_HEIGHT = 8.3, 0.18
# A heap is a line of the matrix, 26 px: 300 of them make a picture some
# 7,800 px tall of at most 22 columns, which matplotlib draws in about 15 s.
# Past that it is no picture to read, and past some 2,500 heaps it is taller
# than matplotlib draws at all.
MOST_HEAPS = 300


def word_size(name):
    build = BUILDS.get(name)
    if build is None:
        return "other"
    if build.windows:
        return "32-bit" if build.pe == 0x14c else "64-bit"
    if build.wasm:
        return "32-bit"  # wasm32: its addresses are 32 bits wide
    return "32-bit" if build.elf and build.elf[0] == ELF32 else "64-bit"


def matrix_cells(rows):
    """The heaps and cells --matrix draws; ChartFailure when it cannot draw them."""
    heaps, cells = cell_rows(rows)
    if not cells:
        raise ChartFailure("--matrix: every row is one that cannot exist")
    if len(heaps) > MOST_HEAPS:
        raise ChartFailure(f"--matrix: {len(heaps)} heaps are too many for one matrix (at most {MOST_HEAPS}); "
                           "choose some with --heap")
    return heaps, cells


def cell_rows(rows):
    """((machine, build), heap) -> the row that stands for the cell. A build
    whose probe cannot run has one row without a heap, which stands for
    every heap the build would have run; a combination that cannot exist
    has no cell."""
    heaps = list(dict.fromkeys(r.heap for r in rows if r.heap))
    cells = {}
    for row in rows:
        if row.outcome.impossible:
            continue
        where = (row.machine.label, row.build)
        if row.heap:
            cells[(where, row.heap)] = row
        else:
            build = BUILDS.get(row.build)
            for heap in heaps:
                if build is None or heap not in HEAPS or applies(HEAPS[heap], build):
                    cells.setdefault((where, heap), row)
    return heaps, cells


def low_high(values):
    return str(values[0]) if len(set(values)) == 1 else f"{min(values)}-{max(values)}"


def cell_value(row):
    """What a row's cell says and the bytes it is shaded by: "size/takes",
    with "-" for a heap that reports no size and "*" for numbers of a run
    that did not end well; an outcome's code where there are no numbers.
    Blocks that take unequal bytes show their range and are shaded by
    their mean, so that neither the text nor the shade says less than a
    block takes."""
    if not row.slot:
        return CODES[row.outcome], None
    size = low_high(row.size) if row.size else "-"
    mark = "*" if row.outcome in (Outcome.SOME_FAILED, Outcome.KILLED_AFTER) else ""
    takes = row.takes
    return f"{size}/{low_high(takes)}{mark}", sum(takes) / len(takes)


def columns_of(rows):
    """The columns, each (label, group, name, places), a place being a
    (machine, build): the machines one after another, as the rows come, and
    each machine's builds ordered by word size, a build a column, or one
    column per word size when there are too many builds. The group is the
    (machine, word size) a line and a heading mark off, with no word size
    for the columns of word sizes. A column of any machine but the first is
    labelled with its machine as well."""
    places = list(dict.fromkeys((r.machine.label, r.build) for r in rows))
    machines = list(dict.fromkeys(machine for machine, _ in places))
    several = len(machines) > 1
    columns = []
    for machine in machines:
        builds = [b for m, b in places if m == machine]
        sizes = sorted(dict.fromkeys(word_size(b) for b in builds), key=["64-bit", "32-bit", "other"].index)
        other = f"\n{shortened(machine, MACHINE_LABEL)}" if machine != machines[0] else ""
        name = f"{machine}/" if several else ""
        for size in sizes:
            mine = [b for b in builds if word_size(b) == size]
            if len(places) > MOST_COLUMNS:
                count = f"{len(mine)} build" + ("s" if len(mine) > 1 else "")
                columns.append((f"{size}, {count}{other}", (machine, None), name + size,
                                [(machine, b) for b in mine]))
            else:
                columns += [(two_lines(b) + other, (machine, size), name + b, [(machine, b)]) for b in mine]
    return columns


def shortened(text, most):
    return text if len(text) <= most else text[:most - 1] + "…"


def two_lines(name):
    """A build's name broken at the hyphen nearest its middle, so that a
    column's label is half as tall."""
    cuts = [i for i, c in enumerate(name) if c == "-"]
    if len(name) < 18 or not cuts:
        return name
    cut = min(cuts, key=lambda i: abs(i - len(name) / 2))
    return name[:cut + 1] + "\n" + name[cut + 1:]


def cell_text(shown):
    """One build's cell, or a word size's: each value its builds gave, the
    most common first, with how many gave it."""
    values = collections.Counter(cell_value(r) for r in shown)
    numbered = [(v, n) for v, n in values.most_common() if v[1]]
    listed = numbered or values.most_common()
    if len(shown) == 1:
        return listed[0][0][0], listed[0][0][1]
    text = "   ".join(f"{t} ×{n}" if n > 1 else t for (t, _), n in listed[:6]) + ("  …" if len(listed) > 6 else "")
    return text, numbered[0][0][1] if numbered else None


def draw_matrix(plt, rows, out, form):
    """Heaps down, builds across: each cell the size the heap reports and the
    bytes a block takes, shaded by those bytes on a log scale; blank where
    the combination cannot exist, an outcome's code where it gave no numbers."""
    from matplotlib.colors import LogNorm
    from matplotlib.patches import Rectangle
    from matplotlib.transforms import blended_transform_factory
    heaps, cells = matrix_cells(rows)
    columns = columns_of(rows)
    grouped = columns[0][1][1] is None
    machines = list(dict.fromkeys(machine for _, (machine, _), _, _ in columns))
    labels = [label for label, _, _, _ in columns]
    shades = [cell_value(r)[1] for r in cells.values() if r.slot] or [1, 2]
    norm = LogNorm(2 ** math.floor(math.log2(min(shades))), 2 ** math.ceil(math.log2(max(shades))))
    cmap = plt.get_cmap("YlGnBu")
    # Inches: the title, the machines and the word sizes over the labels,
    # which stand on end.
    over = 0.22 if len(machines) > 1 else 0
    head = 0.55 + over + (0.3 * max(len(label.split("\n")) for label in labels) if grouped else
                          0.065 * max(len(line) for label in labels for line in label.split("\n")))
    lines = max(LEAST_ROW_HEIGHT * len(heaps), min(ROW_HEIGHT * len(heaps), HEIGHT - head - 0.45))
    fig = plt.figure(figsize=(WIDTH, head + lines + 0.45))
    height = fig.get_figheight()
    top, bottom = 1 - head / height, 0.4 / height
    ax = fig.add_axes((0.12, bottom, 0.80, top - bottom))
    codes = set()
    for x, (_, _, name, places) in enumerate(columns):
        for y, heap in enumerate(heaps):
            shown = [cells[(p, heap)] for p in places if (p, heap) in cells]
            if not shown:
                continue  # blank: no such combination
            codes.update(r.outcome for r in shown if not r.slot)
            text, shade = cell_text(shown)
            face = cmap(norm(shade)) if shade else "white"
            cell = ax.add_patch(Rectangle((x, y), 1, 1, facecolor=face, edgecolor="0.8", linewidth=0.5))
            cell.set_gid(f"cell-{name}-{heap}")
            colour = "white" if shade and norm(shade) > 0.55 else "0.1" if shade else "0.45"
            ax.text(x + 0.5, y + 0.5, text, ha="center", va="center", fontsize=7.5 if len(text) < 7 else 6.5,
                    color=colour, style="normal" if shade else "italic")
    ax.set_xlim(0, len(columns))
    ax.set_ylim(len(heaps), 0)
    ax.set_yticks([y + 0.5 for y in range(len(heaps))], heaps, fontsize=8)
    ax.xaxis.tick_top()
    ax.set_xticks([x + 0.5 for x in range(len(columns))], labels, fontsize=8, rotation=0 if grouped else 90)
    ax.tick_params(length=0)
    for side in ax.spines.values():
        side.set_visible(False)
    # A line between word sizes, a wider one between machines; over their
    # builds the machine, as much of its name as fits, and the word size.
    above = blended_transform_factory(ax.transData, fig.transFigure)
    inches = 0.80 * WIDTH / len(columns)  # a column's width
    for x, (_, group, _, _) in enumerate(columns):
        machine, size = group
        width = sum(1 for _, g, _, _ in columns if g == group)
        if x and group != columns[x - 1][1]:
            ax.axvline(x, color="0.2", linewidth=2.4 if machine != columns[x - 1][1][0] else 1.2)
        if over and (x == 0 or machine != columns[x - 1][1][0]):
            span = sum(1 for _, g, _, _ in columns if g[0] == machine)
            ax.text(x + span / 2, 1 - 0.36 / height, shortened(machine, max(1, int(span * inches * 72 / 5.6))),
                    ha="center", va="top", fontsize=9, fontweight="bold", transform=above)
        if size and (x == 0 or group != columns[x - 1][1]):
            ax.text(x + width / 2, 1 - (0.36 + over) / height, size, ha="center", va="top", fontsize=9,
                    fontweight="bold" if not over else "normal", transform=above)
    bar = fig.add_axes((0.935, bottom, 0.012, top - bottom))
    fig.colorbar(plt.cm.ScalarMappable(norm, cmap), cax=bar)
    ticks = [2 ** k for k in range(int(math.log2(norm.vmin)), int(math.log2(norm.vmax)) + 1)]
    bar.set_yticks(ticks, [f"{t:g}" for t in ticks], fontsize=7)
    bar.minorticks_off()
    bar.set_ylabel("bytes a block takes (log scale)", fontsize=8)
    fig.text(0.01, 1 - 0.1 / height, "What a one-byte block takes: the size the heap reports / the bytes up to "
             "the next block, or its slot where blocks are scattered", fontsize=11, va="top", ha="left")
    legend = ["blank: no such combination", "-: the heap reports no size"]
    uneven = [r.takes for r in cells.values() if r.slot and len(set(r.takes)) > 1]
    if uneven:
        legend.append(f"{low_high(uneven[0])}: blocks that take unequal bytes, shaded by their mean")
    if any(r.outcome in (Outcome.SOME_FAILED, Outcome.KILLED_AFTER) for r in cells.values()):
        legend.append("*: some blocks failed, or killed after its report")
    legend += [f"{code}: {o.value}" for o, code in CODES.items() if o in codes]
    fig.text(0.12, 0.1 / height, "    ".join(legend), fontsize=7.5, color="0.3", va="bottom")
    save(fig, out, form)
    plt.close(fig)


def class_rows(rows):
    """The rows of heap_sizes that --chart draws with --sizes; ChartFailure
    when it cannot draw them on one screen."""
    drawn = [r for r in rows if r.outcome is Outcome.OK and r.runs]
    if not drawn:
        raise ChartFailure("--chart: no row has heap_sizes's lines to draw")
    panels = len(class_panels(drawn))
    if panels > CLASS_COLUMNS * CLASS_ROWS:
        raise ChartFailure(f"--chart: {panels} heaps are too many for one screen (at most "
                           f"{CLASS_COLUMNS * CLASS_ROWS}); choose some with --build or --heap")
    return drawn


# Panels of 1.55 by 1.4 inches, eight across and six down: 1364 by 979 px
# at most, one screen, for every heap of a full run.
CLASS_COLUMNS, CLASS_ROWS = 8, 6
CLASS_WIDTH, CLASS_HEIGHT = 1.55, 1.4


def class_panels(rows):
    """A panel per heap, the C library's own heap one per C library, as
    {title: rows}: the builds of one heap share its classes' steps."""
    panels = {}
    for r in rows:
        title = r.heap
        if r.heap == "system":
            title = f"system ({c_library(r.build)})"
        panels.setdefault(title, []).append(r)
    return panels


def short_build(name):
    """A build's name within a small panel: its processor or board, and the
    C library where the panel's title does not name it."""
    words = [w for w in name.split("-") if w not in ("linux", "baremetal", "windows")]
    return "-".join(words) or name


def c_library(name):
    """The C library of a build, by the registry's word or its build's kind."""
    build = BUILDS.get(name)
    if build is None:
        return name
    if build.libc:
        return build.libc
    if build.windows:
        return "msvcrt"
    if build.wasm:
        return "wasi-libc"
    return {"nano": "newlib-nano"}.get(name.split("-")[1], name.split("-")[1]) if build.bare else name


def draw_classes(plt, rows, out, form):
    """Each heap's panel: what a block of each request takes (its slot)
    against the request, both on log scales, a line per build, and the
    request itself dashed beneath, so that each step of a class and the
    room it leaves show at a glance."""
    panels = class_panels(class_rows(rows))
    columns = min(CLASS_COLUMNS, len(panels))
    lines = math.ceil(len(panels) / columns)
    fig, axes = plt.subplots(lines, columns, figsize=(CLASS_WIDTH * columns, CLASS_HEIGHT * lines + 0.5),
                             squeeze=False)
    several = several_machines(rows)
    for ax in axes.flat[len(panels):]:
        ax.set_visible(False)
    for ax, (title, members) in zip(axes.flat, panels.items()):
        ax.plot([1, 65537], [1, 65537], color="#999999", linestyle="--", linewidth=0.6)
        for r in members:
            sizes = r.runs[0]["sizes"]
            ax.step([s[0] for s in sizes], [s[2] for s in sizes], where="post", linewidth=0.9,
                    label=" ".join([*place(r, several)[:-1], short_build(r.build)]))
        ax.set_xscale("log", base=2)
        ax.set_yscale("log", base=2)
        ax.set_title(title, fontsize=8, pad=2)
        ax.tick_params(labelsize=7, length=2, pad=1)
        ax.legend(fontsize=7, loc="upper left", frameon=False, handlelength=1, borderaxespad=0.2)
    title = "What a block takes (its slot, bytes, down) for each request (bytes, across), log scales; " \
            "dashed: the request itself"
    fig.suptitle("\n".join(textwrap.wrap(title, int(CLASS_WIDTH * columns * 15))), fontsize=8)
    fig.subplots_adjust(left=0.08, right=0.98, bottom=0.06, top=1 - 0.5 / (CLASS_HEIGHT * lines + 0.5),
                        wspace=0.35, hspace=0.5)
    # Cut to what is drawn, with a margin, so that no label meets the edge.
    fig.savefig(out, format=form, metadata={"Date": None} if form == "svg" else None, dpi=110,
                bbox_inches="tight", pad_inches=0.08)
    plt.close(fig)
