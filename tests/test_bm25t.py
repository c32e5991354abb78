"""BM25T: the per-term saturation search, its weights and its Python surface."""

import inspect
import math

import pytest

import tarnwick

try:
    import reference as ref
except ModuleNotFoundError:  # collected with --import-mode=importlib
    import importlib.util
    import pathlib

    _spec = importlib.util.spec_from_file_location("reference", pathlib.Path(__file__).with_name("reference.py"))
    ref = importlib.util.module_from_spec(_spec)
    _spec.loader.exec_module(ref)

# Two documents of equal length: x only in the first, y only in the second, z in both.
TWO_DOCS = [["x", "z"], ["y", "z"]]

# Lengths 0 to 5 around an average of 2.5, a repeated token and an empty document.
VARIED = [["a", "b", "a"], ["b"], [], ["c", "a", "d", "e", "b"], ["c", "c"], ["e", "d", "a", "b"]]


def built(corpus, **params):
    model = tarnwick.BM25T()
    model.set_model(corpus, **params)
    return model


def tables(model):
    return {name: getattr(model, name) for name in ("doc_n", "avgdl", "dl", "df", "freq", "idf", "tf", "optk_set")}


def bm25_tables(corpus, k, b):
    """BM25's weight table for the corpus: the reference model's, and the module's once it has BM25."""
    model = ref.RefBM25()
    model.set_model(corpus, k, b)
    found = [model.tf]
    if hasattr(tarnwick, "BM25"):
        native = tarnwick.BM25()
        native.set_model(corpus, k, b)
        found.append(native.tf)
    return found


def test_surface_names_defaults_and_docstrings():
    cls = tarnwick.BM25T
    assert issubclass(cls, tarnwick.Base)
    assert [name for name, v in vars(cls).items() if isinstance(v, property)] == [
        "k",
        "b",
        "eps",
        "max_iter",
        "optk_set",
    ]
    for method, doc in [
        ("set_tf", "Set term frequency values"),
        ("compute_optimal_k", "Compute the optimal k"),
        ("set_model", "Set a BM25T model"),
    ]:
        assert inspect.getdoc(getattr(cls, method)).splitlines()[-1] == doc

    fresh = cls()
    assert (fresh.k, fresh.b, fresh.eps, fresh.max_iter, fresh.optk_set, fresh.doc_n) == (0.0, 0.0, 0.0, 0, {}, 0)

    model = built(TWO_DOCS)
    assert (model.k, model.b, model.eps, model.max_iter) == (1.5, 0.75, 0.05, 100)
    assert set(model.optk_set) == set(model.tf) == set(model.idf) == {"x", "y", "z"}

    # Keyword names, and Base's two-argument set_tf is hidden, not overloaded.
    model.set_tf(k=1.5, b=0.75, eps=0.05, max_iter=100)
    assert model.compute_optimal_k(word="x", k=1.5, sum_log_c=0.0, eps=0.05, max_iter=100) == model.optk_set["x"]
    with pytest.raises(TypeError):
        model.set_tf(1.5, 0.75)
    with pytest.raises(TypeError):
        model.set_model(TWO_DOCS, max_iter=-1)


def test_term_in_one_document_settles_between_one_and_start_after_two_steps():
    model = built(TWO_DOCS)
    optk = model.optk_set["x"]
    assert 1.0 < optk < 1.5
    assert model.optk_set["y"] == optk
    assert model.tf["x"] == [1.0, 0.0]
    assert model.tf["y"] == [0.0, 1.0]
    # Two accepted full Newton steps, then the f' test stops the search.
    after_one = built(TWO_DOCS, max_iter=1).optk_set["x"]
    assert optk < after_one < 1.5
    assert built(TWO_DOCS, max_iter=2).optk_set["x"] == optk


def test_term_in_both_documents_drops_below_one_in_one_step():
    model = built(TWO_DOCS)
    optk = model.optk_set["z"]
    assert 0.0 < optk < 1.0
    # Below 1 g' is 0, so the search stops right after its first step.
    assert built(TWO_DOCS, max_iter=1).optk_set["z"] == optk
    assert model.tf["z"] == [1.0, 1.0]


def test_compute_optimal_k_reads_df_and_changes_nothing():
    model = built(TWO_DOCS)
    before = tables(model)
    # Not in df: document frequency 0, an infinite target, f' = -inf, so the start value.
    assert model.compute_optimal_k("missing", 1.5, 0.0, 0.05, 100) == 1.5
    # sum_log_c = -1 makes the target 0/0: NaN never stops the search and never is accepted.
    assert math.isnan(model.compute_optimal_k("missing", 1.5, -1.0, 0.05, 100))
    # The same inputs as the build's search give the build's value.
    assert model.compute_optimal_k("x", 1.5, 0.0, 0.05, 100) == model.optk_set["x"]
    # A start at or below 1 with eps > 0 is returned at once.
    assert model.compute_optimal_k("x", 0.75, 0.0, 0.05, 100) == 0.75
    ref.assert_floats_identical(tables(model), before)


@pytest.mark.parametrize(
    "params",
    [
        pytest.param({"max_iter": 0}, id="max_iter0"),
        pytest.param({"k": 3.0, "b": 1.0, "max_iter": 0}, id="max_iter0-b1"),
        pytest.param({"k": 1.0, "b": 0.3}, id="start1"),
        pytest.param({"k": 0.5, "b": 1.0, "eps": 1e-9}, id="start0.5-b1"),
        pytest.param({"k": -2.0}, id="negative-start"),
    ],
)
def test_without_search_the_table_is_bm25s(params):
    model = built(VARIED, **params)
    k = params.get("k", 1.5)
    b = params.get("b", 0.75)
    ref.assert_floats_identical(model.optk_set, {term: k for term in model.df})
    for expected in bm25_tables(VARIED, k, b):
        ref.assert_floats_identical(model.tf, expected, "tf")


def test_start_zero_weighs_present_one_and_absent_nan():
    model = built(VARIED, k=0.0)
    assert set(model.optk_set.values()) == {0.0}
    for term, vector in model.tf.items():
        for d, weight in enumerate(vector):
            if term in model.freq[d]:
                assert weight == 1.0
            else:
                assert math.isnan(weight)


def test_presence_not_count_sets_the_weight():
    model = built([["a", "a", "a", "b"], ["a", "b", "c", "d"]])
    assert model.freq[0]["a"] == 3
    assert model.tf["a"][0] == model.tf["a"][1]


@pytest.mark.parametrize("k", [5e-324, -5e-324, 1e-323])
def test_absent_weight_where_the_norm_product_underflows_in_some_documents(k):
    # With max_iter = 0 the term keeps k; k·norm rounds to 0 (giving 0/0) in the documents of the
    # smallest norm only, so documents of one sign of norm do not all share one absent weight.
    params = {"k": k, "b": 0.9, "max_iter": 0}
    model = built(VARIED, **params)
    oracle = ref.RefBM25T()
    oracle.set_model(VARIED, **params)
    ref.assert_floats_identical(model.tf, oracle.tf, "tf")
    absent = [w for term, vector in oracle.tf.items() for d, w in enumerate(vector) if term not in VARIED[d]]
    assert any(math.isnan(w) for w in absent) and any(w == 0.0 for w in absent)
    queries = [["a"], ["c", "e", "zz"], ["d", "d"]]
    ref.assert_floats_identical(model.get_scores(queries), oracle.get_scores(queries), "scores")


def test_direct_set_tf_recomputes_weights_but_not_the_fields():
    model = built(VARIED)
    before = tables(model)
    model.set_tf(2.0, 0.5, 0.01, 10)
    assert (model.k, model.b, model.eps, model.max_iter) == (1.5, 0.75, 0.05, 100)
    assert model.tf != before["tf"]
    assert model.optk_set != before["optk_set"]
    oracle = ref.RefBM25T()
    oracle.set_model(VARIED)
    oracle.set_tf(2.0, 0.5, 0.01, 10)
    ref.assert_floats_identical(model.tf, oracle.tf, "tf")
    ref.assert_floats_identical(model.optk_set, oracle.optk_set, "optk_set")


def test_base_set_tf_and_set_model_change_nothing():
    model = built(VARIED)
    before = tables(model)
    tarnwick.Base.set_tf(model, 2.0, 0.5)
    tarnwick.Base.set_model(model, [["q"]], 2.0, 0.5)
    ref.assert_floats_identical(tables(model), before)


def test_second_build_starts_from_empty_tables():
    model = built(VARIED)
    model.set_model(TWO_DOCS, k=2.0)
    ref.assert_floats_identical(tables(model), tables(built(TWO_DOCS, k=2.0)))


def test_optk_set_property_replaces_and_refuses():
    model = built(TWO_DOCS)
    model.optk_set = {"x": 2.0, "new": 3}
    assert model.optk_set == {"x": 2.0, "new": 3.0}
    weights = model.tf
    with pytest.raises(TypeError):
        model.optk_set = {"x": "high"}
    with pytest.raises(TypeError):
        model.max_iter = -1
    assert model.optk_set == {"x": 2.0, "new": 3.0}
    assert model.tf == weights  # writing a property recomputes nothing
