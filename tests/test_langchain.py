"""The LangChain retriever against the real langchain-core package (skipped where it is missing)."""

import pytest

pytest.importorskip("langchain_core")

from langchain_core.documents import Document  # noqa: E402

import tarnwick  # noqa: E402
from tarnwick.integrations.langchain import TarnwickRetriever  # noqa: E402

TEXTS = ["alpha beta", "gamma", "alpha", "alpha alpha delta"]
METADATA = [{"year": 1960, "tags": ["x", "y"]}, None, {"year": 1980}, {"year": 1990}]
IDS = ["a", "b", "c", "d"]


@pytest.fixture
def retriever():
    made = TarnwickRetriever.from_texts(TEXTS, METADATA, IDS, k=2)
    yield made
    made.collection.close()


def as_tuples(docs):
    return [(d.id, d.page_content, d.metadata) for d in docs]


def test_invoke_ranks_as_the_collection_with_text_metadata_and_ids(retriever):
    want = retriever.collection.search("alpha", 2)
    got = retriever.invoke("alpha")
    assert as_tuples(got) == [(h.id, h.text, h.metadata) for h in want]
    assert len(got) == 2 and all(isinstance(d, Document) for d in got)
    scored = retriever.search_with_score("alpha", k=3)
    assert [(d.id, s) for d, s in scored] == [(h.id, h.score) for h in retriever.collection.search("alpha", 3)]


@pytest.mark.parametrize(
    "kwargs, want_ids",
    [
        ({"k": 1}, 1),
        ({"k": 10}, 3),                                   # only documents matching a term
        ({"where": {"year": {"$gte": 1980}}}, ["c", "d"]),
        ({"k": 10, "where": {"tags": "y"}}, ["a"]),        # a list value matches any element
        ({"where": {"year": 2050}}, []),
    ],
)
def test_invoke_takes_k_and_where_per_call(retriever, kwargs, want_ids):
    got = [d.id for d in retriever.invoke("alpha", **kwargs)]
    if isinstance(want_ids, int):
        assert len(got) == want_ids
    else:
        assert sorted(got) == want_ids


def test_retriever_level_filter_applies_to_every_query():
    retriever = TarnwickRetriever.from_texts(TEXTS, METADATA, IDS, k=10, where={"year": 1960})
    assert [d.id for d in retriever.invoke("alpha")] == ["a"]


def test_from_documents_keeps_ids_and_generates_missing_ones():
    docs = [Document("alpha beta", metadata={"src": "x"}, id="first"), Document("alpha gamma")]
    retriever = TarnwickRetriever.from_documents(docs, k=5)
    ids = list(retriever.collection)
    assert ids[0] == "first" and isinstance(ids[1], str) and len(ids[1]) == 32
    assert {d.id: d.metadata for d in retriever.invoke("alpha")} == {"first": {"src": "x"}, ids[1]: {}}


def test_add_documents_and_delete_by_id_like_a_vector_store(retriever):
    added = retriever.add_documents([Document("epsilon alpha", metadata={"year": 2000}, id="e"),
                                     Document("epsilon")])
    assert added[0] == "e" and len(added) == 2
    assert {d.id for d in retriever.invoke("epsilon", k=5)} == set(added)
    assert retriever.add_texts(["zeta"], ids=["z"]) == ["z"]
    assert retriever.delete(["e", "z", "never-there"]) is True
    assert [d.id for d in retriever.invoke("epsilon", k=5)] == [added[1]]
    assert retriever.get_by_ids(["z", "a"]) == [Document("alpha beta", metadata=METADATA[0], id="a")]
    # The ranking after the changes is the ranking of a fresh collection over the same documents.
    fresh = TarnwickRetriever.from_texts(TEXTS + ["epsilon"], METADATA + [None], IDS + [added[1]], k=5)
    assert as_tuples(retriever.invoke("alpha epsilon", k=5)) == as_tuples(fresh.invoke("alpha epsilon"))
    scores = [s for _, s in retriever.search_with_score("alpha epsilon", k=5)]
    assert scores == [s for _, s in fresh.search_with_score("alpha epsilon", k=5)]


def test_threads_build_the_same_retriever(monkeypatch):
    texts = [f"{t} {i % 7}" for i in range(50) for t in TEXTS]
    one = TarnwickRetriever.from_texts(texts, k=8, threads=1)
    one.add_texts(["alpha 3"], ids=["late"])
    asked = []
    add = tarnwick.Collection.add
    monkeypatch.setattr(tarnwick.Collection, "add",
                        lambda self, *args, **kwargs: asked.append(kwargs["threads"]) or add(self, *args, **kwargs))
    many = TarnwickRetriever.from_texts(texts, k=8)
    many.add_texts(["alpha 3"], ids=["late"])
    assert asked == [0, 0]          # by default a build takes every core the process may run on
    for query in ("alpha", "gamma delta", "alpha 3"):
        assert [(d.page_content, s) for d, s in many.search_with_score(query)] == \
               [(d.page_content, s) for d, s in one.search_with_score(query)]
    with pytest.raises(ValueError, match="threads must be"):
        TarnwickRetriever.from_texts(TEXTS, threads=-1)


def test_a_collection_on_disk_keeps_the_documents(tmp_path):
    retriever = TarnwickRetriever.from_texts(TEXTS, METADATA, IDS, path=tmp_path / "kb", model="BM25L",
                                             model_params={"k": 1.1})
    want = as_tuples(retriever.invoke("alpha"))
    retriever.collection.close()
    with tarnwick.Collection(tmp_path / "kb") as collection:
        again = TarnwickRetriever(collection=collection, k=4)
        assert as_tuples(again.invoke("alpha")) == want
        assert collection.params["k"] == 1.1


@pytest.mark.parametrize(
    "call, error, text",
    [
        (lambda r: r.add_texts(["again"], ids=["a"]), ValueError, "a"),
        (lambda r: r.add_texts(["x", "y"], ids=["p"]), ValueError, "1 ids for 2 texts"),
        (lambda r: r.delete(), ValueError, "needs the ids"),
        (lambda r: r.invoke("alpha", top_n=3), TypeError, "top_n"),
        (lambda r: r.invoke("alpha", where={"year": {"$near": 3}}), ValueError, "unknown operator"),
        (lambda r: r.add_texts(["x"], metadatas=[{"deep": {"a": 1}}]), (TypeError, ValueError), "deep"),
    ],
)
def test_refusals_leave_the_documents_as_they_were(retriever, call, error, text):
    with pytest.raises(error, match=text):
        call(retriever)
    assert list(retriever.collection) == IDS


def test_fuses_with_another_retriever_by_document_id(retriever):
    # A stand-in for a dense retriever: its own ranking of the same ids.
    dense = [Document("gamma", id="b"), Document("alpha", id="c")]
    lexical = retriever.invoke("alpha", k=3)
    assert lexical[0].id == "c"
    fused = tarnwick.fuse([lexical, dense])
    # c: 1/61 + 1/62; b: 1/61; then lexical's second and third.
    assert [h.id for h in fused] == ["c", "b", lexical[1].id, lexical[2].id]
    assert fused[0].item.page_content == "alpha"
