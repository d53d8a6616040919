"""A one-line progress bar on stderr, shown only once a run has taken a few seconds."""

import sys
import time


class ProgressBar:
    """Call it as progress(done, total); call finish() at the end.

    Nothing is written until ``delay`` seconds have passed, so short runs stay
    quiet; after that the line is redrawn at most every ``interval`` seconds.
    """

    def __init__(self, label="backtest", stream=None, delay=2.0, interval=0.25, width=30, clock=time.monotonic):
        self.label = label
        self.stream = stream if stream is not None else sys.stderr
        self.delay = delay
        self.interval = interval
        self.width = width
        self.clock = clock
        self.started = clock()
        self.drawn_at = None
        self.drawn_done = None
        self.last = (0, 0)

    @property
    def shown(self) -> bool:
        return self.drawn_at is not None

    def __call__(self, done, total):
        self.last = (done, total)
        now = self.clock()
        if now - self.started < self.delay:
            return
        if self.drawn_at is not None and now - self.drawn_at < self.interval and done < total:
            return
        self._draw(done, total, now)

    def _draw(self, done, total, now):
        fraction = done / total if total else 1.0
        filled = int(round(fraction * self.width))
        bar = "#" * filled + "-" * (self.width - filled)
        elapsed = now - self.started
        rate = done / elapsed if elapsed > 0 else 0.0
        self.stream.write(f"\r{self.label} [{bar}] {fraction * 100:5.1f}% {done:,}/{total:,} ticks, {rate:,.0f}/s")
        self.stream.flush()
        self.drawn_at = now
        self.drawn_done = done

    def finish(self):
        """Completes the line if the bar was shown."""
        if self.drawn_at is not None:
            done, total = self.last
            if self.drawn_done != total:
                self._draw(total, total, self.clock())
            self.stream.write("\n")
            self.stream.flush()
