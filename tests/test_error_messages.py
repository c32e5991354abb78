"""Errors lead with their cause on one line and stay short; what the method accepts follows."""

import math
import pickle
import re

import numpy as np
import pytest

import tarnwick

CORPUS = [["the", "cat", "sat"], ["dogs", "chase", "cats"], ["the", "dog", "sat"]]


@pytest.fixture(scope="module")
def model():
    return tarnwick.BM25().fit(CORPUS)


TOKENIZE = "tokenize first or use an Analyzer"
MASK = "a mask of bools, not document ids; pass numpy.flatnonzero(mask)"

# (call, the argument at fault, text of the cause): the mistakes a first hour brings.
COMMON_MISTAKES = [
    (lambda m: tarnwick.BM25().fit(["the cat sat", "dogs chase cats"]), "corpus", "document 0: expected a list of tokens, got str: " + TOKENIZE),
    (lambda m: tarnwick.BM25().fit("the cat sat"), "corpus", "expected a list of token lists, got str: " + TOKENIZE),
    (lambda m: tarnwick.TFIDF().fit([b"raw bytes"]), "corpus", "document 0: expected a list of tokens, got bytes: " + TOKENIZE),
    (lambda m: tarnwick.BM25().set_model(["the cat sat"]), "corpus", TOKENIZE),
    (lambda m: tarnwick.BM25F().fit([["cat", "sat"], ["dog"]]), "corpus", "field 0, document 0: expected a list of tokens, got str: " + TOKENIZE + " (one corpus per field: [titles, bodies])"),
    (lambda m: m.search(["cat", "sat"]), "queries", "query 0: expected a list of tokens, got str: " + TOKENIZE),
    (lambda m: m.score("cat sat"), "queries", TOKENIZE),
    (lambda m: m.get_topk(["cat"], n=1), "queries", TOKENIZE),
    (lambda m: m.search([["cat"]], subset=[True, False, True]), "subset", MASK),
    (lambda m: m.search([["cat"]], subset=np.array([True, False, True])), "subset", MASK),
    (lambda m: m.search([["cat"]], subset=[np.bool_(True), np.bool_(False)]), "subset", MASK),
    (lambda m: m.search([["cat"]], subset={0: "a"}), "subset", "expected a sequence, set or integer array of document ids, got dict"),
    (lambda m: m.search([["cat"]], subset=[0, 1.0]), "subset", "item 1: expected an int, got float"),
    (lambda m: m.search([["cat"]], subset=np.array([0.0])), "subset", "expected an array of integer ids, got dtype float64"),
    (lambda m: m.search([["cat"]], n=2.0), "n", "expected an int, got float"),
    (lambda m: m.search([["cat"]], threads=-1), "threads", "expected a non-negative int, got -1"),
    (lambda m: tarnwick.BM25().fit(CORPUS, k="1.5"), "k", "expected a float, got str"),
    (lambda m: tarnwick.BM25().fit(CORPUS, counts=1), "counts", "expected a bool, got int"),
    (lambda m: tarnwick.BM25F().fit([CORPUS, CORPUS], b=0.75), "b", "expected a sequence of floats, got float"),
]


@pytest.mark.parametrize("call, argument, cause", COMMON_MISTAKES,
                         ids=["%s-%d" % (argument, i) for i, (_, argument, _) in enumerate(COMMON_MISTAKES)])
def test_a_common_mistake_says_what_is_wrong_first(model, call, argument, cause):
    with pytest.raises(TypeError) as raised:
        call(model)
    message = str(raised.value)
    first, accepts, given = message.splitlines()
    head = re.match(r"(\w+)\.(\w+)\(\): argument '(\w+)'[,:] ", first)
    assert head and head.group(3) == argument, first
    assert first.endswith(cause)
    method = head.group(2)
    # What the method accepts and what it was given follow, compactly.
    assert accepts.startswith("  accepts: %s(" % method) and "self" not in accepts and "typing." not in accepts
    assert given.startswith("  given: ") and "%s=" % argument in given
    assert "progress=False" not in given   # an argument at its default is in the signature already
    assert len(message) < 400, message
    assert "incompatible function arguments" not in message


# Calls that cannot match the parameters at all: the binding layer refuses them before any
# conversion, with its signature listing; the cause comes first, that listing after it.
CALL_MISMATCHES = [
    (lambda m: m.search(), "BM25.search(): missing argument 'queries'"),
    (lambda m: tarnwick.BM25().set_model(), "BM25.set_model(): missing argument 'corpus'"),
    (lambda m: tarnwick.TFIDF().set_model(corpus=CORPUS, k=1.5), "TFIDF.set_model(): unexpected keyword argument 'k'"),
    (lambda m: m.get_topk([["cat"]], m=3), "BM25.get_topk(): unexpected keyword argument 'm'"),
    (lambda m: m.get_topk([["cat"]], 3, 4), "BM25.get_topk(): takes at most 2 positional arguments, got 3"),
    (lambda m: m.get_topk([["cat"]], queries=[["dog"]]), "BM25.get_topk(): argument 'queries' given by position and by keyword"),
    (lambda m: m.get_topk_docs(n=3), "BM25.get_topk_docs(): missing arguments 'queries' and 'docs'"),
    (lambda m: m.score([["cat"]], 2), "BM25.score(): takes at most 1 positional arguments, got 2"),
    (lambda m: tarnwick.Analyzer().tokenize(text="a b"), "Analyzer.tokenize(): unexpected keyword argument 'text'"),
]


@pytest.mark.parametrize("call, cause", CALL_MISMATCHES, ids=[cause for _, cause in CALL_MISMATCHES])
def test_a_call_that_fits_no_signature_says_why_first(model, call, cause):
    with pytest.raises(TypeError) as raised:
        call(model)
    first, rest = str(raised.value).split("\n", 1)
    assert first == cause
    assert "incompatible function arguments" in rest   # the signature listing still follows


def test_a_subset_may_be_any_collection_of_ids(model):
    want = model.search([["cat"], ["sat", "dog"]], 2, subset=[0, 2])
    for subset in ({0, 2}, frozenset([2, 0]), range(0, 3, 2), (2, 0, 2), np.array([2, 0], dtype=np.uint8)):
        got = model.search([["cat"], ["sat", "dog"]], 2, subset=subset)
        assert all(np.array_equal(a, b) for a, b in zip(got, want)), subset


BAD_NUMBERS = [-1.0, -1e-300, math.nan, -math.inf]


@pytest.mark.parametrize("value", BAD_NUMBERS)
@pytest.mark.parametrize(
    "build, param",
    [
        (lambda v: tarnwick.BM25().fit(CORPUS, k=v), "k"),
        (lambda v: tarnwick.BM25().fit(CORPUS, b=v), "b"),
        (lambda v: tarnwick.BM11().fit(CORPUS, v), "k"),
        (lambda v: tarnwick.BM25L().fit(CORPUS, delta=v), "delta"),
        (lambda v: tarnwick.BM25Plus().fit(CORPUS, 1.2, 0.75, v), "delta"),
        (lambda v: tarnwick.BM25T().fit(CORPUS, b=v), "b"),
        (lambda v: tarnwick.BM25F().fit([CORPUS, CORPUS], b=[0.75, v]), "b[1]"),
        (lambda v: tarnwick.BM25().fit_shard(CORPUS, tarnwick.BM25().shard_statistics(CORPUS), k=v), "k"),
        (lambda v: tarnwick.BM25T().shard_log_sums(CORPUS, tarnwick.BM25T().shard_statistics(CORPUS), None, v), "b"),
    ],
    ids=["BM25 k", "BM25 b", "BM11 k", "BM25L delta", "BM25Plus delta", "BM25T b", "BM25F b", "fit_shard k",
         "shard_log_sums b"],
)
def test_fit_refuses_negative_and_nan_parameters(build, param, value):
    with pytest.raises(ValueError, match=r"^\w+\.\w+\(\): %s must be a number of at least 0, got " % param.replace("[", r"\[")):
        build(value)


def test_set_model_and_set_tf_still_take_any_number():
    model = tarnwick.BM25()
    model.set_model(CORPUS, k=-1.0, b=math.nan)
    assert (model.k, math.isnan(model.b)) == (-1.0, True)
    model.set_tf(-2.0, 0.5)
    assert model.fit(CORPUS, k=0.0, b=0.0).k == 0.0   # zero is a number of at least 0


def test_a_refused_parameter_leaves_the_model_as_it_was(model):
    before = model.search([["cat"]], 3)
    with pytest.raises(ValueError):
        model.fit([["other"]], k=-1.0)
    assert model.doc_n == 3 and all(np.array_equal(a, b) for a, b in zip(model.search([["cat"]], 3), before))


def test_each_loader_points_at_the_other_kind_of_file(tmp_path, model):
    index, pickled = tmp_path / "model.idx", tmp_path / "model.pkl"
    model.save_index(index)
    model.save_model(pickled)
    with pytest.raises(pickle.UnpicklingError, match="index file .*load it with load_index"):
        tarnwick.BM25().load_model(index)
    with pytest.raises(pickle.UnpicklingError, match="load it with load_index"):
        tarnwick.BM25().load_corpus(index)
    with pytest.raises(ValueError, match="^index file header: this is a pickle .*load_model"):
        tarnwick.BM25().load_index(pickled)
