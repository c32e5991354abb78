"""BM25F: field tables, the field weight pass, the field-count idf and retrieval of records."""

import inspect
import math
import random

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

# Two documents whose fields all have their field's average length (2 tokens). In document 0:
# q only in field 0, p in both fields, t only in field 1, r absent.
TWO_FIELDS = [
    [["p", "q"], ["r", "s"]],
    [["p", "t"], ["u", "v"]],
]

# Field 0 is empty in documents 1 and 3, field 1 in documents 0 and 3.
WITH_EMPTY_FIELDS = [
    [["a", "b"], [], ["a", "c", "c"], [], ["b"]],
    [[], ["a", "d"], ["d", "e"], [], ["e", "a", "e"]],
]

ALL_TABLES = ("doc_n", "avgdl", "dl", "df", "freq", "idf", "tf", "k", "b", "w", "field_dl", "field_avgdl",
              "field_freq", "total_df")


def built(corpus, **params):
    model = tarnwick.BM25F()
    model.set_model(corpus, **params)
    return model


def oracle(corpus, **params):
    model = ref.RefBM25F()
    model.set_model(corpus, **params)
    return model


def tables(model):
    return {name: getattr(model, name) for name in ALL_TABLES}


def records(n):
    return [{"id": str(d), "title": "title %d" % d} for d in range(n)]


def test_surface_names_defaults_and_docstrings():
    cls = tarnwick.BM25F
    assert issubclass(cls, tarnwick.Base)
    assert [name for name, v in vars(cls).items() if isinstance(v, property)] == [
        "k",
        "b",
        "w",
        "field_avgdl",
        "field_dl",
        "total_df",
        "field_freq",
    ]
    for method, doc in [
        ("set_tf", "Set term frequency values"),
        ("set_idf", "Calculate the IDF values"),
        ("set_model", "Set a BM25F model"),
        ("get_topk_docs", "Get top-k documents"),
    ]:
        assert inspect.getdoc(getattr(cls, method)).splitlines()[-1] == doc
    assert not hasattr(cls(), "field_df")

    fresh = cls()
    assert (fresh.k, fresh.b, fresh.w, fresh.field_avgdl, fresh.field_dl, fresh.total_df, fresh.field_freq) == (
        0.0, [], [], [], [], {}, [])

    model = built(TWO_FIELDS)
    assert (model.k, model.b, model.w) == (1.5, [0.75, 0.75], [3.0, 1.0])
    model.set_tf(field_n=2, k=1.5, b=[0.75, 0.75], w=[3.0, 1.0])
    with pytest.raises(TypeError):
        model.set_tf(1.5, 0.75)  # Base's form is hidden
    with pytest.raises(TypeError):
        model.get_topk_docs([["p"]], ["doc 0", "doc 1"], 1)  # Base's form is hidden


@pytest.mark.parametrize(
    "n_fields, params, b, w",
    [
        (3, {}, [0.75, 0.75, 0.75], [3.0, 1.0, 1.0]),
        (1, {}, [0.75], [3.0]),
        (3, {"b": [0.2], "w": [5.0, 4.0, 3.0, 2.0]}, [0.2, 0.75, 0.75], [5.0, 4.0, 3.0]),
        (0, {}, [], []),
    ],
)
def test_b_and_w_are_fitted_to_the_field_count(n_fields, params, b, w):
    corpus = [[["a"], ["b", "a"]] for _ in range(n_fields)]
    model = built(corpus, **params)
    assert (model.b, model.w) == (b, w)
    assert len(model.field_dl) == len(model.field_avgdl) == len(model.field_freq) == n_fields


def test_weights_of_the_two_field_example():
    tf = built(TWO_FIELDS).tf
    assert tf["q"] == [5 / 3, 0.0]
    assert tf["p"] == [20 / 11, 0.0]
    assert tf["t"] == [1.0, 0.0]
    assert tf["r"] == [0.0, 5 / 3]


def test_build_leaves_field_tables_and_empty_base_statistics():
    model = built(WITH_EMPTY_FIELDS)
    assert (model.doc_n, model.avgdl, model.dl, model.df, model.freq) == (5, 0.0, [], {}, [])
    assert model.field_dl == [[2, 0, 3, 0, 1], [0, 2, 2, 0, 3]]
    assert model.field_avgdl == [6 / 5, 7 / 5]
    assert model.field_freq[0][2] == {"a": 1, "c": 2}
    assert model.field_freq[1] == [{}, {"a": 1, "d": 1}, {"d": 1, "e": 1}, {}, {"e": 2, "a": 1}]
    assert model.total_df == {"a": 2.0, "b": 1.0, "c": 1.0, "d": 1.0, "e": 1.0}
    assert set(model.tf) == set(model.idf) == set(model.total_df)


def test_presence_not_count_sets_a_fields_contribution():
    model = built([[["a", "a", "a"], ["a", "b", "c"]]], b=[0.0])
    assert model.field_freq[0][0]["a"] == 3
    assert model.tf["a"][0] == model.tf["a"][1]


def test_idf_counts_fields_not_documents():
    one_field = built([[["a", "b"], ["a"], ["c"]]])
    assert one_field.idf == {t: math.log(4) - math.log(1.5) for t in "abc"}
    # a is in both fields' vocabularies (and in both documents of field 0), b in one field only.
    two_fields = built([[["a"], ["a", "b"]], [["c"], ["a"]]])
    assert two_fields.idf["a"] == math.log(3) - math.log(2.5)
    assert two_fields.idf["b"] == two_fields.idf["c"] == math.log(3) - math.log(1.5)


def test_full_normalisation_of_an_empty_field_gives_nan_for_that_fields_terms():
    model = built(WITH_EMPTY_FIELDS, b=[1.0, 0.0])
    # Field 0 is empty in documents 1 and 3: 0/0 for every term of field 0's vocabulary there.
    for term in ("a", "b", "c"):
        assert [math.isnan(x) for x in model.tf[term]] == [False, True, False, True, False]
    # d and e occur in field 1 only, which b = 0 never divides by zero.
    assert not any(math.isnan(x) for term in "de" for x in model.tf[term])


def test_repeated_set_tf_adds_onto_the_table_and_repeated_set_idf_does_not_change():
    model = built(TWO_FIELDS)
    first = model.tf
    idf = model.idf
    model.set_tf(2, 1.5, [0.75, 0.75], [3.0, 1.0])
    x = 20 / 11 + 4.0  # p in document 0: the old weight plus both fields' shares
    assert model.tf["p"][0] == (2.5 * x) / (1.5 + x)
    assert model.tf != first
    model.set_idf()
    model.set_idf()
    assert model.idf == idf
    assert (model.k, model.b, model.w) == (1.5, [0.75, 0.75], [3.0, 1.0])


@pytest.mark.parametrize("seed", [1, 2, 3])
def test_repeated_set_tf_over_other_degenerate_documents_matches_reference(seed):
    # Each pass makes a different set of documents NaN (b = 1 over empty fields), so the second
    # pass must split the documents of the first pass's classes further.
    rng = random.Random(seed)
    corpus = ref.random_field_corpus(rng, 3, 14, empty_prob=0.35)
    native = built(corpus, b=[1.0, 0.0, 0.5], w=[2.0, -1.0, 0.5])
    model = oracle(corpus, b=[1.0, 0.0, 0.5], w=[2.0, -1.0, 0.5])
    for args in ((3, 1.2, [0.0, 1.0, 1.0], [1.0, 1.0, 3.0]), (1, 0.5, [1.0], [-2.0]), (2, 2.0, [0.5, 1.0], [0.0, 1.0])):
        native.set_tf(*args)
        model.set_tf(*args)
        ref.assert_floats_identical(native.tf, model.tf, "tf after set_tf%r" % (args,))
    queries = ref.random_queries(rng)
    ref.assert_floats_identical(native.get_scores(queries), model.get_scores(queries), "scores")


def test_set_tf_keeps_old_vectors_longer_than_doc_n_beyond_doc_n():
    model = built(TWO_FIELDS)
    weights = model.tf
    weights["p"] = weights["p"] + [7.0, -0.0]
    weights["old"] = [1.0, 2.0, 3.0]
    model.tf = weights
    model.set_tf(2, 1.5, [0.75, 0.75], [3.0, 1.0])
    expected = oracle(TWO_FIELDS)
    expected.tf["p"] += [7.0, -0.0]
    expected.tf["old"] = [1.0, 2.0, 3.0]
    expected.set_tf(2, 1.5, [0.75, 0.75], [3.0, 1.0])
    ref.assert_floats_identical(model.tf, expected.tf, "tf")


def test_rejected_calls_change_nothing():
    model = built(WITH_EMPTY_FIELDS)
    before = tables(model)
    with pytest.raises(ValueError, match="same number of documents"):
        model.set_model([[["a"], ["b"]], [["a"]]], k=3.0)
    for args in [
        (3, 1.5, [0.75] * 3, [1.0] * 3),  # more fields than the model holds
        (2, 1.5, [0.75], [3.0, 1.0]),  # b shorter than field_n
        (2, 1.5, [0.75, 0.75], [3.0]),  # w shorter than field_n
    ]:
        with pytest.raises(ValueError):
            model.set_tf(*args)
    model.set_tf(1, 1.5, [0.75], [3.0])  # fewer fields than held, and exact lengths, are fine
    model.tf = before["tf"]
    model.field_dl = [[1, 1], [1, 1, 1, 1, 1]]  # field 0 lists fewer documents than doc_n
    with pytest.raises(ValueError):
        model.set_tf(2, 1.5, [0.75, 0.75], [3.0, 1.0])
    model.field_dl = before["field_dl"]
    ref.assert_floats_identical(tables(model), before)


def test_second_build_starts_from_empty_tables():
    model = built(WITH_EMPTY_FIELDS, k=2.0)
    model.set_model(TWO_FIELDS)
    ref.assert_floats_identical(tables(model), tables(built(TWO_FIELDS)))
    # No fields: nothing is built and the document count stays.
    model.set_model([])
    assert (model.doc_n, model.tf, model.idf, model.total_df, model.b, model.w) == (2, {}, {}, {}, [], [])


def test_base_set_tf_and_set_model_change_nothing():
    model = built(WITH_EMPTY_FIELDS)
    before = tables(model)
    tarnwick.Base.set_tf(model, 2.0, 0.5)
    tarnwick.Base.set_model(model, [["q"]], 2.0, 0.5)
    ref.assert_floats_identical(tables(model), before)


def test_get_topk_docs_returns_records_best_first():
    model = built(TWO_FIELDS)
    docs = [{"id": "0", "body": "p q"}, {"id": "1", "body": "r s"}, {"id": "extra"}]
    out = model.get_topk_docs([["q"], ["r", "s"], ["zz"], []], docs, n=1)
    assert out[:2] == [[docs[0]], [docs[1]]]
    assert [len(row) for row in out] == [1, 1, 1, 1]
    assert out[0][0] is not docs[0]  # a copy
    assert model.get_topk_docs([["p", "t"]], docs, 2) == [[docs[0], docs[1]]]
    assert model.get_topk_docs([["p"]], docs, 0) == [[]]
    assert model.get_topk_docs([], docs, 2) == []
    # bytes keys and values come back as str
    assert model.get_topk_docs([["q"]], [{b"id": b"0"}, {"id": "1"}], 1) == [[{"id": "0"}]]


def test_get_topk_docs_refusals():
    model = built(TWO_FIELDS)
    docs = records(2)
    with pytest.raises(IndexError, match=r"^Parameter 'n' exceeds the document length\.$"):
        model.get_topk_docs([["p"]], docs, 3)
    with pytest.raises(IndexError, match=r"^Parameter 'n' exceeds the document length\.$"):
        model.get_topk_docs([], docs)  # default n = 5, even for an empty batch
    with pytest.raises(IndexError):
        model.get_topk_docs([["p"]], docs[:1], 1)  # fewer records than documents
    with pytest.raises(TypeError):
        model.get_topk_docs([["p"]], [{"id": 0}, {"id": "1"}], 1)
    with pytest.raises(TypeError):
        model.get_topk_docs([["p"]], docs, -1)
    with pytest.raises(IndexError):
        tarnwick.BM25F().get_topk_docs([["p"]], [])


def test_properties_replace_fields_and_refuse_wrong_types():
    model = built(TWO_FIELDS)
    weights = model.tf
    model.b = (0.5, 1)
    model.w = [2.0]
    model.field_dl = [[1, 2], [3, 4]]
    model.field_avgdl = [1.5, 3.5]
    model.total_df = {"p": 1}
    model.field_freq = [[{"p": 2}, {}], [{}, {"q": 1}]]
    assert (model.b, model.w, model.field_dl, model.field_avgdl, model.total_df) == (
        [0.5, 1.0], [2.0], [[1, 2], [3, 4]], [1.5, 3.5], {"p": 1.0})
    assert model.field_freq == [[{"p": 2}, {}], [{}, {"q": 1}]]
    assert model.tf == weights  # nothing is recomputed
    for name, value in [("b", "0.5"), ("w", [None]), ("field_dl", [[-1]]), ("field_avgdl", 1.0),
                        ("total_df", {"p": "x"}), ("field_freq", [[{"p": 1.5}]])]:
        with pytest.raises(TypeError):
            setattr(model, name, value)
    assert model.field_freq == [[{"p": 2}, {}], [{}, {"q": 1}]]


def test_records_survive_python_code_run_by_later_arguments():
    model = tarnwick.BM25F()
    model.set_model([[["a"], ["b"]], [["x"], ["y"]]])
    records = [{"id": "first" * 20}, {"id": b"second"}]

    class Sneaky:
        def __index__(self):
            records[1]["id"] = 5
            records.clear()
            return 2

    # The list is read as it was; a record changed into something else is refused, not read.
    with pytest.raises(TypeError, match="record 1 changed"):
        model.get_topk_docs([["a"]], records, Sneaky())
