"""Where the shipped artefacts are, and how a child process sees the machine as a user's shell would.

scripts/test.sh runs scripts/wheel.sh before the tests; these tests read its
output under dist/ (or $WQ_DIST) for the interpreter running them (the cpXY
wheel, dropin/cpXY/) and fail, never skip, when it is missing.
Children run with an environment stripped of this checkout's paths and of the
sanitizer preloads.
"""

import json
import os
import subprocess
import sys
import sysconfig
from pathlib import Path

from waiting import seconds

ROOT = Path(__file__).resolve().parents[2]
DIST = Path(os.environ.get("WQ_DIST", ROOT / "dist"))
# The artefacts of the running interpreter's version: its wheel tag and the module's file name.
CP = "cp%d%d" % sys.version_info[:2]
MODULE_FILE = "wq_minute_ib" + sysconfig.get_config_var("EXT_SUFFIX")
DRIVE = Path(__file__).parent / "drive_strategy.py"

STRIPPED = (
    "PYTHONPATH",
    "PYTHONHOME",
    "PYTHONSTARTUP",
    "LD_PRELOAD",
    "ASAN_OPTIONS",
    "UBSAN_OPTIONS",
    "PYTHONMALLOC",
    "VIRTUAL_ENV",
)


def user_env(**extra):
    env = {k: v for k, v in os.environ.items() if k not in STRIPPED}
    env.update(extra)
    return env


def built(pattern):
    found = sorted(DIST.glob(pattern))
    assert found, f"no {pattern} under {DIST}: run `bash scripts/wheel.sh` first (scripts/test.sh does)"
    return found[-1]


def run_json(python, args, cwd, env=None):
    """Runs python with args; returns the JSON document the child printed last."""
    done = subprocess.run(
        [str(python), *args], cwd=cwd, env=env or user_env(), capture_output=True, text=True, timeout=seconds(120)
    )
    assert done.returncode == 0, done.stdout + done.stderr
    return json.loads(done.stdout.splitlines()[-1])
