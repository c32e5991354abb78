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

from tarnwick import _core, _text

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
    return _text.Analyzer(stopwords="english", stemmer="english")


def analyzer_settings(analyzer: Any) -> dict[str, Any]:
    """An analyzer's configuration as JSON values, to store and to build it again from."""
    if not isinstance(analyzer, _text.Analyzer):
        raise TypeError(f"analyzer must be a tarnwick.Analyzer, got {type(analyzer).__name__}")
    stopwords = analyzer.stopwords
    return {
        "stopwords": sorted(stopwords) if isinstance(stopwords, (set, frozenset)) else stopwords,
        "stemmer": analyzer.stemmer, "lowercase": analyzer.lowercase, "ascii_fold": analyzer.ascii_fold,
        "cjk": analyzer.cjk, "min_len": analyzer.min_len, "max_len": analyzer.max_len,
        "tokenizer": analyzer.tokenizer is not None,
    }


def analyzer_from_settings(settings: dict[str, Any], given: Any) -> Any:
    """The stored analyzer; ``given`` (None or an Analyzer) must equal it. A user's tokenizer
    cannot be stored: a collection built with one is opened by passing the same analyzer again."""
    if settings["tokenizer"]:
        if given is None:
            raise ValueError("this collection's analyzer has a tokenizer of your own: pass the same analyzer "
                             "(Collection(path, analyzer=...)) to open it")
        if analyzer_settings(given) != settings:
            raise ValueError(f"the collection was built with other analyzer settings ({settings}), not {given!r}")
        return given
    stored = _text.Analyzer(**{key: value for key, value in settings.items() if key != "tokenizer"})
    if given is not None and given != stored:
        raise ValueError(f"the collection was built with {stored!r}, not {given!r}")
    return stored


class Engine:
    """A model with its class name, its parameters and its analyzer."""

    def __init__(self, model: Any, analyzer: Any) -> None:
        self.model = model
        self.analyzer = analyzer
        # Counts the changes made to the model, so that a failed change knows whether it moved it.
        self.changes = 0

    @classmethod
    def empty(cls, name: str, params: dict[str, Any], analyzer: Any) -> Engine:
        """A model of no documents; TypeError/ValueError for parameters the class refuses."""
        unknown = sorted(set(params) - set(MODEL_PARAMETERS[name]))
        if unknown:
            allowed = ", ".join(MODEL_PARAMETERS[name]) or "none"
            raise ValueError(f"model {name!r} has no parameter {unknown[0]!r} (its parameters: {allowed})")
        analyzer_settings(analyzer)
        model = model_class(name)().fit([], analyzer=analyzer, counts=True, **params)
        return cls(model, analyzer)

    @classmethod
    def load(cls, name: str, path: str | os.PathLike[str], analyzer: Any) -> Engine:
        model = model_class(name)()
        model.load_index(path, mmap=True)
        engine = cls(model, analyzer)
        engine._keep_analyzer()
        return engine

    @property
    def name(self) -> str:
        return type(self.model).__name__

    @property
    def params(self) -> dict[str, Any]:
        return {p: getattr(self.model, p) for p in MODEL_PARAMETERS[self.name]}

    @property
    def size(self) -> int:
        return int(self.model.doc_n)

    def add(self, texts: Sequence[str], threads: int = 1) -> None:
        if not texts:
            return
        if self.size == 0:
            # The first documents: a fit is the same model as an add to the empty one (every
            # score bit for bit) and skips joining it, about 5% of the build. It is built aside
            # and swapped in, so a failure leaves the model as it was.
            self.model = self._fit(list(texts), threads)
        else:
            self.model.add(list(texts), threads=threads)
        self.changes += 1
        self._keep_analyzer()

    def _fit(self, texts: list[str], threads: int) -> Any:
        return model_class(self.name)().fit(texts, analyzer=self.analyzer, counts=True, threads=threads,
                                            **self.params)

    def delete(self, positions: npt.NDArray[np.int64]) -> None:
        if len(positions):
            self.model.delete(positions)
            self.changes += 1
            self._keep_analyzer()

    def replace(self, positions: npt.NDArray[np.int64], texts: Sequence[str]) -> None:
        if len(positions):
            self.model.replace(positions, list(texts))
            self.changes += 1
            self._keep_analyzer()

    def _keep_analyzer(self) -> None:
        """The model analyses queries with the collection's analyzer, whatever a change or a load left.

        Analyzers are compared by their settings (a stop-word language equals its list of words),
        so a model that already has it is left alone: writing it is a change of the model.
        """
        current = self.model.analyzer
        if current is None or analyzer_settings(current) != analyzer_settings(self.analyzer):
            self.model.analyzer = self.analyzer
        else:
            self.analyzer = current

    def search(
        self, queries: list[str], n: int, subset: npt.NDArray[np.int64] | None, threads: int
    ) -> tuple[npt.NDArray[np.float64], npt.NDArray[np.int64]]:
        scores, ids = self.model.search(queries, n, threads=threads, subset=subset)
        return scores, ids

    def save(self, path: str | os.PathLike[str]) -> None:
        self.model.save_index(path)
