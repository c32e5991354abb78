"""Pruned top-n ranking (MaxScore) against exhaustive ranking, bm25s and two search engines.

For each corpus (`--corpora`, default Zipf 100k and all of GCIDE), each of BM25, BM25L and
BM25Plus, presence and counts weighting: one thread,
* short queries (2-8 tokens drawn from the corpus) and long ones (16-32 tokens),
* top 10 and top 1000,
* `search` (which prunes when it expects pruning to pay) and `_search_pruned` (MaxScore
  wherever safe) against `_search_exhaustive` (every listed entry or every document scored,
  the path before pruning), all checked to return the same ids and score bits,
* the share of listed entries the pruned path read (`_pruning_work`),
* bm25s (counts weighting, numpy backend, one thread) on the short queries, each n of --tops,
* PISA (pyterrier-pisa) and tantivy, BM25 over counts on the same tokens, short queries, each n
  of --tops, with how many of their top-n ids agree with tarnwick's BM25(counts=True) (see engines.py).
Then a summary of the throughput ratios against their targets.

    python bench/bench_pruning.py                                  # Zipf 100k + GCIDE
    python bench/bench_pruning.py --corpora zipf:100k,zipf:1m,gcide
    python bench/bench_pruning.py --corpora zipf:20k --queries 200 --peers none
"""

from __future__ import annotations

import argparse
import time

import numpy as np

import common
import corpora
import engines

K, B, DELTA = 1.5, 0.75, 1.0
MODELS = {"BM25": "robertson", "BM25L": "bm25l", "BM25Plus": "bm25+"}


def fit(tarnwick, model, docs, counts):
    cls = getattr(tarnwick, model)
    if model == "BM25":
        return cls().fit(docs, K, B, counts=counts)
    return cls().fit(docs, K, B, DELTA, counts=counts)


def same_results(a, b):
    return np.array_equal(a[1], b[1]) and np.array_equal(a[0].view(np.int64), b[0].view(np.int64))


def bench_tarnwick(tarnwick, label, docs, query_sets, repeat, models, tops):
    rows = []
    for model in models:
        for counts in (False, True):
            built = fit(tarnwick, model, docs, counts)
            probe = next(q for q in query_sets["2-8"] if q)
            start = time.perf_counter()
            built.search([probe], 10)  # the first pruned query builds the bounds
            bounds_s = time.perf_counter() - start
            for qname, queries in query_sets.items():
                for n in tops:
                    chosen = built.search(queries, n, threads=1)
                    pruned = built._search_pruned(queries, n, threads=1)
                    full = built._search_exhaustive(queries, n, threads=1)
                    t_chosen, t_pruned, t_full = common.alternating_best([
                        lambda: built.search(queries, n, threads=1),
                        lambda: built._search_pruned(queries, n, threads=1),
                        lambda: built._search_exhaustive(queries, n, threads=1)], repeat)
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


def bench_bm25s(tarnwick, label, docs, queries, repeat, models, tops):
    """bm25s top-n q/s on the short queries, timed in turn with tarnwick's model (presence and
    counts) so that each ratio comes from one stretch of machine load."""
    try:
        import bm25s
    except ImportError as exc:
        print(f"bm25s skipped: {exc}")
        return []
    vocab: dict[str, int] = {}
    ids = [[vocab.setdefault(t, len(vocab)) for t in d] for d in docs]
    known = [[t for t in q if t in vocab] or [next(iter(vocab))] for q in queries]
    rows = []
    for model in models:
        retriever = bm25s.BM25(method=MODELS[model], k1=K, b=B, delta=DELTA, backend="numpy")
        retriever.index(bm25s.tokenization.Tokenized(ids=ids, vocab=vocab), show_progress=False)
        ours = {"presence": fit(tarnwick, model, docs, False), "counts": fit(tarnwick, model, docs, True)}
        for built in ours.values():
            built.search(queries[:1], 10)  # builds the bounds
        for n in tops:
            t_peer, t_presence, t_counts = common.alternating_best([
                lambda: retriever.retrieve(known, k=n, show_progress=False, n_threads=1),
                lambda: ours["presence"].search(queries, n, threads=1),
                lambda: ours["counts"].search(queries, n, threads=1)], repeat)
            rows.append({"corpus": label, "model": model, "queries": "2-8", "n": n, "bm25s_qps": len(queries) / t_peer,
                         "presence_qps": len(queries) / t_presence, "counts_qps": len(queries) / t_counts})
            print(f"  bm25s {label:9} {model:8} counts   2-8   top-{n:<5} {len(queries) / t_peer:10.0f} q/s"
                  f" (tarnwick alongside: presence {len(queries) / t_presence:.0f}, counts {len(queries) / t_counts:.0f})",
                  flush=True)
        del ours, retriever
    return rows


def bench_engines(tarnwick, label, docs, queries, repeat, peers, tops):
    """Top-n throughput of the engines on the short queries, timed in turn with tarnwick's BM25
    (presence and counts) so that each ratio comes from one stretch of machine load, and how many
    of their top-n ids agree with tarnwick's BM25(counts=True)."""
    if not peers:
        return []
    ours = {"presence": tarnwick.BM25().fit(docs, K, B, counts=False), "counts": tarnwick.BM25().fit(docs, K, B, counts=True)}
    rows = []
    for name in peers:
        start = time.perf_counter()
        try:
            peer = engines.PEERS[name](docs, K, B)
        except engines.Unavailable as exc:
            print(f"  {name} skipped: {exc}")
            continue
        build_s = time.perf_counter() - start
        try:
            if hasattr(peer, "prepare"):
                peer.prepare(queries)
            peer.answer(queries, 10)  # warm: the first batch loads the index
            for n in tops:
                t_peer, t_presence, t_counts = common.alternating_best([
                    lambda: peer.answer(queries, n),
                    lambda: ours["presence"].search(queries, n, threads=1),
                    lambda: ours["counts"].search(queries, n, threads=1)], repeat)
                ids = peer.top_ids(queries, n)
                tarnwick_ids = [list(map(int, row)) for row in ours["counts"].search(queries, n, threads=1)[1]]
                agree = sum(len(set(a) & set(b)) for a, b in zip(ids, tarnwick_ids))
                want = sum(len(b) for b in tarnwick_ids)
                rows.append({"corpus": label, "peer": name, "n": n, "qps": len(queries) / t_peer,
                             "agree": agree / max(1, want),
                             "presence_qps": len(queries) / t_presence, "counts_qps": len(queries) / t_counts})
                print(f"  {name:7} {label:9} BM25 counts 2-8   top-{n:<5} {len(queries) / t_peer:10.0f} q/s"
                      f" (tarnwick alongside: presence {len(queries) / t_presence:.0f}, counts {len(queries) / t_counts:.0f})"
                      f"  top-{n} ids shared with tarnwick {100 * agree / max(1, want):5.1f}%"
                      f"  (index built in {build_s:.0f} s)", flush=True)
        finally:
            peer.close()
    return rows


def summarize(label, tarnwick_rows, bm25s_rows, engine_rows):
    def qps(model, weights, qname, n, key="search_qps"):
        for r in tarnwick_rows:
            if (r["model"], r["weights"], r["queries"], r["n"]) == (model, weights, qname, n):
                return r[key]
        return None

    def engine(name, weights, n=10):
        # (tarnwick, peer) q/s timed alongside each other
        for r in engine_rows:
            if r["peer"] == name and r["n"] == n:
                return r[weights + "_qps"], r["qps"]
        return None, None

    def bm25s(model, weights, n=10):
        # (tarnwick, bm25s) q/s timed alongside each other
        for r in bm25s_rows:
            if r["model"] == model and r["n"] == n:
                return r[weights + "_qps"], r["bm25s_qps"]
        return None, None

    checks = [("BM25 presence vs PISA", *engine("pisa", "presence"), 1.5),
              ("BM25 presence vs bm25s", *bm25s("BM25", "presence"), 25.0),
              ("BM25 presence vs tantivy", *engine("tantivy", "presence"), None),
              ("BM25 counts vs PISA", *engine("pisa", "counts"), 2.5),
              ("BM25 counts vs tantivy", *engine("tantivy", "counts"), None),
              ("BM25 counts vs bm25s", *bm25s("BM25", "counts"), None),
              ("BM25 counts top-1000 vs PISA", *engine("pisa", "counts", 1000), 2.0),
              ("BM25 counts top-1000 vs tantivy", *engine("tantivy", "counts", 1000), None),
              ("BM25 counts top-1000 vs bm25s", *bm25s("BM25", "counts", 1000), 10.0)]
    for model in ("BM25L", "BM25Plus"):
        for weights in ("presence", "counts"):
            checks.append((f"{model} {weights} vs bm25s", *bm25s(model, weights), 6.0))
    for model in MODELS:
        for weights in ("presence", "counts"):
            checks.append((f"{model} {weights} 16-32 top-10 vs exhaustive", qps(model, weights, "16-32", 10),
                           qps(model, weights, "16-32", 10, "exhaustive_qps"), 2.0))
            for qname in ("2-8", "16-32"):
                checks.append((f"{model} {weights} {qname} top-1000 vs exhaustive", qps(model, weights, qname, 1000),
                               qps(model, weights, qname, 1000, "exhaustive_qps"), 1.0))
    print(f"\nsummary {label} (tarnwick search q/s / peer q/s; one run, shared machine)")
    for what, ours, theirs, target in checks:
        if ours is None or theirs is None:
            continue
        ratio = ours / theirs
        verdict = "" if target is None else ("  met" if ratio >= target else f"  MISSED (target {target}x)")
        print(f"  {what:45} {ours:9.0f} / {theirs:9.0f} = x{ratio:6.2f}{verdict}")
    print(flush=True)


def print_row(r):
    print(f"  {r['corpus']:9} {r['model']:8} {r['weights']:8} {r['queries']:5} top-{r['n']:<5}"
          f" search {r['search_qps']:7.0f} q/s  pruned {r['pruned_qps']:7.0f}  exhaustive {r['exhaustive_qps']:7.0f}"
          f"  search/exhaustive x{r['speedup']:5.2f}  listed {r['listed_per_query']:8.0f}/query,"
          f" pruned read {100 * r['read_share']:5.1f}%"
          f"  exact-scored {r['scored_per_query']:8.1f}/query  bounds {r['bounds_s']:.3f}s"
          f"  {'same' if r['same'] else 'DIFFERENT'}", flush=True)


def query_sets_for(docs, n_short, n_long):
    sets = {"2-8": corpora.sample_queries(docs, n_short, min_len=2, max_len=8, seed=1)}
    if n_long > 0:
        sets["16-32"] = corpora.sample_queries(docs, n_long, min_len=16, max_len=32, seed=2)
    return sets


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--corpora", default="zipf:100k,gcide",
                   help="comma-separated zipf:N (k/m suffixes), gcide, gcide:N (default zipf:100k,gcide)")
    p.add_argument("--queries", type=int, default=1000, help="short queries (default 1000)")
    p.add_argument("--long-queries", type=int, default=1000, help="16-32 token queries (default 1000; 0: none)")
    p.add_argument("--repeat", type=int, default=3, help="best of this many runs per timing")
    p.add_argument("--models", default=",".join(MODELS), help="comma-separated subset of " + ", ".join(MODELS))
    p.add_argument("--tops", default="10,1000", help="the n of top n, comma-separated (default 10,1000)")
    p.add_argument("--peers", default="bm25s,pisa,tantivy", help="comma-separated subset of bm25s, pisa, tantivy, or none")
    args = p.parse_args()

    import tarnwick

    peers = [] if args.peers == "none" else args.peers.split(",")
    models = args.models.split(",")
    for label in args.corpora.split(","):
        start = time.perf_counter()
        try:
            docs = corpora.load_named(label)
        except OSError as exc:
            print(f"{label} skipped: {exc}")
            continue
        load_s = time.perf_counter() - start
        print(f"{label}: {len(docs)} documents, {sum(map(len, docs))} tokens, loaded in {load_s:.1f} s", flush=True)
        query_sets = query_sets_for(docs, args.queries, args.long_queries)
        tops = [int(n) for n in args.tops.split(",")]
        ours = bench_tarnwick(tarnwick, label, docs, query_sets, args.repeat, models, tops)
        theirs = bench_bm25s(tarnwick, label, docs, query_sets["2-8"], args.repeat, models, tops) if "bm25s" in peers else []
        engine_rows = bench_engines(tarnwick, label, docs, query_sets["2-8"], args.repeat,
                                    [name for name in peers if name in engines.PEERS], tops)
        summarize(label, ours, theirs, engine_rows)
        del docs


if __name__ == "__main__":
    main()
