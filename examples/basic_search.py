#!/usr/bin/env python3
"""Build a BM25 model over the Cranfield sample and search it.

Shows the two result forms: ``search`` (NumPy arrays: scores and document ids, best first,
equal scores by id) and ``get_topk_docs`` (the texts of the best documents).

    python examples/basic_search.py [--small]
"""

from __future__ import annotations

import tarnwick

from sample_data import load, small_requested, tokenize

TOP = 3


def main() -> None:
    docs, queries = load(small_requested())
    corpus = [tokenize(d["text"]) for d in docs]
    model = tarnwick.BM25().fit(corpus, k=1.5, b=0.75)
    print(f"BM25 over {model.doc_n} documents, mean length {model.avgdl:.1f} tokens, "
          f"{len(model.idf)} terms")

    query_tokens = [tokenize(q["text"]) for q in queries]
    scores, ids = model.search(query_tokens, n=TOP)
    for query, row_scores, row_ids in zip(queries, scores, ids):
        print(f"\nquery {query['qid']}: {query['text']}")
        for rank, (score, doc_id) in enumerate(zip(row_scores, row_ids), start=1):
            doc = docs[doc_id]
            mark = "*" if doc["docno"] in query["relevant"] else " "
            print(f"  {rank}. {score:7.3f} {doc['docno']:>5}{mark} {doc['title'][:60]}")

    # The same ranking as texts: get_topk_docs takes one text per document.
    titles = [d["title"] for d in docs]
    best_titles = model.get_topk_docs(query_tokens[:1], titles, n=1)
    print(f"\nbest title for query {queries[0]['qid']}: {best_titles[0][0]}")


if __name__ == "__main__":
    main()
