"""wq-backtest: the command line (wq_backtest.cli), a single run watched from a parent process (watch)."""

import sys
from typing import NoReturn


def _main(argv: list[str]) -> int:
    from .cli import main  # imported in the watched child: the parent stays small

    return main(argv)


def entry() -> NoReturn:
    from .watch import run_watched

    run_watched(sys.argv[1:], _main)


if __name__ == "__main__":
    entry()
