"""tarnwick's LangChain retriever against LangChain's own ``BM25Retriever`` (langchain-community,
rank_bm25's ``BM25Okapi`` underneath) on the same GCIDE entries, in one run.

    python bench/bench_langchain.py                   # 100,000 GCIDE entries, 100 queries
    python bench/bench_langchain.py --docs 20000 --queries 50 --repeat 2

LangChain's retriever is built two ways, both on the same raw texts as tarnwick's:

* ``split``: as a user gets it, with its default ``preprocess_func`` (``text.split()``: words
  split on white space, case and punctuation kept);
* ``our tokens``: given tarnwick's analyzer as its ``preprocess_func``, one call per text (and per
  query), so that both sides index the same tokens. This is the form the top-k agreement is
  measured on.

tarnwick's collection uses an analyzer without stop words or stemming (lower-cased word runs).
Both weigh term counts with k1 = 1.5, b = 0.75; their idf differ (rank_bm25:
ln((N - df + 0.5) / (df + 0.5)), floored at 0.25 x its mean for terms in more than half the
documents; tarnwick: ln(N + 1) - ln(df + 0.5)), so the top k can differ where that matters.

Figures:

* build: ``from_texts`` on all texts (tokenizing included), best of --repeat, the sides taking
  turns (each round starts with another side);
* invoke: ``retriever.invoke(query)`` for every query, top --k, best of --repeat;
* agreement (tarnwick against the ``our tokens`` form): for each query, whether both return the
  same ids in the same order, and the mean overlap of the two top-k sets; then the same with
  rank_bm25's scores ranked by tarnwick's tie rule, and with rank_bm25's counts weighed with
  tarnwick's idf, which separates the tie rule and the idf from the rest.

Ratios are LangChain's time over tarnwick's, from the same run. The machine is shared, so absolute
times mean little; the load average and the cores the run had are printed with the figures.
"""

from __future__ import annotations

import argparse
import gc
import math
import os
import time
from typing import Any

import numpy as np

import corpora


def make_analyzer() -> Any:
    """Lower-cased word runs, no stop words, no stemming."""
    from tarnwick import Analyzer

    return Analyzer(stopwords=None, stemmer=None)


def timed(fn) -> tuple[float, Any]:
    gc.collect()
    start = time.perf_counter()
    result = fn()
    return time.perf_counter() - start, result


def machine_state() -> str:
    cores = sorted(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else []
    load = ", ".join(f"{x:.1f}" for x in os.getloadavg())
    return f"cores {','.join(map(str, cores)) or '?'} of {os.cpu_count()}; load average {load}"


def top_ids(scores, ids: list[str], k: int, positive: bool = False) -> list[str]:
    """The ids of the k best scores, equal scores by ascending position (tarnwick's rule)."""
    order = sorted(range(len(scores)), key=lambda d: (-scores[d], d))[:k]
    return [ids[d] for d in order if not positive or scores[d] > 0]


def agreement(ours: list[list[str]], theirs: list[list[str]]) -> tuple[int, float]:
    """Queries with identical ids in identical order, and the mean overlap of the top-k sets."""
    same = sum(a == b for a, b in zip(ours, theirs))
    overlap = sum(len(set(a) & set(b)) / max(len(b), 1) for a, b in zip(ours, theirs)) / max(len(ours), 1)
    return same, overlap


def lucene_idf_answers(bm25, queries: list[str], tokenize, ids: list[str], k: int) -> list[list[str]]:
    """rank_bm25's own counts and lengths weighed with tarnwick's (Lucene's) idf,
    ln((N + 1) / (df + 0.5)), ranked by tarnwick's tie rule: what is left between the two is the idf."""
    doc_len = np.asarray(bm25.doc_len, dtype=np.float64)
    norm = 1.5 * (1 - 0.75 + 0.75 * doc_len / bm25.avgdl)
    answers = []
    for q in queries:
        scores = np.zeros(len(doc_len))
        for term in tokenize(q):
            counts = np.array([d.get(term, 0) for d in bm25.doc_freqs], dtype=np.float64)
            df = np.count_nonzero(counts)
            if df:
                scores += (math.log(bm25.corpus_size + 1) - math.log(df + 0.5)) * (counts * 2.5 / (counts + norm))
        answers.append(top_ids(scores, ids, k, positive=True))
    return answers


def breakdown(texts: list[str], ids: list[str], analyzer: Any, threads: dict[str, int], repeat: int) -> None:
    """Our build in its parts, each timed alone (best of ``repeat``, the parts taking turns)."""
    import tarnwick
    from tarnwick.integrations.langchain import TarnwickRetriever
    from common import alternating_best

    workers = threads.get("threads", 0) or len(os.sched_getaffinity(0))
    rows = [(None, [])] * len(texts)

    def retriever() -> None:
        TarnwickRetriever.from_texts(texts, ids=ids, analyzer=analyzer, model_params={"k": 1.5, "b": 0.75},
                                     **threads).collection.close()

    def collection_add() -> None:
        with tarnwick.Collection(analyzer=analyzer, k=1.5, b=0.75) as collection:
            collection.add(texts, ids=ids, threads=workers)

    def rows_alone() -> None:
        # The rows an add writes, in a collection of its own, without the model.
        with tarnwick.Collection(analyzer=analyzer) as collection:
            db = collection._db
            db.execute("BEGIN IMMEDIATE")
            collection._insert(ids, texts, rows, 1)
            db.execute("COMMIT")

    parts = {
        "TarnwickRetriever.from_texts": retriever,
        f"Collection().add(texts, ids), threads={workers}": collection_add,
        f"BM25().fit(texts, analyzer), threads={workers}": lambda: tarnwick.BM25().fit(texts, analyzer=analyzer,
                                                                                    threads=workers),
        "BM25().fit(texts, analyzer), threads=1": lambda: tarnwick.BM25().fit(texts, analyzer=analyzer),
        "the rows into SQLite alone (no model)": rows_alone,
        f"analyzer.tokenize(texts), threads={workers} (token lists out)": lambda: analyzer.tokenize(texts,
                                                                                                threads=workers),
    }
    best = alternating_best(list(parts.values()), repeat)
    print(f"\nour build in parts, each alone, best of {repeat} ({machine_state()}):")
    for name, seconds in zip(parts, best):
        print(f"  {name:60s} {seconds:.3f} s")


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--docs", type=int, default=100_000, help="GCIDE entries (default 100000)")
    parser.add_argument("--queries", type=int, default=100, help="queries (default 100)")
    parser.add_argument("--k", type=int, default=10, help="documents per query (default 10)")
    parser.add_argument("--repeat", type=int, default=3, help="rounds per side; the best counts (default 3)")
    parser.add_argument("--threads", type=int, default=None,
                        help="tarnwick's threads analysing and indexing the texts (default: the retriever's "
                             "default, one per core this process may run on; 1 for one thread); "
                             "LangChain's retriever has one")
    parser.add_argument("--breakdown", action="store_true",
                        help="also time tarnwick's build in its parts (the model's fit, the SQLite rows, ...)")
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
    threads = {} if args.threads is None else {"threads": args.threads}

    def tokenize(text: str) -> list[str]:
        return analyzer.tokenize(text)[0]

    def build_ours() -> Any:
        return TarnwickRetriever.from_texts(texts, ids=ids, analyzer=analyzer, model="BM25",
                                            model_params={"k": 1.5, "b": 0.75}, k=args.k, **threads)

    def build_split() -> Any:
        return BM25Retriever.from_texts(texts, ids=ids, bm25_params={"k1": 1.5, "b": 0.75}, k=args.k)

    def build_our_tokens() -> Any:
        return BM25Retriever.from_texts(texts, ids=ids, preprocess_func=tokenize,
                                        bm25_params={"k1": 1.5, "b": 0.75}, k=args.k)

    def run_queries(retriever) -> list[list[str]]:
        return [[d.id for d in retriever.invoke(q)] for q in queries]

    sides = {"tarnwick": build_ours, "split": build_split, "our tokens": build_our_tokens}
    build = dict.fromkeys(sides, float("inf"))
    invoke = dict.fromkeys(sides, float("inf"))
    answers: dict[str, list[list[str]]] = {}
    reference = None   # the last LangChain retriever over our tokens, for the agreement analysis
    state_before = machine_state()
    for round_ in range(args.repeat):
        names = list(sides)
        names = names[round_ % len(names):] + names[: round_ % len(names)]
        for side in names:
            if side == "our tokens":
                reference = None   # let the last one go before another is built
            seconds, retriever = timed(sides[side])
            build[side] = min(build[side], seconds)
            seconds, answers[side] = timed(lambda: run_queries(retriever))
            invoke[side] = min(invoke[side], seconds)
            if side == "tarnwick":
                retriever.collection.close()
            elif side == "our tokens":
                reference = retriever
            del retriever
        print(f"round {round_ + 1} ({', '.join(names)}): build {build}, invoke {invoke}", flush=True)
    state_after = machine_state()

    ours = answers["tarnwick"]
    same, overlap = agreement(ours, answers["our tokens"])
    # rank_bm25 puts equal scores in descending document order, tarnwick in ascending: their scores
    # ranked with tarnwick's rule separate the tie rule from the weighting.
    reranked = [top_ids(reference.vectorizer.get_scores(tokenize(q)), ids, args.k) for q in queries]
    same_ties, _ = agreement(ours, reranked)
    same_lucene, _ = agreement(ours, lucene_idf_answers(reference.vectorizer, queries, tokenize, ids, args.k))
    _, overlap_split = agreement(ours, answers["split"])

    used = args.threads if args.threads is not None else TarnwickRetriever.model_fields["threads"].default
    print()
    print(f"GCIDE, {len(texts)} entries; {len(queries)} queries of 2-8 tokens; top {args.k}; best of {args.repeat}; "
          f"tarnwick's build on threads={used} (0: one per core this process may run on)")
    print(f"before: {state_before}; after: {state_after}")
    print("| | tarnwick | LangChain, split (its default) | ratio | LangChain, our tokens | ratio |")
    print("|---|---:|---:|---:|---:|---:|")
    print(f"| build (from_texts) s | {build['tarnwick']:.3f} | {build['split']:.3f} | "
          f"{build['split'] / build['tarnwick']:.1f}x | {build['our tokens']:.3f} | "
          f"{build['our tokens'] / build['tarnwick']:.1f}x |")
    per_query = {side: invoke[side] / len(queries) * 1000 for side in invoke}
    print(f"| invoke ms per query | {per_query['tarnwick']:.3f} | {per_query['split']:.3f} | "
          f"{invoke['split'] / invoke['tarnwick']:.1f}x | {per_query['our tokens']:.3f} | "
          f"{invoke['our tokens'] / invoke['tarnwick']:.1f}x |")
    print(f"\ntop-{args.k} agreement with LangChain over our tokens (same tokens, count weighting): identical ids "
          f"in identical order for {same} of {len(queries)} queries; mean overlap of the top-{args.k} sets "
          f"{overlap:.3f}; with rank_bm25's scores ranked by tarnwick's tie rule (equal scores by ascending id), "
          f"identical for {same_ties} of {len(queries)}; with rank_bm25's counts and lengths weighed with "
          f"tarnwick's idf and tie rule, identical for {same_lucene} of {len(queries)}")
    print(f"(LangChain's default split indexes other tokens: mean top-{args.k} overlap with it {overlap_split:.3f})")
    if args.breakdown:
        del reference
        breakdown(texts, ids, analyzer, threads, args.repeat)
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
