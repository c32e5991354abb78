"""The LlamaIndex retriever against the real llama-index-core package (skipped where it is missing)."""

import pytest

pytest.importorskip("llama_index.core")

from llama_index.core.schema import NodeRelationship, QueryBundle, RelatedNodeInfo, TextNode  # noqa: E402

import tarnwick  # noqa: E402
from tarnwick.integrations.llama_index import TarnwickRetriever  # noqa: E402


def make_nodes():
    first = TextNode(text="alpha beta", id_="n1", metadata={"year": 1960, "tags": ["x"]},
                     excluded_llm_metadata_keys=["year"])
    first.relationships[NodeRelationship.SOURCE] = RelatedNodeInfo(node_id="doc-1")
    return [first, TextNode(text="gamma", id_="n2"), TextNode(text="alpha", id_="n3", metadata={"year": 1980}),
            TextNode(text="alpha alpha delta", id_="n4", metadata={"year": 1990})]


def described(results):
    return [(r.node.node_id, r.score, r.node.get_content(), r.node.metadata) for r in results]


@pytest.fixture
def retriever():
    made = TarnwickRetriever.from_defaults(nodes=make_nodes(), similarity_top_k=3)
    yield made
    made.collection.close()


def test_retrieve_gives_whole_nodes_with_the_collection_scores(retriever):
    results = retriever.retrieve("alpha")
    want = retriever.collection.search("alpha", 3)
    assert [(r.node.node_id, r.score) for r in results] == [(h.id, h.score) for h in want]
    n1 = next(r.node for r in results if r.node.node_id == "n1")
    assert n1.get_content() == "alpha beta" and n1.metadata == {"year": 1960, "tags": ["x"]}
    assert n1.ref_doc_id == "doc-1" and n1.excluded_llm_metadata_keys == ["year"]
    assert described(retriever.retrieve(QueryBundle("alpha"))) == described(results)


@pytest.mark.parametrize(
    "where, want",
    [
        ({"year": {"$gte": 1980}}, {"n3", "n4"}),
        ({"ref_doc_id": "doc-1"}, {"n1"}),          # LlamaIndex's own keys filter too
        ({"year": 3000}, set()),
    ],
)
def test_where_filters_on_node_metadata(where, want):
    retriever = TarnwickRetriever.from_defaults(nodes=make_nodes(), similarity_top_k=5, where=where)
    assert {r.node.node_id for r in retriever.retrieve("alpha")} == want


def test_add_delete_and_get_nodes(retriever):
    assert retriever.add_nodes([TextNode(text="epsilon alpha", id_="n5")]) == ["n5"]
    assert retriever.retrieve("epsilon")[0].node.node_id == "n5"
    assert retriever.delete_nodes(["n5", "n2", "never"]) == 2
    assert retriever.retrieve("epsilon") == [] and retriever.retrieve("gamma") == []
    assert [n.node_id for n in retriever.get_nodes(["n4", "n2", "n1"])] == ["n4", "n1"]
    with pytest.raises(ValueError):
        retriever.add_nodes([TextNode(text="again", id_="n1")])
    assert list(retriever.collection) == ["n1", "n3", "n4"]


def test_persist_and_load_give_the_same_nodes_and_ranking(retriever, tmp_path):
    before = described(retriever.retrieve("alpha delta"))
    retriever.persist(tmp_path / "kb")
    again = TarnwickRetriever.from_persist_dir(tmp_path / "kb", similarity_top_k=3)
    assert described(again.retrieve("alpha delta")) == before
    assert again.retrieve("alpha")[0].node.ref_doc_id == retriever.retrieve("alpha")[0].node.ref_doc_id
    again.collection.close()
    with pytest.raises(ValueError, match="is not empty"):
        retriever.persist(tmp_path / "kb")


def test_a_retriever_on_disk_keeps_its_changes(tmp_path):
    retriever = TarnwickRetriever.from_defaults(nodes=make_nodes(), path=tmp_path / "kb", model="BM25Plus")
    retriever.delete_nodes(["n3"])
    retriever.persist(tmp_path / "kb")                 # already there: a checkpoint
    want = described(retriever.retrieve("alpha"))
    retriever.collection.close()
    again = TarnwickRetriever.from_persist_dir(tmp_path / "kb", similarity_top_k=2)
    assert described(again.retrieve("alpha")) == want
    again.collection.close()


def test_documents_added_outside_llama_index_come_back_as_text_nodes():
    with tarnwick.Collection() as collection:
        collection.add(["alpha plain"], ids=[7], metadata=[{"src": "raw"}])
        node = TarnwickRetriever(collection).retrieve("alpha")[0].node
        assert (node.node_id, node.get_content(), node.metadata) == ("7", "alpha plain", {"src": "raw"})


@pytest.mark.parametrize("top_k", [-1, 1.5, True])
def test_bad_top_k_and_missing_directory_are_refused(tmp_path, top_k):
    with tarnwick.Collection() as collection, pytest.raises(ValueError, match="similarity_top_k"):
        TarnwickRetriever(collection, similarity_top_k=top_k)
    with pytest.raises(FileNotFoundError, match="no collection"):
        TarnwickRetriever.from_persist_dir(tmp_path / "absent")
