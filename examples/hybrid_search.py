"""Hybrid retrieval: BM25 from a Collection beside a second retriever, merged by rank fusion.

The second retriever here is a stand-in for a dense (embedding) retriever: cosine similarity of
character-trigram count vectors, written in a few lines so the example needs nothing else. A real
one (sentence embeddings in a vector store) returns the same shape: ids with scores, best first.
`tarnwick.fuse` merges the two rankings by reciprocal rank (`method="rrf"`, only the ranks count)
or by min-max normalised scores (`method="score"`, weighted).

Run: python examples/hybrid_search.py
"""

from __future__ import annotations

import math
from collections import Counter

import tarnwick
from sample_data import load, small_requested


def trigrams(text: str) -> Counter[str]:
    padded = f"  {text.lower()} "
    return Counter(padded[i:i + 3] for i in range(len(padded) - 2))


def cosine(a: Counter[str], b: Counter[str]) -> float:
    dot = sum(count * b[gram] for gram, count in a.items())
    norm = math.sqrt(sum(c * c for c in a.values())) * math.sqrt(sum(c * c for c in b.values()))
    return dot / norm if norm else 0.0


class TrigramRetriever:
    """The dense stand-in: every document's trigram vector, ranked by cosine similarity."""

    def __init__(self, ids: list[str], texts: list[str]) -> None:
        self.ids = ids
        self.vectors = [trigrams(t) for t in texts]

    def search(self, query: str, n: int) -> tuple[list[str], list[float]]:
        q = trigrams(query)
        scored = sorted(((cosine(q, v), i) for i, v in enumerate(self.vectors)), key=lambda s: (-s[0], s[1]))
        return [self.ids[i] for _, i in scored[:n]], [s for s, _ in scored[:n]]


def main() -> None:
    documents, queries = load(small_requested())
    ids = [str(d["docno"]) for d in documents]
    texts = [d["title"] + "\n" + d["text"] for d in documents]
    query = queries[0]["text"]
    relevant = set(queries[0]["relevant"])

    with tarnwick.Collection() as collection:
        collection.add(texts, ids=ids)
        lexical = collection.search(query, 20)                       # Hits with .id and .score
        dense_ids, dense_scores = TrigramRetriever(ids, texts).search(query, 20)

        print(f"hybrid search over {len(ids)} documents, query {queries[0]['qid']}: {query}")
        for method in ("rrf", "score"):
            fused = tarnwick.fuse([lexical, (dense_ids, dense_scores)], method=method,
                                  weights=[0.7, 0.3] if method == "score" else None, n=5)
            print(f"{method}:")
            for rank, hit in enumerate(fused, start=1):
                title = texts[ids.index(hit.id)].split("\n")[0]
                mark = "*" if hit.id in relevant else " "
                print(f"  {rank}. {hit.score:.4f} {hit.id:>5}{mark} {title[:60]}")


if __name__ == "__main__":
    main()
