#!/usr/bin/env bash
# Sets up the project and runs every test: the suite against the release build, the stand-in
# host's tests again on its Python reference (ORVAN_QMR_PURE=1, the accelerator left
# out), then the whole suite against builds with AddressSanitizer and UndefinedBehaviorSanitizer.
# Arguments go to pytest in every run. The packaging tests read the wheel and the drop-in file, so
# those are built first (scripts/wheel.sh).
source "$(dirname "${BASH_SOURCE[0]}")/_env.sh"
ensure_venv requirements-dev.txt
# The fast checks first: formatting, clang-tidy, ruff (scripts/lint.sh).
bash "$ROOT/scripts/lint.sh"
ensure_chromium
install_project
bash "$ROOT/scripts/wheel.sh" >/dev/null
cd "$ROOT"
"$VENV/bin/python" -m pytest "$@"
echo "==> the host tests on the host's Python reference" >&2
ORVAN_QMR_PURE=1 "$VENV/bin/python" -m pytest "$@" tests/host
echo "==> the same tests under the sanitizers" >&2
bash "$ROOT/scripts/test-sanitized.sh" "$@"
