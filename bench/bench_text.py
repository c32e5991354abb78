"""Raw text in: tarnwick's native Analyzer against bm25s's tokenizer, end to end on GCIDE.

Both sides use English stop words and the Snowball English stemmer (PyStemmer): tarnwick with
``Analyzer(stopwords="english", stemmer="english")``, bm25s with ``tokenize(stopwords="en",
stemmer=Stemmer.Stemmer("english"))``. Figures, as ratios measured in the same run (each pair
timed in alternation, best of --repeat):

  * fit from raw text (analysis + index) against bm25s's tokenize + index, single thread;
  * the same fit with threads=2 against threads=1;
  * 1,000 raw-text queries, top 10, against bm25s's tokenize + retrieve;
  * the analyzer alone (Analyzer.tokenize) against bm25s's tokenize;
  * peak memory of fit(texts, analyzer=...) against tokenizing into Python lists
    (Analyzer.tokenize, the same tokens) and fit on the lists, each in a fresh interpreter.

Usage: python bench/bench_text.py [--limit N] [--queries 1000] [--repeat 3] [--json FILE]
"""

from __future__ import annotations

import argparse
import datetime
import json
import os
import random
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from common import alternating_best, fratio, table, tarnwick_module, verdict  # noqa: E402
from corpora import gcide_texts  # noqa: E402
from memory import hwm_mib, reset_peak, rss_mib, run_job  # noqa: E402



def make_queries(texts, count, seed=0):
    """Raw-text queries: 2 to 5 consecutive words of random entries."""
    rng = random.Random(seed)
    queries = []
    while len(queries) < count:
        words = rng.choice(texts).split()
        if len(words) >= 5:
            start = rng.randrange(len(words) - 4)
            queries.append(" ".join(words[start:start + rng.randint(2, 5)]))
    return queries


def peak_job(mode: str, limit: int | None) -> dict:
    """Peak resident memory (MiB above the texts) of one way to index GCIDE, in a fresh process."""
    tarnwick, why = tarnwick_module()
    if tarnwick is None:
        raise SystemExit(why)
    texts = gcide_texts(limit)
    analyzer = tarnwick.Analyzer(stopwords="english", stemmer="english")
    base = rss_mib()
    if not reset_peak():
        return {"error": "the kernel does not let /proc/self/clear_refs reset the peak"}
    if mode == "text":
        tarnwick.BM25().fit(texts, analyzer=analyzer, counts=True)
    else:
        tokens = analyzer.tokenize(texts)
        tarnwick.BM25().fit(tokens, counts=True)
    return {"peak_mib": hwm_mib() - base}


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--limit", type=int, default=None, help="first N GCIDE entries (default all)")
    parser.add_argument("--queries", type=int, default=1000)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--json", metavar="FILE", help="also write the figures to FILE (bench/plot.py draws them)")
    args = parser.parse_args(argv)

    import bm25s
    import Stemmer

    tarnwick, why = tarnwick_module()
    if tarnwick is None:
        raise SystemExit(why)
    texts = gcide_texts(args.limit)
    queries = make_queries(texts, args.queries)
    analyzer = tarnwick.Analyzer(stopwords="english", stemmer="english")
    stemmer = Stemmer.Stemmer("english")
    print(f"GCIDE: {len(texts):,} entries, {sum(map(len, texts)) / 1e6:.1f} M characters; "
          f"{len(queries):,} queries; best of {args.repeat}, alternating; taken under load "
          f"(other builds on the machine)\n")

    def bm25s_tokens(items):
        return bm25s.tokenize(items, stopwords="en", stemmer=stemmer, show_progress=False)

    def bm25s_fit():
        retriever = bm25s.BM25()
        retriever.index(bm25s_tokens(texts), show_progress=False)
        return retriever

    def ours_fit(threads):
        return tarnwick.BM25().fit(texts, analyzer=analyzer, counts=True, threads=threads)

    ours_1, ours_2, peer = alternating_best([lambda: ours_fit(1), lambda: ours_fit(2), bm25s_fit], args.repeat)
    a_ours, a_peer = alternating_best([lambda: analyzer.tokenize(texts), lambda: bm25s_tokens(texts)], args.repeat)

    model = ours_fit(1)
    retriever = bm25s_fit()
    q_ours, q_peer = alternating_best(
        [lambda: model.search(queries, n=10),
         lambda: retriever.retrieve(bm25s_tokens(queries), k=10, show_progress=False)],
        args.repeat)

    peaks = {mode: run_job("bench_text:peak_job", mode=mode, limit=args.limit) for mode in ("text", "tokens")}
    memory_ratio = None
    if all("peak_mib" in p for p in peaks.values()):
        memory_ratio = peaks["text"]["peak_mib"] / peaks["tokens"]["peak_mib"]

    rows = [
        ["fit from raw text, 1 thread vs bm25s tokenize + index", f"{ours_1:.2f} s", f"{peer:.2f} s",
         fratio(peer / ours_1), ">= 10x", verdict(peer / ours_1 >= 10)],
        ["fit from raw text, threads=2 vs threads=1", f"{ours_2:.2f} s", f"{ours_1:.2f} s",
         fratio(ours_1 / ours_2), ">= 1.7x", verdict(ours_1 / ours_2 >= 1.7)],
        [f"{len(queries):,} raw-text queries top 10 vs bm25s tokenize + retrieve", f"{q_ours:.3f} s", f"{q_peer:.3f} s",
         fratio(q_peer / q_ours), ">= 20x", verdict(q_peer / q_ours >= 20)],
        ["analyzer alone vs bm25s tokenize", f"{a_ours:.2f} s", f"{a_peer:.2f} s", fratio(a_peer / a_ours), ">= 5x",
         verdict(a_peer / a_ours >= 5)],
        ["peak memory: fit(texts, analyzer) vs tokenize in Python + fit(tokens)",
         f"{peaks['text'].get('peak_mib', float('nan')):.0f} MiB", f"{peaks['tokens'].get('peak_mib', float('nan')):.0f} MiB",
         "n/a" if memory_ratio is None else f"{memory_ratio:.2f}x", "<= 0.5x",
         verdict(None if memory_ratio is None else memory_ratio <= 0.5)],
    ]
    print(table(["figure", "tarnwick", "peer", "ratio", "target", ""], rows))
    for mode, p in peaks.items():
        if "error" in p:
            print(f"memory job {mode}: {p['error']}")
    if args.json:
        write_json(args, len(texts), len(queries), {
            "fit_s": {"tarnwick": ours_1, "tarnwick threads=2": ours_2, "bm25s": peer},
            "tokenize_s": {"tarnwick": a_ours, "bm25s": a_peer},
            "queries_s": {"tarnwick": q_ours, "bm25s": q_peer},
            "peak_mib": {"fit(texts, analyzer)": peaks["text"].get("peak_mib"),
                         "tokenize in Python + fit(tokens)": peaks["tokens"].get("peak_mib")}})
    return 0


def write_json(args, entries, queries, figures):
    meta = {"corpus": "gcide" if args.limit is None else f"gcide:{args.limit}", "documents": entries,
            "queries": queries, "repeat": args.repeat, "quick": args.limit is not None,
            "date": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC"),
            "cores": os.cpu_count(), "load_average": round(os.getloadavg()[0], 1),
            "command": "python " + " ".join(sys.argv)}
    with open(args.json, "w", encoding="utf-8") as f:
        json.dump({"meta": meta, **figures}, f, indent=1)
        f.write("\n")


if __name__ == "__main__":
    sys.exit(main())
