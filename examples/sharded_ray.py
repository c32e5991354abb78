"""A sharded index on Ray: one actor per corpus part, scores equal to one index over the whole.

Each actor counts its part (shard_statistics); the driver merges the counts (merge_statistics)
and every actor builds its shard with the whole corpus's figures (fit_shard), so that a shard's
idf and weights are those a single index holds for its documents. BM25T first passes its running
sums of ln c from actor to actor in corpus order (shard_log_sums), a sequential step. A query
batch goes to every shard; each answers its local top n, and the driver merges them into the
global top n.

Run: python examples/sharded_ray.py (needs `pip install ray`). See docs/sharding.md.
"""

from __future__ import annotations

import math
import os
import tempfile
from collections.abc import Sequence
from typing import Any

import numpy as np
import numpy.typing as npt

import tarnwick

Scores = npt.NDArray[np.float64]
Ids = npt.NDArray[np.int64]


def merge_top(answers: Sequence[tuple[Scores, Ids]], offsets: Sequence[int], n: int) -> tuple[Scores, Ids]:
    """The global top n of every query from each shard's local top lists (scores, local ids).

    Ranked as one index ranks: score descending, NaN last, equal scores by ascending global id.
    """
    queries = answers[0][0].shape[0] if answers else 0
    scores = np.zeros((queries, n), dtype=np.float64)
    ids = np.zeros((queries, n), dtype=np.int64)
    for q in range(queries):
        candidates: list[tuple[bool, float, int, float]] = []
        for (shard_scores, shard_ids), offset in zip(answers, offsets):
            for score, local in zip(shard_scores[q].tolist(), shard_ids[q].tolist()):
                nan = math.isnan(score)
                # -0.0 and 0.0 tie, as they do in one index.
                candidates.append((nan, 0.0 if nan else -score, offset + local, score))
        candidates.sort(key=lambda c: (c[0], c[1], c[2]))
        if len(candidates) < n:
            raise ValueError(f"n is {n} but the shards hold {len(candidates)} documents")
        for j, (_, _, global_id, score) in enumerate(candidates[:n]):
            scores[q, j] = score
            ids[q, j] = global_id
    return scores, ids


class ShardServer:
    """One shard, held by one Ray actor."""

    def __init__(self, model_class: str) -> None:
        self.model: Any = getattr(tarnwick, model_class)()
        self.doc_n = 0

    def statistics(self, corpus: Any) -> dict[str, Any]:
        return dict(self.model.shard_statistics(corpus))

    def log_sums(self, corpus: Any, global_stats: dict[str, Any], carried: dict[str, Any] | None, b: float,
                 counts: bool) -> dict[str, Any]:
        return dict(self.model.shard_log_sums(corpus, global_stats, carried, b, counts=counts))

    def build(self, corpus: Any, global_stats: dict[str, Any], params: dict[str, Any], counts: bool,
              log_sums: dict[str, Any] | None = None) -> int:
        if log_sums is None:
            self.model.fit_shard(corpus, global_stats, **params, counts=counts)
        else:
            self.model.fit_shard(corpus, global_stats, log_sums, **params, counts=counts)
        self.doc_n = int(self.model.doc_n)
        return self.doc_n

    def save(self, path: str) -> None:
        self.model.save_index(path)

    def load(self, path: str) -> int:
        self.model.load_index(path)
        self.doc_n = int(self.model.doc_n)
        return self.doc_n

    def search(self, queries: Any, n: int) -> tuple[Scores, Ids]:
        scores, ids = self.model.search(queries, min(n, self.doc_n))
        return np.asarray(scores), np.asarray(ids, dtype=np.int64)


class ShardedIndex:
    """A model class's index split over Ray actors, one per corpus part."""

    def __init__(self, model_class: str, shard_count: int) -> None:
        import ray  # type: ignore[import-not-found,unused-ignore]

        remote = ray.remote(ShardServer)
        self._ray = ray
        self.model_class = model_class
        self.actors: list[Any] = [remote.remote(model_class) for _ in range(shard_count)]
        self.offsets: list[int] = []

    def build(self, parts: Sequence[Any], params: dict[str, Any] | None = None, *, counts: bool = True) -> None:
        """Builds shard i from parts[i]: counts every part, merges, then builds every shard."""
        ray = self._ray
        params = params or {}
        if len(parts) != len(self.actors):
            raise ValueError(f"{len(parts)} parts for {len(self.actors)} shards")
        part_refs = [ray.put(part) for part in parts]
        stats = ray.get([a.statistics.remote(p) for a, p in zip(self.actors, part_refs)])
        whole = ray.put(tarnwick.Base.merge_statistics(stats))
        sums = None
        if self.model_class == "BM25T":
            # Each actor continues the sums the one before it handed on; Ray passes the reference
            # along, so the chain runs without a round trip through the driver.
            for actor, part in zip(self.actors, part_refs):
                sums = actor.log_sums.remote(part, whole, sums, params.get("b", 0.75), counts)
        sizes = ray.get([a.build.remote(p, whole, params, counts, sums) for a, p in zip(self.actors, part_refs)])
        self._set_offsets(sizes)

    def save(self, directory: str) -> None:
        self._ray.get([a.save.remote(os.path.join(directory, f"shard{i}.idx")) for i, a in enumerate(self.actors)])

    def load(self, directory: str) -> None:
        sizes = self._ray.get([a.load.remote(os.path.join(directory, f"shard{i}.idx")) for i, a in enumerate(self.actors)])
        self._set_offsets(sizes)

    def search(self, queries: Any, n: int = 10) -> tuple[Scores, Ids]:
        """The global top n of every query: (scores, global ids)."""
        answers = self._ray.get([a.search.remote(queries, n) for a in self.actors])
        return merge_top(answers, self.offsets, n)

    def _set_offsets(self, sizes: Sequence[int]) -> None:
        self.offsets = [int(x) for x in np.concatenate([[0], np.cumsum(sizes)[:-1]])]


def main() -> None:
    import ray  # type: ignore[import-not-found,unused-ignore]

    small = os.environ.get("TARNWICK_EXAMPLES_SMALL") == "1"
    rng = np.random.default_rng(7)
    vocabulary = [f"t{i}" for i in range(300 if small else 3000)]
    weights = 1.0 / np.arange(1, len(vocabulary) + 1)
    weights /= weights.sum()
    doc_n = 300 if small else 20000
    corpus = [list(rng.choice(vocabulary, size=int(rng.integers(1, 30)), p=weights)) for _ in range(doc_n)]
    queries = [list(rng.choice(vocabulary, size=3, p=weights)) for _ in range(20)]
    cut = [0, doc_n // 3, 2 * doc_n // 3, doc_n]
    parts = [corpus[a:b] for a, b in zip(cut, cut[1:])]

    ray.init(num_cpus=2, include_dashboard=False)
    try:
        index = ShardedIndex("BM25", len(parts))
        index.build(parts, {"k": 1.2, "b": 0.75})
        scores, ids = index.search(queries, 10)
        single_scores, single_ids = tarnwick.BM25().fit(corpus, 1.2, 0.75).search(queries, 10)
        same = np.array_equal(ids, single_ids) and scores.tobytes() == np.asarray(single_scores).tobytes()
        print(f"BM25 over {doc_n} documents in {len(parts)} shards")
        print(f"top 10 equal to one index, bit for bit: {same}")
        with tempfile.TemporaryDirectory() as directory:
            index.save(directory)
            reloaded = ShardedIndex("BM25", len(parts))
            reloaded.load(directory)
            again_scores, again_ids = reloaded.search(queries, 10)
        print(f"after save_index / load_index: {np.array_equal(again_ids, ids) and again_scores.tobytes() == scores.tobytes()}")
    finally:
        ray.shutdown()


if __name__ == "__main__":
    main()
