"""Corpus statistics, argument conversion and the properties of Base."""

import math

import pytest

import tarnwick
from conftest import MODEL_CLASSES
from reference import bits


def test_the_compiled_core_holds_exactly_the_nine_classes():
    core = tarnwick._core
    own = {name for name in vars(core) if not name.startswith("__")}
    assert own == {"Base", *MODEL_CLASSES}
    for name in MODEL_CLASSES:
        assert issubclass(getattr(core, name), core.Base)
        assert getattr(tarnwick, name) is getattr(core, name)
    assert tarnwick.Base is core.Base
    assert core.__doc__ is None


def test_init_statistics_of_a_small_corpus(small_corpus):
    base = tarnwick.Base()
    base.init(small_corpus)
    assert base.doc_n == 3
    assert base.dl == [3, 1, 0]
    assert base.freq == [{"a": 2, "b": 1}, {"b": 1}, {}]
    assert base.df == {"a": 1.0, "b": 2.0}
    assert base.avgdl == 4 / 3
    base.set_idf()
    assert bits(base.idf["a"]) == bits(math.log(4) - math.log(1.5))
    assert bits(base.idf["b"]) == bits(math.log(4) - math.log(2.5))
    assert base.tf == {}
    assert base.get_scores([["a", "b"]]) == [[0.0, 0.0, 0.0]]


@pytest.mark.parametrize(
    "corpus, doc_n, avgdl_is_nan, avgdl",
    [
        ([], 0, True, None),
        ([[], []], 2, False, 0.0),
    ],
    ids=["empty corpus", "only empty documents"],
)
def test_degenerate_corpora(corpus, doc_n, avgdl_is_nan, avgdl):
    base = tarnwick.Base()
    base.init(corpus)
    base.set_idf()
    assert base.doc_n == doc_n
    assert base.df == {} and base.idf == {}
    assert math.isnan(base.avgdl) if avgdl_is_nan else base.avgdl == avgdl


def test_terms_compare_byte_for_byte():
    base = tarnwick.Base()
    base.init([["a", "A", "é", "e\u0301"], [b"a", bytearray(b"A"), "é".encode()]])
    assert base.df == {"a": 2.0, "A": 2.0, "é": 2.0, "e\u0301": 1.0}


def test_second_init_replaces_the_statistics(small_corpus):
    base = tarnwick.Base()
    base.init(small_corpus)
    base.init([["c"], ["c", "d"]])
    assert (base.doc_n, base.dl, base.df) == (2, [1, 2], {"c": 2.0, "d": 1.0})
    assert base.freq == [{"c": 1}, {"c": 1, "d": 1}]
    assert base.avgdl == 1.5


@pytest.mark.parametrize(
    "corpus",
    [
        "abc",
        b"abc",
        ["a", "b"],
        [["a", 1]],
        [["a"], None],
        [[None]],
        {"a": ["b"]},
        (x for x in [["a"]]),
    ],
    ids=["str", "bytes", "flat list", "int token", "None document", "None token", "dict", "generator"],
)
def test_refused_corpora_raise_type_error_and_change_nothing(small_corpus, corpus):
    base = tarnwick.Base()
    base.init(small_corpus)
    with pytest.raises(TypeError):
        base.init(corpus)
    with pytest.raises(TypeError):
        base.get_scores(corpus)
    assert base.doc_n == 3 and base.dl == [3, 1, 0]


def test_tuples_work_like_lists(small_corpus):
    as_lists, as_tuples = tarnwick.BM25(), tarnwick.BM25()
    as_lists.set_model(small_corpus)
    as_tuples.set_model(tuple(tuple(doc) for doc in small_corpus))
    assert as_lists.tf == as_tuples.tf
    assert as_lists.get_scores([["a"]]) == as_tuples.get_scores((("a",),))


@pytest.mark.parametrize("n", [1.0, 2.5, -1, "2", None])
def test_bad_n_is_a_type_error(base_with_weights, n):
    with pytest.raises(TypeError):
        base_with_weights.get_topk([["q"]], n)
    with pytest.raises(TypeError):
        base_with_weights.get_topk_docs([["q"]], ["x", "y", "z"], n)


def test_constructor_takes_no_arguments_and_instances_take_no_attributes():
    with pytest.raises(TypeError):
        tarnwick.Base(1)
    with pytest.raises(AttributeError):
        tarnwick.Base().anything = 1


def test_virtual_operations_do_nothing_on_base(small_corpus, tmp_path):
    base = tarnwick.Base()
    base.init(small_corpus)
    base.set_idf()
    before = (base.doc_n, base.dl, base.df, base.idf, base.tf, base.freq)
    assert base.set_tf(1.2, 0.75) is None
    assert base.set_model([["x"]], 1.2, 0.75) is None
    assert base.save_model(str(tmp_path / "model.pkl")) is None
    assert base.load_model(str(tmp_path / "missing.pkl")) is None
    assert (base.doc_n, base.dl, base.df, base.idf, base.tf, base.freq) == before
    assert list(tmp_path.iterdir()) == []


def test_docstrings_and_keywords():
    assert tarnwick.Base.init.__doc__.splitlines()[-2:] == ["", "Initialize the corpus"]
    expected = {
        "set_idf": "Calculate the IDF values",
        "get_scores": "Get scores for queries",
        "get_topk": "Get top-k scores and indices",
        "get_topk_docs": "Get top-k documents",
        "set_tf": "Set term frequency values",
        "set_model": "Set a model",
        "save_model": "Save a model",
        "load_model": "Load a model",
    }
    for name, doc in expected.items():
        assert getattr(tarnwick.Base, name).__doc__.rstrip().endswith(doc), name
    assert "queries: list[list[str]]" in tarnwick.Base.get_topk.__doc__
    assert "n:" in tarnwick.Base.get_topk.__doc__ and "= 5" in tarnwick.Base.get_topk.__doc__


class TestProperties:
    def test_reads_are_copies(self, base_with_weights):
        tf = base_with_weights.tf
        tf["q"][1] = 100.0
        tf["new"] = [1.0, 1.0, 1.0]
        assert base_with_weights.tf == {"q": [0.2, 0.9, 0.5]}
        assert base_with_weights.get_scores([["q"]]) == [[0.2, 0.9, 0.5]]

    def test_writes_replace_and_recompute_nothing(self, small_corpus):
        model = tarnwick.BM25()
        model.set_model(small_corpus)
        tf_before, idf_before = model.tf, model.idf
        model.df = {"zzz": 7.0}
        model.dl = [9, 9, 9]
        model.freq = [{"x": 0}]
        assert model.df == {"zzz": 7.0} and model.dl == [9, 9, 9] and model.freq == [{"x": 0}]
        assert model.tf == tf_before and model.idf == idf_before

    def test_tf_write_changes_scores(self, base_with_weights):
        base_with_weights.tf = {"q": [1.0, 2.0, 3.0], "r": [0.5] * 3}
        assert base_with_weights.get_scores([["q", "r"]]) == [[1.0, 2.0, 3.0]]

    def test_doc_n_write(self, small_corpus):
        base = tarnwick.Base()
        base.doc_n = 3
        assert base.doc_n == 3
        assert base.get_scores([["a"]]) == [[0.0, 0.0, 0.0]]
        base.init(small_corpus[:2])
        assert base.doc_n == 2

    def test_dense_vectors_round_trip_bit_for_bit(self):
        weird = [0.0, -0.0, math.nan, math.inf, -math.inf, 5e-324, 1.0, 1.0, 1.0]
        base = tarnwick.Base()
        base.tf = {"w": weird, "empty": [], "zeros": [0.0] * 4}
        got = base.tf
        assert [bits(x) for x in got["w"]] == [bits(x) for x in weird]
        assert got["empty"] == [] and got["zeros"] == [0.0] * 4

    @pytest.mark.parametrize(
        "name, value",
        [
            ("df", {"a": "x"}),
            ("df", [("a", 1.0)]),
            ("idf", {1: 1.0}),
            ("tf", {"a": "xyz"}),
            ("tf", {"a": [1.0, "x"]}),
            ("freq", [{"a": -1}]),
            ("freq", [{"a": 1.0}]),
            ("freq", [["a"]]),
            ("dl", [1.5]),
            ("dl", "12"),
            ("doc_n", -1),
            ("doc_n", 2.0),
            ("avgdl", "1.0"),
        ],
    )
    def test_refused_writes_raise_type_error_and_keep_the_field(self, small_corpus, name, value):
        base = tarnwick.Base()
        base.init(small_corpus)
        before = getattr(base, name)
        with pytest.raises(TypeError):
            setattr(base, name, value)
        assert getattr(base, name) == before

    def test_non_utf8_bytes_tokens_fail_when_read_back(self):
        base = tarnwick.Base()
        base.init([[b"\xff"]])
        assert base.dl == [1]
        with pytest.raises(UnicodeDecodeError):
            base.df


def test_counts_of_any_size_survive():
    base = tarnwick.Base()
    base.init([["a"] * 300 + ["b"] * 255 + ["c"] * 254, ["a"] * 70000, ["c"]])
    assert base.freq == [{"a": 300, "b": 255, "c": 254}, {"a": 70000}, {"c": 1}]
    written = [{"x": 2**32 - 1, "y": 255, "z": 0}, {}, {"x": 256}]
    base.freq = written
    assert base.freq == written
