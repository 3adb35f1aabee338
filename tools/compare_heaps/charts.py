"""The charts: every row on one scale, and each row's eight blocks. They are
drawn with matplotlib, which is loaded only when a chart is asked for."""

import collections
import math
import textwrap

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


def save(fig, path):
    svg = path.lower().endswith(".svg")
    fig.savefig(path, metadata={"Date": None} if svg else None, dpi=110)


BLUE, RED, PALE = "#2c6fbb", "#c0392b", "#c9daf0"
MOST_ROWS = 300  # past this a chart is taller than matplotlib draws


def check_count(option, drawn):
    if len(drawn) > MOST_ROWS:
        raise ChartFailure(f"{option}: {len(drawn)} rows are too many for one chart (at most {MOST_ROWS}); "
                           "choose some with --build or --heap")


def draw_bars(plt, rows, path):
    """Every row with addresses as a bar on one scale in bytes: the slot
    each block takes, with the size the heap reports filled inside it."""
    drawn = [r for r in rows if r.slot]
    missing = [r for r in rows if not r.slot and not r.outcome.impossible]
    if not drawn:
        raise ChartFailure("--chart: no row has a report to draw")
    check_count("--chart", drawn)
    builds = list(dict.fromkeys(r.build for r in drawn))
    slots = len(drawn) + len(builds)
    fig, ax = plt.subplots(figsize=(11 if missing else 8, 0.28 * slots + 1.6))
    y, ticks, labels = 0, [], []
    for build in builds:
        ax.text(0.52, y, build, fontsize=9, fontweight="bold", va="center")
        y += 1
        for row in (r for r in drawn if r.build == build):
            bar = ax.barh(y, row.slot - 0.5, left=0.5, height=0.7, color=PALE, edgecolor=BLUE, linewidth=0.6)
            bar[0].set_gid(f"bar-{row.build}-{row.heap}")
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
        fig.text(0.70, 0.88, "Rows without numbers\n\n" + missing_note(missing), fontsize=7, va="top",
                 color="0.3", linespacing=1.4)
        fig.tight_layout(rect=(0, 0, 0.69, 1))
    else:
        fig.tight_layout()
    save(fig, path)
    plt.close(fig)


def missing_note(rows):
    """Each build's rows without numbers, grouped by outcome."""
    groups = collections.defaultdict(list)
    for row in rows:
        groups[(row.build, row.outcome.value)].append(row.heap or "")
    lines = []
    for (build, outcome), heaps in groups.items():
        text = f"{build}, {outcome}: {', '.join(h for h in heaps if h)}".rstrip(": ")
        lines += textwrap.wrap(text, 48, subsequent_indent="    ")
    return "\n".join(lines)


def draw_strips(plt, rows, path):
    """One strip per row that ran: each block's reported size filled, the
    space up to the next block (by address) left open, on the row's own scale."""
    from matplotlib.patches import Rectangle
    drawn = [r for r in rows if r.size and r.slot]
    if not drawn:
        raise ChartFailure("--strips: no row has a report with sizes to draw")
    check_count("--strips", drawn)
    fig, axes = plt.subplots(len(drawn), 1, figsize=(10, 0.85 * len(drawn) + 1.6), squeeze=False)
    for ax, row in zip(axes[:, 0], drawn):
        draw_strip(ax, row, Rectangle)
    top = fig.get_figheight()
    fig.suptitle("Eight one-byte blocks on each heap", fontsize=12, x=0.02, y=1 - 0.12 / top, ha="left", va="top")
    fig.text(0.02, 1 - 0.45 / top,
             "filled: the size the heap reports   open: the space up to the next block   "
             "numbers: allocation order\n"
             "each strip has its own scale, in bytes from its lowest block",
             fontsize=8, va="top", color="0.3")
    fig.tight_layout(rect=(0, 0, 1, 1 - 0.85 / top), h_pad=0.6)
    save(fig, path)
    plt.close(fig)


def draw_strip(ax, row, Rectangle):
    ax.set_gid(f"strip-{row.build}-{row.heap}")
    run = row.runs[0]
    blocks = sorted((a, s, i) for i, (s, a) in enumerate(zip(run["size"], run["addresses"]), 1) if a != 0)
    base = blocks[0][0]
    end = max(address + size for address, size, _ in blocks) - base
    # A block too narrow to see at this scale is drawn as a line in its
    # colour; a wider one gets a white edge, so that adjoining blocks part.
    thin = end / 150
    colour = RED if row.placement == "scattered" else BLUE
    last_label = None
    for i, (address, size, order) in enumerate(blocks):
        at = address - base
        upto = blocks[i + 1][0] - base if i + 1 < len(blocks) else at + size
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
    ax.set_ylabel(f"{row.build}\n{row.heap}", rotation=0, ha="right", va="center", fontsize=8)
    ax.text(1.0, 1.0, f"{span(row.size)} B each, slot {row.slot}, {row.placement}", transform=ax.transAxes,
            ha="right", va="bottom", fontsize=7, color="0.3")
