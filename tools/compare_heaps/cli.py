"""The command line: its parsing, the choice of rows, and the exit status
that each way of ending a run gives."""

import argparse
import concurrent.futures
import dataclasses
import os
import re
import signal
import textwrap

from . import charts, inputs, replay, reuse, sizes
from .binaries import loader_cache
from .probes import find_probes
from .processes import Stopped
from .registry import BUILDS, HEAPS, IN_TREE, NATIVE, Heap
from .version import version
from .report import LONGEST, MOST_RUNS, Machine, Outcome, machine_column, signal_name
from .runs import RUN_OWN, clean_env, keep_times, last_times, order_of_start, package_versions, plan, run_row, \
    reuse_job, sizes_job, with_sizes
from .state import EXIT_DONE, EXIT_FAILURE, EXIT_PIPE, EXIT_SIGNAL, EXIT_SOFTWARE, EXIT_USAGE, ENDING, PROGRESS, \
    Failure, Interrupted, Usage, absolute, in_order, on_signal, run_folder, say, stop
from .targets import chart_cache, chart_target, draw_charts, pyplot
from .text import OutputLost, Printer, Status, encoded, terminal_width, write_all
from .wine import Wine

USAGE = """compare-heaps [--markdown | --json] [--all] [--chart FILE]
                     [--strips FILE] [--matrix FILE] [--runs N] [--machine NAME]
                     [--build NAME]... [--heap NAME[=LIBRARY|=HEAP]]...
                     [--set HEAP:NAME=VALUE]... [--time-limit SECONDS] [PROBE]
       compare-heaps --sizes [--json] [--all] [--at [N,...]] [--chart FILE]
                     [--runs N] [--machine NAME] [--build NAME]...
                     [--heap NAME[=LIBRARY|=HEAP]]... [--set HEAP:NAME=VALUE]...
                     [--time-limit SECONDS] [PROBE]
       compare-heaps [--markdown | --json] [--all] [--chart FILE]
                     [--strips FILE] [--matrix FILE]
                     [--build NAME]... [--heap NAME]... [--from FILE]...
                     [--report FILE --machine NAME --build NAME --heap NAME]
       compare-heaps --sizes [--json] [--all] [--at [N,...]] [--chart FILE]
                     [--build NAME]... [--heap NAME]... [--from FILE]...
                     [--report FILE --machine NAME --build NAME --heap NAME]
       compare-heaps --reuse [--json] [--all] [--matrix FILE] [--machine NAME]
                     [--build NAME]... [--heap NAME[=LIBRARY|=HEAP]]...
                     [--set HEAP:NAME=VALUE]... [--time-limit SECONDS]
                     [PROBE | --from FILE...]
       compare-heaps --record TRACE -- PROGRAM [ARG]...
       compare-heaps --version"""
WIDTH = 80  # of every line of --help, whatever the terminal's width
# The names of the kinds of build and heap in --help, where the registry's
# own word is not the one a reader knows them by.
BUILD_KINDS = {None: "glibc", "uclibc": "uClibc-ng", "cross-linux": "qemu-user", "mingw": "Windows",
               "wasi": "WebAssembly", "emscripten": "WebAssembly", "baremetal": "boards"}
TIME_LIMIT = 60


class Parser(argparse.ArgumentParser):
    def error(self, message):
        raise Usage(message)

    def print_help(self, file=None):
        write_all(1, encoded(self.format_help()))


def heap_kind(heap):
    """How a heap reaches the probe, as --help groups them."""
    if heap.system == "windows":
        return "Wine's heap"
    if heap.system == "any":
        return "C library's"
    if heap.launcher:
        return "valgrind tools"
    if heap.probes:
        return "own probe"
    return "preloaded" if heap.libraries else "glibc settings"


def columns(label, names):
    """A group of names after its label, in columns as ls sets them."""
    lead, cell = 18, max(map(len, names)) + 2
    across = max(1, (WIDTH - lead) // cell)
    return [f"  {label if i == 0 else '':<{lead - 2}}" +
            "".join(n.ljust(cell) for n in names[i:i + across]).rstrip() for i in range(0, len(names), across)]


def grouped(items, kind):
    groups = {}
    for item in items:
        groups.setdefault(kind(item), []).append(item.name)
    return [line for label, names in groups.items() for line in columns(label, names)]


def epilog():
    """The builds and heaps by kind, from the registry, and where to read on."""
    if IN_TREE:
        builds = ["builds (--build NAME):", *grouped(BUILDS.values(), lambda b: BUILD_KINDS.get(b.kind, b.kind))]
        page = "man man/compare-heaps.1 in the source tree"
    else:
        builds = [f"builds (--build NAME): {NATIVE.name} alone, as installed; the others run",
                  "from heap_probe's source tree"]
        page = "man compare-heaps"
    more = textwrap.wrap(f"Every option, outcome and exit status: compare-heaps(1) ({page}).", WIDTH)
    return "\n".join([*builds, "", "heaps (--heap NAME):", *grouped(HEAPS.values(), heap_kind), "", *more])


def seconds(text):
    if not re.fullmatch(r"[0-9]+(\.[0-9]+)?", text, re.ASCII) or not 0.1 <= float(text) <= LONGEST:
        raise argparse.ArgumentTypeError(f"{text!r} is not a number of seconds from 0.1 to {LONGEST}")
    return float(text)


def count(text):
    if not re.fullmatch(r"[0-9]+", text, re.ASCII) or not 1 <= int(text) <= MOST_RUNS:
        raise argparse.ArgumentTypeError(f"{text!r} is not a count from 1 to {MOST_RUNS}")
    return int(text)


def requests(text):
    """--at's requests, in order: each one that heap_sizes asks, once."""
    said = text.split(",")
    if not all(re.fullmatch(r"[1-9][0-9]{0,5}", n, re.ASCII) for n in said):
        raise argparse.ArgumentTypeError(f"{text!r} is not a list of requests in bytes, as 1,24,100")
    asked = [int(n) for n in said]
    unknown = [n for n in asked if n not in sizes.REQUESTS]
    if unknown:
        raise argparse.ArgumentTypeError(
            f"heap_sizes asks no request of {unknown[0]} bytes: it asks 1 to {sizes.SMALL_SIZES}, and each power "
            f"of two from 512 to 65536 with the requests beside it, as 1023, 1024 and 1025")
    twice = [n for n in set(asked) if asked.count(n) > 1]
    if twice:
        raise argparse.ArgumentTypeError(f"{min(twice)} is given twice")
    return tuple(sorted(asked))


def parse_args(argv):
    ap = Parser(prog="compare-heaps", usage=USAGE, epilog=epilog(),
                formatter_class=lambda prog: argparse.RawDescriptionHelpFormatter(prog, width=WIDTH),
                description=textwrap.fill("Runs heap_probe under every installed heap and build and "
                                          "tabulates what a one-byte block costs and where blocks land.", WIDTH,
                                          break_on_hyphens=False))
    form = ap.add_mutually_exclusive_group()
    form.add_argument("--markdown", action="store_true", help="print a Markdown table")
    form.add_argument("--json", action="store_true", help="print a JSON array, one object per row")
    ap.add_argument("--all", action="store_true",
                    help="also tabulate the rows that cannot exist here, and those not built")
    ap.add_argument("--chart", metavar="FILE", help="draw every row on one scale to FILE (.svg or .png); with "
                    "--sizes, a panel per heap of its classes")
    ap.add_argument("--strips", metavar="FILE", help="draw each row's eight blocks to FILE (.svg or .png)")
    ap.add_argument("--matrix", metavar="FILE", help="draw heaps by builds, a cell each, to FILE (.svg or .png)")
    ap.add_argument("--sizes", action="store_true",
                    help="run heap_sizes for the same rows instead, or render its rows saved by --sizes --json with "
                    "--from, and tabulate each row's size classes")
    ap.add_argument("--at", type=requests, nargs="?", const=sizes.AT, metavar="N,...",
                    help="with --sizes, what a block of each of these requests takes under each heap instead, "
                    f"a request a column (default {','.join(map(str, sizes.AT))})")
    ap.add_argument("--reuse", action="store_true",
                    help="run heap_reuse for the same rows instead, or render its rows saved by --reuse --json with "
                    "--from, and tabulate what each heap does with a freed block")
    ap.add_argument("--runs", type=count, default=1, metavar="N",
                    help="run each row N times and say whether it repeats (default 1)")
    ap.add_argument("--build", action="append", choices=list(BUILDS), metavar="NAME",
                    help="only this build, of those below (repeatable)")
    ap.add_argument("--heap", action="append", metavar="NAME[=LIBRARY|HEAP]",
                    help="only this heap, or a library of one's own or a known heap under that name (repeatable)")
    ap.add_argument("--set", action="append", default=[], metavar="HEAP:NAME=VALUE",
                    help="run HEAP, one of one's own, with the variable NAME set to VALUE (repeatable)")
    ap.add_argument("--time-limit", type=seconds, default=TIME_LIMIT, metavar="SECONDS",
                    help=f"how long one probe run may take (default {TIME_LIMIT})")
    ap.add_argument("--from", dest="saved", action="append", metavar="FILE",
                    help="render rows saved by --json, or with --sizes by --sizes --json, instead of running "
                    "(repeatable)")
    ap.add_argument("--report", metavar="FILE", help="render a report heap_probe printed on another machine, "
                    "from FILE or - (standard input), as the row its --machine, --build and --heap name")
    ap.add_argument("--machine", metavar="NAME", help="the name of the machine the rows are measured on "
                    "(default: its system and processor)")
    ap.add_argument("--record", metavar="TRACE", help="first of all, and then -- PROGRAM ARGS...: run PROGRAM, "
                    "writing its heap calls to TRACE")
    ap.add_argument("--version", action="store_true", help="print the tool's version and exit")
    # Installed, there is no source tree to look in.
    fallback = "the source tree's build/release, else the first on PATH" if IN_TREE else "the first on PATH"
    ap.add_argument("probe", nargs="?",
                    help=f"the linux-x86_64 probe (default: the one installed beside this tool, else {fallback})")
    args = ap.parse_args(argv)
    if args.record is not None:
        raise Usage("--record comes first, then the trace, -- and the program")
    if args.version:
        said_version(argv)
    rendered = args.saved or args.report is not None
    if rendered and (args.probe is not None or args.runs != 1 or args.time_limit != TIME_LIMIT or args.set):
        raise Usage(f"{'--from' if args.saved else '--report'} renders rows measured before: "
                    "it takes no PROBE, --runs, --time-limit or --set")
    if args.sizes and (args.markdown or args.strips or args.matrix):
        raise Usage("--sizes tabulates heap_sizes's classes, one row a heap: it takes no --markdown, "
                    "--strips or --matrix")
    if args.at and not args.sizes:
        raise Usage("--at shows heap_sizes's blocks of some requests: it takes --sizes")
    if args.reuse and (args.sizes or args.report is not None or args.runs != 1 or args.markdown or args.chart or
                       args.strips):
        raise Usage("--reuse tabulates heap_reuse's measures, one run a row: it takes no --sizes, --report, --runs, "
                    "--markdown, --chart or --strips")
    if args.report is not None and (args.machine is None or len(args.build or ()) != 1 or len(args.heap or ()) != 1):
        raise Usage("--report needs --machine, one --build and one --heap to name its row")
    if args.machine is not None:
        if args.saved and args.report is None:
            raise Usage("--machine names a run here or a captured report; saved rows carry their own")
        if not args.machine.strip() or inputs.control_character(args.machine):
            raise Usage(f"--machine {args.machine!r}: a machine needs a name without control characters")
    return args


def said_version(argv):
    """--version alone: the tool's version, read only when asked for. Beside
    anything else it is a command line that makes no sense, as a stray
    argument is."""
    if len(argv) > 1:
        raise Usage("--version takes nothing beside it")
    write_all(1, encoded(f"compare-heaps {version()}\n"))
    raise SystemExit(EXIT_DONE)


def chosen_heaps(choices, rendered, saved_only, settings=()):
    """The heap names in the order given, and the heaps of one's own by name:
    a library, or a known heap under a name of its own, each with its settings.
    Rows saved elsewhere may hold heaps of names unknown here; a run here,
    or a captured report, names a known heap."""
    heaps, custom = [], {}
    for choice in choices or HEAPS:
        name, eq, library = choice.partition("=")
        if not re.fullmatch(r"[A-Za-z0-9][A-Za-z0-9._+-]*", name, re.ASCII):
            raise Usage(f"--heap {choice}: a heap needs a name of letters, digits, '.', '_', '+' or '-'")
        if name in heaps:
            raise Usage(f"--heap {name} is given twice")
        if eq:
            if not library:
                raise Usage(f"--heap {choice}: no library after '='")
            if name in HEAPS:
                raise Usage(f"--heap {choice}: {name} is a known heap; give yours a name of its own")
            if rendered:
                raise Usage("--from and --report render rows measured before: they take no --heap NAME=LIBRARY")
            # A library is a path or a soname; a word that is neither is
            # most likely a known heap's name mistyped.
            if library not in HEAPS and "/" not in library and ".so" not in library:
                raise Usage(f"--heap {choice}: {library} is neither a known heap nor a library (a path, or a "
                            f"soname such as libjemalloc.so.2); known heaps: {', '.join(HEAPS)}")
            custom[name] = known_heap(choice, name, library) if library in HEAPS else \
                Heap(name, "linux", (readable(choice, library) if "/" in library else library,), users_library=True)
        elif name not in HEAPS and not saved_only:
            raise Usage(f"unknown heap {name} (known: {', '.join(HEAPS)})")
        heaps.append(name)
    given = set()
    for text in settings:
        name, var, value = setting(text, custom)
        if (name, var) in given:
            raise Usage(f"--set {name}:{var} is given twice")
        given.add((name, var))
        # One's own replaces what the known heap sets of the same name.
        heap = custom[name]
        custom[name] = dataclasses.replace(heap, env=(*((k, v) for k, v in heap.env if k != var), (var, value)))
    return heaps, custom


def readable(choice, library):
    """The absolute path of a library of one's own given by its path, which
    must be there for the user to read: every build's row would otherwise
    say the same of the one file."""
    path = absolute(library, "--heap")
    try:
        os.close(os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_NOCTTY | os.O_CLOEXEC))
    except OSError as e:
        raise Failure(f"--heap {choice}: {e.strerror}")
    return path


def known_heap(choice, name, known):
    """A known heap under a name of one's own, to which settings can be given."""
    heap = HEAPS[known]
    if heap.system == "windows":
        raise Usage(f"--heap {choice}: {known} runs under Wine, which takes no settings of a row's")
    return dataclasses.replace(heap, name=name)


def setting(text, custom):
    """(heap, variable, value) of --set HEAP:NAME=VALUE."""
    name, colon, rest = text.partition(":")
    var, eq, value = rest.partition("=")
    if not colon or not eq or not re.fullmatch(r"[A-Za-z_][A-Za-z0-9_]*", var, re.ASCII):
        raise Usage(f"--set {text}: a setting is HEAP:NAME=VALUE, its NAME of letters, digits and '_'")
    if name in HEAPS:
        raise Usage(f"--set {text}: {name} is a known heap, which runs as it is; give it a name of its own, "
                    f"as --heap NEW={name}")
    if name not in custom:
        raise Usage(f"--set {text}: no --heap {name}=LIBRARY or {name}=HEAP to set it for")
    if var in RUN_OWN:
        raise Usage(f"--set {text}: {var} is the tool's own, in every run")
    return name, var, value


def main(argv, home):
    # The program's own arguments follow --record, and are none of the tool's.
    if argv[:1] == ["--record"]:
        return replay.record(argv[1:], home)
    args = parse_args(argv)
    wanted = [chart_target(o, p, s, d) for o, p, s, d in (
        ("--chart", args.chart, *((charts.class_rows, charts.draw_classes) if args.sizes else
                                  (charts.bar_rows, charts.draw_bars))),
        ("--strips", args.strips, charts.strip_rows, charts.draw_strips),
        ("--matrix", args.matrix, charts.matrix_layout,
         reuse_matrix if args.reuse else charts.draw_matrix)) if p is not None]
    for i, chart in enumerate(wanted):
        same = [c.option for c in wanted[i + 1:] if os.path.realpath(c.path) == os.path.realpath(chart.path)]
        if same:
            raise Usage(f"{chart.option} and {same[0]} name the same file")
    rendering = bool(args.saved) or args.report is not None
    heaps, custom = chosen_heaps(args.heap, rendering, rendering and args.report is None, args.set)
    form = "json" if args.json else "markdown" if args.markdown else "table"
    session = run_folder() if wanted or not rendering else None
    if wanted:
        # matplotlib keeps its font cache in the tool's own cache, so that a
        # run does not make it again, and no settings of the user's change
        # what it draws.
        os.environ["MPLCONFIGDIR"] = chart_cache(session)
        for name in ("MATPLOTLIBRC", "MPLBACKEND"):
            os.environ.pop(name, None)
    if rendering:
        return render(args, heaps, form, wanted)

    plt = pyplot() if wanted else None
    probes = find_probes(args.probe, args.build, home)
    jobs = plan(probes, heaps, custom, loader_cache())
    if args.sizes:
        jobs = [sizes_job(job) for job in jobs]
    if args.reuse:
        jobs = [reuse_job(job) for job in jobs]
    if not jobs:
        raise Usage("nothing selected: none of the builds here has those heaps")
    # Beside each row's runs of the probe, one of heap_sizes under the same
    # heap, for its growth per one-byte block: a job of its own, which runs
    # beside the other rows' jobs rather than after its row's.
    jobs, held = (jobs, {}) if args.sizes or args.reuse else with_sizes(jobs)
    every = [*jobs, *held.values()]
    here = inputs.this_machine(args.machine)
    windows = sum(job.wine for job in every)
    wine = Wine(clean_env(), say, windows) if windows else None
    versions = package_versions({j.row.library for j in jobs if j.command and j.row.library
                                 and j.row.library.startswith("/")})
    for job in jobs:
        if job.command:
            version = wine.version if job.wine else versions.get(job.row.library)
            job.row = dataclasses.replace(job.row, version=version)
        job.row = dataclasses.replace(job.row, machine=here)

    PROGRESS.rows = [job.row for job in jobs]
    # heap_sizes's and heap_reuse's rows are printed once all are done.
    printer = PROGRESS.printer = None if args.sizes or args.reuse else \
        Printer(form, PROGRESS.rows, args.runs > 1, args.all)
    pool = concurrent.futures.ThreadPoolExecutor(max_workers=len(os.sched_getaffinity(0)))
    if printer:
        printer.begin()
    # The table goes out once its rows are done; until then the line of
    # progress says how far they are. Markdown's and JSON's rows go out as
    # they finish, and would break into it on the same terminal.
    PROGRESS.status = Status(on=os.isatty(2) and (form == "table" or not os.isatty(1)), jobs=dict.fromkeys(held, 2))
    PROGRESS.futures = [[None] * (1 + (i in held)) for i in range(len(jobs))]
    places = [(i, 0, args.runs) for i in range(len(jobs))] + [(i, 1, args.runs) for i in held]
    for k in order_of_start(every, last_times()):
        i, which, runs = places[k]
        PROGRESS.futures[i][which] = pool.submit(shown_run, session, i, every[k], wine, runs, args.time_limit)
    rows, beside = [], []
    for own, *sized in in_order(PROGRESS.futures, PROGRESS.status.paint):
        row = sizes.with_held(own, *sized)
        rows.append(row)
        beside += sized
        if printer:
            printer.row(row)
    PROGRESS.status.clear()
    if printer:
        printer.end()
    else:
        print_measures(rows, form, args.all, reuse if args.reuse else sizes, args.at)
    keep_times(jobs, rows, args.runs)
    keep_times(list(held.values()), beside, args.runs)
    pool.shutdown(wait=False)
    draw_charts(plt, wanted, rows)
    # A build that cannot run, for want of its launcher or with one that
    # fails, or with a probe that is not the build's, fails as its probe
    # does; the run's folder goes at the exit. A build's own row (of no heap)
    # is its probe refused before any heap's row ran.
    broken = [r for r in rows if r.heap in (None, "system") and r.outcome in
              (Outcome.CANNOT_RUN, Outcome.WRONG_PROBE, Outcome.WRONG_ARCHITECTURE, Outcome.REFUSED,
               Outcome.KILLED_BEFORE, Outcome.KILLED_AFTER, Outcome.EXITED, Outcome.TIMED_OUT, Outcome.MALFORMED,
               Outcome.OVER_MEMORY)]
    program = "heap_sizes" if args.sizes else "heap_reuse" if args.reuse else "probe"
    if broken:
        raise Failure("; ".join(f"the {r.build} rows {r.text()}" if r.outcome is Outcome.CANNOT_RUN else
                                f"the {r.build} rows cannot run: {r.text()}" if r.heap is None else
                                f"the {r.build} {program} fails under the system heap: {r.text()}" for r in broken))
    return EXIT_DONE


def reuse_matrix(plt, rows, out, form):
    """The matrix of heap_reuse's rows, in the marks of every matrix."""
    charts.draw_matrix(plt, rows, out, form, reuse)


def print_measures(rows, form, everything, measure, at=None):
    """heap_sizes's rows or heap_reuse's, by the measure's module, once all
    are known, heap_sizes's by the requests of --at where it is given: the
    table leaves out those that cannot exist and those not
    built, unless --all, and says why under it; JSON keeps every row."""
    hidden = [r for r in rows if form != "json" and not everything and (r.outcome.impossible or
                                                                         r.outcome is Outcome.NOT_BUILT)]
    width, with_machine = terminal_width(), machine_column(rows)
    shown = [r for r in rows if r not in hidden]
    table = sizes.by_request(shown, at, form, width, with_machine) if at else \
        measure.rendered(shown, form, width, with_machine)
    write_all(1, encoded(table + sizes.left_out(hidden, width, with_machine)))


def render(args, heaps, form, wanted):
    """The rows of the saved runs and the captured report, all read and
    checked before matplotlib loads."""
    kind = "sizes" if args.sizes else "reuse" if args.reuse else "probe"
    given = [inputs.read_saved(path, kind) for path in args.saved or ()]
    if args.report is not None:
        given.append(inputs.read_captured(args.report, Machine(args.machine), args.build[0], heaps[0], args.sizes))
    rows = [r for r in inputs.merge(given) if (not args.build or r.build in args.build)
            and (not args.heap or r.heap in heaps)]
    if not rows:
        raise Usage(f"nothing selected from {', '.join(where for where, _ in given)}")
    for chart in wanted:  # rows a chart cannot draw are said as such, before matplotlib is loaded or missed
        chart.select(rows)
    plt = pyplot() if wanted else None
    if args.sizes or args.reuse:
        print_measures(rows, form, args.all, reuse if args.reuse else sizes, args.at)
    else:
        printer = PROGRESS.printer = Printer(form, rows, any(r.repeats for r in rows), args.all)
        printer.begin()
        for row in rows:
            printer.row(row)
        printer.end()
    draw_charts(plt, wanted, rows)
    return EXIT_DONE


def shown_run(session, key, job, wine, runs, limit):
    """run_row, with the line of progress told when a job of the row of key
    begins and ends."""
    PROGRESS.status.began(key, job.row)
    try:
        return run_row(session, job, wine, runs, limit)
    finally:
        PROGRESS.status.ended(key)


def standard_descriptors():
    """A closed standard error would let a file of ours take its number and
    receive the diagnostics: /dev/null stands in for it. A closed standard
    output is the tool's failure, said at once."""
    try:
        os.fstat(2)
    except OSError:
        fd = os.open(os.devnull, os.O_WRONLY)
        if fd != 2:
            os.dup2(fd, 2)
            os.close(fd)
    try:
        os.fstat(1)
    except OSError as e:
        raise OutputLost(e)


def os_error(e):
    """A system call that failed where nothing more was to be said, such as
    a TMPDIR that fills up during the runs: its reason and its files."""
    names = [os.fsdecode(n) for n in (e.filename, e.filename2) if n is not None]
    return ": ".join([e.strerror or str(e), " -> ".join(names)] if names else [e.strerror or str(e)])


def run(argv, home):
    """The tool, from a launcher that blocked every signal before it loaded
    anything: the ending ones are caught from here on, then all let through."""
    for signum in ENDING:
        signal.signal(signum, on_signal)
    try:
        signal.pthread_sigmask(signal.SIG_UNBLOCK, signal.valid_signals())
        standard_descriptors()
        status = main(argv, home)
    except Interrupted as e:
        stop(f"stopped by {signal_name(e.args[0])}", EXIT_SIGNAL + e.args[0], e.args[0])
    except Usage as e:
        stop(str(e), EXIT_USAGE)
    except (Failure, charts.ChartFailure, inputs.BadInput) as e:
        stop(str(e), EXIT_FAILURE)
    except OutputLost as lost:
        if isinstance(lost.args[0], BrokenPipeError):
            stop(None, EXIT_PIPE)
        stop(f"cannot write standard output: {lost.args[0].strerror}", EXIT_FAILURE)
    except Stopped:
        stop("stopped", EXIT_FAILURE)
    except OSError as e:
        stop(os_error(e), EXIT_FAILURE)
    except SystemExit as e:
        stop(None, e.code if isinstance(e.code, int) else EXIT_DONE)
    except BaseException as e:
        stop(f"unexpected {type(e).__name__}: {e}", EXIT_SOFTWARE)
    stop(None, status)
