"""tarnwick's LangChain retriever against LangChain's own ``BM25Retriever`` (langchain-community,
rank_bm25's ``BM25Okapi`` underneath) on the same GCIDE entries, in one run.

    python bench/bench_langchain.py                   # 100,000 GCIDE entries, 100 queries
    python bench/bench_langchain.py --docs 20000 --queries 50 --repeat 2

Both sides get the same raw texts and the same tokens: tarnwick's collection uses an analyzer
without stop words or stemming (lower-cased word runs), and LangChain's retriever tokenizes with
that same analyzer (its ``preprocess_func``), so any difference in ranking comes from the
weighting. Both weigh term counts with k1 = 1.5, b = 0.75; their idf differ (rank_bm25:
ln((N - df + 0.5) / (df + 0.5)), floored at 0.25 x its mean for terms in more than half the
documents; tarnwick: ln(N + 1) - ln(df + 0.5)), so the top k can differ where that matters.

Figures:

* build: ``from_texts`` on all texts (tokenizing included), best of --repeat, the two sides
  alternating;
* invoke: ``retriever.invoke(query)`` for every query, top --k, best of --repeat, alternating;
* agreement: for each query, whether both return the same ids in the same order, and the mean
  overlap of the two top-k sets.

Ratios are LangChain's time over tarnwick's, from the same run. The machine is shared, so absolute
times mean little.
"""

from __future__ import annotations

import argparse
import gc
import math
import time
from typing import Any

import numpy as np

import corpora


def make_analyzer() -> Any:
    """Lower-cased word runs, no stop words, no stemming."""
    try:
        from tarnwick import Analyzer  # type: ignore[attr-defined]
    except ImportError:  # builds without the native analyzer: the collection's stand-in
        from tarnwick._standin import StandInAnalyzer as Analyzer
    return Analyzer(stopwords=None, stemmer=None)


def timed(fn) -> tuple[float, Any]:
    gc.collect()
    start = time.perf_counter()
    result = fn()
    return time.perf_counter() - start, result


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--docs", type=int, default=100_000, help="GCIDE entries (default 100000)")
    parser.add_argument("--queries", type=int, default=100, help="queries (default 100)")
    parser.add_argument("--k", type=int, default=10, help="documents per query (default 10)")
    parser.add_argument("--repeat", type=int, default=3, help="rounds per side; the best counts (default 3)")
    parser.add_argument("--threads", type=int, default=1,
                        help="tarnwick's threads analysing and indexing the texts (default 1; 0: one per core); "
                             "LangChain's retriever has one")
    args = parser.parse_args(argv)

    import warnings

    warnings.filterwarnings("ignore", category=DeprecationWarning)
    from langchain_community.retrievers import BM25Retriever

    from tarnwick.integrations.langchain import TarnwickRetriever

    texts = corpora.gcide_texts(args.docs)
    analyzer = make_analyzer()
    tokens = analyzer.tokenize(texts[: min(len(texts), 20_000)])
    queries = [" ".join(q) for q in corpora.sample_queries(tokens, args.queries, seed=3)]
    ids = [str(i) for i in range(len(texts))]

    def tokenize(text: str) -> list[str]:
        return list(analyzer.tokenize([text])[0])

    def build_ours() -> Any:
        return TarnwickRetriever.from_texts(texts, ids=ids, analyzer=analyzer, model="BM25",
                                            model_params={"k": 1.5, "b": 0.75}, k=args.k, threads=args.threads)

    def build_theirs() -> Any:
        return BM25Retriever.from_texts(texts, ids=ids, preprocess_func=tokenize,
                                        bm25_params={"k1": 1.5, "b": 0.75}, k=args.k)

    def run_queries(retriever) -> list[list[str]]:
        return [[d.id for d in retriever.invoke(q)] for q in queries]

    build = {"tarnwick": float("inf"), "langchain": float("inf")}
    invoke = {"tarnwick": float("inf"), "langchain": float("inf")}
    answers: dict[str, list[list[str]]] = {}
    for round_ in range(args.repeat):
        order = [("tarnwick", build_ours), ("langchain", build_theirs)]
        if round_ % 2:
            order.reverse()
        for side, builder in order:
            seconds, retriever = timed(builder)
            build[side] = min(build[side], seconds)
            seconds, answers[side] = timed(lambda: run_queries(retriever))
            invoke[side] = min(invoke[side], seconds)
            if side == "tarnwick":
                retriever.collection.close()
            del retriever
        print(f"round {round_ + 1}: build {build}, invoke {invoke}", flush=True)

    ours, theirs = answers["tarnwick"], answers["langchain"]
    same = sum(a == b for a, b in zip(ours, theirs))
    overlap = sum(len(set(a) & set(b)) / max(len(b), 1) for a, b in zip(ours, theirs)) / len(queries)
    # rank_bm25 puts equal scores in descending document order, tarnwick in ascending: their scores
    # ranked with tarnwick's rule separate the tie rule from the weighting.
    reference = build_theirs()
    reranked = []
    for q in queries:
        scores = reference.vectorizer.get_scores(tokenize(q))
        order = sorted(range(len(scores)), key=lambda d: (-scores[d], d))[: args.k]
        reranked.append([ids[d] for d in order])
    same_ties = sum(a == b for a, b in zip(ours, reranked))
    # rank_bm25's own counts and lengths weighed with tarnwick's (Lucene's) idf, ln((N + 1) / (df + 0.5)):
    # what is left between the two is the idf alone.
    bm25 = reference.vectorizer
    doc_len = np.asarray(bm25.doc_len, dtype=np.float64)
    norm = 1.5 * (1 - 0.75 + 0.75 * doc_len / bm25.avgdl)
    lucene = []
    for q in queries:
        scores = np.zeros(len(doc_len))
        for term in tokenize(q):
            counts = np.array([d.get(term, 0) for d in bm25.doc_freqs], dtype=np.float64)
            df = np.count_nonzero(counts)
            if df:
                scores += (math.log(bm25.corpus_size + 1) - math.log(df + 0.5)) * (counts * 2.5 / (counts + norm))
        order = sorted(range(len(scores)), key=lambda d: (-scores[d], d))[: args.k]
        lucene.append([ids[d] for d in order if scores[d] > 0])
    same_lucene = sum(a == b for a, b in zip(ours, lucene))
    print()
    print(f"GCIDE, {len(texts)} entries; {len(queries)} queries of 2-8 tokens; top {args.k}; best of {args.repeat}; "
          f"tarnwick's build on threads={args.threads}")
    print("| | tarnwick | LangChain BM25Retriever | ratio |")
    print("|---|---:|---:|---:|")
    print(f"| build (from_texts) s | {build['tarnwick']:.3f} | {build['langchain']:.3f} | "
          f"{build['langchain'] / build['tarnwick']:.1f}x |")
    per_query = {side: invoke[side] / len(queries) * 1000 for side in invoke}
    print(f"| invoke ms per query | {per_query['tarnwick']:.3f} | {per_query['langchain']:.3f} | "
          f"{invoke['langchain'] / invoke['tarnwick']:.1f}x |")
    print(f"\ntop-{args.k} agreement: identical ids in identical order for {same} of {len(queries)} queries; "
          f"mean overlap of the top-{args.k} sets {overlap:.3f}; with rank_bm25's scores ranked by "
          f"tarnwick's tie rule (equal scores by ascending id), identical for {same_ties} of {len(queries)}; "
          f"with rank_bm25's counts and lengths weighed with tarnwick's idf and tie rule, identical for "
          f"{same_lucene} of {len(queries)}")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
