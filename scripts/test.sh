#!/usr/bin/env bash
# Sets up the project and runs every test:
#   1. the fast checks (scripts/lint.sh: clang-format, clang-tidy, ruff);
#   2. for each CPython version, in parallel with the others: its venv, the project built and
#      installed into it, its wheel and drop-in file (scripts/wheel.sh VERSION, which the packaging
#      tests read), the release suite, then the stand-in host's tests again on the host's Python
#      reference (ORVAN_QMR_PURE=1, the accelerator left out);
#   3. beside those, as soon as a version's build is there, the whole suite against builds with
#      AddressSanitizer and UndefinedBehaviorSanitizer (scripts/test-sanitized.sh), on the versions
#      in WQ_SANITIZED_PYTHONS (default: 3.10 when it is among the versions tested; those versions
#      must be among them).
#
#   scripts/test.sh [--pythons "3.10 3.12"] [pytest arguments...]
#
# The versions come from --pythons, else WQ_PYTHONS, else all four (3.10 3.11 3.12 3.13). Each
# version's output goes to build/test-logs/<version>.log (the sanitized run's to
# <version>-sanitized.log) and is printed when it ends.
# The release suites run on pytest-xdist workers (WQ_TEST_WORKERS per version, default 4; every
# test keeps to its own temporary folders, free ports and child processes, so none needs a worker
# of its own; an xdist_group mark would give it one). Arguments go to pytest in every run.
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
    touch "$WQ_LOGS/$WQ_PYTHON.ready"  # the sanitized run of this version may start
    cd "$ROOT"
    echo "==> CPython $WQ_PYTHON: the release suite" >&2
    release=0
    "$VENV/bin/python" -m pytest -n "$WQ_TEST_WORKERS" --dist loadgroup "$@" || release=$?
    # Run even when the release suite failed, so that one log says all that is wrong.
    echo "==> CPython $WQ_PYTHON: the host tests on the host'"'"'s Python reference" >&2
    reference=0
    ORVAN_QMR_PURE=1 "$VENV/bin/python" -m pytest -n "$WQ_TEST_WORKERS" --dist loadgroup "$@" tests/host || reference=$?
    # Exit 5 (no test collected) only where the arguments select none of the host tests.
    if [ "$reference" -eq 5 ] && [ "$#" -gt 0 ]; then reference=0; fi
    [ "$release" -eq 0 ] || exit "$release"
    exit "$reference"
  ' "$ROOT" "$@"
}
export WQ_TEST_WORKERS="$WORKERS" WQ_LOGS="$LOGS"

# The sanitized run of a version, started as soon as that version's venv, build and wheel are
# there, beside the release suites; whatever they say, so that one run reports everything.
test_sanitized() {
  local version="$1" pid="$2"
  shift 2
  while [ ! -e "$LOGS/$version.ready" ]; do
    kill -0 "$pid" 2>/dev/null || { echo "error: CPython $version was not set up" >&2; return 1; }
    sleep 5
  done
  echo "==> CPython $version: the same tests under the sanitizers" >&2
  WQ_PYTHON="$version" VENV="$(venv_of "$version")" bash "$ROOT/scripts/test-sanitized.sh" "$@"
}

# By default on 3.10 when it is among the versions tested.
SANITIZED=""
[[ " ${VERSIONS[*]} " == *" 3.10 "* ]] && SANITIZED="3.10"
read -r -a SANITIZED <<<"${WQ_SANITIZED_PYTHONS-$SANITIZED}"

declare -A PIDS
JOBS=()
rm -f "$LOGS"/*.ready
for version in "${VERSIONS[@]}"; do
  echo "==> CPython $version: building and testing (log: $LOGS/$version.log)" >&2
  test_version "$version" "$@" >"$LOGS/$version.log" 2>&1 &
  PIDS[$version]=$!
  JOBS+=("$version")
done
for version in "${SANITIZED[@]}"; do
  [ -n "${PIDS[$version]:-}" ] || { echo "error: the sanitized run on $version needs $version among the versions" >&2; exit 1; }
  echo "==> CPython $version: the sanitized run (log: $LOGS/$version-sanitized.log)" >&2
  test_sanitized "$version" "${PIDS[$version]}" "$@" >"$LOGS/$version-sanitized.log" 2>&1 &
  PIDS[$version-sanitized]=$!
  JOBS+=("$version-sanitized")
done
failed=()
for job in "${JOBS[@]}"; do
  status=0
  wait "${PIDS[$job]}" || status=$?
  echo "==> CPython $job: exit status $status; its log:" >&2
  cat "$LOGS/$job.log"
  [ "$status" -eq 0 ] || failed+=("$job")
done
if [ "${#failed[@]}" -gt 0 ]; then
  echo "error: the tests failed on CPython ${failed[*]}" >&2
  exit 1
fi
