"""Threads, NumPy results and the batch methods.

Figures, all ratios measured in the same run:
  * fit(threads=2) against fit(threads=1) with counts, for BM25 and for every class with --classes
    (the two built indexes are checked to save the same bytes);
  * search(threads=2) against search(threads=1), top 10, on a large batch;
  * two Python threads calling get_topk on one model against one thread doing the same work;
  * search (n=10) against get_topk (n=10) on one thread;
  * score against get_scores (the list form builds one float object per document);
  * get_topk against bm25s's retrieve on the same token ids (single thread), for scale.

Usage: python bench/bench_threads.py [--corpora zipf:100k,gcide] [--queries 2000] [--classes BM25,BM25T]
"""

from __future__ import annotations

import argparse
import os
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import numpy as np  # noqa: E402

from common import best_seconds, fratio, table, tarnwick_module  # noqa: E402
from corpora import load_named, sample_queries, split_fields  # noqa: E402


def interleaved_best(first, second, runs=5):
    """Best times of two calls measured in alternation, so that a change of machine load during
    the run weighs on both alike."""
    best = [float("inf"), float("inf")]
    for _ in range(runs):
        for i, fn in enumerate((first, second)):
            start = time.perf_counter()
            fn()
            best[i] = min(best[i], time.perf_counter() - start)
    return best


def two_threads(fn, halves):
    threads = [threading.Thread(target=fn, args=(h,)) for h in halves]
    start = time.perf_counter()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return time.perf_counter() - start


def saved_bytes(model):
    with tempfile.TemporaryDirectory() as where:
        path = os.path.join(where, "index.twk")
        model.save_index(path)
        with open(path, "rb") as f:
            return f.read()


def fit_rows(tarnwick, corpus, classes):
    """fit(threads=2) against fit(threads=1) with counts, alternating, best of 3; the two models
    must save the same index bytes."""
    rows = []
    for class_name in classes:
        cls = getattr(tarnwick, class_name)
        data = split_fields(corpus, 2) if class_name == "BM25F" else corpus
        one, two = interleaved_best(lambda: cls().fit(data, threads=1), lambda: cls().fit(data, threads=2), runs=3)
        same = saved_bytes(cls().fit(data, threads=1)) == saved_bytes(cls().fit(data, threads=2))
        assert same, f"{class_name}: fit(threads=2) saves other bytes than fit(threads=1)"
        rows.append([f"{class_name} fit threads=2 vs threads=1", f"{two:.2f} s", f"{one:.2f} s", fratio(one / two)])
    return rows


def measure(name, corpus, n_queries, classes):
    tarnwick, why = tarnwick_module()
    if tarnwick is None:
        sys.exit(why)
    rows = fit_rows(tarnwick, corpus, classes)
    model = tarnwick.BM25()
    model.set_model(corpus)
    queries = sample_queries(corpus, n_queries, seed=1)
    halves = [queries[: len(queries) // 2], queries[len(queries) // 2:]]

    one = best_seconds(lambda: model.search(queries, 10, threads=1), 3)
    two = best_seconds(lambda: model.search(queries, 10, threads=2), 3)
    rows.append(["search threads=2 vs threads=1", f"{len(queries) / two:,.0f} q/s", f"{len(queries) / one:,.0f} q/s",
                 fratio(one / two)])

    single = best_seconds(lambda: [model.get_topk(h, 10) for h in halves], 3)
    pair = min(two_threads(lambda h: model.get_topk(h, 10), halves) for _ in range(3))
    rows.append(["2 Python threads get_topk vs 1", f"{len(queries) / pair:,.0f} q/s",
                 f"{len(queries) / single:,.0f} q/s", fratio(single / pair)])

    topk, search = interleaved_best(lambda: model.get_topk(queries, 10), lambda: model.search(queries, 10))
    rows.append(["search vs get_topk (1 thread)", f"{len(queries) / search:,.0f} q/s",
                 f"{len(queries) / topk:,.0f} q/s", fratio(topk / search)])

    few = queries[:50]
    lists, arrays = interleaved_best(lambda: model.get_scores(few), lambda: model.score(few))
    rows.append([f"score vs get_scores ({len(few)} queries)", f"{arrays * 1e3:.1f} ms", f"{lists * 1e3:.1f} ms",
                 fratio(lists / arrays)])
    check = np.array(model.get_scores(few[:5]))
    assert np.array_equal(check, model.score(few[:5])), "score differs from get_scores"

    print(f"\n== {name}: {len(corpus):,} documents, {len(queries):,} queries, BM25, top 10")
    print(table(["comparison", "new", "baseline", "speed-up"], rows))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--corpora", default="zipf:100k,gcide")
    parser.add_argument("--queries", type=int, default=2000)
    parser.add_argument("--classes", default="BM25", help="classes whose fit is timed, comma-separated")
    args = parser.parse_args()
    for name in args.corpora.split(","):
        corpus = load_named(name)
        measure(name, corpus, args.queries, args.classes.split(","))


if __name__ == "__main__":
    main()
