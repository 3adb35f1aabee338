"""A program's own heap calls: recording them with heap_record.so into a
trace, reading its header, and reading what heap_replay prints of its
replay, in the formats heap_replay(1) gives."""

import dataclasses
import os
import re
import stat
import subprocess

from .registry import IN_TREE, NATIVE
from .state import Failure, Interrupted, Usage, absolute, say

HEADER = 64
MAGIC = b"HEAPTRC"
VERSION = 1
RECORDER = "heap_record.so"
# The shell gives the program it executes its own process id, which the
# recorder takes as the one process that records.
AS_RECORDED = 'HEAP_RECORD_PID=$$; export HEAP_RECORD_PID; exec "$@"'


@dataclasses.dataclass(frozen=True)
class Header:
    word: int  # the bytes of the recorded program's pointers
    finished: bool
    calls: int
    ids: int
    peak_requested: int
    peak_growth: int  # the program's own, from its VmHWM
    final_growth: int


def signed(field):
    n = int.from_bytes(field, "little")
    return n - (1 << 64) if n >> 63 else n


def read_header(data, name):
    """A trace's header, from its first bytes; a file that is no trace of
    this format is refused in one line."""
    if len(data) < HEADER or data[:len(MAGIC)] != MAGIC:
        raise Failure(f"{name} is no heap trace")
    if data[7] != VERSION:
        raise Failure(f"{name} is a heap trace of version {data[7]}, not {VERSION}")
    field = [data[i:i + 8] for i in range(16, 56, 8)]
    return Header(data[8], data[9] == 1, *(int.from_bytes(f, "little") for f in field[:3]),
                  signed(field[3]), signed(field[4]))


def recorder(home):
    """The recorder beside the probe in the source tree, else where the
    package keeps it, from the launcher's folder."""
    path = os.path.join(os.path.dirname(NATIVE.probe), RECORDER) if IN_TREE else \
        os.path.join(home, "..", "lib", "heap-probe", "preload", RECORDER)
    if not os.path.isfile(path):
        raise Failure(f"no {RECORDER} at {path}: build it with cmake --build --preset release")
    return os.path.realpath(path)


def mib(n):
    return f"{n / 2 ** 20:.1f} MiB"


def record(argv, home):
    """compare-heaps --record TRACE -- PROGRAM ARGS...: the program run with
    the terminal it was given, and its exit status as a shell gives it."""
    if len(argv) < 3 or argv[1] != "--":
        raise Usage("--record takes a trace, then -- and the program with its arguments")
    trace = absolute(argv[0], "TRACE")
    preload = " ".join(filter(None, (recorder(home), os.environ.get("LD_PRELOAD"))))
    # The recorder makes the trace at the program's first heap call: one
    # left from before would stand for a program that made none. Only a
    # file is removed, never a device such as /dev/full.
    try:
        if stat.S_ISREG(os.lstat(trace).st_mode):
            os.remove(trace)
    except FileNotFoundError:
        pass
    env = dict(os.environ, HEAP_RECORD_TRACE=trace, LD_PRELOAD=preload)
    child = subprocess.Popen(["/bin/sh", "-c", AS_RECORDED, "sh", *argv[2:]], env=env)
    try:
        status = child.wait()
    except Interrupted as e:
        # The program hears the signal that stops the tool, and ends first.
        child.send_signal(e.args[0])
        child.wait()
        raise
    try:
        with open(trace, "rb") as f:
            header = read_header(f.read(HEADER), argv[0])
    except FileNotFoundError:
        raise Failure(f"{argv[0]} was not made: the program never called its heap") from None
    if not header.finished:
        raise Failure(f"{argv[0]} is unfinished: the program ended without its exit handlers")
    say(f"{argv[0]}: {header.calls:,} calls, {mib(header.peak_requested)} requested at the peak; "
        f"the program grew {mib(header.peak_growth)} at its peak")
    return 128 - status if status < 0 else status


@dataclasses.dataclass(frozen=True)
class Figures:
    """What heap_replay printed of one replay."""
    calls: int
    made: dict  # each kind of call by its name, and how many were made
    peak_requested: int
    final_requested: int
    peak_resident: int
    final_resident: int
    measure: str  # which count gave the peak
    refused: str | None  # the call the heap refused, as "malloc 123 at call 4"


FIGURES = re.compile(r"calls\[(\d+)\]((?: \w+\[\d+\])+)\n"
                     r"requested\[peak (\d+) final (\d+)\]\n"
                     r"resident\[peak (-?\d+) final (-?\d+)\] by\[([^]\n]+)\]\n"
                     r"(?:refused\[(\w+ \d+ at call \d+)\]\n)?")


def read_figures(text):
    """heap_replay's lines, the format its manual page gives, or None where
    they are not whole."""
    m = FIGURES.fullmatch(text)
    if not m:
        return None
    made = {k: int(n) for k, n in re.findall(r" (\w+)\[(\d+)\]", m[2])}
    return Figures(int(m[1]), made, int(m[3]), int(m[4]), int(m[5]), int(m[6]), m[7], m[8])
