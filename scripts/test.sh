#!/usr/bin/env bash
# Sets up the project and runs every test:
#   1. the fast checks (scripts/lint.sh: clang-format, clang-tidy, ruff);
#   2. for each CPython version, in parallel with the others: its venv, the project built and
#      installed into it, its wheel and drop-in file (scripts/wheel.sh VERSION, which the packaging
#      tests read), the release suite, then the stand-in host's tests again on the host's Python
#      reference (ORVAN_QMR_PURE=1, the accelerator left out);
#   3. the whole suite against builds with AddressSanitizer and UndefinedBehaviorSanitizer
#      (scripts/test-sanitized.sh), on the versions in WQ_SANITIZED_PYTHONS (default 3.10).
#
#   scripts/test.sh [--pythons "3.10 3.12"] [pytest arguments...]
#
# The versions come from --pythons, else WQ_PYTHONS, else all four (3.10 3.11 3.12 3.13). Each
# version's output goes to build/test-logs/<version>.log and is printed when that version ends.
# The release suites run on pytest-xdist workers (WQ_TEST_WORKERS per version, default 4); the
# tests that must not share the machine's cores with others carry xdist_group marks. Arguments
# go to pytest in every run.
source "$(dirname "${BASH_SOURCE[0]}")/_env.sh"

PYTHONS="${WQ_PYTHONS:-$WQ_ALL_PYTHONS}"
if [ "${1:-}" = "--pythons" ]; then
  PYTHONS="$2"
  shift 2
fi
read -r -a VERSIONS <<<"$PYTHONS"
WORKERS="${WQ_TEST_WORKERS:-4}"
LOGS="$ROOT/build/test-logs"
mkdir -p "$LOGS"

ensure_venv requirements-dev.txt
bash "$ROOT/scripts/lint.sh"
ensure_chromium

# One version's share: runs in a process of its own, with that version's venv.
test_version() {
  local version="$1"
  shift
  WQ_PYTHON="$version" VENV="$(venv_of "$version")" bash -c '
    set -euo pipefail
    source "$0/scripts/_env.sh"
    ensure_venv requirements-dev.txt
    install_project
    bash "$ROOT/scripts/wheel.sh" "$WQ_PYTHON" >/dev/null
    cd "$ROOT"
    echo "==> CPython $WQ_PYTHON: the release suite" >&2
    "$VENV/bin/python" -m pytest -n "$WQ_TEST_WORKERS" --dist loadgroup "$@"
    echo "==> CPython $WQ_PYTHON: the host tests on the host'"'"'s Python reference" >&2
    status=0
    ORVAN_QMR_PURE=1 "$VENV/bin/python" -m pytest -n "$WQ_TEST_WORKERS" --dist loadgroup "$@" tests/host || status=$?
    # Exit 5 (no test collected) only where the arguments select none of the host tests.
    if [ "$status" -ne 0 ] && ! { [ "$status" -eq 5 ] && [ "$#" -gt 0 ]; }; then exit "$status"; fi
  ' "$ROOT" "$@"
}
export WQ_TEST_WORKERS="$WORKERS"

declare -A PIDS
for version in "${VERSIONS[@]}"; do
  echo "==> CPython $version: building and testing (log: $LOGS/$version.log)" >&2
  test_version "$version" "$@" >"$LOGS/$version.log" 2>&1 &
  PIDS[$version]=$!
done
failed=()
for version in "${VERSIONS[@]}"; do
  status=0
  wait "${PIDS[$version]}" || status=$?
  echo "==> CPython $version: exit status $status; its log:" >&2
  cat "$LOGS/$version.log"
  [ "$status" -eq 0 ] || failed+=("$version")
done
if [ "${#failed[@]}" -gt 0 ]; then
  echo "error: the tests failed on CPython ${failed[*]}" >&2
  exit 1
fi

for version in ${WQ_SANITIZED_PYTHONS:-3.10}; do
  echo "==> CPython $version: the same tests under the sanitizers" >&2
  WQ_PYTHON="$version" VENV="$(venv_of "$version")" bash "$ROOT/scripts/test-sanitized.sh" "$@"
done
