"""TFIDF and the BM25 family: weights, parameters, hiding and dispatch."""

import math

import pytest

import tarnwick
from reference import bits

# Two documents of equal length (so dl == avgdl): "x" only in the first, "y" in both, "x"
# three times there so that counts could only matter by mistake.
EQUAL = [["x", "x", "x", "y"], ["y", "z", "z", "w"]]


def weights(model, term):
    return model.tf[term]


@pytest.mark.parametrize(
    "cls, params, present, absent",
    [
        ("BM25", {}, 1.0, 0.0),
        ("BM11", {}, 1.0, 0.0),
        ("BM15", {}, 1.0, 0.0),
        ("BM25L", {}, 10 / 7, 1.0),
        ("BM25Plus", {}, 2.0, 1.0),
        ("BM25L", {"delta": 0.0}, 1.0, 0.0),
    ],
)
def test_weights_where_dl_equals_avgdl(cls, params, present, absent):
    model = getattr(tarnwick, cls)()
    model.set_model(EQUAL, **params)
    assert weights(model, "x") == [present, absent]
    assert model.tf["y"] == [present, present]


def test_b_one_and_zero_reproduce_bm11_and_bm15_bit_for_bit():
    corpus = [["a", "b"], ["a"], ["c", "c", "c", "b", "a"], [], ["b"] * 7]
    for b, cls in ((1.0, "BM11"), (0.0, "BM15")):
        for k in (0.0, 0.7, 1.5):
            bm25, other = tarnwick.BM25(), getattr(tarnwick, cls)()
            bm25.set_model(corpus, k, b)
            other.set_model(corpus, k)
            assert {t: [bits(x) for x in v] for t, v in bm25.tf.items()} == {
                t: [bits(x) for x in v] for t, v in other.tf.items()
            }, (cls, k)


def test_bm25plus_with_zero_delta_is_bm25():
    corpus = [["a", "b"], ["a"], ["c", "b", "a"], ["b"] * 3]
    plus, bm25 = tarnwick.BM25Plus(), tarnwick.BM25()
    plus.set_model(corpus, 1.2, 0.3, 0.0)
    bm25.set_model(corpus, 1.2, 0.3)
    assert plus.tf == bm25.tf


def test_tfidf_idf_and_weights():
    corpus = [["a", "b", "c", "d", "d", "d"], ["b", "c"], ["b", "c"], ["c"]]
    model = tarnwick.TFIDF()
    model.set_model(corpus)
    assert model.idf["a"] == math.log(4) - math.log(2) == pytest.approx(math.log(2))
    assert model.idf["b"] == 0.0
    assert model.idf["c"] == math.log(4) - math.log(5) < 0
    assert model.tf["d"][0] == model.tf["a"][0] == 1 / 6
    bm25 = tarnwick.BM25()
    bm25.set_model(corpus)
    assert bm25.idf["b"] == math.log(5) - math.log(3.5) != model.idf["b"]


def test_tfidf_empty_document_scores_nan():
    model = tarnwick.TFIDF()
    model.set_model([["a"], [], ["a", "b"]])
    assert all(math.isnan(x) for x in [model.tf["a"][1], model.tf["b"][1]])
    scores = model.get_scores([["a"], ["zzz"]])
    assert math.isnan(scores[0][1]) and scores[1] == [0.0, 0.0, 0.0]
    assert model.get_topk([["b"]], 3)[1][0][0] == 2


@pytest.mark.parametrize("cls", ["BM25", "BM11", "BM15"])
def test_zero_k_gives_one_for_present_and_nan_for_absent(cls):
    model = getattr(tarnwick, cls)()
    model.set_model(EQUAL, k=0.0)
    assert model.tf["x"][0] == 1.0 and math.isnan(model.tf["x"][1])


@pytest.mark.parametrize(
    "cls, params, empty_is_nan",
    [
        ("BM11", {}, True),
        ("BM25", {"b": 1.0}, True),
        ("BM25", {"b": 0.5}, False),
        ("BM15", {}, False),
        ("BM25L", {"b": 1.0}, True),
        ("BM25Plus", {"b": 1.0}, True),
        ("BM25L", {"b": 0.5}, False),
        ("BM25Plus", {"b": 0.5}, False),
    ],
)
def test_empty_documents(cls, params, empty_is_nan):
    model = getattr(tarnwick, cls)()
    model.set_model([["a", "b"], [], ["a"]], **params)
    empty_weights = [model.tf[t][1] for t in ("a", "b")]
    if empty_is_nan:
        assert all(math.isnan(w) for w in empty_weights)
        assert math.isnan(model.get_scores([["b"]])[0][1])
    else:
        floor = {"BM25L": (2.5 * 1.0) / (1.0 + 1.5), "BM25Plus": 1.0}.get(cls, 0.0)
        assert empty_weights == [floor, floor]


def test_floor_reaches_documents_without_query_terms():
    model = tarnwick.BM25Plus()
    model.set_model([["a"], ["b"], ["c"]])
    scores = model.get_scores([["a"]])[0]
    assert scores[1] == scores[2] == model.idf["a"] * 1.0 > 0


def test_set_tf_rebuilds_weights_and_leaves_the_fields():
    corpus = [["a", "b"], ["a"], ["c", "b", "a"]]
    cases = [
        (tarnwick.BM25(), (2.0, 0.5), {"k": 1.5, "b": 0.75}),
        (tarnwick.BM11(), (2.0,), {"k": 1.5}),
        (tarnwick.BM25L(), (1.2, 0.5, 0.5), {"k": 1.5, "b": 0.75, "delta": 1.0}),
        (tarnwick.BM25Plus(), (1.2, 0.5, 0.5), {"k": 1.5, "b": 0.75, "delta": 1.0}),
    ]
    for model, args, fields in cases:
        model.set_model(corpus)
        before = model.tf
        model.set_tf(*args)
        assert model.tf != before
        assert {name: getattr(model, name) for name in fields} == fields
        fresh = type(model)()
        fresh.set_model(corpus, *args)
        assert model.tf == fresh.tf


def test_parameter_properties_recompute_nothing():
    model = tarnwick.BM25L()
    assert (model.k, model.b, model.delta) == (0.0, 0.0, 0.0)
    model.set_model(EQUAL)
    before = model.tf
    model.k, model.b, model.delta = 9.0, 9.0, 9.0
    assert model.tf == before and (model.k, model.b, model.delta) == (9.0, 9.0, 9.0)


def test_rebuilding_an_object_equals_a_fresh_build():
    first, second = [["a", "b"], ["c"]], [["b", "d"], ["d"], []]
    for cls in ["TFIDF", "BM25", "BM11", "BM15", "BM25L", "BM25Plus"]:
        reused, fresh = getattr(tarnwick, cls)(), getattr(tarnwick, cls)()
        reused.set_model(first)
        reused.set_model(second)
        fresh.set_model(second)
        for field in ("doc_n", "dl", "df", "idf", "freq"):
            assert getattr(reused, field) == getattr(fresh, field), (cls, field)
        assert repr(reused.tf) == repr(fresh.tf) and repr(reused.avgdl) == repr(fresh.avgdl)


class TestHidingAndDispatch:
    def test_subclass_methods_hide_base_forms(self):
        with pytest.raises(TypeError):
            tarnwick.BM11().set_tf(1.2, 0.75)
        with pytest.raises(TypeError):
            tarnwick.TFIDF().set_tf(1.2, 0.75)
        with pytest.raises(TypeError):
            tarnwick.BM25L().set_model([["a"]], 1.2, 0.75, 1.0, 5.0)

    def test_base_methods_dispatch_to_bm25(self):
        model = tarnwick.BM25()
        tarnwick.Base.set_model(model, EQUAL, 1.5, 0.75)
        assert (model.k, model.b) == (1.5, 0.75) and model.tf["x"] == [1.0, 0.0]
        tarnwick.Base.set_tf(model, 0.0, 0.75)
        assert math.isnan(model.tf["x"][1]) and model.k == 1.5

    @pytest.mark.parametrize("cls", ["TFIDF", "BM11", "BM15", "BM25L", "BM25Plus"])
    def test_base_set_tf_and_set_model_do_nothing_on_other_models(self, cls):
        model = getattr(tarnwick, cls)()
        model.set_model(EQUAL)
        before = (model.tf, model.idf, model.df)
        tarnwick.Base.set_model(model, [["q"]], 1.0, 1.0)
        tarnwick.Base.set_tf(model, 1.0, 1.0)
        assert (model.tf, model.idf, model.df) == before

    def test_tfidf_set_idf_hides_base_set_idf(self):
        model = tarnwick.TFIDF()
        model.init([["a"], ["b"]])
        model.set_idf()
        assert model.idf == {"a": 0.0, "b": 0.0}
        tarnwick.Base.set_idf(model)
        assert model.idf["a"] == math.log(3) - math.log(1.5)


@pytest.mark.parametrize(
    "cls, arguments, doc",
    [
        ("TFIDF", [], "Set a TF-IDF model"),
        ("BM25", ["k", "b"], "Set a BM25 model"),
        ("BM11", ["k"], "Set a BM11 model"),
        ("BM15", ["k"], "Set a BM15 model"),
        ("BM25L", ["k", "b", "delta"], "Set a BM25L model"),
        ("BM25Plus", ["k", "b", "delta"], "Set a BM25Plus model"),
    ],
)
def test_set_model_signatures_and_docstrings(cls, arguments, doc):
    text = getattr(tarnwick, cls).set_model.__doc__
    signature = text.splitlines()[0]
    assert "corpus: list[list[str]]" in signature and text.rstrip().endswith(doc)
    defaults = {"k": "1.5", "b": "0.75", "delta": "1.0"}
    for name in arguments:
        assert f"{name}: " in signature and f"= {defaults[name]}" in signature
    assert getattr(tarnwick, cls).set_tf.__doc__.rstrip().endswith("Set term frequency values")
