"""Scoring, top-n selection and the checks around them."""

import math

import pytest

import tarnwick


def test_topk_picks_the_best_scores_in_order(base_with_weights):
    scores, indices = base_with_weights.get_topk([["q"]], 2)
    assert (scores, indices) == ([[0.9, 0.5]], [[1, 2]])
    by_keyword = base_with_weights.get_topk(queries=[["q"]], n=2)
    assert by_keyword == (scores, indices)
    assert base_with_weights.get_topk_docs([["q"]], ["x", "y", "z"], 2) == [["y", "z"]]


@pytest.mark.parametrize("n", [0, 1, 3])
def test_topk_sizes(base_with_weights, n):
    scores, indices = base_with_weights.get_topk([["q"], [], ["q", "q"]], n)
    assert [len(s) for s in scores] == [n] * 3 and [len(i) for i in indices] == [n] * 3
    assert indices[0] == indices[2] == [1, 2, 0][:n]
    assert scores[2] == [2 * s for s in scores[0]]
    assert sorted(indices[1]) == sorted(set(indices[1]))


def test_n_above_doc_n_is_refused_even_for_an_empty_batch(base_with_weights):
    for call in (
        lambda: base_with_weights.get_topk([], 4),
        lambda: base_with_weights.get_topk_docs([], ["x", "y", "z"], 4),
        lambda: tarnwick.Base().get_topk([["q"]]),
    ):
        with pytest.raises(IndexError, match=r"^Parameter 'n' exceeds the document length\.$"):
            call()


def test_empty_batches_and_empty_objects(base_with_weights):
    assert base_with_weights.get_scores([]) == []
    assert base_with_weights.get_topk([], 3) == ([], [])
    assert base_with_weights.get_topk_docs([], ["x", "y", "z"]  , 3) == []
    empty = tarnwick.Base()
    assert empty.get_scores([["a"], []]) == [[], []]
    assert empty.get_topk([["a"]], 0) == ([[]], [[]])


def test_unknown_and_repeated_tokens(base_with_weights):
    scores = base_with_weights.get_scores([["nope"], ["q"], ["q", "nope", "q"]])
    assert scores[0] == [0.0, 0.0, 0.0]
    assert scores[2] == [x + x for x in scores[1]]


def test_a_term_without_idf_counts_as_zero(base_with_weights):
    base_with_weights.tf = {"q": [0.2, 0.9, 0.5], "r": [1.0, 1.0, 1.0]}
    assert base_with_weights.get_scores([["r"]]) == [[0.0, 0.0, 0.0]]
    assert "r" not in base_with_weights.idf


def test_nan_scores_rank_last():
    base = tarnwick.Base()
    base.doc_n = 5
    base.tf = {"q": [math.nan, 1.0, math.nan, -math.inf, 2.0]}
    base.idf = {"q": 1.0}
    scores, indices = base.get_topk([["q"]], 5)
    assert indices[0][:3] == [4, 1, 3] and sorted(indices[0][3:]) == [0, 2]
    assert all(math.isnan(s) for s in scores[0][3:])


def test_selection_agrees_with_a_full_sort_on_larger_inputs():
    import random

    rng = random.Random(7)
    n_docs = 2000
    weights = [rng.choice([0.0, 0.0, 0.5, rng.random()]) for _ in range(n_docs)]
    base = tarnwick.Base()
    base.doc_n = n_docs
    base.tf = {"q": weights}
    base.idf = {"q": 1.0}
    for n in (1, 10, 300, n_docs):
        scores, indices = base.get_topk([["q"]], n)
        assert scores[0] == sorted(weights, reverse=True)[:n]
        assert [weights[i] for i in indices[0]] == scores[0]
        assert len(set(indices[0])) == n


class TestInconsistentTables:
    def test_short_tf_vector_is_a_value_error(self, base_with_weights):
        base_with_weights.tf = {"q": [1.0, 2.0]}
        with pytest.raises(ValueError, match=r"tf\['q'\] holds 2 entries but doc_n is 3"):
            base_with_weights.get_scores([["q"]])
        assert base_with_weights.get_scores([["other"]]) == [[0.0, 0.0, 0.0]]

    def test_long_tf_vector_is_read_up_to_doc_n(self, base_with_weights):
        base_with_weights.tf = {"q": [1.0, 2.0, 3.0, 4.0]}
        assert base_with_weights.get_scores([["q"]]) == [[1.0, 2.0, 3.0]]
        assert base_with_weights.tf["q"] == [1.0, 2.0, 3.0, 4.0]

    def test_short_docs_list_is_an_index_error(self, base_with_weights):
        with pytest.raises(IndexError, match="docs holds 2 entries but doc_n is 3"):
            base_with_weights.get_topk_docs([["q"]], ["x", "y"], 1)

    @pytest.mark.parametrize("field", ["dl", "freq"])
    def test_short_statistics_stop_a_weight_pass(self, field):
        model = tarnwick.BM25()
        model.set_model([["a"], ["b"], ["a", "b"]])
        tf_before = model.tf
        setattr(model, field, [] if field == "dl" else [{"a": 1}])
        with pytest.raises(ValueError, match=f"{field} holds . entries but doc_n is 3"):
            model.set_tf(1.2, 0.75)
        assert model.tf == tf_before


def test_docs_come_back_as_str(base_with_weights):
    assert base_with_weights.get_topk_docs([["q"]], [b"x", "y", bytearray(b"z")], 3) == [["y", "z", "x"]]
    with pytest.raises(UnicodeDecodeError):
        base_with_weights.get_topk_docs([["q"]], ["x", b"\xff", "z"], 1)


@pytest.mark.parametrize(
    "listed",
    [
        {3: 2.0, 10: 0.5, 400: 1.5},
        {3: -2.0, 10: 0.5, 400: -1.5},
        {3: math.nan, 10: 0.5, 11: 0.0, 400: 1.5},
    ],
    ids=["positive", "negative", "nan and zero"],
)
def test_rare_terms_rank_like_a_full_sort(listed):
    # Few listed documents: every other document scores exactly 0.0 and must still compete.
    n_docs = 1000
    weights = [0.0] * n_docs
    for d, w in listed.items():
        weights[d] = w
    base = tarnwick.Base()
    base.doc_n = n_docs
    base.tf = {"q": weights, "r": [0.0] * n_docs}
    base.idf = {"q": 2.0, "r": 1.0}
    expected = [0.0 + w * 2.0 + 0.0 * 1.0 + w * 2.0 for w in weights]
    ranked = sorted(expected, key=lambda s: (math.isnan(s), -s if not math.isnan(s) else 0.0))
    for n in (1, 2, 3, 5, 50, n_docs):
        scores, indices = base.get_topk([["q", "r", "q"]], n)
        assert len(set(indices[0])) == n
        assert [repr(expected[i]) for i in indices[0]] == [repr(s) for s in scores[0]]
        assert [repr(s) for s in scores[0]] == [repr(s) for s in ranked[:n]]


def test_arguments_changed_while_later_arguments_convert(base_with_weights):
    # Converting `n` runs Python code that rewrites the already converted documents and queries;
    # the call reads them as they were when they converted, never freed memory.
    docs = [bytearray(b"x" * 64), "y", "z"]
    queries = [["q", "q"]]

    class Sneaky:
        def __index__(self):
            docs[0][:] = b""
            docs[1] = 7
            queries[0][:] = ["q", 1.5, "zz" * 40]
            return 3

    result = base_with_weights.get_topk_docs(queries, docs, Sneaky())
    assert sorted(result[0]) == ["x" * 64, "y", "z"]


def _score_orders():
    import random

    rng = random.Random(11)
    m = 5000
    few = [rng.choice([0.0, -0.0, 0.25, 0.5, math.nan, -math.inf, math.inf]) for _ in range(m)]
    return {
        "ascending": [i / 7.0 for i in range(m)],   # every document beats the bar: many refills
        "descending": [(m - i) / 7.0 for i in range(m)],
        "few values with nan, inf and signed zeros": few,
        "random with ties": [rng.choice([rng.random(), 0.5, 0.5]) for _ in range(m)],
    }


@pytest.mark.parametrize("query", [["q"], ["q", "r"]], ids=["one term", "two terms, scores final block by block"])
@pytest.mark.parametrize("order", list(_score_orders()))
@pytest.mark.parametrize("n", [1, 10, 300, 624])
def test_top_n_of_many_documents_matches_a_full_sort(order, n, query):
    # n * 8 below the document count: the buffered selection, refilled as better documents come.
    weights = _score_orders()[order]
    base = tarnwick.Base()
    base.doc_n = len(weights)
    base.tf = {"q": weights, "r": [0.0] * (len(weights) - 1) + [1.0]}
    base.idf = {"q": 1.0, "r": 0.5}
    row = base.get_scores([query])[0]
    expected = sorted(range(len(row)), key=lambda d: (math.isnan(row[d]), 0.0 if math.isnan(row[d]) else -row[d], d))[:n]
    scores, indices = base._search_exhaustive([query], n, threads=1)
    assert list(map(int, indices[0])) == expected
    assert [repr(float(s)) for s in scores[0]] == [repr(row[d]) for d in expected]
    assert base.get_topk([query], n)[1][0] == expected
