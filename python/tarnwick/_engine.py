"""The ranking model behind a Collection: one place that knows how to build, change and search it.

A model holds the collection's documents as a list; positions are the order of the documents'
keys (``seq``), so a delete moves later documents down exactly as the model's ``delete`` does.
Every change goes through the model's own ``add``, ``delete`` and ``replace``, which keep every
score equal bit for bit to a fresh fit over the current documents.
"""

from __future__ import annotations

import os
from collections.abc import Sequence
from typing import Any

import numpy as np
import numpy.typing as npt

from tarnwick import _core

# The parameters of each single-field model, in the order its fit takes them.
MODEL_PARAMETERS: dict[str, tuple[str, ...]] = {
    "TFIDF": (),
    "BM25": ("k", "b"),
    "BM11": ("k",),
    "BM15": ("k",),
    "BM25L": ("k", "b", "delta"),
    "BM25Plus": ("k", "b", "delta"),
    "BM25T": ("k", "b", "eps", "max_iter"),
}


def model_class(name: Any) -> type[Any]:
    """The model class called ``name``; ValueError for anything a collection cannot hold."""
    if name not in MODEL_PARAMETERS:
        if name == "BM25F":
            raise ValueError("model 'BM25F' takes one corpus per field; a Collection holds single-field texts")
        known = ", ".join(repr(n) for n in MODEL_PARAMETERS)
        raise ValueError(f"unknown model {name!r} (known: {known})")
    cls: type[Any] = getattr(_core, name)
    return cls


def default_analyzer() -> Any:
    """English stop words and the English Snowball stemmer."""
    try:
        from tarnwick import Analyzer  # type: ignore[attr-defined]
    except ImportError:  # TEMPORARY until the analyzer is merged
        from tarnwick._standin import StandInAnalyzer as Analyzer

    return Analyzer(stopwords="english", stemmer="english")


def _new_model(name: str) -> Any:
    model_class(name)
    if not hasattr(_core.BM25, "add"):  # TEMPORARY until live-index methods are merged
        from tarnwick._standin import StandInModel

        return StandInModel(name)
    return model_class(name)()


class Engine:
    """A model with its class name, its parameters and its analyzer."""

    def __init__(self, model: Any) -> None:
        self.model = model
        # Counts the changes made to the model, so that a failed change knows whether it moved it.
        self.changes = 0

    @classmethod
    def empty(cls, name: str, params: dict[str, Any], analyzer: Any) -> Engine:
        """A model of no documents; TypeError/ValueError for parameters the class refuses."""
        unknown = sorted(set(params) - set(MODEL_PARAMETERS[name]))
        if unknown:
            allowed = ", ".join(MODEL_PARAMETERS[name]) or "none"
            raise ValueError(f"model {name!r} has no parameter {unknown[0]!r} (its parameters: {allowed})")
        model = _new_model(name).fit([], analyzer=analyzer, counts=True, **params)
        return cls(model)

    @classmethod
    def load(cls, name: str, path: str | os.PathLike[str]) -> Engine:
        model = _new_model(name)
        model.load_index(path, mmap=True)
        return cls(model)

    @property
    def name(self) -> str:
        return str(getattr(self.model, "_name", None) or type(self.model).__name__)

    @property
    def params(self) -> dict[str, Any]:
        return {p: getattr(self.model, p) for p in MODEL_PARAMETERS[self.name]}

    @property
    def analyzer(self) -> Any:
        return self.model.analyzer

    @property
    def size(self) -> int:
        return int(self.model.doc_n)

    def add(self, texts: Sequence[str]) -> None:
        if texts:
            self.model.add(list(texts))
            self.changes += 1

    def delete(self, positions: npt.NDArray[np.int64]) -> None:
        if len(positions):
            self.model.delete(positions)
            self.changes += 1

    def replace(self, positions: npt.NDArray[np.int64], texts: Sequence[str]) -> None:
        if len(positions):
            self.model.replace(positions, list(texts))
            self.changes += 1

    def search(
        self, queries: list[str], n: int, subset: npt.NDArray[np.int64] | None, threads: int
    ) -> tuple[npt.NDArray[np.float64], npt.NDArray[np.int64]]:
        scores, ids = self.model.search(queries, n, threads=threads, subset=subset)
        return scores, ids

    def save(self, path: str | os.PathLike[str]) -> None:
        self.model.save_index(path)
