"""The Haystack document store and retriever component against the real haystack-ai package."""

import pytest

pytest.importorskip("haystack")

from haystack import Document, Pipeline  # noqa: E402
from haystack.document_stores.errors import DuplicateDocumentError  # noqa: E402
from haystack.document_stores.types import DuplicatePolicy, FilterPolicy  # noqa: E402

from tarnwick.integrations.haystack import TarnwickDocumentStore, TarnwickRetriever, where_from_filters  # noqa: E402

DOCS = [
    Document(id="a", content="alpha beta", meta={"lang": "en", "year": 1960}),
    Document(id="b", content="gamma", meta={"lang": "de", "year": 1970}),
    Document(id="c", content="alpha", meta={"lang": "de", "year": 1980}),
    Document(id="d", content="alpha alpha delta", meta={"lang": "en", "year": 1990}),
]


def eq(field, value):
    return {"field": f"meta.{field}", "operator": "==", "value": value}


@pytest.fixture
def store():
    made = TarnwickDocumentStore()
    assert made.write_documents(DOCS) == 4
    yield made
    made.close()


def test_pipeline_retrieves_scored_documents_as_the_collection_ranks(store):
    pipeline = Pipeline()
    pipeline.add_component("retriever", TarnwickRetriever(store, top_k=2))
    got = pipeline.run({"retriever": {"query": "alpha"}})["retriever"]["documents"]
    want = store.collection.search("alpha", 2)
    assert [(d.id, d.score, d.content, d.meta) for d in got] == [(h.id, h.score, h.text, h.metadata) for h in want]


@pytest.mark.parametrize(
    "init_filters, run_filters, policy, want",
    [
        (None, eq("lang", "en"), FilterPolicy.REPLACE, ["a", "d"]),
        (eq("lang", "en"), None, FilterPolicy.REPLACE, ["a", "d"]),
        (eq("lang", "en"), eq("lang", "de"), FilterPolicy.REPLACE, ["c"]),
        (eq("lang", "en"), {"field": "meta.year", "operator": ">", "value": 1970}, FilterPolicy.MERGE, ["d"]),
        (None, {"operator": "OR", "conditions": [eq("year", 1960), eq("year", 1980)]}, FilterPolicy.REPLACE,
         ["a", "c"]),
        (None, {"operator": "NOT", "conditions": [eq("lang", "en")]}, FilterPolicy.REPLACE, ["c"]),
        (None, {"field": "meta.year", "operator": "not in", "value": [1960, 1990]}, FilterPolicy.REPLACE, ["c"]),
    ],
)
def test_filters_and_filter_policy(store, init_filters, run_filters, policy, want):
    retriever = TarnwickRetriever(store, filters=init_filters, filter_policy=policy)
    got = retriever.run(query="alpha", filters=run_filters)["documents"]
    assert sorted(d.id for d in got) == want


@pytest.mark.parametrize(
    "filters, where",
    [
        (eq("lang", "en"), {"lang": {"$eq": "en"}}),
        ({"operator": "AND", "conditions": [eq("a", 1), {"field": "meta.b", "operator": "<=", "value": 2}]},
         {"$and": [{"a": {"$eq": 1}}, {"b": {"$lte": 2}}]}),
        ({"operator": "NOT", "conditions": [eq("a", 1), {"field": "meta.b", "operator": "in", "value": [2]}]},
         {"$or": [{"a": {"$ne": 1}}, {"b": {"$nin": [2]}}]}),
        ({"operator": "NOT", "conditions": [{"operator": "OR", "conditions": [eq("a", 1)]}]},
         {"$or": [{"$and": [{"a": {"$ne": 1}}]}]}),
        (None, None),
    ],
)
def test_haystack_filters_become_collection_filters(filters, where):
    assert where_from_filters(filters) == where


@pytest.mark.parametrize(
    "filters, text",
    [
        ({"field": "content", "operator": "==", "value": "x"}, "only metadata fields"),
        ({"field": "meta.a", "operator": "~", "value": 1}, "unknown operator '~'"),
        ({"operator": "XOR", "conditions": [eq("a", 1)]}, "unknown logical operator"),
        ({"operator": "NOT", "conditions": [{"field": "meta.a", "operator": ">", "value": 1}]}, "no exact equivalent"),
        ({"operator": "AND", "conditions": []}, "non-empty list"),
    ],
)
def test_untranslatable_filters_are_refused(store, filters, text):
    with pytest.raises(ValueError, match=text):
        where_from_filters(filters)
    with pytest.raises(ValueError, match=text):
        TarnwickRetriever(store, filters=filters)


def test_store_protocol_counts_filters_writes_and_deletes(store):
    assert store.count_documents() == 4
    assert [d.id for d in store.filter_documents()] == ["a", "b", "c", "d"]
    assert [d.id for d in store.filter_documents({"field": "meta.year", "operator": ">=", "value": 1980})] == ["c", "d"]
    with pytest.raises(DuplicateDocumentError):
        store.write_documents([Document(id="a", content="again"), Document(id="e", content="new")])
    assert store.count_documents() == 4                # nothing written
    assert store.write_documents([Document(id="a", content="again"), Document(id="e", content="new")],
                                 policy=DuplicatePolicy.SKIP) == 1
    assert store.write_documents([Document(id="a", content="epsilon", meta={"lang": "fr"})],
                                 policy=DuplicatePolicy.OVERWRITE) == 1
    assert store.filter_documents(eq("lang", "fr")) == [Document(id="a", content="epsilon", meta={"lang": "fr"})]
    store.delete_documents(["a", "e", "never"])
    assert store.count_documents() == 3
    assert TarnwickRetriever(store).run(query="epsilon")["documents"] == []


def test_serialisation_round_trip_reopens_a_store_on_disk(tmp_path):
    store = TarnwickDocumentStore(path=str(tmp_path / "kb"), model="BM25L", model_params={"k": 1.1})
    store.write_documents(DOCS)
    retriever = TarnwickRetriever(store, top_k=3, filters=eq("lang", "en"), filter_policy="merge")
    want = retriever.run(query="alpha")["documents"]
    data = retriever.to_dict()
    store.close()
    again = TarnwickRetriever.from_dict(data)
    assert again.top_k == 3 and again.filter_policy == FilterPolicy.MERGE and again.filters == eq("lang", "en")
    assert again.run(query="alpha")["documents"] == want
    assert again.document_store.collection.params["k"] == 1.1
    again.document_store.close()
    pipeline = Pipeline()
    pipeline.add_component("retriever", TarnwickRetriever(TarnwickDocumentStore(path=str(tmp_path / "kb")), top_k=3,
                                                          filters=eq("lang", "en")))
    data = pipeline.to_dict()
    pipeline.get_component("retriever").document_store.close()
    loaded = Pipeline.from_dict(data, allowed_modules=["tarnwick.integrations.haystack"])
    assert loaded.run({"retriever": {"query": "alpha"}})["retriever"]["documents"] == want
    loaded.get_component("retriever").document_store.close()


def test_bad_arguments_are_refused(store):
    with pytest.raises(TypeError, match="TarnwickDocumentStore"):
        TarnwickRetriever(object())
    with pytest.raises(ValueError, match="top_k must be a positive int"):
        TarnwickRetriever(store, top_k=0)
    with pytest.raises(ValueError, match="top_k must be >= 0"):
        TarnwickRetriever(store).run(query="alpha", top_k=-1)
    with pytest.raises(ValueError, match="no text content"):
        store.write_documents([Document(id="x", content=None)])
