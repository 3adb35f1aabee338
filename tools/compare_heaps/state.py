"""The run's state and its end: what a stop must end or finish (PROGRESS),
the signals that stop a run, the reasons a run fails, and the exit status
each gives. Whatever ends a run (its end, a signal, bad input, a failure,
an error nobody foresaw) goes through stop, which ends every process the
run started, removes its files and says why in one line."""

import concurrent.futures
import dataclasses
import os
import signal
import tempfile
import time

from .processes import POLL, Session
from .report import Outcome, Result, signal_name
from .sizes import with_held
from .text import OutputLost, Printer, Status, encoded, signals_held

# The exit statuses, each listed in compare-heaps(1): a run that ended
# well, a failure, a command line that makes no sense, an error nobody
# foresaw (sysexits' EX_SOFTWARE), and a signal's, as a shell gives it.
EXIT_DONE = 0
EXIT_FAILURE = 1
EXIT_USAGE = 2
EXIT_SOFTWARE = 70
EXIT_SIGNAL = 128  # and the signal's number
EXIT_PIPE = EXIT_SIGNAL + signal.SIGPIPE  # a reader that went ends the tool quietly, as it ends Unix tools

# Every signal whose default action ends a process ends a run the way
# Ctrl-C does. Not SIGKILL, which cannot be caught; not SIGPIPE or SIGXFSZ,
# which Python ignores so that the write fails instead; not the faults
# (SIGSEGV, SIGBUS, SIGFPE, SIGILL), which come from the tool's own code,
# where a handler that returned would run into the fault again; not SIGPROF,
# the tick of a profiler inside the tool (glibc's, under LD_PROFILE), whose
# own handler must keep it.
ENDING = {signal.SIGHUP, signal.SIGINT, signal.SIGQUIT, signal.SIGTRAP, signal.SIGABRT, signal.SIGUSR1,
          signal.SIGUSR2, signal.SIGALRM, signal.SIGTERM, signal.SIGSTKFLT, signal.SIGXCPU, signal.SIGVTALRM,
          signal.SIGIO, signal.SIGPWR, signal.SIGSYS, *range(signal.SIGRTMIN, signal.SIGRTMAX + 1)}


class Failure(Exception):
    """A reason the tool cannot do its job: one line, EXIT_FAILURE."""


class Usage(Failure):
    """A command line that makes no sense: EXIT_USAGE."""


# A BaseException, as KeyboardInterrupt is: raised by a signal's handler
# wherever the main thread is, it must pass through the standard library's
# own "except Exception" clauses. One in threading's Thread.start, run while
# the new thread already did its part, turned a stop into a KeyError.
class Interrupted(BaseException):
    pass


@dataclasses.dataclass
class Progress:
    """What a stop has to end or finish."""
    session: Session = None
    printer: Printer = None
    rows: list = dataclasses.field(default_factory=list)  # as planned, in the table's order
    futures: list = dataclasses.field(default_factory=list)  # each row's: its own run's, then heap_sizes's beside it
    stopping: bool = False  # a signal that comes once the stop has begun is not a second stop
    charts: list = dataclasses.field(default_factory=list)  # being drawn, not yet in place
    status: Status = dataclasses.field(default_factory=lambda: Status(on=False))  # the line of progress


PROGRESS = Progress()


def absolute(path, what):
    try:
        return os.path.abspath(path)
    except FileNotFoundError:
        raise Failure(f"{what} {path!r}: a relative path, and the current directory is gone")


def run_folder():
    """The run's own folder, in TMPDIR as given (as mktemp(1) takes it,
    rather than Python's fallbacks), made with the signals held so that a
    stop knows of it as soon as it is there."""
    folder = absolute(os.environ.get("TMPDIR") or "/tmp", "TMPDIR")
    with signals_held():
        try:
            PROGRESS.session = Session(tempfile.mkdtemp(prefix="compare-heaps.", dir=folder))
        except OSError as e:
            raise Failure(f"no writable temporary directory: {folder}: {e.strerror}")
    return PROGRESS.session


def in_order(futures, each_poll):
    """The results of each row's futures once all of them are done, in the
    table's order; a row that failed ends the run at once, not once the rows
    before it are done."""
    pending = {f for row in futures for f in row}
    # Looked at each POLL: Python runs a signal's handler in this thread
    # alone, and a signal taken on a row's thread waits until this one
    # runs again.
    for row in futures:
        for future in row:
            while not future.done():
                each_poll()
                done, pending = concurrent.futures.wait(pending, POLL, concurrent.futures.FIRST_COMPLETED)
                for f in done:
                    f.result()
        yield [f.result() for f in row]


def finished(future):
    """Whether the future was begun and has its result."""
    return future is not None and future.done() and not future.exception()


def remove_partial(partial):
    try:
        os.remove(partial)
    except FileNotFoundError:
        pass  # it took the chart's name, or was never made


def say(line):
    """The tool's one diagnostic line, to standard error alone, where the
    line of progress makes way for it."""
    if PROGRESS.status.on:
        PROGRESS.status.say(f"compare-heaps: {line}\n")
        return
    try:
        os.write(2, encoded(f"compare-heaps: {line}\n"))
    except OSError:
        pass


def finish(signum):
    """The rows that are done, in the table's order, the others as stopped,
    written within a second: a reader that does not read is not waited for."""
    deadline = time.monotonic() + 1
    printer, futures = PROGRESS.printer, PROGRESS.futures
    done = sum(1 for row in futures if finished(row[0]))
    stopped = Result(Outcome.STOPPED, f"by {signal_name(signum)}")
    try:
        if not printer.out.flush(deadline):  # the rest of what a signal cut short
            return done
        for i in range(printer.handed, len(futures)):
            own, *beside = futures[i]
            row = with_held(own.result(), *(f.result() for f in beside if finished(f))) if finished(own) else \
                dataclasses.replace(PROGRESS.rows[i], result=stopped)
            if not printer.row(row, deadline):
                return done
        printer.end(deadline)
    except OutputLost:
        pass
    return done


def stop(why, status, signum=None):
    """Ends every process of the run and removes its files, prints what is
    finished after a signal, says why in one line and leaves at once: the
    runs' threads are not waited for. Nothing that fails on the way keeps
    it from leaving."""
    PROGRESS.stopping = True
    try:
        PROGRESS.status.on = False  # no row's thread draws it again, and the rows go out under it
        PROGRESS.status.clear()
        if PROGRESS.session:
            PROGRESS.session.stop()
        for partial in list(PROGRESS.charts):
            remove_partial(partial)
        if signum and PROGRESS.printer and PROGRESS.futures:
            why += f"; {finish(signum)} of {len(PROGRESS.futures)} rows finished"
    except BaseException as e:
        why = f"{why}; then, while stopping: {e}" if why else f"while stopping: {e}"
        status = status or EXIT_FAILURE
    finally:
        if why:
            say(why)
        os._exit(status)


def on_signal(signum, _frame):
    if not PROGRESS.stopping:
        raise Interrupted(signum)
