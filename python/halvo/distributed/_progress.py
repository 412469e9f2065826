"""A progress line on stderr, redrawn in place, for long runs on a terminal;
and the number formats the halvo program uses in its messages."""

import math
import sys
import time
from typing import Optional, TextIO


def si(value: float) -> str:
    """3 significant digits with a k, M, G... prefix, as `halvo` prints rates."""
    prefixes = ["", " k", " M", " G", " T", " P", " E"]
    p = 0
    while abs(value) >= 999.5 and p + 1 < len(prefixes):
        value /= 1000
        p += 1
    decimals = 0 if abs(value) >= 99.95 else 1 if abs(value) >= 9.995 else 2
    return f"{value:.{decimals}f}{prefixes[p]}"


def duration(seconds: float) -> str:
    units = ((3600 * 24 * 365.25, "years"), (3600 * 24, "days"), (3600, "h"), (60, "min"))
    for length, name in units:
        if seconds >= length:
            return f"{seconds / length:.3g} {name}"
    return f"{seconds:.2g} s"


class Progress:
    """Shows `text()` on stderr at most a few times a second while enabled;
    enabled, by default, when stderr is a terminal."""

    INTERVAL = 0.25

    def __init__(self, enabled: Optional[bool] = None, stream: Optional[TextIO] = None) -> None:
        self.stream = stream if stream is not None else sys.stderr
        if enabled is None:
            enabled = self.stream.isatty()
        self.enabled = enabled
        self.started = time.monotonic()
        self.shown = 0.0
        self.width = 0

    def seconds(self) -> float:
        return time.monotonic() - self.started

    def show(self, text: str, force: bool = False) -> None:
        if not self.enabled:
            return
        now = time.monotonic()
        if not force and now - self.shown < self.INTERVAL:
            return
        self.shown = now
        self.stream.write("\r" + text.ljust(self.width))
        self.stream.flush()
        self.width = len(text)

    def finish(self) -> None:
        """Clears the line, so that what follows starts on a clean one."""
        if self.enabled and self.width:
            self.stream.write("\r" + " " * self.width + "\r")
            self.stream.flush()
            self.width = 0


def rate_text(done: int, seconds: float) -> str:
    return si(done / seconds if seconds > 0 else 0) + " digests/s"


def expected_left(tried: int, zero_bits: int, rate: float) -> str:
    """The time from `tried` tries to the 2^zero_bits expected for a hit, at
    `rate` tries a second, in the words `halvo search`'s progress line ends
    with: nothing while the rate is unknown, and a plain "past" once the
    tries are there."""
    if not rate > 0:
        return ""
    tries = f"2^{zero_bits} expected"
    left = math.ldexp(1.0, zero_bits) - tried
    if left <= 0:
        return f", past the {tries}"
    seconds = left / rate
    if seconds < 1:
        return f", {tries}, under a second left"
    return f", {tries}, about {duration(seconds)} left"
