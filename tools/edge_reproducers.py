"""Reruns the reproducers of issue 20 (trustworthy at the edges) against the installed build.

Each reproducer runs in a fresh interpreter. A case passes when its process ends normally (no
signal, no abort), prints what it was expected to print (a refusal with the documented error, or
a result) and, where the point is an allocation bound, its peak resident growth stays within twice
that of the same operation on the valid data it was made from (or within the stated bound).

  python tools/edge_reproducers.py              # every case
  python tools/edge_reproducers.py 3 7          # the cases of items 3 and 7

Under the sanitizer build (PYTHONPATH and LD_PRELOAD as in .ci/run) the memory figures mean
nothing; the cases that only check survival still do.
"""

from __future__ import annotations

import json
import os
import struct
import subprocess
import sys
import tempfile
import textwrap
import time

TESTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests")
sys.path.insert(0, TESTS)

import tarnwick  # noqa: E402

from test_index_file import (  # noqa: E402
    PARAMS, VOCAB, corpus, fields, in_own_mode, poke,
)

# Every child starts with this: the tests' helpers importable, its own resident peak readable.
PRELUDE = textwrap.dedent("""
    import json, os, resource, sys, threading, time
    sys.path.insert(0, %r)
    import numpy as np
    import tarnwick

    def status_kib(field):
        for line in open("/proc/self/status"):
            if line.startswith(field + ":"):
                return int(line.split()[1])

    def start_measure():
        # Resets the resident peak to the resident size ("5" to clear_refs), so that an earlier
        # peak (the imports') hides nothing measured from here; returns that size.
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        return status_kib("VmRSS")

    def peak_growth_kib(base):
        return status_kib("VmHWM") - base

    def limit_address_space(gib):
        limit = int(gib * (1 << 30))
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))

    def outcome(call):
        # What a call gave: its error's type and first line, or "ok".
        try:
            call()
            return "ok"
        except Exception as e:
            return "%%s: %%s" %% (type(e).__name__, str(e).splitlines()[0][:160] if str(e) else "")

    def report(**values):
        print("RESULT " + json.dumps(values), flush=True)
""") % TESTS


def run_child(body, args=(), timeout=600):
    start = time.perf_counter()
    run = subprocess.run([sys.executable, "-c", PRELUDE + textwrap.dedent(body), *map(str, args)],
                         capture_output=True, text=True, timeout=timeout)
    values = {}
    for line in run.stdout.splitlines():
        if line.startswith("RESULT "):
            values.update(json.loads(line[len("RESULT "):]))
    return {"returncode": run.returncode, "stdout": run.stdout, "stderr": run.stderr[-1500:],
            "seconds": time.perf_counter() - start, **values}


CASES = []


def case(item, name):
    def register(function):
        CASES.append((item, name, function))
        return function
    return register


# ---- 1. interpreter exit with a daemon thread inside a call ------------------------------------

EXIT_DURING_CALL = """
    corpus = [["t%d" % ((i * 7 + j) % 3000) for j in range(30)] for i in range(20000)]
    queries = [["t%d" % (i % 3000), "t%d" % ((i * 13) % 3000)] for i in range(20000)]
    m = tarnwick.BM25().fit(corpus)
    started = threading.Event()
    def run():
        started.set()
        while True:
            m.search(queries, 5, threads=int(sys.argv[1]))
    t = threading.Thread(target=run, daemon=True)
    t.start()
    started.wait()
    time.sleep(0.5)
    if sys.argv[2] == "join":
        # Ctrl-C from outside while the main thread waits in join().
        import subprocess
        subprocess.Popen(["sh", "-c", "sleep 0.3; kill -INT %d" % os.getpid()])
        t.join()
    print("exiting", flush=True)
"""


for threads in (1, 2):
    @case(1, "daemon thread in search(threads=%d) at exit" % threads)
    def _(threads=threads):
        run = run_child(EXIT_DURING_CALL, [threads, "exit"], timeout=120)
        return run["returncode"] == 0 and run["stdout"] == "exiting\n", "exit status %d" % run["returncode"], run

    @case(1, "Ctrl-C in Thread.join(), search(threads=%d) on the thread" % threads)
    def _(threads=threads):
        run = run_child(EXIT_DURING_CALL, [threads, "join"], timeout=120)
        # An uncaught KeyboardInterrupt ends the interpreter by SIGINT, as Ctrl-C would have.
        interrupted = run["returncode"] == -2 and "KeyboardInterrupt" in run["stderr"]
        return interrupted and "terminate called" not in run["stderr"] and "FATAL" not in run["stderr"], "exit status %d, %s" % (
            run["returncode"], run["stderr"].strip().splitlines()[-1] if run["stderr"].strip() else ""), run


# ---- 2. a mapped file written over in place ----------------------------------------------------

REWRITTEN = """
    import random
    path, other = sys.argv[1], sys.argv[2]
    m = tarnwick.BM25()
    m.load_index(path, mmap=True)
    terms = ["a", "b", "ab", "x y"]
    queried = [[t] for t in terms[:2]]
    before = (m.get_scores(queried), m._search_pruned(queried, 3)[1].tolist())
    # Another model's bytes written over the mapped file, its size kept (no truncation).
    size = os.path.getsize(path)
    if other.startswith("seed="):
        rng = random.Random(int(other[5:]))
        data = bytearray(open(path, "rb").read())
        for _ in range(64):
            at = rng.randrange(size)
            data[at : at + 8] = rng.randbytes(8)
        data = bytes(data[:size])
    else:
        data = open(other, "rb").read()
        data = (data * (size // len(data) + 1))[:size]
    with open(path, "r+b") as f:
        f.write(data)
    # The lists' own checked bytes stay; their scores may change with the term tables and lengths.
    same_as_checked = (m.get_scores(queried), m._search_pruned(queried, 3)[1].tolist()) == before
    rest = [outcome(lambda: m.get_scores([[t]])) for t in terms[2:]]
    rest.append(outcome(lambda: m._search_pruned([[t] for t in terms], 3)))
    rest.append(outcome(lambda: m.freq))
    rest.append(outcome(lambda: m.tf))
    rest.append(outcome(lambda: m.set_tf(1.0, 0.5)))
    report(same_as_checked=same_as_checked, rest=rest)
"""


def written_over(replacement):
    with tempfile.TemporaryDirectory() as folder:
        live, other = os.path.join(folder, "live.twk"), os.path.join(folder, "other.twk")
        tarnwick.BM25().fit(corpus(6, 300) + [["a"] * 300], counts=True).save_index(live)
        tarnwick.BM25().fit([["b", "zz"] * (d % 9) for d in range(400)], counts=True).save_index(other)
        run = run_child(REWRITTEN, [live, other if replacement == "other" else replacement])
    ok = run["returncode"] == 0 and "rest" in run
    # A term's new bytes may not be UTF-8: a property keyed by str cannot show it (as for any
    # model with such a term).
    ok = ok and all(r == "ok" or r.startswith(("ValueError: index file", "UnicodeDecodeError"))
                    for r in run.get("rest", []))
    return ok, "exit %d, queried lists score as before: %s; later uses: %s" % (
        run["returncode"], run.get("same_as_checked"), sorted(set(run.get("rest", [])))), run


@case(2, "mapped file written over in place with another model's bytes")
def _():
    return written_over("other")


for seed in range(1, 6):
    @case(2, "mapped file with 64 random 8-byte runs written over it in place, seed %d" % seed)
    def _(seed=seed):
        return written_over("seed=%d" % seed)


# ---- 3. declared sizes against the file's document lengths -------------------------------------

READ_EVERYTHING = """
    from test_index_file import PARAMS
    path, mmap = sys.argv[1], sys.argv[2] == "mapped"
    m = getattr(tarnwick, sys.argv[3])()
    base = start_measure()
    steps = [outcome(lambda: m.load_index(path, mmap=mmap))]
    if steps[0] == "ok":
        for name in sys.argv[4].split(","):
            if name == "score":
                steps.append(outcome(lambda: m.score([["a"], ["b"]])))
            elif name == "set_tf":
                steps.append(outcome(lambda: m.set_tf(*PARAMS[sys.argv[3]][1])))
            else:
                steps.append(outcome(lambda: getattr(m, name)))
    report(steps=steps, growth_kib=peak_growth_kib(base))
"""


def hostile_against_valid(cls, valid, hostile, mapped, reads, refusal):
    with tempfile.TemporaryDirectory() as folder:
        paths = []
        for label, data in (("valid", valid), ("hostile", hostile)):
            paths.append(os.path.join(folder, label + ".twk"))
            with open(paths[-1], "wb") as f:
                f.write(data)
        good = run_child(READ_EVERYTHING, [paths[0], "mapped" if mapped else "full", cls, reads])
        bad = run_child(READ_EVERYTHING, [paths[1], "mapped" if mapped else "full", cls, reads])
    refused = [s for s in bad.get("steps", []) if s != "ok"]
    ok = (good["returncode"] == 0 and bad["returncode"] == 0 and all(s == "ok" for s in good["steps"])
          and refused and all(refusal in s for s in refused))
    # Below 1 MiB the figure is the allocator's noise: the bound is 2x the valid run or 1 MiB.
    bound = max(2 * good.get("growth_kib", 0), 1024)
    ok = ok and bad.get("growth_kib", 1 << 40) <= bound
    detail = "peak growth %d KiB against %d KiB valid; %s" % (
        bad.get("growth_kib", -1), good.get("growth_kib", -1), refused[0] if refused else bad["stderr"][-300:])
    return ok, detail, bad


# Large enough that reading every table of the valid file costs tens of megabytes.
DOCS = 60000


def counted_file(own_mode=False, name="BM25"):
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "m.twk")
        model = getattr(tarnwick, name)()
        if name == "BM25F":
            model.fit(fields(1, DOCS), counts=True, **PARAMS[name][0])
        else:
            model.fit(corpus(6, DOCS) + [["a"] * 300], counts=True, **PARAMS[name][0])
        (in_own_mode(model) if own_mode else model).save_index(path)
        with open(path, "rb") as f:
            return f.read()


for mapped in (False, True):
    @case(3, "freq declares 3e7 documents (%s load, then freq, tf, score)" % ("mapped" if mapped else "full"))
    def _(mapped=mapped):
        data = counted_file()
        return hostile_against_valid("BM25", data, poke(data, "freq", 0, "<Q", 3 * 10**7), mapped,
                                     "freq,tf,score", "ValueError: index file")

    @case(3, "doc_n of 3e9 in the file (%s load)" % ("mapped" if mapped else "full"))
    def _(mapped=mapped):
        data = counted_file()
        return hostile_against_valid("BM25", data, poke(data, "doc_n", 0, "<Q", 3 * 10**9), mapped,
                                     "freq,tf", "ValueError: index file")

for length in (10**8, 18 * 10**7):
    @case(3, "own-mode tf vector of %.1e documents (mapped, then tf, score, set_tf)" % length)
    def _(length=length):
        data = counted_file(own_mode=True)
        return hostile_against_valid("BM25", data, poke(data, "tf", 3, "<Q", length, at=8), True,
                                     "tf,score,set_tf,freq", "ValueError: index file section 'tf'")


@case(3, "BM25F own-mode tf slot of 1e8 documents (mapped, then tf, set_tf, score)")
def _():
    data = counted_file(own_mode=True, name="BM25F")
    return hostile_against_valid("BM25F", data, poke(data, "tf", 3, "<Q", 10**8, at=8), True,
                                 "tf,set_tf,score,tf", "ValueError: index file section 'tf'")


for mapped in (False, True):
    @case(3, "BM25F field_freq declares 3e7 documents (%s load, then field_freq, score)" % ("mapped" if mapped else "full"))
    def _(mapped=mapped):
        data = counted_file(name="BM25F")
        return hostile_against_valid("BM25F", data, poke(data, "field_freq", 1, "<Q", 3 * 10**7), mapped,
                                     "field_freq,tf,score", "ValueError: index file")


def wide_shared_file():
    """A presence BM25 file (shared weight vectors) with 66,010 document weights and, after the
    change, 10 document lengths: its vectors pass the 65,536 the lengths allow."""
    from test_index_file import overwrite, reseal, sections_offset
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "m.twk")
        tarnwick.BM25().fit([["a", "b"][: 1 + d % 2] for d in range(10)] + [[]] * 66000).save_index(path)
        with open(path, "rb") as f:
            valid = f.read()
    narrow = reseal(overwrite(valid, sections_offset(valid, "dl") + 16, struct.pack("<Q", 40)))
    return valid, poke(poke(narrow, "doc_n", 0, "<Q", 10), "freq", 0, "<Q", 10)


for mapped in (False, True):
    @case(3, "shared tf vectors of 66,010 documents, 10 lengths (%s load, then tf)" % ("mapped" if mapped else "full"))
    def _(mapped=mapped):
        valid, hostile = wide_shared_file()
        return hostile_against_valid("BM25", valid, hostile, mapped, "tf,score", "ValueError: index file section 'tf': term")


# ---- 4. sharding statistics ---------------------------------------------------------------------

STATISTICS = """
    stats = {"doc_n": 2, "total_length": 3, "terms": ["a", "a"], "df": [2, 1]}
    steps = [
        outcome(lambda: tarnwick.Base.merge_statistics([stats])),
        outcome(lambda: tarnwick.BM25().fit_shard([["a"], ["a", "b"]], dict(stats, terms=["a", "b", "a"], df=[2, 1, 1]))),
        outcome(lambda: tarnwick.BM25().fit_shard([["a"]], {"doc_n": 2**64 - 1, "total_length": 1, "terms": ["a"], "df": [1]})),
        outcome(lambda: tarnwick.Base.merge_statistics([{"doc_n": 2, "total_length": 2, "terms": ["a"],
                                                          "df": np.array([1.7])}])),
    ]
    # The statistics of a real split still make the one-index scores.
    parts = [[["a", "b"], ["a"]], [["b", "c"]]]
    whole = tarnwick.Base.merge_statistics([tarnwick.BM25().shard_statistics(p) for p in parts])
    shard = tarnwick.BM25().fit_shard(parts[1], whole)
    single = tarnwick.BM25().fit(parts[0] + parts[1])
    report(steps=steps, idf_nonnegative=min(shard.idf.values()) >= 0,
           same=np.asarray(shard.get_scores([["b", "c"]])).tobytes() == np.asarray(single.get_scores([["b", "c"]]))[:, 2:].tobytes())
"""


@case(4, "term listed twice, doc_n 2^64-1, float df")
def _():
    run = run_child(STATISTICS)
    steps = run.get("steps", [])
    ok = (run["returncode"] == 0 and len(steps) == 4 and all(s != "ok" for s in steps)
          and run.get("idf_nonnegative") and run.get("same"))
    return ok, "; ".join(steps), run


# ---- 5. long documents first --------------------------------------------------------------------

LONG_FIRST = """
    limit_address_space(float(sys.argv[2]))
    long_docs = [["t%d" % (j % 500) for j in range(20000)] for _ in range(64)]
    short_docs = [["u"]] * 1000000
    corpus = long_docs + short_docs if sys.argv[1] == "long first" else short_docs + long_docs
    base = start_measure()
    steps = [outcome(lambda: tarnwick.BM25().fit(corpus).search([["u"], ["t3"]], 2))]
    report(steps=steps, growth_kib=peak_growth_kib(base))
"""


@case(5, "64 documents of 20,000 tokens, then 10^6 of one (fit and search, 3 GiB limit)")
def _():
    bad = run_child(LONG_FIRST, ["long first", 3])
    good = run_child(LONG_FIRST, ["short first", 3])
    ok = bad["returncode"] == 0 and bad.get("steps") == ["ok"] and good.get("steps") == ["ok"]
    ok = ok and bad["growth_kib"] <= 2 * good["growth_kib"]
    return ok, "peak growth %d KiB long first, %d KiB short first; %s" % (
        bad.get("growth_kib", -1), good.get("growth_kib", -1), bad.get("steps", bad["stderr"][-200:])), bad


# ---- 6. scratch per token of a long document ----------------------------------------------------

ONE_LONG_DOCUMENT = """
    tokens = int(sys.argv[1])
    if len(sys.argv) > 2:
        limit_address_space(float(sys.argv[2]))
    words = ["w%d" % j for j in range(400)]
    tarnwick.BM25().fit([words])          # what fit loads once, before the measure
    doc = words * (tokens // len(words))
    base = start_measure()
    steps = [outcome(lambda: tarnwick.BM25().fit([doc]))]
    report(steps=steps, per_token=peak_growth_kib(base) * 1024 / len(doc))
"""


@case(6, "one document of 2e7 tokens: fit's growth per token")
def _():
    run = run_child(ONE_LONG_DOCUMENT, [2 * 10**7])
    ok = run["returncode"] == 0 and run.get("steps") == ["ok"] and run["per_token"] < 32
    return ok, "%.1f bytes a token (the issue: 52)" % run.get("per_token", -1), run


@case(6, "one document of 1e8 tokens under a 7 GiB address-space limit")
def _():
    run = run_child(ONE_LONG_DOCUMENT, [10**8, 7])
    ok = run["returncode"] == 0 and run.get("steps") == ["ok"]
    return ok, "%s, %.1f bytes a token" % (run.get("steps", run["stderr"][-200:]), run.get("per_token", -1)), run


# ---- 7. the first pruned query of a mapped index ------------------------------------------------

FIRST_PRUNED_QUERY = """
    path, search = sys.argv[1], sys.argv[2]
    def resident():
        return int(open("/proc/self/statm").read().split()[1]) * resource.getpagesize()
    m = tarnwick.BM25()
    m.load_index(path, mmap=True)
    before = resident()
    getattr(m, search)([["t7", "t900"]], 10)
    report(growth=resident() - before)
"""


@case(7, "first pruned query on a mapped index: resident growth beyond an exhaustive one's")
def _():
    # The pruned query's bounds keep room for every term (none filled but the query's): the
    # growth past the exhaustive query's follows the vocabulary, never the postings.
    extra = {}
    for docs_n, vocab in ((100000, 40000), (400000, 40000)):
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "big.twk")
            docs = [["t%d" % ((d * 31 + j * 17) % vocab) for j in range(40)] for d in range(docs_n)]
            tarnwick.BM25().fit(docs, counts=True).save_index(path)
            del docs
            size = os.path.getsize(path)
            runs = [run_child(FIRST_PRUNED_QUERY, [path, search]) for search in ("_search_pruned", "_search_exhaustive")]
        extra[docs_n] = (runs[0]["growth"] - runs[1]["growth"], size, vocab)
    ok = all(grown <= 64 * vocab for grown, _, vocab in extra.values())
    return ok, "; ".join("%d docs (file %.1f MiB): %.2f MiB more than exhaustive, %.0f bytes a term" % (
        d, size / 2**20, grown / 2**20, grown / vocab) for d, (grown, size, vocab) in extra.items()), runs[0]


DAMAGED_LIST = """
    m = tarnwick.BM25()
    m.load_index(sys.argv[1], mmap=True)
    outcomes = [outcome(lambda: m._search_pruned([[t]], 1)) for t in %r]
    report(outcomes=outcomes)
""" % VOCAB


@case(7, "one damaged posting list: which pruned single-term queries fail")
def _():
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "bad.twk")
        with open(path, "wb") as f:
            f.write(poke(counted_file(), "freq", 3, "<B", 40))
        run = run_child(DAMAGED_LIST, [path])
    refused = [o for o in run.get("outcomes", []) if o != "ok"]
    ok = run["returncode"] == 0 and len(refused) == 1 and "'freq'" in refused[0]
    return ok, "%d of %d refused: %s" % (len(refused), len(VOCAB), refused), run


# ---- 8. a boolean mask as a subset --------------------------------------------------------------

MASKS = """
    m = tarnwick.BM25().fit([["cat"], ["dog"], ["cat", "dog"]])
    steps = [outcome(lambda: m.search([["cat"]], subset=mask)) for mask in
             ([True, False, True], np.array([True, False, True]), [np.bool_(True), np.bool_(False), np.bool_(True)])]
    steps.append(outcome(lambda: m.search([["cat"]], subset=np.flatnonzero([True, False, True]))))
    report(steps=steps)
"""


@case(8, "subset=[True, False, True] as a list, a NumPy array, NumPy bools")
def _():
    run = run_child(MASKS)
    steps = run.get("steps", [])
    ok = run["returncode"] == 0 and len(steps) == 4 and all("mask of bools" in s for s in steps[:3]) and steps[3] == "ok"
    return ok, "; ".join(sorted(set(steps))), run


# ---- 9. huge ints -------------------------------------------------------------------------------

HUGE_INTS = """
    import pickle
    if sys.argv[1] == "no limit":
        sys.set_int_max_str_digits(0)
    m = tarnwick.BM25().fit([["a"], ["b"]])
    path = sys.argv[2]
    m.save_model(path)
    content = pickle.load(open(path, "rb"))
    timings = {}
    steps = []
    for where, bits in (("doc_n", 800_000), ("doc_n", 8_000_000), ("freq count", 8_000_000)):
        changed = dict(content)
        if where == "doc_n":
            changed["doc_n"] = 1 << bits
        else:
            changed["freq"] = [{"a": 1 << bits}, {"b": 1}]
        with open(path + ".huge", "wb") as f:
            pickle.dump(changed, f, protocol=4)      # LONG4: binary, quick to read
        start = time.perf_counter()
        steps.append(outcome(lambda: tarnwick.BM25().load_model(path + ".huge")))
        timings["%s of %d bits" % (where, bits)] = round(time.perf_counter() - start, 3)
    start = time.perf_counter()
    steps.append(outcome(lambda: m.search([["a"]], 1, threads=10**5000)))
    timings["threads=10**5000"] = round(time.perf_counter() - start, 3)
    report(steps=steps, timings=timings)
"""


for limit in ("default limit", "no limit"):
    @case(9, "100 KB and 1 MB ints in a model file, threads=10**5000 (%s)" % limit)
    def _(limit=limit):
        with tempfile.TemporaryDirectory() as folder:
            run = run_child(HUGE_INTS, [limit, os.path.join(folder, "m.pkl")])
        steps = run.get("steps", [])
        # A model file's bad value is a RuntimeError (docs/limits.md), a bad argument a TypeError.
        ok = (run["returncode"] == 0 and len(steps) == 4 and all(s.startswith("RuntimeError") for s in steps[:3])
              and steps[3].startswith("TypeError")
              and all("Exceeds the limit" not in s for s in steps) and all(len(s) < 300 for s in steps)
              and max(run["timings"].values()) < 5)
        return ok, "%s; seconds %s" % (" | ".join(steps), run.get("timings")), run


# ---- 10. paths, score(), threads, long queries --------------------------------------------------

PATHS = """
    folder = os.fsencode(sys.argv[1])
    name = folder + b"/\\xff\\xfe.file"
    m = tarnwick.BM25().fit([["a"], ["b"]])
    steps = []
    for path in (name, os.fsdecode(name)):
        for save, load in (("save_index", "load_index"), ("save_model", "load_model")):
            steps.append(outcome(lambda: getattr(m, save)(path)))
            steps.append(outcome(lambda: getattr(tarnwick.BM25(), load)(path)))
            os.unlink(name)
    report(steps=steps)
"""


@case(10, "non-UTF-8 bytes paths and surrogate-escaped str paths")
def _():
    with tempfile.TemporaryDirectory() as folder:
        run = run_child(PATHS, [folder])
    ok = run["returncode"] == 0 and run.get("steps") == ["ok"] * 8
    return ok, " ".join(run.get("steps", [run["stderr"][-200:]])), run


SCORE_AND_THREADS = """
    used = int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()
    limit = used + (1024 << 20)
    resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
    m = tarnwick.BM25().fit([["a", "b%d" % (d % 7)] for d in range(4000)])
    steps = [outcome(lambda: m.score([["a"]] * 50000))]
    queries = [["a", "b%d" % (q % 7)] for q in range(3000)]
    alone, many = m.search(queries, 5, threads=1), m.search(queries, 5, threads=1024)
    steps.append(all((x == y).all() for x, y in zip(alone, many)))
    report(steps=steps)
"""


@case(10, "score() of 50,000 x 4,000 and threads=1024 under a 1 GiB headroom")
def _():
    run = run_child(SCORE_AND_THREADS)
    steps = run.get("steps", [])
    ok = run["returncode"] == 0 and len(steps) == 2 and steps[0].startswith("MemoryError: score(): a float64") and steps[1] is True
    return ok, str(steps or run["stderr"][-300:]), run


LONG_QUERY = """
    import itertools, random
    from common import alternating_best
    rng = random.Random(1)
    vocab = 60000
    cum = list(itertools.accumulate(1.0 / (r + 1) for r in range(vocab)))
    words = ["t%d" % r for r in range(vocab)]
    docs = [rng.choices(words, cum_weights=cum, k=rng.randint(10, 60)) for _ in range(300000)]
    m = tarnwick.BM25().fit(docs)
    del docs
    query = [rng.sample(words, 1500)]
    exhaustive = m._search_exhaustive(query, 10)
    for got in (m.search(query, 10), m._search_pruned(query, 10)):
        assert got[1].tolist() == exhaustive[1].tolist() and got[0].tobytes() == exhaustive[0].tobytes()
    sides = {
        "search": lambda: m.search(query, 10),
        "pruned": lambda: m._search_pruned(query, 10),
        "exhaustive": lambda: m._search_exhaustive(query, 10),
    }
    report(times=dict(zip(sides, alternating_best(list(sides.values()), 5))))
"""


@case(10, "a 1,500-term query on 300k documents: search and MaxScore against exhaustive")
def _():
    # bench/common.py's timer alternates the sides; importable from bench/.
    body = "sys.path.insert(0, %r)\n" % os.path.join(TESTS, "..", "bench") + textwrap.dedent(LONG_QUERY)
    run = run_child(body, timeout=1200)
    times = run.get("times", {})
    ok = run["returncode"] == 0 and times and times["search"] <= 1.5 * times["exhaustive"]
    return ok, "best of 5 (under load): %s" % {k: round(v, 4) for k, v in times.items()} if times else run["stderr"][-400:], run


def main():
    wanted = {int(a) for a in sys.argv[1:]}
    failures = 0
    for item, name, function in CASES:
        if wanted and item not in wanted:
            continue
        try:
            ok, detail, _ = function()
        except Exception as e:   # a reproducer that could not run is a failure too
            ok, detail = False, "%s: %s" % (type(e).__name__, e)
        failures += not ok
        print("%-3d %-4s %s\n         %s" % (item, "ok" if ok else "FAIL", name, detail), flush=True)
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
