"""What --help says beyond the options: the commands, examples, the strategy's parameters, the
figures --target takes, and the version. Worked out when the help is asked for, from the strategy
class and the summary's fields, so that it cannot drift from what the commands accept."""

from __future__ import annotations

import argparse
import sys
import textwrap
from collections.abc import Sequence
from typing import Any

from .streams import STDOUT, guarded

WIDTH = 100

COMMANDS = """\
commands:
  wq-backtest [OPTIONS]               one backtest (the default command)
  wq-backtest sweep [OPTIONS]         many backtests over a set of settings (wq-backtest sweep --help)
  wq-backtest walkforward [OPTIONS]   walk-forward analysis (wq-backtest walkforward --help)"""

RUN_EXAMPLES = """\
examples:
  wq-backtest                                             the embedded data, default setting
  wq-backtest --set WQ1=4 --set direction=sell --rate 0.0002 --out run-sell/
  wq-backtest --data ticks.csv --start 2024-03-07 --end 2024-03-09 --fill last
  wq-backtest --data vendor.csv --sep ';' --columns date=Date,time=Time,last_price=Last,volume=Size \\
      --time-format '%Y.%m.%d %H:%M:%S.%f' --volume per-trade
  wq-backtest --data ticks.csv --columns datetime=ts,last_price=price,volume=qty \\
      --time-format epoch-ms --tz Asia/Shanghai"""

SWEEP_EXAMPLES = """\
examples:
  wq-backtest sweep                                       WQ1=3:6 by WQ2=8,12,16 on the default data
  wq-backtest sweep --vary WQ1=2:10 --vary WQ2=6:30:2 --vary direction=buy,sell --set vol=2 --out research/
  wq-backtest sweep --search tpe --trials 200 --vary WQ1=2:40 --vary WQ2=5:120 --holdout 0.25
  wq-backtest sweep --data ticks.csv --target total_net_pnl --workers 4 --out pnl-sweep/"""


def wants_help(argv: Sequence[str] | None) -> bool:
    """Whether the command line asks for the help (the epilog is worked out only then)."""
    return any(arg in ("-h", "--help") for arg in (argv or ()))


def run_epilog(argv: Sequence[str] | None) -> str:
    return "\n\n".join([COMMANDS, parameters_text(strategy_in(argv)), RUN_EXAMPLES])


def sweep_epilog(argv: Sequence[str] | None) -> str:
    return "\n\n".join([parameters_text(strategy_in(argv)), targets_text(), SWEEP_EXAMPLES])


def version_text(prog: str) -> str:
    """The command's version, the interpreter's and the strategy module's."""
    from importlib import metadata

    def of(name: str) -> str:
        try:
            return metadata.version(name)
        except metadata.PackageNotFoundError:
            return "not installed"

    python = ".".join(map(str, sys.version_info[:3]))
    return f"{prog} {of('wq-backtest')} (Python {python}, wq_minute_ib {of('wq_minute_ib')})"


def strategy_in(argv: Sequence[str] | None) -> str:
    """The --strategy value of the command line (the default strategy when there is none)."""
    from ..run.strategy_loader import DEFAULT_STRATEGY

    argv = list(argv or ())
    for i, arg in enumerate(argv):
        if arg == "--strategy" and i + 1 < len(argv):
            return argv[i + 1]
        if arg.startswith("--strategy="):
            return arg.split("=", 1)[1]
    return DEFAULT_STRATEGY


def _declared(strategy_class: type, name: str) -> str:
    from ..run.settings import declared_type

    kind = declared_type(strategy_class, name)
    return kind.__name__ if kind is not None else "any"


def parameters_text(spec: str) -> str:
    """The strategy's parameters, each with its declared type and default, as --set and --vary take them."""
    from ..errors import BacktestError
    from ..run.strategy_loader import load_strategy_class

    try:
        strategy_class = load_strategy_class(spec)
    except BacktestError as exc:
        return f"strategy parameters: cannot be listed ({exc})"
    names = list(getattr(strategy_class, "parameters", []))
    if not names:
        return f"strategy parameters of {strategy_class.__name__}: none"
    width = max(len(n) for n in names) + 2
    lines = [f"strategy parameters of {strategy_class.__name__} (--set NAME=VALUE, --vary NAME=SPEC):"]
    for name in names:
        default = getattr(strategy_class, name, None)
        lines.append(f"  {name:<{width}}{_declared(strategy_class, name):<7}default {default!r}")
    return "\n".join(lines)


def targets_text() -> str:
    """The figures --target may name, by the direction a search drives them (the figures table's), wrapped."""
    from ..results.figures import Aim, aim_of, targets
    from ..sweep.command import DEFAULT_TARGET

    lines = [f"figures --target takes (default {DEFAULT_TARGET}; each defined in docs/figures.md):"]
    for aim in Aim:
        names = [name for name in targets() if aim_of(name) is aim]
        lines.append(
            textwrap.fill(", ".join(names), WIDTH - 2, initial_indent=f"  {aim.value}: ", subsequent_indent="    ")
        )
    return "\n".join(lines)


class VersionAction(argparse.Action):
    """--version: prints the versions and exits 0, as argparse's own does, with the module's too."""

    def __init__(
        self,
        option_strings: Sequence[str],
        dest: str = argparse.SUPPRESS,
        default: Any = argparse.SUPPRESS,
        help: str | None = None,
    ) -> None:
        super().__init__(option_strings=option_strings, dest=dest, default=default, nargs=0, help=help)

    def __call__(
        self,
        parser: argparse.ArgumentParser,
        namespace: argparse.Namespace,
        values: str | Sequence[Any] | None,
        option_string: str | None = None,
    ) -> None:
        parser._print_message(version_text(parser.prog.split()[0]) + "\n", guarded(sys.stdout, STDOUT))
        parser.exit()


def add_version_option(p: argparse.ArgumentParser) -> None:
    p.add_argument(
        "--version", action=VersionAction, help="print the versions of the command and the module, then exit"
    )
