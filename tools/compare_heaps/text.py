"""The text outputs: the aligned table, Markdown and JSON. Markdown and
JSON are written row by row as the rows finish; the table, whose columns
are as wide as their widest cells, once every row is known, after the line
that says what its numbers are. Either way something is written before the
runs, so that a standard output that cannot be written is known then.
On a terminal, no line of the table is wider than it is as the table is
written, and no number is cut; into a pipe or a file, every line is whole.
Everything goes to descriptor 1 through one writer, which waits as a
blocking write would, even on a descriptor that was left non-blocking, can
give up at a deadline, and knows what it has yet to write when a signal
stops the tool."""

import _signal
import collections
import contextlib
import errno
import json
import os
import select
import signal
import threading
import time

from .registry import IN_TREE
from .report import Outcome, gap_text, held_text, machine_column, printable, slot_text, span
from .wine import MAKING, PREFIX_SIZE
from .wrap import folded, listed


class OutputLost(Exception):
    """Standard output cannot be written: args[0] is the OSError."""


def encoded(text):
    """The bytes of a text that came from file names, arguments and the
    probe's output, which were all read with the locale's encoding: each
    goes out as it came, whatever the locale. What the locale cannot
    write (a saved row's name, in an ISO-8859-1 locale) goes out escaped."""
    try:
        return os.fsencode(text)
    except UnicodeEncodeError:
        return text.encode("ascii", "backslashreplace")


EVERY_SIGNAL = _signal.valid_signals()


@contextlib.contextmanager
def signals_held():
    """A signal waits while what is out is being accounted for, so that a
    stop knows to the byte what is still to write. Twice per row: the call
    beneath signal's, which would make an enum of each of the 64 numbers
    both ways and took 0.6 ms a row."""
    held = _signal.pthread_sigmask(signal.SIG_BLOCK, EVERY_SIGNAL)
    try:
        yield
    finally:
        _signal.pthread_sigmask(signal.SIG_SETMASK, held)


class Output:
    """Descriptor 1, written at most a pipe's atomic size at a time and only
    once select says there is room, so that no write blocks past a deadline,
    even on a descriptor that was left non-blocking."""

    def __init__(self, fd=1):
        self.fd = fd
        self.unwritten = memoryview(b"")

    def put(self, data, deadline=None):
        with signals_held():
            self.unwritten = memoryview(data)
        return self.flush(deadline)

    def flush(self, deadline=None):
        """False at the deadline; raises OutputLost on an error."""
        while self.unwritten:
            wait = None if deadline is None else max(0.0, deadline - time.monotonic())
            try:
                _, ready, _ = select.select([], [self.fd], [], wait)
                if not ready:
                    return False
                with signals_held():
                    self.unwritten = self.unwritten[os.write(self.fd, self.unwritten[:select.PIPE_BUF]):]
            except BlockingIOError:
                continue
            except OSError as e:
                if e.errno == errno.EINTR:
                    continue
                raise OutputLost(e)
        return True


def write_all(fd, data, deadline=None):
    return Output(fd).put(data, deadline)


# What the table's numbers are, said before the table.
NOTE = ("Size is what the heap reports for the one-byte block (the report's len), slot what a block takes, "
        "held the bytes the process's memory grew by per one-byte block, as heap_sizes measured it for the row "
        "(by resident pages on Linux, private bytes under Wine, heap end on a board, module memory on WebAssembly), "
        "and gap the distance to the next block, negative where the blocks go down.")
CANNOT_EXIST = "Left out, as no such row can exist here (--all shows them):"  # over the lines of those rows
BUILD_ALL = "tools/build-all"  # the command that builds every probe, named where the tables say what is not built
SEPARATOR = "  "
INDENT = "    "  # a row's own lines under it: the columns a terminal had no room for, its reason, its options
# The table's columns in their order. On a terminal too narrow for a row's
# line, the columns go under their row in the order of UNDER, the first of
# the line staying; once the first two have gone and the line is still too
# wide, the machine and the build are a heading over their rows instead, as
# a name cut across lines reads as two rows, and held and gap, which a
# reader compares heaps by, stay on the line until the names have gone.
COLUMNS = ["machine", "build", "heap", "size", "slot", "held", "gap", "placement", "outcome", "repeats", "version"]
UNDER = ["version", "repeats", "gap", "placement", "outcome", "held", "slot", "size"]
HEADING = ["machine", "build"]
MARKDOWN = [*COLUMNS, "options"]


def gap_cell(row):
    return gap_text(row.gaps) or "-"


def fields(row):
    """A row's cells by column. The outcome is the outcome alone: the table
    puts its reason under the row, Markdown the whole text in its cell."""
    return {name: printable(value) for name, value in {
        "machine": row.machine.label, "build": row.build, "heap": row.heap or "-",
        "size": span(row.size) if row.size else "-", "slot": slot_text(row.slot) if row.slot else "-",
        "held": held_text(row.held, row.spread),
        "gap": gap_cell(row), "placement": row.placement or "-", "outcome": row.outcome.value,
        "repeats": row.repeats or "-", "version": row.version or "-", "options": row.options or "-"}.items()}


def collapsed(rows, with_machine):
    """The rows that cannot exist, one line per machine, reason and set of
    heaps, naming the heaps it leaves out and the builds they are left out
    of: a build whose glibc rows are in the table must not read as gone."""
    groups = collections.defaultdict(lambda: collections.defaultdict(list))
    for row in rows:
        groups[(row.machine.label + ": " if with_machine else "", row.text())][row.build].append(row.heap)
    lines = []
    for (machine, text), heaps in groups.items():
        builds = collections.defaultdict(list)
        for build, names in heaps.items():
            builds[tuple(names)].append(build)
        lines += [printable(f"{machine}{left_out_of(names, which)}: {text}") for names, which in builds.items()]
    return lines


def left_out_of(heaps, builds):
    """Heaps on the builds they are left out of; a whole build by its name."""
    where = ", ".join(builds)
    return where if None in heaps else f"{', '.join(heaps)} on {where}"


def unbuilt(rows):
    """What is not built, in the table's order: a build by its name, the
    probes of a build that have a heap of their own by the build's name with
    those heaps'."""
    heaps = collections.defaultdict(list)
    for row in rows:
        heaps[row.build].append(row.heap)
    return printable(", ".join(build if None in names else f"{build} ({', '.join(names)})"
                               for build, names in heaps.items()))


def terminal_width(fd=1):
    """The width a table on fd must keep to: COLUMNS where set, else the
    terminal's as it is now, asked each time a table is written, so that a
    terminal resized during the runs is followed; None into a pipe or a
    file, where lines are whole."""
    if not os.isatty(fd):
        return None
    setting = os.environ.get("COLUMNS", "")
    if setting.isdigit() and int(setting) > 0:
        return int(setting)
    try:
        return os.get_terminal_size(fd).columns or 80
    except OSError:
        return 80


class Printer:
    def __init__(self, form, rows, with_repeats, every_row):
        self.form, self.with_repeats, self.every_row = form, with_repeats, every_row
        self.first, self.ended = True, False
        self.handed = 0  # the rows given to row(), shown or not
        self.out = Output()
        self.left_out = []
        self.kept = []  # the table's rows, written when all are known
        self.with_machine = machine_column(rows)
        self.columns = [c for c in (MARKDOWN if form == "markdown" else COLUMNS)
                        if (with_repeats or c != "repeats") and (self.with_machine or c != "machine")]

    def shows(self, row):
        """JSON keeps every row; the tables leave out what cannot exist, and
        what is not built, and say under them what they left out."""
        return self.form == "json" or self.every_row or not (row.outcome.impossible or
                                                             row.outcome is Outcome.NOT_BUILT)

    def write(self, text, deadline=None):
        return self.out.put(encoded(text), deadline)

    def begin(self):
        if self.form == "json":
            self.write("[")
        elif self.form == "markdown":
            self.write(f"{NOTE}\n\n| " + " | ".join(self.columns) + " |\n|" +
                       " --- |" * len(self.columns) + "\n")
        else:
            self.write("".join(line + "\n" for line in self.folded(NOTE, "", "")) + "\n")

    def row(self, row, deadline=None):
        """Hands the row over: once this has begun, a stop finishes what it wrote."""
        shown = self.shows(row)
        if not shown or self.form == "table":
            with signals_held():
                (self.kept if shown else self.left_out).append(row)
                self.handed += 1
            return True
        if self.form == "json":
            text = ("\n" if self.first else ",\n") + json.dumps(row.to_json())
        else:
            line = dict(fields(row), outcome=printable(row.text()))
            text = "| " + " | ".join(line[c].replace("|", "/") for c in self.columns) + " |\n"
        with signals_held():
            self.first = False
            self.handed += 1
            self.out.unwritten = memoryview(encoded(text))
        return self.out.flush(deadline)

    def end(self, deadline=None):
        if self.ended:
            return True
        self.ended = True
        if self.form == "json":
            return self.write("\n]\n", deadline)
        text = self.table() if self.form == "table" else ""
        lines = collapsed([r for r in self.left_out if r.outcome.impossible], self.with_machine)
        if lines:
            bullet = "- " if self.form == "markdown" else "  "
            text += "\n" + "".join(f"{out}\n" for out in self.folded(CANNOT_EXIST, "", "    ")) + \
                "".join(f"{out}\n" for line in lines for out in self.folded(line, bullet, "    "))
        missing = [r for r in self.left_out if r.outcome is Outcome.NOT_BUILT]
        if missing:
            # Installed, there is no tools/build-all to send the reader to.
            how = f"{BUILD_ALL} builds them all" if IN_TREE else "they are built and run in heap_probe's source tree"
            text += "\n" + "".join(f"{out}\n" for out in self.folded(
                f"Not built, so left out: {unbuilt(missing)}; {how}", "", "    "))
        return self.write(text, deadline) if text else True

    def width(self):
        return terminal_width(self.out.fd) if self.form == "table" else None

    def folded(self, text, first, rest):
        return folded(text, self.width(), first, rest)

    def table(self):
        """The header and the rows, each with its own lines under it, within
        the terminal's width where there is one; on a narrow terminal, the
        rows of a build under its heading."""
        cells = [fields(row) for row in self.kept]
        width = self.width()
        columns = self.columns
        if not fits([c for c in columns if c not in UNDER[:2]], widths_of(columns, cells), width):
            columns = [c for c in columns if c not in HEADING]
        widths = widths_of(columns, cells)
        shown = fitted(columns, widths, width)
        if not fits(shown, widths, width):
            widths = dict(widths, **{shown[0]: width})  # the first column's words cut, as nothing else is left
        text = self.lines(dict(zip(shown, shown)), shown, widths)
        heading = None
        for row, line in zip(self.kept, cells):
            said = ": ".join(line[c] for c in self.columns if c in HEADING and c not in columns)
            if said and said != heading:
                text += "\n" + "".join(out + "\n" for out in folded(said, width, "", INDENT, name=True))
                heading = said
            text += self.lines(line, shown, widths)
            # The cells with no room on the row's line, each whole where a
            # line holds it, then the reason and the options.
            moved = [f"{c} {line[c]}" for c in columns if c not in shown and line[c] != "-"]
            under = [listed(moved, width, INDENT, INDENT + "  ", "; ") if moved else []]
            under += [self.folded(printable(item), INDENT, INDENT + "  ") for item in (row.detail, row.options) if item]
            text += "".join(out + "\n" for item in under for out in item)
        return text

    def lines(self, line, shown, widths):
        """A row's own line, or lines where the first column's name is wider
        than the terminal."""
        parts = [folded(line[c], widths[c], name=True) for c in shown]
        out = ""
        for k in range(max(len(p) for p in parts)):
            out += SEPARATOR.join((p[k] if k < len(p) else "").ljust(widths[c]) for p, c in zip(parts, shown)).rstrip()
            out += "\n"
        return out


def widths_of(columns, cells):
    """Each column as wide as its widest cell, or its name."""
    return {c: max([len(c), *(len(line[c]) for line in cells)]) for c in columns}


def fitted(columns, widths, width):
    """The columns a row's own line keeps within the width, the others going
    under it in the order of UNDER; the first stays."""
    shown = list(columns)
    for c in UNDER:
        if fits(shown, widths, width) or len(shown) == 1:
            break
        if c in shown[1:]:
            shown.remove(c)
    return shown


def fits(shown, widths, width):
    return width is None or across(shown, widths) <= width


def across(shown, widths):
    """The width of a line of the shown columns."""
    return sum(widths[c] for c in shown) + len(SEPARATOR) * (len(shown) - 1)


class Status:
    """How the run goes, on one line of standard error that is kept up to
    date while the rows run, when standard error is a terminal: the rows
    finished of those started, the one that has run longest of those still
    running, and the Wine prefix while it is made. Into a pipe or a file it
    says nothing, and on a terminal it is erased before anything else is
    written there."""

    def __init__(self, fd=2, on=None, jobs=None):
        self.fd = fd
        self.on = os.isatty(fd) if on is None else on
        self.lock = threading.Lock()  # the counts, which the rows' threads change
        self.screen = threading.Lock()  # the terminal, which a row's thread may write a line to
        self.jobs = jobs or {}  # a row's key -> how many jobs it has, where it has more than one
        self.running = {}  # a row's key -> (the row, when it began running, how many of its jobs run)
        self.jobs_ended = collections.Counter()  # a row's key, once begun -> how many of its jobs ended
        self.shown = False
        self.last = None  # the line as last drawn

    def began(self, key, row):
        """A job of the row begins: its own runs, or heap_sizes's beside
        them, which may begin once the first has ended; the row is done
        once its last job ends."""
        with self.lock:
            row, since, jobs = self.running.get(key, (row, time.monotonic(), 0))
            self.running[key] = (row, since, jobs + 1)
            self.jobs_ended.setdefault(key, 0)

    def ended(self, key):
        with self.lock:
            row, since, jobs = self.running.pop(key)
            if jobs > 1:
                self.running[key] = (row, since, jobs - 1)
            self.jobs_ended[key] += 1

    def text(self, now=None):
        return "; ".join(self.phrases(now))

    def phrases(self, now=None):
        with self.lock:
            done = sum(1 for key, ended in self.jobs_ended.items() if ended >= self.jobs.get(key, 1))
            words = [f"{done} of {len(self.jobs_ended)} rows started are done"]
            if self.running:
                row, since, _ = min(self.running.values(), key=lambda r: r[1])
                words.append(f"{printable(row.build)} {printable(row.heap or '')}".rstrip() +
                             f" has run {(now or time.monotonic()) - since:.0f} s")
        if MAKING.is_set():
            words.append(f"making the Wine prefix (about {PREFIX_SIZE / 1e9:.1f} GB, once)")
        return words

    def paint(self):
        """The line drawn again, within the terminal's width so that it never
        takes a second line, which a carriage return could not go back over."""
        if not self.on:
            return
        try:
            width = os.get_terminal_size(self.fd).columns
        except OSError:
            width = 80
        line = within(self.phrases(), width - 1) if width > 1 else ""
        with self.screen:
            if not (self.shown and line == self.last):  # drawn ten times a second, over ssh too
                self.put("\r" + line + "\x1b[K")
                self.shown, self.last = True, line

    def clear(self):
        with self.screen:
            self.erase()

    def say(self, line):
        """A line of its own on standard error, with the status erased first;
        the next paint draws it again under it."""
        with self.screen:
            self.erase()
            self.put(line)

    def erase(self):
        if self.shown:
            self.put("\r\x1b[K")
            self.shown = False

    def put(self, text):
        try:
            os.write(self.fd, encoded(text))
        except OSError:
            self.on = False  # a terminal that went away is not written again


def within(phrases, width):
    """The phrases that fit the width, each whole, in their order: a phrase
    cut in its middle reads as saying something else. The first is cut at
    a word where it alone is too wide."""
    line = folded(phrases[0], width)[0]
    for phrase in phrases[1:]:
        if len(line) + len("; ") + len(phrase) <= width:
            line += "; " + phrase
    return line
