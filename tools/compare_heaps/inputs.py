"""Rows from elsewhere: runs saved by --json and reports captured on other
machines, each read within a bound and checked whole before anything is
drawn; and the machine a run here is measured on."""

import json
import math
import os
import platform
import unicodedata

from .registry import HEAPS
from .report import REPORT_LIMIT, Machine, Outcome, Result, Row, judge, untagged

# What Windows's tools put before a text, which the probe never prints:
# PowerShell's > writes UTF-16, its Out-File -Encoding utf8 a UTF-8 mark.
MARKS = ((b"\xef\xbb\xbf", "UTF-8 with a byte-order mark"), (b"\xff\xfe", "UTF-16"), (b"\xfe\xff", "UTF-16"))
SAVED_LIMIT = 16 * 2 ** 20  # every heap on every build, run 100 times, takes about 4 MiB


class BadInput(Exception):
    """A file that cannot be rendered: one line, exit status 1."""


def this_machine(name=None):
    """The machine the rows of a run here are measured on, by what it says of
    itself: its system, processor and C library, never a host or user name.
    Without a name of the user's, it goes by its system and processor."""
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
    return Machine(name or f"{system}, {processor}", system, processor, libc)


def plain(text):
    """What a machine says of itself, with what no name may hold escaped."""
    return "".join(ascii(c)[1:-1] if control_character(c) else c for c in text)


def control_character(text):
    """The first character of a name that no line of text and no picture can
    hold: a control character, or a byte that was not UTF-8."""
    return next((c for c in text if unicodedata.category(c) in ("Cc", "Cs") or c in "\ufffe\uffff"), None)


def read_bounded(path, limit, where):
    """At most limit bytes of the file, or of standard input for "-"."""
    try:
        with open(0 if path == "-" else path, "rb", closefd=path != "-") as f:
            data = f.read(limit + 1)
    except OSError as e:
        raise BadInput(f"{where}: {e.strerror}")
    if len(data) > limit:
        size = f"{limit // 2 ** 20} MiB" if limit >= 2 ** 20 else f"{limit} bytes"
        raise BadInput(f"{where}: larger than {size}, the most compare-heaps reads of one")
    return os.fsdecode(data)


def saved(path):
    """The rows of a file saved by --json."""
    where = f"--from {path!r}"
    text = read_bounded(path, SAVED_LIMIT, where)
    try:
        rows = json.loads(text)
        if not isinstance(rows, list):
            raise ValueError("not a list of rows")
        rows = [Row.from_json(d) for d in rows]
        for row in rows:
            check_saved(row)
    except KeyError as e:
        raise BadInput(f"{where}: not rows saved by --json (a row without {e.args[0]!r})")
    except RecursionError:
        raise BadInput(f"{where}: not rows saved by --json (nested too deep)")
    except (ValueError, TypeError, AttributeError) as e:
        raise BadInput(f"{where}: not rows saved by --json ({e})")
    return where, rows


def check_saved(row):
    """Raises ValueError unless the row has the shape --json gives."""
    texts = [row.build] + [v for v in (row.heap, row.version, row.library, row.options, row.detail) if v is not None]
    if not all(isinstance(v, str) for v in texts):
        raise ValueError(f"a row of {row.build!r} is not as --json writes one")
    if row.seconds is not None and not (type(row.seconds) in (int, float) and 0 <= row.seconds < math.inf):
        raise ValueError(f"a row of {row.build!r} took {row.seconds!r} seconds, not a time a run takes")
    for run in row.runs:
        sizes, addresses = run["size"], run["addresses"]
        numbers = addresses + (sizes or [])
        if len(addresses) != 8 or (sizes is not None and len(sizes) != 8) or \
                not all(isinstance(n, int) and not isinstance(n, bool) and abs(n) < 2 ** 63 for n in numbers):
            raise ValueError(f"a run of {row.build} {row.heap} is not eight sizes and addresses")


def captured(path, machine, build, heap):
    """The row of a report that heap_probe printed elsewhere, judged as a run
    here that exited with status 0 and said nothing on standard error, its
    heap's memory tag masked off as a run here masks it."""
    where = f"--report {path!r}"
    text = read_bounded(path, REPORT_LIMIT, where)
    mark = next((what for start, what in MARKS if text.startswith(os.fsdecode(start))), None)
    if mark:
        why = f"{mark}, not the probe's own bytes: write it with Out-File -Encoding ascii"
        return where, [Row(build, heap, result=Result(Outcome.MALFORMED, why), machine=machine)]
    mask = HEAPS[heap].tag_mask(build) if heap in HEAPS else 0
    return where, [Row(build, heap, result=untagged(judge(0, text, "", False, None), mask), machine=machine)]


def together(inputs):
    """The rows of every input, in the order given, once each: (where, rows)
    pairs in, rows out. Raises BadInput for a name that is empty or has a
    control character, two machines under one name, or a row given twice."""
    known = {}  # a machine's name -> {field: (what it says, where it was first said)}
    seen = {}  # (machine, build, heap) -> where the row was
    rows = []
    for where, batch in inputs:
        for row in batch:
            for what, name in (("machine", row.machine.name), ("build", row.build), ("heap", row.heap)):
                if name == "":  # as --machine "" is refused: a cell with nothing in it names nothing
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
