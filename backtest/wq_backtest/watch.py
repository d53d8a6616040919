"""A single run watched by a small parent process that outlives it (wq_backtest.__main__ starts it).

A strategy runs inside the backtester's own process, so a strategy that ends
that process (os._exit, a crashing extension) would leave the shell an exit
status of the strategy's choosing, often 0, with nothing said and no output.
So on Linux the command line's single run happens in a child forked at start,
before anything heavy is imported, and the parent only waits for it. The two
share one page of memory: the child writes there what it is doing (the
import of the strategy, on_init, the tick replay, writing the output) and,
once the command has had its say, that it is done. A child that ends without
having said so ends the command with one line naming what it was doing and
status 3 (the strategy failed); no output folder is put in place, since the
output is staged beside --out and moved there only at the very end.

The child runs in a process group of its own, so that every signal meant for
the command reaches it exactly once, through the parent: a terminal's Ctrl-C,
kill PID and kill -- -PGID alike arrive at the parent, which sends them on (a
signal that reached both the child's and the parent's group would arrive
twice, and a second SIGINT or SIGTERM breaks the first one's clean-up half-way).
Ctrl-Z stops the child, then the parent; fg continues both. The child is killed
with its parent (PR_SET_PDEATHSIG), so nothing is left running when the parent
is killed outright, and a child ended by a signal ends the parent by the same
signal. A sweep and a walk-forward run their strategy in trial processes of
their own and are not wrapped.

Shared by every stage: it imports none of them.
"""

import mmap
import os
import signal
import sys
from collections.abc import Callable, Sequence
from typing import NoReturn

_SIZE = 4096
# Offsets: the command is done; the phase is strategy code; the output is in place; the phase's text.
_DONE, _STRATEGY, _WRITTEN, _TEXT = 0, 1, 2, 3
_ENDING = tuple(getattr(signal, n) for n in ("SIGINT", "SIGTERM", "SIGHUP", "SIGQUIT") if hasattr(signal, n))
_STOPS = tuple(getattr(signal, n) for n in ("SIGTSTP", "SIGTTIN", "SIGTTOU") if hasattr(signal, n))
_PR_SET_PDEATHSIG = 1
EXIT_STRATEGY_FAILED = 3

_page: mmap.mmap | None = None  # set in a watched child


def note(phase: str, strategy: bool = True, written: bool = False) -> None:
    """Says what the run is doing now, for the parent's line should the process end during it.

    ``strategy``: the phase runs strategy code (an import, a callback, the replay that calls on_tick).
    ``written``: the output is in place (what is left is the summary on the terminal).
    A no-op in a process nobody watches (a notebook's, a sweep's trial processes)."""
    page = _page
    if page is None:
        return
    text = phase.encode("utf-8", "backslashreplace")[: _SIZE - _TEXT - 1]
    page[_TEXT : _TEXT + len(text) + 1] = text + b"\0"
    page[_STRATEGY] = 1 if strategy else 0
    page[_WRITTEN] = 1 if written else 0


def watched(argv: Sequence[str]) -> bool:
    """Whether the command line ``argv`` (without the program name) is a single run to watch."""
    command = argv[0] if argv else ""
    return command not in ("sweep", "walkforward") and sys.platform.startswith("linux") and hasattr(os, "fork")


def run_watched(argv: list[str], main: Callable[[list[str]], int]) -> NoReturn:
    """Ends the process with main(argv)'s status, main running in a watched child where watched(argv)."""
    if not watched(argv):
        sys.exit(main(argv))
    page = mmap.mmap(-1, _SIZE)  # anonymous and shared: the child's writes are seen here
    waited = {*_ENDING, *_STOPS, signal.SIGCONT, signal.SIGCHLD}
    before = signal.pthread_sigmask(signal.SIG_BLOCK, waited)
    try:
        child = os.fork()
    except OSError:
        signal.pthread_sigmask(signal.SIG_SETMASK, before)
        sys.exit(main(argv))  # no process to spare: the run goes on unwatched
    if child == 0:
        _own_group(0)
        signal.pthread_sigmask(signal.SIG_SETMASK, before)
        _die_with_parent()
        global _page
        _page = page
        note("the reading of the options", strategy=False)
        try:
            sys.exit(main(argv))
        finally:
            page[_DONE] = 1  # also when main lets an exception out: its traceback is the word
    _own_group(child)  # by both sides, so that it holds whichever runs first
    _watch(child, page, waited)


def _own_group(pid: int) -> None:
    try:
        os.setpgid(pid, pid or os.getpid())
    except OSError:  # the child has already exec'd or ended: nothing to move
        pass


def _die_with_parent() -> None:
    parent = os.getppid()
    try:
        import ctypes

        libc = ctypes.CDLL(None, use_errno=True)
        libc.prctl(_PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)
    except (OSError, AttributeError):
        return
    if os.getppid() != parent:  # the parent was gone before the request took
        os._exit(128 + signal.SIGKILL)


def _watch(child: int, page: mmap.mmap, waited: set[int]) -> NoReturn:
    while True:
        info = signal.sigwaitinfo(waited)
        if info.si_signo == signal.SIGCHLD:
            got, status = os.waitpid(child, os.WNOHANG)
            if got == child:
                break
        elif info.si_signo in _STOPS:
            _send(child, signal.SIGSTOP)
            os.kill(os.getpid(), signal.SIGSTOP)  # the shell sees the command stopped; fg sends SIGCONT
        else:
            _send(child, info.si_signo)
    if not page[_DONE]:
        _say(page, status)
    if os.WIFSIGNALED(status):
        _end_by(os.WTERMSIG(status))
    code = os.waitstatus_to_exitcode(status)
    if not page[_DONE]:
        code = EXIT_STRATEGY_FAILED if page[_STRATEGY] else (code or 1)
    sys.exit(code)


def _send(child: int, number: int) -> None:
    try:
        os.kill(child, number)
    except ProcessLookupError:  # ended meanwhile: its SIGCHLD is on its way
        pass


def _say(page: mmap.mmap, status: int) -> None:
    end = page.find(b"\0", _TEXT)
    phase = page[_TEXT:end].decode("utf-8", "replace") if end > _TEXT else "the start"
    if os.WIFSIGNALED(status):
        number = os.WTERMSIG(status)
        try:
            name = signal.Signals(number).name
        except ValueError:
            name = f"signal {number}"
        how = f"the process was ended by {name} during {phase}"
    else:
        who = "the strategy ended the process" if page[_STRATEGY] else "the process ended"
        how = f"{who} during {phase} (exit status {os.WEXITSTATUS(status)})"
    outcome = "the output is in place, its summary not printed" if page[_WRITTEN] else "no output was written"
    line = f"wq-backtest: error: {how} before the run finished; {outcome}\n"
    try:
        os.write(2, line.encode("utf-8", "backslashreplace"))
    except OSError:
        pass


def _end_by(number: int) -> NoReturn:
    """Ends this process by the signal that ended the child, so that the shell sees the same status."""
    try:
        import resource

        resource.setrlimit(resource.RLIMIT_CORE, (0, resource.getrlimit(resource.RLIMIT_CORE)[1]))
    except (ImportError, OSError, ValueError):
        pass
    try:
        signal.signal(number, signal.SIG_DFL)
        signal.pthread_sigmask(signal.SIG_UNBLOCK, {number})
    except (OSError, ValueError):  # SIGKILL and SIGSTOP keep their action, and cannot be blocked
        pass
    os.kill(os.getpid(), number)
    os._exit(128 + number)  # a signal whose default is not to end the process
