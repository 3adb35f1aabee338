"""Rows from elsewhere: runs saved by --json and reports captured on other
machines, each read within a bound and checked whole before anything is
drawn; and the machine a run here is measured on."""

import dataclasses
import json
import os
import platform
import select
import stat
import time
import unicodedata

from .registry import BUILDS, HEAPS, why_unmeasurable
from .version import version
from .report import KILLED_BY, LONGEST, MOST_RUNS, NOTE, NOTE_HEAD, NOTE_TAIL, REPORT_LIMIT, Machine, \
    Outcome, Result, Row, joined, judge, numbers, quoted, report_line, untagged
from .reuse import from_json as reuse_row
from .sizes import SIZES_LIMIT, check_spread, from_json as sizes_row, judge_sizes, printed

# What Windows's tools put before a text, which the probe never prints:
# PowerShell's > writes UTF-16, its Out-File -Encoding utf8 a UTF-8 mark.
MARKS = ((b"\xef\xbb\xbf", "UTF-8 with a byte-order mark"), (b"\xff\xfe", "UTF-16"), (b"\xfe\xff", "UTF-16"))
SAVED_LIMIT = 16 * 2 ** 20  # every heap on every build, run 100 times, takes about 4 MiB
READER_WAIT = 10  # seconds the other end of a FIFO has to come: a chart's reader, a row's writer
# The characters that turn the text after them around, which would show a
# name as another.
BIDI_CONTROLS = {"LRE", "RLE", "LRO", "RLO", "PDF", "LRI", "RLI", "FSI", "PDI"}


class BadInput(Exception):
    """A file that cannot be rendered: one line, exit status 1."""


def this_machine(name=None):
    """The machine the rows of a run here are measured on, by what it says of
    itself: its system, processor and C library, never a host or user name.
    Without a name of the user's, it goes by its system and processor. It
    records the version of the tool that measured it."""
    uname = os.uname()
    try:
        system = platform.freedesktop_os_release().get("PRETTY_NAME")
    except (OSError, ValueError):  # no os-release, or one that is not UTF-8
        system = None
    system = plain(system or f"{uname.sysname} {uname.release}")
    try:
        libc = os.confstr("CS_GNU_LIBC_VERSION")
    except (ValueError, OSError):  # not glibc
        libc = None
    processor, libc = plain(uname.machine), libc and plain(libc)
    return Machine(name or f"{system}, {processor}", system, processor, libc, version())


def plain(text):
    """What a machine says of itself, with what no name may hold escaped as
    printable escapes a control character."""
    return "".join((f"\\x{ord(c):02x}" if ord(c) < 0x100 else f"\\u{ord(c):04x}") if control_character(c) else c
                   for c in text)


def control_character(text):
    """The first character of a name that no line of text and no picture can
    hold as it is: a control character, a line or paragraph separator, one
    that turns the text around, or a byte that was not UTF-8."""
    return next((c for c in text if unicodedata.category(c) in ("Cc", "Cs", "Zl", "Zp") or c in "\ufffe\uffff"
                 or unicodedata.bidirectional(c) in BIDI_CONTROLS), None)


def read_bounded(path, limit, where, files_only=False):
    """At most limit bytes of the file, or of standard input for "-", read
    whole within READER_WAIT seconds: a FIFO that nothing writes to, or
    whose writer holds it open past then, is given up, as a chart's FIFO
    that nothing reads is. A terminal is waited for, as a person types at
    it. With files_only, anything but a regular file is refused unread."""
    try:
        fd = 0 if path == "-" else os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_NOCTTY | os.O_CLOEXEC)
        try:
            return os.fsdecode(read_whole(fd, limit, where, files_only))
        finally:
            if fd != 0:
                os.close(fd)
    except OSError as e:
        raise BadInput(f"{where}: {e.strerror}")


def read_whole(fd, limit, where, files_only):
    """The bytes of an open file, up to limit, by READER_WAIT seconds from
    now where the file can keep a reader waiting."""
    info = os.fstat(fd)
    regular = stat.S_ISREG(info.st_mode)
    if files_only and not regular:
        raise BadInput(f"{where}: not a regular file")
    if regular and info.st_size > limit:
        too_large(limit, where)
    deadline = None if regular or os.isatty(fd) else time.monotonic() + READER_WAIT
    waiting = select.poll()
    waiting.register(fd, select.POLLIN)
    data = bytearray()
    while True:
        if deadline is not None and not waiting.poll(max(0, deadline - time.monotonic()) * 1000):
            raise BadInput(f"{where}: a FIFO that nothing wrote to within {READER_WAIT} s" if not data else
                           f"{where}: a FIFO whose writer did not close it within {READER_WAIT} s")
        try:
            chunk = os.read(fd, limit + 1 - len(data))
        except BlockingIOError:  # poll saw what another reader of the FIFO took first
            continue
        if not chunk:
            return bytes(data)
        data += chunk
        if len(data) > limit:
            too_large(limit, where)


def too_large(limit, where):
    """Refuses a file of more than the limit, saying the limit as a reader would."""
    size = f"{limit // 2 ** 20} MiB" if limit >= 2 ** 20 else f"{limit} bytes"
    raise BadInput(f"{where}: larger than {size}, the most compare-heaps reads of one")


# Each kind of saved run by the options that write it, a field that its
# rows have and the other kinds' lack, how it is rendered, and its reader.
SAVED_KINDS = {"probe": ("--json", "runs", "without --sizes or --reuse", Row.from_json),
               "sizes": ("--sizes --json", "classes", "with --sizes", sizes_row),
               "reuse": ("--reuse --json", "reuse", "with --reuse", reuse_row)}


def read_saved(path, kind="probe"):
    """The rows of a file saved by --json, --sizes --json or --reuse --json,
    as kind names them."""
    where = f"--from {path!r}"
    saver, mine, _, reader = SAVED_KINDS[kind]
    text = read_bounded(path, SAVED_LIMIT, where)
    try:
        rows = json.loads(text)
        if not isinstance(rows, list):
            raise ValueError("not a list of rows")
        for other, theirs, how, _ in (v for k, v in SAVED_KINDS.items() if k != kind):
            if any(isinstance(d, dict) and theirs in d and mine not in d for d in rows):
                raise BadInput(f"{where}: rows saved by {other}, not {saver}: render them {how}")
        rows = [reader(d) for d in rows]
        for row in rows:
            check_words(row, saver)
            if kind == "probe":
                check_saved(row)
    except KeyError as e:
        raise BadInput(f"{where}: not rows saved by {saver} (a row without {e.args[0]!r})")
    except RecursionError:
        raise BadInput(f"{where}: not rows saved by {saver} (nested too deep)")
    except (ValueError, TypeError, AttributeError) as e:
        raise BadInput(f"{where}: not rows saved by {saver} ({e})")
    return where, [plain_words(row) for row in rows]


def plain_words(row):
    """The row with what no name may hold escaped in its other words, as in
    what a machine here says of itself: a saved file's text reaches the
    terminal through the one check of names, whose names are refused."""
    def of(words):
        return words and plain(words)
    machine = dataclasses.replace(row.machine, **{f: of(getattr(row.machine, f)) for f in ("os", "processor", "libc",
                                                                                          "tool")})
    return dataclasses.replace(row, version=of(row.version), library=of(row.library), options=of(row.options),
                               result=dataclasses.replace(row.result, detail=of(row.detail)), machine=machine)


def check_words(row, saver):
    """Raises ValueError unless the row's names and words are text, or null
    where a row has none, as both kinds of saved run write them."""
    texts = [row.build] + [v for v in (row.heap, row.version, row.library, row.options, row.detail) if v is not None]
    if not all(isinstance(v, str) for v in texts):
        raise ValueError(f"a row of {row.build!r} is not as {saver} writes one")


def check_saved(row):
    """Raises ValueError unless the row holds what runs of the probe on its
    build could have printed."""
    if row.seconds is not None and not timed(row.seconds):
        raise ValueError(f"a row of {row.build!r} took {row.seconds!r} seconds, not a time a run takes")
    check_growth(row)
    if row.outcome.has_numbers and not 1 <= len(row.runs) <= MOST_RUNS:
        raise ValueError(f"a row of {row.build} {row.heap} with {len(row.runs)} runs, not 1 to {MOST_RUNS}")
    bits = BUILDS[row.build].bits if row.build in BUILDS else 64
    judged = [numbers(run_lines(row, run, bits), "") for run in row.runs]
    mask = HEAPS[row.heap].tag_mask(row.build) if row.heap in HEAPS else 0
    for result in judged:
        if not result.outcome.has_numbers:
            raise ValueError(f"a run of {row.build} {row.heap} that is {joined(result.outcome.value, result.detail)}")
        # A run saved with its tag masked off is as it was once masked again.
        again = untagged(result, mask, bits)
        if again != result:
            raise ValueError(f"a run of {row.build} {row.heap} " + (f"with {again.detail}" if again.detail else
                                                                    "whose addresses hold its tag"))
    # A row takes the outcome of its first run that is not plainly ok.
    first = next((r for r in judged if r.outcome is not Outcome.OK), Result(Outcome.OK))
    if row.outcome in (Outcome.OK, Outcome.NO_SIZE, Outcome.SOME_FAILED) and row.outcome is not first.outcome:
        raise ValueError(f"a row of {row.build} {row.heap} that is {row.outcome.value}, "
                         f"of runs that are {first.outcome.value}")
    if not could_say(row, first):
        raise ValueError(f"a row of {row.build} {row.heap} that is {row.outcome.value}: {row.detail!r}, "
                         "which no run of it says")


def timed(seconds):
    """Whether a row's runs could take the seconds: at most MOST_RUNS of
    them, each within a time limit of at most LONGEST, timed together to
    the hundredth."""
    return type(seconds) in (int, float) and 0 <= seconds <= MOST_RUNS * LONGEST and round(seconds, 2) == seconds


def could_say(row, first):
    """Whether a run of the row's outcome gives its detail, first being
    what its saved numbers say: an ok run nothing, failed blocks their
    count and then what the probe said, a kill after the report its signal."""
    if row.outcome is Outcome.OK:
        return row.detail is None
    if row.outcome is Outcome.SOME_FAILED:
        return row.detail == first.detail or (row.detail or "").startswith(f"{first.detail}. ")
    if row.outcome is Outcome.KILLED_AFTER:
        return KILLED_BY.fullmatch(row.detail or "") is not None
    return True


def check_growth(row):
    """Raises ValueError unless the row's growth per one-byte block is none,
    or one that heap_sizes prints, as it prints it, beside numbers of the
    row's own, and its spread none, or the least and the greatest about it."""
    build = BUILDS.get(row.build)
    check_spread(row.held, row.spread, row.measure, build, f"a row of {row.build} {row.heap}")
    # heap_sizes runs beside a row as often as its probe does.
    if row.spread is not None and len(row.runs) < 2:
        raise ValueError(f"a row of {row.build} {row.heap} whose held has a spread, of {len(row.runs)} run")
    if row.held is None and row.measure is None:
        return
    what = f"a row of {row.build} {row.heap} with a growth of {row.held!r} by {row.measure!r}"
    if not row.outcome.has_numbers:
        raise ValueError(f"{what}, beside no numbers of its own")
    if not printed(row.held, row.measure, build):
        raise ValueError(f"{what}, not one heap_sizes prints")


def run_lines(row, run, bits):
    """The report lines a saved run of the row was read from, as the probe printed them:
    the size of a failed block is 0, of a heap without sizes -1."""
    sizes, addresses = run["size"], run["addresses"]
    if len(addresses) != 8 or (sizes is not None and len(sizes) != 8) or \
            not all(isinstance(n, int) and not isinstance(n, bool) for n in addresses + (sizes or [])):
        raise ValueError(f"a run of {row.build} {row.heap} is not eight sizes and addresses")
    sizes = sizes or [-1 if a else 0 for a in addresses]
    return [report_line(f"used[{0:5d}]    len[{s:5d}]   c[{a:8d}]", bits) for s, a in zip(sizes, addresses)]


def read_captured(path, machine, build, heap, of_sizes=False):
    """The row of a report that heap_probe printed elsewhere, or of
    heap_sizes's lines, judged as a run here that exited with status 0 and
    said nothing on standard error. A capture that is malformed, or of a
    heap that cannot run on the build anywhere, is refused, so that a script
    can tell it from a row."""
    where = f"--report {path!r}"
    impossible = why_unmeasurable(HEAPS[heap], BUILDS[build])
    if impossible:
        raise BadInput(f"{where}: no {heap} row of {build} can exist: {impossible}")
    text = read_bounded(path, SIZES_LIMIT if of_sizes else REPORT_LIMIT, where)
    mark = next((what for start, what in MARKS if text.startswith(os.fsdecode(start))), None)
    if mark:
        raise BadInput(f"{where}: malformed: {mark}, not the probe's own bytes: write it with Out-File -Encoding ascii")
    out, err = apart(text)
    # The note names the heap the probe ran under, which must be the row's.
    foreign = next((lib for lib in map(note_library, err.splitlines())
                    if not HEAPS[heap].owns(os.path.basename(lib))), None)
    if foreign is not None:
        raise BadInput(f"{where}: malformed: the probe's note is of another heap than {heap}: it names "
                       f"{quoted(foreign)}")
    result = (judge_sizes if of_sizes else judge)(0, out, err, False, None, BUILDS[build], HEAPS[heap])
    if result.outcome is Outcome.MALFORMED:
        raise BadInput(f"{where}: malformed: {result.detail}")
    return where, [Row(build, heap, result=result, machine=machine)]


def apart(text):
    """A capture's report, and what the probe said on standard error beside
    it, merged in anywhere with 2>&1; the blank lines that a capture by hand
    adds around the report are dropped."""
    lines = [line.rstrip(" \t\r") for line in text.split("\n")]
    said = [line for line in lines if NOTE.fullmatch(line)]
    return "".join(f"{line}\n" for line in lines if line and line not in said), "".join(f"{s}\n" for s in said)


def note_library(line):
    """The library the probe's note names, as its loader has it."""
    return line[len(NOTE_HEAD):-len(NOTE_TAIL)]


def merge(inputs):
    """The rows of every input, in the order given, once each: (where, rows)
    pairs in, rows out. Raises BadInput for a name that is empty or has a
    control character, two machines under one name, or a row given twice."""
    known = {}  # a machine's name -> {field: (what it says, where it was first said)}
    seen = {}  # (machine, build, heap) -> where the row was
    rows = []
    for where, batch in inputs:
        for row in batch:
            for what, name in (("machine", row.machine.name), ("build", row.build), ("heap", row.heap)):
                # As --machine "" is refused: a cell with nothing in it, or
                # spaces alone, names nothing.
                if name is not None and not name.strip():
                    raise BadInput(f"{where}: a {what} with an empty name")
                odd = name is not None and control_character(name)
                if odd:
                    why = "a byte that is not UTF-8" if unicodedata.category(odd) == "Cs" else "a control character"
                    raise BadInput(f"{where}: a {what} name with {why}: {name!r}")
            agree(known.setdefault(row.machine.name, {}), row.machine, where)
            key = (row.machine.name, row.build, row.heap)
            if key in seen:
                earlier = "" if seen[key] == where else f", first in {seen[key]}"
                whose = repr(row.machine.name) if row.machine.name is not None else "the unnamed machine"
                raise BadInput(f"{where}: the row {row.build} {row.heap or '(every heap)'} of {whose} "
                               f"is given twice{earlier}")
            seen[key] = where
            rows.append(row)
    return rows


def agree(known, machine, where):
    """Adds what this record of a machine says to what is known of its name:
    a field known on both sides must agree, or these are two machines."""
    for field in ("os", "processor", "libc"):
        value = getattr(machine, field)
        if value is None:
            continue
        first, there = known.setdefault(field, (value, where))
        if first != value:
            raise BadInput(f"{where}: rows of two machines under the name {machine.name!r}: "
                           f"{field} {value!r} here, {first!r} in {there}")
