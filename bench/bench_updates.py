"""Changes of a live index: add, delete and replace against a full fit, and a chunked build.

Changes (GCIDE, all entries by default; BM25 with presence and with counts): the time of each
change as a share of one full ``fit`` of the same documents, both measured in this run, the change
and the fit alternating, best of ``--repeat``; beside it, the same change made ``--repeat`` times
one after the other, as a live index makes them:

* add of 1 document (target <= 1% of a fit), add of 1% of the documents (<= 5%),
* delete of 1% (<= 5%), replace of 100 documents (<= 2%).

Beside each, the change's time against bm25s's index time for the corpus: bm25s (like the other
peers) has no change, only a rebuild, so that is what the same change costs there.

First queries: a change leaves count weights to be computed where queries first read them; the
first 1,000 top-10 queries after an add of one document against the first 1,000 on a model fit
afresh, and the change's time with the difference.

Throughput: top-10 throughput (``search`` over sampled queries, one thread) of a model after
``--changes`` mixed single-document changes against a model fit afresh on the same documents
(target >= 0.9x).

Chunked build (in child processes): a build of Zipf ``--zipf`` documents from a generator of chunks of
``--chunk`` documents, in two forms: one ``add_chunks`` over the generator, and ``fit`` on the first
chunk with ``add`` for the rest; each against one ``fit``: the time spent in the calls (as one fit's
time leaves out making its corpus lists; the generator of ``add_chunks`` times its own), plus the
count weights the last ``add`` left to first use (what a query of every term costs beyond the same
query on the fit; target <= 1.5x), and peak memory beyond the process's start against the built
index's resident size, with all its weights, plus one chunk's token lists (target <= 1.3x).

    python bench/bench_updates.py
    python bench/bench_updates.py --gcide 20000 --changes 200 --zipf 100k --repeat 2
"""

from __future__ import annotations

import argparse
import gc
import random
import sys
import time

import common
import corpora
import memory

K, B = 1.5, 0.75


def best_alternating(change, rebuild, repeat, restore=None):
    """Best seconds of `change` and of `rebuild`, run one after the other `repeat` times;
    `restore` (untimed) undoes the change between rounds."""
    best_change = best_rebuild = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        change()
        best_change = min(best_change, time.perf_counter() - start)
        if restore is not None:
            restore()
        start = time.perf_counter()
        rebuild()
        best_rebuild = min(best_rebuild, time.perf_counter() - start)
    return best_change, best_rebuild


def bm25s_index_seconds(docs, repeat):
    try:
        import bm25s
    except ImportError:
        return None
    def index():
        retriever = bm25s.BM25(k1=K, b=B)
        retriever.index(docs, show_progress=False)
    return common.best_seconds(index, repeat)


def back_to_back_seconds(change, repeat, restore=None):
    """Best seconds of `change` made `repeat` times one after the other (each undone by `restore`,
    untimed), as a live index makes changes: no fit in between to push its tables out of the
    caches."""
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        change()
        best = min(best, time.perf_counter() - start)
        if restore is not None:
            restore()
    return best


def change_costs(tarnwick, docs, counts, repeat, rng):
    """Rows (change, seconds after a fit, fit seconds, seconds one after another, target)."""
    cls = tarnwick.BM25
    n = len(docs)
    one_pct = max(1, n // 100)
    fit = lambda: cls().fit(docs, counts=counts)  # noqa: E731
    rows = []

    def measure(what, change, restore, target):
        after_fit, fit_s = best_alternating(change, fit, repeat, restore=restore)
        rows.append((what, after_fit, fit_s, back_to_back_seconds(change, repeat, restore), target))

    model = cls().fit(docs[:-1], counts=counts)
    measure("add 1 document", lambda: model.add(docs[-1:]), lambda: model.delete([n - 1]), 0.01)
    model = cls().fit(docs[:-one_pct], counts=counts)
    measure("add 1%", lambda: model.add(docs[-one_pct:]), lambda: model.delete(range(n - one_pct, n)), 0.05)
    model = cls().fit(docs, counts=counts)
    gone = sorted(rng.sample(range(n), one_pct))
    measure("delete 1%", lambda: model.delete(gone), lambda: model.add([docs[i] for i in gone]), 0.05)
    ids = rng.sample(range(n), 100)
    new = [docs[rng.randrange(n)] for _ in ids]
    measure("replace 100", lambda: model.replace(ids, new), None, 0.02)
    return rows


def part_changes(tarnwick, docs, repeat, rng):
    print(f"\n## Changes on GCIDE ({len(docs):,} documents, {sum(map(len, docs)):,} tokens), BM25, "
          f"best of {repeat}, taken under load (other builds on the machine)\n")
    print("'after a fit': each change alternates with a fit (its share and verdict); 'one after another':\n"
          "the same change repeated back to back, as a live index makes changes, against the same fit.\n")
    table = []
    # bm25s has no change, only a rebuild; its index time is that of the whole corpus, whichever
    # change (they alter at most 1% of it), so it is measured once.
    peer = bm25s_index_seconds(docs, 1)
    for counts in (False, True):
        for what, change, fit_s, in_a_row, target in change_costs(tarnwick, docs, counts, repeat, rng):
            share = change / fit_s
            table.append([("counts" if counts else "presence"), what, common.fnum(change * 1000) + " ms",
                          f"{share:.2%}", f"<= {target:.0%}", common.verdict(share <= target),
                          common.fnum(in_a_row * 1000) + " ms", f"{in_a_row / fit_s:.2%}",
                          common.fratio(common.ratio(change, peer))])
            print("  ", *table[-1], flush=True)
    print()
    print(common.table(["weights", "change", "after a fit", "of a fit", "target", "", "one after another",
                        "of a fit", "of bm25s's rebuild"], table, "llrrrlrrr"))


def part_first_queries(tarnwick, docs, repeat):
    """A change leaves count weights to be computed where queries first read them: the first
    1,000 queries after a change against the first 1,000 on a model fit afresh (which computed
    every weight in its fit), each a fresh model's first search, best of `repeat`."""
    n = len(docs)
    queries = corpora.sample_queries(docs, 1000, seed=11)
    print(f"\n## The first 1,000 top-10 queries after a change (GCIDE, BM25, best of {repeat}, one thread)\n")
    print("A change leaves each term's count weights to its first query; the queries then pay for them.\n")
    rows = []
    for counts in (False, True):
        model = tarnwick.BM25().fit(docs[:-1], counts=counts)
        changed_s = fresh_s = add_s = float("inf")
        for _ in range(repeat):
            start = time.perf_counter()
            model.add(docs[-1:])
            add_s = min(add_s, time.perf_counter() - start)
            start = time.perf_counter()
            model.search(queries, 10)
            changed_s = min(changed_s, time.perf_counter() - start)
            model.delete([n - 1])
            fresh = tarnwick.BM25().fit(docs, counts=counts)
            start = time.perf_counter()
            fresh.search(queries, 10)
            fresh_s = min(fresh_s, time.perf_counter() - start)
            del fresh
        rows.append(["counts" if counts else "presence", common.fnum(add_s * 1000) + " ms",
                     common.fnum(changed_s * 1000) + " ms", common.fnum(fresh_s * 1000) + " ms",
                     common.fnum((changed_s - fresh_s) * 1000) + " ms",
                     common.fnum((add_s + changed_s - fresh_s) * 1000) + " ms"])
        print("  ", *rows[-1], flush=True)
    print()
    print(common.table(["weights", "add 1 document", "first 1,000 queries after it", "on a fresh fit",
                        "moved to the queries", "change + moved"], rows, "lrrrrr"))


def part_throughput(tarnwick, docs, changes, repeat, rng):
    docs = list(docs)
    model = tarnwick.BM25().fit(docs)
    start = time.perf_counter()
    for _ in range(changes):
        roll = rng.random()
        doc = docs[rng.randrange(len(docs))]
        if roll < 0.4:
            model.add([doc])
            docs.append(doc)
        elif roll < 0.7:
            i = rng.randrange(len(docs))
            model.delete([i])
            del docs[i]
        else:
            i = rng.randrange(len(docs))
            model.replace([i], [doc])
            docs[i] = doc
    spent = time.perf_counter() - start
    fresh = tarnwick.BM25().fit(docs)
    queries = corpora.sample_queries(docs, 2000, seed=5)
    changed_s = fresh_s = float("inf")
    for _ in range(repeat):
        changed_s = min(changed_s, common.best_seconds(lambda: model.search(queries, 10), 1))
        fresh_s = min(fresh_s, common.best_seconds(lambda: fresh.search(queries, 10), 1))
    assert model.search(queries, 10)[1].tolist() == fresh.search(queries, 10)[1].tolist()
    ratio = fresh_s / changed_s
    print(f"\n## Top-10 throughput after {changes:,} mixed single-document changes "
          f"({spent / changes * 1000:.0f} ms per change)\n")
    print(f"changed model / fresh fit: {ratio:.2f}x (target >= 0.9x): {common.verdict(ratio >= 0.9)}")


def chunked_job(n_docs, chunk, mode):
    """Child process: one fit or the chunked build of a Zipf corpus generated chunk by chunk."""
    import numpy as np

    import tarnwick

    ids = corpora.zipf_ids(n_docs)
    table = np.array(ids.vocab, dtype=object)
    offsets = ids.offsets.tolist()

    def documents(start, stop):
        flat = table[ids.ids[offsets[start]:offsets[stop]]]
        return [flat[offsets[d] - offsets[start]:offsets[d + 1] - offsets[start]].tolist()
                for d in range(start, stop)]

    memory.settle()
    if mode == "fit":
        corpus = documents(0, n_docs)
        gc.collect()
        with memory.Step() as step:
            model = tarnwick.BM25().fit(corpus)
        del corpus
        total = None
    elif mode == "add_chunks":
        making = [0.0]

        def timed_chunks():
            # Making the chunks' lists is not part of one fit's time either: the generator times
            # it, and the call's time leaves it out.
            for start in range(0, n_docs, chunk):
                made_t = time.perf_counter()
                piece = documents(start, min(n_docs, start + chunk))
                making[0] += time.perf_counter() - made_t
                yield piece
                del piece
        before_rss = memory.rss_mib()
        memory.reset_peak()
        start_t = time.perf_counter()
        model = tarnwick.BM25()
        model.add_chunks(timed_chunks())
        total = time.perf_counter() - start_t
        peak = memory.hwm_mib() - before_rss
        step = type("S", (), {"seconds": total - making[0], "peak_mib": peak})
    else:
        def chunks():
            for start in range(0, n_docs, chunk):
                yield documents(start, min(n_docs, start + chunk))
        before_rss = memory.rss_mib()
        memory.reset_peak()
        start_t = time.perf_counter()
        pieces = chunks()
        # The time in fit and add alone: one fit's time does not count making its corpus lists.
        calls = 0.0
        first = next(pieces)
        call_t = time.perf_counter()
        model = tarnwick.BM25().fit(first)
        calls += time.perf_counter() - call_t
        del first
        for piece in pieces:
            call_t = time.perf_counter()
            model.add(piece)
            calls += time.perf_counter() - call_t
        total = time.perf_counter() - start_t
        peak = memory.hwm_mib() - before_rss
        step = type("S", (), {"seconds": calls, "peak_mib": peak})
    # A query of every term: on the chunked build it also computes the count weights the last add
    # left to their first readers, so the index measured below holds all of them, as a fit's does.
    every_term = [list(model.df)]
    query_t = time.perf_counter()
    model.search(every_term, 10)
    every_term_s = time.perf_counter() - query_t
    del every_term
    gc.collect()
    if memory._TRIM is not None:
        memory._TRIM(0)
    # One chunk's token lists (the tokens themselves are the vocabulary's shared str objects).
    one_chunk = documents(0, min(chunk, n_docs))
    chunk_mib = (sys.getsizeof(one_chunk) + sum(sys.getsizeof(d) for d in one_chunk)) / 2**20
    return {"seconds": step.seconds, "peak_mib": step.peak_mib, "rss_mib": memory.rss_mib(),
            "chunk_mib": chunk_mib, "doc_n": model.doc_n, "total": total, "every_term": every_term_s}


def part_chunked(n_docs, chunk):
    base = memory.run_job("bench_updates:baseline_job", n_docs=n_docs)
    fit = memory.run_job("bench_updates:chunked_job", n_docs=n_docs, chunk=chunk, mode="fit")
    built = memory.run_job("bench_updates:chunked_job", n_docs=n_docs, chunk=chunk, mode="chunks")
    streamed = memory.run_job("bench_updates:chunked_job", n_docs=n_docs, chunk=chunk, mode="add_chunks")
    print(f"\n## Chunked build of Zipf {n_docs:,} ({chunk:,} documents per chunk), taken under load\n")
    if "error" in fit or "error" in built or "error" in base or "error" in streamed:
        print("failed:", fit.get("error"), built.get("error"), base.get("error"), streamed.get("error"))
        return
    # The index's size is what add_chunks leaves resident: a model changed by add also keeps the
    # memory of its last replaced table for its next change, so its own resident size overstates
    # the index (both models hold the same documents).
    index = streamed["rss_mib"] - base["rss_mib"]
    print("### add_chunks (one call over a generator of chunks)\n")
    report_chunked(fit, streamed, index, "in add_chunks")
    print("\n### fit on the first chunk, then add per chunk\n")
    print(f"resident after the last add: {built['rss_mib'] - base['rss_mib']:.0f} MiB "
          "(the index plus the memory kept for the next change)")
    report_chunked(fit, built, index, "in fit and add")


def report_chunked(fit, built, index, where):
    """The chunked build `built` against the one `fit`; `index` the built index's resident size."""
    # The weights the last add left to first use are the chunked build's to pay: the query of
    # every term costs that much more on it than on the fit.
    moved = max(0.0, built["every_term"] - fit["every_term"])
    time_ratio = (built["seconds"] + moved) / fit["seconds"]
    mem_ratio = built["peak_mib"] / (index + built["chunk_mib"])
    print(f"one fit {fit['seconds']:.1f} s, peak +{fit['peak_mib']:.0f} MiB beyond its corpus lists")
    print(f"chunked {built['seconds']:.1f} s {where} ({built['total']:.1f} s with making the chunks' lists), "
          f"peak +{built['peak_mib']:.0f} MiB; built index {index:.0f} MiB, one chunk {built['chunk_mib']:.0f} MiB")
    print(f"a query of every term: {built['every_term']:.2f} s after the chunked build, {fit['every_term']:.2f} s "
          f"after the fit ({moved:.2f} s of count weights left to first use, counted in the time below)")
    print(f"time: {time_ratio:.2f}x one fit (target <= 1.5x): {common.verdict(time_ratio <= 1.5)}")
    print(f"peak: {mem_ratio:.2f}x index + one chunk (target <= 1.3x): {common.verdict(mem_ratio <= 1.3)}")


def baseline_job(n_docs):
    """Child process: what the chunked job holds before it builds (the Zipf ids and vocabulary)."""
    ids = corpora.zipf_ids(n_docs)
    import numpy as np
    import tarnwick  # noqa: F401
    table = np.array(ids.vocab, dtype=object)  # noqa: F841
    offsets = ids.offsets.tolist()  # noqa: F841
    memory.settle()
    gc.collect()
    if memory._TRIM is not None:
        memory._TRIM(0)
    return {"rss_mib": memory.rss_mib()}


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--gcide", type=corpora.parse_count, default=None, help="GCIDE entries (default: all)")
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--changes", type=int, default=1000)
    parser.add_argument("--zipf", type=corpora.parse_count, default=1_000_000)
    parser.add_argument("--chunk", type=corpora.parse_count, default=10_000)
    parser.add_argument("--parts", default="changes,first,throughput,chunked")
    args = parser.parse_args(argv)
    tarnwick, why = common.tarnwick_module()
    if tarnwick is None:
        print(why)
        return 1
    rng = random.Random(1)
    parts = args.parts.split(",")
    if "changes" in parts or "first" in parts or "throughput" in parts:
        docs = corpora.gcide_corpus(args.gcide)
        memory.settle()
        if "changes" in parts:
            part_changes(tarnwick, docs, args.repeat, rng)
        if "first" in parts:
            part_first_queries(tarnwick, docs, args.repeat)
        if "throughput" in parts:
            part_throughput(tarnwick, docs, args.changes, args.repeat, rng)
    if "chunked" in parts:
        part_chunked(args.zipf, args.chunk)


if __name__ == "__main__":
    sys.exit(main())
