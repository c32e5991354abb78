"""Sharded indexes: statistics merged over corpus parts give shards whose merged top n equals,
bit for bit, the top n of one index over the whole corpus."""

import importlib.util
import pathlib
import random

import numpy as np
import pytest

import tarnwick

_spec = importlib.util.spec_from_file_location(
    "sharded_ray", pathlib.Path(__file__).resolve().parent.parent / "examples" / "sharded_ray.py")
sharded_ray = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(sharded_ray)


def zipf_corpus(seed, doc_n, vocabulary=80, longest=14):
    # Skewed term use, some empty documents (their weights can be NaN), repeated terms for counts.
    rng = random.Random(seed)
    terms = [f"w{i}" for i in range(vocabulary)]
    weights = [1.0 / (i + 1) for i in range(vocabulary)]
    return [rng.choices(terms, weights, k=rng.randint(0, longest)) for _ in range(doc_n)]


CORPUS = zipf_corpus(1, 90)
# Rare terms, one absent from the corpus, a term of one shard only, and a repeated term.
QUERIES = zipf_corpus(2, 25, longest=4) + [["w79", "nope"], ["w0", "w0", "w1"], [], ["w78", "w50", "w3"]]
CUTS = [[0, 45, 90], [0, 20, 61, 90], [0, 0, 90]]

MODELS = [
    (tarnwick.TFIDF, {}),
    (tarnwick.BM25, {"k": 1.2, "b": 0.75}),
    (tarnwick.BM25, {"k": 1.5, "b": 1.0}),
    (tarnwick.BM11, {"k": 1.3}),
    (tarnwick.BM15, {"k": 0.9}),
    (tarnwick.BM25L, {"k": 1.2, "b": 0.75, "delta": 0.5}),
    (tarnwick.BM25L, {"k": 1.2, "b": 1.0, "delta": 0.5}),
    (tarnwick.BM25Plus, {"k": 1.2, "b": 0.75, "delta": 1.0}),
]


def split(corpus, cut, fields=False):
    if fields:
        return [[field[a:b] for field in corpus] for a, b in zip(cut, cut[1:])]
    return [corpus[a:b] for a, b in zip(cut, cut[1:])]


def build_shards(cls, parts, params, counts):
    whole = tarnwick.Base.merge_statistics([cls().shard_statistics(part) for part in parts])
    return [cls().fit_shard(part, whole, **params, counts=counts) for part in parts]


def sharded_search(shards, queries, n):
    answers = [shard.search(queries, min(n, shard.doc_n)) for shard in shards]
    offsets = np.concatenate([[0], np.cumsum([s.doc_n for s in shards])[:-1]])
    return sharded_ray.merge_top(answers, offsets.tolist(), n)


def assert_same_top(shards, single, queries, n):
    scores, ids = sharded_search(shards, queries, n)
    want_scores, want_ids = single.search(queries, n)
    np.testing.assert_array_equal(ids, want_ids)
    assert scores.tobytes() == np.asarray(want_scores).tobytes()


def assert_same_scores(shards, single, queries):
    # Every score of every document, NaN included: the idf and every weight are the single index's.
    joined = np.concatenate([np.asarray(s.get_scores(queries)) for s in shards], axis=1)
    assert joined.tobytes() == np.asarray(single.get_scores(queries)).tobytes()


@pytest.mark.parametrize("counts", [False, True], ids=["presence", "counts"])
@pytest.mark.parametrize("cut", CUTS, ids=["2 shards", "3 shards", "empty shard"])
@pytest.mark.parametrize("cls, params", MODELS, ids=lambda v: v.__name__ if isinstance(v, type) else str(v))
def test_shards_rank_as_one_index(cls, params, cut, counts):
    shards = build_shards(cls, split(CORPUS, cut), params, counts)
    single = cls().fit(CORPUS, **params, counts=counts)
    assert_same_scores(shards, single, QUERIES)
    assert_same_top(shards, single, QUERIES, 10)
    assert_same_top(shards, single, QUERIES, len(CORPUS))


FIELDS = [zipf_corpus(3, 70, longest=4), zipf_corpus(4, 70, longest=16)]


@pytest.mark.parametrize("counts", [False, True], ids=["presence", "counts"])
@pytest.mark.parametrize("b", [[0.75, 0.75], [1.0, 0.4]], ids=["b<1", "b=1 with empty fields"])
@pytest.mark.parametrize("cut", [[0, 35, 70], [0, 10, 52, 70]], ids=["2 shards", "3 shards"])
def test_bm25f_shards_rank_as_one_index(cut, b, counts):
    params = {"k": 1.2, "b": b, "w": [2.0, 1.0]}
    shards = build_shards(tarnwick.BM25F, split(FIELDS, cut, fields=True), params, counts)
    single = tarnwick.BM25F().fit(FIELDS, **params, counts=counts)
    assert_same_scores(shards, single, QUERIES)
    assert_same_top(shards, single, QUERIES, 10)


def test_statistics_are_exact_counts_and_merge_by_sums():
    parts = [[["a", "b", "a"], []], [["b", "c"]]]
    stats = [tarnwick.BM25().shard_statistics(p) for p in parts]
    assert stats[0]["doc_n"] == 2 and stats[0]["total_length"] == 3
    assert dict(zip(stats[0]["terms"], stats[0]["df"].tolist())) == {"a": 1, "b": 1}
    whole = tarnwick.Base.merge_statistics(stats)
    assert (whole["doc_n"], whole["total_length"]) == (3, 5)
    assert dict(zip(whole["terms"], whole["df"].tolist())) == {"a": 1, "b": 2, "c": 1}
    fields = tarnwick.BM25F().shard_statistics([[["a"], ["b"]], [["a", "a"], []]])
    assert fields["field_total_length"] == [2, 2]
    assert fields["field_df"].tolist() == [[1, 1], [1, 0]]  # rows: a, b


def test_totals_beyond_32_bits_stay_exact():
    big = {"doc_n": 2**33 + 1, "total_length": 2**62 + 3, "terms": ["a"], "df": np.array([2**33], dtype=np.int64)}
    whole = tarnwick.Base.merge_statistics([big, big])
    assert (whole["doc_n"], whole["total_length"], whole["df"].tolist()) == (2**34 + 2, 2**63 + 6, [2**34])


def test_shard_survives_save_and_load_index(tmp_path):
    parts = split(CORPUS, [0, 40, 90])
    shards = build_shards(tarnwick.BM25Plus, parts, {"k": 1.2, "b": 0.75, "delta": 1.0}, False)
    loaded = []
    for i, shard in enumerate(shards):
        shard.save_index(tmp_path / f"s{i}.idx")
        fresh = tarnwick.BM25Plus()
        fresh.load_index(tmp_path / f"s{i}.idx")
        loaded.append(fresh)
    assert_same_top(loaded, tarnwick.BM25Plus().fit(CORPUS, 1.2, 0.75, 1.0), QUERIES, 10)


@pytest.mark.parametrize(
    "make, error, text",
    [
        (lambda: tarnwick.BM25T().shard_statistics([["a"]]), ValueError, "BM25T statistics cannot be merged exactly"),
        (lambda: tarnwick.BM25().fit_shard([["a", "z"]], tarnwick.BM25().shard_statistics([["a"]])),
         ValueError, "do not cover this shard: term 'z'"),
        (lambda: tarnwick.BM25().fit_shard([["a"], ["a"]], tarnwick.BM25().shard_statistics([["a"]])),
         ValueError, "fewer than this shard's 2"),
        (lambda: tarnwick.BM25().fit_shard([["a"]], tarnwick.BM25F().shard_statistics([[["a"]], [["b"]]])),
         ValueError, "fields"),
        (lambda: tarnwick.Base.merge_statistics(
            [tarnwick.BM25().shard_statistics([["a"]]), tarnwick.BM25F().shard_statistics([[["a"]], [["b"]]])]),
         ValueError, "same model class"),
        (lambda: tarnwick.Base.merge_statistics([{"doc_n": 1, "total_length": 1, "terms": ["a"], "df": [-1]}]),
         TypeError, "negative"),
        (lambda: tarnwick.Base.merge_statistics([{"doc_n": 1, "total_length": 1, "terms": ["a", "b"], "df": [1]}]),
         TypeError, "one entry per term"),
        (lambda: tarnwick.BM25().fit_shard([["a"]], {"doc_n": 1}), TypeError, "lack 'total_length'"),
    ],
    ids=["bm25t", "term missing", "too few documents", "form", "mixed parts", "negative df", "df length",
         "missing key"],
)
def test_bad_statistics_are_refused(make, error, text):
    with pytest.raises(error, match=text):
        make()


def test_failed_fit_shard_leaves_the_model_as_it_was():
    model = tarnwick.BM25().fit([["a", "b"]])
    before = model.search([["a"]], 1)
    with pytest.raises(ValueError):
        model.fit_shard([["zz"]], model.shard_statistics([["a"]]))
    after = model.search([["a"]], 1)
    assert after[0].tobytes() == before[0].tobytes() and model.doc_n == 1


# --- on Ray ------------------------------------------------------------------------------------


@pytest.fixture(scope="module")
def ray_cluster():
    ray = pytest.importorskip("ray")
    ray.init(num_cpus=2, include_dashboard=False)
    yield ray
    ray.shutdown()


def test_ray_front_end_builds_saves_loads_and_searches(ray_cluster, tmp_path):
    params = {"k": 1.2, "b": 0.75, "delta": 0.5}
    index = sharded_ray.ShardedIndex("BM25L", 3)
    index.build(split(CORPUS, [0, 30, 55, 90]), params, counts=True)
    single = tarnwick.BM25L().fit(CORPUS, **params, counts=True)
    want_scores, want_ids = single.search(QUERIES, 10)
    for attempt in ("built", "reloaded"):
        if attempt == "reloaded":
            index.save(str(tmp_path))
            index = sharded_ray.ShardedIndex("BM25L", 3)
            index.load(str(tmp_path))
        scores, ids = index.search(QUERIES, 10)
        np.testing.assert_array_equal(ids, want_ids)
        assert scores.tobytes() == np.asarray(want_scores).tobytes(), attempt
