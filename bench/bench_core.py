"""Core benchmark: corpus statistics and the query-batch converter.

1. Statistics: ``Base().init(corpus)`` then ``set_idf()`` on the Zipf corpus
   (default 100,000 documents): tokens converted and counted per second,
   peak memory beyond the corpus, and time relative to
   * building the corpus lists in Python (``corpora.ids_to_lists``: the list of
     lists of ``str`` the model is handed),
   * rank_bm25's ``BM25Okapi(corpus)`` (per-document counts, document
     frequencies, idf: the same work done in Python),
   * bm25s's own pass over the same tokens (vocabulary, ids, document
     frequencies, idf; the steps its ``index`` runs before scoring).
2. Query batch: 10,000 queries through ``get_scores`` and ``get_topk(q, 0)``
   on a ``Base`` holding no documents, so the call is conversion in and out
   only; compared with copying the query lists in Python and with bm25s
   mapping the same queries to its token ids.

Each measurement runs in a fresh interpreter (memory.py).

    python bench/bench_core.py            # 100,000 documents, 10,000 queries
    python bench/bench_core.py --docs 20k --queries 2k
"""

from __future__ import annotations

import argparse
import sys

import common
import corpora
import memory

REPEAT = 5  # the query-batch steps are short: best of REPEAT


# --------------------------------------------------------------------------
# Jobs (child processes)
# --------------------------------------------------------------------------

def stats_job(impl: str, n_docs: int, seed: int = 0, distinct: bool = False) -> dict:
    z = corpora.zipf_ids(n_docs, seed=seed)
    res = {"impl": impl, "docs": z.n_docs, "tokens": z.n_tokens}
    if impl == "python-lists":
        memory.settle()
        with memory.Step() as s:
            corpus = corpora.ids_to_lists(z)
            if distinct:
                corpus = corpora.distinct_strings(corpus)
        res.update(s.as_dict("total_"))
        return res

    corpus = corpora.ids_to_lists(z)
    if distinct:
        corpus = corpora.distinct_strings(corpus)
    del z
    memory.settle()
    if impl == "tarnwick":
        cls, why = common.tarnwick_class("Base")
        if cls is None:
            return {**res, "skipped": why}
        b = cls()
        with memory.Step() as s1:
            b.init(corpus)
        with memory.Step() as s2:
            b.set_idf()
        res.update(s1.as_dict("init_"))
        res.update(s2.as_dict("idf_"))
        res["vocab"] = len(b.idf)
    elif impl == "rank_bm25":
        import rank_bm25
        with memory.Step() as s1:
            m = rank_bm25.BM25Okapi(corpus, k1=1.5, b=0.75)
        res.update(s1.as_dict("init_"))
        res["vocab"] = len(m.idf)
    elif impl == "bm25s":
        import bm25s
        from bm25s import scoring
        with memory.Step() as s1:
            unique = bm25s.get_unique_tokens(corpus, show_progress=False)
            vocab = {t: i for i, t in enumerate(unique)}
            ids = [[vocab[t] for t in d] for d in corpus]
            dfs = scoring._calculate_doc_freqs(ids, list(vocab.values()), show_progress=False)
        with memory.Step() as s2:
            scoring._build_idf_array(dfs, n_docs=len(ids),
                                     compute_idf_fn=scoring._select_idf_scorer("robertson"),
                                     dtype="float32")
        res.update(s1.as_dict("init_"))
        res.update(s2.as_dict("idf_"))
        res["vocab"] = len(vocab)
    else:
        raise ValueError(impl)
    res["total_s"] = res["init_s"] + res.get("idf_s", 0.0)
    res["total_peak_mib"] = max(res["init_peak_mib"], res["init_retained_mib"] + res.get("idf_peak_mib", 0.0))
    res["total_retained_mib"] = res["init_retained_mib"] + res.get("idf_retained_mib", 0.0)
    return res


def query_job(impl: str, n_docs: int, n_queries: int, seed: int = 0) -> dict:
    corpus = corpora.zipf_corpus(n_docs, seed=seed)
    queries = corpora.sample_queries(corpus, n_queries, seed=seed + 1)
    res = {"impl": impl, "queries": len(queries), "tokens": sum(map(len, queries))}
    if impl == "python-copy":
        del corpus
        memory.settle()
        fn = lambda: [list(q) for q in queries]  # noqa: E731
    elif impl in ("tarnwick-get_scores", "tarnwick-get_topk0"):
        del corpus
        cls, why = common.tarnwick_class("Base")
        if cls is None:
            return {**res, "skipped": why}
        b = cls()  # no documents: the call converts the batch and returns empty results
        memory.settle()
        if impl.endswith("get_scores"):
            fn = lambda: b.get_scores(queries)  # noqa: E731
        else:
            fn = lambda: b.get_topk(queries, 0)  # noqa: E731
    elif impl == "bm25s":
        import bm25s
        r = bm25s.BM25()
        vocab: dict[str, int] = {}
        for d in corpus:
            for t in d:
                vocab.setdefault(t, len(vocab))
        r.vocab_dict = vocab
        del corpus
        memory.settle()
        fn = lambda: [r.get_tokens_ids(q) for q in queries]  # noqa: E731
    else:
        raise ValueError(impl)
    fn()  # warm-up
    with memory.Step() as s:
        fn()
    res["peak_mib"] = s.peak_mib
    res["s"] = min(s.seconds, memory.best_of(fn, REPEAT - 1))
    return res


# --------------------------------------------------------------------------
# Driver
# --------------------------------------------------------------------------

def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--docs", default="100k", help="Zipf documents (k/m suffixes allowed)")
    p.add_argument("--queries", default="10k", help="queries in the converter batch")
    p.add_argument("--seed", type=int, default=0)
    p.add_argument("--distinct-strings", action="store_true",
                   help="every token occurrence its own str object (default: one shared str per term)")
    p.add_argument("--timeout", type=float, default=3600.0)
    args = p.parse_args(argv)
    n_docs = corpora.parse_count(args.docs)
    n_queries = corpora.parse_count(args.queries)

    def run(target, **kw):
        print(f"  .. {target} {kw.get('impl')}", file=sys.stderr, flush=True)
        return memory.run_job(target, timeout=args.timeout, seed=args.seed, **kw)

    stats = {impl: run("bench_core:stats_job", impl=impl, n_docs=n_docs,
                       distinct=args.distinct_strings)
             for impl in ("python-lists", "tarnwick", "rank_bm25", "bm25s")}
    qs = {impl: run("bench_core:query_job", impl=impl, n_docs=n_docs, n_queries=n_queries)
          for impl in ("python-copy", "tarnwick-get_scores", "tarnwick-get_topk0", "bm25s")}

    ref = stats["python-lists"]
    print(f"\n== statistics: {ref.get('docs', n_docs):,} Zipf documents, {ref.get('tokens', 0):,} tokens, "
          f"{'a str object per occurrence' if args.distinct_strings else 'one shared str object per term'}")
    rows = []
    for impl, r in stats.items():
        if "skipped" in r or "error" in r:
            rows.append([impl, r.get("skipped") or r.get("error")] + [""] * 5)
            continue
        if "idf_s" in r:
            split = f"{common.fnum(r['init_s'])} + {common.fnum(r['idf_s'])}"
        else:
            split = "one step"
        rows.append([impl, common.fnum(r["total_s"]), split,
                     common.fnum(r["tokens"] / r["total_s"] / 1e6),
                     common.fnum(r["total_peak_mib"]), common.fnum(r["total_retained_mib"]),
                     r.get("vocab", "-") if isinstance(r.get("vocab"), int) else "-"])
    print(common.table(["step", "seconds", "init + idf s", "M tokens/s", "peak MiB", "kept MiB",
                        "terms"], rows, align="lrrrrrr"))
    print("  python-lists: building the list[list[str]] corpus itself (its memory is the corpus)")
    print("  peak / kept MiB of the other rows: beyond the corpus already in memory")

    ours = stats["tarnwick"]
    if "total_s" in ours:
        print("\nratios tarnwick Base.init + set_idf / other (below 1: tarnwick faster or smaller)")
        rr = []
        for impl in ("python-lists", "rank_bm25", "bm25s"):
            r = stats[impl]
            if "total_s" not in r:
                continue
            rr.append([impl, common.fratio(common.ratio(ours["total_s"], r["total_s"])),
                       common.fratio(common.ratio(ours["total_peak_mib"], r["total_peak_mib"]))
                       if impl != "python-lists" else
                       common.fratio(common.ratio(ours["total_peak_mib"], r["total_retained_mib"])) + " of corpus",
                       common.fratio(common.ratio(ours["total_retained_mib"], r["total_retained_mib"]))])
        print(common.table(["versus", "time", "peak memory", "kept memory"], rr, align="lrrr"))

    qref = qs["python-copy"]
    print(f"\n== query batch: {qref.get('queries', n_queries):,} queries, {qref.get('tokens', 0):,} tokens "
          f"(best of {REPEAT})")
    rows = []
    for impl, r in qs.items():
        if "skipped" in r or "error" in r:
            rows.append([impl, r.get("skipped") or r.get("error"), "", "", ""])
            continue
        rows.append([impl, common.fnum(r["s"] * 1e3), common.fnum(r["tokens"] / r["s"] / 1e6),
                     common.fnum(r["peak_mib"]),
                     common.fratio(common.ratio(r["s"], qref.get("s")))])
    print(common.table(["step", "ms", "M tokens/s", "peak MiB", "time / python-copy"], rows,
                       align="lrrrr"))
    for impl in ("tarnwick-get_scores", "tarnwick-get_topk0"):
        if "s" in qs[impl] and "s" in qs["bm25s"]:
            print(f"  {impl} / bm25s token-id mapping: "
                  f"{common.fratio(common.ratio(qs[impl]['s'], qs['bm25s']['s']))} time")


if __name__ == "__main__":
    main()
