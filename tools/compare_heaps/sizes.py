"""What heap_sizes printed: its line per request and its growth per one-byte
block, in the form heap_sizes(1) gives, read by this one parser; and the
classes a heap's lines make."""

import dataclasses
import re

from .report import Malformed

SIZES_LIMIT = 65536  # 281 lines of under 60 bytes; anything longer is not heap_sizes's
SIZE_LINE = re.compile(r"request\[ *([0-9]+)\]    len\[ *(-1|[0-9]+)\]   slot\[ *([0-9]+)\]   "
                       r"(ascending|descending|scattered)")
HELD_LINE = re.compile(r"held\[(-?[0-9]+\.[0-9][0-9]|unknown)\] per one-byte block, by "
                       r"(resident pages|private bytes|heap end|module memory)")
SIZE_MAX = 2**31 - 1  # the size is printed from a 32-bit int


@dataclasses.dataclass(frozen=True)
class Size:
    request: int
    len: int  # -1 where the heap reports no size
    slot: int
    placement: str


@dataclasses.dataclass(frozen=True)
class Sizes:
    sizes: tuple
    held: float = None  # bytes per one-byte block; None where the platform could not say
    measure: str = None  # what the platform counted

    def classes(self):
        """Runs of consecutive requests that the heap serves alike, as
        (first request, last request, len, slot)."""
        runs = []
        for s in self.sizes:
            if runs and runs[-1][2:] == (s.len, s.slot):
                runs[-1] = (runs[-1][0], s.request, s.len, s.slot)
            else:
                runs.append((s.request, s.request, s.len, s.slot))
        return runs


def parse_sizes(text):
    """heap_sizes's lines, LF or CRLF; Malformed says what is off."""
    lines = [line.removesuffix("\r") for line in text.split("\n")]
    if lines[-1] == "":
        lines.pop()
    if not lines:
        raise Malformed("no lines")
    held = HELD_LINE.fullmatch(lines[-1])
    if not held:
        raise Malformed(f"no growth line at the end: {lines[-1][:60]!r}")
    sizes = []
    for line in lines[:-1]:
        m = SIZE_LINE.fullmatch(line)
        if not m:
            raise Malformed(f"not a request line: {line[:60]!r}")
        request, size, slot = (int(v) for v in m.groups()[:3])
        if sizes and request <= sizes[-1].request:
            raise Malformed(f"request {request} after {sizes[-1].request}")
        if not 1 <= request <= SIZE_MAX or size > SIZE_MAX or not 0 < slot < 2**64:
            raise Malformed(f"a number no heap gives: {line[:60]!r}")
        if size != -1 and size < request:
            raise Malformed(f"len {size} under its request: {line[:60]!r}")
        sizes.append(Size(request, size, slot, m[4]))
    if not sizes:
        raise Malformed("no request lines")
    value = None if held[1] == "unknown" else float(held[1])
    return Sizes(tuple(sizes), value, held[2])
