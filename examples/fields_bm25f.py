#!/usr/bin/env python3
"""BM25F over two fields of the Cranfield sample: the title, weighted 3, and the abstract.

A field is a tokenized corpus of its own, aligned by document. The records given to
``get_topk_docs`` come back whole for the best documents.

    python examples/fields_bm25f.py [--small]
"""

from __future__ import annotations

import tarnwick

from sample_data import load, small_requested, tokenize


def main() -> None:
    docs, queries = load(small_requested())
    titles = [tokenize(d["title"]) for d in docs]
    # The collection's text opens with the title: keep only what follows it.
    bodies = [tokenize(d["text"][len(d["title"]):]) for d in docs]
    model = tarnwick.BM25F().fit([titles, bodies], k=1.5, b=[0.75, 0.75], w=[3.0, 1.0])
    print(f"BM25F over {model.doc_n} documents, fields: title (w=3.0), abstract (w=1.0); "
          f"mean field lengths {model.field_avgdl[0]:.1f} and {model.field_avgdl[1]:.1f}")

    records = [{"docno": d["docno"], "title": d["title"]} for d in docs]
    query_tokens = [tokenize(q["text"]) for q in queries]
    best = model.get_topk_docs(query_tokens, records, n=3)
    for query, hits in zip(queries, best):
        print(f"\nquery {query['qid']}: {query['text']}")
        for rank, record in enumerate(hits, start=1):
            mark = "*" if record["docno"] in query["relevant"] else " "
            print(f"  {rank}. {record['docno']:>5}{mark} {record['title'][:60]}")

    # A title-only ranking for comparison: all weight on field 0.
    title_only = tarnwick.BM25F().fit([titles, bodies], w=[1.0, 0.0])
    _, ids = title_only.search(query_tokens[:1], n=1)
    print(f"\ntitle weight only, best for query {queries[0]['qid']}: {docs[ids[0][0]]['title'][:60]}")


if __name__ == "__main__":
    main()
