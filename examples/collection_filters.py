#!/usr/bin/env python3
"""A Collection over the Cranfield sample: raw text in, your ids, metadata filters, reopening.

Each abstract is stored with its Cranfield number as id and two metadata keys: ``topic`` (a
keyword of its title: heat, pressure, boundary-layer or other) and ``length`` (its word count).
Searches then rank only the documents a filter accepts.

    python examples/collection_filters.py [--small]
"""

from __future__ import annotations

import tempfile
from pathlib import Path

import tarnwick

from sample_data import load, small_requested

TOPICS = ("heat", "pressure", "boundary-layer")


def topic_of(title: str) -> str:
    return next((topic for topic in TOPICS if topic in title), "other")


def show(label: str, hits: list[tarnwick.Hit]) -> None:
    print(f"\n{label}")
    for rank, hit in enumerate(hits, start=1):
        print(f"  {rank}. {hit.score:6.3f} #{hit.id:<4} {hit.metadata['topic']:<14} "
              f"{hit.metadata['length']:>4} words  {hit.text[:50]}")
    if not hits:
        print("  (no document)")


def main() -> None:
    docs, queries = load(small_requested())
    query = queries[0]["text"]
    with tempfile.TemporaryDirectory() as folder:
        path = Path(folder) / "cranfield"
        with tarnwick.Collection(path, model="BM25", k=1.2, b=0.75) as collection:
            collection.add(
                [doc["text"] for doc in docs],
                ids=[int(doc["docno"]) for doc in docs],
                metadata=[{"topic": topic_of(doc["title"]), "length": len(doc["text"].split())} for doc in docs],
            )
            print(f"Collection of {len(collection)} documents, model {type(collection.model).__name__} "
                  f"{collection.params}")
            print(f"query: {query}")
            show("top 3, no filter:", collection.search(query, n=3))
            show("top 3 about heat:", collection.search(query, n=3, where={"topic": "heat"}))
            show("top 3 not about heat, under 120 words:",
                 collection.search(query, n=3, where={"topic": {"$ne": "heat"}, "length": {"$lt": 120}}))
            show("pressure or boundary layers:",
                 collection.search(query, n=3, where={"topic": {"$in": ["pressure", "boundary-layer"]}}))
            show("a filter nothing passes:", collection.search(query, where={"topic": "optics"}))

            best = collection.search(query, n=1)[0]
            collection.upsert([best.text + " revised"], ids=[best.id],
                              metadata=[{**best.metadata, "topic": "revised"}])
            collection.delete([doc_id for doc_id in collection if doc_id != best.id][:5])
            before = collection.search(query, n=5)
            print(f"\nafter an upsert and 5 deletes: {len(collection)} documents")

        # Reopening maps the saved index and finds every change.
        with tarnwick.Collection(path) as reopened:
            print(f"\nreopened: {len(reopened)} documents, same ranking: "
                  f"{reopened.search(query, n=5) == before}")
            revised = reopened.get([best.id])[0]
            assert revised is not None
            print(f"revised document's topic: {revised.metadata['topic']}")


if __name__ == "__main__":
    main()
