"""Subset search against ranking every document: ``model.search(queries, 10, subset=ids)`` with
a random 1% of the documents, and ``model.search(queries, 10)``, on the same model and queries in
the same run (best of ``--repeat``), single-threaded.

    python bench/bench_subset.py                      # all of GCIDE, BM25 with and without counts
    python bench/bench_subset.py --corpus zipf:100k --fraction 0.05

The subset path never pays for the corpus size: each query term's entries in the subset are found
once per batch (its list walked against a membership table, or, for lists many times longer than
the subset, sought member by member) and kept for the batch's later queries; every subset document
is then scored from them, exactly. The ratio of the two throughputs is the figure to watch; it
depends on the batch, whose first use of a term pays for finding its entries.
"""

from __future__ import annotations

import argparse
import random

import numpy as np

import common
import corpora


def check_subset_answers(model, queries, subset, n):
    """The subset's answers equal the best of the full scores among the subset."""
    scores, ids = model.search(queries[:20], n, subset=subset)
    members = np.asarray(subset)
    for q, row in enumerate(model.get_scores(queries[:20])):
        row = np.asarray(row)[members]
        order = np.lexsort((members, -row))[:n]
        if ids[q].tolist() != members[order].tolist() or scores[q].tolist() != row[order].tolist():
            return f"MISMATCH on query {q}"
    return "ok (20 queries)"


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--corpus", default="gcide", help="gcide, gcide:N or zipf:N")
    p.add_argument("--fraction", type=float, default=0.01, help="share of documents in the subset")
    p.add_argument("--queries", type=int, default=1000)
    p.add_argument("--repeat", type=int, default=3)
    p.add_argument("--models", default="BM25,BM25Plus", help="comma list of tarnwick models")
    p.add_argument("--seed", type=int, default=0)
    args = p.parse_args(argv)

    tarnwick, why = common.tarnwick_module()
    if tarnwick is None:
        raise SystemExit(why)
    docs = corpora.load_named(args.corpus, seed=args.seed)
    queries = corpora.sample_queries(docs, args.queries, seed=args.seed + 1)
    rng = random.Random(args.seed + 2)
    subset = sorted(rng.sample(range(len(docs)), max(1, int(len(docs) * args.fraction))))
    print(f"{args.corpus}: {len(docs):,} documents, {len(queries):,} queries, subset of {len(subset):,} "
          f"documents ({args.fraction:.1%}), best of {args.repeat}, one thread")
    rows = []
    for name in args.models.split(","):
        for counts in (False, True):
            model = getattr(tarnwick, name)().fit(docs, counts=counts)
            whole = common.best_seconds(lambda: model.search(queries, 10), args.repeat)
            part = common.best_seconds(lambda: model.search(queries, 10, subset=subset), args.repeat)
            ratio = whole / part
            rows.append([name, "counts" if counts else "presence", common.fnum(len(queries) / whole),
                         common.fnum(len(queries) / part), common.fratio(ratio),
                         common.verdict(ratio >= 10), check_subset_answers(model, queries, subset, 10)])
            del model
    print(common.table(["model", "weights", "all docs q/s", "subset q/s", "subset / all", ">= 10x", "answers"],
                       rows, align="llrrrll"))


if __name__ == "__main__":
    main()
