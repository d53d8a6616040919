"""Strategies for the sweep tests: the real strategy, made to fail on one setting or to take its time.

They subclass the compiled WQibMinute, so a trial runs the real strategy code
and the only difference is the one stated.
"""

import time

from wq_minute_ib import WQibMinute


class FailingOnWQ1Is4(WQibMinute):
    """Raises from on_bar once the window is ready when WQ1 is 4; otherwise the real strategy."""

    def on_bar(self, bar):
        if self.WQ1 == 4 and self.trading:
            raise ZeroDivisionError("WQ1=4 divides by zero on purpose")
        super().on_bar(bar)


class SlowWQ(WQibMinute):
    """The real strategy, pausing a little on every bar so that a sweep lasts long enough to interrupt."""

    pause = 0.002

    def on_bar(self, bar):
        time.sleep(self.pause)
        super().on_bar(bar)


class DyingOnWQ1Is4(WQibMinute):
    """Takes its worker process down (os._exit, as a crashing extension would) when WQ1 is 4."""

    def on_bar(self, bar):
        if self.WQ1 == 4 and self.trading:
            import os

            os._exit(7)
        super().on_bar(bar)


class KilledOnWQ1Is4(WQibMinute):
    """Takes its worker process down with SIGKILL, as the kernel's out-of-memory killer would, when WQ1 is 4."""

    def on_bar(self, bar):
        if self.WQ1 == 4 and self.trading:
            import os
            import signal

            os.kill(os.getpid(), signal.SIGKILL)
        super().on_bar(bar)


class CrashingOnWQ1Is4(WQibMinute):
    """Takes its worker process down with a segmentation fault, as a faulty extension would, when WQ1 is 4."""

    def on_bar(self, bar):
        if self.WQ1 == 4 and self.trading:
            import ctypes
            import faulthandler
            import signal

            faulthandler.disable()  # the fault is the point: no report of it on the test's terminal
            # Nor a sanitizer's: AddressSanitizer's own handler would report the fault and exit with
            # status 1; with the default disposition the kernel ends the process by SIGSEGV, as it
            # does in a release build.
            signal.signal(signal.SIGSEGV, signal.SIG_DFL)
            ctypes.string_at(0)
        super().on_bar(bar)


class LeavingAThread(WQibMinute):
    """The real strategy, leaving behind a thread (not a daemon) that waits for ever, as a strategy's
    helper thread nobody stops would; each process it runs in notes its pid in the file WQ_TEST_PIDS names."""

    def on_init(self):
        import os
        import threading

        with open(os.environ["WQ_TEST_PIDS"], "a", encoding="utf-8") as f:
            f.write(f"{os.getpid()}\n")
        threading.Thread(target=threading.Event().wait, name="left-behind").start()
        super().on_init()


class AlwaysFailing(WQibMinute):
    """Raises from on_bar on every setting once the strategy trades: every trial of a sweep fails."""

    def on_bar(self, bar):
        if self.trading:
            raise RuntimeError(f"no setting works (WQ1={self.WQ1})")
        super().on_bar(bar)


class LeaningWQ(WQibMinute):
    """The real strategy with one more parameter, a float it does not trade on: for float ranges."""

    parameters = [*WQibMinute.parameters, "lean"]
    lean: float = 0.5


class CountedWQ(WQibMinute):
    """The real strategy, noting each run it starts (its vol) in the file WQ_TEST_RUNS names."""

    def on_init(self):
        import os

        with open(os.environ["WQ_TEST_RUNS"], "a", encoding="utf-8") as f:  # one short append: whole lines
            f.write(f"{self.vol}\n")
        super().on_init()


class GatedWQ(WQibMinute):
    """The real strategy; where WQ_TEST_GATE names a file, each run first says so (GATE.waiting) and
    waits in on_init until that file exists, so that a test can act while a sweep is under way."""

    def on_init(self):
        import os

        gate = os.environ.get("WQ_TEST_GATE")
        if gate:
            with open(gate + ".waiting", "a", encoding="utf-8"):
                pass
            while not os.path.exists(gate):
                time.sleep(0.01)
        super().on_init()
