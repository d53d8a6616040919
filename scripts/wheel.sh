#!/usr/bin/env bash
# Builds the wq_minute_ib wheel for each CPython version in WQ_PYTHONS (default: 3.10 3.11 3.12
# 3.13; an argument list such as `wheel.sh 3.12` also works), warnings as errors, has auditwheel
# check it and repair it to a manylinux tag, and writes, under dist/ (or $WQ_DIST), per version
# (cpXY = cp310, cp311, ...):
#   wq_minute_ib-<version>-cpXY-cpXY-manylinux_*.whl   the wheel to install into a host's environment
#   dropin/cpXY/wq_minute_ib.so (+ .pyi)               the module under the file name a host that
#                                                      loads strategy files from a folder imports
#   wheelhouse/                                        the stand-in host's wheel (its accelerator
#                                                      built over capi/) and numpy, so the wheel can
#                                                      be installed without the index, and the
#                                                      backtester's wheel (its compiled replay)
# Each version builds in its own venv (see _env.sh); the other versions' files are left alone.
source "$(dirname "${BASH_SOURCE[0]}")/_env.sh"

DIST="${WQ_DIST:-$ROOT/dist}"

# Called without WQ_WHEEL_ONE: once per version, each run in a process of its own version.
if [ -z "${WQ_WHEEL_ONE:-}" ]; then
  read -r -a VERSIONS <<<"${*:-${WQ_PYTHONS:-$WQ_ALL_PYTHONS}}"
  for version in "${VERSIONS[@]}"; do
    WQ_WHEEL_ONE=1 WQ_PYTHON="$version" VENV="$(venv_of "$version")" bash "${BASH_SOURCE[0]}"
  done
  exit 0
fi

CP="cp${WQ_PYTHON/./}"
ensure_venv requirements-dev.txt
PY="$VENV/bin/python"
RAW="$DIST/raw-$CP"
rm -rf "$RAW" "$DIST/dropin/$CP" "$DIST"/wq_minute_ib-*-"$CP"-"$CP"-*.whl
mkdir -p "$RAW" "$DIST/dropin/$CP" "$DIST/wheelhouse"

echo "==> $CP: building the wheel" >&2
WQ_WERROR=ON quiet_pip wheel -q --no-build-isolation --no-deps "$ROOT" -w "$RAW" >&2
WHEEL_RAW="$(ls "$RAW"/wq_minute_ib-*.whl)"

echo "==> $CP: auditwheel: checking and repairing $(basename "$WHEEL_RAW")" >&2
"$VENV/bin/auditwheel" show "$WHEEL_RAW" >&2
# Always the manylinux2014 tag (glibc 2.17), the one traders' hosts are promised: a wheel that
# needs more fails here, and one that would pass an older policy still gets this tag.
"$VENV/bin/auditwheel" repair --plat manylinux_2_17_x86_64 --wheel-dir "$DIST" "$WHEEL_RAW" >&2
WHEEL="$(ls "$DIST"/wq_minute_ib-*-"$CP"-"$CP"-*manylinux*.whl)"
rm -rf "$RAW"

# The module as a host's strategies folder needs it: such a host imports each file by its name up
# to the first dot, so the file must be called wq_minute_ib.so (a suffix CPython also loads).
"$PY" - "$WHEEL" "$DIST/dropin/$CP" <<'PYEOF'
import sys, sysconfig, zipfile
from pathlib import Path

wheel, out = sys.argv[1], Path(sys.argv[2])
module = "wq_minute_ib" + sysconfig.get_config_var("EXT_SUFFIX")
with zipfile.ZipFile(wheel) as zf:
    (out / "wq_minute_ib.so").write_bytes(zf.read(module))
    (out / "wq_minute_ib.pyi").write_bytes(zf.read("wq_minute_ib.pyi"))
PYEOF
chmod 755 "$DIST/dropin/$CP/wq_minute_ib.so"

echo "==> $CP: the stand-in host's and the backtester's wheels and numpy into $DIST/wheelhouse" >&2
rm -f "$DIST"/wheelhouse/orvan_ctastrategy_standin-*-"$CP"-*.whl "$DIST"/wheelhouse/wq_backtest-*-"$CP"-*.whl
WQ_WERROR=ON quiet_pip wheel -q --no-build-isolation --no-deps "$ROOT/host" -w "$DIST/wheelhouse" >&2
WQ_WERROR=ON quiet_pip wheel -q --no-build-isolation --no-deps "$ROOT/backtest" -w "$DIST/wheelhouse" >&2
quiet_pip download -q --only-binary=:all: --no-deps -d "$DIST/wheelhouse" "numpy>=1.24" >&2

echo "$WHEEL"
echo "$DIST/dropin/$CP/wq_minute_ib.so"
