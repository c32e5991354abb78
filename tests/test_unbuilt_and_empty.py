"""A model never built refuses to search or be saved; one built on an empty corpus answers with
nothing; a query with no known token ranks the first documents at 0.0."""

import numpy as np
import pytest

import tarnwick
from conftest import MODEL_CLASSES

QUERIES = [["cat"], []]


def empty_corpus(name):
    return [[], []] if name == "BM25F" else []


@pytest.mark.parametrize("name", MODEL_CLASSES)
@pytest.mark.parametrize(
    "call",
    [
        lambda m, tmp: m.search(QUERIES),
        lambda m, tmp: m.search(QUERIES, subset=[]),
        lambda m, tmp: m.score(QUERIES),
        lambda m, tmp: m.save_index(tmp / "never.idx"),
    ],
    ids=["search", "search subset", "score", "save_index"],
)
def test_a_model_never_built_refuses(name, call, tmp_path):
    with pytest.raises(RuntimeError, match=r"^\w+\(\): the model was never built: call fit\(corpus\) first"):
        call(getattr(tarnwick, name)(), tmp_path)
    assert not (tmp_path / "never.idx").exists()


def test_the_original_methods_keep_answering_a_model_never_built(tmp_path):
    model = tarnwick.BM25()
    assert model.get_scores(QUERIES) == [[], []]
    assert model.get_topk(QUERIES, 0) == ([[], []], [[], []])
    model.save_model(tmp_path / "empty.pkl")   # the pickled model file of an empty model
    restored = tarnwick.BM25()
    restored.load_model(tmp_path / "empty.pkl")
    assert restored.search(QUERIES)[0].shape == (2, 0)   # loaded, so built


@pytest.mark.parametrize("name", MODEL_CLASSES)
def test_a_model_built_on_an_empty_corpus_answers_with_nothing(name, tmp_path):
    model = getattr(tarnwick, name)().fit(empty_corpus(name))
    scores, ids = model.search(QUERIES, 5)
    assert scores.shape == ids.shape == (2, 0)
    assert model.score(QUERIES).shape == (2, 0)
    model.save_index(tmp_path / "empty.idx")
    loaded = getattr(tarnwick, name)()
    loaded.load_index(tmp_path / "empty.idx")
    assert loaded.search(QUERIES)[0].shape == (2, 0)


@pytest.mark.parametrize(
    "build",
    [
        lambda m: m.init([]),
        lambda m: m.set_model([]),
        lambda m: setattr(m, "doc_n", 2),   # documents given by hand
    ],
    ids=["init", "set_model", "doc_n written"],
)
def test_every_way_of_building_counts(build):
    model = tarnwick.BM25()
    build(model)
    assert model.search(QUERIES, 1)[0].shape == (2, min(1, model.doc_n))


@pytest.mark.parametrize("name", ["BM25", "TFIDF", "BM25Plus"])
def test_a_query_with_no_known_token_ranks_the_first_documents_at_zero(name):
    model = getattr(tarnwick, name)().fit([["a", "b"], ["b"], ["c"], ["a"]])
    scores, ids = model.search([["unknown"], [], ["b"]], 3)
    assert ids[:2].tolist() == [[0, 1, 2], [0, 1, 2]]
    assert scores[:2].tolist() == [[0.0] * 3, [0.0] * 3]
    assert np.all(scores[2, :2] != 0.0)
