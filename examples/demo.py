#!/usr/bin/env python3
"""Rank a 300-abstract sample of the Cranfield collection with tarnwick.

tarnwick does no tokenization, so this script lower-cases the text, splits it into \\w+
tokens and drops a few stop words before building a BM25 and a BM25L model. For each
sample query it prints the top 5 documents of both models, marking the documents the
collection judges relevant, then precision, recall and mean average precision over all
queries.

Run from anywhere:  python examples/demo.py
"""

import json
import re
import sys
from pathlib import Path

try:
    import tarnwick
except ImportError:
    sys.exit("tarnwick is not importable: build and install it first (pip install .)")

DATA = Path(__file__).resolve().parent / "data"
TOP = 5
RECALL_DEPTH = 20
TITLE_WIDTH = 56

# "dash" is how Cranfield spells a dash ("exact or approximate -dash are ..."), not a word.
STOP_WORDS = frozenset(
    "a an and are as at be been by can dash do does for from has have how in into is it its "
    "of on or so such that the there this to was were what which with".split()
)
TOKEN = re.compile(r"\w+")


def tokenize(text):
    return [t for t in TOKEN.findall(text.lower()) if t not in STOP_WORDS]


def load():
    with DATA.joinpath("cranfield_sample.jsonl").open(encoding="utf-8") as fh:
        docs = [json.loads(line) for line in fh]
    with DATA.joinpath("cranfield_queries.json").open(encoding="utf-8") as fh:
        queries = json.load(fh)
    return docs, queries


def ranked(model, query_tokens, doc_count):
    """Full ranking per query, ties broken by document index.

    The library leaves the order of equal scores open, so ask for every document and
    settle ties here; otherwise the printed top 5 could differ from build to build.
    """
    all_scores, all_indices = model.get_topk(query_tokens, doc_count)
    return [
        sorted(zip(scores, indices), key=lambda pair: (-pair[0], pair[1]))
        for scores, indices in zip(all_scores, all_indices)
    ]


def short(title):
    title = title.rstrip(" .")
    return title if len(title) <= TITLE_WIDTH else title[: TITLE_WIDTH - 3] + "..."


def main():
    docs, queries = load()
    corpus = [tokenize(d["text"]) for d in docs]  # Cranfield's text opens with the title
    query_tokens = [tokenize(q["text"]) for q in queries]

    bm25 = tarnwick.BM25()
    bm25.set_model(corpus, k=1.5, b=0.75)
    bm25l = tarnwick.BM25L()
    bm25l.set_model(corpus, k=1.5, b=0.75, delta=1.0)
    models = [("BM25 (k=1.5, b=0.75)", bm25), ("BM25L (k=1.5, b=0.75, delta=1.0)", bm25l)]

    rankings = {name: ranked(model, query_tokens, len(corpus)) for name, model in models}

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
