"""What one run of the probe printed, what a row makes of its runs, and the
one place where a run's outcome is decided."""

import collections
import dataclasses
import enum
import fractions
import math
import re
import signal


class Outcome(enum.Enum):
    OK = "ok"
    NO_SIZE = "no size"
    SOME_FAILED = "blocks failed"
    OUT_OF_MEMORY = "out of memory"
    NOT_INSTALLED = "not installed"
    NO_PACKAGE = "no such package"
    NOT_BUILT = "not built"
    UNSUPPORTED = "unsupported"
    WRONG_ARCHITECTURE = "wrong architecture"
    WRONG_PROBE = "wrong probe"
    STATIC = "static build"
    CANNOT_RUN = "cannot run"
    REFUSED = "refused"
    KILLED_BEFORE = "killed before its report"
    KILLED_AFTER = "killed after its report"
    EXITED = "exited"
    TIMED_OUT = "timed out"
    OVER_MEMORY = "over its memory bound"
    MALFORMED = "malformed"
    STOPPED = "stopped"

    @property
    def has_numbers(self):
        return self in (Outcome.OK, Outcome.NO_SIZE, Outcome.SOME_FAILED, Outcome.KILLED_AFTER)

    @property
    def impossible(self):
        """A combination that cannot exist on any machine like this one."""
        return self in (Outcome.STATIC, Outcome.NO_PACKAGE)


REPORT_LIMIT = 4096  # a report is under 600 bytes; anything longer is not one
MOST_RUNS = 100  # of one row: --runs N at most
LONGEST = 86400  # seconds one run may take: --time-limit at most
SEPARATOR = "--------"
# What the probe says on standard error of a run that exits with status 0:
# that the heap has no size query of its own (heap_probe(1)).
NOTE_HEAD, NOTE_TAIL = "heap_probe: ", " has no malloc_usable_size; len shows -1"
NOTE = re.compile(f"{re.escape(NOTE_HEAD)}.+{re.escape(NOTE_TAIL)}")
REPORT_LINE = re.compile(r"used\[ *(-?\d+)\]    len\[ *(-?\d+)\]   c\[ *(-?\d+)\]")
INT32 = range(-2 ** 31, 2 ** 31)
# The len the probe and heap_sizes print for a block whose size the heap
# answered past their 32-bit field.
TOO_WIDE = -2


class Malformed(ValueError):
    pass


def parse_report(text, bits):
    """The eight (used, len, c) of a report, LF or CRLF, each number one the
    probe can print on a build of bits-wide addresses; Malformed says what
    is off. What a capture by hand adds around the report is let be: spaces
    at the end of a line, blank lines after it."""
    lines = [line.rstrip(" \t\r") for line in text.split("\n")]
    while lines and lines[-1] == "":
        lines.pop()
    # Another program's line, merged in with 2>&1 (qemu's warnings), is
    # named as such rather than counted among the probe's.
    foreign = next((line for line in lines if line != SEPARATOR and not line.startswith("used[")), None)
    if foreign is not None:
        raise Malformed(f"a line that is not the probe's: {quoted(foreign)}")
    if not lines or lines[0] != SEPARATOR:
        raise Malformed("no separator line")
    if len(lines) != 9:
        raise Malformed(f"{len(lines) - 1} report lines, not 8")
    return [report_line(line, bits) for line in lines[1:]]


def quoted(line):
    """A line's first 60 characters, quoted as Python writes a string, but
    a byte that is no UTF-8 as the byte the program wrote (\\xff), not as
    Python's stand-in for it (\\udcff)."""
    def one(c):
        if 0xdc80 <= ord(c) <= 0xdcff:
            return f"\\x{ord(c) - 0xdc00:02x}"
        return "\\'" if c == "'" else repr(c)[1:-1]
    return "'" + "".join(one(c) for c in line[:60]) + "'"


def printable(text):
    """Words on one line, in a cell or a heading: control characters
    written as escapes."""
    return re.sub(r"[\x00-\x1f\x7f]", lambda m: f"\\x{ord(m[0]):02x}", text)


def report_line(line, bits):
    """used, len and c of a line as the probe prints them: used and len are
    32-bit, len -1 where the heap has no size to give, -2 where its answer
    is past 32 bits, and 0 at a block that could not be had, which is at 0;
    c a signed address of the build."""
    m = REPORT_LINE.fullmatch(line)
    if not m:
        raise Malformed(f"not a report line: {quoted(line)}")
    used, size, address = (int(v) for v in m.groups())
    why = "used beyond 32 bits" if used not in INT32 else \
        "len neither -1 nor a 32-bit size" if size < TOO_WIDE or size not in INT32 else \
        "a size at address 0" if address == 0 and size != 0 else \
        f"c beyond the build's {bits}-bit addresses" if not -2 ** (bits - 1) <= address < 2 ** (bits - 1) else \
        None if line == f"used[{used:5d}]    len[{size:5d}]   c[{address:8d}]" else "not a report line"
    if why:
        raise Malformed(f"{why}: {quoted(line)}")
    return used, size, address


def gaps_of(addresses):
    return [b - a for a, b in zip(addresses, addresses[1:])]


def slot_of(gaps):
    """What a block takes, by heap_sizes(1)'s rule over the gaps: a cycle's
    bytes over its blocks, where the gaps come round (to the hundredth
    where that is no whole number); else the step every gap but one is,
    two in a row at least; else, for blocks spread about, the greatest
    common divisor of the gaps; else, for blocks one way by uneven steps,
    (least, greatest), as the slot varies, leaving out the jumps into a new
    page or group: the fewer than half of the gaps past the first doubling
    among them in order. None where the blocks lie at one address."""
    for p in range(1, len(gaps) // 2 + 1):
        if all(a == b for a, b in zip(gaps, gaps[p:])):
            share = fractions.Fraction(abs(sum(gaps[:p])), p)
            return None if share == 0 else int(share) if share.denominator == 1 else round(float(share), 2)
    step = next((a for a, b in zip(gaps, gaps[1:]) if a == b), None)
    if step is not None and sum(g != step for g in gaps) <= 1:
        return abs(step)
    if placement_of(gaps) == "scattered":
        return math.gcd(*(abs(g) for g in gaps)) or None
    steps = sorted(abs(g) for g in gaps)
    top = next((i - 1 for i in range(len(steps) // 2 + 1, len(steps)) if steps[i] // 2 >= steps[i - 1]),
               len(steps) - 1)
    return steps[0] if steps[top] == steps[0] else (steps[0], steps[top])


def slot_text(slot, width=0):
    """A slot as heap_sizes prints it, the range of one that varies with
    two dots."""
    low, high = slot if isinstance(slot, tuple) else (slot, None)
    text = f"{low:{width}d}" if isinstance(low, int) else f"{low:{width}.2f}"
    return text if high is None else f"{text}..{slot_text(high)}"


def greatest(slot):
    """The most a block of the slot takes."""
    return slot[1] if isinstance(slot, tuple) else slot


def placement_of(gaps):
    """ascending or descending when every block lies beyond the one before
    in one direction, however far; scattered otherwise."""
    if not gaps:
        return None
    if all(g > 0 for g in gaps):
        return "ascending"
    if all(g < 0 for g in gaps):
        return "descending"
    return "scattered"


def step_of(gaps):
    """The gap of blocks that step one way evenly, all gaps but at most one
    (a jump into a new page or run) the same; None otherwise."""
    if placement_of(gaps) == "scattered":
        return None
    gap, count = collections.Counter(gaps).most_common(1)[0]
    return gap if count >= len(gaps) - 1 else None


def takes_of(gaps):
    """What a block takes, as the matrix shades it: the slot, or where it
    varies, its least and greatest."""
    slot = slot_of(gaps)
    return None if slot is None else list(slot) if isinstance(slot, tuple) else [slot]


def span(values, between=".."):
    """One number where all agree, else their range: eight numbers would
    push a table's columns apart, or burst a matrix's cell, which writes
    its range with a dash."""
    return str(values[0]) if len(set(values)) == 1 else f"{min(values)}{between}{max(values)}"


def held_text(held, spread=None):
    """The growth per one-byte block as heap_sizes prints it, to the
    hundredth; where runs gave different figures, the least and the
    greatest, to the first decimal at which they differ by a tenth of
    their spread at most: two runs of mimalloc's 9.21 and 11.10 read
    9..11, of glibc's 33.34 and 34.32 read 33.3..34.3."""
    if held is None:
        return "-"
    if not spread or spread[0] == spread[1]:
        return f"{held:.2f}"
    low, high = spread
    places = min(2, max(0, -math.floor(math.log10(high - low))))
    return f"{low:.{places}f}..{high:.{places}f}"


def gap_text(gaps):
    if not gaps:
        return None
    step = step_of(gaps)
    if step is not None:
        return str(step)
    return span(gaps)


def blocks_of(run):
    """The (size, address) of the blocks the heap gave: a block that could
    not be had is printed at address 0 and is no block."""
    sizes = run["size"] or [None] * len(run["addresses"])
    return [(s, a) for s, a in zip(sizes, run["addresses"]) if a != 0]


@dataclasses.dataclass(frozen=True)
class Result:
    """How a row came out. Only an outcome with numbers keeps its runs, each
    {"size": [...] or None, "addresses": [...]} as the probe printed them."""
    outcome: Outcome
    detail: str = None
    runs: tuple = ()

    def __post_init__(self):
        if not self.outcome.has_numbers:
            object.__setattr__(self, "runs", ())


@dataclasses.dataclass(frozen=True)
class Machine:
    """Where a row was measured: the name it goes by, and what was read off
    it, None where nothing was (a captured report's machine is its name
    alone). Rows saved before they said where they came from belong to the
    machine without a name; a run here records the tool's version too,
    which rows saved before it did leave out."""
    name: str = None
    os: str = None
    processor: str = None
    libc: str = None
    tool: str = None

    @property
    def label(self):
        return self.name if self.name is not None else "unnamed machine"

    def to_json(self):
        return None if self == UNNAMED else dataclasses.asdict(self)

    @classmethod
    def from_json(cls, d):
        if d is None:
            return UNNAMED
        if not isinstance(d, dict) or set(d) | {"tool"} != {f.name for f in dataclasses.fields(cls)} or \
                not all(v is None or isinstance(v, str) for v in d.values()):
            raise ValueError("a machine is not as --json writes one")
        return cls(**d)


UNNAMED = Machine()


@dataclasses.dataclass(frozen=True)
class Row:
    build: str
    heap: str
    version: str = None
    library: str = None
    options: str = None
    result: Result = Result(Outcome.OK)
    machine: Machine = UNNAMED
    seconds: float = None  # what the row's runs took, once run here
    held: float = None  # bytes the process grew per one-byte block, by heap_sizes's run beside the row
    measure: str = None  # what that run counted
    spread: tuple = None  # the least and the greatest held, where heap_sizes ran more than once

    @property
    def outcome(self):
        return self.result.outcome

    @property
    def detail(self):
        return self.result.detail

    @property
    def runs(self):
        return self.result.runs

    @property
    def blocks(self):
        return blocks_of(self.runs[0]) if self.runs else []

    @property
    def size(self):
        sizes = [s for s, _ in self.blocks]
        return sizes if sizes and None not in sizes else None

    @property
    def addresses(self):
        return [a for _, a in self.blocks] or None

    @property
    def gaps(self):
        return gaps_of(self.addresses) if self.addresses else None

    @property
    def slot(self):
        return slot_of(self.gaps) if self.gaps else None

    @property
    def placement(self):
        return placement_of(self.gaps) if self.gaps else None

    @property
    def takes(self):
        return takes_of(self.gaps) if self.gaps else None

    @property
    def repeats(self):
        """None for one run; "yes" with a word on the addresses, or what varied."""
        if len(self.runs) < 2:
            return None

        def gaps(run):
            return gaps_of([a for _, a in blocks_of(run)])
        views = {"size": lambda r: [s for s, _ in blocks_of(r)], "slot": lambda r: slot_of(gaps(r)),
                 "gaps": gaps, "placement": lambda r: placement_of(gaps(r))}
        first = self.runs[0]
        varied = [name for name, view in views.items() if any(view(r) != view(first) for r in self.runs)]
        if varied:
            return ", ".join(varied) + " varied"
        same = all(r["addresses"] == first["addresses"] for r in self.runs)
        return "yes, same addresses" if same else "yes, addresses moved"

    def text(self):
        return self.outcome.value + (f": {self.detail}" if self.detail else "")

    def to_json(self):
        return {"machine": self.machine.to_json(), "build": self.build, "heap": self.heap, "version": self.version, "library": self.library,
                "options": self.options, "outcome": self.outcome.value, "detail": self.detail,
                "size": self.size, "slot": self.slot, "addresses": self.addresses, "gaps": self.gaps,
                "placement": self.placement, "repeats": self.repeats, "held": self.held, "measure": self.measure,
                "spread": list(self.spread) if self.spread else None, "seconds": self.seconds, "runs": list(self.runs)}

    @classmethod
    def from_json(cls, d):
        if not isinstance(d, dict):
            raise ValueError("a row is not an object")
        if not isinstance(d["runs"], list):
            raise ValueError(f"a row of {d['build']!r} is not as --json writes one")
        return cls(d["build"], d["heap"], d["version"], d["library"], d["options"],
                   Result(Outcome(d["outcome"]), d["detail"], tuple(d["runs"])), Machine.from_json(d.get("machine")),
                   d.get("seconds"), d.get("held"), d.get("measure"),  # saved before rows kept them: none
                   spread_of(d.get("spread")))


def spread_of(saved):
    """A saved spread as a Row keeps it: None, or the pair of figures,
    checked beside the row's held by the reader of saved runs."""
    if saved is None:
        return None
    if not isinstance(saved, list) or len(saved) != 2:
        raise ValueError(f"a spread of held figures is not a pair: {saved!r}")
    return tuple(saved)


def decided_first(status, err, overflow, limit, kept, heap):
    """The Result of a run that its heap's refusal, its output past kept
    bytes or the time limit decides, whatever it printed; None for a run
    that its output decides. The probe's runs and heap_sizes's alike: a
    loader that could not preload the heap, or a heap that refused its
    setting, leaves the C library's heap or the heap unset giving numbers
    that are not the row's."""
    refusal = [line.strip() for line in err.splitlines()
               if "cannot be preloaded" in line or (heap.complaint and heap.complaint in line)]
    if refusal:
        return Result(Outcome.REFUSED, refusal[0])
    if overflow:
        return Result(Outcome.MALFORMED, f"more than {kept} bytes of output")
    if status is None:
        return Result(Outcome.TIMED_OUT, f"after {limit:g} s")
    return None


def judge_program(program, read, kept, status, out, err, overflow, limit, heap):
    """The Result of one run of heap_sizes or heap_reuse under the heap, as
    the program is named: how it ended, and its one run, read(out), where
    it printed its lines (read raises Malformed where they are not). A
    block it could not have ends it with status 1 and says which."""
    first = decided_first(status, err, overflow, limit, kept, heap)
    if first:
        return first
    if status < 0:
        return Result(Outcome.KILLED_BEFORE, joined(f"by {signal_name(-status)}", last_line(err)))
    failed = re.search(rf"{program}: (no block of [0-9]+ bytes? could be had)", err)
    if status == 1 and failed:
        return Result(Outcome.OUT_OF_MEMORY, failed[1])
    if status != 0:
        return Result(Outcome.EXITED, joined(f"with status {status}", last_line(err)))
    try:
        run = read(out)
    except Malformed as e:
        return Result(Outcome.MALFORMED, str(e))
    return Result(Outcome.OK, None, (run,))


def judge(status, out, err, overflow, limit, build, heap):
    """The Result of one run of the probe of the build under the heap: how
    it ended, what it printed, the heap's memory tag masked off."""
    first = decided_first(status, err, overflow, limit, REPORT_LIMIT, heap)
    if first:
        return first
    try:
        fields = parse_report(out, build.bits)
    except Malformed as e:
        fields, malformed = None, str(e)
    if status < 0:
        why = joined(f"by {signal_name(-status)}", last_line(err))
        if fields is None:
            return Result(Outcome.KILLED_BEFORE, why)
        result = numbers(fields, err, Outcome.KILLED_AFTER, why)
    elif status != 0:
        return Result(Outcome.EXITED, joined(f"with status {status}", last_line(err)))
    elif fields is None:
        return Result(Outcome.MALFORMED, malformed)
    else:
        result = numbers(fields, err)
    return untagged(result, heap.tag_mask(build.name), build.bits)


def untagged(result, tag_mask, bits):
    """The Result with the heap's memory tag masked off its addresses: the
    tag is not a place, and gaps and slot are taken without it, of the
    address as the 64 bits it is (the probe prints it signed). The bits
    above the tag are 0 in every address of such a heap, so that one that
    is still negative once the tag is off is malformed, as a saved row of
    it is refused."""
    if not tag_mask or not result.runs:
        return result
    run = dict(result.runs[0], addresses=[a & ((1 << 64) - 1) & ~tag_mask for a in result.runs[0]["addresses"]])
    beyond = next((a for a, off in zip(result.runs[0]["addresses"], run["addresses"]) if off >= 2 ** (bits - 1)), None)
    if beyond is not None:
        return Result(Outcome.MALFORMED, f"c[{beyond}] beyond the build's {bits}-bit addresses once its tag is off")
    return dataclasses.replace(result, runs=(run,))


def numbers(fields, err, outcome=Outcome.OK, detail=None):
    """The Result of a whole report: what its blocks say about the heap."""
    run = {"size": [size for _, size, _ in fields], "addresses": [c for _, _, c in fields]}
    failed = sum(1 for _, _, c in fields if c == 0)
    if failed == len(fields):
        return Result(Outcome.OUT_OF_MEMORY, joined(detail, f"all {failed} report blocks failed"))
    sizes = {s for s, a in zip(run["size"], run["addresses"]) if a != 0}
    if -1 in sizes:
        if sizes != {-1}:
            return Result(Outcome.MALFORMED, "a size of -1 on only some lines")
        run["size"] = None
    # A size past 32 bits is none the tables could show, and the row is one
    # without sizes, which says why; the probe says nothing of it itself.
    wide = TOO_WIDE in sizes
    if wide:
        run["size"] = None
    if outcome is Outcome.OK:
        if failed:
            # What the probe said, as a heap without a size query, is a sentence of its own.
            outcome, detail = Outcome.SOME_FAILED, sentences(f"{failed} of {len(fields)} report blocks", last_line(err))
        elif wide:
            outcome, detail = Outcome.NO_SIZE, "the heap's sizes are past 32 bits (len -2)"
        elif run["size"] is None:
            outcome, detail = Outcome.NO_SIZE, last_line(err) or None
    return Result(outcome, detail, (run,))


# What a row killed by a signal says: the signal, as signal_name names it,
# then what the run said last.
KILLED_BY = re.compile(r"by (SIG[A-Z0-9+]+|signal [0-9]+)(: .+)?", re.DOTALL)


def signal_name(number):
    try:
        return signal.Signals(number).name
    except ValueError:
        return f"signal {number}"


# The last line Node.js prints as it stops on an error, after a blank one:
# its own version, which says nothing of the error.
NODE_VERSION = re.compile(r"Node\.js v[0-9]+\.[0-9]+\.[0-9]+")


def last_line(text):
    """The last line said; where Node.js stopped on an error, the error's
    own line, which begins the paragraph before Node.js's version."""
    paragraphs = [p.strip() for p in re.split(r"\n[ \t\r]*\n", text) if p.strip()]
    if len(paragraphs) > 1 and NODE_VERSION.fullmatch(paragraphs[-1]):
        return paragraphs[-2].splitlines()[0].strip()
    lines = [line.strip() for line in text.splitlines() if line.strip()]
    return lines[-1] if lines else ""


def joined(*parts):
    return ": ".join(p for p in parts if p)


def sentences(*parts):
    """A reason made of things said apart, as the probe's own line beside the tool's."""
    return ". ".join(p.rstrip(" .:;,") for p in parts if p)


def machine_column(rows):
    """Whether the tables name the machine of each row: when the rows come
    from more than one, or from one known by its name alone, which is not
    this one: a report captured there, or a file that did not say which.
    The pictures' rule, charts.several_machines, is more than one alone."""
    machines = {r.machine for r in rows}
    return len({m.name for m in machines}) > 1 or any(m.processor is None for m in machines)
