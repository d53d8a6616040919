"""What one callback of the strategy costs: compiled module, plain-Python twin, Cython-built twin.

Every implementation is measured on two hosts, each in its own processes:

* the null host (tests/support/fake_host, in its null mode): a package with
  the engine's name whose every operation does nothing, so what is left is
  the strategy's own work. This is the table the targets are judged on;
* the stand-in host (host/orvan_ctastrategy): its bar generator, window and
  numpy formulas run on every call, the same for all three implementations;
  an informative second table, closer to what a callback costs in use.

Two figures per callback:

* wall clock: ns per call, best of several rounds; the implementations take
  turns within each round so drifting machine load hits all of them alike;
* instructions: Ir per call counted by callgrind, in a child process per
  (host, implementation, callback) that makes the calls once with N calls and
  once with none, collecting only inside that region; the difference divided
  by N is the cost of one call. Instruction counts repeat from run to run to
  within a few instructions, so they are the figures to compare across
  machines and builds.

Then a soak: ten million callbacks over every path of the compiled module on
the stand-in host, error paths included (see callback_soak.py).

Run through bench/run.sh, or directly with the module and the stand-in host
on PYTHONPATH (Cython importable for the third column).
"""

import argparse
import gc
import hashlib
import importlib
import json
import os
import shlex
import subprocess
import sys
import sysconfig
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

from callback_cases import CALLS, ROWS

BENCH = Path(__file__).resolve().parent
ROOT = BENCH.parent
TWIN_DIR = ROOT / "tests" / "twin"
TWIN_SOURCE = TWIN_DIR / "wq_minute_ib_twin.py"
BUILD = BENCH / "build"
CYTHON_DIR = BUILD / "cython"
CALLGRIND_DIR = BUILD / "callgrind"
RESULTS = BENCH / "results"
CYTHON_NAME = "wq_minute_ib_cy"
# The tests' fake orvan_ctastrategy; ORVAN_FAKE_HOST=null makes it the null host.
FAKE_HOST_ROOT = ROOT / "tests" / "support" / "fake_host"

if str(TWIN_DIR) not in sys.path:
    sys.path.append(str(TWIN_DIR))

IMPLEMENTATIONS = ("module", "twin", "cython")
MODULE_NAMES = {"module": "wq_minute_ib", "twin": "wq_minute_ib_twin", "cython": CYTHON_NAME}
# The primary host first: its table is printed first and holds the targets.
HOSTS = ("null", "standin")
HOST_TITLES = {
    "null": "null host (every host operation does nothing): the strategy's own cost, targets judged here",
    "standin": "stand-in host (bar generator, window, numpy formulas): informative, not judged",
}
HOST_CASE_MODULES = {"null": "null_host_cases", "standin": "standin_host_cases"}
TARGET_RATIO = 0.7


# ---------------------------------------------------------------------------
# The Cython column: the twin's own source, compiled under another name.


def build_cython():
    """Compile tests/twin/wq_minute_ib_twin.py as wq_minute_ib_cy (rebuilt when the source changes)."""
    import Cython
    from Cython.Build import cythonize

    suffix = sysconfig.get_config_var("EXT_SUFFIX")
    target = CYTHON_DIR / (CYTHON_NAME + suffix)
    source = TWIN_SOURCE.read_bytes()
    cflags = sysconfig.get_config_var("CFLAGS")
    stamp = hashlib.sha256(source + Cython.__version__.encode() + cflags.encode()).hexdigest()
    stamp_file = CYTHON_DIR / "source.sha256"
    if target.exists() and stamp_file.exists() and stamp_file.read_text() == stamp:
        return target

    CYTHON_DIR.mkdir(parents=True, exist_ok=True)
    py = CYTHON_DIR / (CYTHON_NAME + ".py")
    py.write_bytes(source)
    cythonize([str(py)], language_level=3, quiet=True, force=True)
    c_file = py.with_suffix(".c")
    obj = py.with_suffix(".o")
    include = sysconfig.get_paths()["include"]
    cc = shlex.split(sysconfig.get_config_var("CC"))
    compile_cmd = cc + shlex.split(cflags) + shlex.split(sysconfig.get_config_var("CCSHARED"))
    compile_cmd += ["-I" + include, "-c", str(c_file), "-o", str(obj)]
    link_cmd = shlex.split(sysconfig.get_config_var("LDSHARED")) + [str(obj), "-o", str(target)]
    for cmd in (compile_cmd, link_cmd):
        # The generated C draws compiler warnings that are Cython's, not ours: show them only on failure.
        done = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        if done.returncode != 0:
            raise RuntimeError(f"building {CYTHON_NAME} failed:\n{shlex.join(cmd)}\n{done.stdout[-4000:]}")
    stamp_file.write_text(stamp)
    return target


def load(impl):
    if impl == "cython" and str(CYTHON_DIR) not in sys.path:
        sys.path.append(str(CYTHON_DIR))
    module = __import__(MODULE_NAMES[impl])
    if impl == "cython" and not module.__file__.endswith(sysconfig.get_config_var("EXT_SUFFIX")):
        raise RuntimeError(f"{CYTHON_NAME} was imported from {module.__file__}, not from the compiled build")
    return module


# ---------------------------------------------------------------------------
# Host processes. A process holds one orvan_ctastrategy, so each host is
# measured in children whose PYTHONPATH puts that host first; the child checks
# that every implementation derives from that host's CtaTemplate.


def load_in_host(host, impls):
    """The implementations and the host's case module, in a child process; refuses a wrong host."""
    mods = {impl: load(impl) for impl in impls}
    cases = importlib.import_module(HOST_CASE_MODULES[host])
    qmr = sys.modules["orvan_ctastrategy.qmr"]
    for impl, mod in mods.items():
        if mod.CtaTemplate is not qmr.CtaTemplate or not issubclass(mod.WQibMinute, qmr.CtaTemplate):
            raise RuntimeError(f"{impl} did not import the {host} host's CtaTemplate from {qmr.__file__}")
    return mods, cases


def imported_files(mods):
    files = {impl: mod.__file__ for impl, mod in mods.items()}
    files["orvan_ctastrategy"] = sys.modules["orvan_ctastrategy"].__file__
    files["orvan_ctastrategy.qmr"] = sys.modules["orvan_ctastrategy.qmr"].__file__
    return files


def host_env(host, mods):
    """The environment of a child measuring on `host`: that host first, then the files the parent measured."""
    import orvan_ctastrategy

    dirs = [str(FAKE_HOST_ROOT)] if host == "null" else [str(Path(orvan_ctastrategy.__file__).resolve().parent.parent)]
    dirs += [str(Path(m.__file__).resolve().parent) for m in mods.values()]
    path = []
    for d in dirs:
        if d not in path:
            path.append(d)
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(path)
    if host == "null":
        env["ORVAN_FAKE_HOST"] = "null"
    # Dict probe sequences, and so instruction counts, follow the hash seed; one BLAS thread keeps
    # numpy from starting a pool the count would include.
    env["PYTHONHASHSEED"] = "0"
    env["OPENBLAS_NUM_THREADS"] = "1"
    return env


# ---------------------------------------------------------------------------
# Wall clock, in one child per host.


def wall_clock(mods, cases, rounds, scale):
    best = {}
    for r in range(rounds):
        for case in cases:
            n = max(1, int(case.wall_calls * scale))
            impls = list(mods)
            impls = impls[r % len(impls) :] + impls[: r % len(impls)]
            for impl in impls:
                s, args = case.prepare(mods[impl], n)
                gc.collect()
                gc.disable()
                t0 = time.perf_counter_ns()
                case.loop(s, args)
                t1 = time.perf_counter_ns()
                gc.enable()
                per_call = (t1 - t0) / n
                key = f"{impl}/{case.key}"
                best[key] = min(best.get(key, per_call), per_call)
    return best


def run_wall_child(host, impls, rounds, scale):
    """Body of the wall-clock child: check every case, time them, print the result as JSON."""
    mods, cases = load_in_host(host, impls)
    for mod in mods.values():
        for case in cases.CASES:
            cases.check_case(case, mod)
    wall = wall_clock(mods, cases.CASES, rounds, scale)
    json.dump({"imports": imported_files(mods), "wall": wall}, sys.stdout)


def measure_wall(host, mods, rounds, scale):
    cmd = [sys.executable, str(Path(__file__).resolve()), "--wall-child", host, ",".join(mods), str(rounds), str(scale)]
    done = subprocess.run(cmd, env=host_env(host, mods), capture_output=True, text=True)
    if done.returncode != 0:
        raise RuntimeError(f"wall-clock child on the {host} host failed:\n{done.stderr[-4000:]}")
    return json.loads(done.stdout)


# ---------------------------------------------------------------------------
# Instructions, counted by callgrind.

# The measured region runs inside sys.call_tracing (a C function that calls
# its argument and is used by nothing else here): callgrind collects only
# while that function is on the stack and dumps a part each time it returns.
# Start-up, imports and set-up are never counted, so the count is the same
# from run to run to within a few instructions.
CALLGRIND_OPTIONS = [
    "--collect-atstart=no",
    "--toggle-collect=sys_call_tracing",
    "--dump-after=sys_call_tracing",
    "--dump-line=no",
]


def run_callgrind_child(host, impl, case_key, count):
    """Body of one callgrind child: the region once with no call, then with `count` calls."""
    mods, cases = load_in_host(host, [impl])
    case = next(c for c in cases.CASES if c.key == case_key)
    s, args = case.prepare(mods[impl], count)
    gc.collect()
    gc.disable()
    sys.call_tracing(case.loop, (s, args[:0]))
    sys.call_tracing(case.loop, (s, args))


def dump_total(path):
    for line in path.read_text().splitlines():
        if line.startswith(("summary:", "totals:")):
            return int(line.split()[1])
    raise RuntimeError(f"no instruction total in {path}")


def callgrind_ir_per_call(host, impl, case_key, count, env):
    out = CALLGRIND_DIR / f"{host}.{impl}.{case_key}.out"
    for old in CALLGRIND_DIR.glob(out.name + "*"):
        old.unlink()
    cmd = [
        "valgrind",
        "--tool=callgrind",
        *CALLGRIND_OPTIONS,
        f"--callgrind-out-file={out}",
        sys.executable,
        str(Path(__file__).resolve()),
        "--child",
        host,
        impl,
        case_key,
        str(count),
    ]
    done = subprocess.run(cmd, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    if done.returncode != 0:
        raise RuntimeError(f"callgrind child {host} {impl} {case_key} failed:\n{done.stderr[-4000:]}")
    # Dump 1: the region with no call (the loop's own entry and exit); dump 2: `count` calls.
    empty = dump_total(Path(f"{out}.1"))
    full = dump_total(Path(f"{out}.2"))
    return (full - empty) / count


def instructions(runs, mods, scale, jobs):
    """Ir per call for every (host, case) in `runs` and every implementation, children run in parallel."""
    CALLGRIND_DIR.mkdir(parents=True, exist_ok=True)
    envs = {host: host_env(host, mods) for host, _ in runs}
    with ThreadPoolExecutor(max_workers=jobs) as pool:
        futures = {
            (host, f"{impl}/{key}"): pool.submit(
                callgrind_ir_per_call, host, impl, key, max(1, int(calls * scale)), envs[host]
            )
            for host, (key, calls) in runs
            for impl in mods
        }
        result = {}
        for (host, key), future in futures.items():
            result.setdefault(host, {})[key] = future.result()
        return result


# ---------------------------------------------------------------------------
# Report.


def ratio(a, b):
    return a / b if b else float("nan")


def table(rows_spec, wall, ir, impls, judged):
    """Rows (callback, ns..., Ir..., target when judged); returns (head, rows, all targets met)."""
    have_cy = "cython" in impls
    head = ["callback", "ns module", "ns twin"] + (["ns cython"] if have_cy else []) + ["ns m/t"]
    head += ["ns m/c"] if have_cy else []
    if ir:
        head += ["Ir module", "Ir twin"] + (["Ir cython"] if have_cy else []) + ["Ir m/t"]
        head += (["Ir m/c"] if have_cy else []) + (["target"] if judged else [])
    rows = []
    all_met = True
    for key, name in rows_spec:
        w = {impl: wall[f"{impl}/{key}"] for impl in impls}
        row = [name] + [f"{w[i]:.0f}" for i in impls] + [f"{ratio(w['module'], w['twin']):.2f}"]
        if have_cy:
            row.append(f"{ratio(w['module'], w['cython']):.2f}")
        if ir:
            c = {impl: ir[f"{impl}/{key}"] for impl in impls}
            mt = ratio(c["module"], c["twin"])
            row += [f"{c[i]:.0f}" for i in impls] + [f"{mt:.2f}"]
            met = mt <= TARGET_RATIO
            if have_cy:
                mc = ratio(c["module"], c["cython"])
                row.append(f"{mc:.2f}")
                met = met and c["module"] < c["cython"]
            all_met = all_met and met
            if judged:
                row.append("met" if met else "MISSED")
        rows.append(row)
    return head, rows, all_met


def markdown(head, rows):
    lines = [
        "| " + " | ".join(head) + " |",
        "|" + "|".join("---" if i == 0 else "---:" for i in range(len(head))) + "|",
    ]
    lines += ["| " + " | ".join(row) + " |" for row in rows]
    return "\n".join(lines)


def plain(head, rows):
    widths = [max(len(str(x)) for x in col) for col in zip(head, *rows)]

    def fmt(r):
        return "  ".join(str(x).ljust(w) if i == 0 else str(x).rjust(w) for i, (x, w) in enumerate(zip(r, widths)))

    return "\n".join([fmt(head), fmt(["-" * w for w in widths])] + [fmt(r) for r in rows])


def describe_module(mod):
    info = {"file": mod.__file__}
    cache = ROOT / "build-dev" / "CMakeCache.txt"
    if Path(mod.__file__).resolve().parent == (ROOT / "build-dev").resolve() and cache.exists():
        for line in cache.read_text().splitlines():
            if line.startswith("CMAKE_BUILD_TYPE:"):
                info["build_type"] = line.split("=", 1)[1]
    return info


def report_soak(result):
    grown = result["rss_after_kib"] - result["rss_before_kib"]
    print(f"  {result['calls']:,} callbacks in {result['seconds']:.1f} s")
    print(f"  VmRSS before {result['rss_before_kib']} KiB, after {result['rss_after_kib']} KiB ({grown:+d} KiB)")
    blocks = result["allocated_blocks_after"] - result["allocated_blocks_before"]
    print(f"  allocated blocks {result['allocated_blocks_before']} -> {result['allocated_blocks_after']} ({blocks:+d})")
    changed = {
        n: (result["refcounts_before"][n], result["refcounts_after"][n])
        for n in result["refcounts_before"]
        if result["refcounts_before"][n] != result["refcounts_after"][n]
    }
    print("  refcounts of the objects passed in:")
    for name, before in result["refcounts_before"].items():
        print(f"    {name:24} {before} -> {result['refcounts_after'][name]}")
    # A leak of one small object per call would add ~10,000,000 blocks and hundreds of MiB.
    ok = not changed and grown < 4096 and blocks < 10_000
    print("  soak: " + ("no growth, no reference leaks" if ok else "FAILED"))
    return ok


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--child", nargs=4, metavar=("HOST", "IMPL", "CASE", "COUNT"), help=argparse.SUPPRESS)
    parser.add_argument("--wall-child", nargs=4, metavar=("HOST", "IMPLS", "ROUNDS", "SCALE"), help=argparse.SUPPRESS)
    parser.add_argument("--rounds", type=int, default=7, help="wall-clock rounds; the best one counts (default 7)")
    parser.add_argument("--scale", type=float, default=1.0, help="multiply every call count (default 1)")
    parser.add_argument("--soak-calls", type=int, default=10_000_000, help="callbacks in the soak (0: no soak)")
    parser.add_argument("--no-callgrind", action="store_true", help="wall clock only")
    parser.add_argument("--no-standin", action="store_true", help="leave out the informative stand-in host table")
    parser.add_argument("--no-cython", action="store_true", help="leave out the Cython-built twin")
    parser.add_argument(
        "--strict", action="store_true", help="exit with 2 when an instruction target on the null host is missed"
    )
    parser.add_argument("--jobs", type=int, default=os.cpu_count() or 1, help="callgrind children at once")
    args = parser.parse_args(argv)

    if args.child:
        host, impl, case_key, count = args.child
        run_callgrind_child(host, impl, case_key, int(count))
        return 0
    if args.wall_child:
        host, impls, rounds, scale = args.wall_child
        run_wall_child(host, impls.split(","), int(rounds), float(scale))
        return 0

    impls = [i for i in IMPLEMENTATIONS if not (args.no_cython and i == "cython")]
    hosts = [h for h in HOSTS if not (args.no_standin and h == "standin")]
    if "cython" in impls:
        build_cython()
    # The parent imports on the stand-in host: it locates the files the children import, and runs the soak.
    mods = {impl: load(impl) for impl in impls}
    rows_spec = [(row.key, row.name) for row in ROWS]

    walls, imports = {}, {}
    for host in hosts:
        print(f"wall clock on the {host} host: {args.rounds} rounds ...", flush=True)
        got = measure_wall(host, mods, args.rounds, args.scale)
        walls[host], imports[host] = got["wall"], got["imports"]
        for name, file in got["imports"].items():
            print(f"  {name:22} {file}")

    ir = {}
    if not args.no_callgrind:
        runs = [(host, (key, CALLS[host][key][1])) for host in hosts for key, _ in rows_spec]
        print(f"instructions: {len(runs) * len(impls)} callgrind children, {args.jobs} at a time ...", flush=True)
        ir = instructions(runs, mods, args.scale, args.jobs)

    report = {"python": sys.version, "module": describe_module(mods["module"]), "hosts": {}}
    md = []
    all_met = True
    for host in hosts:
        judged = host == "null"
        head, rows, met = table(rows_spec, walls[host], ir.get(host), impls, judged)
        if judged:
            all_met = met
        print(f"\n{HOST_TITLES[host]}\n")
        print(plain(head, rows))
        md += [f"### {HOST_TITLES[host]}", "", markdown(head, rows), ""]
        report["hosts"][host] = {
            "imports": imports[host],
            "wall_ns_per_call": walls[host],
            "instructions_per_call": ir.get(host, {}),
        }
        if judged and ir:
            print(
                f"\ntarget per callback on the null host: module instructions <= {TARGET_RATIO} x twin"
                + (" and < cython" if "cython" in impls else "")
            )
            print("all targets met" if met else "SOME TARGETS MISSED")
            report["targets_met"] = met
    judged_here = "null" in hosts and bool(ir)

    soak_ok = True
    if args.soak_calls:
        from callback_soak import soak

        print(f"\nsoak: {args.soak_calls:,} callbacks over every path of the compiled module ...", flush=True)
        result = soak(mods["module"], args.soak_calls)
        report["soak"] = result
        soak_ok = report_soak(result)

    RESULTS.mkdir(parents=True, exist_ok=True)
    (RESULTS / "latest.json").write_text(json.dumps(report, indent=2, ensure_ascii=False) + "\n")
    (RESULTS / "latest.md").write_text("\n".join(md))
    print(f"\nwritten: {RESULTS / 'latest.json'}, {RESULTS / 'latest.md'}")
    if not soak_ok:
        return 1
    return 2 if args.strict and judged_here and not all_met else 0


if __name__ == "__main__":
    sys.exit(main())
