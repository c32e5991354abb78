"""Pruned top-n ranking against exhaustive ranking: the same ids in the same order and the same
score bits, for every model, both weightings and every n. `_search_pruned` prunes wherever the
query can be bounded safely, `_search_exhaustive` never does; `search` and `get_topk` choose.
Ranking within a subset is checked against the subset's own scores, spelt out."""

import math
import random
import struct

import numpy as np
import pytest

import tarnwick

FIELD_N = 2

# (class, parameters of fit). Besides the usual settings: zero, negative and NaN parameters
# (weights of either sign, NaN weights), b = 1.0 (empty documents form a second document class)
# and deltas that make BM25L/BM25Plus floors large or negative.
MODELS = [
    ("TFIDF", {}),
    ("BM25", {"k": 1.5, "b": 0.75}),
    ("BM25", {"k": 0.9, "b": 1.0}),
    ("BM25", {"k": 0.0, "b": 0.75}),
    ("BM25", {"k": -0.5, "b": 0.3}),
    ("BM25", {"k": math.nan, "b": 0.75}),
    ("BM11", {"k": 2.0}),
    ("BM15", {"k": 1.2}),
    ("BM25L", {"k": 1.2, "b": 0.5, "delta": 0.5}),
    ("BM25L", {"k": 1.5, "b": 0.75, "delta": -0.7}),
    ("BM25Plus", {"k": 1.5, "b": 0.75, "delta": 1.0}),
    ("BM25Plus", {"k": 1.2, "b": 0.9, "delta": 25.0}),
    ("BM25Plus", {"k": 1.2, "b": 0.75, "delta": -2.0}),
    ("BM25T", {"k": 1.5, "b": 0.75, "eps": 0.05, "max_iter": 100}),
    ("BM25F", {"k": 1.2, "b": [0.75, 0.5], "w": [3.0, 1.0]}),
]
MODEL_IDS = ["%s-%d" % (name, i) for i, (name, _) in enumerate(MODELS)]


def zipf_documents(rng, doc_n, vocab_size, max_len, common=()):
    """Documents of Zipf-like tokens (repeats within a document), some empty (a document class of
    their own where b = 1.0); every token of `common` lands in nearly every other document, so
    TFIDF gives it a negative idf."""
    vocab = ["t%d" % i for i in range(vocab_size)]
    docs = []
    for d in range(doc_n):
        if d % 17 == 5:
            docs.append([])
            continue
        doc = [vocab[min(int(rng.paretovariate(0.9)) - 1, vocab_size - 1)] for _ in range(rng.randint(1, max_len))]
        doc += [t for t in common if rng.random() < 0.97]
        rng.shuffle(doc)
        docs.append(doc)
    return docs


def make_corpus(name, seed, doc_n, vocab_size=40, max_len=14):
    rng = random.Random(seed)
    plain = zipf_documents(rng, doc_n, vocab_size, max_len, common=("c0", "c1"))
    if name != "BM25F":
        return plain
    return [plain, zipf_documents(rng, doc_n, vocab_size, max_len // 2)]


def make_queries(seed, count, vocab_size=40, longest=8):
    """Queries of 1 to `longest` tokens drawn by rank (repeats, unknown and all-document tokens)."""
    rng = random.Random(seed)
    pool = ["t%d" % i for i in range(vocab_size)] + ["c0", "c1", "unknown"]
    weights = [1.0 / (i + 1) ** 0.6 for i in range(len(pool))]
    queries = [rng.choices(pool, weights, k=rng.randint(1, longest)) for _ in range(count)]
    return queries + [["t0", "t0", "t1"], ["c0"], ["c0", "t3", "c0"], ["unknown"], []]


def fitted(name, params, corpus, counts):
    """Built as set_model builds, which takes any parameter (negative and NaN ones included, which
    bounds must survive), by counts or by presence."""
    model = getattr(tarnwick, name)()
    model.counts = counts
    model.set_model(corpus, **params)
    return model


def bits(array):
    return np.ascontiguousarray(array, dtype=np.float64).view(np.int64)


def assert_same_ranking(model, queries, n):
    full_scores, full_ids = model._search_exhaustive(queries, n)
    for search in (model._search_pruned, model.search):
        scores, ids = search(queries, n)
        for q in range(len(queries)):
            assert ids[q].tolist() == full_ids[q].tolist(), "query %d %r, n=%d" % (q, queries[q], n)
            assert bits(scores[q]).tolist() == bits(full_scores[q]).tolist(), "query %d, n=%d" % (q, n)
    topk_scores, topk_ids = model.get_topk(queries, n)
    assert topk_ids == full_ids.tolist()
    assert bits(topk_scores).tolist() == bits(full_scores).tolist()


def assert_subset_ranking_matches_scores(model, queries, subset, n, rows=None):
    """Every search path within a subset returns the subset's best by get_scores, ids and score bits."""
    rows = model.get_scores(queries) if rows is None else rows
    members = sorted(set(subset))
    for search in (model.search, model._search_exhaustive, model._search_pruned):
        scores, ids = search(queries, n, subset=subset)
        for q, row in enumerate(rows):
            where = "%s, query %d %r, n=%d, subset of %d" % (search.__name__, q, queries[q], n, len(members))
            expected = [members[i] for i in reference_top([row[d] for d in members], min(n, len(members)))]
            assert ids[q].tolist() == expected, where
            assert bits(scores[q]).tolist() == bits([row[d] for d in expected]).tolist(), where


def subsets_of(doc_n, seed):
    """One document, a few, a fifth, and all but a few (unsorted, with repeats: search sorts them)."""
    rng = random.Random(seed)
    few = rng.sample(range(doc_n), 9)
    return [
        [rng.randrange(doc_n)],
        few + few[:3],
        rng.sample(range(doc_n), doc_n // 5),
        rng.sample(range(doc_n), doc_n - 7),
    ]


def reference_top(scores, n):
    """The ranking order spelt out: score descending, NaN last, ties by ascending id."""
    order = sorted(range(len(scores)), key=lambda d: (math.isnan(scores[d]), -scores[d] if not math.isnan(scores[d]) else 0.0, d))
    return order[:n]


@pytest.mark.parametrize("counts", [False, True], ids=["presence", "counts"])
@pytest.mark.parametrize("name, params", MODELS, ids=MODEL_IDS)
def test_every_n_on_a_small_corpus(name, params, counts):
    corpus = make_corpus(name, seed=11, doc_n=45)
    model = fitted(name, params, corpus, counts)
    queries = make_queries(seed=12, count=40)
    for n in range(1, model.doc_n + 1):
        assert_same_ranking(model, queries, n)


@pytest.mark.parametrize("counts", [False, True], ids=["presence", "counts"])
@pytest.mark.parametrize("name, params", MODELS, ids=MODEL_IDS)
def test_larger_corpus_matches_the_scores_themselves(name, params, counts):
    corpus = make_corpus(name, seed=21, doc_n=1500, vocab_size=300)
    model = fitted(name, params, corpus, counts)
    queries = make_queries(seed=22, count=60, vocab_size=300, longest=12)
    for n in (1, 2, 10, 100, model.doc_n - 1, model.doc_n):
        assert_same_ranking(model, queries, n)
    all_scores = model.get_scores(queries)
    scores, ids = model.search(queries, 10)
    for q, row in enumerate(all_scores):
        assert ids[q].tolist() == reference_top(row, 10)
        assert bits(scores[q]).tolist() == bits([row[d] for d in ids[q]]).tolist()


@pytest.mark.parametrize("counts", [False, True], ids=["presence", "counts"])
@pytest.mark.parametrize("name, params", MODELS, ids=MODEL_IDS)
def test_subsets_of_every_size_and_every_n(name, params, counts):
    corpus = make_corpus(name, seed=81, doc_n=240, vocab_size=60)
    model = fitted(name, params, corpus, counts)
    queries = make_queries(seed=82, count=40, vocab_size=60)
    rows = model.get_scores(queries)
    for subset in subsets_of(model.doc_n, seed=83):
        members = sorted(set(subset))
        widths = range(1, len(members) + 1) if len(members) < 60 else (1, 2, 3, 10, 47, len(members) - 1, len(members))
        for n in widths:
            assert_subset_ranking_matches_scores(model, queries, subset, n, rows)


@pytest.mark.parametrize("counts", [False, True], ids=["presence", "counts"])
def test_calls_with_other_subsets_of_the_same_size(counts):
    """Search keeps its scratch from one call to the next: a subset of the same size as the last
    call's (whose ids are likely copied to the same address) must still be looked up afresh."""
    corpus = [["a"] * (1 + d % 5) + ["b%d" % (d % 7)] for d in range(400)]
    model = fitted("BM25", {"k": 1.5, "b": 0.75}, corpus, counts)
    queries = [["a", "b3"], ["b4"]]
    rows = model.get_scores(queries)
    for call in range(8):
        subset = list(range(call % 2, 400, 2))
        assert_subset_ranking_matches_scores(model, queries, subset, 5, rows)


SINGLE_FIELD = [(name, params) for name, params in MODELS if name != "BM25F"]


@pytest.mark.parametrize("counts", [False, True], ids=["presence", "counts"])
@pytest.mark.parametrize("name, params", SINGLE_FIELD, ids=[i for i in MODEL_IDS if not i.startswith("BM25F")])
def test_a_term_in_nearly_every_subset_document(name, params, counts):
    """A query with one term listing most of the subset and others listing few, ranked by the
    best few kept in order: equal documents tie at the cut; the term misses every eleventh
    document; it appears twice, or beside a second common term; the subset holds one document, a
    third, all, or a few, and n runs past the few kept by insertion (32) and past the subset."""
    rng = random.Random(5)
    corpus = []
    for d in range(400):
        doc = ["all"] * rng.choice([1, 1, 2]) if d % 11 else []
        doc += ["pad"] * rng.randint(0, 3) + ["r%d" % rng.randrange(30) for _ in range(rng.randint(0, 2))]
        corpus.append(doc)
    model = fitted(name, params, corpus, counts)
    queries = [["all"], ["r1", "all"], ["all", "r2", "r3"], ["r4", "all", "r4"], ["all", "all", "r5"],
               ["all", "pad"], ["r6"], ["nothing", "all"]]
    rows = model.get_scores(queries)
    for subset in ([7], list(range(0, 400, 3)), list(range(400)), rng.sample(range(400), 40)):
        for n in (1, 3, 10, 32, 33, 200):
            assert_subset_ranking_matches_scores(model, queries, subset, n, rows)


@pytest.mark.parametrize("name, params", [("BM25", {"k": 1.5, "b": 0.75}), ("BM25Plus", {"k": 1.2, "b": 0.75, "delta": 1.0})],
                         ids=["BM25", "BM25Plus"])
def test_a_large_subset_that_ranks_below_every_other_document(name, params):
    """A quarter of the documents, none holding the query's common term: a ranking of all
    documents shows none of them near the top, so search ranks deeper, then gives up and scores
    the subset's documents themselves."""
    rng = random.Random(91)
    corpus = [(["x"] if d % 4 else []) + ["y%d" % rng.randrange(20) for _ in range(rng.randrange(1, 6))]
              for d in range(2000)]
    subset = [d for d in range(2000) if d % 4 == 0]
    model = fitted(name, params, corpus, counts=False)
    queries = [["x"], ["x", "y3"], ["y5", "x", "x"], ["nothing"]]
    for n in (1, 5, 40, len(subset)):
        assert_subset_ranking_matches_scores(model, queries, subset, n)


@pytest.mark.parametrize("name, params, counts", [
    ("BM25", {"k": 1.5, "b": 0.75}, False),
    ("BM25", {"k": 1.5, "b": 0.75}, True),
    ("BM25Plus", {"k": 1.2, "b": 0.75, "delta": 1.0}, True),
], ids=["BM25-presence", "BM25-counts", "BM25Plus-counts"])
def test_long_lists_across_many_full_windows(name, params, counts):
    """Lists of thousands of entries whose blocks straddle the boundaries of full-width windows,
    with lengths spread widely so that block maxima differ and essential blocks get skipped."""
    rng = random.Random(71)
    vocab = ["t%d" % i for i in range(60)]
    corpus = [[vocab[min(int(rng.paretovariate(0.8)) - 1, 59)] for _ in range(int(rng.paretovariate(1.2)))]
              for _ in range(13000)]
    model = fitted(name, params, corpus, counts)
    queries = make_queries(seed=72, count=40, vocab_size=60, longest=10)
    for n in (1, 10, 200):
        assert_same_ranking(model, queries, n)
    # Subsets far smaller than the long lists (whose entries are then sought per member) and larger.
    rng = random.Random(73)
    for size in (130, 1300):
        subset = rng.sample(range(model.doc_n), size)
        for n in (1, 10, 100):
            assert_subset_ranking_matches_scores(model, queries, subset, n)


@pytest.mark.parametrize("counts", [False, True], ids=["presence", "counts"])
@pytest.mark.parametrize("name, params", [
    ("BM25", {"k": 1.5, "b": 0.75}),
    ("BM25L", {"k": 1.2, "b": 0.5, "delta": 0.5}),
    ("BM25Plus", {"k": 1.2, "b": 0.75, "delta": 1.0}),
], ids=["BM25", "BM25L", "BM25Plus"])
def test_several_full_windows_with_ties_across_them(name, params, counts):
    """Enough documents for several full-width windows after the first small ones, with runs of
    identical documents spread over all of them: their scores tie, so the best n are decided by id
    across windows, at n up to 1000 and past doc_n."""
    rng = random.Random(91)
    vocab = ["t%d" % i for i in range(80)]
    corpus = [[vocab[min(int(rng.paretovariate(0.8)) - 1, 79)] for _ in range(1 + int(rng.paretovariate(1.2)))]
              for _ in range(40000)]
    for d in range(0, len(corpus), 37):
        corpus[d] = ["t0", "t2", "t2", "t5"]
    model = fitted(name, params, corpus, counts)
    queries = make_queries(seed=92, count=30, vocab_size=80, longest=8) + [["t2", "t5"], ["t5", "t0", "t2", "t2"]]
    for n in (1, 10, 1000):
        assert_same_ranking(model, queries, n)
    full_scores, full_ids = model._search_exhaustive(queries[-4:], model.doc_n + 3)
    for search in (model._search_pruned, model.search):
        scores, ids = search(queries[-4:], model.doc_n + 3)
        assert ids.tolist() == full_ids.tolist() and len(ids[0]) == model.doc_n
        assert bits(scores).tolist() == bits(full_scores).tolist()


@pytest.mark.parametrize("counts", [False, True], ids=["presence", "counts"])
@pytest.mark.parametrize("name, params", [
    ("BM25", {"k": 1.5, "b": 0.75}),
    ("BM25Plus", {"k": 1.2, "b": 0.75, "delta": 1.0}),
], ids=["BM25", "BM25Plus"])
def test_large_n_below_a_rare_weighty_term(name, params, counts):
    """At large n the bar is low. The weightiest query term is rare (fewer entries than n), so
    the early bar comes from the best blocks of the other terms too, where a document several of
    them list must count once; and most documents a window flags pass the first bound, so the
    weightiest non-essential terms' entries are read in order instead of looked up per document.
    Documents that differ only by id tie across windows."""
    rng = random.Random(111)
    filler = ["f%d" % i for i in range(40)]
    corpus = []
    for d in range(30000):
        doc = rng.choices(filler, k=rng.randint(1, 10))
        doc += ["a"] * (d % 3 == 0) + ["b"] * (1 + d % 2) * (d % 4 == 1) + ["c"] * (d % 5 < 3)
        doc += ["r"] * (1 + d % 3) * (d % 150 == 7)
        corpus.append(doc)
    for d in range(0, len(corpus), 41):
        corpus[d] = ["r", "a", "b", "b", "b", "c"] + ["f0"] * (d % 4)
    model = fitted(name, params, corpus, counts)
    queries = [["r", "a"], ["r", "b"], ["a", "r", "b"], ["c", "b", "r", "a"], ["r", "f1", "c"], ["b", "c"], ["f2", "r", "f3", "a"]]
    for n in (10, 300, 1000, 2500):
        assert_same_ranking(model, queries, n)


def test_pruning_skips_most_entries_and_falls_back_when_unsafe():
    corpus = make_corpus("BM25", seed=31, doc_n=3000, vocab_size=500)
    queries = make_queries(seed=32, count=50, vocab_size=500)
    model = tarnwick.BM25().fit(corpus)
    listed, read, scored = model._pruning_work(queries, 5)
    assert read < listed / 2 and 0 < scored < listed / 4
    # A NaN weight anywhere in the table: nothing can be bounded, every query reads every entry.
    unsafe = fitted("BM25", {"k": math.nan}, corpus, counts=True)
    listed, read, scored = unsafe._pruning_work(queries, 5)
    assert (read, scored) == (listed, 0)


def test_bounds_follow_every_change_of_weights_or_idf():
    corpus = make_corpus("BM25", seed=41, doc_n=800, vocab_size=120)
    queries = make_queries(seed=42, count=40, vocab_size=120)
    model = tarnwick.BM25L().fit(corpus)
    assert_same_ranking(model, queries, 5)   # bounds of the first tables are now built
    rng = random.Random(43)
    model.idf = {term: value * rng.choice([-3.0, 0.5, 4.0]) for term, value in model.idf.items()}
    assert_same_ranking(model, queries, 5)
    model.set_tf(0.4, 0.9, 3.0)
    assert_same_ranking(model, queries, 5)
    model.counts = True
    model.set_model(corpus, 1.2, 0.75, 0.5)
    assert_same_ranking(model, queries, 5)
    # A weight table set directly: one term's weights swapped for large values in a few documents.
    table = model.tf
    table["t3"] = [w * 50.0 if d % 97 == 0 else w for d, w in enumerate(table["t3"])]
    model.tf = table
    assert_same_ranking(model, queries + [["t3", "t1"]], 5)


# Bound sums taken in another order than the score's: products 1.0 and a bit below 1 ulp of the
# score apart make sums that differ only in their last bits.
def test_ties_and_last_bit_differences_between_documents():
    model = tarnwick.Base()
    doc_n = 300
    model.doc_n = doc_n
    rng = random.Random(51)
    tiny = struct.unpack("<d", struct.pack("<q", 1))[0]
    base_values = [1.0, 1.0 + 2.0**-52, 0.1, 0.2, 0.30000000000000004, 3.0, tiny]
    model.tf = {
        term: [rng.choice(base_values) if rng.random() < 0.3 else 0.0 for _ in range(doc_n)]
        for term in ("a", "b", "c", "d")
    }
    model.idf = {"a": 1.0, "b": 1.0, "c": 0.1, "d": 1e16}
    queries = [["a", "b", "c"], ["c", "b", "a"], ["a", "a", "c", "b", "c"], ["d", "a", "b"], ["c"] * 7]
    for n in (1, 2, 5, 30, 100, doc_n):
        assert_same_ranking(model, queries, n)
    subset = list(range(0, doc_n, 3))
    for n in (1, 2, 5, 30, len(subset)):
        assert_subset_ranking_matches_scores(model, queries, subset, n)


def test_concurrent_first_readers_share_one_set_of_bounds():
    corpus = make_corpus("BM25", seed=61, doc_n=2000, vocab_size=300)
    queries = make_queries(seed=62, count=200, vocab_size=300)
    model = tarnwick.BM25Plus().fit(corpus, counts=True)
    pruned = model._search_pruned(queries, 10, threads=4)
    full = model._search_exhaustive(queries, 10)
    assert pruned[1].tolist() == full[1].tolist()
    assert bits(pruned[0]).tolist() == bits(full[0]).tolist()


@pytest.mark.parametrize("counts", [False, True], ids=["presence", "counts"])
@pytest.mark.parametrize("name, params", [
    ("BM25", {"k": 1.5, "b": 0.75}),
    ("BM25Plus", {"k": 1.2, "b": 0.75, "delta": 1.0}),
], ids=["BM25", "BM25Plus"])
def test_first_threshold_from_late_documents_that_tie_with_early_ones(name, params, counts):
    """The pruned path starts from the exact scores of the documents that its most weighty term
    weighs highest. Here those lie in the last blocks of its list, among thousands of identical
    documents that tie with them: the best n must still be the lowest ids of the tie, which the
    first windows only find if the early bar lets a tying score through. A model grown by add()
    (the early bar then read from a changed table) ranks the same way."""
    rng = random.Random(101)
    filler = ["f%d" % i for i in range(50)]
    corpus = []
    for d in range(20000):
        if d % 5 == 0:
            corpus.append(["r", "s"])
        elif d > 19000 and d % 97 == 1:
            corpus.append(["r", "r", "r", "s"] if d % 2 else ["r"])
        else:
            corpus.append(rng.choices(filler, k=rng.randint(1, 12)))
    queries = [["r"], ["r", "s"], ["s", "r", "f1"], ["f3", "r"]]
    model = fitted(name, params, corpus, counts)
    for n in (1, 10, 50, 3000):
        assert_same_ranking(model, queries, n)
    model.add([["r", "s"], ["r", "r", "s", "s"], ["f2", "r"]])
    for n in (1, 10, 50):
        assert_same_ranking(model, queries, n)


def common_term_corpus(seed):
    """Several full windows of documents where a common term ("c", in about half of them, up to
    four times) is non-essential beside rarer ones, and runs of identical documents (whose scores
    tie, also at the n-th best) lie in every window; "c" decides which of them enter."""
    rng = random.Random(seed)
    filler = ["f%d" % i for i in range(40)]
    corpus = []
    for d in range(30000):
        doc = rng.choices(filler, k=rng.randint(1, 10))
        doc += ["c"] * (rng.randint(1, 4) if rng.random() < 0.5 else 0)
        doc += ["m%d" % rng.randint(0, 2)] * (rng.random() < 0.06)
        doc += ["r%d" % rng.randint(0, 1)] * (rng.random() < 0.01)
        corpus.append(doc)
    for d in range(0, len(corpus), 211):
        corpus[d] = ["r0", "c", "c", "m1"] if d % 2 else ["r0", "c", "m1", "f1"]
    return corpus


COMMON_TERM_QUERIES = [["r0", "c"], ["c", "r0", "m1"], ["m1", "c", "c"], ["r1", "m0", "c", "f2"], ["c", "m2"],
                       ["f3", "r0", "c", "m1", "f1"], ["c"]]


@pytest.mark.parametrize("change", ["fit", "tf", "idf", "updates"])
@pytest.mark.parametrize("name, params", [
    ("BM25", {"k": 1.5, "b": 0.75}),
    ("BM25Plus", {"k": 1.2, "b": 0.75, "delta": 1.0}),
], ids=["BM25", "BM25Plus"])
def test_a_common_term_read_for_the_candidates_of_a_window(name, params, change):
    """Counts weighting: a window's candidates may take the common non-essential term's entries
    from a walk over its list instead of lookups. Rankings equal the exhaustive ones whatever
    the table: counts, a weight table set directly, changed idf, a model changed by add/delete;
    ties included (n = 1, 10, 100 fall inside the runs of identical documents)."""
    corpus = common_term_corpus(seed=111)
    model = fitted(name, params, corpus, counts=True)
    if change == "tf":
        table = model.tf
        table["c"] = [w * (1.0 + (d % 7) / 8) for d, w in enumerate(table["c"])]
        model.tf = table
    elif change == "idf":
        model.idf = {term: value * (3.0 if term == "c" else 0.5) for term, value in model.idf.items()}
    elif change == "updates":
        model.add([["r0", "c", "c", "c", "m1"], ["c", "m1", "m1"], ["r0"]] * 50)
        model.delete(list(range(5, 9000, 13)))
    for n in (1, 10, 100):
        assert_same_ranking(model, COMMON_TERM_QUERIES, n)
    subset = random.Random(112).sample(range(model.doc_n), 3000)
    for n in (1, 10):
        assert_subset_ranking_matches_scores(model, COMMON_TERM_QUERIES, subset, n)
