#!/usr/bin/env python3
"""Rank a 300-abstract sample of the Cranfield collection with tarnwick.

tarnwick does no tokenization, so this script lower-cases the text, splits it into runs of
letters and digits and drops a few stop words (sample_data.tokenize) before building a BM25 and
a BM25L model, both weighing terms by their counts. For each sample query it prints the top 5
documents of both models, marking the documents the collection judges relevant, then
precision, recall and mean average precision over all queries.

Run from anywhere:  python examples/demo.py
"""

import sys

try:
    import tarnwick
except ImportError:
    sys.exit("tarnwick is not importable: build and install it first (pip install -v .)")

from sample_data import load, tokenize

TOP = 5
RECALL_DEPTH = 20
TITLE_WIDTH = 56


def ranked(model, query_tokens):
    """Every document of each query, best first (equal scores by ascending id), with its score."""
    all_scores, all_ids = model.search(query_tokens, n=model.doc_n)
    return [list(zip(scores.tolist(), ids.tolist())) for scores, ids in zip(all_scores, all_ids)]


def short(title):
    title = title.rstrip(" .")
    return title if len(title) <= TITLE_WIDTH else title[: TITLE_WIDTH - 3] + "..."


def main():
    docs, queries = load()
    corpus = [tokenize(d["text"]) for d in docs]  # Cranfield's text opens with the title
    query_tokens = [tokenize(q["text"]) for q in queries]

    bm25 = tarnwick.BM25().fit(corpus, k=1.5, b=0.75)
    bm25l = tarnwick.BM25L().fit(corpus, k=1.5, b=0.75, delta=1.0)
    models = [("BM25 (k=1.5, b=0.75)", bm25), ("BM25L (k=1.5, b=0.75, delta=1.0)", bm25l)]

    rankings = {name: ranked(model, query_tokens) for name, model in models}

    print(f"tarnwick demo: {len(docs)} Cranfield abstracts, {len(queries)} queries, "
          f"{sum(map(len, corpus))} tokens, * = judged relevant")
    for qi, query in enumerate(queries):
        relevant = set(query["relevant"])
        print()
        print(f"Query {query['qid']}: {query['text']}")
        print(f"  tokens: {' '.join(query_tokens[qi])}")
        print(f"  relevant documents in the sample: {len(relevant)}")
        for name, _ in models:
            print(f"  {name}")
            for rank, (score, index) in enumerate(rankings[name][qi][:TOP], start=1):
                doc = docs[index]
                mark = "*" if doc["docno"] in relevant else " "
                print(f"    {rank}. {score:8.4f}  {doc['docno']:>5}{mark} {short(doc['title'])}")

    print()
    print(f"Summary over {len(queries)} queries (means)")
    print(f"  {'model':<34} {'P@5':>6} {'R@5':>6} {'R@20':>6} {'MAP':>6}")
    for name, _ in models:
        p5 = r5 = r20 = ap = 0.0
        for qi, query in enumerate(queries):
            relevant = set(query["relevant"])
            hits = [docs[index]["docno"] in relevant for _, index in rankings[name][qi]]
            p5 += sum(hits[:TOP]) / TOP
            r5 += sum(hits[:TOP]) / len(relevant)
            r20 += sum(hits[:RECALL_DEPTH]) / len(relevant)
            found = 0
            for rank, hit in enumerate(hits, start=1):
                if hit:
                    found += 1
                    ap += found / rank / len(relevant)
        n = len(queries)
        print(f"  {name:<34} {p5 / n:6.3f} {r5 / n:6.3f} {r20 / n:6.3f} {ap / n:6.3f}")


if __name__ == "__main__":
    main()
