"""TEMPORARY: a model with add/delete/replace and a text analyzer, by refitting from kept tokens.

Used only while the core has no live-index methods and no Analyzer; goes when they arrive.
"""

from __future__ import annotations

import json
import re
from typing import Any

import numpy as np

from tarnwick import _core

_WORD = re.compile(r"\w+")


class StandInAnalyzer:
    def __init__(self, **config: Any) -> None:
        self.config = config

    def __eq__(self, other: object) -> bool:
        return isinstance(other, StandInAnalyzer) and other.config == self.config

    def __repr__(self) -> str:
        return f"StandInAnalyzer({self.config!r})"

    def tokenize(self, texts: list[str]) -> list[list[str]]:
        return [_WORD.findall(t.lower()) for t in texts]


class StandInModel:
    def __init__(self, name: str) -> None:
        self._name = name
        self._model = getattr(_core, name)()
        self.tokens: list[list[str]] = []
        self.params: dict[str, Any] = {}
        self.analyzer: Any = StandInAnalyzer()

    def __getattr__(self, key: str) -> Any:
        return getattr(self.__dict__["_model"], key)

    def fit(self, texts: list[str], *, analyzer: Any, counts: bool, **params: Any) -> StandInModel:
        self.analyzer = analyzer
        self.params = dict(params)
        self._model.fit([], counts=True, **params)
        self.params = {k: getattr(self._model, k) for k in params}
        self.add(texts)
        return self

    def _refit(self) -> None:
        fresh = getattr(_core, self._name)()
        fresh.fit(self.tokens, counts=True, **self.params)
        self._model = fresh

    def add(self, texts: list[str]) -> None:
        self.tokens += self.analyzer.tokenize(texts)
        self._refit()

    def delete(self, positions: Any) -> None:
        drop = set(np.asarray(positions).tolist())
        self.tokens = [t for i, t in enumerate(self.tokens) if i not in drop]
        self._refit()

    def replace(self, positions: Any, texts: list[str]) -> None:
        for p, t in zip(np.asarray(positions).tolist(), self.analyzer.tokenize(texts)):
            self.tokens[p] = t
        self._refit()

    def search(self, queries: list[str], n: int, *, threads: int = 1, subset: Any = None) -> Any:
        return self._model.search(self.analyzer.tokenize(queries), n, threads=threads, subset=subset)

    def save_index(self, path: Any) -> None:
        self._model.save_index(path)
        with open(str(path) + ".tokens", "w") as f:
            json.dump({"tokens": self.tokens, "params": self.params}, f)

    def load_index(self, path: Any, *, mmap: bool) -> None:
        self._model.load_index(path, mmap=mmap)
        with open(str(path) + ".tokens") as f:
            saved = json.load(f)
        self.tokens, self.params = saved["tokens"], saved["params"]
