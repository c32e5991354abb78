"""Sharded indexes: statistics merged over corpus parts give shards whose merged top n equals,
bit for bit, the top n of one index over the whole corpus."""

import importlib.util
import pathlib
import random

import numpy as np
import pytest

import tarnwick
from tarnwick import distributed

_spec = importlib.util.spec_from_file_location("index_file_tests", pathlib.Path(__file__).resolve().parent / "test_index_file.py")
index_file = importlib.util.module_from_spec(_spec)  # its readers of the file layout
_spec.loader.exec_module(index_file)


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
    (tarnwick.BM25T, {"k": 1.2, "b": 0.75, "eps": 0.05, "max_iter": 100}),
    # b = 1: an empty document's c is 1/0, whose ln is +inf in every sum it joins.
    (tarnwick.BM25T, {"k": 0.8, "b": 1.0, "eps": 0.001, "max_iter": 50}),
]


def split(corpus, cut, fields=False):
    if fields:
        return [[field[a:b] for field in corpus] for a, b in zip(cut, cut[1:])]
    return [corpus[a:b] for a, b in zip(cut, cut[1:])]


def chain_log_sums(parts, whole, b, counts):
    # BM25T's sums of ln c run through the parts in corpus order.
    sums = None
    for part in parts:
        sums = tarnwick.BM25T().shard_log_sums(part, whole, sums, b, counts=counts)
    return sums


def build_shards(cls, parts, params, counts):
    whole = tarnwick.Base.merge_statistics([cls().shard_statistics(part) for part in parts])
    if cls is tarnwick.BM25T:
        sums = chain_log_sums(parts, whole, params["b"], counts)
        return [cls().fit_shard(part, whole, sums, **params, counts=counts) for part in parts]
    return [cls().fit_shard(part, whole, **params, counts=counts) for part in parts]


def sharded_search(shards, queries, n):
    answers = [shard.search(queries, min(n, shard.doc_n)) for shard in shards]
    offsets = np.concatenate([[0], np.cumsum([s.doc_n for s in shards])[:-1]])
    return distributed.merge_top(answers, offsets.tolist(), n)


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
    assert_same_top(loaded, tarnwick.BM25Plus().fit(CORPUS, 1.2, 0.75, 1.0, counts=False), QUERIES, 10)


# A pass run after the build, on a shard and on one index alike.
LATER_PASSES = [
    (tarnwick.TFIDF, {}, lambda m: (m.set_idf(), m.set_tf())),
    (tarnwick.BM25, {"k": 1.2, "b": 0.75}, lambda m: (m.set_tf(2.0, 0.3), m.set_idf())),
    (tarnwick.BM25L, {"k": 1.2, "b": 1.0, "delta": 0.5}, lambda m: m.set_tf(0.7, 1.0, 0.2)),
    (tarnwick.BM25T, {"k": 1.2, "b": 0.75}, lambda m: m.set_tf(2.0, 0.75, 0.01, 30)),
]


@pytest.mark.parametrize("cls, params, later", LATER_PASSES, ids=lambda v: v.__name__ if isinstance(v, type) else "")
def test_loaded_shard_keeps_the_whole_corpus_figures(tmp_path, cls, params, later):
    parts = split(CORPUS, [0, 60, 90])
    shard = build_shards(cls, parts, params, counts=True)[1]
    shard.save_index(tmp_path / "shard.idx")
    loaded = cls()
    loaded.load_index(tmp_path / "shard.idx")
    single = cls().fit(CORPUS, **params, counts=True)
    for model in (loaded, single):
        later(model)
    want = np.asarray(single.get_scores(QUERIES))[:, 60:]
    assert np.asarray(loaded.get_scores(QUERIES)).tobytes() == want.tobytes()


def test_loaded_bm25f_shard_keeps_the_whole_corpus_figures(tmp_path):
    params = {"k": 1.2, "b": [0.75, 0.75], "w": [2.0, 1.0]}
    shard = build_shards(tarnwick.BM25F, split(FIELDS, [0, 10, 70], fields=True), params, False)[0]
    shard.save_index(tmp_path / "shard.idx")
    loaded = tarnwick.BM25F()
    loaded.load_index(tmp_path / "shard.idx")
    single = tarnwick.BM25F().fit(FIELDS, **params, counts=False)
    for model in (loaded, single):
        model.set_tf(2, 0.9, [1.0, 0.3], [1.0, 4.0])
        model.set_idf()
    want = np.asarray(single.get_scores(QUERIES))[:, :10]
    assert np.asarray(loaded.get_scores(QUERIES)).tobytes() == want.tobytes()


@pytest.fixture(scope="module")
def shard_file(tmp_path_factory):
    # No term in more than 2 of the 6 documents: doc_n can drop below the shard's 4 alone.
    parts = [[["a", "b"], ["b"], ["c"], []], [["a"], ["d", "d"]]]
    path = tmp_path_factory.mktemp("shard") / "shard.idx"
    build_shards(tarnwick.BM25T, parts, {"k": 1.2, "b": 0.75}, False)[0].save_index(path)
    return path.read_bytes()


def test_only_a_shard_file_holds_the_whole_corpus_section(tmp_path, shard_file):
    tarnwick.BM25T().fit(CORPUS).save_index(tmp_path / "single.idx")
    assert "whole_corpus" not in [name for name, _, _ in index_file.sections((tmp_path / "single.idx").read_bytes())]
    assert "whole_corpus" in [name for name, _, _ in index_file.sections(shard_file)]


# The section's arrays in order: doc_n, avgdl, df (key count, values, key marks), field_avgdl,
# field_df, log sums (key count, values, key marks), b, counts.
@pytest.mark.parametrize(
    "part, fmt, value, fault",
    [
        (0, "<Q", 3, "fewer than this shard's 4"),
        (1, "<d", -1.0, "mean length"),
        (2, "<Q", 2**31, "keys among"),
        (3, "<d", 7.0, "document frequency .* is 7,"),
        (3, "<d", 0.5, "not a whole number"),
        (4, "<B", 2, "key mark"),
        (6, "<Q", 3, "elements listed"),
        (11, "<B", 2, "switch"),
    ],
    ids=["doc_n below the shard's", "negative mean", "more keys than ids", "df above doc_n", "fractional df",
         "key mark", "field tables past the parts", "switch"],
)
def test_hostile_whole_corpus_section_is_refused(tmp_path, shard_file, part, fmt, value, fault):
    path = tmp_path / "bad.idx"
    path.write_bytes(index_file.poke(shard_file, "whole_corpus", part, fmt, value))
    model = tarnwick.BM25T().fit([["a"]])
    with pytest.raises(ValueError, match="index file section 'whole_corpus': .*" + fault):
        model.load_index(path)
    assert model.doc_n == 1


@pytest.mark.parametrize(
    "make, error, text",
    [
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
        # Statistics no corpus could have: refused before they are summed or adopted.
        (lambda: tarnwick.Base.merge_statistics([{"doc_n": 2, "total_length": 2, "terms": ["a", "a"], "df": [1, 1]}]),
         ValueError, "part 0 lists term 'a' twice"),
        (lambda: tarnwick.BM25().fit_shard([["a"]], {"doc_n": 3, "total_length": 2, "terms": ["a", "a"], "df": [1, 1]}),
         ValueError, "global statistics lists term 'a' twice"),
        (lambda: tarnwick.Base.merge_statistics([{"doc_n": 2, "total_length": 2, "terms": ["a"], "df": [3]}]),
         ValueError, "frequency of 3, more than its 2 documents"),
        (lambda: tarnwick.BM25F().fit_shard([[["a"]], [["a"]]], {"doc_n": 1, "field_total_length": [1, 1],
                                                                  "terms": ["a"], "field_df": [[1, 2]]}),
         ValueError, "frequency of 2, more than its 1 documents"),
        (lambda: tarnwick.Base.merge_statistics([{"doc_n": 2, "total_length": 2, "terms": ["a"], "df": [1.5]}]),
         TypeError, r"not integers \(dtype float64\)"),
        (lambda: tarnwick.BM25().fit_shard([["a"]], {"doc_n": 2**64 - 1, "total_length": 1, "terms": ["a"], "df": [1]}),
         TypeError, "doc_n"),
        (lambda: tarnwick.Base.merge_statistics([{"doc_n": 2**62, "total_length": 0, "terms": [], "df": []}] * 2),
         OverflowError, "passes 2"),
    ],
    ids=["term missing", "too few documents", "form", "mixed parts", "negative df", "df length",
         "missing key", "term twice in a part", "term twice in global", "df above doc_n",
         "field df above doc_n", "float df", "doc_n past 2^63", "merged doc_n past 2^63"],
)
def test_bad_statistics_are_refused(make, error, text):
    with pytest.raises(error, match=text):
        make()


T_PARTS = [[["a", "b"], ["a"]], [["b", "c", "c"]]]
T_WHOLE = tarnwick.Base.merge_statistics([tarnwick.BM25T().shard_statistics(p) for p in T_PARTS])


def t_sums(parts, b=0.75, counts=True):
    return chain_log_sums(parts, T_WHOLE, b, counts)


@pytest.mark.parametrize(
    "make, error, text",
    [
        (lambda: tarnwick.BM25T().fit_shard(T_PARTS[0], T_WHOLE, t_sums(T_PARTS[:1])),
         ValueError, "cover 2 of the whole corpus's 3 documents"),
        (lambda: tarnwick.BM25T().fit_shard(T_PARTS[0], T_WHOLE, t_sums(T_PARTS), b=0.5),
         ValueError, "taken with b = 0.75"),
        (lambda: tarnwick.BM25T().fit_shard(T_PARTS[0], T_WHOLE, t_sums(T_PARTS), counts=False),
         ValueError, "counts = True, this shard"),
        (lambda: tarnwick.BM25T().shard_log_sums(T_PARTS[1], T_WHOLE, t_sums(T_PARTS[:1]), 0.5),
         ValueError, "carried sums were taken with b = 0.75"),
        (lambda: tarnwick.BM25T().shard_log_sums(T_PARTS[0], T_WHOLE, t_sums(T_PARTS)),
         ValueError, "more than the whole corpus's 3"),
        (lambda: tarnwick.BM25T().shard_log_sums([["zz"]], T_WHOLE), ValueError, "term 'zz'"),
        (lambda: tarnwick.BM25T().fit_shard(T_PARTS[0], T_WHOLE, {**t_sums(T_PARTS), "log_sums": np.zeros(2)}),
         ValueError, "list 2 terms"),
        (lambda: tarnwick.BM25T().fit_shard(T_PARTS[0], T_WHOLE, {"doc_n": 3}), TypeError, "lack 'b'"),
    ],
    ids=["sums of one part only", "other b", "other counts", "carried with other b", "a part added twice",
         "term missing", "sums length", "malformed sums"],
)
def test_bm25t_log_sums_must_cover_the_whole_corpus(make, error, text):
    with pytest.raises(error, match=text):
        make()


def test_bm25t_shard_set_tf_keeps_or_refuses_its_sums():
    shard = tarnwick.BM25T().fit_shard(T_PARTS[1], T_WHOLE, t_sums(T_PARTS), 1.2, 0.75)
    single = tarnwick.BM25T().fit(T_PARTS[0] + T_PARTS[1], 1.2, 0.75)
    # Another k and eps with the same b reuse the whole corpus's sums.
    shard.set_tf(2.0, 0.75, 0.01, 30)
    single.set_tf(2.0, 0.75, 0.01, 30)
    assert shard.optk_set == single.optk_set
    assert np.asarray(shard.get_scores([["b", "c"]])).tobytes() == np.asarray(single.get_scores([["b", "c"]]))[:, 2:].tobytes()
    with pytest.raises(ValueError, match="another b or counts needs new sums"):
        shard.set_tf(2.0, 0.5, 0.01, 30)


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


@pytest.mark.parametrize("name, params", [("BM25L", {"k": 1.2, "b": 0.75, "delta": 0.5}), ("BM25T", {"k": 1.2, "b": 0.6})])
def test_ray_front_end_builds_saves_loads_and_searches(ray_cluster, tmp_path, name, params):
    index = distributed.ShardedIndex(name, 3)
    index.build(split(CORPUS, [0, 30, 55, 90]), params, counts=True)
    single = getattr(tarnwick, name)().fit(CORPUS, **params, counts=True)
    want_scores, want_ids = single.search(QUERIES, 10)
    for attempt in ("built", "reloaded"):
        if attempt == "reloaded":
            index.save(str(tmp_path))
            index = distributed.ShardedIndex(name, 3)
            index.load(str(tmp_path))
        scores, ids = index.search(QUERIES, 10)
        np.testing.assert_array_equal(ids, want_ids)
        assert scores.tobytes() == np.asarray(want_scores).tobytes(), attempt
    index.close()


@pytest.mark.parametrize("mmap", [False, True])
def test_ray_front_end_takes_a_class_fields_and_mapped_shards(ray_cluster, tmp_path, mmap):
    params = {"k": 1.2, "b": [0.75, 0.75], "w": [2.0, 1.0]}
    single = tarnwick.BM25F().fit(FIELDS, **params)
    want_scores, want_ids = single.search(QUERIES, len(FIELDS[0]))
    with distributed.ShardedIndex(tarnwick.BM25F, 2, actor_options={"num_cpus": 0.5}) as index:
        index.build(distributed.split(FIELDS, 2, fields=True), params)
        assert index.doc_n == len(FIELDS[0])
        index.save(tmp_path / "shards")
    with distributed.ShardedIndex("BM25F", 2) as index:
        # n beyond the corpus: every document, as one index's search gives.
        scores, ids = index.load(tmp_path / "shards", mmap=mmap).search(QUERIES, 1000)
    np.testing.assert_array_equal(ids, want_ids)
    assert scores.tobytes() == np.asarray(want_scores).tobytes()


def test_ray_front_end_errors_name_the_cause(ray_cluster, tmp_path):
    with distributed.ShardedIndex("BM25", 2) as index:
        with pytest.raises(RuntimeError, match="build or load it first"):
            index.search(QUERIES, 3)
        with pytest.raises(ValueError, match="3 parts for 2 shards"):
            index.build(split(CORPUS, [0, 10, 20, 90]))
        with pytest.raises(FileNotFoundError, match="shard0.idx"):
            index.load(tmp_path)


def test_merge_top_returns_fewer_columns_when_the_shards_hold_fewer_documents():
    shards = build_shards(tarnwick.BM25, split(CORPUS, [0, 2, 5]), {"k": 1.2, "b": 0.75}, False)
    scores, ids = sharded_search(shards, QUERIES, 10)
    want_scores, want_ids = tarnwick.BM25().fit(CORPUS[:5], 1.2, 0.75, counts=False).search(QUERIES, 10)
    assert ids.shape == (len(QUERIES), 5)
    np.testing.assert_array_equal(ids, want_ids)
    assert scores.tobytes() == np.asarray(want_scores).tobytes()


@pytest.mark.parametrize("count", [1, 2, 3, 7])
def test_split_cuts_consecutive_near_equal_parts(count):
    parts = distributed.split(CORPUS, count)
    assert [doc for part in parts for doc in part] == CORPUS
    assert max(map(len, parts)) - min(map(len, parts)) <= 1
    field_parts = distributed.split(FIELDS, count, fields=True)
    assert [[doc for part in field_parts for doc in part[f]] for f in range(2)] == FIELDS


def test_sharded_index_refuses_bad_arguments_before_starting_ray():
    with pytest.raises(ValueError, match="model_class must be one of"):
        distributed.ShardedIndex("BM26", 2)
    with pytest.raises(ValueError, match="shard_count must be >= 1"):
        distributed.ShardedIndex("BM25", 0)
    with pytest.raises(ValueError, match="shard_count must be >= 1"):
        distributed.split(CORPUS, 0)
