# Sourced by the other scripts: finds the CPython to use and prepares its virtual environment.
#
# The scripts work with one CPython version at a time: WQ_PYTHON=3.12 picks it (default: the
# version of $PYTHON when that is set, else 3.10, the reference host), PYTHON=/path/to/python
# picks the interpreter itself. Each version has its own venv: .venv for 3.10, .venv-3.11,
# .venv-3.12, ... beside it (VENV=... overrides that for the chosen version). The scripts that
# cover several versions (test.sh, wheel.sh) take them from WQ_PYTHONS, default WQ_ALL_PYTHONS.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# The versions traders run, the first one the reference.
WQ_ALL_PYTHONS="3.10 3.11 3.12 3.13"

python_version_of() { "$1" -c 'import sys; print("%d.%d" % sys.version_info[:2])' 2>/dev/null; }

# An interpreter of CPython X.Y (default: the chosen version), found by version: $PYTHON if it is
# that version, then pythonX.Y on PATH, pyenv's versions, the usual system places.
find_python() {
  local want="${1:-$WQ_PYTHON}" c
  for c in "${PYTHON:-}" "python$want" \
           "$(command -v pyenv >/dev/null 2>&1 && pyenv root)"/versions/"$want".*/bin/"python$want" \
           "$HOME"/.pyenv/versions/"$want".*/bin/"python$want" "/usr/local/bin/python$want" "/usr/bin/python$want"; do
    [ -n "$c" ] || continue
    if [ "$(python_version_of "$c")" = "$want" ]; then
      command -v "$c"; return 0
    fi
  done
  echo "error: CPython $want not found; put python$want on PATH or set PYTHON=/path/to/python$want" >&2
  return 1
}

# The venv of a version.
venv_of() { if [ "$1" = 3.10 ]; then echo "$ROOT/.venv"; else echo "$ROOT/.venv-$1"; fi; }

if [ -z "${WQ_PYTHON:-}" ]; then
  WQ_PYTHON=3.10
  if [ -n "${PYTHON:-}" ]; then
    WQ_PYTHON="$(python_version_of "$PYTHON")" || { echo "error: PYTHON=$PYTHON does not run" >&2; exit 1; }
  fi
fi
export WQ_PYTHON
VENV="${VENV:-$(venv_of "$WQ_PYTHON")}"
# The venv's tools (cmake and ninja among them) come before the machine's.
export PATH="$VENV/bin:$PATH"

# pip's own notes about index locations this machine's pip configuration names but lacks.
quiet_pip() { "$VENV/bin/python" -m pip "$@" 2> >(grep -v "^WARNING: Location '.*' is ignored" >&2); }

# Creates the venv if needed and installs what the given requirement files list.
ensure_venv() {
  if [ ! -x "$VENV/bin/python" ]; then
    local py; py="$(find_python "$WQ_PYTHON")"
    echo "==> creating $VENV with $py" >&2
    "$py" -m venv "$VENV"
    quiet_pip install -q --upgrade pip >&2
  fi
  if [ "$(python_version_of "$VENV/bin/python")" != "$WQ_PYTHON" ]; then
    echo "error: $VENV runs CPython $(python_version_of "$VENV/bin/python"), not $WQ_PYTHON" >&2
    return 1
  fi
  local req
  for req in "$@"; do
    quiet_pip install -q -r "$ROOT/$req" >&2
  done
}

# Builds and installs the extension, the stand-in host (with its accelerator) and the backtester
# (with its compiled replay) into the venv, then stamps the venv with the hash of the sources it
# was built from (see setup_is_current). All three compile against capi/; the host goes first,
# since the backtester's replay is built against the installed host's tick interface header.
install_project() {
  rm -f "$STAMP"
  # The hash of the sources as they are when the build starts: an edit made during the build
  # leaves the stamp stale, so the next call builds again.
  local stamp
  stamp="$(source_stamp)"
  echo "==> building the stand-in host, the backtester and wq_minute_ib" >&2
  WQ_WERROR=ON quiet_pip install -q --no-build-isolation "$ROOT/host" >&2
  WQ_WERROR=ON quiet_pip install -q --no-build-isolation --no-deps "$ROOT/backtest" >&2
  WQ_WERROR=ON quiet_pip install -q --no-build-isolation "$ROOT" >&2
  echo "$stamp" >"$STAMP"
}

STAMP="$VENV/.wq-sources.sha256"

# One hash of everything an install is made from: the interpreter, the requirement files, the
# build files and every source file of the module, the host and the backtester (build output,
# caches and compiled files left out). Content, not times: a checkout that only touches files
# still counts as up to date, and any edit does not.
source_stamp() {
  (
    cd "$ROOT"
    readlink -f "$VENV/bin/python"
    local part parts=()
    for part in VERSION requirements.txt pyproject.toml CMakeLists.txt wq_minute_ib.pyi scripts/_env.sh capi src host backtest; do
      [ -e "$part" ] && parts+=("$part")
    done
    find "${parts[@]}" \( -name build -o -name 'build-*' -o -name __pycache__ -o -name '*.egg-info' -o -name '.*' \) \
      -prune -o -type f ! -name '*.so' ! -name '*.pyc' -print0 | LC_ALL=C sort -z | xargs -0 sha256sum
  ) | sha256sum | cut -d' ' -f1
}

# True when the venv holds an install made from the sources as they are now.
setup_is_current() {
  [ -x "$VENV/bin/wq-backtest" ] && [ -f "$STAMP" ] && [ "$(cat "$STAMP")" = "$(source_stamp)" ]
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
