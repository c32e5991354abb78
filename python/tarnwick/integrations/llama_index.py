"""A LlamaIndex retriever over nodes, kept in a tarnwick ``Collection``.

    from tarnwick.integrations.llama_index import TarnwickRetriever

    retriever = TarnwickRetriever.from_defaults(nodes=nodes, similarity_top_k=5)
    retriever.retrieve("how do shards merge")         # list[NodeWithScore]
    retriever.persist("kb/")                            # the collection, written to a directory
    again = TarnwickRetriever.from_persist_dir("kb/")   # the same nodes and ranking

Each node is stored as LlamaIndex's vector stores store it (its metadata, plus the whole node
as JSON under ``_node_content``), so a retrieved node comes back with its id, metadata and
relationships; the text indexed is ``node.get_content()``. ``where`` filters on the node's
metadata (``{"year": {"$gte": 2020}}``). A retriever built with a ``path`` keeps its nodes there
as they change.

Needs ``pip install tarnwick[llama-index]`` (``llama-index-core``).
"""

from __future__ import annotations

import os
from collections.abc import Iterable, Mapping, Sequence
from typing import Any, Optional

try:
    from llama_index.core.base.base_retriever import BaseRetriever  # type: ignore[import-not-found,unused-ignore]
    from llama_index.core.callbacks import CallbackManager  # type: ignore[import-not-found,unused-ignore]
    from llama_index.core.constants import DEFAULT_SIMILARITY_TOP_K  # type: ignore[import-not-found,unused-ignore]
    from llama_index.core.schema import BaseNode, NodeWithScore, QueryBundle  # type: ignore[import-not-found,unused-ignore]
    from llama_index.core.vector_stores.utils import (  # type: ignore[import-not-found,unused-ignore]
        metadata_dict_to_node,
        node_to_metadata_dict,
    )
except ImportError:  # pragma: no cover - depends on the environment
    # The framework's own ImportError stays attached as the context.
    raise ImportError("tarnwick.integrations.llama_index needs LlamaIndex: "
                      "pip install 'tarnwick[llama-index]'")

from tarnwick.collection import Collection, Hit
from tarnwick.integrations._common import model_name

__all__ = ["TarnwickRetriever"]

# Documents copied per batch when a collection is written to another directory.
_COPY_BATCH = 10_000


class TarnwickRetriever(BaseRetriever):  # type: ignore[misc,unused-ignore]
    """Retrieves the ``similarity_top_k`` best nodes of a ``tarnwick.Collection``."""

    def __init__(self, collection: Collection, similarity_top_k: int = DEFAULT_SIMILARITY_TOP_K,
                 where: Optional[Mapping[str, Any]] = None, callback_manager: Optional[CallbackManager] = None,
                 verbose: bool = False) -> None:
        if isinstance(similarity_top_k, bool) or not isinstance(similarity_top_k, int) or similarity_top_k < 0:
            raise ValueError(f"similarity_top_k must be a non-negative int, got {similarity_top_k!r}")
        self.collection = collection
        self.similarity_top_k = similarity_top_k
        self.where = None if where is None else dict(where)
        super().__init__(callback_manager=callback_manager, verbose=verbose)

    @classmethod
    def from_defaults(cls, nodes: Optional[Iterable[BaseNode]] = None, *, path: Any = None, model: str = "BM25",
                      analyzer: Any = None, model_params: Optional[Mapping[str, Any]] = None,
                      similarity_top_k: int = DEFAULT_SIMILARITY_TOP_K,
                      where: Optional[Mapping[str, Any]] = None, **kwargs: Any) -> TarnwickRetriever:
        """A retriever over ``nodes`` in a new collection (in memory, or at ``path``).

        ``model`` and ``model_params`` choose the ranking, ``analyzer`` the tokenization (default:
        English stop words and stemmer).
        """
        collection = Collection(path, model=model, analyzer=analyzer, **dict(model_params or {}))
        try:
            retriever = cls(collection, similarity_top_k=similarity_top_k, where=where, **kwargs)
            if nodes is not None:
                retriever.add_nodes(nodes)
        except BaseException:
            collection.close()
            raise
        return retriever

    @classmethod
    def from_persist_dir(cls, path: str | os.PathLike[str], **kwargs: Any) -> TarnwickRetriever:
        """The retriever whose collection ``persist`` (or a ``path``) wrote to ``path``."""
        if not os.path.isdir(path):
            raise FileNotFoundError(f"no collection at {os.fspath(path)!r}")
        return cls(Collection(path), **kwargs)

    def add_nodes(self, nodes: Iterable[BaseNode]) -> list[str]:
        """Adds nodes (an id already held raises ValueError, nothing added); returns their ids."""
        node_list = list(nodes)
        texts = [node.get_content() for node in node_list]
        metadata = [node_to_metadata_dict(node, remove_text=True) for node in node_list]
        added = self.collection.add(texts, ids=[node.node_id for node in node_list], metadata=metadata)
        return [str(node_id) for node_id in added]

    def delete_nodes(self, node_ids: Sequence[str]) -> int:
        """Removes the nodes with these ids (unknown ids are ignored); returns how many went."""
        return int(self.collection.delete(list(node_ids)))

    def get_nodes(self, node_ids: Sequence[str]) -> list[BaseNode]:
        """The nodes with these ids that the collection holds, in the order asked."""
        return [_node(hit) for hit in self.collection.get(list(node_ids)) if hit is not None]

    def persist(self, path: str | os.PathLike[str]) -> None:
        """Writes the collection to the directory ``path`` (a checkpoint when it already lives there).

        ``path`` must be a new or empty directory.
        """
        here = self.collection.path
        if here is not None and os.path.realpath(here) == os.path.realpath(path):
            self.collection.checkpoint()
            return
        if os.path.isdir(path) and os.listdir(path):
            raise ValueError(f"{os.fspath(path)!r} is not empty; persist writes a new collection")
        with Collection(path, model=model_name(self.collection), analyzer=self.collection.analyzer,
                        **self.collection.params) as target:
            ids = list(self.collection)
            for start in range(0, len(ids), _COPY_BATCH):
                hits = [hit for hit in self.collection.get(ids[start:start + _COPY_BATCH]) if hit is not None]
                target.add([h.text for h in hits], ids=[h.id for h in hits], metadata=[h.metadata for h in hits])

    def _retrieve(self, query_bundle: QueryBundle) -> list[NodeWithScore]:
        hits = self.collection.search(query_bundle.query_str, self.similarity_top_k, where=self.where)
        return [NodeWithScore(node=_node(hit), score=hit.score) for hit in hits]


def _node(hit: Hit) -> BaseNode:
    if "_node_content" in hit.metadata:
        node = metadata_dict_to_node(hit.metadata, text=hit.text)
    else:
        # A document added to the collection outside LlamaIndex.
        from llama_index.core.schema import TextNode  # type: ignore[import-not-found,unused-ignore]

        node = TextNode(text=hit.text, id_=str(hit.id), metadata=dict(hit.metadata))
    return node
