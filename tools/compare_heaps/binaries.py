"""The few things the tool reads from programs and libraries, ELF, PE and WebAssembly:
only their headers and the tables it needs, never a whole file."""

import collections
import glob
import os
import re
import stat
import subprocess

from .registry import ELF32, ELF64, MACHINES
from .report import Outcome


# The words a board's image loads that name its C library and its board
# (see src/platform_baremetal.cpp), looked for in at most LOADED_LIMIT bytes
# of its loaded segments: more than the largest board's memory holds.
MARK = re.compile(rb"heap_probe (C library|board): ([a-z0-9-]+)\0")
LOADED_LIMIT = 16 << 20


class CutShort(ValueError):
    """An ELF file whose tables lie past its end."""


def open_file(path):
    """A descriptor on a regular file, or None: a FIFO or a device is not
    waited on, since it is opened without blocking and then refused."""
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_NOCTTY)
    except OSError:
        return None
    try:
        if stat.S_ISREG(os.fstat(fd).st_mode):
            return fd
    except OSError:
        pass
    os.close(fd)
    return None


def head(path, size):
    """The first size bytes of a regular file, or None."""
    fd = open_file(path)
    if fd is None:
        return None
    try:
        return os.pread(fd, size, 0)
    except OSError:
        return None
    finally:
        os.close(fd)


def is_elf(header):
    """Whether the bytes start an ELF file of either class."""
    return len(header) >= 52 and header[:4] == b"\x7fELF" and header[4] in (ELF32, ELF64)


class Elf:
    """Reads an ELF file's header and tables by offset, through a descriptor;
    without one, the header alone."""
    PT_LOAD, PT_INTERP, PT_DYNAMIC, PT_NOTE, PT_GNU_STACK = 1, 3, 2, 4, 0x6474e551
    SHT_SYMTAB, SHT_DYNAMIC, SHT_DYNSYM = 2, 6, 11
    NT_GNU_ABI_TAG = 1
    ET_EXEC, ET_DYN, DT_SONAME, DT_FLAGS_1, DF_1_PIE = 2, 3, 14, 0x6ffffffb, 0x08000000

    def __init__(self, header, fd=None, size=0):
        self.fd, self.size = fd, size
        self.wide = header[4] == ELF64
        self.order = "little" if header[5] == 1 else "big"
        self.header = header
        self.kind = (header[4], self.num(header, 18, 2))
        self.type = self.num(header, 16, 2)

    def num(self, data, at, size):
        return int.from_bytes(data[at:at + size], self.order)

    def bytes_at(self, offset, length):
        if offset + length > self.size:
            raise CutShort("its tables lie past its end")
        data = os.pread(self.fd, length, offset)
        if len(data) < length:
            raise CutShort("its tables lie past its end")
        return data

    def table(self, offset, entry, count):
        data = self.bytes_at(offset, entry * count)
        return [data[i:i + entry] for i in range(0, entry * count, entry)]

    def segment_table(self):
        h = self.header
        if self.wide:
            return self.num(h, 32, 8), self.num(h, 54, 2), self.num(h, 56, 2)
        return self.num(h, 28, 4), self.num(h, 42, 2), self.num(h, 44, 2)

    def alignment(self, e):
        return self.num(e, 48, 8) if self.wide else self.num(e, 28, 4)

    def notes(self, data, align):
        """The (name, type) of each note in a PT_NOTE segment's data."""
        at, align = 0, max(align, 4)
        while at + 12 <= len(data):
            names, descs, kind = (self.num(data, at + i, 4) for i in (0, 4, 8))
            yield data[at + 12:at + 12 + names], kind
            at += 12 + -(-names // align) * align + -(-descs // align) * align

    def section_table(self):
        h = self.header
        if self.wide:
            return self.num(h, 40, 8), self.num(h, 58, 2), self.num(h, 60, 2)
        return self.num(h, 32, 4), self.num(h, 46, 2), self.num(h, 48, 2)

    def segment(self, e):
        """(type, offset, size in the file) of a program header."""
        if self.wide:
            return self.num(e, 0, 4), self.num(e, 8, 8), self.num(e, 32, 8)
        return self.num(e, 0, 4), self.num(e, 4, 4), self.num(e, 16, 4)

    def section(self, s):
        """(type, offset, size, link, entry size) of a section header."""
        if self.wide:
            return self.num(s, 4, 4), self.num(s, 24, 8), self.num(s, 32, 8), self.num(s, 40, 4), self.num(s, 56, 8)
        return self.num(s, 4, 4), self.num(s, 16, 4), self.num(s, 20, 4), self.num(s, 24, 4), self.num(s, 36, 4)

    def dynamic(self, data, tag):
        """The value of the first entry of the tag in a dynamic table, or None."""
        step = 16 if self.wide else 8
        for at in range(0, len(data) - step + 1, step):
            kind, value = self.num(data, at, step // 2), self.num(data, at + step // 2, step // 2)
            if kind == tag:
                return value
            if kind == 0:
                break
        return None


def string_at(names, start):
    """The string that starts at start in a string table."""
    return names[start:names.index(b"\0", start)].decode("utf-8", "replace")


def describe(kind):
    """An ELF (class, machine) as a reader would say it: "ELF64 x86-64"."""
    return f"ELF{32 if kind[0] == ELF32 else 64} {MACHINES.get(kind[1], f'machine {kind[1]}')}"


class Binary:
    """What the tool needs of an ELF file, read once: None fields for what it lacks.

    hosted tells a program for Linux from a bare-metal image: it has a
    program interpreter, or, static, a PT_GNU_STACK. The compilers mark every
    object they make for Linux with the stack's permissions, which Linux's
    loader obeys, and the linker makes that segment of them; the bare-metal
    toolchains (arm-none-eabi, riscv64-unknown-elf) have no loader to obey
    it and mark nothing. Neither the OS/ABI byte, 0 for both, nor the ABI
    note, which musl's static programs lack, tells them apart."""

    def __init__(self, path):
        self.path = path
        self.kind = self.interpreter = None
        self.program = self.hosted = False
        self.cut_short = False
        self.glibc = False  # whether it carries glibc's ABI note, which musl's programs lack
        self.symbols = None  # the names its dynamic symbol table defines
        self.soname = None  # the name a library is known by, whatever its file's name
        self.libc = None  # the C library a bare-metal image's loaded bytes name, which strip leaves
        self.board = None  # and the board, by its QEMU machine
        fd = open_file(path)
        if fd is None:
            return
        try:
            size = os.fstat(fd).st_size
            header = os.pread(fd, 64, 0)
            if not is_elf(header):
                return
            elf = Elf(header, fd, size)
            self.kind = elf.kind
            try:
                self.read_tables(elf)
            except CutShort:
                self.cut_short = True
        except OSError:
            self.kind = None
        finally:
            os.close(fd)

    def read_tables(self, elf):
        pie = False
        loaded = []
        for entry in elf.table(*elf.segment_table()):
            kind, offset, length = elf.segment(entry)
            if kind == Elf.PT_LOAD:
                loaded.append((offset, length))
            elif kind == Elf.PT_INTERP:
                self.interpreter = elf.bytes_at(offset, length).rstrip(b"\0").decode("utf-8", "replace")
            elif kind == Elf.PT_DYNAMIC:
                pie = (elf.dynamic(elf.bytes_at(offset, length), Elf.DT_FLAGS_1) or 0) & Elf.DF_1_PIE
            elif kind == Elf.PT_GNU_STACK:
                self.hosted = True
            elif kind == Elf.PT_NOTE:
                notes = elf.notes(elf.bytes_at(offset, length), elf.alignment(entry))
                self.glibc = self.glibc or (b"GNU\0", Elf.NT_GNU_ABI_TAG) in notes
        self.hosted = self.hosted or self.interpreter is not None
        if not self.hosted:
            marks = self.marks(elf, loaded)
            self.libc, self.board = marks.get("C library"), marks.get("board")
        self.program = elf.type == Elf.ET_EXEC or (elf.type == Elf.ET_DYN and bool(self.interpreter or pie))
        sections = [elf.section(s) for s in elf.table(*elf.section_table())]
        if not sections:
            return
        self.symbols = set()
        # A static program has no dynamic symbols: its symbol table names
        # what was linked into it.
        wanted = Elf.SHT_DYNSYM if any(s[0] == Elf.SHT_DYNSYM for s in sections) else Elf.SHT_SYMTAB
        for kind, offset, length, link, entry in sections:
            if kind not in (wanted, Elf.SHT_DYNAMIC) or not entry or link >= len(sections):
                continue
            names = elf.bytes_at(sections[link][1], sections[link][2])
            table = elf.bytes_at(offset, length)
            if kind == Elf.SHT_DYNAMIC:
                start = elf.dynamic(table, Elf.DT_SONAME)
                if start is not None and start < len(names):
                    self.soname = string_at(names, start)
                continue
            for s in range(0, length - entry + 1, entry):
                shndx = elf.num(table, s + (6 if elf.wide else 14), 2)
                start = elf.num(table, s, 4)
                if shndx and start < len(names):
                    self.symbols.add(string_at(names, start))

    @staticmethod
    def marks(elf, loaded):
        """What the loaded segments name, by what it is: the first of each."""
        left, found = LOADED_LIMIT, {}
        for offset, length in loaded:
            for m in MARK.finditer(elf.bytes_at(offset, min(length, left))):
                found.setdefault(m[1].decode(), m[2].decode())
            left -= min(length, left)
        return found

    def defines(self, symbol):
        """Whether the dynamic symbol table, or a static program's symbol
        table, defines it; True when the file has no section headers to tell."""
        return self.symbols is None or symbol in self.symbols


def elf_kind(path):
    """The (class, machine) of an ELF file, from its header alone: the
    libraries looked at for each build are many, and only this is asked."""
    header = head(path, 64)
    return Elf(header).kind if header and is_elf(header) else None


def pe_machine(path):
    """The machine of a Windows program, or None for anything else."""
    data = head(path, 4096)
    if data is None or data[:2] != b"MZ" or len(data) < 64:
        return None
    at = int.from_bytes(data[0x3c:0x40], "little")
    if data[at:at + 4] != b"PE\0\0":
        return None
    return int.from_bytes(data[at + 4:at + 6], "little")


def is_wasm(path):
    """Whether the file is a WebAssembly module: its magic and version 1."""
    return head(path, 8) == b"\0asm\x01\0\0\0"


def is_script(path):
    """Whether the file starts with #!, as the tests' stand-in probes do."""
    return (head(path, 2) or b"") == b"#!"


def loader_cache():
    """soname -> paths, in the loader's order. ldconfig by its path: /sbin is
    not on an ordinary user's PATH, and the cache is readable by all."""
    try:
        text = subprocess.run(["/sbin/ldconfig", "-p"], capture_output=True, timeout=60,
                              stdin=subprocess.DEVNULL).stdout.decode("utf-8", "surrogateescape")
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


def elf_problem(path, binary, build, not_elf, cut_short):
    """Why an ELF file cannot serve the build, as (outcome, detail), or None:
    not_elf where it is not ELF at all, another class or machine than the
    build's, or the outcome cut_short where its tables lie past its end."""
    if binary.kind is None:
        return not_elf
    if binary.kind != build.elf:
        return Outcome.WRONG_ARCHITECTURE, f"{path} is {describe(binary.kind)}; the build is {describe(build.elf)}"
    if binary.cut_short:
        return cut_short, f"{path} is cut short: its tables lie past its end"
    return None


def library_problem(path, build):
    """Why the build cannot preload the file, as (outcome, detail), or None."""
    if not os.path.isfile(path):
        return Outcome.REFUSED, f"{path} is not a file"
    lib = Binary(path)
    problem = elf_problem(path, lib, build, (Outcome.REFUSED, f"{path} is not an ELF shared object"), Outcome.REFUSED)
    if problem:
        return problem
    # Preloaded, a library without malloc leaves the C library allocating.
    if not lib.defines("malloc"):
        return Outcome.REFUSED, f"{path} defines no malloc: it is not a heap"
    return None
