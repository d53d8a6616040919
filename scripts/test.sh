#!/usr/bin/env bash
# Sets up the project and runs every test; arguments go to pytest.
source "$(dirname "${BASH_SOURCE[0]}")/_env.sh"
ensure_venv requirements-dev.txt
install_project
cd "$ROOT"
"$VENV/bin/python" -m pytest "$@"
