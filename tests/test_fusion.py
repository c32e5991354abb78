"""Rank fusion: reciprocal rank and min-max score fusion over hit lists and (ids, scores) arrays."""

import math
from types import SimpleNamespace

import numpy as np
import pytest

import tarnwick
from tarnwick import FusedHit, fuse


def hits(*pairs):
    return [SimpleNamespace(id=i, score=s) for i, s in pairs]


def fused_pairs(result):
    return [(h.id, h.score) for h in result]


def test_rrf_sums_reciprocal_ranks_from_one():
    lexical = hits(("a", 9.0), ("b", 5.0), ("c", 1.0))
    dense = hits(("c", 0.9), ("a", 0.8))
    got = fused_pairs(fuse([lexical, dense], k=60))
    assert got == [("a", 1 / 61 + 1 / 62), ("c", 1 / 63 + 1 / 61), ("b", 1 / 62)]


def test_rrf_uses_order_not_scores_and_weights_multiply():
    # Distances (lower is better) in the second list: rrf only reads the order given.
    first = hits((1, 100.0), (2, 50.0))
    second = hits((2, 0.1), (1, 0.7))
    got = fused_pairs(fuse([first, second], k=0, weights=[1.0, 3.0]))
    assert got == [(2, 1 / 2 + 3 / 1), (1, 1 / 1 + 3 / 2)]


def test_score_fusion_min_max_normalises_each_result():
    lexical = hits(("a", 12.0), ("b", 7.0), ("c", 2.0))       # -> 1.0, 0.5, 0.0
    dense = hits(("c", 0.9), ("b", 0.5), ("d", 0.1))          # -> 1.0, 0.5, 0.0
    got = fused_pairs(fuse([lexical, dense], method="score", weights=[0.25, 0.75]))
    dense_b = (0.5 - 0.1) / (0.9 - 0.1)
    assert got == [("c", 0.25 * 0.0 + 0.75 * 1.0), ("b", 0.25 * 0.5 + 0.75 * dense_b), ("a", 0.25), ("d", 0.0)]


@pytest.mark.parametrize(
    "scores, normalised",
    [
        ([3.0, 3.0], [1.0, 1.0]),                                   # no spread: every hit is 1.0
        ([5.0], [1.0]),
        ([4.0, float("nan"), 2.0], [1.0, 0.0, 0.0]),                # NaN is worst, outside min/max
        ([math.inf, 4.0, 2.0, -math.inf], [1.0, 1.0, 0.0, 0.0]),   # infinities clip, finite span kept
        ([-1.0, -3.0], [1.0, 0.0]),
    ],
)
def test_score_normalisation_edges(scores, normalised):
    result = fuse([(list(range(len(scores))), scores)], method="score")
    assert {h.id: h.score for h in result} == dict(enumerate(normalised))


def test_ties_rank_by_ascending_id_whatever_the_input_order():
    # Every document fuses to the same score; ints come before strings.
    a = hits(("z", 1.0), (3, 1.0))
    b = hits((3, 1.0), ("z", 1.0))
    for method in ("rrf", "score"):
        assert [h.id for h in fuse([a, b], method=method)] == [3, "z"]
    singles = [hits((doc, 1.0)) for doc in ["b", "a", "c"]]
    assert [h.id for h in fuse(singles)] == ["a", "b", "c"]


def test_arrays_and_hit_lists_fuse_together():
    model = tarnwick.BM25().fit([["cat", "mat"], ["dog"], ["cat"], ["cat", "dog"]])
    scores, ids = model.search([["cat"]], 3)
    assert ids[0].tolist() == [2, 0, 3]                     # the short document first, ties by id
    dense = hits((1, 0.8), (3, 0.2))
    got = fuse([(ids[0], scores[0]), dense])
    assert fused_pairs(got) == [(3, 1 / 63 + 1 / 62), (1, 1 / 61), (2, 1 / 61), (0, 1 / 62)]
    assert [type(h.id) for h in got] == [int] * 4           # NumPy ints become Python ints
    assert [h.id for h in fuse([(ids[0], scores[0]), dense], n=2)] == [3, 1]


def test_first_place_of_a_repeated_id_counts_and_items_come_from_the_first_list():
    first = hits(("a", 2.0), ("b", 1.0), ("a", 0.5))
    second = hits(("b", 9.0))
    got = fuse([first, second])
    assert fused_pairs(got) == [("b", 1 / 62 + 1 / 61), ("a", 1 / 61)]
    assert got[0].item is first[1] and got[1].item is first[0]
    assert fuse([(["x"], [1.0])])[0] == FusedHit("x", 1 / 61, None)


def test_n_cuts_and_empty_inputs_give_empty_rankings():
    assert fuse([]) == []
    assert fuse([[], ([], [])]) == []
    assert [h.id for h in fuse([hits(("a", 1), ("b", 1), ("c", 1))], n=2)] == ["a", "b"]
    assert fuse([hits(("a", 1))], n=0) == []


def test_rrf_accepts_hits_without_scores():
    docs = [SimpleNamespace(id="p"), SimpleNamespace(id="q")]
    assert [h.id for h in fuse([docs])] == ["p", "q"]


@pytest.mark.parametrize(
    "call, error, text",
    [
        (lambda: fuse([hits(("a", 1))], method="max"), ValueError, "method must be one of"),
        (lambda: fuse([hits(("a", 1))], k=-1), ValueError, "k must be"),
        (lambda: fuse([hits(("a", 1))], k=float("nan")), ValueError, "k must be"),
        (lambda: fuse([hits(("a", 1))], n=-1), ValueError, "n must be"),
        (lambda: fuse([hits(("a", 1))], weights=[1, 2]), ValueError, "weights has 2 entries for 1"),
        (lambda: fuse([hits(("a", 1))], weights=[-1]), ValueError, "finite and >= 0"),
        (lambda: fuse("abc"), TypeError, "results must be a list"),
        (lambda: fuse([5]), TypeError, r"results\[0\]: expected a hit list"),
        (lambda: fuse([[object()]]), TypeError, r"results\[0\]\[0\]: a hit needs an .id"),
        (lambda: fuse([[SimpleNamespace(id="a")]], method="score"), TypeError, "needs a .score"),
        (lambda: fuse([([1, 2], [1.0])]), ValueError, "2 ids but 1 scores"),
        (lambda: fuse([(np.zeros((2, 2)), np.zeros((2, 2)))]), ValueError, "one-dimensional"),
        # The pair the wrong way round, as a model's search returns it.
        (lambda: fuse([(np.array([2.5, 1.0]), np.array([4, 7]))]), TypeError, r"\(ids, scores\)"),
        (lambda: fuse([hits((1.5, 1.0))]), TypeError, "an id must be"),
        (lambda: fuse([hits(([1], 1.0))]), TypeError, "an id must be"),
    ],
)
def test_refused_arguments_name_the_fault(call, error, text):
    with pytest.raises(error, match=text):
        call()
