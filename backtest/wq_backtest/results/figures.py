"""The figures of a backtest, in one table: name, label, unit, how each prints, which way is better, what it is.

Everything that lists the figures reads them from FIGURES: the printout and
the report's statistics (Summary.rows()), the figures --target takes and the
direction a search drives each one, the --help list and docs/figures.md. The
Summary record declares the same fields in the same order with the same
types; check_record() holds it to the table when statistics.py is imported,
so that a figure added to one and not the other fails at once.

Directions: a figure is maximised, minimised, or brought toward zero (its
absolute value minimised). Figures that describe the run rather than grade it
(ticks, days, the start balance, buy and hold) are the same for every trial on
one data set; --target takes them as it takes every number, and maximises
them. Text and yes/no figures have no direction: --target refuses them.
"""

import dataclasses
import enum
import typing
from collections.abc import Callable, Sequence
from dataclasses import dataclass
from typing import Any

REGENERATE = "PYTHONPATH=backtest .venv/bin/python -m wq_backtest.results.figures > docs/figures.md"


class Aim(enum.Enum):
    """Which way a figure is better."""

    MAX = "maximised"
    MIN = "minimised"
    ZERO = "toward zero"

    @property
    def short(self) -> str:
        """The word of the sweep's one-line Pareto front summary."""
        return {Aim.MAX: "max", Aim.MIN: "min", Aim.ZERO: "toward zero"}[self]

    def score(self, value: float) -> float:
        """``value`` as a number to maximise: the larger, the better."""
        if self is Aim.MIN:
            return -value
        if self is Aim.ZERO:
            return -abs(value)
        return value


def _money(x: float) -> str:
    return f"{x:,.2f}"


def _money_or_none(x: float | None) -> str:
    return "n/a" if x is None else _money(x)


def _pct(x: float | None) -> str:
    return "n/a" if x is None else f"{x:.2f} %"


def _pct4(x: float | None) -> str:
    return "n/a" if x is None else f"{x:.4f} %"


def _number(fmt: str) -> Callable[[object], str]:
    return lambda x: "n/a" if x is None else format(x, fmt)


def _yes_no(x: object) -> str:
    return "yes" if x else "no (see the log)"


def _fill_rule(rule: str) -> str:
    return {"quote": "quote (buys at the ask, sells at the bid)", "last": "last price"}.get(rule, rule)


def _days(d: int) -> str:
    return f"{d} days"


def _duration(minutes: float | None) -> str:
    if minutes is None:
        return "n/a"
    if minutes < 120:
        return f"{minutes:.1f} min"
    return f"{minutes / 60:.1f} h" if minutes < 48 * 60 else f"{minutes / 1440:.1f} days"


def _rate(x: float | None) -> str:
    return "n/a" if x is None else f"{x:.1f} %"


@dataclass(frozen=True)
class Figure:
    name: str  # the Summary field and the summary.json / results.csv name
    label: str  # the printout's and the report's text
    unit: str
    kind: Any  # the Summary field's type
    show: Callable[[Any], str]  # the printout's and the report's text of a value
    aim: Aim | None  # None: not a number, --target refuses it
    definition: str


_COUNT = _number(",")
_RATIO = _number(".2f")
_OPTIONAL = float | None

FIGURES: tuple[Figure, ...] = (
    Figure("start", "test period from", "date and time", str, str, None, "Time of the first tick of the test period."),
    Figure("end", "test period to", "date and time", str, str, None, "Time of the last tick of the test period."),
    Figure("ticks", "ticks replayed", "ticks", int, _COUNT, Aim.MAX, "Ticks replayed in the test period."),
    Figure(
        "history_bars",
        "history bars",
        "bars",
        int,
        _COUNT,
        Aim.MAX,
        "Minute bars the strategy loaded as history before the test period.",
    ),
    Figure(
        "started",
        "strategy started",
        "yes/no",
        bool,
        _yes_no,
        None,
        "Whether the strategy was trading after its start.",
    ),
    Figure(
        "fill_rule",
        "fill rule",
        "text",
        str,
        _fill_rule,
        None,
        "How orders fill: quote (at the ask or bid) or last (at the last price).",
    ),
    Figure("total_days", "trading days", "trading days", int, _COUNT, Aim.MAX, "Trading days of the test period."),
    Figure(
        "profit_days", "profit days", "trading days", int, _COUNT, Aim.MAX, "Trading days with a net PnL above zero."
    ),
    Figure("loss_days", "loss days", "trading days", int, _COUNT, Aim.MIN, "Trading days with a net PnL below zero."),
    Figure("start_balance", "start balance", "money", float, _money, Aim.MAX, "The capital."),
    Figure(
        "end_balance", "end balance", "money", float, _money, Aim.MAX, "Balance at the last day's close (daily mark)."
    ),
    Figure("total_return_pct", "total return", "%", float, _pct, Aim.MAX, "End balance over the capital, less one."),
    Figure(
        "annual_return_pct",
        "annual return",
        "%",
        float,
        _pct,
        Aim.MAX,
        "Total return / trading days x 240.",
    ),
    Figure(
        "max_drawdown",
        "max drawdown (daily balance)",
        "money",
        float,
        _money,
        Aim.ZERO,
        "Deepest fall of the daily balance below its running peak (the capital first); 0 or negative.",
    ),
    Figure(
        "max_drawdown_pct",
        "max drawdown % (daily balance)",
        "%",
        float,
        _pct,
        Aim.ZERO,
        "The same fall in percent of that peak; 0 or negative.",
    ),
    Figure(
        "max_drawdown_duration_days",
        "max drawdown duration",
        "calendar days",
        int,
        _days,
        Aim.MIN,
        "Calendar days from the day the peak before the deepest daily drawdown was set to that drawdown's day.",
    ),
    Figure(
        "total_net_pnl",
        "net PnL",
        "money",
        float,
        _money,
        Aim.MAX,
        "Sum of the daily net PnL: trading + holding PnL less commission and slippage.",
    ),
    Figure("daily_net_pnl", "daily net PnL", "money", float, _money, Aim.MAX, "Mean net PnL of a trading day."),
    Figure("total_commission", "commission paid", "money", float, _money, Aim.MIN, "Commission of every fill."),
    Figure(
        "daily_commission", "daily commission", "money", float, _money, Aim.MIN, "Mean commission of a trading day."
    ),
    Figure("total_slippage", "slippage cost", "money", float, _money, Aim.MIN, "Slippage charged on every fill."),
    Figure("daily_slippage", "daily slippage", "money", float, _money, Aim.MIN, "Mean slippage of a trading day."),
    Figure(
        "total_turnover",
        "turnover",
        "money",
        float,
        _money,
        Aim.MAX,
        "Traded value: volume x price x contract size over every fill.",
    ),
    Figure("daily_turnover", "daily turnover", "money", float, _money, Aim.MAX, "Mean turnover of a trading day."),
    Figure("total_trade_count", "trades", "fills", int, _COUNT, Aim.MAX, "Fills in the test period."),
    Figure(
        "daily_trade_count", "daily trades", "fills", float, _number(".2f"), Aim.MAX, "Mean fills of a trading day."
    ),
    Figure(
        "daily_return_pct",
        "mean daily return",
        "%",
        float,
        _pct4,
        Aim.MAX,
        "Mean of the daily returns (log returns of the daily balance, the first day against the capital).",
    ),
    Figure(
        "return_std_pct",
        "daily return std",
        "%",
        _OPTIONAL,
        _pct4,
        Aim.MIN,
        "Sample standard deviation of the daily returns; none below two days.",
    ),
    Figure(
        "sharpe_ratio",
        "Sharpe ratio",
        "ratio",
        _OPTIONAL,
        _RATIO,
        Aim.MAX,
        "Mean / sample standard deviation of the daily returns x sqrt(240); none below two days or without spread.",
    ),
    Figure(
        "return_drawdown_ratio",
        "return / drawdown",
        "ratio",
        _OPTIONAL,
        _RATIO,
        Aim.MAX,
        "Total return over the depth of the max daily drawdown, both in percent; none without a drawdown.",
    ),
    Figure(
        "round_trips",
        "round trips",
        "round trips",
        int,
        _COUNT,
        Aim.MAX,
        "Number of round trips: volume opened by one fill and closed by a later one, first in, first out.",
    ),
    Figure(
        "winning_round_trips",
        "winning round trips",
        "round trips",
        int,
        _COUNT,
        Aim.MAX,
        "Round trips with a PnL after costs above zero.",
    ),
    Figure(
        "win_rate_pct",
        "win rate",
        "%",
        _OPTIONAL,
        _rate,
        Aim.MAX,
        "Winning round trips over all round trips; none without round trips.",
    ),
    Figure(
        "tick_max_drawdown",
        "max drawdown (every tick)",
        "money",
        float,
        _money,
        Aim.ZERO,
        "Deepest fall of the balance marked at every tick below its running peak; 0 or negative.",
    ),
    Figure(
        "tick_max_drawdown_pct",
        "max drawdown % (every tick)",
        "%",
        float,
        _pct,
        Aim.ZERO,
        "The same fall in percent of that peak; 0 or negative.",
    ),
    Figure(
        "end_position",
        "end position",
        "contracts",
        float,
        _number("g"),
        Aim.ZERO,
        "Position held at the end, long above zero and short below; zero is flat, every PnL realised.",
    ),
    Figure("orders", "orders", "orders", int, _COUNT, Aim.MAX, "Orders the strategy sent."),
    Figure(
        "rejected_orders",
        "rejected orders",
        "orders",
        int,
        _COUNT,
        Aim.MIN,
        "Orders refused, as a closing order for more than the position still held.",
    ),
    Figure(
        "quote_fills",
        "fills at the quote",
        "fills",
        int,
        _COUNT,
        Aim.MAX,
        "Fills priced at the ask or bid rather than at the last price.",
    ),
    Figure(
        "sortino_ratio",
        "Sortino ratio",
        "ratio",
        _OPTIONAL,
        _RATIO,
        Aim.MAX,
        "Mean daily return over the downside deviation sqrt(mean(min(r, 0)^2)) x sqrt(240); none without a losing day.",
    ),
    Figure(
        "calmar_ratio",
        "Calmar ratio",
        "ratio",
        _OPTIONAL,
        _RATIO,
        Aim.MAX,
        "Annual return over the depth of the max daily drawdown, both in percent; none without a drawdown.",
    ),
    Figure(
        "profit_factor",
        "profit factor",
        "ratio",
        _OPTIONAL,
        _RATIO,
        Aim.MAX,
        "Winning round trips' PnL over the losing ones' loss; none without a loss.",
    ),
    Figure(
        "expectancy",
        "expectancy (mean round-trip PnL)",
        "money",
        _OPTIONAL,
        _money_or_none,
        Aim.MAX,
        "Mean PnL of a round trip after costs; none without round trips.",
    ),
    Figure(
        "best_trade",
        "best round trip",
        "money",
        _OPTIONAL,
        _money_or_none,
        Aim.MAX,
        "Highest round-trip PnL; none without round trips.",
    ),
    Figure(
        "worst_trade",
        "worst round trip",
        "money",
        _OPTIONAL,
        _money_or_none,
        Aim.MAX,
        "Lowest round-trip PnL; none without round trips.",
    ),
    Figure(
        "sqn",
        "SQN",
        "ratio",
        _OPTIONAL,
        _RATIO,
        Aim.MAX,
        "sqrt(N) x mean / sample standard deviation of the N round trips' PnL; none below two or without spread.",
    ),
    Figure(
        "avg_trade_duration_minutes",
        "mean round-trip duration",
        "minutes",
        _OPTIONAL,
        _duration,
        Aim.MAX,
        "Mean calendar minutes from the fill that opened a round trip to the one that closed it.",
    ),
    Figure(
        "max_trade_duration_minutes",
        "longest round trip",
        "minutes",
        _OPTIONAL,
        _duration,
        Aim.MAX,
        "Longest calendar minutes from the fill that opened a round trip to the one that closed it.",
    ),
    Figure(
        "exposure_time_pct",
        "exposure time",
        "%",
        float,
        _pct,
        Aim.MAX,
        "Share of trading time with a position open (pauses of ten minutes or more left out).",
    ),
    Figure(
        "buy_and_hold_return_pct",
        "buy and hold return",
        "%",
        _OPTIONAL,
        _pct,
        Aim.MAX,
        "The test period's last price over its first, less one.",
    ),
)

BY_NAME: dict[str, Figure] = {f.name: f for f in FIGURES}


def targets() -> list[str]:
    """The figures --target takes (those with a direction), in the table's order."""
    return [f.name for f in FIGURES if f.aim is not None]


def aim_of(name: str) -> Aim:
    """The direction of a figure --target takes (KeyError for any other name)."""
    aim = BY_NAME[name].aim
    if aim is None:
        raise KeyError(name)
    return aim


def score(name: str, value: float) -> float:
    """A value of figure ``name`` as a number to maximise."""
    return aim_of(name).score(value)


def check_record(record: type, figures: Sequence[Figure] | None = None) -> None:
    """Raises TypeError unless the dataclass ``record`` has exactly the table's figures (default FIGURES)
    as fields, in its order and of its types, and only its numbers have a direction."""
    figures = FIGURES if figures is None else figures
    hints = typing.get_type_hints(record)
    fields = [(f.name, hints.get(f.name)) for f in dataclasses.fields(record)]
    table = [(f.name, f.kind) for f in figures]
    if fields != table:
        named = dict(fields)
        wrong = sorted({n for n, _ in fields} ^ {n for n, _ in table}) or [
            n for n, kind in table if named.get(n) != kind
        ]
        detail = f"differ in {', '.join(wrong)}" if wrong else "are in another order"
        raise TypeError(f"{record.__name__}'s fields and the figures table {detail} (results/figures.py)")
    for f in figures:
        if (f.aim is None) != (f.kind in (str, bool)):
            raise TypeError(f"figure {f.name}: only the numbers have a direction (results/figures.py)")


def reference() -> str:
    """docs/figures.md: the figures, as a Markdown table."""
    head = [
        "# The figures of a backtest",
        "",
        f"<!-- Made from backtest/wq_backtest/results/figures.py by: {REGENERATE} -->",
        "",
        "Every figure of `summary.json`, in the order the printout and the report give them. The",
        "name is the `summary.json` and `results.csv` column, the label the printout's and the",
        "report's text. Direction is the way `wq-backtest sweep --target NAME` (and the",
        "walk-forward) drives the figure: maximised, minimised, or toward zero (the smallest",
        "absolute value). Figures without a direction are not numbers; `--target` refuses them.",
        "Figures that describe the run rather than grade it (ticks, days, the start balance, buy",
        "and hold) are the same for every trial on one data set. Money is in the account's",
        "currency; a ratio has no unit; none (n/a) where the figure cannot be computed.",
        "",
        "| name | label | unit | direction | definition |",
        "| --- | --- | --- | --- | --- |",
    ]
    rows = [
        f"| `{f.name}` | {f.label} | {f.unit} | {f.aim.value if f.aim else '-'} | {f.definition} |" for f in FIGURES
    ]
    return "\n".join(head + rows) + "\n"


if __name__ == "__main__":
    import sys

    sys.stdout.write(reference())
