"""--help says what a user needs without reading error messages: the commands, option groups, the
strategy's parameters with types and defaults, the figures --target takes, examples that parse; --version."""

import re
import shlex

import pytest
from wq_backtest.cli import main, parse_args
from wq_backtest.results.figures import aim_of
from wq_backtest.sweep.command import summary_figures

from wq_minute_ib import WQibMinute


def sweep_main(argv):
    return main(["sweep", *argv])


def _help(capsys, command, *args):
    with pytest.raises(SystemExit) as done:
        command([*args, "--help"])
    assert done.value.code == 0
    return capsys.readouterr().out


def _examples(text, prefix):
    """The example command lines of a help text (continuations joined, comments after two blanks
    left off), as argument lists without the program's words."""
    block = text.split("examples:\n", 1)[1]
    joined = re.sub(r"\\\n\s+", "", block)
    commands = [re.split(r"\s{2,}", line.strip())[0] for line in joined.splitlines() if line.strip()]
    return [shlex.split(c)[len(prefix.split()) :] for c in commands if c.startswith(prefix)]


def _parameters(text):
    block = text.split("strategy parameters of ", 1)[1].split("\n\n", 1)[0]
    rows = [line.split() for line in block.splitlines()[1:]]
    return {name: (kind, default) for name, kind, _, default in rows}


def test_the_run_help_lists_the_commands_the_parameters_and_examples_that_parse(capsys):
    text = _help(capsys, main)
    for command in ("wq-backtest [OPTIONS]", "wq-backtest sweep [OPTIONS]", "wq-backtest walkforward [OPTIONS]"):
        assert command in text
    declared = {name: type(getattr(WQibMinute, name)).__name__ for name in WQibMinute.parameters}
    listed = _parameters(text)
    assert list(listed) == list(WQibMinute.parameters)
    for name, (kind, default) in listed.items():
        assert kind == declared[name] and default == repr(getattr(WQibMinute, name)), name
    for option in ("--end", "--version", "--columns", "--tz", "--volume", "--bar-time"):
        assert option in text
    examples = _examples(text, "wq-backtest")
    assert len(examples) >= 4
    for args in examples:
        parse_args(args)  # every option of every example is one the command takes


def test_the_sweep_help_lists_every_target_figure_and_examples_that_parse(capsys):
    text = _help(capsys, sweep_main)
    numeric, _ = summary_figures()
    listed = text.split("figures --target takes", 1)[1].split("\n\n", 1)[0]
    # One paragraph a direction: "  maximised: a, b,\n    c", names in the summary's order.
    groups = re.findall(r"^  (maximised|minimised|toward zero): (.*(?:\n    .*)*)", listed, re.M)
    by_aim = {word: [name.strip() for name in " ".join(body.split()).split(",")] for word, body in groups}
    assert sorted(name for names in by_aim.values() for name in names) == sorted(numeric)
    for word, names in by_aim.items():
        assert names == [n for n in numeric if n in names], word
        assert all(aim_of(name).value == word for name in names), word
    assert {"loss_days", "total_commission"} <= set(by_aim["minimised"])
    assert {"max_drawdown", "end_position"} <= set(by_aim["toward zero"])
    assert "win_rate_pct" in by_aim["maximised"] and "warnings" not in listed
    assert list(_parameters(text)) == list(WQibMinute.parameters)
    examples = _examples(text, "wq-backtest sweep")
    assert len(examples) >= 3
    for args in examples:
        parse_args(["sweep", *args])


def test_the_walkforward_help_lists_the_target_figures_as_the_sweep_help_does(capsys):
    def block(text):
        return text.split("figures --target takes", 1)[1].split("\n\n", 1)[0].rstrip()

    walkforward = block(_help(capsys, lambda argv: main(["walkforward", *argv])))
    assert walkforward == block(_help(capsys, sweep_main))
    assert "loss_days" in walkforward


def test_the_parameters_are_those_of_the_strategy_asked_for(capsys):
    text = _help(capsys, main, "--strategy", "scripted_strategy:ScriptedStrategy")
    assert list(_parameters(text)) == ["script", "history_days"]
    assert _parameters(text)["history_days"] == ("int", "0")
    text = _help(capsys, main, "--strategy", "no_such_module:Nothing")
    assert "strategy parameters: cannot be listed (strategy 'no_such_module:Nothing': cannot import" in text


@pytest.mark.parametrize("command", [main, sweep_main])
def test_version_prints_the_versions_on_stdout_and_exits_0(capsys, command):
    with pytest.raises(SystemExit) as done:
        command(["--version"])
    assert done.value.code == 0
    captured = capsys.readouterr()
    assert re.fullmatch(r"wq-backtest \d+\.\d+\.\d+ \(Python 3\.\d+\.\d+, wq_minute_ib \S+\)\n", captured.out)
    assert captured.err == ""
