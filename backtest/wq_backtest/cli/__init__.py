"""The command line: one parser, three commands.

    wq-backtest [run] [options]         one backtest (run is the default command)
    wq-backtest sweep [options]         a parameter sweep
    wq-backtest walkforward [options]   a walk-forward analysis

Bad options or input: one line "wq-backtest[ COMMAND]: error: ..." on stderr and exit status 2.
A strategy that raises during a single run (or fails to import): one line and status 3 (a single
run keeps the traceback in OUT.failed/log.txt); a strategy that ends the process itself (os._exit)
is told by the watching parent (wq_backtest.watch), also in one line with status 3. Ctrl-C: status
130; SIGTERM, SIGHUP: 128 + the signal, with the output folder as it was. A closed pipe on stdout
(``| head -1``): quiet, status 141; stdout on a full disk or closed: one line and status 1
(cli/streams.py).
"""

import argparse
import sys
from collections.abc import Sequence
from typing import TextIO

from ..errors import (
    BacktestError,
    EndingSignals,
    OutputError,
    StrategyError,
    Terminated,
    one_line,
    tolerant_streams,
)
from . import backtest, sweep, walkforward
from .options import PROG, HelpFormatter, Parser, UsageError
from .streams import EXIT_WRITE_FAILED, STDERR, STDOUT, StreamFailed, fill_closed_descriptors, guarded, write_failed

COMMANDS = ("run", "sweep", "walkforward")
EXIT_USAGE = 2
EXIT_STRATEGY_FAILED = 3
EXIT_INTERRUPTED = 130
# What an interrupted command tells of the work already done, by the name it reports under.
_RESUME = {
    sweep.NAME: "; finished trials are in the journal, run the same command to resume",
    walkforward.NAME: "; finished trials are in the journals, run the same command to resume",
}


def build_parser(argv: Sequence[str] | None = None) -> argparse.ArgumentParser:
    """The one parser; ``argv`` is looked at only for --help, whose text names the strategy's parameters."""
    p = Parser(prog=PROG, description=__doc__.split("\n")[0], formatter_class=HelpFormatter)
    commands = p.add_subparsers(title="commands", metavar="{" + ",".join(COMMANDS) + "}")
    backtest.add_parser(commands, argv)
    sweep.add_parser(commands, argv)
    walkforward.add_parser(commands)
    return p


def parse_args(argv: Sequence[str]) -> argparse.Namespace:
    """The options of a command line (without the program name); run when no command is named."""
    argv = list(argv)
    if argv[:1] not in [[c] for c in COMMANDS]:
        argv.insert(0, "run")
    return build_parser(argv).parse_args(argv)


def _name(argv: Sequence[str]) -> str:
    """The name a command's messages go under: wq-backtest, wq-backtest sweep, wq-backtest walkforward."""
    return {"sweep": sweep.NAME, "walkforward": walkforward.NAME}.get(argv[0] if argv else "", PROG)


def main(argv: Sequence[str] | None = None, out: TextIO | None = None, err: TextIO | None = None) -> int:
    argv = sys.argv[1:] if argv is None else list(argv)
    if out is None or err is None:
        fill_closed_descriptors()
    # sys.stdout is None when the program started with stdout closed: every write to it then fails.
    out = out if out is not None else sys.stdout
    err = err if err is not None else sys.stderr
    tolerant_streams(out, err)
    out = guarded(out, STDOUT)
    err = guarded(err, STDERR)
    name = _name(argv)
    try:
        try:
            return _command(argv, out, err, name)
        finally:  # on SystemExit too (--help, --version): a full disk or a closed pipe is found here
            out.flush()
            if sys.stdout is not None and sys.stdout is not getattr(out, "stream", None):
                guarded(sys.stdout, STDOUT).flush()  # where argparse prints --help
            err.flush()
    except StreamFailed as exc:
        return write_failed(exc, name, out, err)


def _command(argv: list[str], out: TextIO, err: TextIO, name: str) -> int:
    args = None
    try:
        with EndingSignals():
            args = parse_args(argv)
            return args.command(args, out, err)
    except Terminated as exc:  # staging folders removed, workers stopped and journals closed on the way here
        err.write(f"\n{name}: ended by signal {exc.signum}{_RESUME.get(name, '')}\n")
        return 128 + exc.signum
    except (UsageError, BacktestError) as exc:
        err.write(f"{name}: error: {one_line(exc)}\n")
        return EXIT_USAGE
    except OutputError as exc:
        err.write(f"{name}: error: {one_line(exc)}\n")
        return EXIT_WRITE_FAILED
    except StrategyError as exc:
        if args is not None and args.command is backtest.run:
            err.write(f"{PROG}: error: {backtest.failed(exc, args)}\n")
        else:  # the strategy module failed to import, in the driver or in a worker
            err.write(f"{name}: error: the strategy failed in {one_line(exc)}\n")
        return EXIT_STRATEGY_FAILED
    except KeyboardInterrupt:
        if name == PROG:
            err.write(f"\n{PROG}: interrupted\n")
        else:
            err.write(f"\n{name}: interrupted{_RESUME[name]}\n")
        return EXIT_INTERRUPTED


__all__ = ["build_parser", "main", "parse_args"]
