"""The heaps and the builds: each is one entry here, and everything else
that names one (the runs, the packages CI installs, the presets, the
package's Suggests) takes it from here. The facts alone: presets.py renders
the presets from them, and packages.py the lists of packages to install.

    python3 -m compare_heaps.registry presets|heap-presets|builds|boards|heap-packages"""

import dataclasses
import fnmatch
import os
import sys

ROOT = os.path.realpath(os.path.join(os.path.dirname(os.path.realpath(__file__)), "..", ".."))
# Installed, the tool has no source tree above it, and so no builds but the probe beside it.
IN_TREE = os.path.isfile(os.path.join(ROOT, "CMakePresets.json"))


# A Linux heap is loaded with LD_PRELOAD from one of its libraries (sonames
# in the loader's cache, or file patterns), or is a launcher that runs the
# probe; a Windows heap is Wine's, with a GlobalFlag.
@dataclasses.dataclass(frozen=True)
class Heap:
    """One heap: how a row loads or launches it, and where it can exist."""

    name: str
    system: str  # "linux", "windows", or "any"
    libraries: tuple = ()
    env: tuple = ()  # (name, value) pairs the heap runs with
    launcher: tuple = ()
    global_flag: int = 0
    maps_per_block: int = 0  # memory mappings each one-byte block takes
    package: str = None  # the Debian package that holds it
    # The Debian architectures it exists for, when not every build's. The
    # host's package of a host_package heap holds the libraries of every
    # build on this processor; a build for another takes the same package
    # of its own architecture, installed beside the host's.
    archs: tuple = None
    host_package: bool = False
    why_archs: str = None  # why Debian has it for those architectures alone
    # A heap linked into a probe of its own: (build, preset) for each build it
    # runs on, and (build, why) where it cannot exist; and a symbol its run
    # time defines, by which that probe is known to carry it.
    probes: tuple = ()
    linked_symbol: str = None
    impossible_builds: tuple = ()
    only_builds: tuple = ()  # the builds it runs on, when not every one of its system
    tag_masks: tuple = ()  # (build, mask): address bits that hold a memory tag there, not a place
    launcher_options: tuple = ()  # (build, words): what the build's launcher is given for this heap
    # A heap whose probes are made by their builds' toolchain files, with
    # these (CMake variable, value) pairs over the build's own, and its
    # linked_symbol as heap_linked, which the probe must define: their
    # presets are rendered from here, titled after the build's, "with" this title.
    toolchain: tuple = ()
    title: str = None
    # What the heap prints on standard error when it refuses a setting it was
    # given, and then runs as if it had none: such a run is not the setting's.
    complaint: str = None
    users_library: bool = False  # a library of the user's own (--heap NAME=LIBRARY), preloaded as it was given

    def tag_mask(self, build):
        return dict(self.tag_masks).get(build, 0)

    def owns(self, name):
        """Whether a library's file name is one of the heap's: one of its
        sonames or file patterns, or the versioned file a soname leads to.
        A heap with no library of its own owns none."""
        return any(fnmatch.fnmatchcase(name, pattern) or fnmatch.fnmatchcase(name, f"{pattern}.*")
                   for pattern in map(os.path.basename, self.libraries))

    def launcher_words(self, build):
        """What the build's launcher is given for this heap."""
        return dict(self.launcher_options).get(build, ())

    def probe(self, build):
        """The path of the heap's own probe for the build, made by its preset."""
        return os.path.join(ROOT, "build", dict(self.probes)[build], "heap_probe")

    def options(self, build):
        """What the heap is run with beyond its library, as a reader would
        type it, each part named by its kind: the variables it sets, the
        launcher the probe runs under (the build's, the heap's or both), the
        GlobalFlag in Wine's registry, the probe of its own, and the tag bits
        the tool masks off the addresses."""
        parts = []
        if self.env:
            parts.append("environment: " + " ".join(f"{k}={v}" for k, v in self.env))
        launcher = [*BUILDS[build].launcher, *self.launcher_words(build), *self.launcher]
        if launcher:
            parts.append("launcher: " + " ".join(in_tree(word) for word in launcher))
        if self.global_flag:
            parts.append(f"registry: GlobalFlag={self.global_flag:#x}")
        if dict(self.probes).get(build):
            parts.append(f"probe: build/{dict(self.probes)[build]}")
        mask = self.tag_mask(build)
        if mask:
            low = (mask & -mask).bit_length() - 1
            parts.append(f"addresses: tag bits {low}-{mask.bit_length() - 1} masked")
        return "; ".join(parts) or None


def in_tree(path):
    """A path of the source tree's as the tree names it, which says nothing
    of where the tree is."""
    return os.path.relpath(path, ROOT) if path.startswith(ROOT + os.sep) else path


def valgrind(name, tool, *options):
    """A heap of one of valgrind's tools, which runs the probe itself. Its
    fair scheduler takes the one thread's lock with a futex, where the
    default one passes a byte through a pipe each time: three system calls
    fewer a poll, a quarter of the run's time under memcheck."""
    return Heap(name, "linux", launcher=("valgrind", f"--tool={tool}", "-q", "--fair-sched=yes", *options),
                package="valgrind", host_package=True)


# clang's run-time libraries, of the version its package installs: a row
# loads that one whatever other clang is installed beside it.
CLANG = "14"
LLVM_RT = f"/usr/lib/llvm-{CLANG}/lib/clang/*/lib/linux/"


def clang_rt(name, library, **kw):
    """A heap of clang's run-time libraries, libclang_rt.<library>-<processor>.so,
    preloaded: each architecture's in one folder, from its own package."""
    return Heap(name, "linux", (f"{LLVM_RT}libclang_rt.{library}-*.so",), package=f"libclang-rt-{CLANG}-dev",
                host_package=True, **kw)


HEAPS = {h.name: h for h in (
    Heap("system", "any"),
    # Debian's jemalloc on arm64, armhf and ppc64el has no profiler, and
    # MALLOC_CONF=prof:true there gives "<jemalloc>: Invalid conf pair: prof:true".
    Heap("jemalloc", "linux", ("libjemalloc.so.2",), package="libjemalloc2", complaint="<jemalloc>: Invalid conf"),
    Heap("tcmalloc-minimal", "linux", ("libtcmalloc_minimal.so.4",), package="libtcmalloc-minimal4"),
    Heap("tcmalloc", "linux", ("libtcmalloc.so.4",), package="libgoogle-perftools4"),
    Heap("tcmalloc-debug", "linux", ("libtcmalloc_debug.so.4",), package="libgoogle-perftools4"),
    Heap("mimalloc", "linux", ("libmimalloc.so.2",), package="libmimalloc2.0"),
    Heap("tbbmalloc", "linux", ("libtbbmalloc_proxy.so.2",), package="libtbbmalloc2"),
    # scudo's heap keeps a checksum in each chunk's header, which it computes
    # with the CRC32 instructions where the processor has them: under the
    # memory-tagging processor qemu-aarch64 emulates by default it aborts
    # with "corrupted chunk header", under a Cortex-A72 it runs.
    clang_rt("scudo", "scudo_standalone", launcher_options=(("linux-aarch64", ("-cpu", "cortex-a72")),)),
    # scudo's first heap, which the standalone one above replaces; clang 14 still ships it.
    clang_rt("scudo-classic", "scudo"),
    # The probe holds every block on purpose; a leak report would bury it.
    clang_rt("asan", "asan", env=(("ASAN_OPTIONS", "detect_leaks=0"),)),
    Heap("glibc-debug", "linux", ("libc_malloc_debug.so.0",), env=(("MALLOC_CHECK_", "3"),)),
    # Launchers: valgrind's tools run the probe on heaps of their own; the
    # profilers' output goes nowhere, so that the run's folder stays empty.
    valgrind("valgrind", "memcheck", "--leak-check=no"),
    valgrind("massif", "massif", "--massif-out-file=/dev/null"),
    valgrind("dhat", "dhat", "--dhat-out-file=/dev/null"),
    valgrind("helgrind", "helgrind"),
    valgrind("drd", "drd"),
    # The sanitizers' heaps, linked into probes of their own by clang.
    Heap("tsan", "linux", probes=(("linux-x86_64", "linux-x86_64-tsan"),),
         linked_symbol="__tsan_init",
         impossible_builds=(("linux-i686", f"clang {CLANG} refuses -fsanitize=thread for i386"),
                 ("linux-aarch64", "ThreadSanitizer starts the probe again with execve, which fails under "
                                   "qemu-aarch64: execve failed, errno 8"))),
    Heap("msan", "linux", probes=(("linux-x86_64", "linux-x86_64-msan"), ("linux-aarch64", "linux-aarch64-msan")),
         linked_symbol="__msan_init",
         impossible_builds=(("linux-i686", f"clang {CLANG} has no MemorySanitizer run-time library for i386"),)),
    Heap("lsan", "linux", probes=(("linux-x86_64", "linux-x86_64-lsan"), ("linux-i686", "linux-i686-lsan"),
                                  ("linux-aarch64", "linux-aarch64-lsan")),
         linked_symbol="__lsan_init"),
    # HWAddressSanitizer's tag is in the address's top byte, which Arm's
    # processors ignore; x86-64's do not, and there it aliases its heap's
    # pages and keeps the tag in bits 39 to 41.
    Heap("hwasan", "linux", probes=(("linux-x86_64", "linux-x86_64-hwasan"), ("linux-aarch64", "linux-aarch64-hwasan")),
         linked_symbol="__hwasan_init", tag_masks=(("linux-x86_64", 0x38000000000), ("linux-aarch64", 0xff << 56))),
    # clang's heap profiler: its profile goes to standard error rather than
    # into a file of the run's folder.
    Heap("memprof", "linux", probes=(("linux-x86_64", "linux-x86_64-memprof"),), linked_symbol="__memprof_init",
         env=(("MEMPROF_OPTIONS", "print_text=true:log_path=stderr"),)),
    # uClibc-ng's two heaps beside its standard one, each a build of the C
    # library of its own: the configuration's MALLOC, made for processors
    # without an MMU, which takes its heap from sbrk on one with it, and
    # MALLOC_SIMPLE, which maps every block (each next to the
    # last, so that the kernel merges them and no limit on mappings stops
    # it). The probe calls the simple one's malloc alone, which defines
    # nothing the others do not: its probe is made to link the symbol by
    # which it is known, as each such probe is, and fails to link without
    # that heap.
    Heap("uclibc-malloc", "linux", probes=(("linux-uclibc-x86_64", "linux-uclibc-x86_64-malloc"),
                                           ("linux-uclibc-i686", "linux-uclibc-i686-malloc")),
         linked_symbol="__malloc_heap", toolchain=(("uclibc_malloc", "MALLOC"),), title="its MALLOC heap"),
    Heap("uclibc-malloc-simple", "linux", probes=(("linux-uclibc-x86_64", "linux-uclibc-x86_64-malloc-simple"),
                                                  ("linux-uclibc-i686", "linux-uclibc-i686-malloc-simple")),
         linked_symbol="__libc_free_aligned", toolchain=(("uclibc_malloc", "MALLOC_SIMPLE"),),
         title="its MALLOC_SIMPLE heap"),
    # glibc's own heap, set to give every block a mapping of its own; with
    # the threshold alone it stops at its default of 65,536 mappings.
    Heap("glibc-mmap", "linux", env=(("GLIBC_TUNABLES", "glibc.malloc.mmap_threshold=0:glibc.malloc.mmap_max=200000"),)),
    # glibc with memory tagging, which qemu's default Arm processor has.
    Heap("glibc-mte", "linux", env=(("GLIBC_TUNABLES", "glibc.mem.tagging=3"),), only_builds=("linux-aarch64",),
         tag_masks=(("linux-aarch64", 0x0f00000000000000),)),
    Heap("dmalloc", "linux", ("libdmalloc.so.5",), package="libdmalloc5"),
    Heap("efence", "linux", ("libefence.so.0",), maps_per_block=2, package="electric-fence", archs=("amd64",),
         why_archs="Debian's electric-fence installs for one architecture only"),
    Heap("duma", "linux", ("libduma.so.0", "libduma.so.0.0.0"), maps_per_block=2, package="duma",
         archs=("amd64",), why_archs="Debian's duma installs for one architecture only"),
    # AFL++'s, for fuzzing: each block at the end of pages of its own, before a guard.
    Heap("dislocator", "linux", ("/usr/lib/afl/libdislocator.so",), maps_per_block=2, package="afl++",
         archs=("amd64",), why_archs="Debian's afl++ keeps its library in one folder, for one architecture only"),
    # FLG_HEAP_VALIDATE_PARAMETERS, set for this heap's copy of the program alone.
    Heap("parameter-checking", "windows", global_flag=0x40),
)}


# The builds, each made by the preset of its name into build/<preset>/ (the
# native one by "release"). elf is the (class, machine) its probe must have,
# arch the Debian architecture whose heaps it loads. A build for another
# processor runs under qemu-user, on the loader and C library under root,
# where its heaps are looked for too.
@dataclasses.dataclass(frozen=True)
class Build:
    """One build of the probe: its preset, what its probe must be, and how it runs."""

    name: str
    preset: str
    elf: tuple = None
    triple: str = ""  # where Debian puts its libraries: /usr/lib/<triple>
    arch: str = None
    launcher: tuple = ()
    root: str = "/"
    why_no_heaps: str = None  # why none but the system heap can be installed
    pe: int = None  # the machine a Windows build's program must be for
    wasm: bool = False  # a WebAssembly module, run by a WASI host: its C library's heap is the only one
    bare: bool = False  # a board with no operating system: its C library's heap is the only one
    # A build whose presets are rendered from here: its kind, which names
    # the toolchain file cmake/<kind>.cmake and the hidden preset its own
    # inherits, its title, and what the toolchain file is given, as (CMake
    # variable, value) pairs.
    kind: str = None
    title: str = None
    toolchain: tuple = ()

    @property
    def libc(self):
        """The C library of a Linux build, as its triple's last word names it
        (gnu and its variants, gnueabihf among them, are glibc), or a board's,
        as its toolchain file is given it; None for the other builds."""
        if self.bare:
            return dict(self.toolchain)["baremetal_libc"]
        word = self.triple.rsplit("-", 1)[-1] if self.triple else None
        return "glibc" if word and word.startswith("gnu") else word

    @property
    def board(self):
        """A board's QEMU machine, which its images name in their loaded
        bytes; None for the other builds."""
        return dict(self.toolchain).get("baremetal_board") if self.bare else None

    @property
    def static(self):
        """Whether the probe carries its heap, with no loader to preload another."""
        return self.bare or self.wasm

    @property
    def windows(self):
        return self.pe is not None

    @property
    def bits(self):
        """The width of the probe's addresses, which it prints signed."""
        if self.windows:
            return 64 if self.pe == 0x8664 else 32
        return 32 if self.wasm or self.elf[0] == ELF32 else 64

    @property
    def probe(self):
        exe = "heap_probe.exe" if self.windows else "heap_probe.js" if self.kind == "emscripten" else "heap_probe"
        return os.path.join(ROOT, "build", self.preset, exe)


ELF32, ELF64 = 1, 2
def cross_linux(processor, title):
    """A clang cross build for Linux on another processor, by cmake/cross-linux.cmake."""
    return {"kind": "cross-linux", "title": title, "toolchain": (("cross_processor", processor),)}


BUILDS = {b.name: b for b in (
    Build("linux-x86_64", "release", (ELF64, 62), "x86_64-linux-gnu", "amd64",
          title="64-bit Linux build of the probe (g++)"),
    Build("linux-i686", "linux-i686", (ELF32, 3), "i386-linux-gnu", "i386"),
    # Static, against Debian's musl-dev of the architecture, by cmake/musl.cmake.
    Build("linux-musl-x86_64", "linux-musl-x86_64", (ELF64, 62), "x86_64-linux-musl", "amd64", kind="musl",
          title="64-bit Linux build of the probe, static with musl", toolchain=(("musl_arch", "x86_64"),)),
    Build("linux-musl-i686", "linux-musl-i686", (ELF32, 3), "i386-linux-musl", "i386", kind="musl",
          title="32-bit Linux build of the probe, static with musl",
          toolchain=(("musl_arch", "i386"), ("musl_flags", "-m32"))),
    # Static, against Debian's dietlibc-dev of the architecture, by
    # cmake/dietlibc.cmake; the triple names the C library, as GNU's do.
    Build("linux-dietlibc-x86_64", "linux-dietlibc-x86_64", (ELF64, 62), "x86_64-linux-dietlibc", "amd64",
          kind="dietlibc", title="64-bit Linux build of the probe, static with dietlibc",
          toolchain=(("diet_triple", "x86_64-linux-gnu"),)),
    Build("linux-dietlibc-i686", "linux-dietlibc-i686", (ELF32, 3), "i386-linux-dietlibc", "i386",
          kind="dietlibc", title="32-bit Linux build of the probe, static with dietlibc",
          toolchain=(("diet_triple", "i386-linux-gnu"), ("diet_flags", "-m32"))),
    # Static, against Debian's libklibc-dev of the architecture, by
    # cmake/klibc.cmake; the triple names the C library. libklibc-dev:i386
    # cannot be installed beside the host's, and the build unpacks it.
    Build("linux-klibc-x86_64", "linux-klibc-x86_64", (ELF64, 62), "x86_64-linux-klibc", "amd64", kind="klibc",
          title="64-bit Linux build of the probe, static with klibc"),
    Build("linux-klibc-i686", "linux-klibc-i686", (ELF32, 3), "i386-linux-klibc", "i386", kind="klibc",
          title="32-bit Linux build of the probe, static with klibc"),
    # Static, against uClibc-ng built from Debian's uclibc-source by
    # cmake/uclibc.cmake, with its standard heap; its two others are heaps
    # with probes of their own.
    Build("linux-uclibc-x86_64", "linux-uclibc-x86_64", (ELF64, 62), "x86_64-linux-uclibc", "amd64",
          kind="uclibc", title="64-bit Linux build of the probe, static with uClibc-ng",
          toolchain=(("uclibc_arch", "x86_64"), ("uclibc_malloc", "MALLOC_STANDARD"))),
    Build("linux-uclibc-i686", "linux-uclibc-i686", (ELF32, 3), "i386-linux-uclibc", "i386",
          kind="uclibc", title="32-bit Linux build of the probe, static with uClibc-ng",
          toolchain=(("uclibc_arch", "i386"), ("uclibc_malloc", "MALLOC_STANDARD"), ("uclibc_flags", "-m32"))),
    # Debian's MinGW-w64 toolchain for the processor, by cmake/mingw.cmake.
    Build("windows-i686", "windows-i686", launcher=("wine",), pe=0x14c, kind="mingw",
          title="32-bit Windows build of the probe (MinGW-w64 cross build)", toolchain=(("mingw_arch", "i686"),)),
    Build("windows-x86_64", "windows-x86_64", launcher=("wine",), pe=0x8664, kind="mingw",
          title="64-bit Windows build of the probe (MinGW-w64 cross build)", toolchain=(("mingw_arch", "x86_64"),)),
    Build("linux-aarch64", "linux-aarch64", (ELF64, 183), "aarch64-linux-gnu", "arm64",
          ("qemu-aarch64-static", "-L", "/"),
          **cross_linux("aarch64", "64-bit Arm Linux build of the probe (clang cross build, run under qemu-user)")),
    Build("linux-armhf", "linux-armhf", (ELF32, 40), "arm-linux-gnueabihf", "armhf",
          ("qemu-arm-static", "-L", "/"),
          **cross_linux("armv7l", "32-bit Arm, hard-float Linux build of the probe (clang cross build, run under qemu-user)")),
    Build("linux-ppc64le", "linux-ppc64le", (ELF64, 21), "powerpc64le-linux-gnu", "ppc64el",
          ("qemu-ppc64le-static", "-L", "/"),
          **cross_linux("ppc64le", "64-bit POWER, little-endian Linux build of the probe (clang cross build, run under qemu-user)")),
    # Debian's cross C library: a multiarch one would need these architectures in Debian 12's archives.
    Build("linux-riscv64", "linux-riscv64", (ELF64, 243), "riscv64-linux-gnu", None,
          ("qemu-riscv64-static", "-L", "/usr/riscv64-linux-gnu"), root="/usr/riscv64-linux-gnu",
          why_no_heaps="Debian 12 has no riscv64 packages",
          **cross_linux("riscv64", "64-bit RISC-V Linux build of the probe (clang cross build, run under qemu-user)")),
    Build("linux-s390x", "linux-s390x", (ELF64, 22), "s390x-linux-gnu", None,
          ("qemu-s390x-static", "-L", "/usr/s390x-linux-gnu"), root="/usr/s390x-linux-gnu",
          why_no_heaps="Debian 12's libc6:s390x lags the host's, so no s390x heap installs beside it",
          **cross_linux("s390x", "64-bit IBM Z, big-endian Linux build of the probe (clang cross build, run under qemu-user)")),
    # A WebAssembly module under Node.js's own WASI, by cmake/wasi.cmake; the
    # launcher preopens the folder it runs in, where the probe looks for usedtxt.
    # Debian 12's Node.js 18 has WASI behind a flag, which 20 still accepts.
    Build("wasm32-wasi", "wasm32-wasi",
          launcher=("node", "--no-warnings", "--experimental-wasi-unstable-preview1",
                    os.path.join(ROOT, "tools", "wasi-run.mjs")),
          wasm=True, kind="wasi", title="WebAssembly build of the probe (wasm32-wasi, run under Node.js's WASI)",
          toolchain=(("wasi_target", "wasm32-wasi"),)),
    # A WebAssembly module with emscripten's own small heap, emmalloc, by
    # cmake/emscripten.cmake: heap_probe.js runs it under Node.js.
    Build("wasm32-emscripten", "wasm32-emscripten", launcher=("node",), wasm=True, kind="emscripten",
          title="WebAssembly build of the probe with emscripten's emmalloc, run under Node.js",
          toolchain=(("emscripten_malloc", "emmalloc"),)),
)}

# The C libraries of the static Linux builds, each by the symbol that its
# start code defines in every program it links (glibc's are told by its ABI
# note; a board's image names its own in its loaded bytes). A probe built
# for one of them in another's folder is no probe of it.
LIBC_MARKS = {"musl": "__init_libc", "dietlibc": "__you_tried_to_link_a_dietlibc_object_against_glibc",
              "klibc": "__libc_init", "uclibc": "__uClibc_main"}


# Boards under qemu-system, with semihosting for the files and the report,
# in the folder QEMU runs in. The Arm boards' network chip gets a network
# that reaches nothing, as none leaves QEMU warning that it has no peer;
# virt boots the probe itself rather than firmware.
QEMU_SYSTEM_OPTIONS = ("-display", "none", "-monitor", "none", "-serial", "none", "-semihosting-config",
         "enable=on,target=native", "-kernel")


def qemu_system(program, machine, nic="user,restrict=on", *options):
    """A board's launcher: the QEMU program, its machine and the options every board's run takes."""
    return (program, "-M", machine, *options, "-nic", nic, *QEMU_SYSTEM_OPTIONS)


# Each board is made by cmake/baremetal.cmake from its compiler's triple, the
# processor's flags, its C library (newlib, nano or picolibc) and its memory
# map, src/baremetal/<map>.ld, which is named after the board's QEMU machine
# unless the entry names another's that it repeats; its presets are rendered
# from this entry (python3 -m compare_heaps.presets).
@dataclasses.dataclass(frozen=True)
class Board:
    """One board under qemu-system, from which its build is made (board_build)."""

    name: str
    title: str
    elf: tuple
    launcher: tuple
    triple: str
    flags: str
    libc: str
    memory_map: str = None  # another board's, when this one's repeats it
    # Measured on the board: why the polls' blocks fill its memory, so that
    # every report block fails; and what QEMU's model of it says on standard
    # error as it starts.
    why_memory_fills: str = None
    qemu_start_note: str = None

    @property
    def machine(self):
        """The board's QEMU machine, as its launcher names it."""
        return self.launcher[self.launcher.index("-M") + 1]


# A static build's heap that gives its blocks sizes in a cycle, by its board's
# C library or its emscripten heap: newlib-nano pads every other block to
# keep its chunks 8-aligned; emmalloc gives 8, 8 and 12.
SIZE_CYCLE = {"nano": 2, "emmalloc": 3}


def board_quirks(board):
    """What the end-to-end cases are told of a board's measured quirks, as
    the variables tests/probe_harness.h reads."""
    return ((("HEAP_PROBE_LEN_CYCLE", str(SIZE_CYCLE[board.libc])),) if board.libc in SIZE_CYCLE else ()) + \
        ((("HEAP_PROBE_HEAP_RUNS_OUT", "1"),) if board.why_memory_fills else ()) + \
        ((("HEAP_PROBE_LAUNCHER_NOTE", board.qemu_start_note),) if board.qemu_start_note else ())


CORTEX_M3 = "-mcpu=cortex-m3 -mthumb"
MPS2_AN385 = qemu_system("qemu-system-arm", "mps2-an385")
BOARDS = (
    Board("baremetal-newlib-cortex-m3", "Cortex-M3 (MPS2 AN385) bare-metal build of the probe with newlib, run "
          "under qemu-system-arm", (ELF32, 40), MPS2_AN385, "arm-none-eabi", CORTEX_M3, "newlib"),
    Board("baremetal-nano-cortex-m3", "Cortex-M3 (MPS2 AN385) bare-metal build of the probe with newlib-nano, run "
          "under qemu-system-arm", (ELF32, 40), MPS2_AN385, "arm-none-eabi", CORTEX_M3, "nano"),
    Board("baremetal-picolibc-cortex-m3", "Cortex-M3 (MPS2 AN385) bare-metal build of the probe with picolibc, run "
          "under qemu-system-arm", (ELF32, 40), MPS2_AN385, "arm-none-eabi", CORTEX_M3, "picolibc"),
    Board("baremetal-picolibc-cortex-m33", "Cortex-M33 (MPS2 AN505) bare-metal build of the probe with picolibc, run "
          "under qemu-system-arm", (ELF32, 40), qemu_system("qemu-system-arm", "mps2-an505"), "arm-none-eabi",
          "-mcpu=cortex-m33 -mthumb", "picolibc"),
    Board("baremetal-newlib-lm3s6965", "LM3S6965 (64 KiB of RAM) bare-metal build of the probe with newlib, run "
          "under qemu-system-arm", (ELF32, 40), qemu_system("qemu-system-arm", "lm3s6965evb"), "arm-none-eabi",
          CORTEX_M3, "newlib", why_memory_fills="64 KiB of RAM hold a few thousand blocks",
          qemu_start_note="Timer with period zero, disabling"),
    Board("baremetal-picolibc-rv32imac", "32-bit RISC-V (QEMU virt) bare-metal build of the probe with picolibc, run "
          "under qemu-system-riscv32", (ELF32, 243), qemu_system("qemu-system-riscv32", "virt", "none", "-bios", "none"),
          "riscv64-unknown-elf", "-march=rv32imac -mabi=ilp32", "picolibc"),
    # medany: the board's RAM lies at 0x80000000, which the default code
    # model cannot reach on rv64.
    Board("baremetal-picolibc-rv64imac", "64-bit RISC-V (QEMU virt) bare-metal build of the probe with picolibc, run "
          "under qemu-system-riscv64", (ELF64, 243), qemu_system("qemu-system-riscv64", "virt", "none", "-bios", "none"),
          "riscv64-unknown-elf", "-march=rv64imac -mabi=lp64 -mcmodel=medany", "picolibc"),
)


def board_build(board):
    """The build a board's entry makes, whose presets cmake/baremetal.cmake's
    settings are rendered into."""
    return Build(board.name, board.name, board.elf, launcher=board.launcher, bare=True, kind="baremetal",
                 title=board.title,
                 toolchain=(("baremetal_triple", board.triple), ("baremetal_flags", board.flags),
                            ("baremetal_libc", board.libc), ("baremetal_board", board.machine),
                            *((("baremetal_memory_map", board.memory_map),) if board.memory_map else ())))


BUILDS.update({b.name: board_build(b) for b in BOARDS})
NATIVE = BUILDS["linux-x86_64"]

# The bytes a block takes that the matrix's lightest and darkest shades
# stand for, on a log scale: the same in every picture, whatever its rows
# gave, so that a cell's colour means the same bytes in pictures from any
# machine. A block of more or fewer bytes takes the shade of its end.
SHADED_BYTES = (4, 16384)

# The Debian packages a fresh machine installs beyond the heaps' (each
# heap's entry names its own): first those of the tests, the pictures, the
# manual pages, the package and the benchmarks; then, by build, those that
# make and run it. The sanitizers' probes need clang (and lld, which links
# HWASan's on arm64: with GNU ld it dies of SIGILL), and the 32-bit one the
# multilib of linux-i686.
HOST_TOOL_PACKAGES = ("cmake", "g++", "clang", "lld", "libgtest-dev", "strace", "python3-matplotlib", "mandoc",
                      "man-db", "dpkg-dev", "lintian", "hyperfine", "libbenchmark-dev")


def cross_packages(build):
    """A cross build's: Debian's cross libstdc++ for clang, as its cross g++
    cannot be installed beside g++-multilib, and the C library it runs on,
    the multiarch one where it has a Debian architecture, else the cross one
    that libstdc++ brings (whose name comes from the triple)."""
    arch = build.arch or build.triple.split("-")[0]
    return (f"libstdc++-12-dev-{arch}-cross", f"binutils-{build.triple}", "qemu-user-static",
            *((f"libc6:{arch}", f"libstdc++6:{arch}") if build.arch else ()))


# A board's: its compiler, by its triple, its C library, and the QEMU its
# launcher names (Debian keeps every qemu-system but a few in one package).
BOARD_LIBC_PACKAGE = {"newlib": "libnewlib-{}", "nano": "libnewlib-{}", "picolibc": "picolibc-{}"}
QEMU_SYSTEM_PACKAGE = {"qemu-system-arm": "qemu-system-arm"}


def board_packages(board):
    """The Debian packages that make and run the board's build."""
    return (f"gcc-{board.triple}", BOARD_LIBC_PACKAGE[board.libc].format(board.triple),
            QEMU_SYSTEM_PACKAGE.get(board.launcher[0], "qemu-system-misc"))


# By build, what makes and runs it. wine32 is an i386 package; libc6-dbg:i386
# lets valgrind run the 32-bit probe.
BUILD_PACKAGES = {
    "linux-x86_64": (),
    "linux-i686": ("g++-multilib", "libc6-dbg:i386"),
    "linux-musl-x86_64": (),  # musl-dev is fetched by the build, with apt-get download
    "linux-musl-i686": ("g++-multilib",),
    "linux-dietlibc-x86_64": ("dietlibc-dev",),
    "linux-dietlibc-i686": ("dietlibc-dev:i386", "g++-multilib"),
    "linux-klibc-x86_64": ("libklibc-dev",),
    "linux-klibc-i686": ("g++-multilib",),  # libklibc-dev:i386 is fetched by the build
    "linux-uclibc-x86_64": ("uclibc-source",),
    "linux-uclibc-i686": ("uclibc-source", "g++-multilib"),
    "windows-i686": ("g++-mingw-w64-i686", "wine", "wine32:i386"),
    "windows-x86_64": ("g++-mingw-w64-x86-64", "wine", "wine64"),
    **{b.name: cross_packages(b) for b in BUILDS.values() if b.triple and b.launcher},
    "wasm32-wasi": (f"clang-{CLANG}", f"lld-{CLANG}", "wasi-libc", f"libclang-rt-{CLANG}-dev-wasm32", "nodejs"),
    "wasm32-emscripten": ("emscripten", "nodejs"),
    **{b.name: board_packages(b) for b in BOARDS},
}

MACHINES = {3: "i386", 62: "x86-64", 40: "ARM", 183: "AArch64", 21: "PowerPC64", 243: "RISC-V", 22: "S/390"}

SYSTEM_PATH = "/usr/local/bin:/usr/bin:/bin:/usr/local/sbin:/usr/sbin:/sbin"


def archs_of(heap):
    """The Debian architectures of the builds that can load the heap."""
    every = [b.arch for b in BUILDS.values() if b.arch]
    return [a for a in dict.fromkeys(every) if heap.archs is None or a in heap.archs]


def packaged(heap, build):
    """Whether Debian has the heap for the build: False where no package of it
    can be installed for the build's architecture; a heap of no package is
    always there."""
    if heap.package is None:
        return True
    return build.arch is not None and build.arch in archs_of(heap)


def static_reason(heap):
    """Why a static probe runs no heap but its C library's, nor that library's settings."""
    if heap.libraries or heap.launcher:
        return "a static probe ignores LD_PRELOAD"
    return "a static probe has no glibc to set"


def why_unmeasurable(heap, build):
    """Why no row of the heap on the build can be measured on any machine,
    by what is known here of both, or None. Every Linux build of another C
    library than glibc is static."""
    if build.name in dict(heap.impossible_builds):
        return dict(heap.impossible_builds)[build.name]
    if build.static and heap.system != "any":
        return f"{build.name} has its C library's heap alone"
    if heap.probes:
        if build.name not in dict(heap.probes):
            return f"{heap.name} runs in a probe of its own, made for {', '.join(dict(heap.probes))} alone"
    elif heap.system != "any" and build.libc in LIBC_MARKS:
        return static_reason(heap)
    if heap.only_builds and build.name not in heap.only_builds:
        return f"{heap.name} runs on {', '.join(heap.only_builds)} alone"
    # A launcher heap runs no program under another launcher here, but runs
    # on a machine of the build's own processor.
    if not listed(heap, build) and not (heap.launcher and build.launcher and not build.windows):
        return f"{heap.name} is a {'Windows' if heap.system == 'windows' else 'Linux'} heap"
    return None


def listed(heap, build):
    """Whether the build's rows hold one of the heap: a heap of the build's
    system, of its probes' builds or of the builds it names, and on a static
    build the C library's own alone. A row listed may still be one that
    cannot exist (why_unmeasurable), or have no package here (packaged)."""
    if build.static:
        return heap.system == "any"
    if heap.probes or heap.impossible_builds:
        return build.name in dict(heap.probes) or build.name in dict(heap.impossible_builds)
    if heap.only_builds:
        return build.name in heap.only_builds
    if heap.launcher and build.launcher:
        return False  # a launcher heap runs this processor's programs only
    return heap.system == "any" or heap.system == ("windows" if build.windows else "linux")


def other_builds():
    """Every build but the native one, which the release preset makes."""
    return [b for b in BUILDS.values() if b is not NATIVE]


def heap_presets():
    """The presets that make a probe with a heap linked in."""
    return [preset for h in HEAPS.values() for _, preset in h.probes]


if __name__ == "__main__":
    answers = {"presets": lambda: [b.preset for b in other_builds()] + heap_presets(),
               "heap-presets": heap_presets,
               "builds": lambda: [b.name for b in other_builds() if not b.bare],
               # A CMake list of name|launcher|NAME=VALUE..., the launcher's
               # words apart by spaces, then the board's quirks.
               "boards": lambda: [";".join("|".join([b.name, " ".join(b.launcher), *(f"{k}={v}" for k, v in
                                                                                    board_quirks(b))]) for b in BOARDS)],
               "heap-packages": lambda: dict.fromkeys(h.package for h in HEAPS.values() if h.package)}
    query = sys.argv[1] if len(sys.argv) == 2 else None
    if query not in answers:
        sys.exit("usage: " + __doc__.strip().splitlines()[-1].strip())
    print(*answers[query]())
