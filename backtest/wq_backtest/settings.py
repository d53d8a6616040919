"""The strategy setting from the command line: --set NAME=VALUE and --setting FILE.json."""

import json
from pathlib import Path

from .errors import SettingError


def parse_value(text: str):
    """An int if the text reads as one, else a float if it reads as one, else the text itself."""
    stripped = text.strip()
    try:
        return int(stripped)
    except ValueError:
        pass
    try:
        value = float(stripped)
    except ValueError:
        return text
    # "nan" and "inf" are more likely meant as words than as numbers.
    return value if value == value and abs(value) != float("inf") else text


def parse_assignment(text: str):
    """'NAME=VALUE' -> (NAME, parsed VALUE)."""
    name, eq, value = text.partition("=")
    name = name.strip()
    if not eq or not name:
        raise SettingError(f"--set {text!r}: expected NAME=VALUE, for example --set WQ1=5")
    if not name.isidentifier():
        raise SettingError(f"--set {text!r}: {name!r} is not a parameter name")
    return name, parse_value(value)


def load_setting_file(path) -> dict:
    path = Path(path)
    try:
        text = path.read_text(encoding="utf-8")
    except OSError as exc:
        raise SettingError(f"{path}: cannot read the setting file: {exc.strerror or exc}") from None
    except UnicodeDecodeError:
        raise SettingError(f"{path}: the setting file is not UTF-8 text") from None
    try:
        setting = json.loads(text)
    except json.JSONDecodeError as exc:
        raise SettingError(f"{path}: line {exc.lineno} column {exc.colno}: bad JSON: {exc.msg}") from None
    if not isinstance(setting, dict):
        raise SettingError(f"{path}: the setting must be a JSON object of NAME: VALUE, not {type(setting).__name__}")
    return setting


def build_setting(strategy_class, setting_file=None, assignments=()) -> dict:
    """The setting file's values, overridden by the --set assignments, checked against the class's parameters."""
    setting = load_setting_file(setting_file) if setting_file is not None else {}
    for text in assignments:
        name, value = parse_assignment(text)
        setting[name] = value
    known = list(getattr(strategy_class, "parameters", []))
    unknown = [name for name in setting if name not in known]
    if unknown:
        raise SettingError(
            f"{strategy_class.__name__} has no parameter {', '.join(map(repr, unknown))} "
            f"(its parameters: {', '.join(known) or 'none'})"
        )
    return setting
