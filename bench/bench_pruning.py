"""Pruned top-n ranking (MaxScore) against exhaustive ranking, with bm25s as the peer.

For each corpus (the Zipf corpus, default 100,000 documents, and GCIDE when it loads within a
minute), each of BM25, BM25L and BM25Plus, presence and counts weighting: one thread,
* short queries (2-8 tokens drawn from the corpus) and long ones (16-32 tokens),
* top 10 and top 1000,
* `search` (which prunes when it expects pruning to pay) and `_search_pruned` (MaxScore
  wherever safe) against `_search_exhaustive` (every listed entry or every document scored,
  the path before pruning), all checked to return the same ids and score bits,
* the share of listed entries the pruned path read (`_pruning_work`),
* bm25s (counts weighting, numpy backend, one thread) on the same queries, top 10.

    python bench/bench_pruning.py                      # 100k Zipf documents + GCIDE
    python bench/bench_pruning.py --docs 20k --queries 200 --no-gcide
"""

from __future__ import annotations

import argparse
import time

import numpy as np

import corpora

K, B, DELTA = 1.5, 0.75, 1.0
MODELS = {"BM25": "robertson", "BM25L": "bm25l", "BM25Plus": "bm25+"}
GCIDE_LOAD_LIMIT_S = 60.0


def best_seconds(fn, repeat):
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - start)
    return best


def fit(tarnwick, model, docs, counts):
    cls = getattr(tarnwick, model)
    if model == "BM25":
        return cls().fit(docs, K, B, counts=counts)
    return cls().fit(docs, K, B, DELTA, counts=counts)


def same_results(a, b):
    return np.array_equal(a[1], b[1]) and np.array_equal(a[0].view(np.int64), b[0].view(np.int64))


def bench_tarnwick(tarnwick, label, docs, query_sets, repeat, models):
    rows = []
    for model in models:
        for counts in (False, True):
            built = fit(tarnwick, model, docs, counts)
            probe = next(q for q in query_sets["2-8"] if q)
            start = time.perf_counter()
            built.search([probe], 10)  # the first pruned query builds the bounds
            bounds_s = time.perf_counter() - start
            for qname, queries in query_sets.items():
                for n in (10, 1000):
                    chosen = built.search(queries, n, threads=1)
                    pruned = built._search_pruned(queries, n, threads=1)
                    full = built._search_exhaustive(queries, n, threads=1)
                    t_chosen = best_seconds(lambda: built.search(queries, n, threads=1), repeat)
                    t_pruned = best_seconds(lambda: built._search_pruned(queries, n, threads=1), repeat)
                    t_full = best_seconds(lambda: built._search_exhaustive(queries, n, threads=1), repeat)
                    listed, read, scored = built._pruning_work(queries, n)
                    rows.append({
                        "corpus": label, "model": model, "weights": "counts" if counts else "presence",
                        "queries": qname, "n": n, "search_qps": len(queries) / t_chosen,
                        "pruned_qps": len(queries) / t_pruned,
                        "exhaustive_qps": len(queries) / t_full, "speedup": t_full / t_chosen,
                        "listed_per_query": listed / len(queries),
                        "read_share": read / max(1, listed), "scored_per_query": scored / len(queries),
                        "bounds_s": bounds_s, "same": same_results(pruned, full) and same_results(chosen, full),
                    })
                    print_row(rows[-1])
            del built
    return rows


def bench_bm25s(label, docs, query_sets, repeat, models):
    try:
        import bm25s
    except ImportError as exc:
        print(f"bm25s skipped: {exc}")
        return []
    vocab: dict[str, int] = {}
    ids = [[vocab.setdefault(t, len(vocab)) for t in d] for d in docs]
    rows = []
    for model in models:
        method = MODELS[model]
        retriever = bm25s.BM25(method=method, k1=K, b=B, delta=DELTA, backend="numpy")
        retriever.index(bm25s.tokenization.Tokenized(ids=ids, vocab=vocab), show_progress=False)
        for qname, queries in query_sets.items():
            known = [[t for t in q if t in vocab] or [next(iter(vocab))] for q in queries]
            t = best_seconds(lambda: retriever.retrieve(known, k=10, show_progress=False, n_threads=1), repeat)
            rows.append({"corpus": label, "model": model, "queries": qname, "n": 10, "bm25s_qps": len(queries) / t})
            print(f"  bm25s {label:5} {model:8} counts   {qname:5} top-10  {len(queries) / t:10.0f} q/s")
    return rows


def print_row(r):
    print(f"  {r['corpus']:5} {r['model']:8} {r['weights']:8} {r['queries']:5} top-{r['n']:<5}"
          f" search {r['search_qps']:7.0f} q/s  pruned {r['pruned_qps']:7.0f}  exhaustive {r['exhaustive_qps']:7.0f}"
          f"  search/exhaustive x{r['speedup']:5.2f}  listed {r['listed_per_query']:8.0f}/query,"
          f" pruned read {100 * r['read_share']:5.1f}%"
          f"  exact-scored {r['scored_per_query']:8.1f}/query  bounds {r['bounds_s']:.3f}s"
          f"  {'same' if r['same'] else 'DIFFERENT'}", flush=True)


def query_sets_for(docs, n_short, n_long):
    return {
        "2-8": corpora.sample_queries(docs, n_short, min_len=2, max_len=8, seed=1),
        "16-32": corpora.sample_queries(docs, n_long, min_len=16, max_len=32, seed=2),
    }


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--docs", default="100k", help="Zipf corpus size (default 100k)")
    p.add_argument("--queries", type=int, default=1000, help="short queries (default 1000)")
    p.add_argument("--long-queries", type=int, default=1000, help="16-32 token queries (default 1000)")
    p.add_argument("--repeat", type=int, default=3, help="best of this many runs per timing")
    p.add_argument("--models", default=",".join(MODELS), help="comma-separated subset of " + ", ".join(MODELS))
    p.add_argument("--no-gcide", action="store_true")
    p.add_argument("--no-bm25s", action="store_true")
    args = p.parse_args()

    import tarnwick

    corpus_list = [("zipf", lambda: corpora.zipf_corpus(corpora.parse_count(args.docs)))]
    if not args.no_gcide:
        corpus_list.append(("gcide", corpora.gcide_corpus))
    for label, load in corpus_list:
        start = time.perf_counter()
        try:
            docs = load()
        except OSError as exc:
            print(f"{label} skipped: {exc}")
            continue
        load_s = time.perf_counter() - start
        if label == "gcide" and load_s > GCIDE_LOAD_LIMIT_S:
            print(f"gcide skipped: loading took {load_s:.0f} s")
            continue
        print(f"{label}: {len(docs)} documents, {sum(map(len, docs))} tokens, loaded in {load_s:.1f} s", flush=True)
        query_sets = query_sets_for(docs, args.queries, args.long_queries)
        models = args.models.split(",")
        bench_tarnwick(tarnwick, label, docs, query_sets, args.repeat, models)
        if not args.no_bm25s:
            bench_bm25s(label, docs, query_sets, args.repeat, models)
        del docs


if __name__ == "__main__":
    main()
