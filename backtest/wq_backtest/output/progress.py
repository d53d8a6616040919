"""A one-line progress bar on stderr, shown only once a run has taken a few seconds."""

import sys
import time
from collections.abc import Callable
from typing import Any, TextIO


class ProgressBar:
    """Call it as progress(done, total); call finish() at the end, or stop() when the run ends before it.

    Nothing is written until ``delay`` seconds have passed, so short runs stay
    quiet; after that the line is redrawn at most every ``interval`` seconds.
    """

    def __init__(
        self,
        label: str = "backtest",
        stream: TextIO | None = None,
        delay: float = 2.0,
        interval: float = 0.25,
        width: int = 30,
        clock: Callable[[], float] = time.monotonic,
    ) -> None:
        self.label = label
        self.stream = stream if stream is not None else sys.stderr
        self.delay = delay
        self.interval = interval
        self.width = width
        self.clock = clock
        self.started = clock()
        self.drawn_at: float | None = None
        self.drawn_done: int | None = None
        self.last = (0, 0)
        self.stopped = False

    @property
    def shown(self) -> bool:
        return self.drawn_at is not None

    def __call__(self, done: int, total: int) -> None:
        self.last = (done, total)
        now = self.clock()
        if now - self.started < self.delay:
            return
        if self.drawn_at is not None and now - self.drawn_at < self.interval and done < total:
            return
        self._draw(done, total, now)

    def _draw(self, done: int, total: int, now: float) -> None:
        fraction = done / total if total else 1.0
        filled = int(round(fraction * self.width))
        bar = "#" * filled + "-" * (self.width - filled)
        elapsed = now - self.started
        rate = done / elapsed if elapsed > 0 else 0.0
        end = ", stopped" if self.stopped else ""
        self._shown(done, now)
        self.stream.write(f"\r{self.label} [{bar}] {fraction * 100:5.1f}% {done:,}/{total:,} ticks, {rate:,.0f}/s{end}")
        self.stream.flush()

    def _shown(self, done: int, now: float) -> None:
        """Marks the bar drawn before its text is written: a Ctrl-C that arrives during the write
        (the moment a user sees the bar) still finds a bar to end where it got to."""
        self.drawn_at = now
        self.drawn_done = done

    def finish(self) -> None:
        """Completes the line if the bar was shown."""
        if self.drawn_at is not None:
            done, total = self.last
            if self.drawn_done != total:
                self._draw(total, total, self.clock())
            self.stream.write("\n")
            self.stream.flush()

    def stop(self, done: int | None = None) -> None:
        """Ends the line of a run that stopped before its end (Ctrl-C, a failure) where it got to, never
        full: ``done`` is how far it got when the caller knows better than the last call (default)."""
        if self.drawn_at is not None:
            finished, total = self.last
            self.last = (finished if done is None else done, total)
            self.stopped = True
            self._draw(*self.last, self.clock())
            self.stream.write("\n")
            self.stream.flush()


def _duration(seconds: float) -> str:
    seconds = int(round(seconds))
    hours, rest = divmod(seconds, 3600)
    minutes, seconds = divmod(rest, 60)
    return f"{hours}:{minutes:02d}:{seconds:02d}" if hours else f"{minutes}:{seconds:02d}"


class SweepProgress(ProgressBar):
    """The sweep's bar: trials done of total, the best target value so far and the time left.

    ``already`` trials were done before this run started (a resumed sweep);
    the time left is estimated from the trials this run has finished.
    """

    def __init__(
        self, target: str, already: int = 0, stream: TextIO | None = None, delay: float = 1.0, **kwargs: Any
    ) -> None:
        super().__init__(label="sweep", stream=stream, delay=delay, **kwargs)
        self.target = target
        self.already = already
        self.best: float | None = None

    def _draw(self, done: int, total: int, now: float) -> None:
        fraction = done / total if total else 1.0
        filled = int(round(fraction * self.width))
        bar = "#" * filled + "-" * (self.width - filled)
        elapsed = now - self.started
        fresh = done - self.already
        if self.stopped:
            left = f"stopped with {done:,} finished"
        elif done >= total:
            left = "done"
        elif fresh > 0:
            left = f"{_duration(elapsed / fresh * (total - done))} left"
        else:
            left = "time left unknown"
        best = "n/a" if self.best is None else f"{self.best:.4g}"
        self._shown(done, now)
        self.stream.write(f"\r{self.label} [{bar}] {done:,}/{total:,} trials, best {self.target} {best}, {left}   ")
        self.stream.flush()
