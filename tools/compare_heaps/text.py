"""The text outputs: the aligned table, Markdown and JSON, each written row
by row as the rows finish, so that a standard output that cannot be
written is known before the runs. Everything goes to descriptor 1 through
one writer, which waits as a blocking write would, even on a descriptor
that was left non-blocking, can give up at a deadline, and knows what it
has yet to write when a signal stops the tool."""

import _signal
import collections
import contextlib
import errno
import json
import os
import re
import select
import signal
import time

from .registry import IN_TREE
from .report import Outcome, gap_text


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


def span(values):
    """One number where all agree, else their range, as the gap column
    writes one: eight numbers would push the table's columns apart."""
    return str(values[0]) if len(set(values)) == 1 else f"{min(values)}..{max(values)}"


def printable(text):
    """A cell on one line: control characters written as escapes."""
    return re.sub(r"[\x00-\x1f\x7f]", lambda m: f"\\x{ord(m[0]):02x}", text)


def gap_cell(row):
    return gap_text(row.gaps) or "-"


def cells(row, with_repeats, with_machine):
    line = [row.machine.label] if with_machine else []
    line += [row.build, row.heap or "-", row.version or "-",
            span(row.size) if row.size else "-", str(row.slot) if row.slot else "-",
            gap_cell(row), row.placement or "-"]
    if with_repeats:
        line.append(row.repeats or "-")
    return [printable(c) for c in line + [row.options or "-", row.text()]]


HEADINGS = ["machine", "build", "heap", "version", "size", "slot", "gap", "placement", "repeats", "options", "outcome"]


def collapsed(rows, with_machine):
    """The rows that cannot exist, one line per machine, build and reason."""
    groups = collections.defaultdict(list)
    for row in rows:
        groups[(row.machine.label + ": " if with_machine else "", row.build, row.text())].append(row.heap or "-")
    return [printable(f"{machine}{build} {', '.join(heaps)}: {text}")
            for (machine, build, text), heaps in groups.items()]


def several_machines(rows):
    """Whether the tables name the machine of each row: when the rows come
    from more than one, or from one known by its name alone, which is not
    this one: a report captured there, or a file that did not say which."""
    machines = {r.machine for r in rows}
    return len({m.name for m in machines}) > 1 or any(m.processor is None for m in machines)


def unbuilt(rows):
    """What is not built, in the table's order: a build by its name, the
    probes of a build that have a heap of their own by the build's name with
    those heaps'."""
    heaps = collections.defaultdict(list)
    for row in rows:
        heaps[row.build].append(row.heap)
    return printable(", ".join(build if None in names else f"{build} ({', '.join(names)})"
                               for build, names in heaps.items()))


class Printer:
    def __init__(self, form, rows, with_repeats, every_row):
        self.form, self.with_repeats, self.every_row = form, with_repeats, every_row
        self.first, self.ended = True, False
        self.handed = 0  # the rows given to row(), shown or not
        self.out = Output()
        self.left_out = []
        self.with_machine = several_machines(rows)
        self.headings = [h for h in HEADINGS if (with_repeats or h != "repeats") and (self.with_machine or
                                                                                         h != "machine")]
        # Columns known before the runs take their widths from the rows; the
        # numbers take widths that fit what heaps give.
        shown = [r for r in rows if self.shows(r)]
        known = {"machine": [r.machine.label for r in shown], "build": [r.build for r in shown], "heap": [r.heap or "-" for r in shown],
                 "version": [r.version or "-" for r in shown], "options": [r.options or "-" for r in shown]}
        fixed = {"size": 5, "slot": 5, "gap": 12, "placement": 10, "repeats": 20, "outcome": 0}
        self.widths = [max([len(h), *(len(printable(v)) for v in known[h])]) if h in known else max(len(h), fixed[h])
                       for h in self.headings]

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
            self.write("| " + " | ".join(self.headings) + " |\n|" + " --- |" * len(self.headings) + "\n")
        else:
            self.write(self.aligned(self.headings))

    def row(self, row, deadline=None):
        """Hands the row over: once this has begun, a stop finishes what it wrote."""
        if not self.shows(row):
            with signals_held():
                self.left_out.append(row)
                self.handed += 1
            return True
        if self.form == "json":
            text = ("\n" if self.first else ",\n") + json.dumps(row.to_json())
        elif self.form == "markdown":
            line = cells(row, self.with_repeats, self.with_machine)
            text = "| " + " | ".join(c.replace("|", "/") for c in line) + " |\n"
        else:
            text = self.aligned(cells(row, self.with_repeats, self.with_machine))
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
        text = ""
        lines = collapsed([r for r in self.left_out if r.outcome.impossible], self.with_machine)
        if lines:
            bullet = "- " if self.form == "markdown" else "  "
            text += "\nLeft out, as no such row can exist here (--all shows them):\n" + \
                "".join(f"{bullet}{line}\n" for line in lines)
        missing = [r for r in self.left_out if r.outcome is Outcome.NOT_BUILT]
        if missing:
            # Installed, there is no tools/build-all to send the reader to.
            how = "tools/build-all builds them all" if IN_TREE else "they are built and run in heap_probe's source tree"
            text += f"\nNot built, so left out: {unbuilt(missing)}; {how}\n"
        return self.write(text, deadline) if text else True

    def aligned(self, line):
        return "  ".join(c.ljust(w) for c, w in zip(line, self.widths)).rstrip() + "\n"
