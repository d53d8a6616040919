"""Instructions per callback in a long loop: the compiled module against its plain-Python twin.

Each row of the callback benchmark (bench/callback_cases.py) on the null host, made --calls
times in a row (20,000 by default) in one callgrind child per (implementation, row), counted as
bench/callbacks.py counts them (only the loop, minus the same loop with no call). Prints Ir per
call of the module and of the twin, their ratio, and whether it is at most --target (0.65).
Run it with the venv whose wq_minute_ib is to be measured, from the repository root:

    .venv/bin/python bench/loop_ratio.py [--calls 20000] [--target 0.65] [--strict]

--strict exits with 2 when a row misses the target.
"""

import argparse
import os
import sys
from concurrent.futures import ThreadPoolExecutor

import callbacks
from callback_cases import ROWS

IMPLS = ("module", "twin")


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--calls", type=int, default=20_000, help="calls per row in the loop (default 20000)")
    parser.add_argument("--target", type=float, default=0.65, help="largest module/twin ratio that passes")
    parser.add_argument("--strict", action="store_true", help="exit with 2 when a row misses the target")
    parser.add_argument("--jobs", type=int, default=min(10, os.cpu_count() or 1), help="callgrind children at once")
    args = parser.parse_args(argv)

    # Its own output folder per interpreter, so that it can run beside bench/callbacks.py.
    callbacks.CALLGRIND_DIR = callbacks.BUILD / f"callgrind-loop-{sys.version_info[0]}.{sys.version_info[1]}"
    mods = {impl: callbacks.load(impl) for impl in IMPLS}
    env = callbacks.host_env("null", mods)
    callbacks.CALLGRIND_DIR.mkdir(parents=True, exist_ok=True)
    print(f"python {sys.version.split()[0]}, module {mods['module'].__file__}")
    with ThreadPoolExecutor(max_workers=args.jobs) as pool:
        futures = {
            (row.key, impl): pool.submit(callbacks.callgrind_ir_per_call, "null", impl, row.key, args.calls, env)
            for row in ROWS
            for impl in IMPLS
        }
        ir = {key: f.result() for key, f in futures.items()}

    missed = []
    print(f"\n| callback ({args.calls:,} calls) | Ir module | Ir twin | m/t | at most {args.target} |")
    print("|---|---:|---:|---:|---|")
    for row in ROWS:
        m, t = ir[(row.key, "module")], ir[(row.key, "twin")]
        r = callbacks.ratio(m, t)
        met = r <= args.target
        if not met:
            missed.append(row.name)
        print(f"| {row.name} | {m:.0f} | {t:.0f} | {r:.3f} | {'met' if met else 'MISSED'} |")
    if missed and args.strict:
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main())
