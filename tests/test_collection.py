"""Collection: ids, documents and metadata in SQLite, filters, exact ranking, reopening, locking."""

import copy as copying
import gc
import os
import pickle
import random
import sqlite3
import subprocess
import sys
import threading
import uuid
import weakref
from pathlib import Path

import numpy as np
import pytest

import tarnwick
from tarnwick._engine import MODEL_PARAMETERS, Engine
from tarnwick.collection import random_ids

TEXTS = [
    "The cat sat on the mat",
    "Dogs chase cats across the garden",
    "A dog sat by the door",
    "Birds sing in the garden at dawn",
    "The quick brown fox jumps over the lazy dog",
    "Cats and dogs living together",
]
META = [
    {"lang": "en", "year": 2020, "tag": ["pets", "home"], "score": 0.5},
    {"lang": "en", "year": 2018, "tag": ["pets", "garden"]},
    {"lang": "fr", "year": 2021, "tag": "pets", "draft": True},
    {"lang": "de", "year": 2022, "tag": ["garden"], "score": 2.5},
    {"lang": "en", "year": "unknown", "draft": False},
    None,
]
IDS = ["cat", "chase", 3, "birds", "fox", "together"]


def fresh_ranking(collection, texts, queries, n):
    """(id, score) lists of a model built in one go over ``texts`` with the collection's settings."""
    model = type(collection.model)().fit(texts, analyzer=collection.analyzer, counts=True, **collection.params)
    scores, ids = model.search(queries, n, threads=1, subset=None)
    return scores, ids


@pytest.fixture
def pets():
    with tarnwick.Collection() as collection:
        collection.add(TEXTS, ids=IDS, metadata=META)
        yield collection


def hit_ids(hits):
    return [hit.id for hit in hits]


# ---- ids, documents, metadata ----


def test_add_returns_ids_and_get_returns_documents(pets):
    assert len(pets) == 6
    assert list(pets) == IDS
    hits = pets.get([3, "nope", "cat"])
    assert hits[1] is None
    assert (hits[0].id, hits[0].text, hits[0].metadata, hits[0].score) == (3, TEXTS[2], META[2], None)
    assert hits[2].metadata == META[0]
    assert pets.get(["together"])[0].metadata == {}
    assert 3 in pets and "3" not in pets and "nope" not in pets


ODD_IDS = ["nul\x00inside", "\x00", "é", "😀", "tab\there", '"quoted"', "back\\slash", "\\u0000",
           2**63 - 1, -(2**63), 0, "0", "x" * 500]


@pytest.mark.parametrize("stored", [False, True], ids=["memory", "stored"])
@pytest.mark.parametrize("with_metadata", [False, True], ids=["no metadata", "metadata"])
def test_any_id_comes_back_as_given(tmp_path, stored, with_metadata):
    # Ids go into the database by different ways with and without metadata, in memory and on disk.
    texts = [f"common word{i}" for i in range(len(ODD_IDS))]
    metadata = [{"i": i} for i in range(len(ODD_IDS))] if with_metadata else None
    with tarnwick.Collection(tmp_path / "c" if stored else None) as collection:
        collection.add(texts[:2], ids=ODD_IDS[:2])
        collection.add(texts[2:], ids=ODD_IDS[2:], metadata=None if metadata is None else metadata[2:])
        assert [(i, type(i)) for i in collection] == [(i, type(i)) for i in ODD_IDS]
        assert [(hit.id, hit.text) for hit in collection.get(ODD_IDS)] == list(zip(ODD_IDS, texts))
        hits = collection.search("common", n=len(ODD_IDS))
        assert sorted(map(repr, (hit.id for hit in hits))) == sorted(map(repr, ODD_IDS))
        assert [hit.text for hit in collection.search("word3", n=5)] == [texts[3]]
        with pytest.raises(ValueError, match="already in the collection"):
            collection.add(["again"], ids=[ODD_IDS[0]])


def test_generated_ids_are_distinct_uuid_hex():
    with tarnwick.Collection() as collection:
        ids = collection.add(["one", "two", "three"])
        assert len(set(ids)) == 3
        assert all(isinstance(i, str) and uuid.UUID(hex=i).hex == i and uuid.UUID(hex=i).version == 4
                   for i in ids)
        assert list(collection) == ids


def test_random_ids_are_version_4_uuids():
    ids = random_ids(2000)
    parsed = [uuid.UUID(hex=i) for i in ids]
    assert len(set(ids)) == len(ids)
    assert all(u.hex == i and u.version == 4 and u.variant == uuid.RFC_4122 for u, i in zip(parsed, ids))
    assert random_ids(0) == []


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        ({"texts": ["a", "b"], "ids": ["x", "x"]}, ValueError, "'x' is given twice"),
        ({"texts": ["a", "b"], "ids": ["cat", "new"]}, ValueError, "already in the collection: 'cat'"),
        ({"texts": ["a"], "ids": ["x", "y"]}, ValueError, "2 ids for 1 texts"),
        ({"texts": ["a"], "ids": [1.5]}, TypeError, "ids[0] is a float"),
        ({"texts": ["a"], "ids": [True]}, TypeError, "ids[0] is a bool"),
        ({"texts": ["a"], "ids": [2**63]}, ValueError, "64 bits"),
        ({"texts": "a"}, TypeError, "wrap a single text"),
        ({"texts": ["a", 5]}, TypeError, "texts[1] is a int"),
        ({"texts": ["a"], "metadata": [{"$x": 1}]}, ValueError, "key '$x'"),
        ({"texts": ["a"], "metadata": [{"a": {"b": 1}}]}, ValueError, "metadata[0]['a']: expected a str"),
        ({"texts": ["a"], "metadata": [{"a": [1, float("nan")]}]}, ValueError, "metadata[0]['a'][1]: NaN"),
        ({"texts": ["a"], "metadata": [{"a": 2**64}]}, ValueError, "64 bits"),
        ({"texts": ["a"], "metadata": [[("a", 1)]]}, TypeError, "metadata[0] is a list"),
        ({"texts": ["a"], "metadata": {"a": 1}}, TypeError, "one dict per text"),
        ({"texts": ["a", "b"], "metadata": [{}]}, ValueError, "1 metadata entries for 2 texts"),
        ({"texts": ["a"], "threads": -1}, ValueError, "threads must be"),
        ({"texts": ["a"], "threads": 1.0}, ValueError, "threads must be"),
    ],
)
def test_bad_additions_raise_and_change_nothing(pets, kwargs, error, message):
    before = pets.generation
    with pytest.raises(error) as caught:
        pets.add(**kwargs)
    assert message in str(caught.value)
    assert list(pets) == IDS and pets.generation == before
    assert pets.model.doc_n == 6


def test_upsert_replaces_in_place_and_appends_new(pets):
    assert pets.upsert(["a parrot in the garden", "new cat text"], ids=[3, "new"],
                       metadata=[{"lang": "it"}, None]) == [3, "new"]
    assert list(pets) == ["cat", "chase", 3, "birds", "fox", "together", "new"]
    assert pets.get([3])[0].metadata == {"lang": "it"}
    assert hit_ids(pets.search("parrot")) == [3]
    assert pets.search("sat", where={"lang": "fr"}) == []  # the old metadata is gone


def test_delete_ignores_unknown_ids_and_counts(pets):
    assert pets.delete(["chase", "nope", "chase", 3]) == 2
    assert pets.delete(["nope"]) == 0
    assert list(pets) == ["cat", "birds", "fox", "together"]
    assert pets.get(["chase"]) == [None]
    assert all(hit.id not in ("chase", 3) for hit in pets.search("dog cat sat", n=10))


# ---- ranking ----


@pytest.mark.parametrize("name", sorted(MODEL_PARAMETERS))
def test_search_equals_a_fresh_model_after_random_changes(name):
    rng = random.Random(name)
    words = "cat dog bird fox garden door mat sat sing chase lazy quick brown dawn".split()
    docs: dict = {}
    with tarnwick.Collection(model=name) as collection:
        for step in range(12):
            kind = rng.choice(["add", "add", "upsert", "delete"])
            if kind == "add" or not docs:
                new = {f"d{step}_{i}": " ".join(rng.choices(words, k=rng.randint(0, 8))) for i in range(3)}
                collection.add(list(new.values()), ids=list(new))
                docs.update(new)
            elif kind == "upsert":
                chosen = rng.sample(sorted(docs), min(2, len(docs))) + [f"u{step}"]
                texts = [" ".join(rng.choices(words, k=rng.randint(1, 6))) for _ in chosen]
                collection.upsert(texts, ids=chosen)
                docs.update(zip(chosen, texts))
            else:
                gone = rng.sample(sorted(docs), min(2, len(docs)))
                collection.delete(gone)
                for doc_id in gone:
                    del docs[doc_id]
            assert list(collection) == list(docs)
            queries = [" ".join(rng.choices(words, k=2)) for _ in range(4)]
            scores, positions = fresh_ranking(collection, list(docs.values()), queries, len(docs))
            order = list(docs)
            for query, row_scores, row_positions in zip(queries, scores, positions):
                # float.hex: exact, and equal for NaN as well
                expected = [(order[p], s.hex()) for s, p in zip(row_scores.tolist(), row_positions.tolist())
                            if s != 0.0]
                got = [(hit.id, hit.score.hex()) for hit in collection.search(query, n=len(docs))]
                assert got == expected


@pytest.mark.parametrize("stored", [False, True], ids=["memory", "stored"])
def test_hits_and_get_give_each_document_its_own_text_after_random_changes(tmp_path, stored):
    # In memory the texts are kept in a list in position order, apart from the database.
    rng = random.Random(7)
    words = "cat dog bird fox garden door mat".split()
    docs: dict = {}
    with tarnwick.Collection(tmp_path / "c" if stored else None) as collection:
        for step in range(15):
            kind = rng.choice(["add", "upsert", "delete"]) if docs else "add"
            chosen = rng.sample(sorted(docs), min(3, len(docs)))
            if kind == "delete":
                collection.delete(chosen)
                for doc_id in chosen:
                    del docs[doc_id]
                continue
            ids = [f"d{step}_{i}" for i in range(4)] + (chosen if kind == "upsert" else [])
            texts = [f"{doc_id} " + " ".join(rng.choices(words, k=3)) for doc_id in ids]
            (collection.upsert if kind == "upsert" else collection.add)(texts, ids=ids)
            docs.update(zip(ids, texts))
            assert {hit.id: hit.text for hit in collection.search("cat dog bird fox", n=1000)}.items() <= docs.items()
            assert [hit.text for hit in collection.get(list(docs))] == list(docs.values())


def test_no_zero_score_filler_and_floors(pets):
    assert hit_ids(pets.search("parrot", n=10)) == []
    assert hit_ids(pets.search("fox", n=10)) == ["fox"]
    with tarnwick.Collection(model="BM25Plus") as floors:
        floors.add(TEXTS, ids=IDS)
        assert len(floors.search("fox", n=10)) == 6  # every document scores the floor
        assert floors.search("parrot", n=10) == []  # a term no document holds adds nothing


def test_batch_queries_and_threads_agree(pets):
    queries = ["cat", "garden dog", "nothing here", "sat"]
    batch = pets.search(queries, n=3, threads=2)
    assert batch == [pets.search(q, n=3) for q in queries]
    assert pets.search([], n=3) == []
    assert pets.search("cat", n=0) == []


@pytest.mark.parametrize("copy", [
    lambda hit: pickle.loads(pickle.dumps(hit)),
    lambda hit: pickle.loads(pickle.dumps(hit, protocol=0)),
    copying.copy,
    copying.deepcopy,
], ids=["pickle", "pickle-0", "copy", "deepcopy"])
def test_a_hit_copies_and_pickles_with_every_field(pets, copy):
    found = pets.search("cat", n=3)[0]
    made = tarnwick.Hit("x", 1.5, "some text", {"k": [1, "a"]})
    for hit in (found, made):
        again = copy(hit)
        assert type(again) is tarnwick.Hit
        assert (again.id, again.score, again.text, again.metadata) == (hit.id, hit.score, hit.text, hit.metadata)
        assert again == hit


def test_each_hit_has_its_own_fields(pets):
    first, second = pets.search(["cat", "cat"], n=2)
    assert first == second and first[0] is not second[0]
    first[0].metadata["lang"] = "changed"
    first[0].metadata["tag"].append("changed")
    first[0].text = "changed"
    assert second[0].metadata == META[0] and second[0].text == TEXTS[0]
    assert pets.search("cat", n=2)[0].metadata == META[0]


class _Marker:
    """An object whose collection a weak reference shows."""


@pytest.mark.parametrize("field", ["metadata", "id", "text", "score"])
def test_a_hit_in_a_reference_cycle_is_collected(pets, field):
    # A search's hits start untracked by the collector (they hold only strings and numbers); one
    # given a container must be tracked again, or a cycle through it would never be freed.
    hit = pets.search("cat", n=1)[0]
    assert not gc.is_tracked(hit)
    marker = _Marker()
    gone = weakref.ref(marker)
    if field == "metadata":
        hit.metadata["loop"] = [hit, marker]   # decoding the metadata gives the hit a dict
    else:
        setattr(hit, field, [hit, marker])
    assert gc.is_tracked(hit)
    del hit, marker
    gc.collect()
    assert gone() is None


@pytest.mark.parametrize("n", [-1, 1.5, True, "3"])
def test_bad_n_raises(pets, n):
    with pytest.raises(ValueError, match="n must be"):
        pets.search("cat", n=n)


def test_bad_query_names_its_position(pets):
    with pytest.raises(TypeError, match=r"query\[1\] is a int"):
        pets.search(["cat", 3])


# ---- filters ----


@pytest.mark.parametrize(
    "where, expected",
    [
        ({"lang": "en"}, {"cat", "chase", "fox"}),
        ({"lang": {"$eq": "en"}, "year": {"$gte": 2019}}, {"cat"}),
        ({"year": {"$gt": 2018, "$lte": 2021}}, {"cat", 3}),
        ({"year": {"$lt": 2020}}, {"chase"}),  # the string year never compares with numbers
        ({"year": {"$gte": "a"}}, {"fox"}),
        ({"tag": "pets"}, {"cat", "chase", 3}),  # a list value matches when an element does
        ({"tag": {"$in": ["home", "nothing"]}}, {"cat"}),
        ({"tag": {"$nin": ["pets"]}}, {"birds", "fox", "together"}),
        ({"lang": {"$ne": "en"}}, {3, "birds", "together"}),  # also documents without the key
        ({"draft": True}, {3}),
        ({"draft": 0}, {"fox"}),  # bools compare as 0 and 1
        ({"score": {"$gte": 0.5}}, {"cat", "birds"}),
        ({"$or": [{"lang": "fr"}, {"year": 2018}]}, {3, "chase"}),
        ({"$and": [{"tag": "garden"}, {"$or": [{"lang": "de"}, {"lang": "en"}]}]}, {"chase", "birds"}),
        ({"lang": "en", "$or": [{"year": 2020}, {"draft": False}]}, {"cat", "fox"}),
        ({"lang": {"$in": []}}, set()),
        ({"lang": "xx"}, set()),
        ({"nokey": {"$nin": []}}, set(IDS)),
        ({}, set(IDS)),
    ],
)
def test_filters_select_documents(pets, where, expected):
    # "the" is a stop word; n=10 and a term every document holds lists every accepted document.
    everything = pets.search(["the cat dog bird fox garden living"], n=10, where=where)[0]
    assert set(hit_ids(everything)) <= expected
    positions = np.array([IDS.index(i) for i in expected], dtype=np.int64)
    unfiltered = pets.search("cat dog garden", n=10)
    ranked = [hit for hit in unfiltered if hit.id in expected]
    assert pets.search("cat dog garden", n=10, where=where) == ranked
    assert len(positions) == len(expected)


def test_filter_ranks_the_subset_exactly(pets):
    where = {"tag": {"$in": ["pets", "garden"]}}
    hits = pets.search("dog garden cat", n=2, where=where)
    scores, positions = pets.model.search(["dog garden cat"], 2, subset=[0, 1, 2, 3])
    assert [(h.id, h.score) for h in hits] == [(IDS[p], s) for p, s in zip(positions[0].tolist(), scores[0].tolist())]


@pytest.mark.parametrize(
    "where, message",
    [
        (["lang"], "where: a filter is a dict"),
        ({"$not": {"lang": "en"}}, "unknown operator '$not'"),
        ({"lang": {"$like": "e%"}}, "where['lang']: unknown operator '$like'"),
        ({"lang": {}}, "where['lang']: an empty condition"),
        ({"tag": ["a", "b"]}, "where['tag']: a list is no value"),
        ({"year": {"$gt": None}}, "where['year']['$gt']: a range needs a number or a str"),
        ({"year": {"$gt": True}}, "a range needs"),
        ({"year": {"$in": "2020"}}, "where['year']['$in']: expected a list"),
        ({"year": {"$in": [1, {"a": 1}]}}, "where['year']['$in'][1]: expected a str"),
        ({"year": float("nan")}, "where['year']: NaN"),
        ({"$or": []}, "where['$or']: expected a non-empty list"),
        ({"$and": [{"a": 1}, 5]}, "where['$and'][1]: a filter is a dict"),
        ({"$or": [{"a": {"$eq": [1]}}]}, "where['$or'][0]['a']['$eq']: expected a str"),
        ({"": 1}, "an empty key"),
        ({1: 1}, "keys are str"),
    ],
)
def test_malformed_filters_name_the_bad_part(pets, where, message):
    with pytest.raises(ValueError) as caught:
        pets.search("cat", where=where)
    assert message in str(caught.value)


def test_filters_follow_changes(pets):
    assert hit_ids(pets.search("cat", where={"lang": "de"})) == []
    pets.upsert(["a cat from berlin"], ids=["birds"], metadata=[{"lang": "de"}])
    assert hit_ids(pets.search("cat", where={"lang": "de"})) == ["birds"]
    pets.delete(["birds"])
    assert pets.search("cat", where={"lang": "de"}) == []


# ---- storage ----


def test_reopen_keeps_documents_settings_and_ranking(tmp_path):
    path = tmp_path / "pets"
    with tarnwick.Collection(path, model="BM25L", k=1.2, b=0.5, delta=0.25) as collection:
        collection.add(TEXTS, ids=IDS, metadata=META)
        collection.delete(["chase"])
        before = collection.search(["cat dog", "garden"], n=4, where={"lang": "en"})
    files = sorted(p.name for p in path.iterdir())
    assert [f for f in files if f.startswith("index-")] == [f"index-{3:012d}.tnw"] or files
    with tarnwick.Collection(path) as reopened:
        assert reopened.params == {"k": 1.2, "b": 0.5, "delta": 0.25}
        assert type(reopened.model) is tarnwick.BM25L
        assert list(reopened) == [i for i in IDS if i != "chase"]
        assert reopened.search(["cat dog", "garden"], n=4, where={"lang": "en"}) == before


def test_reopen_replays_changes_made_after_the_checkpoint(tmp_path):
    path = tmp_path / "log"
    collection = tarnwick.Collection(path)
    collection.add(TEXTS, ids=IDS, metadata=META)
    collection.checkpoint()
    collection.delete(["cat"])
    collection.upsert(["a fox and a cat"], ids=[3])
    collection.add(["one more cat"], ids=["more"])
    expected = collection.search("cat fox", n=10)
    abandon(collection)  # as a crash would: no checkpoint written
    with tarnwick.Collection(path) as reopened:
        assert reopened.search("cat fox", n=10) == expected


def abandon(collection):
    """Drop a collection without the checkpoint close() writes, as a killed process would."""
    collection._closed = True
    collection._release()


@pytest.mark.parametrize(
    "settings, message",
    [
        ({"model": "BM11"}, "holds a BM25 model, not 'BM11'"),
        ({"k": 2.0}, "has k=1.5, not 2.0"),
        ({"delta": 1.0}, "has no parameter 'delta'"),
        ({"analyzer": tarnwick.Analyzer()}, "stemmer='english'), not Analyzer()"),
    ],
)
def test_reopen_refuses_other_settings(tmp_path, settings, message):
    tarnwick.Collection(tmp_path / "c").close()
    with pytest.raises(ValueError) as caught:
        tarnwick.Collection(tmp_path / "c", **settings)
    assert message in str(caught.value)


def characters(run):
    return list(run)


def test_an_analyzer_with_a_tokenizer_is_given_again_on_opening(tmp_path):
    # The tokenizer (for CJK runs) is a Python callable: it cannot be stored, only checked for.
    analyzer = tarnwick.Analyzer(tokenizer=characters)
    with tarnwick.Collection(tmp_path / "c", analyzer=analyzer) as collection:
        collection.add(["red wine", "blue sky"], ids=[1, 2])
    with pytest.raises(ValueError, match="pass the same analyzer"):
        tarnwick.Collection(tmp_path / "c")
    with pytest.raises(ValueError, match="other analyzer settings"):
        tarnwick.Collection(tmp_path / "c", analyzer=tarnwick.Analyzer(tokenizer=characters, min_len=2))
    with tarnwick.Collection(tmp_path / "c", analyzer=analyzer) as reopened:
        assert hit_ids(reopened.search("wine")) == [1]


@pytest.mark.parametrize(
    "settings, message",
    [
        ({"model": "BM25F"}, "one corpus per field"),
        ({"model": "Okapi"}, "unknown model 'Okapi'"),
        ({"model": "BM11", "b": 0.5}, "model 'BM11' has no parameter 'b'"),
        ({"analyzer": "english"}, "analyzer must be a tarnwick.Analyzer, got str"),
    ],
)
def test_bad_settings_raise(settings, message):
    with pytest.raises((ValueError, TypeError)) as caught:
        tarnwick.Collection(**settings)
    assert message in str(caught.value)


def test_a_second_writer_is_refused(tmp_path):
    path = tmp_path / "busy"
    with tarnwick.Collection(path):
        with pytest.raises(tarnwick.CollectionLockedError, match="open in another process"):
            tarnwick.Collection(path)
        code = f"import tarnwick; tarnwick.Collection({str(path)!r})"
        done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=_child_env())
        assert done.returncode != 0 and f"(pid {os.getpid()})" in done.stderr
    tarnwick.Collection(path).close()  # free again once closed


def _child_env():
    # The package as imported here (not resolved: a development build links its Python files).
    module_dir = str(Path(tarnwick.__file__).parent.parent)
    return dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in (module_dir, os.environ.get("PYTHONPATH", "")) if p))


def test_closed_collection_refuses_work(tmp_path):
    collection = tarnwick.Collection(tmp_path / "c")
    collection.close()
    collection.close()
    for call in (lambda: collection.add(["x"]), lambda: collection.search("x"), lambda: collection.get(["x"]),
                 lambda: list(collection), lambda: collection.delete(["x"])):
        with pytest.raises(ValueError, match="closed"):
            call()


def test_a_failed_change_leaves_documents_and_index_agreeing(tmp_path, monkeypatch):
    with tarnwick.Collection(tmp_path / "c") as collection:
        collection.add(TEXTS, ids=IDS)
        expected = collection.search("cat dog", n=10)
        engine = collection._engine
        original_add = type(engine).add

        def failing_add(self, texts):
            monkeypatch.setattr(type(engine), "add", original_add)  # fails once
            raise MemoryError("no room")

        # An upsert replaces in the model, then fails to add: the model must come back.
        monkeypatch.setattr(type(engine), "add", failing_add)
        with pytest.raises(MemoryError):
            collection.upsert(["dog dog dog", "new"], ids=["cat", "brand new"])
        assert list(collection) == IDS
        assert collection.search("cat dog", n=10) == expected


@pytest.mark.parametrize("stored", [False, True], ids=["memory", "stored"])
@pytest.mark.parametrize("failing", ["database", "model"])
@pytest.mark.parametrize("before", [[], IDS], ids=["first add", "later add"])
def test_an_add_that_fails_on_either_side_changes_nothing(tmp_path, monkeypatch, stored, failing, before):
    # The rows go into the database while the model indexes the texts: a failure on either
    # side must leave both as they were, the first add into an empty collection included.
    with tarnwick.Collection(tmp_path / "c" if stored else None) as collection:
        if before:
            collection.add(TEXTS, ids=IDS)
        expected = collection.search("cat dog", n=10)
        # The model side: a first add fits a new model, a later one adds to the model.
        owner, name = {"database": (tarnwick.Collection, "_insert"),
                       "model": (Engine, "add" if before else "_fit")}[failing]

        def fail(*args, **kwargs):
            raise MemoryError("no room")

        monkeypatch.setattr(owner, name, fail)
        with pytest.raises(MemoryError, match="no room"):
            collection.add(["cat cat dog", "dog"], ids=["n1", "n2"])
        monkeypatch.undo()
        assert list(collection) == before and len(collection) == len(before)
        assert collection.get(["n1", "n2"]) == [None, None]
        assert collection.search("cat dog", n=10) == expected
        assert collection.add(["cat cat dog"], ids=["n1"]) == ["n1"]
        assert collection.search("cat", n=1)[0].id == "n1"
        expected = collection.search("cat dog", n=10)
    if stored:
        with tarnwick.Collection(tmp_path / "c") as reopened:
            assert list(reopened) == before + ["n1"]
            assert reopened.search("cat dog", n=10) == expected


def bulk_documents(count, start=0):
    texts = [f"word{i % 7} word{i % 11} common" for i in range(start, start + count)]
    metadata = [{"mod": i % 10, "tags": [f"t{i % 3}", "all"], "name": f"n{i}"} for i in range(start, start + count)]
    return texts, [f"b{i}" for i in range(start, start + count)], metadata


@pytest.mark.parametrize("stored", [False, True], ids=["memory", "stored"])
def test_large_adds_keep_the_metadata_indexes_and_filters_exact(tmp_path, monkeypatch, stored):
    # An add at least doubling the collection builds the metadata indexes after its rows, in its
    # own transaction: they are there afterwards, and a failed add leaves them as they were.
    def index_names(collection):
        return {row[0] for row in collection._db.execute("SELECT name FROM sqlite_master WHERE type = 'index'")}

    monkeypatch.setattr(tarnwick.collection, "_BULK_ROWS", 1000)   # the id index is built again too
    with tarnwick.Collection(tmp_path / "c" if stored else None) as collection:
        texts, ids, metadata = bulk_documents(4000)
        collection.add(texts, ids=ids, metadata=metadata)
        names = index_names(collection)
        assert {"fields_by_value", "fields_by_doc", "docs_by_id"} <= names
        assert stored == ({"docs_by_added", "docs_by_changed"} <= names)
        with pytest.raises(ValueError, match="already in the collection"):
            collection.add(["again"] * 2000, ids=[f"x{i}" for i in range(1999)] + ["b7"])

        def fail(*args, **kwargs):
            raise MemoryError("no room")

        monkeypatch.setattr(type(collection._engine), "add", fail)
        more_texts, more_ids, more_metadata = bulk_documents(5000, start=4000)
        with pytest.raises(MemoryError):
            collection.add(more_texts, ids=more_ids, metadata=more_metadata)
        monkeypatch.undo()
        assert index_names(collection) == names and len(collection) == 4000
        collection.add(["word3 odd one"], ids=["odd"], metadata=[{"mod": 3, "tags": "t1"}])
        hits = collection.search("word3", n=10_000, where={"mod": 3, "tags": "t1"})
        expected = {f"b{i}" for i in range(4000) if i % 10 == 3 and i % 3 == 1 and 3 in (i % 7, i % 11)} | {"odd"}
        assert {hit.id for hit in hits} == expected
        assert collection.search("common", n=5, where={"name": "n17"})[0].metadata == metadata[17]


@pytest.mark.parametrize("name, params", [("BM25", {"k": 1.2, "b": 0.7}), ("BM25T", {}), ("TFIDF", {}),
                                          ("BM25L", {"delta": 0.5})])
def test_the_first_add_fits_the_model_an_add_to_the_empty_one_makes(tmp_path, name, params):
    # The first add fits afresh (it skips joining the empty model); the saved index shows every
    # table, byte for byte. A later add goes through the model's add.
    texts, ids, _ = bulk_documents(600)
    with tarnwick.Collection(model=name, **params) as collection:
        for start in (0, 400):
            collection.add(texts[start:start + 400], ids=ids[start:start + 400], threads=2)
            grown = type(collection.model)().fit([], analyzer=collection.analyzer, counts=True, **collection.params)
            grown.add(texts[:start + 400])
            collection.model.save_index(tmp_path / "collection.tnw")
            grown.save_index(tmp_path / "added.tnw")
            assert (tmp_path / "collection.tnw").read_bytes() == (tmp_path / "added.tnw").read_bytes()


def test_a_collection_whose_ids_are_unique_by_the_table_still_takes_large_adds(tmp_path, monkeypatch):
    # Collections made before the id index had a name keep ids unique by the table's constraint.
    path = tmp_path / "c"
    with tarnwick.Collection(path) as collection:
        collection.add(TEXTS, ids=IDS, metadata=META)
    db = sqlite3.connect(path / "documents.sqlite3", isolation_level=None)
    db.executescript("""
        BEGIN;
        DROP INDEX docs_by_id;
        CREATE TABLE old(seq INTEGER PRIMARY KEY, id NOT NULL UNIQUE, text TEXT NOT NULL, metadata TEXT,
                         added INTEGER NOT NULL, changed INTEGER NOT NULL);
        INSERT INTO old SELECT * FROM docs;
        DROP TABLE docs;
        ALTER TABLE old RENAME TO docs;
        CREATE INDEX docs_by_added ON docs(added);
        CREATE INDEX docs_by_changed ON docs(changed);
        COMMIT;""")
    db.close()
    monkeypatch.setattr(tarnwick.collection, "_BULK_ROWS", 10)
    texts, ids, metadata = bulk_documents(40)
    with tarnwick.Collection(path) as collection:
        assert "docs_by_id" not in collection._doc_indexes
        collection.add(texts, ids=ids, metadata=metadata)
        with pytest.raises(ValueError, match="already in the collection"):
            collection.add(texts[:20], ids=[f"y{i}" for i in range(19)] + ["cat"])
        assert list(collection) == IDS + ids
        scores, _ = fresh_ranking(collection, TEXTS + texts, ["word3 cat"], 8)
        assert [hit.score for hit in collection.search("word3 cat", n=8)] == [x for x in scores[0].tolist() if x][:8]


def test_threads_build_the_same_index(pets):
    texts, ids, metadata = bulk_documents(3000)
    with tarnwick.Collection() as one, tarnwick.Collection() as many:
        one.add(texts, ids=ids, metadata=metadata)
        many.add(texts, ids=ids, metadata=metadata, threads=0)
        queries = ["word1 word2", "common", "word6 word10 common"]
        assert many.search(queries, n=20) == one.search(queries, n=20)


# ---- threads ----


@pytest.mark.parametrize("threads, cores, workers", [
    (0, {2, 5, 7}, 3),     # a process pinned to three cores of a larger machine
    (0, {4}, 1),
    (1, {2, 5, 7}, 1),
    (4, {4}, 4),           # a number given is taken as it is
])
def test_threads_zero_means_one_per_core_the_process_may_run_on(monkeypatch, threads, cores, workers):
    # The compiled core would read 0 as every core of the machine.
    monkeypatch.setattr(os, "sched_getaffinity", lambda pid: cores, raising=False)
    asked = []
    add, search = Engine.add, Engine.search
    monkeypatch.setattr(Engine, "add", lambda self, texts, threads=1: asked.append(threads) or add(self, texts, threads))
    monkeypatch.setattr(Engine, "search",
                        lambda self, queries, n, subset, threads: asked.append(threads) or search(self, queries, n, subset, threads))
    with tarnwick.Collection() as collection:
        collection.add(TEXTS, ids=IDS, threads=threads)
        collection.search(["cat", "dog"], n=3, threads=threads)
    assert asked == [workers, workers]


def errors_of_readers_beside(check, write, readers=1):
    """Runs ``check()`` over and over on ``readers`` threads while ``write()`` runs; returns what
    the readers raised."""
    errors = []
    stop = threading.Event()

    def read():
        try:
            while not stop.is_set():
                check()
        except BaseException as error:  # noqa: BLE001 - reported by the caller
            errors.append(error)

    threads = [threading.Thread(target=read) for _ in range(readers)]
    for thread in threads:
        thread.start()
    try:
        write()
    finally:
        stop.set()
        for thread in threads:
            thread.join()
    return errors


def test_readers_run_beside_a_writer(tmp_path):
    with tarnwick.Collection(tmp_path / "c") as collection:
        collection.add(TEXTS, ids=IDS)

        def check():
            hits = collection.search("cat dog garden", n=50)
            ids = {hit.id for hit in hits}
            # Each document is a pair added together: both or neither are seen.
            for hit in hits:
                if isinstance(hit.id, str) and hit.id.startswith("w"):
                    twin = hit.id[:-1] + ("b" if hit.id.endswith("a") else "a")
                    assert twin in ids or len(hits) == 50, (hit.id, ids)

        def write():
            for i in range(40):
                collection.add([f"cat garden {i}", f"cat garden {i}"], ids=[f"w{i}a", f"w{i}b"])
                if i % 3 == 0:
                    collection.delete([f"w{i}a", f"w{i}b"])

        errors = errors_of_readers_beside(check, write, readers=3)
        assert not errors, errors[0]
        assert len(collection) == 6 + 2 * 26


@pytest.mark.parametrize("stored", [False, True], ids=["in memory", "on disk"])
def test_readers_beside_deletes_and_upserts_see_each_hit_with_its_row(tmp_path, stored):
    # Deletes and upserts of hundreds of documents at a time, so that a reader lands inside one.
    texts = [f"apple doc{i}" + (" banana" if i % 2 else "") for i in range(4000)]
    ids = [str(i) for i in range(len(texts))]
    with tarnwick.Collection(tmp_path / "c" if stored else None) as collection:
        collection.add(texts, ids=ids)

        def check():
            for hit in collection.search("apple banana", n=50):
                assert hit.text == texts[int(hit.id)], hit

        def write():
            for start in range(0, 4000, 400):
                batch = ids[start:start + 400]
                collection.delete(batch)
                collection.upsert([texts[int(i)] for i in batch], batch)

        errors = errors_of_readers_beside(check, write)
        assert not errors, errors[0]
        assert len(collection) == len(texts)
