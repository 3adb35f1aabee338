"""What heap_reuse printed, in the form heap_reuse(1) gives, read by this one
parser; how a run of it is judged; a row of it as --reuse --json writes it
and reads it back; and its table."""

import dataclasses
import json
import re

from .registry import BUILDS
from .report import Machine, Malformed, Outcome, Result, Row, judge_program, printable, quoted
from .wrap import folded

REUSE_LIMIT = 4096  # ten lines of under 120 bytes; anything longer is not heap_reuse's
# The measures' sizes, in the order heap_reuse prints them (src/reuse.h).
AGAIN_SIZES = (1, 24, 100, 1000, 5000)
PAIR_SIZE = 32
MOST_PAIRS = 1000000
ORDER_BLOCKS = 100
MERGE_SIZES = (64, 4000)
STEPS = ("lifo", "fifo", "ascending", "descending", "given")
CACHE_LINE, PAGE = 64, 4096
# The blocks a run may hold at once: the pairs' too, where a heap keeps
# every freed block mapped, as Electric Fence does when told to.
REUSE_BLOCKS = MOST_PAIRS + 2 * ORDER_BLOCKS + 16
NUMBER = r"(0|[1-9][0-9]{0,19})"
SIGNED = r"(0|-?[1-9][0-9]{0,19})"
AGAIN_LINE = re.compile(r"again\[ *([0-9]+)\]   (yes|no)")
PAIRS_LINE = re.compile(rf"pairs\[ *{PAIR_SIZE}\]   (?:{NUMBER}|more than {MOST_PAIRS})")
ORDER_LINE = re.compile(rf"order\[ *{PAIR_SIZE}\]   (lifo|fifo|ascending|descending|given|none|mixed)   "
                        rf"back\[{NUMBER}\]   fresh\[{NUMBER}\]   " + " ".join(rf"{s}\[{NUMBER}\]" for s in STEPS))
MERGE_LINE = re.compile(rf"merge\[ *([0-9]+)\]   (merged|apart|distant)   gap\[{SIGNED}\]")
THREADS_LINE = re.compile(rf"threads   (?:(line|page|apart)   gap\[{SIGNED}\]|none)")
NO_THREAD = "heap_reuse: no thread could be started"


@dataclasses.dataclass(frozen=True)
class Reuse:
    again: tuple  # whether a freed block of each of AGAIN_SIZES came back at once
    pairs: int  # the pairs until the freed block came back; None past MOST_PAIRS
    order: str  # the step every block back took, none or mixed
    back: int
    fresh: int
    steps: tuple  # how many blocks back took each of STEPS
    merges: tuple  # (merged, apart or distant; the second block's address less the first's) by MERGE_SIZES
    threads: str = None  # line, page or apart; None where the build has no threads
    gap: int = None  # the thread's block's address less the first's

    @classmethod
    def from_json(cls, d):
        return cls(tuple(d["again"]), d["pairs"], d["order"], d["back"], d["fresh"], tuple(d["steps"]),
                   tuple(tuple(m) for m in d["merges"]), d["threads"], d["gap"])

    def to_json(self):
        return dict(again=list(self.again), pairs=self.pairs, order=self.order, back=self.back, fresh=self.fresh,
                    steps=list(self.steps), merges=[list(m) for m in self.merges], threads=self.threads,
                    gap=self.gap)

    def lines(self):
        """The lines as heap_reuse prints them."""
        said = [f"again[{size:5d}]   {'yes' if back else 'no'}" for size, back in zip(AGAIN_SIZES, self.again)]
        said.append(f"pairs[{PAIR_SIZE:5d}]   " + (f"more than {MOST_PAIRS}" if self.pairs is None else
                                                  str(self.pairs)))
        said.append(f"order[{PAIR_SIZE:5d}]   {self.order}   back[{self.back}]   fresh[{self.fresh}]   " +
                    " ".join(f"{s}[{n}]" for s, n in zip(STEPS, self.steps)))
        said += [f"merge[{size:5d}]   {how}   gap[{gap}]" for size, (how, gap) in zip(MERGE_SIZES, self.merges)]
        said.append("threads   none" if self.threads is None else f"threads   {self.threads}   gap[{self.gap}]")
        return said


def has_threads(build):
    """Whether heap_reuse has threads on the build, as CMake gives them: the
    boards and WebAssembly have none, nor klibc and uClibc-ng as they are
    built, nor dietlibc, whose threaded programs crash at their exit; a
    build this tool does not know may have either."""
    if build is None:
        return None
    return not (build.bare or build.wasm or build.libc in ("klibc", "uclibc", "dietlibc"))


def order_word(back, steps):
    """The word heap_reuse gives the order, from its counts."""
    if back == 0:
        return "none"
    return next((s for s, n in zip(STEPS, steps) if n == back - 1), "mixed")


def parse_reuse(text, build):
    """heap_reuse's lines, LF or CRLF, as it prints them on the build;
    Malformed says what is off. A build of None is one this tool does not
    know, taken as 64-bit."""
    lines = [line.removesuffix("\r") for line in text.split("\n")]
    if lines[-1] == "":
        lines.pop()
    if not lines:
        raise Malformed("no lines")
    if len(lines) != len(AGAIN_SIZES) + 2 + len(MERGE_SIZES) + 1:
        raise Malformed(f"{len(lines)} lines, where heap_reuse prints {len(AGAIN_SIZES) + len(MERGE_SIZES) + 3}")
    bits = build.bits if build else 64
    again = tuple(again_of(line, size) for line, size in zip(lines, AGAIN_SIZES))
    pairs = pairs_of(lines[len(AGAIN_SIZES)])
    order, back, fresh, steps = order_of(lines[len(AGAIN_SIZES) + 1])
    at = len(AGAIN_SIZES) + 2
    merges = tuple(merge_of(line, size, bits) for line, size in zip(lines[at:], MERGE_SIZES))
    threads, gap = threads_of(lines[-1], bits, has_threads(build))
    return Reuse(again, pairs, order, back, fresh, steps, merges, threads, gap)


def matched(pattern, line, what):
    m = pattern.fullmatch(line)
    if not m:
        raise Malformed(f"not {what}: {quoted(line)}")
    return m


def again_of(line, size):
    m = matched(AGAIN_LINE, line, "an again line")
    if int(m[1]) != size:
        raise Malformed(f"again of {m[1]} bytes, where heap_reuse asks {size}")
    return m[2] == "yes"


def pairs_of(line):
    m = matched(PAIRS_LINE, line, "the pairs line")
    if m[1] is None:
        return None
    if not 1 <= int(m[1]) <= MOST_PAIRS:
        raise Malformed(f"a count of pairs heap_reuse never takes: {quoted(line)}")
    return int(m[1])


def order_of(line):
    """The order's word, its blocks back and fresh, and its steps; the word
    must be the one its counts give, and the counts add up."""
    m = matched(ORDER_LINE, line, "the order line")
    back, fresh, steps = int(m[2]), int(m[3]), tuple(int(n) for n in m.groups()[3:])
    if back + fresh != ORDER_BLOCKS or any(n > max(back - 1, 0) for n in steps) or order_word(back, steps) != m[1]:
        raise Malformed(f"an order no run of heap_reuse gives: {quoted(line)}")
    return m[1], back, fresh, steps


def merge_of(line, size, bits):
    """A merge's word and gap; neighbours lie less than twice the size
    apart, and only neighbours are merged or apart."""
    m = matched(MERGE_LINE, line, "a merge line")
    gap = int(m[3])
    if int(m[1]) != size:
        raise Malformed(f"a merge of {m[1]} bytes, where heap_reuse asks {size}")
    if abs(gap) >= 2 ** (bits - 1) or (abs(gap) < 2 * size) != (m[2] != "distant"):
        raise Malformed(f"a merge no run of heap_reuse gives: {quoted(line)}")
    return m[2], gap


def threads_of(line, bits, threads):
    """The threads' word and gap, (None, None) where the build has none; a
    line or a page is closer than its own size."""
    m = matched(THREADS_LINE, line, "the threads line")
    if m[1] is None:
        if threads:
            raise Malformed(f"no threads, where heap_reuse has them on the build: {quoted(line)}")
        return None, None
    gap = int(m[2])
    if threads is False:
        raise Malformed(f"threads, where heap_reuse has none on the build: {quoted(line)}")
    if abs(gap) >= 2 ** (bits - 1) or (m[1] == "line" and abs(gap) >= CACHE_LINE) or \
            (m[1] == "page" and abs(gap) >= PAGE):
        raise Malformed(f"threads no run of heap_reuse gives: {quoted(line)}")
    return m[1], gap


def judge_reuse(status, out, err, overflow, limit, build, heap):
    """The Result of one run of heap_reuse of the build under the heap: how
    it ended, what it printed. Its one run is Reuse.to_json's."""
    return judge_program("heap_reuse", lambda text: parse_reuse(text, build).to_json(), REUSE_LIMIT, status, out,
                         err, overflow, limit, heap)


def of_row(row):
    """The Reuse a row's run gave, or None."""
    return Reuse.from_json(row.runs[0]) if row.runs else None


def to_json(row):
    """The row as --reuse --json writes it: heap_reuse's measures under
    "reuse", null in a row without them."""
    r = of_row(row)
    return dict(build=row.build, heap=row.heap, machine=row.machine.to_json(), version=row.version,
                library=row.library, options=row.options, outcome=row.outcome.value, detail=row.detail,
                reuse=r.to_json() if r else None)


def from_json(d):
    """The row that to_json wrote. ValueError says what no run of
    heap_reuse gives: only an ok row has measures, and they are what
    heap_reuse could have printed, read back the same."""
    if not isinstance(d, dict):
        raise ValueError("a row is not an object")
    outcome = Outcome(d["outcome"])
    which = f"a row of {d['build']}" + (f" {d['heap']}" if d["heap"] is not None else "")
    if outcome is not Outcome.OK and outcome.has_numbers:
        raise ValueError(f"{which} that is {outcome.value}, which no run of heap_reuse is")
    if (outcome is Outcome.OK) != (d["reuse"] is not None):
        raise ValueError(f"{which} that is {outcome.value}, " +
                         ("without heap_reuse's measures" if outcome is Outcome.OK else "with heap_reuse's measures"))
    runs = (saved_run(d["reuse"], d["build"], which),) if outcome is Outcome.OK else ()
    return Row(d["build"], d["heap"], d["version"], d["library"], d["options"], Result(outcome, d["detail"], runs),
               Machine.from_json(d["machine"]))


def saved_run(saved, build, which):
    """The measures of an ok row, once printed as heap_reuse prints them on
    the row's build and read back the same."""
    fields = {f.name for f in dataclasses.fields(Reuse)}
    if not isinstance(saved, dict) or set(saved) != fields or not plain_json(saved):
        raise ValueError(f"{which} whose measures are not heap_reuse's {', '.join(sorted(fields))}")
    try:
        reuse = Reuse.from_json(saved)
        lines = "".join(line + "\n" for line in reuse.lines())
        read = parse_reuse(lines, BUILDS.get(build))
    except (Malformed, TypeError, ValueError) as e:
        raise ValueError(f"{which}: {e}")
    if json.dumps(read.to_json()) != json.dumps(saved):
        raise ValueError(f"{which} whose measures, as heap_reuse prints them, read back otherwise")
    return saved


def plain_json(value):
    """Whether a saved value is made of lists, strings, booleans, null and
    integers alone, as heap_reuse's measures are: 1.0 is no count."""
    if isinstance(value, dict):
        return all(plain_json(v) for v in value.values())
    if isinstance(value, list):
        return all(plain_json(v) for v in value)
    return value is None or isinstance(value, (str, bool)) or type(value) is int


def again_text(r):
    return f"{sum(r.again)} of {len(r.again)}" + \
        ("" if sum(r.again) in (0, len(r.again)) else
         f" ({', '.join(str(s) for s, back in zip(AGAIN_SIZES, r.again) if back)})")


def pairs_text(r):
    return f"more than {MOST_PAIRS:,}" if r.pairs is None else f"{r.pairs:,}"


def order_text(r):
    """The order's word, and the counts behind it: the blocks that came
    back, and the steps that any of them took."""
    if r.back == 0:
        return "none of 100 back"
    steps = ", ".join(f"{s} {n}" for s, n in zip(STEPS, r.steps) if n)
    return f"{r.order}: {r.back} back" + (f", {r.fresh} fresh" if r.fresh else "") + (f" ({steps})" if steps else "")


def merge_text(r):
    return ", ".join(f"{size} {how}" for size, (how, _) in zip(MERGE_SIZES, r.merges))


def threads_text(r):
    if r.threads is None:
        return "no threads"
    return {"line": "one cache line", "page": "one page", "apart": "apart"}[r.threads] + f", {r.gap:+,} bytes"


def summary(r):
    """A row's measures in words, as the table gives them."""
    return f"again {again_text(r)}; pairs {pairs_text(r)}; order {order_text(r)}; merge {merge_text(r)}; " \
        f"threads {threads_text(r)}"


def rendered(rows, form, width, with_machine=False):
    """The rows as a table, a row's heading and its measures in words
    wrapped to the width, or as JSON, a row a line as the probe's are."""
    if form == "json":
        return "[\n" + ",\n".join(json.dumps(to_json(r)) for r in rows) + "\n]\n" if rows else "[]\n"
    blocks = ["What each heap does with a freed block: again, how many of 1, 24, 100, 1000 and 5000 bytes come "
              "back at once; pairs, the malloc/free pairs of 32 bytes until a freed block comes back; order, how "
              "100 blocks freed in a shuffled order come back; merge, whether two freed neighbours of 64 and 4000 "
              "bytes make one; threads, where two threads' one-byte blocks lie (heap_reuse(1))."]
    for r in rows:
        s = of_row(r)
        text = printable(f"{named(r, with_machine)}: " + (summary(s) if s else r.text()))
        blocks.append("\n".join(folded(text, width, "", "    ")))
    return "\n".join("\n".join(folded(b, width)) if i == 0 else b for i, b in enumerate(blocks)) + "\n"


def named(row, with_machine):
    """A row by its build and heap, on a machine's name where rows of
    several are together."""
    return (f"{row.machine.label}: " if with_machine else "") + \
        (f"{row.build} {row.heap}" if row.heap else row.build)


# The matrix of heaps by builds, drawn by charts.draw_matrix in the marks of
# every matrix: a cell says the pairs until a freed block came back and the
# order's word, shaded by the pairs on a log scale up to the bound.
MATRIX_TITLE = ("What a heap does with a freed block: the malloc/free pairs of 32 bytes until it comes back / "
                "the order in which 100 blocks freed in a shuffled order come back")
MATRIX_SCALE = (1, MOST_PAIRS)
MATRIX_BAR = "pairs until a freed block comes back (log scale)"
ORDER_WORDS = {"lifo": "lifo", "fifo": "fifo", "ascending": "up", "descending": "down", "given": "given",
               "none": "none", "mixed": "mixed"}


def few_pairs(n):
    """A count of pairs in three figures at most: 625k for 625,002."""
    if n is None:
        return ">1M"
    if n < 1000:
        return str(n)
    return f"{n / 1000:.1f}k" if n < 10000 else f"{n // 1000}k"


def matrix_cell(row):
    """A row's cell, "pairs/order", and the pairs it is shaded by, the
    bound where the block never came back; (None, None) for a row without
    measures, which the matrix gives its outcome's code."""
    r = of_row(row)
    if r is None:
        return None, None
    return f"{few_pairs(r.pairs)}/{ORDER_WORDS[r.order]}", MOST_PAIRS if r.pairs is None else r.pairs


def matrix_marks(rows):
    """What the cells of the rows say, for the matrix's legend."""
    shown = [of_row(r) for r in rows if r.runs]
    items = ["pairs/order: pairs until a freed block comes back, and the order of 100 freed blocks"]
    if any(r.pairs is None for r in shown):
        items.append(f">1M: more than {MOST_PAIRS:,} pairs")
    words = {r.order for r in shown}
    said = {"lifo": "lifo: last freed first", "fifo": "fifo: first freed first",
            "ascending": "up: by ascending address", "descending": "down: by descending address",
            "given": "given: in the order first given", "none": "none: none came back",
            "mixed": "mixed: in no one order"}
    items += [text for word, text in said.items() if word in words]
    return items
