#!/usr/bin/env python3
"""Tune BM25's k and b on the Cranfield sample, weighing terms by their counts.

The statistics are counted once (``fit``); each grid point only recomputes the weights
(``set_tf``), which is cheap. The score of a setting is the mean average precision over the
sample's queries, ranking all documents (``search`` with n = doc_n; equal scores by id). The
presence weighting at the default k and b is printed for comparison.

With four queries this is a demonstration of the loop, not a tuning result to rely on: use
many judged queries (the whole collection: bench/quality_cranfield.py) before choosing.

    python examples/tune_cranfield.py [--small]
"""

from __future__ import annotations

from typing import Any

import tarnwick

from sample_data import load, small_requested, tokenize

K_GRID = [0.5, 0.9, 1.2, 1.5, 2.0, 3.0]
B_GRID = [0.0, 0.25, 0.5, 0.75, 1.0]
SMALL_K_GRID = [0.9, 1.5]
SMALL_B_GRID = [0.5, 0.75]


def mean_average_precision(model: tarnwick.Base, docs: list[dict[str, Any]],
                           queries: list[dict[str, Any]], query_tokens: list[list[str]]) -> float:
    _, ids = model.search(query_tokens, n=model.doc_n)
    total = 0.0
    judged = 0
    for query, row in zip(queries, ids):
        relevant = set(query["relevant"])
        if not relevant:
            continue
        judged += 1
        found = 0
        for rank, doc_id in enumerate(row, start=1):
            if docs[doc_id]["docno"] in relevant:
                found += 1
                total += found / rank / len(relevant)
    return total / judged if judged else 0.0


def main() -> None:
    small = small_requested()
    docs, queries = load(small)
    k_grid, b_grid = (SMALL_K_GRID, SMALL_B_GRID) if small else (K_GRID, B_GRID)
    corpus = [tokenize(d["text"]) for d in docs]
    query_tokens = [tokenize(q["text"]) for q in queries]

    model = tarnwick.BM25().fit(corpus)   # weighs terms by their counts
    grid = {}
    for k in k_grid:
        for b in b_grid:
            model.set_tf(k, b)
            grid[k, b] = mean_average_precision(model, docs, queries, query_tokens)

    print(f"BM25 with counts: MAP over {len(queries)} queries, {model.doc_n} documents")
    print("   k \\ b " + "".join(f"{b:>8.2f}" for b in b_grid))
    for k in k_grid:
        print(f"  {k:6.2f} " + "".join(f"{grid[k, b]:8.4f}" for b in b_grid))
    best_k, best_b = max(grid, key=lambda kb: (grid[kb], -kb[0], -kb[1]))
    print(f"best: k={best_k}, b={best_b}, MAP={grid[best_k, best_b]:.4f}")

    presence = tarnwick.BM25().fit(corpus, k=1.5, b=0.75, counts=False)
    print(f"presence weighting at k=1.5, b=0.75: MAP={mean_average_precision(presence, docs, queries, query_tokens):.4f}")


if __name__ == "__main__":
    main()
