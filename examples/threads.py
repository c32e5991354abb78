#!/usr/bin/env python3
"""Threads: workers inside one call, and one model shared by several Python threads.

* ``score`` / ``search`` with ``threads=N`` spread one batch of queries over N native threads
  (0: one per core); the result is the same, bit for bit, for every N.
* One model object may be shared by Python threads without a lock of your own: readers run at
  the same time (the GIL is released while they work), and a change (``set_tf`` here) is built
  aside and swapped in, so each reader sees the model before or after it, never a mix.

    python examples/threads.py [--small]
"""

from __future__ import annotations

import time
from concurrent.futures import ThreadPoolExecutor

import numpy as np

import tarnwick

from sample_data import load, small_requested, tokenize


def main() -> None:
    small = small_requested()
    docs, queries = load(small)
    corpus = [tokenize(d["text"]) for d in docs]
    # Many queries: every document's title, repeated.
    batch = [tokenize(d["title"]) for d in docs] * (2 if small else 20)
    model = tarnwick.BM25().fit(corpus)
    print(f"BM25 over {model.doc_n} documents, {len(batch)} queries")

    # 1. Workers inside one call.
    results = {}
    for threads in (1, 2, 0):
        start = time.perf_counter()
        results[threads] = model.search(batch, n=10, threads=threads)
        print(f"search threads={threads}: {time.perf_counter() - start:.3f} s")
    same = all(np.array_equal(results[1][1], r[1]) and results[1][0].tobytes() == r[0].tobytes()
               for r in results.values())
    print(f"same result for every thread count: {same}")
    full = model.score(batch[:50], threads=2)
    print(f"score: array {full.shape}, equal to get_scores: "
          f"{full.tolist() == model.get_scores(batch[:50])}")

    # 2. One object shared by Python threads, while another thread changes it.
    before = model.search(batch, n=10)
    after_model = tarnwick.BM25().fit(corpus, k=0.9, b=0.4)
    after = after_model.search(batch, n=10)

    def reader(_: int) -> str:
        scores, ids = model.search(batch, n=10)
        if np.array_equal(ids, before[1]) and scores.tobytes() == before[0].tobytes():
            return "old"
        if np.array_equal(ids, after[1]) and scores.tobytes() == after[0].tobytes():
            return "new"
        return "mixed"

    with ThreadPoolExecutor(max_workers=4) as pool:
        readers = [pool.submit(reader, i) for i in range(8)]
        model.set_tf(0.9, 0.4)   # a change, while the readers run
        seen = [f.result() for f in readers]
    print(f"readers during a change saw: old={seen.count('old')}, new={seen.count('new')}, "
          f"mixed={seen.count('mixed')}")
    print(f"after the change the model ranks as k=0.9, b=0.4: {reader(0) == 'new'}")


if __name__ == "__main__":
    main()
