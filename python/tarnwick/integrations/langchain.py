"""A LangChain retriever on a tarnwick ``Collection``: BM25 (or another model) over raw text.

    from tarnwick.integrations.langchain import TarnwickRetriever

    retriever = TarnwickRetriever.from_documents(docs, k=4)         # in memory
    retriever = TarnwickRetriever.from_texts(texts, metadatas, path="kb/")   # kept on disk
    retriever.invoke("how do shards merge")                          # list[Document]
    retriever.invoke("...", k=10, where={"lang": "en"})              # per call
    retriever.add_documents([Document("new text", id="n1")])
    retriever.delete(["n1"])

Like LangChain's vector stores, the retriever adds documents (``add_documents``, ``add_texts``)
and deletes them by id (``delete``); ids are strings, taken from ``Document.id`` or generated.
Metadata is stored and comes back with each document; its values are str, int, float, bool,
None or lists of those, and ``where`` filters on them (``{"year": {"$gte": 2020}}``).

Needs ``pip install tarnwick[langchain]`` (``langchain-core``).
"""

from __future__ import annotations

import math
from collections.abc import Iterable, Mapping, Sequence
from typing import Any, Optional, cast

try:
    from langchain_core.callbacks import CallbackManagerForRetrieverRun  # type: ignore[import-not-found,unused-ignore]
    from langchain_core.documents import Document  # type: ignore[import-not-found,unused-ignore]
    from langchain_core.retrievers import BaseRetriever  # type: ignore[import-not-found,unused-ignore]
    from pydantic import ConfigDict  # type: ignore[import-not-found,unused-ignore]
except ImportError:  # pragma: no cover - depends on the environment
    # The framework's own ImportError stays attached as the context.
    raise ImportError("tarnwick.integrations.langchain needs LangChain: pip install 'tarnwick[langchain]'")

from tarnwick.collection import Collection, Hit, random_ids

__all__ = ["TarnwickRetriever"]


class TarnwickRetriever(BaseRetriever):  # type: ignore[misc,unused-ignore]
    """Retrieves the ``k`` best documents of a ``tarnwick.Collection`` for a query.

    Build one with ``from_texts`` or ``from_documents``, or pass an open collection:
    ``TarnwickRetriever(collection=tarnwick.Collection("kb/"))``. ``where`` is a metadata filter
    applied to every query; ``invoke(query, k=..., where=...)`` overrides both for one call.
    """

    collection: Any
    """The ``tarnwick.Collection`` holding the documents."""
    k: int = 4
    """Number of documents to return."""
    where: Optional[dict[str, Any]] = None
    """Metadata filter for every query (the ``Collection.search`` operator style)."""
    threads: int = 0
    """Worker threads analysing and indexing added documents: 0 (the default) means one per core
    this process may run on, 1 builds on the calling thread alone. The index is the same whatever
    the number."""

    model_config = ConfigDict(arbitrary_types_allowed=True)

    @classmethod
    def from_texts(
        cls,
        texts: Iterable[str],
        metadatas: Optional[Iterable[Optional[Mapping[str, Any]]]] = None,
        ids: Optional[Iterable[Optional[str]]] = None,
        *,
        path: Any = None,
        model: str = "BM25",
        analyzer: Any = None,
        model_params: Optional[Mapping[str, Any]] = None,
        **kwargs: Any,
    ) -> TarnwickRetriever:
        """A retriever over ``texts`` in a new collection (in memory, or at ``path``).

        ``model`` and ``model_params`` choose the ranking (``"BM25"``, ``{"k": 1.2, "b":
        0.75}``), ``analyzer`` the tokenization (default: English stop words and stemmer);
        ``kwargs`` go to the retriever (``k``, ``where``, ``threads``, ``tags``...).
        """
        collection = Collection(path, model=model, analyzer=analyzer, **dict(model_params or {}))
        try:
            retriever = cls(collection=collection, **kwargs)
            retriever.add_texts(texts, metadatas, ids)
        except BaseException:
            collection.close()
            raise
        return retriever

    @classmethod
    def from_documents(cls, documents: Iterable[Document], **kwargs: Any) -> TarnwickRetriever:
        """A retriever over LangChain documents (their ids kept when set); see ``from_texts``."""
        docs = list(documents)
        return cls.from_texts([d.page_content for d in docs], [d.metadata for d in docs],
                              _ids_of(docs), **kwargs)

    def add_texts(self, texts: Iterable[str], metadatas: Optional[Iterable[Optional[Mapping[str, Any]]]] = None,
                  ids: Optional[Iterable[Optional[str]]] = None) -> list[str]:
        """Adds texts with their metadata; returns their ids (generated where None).

        An id the collection already holds raises ValueError and nothing is added.
        """
        text_list = list(texts)
        meta_list = None if metadatas is None else [dict(m) if m else None for m in metadatas]
        id_list = _fill_ids(ids, len(text_list))
        added: list[str] = self.collection.add(text_list, ids=id_list, metadata=meta_list, threads=self.threads)
        return added   # the ids given, all str

    def add_documents(self, documents: Sequence[Document], ids: Optional[Sequence[Optional[str]]] = None,
                      **kwargs: Any) -> list[str]:
        """Adds LangChain documents; ids from ``ids``, else each ``Document.id``, else generated."""
        docs = list(documents)
        chosen = list(ids) if ids is not None else _ids_of(docs)
        return self.add_texts([d.page_content for d in docs], [d.metadata for d in docs], chosen)

    def delete(self, ids: Optional[Sequence[str]] = None, **kwargs: Any) -> bool:
        """Deletes the documents with these ids (unknown ids are ignored); True when done."""
        if ids is None:
            raise ValueError("delete needs the ids of the documents to delete")
        self.collection.delete(list(ids))
        return True

    def get_by_ids(self, ids: Sequence[str]) -> list[Document]:
        """The documents with these ids that the collection holds, in the order asked."""
        return [_document(hit) for hit in self.collection.get(list(ids)) if hit is not None]

    def search_with_score(self, query: str, k: Optional[int] = None,
                          where: Optional[Mapping[str, Any]] = None) -> list[tuple[Document, float]]:
        """The best documents for ``query`` with their scores, best first."""
        hits = self.collection.search(query, self.k if k is None else k,
                                      where=self.where if where is None else where)
        return [(_document(hit), _score(hit)) for hit in hits]

    def _get_relevant_documents(self, query: str, *, run_manager: CallbackManagerForRetrieverRun,
                                **kwargs: Any) -> list[Document]:
        k = kwargs.pop("k", None)
        where = kwargs.pop("where", None)
        if kwargs:
            raise TypeError(f"unexpected search arguments: {', '.join(sorted(kwargs))} (known: k, where)")
        return [doc for doc, _ in self.search_with_score(query, k, where)]


def _document(hit: Hit) -> Document:
    return Document(page_content=hit.text, metadata=dict(hit.metadata), id=str(hit.id))


def _score(hit: Hit) -> float:
    return math.nan if hit.score is None else float(hit.score)


def _ids_of(documents: Sequence[Document]) -> list[Optional[str]]:
    return [getattr(d, "id", None) for d in documents]


def _fill_ids(ids: Optional[Iterable[Optional[str]]], count: int) -> list[str]:
    if ids is None:
        return random_ids(count)
    given = list(ids)
    if len(given) != count:
        raise ValueError(f"{len(given)} ids for {count} texts")
    if set(map(type, given)) <= {str}:   # one pass in C for the common case
        return cast(list[str], given)
    missing = given.count(None)
    if not missing:
        return list(map(str, given))
    fresh = iter(random_ids(missing))
    return [next(fresh) if doc_id is None else str(doc_id) for doc_id in given]
