"""Rank fusion: one ranking out of the rankings of several retrievers.

``fuse`` merges the results of any retrievers for one query, ours or others (a dense retriever,
a web search), given either as hit lists (objects with ``.id`` and ``.score``, best first) or as
``(ids, scores)`` pairs of sequences or NumPy arrays, best first. Two methods:

* ``"rrf"``, reciprocal rank fusion: a document's fused score is the sum over the results that
  hold it of ``weight / (k + rank)``, rank counted from 1 in the order given. Only the order of
  each result matters, so scores on incomparable scales (BM25 against cosine similarity) fuse
  without tuning.
* ``"score"``, weighted normalised-score fusion: each result's scores are min-max normalised to
  [0, 1] (``(s - min) / (max - min)`` over that result's finite scores; a result whose finite
  scores are all equal gives each of them 1.0), and a document's fused score is the sum of
  ``weight * normalised score`` over the results that hold it. A NaN or -inf score normalises
  to 0.0, +inf to 1.0. Scores must grow with relevance: negate a distance first.

The fused ranking is by fused score descending, equal scores by ascending id (ints before
strings when a result mixes them), so it is the same whatever the order of equal entries in
the inputs. Sums are taken in the order of ``results``, so the same inputs always give the same
bits.
"""

from __future__ import annotations

import math
from collections.abc import Hashable, Iterable, Sequence
from dataclasses import dataclass
from typing import Any, Optional, Union

import numpy as np

__all__ = ["FusedHit", "fuse"]

METHODS = ("rrf", "score")


@dataclass(frozen=True)
class FusedHit:
    """One document of a fused ranking.

    ``item`` is the document's entry in the first result that holds it when that result is a
    hit list (a ``tarnwick.Hit`` keeps its text and metadata), None when it came from arrays.
    """

    id: Any
    score: float
    item: Any = None


@dataclass
class _Ranked:
    """One input result: ids best first, their scores (None when absent) and items."""

    ids: list[Hashable]
    scores: Optional[list[float]]
    items: list[Any]


def fuse(
    results: Sequence[Any],
    method: str = "rrf",
    k: float = 60,
    weights: Optional[Sequence[float]] = None,
    *,
    n: Optional[int] = None,
) -> list[FusedHit]:
    """Fuse the results of several retrievers for one query into one ranking, best first.

    Each entry of ``results`` is a hit list (objects with ``.id`` and, for ``method="score"``,
    ``.score``; best first) or a tuple ``(ids, scores)`` of two equally long sequences or
    arrays (best first). ``method`` is ``"rrf"`` (reciprocal rank fusion, ``weight / (k +
    rank)`` summed, rank from 1) or ``"score"`` (min-max normalised scores times their weight,
    summed). ``weights`` gives one non-negative weight per result (default 1.0 each); ``k`` is
    the rank constant of ``"rrf"``. ``n`` keeps only the best n. An id repeated within one result
    counts at its first (best) place only. Returns ``FusedHit`` objects (``id``, ``score``,
    ``item``): fused score descending, equal scores by ascending id.
    """
    if method not in METHODS:
        raise ValueError(f"method must be one of {', '.join(map(repr, METHODS))}, got {method!r}")
    if not isinstance(k, (int, float)) or isinstance(k, bool) or not math.isfinite(k) or k < 0:
        raise ValueError(f"k must be a finite number >= 0, got {k!r}")
    if n is not None and (not isinstance(n, int) or isinstance(n, bool) or n < 0):
        raise ValueError(f"n must be a non-negative int or None, got {n!r}")
    if isinstance(results, (str, bytes)) or not isinstance(results, Iterable):
        raise TypeError(f"results must be a list of results, got {type(results).__name__}")
    ranked = [_read_result(result, position, need_scores=method == "score")
              for position, result in enumerate(results)]
    weight_of = _read_weights(weights, len(ranked))

    fused: dict[Hashable, float] = {}
    items: dict[Hashable, Any] = {}
    for result, weight in zip(ranked, weight_of):
        contributions = _rrf(result, k) if method == "rrf" else _normalised(result)
        for doc_id, item, value in zip(result.ids, result.items, contributions):
            if doc_id in fused:
                fused[doc_id] += weight * value
            else:
                fused[doc_id] = weight * value
                items[doc_id] = item
    order = sorted(fused, key=lambda doc_id: (-fused[doc_id], _id_key(doc_id)))
    if n is not None:
        order = order[:n]
    return [FusedHit(doc_id, fused[doc_id], items[doc_id]) for doc_id in order]


def _rrf(result: _Ranked, k: float) -> list[float]:
    return [1.0 / (k + rank) for rank in range(1, len(result.ids) + 1)]


def _normalised(result: _Ranked) -> list[float]:
    scores = result.scores if result.scores is not None else []
    finite = [s for s in scores if math.isfinite(s)]
    low = min(finite) if finite else 0.0
    spread = (max(finite) - low) if finite else 0.0
    values = []
    for s in scores:
        if math.isnan(s) or s == -math.inf:
            values.append(0.0)
        elif s == math.inf:
            values.append(1.0)
        else:
            values.append((s - low) / spread if spread > 0 else 1.0)
    return values


def _read_weights(weights: Optional[Sequence[float]], count: int) -> list[float]:
    if weights is None:
        return [1.0] * count
    values = [float(w) for w in weights]
    if len(values) != count:
        raise ValueError(f"weights has {len(values)} entries for {count} results")
    bad = [w for w in values if not math.isfinite(w) or w < 0]
    if bad:
        raise ValueError(f"weights must be finite and >= 0, got {bad[0]!r}")
    return values


def _read_result(result: Any, position: int, *, need_scores: bool) -> _Ranked:
    if _is_pair(result):
        return _read_pair(result, position, need_scores=need_scores)
    if isinstance(result, (str, bytes)) or not isinstance(result, Iterable):
        raise TypeError(f"results[{position}]: expected a hit list or an (ids, scores) tuple, "
                        f"got {type(result).__name__}")
    ids: list[Hashable] = []
    scores: list[float] = []
    items: list[Any] = []
    seen: set[Hashable] = set()
    for place, hit in enumerate(result):
        if not hasattr(hit, "id"):
            raise TypeError(f"results[{position}][{place}]: a hit needs an .id attribute, "
                            f"got {type(hit).__name__}")
        doc_id = _read_id(hit.id, f"results[{position}][{place}].id")
        if need_scores:
            if not hasattr(hit, "score") or hit.score is None:
                raise TypeError(f"results[{position}][{place}]: method='score' needs a .score "
                                "on every hit")
            score = float(hit.score)
        if doc_id in seen:
            continue
        seen.add(doc_id)
        ids.append(doc_id)
        items.append(hit)
        if need_scores:
            scores.append(score)
    return _Ranked(ids, scores if need_scores else None, items)


def _is_pair(result: Any) -> bool:
    # A tuple of two sequences: (ids, scores). A tuple of two hits is a hit list.
    return (isinstance(result, tuple) and len(result) == 2
            and not hasattr(result[0], "id") and not hasattr(result[1], "id"))


def _read_pair(result: tuple[Any, Any], position: int, *, need_scores: bool) -> _Ranked:
    raw_ids, raw_scores = (np.asarray(part) for part in result)
    if raw_ids.ndim != 1 or raw_scores.ndim != 1:
        raise ValueError(f"results[{position}]: ids and scores must be one-dimensional "
                         f"(one query), got shapes {raw_ids.shape} and {raw_scores.shape}")
    if len(raw_ids) != len(raw_scores):
        raise ValueError(f"results[{position}]: {len(raw_ids)} ids but {len(raw_scores)} scores")
    if raw_ids.dtype.kind == "f" and len(raw_ids):
        raise TypeError(f"results[{position}]: ids are floating point; the pair is (ids, scores) "
                        "(a model's search returns (scores, ids))")
    if raw_scores.dtype.kind not in "fiub" and len(raw_scores):
        raise TypeError(f"results[{position}]: scores must be numbers, got dtype {raw_scores.dtype}")
    ids: list[Hashable] = []
    scores: list[float] = []
    seen: set[Hashable] = set()
    for place, (raw_id, score) in enumerate(zip(raw_ids.tolist(), raw_scores.tolist())):
        doc_id = _read_id(raw_id, f"results[{position}] id {place}")
        if doc_id in seen:
            continue
        seen.add(doc_id)
        ids.append(doc_id)
        scores.append(float(score))
    return _Ranked(ids, scores if need_scores else None, [None] * len(ids))


def _read_id(value: Any, where: str) -> Hashable:
    if isinstance(value, np.integer):
        return int(value)
    if isinstance(value, np.str_):
        return str(value)
    if isinstance(value, bool) or not isinstance(value, Hashable) or isinstance(value, float):
        raise TypeError(f"{where}: an id must be an int, a str or another hashable non-float "
                        f"value, got {value!r}")
    return value


def _id_key(doc_id: Hashable) -> tuple[int, Union[int, str]]:
    # Ties rank by ascending id; ints before strings before anything else (by its repr).
    if isinstance(doc_id, int):
        return (0, doc_id)
    if isinstance(doc_id, str):
        return (1, doc_id)
    return (2, repr(doc_id))
