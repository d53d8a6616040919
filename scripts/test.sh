#!/usr/bin/env bash
# Sets up the project and runs every test:
#   1. the fast checks (scripts/lint.sh: clang-format, clang-tidy, ruff);
#   2. for each CPython version, in parallel with the others: its venv, the project built and
#      installed into it, its wheel and drop-in file (scripts/wheel.sh VERSION, which the packaging
#      tests read), the release suite, then the stand-in host's tests again on the host's Python
#      reference (WQ_RUN_PURE_PYTHON=1, the accelerator left out);
#   3. beside those, as soon as 3.11's wheel is there, that wheel and the module's behaviour tests
#      on the operating system's own CPython 3.11, a second patch release (scripts/test-second-patch.sh);
#   4. beside those, as soon as a version's build is there, the whole suite against builds with
#      AddressSanitizer and UndefinedBehaviorSanitizer (scripts/test-sanitized.sh), on the versions
#      in WQ_SANITIZED_PYTHONS (default: 3.10 when it is among the versions tested; those versions
#      must be among them).
#
#   scripts/test.sh [--pythons "3.10 3.12"] [pytest arguments...]
#
# The versions come from --pythons, else WQ_PYTHONS, else all four (3.10 3.11 3.12 3.13). Each
# version's output goes to build/test-logs/<version>.log (the sanitized run's to
# <version>-sanitized.log) and is printed when it ends.
# The release suites run on pytest-xdist workers (WQ_TEST_WORKERS per run, by default as many as memory holds, at most 4; every
# test keeps to its own temporary folders, free ports and child processes, so none needs a worker
# of its own; an xdist_group mark would give it one). Arguments go to pytest in every run.
source "$(dirname "${BASH_SOURCE[0]}")/_env.sh"

PYTHONS="${WQ_PYTHONS:-$WQ_ALL_PYTHONS}"
if [ "${1:-}" = "--pythons" ]; then
  PYTHONS="$2"
  shift 2
fi
read -r -a VERSIONS <<<"$PYTHONS"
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
    WQ_RUN_PURE_PYTHON=1 "$VENV/bin/python" -m pytest -n "$WQ_TEST_WORKERS" --dist loadgroup "$@" tests/host || reference=$?
    # Exit 5 (no test collected) only where the arguments select none of the host tests.
    if [ "$reference" -eq 5 ] && [ "$#" -gt 0 ]; then reference=0; fi
    [ "$release" -eq 0 ] || exit "$release"
    exit "$reference"
  ' "$ROOT" "$@"
}
export WQ_LOGS="$LOGS"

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

# Workers per run: WQ_TEST_WORKERS, else as many as the machine's memory holds, at most 4. A release
# worker with the children its tests start (sweeps' workers, headless Chromium, child runs) peaks
# near WQ_WORKER_MB (default 1200) and a sanitized one near twice that; all the runs go side by
# side, and a machine that runs out of memory kills a worker in the middle of a test.
workers_for_memory() {
  local available per_run
  available="$(awk '/MemAvailable/ {print int($2 / 1024)}' /proc/meminfo)"
  per_run=$(( ${WQ_WORKER_MB:-1200} * (${#VERSIONS[@]} + 2 * ${#SANITIZED[@]}) ))
  local workers=$(( (available - 1536) / per_run ))
  (( workers > 4 )) && workers=4
  (( workers < 1 )) && workers=1
  echo "$workers"
}
WORKERS="${WQ_TEST_WORKERS:-$(workers_for_memory)}"
echo "==> $WORKERS pytest workers per run" >&2
export WQ_TEST_WORKERS="$WORKERS"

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
# The 3.11 wheel on the operating system's own 3.11 (another patch release), once it is built
# (scripts/test-second-patch.sh; it says so and passes when there is none).
if [ -n "${PIDS[3.11]:-}" ]; then
  (
    while [ ! -e "$LOGS/3.11.ready" ]; do
      kill -0 "${PIDS[3.11]}" 2>/dev/null || { echo "error: CPython 3.11 was not set up" >&2; exit 1; }
      sleep 5
    done
    bash "$ROOT/scripts/test-second-patch.sh"
  ) >"$LOGS/3.11-second-patch.log" 2>&1 &
  PIDS[3.11-second-patch]=$!
  JOBS+=("3.11-second-patch")
fi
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
