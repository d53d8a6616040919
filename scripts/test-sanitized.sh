#!/usr/bin/env bash
# Builds wq_minute_ib, the stand-in host's accelerator (orvan_ctastrategy.qmr._speedups) and the
# backtester's compiled replay (wq_backtest.run._replay) with AddressSanitizer and
# UndefinedBehaviorSanitizer and runs the whole test suite against those builds;
# fails on any test failure and on any sanitizer report, in this process or in any child interpreter
# a test starts. Arguments go to pytest.
source "$(dirname "${BASH_SOURCE[0]}")/_env.sh"
ensure_venv requirements-dev.txt
ensure_chromium

BUILD="$ROOT/build/asan-$WQ_PYTHON"
REPORTS="$BUILD/reports"
PY="$VENV/bin/python"
# The file name ending of this version's extension modules (.cpython-3XY-x86_64-linux-gnu.so).
SUFFIX="$("$PY" -c 'import sysconfig; print(sysconfig.get_config_var("EXT_SUFFIX"))')"

echo "==> building the sanitized module in $BUILD" >&2
cmake -S "$ROOT" -B "$BUILD" -DWQ_SANITIZE=ON -DWQ_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPython_EXECUTABLE="$PY" >&2
cmake --build "$BUILD" -j "$(nproc)" >&2
SO="$(ls "$BUILD"/wq_minute_ib${SUFFIX})"

# The host package with the sanitized accelerator in it, staged beside the build: a copy of the
# Python package, so that `from . import _speedups` finds this build and nothing else.
HOST_BUILD="$BUILD-host"
HOST_STAGE="$HOST_BUILD/stage"
echo "==> building the sanitized host accelerator in $HOST_BUILD" >&2
cmake -S "$ROOT/host" -B "$HOST_BUILD" -DWQ_SANITIZE=ON -DWQ_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPython_EXECUTABLE="$PY" >&2
cmake --build "$HOST_BUILD" -j "$(nproc)" >&2
rm -rf "$HOST_STAGE"
mkdir -p "$HOST_STAGE"
cp -r "$ROOT/host/orvan_ctastrategy" "$HOST_STAGE/"
find "$HOST_STAGE" -name __pycache__ -prune -exec rm -rf {} +
rm -f "$HOST_STAGE"/orvan_ctastrategy/qmr/_speedups*.so
cp "$HOST_BUILD"/_speedups${SUFFIX} "$HOST_STAGE/orvan_ctastrategy/qmr/"
HOST_SO="$(ls "$HOST_STAGE"/orvan_ctastrategy/qmr/_speedups${SUFFIX})"

# The backtester likewise, staged with its sanitized replay. Its build reads the host's C header
# through the installed host package (orvan_ctastrategy.qmr.get_include()).
BT_BUILD="$BUILD-backtest"
BT_STAGE="$BT_BUILD/stage"
echo "==> building the sanitized backtester replay in $BT_BUILD" >&2
cmake -S "$ROOT/backtest" -B "$BT_BUILD" -DWQ_SANITIZE=ON -DWQ_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPython_EXECUTABLE="$PY" >&2
cmake --build "$BT_BUILD" -j "$(nproc)" >&2
rm -rf "$BT_STAGE"
mkdir -p "$BT_STAGE"
cp -r "$ROOT/backtest/wq_backtest" "$BT_STAGE/"
find "$BT_STAGE" -name __pycache__ -prune -exec rm -rf {} +
rm -f "$BT_STAGE"/wq_backtest/run/_replay*.so
cp "$BT_BUILD"/_replay${SUFFIX} "$BT_STAGE/wq_backtest/run/"
BT_SO="$(ls "$BT_STAGE"/wq_backtest/run/_replay${SUFFIX})"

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

# A small pytest plugin that fails the session unless the tests imported the sanitized builds.
cat > "$BUILD/wq_sanitized_build_check.py" <<EOF
import os
import sys

import pytest

EXPECTED = {"wq_minute_ib": "$SO", "orvan_ctastrategy.qmr._speedups": "$HOST_SO", "wq_backtest.run._replay": "$BT_SO"}


@pytest.hookimpl(trylast=True)
def pytest_sessionfinish(session, exitstatus):
    # Run in every process that runs tests (each pytest-xdist worker too); a process that never
    # imported one of them has nothing to say about it. What is wrong is also written into the
    # reports folder, which fails the run whichever process found it.
    if session.config.pluginmanager.hasplugin("dsession"):
        return  # the xdist controller, which runs no test itself
    for name, expected in EXPECTED.items():
        if name not in sys.modules:
            continue
        loaded = getattr(sys.modules[name], "__file__", None)
        if loaded != expected:
            message = f"error: the tests used {loaded!r} for {name}, not the sanitized build {expected!r}"
            sys.stderr.write(f"\n{message}\n")
            with open(f"$REPORTS/wrong-build.{os.getpid()}", "a") as report:
                report.write(message + "\n")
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
  # quarantine_size_mb=64 (the runtime's default is 256): the suite starts many sanitized
  # interpreters at once (xdist workers, sweeps' workers, child runs), and at 256 MB of freed blocks
  # held back apiece they filled a 24 GB machine; 64 MB still holds a freed object back for far
  # longer than any use after free in the module would take to happen.
  env LD_PRELOAD="$ASAN_LIB $UBSAN_LIB" \
      ASAN_OPTIONS="detect_leaks=0:allocator_may_return_null=1:halt_on_error=1:detect_stack_use_after_return=1:quarantine_size_mb=64:log_path=$REPORTS/asan" \
      UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:log_path=$REPORTS/ubsan" \
      PYTHONMALLOC=malloc \
      PYTHONPATH="$BUILD:$HOST_STAGE:$BT_STAGE${PYTHONPATH:+:$PYTHONPATH}" \
      "$@"
}

LOADED="$(sanitized env -u WQ_RUN_PURE_PYTHON "$PY" -c 'import wq_minute_ib; print(wq_minute_ib.__file__)')"
if [ "$LOADED" != "$SO" ]; then
  echo "error: python imports wq_minute_ib from $LOADED, not from the sanitized build $SO" >&2
  exit 1
fi
HOST_LOADED="$(sanitized env -u WQ_RUN_PURE_PYTHON "$PY" -c 'from orvan_ctastrategy.qmr import _accelerator as a; print(a.speedups and a.speedups.__file__)')"
if [ "$HOST_LOADED" != "$HOST_SO" ]; then
  echo "error: the host uses the accelerator $HOST_LOADED, not the sanitized build $HOST_SO" >&2
  exit 1
fi
BT_LOADED="$(sanitized env -u WQ_RUN_PURE_PYTHON "$PY" -c 'from wq_backtest.run import tick_loop as t; print(t.COMPILED and t._replay.__file__)')"
if [ "$BT_LOADED" != "$BT_SO" ]; then
  echo "error: the backtester uses the replay $BT_LOADED, not the sanitized build $BT_SO" >&2
  exit 1
fi
echo "==> testing $LOADED, $HOST_LOADED and $BT_LOADED under ASan+UBSan" >&2

cd "$ROOT"
status=0
# On pytest-xdist workers (WQ_TEST_WORKERS, default 4): the sanitized interpreters are several
# times slower than the release ones.
sanitized env -u WQ_RUN_PURE_PYTHON "$PY" -m pytest -p wq_sanitized_build_check -n "${WQ_TEST_WORKERS:-4}" \
  --dist loadgroup "$@" || status=$?

if compgen -G "$REPORTS/*" >/dev/null; then
  echo "error: sanitizer reports:" >&2
  for report in "$REPORTS"/*; do
    echo "---- $report" >&2
    cat "$report" >&2
  done
  exit 1
fi
exit "$status"
