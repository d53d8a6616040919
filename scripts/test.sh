#!/usr/bin/env bash
# Sets up the project and runs every test: the suite against the release build, then the same
# suite against a build with AddressSanitizer and UndefinedBehaviorSanitizer. Arguments go to
# pytest in both runs. The packaging tests read the wheel and the drop-in file, so those are
# built first (scripts/wheel.sh).
source "$(dirname "${BASH_SOURCE[0]}")/_env.sh"
ensure_venv requirements-dev.txt
ensure_chromium
install_project
bash "$ROOT/scripts/wheel.sh" >/dev/null
cd "$ROOT"
"$VENV/bin/python" -m pytest "$@"
echo "==> the same tests under the sanitizers" >&2
bash "$ROOT/scripts/test-sanitized.sh" "$@"
