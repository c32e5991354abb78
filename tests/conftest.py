import pytest

import tarnwick

MODEL_CLASSES = ["TFIDF", "BM25", "BM11", "BM15", "BM25L", "BM25Plus", "BM25T", "BM25F"]
# Each class's own readable fields beyond Base's (BM25F's field_df has no Python property).
OWN_FIELDS = {
    "TFIDF": (),
    "BM25": ("k", "b"),
    "BM11": ("k",),
    "BM15": ("k",),
    "BM25L": ("k", "b", "delta"),
    "BM25Plus": ("k", "b", "delta"),
    "BM25T": ("k", "b", "eps", "max_iter", "optk_set"),
    "BM25F": ("k", "b", "w", "field_dl", "field_avgdl", "field_freq", "total_df"),
}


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
