"""A sharded index on Ray: one actor per corpus part, answers equal to one index over the whole.

Each actor counts its part (``shard_statistics``); the driver merges the counts
(``Base.merge_statistics``) and every actor builds its shard with the whole corpus's figures
(``fit_shard``), so that a shard's idf and weights are those one index holds for its documents.
BM25T first passes its running sums of ln c from actor to actor in corpus order
(``shard_log_sums``), a sequential step. A query batch goes to every shard; each answers its
local top n, and the driver merges them into the global top n (``merge_top``), ranked as one
index ranks.

Needs Ray (``pip install tarnwick[ray]``); Ray is imported when a ``ShardedIndex`` is made, so
``merge_top`` and ``split`` work without it. ``ray.init()`` is the caller's: a
``ShardedIndex`` uses whatever cluster is connected (or lets Ray start a local one).

    import ray, tarnwick
    from tarnwick.distributed import ShardedIndex, split

    ray.init()
    with ShardedIndex("BM25", shard_count=4) as index:
        index.build(split(corpus, 4), {"k": 1.2, "b": 0.75}, counts=True)
        scores, ids = index.search([["exact", "ranking"]], n=10)   # global ids into corpus
        index.save("shards/")                                       # one index file per shard
"""

from __future__ import annotations

import math
import os
from collections.abc import Mapping, Sequence
from typing import Any, Optional, Union

import numpy as np
import numpy.typing as npt

import tarnwick

__all__ = ["MODEL_CLASSES", "ShardServer", "ShardedIndex", "merge_top", "split"]

Scores = npt.NDArray[np.float64]
Ids = npt.NDArray[np.int64]

MODEL_CLASSES = ("TFIDF", "BM25", "BM11", "BM15", "BM25L", "BM25Plus", "BM25T", "BM25F")


def merge_top(answers: Sequence[tuple[Any, Any]], offsets: Sequence[int], n: int) -> tuple[Scores, Ids]:
    """The global top n of every query from each shard's local top lists.

    ``answers[i]`` is shard i's ``(scores, local ids)`` (as a model's ``search`` returns them, a
    row per query) and ``offsets[i]`` the global id of its first document. Ranked as one index
    ranks: score descending, NaN last, equal scores (0.0 and -0.0 alike) by ascending global id.
    Like ``search``, the result has fewer than n columns when the shards hold fewer documents.
    """
    if len(answers) != len(offsets):
        raise ValueError(f"{len(answers)} answers for {len(offsets)} offsets")
    if n < 0:
        raise ValueError(f"n must be >= 0, got {n}")
    queries = int(np.asarray(answers[0][0]).shape[0]) if answers else 0
    width = min(n, sum(int(np.asarray(ids).shape[1]) if np.asarray(ids).ndim == 2 else 0
                       for _, ids in answers)) if queries else 0
    scores = np.zeros((queries, width), dtype=np.float64)
    ids = np.zeros((queries, width), dtype=np.int64)
    shard_rows = [(np.asarray(s, dtype=np.float64), np.asarray(i, dtype=np.int64)) for s, i in answers]
    for q in range(queries):
        candidates: list[tuple[bool, float, int, float]] = []
        for (shard_scores, shard_ids), offset in zip(shard_rows, offsets):
            for score, local in zip(shard_scores[q].tolist(), shard_ids[q].tolist()):
                nan = math.isnan(score)
                # -0.0 and 0.0 tie, as they do in one index.
                candidates.append((nan, 0.0 if nan else -score, offset + local, score))
        candidates.sort(key=lambda c: (c[0], c[1], c[2]))
        for j, (_, _, global_id, score) in enumerate(candidates[:width]):
            scores[q, j] = score
            ids[q, j] = global_id
    return scores, ids


def split(corpus: Sequence[Any], shard_count: int, *, fields: bool = False) -> list[Any]:
    """``corpus`` cut into ``shard_count`` consecutive parts of near equal size, in order.

    With ``fields=True`` the corpus is a BM25F field corpus (one tokenized corpus per field) and
    each part is one too.
    """
    if shard_count < 1:
        raise ValueError(f"shard_count must be >= 1, got {shard_count}")
    size = len(corpus[0]) if fields and len(corpus) else len(corpus)
    cuts = [size * i // shard_count for i in range(shard_count + 1)]
    if fields:
        return [[field[a:b] for field in corpus] for a, b in zip(cuts, cuts[1:])]
    return [corpus[a:b] for a, b in zip(cuts, cuts[1:])]


class ShardServer:
    """One shard, held by one Ray actor (usable on its own too, as a plain object)."""

    def __init__(self, model_class: str) -> None:
        self.model: Any = getattr(tarnwick, model_class)()
        self.doc_n = 0

    def statistics(self, corpus: Any) -> dict[str, Any]:
        return dict(self.model.shard_statistics(corpus))

    def log_sums(self, corpus: Any, global_stats: dict[str, Any], carried: Optional[dict[str, Any]],
                 b: float, counts: bool) -> dict[str, Any]:
        return dict(self.model.shard_log_sums(corpus, global_stats, carried, b, counts=counts))

    def build(self, corpus: Any, global_stats: dict[str, Any], params: dict[str, Any], counts: bool,
              log_sums: Optional[dict[str, Any]] = None) -> int:
        if log_sums is None:
            self.model.fit_shard(corpus, global_stats, **params, counts=counts)
        else:
            self.model.fit_shard(corpus, global_stats, log_sums, **params, counts=counts)
        self.doc_n = int(self.model.doc_n)
        return self.doc_n

    def save(self, path: str) -> None:
        self.model.save_index(path)

    def load(self, path: str, mmap: bool = False) -> int:
        self.model.load_index(path, mmap=mmap)
        self.doc_n = int(self.model.doc_n)
        return self.doc_n

    def search(self, queries: Any, n: int) -> tuple[Scores, Ids]:
        scores, ids = self.model.search(queries, min(n, self.doc_n))
        return np.asarray(scores, dtype=np.float64), np.asarray(ids, dtype=np.int64)


def _import_ray() -> Any:
    try:
        import ray  # type: ignore[import-not-found,unused-ignore]
    except ImportError as exc:
        raise ImportError("tarnwick.distributed.ShardedIndex needs Ray: pip install 'tarnwick[ray]'") from exc
    return ray


class ShardedIndex:
    """A model's index split over Ray actors, one per corpus part.

    ``model_class`` is a model's name (``"BM25"``) or class (``tarnwick.BM25``);
    ``actor_options`` go to each actor's ``.options()`` (say ``{"num_cpus": 1}``). Global ids
    number the documents of all parts in order: part 0's first, then part 1's, and so on.
    """

    def __init__(self, model_class: Union[str, type], shard_count: int, *,
                 actor_options: Optional[Mapping[str, Any]] = None) -> None:
        name = model_class if isinstance(model_class, str) else getattr(model_class, "__name__", "")
        if name not in MODEL_CLASSES:
            raise ValueError(f"model_class must be one of {', '.join(MODEL_CLASSES)}, got {model_class!r}")
        if shard_count < 1:
            raise ValueError(f"shard_count must be >= 1, got {shard_count}")
        ray = _import_ray()
        remote = ray.remote(ShardServer)
        if actor_options:
            remote = remote.options(**actor_options)
        self._ray = ray
        self.model_class = name
        self.actors: list[Any] = [remote.remote(name) for _ in range(shard_count)]
        self.offsets: list[int] = []
        self.doc_n = 0

    def build(self, parts: Sequence[Any], params: Optional[Mapping[str, Any]] = None, *,
              counts: bool = True) -> ShardedIndex:
        """Builds shard i from ``parts[i]``: counts every part, merges, then builds every shard.

        ``params`` are the model's ``fit`` parameters by name (``{"k": 1.2, "b": 0.75}``);
        ``counts`` weighs term counts (as ``fit`` does by default) or, when False, presence.
        """
        ray = self._ray
        params = dict(params or {})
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
        return self

    def save(self, directory: Union[str, os.PathLike[str]]) -> None:
        """Writes shard i's index to ``directory/shard{i}.idx`` (each file written atomically)."""
        os.makedirs(directory, exist_ok=True)
        self._ray.get([a.save.remote(self._shard_path(directory, i)) for i, a in enumerate(self.actors)])

    def load(self, directory: Union[str, os.PathLike[str]], *, mmap: bool = False) -> ShardedIndex:
        """Reads the files ``save`` wrote, one per shard (the shard count must match)."""
        paths = [self._shard_path(directory, i) for i in range(len(self.actors))]
        missing = [p for p in paths if not os.path.isfile(p)]
        if missing:
            raise FileNotFoundError(f"no shard index at {missing[0]} ({len(self.actors)} shards expected)")
        sizes = self._ray.get([a.load.remote(p, mmap) for a, p in zip(self.actors, paths)])
        self._set_offsets(sizes)
        return self

    def search(self, queries: Sequence[Sequence[str]], n: int = 10) -> tuple[Scores, Ids]:
        """The global top n of every query, as ``(scores, global ids)`` arrays, a row per query."""
        if not self.offsets:
            raise RuntimeError("the index is empty: build or load it first")
        answers = self._ray.get([a.search.remote(queries, n) for a in self.actors])
        return merge_top(answers, self.offsets, n)

    def close(self) -> None:
        """Stops the actors (their shards go with them)."""
        for actor in self.actors:
            self._ray.kill(actor)
        self.actors = []
        self.offsets = []
        self.doc_n = 0

    def __enter__(self) -> ShardedIndex:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    @staticmethod
    def _shard_path(directory: Union[str, os.PathLike[str]], i: int) -> str:
        return os.path.join(os.fspath(directory), f"shard{i}.idx")

    def _set_offsets(self, sizes: Sequence[int]) -> None:
        self.offsets = [int(x) for x in np.concatenate([[0], np.cumsum(sizes)[:-1]])]
        self.doc_n = int(sum(sizes))
