"""Helpers shared by the benchmark scripts: finding tarnwick's classes, tables."""

from __future__ import annotations

import math
import statistics
import time


def tarnwick_module():
    try:
        import tarnwick
    except ImportError as exc:
        return None, f"tarnwick is not importable ({exc})"
    return tarnwick, ""


def tarnwick_class(name: str):
    """(class, "") or (None, reason) when the module or the class is missing."""
    mod, why = tarnwick_module()
    if mod is None:
        return None, why
    cls = getattr(mod, name, None)
    if cls is None:
        return None, f"tarnwick has no class {name} yet"
    return cls, ""


def dense_gib(n_terms: int, n_docs: int) -> float:
    """Size of a dense term x document table of doubles."""
    return n_terms * n_docs * 8 / 2**30


def chunked(seq, size):
    for i in range(0, len(seq), size):
        yield seq[i:i + size]


def latency_ms(fn, items, warmup: int = 1) -> dict:
    """Median and 90th percentile wall time of ``fn(item)``, in milliseconds."""
    for item in items[:warmup]:
        fn(item)
    times = []
    for item in items:
        t0 = time.perf_counter()
        fn(item)
        times.append((time.perf_counter() - t0) * 1e3)
    times.sort()
    return {
        "lat_ms": statistics.median(times),
        "lat_p90_ms": times[min(len(times) - 1, int(0.9 * len(times)))],
        "lat_n": len(times),
    }


# --------------------------------------------------------------------------
# Formatting
# --------------------------------------------------------------------------

def fnum(x, digits: int = 3) -> str:
    if x is None:
        return "-"
    if isinstance(x, float) and (math.isnan(x) or math.isinf(x)):
        return "-"
    if isinstance(x, int):
        return f"{x:,}"
    ax = abs(x)
    if ax >= 1000:
        return f"{x:,.0f}"
    if ax >= 100:
        return f"{x:.1f}"
    if ax >= 1:
        return f"{x:.{digits - 1}f}" if ax < 10 else f"{x:.{max(digits - 2, 0)}f}"
    if ax == 0:
        return "0"
    return f"{x:.{digits}g}"


def ratio(a, b):
    """a / b, or None when either figure is missing or b is 0."""
    if a is None or b is None:
        return None
    try:
        a, b = float(a), float(b)
    except (TypeError, ValueError):
        return None
    if math.isnan(a) or math.isnan(b) or b == 0:
        return None
    return a / b


def fratio(r) -> str:
    if r is None:
        return "-"
    if r >= 100:
        return f"{r:,.0f}x"
    if r >= 10:
        return f"{r:.1f}x"
    if r >= 0.1:
        return f"{r:.2f}x"
    return f"{r:.2g}x"


def table(headers: list[str], rows: list[list], align: str | None = None) -> str:
    cells = [[str(h) for h in headers]] + [[str(c) for c in r] for r in rows]
    widths = [max(len(r[i]) for r in cells) for i in range(len(headers))]
    align = align or ("l" + "r" * (len(headers) - 1))
    out = []
    for n, r in enumerate(cells):
        parts = [c.ljust(w) if a == "l" else c.rjust(w) for c, w, a in zip(r, widths, align)]
        out.append("  ".join(parts).rstrip())
        if n == 0:
            out.append("  ".join("-" * w for w in widths))
    return "\n".join(out)


def verdict(ok) -> str:
    return "n/a" if ok is None else ("MET" if ok else "NOT MET")


def best_seconds(fn, repeat: int) -> float:
    """The shortest of ``repeat`` wall-clock timings of ``fn()``."""
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - start)
    return best


def alternating_best(calls, repeat):
    """Best time of each call, the calls run in turn `repeat` times: a burst of load from other
    jobs then slows one run of each rather than every run of one."""
    best = [float("inf")] * len(calls)
    for _ in range(repeat):
        for i, call in enumerate(calls):
            start = time.perf_counter()
            call()
            best[i] = min(best[i], time.perf_counter() - start)
    return best
