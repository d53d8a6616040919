#!/usr/bin/env bash
# Runs .ci/run as on a busy machine: beside it, one busy process per core but three, each a plain
# CPU spinner at the ordinary priority (nice 0), as a neighbour's build or backtest would be.
# The suite has to stay green when its children get only part of the machine: waits on events,
# not on the clock, and timeouts that leave room for a slow scheduler. On an idle machine those
# faults hide; this is how they are looked for.
#
#   bash scripts/ci-under-load.sh        (from the checkout to test; its status is .ci/run's)
#
# Every busy process is stopped when this script ends, however it ends (Ctrl-C included). .ci/run
# runs in the foreground, so Ctrl-C reaches it as it would without this script; a signal sent to
# this script alone is answered when .ci/run has ended.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

CORES="$(nproc)"
BUSY=$(( CORES - 3 ))
(( BUSY < 0 )) && BUSY=0

SPINNERS=()
stop_spinners() {
  local pid
  # SIGKILL: a spinner holds nothing to clean up, and a TERM did not always end one (seen twice on
  # a busy machine: the script waiting for ever on the one spinner left, most likely one that got
  # the TERM before its exec, while it still had this script's trap).
  for pid in "${SPINNERS[@]}"; do
    kill -KILL "$pid" 2>/dev/null || true
  done
  for pid in "${SPINNERS[@]}"; do
    wait "$pid" 2>/dev/null || true
  done
  SPINNERS=()
}
trap stop_spinners EXIT
# Ctrl-C and SIGTERM: stop the spinners, then end with the signal's usual status.
trap 'stop_spinners; exit 130' INT
trap 'stop_spinners; exit 143' TERM

for (( i = 0; i < BUSY; i++ )); do
  # A process of its own, spinning while this script lives: should the script be killed outright
  # (SIGKILL, no trap), each spinner ends by itself.
  nice -n 0 sh -c 'while kill -0 "$1" 2>/dev/null; do :; done' spinner "$$" </dev/null >/dev/null 2>&1 &
  SPINNERS+=("$!")
done
echo "==> ci-under-load: $BUSY busy processes beside .ci/run ($CORES cores)" >&2

status=0
bash "$ROOT/.ci/run" "$@" || status=$?
stop_spinners
echo "==> ci-under-load: .ci/run exited $status" >&2
exit "$status"
