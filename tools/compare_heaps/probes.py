"""The probes: which one each build runs, and the one check of every probe
a row runs, for its build's kind, class and machine, and its heap's run time."""

import os
import shutil

from .binaries import Binary, elf_problem, head, is_script, is_wasm, pe_machine
from .registry import BUILDS, HEAPS, IN_TREE, LIBC_MARKS, NATIVE, ROOT
from .report import Outcome
from .state import Failure, Usage, absolute


def probe_problem(probe, build, heap=None):
    """Why the probe cannot run for the build, as (outcome, detail), or None:
    the one check of every probe a row runs, the build's own or, given its
    heap, a heap's. It must be of the build's kind (a Linux program, a
    bare-metal image or a Windows program), class and machine; a heap's
    must carry that heap's run time, and a build's none of those heaps'."""
    if not os.path.exists(probe):
        return not_built(probe, dict(heap.probes)[build.name] if heap else build.preset)
    if is_script(probe):
        return None
    wanted = "a Windows program" if build.windows else "a WebAssembly module" if build.wasm else \
        "a bare-metal image" if build.bare else "a Linux program"
    if build.wasm or is_wasm(probe):
        return wasm_problem(probe, build, wanted)
    machine = pe_machine(probe)
    if build.windows:
        return windows_problem(probe, build, machine)
    if machine is not None:
        return Outcome.WRONG_PROBE, f"{probe} is a Windows program; the build runs {wanted}"
    binary = Binary(probe)
    return elf_problem(probe, binary, build, (Outcome.WRONG_PROBE, f"{probe} is not ELF; the build runs {wanted}"),
                       Outcome.CANNOT_RUN) or kind_problem(probe, binary, wanted) or \
        libc_problem(probe, binary, build) or heap_problem(probe, binary.symbols or set(), heap)


def not_built(probe, preset):
    """A probe that is not there, with the commands that build it."""
    how = f"cmake --preset {preset} && cmake --build --preset {preset}"
    where = os.path.relpath(probe, ROOT) if probe.startswith(ROOT + os.sep) else probe
    return Outcome.NOT_BUILT, f"no {where} ({how})"


def wasm_problem(probe, build, wanted):
    """Why a WebAssembly build's probe, or a module given to another build,
    cannot run, or None. emscripten's probe is the JavaScript that loads the
    module beside it."""
    module = probe.removesuffix(".js") + ".wasm" if build.kind == "emscripten" else probe
    if not os.path.exists(module):
        return Outcome.WRONG_PROBE, f"{probe} has no {os.path.basename(module)} beside it; the build runs {wanted}"
    if build.wasm != is_wasm(module):
        what = "not a WebAssembly module" if build.wasm else "a WebAssembly module"
        return Outcome.WRONG_PROBE, f"{module} is {what}; the build runs {wanted}"
    return None


def windows_problem(probe, build, machine):
    """Why a Windows build's probe, of the PE machine given (None where it is
    no Windows program), cannot run, or None."""
    if machine is None:
        return Outcome.WRONG_PROBE, f"{probe} is not a Windows program; the build is one for machine {build.pe:#x}"
    if machine != build.pe:
        return Outcome.WRONG_ARCHITECTURE, f"{probe} is a Windows program for machine {machine:#x}; " \
                                           f"the build is for machine {build.pe:#x}"
    return None


def kind_problem(probe, binary, wanted):
    """Why an ELF probe is not the program the build runs: a shared library,
    or a Linux program where the build is a board's, or the other way round."""
    if not binary.program:
        return Outcome.CANNOT_RUN, f"{probe} is a shared library, not a program"
    what = "a Linux program" if binary.hosted else "a bare-metal image"
    if what != wanted:
        return Outcome.WRONG_PROBE, f"{probe} is {what}; the build runs {wanted}"
    return None


def libc_problem(probe, binary, build):
    """Why an ELF probe is not linked with the build's C library, or for its
    board, or None.

    glibc's start files mark every program linked with them, static or
    not, with its ABI note: another C library's build's probe with one is
    a glibc build's, and one without it on a glibc build is another's,
    musl's loader and all. A board's image names its C library and its
    board in the bytes it loads, which a strip leaves. The other C
    libraries mark none: a static probe's own start code tells which it
    is, unless it was stripped of its symbols."""
    glibc = build.libc == "glibc"
    if binary.hosted and binary.glibc != glibc:
        linked = "linked to glibc" if binary.glibc else \
            f"loaded by {binary.interpreter}, without glibc's ABI note" if binary.interpreter else \
            "static, without glibc's ABI note"
        return Outcome.WRONG_PROBE, f"{probe} is {linked}; the build runs {build.libc}"
    if build.bare and binary.libc != build.libc:
        linked = f"an image with {binary.libc}" if binary.libc else "an image that names no C library"
        return Outcome.WRONG_PROBE, f"{probe} is {linked}; the build runs {build.libc}"
    if build.bare and binary.board != build.board:
        linked = f"an image for {binary.board}" if binary.board else "an image that names no board"
        return Outcome.WRONG_PROBE, f"{probe} is {linked}; the build runs on {build.board}"
    symbols = binary.symbols or set()
    if binary.hosted and not glibc and not binary.interpreter and symbols:
        libc = next((libc for libc, mark in LIBC_MARKS.items() if mark in symbols), None)
        if libc != build.libc:
            linked = f"static with {libc}" if libc else \
                f"static without {build.libc}: it defines no {LIBC_MARKS[build.libc]}"
            return Outcome.WRONG_PROBE, f"{probe} is {linked}; the build runs {build.libc}"
    return None


def heap_problem(probe, symbols, heap):
    """Why a probe of the symbols given does not carry the heap it is run
    for, or carries another heap's run time, or None."""
    if heap and heap.linked_symbol not in symbols:
        return Outcome.WRONG_PROBE, f"{probe} does not carry {heap.name}: it defines no {heap.linked_symbol}"
    other = next((h for h in HEAPS.values() if h.linked_symbol in symbols and h.linked_symbol != (heap and heap.linked_symbol)), None)
    if other:
        return Outcome.WRONG_PROBE, f"{probe} carries {other.name}, which defines {other.linked_symbol} in it"
    return None


def check_probe(path):
    """The probe given for linux-x86_64 must be one, as every row's probe must,
    or a script (the tests stand fakes in for it)."""
    if not os.path.exists(path):
        raise Failure(f"no probe at {path}: build it first (see the README)")
    if os.path.isdir(path):
        raise Failure(f"{path} is a directory, not a probe")
    if not os.access(path, os.X_OK):
        raise Failure(f"{path} is not executable")
    start = head(path, 256)
    if start is None:
        raise Failure(f"{path} is not a regular file")
    if start.startswith(b"MZ"):
        raise Failure(f"{path} is a Windows program: the Windows builds run from the source tree "
                      "(--build windows-i686, --build windows-x86_64)")
    if start.startswith(b"#!"):
        words = start[2:].split(b"\n")[0].split()
        interpreter = os.fsdecode(words[0]) if words else ""
        if not os.path.isfile(interpreter) or not os.access(interpreter, os.X_OK):
            raise Failure(f"{path}: its interpreter {interpreter or '(none)'} is missing or not a program")
        return
    problem = probe_problem(path, NATIVE)  # the check of every row's probe
    if problem:
        raise Failure(problem[1])
    loader = Binary(path).interpreter
    if loader and not os.path.exists(loader):
        raise Failure(f"{path}: its loader {loader} is missing")


def find_probes(given, selected, home):
    """Each build's probe. The linux-x86_64 one is the one given, else the one
    installed beside this tool, else the source tree's, else the first on
    PATH; the other builds come from the source tree, where there is one."""
    if not IN_TREE and selected and any(name != NATIVE.name for name in selected):
        raise Usage(f"an installed compare-heaps runs the {NATIVE.name} build alone; "
                    "the other builds run from the source tree")
    probes = {b: b.probe for b in BUILDS.values() if IN_TREE and b is not NATIVE}
    if not selected or NATIVE.name in selected:
        beside = os.path.join(home, "heap_probe")
        if given is not None:
            native = absolute(given, "PROBE")
        elif os.access(beside, os.X_OK):
            native = beside
        elif IN_TREE:
            native = NATIVE.probe
        else:
            native = shutil.which("heap_probe") or beside
        check_probe(native)
        probes = {NATIVE: os.path.realpath(native), **probes}
    elif given is not None:
        raise Usage("PROBE stands for linux-x86_64, which --build leaves out")
    return {b: p for b, p in probes.items() if not selected or b.name in selected}
