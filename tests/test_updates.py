"""A model as a changing list of documents: add, delete and replace.

After any sequence of changes every property, score and ranking must equal, bit for bit, those of a
fresh fit with the same parameters over the current documents. The differential test runs seeded
random sequences; TARNWICK_UPDATE_OPS sets how many changes each sequence makes (default 30).
"""

import os
import random

import numpy as np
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

BASE_FIELDS = ("doc_n", "avgdl", "dl", "df", "freq", "idf", "tf", "counts")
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
# Parameters other than the defaults, so that a change that lost them would show.
PARAMS = {
    "TFIDF": {},
    "BM25": {"k": 1.2, "b": 0.6},
    "BM11": {"k": 0.9},
    "BM15": {"k": 2.1},
    "BM25L": {"k": 1.3, "b": 0.5, "delta": 0.4},
    "BM25Plus": {"k": 1.1, "b": 0.8, "delta": 0.7},
    "BM25T": {"k": 1.4, "b": 0.7, "eps": 0.01, "max_iter": 60},
    "BM25F": {"k": 1.6, "b": [0.6, 0.9], "w": [2.0, 0.5]},
}
CLASSES = list(OWN_FIELDS)
QUERIES = [["t0", "t1"], ["t3", "t3", "t7"], ["t12", "nowhere"], ["t2", "t5", "t8", "t13", "t21"], []]

OPS = int(os.environ.get("TARNWICK_UPDATE_OPS", "30"))


def is_fields(name):
    return name == "BM25F"


def as_corpus(name, docs):
    """The corpus argument for `docs`: a list of token lists, or (BM25F) of (title, body) pairs."""
    if is_fields(name):
        return [[d[0] for d in docs], [d[1] for d in docs]]
    return [list(d) for d in docs]


def fresh_fit(name, docs, counts, params):
    return getattr(tarnwick, name)().fit(as_corpus(name, docs), counts=counts, **params)


def assert_same_model(live, fresh, name):
    for field in BASE_FIELDS + OWN_FIELDS[name]:
        ref.assert_floats_identical(getattr(live, field), getattr(fresh, field), field)
    ref.assert_floats_identical(live.get_scores(QUERIES), fresh.get_scores(QUERIES), "get_scores")
    assert live.score(QUERIES).tobytes() == fresh.score(QUERIES).tobytes()
    n = min(5, fresh.doc_n)
    for search in ("search", "_search_pruned", "_search_exhaustive"):
        got, want = getattr(live, search)(QUERIES, n), getattr(fresh, search)(QUERIES, n)
        assert got[0].tobytes() == want[0].tobytes() and np.array_equal(got[1], want[1]), search
    if fresh.doc_n:
        subset = list(range(0, fresh.doc_n, 2))
        got, want = live.search(QUERIES, 3, subset=subset), fresh.search(QUERIES, 3, subset=subset)
        assert got[0].tobytes() == want[0].tobytes() and np.array_equal(got[1], want[1])


class Documents:
    """Random documents over a vocabulary that keeps growing, so that changes bring new terms."""

    def __init__(self, rng):
        self.rng = rng
        self.terms = 6

    def one_field(self):
        rng = self.rng
        if rng.random() < 0.15:
            return []
        if rng.random() < 0.3:
            self.terms += 1
        length = rng.randint(1, 9)
        # Skewed towards the low terms: repeats within a document (counts above 1) are common.
        return ["t%d" % min(int(rng.expovariate(0.25)), self.terms - 1) for _ in range(length)]

    def one(self, name):
        return (self.one_field(), self.one_field()) if is_fields(name) else self.one_field()

    def some(self, name, low, high):
        return [self.one(name) for _ in range(self.rng.randint(low, high))]


def random_change(rng, docs, model, name, source):
    """Applies one random change to `model` and to the list `docs`."""
    roll = rng.random()
    if roll < 0.4 or not docs:
        new = source.some(name, 0, 4)
        ids = model.add(as_corpus(name, new))
        assert ids.dtype == np.int64 and list(ids) == list(range(len(docs), len(docs) + len(new)))
        docs.extend(new)
    elif roll < 0.7:
        # Repeated ids count once; now and then everything goes.
        ids = list(range(len(docs))) if rng.random() < 0.08 else [rng.randrange(len(docs)) for _ in range(rng.randint(1, 3))]
        model.delete(ids)
        for i in sorted(set(ids), reverse=True):
            del docs[i]
    else:
        ids = rng.sample(range(len(docs)), rng.randint(1, min(3, len(docs))))
        new = [source.one(name) for _ in ids]
        model.replace(ids, as_corpus(name, new))
        for i, d in zip(ids, new):
            docs[i] = d


@pytest.mark.parametrize("counts", [False, True], ids=["presence", "counts"])
@pytest.mark.parametrize("name", CLASSES)
def test_random_changes_equal_a_fresh_fit(name, counts):
    rng = random.Random("%s-%s" % (name, counts))
    source = Documents(rng)
    params = PARAMS[name]
    docs = source.some(name, 3, 8)
    model = fresh_fit(name, docs, counts, params)
    for step in range(OPS):
        random_change(rng, docs, model, name, source)
        try:
            assert_same_model(model, fresh_fit(name, docs, counts, params), name)
        except AssertionError as fault:
            raise AssertionError("after change %d (%d documents): %s" % (step, len(docs), fault)) from None
