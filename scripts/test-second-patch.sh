#!/usr/bin/env bash
# The cp311 wheel on a second patch release of CPython 3.11: the operating system's own
# /usr/bin/python3.11 (WQ_SECOND_PYTHON overrides it), when it is there and is another patch
# release than the one the wheel was built with (the 3.11 venv's). In a fresh venv of that
# interpreter (build/second-patch/venv) it installs the wheel, the stand-in host's wheel (its
# accelerator built over capi/ by scripts/wheel.sh) and numpy from dist/wheelhouse, and pytest
# from the package index; checks that importing the module keeps the private layouts (no
# RuntimeWarning: the import-time layout check found no difference); then runs the module's
# behaviour tests there. Needs dist/ from `scripts/wheel.sh 3.11` (scripts/test.sh builds it first).
#
#   scripts/test-second-patch.sh [pytest arguments...]
source "$(dirname "${BASH_SOURCE[0]}")/_env.sh"

SECOND="${WQ_SECOND_PYTHON:-/usr/bin/python3.11}"
BUILT_WITH="$(venv_of 3.11)/bin/python"
patch_of() { "$1" -c 'import platform; print(platform.python_version())'; }

if [ ! -x "$SECOND" ] || [ "$(python_version_of "$SECOND")" != 3.11 ]; then
  echo "==> second patch release: skipped, no CPython 3.11 at $SECOND"
  exit 0
fi
if [ ! -x "$BUILT_WITH" ]; then
  echo "error: no 3.11 venv at $(venv_of 3.11); run scripts/wheel.sh 3.11 first" >&2
  exit 1
fi
SECOND_VERSION="$(patch_of "$SECOND")"
BUILT_VERSION="$(patch_of "$BUILT_WITH")"
if [ "$SECOND_VERSION" = "$BUILT_VERSION" ]; then
  echo "==> second patch release: skipped, $SECOND is $SECOND_VERSION, the release the wheel was built with"
  exit 0
fi

DIST="${WQ_DIST:-$ROOT/dist}"
shopt -s nullglob
WHEELS=("$DIST"/wq_minute_ib-*-cp311-cp311-*manylinux*.whl)
if [ "${#WHEELS[@]}" -ne 1 ]; then
  echo "error: expected one cp311 wheel in $DIST, found ${#WHEELS[@]}; run scripts/wheel.sh 3.11 first" >&2
  exit 1
fi

echo "==> second patch release: the wheel built with CPython $BUILT_VERSION on CPython $SECOND_VERSION ($SECOND)" >&2
HERE="$ROOT/build/second-patch"
VENV="$HERE/venv"
rm -rf "$HERE"
mkdir -p "$HERE"
"$SECOND" -m venv "$VENV"
PY="$VENV/bin/python"
quiet_pip install -q --no-index --find-links "$DIST/wheelhouse" orvan_ctastrategy_standin numpy >&2
quiet_pip install -q --no-index --no-deps "${WHEELS[0]}" >&2
quiet_pip install -q "pytest>=7.4" "pytest-xdist>=3.5" "pytest-timeout>=2.2" >&2

# Imported outside the checkout, so that only the installed wheel can be found.
if ! (cd "$HERE" && "$PY" -W error::RuntimeWarning -c 'import wq_minute_ib' 2>"$HERE/import.err"); then
  echo "error: on CPython $SECOND_VERSION the module does not keep its private layouts: $(tail -n 1 "$HERE/import.err")" >&2
  status=1
else
  echo "==> CPython $SECOND_VERSION: the layout check found no difference (no RuntimeWarning)" >&2
  status=0
fi

echo "==> CPython $SECOND_VERSION: the module's behaviour tests" >&2
cd "$ROOT"
tests=0
"$PY" -m pytest -q -p no:cacheprovider -n "${WQ_TEST_WORKERS:-2}" tests/strategy \
  tests/surface/test_namespace_lookups.py tests/surface/test_method_objects.py \
  tests/surface/test_method_call_errors.py tests/surface/test_method_copies.py \
  tests/surface/test_class_declarations.py tests/surface/test_base_resolution.py \
  tests/surface/test_module_namespace.py tests/surface/test_layout_check.py "$@" || tests=$?
[ "$tests" -eq 0 ] || exit "$tests"
exit "$status"
