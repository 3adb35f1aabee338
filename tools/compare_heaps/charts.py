"""The charts: every row on one scale, each row's eight blocks, and heaps by
builds in a matrix. They are drawn with matplotlib, which is loaded only
when a chart is asked for; what each chart draws of the rows, and whether
it can, is known without it."""

import collections
import math
import textwrap

from .registry import BUILDS, HEAPS, SHADED_BYTES, listed
from .report import Outcome, greatest, slot_text, span
from .sizes import Size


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


def save(fig, out, form, **cut):
    """The figure as form ("svg" or "png") into out, a file name or a binary
    file; cut, as savefig takes bbox_inches, for a figure cut to what it draws."""
    fig.savefig(out, format=form, metadata={"Date": None} if form == "svg" else None, dpi=110, **cut)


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
            slot = greatest(row.slot)  # a slot that varies, at the most it takes
            bar = ax.barh(y, slot - 0.5, left=0.5, height=0.7, color=PALE, edgecolor=BLUE, linewidth=0.6)
            bar[0].set_gid(f"bar-{'/'.join(build)}-{row.heap}")
            size = max(row.size) if row.size else None
            if size is not None:
                ax.barh(y, min(size, slot) - 0.5, left=0.5, height=0.7, color=BLUE)
            label = f"no size, {slot_text(row.slot)}" if size is None else f"{size} of {slot_text(row.slot)}"
            ax.text(slot * 1.08, y, label, fontsize=7, va="center", color="0.25")
            ticks.append(y)
            labels.append(row.heap)
            y += 1
    ax.set_xscale("log", base=2)
    widest = max(greatest(r.slot) for r in drawn)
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
    Unlike the tables (report.machine_column), which name an unnamed one too,
    a picture of one machine's rows stays as it was drawn before rows said
    their machine."""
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


# The strips' places in inches: the figure's margins, each strip's share
# of its height, and within it the height of the band its blocks, their
# numbers and its note are drawn in; a strip is drawn on a scale of that
# band, 0 to 1.8 up, its blocks from 0 to 1.
STRIP_LEFT, STRIP_RIGHT, STRIP_PITCH, STRIP_BAND = 1.95, 0.32, 0.85, 0.5  # the least left margin
STRIP_TICK = 3.5  # points: a tick's length under its strip
# Ticks at steps of 1, 2, 2.5 or 5 times a power of ten, some nine to a
# strip, as matplotlib's own axes choose them at this width.
STRIP_STEPS = dict(nbins=9, steps=[1, 2, 2.5, 5, 10])


def draw_strips(plt, rows, out, form):
    """One strip per row that ran: each block's reported size filled, the
    space up to the next block (by address) left open, on the row's own
    scale. The strips share one axes, each at its place down it, as a
    figure of an axes each takes seconds to lay out."""
    from matplotlib.collections import LineCollection, PatchCollection
    drawn = strip_rows(rows)
    several = several_machines(drawn)
    fig = plt.figure(figsize=(10, STRIP_PITCH * len(drawn) + 1.6))
    width, top = fig.get_size_inches()
    unit = STRIP_BAND / 1.8  # inches in a strip's unit up
    names = max(len(name) for r in drawn for name in [*place(r, several), r.heap])
    left = max(STRIP_LEFT, 0.15 + 8 / 72 * 0.6 * names)  # room for the longest name, at 8 points
    ax = fig.add_axes((left / width, 0.55 / top, 1 - (left + STRIP_RIGHT) / width,
                       STRIP_PITCH * len(drawn) / top))
    ax.set_xlim(0, 1)
    ax.set_ylim(-(STRIP_PITCH - STRIP_BAND) / unit, (STRIP_PITCH * len(drawn) - STRIP_BAND) / unit + 1.8)
    ax.set_axis_off()
    patches, lines = [], []
    for i, row in enumerate(drawn):
        base = (len(drawn) - 1 - i) * STRIP_PITCH / unit
        draw_strip(ax, row, base, several, patches, lines, unit)
    ax.add_collection(PatchCollection(patches, match_original=True))
    ax.add_collection(LineCollection(lines, colors="black", linewidths=0.8))
    fig.text(0.02, 1 - 0.12 / top, "Eight one-byte blocks on each heap", fontsize=12, ha="left", va="top")
    fig.text(0.02, 1 - 0.45 / top,
             "filled: the size the heap reports   open: the space up to the next block   "
             "numbers: allocation order\n"
             "each strip has its own scale, in bytes from its lowest block",
             fontsize=8, va="top", color="0.3")
    save(fig, out, form)
    plt.close(fig)


def draw_strip(ax, row, base, several, patches, lines, unit):
    """A row's strip, from base up: its blocks into patches, its axis into
    lines, and its texts onto ax."""
    from matplotlib.patches import Rectangle
    from matplotlib.ticker import MaxNLocator
    run = row.runs[0]
    blocks = sorted((a, s, i) for i, (s, a) in enumerate(zip(run["size"], run["addresses"]), 1) if a != 0)
    # Offsets as floats: blocks of a 64-bit build can lie more than 2^63
    # bytes apart, which matplotlib's integers cannot hold.
    low = blocks[0][0]
    end = float(max(max(address + size for address, size, _ in blocks) - low, 1))
    # A block too narrow to see at this scale is drawn as a line in its
    # colour; a wider one gets a white edge, so that adjoining blocks part.
    thin = end / 150
    colour = RED if row.placement == "scattered" else BLUE
    last_label = None
    for i, (address, size, order) in enumerate(blocks):
        at = float(address - low)
        upto = float(blocks[i + 1][0] - low) if i + 1 < len(blocks) else at + size
        if upto > at + size:
            patches.append(Rectangle(((at + size) / end, base), (upto - at - size) / end, 1, fill=False,
                                     edgecolor=colour, linewidth=0.8))
        patches.append(Rectangle((at / end, base), max(size, 0) / end, 1, facecolor=colour,
                                 edgecolor="white" if size > thin else colour,
                                 linewidth=0.8 if size > thin else 1.2))
        # A label close to the last one goes up a line, so the two stay apart.
        x = (at + max(size, 0) / 2) / end
        raised = last_label is not None and x - last_label[0] < 1 / 40 and not last_label[1]
        ax.text(x, base + (1.42 if raised else 1.08), str(order), ha="center", va="bottom", fontsize=7)
        last_label = (x, raised)
    tick = STRIP_TICK / 72 / unit
    lines.append(((0, base), (1, base)))
    for value in MaxNLocator(**STRIP_STEPS).tick_values(0, end):
        if value <= end:
            lines.append(((value / end, base), (value / end, base - tick)))
            ax.text(value / end, base - tick * 1.6, f"{value:.10g}", ha="center", va="top", fontsize=7)
    ax.annotate("\n".join([*place(row, several), row.heap]), (0, base + 0.9), xytext=(-4, 0),
                textcoords="offset points", ha="right", va="center", fontsize=8,
                gid=f"strip-{'/'.join(place(row, several))}-{row.heap}")
    ax.text(1.0, base + 1.8, f"{span(row.size)} B each, slot {slot_text(row.slot)}, {row.placement}", ha="right",
            va="bottom", fontsize=7, color="0.3")


# The matrix: a cell per heap and build. A code stands for the outcome of
# a cell without numbers (a report of blocks that all failed or all sat at
# one address has no slot), so that a cell stays one short word wide.
CODES = {Outcome.OK: "OK", Outcome.NO_SIZE: "NS", Outcome.SOME_FAILED: "BF", Outcome.KILLED_AFTER: "KA",
         Outcome.NOT_INSTALLED: "NI", Outcome.NOT_BUILT: "NB", Outcome.WRONG_ARCHITECTURE: "WA",
         Outcome.CANNOT_RUN: "CR", Outcome.REFUSED: "RF", Outcome.KILLED_BEFORE: "KB", Outcome.EXITED: "EX",
         Outcome.TIMED_OUT: "TO", Outcome.MALFORMED: "MF", Outcome.OUT_OF_MEMORY: "OOM", Outcome.STOPPED: "ST",
         Outcome.UNSUPPORTED: "US", Outcome.WRONG_PROBE: "WP",
         Outcome.OVER_MEMORY: "OM"}
# A line of the matrix and a column, in inches, and its fonts' sizes in
# points: the text of a cell, a line's and a column's labels, and the rest.
LINE, COLUMN = 0.17, 0.75
CELL_FONT, LABEL_FONT, NOTE_FONT = 7.5, 8, 7.5
MACHINE_FONT = 7  # points: a machine's name over its columns, bold, wrapped to their width
# A heap is a line of the matrix: 300 of them make a picture some 6,000 px
# tall, which matplotlib draws in some seconds. Past that it is no picture
# to read, and past some 2,500 heaps it is taller than matplotlib draws at all.
MOST_HEAPS = 300
# Builds are its columns, or processors in the C libraries' panel: a
# panel with more of them than one screen's width holds goes on below, in
# as many panels as they take; past 70, some six panels of each, it is no
# picture to read.
MOST_COLUMNS = 70
SCREEN = 1400 / 110  # inches: one screen's width, at the pictures' resolution
OWN, LOADED = "C libraries' own heaps", "Heaps loaded into a glibc or Windows program"
MATRIX_TITLE = ("What a one-byte block takes: the size the heap reports / the bytes up to the next block, "
                "or its slot where blocks are scattered")
# The C libraries by the names their projects give them.
C_LIBRARIES = {"uclibc": "uClibc-ng", "nano": "newlib-nano"}


def libc_word(build):
    """The word for a build's C library in its name: its triple's, or a board's."""
    return dict(build.toolchain).get("baremetal_libc") or build.libc


def on_own_system(row):
    """Whether a row was measured on its build's own system, as a report
    captured there is, its machine known by its name alone, rather than
    under the build's launcher here or on a machine that saved its run."""
    return row.machine.name is not None and row.machine.os is None


def c_library(build, row):
    """The C library whose own heap a build's system heap is, for the row:
    a Windows build's msvcrt is Wine's, but for a report captured on Windows."""
    if build.windows:
        return "Windows' msvcrt" if on_own_system(row) else "Wine's msvcrt"
    if build.wasm:
        return dict(build.toolchain).get("emscripten_malloc", "wasi-libc")
    return C_LIBRARIES.get(libc_word(build), libc_word(build))


def processor(build):
    """A build's processor, and a board's name under it: the build's name
    without its system's word and its C library's."""
    words = [w for w in build.name.split("-") if w not in ("linux", "windows", "baremetal", build.kind, libc_word(build))]
    board = dict(build.toolchain).get("baremetal_board")
    name = "-".join(words)
    return name if not board else board if name in board else f"{name}\n{board}"


def where_drawn(place, heap, row):
    """A cell's panel, line and column. A C library's own heap depends on
    the library and the processor alone: its panel has them down and across,
    so that one line reads a library over every processor. Any other heap
    is loaded into a build's program: its panel has heaps down and builds
    across."""
    machine, name = place
    build = BUILDS.get(name)
    if build is not None and (heap == "system" or heap in HEAPS and HEAPS[heap].toolchain):
        return 0, c_library(build, row) if heap == "system" else heap, (machine, processor(build))
    return 1, heap, (machine, name.replace("-", "-\n", 1))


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
                if build is None or heap not in HEAPS or listed(HEAPS[heap], build):
                    cells.setdefault((where, heap), row)
    return heaps, cells


def cell_value(row):
    """What a row's cell says and the bytes it is shaded by: "size/takes",
    with "-" for a heap that reports no size and "*" for numbers of a run
    that did not end well; an outcome's code where there are no numbers.
    A slot that varies shows its range and is shaded by its mean, so that
    neither the text nor the shade says less than a block takes."""
    if not row.slot:
        return CODES[row.outcome], None
    size = span(row.size, "-") if row.size else "-"
    mark = "*" if row.outcome in (Outcome.SOME_FAILED, Outcome.KILLED_AFTER) else ""
    takes = row.takes
    return f"{size}/{span(takes, '-')}{mark}", sum(takes) / len(takes)


def narrower(columns):
    """What makes a matrix of these (machine, label) columns narrower: fewer
    builds where they alone are too many; else fewer machines, each of
    whose builds is a column of its own, which --build cannot thin out
    where each machine has one."""
    builds, machines = {label for _, label in columns}, {machine for machine, _ in columns}
    if len(builds) > MOST_COLUMNS:
        return "choose some builds with --build"
    fewer = f"the rows of {len(machines)} machines, each with columns of its own: render fewer machines' rows at once"
    return fewer + (", or choose some builds with --build" if len(builds) > 1 else "")


def matrix_layout(rows):
    """The panels --matrix draws, each (title, lines, columns, cells): the
    labels of its lines, its columns as (machine, label) with each
    machine's together, and its cells, (line, column) -> (name, row), the
    name being the row's build and heap, after its machine when the rows
    come from more than one; ChartFailure when it cannot draw them. A row
    is a cell of its own: should two rows come to one cell of the C
    libraries' panel, the second has a column of its build."""
    heaps, cells = matrix_cells(rows)
    machines = list(dict.fromkeys(machine for (machine, _), _ in cells))
    panels = [(OWN, {}, {}, {}), (LOADED, {}, {}, {})]
    for (place, heap), row in cells.items():
        panel, line, column = where_drawn(place, heap, row)
        _, lines, columns, drawn = panels[panel]
        if (line, column) in drawn:
            column = (place[0], place[1])
        lines.setdefault(line, None)
        columns.setdefault(column, None)
        name = "/".join(place) if len(machines) > 1 else place[1]
        drawn[(line, column)] = (f"{name}-{heap}", row)
    widest = max((columns for _, _, columns, _ in panels), key=len)
    if len(widest) > MOST_COLUMNS:
        raise ChartFailure(f"--matrix: {len(widest)} columns are too many for one matrix (at most {MOST_COLUMNS}); "
                           f"{narrower(widest)}")
    left = lines_left(list(lines) for _, lines, _, _ in panels)
    across = max(1, int((SCREEN - left - BAR_ROOM) / COLUMN))
    return [(title if not i else f"{title}, continued", list(lines), part,
             {(line, column): cell for (line, column), cell in drawn.items() if column in part})
            for title, lines, columns, drawn in panels if drawn
            for i, part in enumerate(wrapped(sorted(columns, key=lambda c: machines.index(c[0])), across))]


def wrapped(columns, across):
    """The columns in parts of at most across: a machine's together where
    they fit a part, so that a part breaks between machines where it can."""
    parts = [[]]
    for machine in dict.fromkeys(m for m, _ in columns):
        own = [c for c in columns if c[0] == machine]
        if parts[-1] and len(parts[-1]) + len(own) > across and len(own) <= across:
            parts.append([])
        for column in own:
            if len(parts[-1]) == across:
                parts.append([])
            parts[-1].append(column)
    return parts


def lines_left(lines):
    """Inches left of the cells: room for the longest label of a line."""
    return 0.25 + LABEL_FONT / 72 * 0.56 * max(len(line) for panel in lines for line in panel)


def machine_names(columns):
    """Each machine's name over its columns, as (first column, columns, the
    name's lines), wrapped to their width between words, and a word wider
    than them across lines, never cut short."""
    names = []
    for x, (machine, _) in enumerate(columns):
        if x == 0 or machine != columns[x - 1][0]:
            across = sum(1 for m, _ in columns if m == machine)
            most = max(1, int(across * COLUMN * 72 / (MACHINE_FONT * 0.66)))
            names.append((x, across, textwrap.wrap(machine, most) or [machine]))
    return names


def draw_matrix(plt, rows, out, form, measure=None):
    """Each row a cell: the size the heap reports and the bytes a block
    takes, shaded by those bytes on the one log scale of every matrix;
    blank where the combination cannot exist, an outcome's code where it
    gave no numbers. The sizes are laid out in inches, so that a line, a
    column and the colour bar are the same in every picture. Another
    measure's module, such as reuse's, gives its own cells in the same
    marks: its MATRIX_TITLE, MATRIX_SCALE and MATRIX_BAR, and its
    matrix_cell and matrix_marks."""
    from matplotlib.colors import LogNorm
    panels = matrix_layout(rows)
    several = len({machine for _, _, columns, _ in panels for machine, _ in columns}) > 1
    scale, cmap = measure.MATRIX_SCALE if measure else SHADED_BYTES, plt.get_cmap("YlGnBu")
    norm = LogNorm(*scale, clip=True)
    value = measure.matrix_cell if measure else cell_value
    left = lines_left(lines for _, lines, _, _ in panels)
    across = max(len(columns) for _, _, columns, _ in panels)
    # As wide as its columns and the colour bar, and no narrower than its
    # panels' titles; its own title and the legend are broken to fit.
    width = max(left + across * COLUMN + BAR_ROOM, 5)
    title = textwrap.wrap(measure.MATRIX_TITLE if measure else MATRIX_TITLE, int((width - 0.2) * 72 / (11 * 0.55)))
    legend = matrix_legend(panels, int((width - 0.3) * 72 / (NOTE_FONT * 0.58)), measure)
    over = 0.2 + 0.2 * len(title)
    # Inches over a panel's cells: its title, its machines' names of as many
    # lines as the longest takes, and its columns' labels of one line or two.
    labels = [0.06 + 0.14 * max(label.count("\n") + 1 for _, label in columns) for _, _, columns, _ in panels]
    names = [max(len(name) for _, _, name in machine_names(columns)) if several else 0
             for _, _, columns, _ in panels]
    heads = [0.22 + (0.08 + 0.11 * lines if lines else 0) + over for over, lines in zip(labels, names)]
    cells = sum(head + LINE * len(lines) for head, (_, lines, _, _) in zip(heads, panels))
    height = max(over + cells + 0.12 * len(panels) + 0.16 * len(legend) + 0.16, over + heads[0] + BAR + 0.3)
    fig = plt.figure(figsize=(width, height))
    top = height - over
    for head, over, panel in zip(heads, labels, panels):
        draw_panel(fig, panel, (left, top, head, over), (width, height), norm, cmap, several, value)
        top -= head + LINE * len(panel[1]) + 0.12
    bar = fig.add_axes(((width - 0.85) / width, (height - over - heads[0] - BAR) / height,
                        0.15 / width, BAR / height))
    fig.colorbar(plt.cm.ScalarMappable(norm, cmap), cax=bar)
    base = 10 if measure else 2
    ticks = [base ** k for k in range(round(math.log(norm.vmin, base)), round(math.log(norm.vmax, base)) + 1)]
    bar.set_yticks(ticks, [f"{round(t):,}" if measure else f"{t:g}" for t in ticks], fontsize=7)
    bar.minorticks_off()
    bar.set_ylabel(measure.MATRIX_BAR if measure else "bytes a block takes (log scale)", fontsize=LABEL_FONT)
    bar.set_gid("colour-bar")
    fig.text(0.1 / width, 1 - 0.1 / height, "\n".join(title), fontsize=11, va="top", ha="left")
    fig.text(0.1 / width, 0.12 / height, "\n".join(legend), fontsize=NOTE_FONT, color="0.3", va="bottom",
             linespacing=1.5)
    save(fig, out, form)
    plt.close(fig)


BAR = 2.6  # inches: the colour bar's height, the same in every picture
BAR_ROOM = 1.15  # inches right of the cells: the colour bar and its labels


def draw_panel(fig, panel, at, size, norm, cmap, several, value=cell_value):
    """One panel: its title, the machines (of several) and the labels over
    its columns, its lines' labels and its cells, each (text, shade) by
    value, from at = (left, top, head, over) in inches, over being the
    height of the columns' labels."""
    from matplotlib.patches import Rectangle
    title, lines, columns, drawn = panel
    (left, top, head, over), (width, height) = at, size
    body = LINE * len(lines)
    ax = fig.add_axes((left / width, (top - head - body) / height, COLUMN * len(columns) / width, body / height))
    fig.text(0.1 / width, top / height, title, fontsize=9, fontweight="bold", va="top")
    for (line, column), (name, row) in drawn.items():
        x, y = columns.index(column), lines.index(line)
        text, shade = value(row)
        text = CODES[row.outcome] if text is None else text
        face = cmap(norm(shade)) if shade else "white"
        cell = ax.add_patch(Rectangle((x, y), 1, 1, facecolor=face, edgecolor="0.8", linewidth=0.5))
        cell.set_gid(f"cell-{name}")
        colour = "white" if shade and norm(shade) > 0.55 else "0.1" if shade else "0.45"
        ax.text(x + 0.5, y + 0.5, text, ha="center", va="center", fontsize=CELL_FONT if len(text) < 8 else 7,
                color=colour, style="normal" if shade else "italic", gid=f"text-{name}")
    ax.set_xlim(0, len(columns))
    ax.set_ylim(len(lines), 0)
    ax.set_yticks([y + 0.5 for y in range(len(lines))], lines, fontsize=LABEL_FONT)
    ax.xaxis.tick_top()
    ax.set_xticks([x + 0.5 for x in range(len(columns))], [label for _, label in columns], fontsize=CELL_FONT)
    ax.tick_params(length=0)
    for side in ax.spines.values():
        side.set_visible(False)
    # A wide line between machines, and each machine's name over its columns.
    for x, (machine, _) in enumerate(columns):
        if x and machine != columns[x - 1][0]:
            ax.axvline(x, color="0.2", linewidth=2.4)
    if several:
        for x, across, name in machine_names(columns):
            ax.annotate("\n".join(name), (x + across / 2, 1), xycoords=("data", "axes fraction"),
                        xytext=(0, over * 72), textcoords="offset points", ha="center", va="bottom",
                        fontsize=MACHINE_FONT, fontweight="bold", linespacing=1.05)


def matrix_legend(panels, most, measure=None):
    """Lines of at most most characters that explain every mark and code
    the cells show; another measure's marks are its module's."""
    rows = [row for _, _, _, drawn in panels for _, row in drawn.values()]
    items = ["blank: no such combination"]
    if measure:
        items += measure.matrix_marks(rows)
        codes = {r.outcome for r in rows if not r.runs}
    else:
        items += slot_marks(rows)
        codes = {r.outcome for r in rows if not r.slot}
    items += [f"{code}: {o.value}" for o, code in CODES.items() if o in codes]
    lines = [items[0]]
    for item in items[1:]:
        if len(lines[-1]) + 4 + len(item) <= most:
            lines[-1] += "    " + item
        else:
            lines.append(item)
    return lines


def slot_marks(rows):
    """The marks of the one-byte block's cells that the rows show."""
    items = ["-: the heap reports no size"]
    uneven = [r.takes for r in rows if r.slot and len(set(r.takes)) > 1]
    if uneven:
        items.append(f"{span(uneven[0], '-')}: a slot that varies, shaded by its mean")
    if any(r.slot and r.outcome in (Outcome.SOME_FAILED, Outcome.KILLED_AFTER) for r in rows):
        items.append("*: some blocks failed, or killed after its report")
    return items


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


# Panels eight across and five down, each its axes with room under them
# for the names of the builds each of its lines stands for: 1,400 by
# 1,000 px at most, one screen, for every heap of a full run.
CLASS_COLUMNS, CLASS_ROWS = 8, 5
CLASS_WIDTH, CLASS_AXES = 1.58, 0.86  # inches: a panel's pitch across, and its axes' height
CLASS_FONT = 7  # points: the builds' names and the ticks
CLASS_NAMES = 26  # characters of a line of names under a panel, at that size
# Inches under a panel's axes: its ticks' labels, a line of its names, and
# the title of the panel below.
CLASS_TICKS, CLASS_NAME_LINE, CLASS_TITLE = 0.16, 0.118, 0.17
# A colour per processor, the same in every panel: dark enough for a thin
# line, and no two of them shades of one hue, as x86_64 and i686 were in
# matplotlib's paired palette.
CLASS_COLOURS = ["#1f77b4", "#d62728", "#2ca02c", "#ff7f0e", "#9467bd", "#8c564b", "#e377c2", "#17becf",
                 "#000000", "#bcbd22", "#7f7f7f", "#7b0051"]


def class_panels(rows):
    """A panel per heap, the C library's own heap one per C library, as
    {title: rows}: the builds of one heap share its classes' steps."""
    panels = {}
    for r in rows:
        title = r.heap
        build = BUILDS.get(r.build)
        if r.heap == "system" and build:
            title = f"system ({c_library(build, r)})"
        panels.setdefault(title, []).append(r)
    return panels


def class_key(row, several):
    """What a line's colour stands for: the build's processor (with its
    machine when the rows come from several), the same in every panel."""
    build = BUILDS.get(row.build)
    name = processor(build).split("\n")[0] if build else row.build
    return " ".join([*place(row, several)[:-1], name])


def unused(size):
    """The share of a block's slot, in per cent, that its request leaves
    unused: where a slot varies, of the most it takes."""
    slot = greatest(size.slot)
    return 100 * (slot - size.request) / slot


def class_lines(rows, several):
    """A panel's lines, as (keys, requests, shares): each the share of the
    slot every request leaves unused, broken where heap_sizes skipped
    requests, so that no line claims a request it did not ask; and the keys
    of every build whose line it is, as builds that agree would draw one
    line over another and hide all but the last."""
    lines = {}
    for r in rows:
        sizes = [Size.from_json(s) for s in r.runs[0]["sizes"]]
        requests, shares = [], []
        for s in sizes:
            if requests and s.request != requests[-1] + 1:
                requests.append(math.nan)
                shares.append(math.nan)
            requests.append(s.request)
            shares.append(unused(s))
        drawn = lines.setdefault((tuple(requests), tuple(shares)), [])
        drawn.append(class_key(r, several))
    return [(keys, list(requests), list(shares)) for (requests, shares), keys in lines.items()]


def names_columns(labels):
    """Two columns of names under a panel of more than three lines each
    one short name, as scudo's builds each have a line: else one."""
    return 2 if len(labels) > 3 and all(len(label) <= CLASS_NAMES // 2 - 2 for label in labels) else 1


def names_height(labels):
    """The lines of text the names under a panel take."""
    if names_columns(labels) == 2:
        return math.ceil(len(labels) / 2)
    return sum(label.count("\n") + 1 for label in labels)


def request_text(v, _=None):
    """A request's tick: bytes, or KiB past 1,024, as 4K."""
    return f"{v / 1024:g}K" if v >= 1024 else f"{v:g}"


def draw_classes(plt, rows, out, form):
    """Each heap's panel: the share of its slot a block of each request
    leaves unused, on a linear scale, against the request on a log scale,
    so that how near each heap's classes fit shows: a line per set of
    builds whose blocks agree, coloured by the first one's processor alike
    in every panel, and named under the panel."""
    from matplotlib.ticker import FixedLocator, FuncFormatter, NullFormatter
    drawn = class_rows(rows)
    panels = class_panels(drawn)
    several = several_machines(rows)
    keys = list(dict.fromkeys(class_key(r, several) for r in drawn))
    colours = {k: CLASS_COLOURS[i % len(CLASS_COLOURS)] for i, k in enumerate(keys)}
    lines = {title: class_lines(members, several) for title, members in panels.items()}
    labels = {title: [textwrap.fill(" ".join(k), CLASS_NAMES) for k, _, _ in drawn_lines]
              for title, drawn_lines in lines.items()}
    most = max(names_height(panel) for panel in labels.values())
    columns = min(CLASS_COLUMNS, len(panels))
    down = math.ceil(len(panels) / columns)
    heading = ("What a block takes beyond its request, as a share of the block (per cent, up), for each "
               "request (bytes, log scale, across); under each panel, the builds each line stands for")
    heading = textwrap.wrap(heading, int(CLASS_WIDTH * columns * 14))
    short = any(0 <= s[1] < s[0] for r in drawn for s in r.runs[0]["sizes"])
    # Inches: the heading over the panels, and under each panel's axes room
    # for the most names any panel has; the last row has no title below.
    head, foot = 0.3 + 0.13 * len(heading), 0.1 + (0.16 if short else 0)
    gap = CLASS_TICKS + CLASS_NAME_LINE * most + CLASS_TITLE
    height = head + down * (CLASS_AXES + gap) - CLASS_TITLE + foot
    fig, axes = plt.subplots(down, columns, figsize=(CLASS_WIDTH * columns, height), squeeze=False)
    for ax in axes.flat[len(panels):]:
        ax.set_visible(False)
    for ax, title in zip(axes.flat, panels):
        handles = []
        for keys_of, requests, shares in lines[title]:
            # The few requests past 256 stand alone on a log scale: a dot
            # each, so that a short run of them still shows.
            alone = [i for i, request in enumerate(requests) if request > 256]
            handles += ax.plot(requests, shares, linewidth=0.9, color=colours[keys_of[0]], marker="o",
                               markersize=1.6, markevery=alone)
        # A size the heap reports below the request is its fault, marked where it is.
        for r in panels[title]:
            sizes = [Size.from_json(s) for s in r.runs[0]["sizes"]]
            faults = [s for s in sizes if 0 <= s.len < s.request]
            if faults:
                ax.plot([s.request for s in faults], [unused(s) for s in faults], linestyle="none", marker="x",
                        markersize=3, color=RED, gid=f"short-{r.build}-{r.heap}")
        ax.set_xscale("log", base=2)
        ax.set_xlim(0.8, 90000)
        ax.xaxis.set_major_locator(FixedLocator([1, 16, 256, 4096, 65536]))
        ax.xaxis.set_major_formatter(FuncFormatter(request_text))
        ax.xaxis.set_minor_formatter(NullFormatter())
        ax.set_ylim(-4, 104)
        ax.set_yticks([0, 25, 50, 75, 100])
        ax.grid(axis="y", color="0.9", linewidth=0.5)
        ax.set_axisbelow(True)
        ax.set_title(title, fontsize=8, pad=2)
        ax.tick_params(labelsize=CLASS_FONT, length=2, pad=1)
        ax.legend(handles, labels[title], loc="upper left", bbox_to_anchor=(-0.22, -0.16), fontsize=CLASS_FONT,
                  frameon=False, handlelength=1.0, handletextpad=0.4, borderaxespad=0, borderpad=0,
                  labelspacing=0.15, ncol=names_columns(labels[title]), columnspacing=0.8)
    if short:
        fig.legend([plt.Line2D([], [], linestyle="none", marker="x", color=RED)],
                   ["a size the heap reports below the request, its fault"], loc="lower center",
                   fontsize=CLASS_FONT, frameon=False, handlelength=1.2)
    fig.suptitle("\n".join(heading), fontsize=8, y=1 - 0.08 / height, va="top")
    fig.subplots_adjust(left=0.04, right=0.99, bottom=(foot + gap - CLASS_TITLE) / height, top=1 - head / height,
                        wspace=0.32, hspace=gap / CLASS_AXES)
    # Cut to what is drawn, with a margin, so that no label meets the edge.
    save(fig, out, form, bbox_inches="tight", pad_inches=0.08)
    plt.close(fig)
