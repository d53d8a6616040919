#!/usr/bin/env bash
# Benchmarks the compiled strategy against its plain-Python twin and the twin compiled by Cython:
# wall clock and callgrind instruction counts per callback, then a ten-million-callback memory soak.
# Builds and installs the module and the stand-in host into the venv first; with
# BENCH_MODULE_DIR=dir it measures the wq_minute_ib found in that directory instead (for example
# build-dev) and installs nothing of the project. Arguments go to bench/callbacks.py (--help).
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/_env.sh"

if ! command -v valgrind >/dev/null 2>&1; then
  echo "==> installing valgrind" >&2
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -qq >&2
  $SUDO apt-get install -y -qq valgrind >&2
fi

ensure_venv requirements.txt bench/requirements.txt
if [ -n "${BENCH_MODULE_DIR:-}" ]; then
  MODULE_DIR="$(cd "$BENCH_MODULE_DIR" && pwd)"
  export PYTHONPATH="$MODULE_DIR:$ROOT/host:$ROOT/backtest${PYTHONPATH:+:$PYTHONPATH}"
else
  install_project
fi

cd "$ROOT"
exec "$VENV/bin/python" bench/callbacks.py "$@"
