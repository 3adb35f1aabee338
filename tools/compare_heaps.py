#!/usr/bin/python3
# Runs heap_probe under every heap and on every build this machine has, and
# shows what each gives a one-byte block: the size the heap reports, the
# slot it sets aside, the gaps between the eight report blocks and how the
# heap places them. Debian's interpreter by name, for Debian's matplotlib.
# Importable: the tests take the registries, the parser and the outcomes
# from here rather than restating them.
"""usage: compare-heaps [--markdown | --json] [--chart FILE] [--strips FILE] [--runs N]
                     [--build NAME]... [--heap NAME | --heap NAME=LIBRARY]...
                     [--time-limit SECONDS] [--from FILE | PROBE]"""

import os
import signal

if __name__ == "__main__":
    # Until the run's own handlers are in place there is nothing to end.
    def stopped_early(signum, _frame):
        os.write(2, f"compare-heaps: stopped by {signal.Signals(signum).name}\n".encode())
        os._exit(128 + signum)
    for early in (signal.SIGINT, signal.SIGTERM):
        signal.signal(early, stopped_early)

import argparse
import collections
import concurrent.futures
import dataclasses
import enum
import fcntl
import glob
import json
import math
import re
import selectors
import shutil
import subprocess
import sys
import tempfile
import textwrap
import threading
import time

ROOT = os.path.realpath(os.path.join(os.path.dirname(os.path.realpath(__file__)), ".."))


# The heaps. A Linux heap is loaded with LD_PRELOAD from one of its
# libraries (sonames in the loader's cache, or file patterns), or is a
# launcher that runs the probe; a Windows heap is Wine's, with a GlobalFlag.
@dataclasses.dataclass(frozen=True)
class Heap:
    name: str
    system: str  # "linux", "windows", or "any"
    libraries: tuple = ()
    env: tuple = ()  # (name, value) pairs the heap runs with
    launcher: tuple = ()
    global_flag: int = 0
    maps_per_block: int = 0  # memory mappings each one-byte block takes
    package: str = None  # the Debian package that holds it
    native_only: str = None  # why Debian has it for the host's architecture alone

    def options(self):
        """What the heap is run with beyond its library, as a reader would type it."""
        words = [f"{k}={v}" for k, v in self.env]
        if self.launcher:
            words += ["launcher:", *self.launcher]
        if self.global_flag:
            words.append(f"GlobalFlag={self.global_flag:#x}")
        return " ".join(words) or None


LLVM_RT = "/usr/lib/llvm-*/lib/clang/*/lib/linux/"
HEAPS = {h.name: h for h in (
    Heap("system", "any"),
    Heap("jemalloc", "linux", ("libjemalloc.so.2",), package="libjemalloc2"),
    Heap("tcmalloc-minimal", "linux", ("libtcmalloc_minimal.so.4",), package="libtcmalloc-minimal4"),
    Heap("tcmalloc", "linux", ("libtcmalloc.so.4",), package="libgoogle-perftools4"),
    Heap("tcmalloc-debug", "linux", ("libtcmalloc_debug.so.4",), package="libgoogle-perftools4"),
    Heap("mimalloc", "linux", ("libmimalloc.so.2",), package="libmimalloc2.0"),
    Heap("tbbmalloc", "linux", ("libtbbmalloc_proxy.so.2",), package="libtbbmalloc2"),
    Heap("scudo", "linux", (LLVM_RT + "libclang_rt.scudo_standalone-*.so",), package="libclang-rt-14-dev"),
    # The probe holds every block on purpose; a leak report would bury it.
    Heap("asan", "linux", (LLVM_RT + "libclang_rt.asan-*.so",), env=(("ASAN_OPTIONS", "detect_leaks=0"),),
         package="libclang-rt-14-dev"),
    Heap("glibc-debug", "linux", ("libc_malloc_debug.so.0",), env=(("MALLOC_CHECK_", "3"),)),
    # A launcher: valgrind runs the probe on a heap of its own.
    Heap("valgrind", "linux", launcher=("valgrind", "--tool=memcheck", "-q", "--leak-check=no"),
         package="valgrind"),
    Heap("dmalloc", "linux", ("libdmalloc.so.5",), package="libdmalloc5"),
    Heap("efence", "linux", ("libefence.so.0",), maps_per_block=2, package="electric-fence",
         native_only="Debian's electric-fence installs for one architecture only"),
    Heap("duma", "linux", ("libduma.so.0", "libduma.so.0.0.0"), maps_per_block=2, package="duma",
         native_only="Debian's duma installs for one architecture only"),
    # FLG_HEAP_VALIDATE_PARAMETERS, set for this heap's copy of the program alone.
    Heap("parameter-checking", "windows", global_flag=0x40),
)}


# The builds, each made by the preset of its name into build/<preset>/ (the
# native one by "release"). elf is the (class, machine) its probe must have.
# A build for another processor runs under qemu-user, on the loader and C
# library under root, where its heaps are looked for too.
@dataclasses.dataclass(frozen=True)
class Build:
    name: str
    preset: str
    elf: tuple = None
    triple: str = ""  # where Debian puts its libraries: /usr/lib/<triple>
    launcher: tuple = ()
    root: str = "/"
    why_no_heaps: str = None  # why none but the system heap can be installed
    pe: int = None  # the machine a Windows build's program must be for

    @property
    def windows(self):
        return self.pe is not None

    @property
    def probe(self):
        exe = "heap_probe.exe" if self.windows else "heap_probe"
        return os.path.join(ROOT, "build", self.preset, exe)


ELF32, ELF64 = 1, 2
BUILDS = {b.name: b for b in (
    Build("linux-x86_64", "release", (ELF64, 62), "x86_64-linux-gnu"),
    Build("linux-i686", "linux-i686", (ELF32, 3), "i386-linux-gnu"),
    Build("linux-musl-x86_64", "linux-musl-x86_64", (ELF64, 62), "x86_64-linux-musl"),
    Build("linux-musl-i686", "linux-musl-i686", (ELF32, 3), "i386-linux-musl"),
    Build("windows-i686", "windows-i686", launcher=("wine",), pe=0x14c),
    Build("windows-x86_64", "windows-x86_64", launcher=("wine",), pe=0x8664),
    Build("linux-aarch64", "linux-aarch64", (ELF64, 183), "aarch64-linux-gnu", ("qemu-aarch64-static", "-L", "/")),
    Build("linux-armhf", "linux-armhf", (ELF32, 40), "arm-linux-gnueabihf", ("qemu-arm-static", "-L", "/")),
    Build("linux-ppc64le", "linux-ppc64le", (ELF64, 21), "powerpc64le-linux-gnu",
          ("qemu-ppc64le-static", "-L", "/")),
    # Debian's cross C library: a multiarch one would need these architectures in Debian 12's archives.
    Build("linux-riscv64", "linux-riscv64", (ELF64, 243), "riscv64-linux-gnu",
          ("qemu-riscv64-static", "-L", "/usr/riscv64-linux-gnu"), root="/usr/riscv64-linux-gnu",
          why_no_heaps="Debian 12 has no riscv64 packages"),
    Build("linux-s390x", "linux-s390x", (ELF64, 22), "s390x-linux-gnu",
          ("qemu-s390x-static", "-L", "/usr/s390x-linux-gnu"), root="/usr/s390x-linux-gnu",
          why_no_heaps="Debian 12's libc6:s390x lags the host's, so no s390x heap installs beside it"),
)}
NATIVE = BUILDS["linux-x86_64"]

MACHINES = {3: "i386", 62: "x86-64", 40: "ARM", 183: "AArch64", 21: "PowerPC64", 243: "RISC-V", 22: "S/390"}


class Outcome(enum.Enum):
    OK = "ok"
    NO_SIZE = "no size"
    NOT_INSTALLED = "not installed"
    NOT_BUILT = "not built"
    WRONG_ARCHITECTURE = "wrong architecture"
    STATIC = "static build"
    CANNOT_RUN = "cannot run"
    REFUSED = "refused"
    KILLED_BEFORE = "killed before its report"
    KILLED_AFTER = "killed after its report"
    EXITED = "exited"
    TIMED_OUT = "timed out"
    MALFORMED = "malformed"

    @property
    def has_numbers(self):
        return self in (Outcome.OK, Outcome.NO_SIZE, Outcome.KILLED_AFTER)


TIME_LIMIT = 60
WINE_SETUP_LIMIT = 300  # a new prefix takes a while; it is not the probe's time
REPORT_LIMIT = 4096  # a report is under 600 bytes; anything longer is not one
STDERR_KEPT = 4096  # of standard error only the end is kept, for its last line
SYSTEM_PATH = "/usr/local/bin:/usr/bin:/bin:/usr/local/sbin:/usr/sbin:/sbin"
# Settings of the user's that would change what a heap does: the runs see
# only what each heap's entry sets.
CLEARED = re.compile(r"LD_PRELOAD|WINE\w*|GLIBC_TUNABLES|MALLOC_\w*|MALLOC_CONF|JE_MALLOC_CONF|"
                     r"TCMALLOC_\w*|HEAPCHECK|HEAPPROFILE|MIMALLOC_\w*|TBB_\w*|SCUDO_OPTIONS|"
                     r"ASAN_OPTIONS|DMALLOC_OPTIONS|EF_\w*|DUMA_\w*|VALGRIND_OPTS|QEMU_\w*")

REPORT_LINE = re.compile(r"used\[ *(-?\d+)\]    len\[ *(-?\d+)\]   c\[ *(-?\d+)\]")


class Failure(Exception):
    """A reason the tool cannot do its job: one line, exit status 1."""


class Usage(Failure):
    """A command line that makes no sense: exit status 2."""


class Malformed(ValueError):
    pass


class OutputLost(Exception):
    """Standard output cannot be written."""


def parse_report(text):
    """The eight (used, len, c) of a report, LF or CRLF; Malformed says what is off."""
    lines = text.split("\n")
    if lines[-1] == "":
        lines.pop()
    lines = [line.removesuffix("\r") for line in lines]
    if not lines or lines[0] != "--------":
        raise Malformed("no separator line")
    if len(lines) != 9:
        raise Malformed(f"{len(lines) - 1} report lines, not 8")
    fields = []
    for line in lines[1:]:
        m = REPORT_LINE.fullmatch(line)
        if not m:
            raise Malformed(f"not a report line: {line[:60]!r}")
        fields.append(tuple(int(v) for v in m.groups()))
    return fields


# What one run of the probe gave, and what a row makes of its runs.

def gaps_of(addresses):
    return [b - a for a, b in zip(addresses, addresses[1:])]


def slot_of(gaps):
    """The bytes set aside per block: the greatest common divisor of the gaps."""
    return math.gcd(*(abs(g) for g in gaps)) or None


def placement_of(gaps):
    """ascending or descending when the blocks step one way, evenly but for at
    most one jump (into a new page or run); scattered otherwise."""
    if all(g > 0 for g in gaps):
        way = "ascending"
    elif all(g < 0 for g in gaps):
        way = "descending"
    else:
        return "scattered"
    steady = collections.Counter(gaps).most_common(1)[0][1]
    return way if steady >= len(gaps) - 1 else "scattered"


@dataclasses.dataclass
class Row:
    build: str
    heap: str
    version: str = None
    library: str = None
    options: str = None
    outcome: Outcome = Outcome.OK
    detail: str = None
    runs: list = dataclasses.field(default_factory=list)  # each {"size": [...], "addresses": [...]}

    @property
    def size(self):
        return self.runs[0]["size"] if self.runs else None

    @property
    def addresses(self):
        return self.runs[0]["addresses"] if self.runs else None

    @property
    def gaps(self):
        return gaps_of(self.addresses) if self.runs else None

    @property
    def slot(self):
        return slot_of(self.gaps) if self.runs else None

    @property
    def placement(self):
        return placement_of(self.gaps) if self.runs else None

    @property
    def repeats(self):
        """None for one run; "yes" with a word on the addresses, or what varied."""
        if len(self.runs) < 2:
            return None
        views = {"size": lambda r: r["size"], "slot": lambda r: slot_of(gaps_of(r["addresses"])),
                 "gaps": lambda r: gaps_of(r["addresses"]),
                 "placement": lambda r: placement_of(gaps_of(r["addresses"]))}
        varied = [name for name, view in views.items() if any(view(r) != view(self.runs[0]) for r in self.runs)]
        if varied:
            return ", ".join(varied) + " varied"
        same = all(r["addresses"] == self.runs[0]["addresses"] for r in self.runs)
        return "yes, same addresses" if same else "yes, addresses moved"

    def text(self):
        return self.outcome.value + (f": {self.detail}" if self.detail else "")

    def to_json(self):
        return {"build": self.build, "heap": self.heap, "version": self.version, "library": self.library,
                "options": self.options, "outcome": self.outcome.value, "detail": self.detail,
                "size": self.size, "slot": self.slot, "addresses": self.addresses, "gaps": self.gaps,
                "placement": self.placement, "repeats": self.repeats, "runs": self.runs}

    @classmethod
    def from_json(cls, d):
        if not isinstance(d, dict):
            raise ValueError("a row is not an object")
        return cls(d["build"], d["heap"], d["version"], d["library"], d["options"], Outcome(d["outcome"]),
                   d["detail"], d["runs"])


def judge(row, status, out, err, overflow, limit):
    """Sets the row's outcome from one run; returns that run's numbers, or None."""
    refusal = [line.strip() for line in err.splitlines() if "cannot be preloaded" in line]
    try:
        fields = None if overflow else parse_report(out)
    except Malformed as e:
        fields, malformed = None, str(e)
    if refusal:
        row.outcome, row.detail = Outcome.REFUSED, refusal[0]
        return None
    if overflow:
        row.outcome, row.detail = Outcome.MALFORMED, f"more than {REPORT_LIMIT} bytes of output"
    elif status is None:
        row.outcome, row.detail = Outcome.TIMED_OUT, f"after {limit:g} s"
    elif status < 0:
        row.outcome = Outcome.KILLED_AFTER if fields else Outcome.KILLED_BEFORE
        row.detail = joined(f"by {signal_name(-status)}", last_line(err))
    elif status != 0:
        row.outcome, row.detail = Outcome.EXITED, joined(f"with status {status}", last_line(err))
    elif fields is None:
        row.outcome, row.detail = Outcome.MALFORMED, malformed
    if fields is None:
        return None
    sizes = [size for _, size, _ in fields]
    if -1 in sizes:
        if set(sizes) != {-1}:
            row.outcome, row.detail = Outcome.MALFORMED, "a size of -1 on only some lines"
            return None
        if row.outcome is Outcome.OK:
            row.outcome, row.detail = Outcome.NO_SIZE, last_line(err) or None
        sizes = None
    return {"size": sizes, "addresses": [c for _, _, c in fields]}


def signal_name(number):
    try:
        return signal.Signals(number).name
    except ValueError:
        return f"signal {number}"


def last_line(text):
    lines = [line.strip() for line in text.splitlines() if line.strip()]
    return lines[-1] if lines else ""


def joined(*parts):
    return ": ".join(p for p in parts if p)


# Everything a run of the tool starts, so that a signal can end all of it.

class Stopped(Exception):
    pass


class Session:
    def __init__(self, tmp):
        self.tmp = tmp
        self.lock = threading.Lock()
        self.stopping = False
        self.running = set()
        self.wine_env = None  # set while a Wine server of ours is up

    def spawn(self, command, **kw):
        with self.lock:
            if self.stopping:
                raise Stopped()
            p = subprocess.Popen(command, start_new_session=True, stdin=subprocess.DEVNULL, **kw)
            self.running.add(p)
        return p

    def reap(self, p):
        """Ends whatever the process left in its group, and forgets it."""
        kill_group(p.pid)
        with self.lock:
            self.running.discard(p)

    def stop(self):
        """Ends every process of the run, then removes its files."""
        with self.lock:
            self.stopping = True
            running = list(self.running)
        for p in running:
            kill_group(p.pid)
        self.end_wine(at_once=True)
        shutil.rmtree(self.tmp, ignore_errors=True)

    def end_wine(self, at_once=False):
        """Ends the Wine server and every Wine process of the run. They are
        known by the TMPDIR they were given, which is the run's own."""
        if self.wine_env is None:
            return
        if not at_once:
            quiet(["wineserver", "-k"], self.wine_env, 30)
        mark = f"TMPDIR={self.tmp}\0".encode()
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                with open(f"/proc/{pid}/environ", "rb") as f:
                    if mark in f.read():
                        os.kill(int(pid), signal.SIGKILL)
            except OSError:
                pass
        self.wine_env = None


def kill_group(pid):
    try:
        os.killpg(pid, signal.SIGKILL)
    except ProcessLookupError:
        pass


def quiet(command, env, limit):
    """Runs a helper command outside the session's bookkeeping; True on status 0."""
    try:
        return subprocess.run(command, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL, timeout=limit).returncode == 0
    except (OSError, subprocess.TimeoutExpired):
        return False


def capture(session, command, cwd, env, limit, report=True):
    """(status, stdout, stderr, overflow); status is None on a time-out and -N
    for signal N. Reading stops once the child has exited, since a server it
    started (Wine's) may hold its pipes open, and, for a report, past
    REPORT_LIMIT bytes; otherwise only the end of each is kept."""
    p = session.spawn(command, cwd=cwd, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    out, err, overflow = bytearray(), bytearray(), False
    deadline = time.monotonic() + limit
    with selectors.DefaultSelector() as sel:
        for f in (p.stdout, p.stderr):
            os.set_blocking(f.fileno(), False)
            sel.register(f, selectors.EVENT_READ)
        status = None
        while True:
            exited = p.poll() is not None
            # Once it has exited, what it wrote is all in the pipes already.
            for key, _ in sel.select(0 if exited else max(0.0, min(0.1, deadline - time.monotonic()))):
                try:
                    data = os.read(key.fileobj.fileno(), 65536)
                except BlockingIOError:
                    continue
                if not data:
                    sel.unregister(key.fileobj)
                elif key.fileobj is p.stdout and report:
                    out += data
                    overflow = overflow or len(out) > REPORT_LIMIT
                else:
                    err = (err + data)[-STDERR_KEPT:]
            if exited:
                status = p.returncode
                break
            if overflow or time.monotonic() > deadline:
                kill_group(p.pid)
                p.wait()
                break
    p.stdout.close()
    p.stderr.close()
    session.reap(p)
    return status, out.decode("utf-8", "replace"), err.decode("utf-8", "replace"), overflow


# Finding what to run.

class Elf:
    """The few things the tool reads from an ELF file: its class and machine,
    its loader, and whether it defines a symbol for others to link to."""
    PT_INTERP, SHT_DYNSYM = 3, 11

    def __init__(self, data):
        self.data = data
        self.wide = data[4] == ELF64
        self.order = "little" if data[5] == 1 else "big"
        self.kind = (data[4], self.num(18, 2))

    @classmethod
    def read(cls, path):
        """The file's Elf, or None for anything that is not ELF."""
        try:
            with open(path, "rb") as f:
                data = f.read()
        except OSError:
            return None
        if len(data) < 52 or data[:4] != b"\x7fELF" or data[4] not in (ELF32, ELF64):
            return None
        elf = cls(data)
        off, size, count = elf.segment_table()
        return elf if off + size * count <= len(data) else None

    def num(self, at, size):
        return int.from_bytes(self.data[at:at + size], self.order)

    def segment_table(self):
        """(offset, entry size, count) of the program headers."""
        if self.wide:
            return self.num(32, 8), self.num(54, 2), self.num(56, 2)
        return self.num(28, 4), self.num(42, 2), self.num(44, 2)

    def interpreter(self):
        """The loader a dynamic program names, None for a static one."""
        off, size, count = self.segment_table()
        for e in range(off, off + size * count, size):
            if self.num(e, 4) == self.PT_INTERP:
                start, length = (self.num(e + 8, 8), self.num(e + 32, 8)) if self.wide else \
                    (self.num(e + 4, 4), self.num(e + 16, 4))
                return self.data[start:start + length].rstrip(b"\0").decode("utf-8", "replace")
        return None

    def defines(self, symbol):
        """Whether the dynamic symbol table defines the symbol; True when the
        file has no section headers to tell."""
        off, size, count = (self.num(40, 8), self.num(58, 2), self.num(60, 2)) if self.wide else \
            (self.num(32, 4), self.num(46, 2), self.num(48, 2))
        sections = [self.section(s) for s in range(off, off + size * count, size)]
        if not sections:
            return True
        want = symbol.encode()
        for kind, at, length, link, entry in sections:
            if kind != self.SHT_DYNSYM or not entry or link >= len(sections):
                continue
            names = sections[link][1]
            for s in range(at, at + length, entry):
                shndx = self.num(s + (6 if self.wide else 14), 2)
                name = names + self.num(s, 4)
                if shndx and self.data[name:name + len(want) + 1] == want + b"\0":
                    return True
        return False

    def section(self, s):
        """(type, offset, size, link, entry size) of the section header at s."""
        if self.wide:
            return self.num(s + 4, 4), self.num(s + 24, 8), self.num(s + 32, 8), self.num(s + 40, 4), \
                self.num(s + 56, 8)
        return self.num(s + 4, 4), self.num(s + 16, 4), self.num(s + 20, 4), self.num(s + 24, 4), \
            self.num(s + 36, 4)


def elf_kind(path):
    elf = Elf.read(path)
    return elf.kind if elf else None


def pe_machine(path):
    """The machine of a Windows program, or None for anything else."""
    try:
        with open(path, "rb") as f:
            head = f.read(4096)
    except OSError:
        return None
    if head[:2] != b"MZ" or len(head) < 64:
        return None
    at = int.from_bytes(head[0x3c:0x40], "little")
    if head[at:at + 4] != b"PE\0\0":
        return None
    return int.from_bytes(head[at + 4:at + 6], "little")


def is_script(path):
    try:
        with open(path, "rb") as f:
            return f.read(2) == b"#!"
    except OSError:
        return False


def describe(kind):
    return f"ELF{32 if kind[0] == ELF32 else 64} {MACHINES.get(kind[1], f'machine {kind[1]}')}"


def loader_cache():
    """soname -> paths, in the loader's order. ldconfig by its path: /sbin is
    not on an ordinary user's PATH, and the cache is readable by all."""
    try:
        text = subprocess.run(["/sbin/ldconfig", "-p"], capture_output=True, text=True, timeout=60).stdout
    except (OSError, subprocess.TimeoutExpired):
        text = ""
    cache = collections.defaultdict(list)
    for line in text.splitlines():
        m = re.fullmatch(r"\s*(\S+) \(.*\) => (\S+)", line)
        if m:
            cache[m[1]].append(m[2])
    return cache


def find_library(names, build, cache):
    """The first of the named libraries built for the build's architecture:
    from the loader's cache, then from Debian's folders for the build."""
    for name in names:
        if "/" in name:
            paths = sorted(glob.glob(name), reverse=True)
        else:
            dirs = [f"lib/{build.triple}", f"usr/lib/{build.triple}", "lib"]
            paths = cache.get(name, []) + [os.path.join(build.root, d, name) for d in dirs]
        for path in paths:
            if elf_kind(path) == build.elf:
                return path
    return None


def library_problem(path, build):
    """Why the build cannot preload the file, as (outcome, detail), or None."""
    if not os.path.lexists(path):
        return Outcome.NOT_INSTALLED, f"no file {path}"
    if not os.path.isfile(path):
        return Outcome.REFUSED, f"{path} is not a file"
    elf = Elf.read(path)
    if elf is None:
        return Outcome.REFUSED, f"{path} is not an ELF shared object"
    if elf.kind != build.elf:
        return Outcome.WRONG_ARCHITECTURE, f"{path} is {describe(elf.kind)}; the build is {describe(build.elf)}"
    # Preloaded, a library without malloc leaves the C library allocating.
    if not elf.defines("malloc"):
        return Outcome.REFUSED, f"{path} defines no malloc: it is not a heap"
    return None


def package_versions(paths):
    """path -> the version of the Debian package that holds it, for the paths
    some package holds: two dpkg-query calls in all."""
    names = {}
    for path in paths:
        real = os.path.realpath(path)
        # dpkg knows Debian 12's libraries by /lib, which is a link to /usr/lib.
        for name in (path, real, re.sub(r"^/usr/(lib|bin|sbin)/", r"/\1/", real)):
            names.setdefault(name, path)
    if not names:
        return {}
    try:
        owners = subprocess.run(["dpkg-query", "-S", *names], capture_output=True, text=True, timeout=60).stdout
        package = {}
        for line in owners.splitlines():
            packages, _, name = line.partition(": ")
            if name in names and not line.startswith("diversion "):
                package.setdefault(names[name], packages.split(", ")[0])
        if not package:
            return {}
        listing = subprocess.run(["dpkg-query", "-W", "-f", "${binary:Package} ${Version}\n",
                                  *sorted(set(package.values()))], capture_output=True, text=True,
                                 timeout=60).stdout
    except (OSError, subprocess.TimeoutExpired):
        return {}
    version = dict(line.split(" ", 1) for line in listing.splitlines() if " " in line)
    found = {}
    for path, pkg in package.items():
        v = version.get(pkg) or version.get(pkg.split(":")[0])
        if v:
            found[path] = v
    return found


def wine_version():
    try:
        words = subprocess.run(["wine", "--version"], capture_output=True, text=True, timeout=60,
                               env=clean_env()).stdout.split()
    except (OSError, subprocess.TimeoutExpired):
        return None
    return words[0] if words else None


def clean_env():
    return {k: v for k, v in os.environ.items() if not CLEARED.fullmatch(k)}


def max_map_count():
    try:
        with open("/proc/sys/vm/max_map_count") as f:
            return int(f.read())
    except (OSError, ValueError):
        return None


# Wine: one prefix in the user's cache, made once per Wine version, where
# the heaps with a GlobalFlag have it set for their program's name alone.

class Wine:
    def __init__(self, version):
        self.version = version
        self.lock = threading.Lock()
        self.env = None
        self.failure = None

    @staticmethod
    def image(heap):
        """The name a heap with a GlobalFlag runs the probe under."""
        return f"heap_probe-{heap.name}.exe"

    def ready(self, session):
        """The environment the runs take, once the prefix and a server are up."""
        with self.lock:
            if self.env is None and self.failure is None:
                try:
                    self.env = self.start(session)
                except Failure as e:
                    self.failure = str(e)
            if self.failure:
                raise Failure(self.failure)
            return self.env

    def start(self, session):
        env = clean_env()
        for name in ("DISPLAY", "WAYLAND_DISPLAY"):
            env.pop(name, None)
        # The server's socket lives under TMPDIR, which goes with the run.
        env.update(WINEPREFIX=prefix_path(), WINEDEBUG="-all", TMPDIR=session.tmp)
        session.wine_env = env  # from here on, a stop ends every Wine process
        make_prefix(session, env, self.version)
        if not quiet(["wineserver", "-p"], env, 60):
            raise Failure("the Wine server did not start")
        return env


def prefix_path():
    cache = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
    return os.path.join(cache, "heap-probe", "wine")


PREFIX_SIZE = 1.4e9  # what a new prefix takes, as measured with Wine 8


def prefix_ready(prefix, stamp, version):
    """Made by this Wine version, with its registry, and the flags in it."""
    try:
        with open(stamp) as f, open(os.path.join(prefix, "system.reg"), errors="replace") as reg:
            made_by, registry = f.read(), reg.read()
        os.stat(os.path.join(prefix, "user.reg"))
    except OSError:
        return False
    flagged = [Wine.image(h) for h in HEAPS.values() if h.global_flag]
    return made_by == version and all(f"\\{image}]" in registry for image in flagged)


def make_prefix(session, env, version):
    prefix = env["WINEPREFIX"]
    stamp = os.path.join(prefix, "made-for-heap-probe")
    try:
        os.makedirs(os.path.dirname(prefix), exist_ok=True)
        lock = open(prefix + ".lock", "w")
    except OSError as e:
        raise Failure(f"no Wine prefix: {e.strerror}: {e.filename}")
    with lock:
        fcntl.flock(lock, fcntl.LOCK_EX)  # another compare-heaps may be making it
        if prefix_ready(prefix, stamp, version):
            return
        shutil.rmtree(prefix, ignore_errors=True)
        free = shutil.disk_usage(os.path.dirname(prefix)).free
        if free < PREFIX_SIZE:
            raise Failure(f"a Wine prefix takes {PREFIX_SIZE / 1e9:.1f} GB; {free / 1e9:.1f} GB free in "
                          f"{os.path.dirname(prefix)}")
        steps = [["wineboot", "-i"]]
        ifeo = r"HKLM\Software\Microsoft\Windows NT\CurrentVersion\Image File Execution Options"
        for heap in HEAPS.values():
            if heap.global_flag:
                steps.append(["wine", "reg", "add", f"{ifeo}\\{Wine.image(heap)}", "/v", "GlobalFlag",
                              "/t", "REG_DWORD", "/d", f"{heap.global_flag:#x}", "/f"])
        steps.append(["wineserver", "-w"])  # the registry reaches the disk
        for step in steps:
            status, _, err, _ = capture(session, step, "/", env, WINE_SETUP_LIMIT, report=False)
            if status != 0:
                shutil.rmtree(prefix, ignore_errors=True)
                why = "timed out" if status is None else last_line(err) or f"status {status}"
                raise Failure(f"Wine could not make a prefix in {prefix}: {step[0]} {step[1]}: {why}")
        with open(stamp, "w") as f:
            f.write(version)


# The rows, and the runs that fill them in.

@dataclasses.dataclass
class Job:
    row: Row
    command: list = None  # None: the row needs no run
    env: dict = None
    heap: Heap = None
    wine: bool = False


def applies(heap, build):
    if heap.launcher and build.launcher:
        return False  # a launcher heap runs this processor's programs only
    return heap.system == "any" or heap.system == ("windows" if build.windows else "linux")


def plan(probes, heaps, custom, cache):
    """A job per row, in the order of the table."""
    jobs = []
    for build, probe in probes.items():
        chosen = [h for h in heaps if (h in custom and not build.windows) or (h in HEAPS and applies(HEAPS[h], build))]
        if not chosen:
            continue
        problem = probe_problem(probe, build)
        if problem:
            jobs.append(Job(Row(build.name, None, outcome=problem[0], detail=problem[1])))
            continue
        static = not build.windows and not is_script(probe) and not Elf.read(probe).interpreter()
        if build.launcher and not shutil.which(build.launcher[0], path=SYSTEM_PATH):
            jobs += [Job(Row(build.name, name, outcome=Outcome.CANNOT_RUN,
                             detail=f"{build.launcher[0]} is not installed")) for name in chosen]
            continue
        for name in chosen:
            jobs.append(linux_job(build, probe, name, custom, cache, static) if not build.windows
                        else windows_job(build, probe, HEAPS[name]))
    return jobs


def probe_problem(probe, build):
    if not os.path.exists(probe):
        how = f"cmake --preset {build.preset} && cmake --build --preset {build.preset}"
        return Outcome.NOT_BUILT, f"no {os.path.relpath(probe, ROOT)} ({how})"
    if is_script(probe):
        return None
    if build.windows:
        machine = pe_machine(probe)
        if machine != build.pe:
            what = f"a Windows program for machine {machine:#x}" if machine else "not a Windows program"
            return Outcome.WRONG_ARCHITECTURE, f"{probe} is {what}; the build is for machine {build.pe:#x}"
        return None
    kind = elf_kind(probe)
    if kind != build.elf:
        what = describe(kind) if kind else "not ELF"
        return Outcome.WRONG_ARCHITECTURE, f"{probe} is {what}; the build is {describe(build.elf)}"
    return None


def linux_job(build, probe, name, custom, cache, static):
    heap = HEAPS.get(name) or Heap(name, "linux", (custom[name],))
    row = Row(build.name, name, options=heap.options())
    job = Job(row, heap=heap)
    env = clean_env()
    if name == "system":
        row.library = find_library(("libc.so.6",), build, cache) if not static else None
        job.command, job.env = [*build.launcher, probe], env
        return job
    if static:
        row.outcome, row.detail = Outcome.STATIC, "a static probe ignores LD_PRELOAD"
        return job
    if heap.launcher:
        path = shutil.which(heap.launcher[0], path=SYSTEM_PATH)
        if path is None:
            row.outcome = Outcome.NOT_INSTALLED
            return job
        row.library = path
        job.command, job.env = [*build.launcher, path, *heap.launcher[1:], probe], env
        return job
    if name in custom:
        library = custom[name]
        if "/" not in library:
            library = find_library((library,), build, cache) or library
    else:
        library = find_library(heap.libraries, build, cache)
        if library is None:
            row.outcome = Outcome.NOT_INSTALLED
            row.detail = build.why_no_heaps or (heap.native_only if build is not NATIVE else None)
            return job
    problem = library_problem(library, build)
    if problem:
        row.outcome, row.detail = problem
        return job
    row.library = library
    job.command = [*build.launcher, probe]
    job.env = dict(env, **dict(heap.env), LD_PRELOAD=library)
    return job


def windows_job(build, probe, heap):
    row = Row(build.name, heap.name, library="msvcrt.dll", options=heap.options())
    job = Job(row, heap=heap, wine=True)
    if not shutil.which("wine", path=SYSTEM_PATH):
        row.outcome, row.detail = Outcome.CANNOT_RUN, "Wine is not installed"
    else:
        job.command = [*build.launcher, probe]
    return job


def preloadable(library, work):
    """The loader splits LD_PRELOAD at spaces and colons: a path that holds
    either is preloaded through a link of a plain name."""
    if not re.search(r"[\s:]", library):
        return library
    link = os.path.join(work, "heap.so")
    if re.search(r"[\s:]", link):
        raise Failure(f"{library} cannot be preloaded: its path and TMPDIR both hold a space or colon")
    os.symlink(library, link)
    return link


def run_job(session, job, wine, runs, limit):
    row = job.row
    if job.command is None:
        return row
    try:
        env = wine.ready(session) if job.wine else job.env
    except Failure as e:
        row.outcome, row.detail = Outcome.CANNOT_RUN, str(e)
        return row
    for i in range(runs):
        work = tempfile.mkdtemp(dir=session.tmp)
        try:
            numbers = run_once(session, job, env, work, limit)
        finally:
            shutil.rmtree(work, ignore_errors=True)
        if runs > 1 and i > 0 and not row.outcome.has_numbers:
            row.detail = joined(f"run {i + 1} of {runs}", row.detail)
        if numbers is None:
            row.runs = []
            break
        row.runs.append(numbers)
        if row.outcome is Outcome.KILLED_AFTER:
            break
    if job.heap.maps_per_block and row.outcome is Outcome.KILLED_BEFORE:
        limit_now = max_map_count()
        need = job.heap.maps_per_block * 100008
        row.detail = "; ".join(filter(None, [row.detail, f"vm.max_map_count is {limit_now:,}, and the run needs about "
                            f"{need:,} mappings" if limit_now else None]))
    return row


def run_once(session, job, env, work, limit):
    """One run in the folder work: sets the row's outcome, and returns the
    run's numbers or None."""
    row = job.row
    cwd = os.path.join(work, "run")
    os.mkdir(cwd)
    command, run_env = list(job.command), dict(env)
    if not job.wine:
        run_env["TMPDIR"] = work  # for what a launcher leaves there (valgrind's pipes)
    if job.wine and job.heap.global_flag:
        # The flag is set for this name alone, so the system row keeps Wine's plain heap.
        command[-1] = shutil.copy(command[-1], os.path.join(work, Wine.image(job.heap)))
    try:
        if "LD_PRELOAD" in run_env:
            run_env["LD_PRELOAD"] = preloadable(run_env["LD_PRELOAD"], work)
    except Failure as e:
        row.outcome, row.detail = Outcome.REFUSED, str(e)
        return None
    try:
        status, out, err, overflow = capture(session, command, cwd, run_env, limit)
    except OSError as e:
        row.outcome, row.detail = Outcome.CANNOT_RUN, f"{command[0]}: {e.strerror}"
        return None
    if session.stopping:
        raise Stopped()  # the run was ended by the tool, not by its heap
    return judge(row, status, out, err, overflow, limit)


def order_of_start(jobs):
    """The longest runs first: those under Wine, then under valgrind and the
    heaps that map pages by the hundred thousand."""
    def cost(job):
        if job.wine:
            return 2
        return 1 if job.heap and (job.heap.launcher or job.heap.maps_per_block) else 0
    return sorted(range(len(jobs)), key=lambda i: -cost(jobs[i]))


# Output: the aligned table, Markdown or JSON, each written row by row as
# the rows finish, so that a standard output that cannot be written is
# known before the runs; and the charts, once all rows are in.

def span(values):
    """One number where all agree, else the list."""
    return str(values[0]) if len(set(values)) == 1 else ",".join(map(str, values))


def gap_text(row):
    gaps = row.gaps
    if row.placement == "scattered":
        return f"{min(gaps)}..{max(gaps)}"
    return str(collections.Counter(gaps).most_common(1)[0][0])


def cells(row, with_repeats):
    numbers = row.outcome.has_numbers and row.runs
    line = [row.build, row.heap or "-", row.version or "-",
            span(row.size) if numbers and row.size else "-",
            str(row.slot) if numbers and row.slot else "-",
            gap_text(row) if numbers else "-", row.placement if numbers else "-"]
    if with_repeats:
        line.append(row.repeats or "-")
    return line + [row.options or "-", row.text()]


HEADINGS = ["build", "heap", "version", "size", "slot", "gap", "placement", "repeats", "options", "outcome"]


class Printer:
    def __init__(self, form, rows, with_repeats):
        self.form, self.with_repeats, self.first, self.ended = form, with_repeats, True, False
        self.headings = [h for h in HEADINGS if with_repeats or h != "repeats"]
        # Columns known before the runs take their widths from the rows; the
        # numbers take widths that fit what heaps give.
        known = {"build": [r.build for r in rows], "heap": [r.heap or "-" for r in rows],
                 "version": [r.version or "-" for r in rows], "options": [r.options or "-" for r in rows]}
        fixed = {"size": 5, "slot": 5, "gap": 12, "placement": 10, "repeats": 20, "outcome": 0}
        self.widths = [max([len(h), *map(len, known[h])]) if h in known else max(len(h), fixed[h])
                       for h in self.headings]

    def write(self, text):
        try:
            sys.stdout.write(text)
            sys.stdout.flush()
        except OSError as e:
            raise OutputLost(e)

    def begin(self):
        if self.form == "json":
            self.write("[")
        elif self.form == "markdown":
            self.write("| " + " | ".join(self.headings) + " |\n|" + " --- |" * len(self.headings) + "\n")
        else:
            self.write(self.aligned(self.headings))

    def row(self, row):
        if self.form == "json":
            self.write(("\n" if self.first else ",\n") + json.dumps(row.to_json()))
        elif self.form == "markdown":
            self.write("| " + " | ".join(c.replace("|", "/") for c in cells(row, self.with_repeats)) + " |\n")
        else:
            self.write(self.aligned(cells(row, self.with_repeats)))
        self.first = False

    def end(self):
        if self.form == "json" and not self.ended:
            self.write("\n]\n")
        self.ended = True

    def aligned(self, line):
        return "  ".join(c.ljust(w) for c, w in zip(line, self.widths)).rstrip() + "\n"


def import_pyplot():
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        raise Failure("the charts need matplotlib (Debian's python3-matplotlib)")
    plt.rcParams["svg.hashsalt"] = "heap_probe"
    return plt


def save(fig, path):
    svg = path.lower().endswith(".svg")
    fig.savefig(path, metadata={"Date": None} if svg else None, dpi=110)


BLUE, RED, PALE = "#2c6fbb", "#c0392b", "#c9daf0"


def draw_bars(plt, rows, path):
    """Every row with addresses as a bar on one scale in bytes: the slot
    each block takes, with the size the heap reports filled inside it."""
    drawn = [r for r in rows if r.outcome.has_numbers and r.runs and r.slot]
    missing = [r for r in rows if r not in drawn]
    if not drawn:
        raise Failure("--chart: no row has a report to draw")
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
    drawn = [r for r in rows if r.outcome.has_numbers and r.runs and r.size and r.slot]
    if not drawn:
        raise Failure("--strips: no row has a report with sizes to draw")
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
    base = min(row.addresses)
    blocks = sorted(zip(row.addresses, row.size, range(1, 9)))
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


# The command line.

class Parser(argparse.ArgumentParser):
    def error(self, message):
        raise Usage(message)


def positive_number(text):
    try:
        value = float(text)
    except ValueError:
        value = math.nan
    if not math.isfinite(value) or value <= 0:
        raise argparse.ArgumentTypeError(f"{text!r} is not a positive number of seconds")
    return value


def positive_count(text):
    if not re.fullmatch(r"[0-9]+", text) or not 1 <= int(text) <= 100:
        raise argparse.ArgumentTypeError(f"{text!r} is not a count from 1 to 100")
    return int(text)


def parse_args(argv):
    ap = Parser(prog="compare-heaps", usage=__doc__.removeprefix("usage: "),
                description="Runs heap_probe under every installed heap and build and tabulates what "
                "a one-byte block costs and where blocks land.")
    form = ap.add_mutually_exclusive_group()
    form.add_argument("--markdown", action="store_true", help="print a Markdown table")
    form.add_argument("--json", action="store_true", help="print a JSON array, one object per row")
    ap.add_argument("--chart", metavar="FILE", help="draw every row on one scale to FILE (.svg or .png)")
    ap.add_argument("--strips", metavar="FILE", help="draw each row's eight blocks to FILE (.svg or .png)")
    ap.add_argument("--runs", type=positive_count, default=1, metavar="N",
                    help="run each row N times and say whether it repeats (default 1)")
    ap.add_argument("--build", action="append", choices=list(BUILDS), help="only this build (repeatable)")
    ap.add_argument("--heap", action="append", metavar="NAME[=LIBRARY]",
                    help="only this heap, or a library of one's own under that name (repeatable)")
    ap.add_argument("--time-limit", type=positive_number, default=TIME_LIMIT, metavar="SECONDS",
                    help=f"how long one probe run may take (default {TIME_LIMIT})")
    ap.add_argument("--from", dest="saved", metavar="FILE", help="render a saved --json instead of running")
    ap.add_argument("probe", nargs="?", help="the linux-x86_64 probe (default: the one installed "
                    "beside this tool, else the source tree's build/release, else the first on PATH)")
    args = ap.parse_args(argv)
    if args.saved and (args.probe is not None or args.runs != 1 or args.time_limit != TIME_LIMIT):
        raise Usage("--from renders saved rows: it takes no PROBE, --runs or --time-limit")
    return args


def chosen_heaps(choices, saved):
    """The heap names in the order given, and the libraries of one's own."""
    heaps, custom = [], {}
    for choice in choices or HEAPS:
        name, eq, library = choice.partition("=")
        if not re.fullmatch(r"[A-Za-z0-9][A-Za-z0-9._+-]*", name):
            raise Usage(f"--heap {choice}: a heap needs a name of letters, digits, '.', '_', '+' or '-'")
        if name in heaps:
            raise Usage(f"--heap {name} is given twice")
        if eq:
            if not library:
                raise Usage(f"--heap {choice}: no library after '='")
            if name in HEAPS:
                raise Usage(f"--heap {choice}: {name} is a known heap; give yours a name of its own")
            if saved:
                raise Usage("--from renders saved rows: it takes no --heap NAME=LIBRARY")
            custom[name] = os.path.abspath(library) if "/" in library else library
        elif name not in HEAPS and not saved:
            raise Usage(f"unknown heap {name} (known: {', '.join(HEAPS)})")
        heaps.append(name)
    return heaps, custom


def check_chart(option, path):
    """Known before the runs, which take a while."""
    if os.path.splitext(path)[1].lower() not in (".svg", ".png"):
        raise Usage(f"{option} {path!r}: the file must end in .svg or .png")
    folder = os.path.dirname(os.path.abspath(path))
    if os.path.isdir(path):
        raise Failure(f"{option} {path}: is a directory")
    if not os.path.isdir(folder):
        raise Failure(f"{option} {path}: no folder {folder}")
    if not os.access(folder, os.W_OK) or (os.path.exists(path) and not os.access(path, os.W_OK)):
        raise Failure(f"{option} {path}: not writable")


def check_probe(path):
    """The probe given for linux-x86_64 must be one: an ELF program of its
    class and machine, or a script (the tests stand fakes in for it)."""
    if not os.path.exists(path):
        raise Failure(f"no probe at {path}: build it first (see the README)")
    if os.path.isdir(path):
        raise Failure(f"{path} is a directory, not a probe")
    if not os.access(path, os.X_OK):
        raise Failure(f"{path} is not executable")
    try:
        with open(path, "rb") as f:
            head = f.readline(256)
    except OSError as e:
        raise Failure(f"{path}: {e.strerror}")
    if head.startswith(b"MZ"):
        raise Failure(f"{path} is a Windows program: the Windows builds run from the source tree "
                      "(--build windows-i686, --build windows-x86_64)")
    if head.startswith(b"#!"):
        words = head[2:].split()
        interpreter = words[0].decode("utf-8", "replace") if words else ""
        if not os.path.isfile(interpreter) or not os.access(interpreter, os.X_OK):
            raise Failure(f"{path}: its interpreter {interpreter or '(none)'} is missing or not a program")
        return
    elf = Elf.read(path)
    if elf is None:
        raise Failure(f"{path} is not a program")
    if elf.kind != NATIVE.elf:
        raise Failure(f"{path} is {describe(elf.kind)}, not a {NATIVE.name} probe ({describe(NATIVE.elf)})")
    loader = elf.interpreter()
    if loader and not os.path.exists(loader):
        raise Failure(f"{path}: its loader {loader} is missing")


def find_probes(given, selected):
    """Each build's probe. The linux-x86_64 one is the one given, else the one
    installed beside this tool, else the source tree's, else the first on
    PATH; the other builds come from the source tree, where there is one."""
    here = os.path.dirname(os.path.realpath(__file__))
    tree = os.path.isfile(os.path.join(ROOT, "CMakePresets.json"))
    probes = {b: b.probe for b in BUILDS.values() if tree and b is not NATIVE}
    if not selected or NATIVE.name in selected:
        beside = os.path.join(here, "heap_probe")
        if given is not None:
            native = given
        elif os.access(beside, os.X_OK):
            native = beside
        elif tree:
            native = NATIVE.probe
        else:
            native = shutil.which("heap_probe") or beside
        check_probe(native)
        probes = {NATIVE: os.path.realpath(native), **probes}
    elif given is not None:
        raise Usage("PROBE stands for linux-x86_64, which --build leaves out")
    return {b: p for b, p in probes.items() if not selected or b.name in selected}


def load(path):
    try:
        with open(path) as f:
            saved = json.load(f)
        if not isinstance(saved, list):
            raise ValueError("not a list of rows")
        rows = [Row.from_json(d) for d in saved]
        for row in rows:
            check_saved(row)
        return rows
    except OSError as e:
        raise Failure(f"--from {path}: {e.strerror}")
    except KeyError as e:
        raise Failure(f"--from {path}: not rows saved by --json (a row without {e.args[0]!r})")
    except RecursionError:
        raise Failure(f"--from {path}: not rows saved by --json (nested too deep)")
    except (ValueError, TypeError, AttributeError) as e:
        raise Failure(f"--from {path}: not rows saved by --json ({e})")


def check_saved(row):
    """Raises ValueError unless the row has the shape --json gives."""
    texts = [row.build] + [v for v in (row.heap, row.version, row.library, row.options, row.detail) if v is not None]
    if not all(isinstance(v, str) for v in texts) or not isinstance(row.runs, list):
        raise ValueError(f"a row of {row.build!r} is not as --json writes one")
    for run in row.runs:
        sizes, addresses = run["size"], run["addresses"]
        numbers = addresses + (sizes or [])
        if len(addresses) != 8 or (sizes is not None and len(sizes) != 8) or \
                not all(isinstance(n, int) and not isinstance(n, bool) and abs(n) < 2 ** 63 for n in numbers):
            raise ValueError(f"a run of {row.build} {row.heap} is not eight sizes and addresses")


class Interrupted(Exception):
    pass


def on_signal(signum, _frame):
    raise Interrupted(signum)


@dataclasses.dataclass
class Progress:
    """What a signal, or a reader that goes, has to end or finish."""
    session: Session = None
    printer: Printer = None
    futures: list = dataclasses.field(default_factory=list)
    printed: int = 0
    charts: list = dataclasses.field(default_factory=list)  # being drawn, not yet in place


PROGRESS = Progress()


def draw_charts(plt, charts, rows):
    """Each chart goes to a file beside its own and takes its name when done,
    so that a stopped run leaves no half of one."""
    for option, path, draw in charts:
        partial = os.path.join(os.path.dirname(os.path.abspath(path)), f".{os.path.basename(path)}.part")
        PROGRESS.charts.append(partial)
        try:
            draw(plt, rows, partial + os.path.splitext(path)[1])
            os.replace(partial + os.path.splitext(path)[1], path)
        except OSError as e:
            remove_partial(partial)
            raise Failure(f"{option} {path}: {e.strerror}")
        PROGRESS.charts.remove(partial)


def main(argv):
    if sys.stdout is None:
        raise Failure("cannot write standard output: Bad file descriptor")
    args = parse_args(argv)
    charts = [(o, p, f) for o, p, f in (("--chart", args.chart, draw_bars), ("--strips", args.strips, draw_strips))
              if p is not None]
    for option, path, _ in charts:
        check_chart(option, path)
    if len(charts) == 2 and os.path.abspath(args.chart) == os.path.abspath(args.strips):
        raise Usage("--chart and --strips name the same file")
    plt = import_pyplot() if charts else None
    heaps, custom = chosen_heaps(args.heap, args.saved)
    form = "json" if args.json else "markdown" if args.markdown else "table"

    if args.saved:
        rows = [r for r in load(args.saved) if (not args.build or r.build in args.build)
                and (not args.heap or r.heap in heaps)]
        if not rows:
            raise Usage(f"nothing selected from {args.saved}")
        PROGRESS.printer = Printer(form, rows, any(r.repeats for r in rows))
        PROGRESS.printer.begin()
        for row in rows:
            PROGRESS.printer.row(row)
        PROGRESS.printer.end()
        draw_charts(plt, charts, rows)
        return 0

    probes = find_probes(args.probe, args.build)
    jobs = plan(probes, heaps, custom, loader_cache())
    if not jobs:
        raise Usage("nothing selected: none of the builds here has those heaps")
    wine = None
    if any(job.wine and job.command for job in jobs):
        wine = Wine(wine_version() or "wine")
    versions = package_versions({j.row.library for j in jobs if j.row.library and j.row.library.startswith("/")})
    for job in jobs:
        row = job.row
        row.version = wine.version if job.wine and wine else versions.get(row.library)

    # TMPDIR as given, as mktemp(1) takes it, rather than Python's fallbacks.
    folder = os.path.abspath(os.environ.get("TMPDIR") or "/tmp")
    try:
        tmp = tempfile.mkdtemp(prefix="compare-heaps.", dir=folder)
    except OSError as e:
        raise Failure(f"no writable temporary directory: {folder}: {e.strerror}")
    session = PROGRESS.session = Session(tmp)
    rows = [job.row for job in jobs]
    printer = PROGRESS.printer = Printer(form, rows, args.runs > 1)
    pool = concurrent.futures.ThreadPoolExecutor(max_workers=os.cpu_count() or 1)
    printer.begin()
    PROGRESS.futures = [None] * len(jobs)
    for i in order_of_start(jobs):
        PROGRESS.futures[i] = pool.submit(run_job, session, jobs[i], wine, args.runs, args.time_limit)
    for future in PROGRESS.futures:
        printer.row(future.result())
        PROGRESS.printed += 1
    printer.end()
    session.end_wine()
    shutil.rmtree(tmp, ignore_errors=True)
    PROGRESS.session = None
    pool.shutdown(wait=False)
    draw_charts(plt, charts, rows)
    broken = [r for j, r in zip(jobs, rows) if j.command and r.heap == "system"
              and r.outcome not in (Outcome.OK, Outcome.NO_SIZE)]
    if broken:
        raise Failure("; ".join(f"the {r.build} rows {r.text()}" if r.outcome is Outcome.CANNOT_RUN else
                                f"the {r.build} probe fails under the system heap: {r.text()}" for r in broken))
    return 0


def remove_partial(partial):
    for path in glob.glob(glob.escape(partial) + ".*"):
        os.remove(path)


def stop(why, status, finish=False):
    """Ends every process of the run and removes its files, prints what is
    finished when asked to, says why in one line and leaves at once: the
    runs' threads are not waited for."""
    for signum in (signal.SIGINT, signal.SIGTERM):
        signal.signal(signum, signal.SIG_IGN)
    if PROGRESS.session:
        PROGRESS.session.stop()
    for partial in PROGRESS.charts:
        remove_partial(partial)
    done = PROGRESS.printed
    if finish and PROGRESS.printer:
        finished = [f.result() for f in PROGRESS.futures[done:] if f and f.done() and not f.exception()]
        try:
            for row in finished:
                PROGRESS.printer.row(row)
            PROGRESS.printer.end()
        except OutputLost:
            pass
        done += len(finished)
        if PROGRESS.futures:
            why += f"; {done} of {len(PROGRESS.futures)} rows finished"
    if why:
        print(f"compare-heaps: {why}", file=sys.stderr, flush=True)
    os._exit(status)


def run(argv):
    for signum in (signal.SIGINT, signal.SIGTERM):
        signal.signal(signum, on_signal)
    try:
        status = main(argv)
    except Interrupted as e:
        stop(f"stopped by {signal_name(e.args[0])}", 128 + e.args[0], finish=True)
    except Usage as e:
        stop(str(e), 2)
    except Failure as e:
        stop(str(e), 1)
    except OutputLost as lost:
        # What is still buffered cannot be written either.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        if isinstance(lost.args[0], BrokenPipeError):
            stop(None, 141)  # a reader that goes ends the tool quietly, as it ends Unix tools
        stop(f"cannot write standard output: {lost.args[0].strerror}", 1)
    stop(None, status)


if __name__ == "__main__":
    run(sys.argv[1:])
