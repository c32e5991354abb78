"""A model as a changing list of documents: add, delete and replace.

After any sequence of changes every property, score and ranking must equal, bit for bit, those of a
fresh fit with the same parameters over the current documents. The differential test runs seeded
random sequences; TARNWICK_UPDATE_OPS sets how many changes each sequence makes (default 30).
"""

import os
import random
import threading

import numpy as np
import pytest

import tarnwick
from conftest import OWN_FIELDS

try:
    import reference as ref
except ModuleNotFoundError:  # collected with --import-mode=importlib
    import importlib.util
    import pathlib

    _source = importlib.util.spec_from_file_location("reference", pathlib.Path(__file__).with_name("reference.py"))
    ref = importlib.util.module_from_spec(_source)
    _source.loader.exec_module(ref)

BASE_FIELDS = ("doc_n", "avgdl", "dl", "df", "freq", "idf", "tf", "counts")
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


def assert_same_search(live, fresh, queries, n):
    for search in ("search", "_search_pruned", "_search_exhaustive"):
        got, want = getattr(live, search)(queries, n), getattr(fresh, search)(queries, n)
        assert got[0].tobytes() == want[0].tobytes() and np.array_equal(got[1], want[1]), search


@pytest.mark.parametrize("name", CLASSES)
def test_searches_right_after_changes_read_the_weights_of_a_fresh_fit(name):
    # A change may leave count weights to the first query that reads each term: search first,
    # on a few terms only, then read everything else.
    rng = random.Random("first-reads-%s" % name)
    source = Documents(rng)
    params = PARAMS[name]
    docs = source.some(name, 20, 40)
    model = fresh_fit(name, docs, True, params)
    for step in range(20):
        random_change(rng, docs, model, name, source)
        fresh = fresh_fit(name, docs, True, params)
        first = [["t%d" % rng.randrange(source.terms)] for _ in range(2)]
        n = min(5, fresh.doc_n)
        assert_same_search(model, fresh, first, n)
        assert_same_model(model, fresh, name)


@pytest.mark.parametrize("name", ["BM25", "BM25L", "TFIDF"])
def test_first_searches_after_a_change_in_several_threads_equal_a_fresh_fit(name):
    rng = random.Random(17)
    source = Documents(rng)
    docs = source.some(name, 600, 600)
    model = fresh_fit(name, docs[:400], True, PARAMS[name])
    fresh = fresh_fit(name, docs, True, PARAMS[name])
    queries = [["t%d" % i, "t%d" % ((i * 7) % source.terms)] for i in range(source.terms)]
    for _ in range(5):
        model.add(as_corpus(name, docs[400:]))
        start = threading.Barrier(4)
        got = [None] * 4

        def reader(k):
            start.wait()
            got[k] = model.search(queries[k:] + queries[:k], 5)

        threads = [threading.Thread(target=reader, args=(k,)) for k in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        for k, (scores, ids) in enumerate(got):
            want = fresh.search(queries[k:] + queries[:k], 5)
            assert scores.tobytes() == want[0].tobytes() and np.array_equal(ids, want[1]), k
        model.delete(range(400, 600))


def long_list_documents(name, n=1500):
    """n documents: t0 in every one (counts of 1 to 3, and above 255 now and then), t1 in every
    other, and a few short lists, so that a change remaps long lists a stretch of documents at a
    time and short ones posting by posting."""
    rng = random.Random(41)

    def field(d):
        doc = ["t0"] * (300 if d % 331 == 5 else 1 + d % 3) + (["t1"] * (1 + d % 2) if d % 2 else [])
        return doc + ["t%d" % rng.randint(2, 40) for _ in range(rng.randint(0, 4))]

    return [(field(d)[:2], field(d)) if is_fields(name) else field(d) for d in range(n)]


# Changes of long lists: documents leaving here and there (many stretches), a prefix leaving
# (every kept document moves by one negative shift), replaced ones (no kept document moves),
# added ones next to removed ones.
LONG_LIST_CHANGES = [
    ("delete spread ids", lambda m, docs, new: m.delete([3, 400, 401, 977, 1400])),
    ("delete a prefix", lambda m, docs, new: m.delete(list(range(40)))),
    ("replace spread ids", lambda m, docs, new: m.replace([0, 650, 1300, len(docs) - 1], new(0, 4))),
    ("add", lambda m, docs, new: m.add(new(4, 9))),
    ("delete at the end", lambda m, docs, new: m.delete(list(range(len(docs) - 7, len(docs))))),
]


def apply_to_list(label, docs, new):
    if label == "delete spread ids":
        for i in (1400, 977, 401, 400, 3):
            del docs[i]
    elif label == "delete a prefix":
        del docs[:40]
    elif label == "replace spread ids":
        for i, d in zip([0, 650, 1300, len(docs) - 1], new[:4]):
            docs[i] = d
    elif label == "add":
        docs.extend(new[4:9])
    else:
        del docs[len(docs) - 7:]


@pytest.mark.parametrize("counts", [False, True], ids=["presence", "counts"])
@pytest.mark.parametrize("name", CLASSES)
def test_changes_of_long_lists_equal_a_fresh_fit(name, counts):
    docs = long_list_documents(name)
    new = long_list_documents(name, 9)[::-1]
    params = PARAMS[name]
    model = fresh_fit(name, docs, counts, params)
    for label, change in LONG_LIST_CHANGES:
        change(model, docs, lambda start, stop: as_corpus(name, new[start:stop]))
        apply_to_list(label, docs, new)
        try:
            assert_same_model(model, fresh_fit(name, docs, counts, params), name)
        except AssertionError as fault:
            raise AssertionError("after %s: %s" % (label, fault)) from None


def large_documents(n, seed):
    """n documents of 50 to 80 distinct terms (counts of 1 to 3) over 3,000: 20,000 of them make
    a postings table of about 1.3 million, whose arrays are large enough to be mapped, so that
    each change writes into the memory of a table an earlier change replaced, and long runs of
    lists are copied in one piece."""
    rng = random.Random(seed)
    docs = []
    for _ in range(n):
        terms = rng.sample(range(3000), rng.randint(50, 80))
        docs.append(["t%d" % t for t in terms for _ in range(1 + t % 3)])
    return docs


LARGE_QUERIES = [["t0", "t1"], ["t5", "t5", "t2999"], ["t7", "t70", "t700", "t1500"], ["t42", "nowhere"]]

# Changes of a large model, one after another: from the second on, each writes into the memory
# of a table an earlier one replaced. (label, documents added, ids deleted or replaced.)
LARGE_CHANGES = [
    ("add one", slice(0, 1), None),
    ("add 200", slice(1, 201), None),
    ("delete spread ids", None, list(range(3, 20000, 97))),
    ("replace 100", None, list(range(5, 20000, 199))),
    ("add one again", slice(201, 202), None),
]


@pytest.mark.parametrize("counts", [False, True], ids=["presence", "counts"])
def test_changes_of_a_large_model_in_reused_memory_equal_a_fresh_fit(counts):
    docs = large_documents(20000, 5)
    more = large_documents(400, 6)
    model = fresh_fit("BM25", docs, counts, PARAMS["BM25"])
    for label, added, ids in LARGE_CHANGES:
        if label.startswith("add"):
            new = more[added]
            model.add(new)
            docs.extend(new)
        elif label.startswith("delete"):
            model.delete(ids)
            for i in reversed(ids):
                del docs[i]
        else:
            new = more[200:200 + len(ids)]
            model.replace(ids, new)
            for i, d in zip(ids, new):
                docs[i] = d
        fresh = fresh_fit("BM25", docs, counts, PARAMS["BM25"])
        assert model.doc_n == fresh.doc_n and model.avgdl.hex() == fresh.avgdl.hex(), label
        ref.assert_floats_identical(model.df, fresh.df, "df after " + label)
        ref.assert_floats_identical(model.idf, fresh.idf, "idf after " + label)
        assert model.score(LARGE_QUERIES).tobytes() == fresh.score(LARGE_QUERIES).tobytes(), label
        assert_same_search(model, fresh, LARGE_QUERIES, 10)


SMALL = [["a", "b", "a"], ["b"], [], ["c", "a"]]


def small_model(name, counts=False):
    docs = [(d, d[:1]) for d in SMALL] if is_fields(name) else SMALL
    return fresh_fit(name, docs, counts, PARAMS[name]), list(docs)


@pytest.mark.parametrize("name", CLASSES)
def test_add_on_a_model_never_built_equals_fit_with_the_defaults(name):
    docs = [(d, d[:1]) for d in SMALL] if is_fields(name) else SMALL
    model = getattr(tarnwick, name)()
    ids = model.add(as_corpus(name, docs))
    assert ids.tolist() == list(range(len(docs)))
    assert_same_model(model, getattr(tarnwick, name)().fit(as_corpus(name, docs)), name)


@pytest.mark.parametrize(
    "change, ids",
    [
        ("delete", [4]),
        ("delete", [0, -1]),
        ("delete", [2**70]),
        ("replace", [1, 9]),
        ("replace", [-3]),
    ],
)
def test_an_id_out_of_range_raises_index_error_naming_it_and_changes_nothing(change, ids):
    model, docs = small_model("BM25")
    before = model.get_scores(QUERIES)
    bad = next(i for i in ids if not 0 <= i < len(docs))
    with pytest.raises(IndexError, match=str(bad) if bad < 2**63 else "beyond int64"):
        if change == "delete":
            model.delete(ids)
        else:
            model.replace(ids, [["z"]] * len(ids))
    assert model.doc_n == len(docs) and model.get_scores(QUERIES) == before


def test_ids_may_come_as_an_int_a_sequence_or_an_integer_array():
    for ids in (2, [2], (2,), np.array([2], dtype=np.int32), np.array([[2]], dtype=np.uint64), [2, 2, 2]):
        model, docs = small_model("BM25")
        model.delete(ids)
        assert_same_model(model, fresh_fit("BM25", docs[:2] + docs[3:], False, PARAMS["BM25"]), "BM25")


@pytest.mark.parametrize("ids", [[1.0], ["1"], [True], np.array([1.0]), None])
def test_ids_that_are_not_integers_raise_type_error(ids):
    model, _ = small_model("BM25")
    with pytest.raises(TypeError, match="ids"):
        model.delete(ids)
    assert model.doc_n == len(SMALL)


def test_replace_puts_each_document_at_its_id_in_any_order():
    model, docs = small_model("BM25", counts=True)
    model.replace(np.array([3, 0]), [["x", "x"], ["y"]])
    docs[3], docs[0] = ["x", "x"], ["y"]
    assert_same_model(model, fresh_fit("BM25", docs, True, PARAMS["BM25"]), "BM25")


@pytest.mark.parametrize(
    "ids, corpus, error",
    [
        ([1, 1], [["x"], ["y"]], ValueError),   # the same id twice
        ([1, 2], [["x"]], ValueError),          # one document for two ids
        ([1], [[1]], TypeError),                # a token that is no string
    ],
)
def test_replace_refuses_a_mismatch_and_changes_nothing(ids, corpus, error):
    model, _ = small_model("BM25")
    before = model.tf
    with pytest.raises(error):
        model.replace(ids, corpus)
    assert model.tf == before


def test_bm25f_changes_need_one_corpus_per_field():
    model, _ = small_model("BM25F")
    with pytest.raises(ValueError, match="fields"):
        model.add([[["x"]]])
    with pytest.raises(TypeError, match="corpus"):
        model.add([[["x"]], [["y"], ["z"]]])
    assert model.doc_n == len(SMALL)


def test_a_shard_refuses_changes():
    parts = [SMALL[:2], SMALL[2:]]
    whole = tarnwick.Base.merge_statistics([tarnwick.BM25().shard_statistics(p) for p in parts])
    shard = tarnwick.BM25().fit_shard(parts[0], whole)
    with pytest.raises(ValueError, match="shard"):
        shard.add([["a"]])
    assert shard.doc_n == 2


@pytest.mark.parametrize("counts", [False, True], ids=["presence", "counts"])
@pytest.mark.parametrize("mmap", [False, True], ids=["read", "mapped"])
@pytest.mark.parametrize("name", CLASSES)
def test_a_loaded_index_accepts_changes_and_an_updated_one_saves(tmp_path, name, mmap, counts):
    model, docs = small_model(name, counts)
    model.add(as_corpus(name, [(["d", "a"], ["d"])] if is_fields(name) else [["d", "a"]]))
    docs.append((["d", "a"], ["d"]) if is_fields(name) else ["d", "a"])
    path = tmp_path / "index.tw"
    model.save_index(str(path))
    saved = path.read_bytes()
    loaded = getattr(tarnwick, name)()
    loaded.load_index(str(path), mmap=mmap)
    loaded.delete([0])
    loaded.replace([1], as_corpus(name, [(["e"], [])] if is_fields(name) else [["e"]]))
    del docs[0]
    docs[1] = (["e"], []) if is_fields(name) else ["e"]
    expected = fresh_fit(name, docs, counts, PARAMS[name])
    assert_same_model(loaded, expected, name)
    assert path.read_bytes() == saved   # the file is never written
    loaded.save_index(str(tmp_path / "changed.tw"))
    reloaded = getattr(tarnwick, name)()
    reloaded.load_index(str(tmp_path / "changed.tw"), mmap=mmap)
    assert_same_model(reloaded, expected, name)


def test_set_tf_and_set_idf_work_on_an_updated_model():
    model, docs = small_model("BM25", counts=True)
    model.add([["a", "q", "q"]])
    model.set_tf(0.8, 0.3)
    fresh = fresh_fit("BM25", docs + [["a", "q", "q"]], True, PARAMS["BM25"])
    fresh.set_tf(0.8, 0.3)
    ref.assert_floats_identical(model.tf, fresh.tf, "tf")
    model.set_idf()
    ref.assert_floats_identical(model.idf, fresh.idf, "idf")


def test_a_change_reads_the_parameters_as_they_are_now():
    # Parameters are plain fields: a change rebuilds with their current values, as a fit with
    # them would.
    model, docs = small_model("BM25L")
    model.k = 2.5
    model.add([["a"]])
    assert_same_model(model, fresh_fit("BM25L", docs + [["a"]], False, dict(PARAMS["BM25L"], k=2.5)), "BM25L")


def test_emptying_a_model_then_adding_to_it():
    model, docs = small_model("BM25T", counts=True)
    model.delete(range(len(docs)))
    assert_same_model(model, fresh_fit("BM25T", [], True, PARAMS["BM25T"]), "BM25T")
    assert model.search(QUERIES, 3)[1].shape == (len(QUERIES), 0)
    model.add([["a"], []])
    assert_same_model(model, fresh_fit("BM25T", [["a"], []], True, PARAMS["BM25T"]), "BM25T")


@pytest.mark.parametrize("name", ["BM25", "BM25T", "BM25F"])
def test_a_chunked_build_equals_one_fit(name):
    rng = random.Random(7)
    source = Documents(rng)
    docs = source.some(name, 200, 200)

    def chunks(size):
        for start in range(0, len(docs), size):
            yield as_corpus(name, docs[start:start + size])

    for counts in (False, True):
        # The first chunk builds the model (choosing its parameters), the others add to it.
        pieces = chunks(37)
        model = getattr(tarnwick, name)().fit(next(pieces), counts=counts)
        for chunk in pieces:
            model.add(chunk)
        assert_same_model(model, getattr(tarnwick, name)().fit(as_corpus(name, docs), counts=counts), name)


def answers_of(models, queries):
    return [(scores.tobytes(), ids.tobytes()) for scores, ids in (m.search(queries, 5) for m in models)]


def answers_beside(change, search, readers=3):
    """Runs ``change()`` while ``readers`` threads call ``search()``; every (scores, ids) they saw, as bytes."""
    seen = []
    stop = threading.Event()

    def reader():
        while not stop.is_set():
            scores, ids = search()
            seen.append((scores.tobytes(), ids.tobytes()))

    threads = [threading.Thread(target=reader) for _ in range(readers)]
    for t in threads:
        t.start()
    try:
        change()
    finally:
        stop.set()
        for t in threads:
            t.join()
    return seen


def test_readers_during_changes_see_the_old_or_the_new_list():
    rng = random.Random(3)
    source = Documents(rng)
    docs = source.some("BM25", 300, 300)
    states = [docs[:], docs[:150], docs[:150] + docs[200:]]
    expected = answers_of([fresh_fit("BM25", s, True, {}) for s in states], QUERIES)
    model = fresh_fit("BM25", docs, True, {})

    def changes():
        for _ in range(15):
            model.delete(range(150, 300))          # states[1]
            model.add(docs[200:])                   # states[2]
            model.delete(range(150, model.doc_n))   # states[1]
            model.add(docs[150:])                   # states[0]

    seen = answers_beside(changes, lambda: model.search(QUERIES, 5, threads=2))
    assert [answer for answer in seen if answer not in expected] == []
    assert_same_model(model, fresh_fit("BM25", docs, True, {}), "BM25")


def test_readers_of_a_large_model_see_the_old_or_the_new_list_while_changes_reuse_memory():
    # Tables large enough to be mapped: from the second change on, each change writes into the
    # memory of a table replaced before, while the readers search the current one.
    docs = large_documents(20000, 8)
    states = [docs, docs[:19000], docs[:19000] + docs[19500:]]
    expected = answers_of([fresh_fit("BM25", s, True, {}) for s in states], LARGE_QUERIES)
    model = fresh_fit("BM25", docs, True, {})

    def changes():
        for _ in range(2):   # eight changes: from the third on, each writes into reused memory
            model.delete(range(19000, 20000))          # states[1]
            model.add(docs[19500:])                     # states[2]
            model.delete(range(19000, model.doc_n))    # states[1]
            model.add(docs[19000:])                     # states[0]

    seen = answers_beside(changes, lambda: model.search(LARGE_QUERIES, 5))
    assert [answer for answer in seen if answer not in expected] == []
    assert answers_of([model], LARGE_QUERIES) == expected[:1]


def test_concurrent_changes_are_serial():
    # Two threads adding at once: every add lands whole, ids never overlap.
    model = tarnwick.BM25().fit([["seed"]])
    got = []

    def adder(tag):
        for i in range(40):
            got.append((tag, i, model.add([["%s%d" % (tag, i)], [tag]]).tolist()))

    threads = [threading.Thread(target=adder, args=(tag,)) for tag in ("x", "y")]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    ids = sorted(i for _, _, pair in got for i in pair)
    assert ids == list(range(1, 161))
    docs = [["seed"]] + [None] * 160
    for tag, i, (first, second) in got:
        docs[first], docs[second] = ["%s%d" % (tag, i)], [tag]
    assert_same_model(model, fresh_fit("BM25", docs, True, {}), "BM25")


@pytest.mark.parametrize("name", ["BM25", "BM25F"])
def test_a_model_with_an_analyzer_takes_raw_texts(name):
    analyzer = tarnwick.Analyzer()
    texts = ["The cat sat", "a dog", "", "Cats and DOGS and cats"]

    def corpus(items):
        return [items, [t.upper()[:5] for t in items]] if is_fields(name) else items

    model = getattr(tarnwick, name)().fit(corpus(texts[:2]), analyzer=analyzer)
    assert model.add(corpus(texts[2:])).tolist() == [2, 3]
    model.replace([0], corpus(["dog dog cat"]))
    model.delete([1])
    expected = getattr(tarnwick, name)().fit(corpus(["dog dog cat", "", "Cats and DOGS and cats"]), analyzer=analyzer)
    assert_same_model(model, expected, name)
    tokens = [["already", "tokens"]]
    with pytest.raises(TypeError, match="corpus"):
        model.add([tokens, tokens] if is_fields(name) else tokens)
    assert_same_model(model, expected, name)
