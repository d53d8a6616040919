#!/usr/bin/env bash
# Builds wq_minute_ib with AddressSanitizer and UndefinedBehaviorSanitizer and runs the whole test
# suite against that build; fails on any test failure and on any sanitizer report, in this process
# or in any child interpreter a test starts. Arguments go to pytest.
source "$(dirname "${BASH_SOURCE[0]}")/_env.sh"
ensure_venv requirements-dev.txt
ensure_chromium

BUILD="$ROOT/build/asan"
REPORTS="$BUILD/reports"
PY="$VENV/bin/python"

echo "==> building the sanitized module in $BUILD" >&2
cmake -S "$ROOT" -B "$BUILD" -DWQ_SANITIZE=ON -DWQ_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPython_EXECUTABLE="$PY" >&2
cmake --build "$BUILD" -j "$(nproc)" >&2
SO="$(ls "$BUILD"/wq_minute_ib.cpython-310-*.so)"

# The interpreter itself is not instrumented, so the ASan runtime has to be loaded before anything
# else; the module pulls in the UBSan runtime itself, which is preloaded too so both come first.
ASAN_LIB="$(gcc -print-file-name=libasan.so)"
UBSAN_LIB="$(gcc -print-file-name=libubsan.so)"
if [ ! -e "$ASAN_LIB" ] || [ ! -e "$UBSAN_LIB" ]; then
  echo "==> installing the compiler's sanitizer runtimes" >&2
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -qq >&2
  $SUDO apt-get install -y -qq gcc g++ >&2
  ASAN_LIB="$(gcc -print-file-name=libasan.so)"
  UBSAN_LIB="$(gcc -print-file-name=libubsan.so)"
fi
for lib in "$ASAN_LIB" "$UBSAN_LIB"; do
  [ -e "$lib" ] || { echo "error: sanitizer runtime $lib not found (install gcc's libasan/libubsan)" >&2; exit 1; }
done

# A small pytest plugin that fails the session unless the tests imported the sanitized build.
cat > "$BUILD/wq_sanitized_build_check.py" <<EOF
import sys

import pytest

EXPECTED = "$SO"


@pytest.hookimpl(trylast=True)
def pytest_sessionfinish(session, exitstatus):
    mod = sys.modules.get("wq_minute_ib")
    loaded = getattr(mod, "__file__", None)
    if loaded != EXPECTED:
        sys.stderr.write(f"\nerror: the tests used {loaded!r}, not the sanitized build {EXPECTED!r}\n")
        session.exitstatus = pytest.ExitCode.TESTS_FAILED
EOF

rm -rf "$REPORTS"
mkdir -p "$REPORTS"
sanitized() {
  # detect_leaks=0: CPython frees neither its interned objects, static types nor its allocator's
  # arenas at exit, so LeakSanitizer would report thousands of blocks in every interpreter that are
  # not ours; the module's own reference leaks are what the memory tests count.
  # allocator_may_return_null=1: an impossible allocation must come back as MemoryError, as it does
  # without the sanitizer, instead of aborting.
  # PYTHONMALLOC=malloc: every object is its own malloc block that ASan watches; with the small-object
  # allocator a use after free of an over-released object would land in a live pool unseen.
  env LD_PRELOAD="$ASAN_LIB $UBSAN_LIB" \
      ASAN_OPTIONS="detect_leaks=0:allocator_may_return_null=1:halt_on_error=1:detect_stack_use_after_return=1:log_path=$REPORTS/asan" \
      UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:log_path=$REPORTS/ubsan" \
      PYTHONMALLOC=malloc \
      PYTHONPATH="$BUILD:$ROOT/host:$ROOT/backtest${PYTHONPATH:+:$PYTHONPATH}" \
      "$@"
}

LOADED="$(sanitized "$PY" -c 'import wq_minute_ib; print(wq_minute_ib.__file__)')"
if [ "$LOADED" != "$SO" ]; then
  echo "error: python imports wq_minute_ib from $LOADED, not from the sanitized build $SO" >&2
  exit 1
fi
echo "==> testing $LOADED under ASan+UBSan" >&2

cd "$ROOT"
status=0
sanitized "$PY" -m pytest -p wq_sanitized_build_check "$@" || status=$?

if compgen -G "$REPORTS/*" >/dev/null; then
  echo "error: sanitizer reports:" >&2
  for report in "$REPORTS"/*; do
    echo "---- $report" >&2
    cat "$report" >&2
  done
  exit 1
fi
exit "$status"
