"""Haystack: a document store on a tarnwick ``Collection`` and a retriever component over it.

Haystack pairs each retriever with its own document store (``InMemoryBM25Retriever`` reads an
``InMemoryDocumentStore``); so does this module:

    from haystack import Document, Pipeline
    from tarnwick.integrations.haystack import TarnwickDocumentStore, TarnwickRetriever

    store = TarnwickDocumentStore()                     # or TarnwickDocumentStore(path="kb/")
    store.write_documents([Document(content="...", meta={"lang": "en"})])
    pipeline = Pipeline()
    pipeline.add_component("retriever", TarnwickRetriever(store, top_k=5))
    pipeline.run({"retriever": {"query": "how do shards merge",
                                "filters": {"field": "meta.lang", "operator": "==", "value": "en"}}})

The store implements Haystack's document store protocol (``count_documents``,
``filter_documents``, ``write_documents`` with every ``DuplicatePolicy``, ``delete_documents``,
``to_dict`` / ``from_dict``). Retrieval filters in Haystack's syntax are turned into the
collection's ``where`` and evaluated by its database: fields are ``meta.<key>``; operators
``==``, ``!=``, ``>``, ``>=``, ``<``, ``<=``, ``in``, ``not in``, ``AND``, ``OR``, and ``NOT``
over conditions that can be negated exactly (``==``, ``!=``, ``in``, ``not in``, and ``AND`` /
``OR`` of those); anything else raises ValueError. ``filter_documents`` evaluates filters with
Haystack's own matcher.

Needs ``pip install tarnwick[haystack]`` (``haystack-ai``).
"""

from __future__ import annotations

import os
from collections.abc import Mapping
from typing import Any, Optional

try:
    from haystack import Document, component, default_from_dict, default_to_dict  # type: ignore[import-not-found,unused-ignore]
    from haystack.document_stores.errors import DuplicateDocumentError  # type: ignore[import-not-found,unused-ignore]
    from haystack.document_stores.types import (  # type: ignore[import-not-found,unused-ignore]
        DuplicatePolicy,
        FilterPolicy,
        apply_filter_policy,
    )
    from haystack.utils.filters import document_matches_filter  # type: ignore[import-not-found,unused-ignore]
except ImportError:  # pragma: no cover - depends on the environment
    # The framework's own ImportError stays attached as the context.
    raise ImportError("tarnwick.integrations.haystack needs Haystack: pip install 'tarnwick[haystack]'")

from tarnwick.collection import Collection, Hit
from tarnwick.integrations._common import model_name

__all__ = ["TarnwickDocumentStore", "TarnwickRetriever", "where_from_filters"]

_COMPARISONS = {"==": "$eq", "!=": "$ne", ">": "$gt", ">=": "$gte", "<": "$lt", "<=": "$lte",
                "in": "$in", "not in": "$nin"}
_NEGATED = {"==": "!=", "!=": "==", "in": "not in", "not in": "in"}


def where_from_filters(filters: Optional[Mapping[str, Any]]) -> Optional[dict[str, Any]]:
    """A Haystack filter as a ``Collection.search`` ``where``; None stays None."""
    if not filters:
        return None
    return _translate(filters, "filters", negate=False)


def _translate(node: Mapping[str, Any], at: str, *, negate: bool) -> dict[str, Any]:
    if not isinstance(node, Mapping) or "operator" not in node:
        raise ValueError(f"{at}: a filter is a dict with an 'operator'")
    operator = node["operator"]
    if "conditions" in node:
        conditions = node["conditions"]
        if not isinstance(conditions, list) or not conditions:
            raise ValueError(f"{at}: 'conditions' must be a non-empty list")
        if operator == "NOT":
            # NOT (a AND b ...) is NOT a OR NOT b ...; Haystack reads NOT's list as an AND.
            return _logic("OR" if not negate else "AND", conditions, at, negate=not negate)
        if operator not in ("AND", "OR"):
            raise ValueError(f"{at}: unknown logical operator {operator!r} (known: AND, OR, NOT)")
        flipped = {"AND": "OR", "OR": "AND"}[operator] if negate else operator
        return _logic(flipped, conditions, at, negate=negate)
    field = node.get("field")
    if not isinstance(field, str) or not field.startswith("meta.") or len(field) <= 5:
        raise ValueError(f"{at}: only metadata fields ('meta.<key>') can be filtered, got {field!r}")
    if operator not in _COMPARISONS:
        raise ValueError(f"{at}: unknown operator {operator!r} (known: {', '.join(_COMPARISONS)})")
    if negate:
        if operator not in _NEGATED:
            raise ValueError(f"{at}: NOT of {operator!r} has no exact equivalent here "
                             "(documents without the field); rewrite the filter without NOT")
        operator = _NEGATED[operator]
    value = node.get("value")
    if operator in ("in", "not in"):
        value = list(value) if isinstance(value, (list, tuple)) else value
    return {field[5:]: {_COMPARISONS[operator]: value}}


def _logic(operator: str, conditions: list[Any], at: str, *, negate: bool) -> dict[str, Any]:
    parts = [_translate(c, f"{at}['conditions'][{i}]", negate=negate) for i, c in enumerate(conditions)]
    return {"$and" if operator == "AND" else "$or": parts}


class TarnwickDocumentStore:
    """Haystack documents in a ``tarnwick.Collection`` (in memory, or in the directory ``path``).

    ``model``, ``model_params`` and ``analyzer`` choose the ranking and tokenization (default:
    BM25 with English stop words and stemmer; an existing collection keeps its own). Metadata values are str, int, float, bool, None
    or lists of those.
    """

    def __init__(self, path: Optional[str] = None, model: Optional[str] = None,
                 model_params: Optional[Mapping[str, Any]] = None, analyzer: Any = None) -> None:
        self.path = None if path is None else os.fspath(path)
        self.model_params = dict(model_params or {})
        # Without a model a new collection gets BM25 and an existing one keeps its own.
        chosen = {} if model is None else {"model": model}
        self.collection = Collection(self.path, analyzer=analyzer, **chosen, **self.model_params)
        self.model = model_name(self.collection)

    def to_dict(self) -> dict[str, Any]:
        """Its settings (a store kept in memory comes back empty from ``from_dict``)."""
        out: dict[str, Any] = default_to_dict(self, path=self.path, model=self.model,
                                              model_params=self.model_params)
        return out

    @classmethod
    def from_dict(cls, data: dict[str, Any]) -> TarnwickDocumentStore:
        store: TarnwickDocumentStore = default_from_dict(cls, data)
        return store

    def close(self) -> None:
        self.collection.close()

    def count_documents(self) -> int:
        return len(self.collection)

    def filter_documents(self, filters: Optional[dict[str, Any]] = None) -> list[Document]:
        """Every document the filter accepts (all of them without one), in the order added."""
        documents = [_document(hit) for hit in self.collection.get(list(self.collection)) if hit is not None]
        if not filters:
            return documents
        return [d for d in documents if document_matches_filter(filters=filters, document=d)]

    def write_documents(self, documents: list[Document], policy: DuplicatePolicy = DuplicatePolicy.NONE) -> int:
        """Writes documents; returns how many were written. ``NONE`` and ``FAIL`` raise
        ``DuplicateDocumentError`` for an id already held (nothing written), ``SKIP`` leaves it,
        ``OVERWRITE`` replaces it."""
        text: dict[str, str] = {}
        for d in documents:
            if not isinstance(d, Document):
                raise ValueError(f"write_documents takes Haystack Documents, got {type(d).__name__}")
            if d.content is None:
                raise ValueError(f"document {d.id!r} has no text content")
            text[d.id] = d.content
        unique = list({d.id: d for d in documents}.values())
        if policy == DuplicatePolicy.OVERWRITE:
            self.collection.upsert([text[d.id] for d in unique], [d.id for d in unique], [d.meta for d in unique])
            return len(unique)
        held = {hit.id for hit in self.collection.get([d.id for d in unique]) if hit is not None}
        if held and policy != DuplicatePolicy.SKIP:
            raise DuplicateDocumentError(f"the store already holds documents {sorted(held)[:5]}")
        if len(unique) < len(documents) and policy != DuplicatePolicy.SKIP:
            raise DuplicateDocumentError("the documents repeat an id")
        fresh = [d for d in unique if d.id not in held]
        self.collection.add([text[d.id] for d in fresh], ids=[d.id for d in fresh], metadata=[d.meta for d in fresh])
        return len(fresh)

    def delete_documents(self, document_ids: list[str]) -> None:
        self.collection.delete(list(document_ids))

    def bm25_retrieval(self, query: str, filters: Optional[dict[str, Any]] = None, top_k: int = 10) -> list[Document]:
        """The ``top_k`` best documents for ``query`` with their scores, best first."""
        hits = self.collection.search(query, top_k, where=where_from_filters(filters))
        return [_document(hit) for hit in hits]


@component
class TarnwickRetriever:
    """Retrieves the best documents of a ``TarnwickDocumentStore`` for a query.

    ``filters`` apply to every run (combined with a run's own by ``filter_policy``: ``REPLACE``
    or ``MERGE``); ``top_k`` is the number of documents returned.
    """

    def __init__(self, document_store: TarnwickDocumentStore, filters: Optional[dict[str, Any]] = None,
                 top_k: int = 10, filter_policy: FilterPolicy = FilterPolicy.REPLACE) -> None:
        if not isinstance(document_store, TarnwickDocumentStore):
            raise TypeError("document_store must be a TarnwickDocumentStore")
        if isinstance(top_k, bool) or not isinstance(top_k, int) or top_k <= 0:
            raise ValueError(f"top_k must be a positive int, got {top_k!r}")
        where_from_filters(filters)  # refuse a bad filter now, not at the first run
        self.document_store = document_store
        self.filters = filters
        self.top_k = top_k
        self.filter_policy = FilterPolicy.from_str(filter_policy) if isinstance(filter_policy, str) else filter_policy

    def to_dict(self) -> dict[str, Any]:
        out: dict[str, Any] = default_to_dict(self, document_store=self.document_store.to_dict(),
                                              filters=self.filters, top_k=self.top_k,
                                              filter_policy=self.filter_policy.value)
        return out

    @classmethod
    def from_dict(cls, data: dict[str, Any]) -> TarnwickRetriever:
        params = data.get("init_parameters", {})
        params["document_store"] = TarnwickDocumentStore.from_dict(params["document_store"])
        if "filter_policy" in params:
            params["filter_policy"] = FilterPolicy.from_str(params["filter_policy"])
        retriever: TarnwickRetriever = default_from_dict(cls, data)
        return retriever

    @component.output_types(documents=list[Document])  # type: ignore[untyped-decorator,unused-ignore]
    def run(self, query: str, filters: Optional[dict[str, Any]] = None,
            top_k: Optional[int] = None) -> dict[str, list[Document]]:
        chosen = apply_filter_policy(self.filter_policy, self.filters, filters)
        k = self.top_k if top_k is None else top_k
        if k < 0:
            raise ValueError(f"top_k must be >= 0, got {k}")
        return {"documents": self.document_store.bm25_retrieval(query, chosen, k)}


def _document(hit: Hit) -> Document:
    return Document(id=str(hit.id), content=hit.text, meta=dict(hit.metadata), score=hit.score)
