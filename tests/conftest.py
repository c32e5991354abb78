import pytest

import tarnwick

MODEL_CLASSES = ["TFIDF", "BM25", "BM11", "BM15", "BM25L", "BM25Plus", "BM25T", "BM25F"]


@pytest.fixture
def small_corpus():
    """Three documents: a repeated token, a shared token and an empty document."""
    return [["a", "b", "a"], ["b"], []]


@pytest.fixture
def base_with_weights():
    """A Base whose weight table is set directly: document scores 0.2, 0.9 and 0.5 for query ["q"]."""
    base = tarnwick.Base()
    base.doc_n = 3
    base.tf = {"q": [0.2, 0.9, 0.5]}
    base.idf = {"q": 1.0}
    return base
