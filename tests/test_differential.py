"""Differential tests: the compiled module against the pure-Python reference in reference.py.

Every table and score must match the reference bit for bit (-0.0 differs from 0.0, NaN
matches NaN). Each test skips only while the module lacks the class it exercises.
"""

import random

import pytest
from conftest import OWN_FIELDS

try:
    import reference as ref
except ModuleNotFoundError:  # collected with --import-mode=importlib
    import importlib.util
    import pathlib

    _spec = importlib.util.spec_from_file_location(
        "reference", pathlib.Path(__file__).with_name("reference.py")
    )
    ref = importlib.util.module_from_spec(_spec)
    _spec.loader.exec_module(ref)

tarnwick = pytest.importorskip("tarnwick")

REFERENCE = {
    "Base": ref.RefBase,
    "TFIDF": ref.RefTFIDF,
    "BM25": ref.RefBM25,
    "BM11": ref.RefBM11,
    "BM15": ref.RefBM15,
    "BM25L": ref.RefBM25L,
    "BM25Plus": ref.RefBM25Plus,
    "BM25T": ref.RefBM25T,
    "BM25F": ref.RefBM25F,
}

BASE_FIELDS = ("doc_n", "avgdl", "dl", "df", "freq", "idf", "tf")


def module_class(name):
    cls = getattr(tarnwick, name, None)
    if cls is None:
        pytest.skip("tarnwick.%s is not available yet" % name)
    return cls


def build_pair(name, corpus, params):
    """The same model built by the module and by the reference, each on a fresh object."""
    native = module_class(name)()
    model = REFERENCE[name]()
    native.set_model(corpus, **params)
    model.set_model(corpus, **params)
    return native, model


def assert_fields_match(native, model, fields):
    for field in fields:
        ref.assert_floats_identical(getattr(native, field), getattr(model, field), field)


def same_value(a, b):
    return a == b or (a != a and b != b)


def assert_ranking_matches(out_scores, out_indices, expected_scores, n):
    """Ties (and 0.0 against -0.0) may come in any order, so the returned scores are compared
    by value with the reference's ranking, and bit for bit with the score of the returned
    index."""
    assert len(out_scores) == len(out_indices) == len(expected_scores)
    for q, (scores, indices, expected) in enumerate(zip(out_scores, out_indices, expected_scores)):
        wanted = ref.topk_scores(expected, n)
        assert len(scores) == len(indices) == n, "query %d" % q
        assert len(set(indices)) == n, "query %d: repeated index in %r" % (q, indices)
        for j, (score, index) in enumerate(zip(scores, indices)):
            where = "query %d, rank %d" % (q, j)
            assert 0 <= index < len(expected), where
            assert same_value(score, wanted[j]), "%s: score %r, expected %r" % (where, score, wanted[j])
            assert ref.bits(score) == ref.bits(expected[index]), "%s: score %r of index %d, expected %r" % (
                where,
                score,
                index,
                expected[index],
            )


def topk_sizes(doc_n):
    return sorted({0, 1, doc_n // 2, doc_n} & set(range(doc_n + 1)))


def check_scores_and_ranking(native, model, queries):
    expected = model.get_scores(queries)
    ref.assert_floats_identical(native.get_scores(queries), expected, "get_scores")

    doc_n = model.doc_n
    for n in topk_sizes(doc_n):
        out_scores, out_indices = native.get_topk(queries, n)
        assert_ranking_matches(out_scores, out_indices, expected, n)
    with pytest.raises(IndexError, match="exceeds the document length"):
        native.get_topk(queries, doc_n + 1)
    return expected


# --------------------------------------------------------------------------------------------
# Corpora


def _shaped(seed, n_docs, max_len, empty_prob):
    return ref.random_corpus(random.Random(seed), n_docs, max_len=max_len, empty_prob=empty_prob)


CORPORA = {
    "example": [["a", "b", "a"], ["b"], []],
    "empty-corpus": [],
    "only-empty-docs": [[], [], []],
    "one-doc": _shaped(1, 1, 5, 0.0),
    "one-token-docs": _shaped(2, 9, 1, 0.0),
    "small": _shaped(3, 7, 4, 0.2),
    "medium": _shaped(4, 25, 8, 0.15),
    "large": _shaped(5, 40, 12, 0.3),
}
CORPUS_IDS = list(CORPORA)


def queries_for(corpus_id):
    return ref.random_queries(random.Random("q-" + corpus_id), n_queries=6)


MODEL_CASES = [
    pytest.param("TFIDF", {}, id="TFIDF"),
    pytest.param("BM25", {}, id="BM25-defaults"),
    pytest.param("BM25", {"b": 0.0}, id="BM25-b0"),
    pytest.param("BM25", {"k": 1.2, "b": 0.3}, id="BM25-k1.2-b0.3"),
    pytest.param("BM25", {"b": 1.0}, id="BM25-b1"),
    pytest.param("BM25", {"k": 0.0}, id="BM25-k0"),
    pytest.param("BM25", {"k": -0.5, "b": -0.25}, id="BM25-negative"),
    pytest.param("BM25", {"k": 2.0, "b": 1.5}, id="BM25-b1.5"),
    pytest.param("BM11", {}, id="BM11-defaults"),
    pytest.param("BM11", {"k": 0.0}, id="BM11-k0"),
    pytest.param("BM11", {"k": 1.2}, id="BM11-k1.2"),
    pytest.param("BM11", {"k": -1.5}, id="BM11-negative"),
    pytest.param("BM15", {}, id="BM15-defaults"),
    pytest.param("BM15", {"k": 0.0}, id="BM15-k0"),
    pytest.param("BM15", {"k": 1.2}, id="BM15-k1.2"),
    pytest.param("BM15", {"k": -1.0}, id="BM15-k-1"),
    pytest.param("BM25L", {}, id="BM25L-defaults"),
    pytest.param("BM25L", {"delta": 0.0}, id="BM25L-delta0"),
    pytest.param("BM25L", {"b": 1.0, "delta": 0.5}, id="BM25L-b1-delta0.5"),
    pytest.param("BM25L", {"k": 1.2, "b": 0.3, "delta": 0.5}, id="BM25L-k1.2-b0.3"),
    pytest.param("BM25L", {"k": 0.0, "b": 0.0}, id="BM25L-k0-b0"),
    pytest.param("BM25L", {"delta": -1.5}, id="BM25L-negative-delta"),
    pytest.param("BM25Plus", {}, id="BM25Plus-defaults"),
    pytest.param("BM25Plus", {"delta": 0.0}, id="BM25Plus-delta0"),
    pytest.param("BM25Plus", {"b": 1.0, "delta": 0.5}, id="BM25Plus-b1-delta0.5"),
    pytest.param("BM25Plus", {"k": 1.2, "b": 0.3, "delta": 0.5}, id="BM25Plus-k1.2-b0.3"),
    pytest.param("BM25Plus", {"k": 0.0, "b": 0.0}, id="BM25Plus-k0-b0"),
    pytest.param("BM25Plus", {"k": -0.5, "b": -0.5, "delta": -1.0}, id="BM25Plus-negative"),
    pytest.param("BM25T", {}, id="BM25T-defaults"),
    pytest.param("BM25T", {"max_iter": 0}, id="BM25T-max_iter0"),
    pytest.param("BM25T", {"max_iter": 1}, id="BM25T-max_iter1"),
    pytest.param("BM25T", {"eps": 1e-6, "max_iter": 100}, id="BM25T-eps1e-6"),
    pytest.param("BM25T", {"k": 10.0, "b": 0.3, "eps": 1e-9, "max_iter": 1000}, id="BM25T-k10-tight"),
    pytest.param("BM25T", {"k": 3.0, "b": 1.0, "eps": 0.01, "max_iter": 3}, id="BM25T-b1-max_iter3"),
    pytest.param("BM25T", {"eps": 0.0, "max_iter": 20}, id="BM25T-eps0"),
    pytest.param("BM25T", {"k": 4.0, "eps": -1.0, "max_iter": 5}, id="BM25T-negative-eps"),
    pytest.param("BM25T", {"k": 0.5}, id="BM25T-k0.5"),
    pytest.param("BM25T", {"k": 0.0}, id="BM25T-k0"),
    pytest.param("BM25T", {"k": 1.2, "b": 0.0}, id="BM25T-b0"),
]


# --------------------------------------------------------------------------------------------
# Base: statistics, idf, scoring over an empty weight table


@pytest.mark.parametrize("corpus_id", CORPUS_IDS)
def test_base_statistics_and_idf(corpus_id):
    corpus = CORPORA[corpus_id]
    native = module_class("Base")()
    model = ref.RefBase()
    native.init(corpus)
    model.init(corpus)
    assert_fields_match(native, model, ("doc_n", "avgdl", "dl", "df", "freq"))

    native.set_idf()
    model.set_idf()
    assert_fields_match(native, model, BASE_FIELDS)
    # No weights: every known and unknown token scores 0.0.
    queries = queries_for(corpus_id)
    ref.assert_floats_identical(native.get_scores(queries), model.get_scores(queries), "get_scores")


# --------------------------------------------------------------------------------------------
# Single-corpus models


@pytest.mark.parametrize("corpus_id", CORPUS_IDS)
@pytest.mark.parametrize("name, params", MODEL_CASES)
def test_model_tables_match_reference(name, params, corpus_id):
    native, model = build_pair(name, CORPORA[corpus_id], params)
    assert_fields_match(native, model, BASE_FIELDS + OWN_FIELDS[name])


@pytest.mark.parametrize("corpus_id", CORPUS_IDS)
@pytest.mark.parametrize("name, params", MODEL_CASES)
def test_model_scores_and_ranking_match_reference(name, params, corpus_id):
    native, model = build_pair(name, CORPORA[corpus_id], params)
    queries = queries_for(corpus_id)
    expected = check_scores_and_ranking(native, model, queries)

    docs = ["doc %d" % d for d in range(model.doc_n)]
    for n in topk_sizes(model.doc_n):
        picked = native.get_topk_docs(queries, docs, n)
        indices = [[docs.index(text) for text in row] for row in picked]
        scores = [[row_scores[i] for i in row] for row, row_scores in zip(indices, expected)]
        assert_ranking_matches(scores, indices, expected, n)


# A direct set_tf on a built model recomputes the weights with its own arguments only.
SET_TF_CASES = [
    pytest.param("TFIDF", (), id="TFIDF"),
    pytest.param("BM25", (2.0, 0.5), id="BM25"),
    pytest.param("BM11", (0.7,), id="BM11"),
    pytest.param("BM15", (3.0,), id="BM15"),
    pytest.param("BM25L", (1.2, 0.5, 0.5), id="BM25L"),
    pytest.param("BM25Plus", (1.2, 0.5, 0.5), id="BM25Plus"),
    pytest.param("BM25T", (2.0, 0.5, 0.01, 10), id="BM25T"),
]


@pytest.mark.parametrize("corpus_id", ["example", "medium", "large"])
@pytest.mark.parametrize("name, args", SET_TF_CASES)
def test_set_tf_on_built_model_matches_reference(name, args, corpus_id):
    native, model = build_pair(name, CORPORA[corpus_id], {})
    native.set_tf(*args)
    model.set_tf(*args)
    assert_fields_match(native, model, BASE_FIELDS + OWN_FIELDS[name])
    queries = queries_for(corpus_id)
    ref.assert_floats_identical(native.get_scores(queries), model.get_scores(queries), "get_scores")


@pytest.mark.parametrize(
    "eps, max_iter",
    [(0.05, 100), (0.05, 0), (0.05, 1), (1e-6, 100), (1e-12, 500), (0.0, 100), (-0.5, 100), (-0.5, 7)],
)
def test_bm25t_compute_optimal_k_matches_reference(eps, max_iter):
    # With eps <= 0 and a large target the search alternates rejected and accepted steps, which
    # is where the never-reset damping factor shows; the ranges below reach that region.
    corpus = [["a", "b", "c", "e"], ["b", "c", "e"], ["c", "e"], ["e"], ["e", "e"], []]
    native, model = build_pair("BM25T", corpus, {})  # df: a 1, b 2, c 3, e 5
    rng = random.Random("optk-%r-%d" % (eps, max_iter))
    words = sorted(model.df) + ["zz", ""]  # the last two are not in df
    starts = [0.0, 0.5, 1.0, 1.0 + 2.0**-40, 1.5, 2.0, 50.0, -3.0]
    sums = [0.0, -1.0, 3.5, -7.25]
    for _ in range(300):
        word = rng.choice(words)
        if rng.random() < 0.3:
            k = rng.choice(starts)
        elif rng.random() < 0.5:
            k = rng.uniform(0.5, 20.0)
        else:
            k = 10.0 ** rng.uniform(0.0, 4.0)
        sum_log_c = rng.choice(sums) if rng.random() < 0.3 else rng.uniform(-10.0, 12.0)
        got = native.compute_optimal_k(word, k, sum_log_c, eps, max_iter)
        want = model.compute_optimal_k(word, k, sum_log_c, eps, max_iter)
        ref.assert_floats_identical(
            got, want, "compute_optimal_k(%r, %r, %r, %r, %d)" % (word, k, sum_log_c, eps, max_iter)
        )


# --------------------------------------------------------------------------------------------
# BM25F

FIELD_CASES = [
    pytest.param(1, 8, 0.2, {}, id="1field-defaults"),
    pytest.param(2, 15, 0.25, {}, id="2fields-defaults"),
    pytest.param(3, 20, 0.3, {}, id="3fields-defaults"),
    pytest.param(2, 15, 0.4, {"b": [1.0, 1.0]}, id="b1-empty-fields"),
    pytest.param(3, 12, 0.4, {"b": [0.0, 1.0, 0.5]}, id="mixed-b-empty-fields"),
    pytest.param(3, 20, 0.2, {"k": 1.2, "b": [0.3], "w": [1.0, 2.0, 0.5]}, id="custom-w-short-b"),
    pytest.param(2, 10, 0.2, {"b": [0.2, 0.9, 0.9, 1.0], "w": [2.0, 1.0, 5.0]}, id="long-b-w"),
    pytest.param(2, 10, 0.3, {"w": [-1.0, 0.5]}, id="negative-w"),
    pytest.param(3, 10, 0.3, {"w": [0.0, 0.0, -2.0]}, id="zero-w"),
    pytest.param(2, 10, 0.3, {"k": 0.0}, id="k0"),
    pytest.param(2, 10, 0.3, {"k": -2.0, "b": [-0.5, 1.0]}, id="negative-k-b"),
    pytest.param(2, 0, 0.0, {}, id="no-documents"),
    pytest.param(0, 0, 0.0, {}, id="no-fields"),
]


def field_corpus(seed, n_fields, n_docs, empty_prob):
    return ref.random_field_corpus(random.Random(seed), n_fields, n_docs, empty_prob=empty_prob)


@pytest.mark.parametrize("seed", [21, 22, 23])
@pytest.mark.parametrize("n_fields, n_docs, empty_prob, params", FIELD_CASES)
def test_bm25f_matches_reference(n_fields, n_docs, empty_prob, params, seed):
    corpus = field_corpus(seed, n_fields, n_docs, empty_prob)
    native, model = build_pair("BM25F", corpus, params)
    assert_fields_match(native, model, BASE_FIELDS + OWN_FIELDS["BM25F"])

    queries = ref.random_queries(random.Random(seed), n_queries=6)
    expected = check_scores_and_ranking(native, model, queries)

    records = [{"id": str(d), "title": "t%d" % d} for d in range(model.doc_n)]
    for n in topk_sizes(model.doc_n):
        picked = native.get_topk_docs(queries, records, n)
        indices = [[int(record["id"]) for record in row] for row in picked]
        assert all(record == records[int(record["id"])] for row in picked for record in row)
        scores = [[row_scores[i] for i in row] for row, row_scores in zip(indices, expected)]
        assert_ranking_matches(scores, indices, expected, n)


@pytest.mark.parametrize("seed", [31, 32])
def test_bm25f_repeated_set_tf_and_set_idf_match_reference(seed):
    # A second weight pass adds onto the saturated table and saturates again; set_idf is
    # recomputed from total_df alone.
    corpus = field_corpus(seed, 3, 12, 0.3)
    native, model = build_pair("BM25F", corpus, {"b": [0.5, 1.0, 0.0], "w": [2.0, 1.0, 0.5]})
    for args in ((3, 1.5, [0.5, 1.0, 0.0], [2.0, 1.0, 0.5]), (2, 0.8, [0.3, 0.3], [1.0, 4.0])):
        native.set_tf(*args)
        model.set_tf(*args)
        assert_fields_match(native, model, BASE_FIELDS + OWN_FIELDS["BM25F"])
    native.set_idf()
    model.set_idf()
    assert_fields_match(native, model, ("idf",))
