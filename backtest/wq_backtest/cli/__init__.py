"""The command line: one parser, two commands.

    wq-backtest [run] [options]     one backtest (run is the default command)
    wq-backtest sweep [options]     a parameter sweep

Bad options or input: one line "wq-backtest[ sweep]: error: ..." on stderr and exit status 2.
A strategy that raises during a single run: one line and status 3 (its traceback is kept in
OUT.failed/log.txt). Ctrl-C: status 130.
"""

import argparse
import sys
from collections.abc import Sequence
from typing import TextIO

from ..errors import BacktestError, StrategyError, one_line
from . import backtest, sweep
from .options import PROG, HelpFormatter, Parser, UsageError

COMMANDS = ("run", "sweep")
EXIT_USAGE = 2
EXIT_STRATEGY_FAILED = 3
EXIT_INTERRUPTED = 130


def build_parser() -> argparse.ArgumentParser:
    p = Parser(prog=PROG, description=__doc__.split("\n")[0], formatter_class=HelpFormatter)
    commands = p.add_subparsers(title="commands", metavar="{run,sweep}")
    backtest.add_parser(commands)
    sweep.add_parser(commands)
    return p


def parse_args(argv: Sequence[str]) -> argparse.Namespace:
    """The options of a command line (without the program name); run when no command is named."""
    argv = list(argv)
    if argv[:1] not in (["run"], ["sweep"]):
        argv.insert(0, "run")
    return build_parser().parse_args(argv)


def main(argv: Sequence[str] | None = None, out: TextIO | None = None, err: TextIO | None = None) -> int:
    argv = sys.argv[1:] if argv is None else list(argv)
    out = out if out is not None else sys.stdout
    err = err if err is not None else sys.stderr
    name = sweep.NAME if argv[:1] == ["sweep"] else PROG
    args = None
    try:
        args = parse_args(argv)
        return args.command(args, out, err)
    except (UsageError, BacktestError) as exc:
        err.write(f"{name}: error: {one_line(exc)}\n")
        return EXIT_USAGE
    except StrategyError as exc:
        if args is not None and args.command is backtest.run:
            err.write(f"{PROG}: error: {backtest.failed(exc, args)}\n")
        else:  # the strategy module failed to import, in the sweep's driver or in a worker
            err.write(f"{name}: error: the strategy failed in {one_line(exc)}\n")
        return EXIT_STRATEGY_FAILED
    except KeyboardInterrupt:
        if name == sweep.NAME:
            err.write(f"\n{name}: interrupted; finished trials are in the journal, run the same command to resume\n")
        else:
            err.write(f"\n{PROG}: interrupted\n")
        return EXIT_INTERRUPTED


__all__ = ["build_parser", "main", "parse_args"]
