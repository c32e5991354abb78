"""Time and peak-memory measurement of one step, each run in a fresh process.

Peak resident memory is read from ``/proc/self/status``: before the step the
peak (VmHWM) is reset to the current resident size by writing ``5`` to
``/proc/self/clear_refs``, so ``VmHWM`` after the step minus ``VmRSS`` before
it is the extra memory the step needed at its worst moment, beyond everything
the process already held (interpreter, libraries, the input corpus).  Each
measured job runs in its own interpreter so one library's heap (and what its
allocator keeps after freeing) never inflates another's figure.

A job is a function ``module:function`` in this directory, called with
keyword arguments in a child process; it returns a JSON-serialisable dict.
Inside the job, ``Step`` measures one step:

    with Step() as s:
        model.set_model(corpus)
    s.seconds, s.peak_mib, s.retained_mib
"""

from __future__ import annotations

import gc
import json
import os
import subprocess
import sys
import tempfile
import time
import traceback

HERE = os.path.dirname(os.path.abspath(__file__))
_RESULT_TAG = "@@BENCH-RESULT@@ "


def _status_kib(field: str) -> int:
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError(f"{field} not found in /proc/self/status")


def rss_mib() -> float:
    return _status_kib("VmRSS") / 1024.0


def hwm_mib() -> float:
    return _status_kib("VmHWM") / 1024.0


def reset_peak() -> bool:
    """Reset VmHWM to the current RSS; False if the kernel does not allow it."""
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        return True
    except OSError:
        return False


def _malloc_trim():
    try:
        import ctypes
        return ctypes.CDLL("libc.so.6").malloc_trim
    except (OSError, AttributeError):
        return None


_TRIM = _malloc_trim()


class Step:
    """Context manager: wall time, peak and retained RSS growth of its body.

    The collector is run (and free heap returned with ``malloc_trim``) before
    the step, so garbage of earlier steps neither counts against it nor hides
    its growth; the collector stays enabled during the step, as in normal use.
    """

    def __enter__(self) -> "Step":
        gc.collect()
        if _TRIM is not None:
            # Hand free heap back first: memory freed while the inputs were
            # built would otherwise be reused by the step without showing up.
            _TRIM(0)
        self.rss_before = rss_mib()
        self.peak_reset = reset_peak()
        self._t0 = time.perf_counter()
        return self

    def __exit__(self, *exc) -> None:
        self.seconds = time.perf_counter() - self._t0
        self.peak_mib = hwm_mib() - self.rss_before
        self.retained_mib = rss_mib() - self.rss_before
        if not self.peak_reset:
            # Without the reset VmHWM may come from before the step.
            self.peak_mib = float("nan")

    def as_dict(self, prefix: str = "") -> dict:
        return {
            prefix + "s": self.seconds,
            prefix + "peak_mib": self.peak_mib,
            prefix + "retained_mib": self.retained_mib,
        }


def settle() -> None:
    """Call once the inputs of a job are built: later collections skip them.

    Keeps the cyclic collector from rescanning a corpus of millions of lists
    during every measured step, for every library alike.
    """
    gc.collect()
    gc.freeze()


def best_of(fn, repeat: int) -> float:
    """Smallest wall time of ``repeat`` calls of ``fn``."""
    best = float("inf")
    for _ in range(max(1, repeat)):
        t0 = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t0)
    return best


# --------------------------------------------------------------------------
# Running a job in a child process
# --------------------------------------------------------------------------

class JobFailed(RuntimeError):
    pass


def _child_rss_gib(pid: int) -> float:
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) / 2**20
    except OSError:
        pass
    return 0.0


def run_job(target: str, timeout: float | None = None, max_rss_gib: float | None = None,
            **kwargs) -> dict:
    """Run ``target`` ("module:function" in this directory) in a fresh interpreter.

    Returns the job's dict.  A job that fails (raises, times out, or grows past
    ``max_rss_gib`` resident, when given) yields ``{"error": ...}`` instead,
    so one failing library does not stop a benchmark run, and a library that
    would exhaust the machine's memory is stopped before it does.
    """
    payload = json.dumps({"target": target, "kwargs": kwargs})
    cmd = [sys.executable, os.path.join(HERE, "memory.py"), "--child"]
    env = dict(os.environ)
    env.setdefault("PYTHONHASHSEED", "0")
    # The child starts in this directory: a relative PYTHONPATH would silently miss the build it
    # names and import whatever tarnwick is installed instead.
    if env.get("PYTHONPATH"):
        env["PYTHONPATH"] = os.pathsep.join(os.path.abspath(p) if p else p
                                            for p in env["PYTHONPATH"].split(os.pathsep))
    with tempfile.TemporaryFile("w+") as out, tempfile.TemporaryFile("w+") as err:
        proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=out, stderr=err,
                                text=True, env=env, cwd=HERE)
        proc.stdin.write(payload)
        proc.stdin.close()
        t0 = time.monotonic()
        killed = ""
        peak = 0.0
        while proc.poll() is None:
            time.sleep(0.1)
            rss = _child_rss_gib(proc.pid)
            peak = max(peak, rss)
            if max_rss_gib is not None and rss > max_rss_gib:
                killed = f"stopped at {rss:.1f} GiB resident (limit --max-rss-gib {max_rss_gib:g})"
            elif timeout is not None and time.monotonic() - t0 > timeout:
                killed = f"timed out after {timeout:.0f} s"
            if killed:
                proc.kill()
                proc.wait()
                return {"error": killed}
        out.seek(0)
        err.seek(0)
        stdout, stderr = out.read(), err.read()
    for line in stdout.splitlines():
        if line.startswith(_RESULT_TAG):
            result = json.loads(line[len(_RESULT_TAG):])
            result.setdefault("job_peak_gib", peak)
            return result
    tail = (stderr or stdout).strip().splitlines()[-3:]
    why = f"exit status {proc.returncode}"
    if proc.returncode < 0:
        why = f"killed by signal {-proc.returncode}" + (" (out of memory?)" if proc.returncode == -9 else "")
    return {"error": why + (": " + " | ".join(tail) if tail else "")}


def _child() -> None:
    job = json.loads(sys.stdin.read())
    sys.path.insert(0, HERE)
    module_name, func_name = job["target"].split(":")
    try:
        module = __import__(module_name)
        result = getattr(module, func_name)(**job["kwargs"])
    except Exception as exc:  # reported to the parent, which keeps going
        traceback.print_exc()
        result = {"error": f"{type(exc).__name__}: {exc}"}
    sys.stdout.write(_RESULT_TAG + json.dumps(result) + "\n")
    sys.stdout.flush()
    # Skip tearing down huge object graphs; the figures are already out.
    os._exit(0)


if __name__ == "__main__":
    if sys.argv[1:] == ["--child"]:
        _child()
    else:
        print(__doc__)
