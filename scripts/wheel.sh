#!/usr/bin/env bash
# Builds the CPython 3.10 wheel of wq_minute_ib (warnings as errors), has auditwheel check it and
# repair it to a manylinux tag, and writes, under dist/ (or $WQ_DIST):
#   wq_minute_ib-<version>-cp310-cp310-manylinux_*.whl   the wheel to install into a host's environment
#   dropin/wq_minute_ib.so (+ .pyi)                      the module under the file name a host that
#                                                        loads strategy files from a folder imports
#   wheelhouse/                                          the stand-in host's wheel (its accelerator
#                                                        built over capi/) and numpy, so the wheel can
#                                                        be installed without the index, and the
#                                                        backtester's wheel (its compiled replay)
source "$(dirname "${BASH_SOURCE[0]}")/_env.sh"
ensure_venv requirements-dev.txt

DIST="${WQ_DIST:-$ROOT/dist}"
PY="$VENV/bin/python"
rm -rf "$DIST/raw" "$DIST/dropin" "$DIST"/wq_minute_ib-*.whl
mkdir -p "$DIST/raw" "$DIST/dropin" "$DIST/wheelhouse"

echo "==> building the wheel" >&2
WQ_WERROR=ON quiet_pip wheel -q --no-build-isolation --no-deps "$ROOT" -w "$DIST/raw" >&2
RAW="$(ls "$DIST"/raw/wq_minute_ib-*.whl)"

echo "==> auditwheel: checking and repairing $(basename "$RAW")" >&2
"$VENV/bin/auditwheel" show "$RAW" >&2
"$VENV/bin/auditwheel" repair --wheel-dir "$DIST" "$RAW" >&2
WHEEL="$(ls "$DIST"/wq_minute_ib-*manylinux*.whl)"
rm -rf "$DIST/raw"

# The module as a host's strategies folder needs it: such a host imports each file by its name up
# to the first dot, so the file must be called wq_minute_ib.so (a suffix CPython also loads).
"$PY" - "$WHEEL" "$DIST/dropin" <<'PYEOF'
import sys, zipfile
from pathlib import Path

wheel, out = sys.argv[1], Path(sys.argv[2])
with zipfile.ZipFile(wheel) as zf:
    (module,) = [n for n in zf.namelist() if n.startswith("wq_minute_ib.cpython-310") and n.endswith(".so")]
    (out / "wq_minute_ib.so").write_bytes(zf.read(module))
    (out / "wq_minute_ib.pyi").write_bytes(zf.read("wq_minute_ib.pyi"))
PYEOF
chmod 755 "$DIST/dropin/wq_minute_ib.so"

echo "==> the stand-in host's wheel and numpy into $DIST/wheelhouse" >&2
rm -f "$DIST"/wheelhouse/orvan_ctastrategy_standin-*.whl "$DIST"/wheelhouse/wq_backtest-*.whl
quiet_pip wheel -q --no-build-isolation --no-deps "$ROOT/host" -w "$DIST/wheelhouse" >&2
quiet_pip wheel -q --no-build-isolation --no-deps "$ROOT/backtest" -w "$DIST/wheelhouse" >&2
quiet_pip download -q --only-binary=:all: --no-deps -d "$DIST/wheelhouse" "numpy>=1.24" >&2

echo "$WHEEL"
echo "$DIST/dropin/wq_minute_ib.so"
