"""What heap_sizes printed: its line per request and its growth per one-byte
block, in the form heap_sizes(1) gives, read by this one parser; the
classes a heap's lines make; and a row of them as --sizes --json writes it
and reads it back."""

import dataclasses
import json
import math
import re
import statistics

from .registry import BUILDS
from .report import TOO_WIDE, Machine, Malformed, Outcome, Result, Row, held_text, judge_program, printable, \
    quoted, slot_text, span
from .wrap import folded, listed

SIZES_LIMIT = 65536  # 281 lines of under 60 bytes; anything longer is not heap_sizes's
SHARE = r"[0-9]{1,20}(?:\.[0-9][0-9])?"
SIZE_LINE = re.compile(rf"request\[ *([0-9]{{1,20}})\]    len\[ *(-1|-2|[0-9]{{1,20}})\]   "
                       rf"slot\[ *({SHARE})(?:\.\.({SHARE}))?\]   (ascending|descending|scattered)(   once)?")
# printf's %d of the whole bytes prints no leading zeros.
HELD_LINE = re.compile(r"held\[(-?(?:0|[1-9][0-9]{0,18})\.[0-9][0-9]|unknown)\] per one-byte block, by "
                       r"(resident pages|private bytes|heap end|module memory)")
SIZE_MAX = 2**31 - 1  # the size is printed from a 32-bit int
# The requests heap_sizes asks, in order (src/sizes.h): each from 1 to 256,
# then each power of two from 512 to 64 KiB with its neighbours; the small
# ones in two batches always, so that only a large one is taken once.
SMALL_SIZES = 256
REQUESTS = tuple(range(1, SMALL_SIZES + 1)) + tuple(2 ** k + d for k in range(9, 17) for d in (-1, 0, 1))
# The longest cycle heap_sizes finds: half the 15 gaps of a batch of 16.
LONGEST_CYCLE = 7
HELD_BLOCKS = 100000  # the one-byte blocks whose growth is divided among them


@dataclasses.dataclass(frozen=True)
class Size:
    request: int
    len: int  # -1 where the heap reports no size, -2 where its answer is past 32 bits
    slot: object  # bytes, whole or to the hundredth; (least, greatest) where the slot varies
    placement: str
    once: bool = False  # the heap had no room for a second batch

    def __post_init__(self):
        # JSON keeps a range as a list.
        if isinstance(self.slot, list):
            object.__setattr__(self, "slot", tuple(self.slot))

    @classmethod
    def from_json(cls, entry):
        """A line as --sizes --json keeps it: [request, len, slot,
        placement], and "once" after them where the heap had no room for a
        second batch."""
        return cls(*entry[:4], once=entry[4:] == ["once"])

    def to_json(self):
        return [self.request, self.len, list(self.slot) if isinstance(self.slot, tuple) else self.slot,
                self.placement, *(["once"] if self.once else [])]

    def line(self):
        """The line as heap_sizes prints it."""
        return f"request[{self.request:5d}]    len[{self.len:5d}]   slot[{slot_text(self.slot, 5)}]   " \
            f"{self.placement}{'   once' if self.once else ''}"


@dataclasses.dataclass(frozen=True)
class Sizes:
    sizes: tuple
    held: float = None  # bytes per one-byte block; None where the platform could not say
    measure: str = None  # what the platform counted
    spread: tuple = None  # the least and the greatest held where runs differed

    def classes(self):
        """Runs of consecutive requests whose blocks take the same slot and
        are given the same size, or a size that keeps pace with the request
        (musl's, the request itself), as (first request, last request,
        smallest len, largest len, slot)."""
        groups = []
        for s in self.sizes:
            group = groups[-1] if groups else []
            if group and group[-1].slot == s.slot and (alike(group + [s], lambda g: g.len) or
                                                       alike(group + [s], lambda g: g.len - g.request)):
                group.append(s)
            else:
                groups.append([s])
        return [(g[0].request, g[-1].request, min(s.len for s in g), max(s.len for s in g), g[0].slot)
                for g in groups]

    def short(self):
        """The requests whose block the heap says holds less than was asked,
        with what it says: a size query's fault (malloc_usable_size(3)
        promises no less), as uClibc-ng's gives 16 for 24."""
        return [(s.request, s.len) for s in self.sizes if 0 <= s.len < s.request]


def alike(group, value):
    return len({value(s) for s in group}) == 1


def parse_sizes(text, build):
    """heap_sizes's lines, LF or CRLF, as it prints them on the build: a
    line for each of its requests, and its growth; Malformed says what is
    off. A build of None is one this tool does not know, taken as 64-bit."""
    lines = [line.removesuffix("\r") for line in text.split("\n")]
    if lines[-1] == "":
        lines.pop()
    if not lines:
        raise Malformed("no lines")
    held, measure = growth(lines[-1], build)
    bits = build.bits if build else 64
    sizes = []
    for line in lines[:-1]:
        m = SIZE_LINE.fullmatch(line)
        if not m:
            raise Malformed(f"not a request line: {quoted(line)}")
        request, size = int(m[1]), int(m[2])
        low, high = share(m[3]), share(m[4] or m[3])
        if len(sizes) == len(REQUESTS) or request != REQUESTS[len(sizes)]:
            raise Malformed(f"request {request}, where heap_sizes asks "
                            f"{REQUESTS[len(sizes)] if len(sizes) < len(REQUESTS) else 'no more'}")
        # A heap may report less than was asked (uClibc-ng's standard heap
        # does for 17 bytes and more): that is its answer, and is kept.
        if not TOO_WIDE <= size <= SIZE_MAX or not (0 < low < high < 2 ** bits if m[4] else 0 < low < 2 ** bits) \
                or not all(a_cycles_share(x) for x in (low, high)):
            raise Malformed(f"a number no heap gives: {quoted(line)}")
        if m[6] and request <= SMALL_SIZES:
            raise Malformed(f"a small request taken once, which heap_sizes takes twice: {quoted(line)}")
        sizes.append(Size(request, size, low if m[4] is None else (low, high), m[5], m[6] is not None))
    if not sizes:
        raise Malformed("no request lines")
    if len(sizes) < len(REQUESTS):
        raise Malformed(f"{len(sizes)} of heap_sizes's {len(REQUESTS)} request lines")
    return Sizes(tuple(sizes), held, measure)


def a_cycles_share(n):
    """Whether a figure is whole bytes, or a cycle's bytes over its blocks
    to the hundredth, as heap_sizes prints a share: 18.67 is 56 over 3,
    and no cycle it finds gives 18.66."""
    return isinstance(n, int) or any(round(round(n * p) / p, 2) == n for p in range(2, LONGEST_CYCLE + 1))


def share(text):
    """A block's share of a cycle as heap_sizes prints it: whole bytes, or
    to the hundredth."""
    return float(text) if "." in text else int(text)


def growth(line, build):
    """The growth per one-byte block of heap_sizes's last line, None where
    it is unknown, and what was counted: a count of the build's platform,
    and a figure that fits the build's integers as heap_sizes divides them,
    whose sign is printed only before a figure that is not 0."""
    m = HELD_LINE.fullmatch(line)
    if not m:
        raise Malformed(f"no growth line at the end: {quoted(line)}")
    if build and m[2] != count_of(build):
        raise Malformed(f"a growth by {m[2]}, which heap_sizes on {build.name} does not count")
    if m[1] == "unknown":
        return None, m[2]
    whole, hundredths = m[1].lstrip("-").split(".")
    bits = build.bits if build else 64
    if m[1] == "-0.00" or int(whole) * HELD_BLOCKS + int(hundredths) * HELD_BLOCKS // 100 > 2 ** (bits - 1) - 1:
        raise Malformed(f"a growth no {bits}-bit heap_sizes prints: {quoted(line)}")
    return float(m[1]), m[2]


def count_of(build):
    """What heap_sizes counts of the process's memory on the build, as its
    platform's held_memory does."""
    return "private bytes" if build.windows else "heap end" if build.bare else \
        "module memory" if build.wasm else "resident pages"


def judge_sizes(status, out, err, overflow, limit, build, heap):
    """The Result of one run of heap_sizes of the build under the heap: how it ended,
    what it printed. Its one run is {"sizes": [[request, len, slot,
    placement], ...], "held": bytes per one-byte block or None, "measure":
    what was counted}."""
    def read(text):
        sizes = parse_sizes(text, build)
        return {"sizes": [s.to_json() for s in sizes.sizes], "held": sizes.held, "measure": sizes.measure}
    return judge_program("heap_sizes", read, SIZES_LIMIT, status, out, err, overflow, limit, heap)


def of_row(row):
    """The Sizes a row's runs gave, or None: the first run's lines, and the
    middle growth of them all (the lower of the two middle ones, so that it
    is one that heap_sizes printed) with their spread where they differ."""
    if not row.runs:
        return None
    run = row.runs[0]
    figures = [r["held"] for r in row.runs if r["held"] is not None]
    held = statistics.median_low(figures) if figures else None
    spread = (min(figures), max(figures)) if len(set(figures)) > 1 else run.get("spread")
    return Sizes(tuple(Size.from_json(s) for s in run["sizes"]), held, run["measure"], spread)


def to_json(row):
    """The row as --sizes --json writes it: heap_sizes's lines, its growth
    and the classes they make, each null in a row without them; a slot that varies is [least,
    greatest]."""
    s = of_row(row)
    return dict(build=row.build, heap=row.heap, machine=row.machine.to_json(), version=row.version,
                library=row.library, options=row.options, outcome=row.outcome.value, detail=row.detail,
                held=s.held if s else None, measure=s.measure if s else None,
                spread=list(s.spread) if s and s.spread else None,
                classes=[list(c) for c in s.classes()] if s else None,
                short=[list(n) for n in s.short()] if s else None,
                sizes=list(row.runs[0]["sizes"]) if s else None)


def from_json(d):
    """The row that to_json wrote. ValueError says what no run of heap_sizes
    gives: only an ok row has lines, and they, its growth and its classes
    are what heap_sizes could have printed and this parser made of it."""
    if not isinstance(d, dict):
        raise ValueError("a row is not an object")
    outcome = Outcome(d["outcome"])
    which = f"a row of {d['build']}" + (f" {d['heap']}" if d["heap"] is not None else "")
    saved = (d["held"], d["measure"], d["classes"], d["sizes"])
    if outcome is not Outcome.OK and outcome.has_numbers:
        raise ValueError(f"{which} that is {outcome.value}, which no run of heap_sizes is")
    if outcome is not Outcome.OK and (saved != (None,) * 4 or d.get("spread") is not None):
        raise ValueError(f"{which} that is {outcome.value}, with heap_sizes's lines")
    runs = (saved_run(d, which),) if outcome is Outcome.OK else ()
    return Row(d["build"], d["heap"], d["version"], d["library"], d["options"], Result(outcome, d["detail"], runs),
               Machine.from_json(d["machine"]))


def saved_run(d, which):
    """The run of an ok row, once its lines are read again as heap_sizes
    prints them on the row's build and give back what was saved."""
    sizes, held, measure = d["sizes"], d["held"], d["measure"]
    if not isinstance(sizes, list) or not all(
            isinstance(s, list) and (len(s) == 4 or s[4:] == ["once"]) and isinstance(s[3], str) and
            all(isinstance(n, int) and not isinstance(n, bool) for n in s[:2]) and saved_slot(s[2]) for s in sizes):
        raise ValueError(f"{which} whose sizes are not [request, len, slot, placement] each, and \"once\" "
                         "where there was no second batch")
    if held is not None and not saved_growth(held):
        raise ValueError(f"{which} that held {held!r} bytes, not a growth heap_sizes prints (to the hundredth)")
    text = "".join(Size.from_json(s).line() + "\n" for s in sizes) + held_line(held, measure) + "\n"
    try:
        lines = parse_sizes(text, BUILDS.get(d["build"]))
    except Malformed as e:
        raise ValueError(f"{which}: {e}")
    if lines != Sizes(tuple(Size.from_json(s) for s in sizes), held, measure):
        raise ValueError(f"{which} whose lines, as heap_sizes prints them, read back otherwise")
    # Compared as JSON, where true is not 1, nor 1.0.
    if json.dumps(d["classes"]) != json.dumps([list(c) for c in lines.classes()]):
        raise ValueError(f"{which} whose classes are not those of its lines")
    # Rows saved before they named the sizes below the request leave them out.
    if "short" in d and json.dumps(d["short"]) != json.dumps([list(n) for n in lines.short()]):
        raise ValueError(f"{which} whose sizes below the request are not those of its lines")
    spread = d.get("spread")  # saved before runs were repeated: none
    check_spread(held, spread, measure, BUILDS.get(d["build"]), which)
    return {"sizes": sizes, "held": held, "measure": measure, "spread": tuple(spread) if spread else None}


def check_spread(held, spread, measure, build, which):
    """Raises ValueError unless a saved spread is none, or two different
    growths heap_sizes prints on the build, the least first, about the row's
    held."""
    if spread is None:
        return
    if not (isinstance(spread, (list, tuple)) and len(spread) == 2 and all(printed(h, measure, build) for h in spread)
            and held is not None and spread[0] <= held <= spread[1] and spread[0] < spread[1]):
        raise ValueError(f"{which} whose spread of held, {spread!r}, is not the least and the greatest of "
                         "growths heap_sizes printed about its held")


def held_line(held, measure):
    """heap_sizes's last line, as it prints the growth and what it counted."""
    return f"held[{'unknown' if held is None else f'{held:.2f}'}] per one-byte block, by {measure}"


def saved_slot(slot):
    """Whether a slot read back from JSON is one heap_sizes prints: whole
    bytes, or a share to the hundredth that is not whole, or a range of
    two of them."""
    def one(n):
        return type(n) is int or type(n) is float and math.isfinite(n) and float(f"{n:.2f}") == n and n != int(n)
    return one(slot) or isinstance(slot, list) and len(slot) == 2 and all(one(n) for n in slot)


def saved_growth(held):
    """Whether a growth read back from JSON is one heap_sizes printed: it
    prints the growth to the hundredth, which JSON keeps as a float, so that
    34, or 33.999, is no growth it printed."""
    return type(held) is float and float(f"{held:.2f}") == held


def printed(held, measure, build):
    """Whether a growth read back from JSON, by what it counted, is one that
    heap_sizes prints on the build: its last line reads back as it was,
    which no infinity, -0.00 or figure past the build's integers does."""
    if not saved_growth(held) or not isinstance(measure, str):
        return False
    try:
        return growth(held_line(held, measure), build) == (held, measure)
    except Malformed:
        return False


def with_held(row, sized=None):
    """The probe's row with the growth per one-byte block that heap_sizes's
    runs beside it measured, and its spread. The row stays as it is where
    there was no such run, where it failed or its platform could not say,
    and where the row itself has no numbers, beside which a figure would
    read as the row's."""
    s = of_row(sized) if sized else None
    if s is None or s.held is None or not row.outcome.has_numbers:
        return row
    return dataclasses.replace(row, held=s.held, measure=s.measure, spread=s.spread)


def class_text(first, last, low, high, slot, short=False):
    """A class as request: size/slot."""
    return f"{span((first, last), '-')}: {block_text(low, high, slot, short)}"


def block_text(low, high, slot, short=False):
    """A block's size/slot, or a class's; its size - where the heap gives
    none, 2G+ where it gives one past heap_sizes's 32 bits, and marked !
    where it is less than a request asked."""
    size = "-" if low == -1 else "2G+" if low == TOO_WIDE else span((low, high), "-") + ("!" if short else "")
    return f"{size}/{slot_text(slot)}"


def once_line(s):
    """The requests of one batch alone, where the heap had no room for a
    second, so that their slot was never held to one; or None."""
    once = [str(x.request) for x in s.sizes if x.once]
    return f"one batch alone, with no room for a second, for {few(once, len(s.sizes))}" if once else None


def short_line(s):
    """What the heap's size query answered below the request, or None."""
    short = [f"{size} for {request}" for request, size in s.short()]
    return f"size query below the request (!) for {few(short, len(s.sizes))}" if short else None


def few(said, of):
    """How many of the requests the words are said of, and the first three."""
    return f"{len(said)} of {of} requests: {', '.join(said[:3])}" + (", ..." if len(said) > 3 else "")


# What the figures of a size/slot are, said over both tables of them.
SIZE_SLOT = ("size is what the heap reports for the block, - where it reports none, 2G+ where it reports one "
             "past 32 bits, ! where it is less than a request asked, the heap's fault; slot is what a block takes, "
             "a range where it varies")
# The requests --sizes --at shows where it is given none: a byte, glibc's
# smallest chunk's worth, a small object, and a power of two of each size
# the heaps tell apart, up to the largest heap_sizes asks.
AT = (1, 24, 100, 1024, 4096, 65536)


def rendered(rows, form, width, with_machine=False):
    """The rows' classes as a table, a row's heading (its machine's name
    first, where the rows need it) and then its classes wrapped to the
    width, or as JSON, a row a line as the probe's rows are."""
    if form == "json":
        return "[\n" + ",\n".join(json.dumps(to_json(r)) for r in rows) + "\n]\n" if rows else "[]\n"
    blocks = [f"Each class is the requests a heap serves alike, as request: size/slot in bytes ({SIZE_SLOT}); "
              "held is the process's growth per one-byte block."]
    for r in rows:
        s = of_row(r)
        head = printable(f"{named(r, with_machine)}: " + (r.text() if not s else
                                                     f"held {held_text(s.held, s.spread)} bytes by {s.measure}" if s.held is not None
                                                     else f"held unknown by {s.measure}"))
        short = {request for request, _ in s.short()} if s else set()
        # A class is kept whole where a line holds it: one split after its
        # colon would read as two.
        body = listed([class_text(*c, any(c[0] <= r <= c[1] for r in short)) for c in s.classes()], width,
                      "    ", "    ") if s else []
        for said in (short_line(s), once_line(s)) if s else ():
            if said:
                body += folded(printable(said), width, "    ", "      ")
        blocks.append("\n".join(folded(head, width, "", "    ", name=True) + body))
    return "\n".join("\n".join(folded(b, width)) if i == 0 else b for i, b in enumerate(blocks)) + "\n"


def named(row, with_machine):
    """A row by its build and heap, a row of a whole build by its build; on
    a machine's name, where rows of several are together."""
    return (f"{row.machine.label}: " if with_machine else "") + \
        (f"{row.build} {row.heap}" if row.heap else row.build)


def left_out(rows, width, with_machine=False):
    """A line for each reason the table left rows out, with their rows."""
    reasons = {}
    unbuilt = [r for r in rows if r.outcome is Outcome.NOT_BUILT]
    for r in rows:
        # Each build not built names its own command; past one, the builds
        # are enough, with the command that makes them all.
        why = r.text() if r.outcome is not Outcome.NOT_BUILT or len(unbuilt) == 1 else \
            f"{r.outcome.value} (tools/build-all makes every build)"
        reasons.setdefault(why, []).append(named(r, with_machine))
    return "".join(line + "\n" for why, which in reasons.items()
                   for line in folded(printable(f"Left out, {why}: {', '.join(which)}"), width, "", "    "))


def by_request(rows, requests, form, width, with_machine=False):
    """What a block of each of the requests takes under each row's heap, a
    row a line under its build's heading, a request a column, as
    size/slot; where the terminal cannot hold every column, the columns go
    into bands one under the other, each with its header, and where it
    cannot hold one beside the heap, each row's blocks go under it as
    request: size/slot. As JSON, each row with its lines of those
    requests, as --sizes --json keeps them."""
    if form == "json":
        return "[\n" + ",\n".join(json.dumps(at_json(r, requests)) for r in rows) + "\n]\n" if rows else "[]\n"
    cells = [at_cells(r, requests) for r in rows]
    first = max(len(heap) for heap in ["heap", *(printable(r.heap or "-") for r in rows)])
    widths = [max([len(str(q)), *(len(c[i]) for c in cells if c)]) for i, q in enumerate(requests)]
    text = "\n".join(folded(f"What a block of each request takes under each heap, a column a request in bytes, "
                            f"as size/slot in bytes ({SIZE_SLOT}).", width)) + "\n"
    if width is not None and first + len("  ") + max(widths) > width:
        return text + blocks_under(rows, cells, requests, width, with_machine)
    for k, band in enumerate(bands(first, widths, width)):
        text += "\n" + line(["heap", *(str(requests[i]) for i in band)], [first, *(widths[i] for i in band)])
        for (head, r), row_cells in zip(headed(rows, width, with_machine), cells):
            text += head
            if row_cells:
                text += line([printable(r.heap or "-"), *(row_cells[i] for i in band)],
                             [first, *(widths[i] for i in band)])
                continue
            text += line([printable(r.heap or "-"), r.outcome.value], [first, 0])
            # The reason once, in the first band.
            text += "".join(out + "\n" for out in folded(printable(r.detail), width, "    ", "      ")
                            if r.detail and k == 0)
    return text


def blocks_under(rows, cells, requests, width, with_machine):
    """Each row's heap, and its blocks under it as request: size/slot, or
    what its run gave."""
    text = ""
    for (head, r), row_cells in zip(headed(rows, width, with_machine), cells):
        under = listed([f"{q}: {c}" for q, c in zip(requests, row_cells)], width, "    ", "    ") if row_cells \
            else folded(printable(r.text()), width, "    ", "      ")
        text += head + printable(r.heap or "-") + "\n" + "".join(out + "\n" for out in under)
    return text


def headed(rows, width, with_machine):
    """Each row, with the lines of its build's heading where it is the
    first of its build (on a machine's name, where rows of several are
    together), or nothing."""
    heading = None
    for r in rows:
        said = printable(f"{r.machine.label}: {r.build}" if with_machine else r.build)
        yield ("\n" + "".join(out + "\n" for out in folded(said, width, "", "    ", name=True))
               if said != heading else ""), r
        heading = said


def at_cells(row, requests):
    """The row's size/slot for each request, or None where it has no lines."""
    s = of_row(row)
    if s is None:
        return None
    got = {x.request: x for x in s.sizes}
    return [block_text(got[q].len, got[q].len, got[q].slot, 0 <= got[q].len < q) for q in requests]


def at_json(row, requests):
    """The row by its names and outcome, with heap_sizes's lines of the
    requests alone, null in a row without them."""
    s = of_row(row)
    return dict(build=row.build, heap=row.heap, machine=row.machine.to_json(), outcome=row.outcome.value,
                detail=row.detail, sizes=[x.to_json() for x in s.sizes if x.request in requests] if s else None)


def bands(first, widths, width):
    """The columns, by index, in bands that each fit the width beside the
    heap's column, each holding one at least."""
    out, room = [[]], None
    for i, w in enumerate(widths):
        if out[-1] and width is not None and room + len("  ") + w > width:
            out.append([])
        room = (first if not out[-1] else room) + len("  ") + w
        out[-1].append(i)
    return out


def line(cells, widths):
    """A line of cells, each as wide as its column."""
    return "  ".join(c.ljust(w) for c, w in zip(cells, widths)).rstrip() + "\n"
