"""Count weighting: with `counts` set, every model weighs a term by its count in the document
where its formula uses the presence. Checked bit for bit against the reference in reference.py."""

import math
import random

import pytest

try:
    import reference as ref
except ModuleNotFoundError:  # collected with --import-mode=importlib
    import importlib.util
    import pathlib

    _spec = importlib.util.spec_from_file_location(
        "reference", pathlib.Path(__file__).with_name("reference.py")
    )
    ref = importlib.util.module_from_spec(_spec)
    _spec.loader.exec_module(ref)

import tarnwick

REFERENCE = {
    "TFIDF": ref.RefTFIDF,
    "BM25": ref.RefBM25,
    "BM11": ref.RefBM11,
    "BM15": ref.RefBM15,
    "BM25L": ref.RefBM25L,
    "BM25Plus": ref.RefBM25Plus,
    "BM25T": ref.RefBM25T,
    "BM25F": ref.RefBM25F,
}

# (class, every parameter of set_model but the corpus). b = 1.0 gives empty documents a norm of 0,
# so absent weights fall into several document classes.
MODELS = [
    ("TFIDF", {}),
    ("BM25", {"k": 1.5, "b": 0.75}),
    ("BM25", {"k": 0.9, "b": 1.0}),
    ("BM11", {"k": 2.0}),
    ("BM15", {"k": 1.2}),
    ("BM25L", {"k": 1.2, "b": 0.5, "delta": 0.5}),
    ("BM25Plus", {"k": 1.5, "b": 0.75, "delta": 1.0}),
    ("BM25T", {"k": 1.5, "b": 0.75, "eps": 0.05, "max_iter": 100}),
    ("BM25T", {"k": 0.8, "b": 0.3, "eps": 0.001, "max_iter": 50}),
    ("BM25F", {"k": 1.2, "b": [0.75, 0.5, 1.0], "w": [3.0, 1.0, 2.0]}),
]
MODEL_IDS = ["%s-%d" % (name, i) for i, (name, _) in enumerate(MODELS)]
FIELD_N = 3


def set_tf_args(name, params):
    """The arguments of the class's set_tf for the parameters of MODELS."""
    if name == "TFIDF":
        return ()
    if name == "BM25F":
        return (FIELD_N, params["k"], params["b"], params["w"])
    order = {
        "BM25": ("k", "b"),
        "BM11": ("k",),
        "BM15": ("k",),
        "BM25L": ("k", "b", "delta"),
        "BM25Plus": ("k", "b", "delta"),
        "BM25T": ("k", "b", "eps", "max_iter"),
    }[name]
    return tuple(params[p] for p in order)


# Counts of 255 and more are stored apart from the small ones; two such documents check that the
# right one is read back.
HEAVY_DOCS = [["a"] * 300 + ["b"] * 2, ["ab"] * 255 + ["a"] * 256 + ["é"]]


# Seed 5: under BM25T's defaults, the search of one term ends on a different k when ln c is
# summed over count * (1 / norm) instead of count / norm.
def plain_corpus(seed=5):
    corpus = ref.random_corpus(random.Random(seed), 30, max_len=12)
    return corpus + [list(doc) for doc in HEAVY_DOCS]


def field_corpus(seed=7):
    fields = ref.random_field_corpus(random.Random(seed), FIELD_N, 30, max_len=10)
    fields[0] += [list(doc) for doc in HEAVY_DOCS]
    fields[1] += [["b", "b", "a"], []]
    fields[2] += [[], ["a", "a"]]
    return fields


def corpus_for(name, plain, fields):
    return fields if name == "BM25F" else plain


def distinct_tokens(corpus):
    """The corpus with each document's repeated tokens dropped (order kept)."""
    return [list(dict.fromkeys(doc)) for doc in corpus]


QUERIES = ref.random_queries(random.Random(3)) + [[t] for t in ref.DEFAULT_VOCAB] + [["a", "a", "ab"]]


def reference_model(name, corpus, params, counts):
    model = REFERENCE[name]()
    model.counts = counts
    model.set_model(corpus, **params)
    return model


def assert_same_tables(native, expected_tf, expected_scores):
    # Bits compared: -0.0 differs from 0.0 and NaN matches NaN.
    ref.assert_floats_identical(native.tf, expected_tf, "tf")
    ref.assert_floats_identical(native.get_scores(QUERIES), expected_scores, "get_scores")
    ref.assert_floats_identical(native.score(QUERIES).tolist(), expected_scores, "score")


def assert_matches_reference(native, model):
    expected = model.get_scores(QUERIES)
    assert_same_tables(native, model.tf, expected)
    if isinstance(model, ref.RefBM25T):
        ref.assert_floats_identical(native.optk_set, model.optk_set, "optk_set")
    # Ranked paths read the same table: each returned score is its document's score.
    n = native.doc_n
    scores, ids = native.search(QUERIES, n)
    for q in range(len(QUERIES)):
        for score, d in zip(scores[q].tolist(), ids[q].tolist()):
            assert ref.bits(score) == ref.bits(expected[q][d]), "query %d, document %d" % (q, d)


@pytest.mark.parametrize("name, params", MODELS, ids=MODEL_IDS)
def test_fit_with_counts_matches_the_reference(name, params):
    corpus = corpus_for(name, plain_corpus(), field_corpus())
    native = getattr(tarnwick, name)()
    assert native.fit(corpus, **params, counts=True) is native
    assert native.counts is True
    assert_matches_reference(native, reference_model(name, corpus, params, counts=True))


@pytest.mark.parametrize("name, params", MODELS + [(name, {}) for name in REFERENCE], ids=MODEL_IDS + list(REFERENCE))
def test_fit_without_counts_equals_set_model(name, params):
    corpus = corpus_for(name, plain_corpus(), field_corpus())
    fitted = getattr(tarnwick, name)().fit(corpus, **params, counts=False)
    built = getattr(tarnwick, name)()
    built.set_model(corpus, **params)
    assert fitted.counts is False and built.counts is False
    assert_same_tables(fitted, built.tf, built.get_scores(QUERIES))


@pytest.mark.parametrize("name, params", MODELS + [(name, {}) for name in REFERENCE], ids=MODEL_IDS + list(REFERENCE))
def test_fit_weighs_by_counts_unless_told_otherwise(name, params):
    corpus = corpus_for(name, plain_corpus(), field_corpus())
    fitted = getattr(tarnwick, name)().fit(corpus, **params)
    assert fitted.counts is True
    assert_matches_reference(fitted, reference_model(name, corpus, params, counts=True))


@pytest.mark.parametrize("name, params", MODELS, ids=MODEL_IDS)
def test_weight_passes_follow_the_switch(name, params):
    corpus = corpus_for(name, plain_corpus(), field_corpus())
    native = getattr(tarnwick, name)()
    native.set_model(corpus, **params)
    model = reference_model(name, corpus, params, counts=False)
    args = set_tf_args(name, params)
    for counts in (True, False):
        native.counts = counts
        model.counts = counts
        native.set_tf(*args)
        model.set_tf(*args)
        assert_matches_reference(native, model)
    # set_model keeps the object's switch.
    native.counts = True
    native.set_model(corpus, **params)
    assert native.counts is True
    assert_matches_reference(native, reference_model(name, corpus, params, counts=True))


@pytest.mark.parametrize("name, params", MODELS, ids=MODEL_IDS)
def test_counts_change_nothing_without_repeated_tokens(name, params):
    plain = distinct_tokens(plain_corpus(11))
    fields = [distinct_tokens(field) for field in field_corpus(11)]
    corpus = corpus_for(name, plain, fields)
    presence = getattr(tarnwick, name)().fit(corpus, **params, counts=False)
    counted = getattr(tarnwick, name)().fit(corpus, **params, counts=True)
    assert_same_tables(counted, presence.tf, presence.get_scores(QUERIES))


@pytest.mark.parametrize("name", ["Base"] + list(REFERENCE))
def test_counts_property_round_trips_and_changes_nothing_else(name):
    native = getattr(tarnwick, name)()
    assert native.counts is False
    if name != "Base":
        native.fit(corpus_for(name, plain_corpus(), field_corpus()))
    tf = native.tf
    for value in (True, False, True):
        native.counts = value
        assert native.counts is value
        ref.assert_floats_identical(native.tf, tf, "tf")


@pytest.mark.parametrize("value", [1, 0, None, "yes", 1.0])
def test_counts_refuses_anything_but_a_bool(value):
    native = tarnwick.BM25().fit([["a", "a"], ["b"]], counts=True)
    with pytest.raises(TypeError, match="counts"):
        native.counts = value
    with pytest.raises(TypeError, match="counts"):
        native.fit([["a"]], counts=value)
    assert native.counts is True and native.doc_n == 2


def test_fit_takes_counts_by_keyword_only():
    with pytest.raises(TypeError):
        tarnwick.BM15().fit([["a"]], 1.2, True)
    assert "(counts=True, the default)" in tarnwick.BM15.fit.__doc__


# Models whose present weight depends on the document alone: with counts they keep the presence
# weights and store only the postings that weigh otherwise (counts other than 1), one bit per
# posting marking them. A floor (BM25L, BM25Plus) and a negative idf (TFIDF's common term) take
# the other ranking paths.
COUNTED_MODELS = [
    ("TFIDF", {}),
    ("BM25", {"k": 1.5, "b": 0.75}),
    ("BM15", {"k": 1.2}),
    ("BM25L", {"k": 1.2, "b": 0.5, "delta": 0.5}),
    ("BM25Plus", {"k": 1.5, "b": 0.75, "delta": 1.0}),
]


def long_list_corpus():
    """1,300 documents. 'a' is in all of them with counts of 1, 2 to 254 and 255 or more mixed
    along its list, which spans several blocks of 512 override bits; 'b' starts its list off a
    word boundary of the bits, with a run of repeated counts crossing words; 'c' is in nearly
    every document, mostly once."""
    rng = random.Random(17)
    docs = []
    for d in range(1300):
        a_count = 255 + d % 7 if d % 97 == 3 else rng.choice([1, 1, 1, 2, 3, 9, 40, 254])
        doc = ["a"] * a_count + ["c"] * (2 if d % 11 == 0 else 1)
        if d % 3 != 0 or 700 <= d < 900:
            doc += ["b"] * (rng.choice([1, 1, 2, 5]) if d < 700 or d >= 900 else 2 + d % 4)
        doc += [rng.choice(["d", "e", "f"]) for _ in range(rng.randint(0, 6))]
        rng.shuffle(doc)
        docs.append(doc)
    return docs


LONG_QUERIES = [["a"], ["b"], ["a", "b"], ["c", "a", "b", "c"], ["d", "a", "e"], ["b", "b", "f", "zz"]]


def top_by_reference(scores, ids, n):
    order = sorted(ids, key=lambda d: (math.isnan(scores[d]), -scores[d] if not math.isnan(scores[d]) else 0.0, d))
    return order[:n]


@pytest.mark.parametrize("name, params", COUNTED_MODELS, ids=[name for name, _ in COUNTED_MODELS])
def test_long_lists_of_mixed_counts_rank_by_the_reference_on_every_path(name, params):
    corpus = long_list_corpus()
    native = getattr(tarnwick, name)().fit(corpus, **params, counts=True)
    model = reference_model(name, corpus, params, counts=True)
    expected = model.get_scores(LONG_QUERIES)
    ref.assert_floats_identical(native.get_scores(LONG_QUERIES), expected, "get_scores")
    ref.assert_floats_identical(native.tf, model.tf, "tf")
    subset = sorted(random.Random(5).sample(range(len(corpus)), 130))
    every = range(len(corpus))
    for n in (1, 10, 200):
        for label, search, ids in [
            ("pruned", lambda q: native._search_pruned(q, n), every),
            ("exhaustive", lambda q: native._search_exhaustive(q, n), every),
            ("subset", lambda q: native.search(q, n, subset=subset), subset),
            ("whole subset", lambda q: native.search(q, n, subset=list(every)), every),
        ]:
            scores, found = search(LONG_QUERIES)
            for q, row in enumerate(expected):
                assert found[q].tolist() == top_by_reference(row, ids, n), "%s, n=%d, query %d" % (label, n, q)
                assert [ref.bits(s) for s in scores[q].tolist()] == [ref.bits(row[d]) for d in found[q].tolist()]


# The weight pass evaluates each (count, document length) pair once when documents share few
# lengths, and every weight when they do not; idf takes ln(df + 0.5) once per small df.
def few_lengths_corpus():
    """600 documents of three lengths, counts from 1 to 40 and above 255 along 'a'."""
    rng = random.Random(23)
    docs = []
    for d in range(600):
        length = (12, 50, 300)[d % 3]
        a_count = min(length - 2, rng.choice([1, 2, 3, 7, 31, 32, 40]) if d % 100 != 7 else 290)
        doc = ["a"] * a_count + ["c"] + [rng.choice(["d", "e", "f", "g"]) for _ in range(length - a_count - 1)]
        rng.shuffle(doc)
        docs.append(doc)
    return docs


def distinct_lengths_corpus():
    """80 documents, each of a length of its own."""
    rng = random.Random(29)
    return [["a"] * (1 + d % 5) + [rng.choice(["c", "d", "e"]) for _ in range(d)] for d in range(80)]


def common_term_corpus():
    """5,000 documents: 'a' in every one, so its df is beyond the small ones taken once."""
    return [["a"] * (1 + d % 3) + (["c"] if d % 2 else []) for d in range(5000)]


WEIGHT_CORPORA = {"few lengths": few_lengths_corpus, "distinct lengths": distinct_lengths_corpus,
                  "common term": common_term_corpus}


@pytest.mark.parametrize("counts", [True, False], ids=["counts", "presence"])
@pytest.mark.parametrize("corpus_name", list(WEIGHT_CORPORA))
@pytest.mark.parametrize("name, params", [m for m in MODELS if m[0] not in ("BM25T", "BM25F")],
                         ids=[i for i, m in zip(MODEL_IDS, MODELS) if m[0] not in ("BM25T", "BM25F")])
def test_document_weights_equal_the_reference_however_many_lengths(name, params, corpus_name, counts):
    corpus = WEIGHT_CORPORA[corpus_name]()
    native = getattr(tarnwick, name)().fit(corpus, **params, counts=counts)
    model = reference_model(name, corpus, params, counts=counts)
    ref.assert_floats_identical(native.idf, model.idf, "idf")
    ref.assert_floats_identical(native.tf, model.tf, "tf")
    ref.assert_floats_identical(native.get_scores(LONG_QUERIES), model.get_scores(LONG_QUERIES), "get_scores")
