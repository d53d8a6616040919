#!/usr/bin/env bash
# The Python checks (scripts/lint.sh runs them after the C++ ones): ruff check, ruff format --check
# and mypy, on the Python files git tracks. A user's own notebook or scratch script saved in the
# checkout is theirs, not the project's, and does not fail the checks; outside a git checkout (an
# unpacked archive) every Python file under the root is checked, as ruff and mypy find them.
source "$(dirname "${BASH_SOURCE[0]}")/_env.sh"
[ -x "$VENV/bin/ruff" ] && [ -x "$VENV/bin/mypy" ] || ensure_venv requirements-dev.txt

cd "$ROOT"
# Tracked and still there: a file deleted in the working tree but not yet from the index is gone.
tracked() {
  local file
  while IFS= read -r -d '' file; do
    [ -f "$file" ] && printf '%s\n' "$file"
  done < <(git -C "$ROOT" ls-files --cached -z -- "$@")
}

if git -C "$ROOT" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  mapfile -t RUFF_FILES < <(tracked '*.py' '*.pyi')
  # mypy's own list (pyproject.toml [tool.mypy] files) is two package folders; the same folders,
  # their tracked files only.
  mapfile -t MYPY_FILES < <(tracked 'backtest/wq_backtest/*.py' 'backtest/wq_backtest/*.pyi' \
    'host/orvan_ctastrategy/*.py' 'host/orvan_ctastrategy/*.pyi')
  [ "${#RUFF_FILES[@]}" -gt 0 ] && [ "${#MYPY_FILES[@]}" -gt 0 ] \
    || { echo "error: git lists no Python files under $ROOT" >&2; exit 1; }
else
  RUFF_FILES=(.)
  MYPY_FILES=()
fi

echo "==> ruff check, ruff format --check: ${#RUFF_FILES[@]} files or folders" >&2
# --force-exclude: the excludes in pyproject.toml hold for files named on the command line too.
"$VENV/bin/ruff" check --force-exclude "${RUFF_FILES[@]}"
"$VENV/bin/ruff" format --check --force-exclude "${RUFF_FILES[@]}"
echo "==> mypy: the backtester and the stand-in host (config: [tool.mypy] in pyproject.toml)" >&2
"$VENV/bin/mypy" --config-file "$ROOT/pyproject.toml" "${MYPY_FILES[@]}"
echo "==> Python checks passed" >&2
