#!/usr/bin/env bash
# Fast checks that run before the tests (scripts/test.sh calls this first):
#   - clang-format --dry-run --Werror on all of the project's C++ (.clang-format at the root);
#   - clang-tidy (.clang-tidy at the root) on every source of the module, the C API layer, the
#     host's accelerator and the backtester's replay, from the compile commands of a configure of
#     each of the three CMake projects, in parallel (LINT_JOBS, default: up to 8);
#   - the Python checks (scripts/lint-python.sh): ruff check, ruff format --check, and the type
#     checks.
# In a git checkout only what git tracks is checked: a user's scratch files are not the project's.
# Exits non-zero on the first kind of check that fails, after printing what it found.
source "$(dirname "${BASH_SOURCE[0]}")/_env.sh"
ensure_venv requirements-dev.txt

ensure_clang_tools() {
  if command -v clang-format >/dev/null 2>&1 && command -v clang-tidy >/dev/null 2>&1; then
    return 0
  fi
  echo "==> installing clang-format and clang-tidy" >&2
  local sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq >&2
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq clang-format clang-tidy >&2
}
ensure_clang_tools

cd "$ROOT"
# The project's own C++: the module, the layer, the host's accelerator and its public header, the
# backtester's replay. Read from git when this is a checkout, so stray build trees and a user's own
# untracked files are left out.
CPP_DIRS=(src capi host/speedups host/orvan_ctastrategy/qmr/include backtest/native)
if git -C "$ROOT" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  mapfile -t CPP_FILES < <(git -C "$ROOT" ls-files --cached -- \
    "${CPP_DIRS[@]/%//*.cpp}" "${CPP_DIRS[@]/%//*.hpp}" "${CPP_DIRS[@]/%//*.h}" | sort -u)
else
  mapfile -t CPP_FILES < <(find "${CPP_DIRS[@]}" -type f \( -name '*.cpp' -o -name '*.hpp' -o -name '*.h' \) | sort)
fi
[ "${#CPP_FILES[@]}" -gt 0 ] || { echo "error: no C++ sources found under ${CPP_DIRS[*]}" >&2; exit 1; }

echo "==> clang-format: ${#CPP_FILES[@]} files" >&2
clang-format --dry-run --Werror "${CPP_FILES[@]}"

# Reference counts are counted in one place, the layer's reference types (capi/include/py/ref.hpp:
# Ref, Held, HeldArguments, exchange_stored); everything else, the layer's other code included,
# goes through them.
RAW_REFS='\<(Py_X?INCREF|Py_X?DECREF|Py_CLEAR|Py_X?SETREF|Py_X?NewRef)\>'
if grep -nE "$RAW_REFS" $(printf '%s\n' "${CPP_FILES[@]}" | grep -v '^capi/include/py/ref\.hpp$'); then
  echo "error: raw reference counting above, outside the C API layer's reference types (capi/include/py/ref.hpp)" >&2
  exit 1
fi

echo "==> clang-tidy: configuring the three CMake projects for their compile commands" >&2
LINT_BUILD="$ROOT/build/lint"
PY="$VENV/bin/python"
configure() {
  cmake -S "$1" -B "$LINT_BUILD/$2" -G Ninja -DCMAKE_EXPORT_COMPILE_COMMANDS=ON -DPython_EXECUTABLE="$PY" \
    >"$LINT_BUILD/$2.configure.log" 2>&1 || { cat "$LINT_BUILD/$2.configure.log" >&2; exit 1; }
}
mkdir -p "$LINT_BUILD"
configure "$ROOT" module
configure "$ROOT/host" host
configure "$ROOT/backtest" backtest

# One "build-dir source" line per translation unit; the layer's sources appear in all three
# projects and are checked once. Headers are checked through the sources that include them.
UNITS="$LINT_BUILD/units.txt"
"$PY" - "$LINT_BUILD" module host backtest >"$UNITS" <<'PYEOF'
import json
import sys
from pathlib import Path

base, seen = Path(sys.argv[1]), set()
for name in sys.argv[2:]:
    for entry in json.loads((base / name / "compile_commands.json").read_text()):
        source = str(Path(entry["directory"], entry["file"]).resolve())
        if source not in seen:
            seen.add(source)
            print(base / name, source)
PYEOF
JOBS="${LINT_JOBS:-$(( $(nproc) < 8 ? $(nproc) : 8 ))}"
echo "==> clang-tidy: $(wc -l <"$UNITS") sources, $JOBS at a time" >&2
TIDY_LOG="$LINT_BUILD/clang-tidy.log"
status=0
xargs -a "$UNITS" -P "$JOBS" -L 1 sh -c 'clang-tidy --quiet -p "$0" "$1" 2>/dev/null' >"$TIDY_LOG" || status=$?
if [ "$status" -ne 0 ]; then
  cat "$TIDY_LOG" >&2
  echo "error: clang-tidy found problems (above; the full log is $TIDY_LOG)" >&2
  exit 1
fi

# ---- Python checks (scripts/lint-python.sh: ruff and mypy on the files git tracks) -----------
bash "$ROOT/scripts/lint-python.sh"
# ---- end of the Python checks ---------------------------------------------------------------

echo "==> lint: all checks passed" >&2
