#!/usr/bin/env bash
# Sets up the project and backtests the strategy; arguments go to wq-backtest.
source "$(dirname "${BASH_SOURCE[0]}")/_env.sh"
ensure_venv requirements.txt
install_project
exec "$VENV/bin/wq-backtest" "$@"
