#!/usr/bin/env bash
# Sets up the project and backtests the strategy; arguments go to wq-backtest. The set-up is skipped
# when the venv already holds an install of the sources as they are now (a hash kept in the venv);
# any changed source, build file or requirement makes it run again.
source "$(dirname "${BASH_SOURCE[0]}")/_env.sh"
if ! setup_is_current; then
  ensure_venv requirements.txt
  install_project
fi
exec "$VENV/bin/wq-backtest" "$@"
