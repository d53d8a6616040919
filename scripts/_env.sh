# Sourced by the other scripts: finds CPython 3.10 and prepares the project's virtual environment.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
VENV="${VENV:-$ROOT/.venv}"
# The venv's tools (cmake and ninja among them) come before the machine's.
export PATH="$VENV/bin:$PATH"

find_python() {
  local c
  for c in "${PYTHON:-}" python3.10 \
           "$(command -v pyenv >/dev/null 2>&1 && pyenv root)"/versions/3.10*/bin/python3.10 \
           "$HOME"/.pyenv/versions/3.10*/bin/python3.10 /usr/local/bin/python3.10 /usr/bin/python3.10; do
    [ -n "$c" ] || continue
    if "$c" -c 'import sys; sys.exit(sys.version_info[:2] != (3, 10))' >/dev/null 2>&1; then
      echo "$c"; return 0
    fi
  done
  echo "error: CPython 3.10 not found; put python3.10 on PATH or set PYTHON=/path/to/python3.10" >&2
  return 1
}

# pip's own notes about index locations this machine's pip configuration names but lacks.
quiet_pip() { "$VENV/bin/python" -m pip "$@" 2> >(grep -v "^WARNING: Location '.*' is ignored" >&2); }

# Creates the venv if needed and installs what the given requirement files list.
ensure_venv() {
  if [ ! -x "$VENV/bin/python" ]; then
    local py; py="$(find_python)"
    echo "==> creating $VENV with $py" >&2
    "$py" -m venv "$VENV"
    quiet_pip install -q --upgrade pip >&2
  fi
  local req
  for req in "$@"; do
    quiet_pip install -q -r "$ROOT/$req" >&2
  done
}

# Builds and installs the extension, the stand-in host (with its accelerator) and the backtester
# (with its compiled replay) into the venv. All three compile against capi/; the host goes first,
# since the backtester's replay is built against the installed host's tick interface header.
install_project() {
  echo "==> building the stand-in host, the backtester and wq_minute_ib" >&2
  quiet_pip install -q --no-build-isolation "$ROOT/host" >&2
  quiet_pip install -q --no-build-isolation --no-deps "$ROOT/backtest" >&2
  WQ_WERROR=ON quiet_pip install -q --no-build-isolation "$ROOT" >&2
}

# The browser tests drive the system's Chromium through its chromedriver (Debian packages).
ensure_chromium() {
  if command -v chromium >/dev/null 2>&1 && command -v chromedriver >/dev/null 2>&1; then
    return 0
  fi
  echo "==> installing chromium and chromium-driver" >&2
  local sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq >&2
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq chromium chromium-driver >&2
}
