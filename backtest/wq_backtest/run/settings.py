"""The strategy setting from the command line: --set NAME=VALUE and --setting FILE.json.

Each value is checked before the run against the type its parameter is
declared with (the class's annotation, else the type of its default): an int
parameter takes whole numbers, a float parameter numbers, a str parameter
text, a bool parameter true/false. A parameter of no such type takes what
parse_value makes of the text.
"""

import json
import math
import os
from collections.abc import Iterable, Mapping
from pathlib import Path
from typing import Any

from ..data.bounds import (
    MAX_NUMBER_DIGITS,
    MAX_SETTING_BYTES,
    MAX_SETTING_DEPTH,
    TooLarge,
    json_depth_and_digits,
    read_limited,
)
from ..errors import SettingError, shown


def parse_value(text: str) -> int | float | str:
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


def split_assignment(
    text: str, option: str = "--set", form: str = "NAME=VALUE", example: str = "--set WQ1=5"
) -> tuple[str, str]:
    """'NAME=VALUE' -> (NAME, VALUE as text); the errors name the option the text came with."""
    name, eq, value = text.partition("=")
    name = name.strip()
    if not eq or not name:
        raise SettingError(f"{option} {text!r}: expected {form}, for example {example}")
    if not name.isidentifier():
        raise SettingError(f"{option} {text!r}: {name!r} is not a parameter name")
    return name, value


_TYPES = {"int": int, "float": float, "str": str, "bool": bool}
_TRUE, _FALSE = ("true", "yes", "on", "1"), ("false", "no", "off", "0")


def declared_type(strategy_class: type, name: str) -> type | None:
    """int, float, str or bool as the class declares the parameter; None when it declares none of these."""
    for klass in getattr(strategy_class, "__mro__", (strategy_class,)):
        annotations = klass.__dict__.get("__annotations__", {})
        if name in annotations:
            kind = annotations[name]
            kind = _TYPES.get(kind, kind) if isinstance(kind, str) else kind
            return kind if kind in _TYPES.values() else None
    default = getattr(strategy_class, name, None)
    return type(default) if type(default) in _TYPES.values() else None


def _type_error(strategy_class: type, name: str, kind: type, value: Any) -> SettingError:
    article = "an" if kind is int else "a"
    return SettingError(f"{strategy_class.__name__} parameter {name!r} takes {article} {kind.__name__}, not {value!r}")


def typed_value(strategy_class: type, name: str, value: Any, from_text: bool) -> Any:
    """The value as the parameter's declared type, or SettingError naming parameter, type and value."""
    kind = declared_type(strategy_class, name)
    if kind is None:
        return parse_value(value) if from_text else value
    if kind is str:
        if from_text or isinstance(value, str):
            return value
        raise _type_error(strategy_class, name, kind, value)
    if kind is bool:
        if isinstance(value, bool):
            return value
        if from_text and value.strip().lower() in _TRUE + _FALSE:
            return value.strip().lower() in _TRUE
        raise _type_error(strategy_class, name, kind, value)
    number = parse_value(value) if from_text else value
    if isinstance(number, bool) or not isinstance(number, (int, float)) or not math.isfinite(number):
        raise _type_error(strategy_class, name, kind, value)
    if kind is float:
        return float(number)
    if isinstance(number, float):
        if not number.is_integer():
            raise _type_error(strategy_class, name, kind, value)
        return int(number)
    return number


def load_setting_file(path: str | os.PathLike[str]) -> dict:
    path = Path(path)
    try:
        with open(path, "rb") as f:
            text = read_limited(f, MAX_SETTING_BYTES, "the setting file").decode("utf-8")
    except TooLarge as exc:
        raise SettingError(f"{path}: {exc}") from None
    except OSError as exc:
        raise SettingError(f"{path}: cannot read the setting file: {exc.strerror or exc}") from None
    except UnicodeDecodeError:
        raise SettingError(f"{path}: the setting file is not UTF-8 text") from None
    depth, digits = json_depth_and_digits(text)
    if depth > MAX_SETTING_DEPTH:
        raise SettingError(f"{path}: the setting nests {depth} levels deep; at most {MAX_SETTING_DEPTH} are read")
    if digits > MAX_NUMBER_DIGITS:
        raise SettingError(
            f"{path}: the setting holds a number of {digits} digits; at most {MAX_NUMBER_DIGITS} are read"
        )
    try:
        setting = json.loads(text)
    except json.JSONDecodeError as exc:
        raise SettingError(f"{path}: line {exc.lineno} column {exc.colno}: bad JSON: {exc.msg}") from None
    except (ValueError, RecursionError) as exc:  # the bounds above keep these away; kept as one line regardless
        raise SettingError(f"{path}: bad JSON: {shown(str(exc))}") from None
    if not isinstance(setting, dict):
        raise SettingError(f"{path}: the setting must be a JSON object of NAME: VALUE, not {type(setting).__name__}")
    return setting


def build_setting(
    strategy_class: type,
    setting_file: str | os.PathLike[str] | None = None,
    assignments: Iterable[str] = (),
    values: Mapping[str, Any] | None = None,
) -> dict:
    """The setting file's values, overridden by ``values`` (Python values, from run_sweep) and then by
    the --set assignments, checked against the class's parameters."""
    setting = load_setting_file(setting_file) if setting_file is not None else {}
    setting.update(values or {})
    from_text = set()
    for text in assignments:
        name, value = split_assignment(text)
        setting[name] = value
        from_text.add(name)
    known = list(getattr(strategy_class, "parameters", []))
    unknown = [name for name in setting if name not in known]
    if unknown:
        raise SettingError(
            f"{strategy_class.__name__} has no parameter {', '.join(map(repr, unknown))} "
            f"(its parameters: {', '.join(known) or 'none'})"
        )
    return {name: typed_value(strategy_class, name, value, name in from_text) for name, value in setting.items()}
