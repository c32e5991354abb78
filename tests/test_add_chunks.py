"""add_chunks: a model built from an iterable of chunks equals, bit for bit, one fit over them all.

Each chunk is counted and dropped before the next is taken, and the postings table is laid out
once at the end; a chunk that fails leaves the model exactly as it was.
"""

import os
import random
import subprocess
import sys
import textwrap
import types
import weakref

import pytest

import tarnwick

try:
    from test_updates import CLASSES, PARAMS, QUERIES, Documents, as_corpus, assert_same_model, is_fields
except ModuleNotFoundError:  # collected with --import-mode=importlib
    import importlib.util
    import pathlib

    _source = importlib.util.spec_from_file_location("test_updates", pathlib.Path(__file__).with_name("test_updates.py"))
    _updates = importlib.util.module_from_spec(_source)
    _source.loader.exec_module(_updates)
    CLASSES, PARAMS, QUERIES = _updates.CLASSES, _updates.PARAMS, _updates.QUERIES
    Documents, as_corpus, assert_same_model, is_fields = (
        _updates.Documents, _updates.as_corpus, _updates.assert_same_model, _updates.is_fields)


def random_documents(name, n, seed=11):
    """`n` documents with empty ones, repeats within documents and new terms all along."""
    return Documents(random.Random("%s-%d" % (name, seed))).some(name, n, n)


def split(docs, sizes):
    """`docs` in consecutive chunks of these sizes (0: an empty chunk); the rest in one last chunk."""
    out, start = [], 0
    for size in sizes:
        out.append(docs[start:start + size])
        start += size
    out.append(docs[start:])
    return out


def generated(name, pieces):
    """The chunks as a generator of corpus arguments, each made only when asked for."""
    for piece in pieces:
        yield as_corpus(name, piece)


def index_bytes(model, path):
    model.save_index(str(path))
    return path.read_bytes()


# Chunk sizes: empty chunks first, between and last; chunks of one; one chunk for everything.
SPLITS = {
    "mixed": [0, 5, 1, 0, 17, 1, 40],
    "ones": [1] * 12,
    "one chunk": [],
}


@pytest.mark.parametrize("sizes", SPLITS.values(), ids=SPLITS.keys())
@pytest.mark.parametrize("name", CLASSES)
def test_a_model_never_built_equals_one_fit_with_the_defaults(name, sizes, tmp_path):
    docs = random_documents(name, 90)
    model = getattr(tarnwick, name)()
    ids = model.add_chunks(generated(name, split(docs, sizes)))
    assert ids.dtype.name == "int64" and ids.tolist() == list(range(len(docs)))
    fresh = getattr(tarnwick, name)().fit(as_corpus(name, docs))
    assert_same_model(model, fresh, name)
    assert index_bytes(model, tmp_path / "chunks.tw") == index_bytes(fresh, tmp_path / "fit.tw")


@pytest.mark.parametrize("counts", [False, True], ids=["presence", "counts"])
@pytest.mark.parametrize("name", CLASSES)
def test_an_empty_model_with_parameters_takes_chunks_as_one_fit(name, counts, tmp_path):
    docs = random_documents(name, 70, seed=3)
    model = getattr(tarnwick, name)().fit(as_corpus(name, []), counts=counts, **PARAMS[name])
    assert model.add_chunks(generated(name, split(docs, [0, 9, 1, 30]))).tolist() == list(range(len(docs)))
    fresh = getattr(tarnwick, name)().fit(as_corpus(name, docs), counts=counts, **PARAMS[name])
    assert_same_model(model, fresh, name)
    assert index_bytes(model, tmp_path / "chunks.tw") == index_bytes(fresh, tmp_path / "fit.tw")


@pytest.mark.parametrize("counts", [False, True], ids=["presence", "counts"])
@pytest.mark.parametrize("name", CLASSES)
def test_chunks_added_to_a_built_model_equal_one_fit_over_all(name, counts):
    docs = random_documents(name, 80, seed=5)
    model = getattr(tarnwick, name)().fit(as_corpus(name, docs[:25]), counts=counts, **PARAMS[name])
    ids = model.add_chunks(generated(name, split(docs[25:], [0, 1, 20, 0])))
    assert ids.tolist() == list(range(25, len(docs)))
    assert_same_model(model, getattr(tarnwick, name)().fit(as_corpus(name, docs), counts=counts, **PARAMS[name]), name)


@pytest.mark.parametrize("name", ["BM25", "BM25F"])
def test_no_chunks_at_all(name):
    docs = random_documents(name, 20)
    model = getattr(tarnwick, name)().fit(as_corpus(name, docs), **PARAMS[name])
    assert model.add_chunks([]).tolist() == []
    assert_same_model(model, getattr(tarnwick, name)().fit(as_corpus(name, docs), **PARAMS[name]), name)
    never_built = getattr(tarnwick, name)()
    assert never_built.add_chunks(iter(())).tolist() == []
    assert never_built.doc_n == 0 and never_built.search(QUERIES, 3)[1].shape == (len(QUERIES), 0)


@pytest.mark.parametrize("name", ["BM25", "BM25F"])
def test_raw_text_chunks_go_through_the_models_analyzer(name):
    analyzer = tarnwick.Analyzer()
    texts = ["The cat sat", "a dog", "", "Cats and DOGS and cats", "dog"]

    def corpus(items):
        return [items, [t.upper()[:5] for t in items]] if is_fields(name) else items

    model = getattr(tarnwick, name)().fit(corpus(texts[:1]), analyzer=analyzer)
    assert model.add_chunks([corpus(texts[1:3]), corpus([]), corpus(texts[3:])]).tolist() == [1, 2, 3, 4]
    assert_same_model(model, getattr(tarnwick, name)().fit(corpus(texts), analyzer=analyzer), name)


class Failure(Exception):
    pass


def bad_token(name, docs):
    return as_corpus(name, [docs[0], (["ok", 7], ["x"]) if is_fields(name) else ["ok", 7]])


# How a call can fail after some chunks were counted: the generator raising, Ctrl-C while it
# runs, a token that is no string, a chunk that is no corpus.
FAILURES = {
    "generator raises": (lambda name, docs: Failure("disk gone"), Failure),
    "KeyboardInterrupt": (lambda name, docs: KeyboardInterrupt(), KeyboardInterrupt),
    "bad token": (bad_token, TypeError),
    "not a corpus": (lambda name, docs: 42, TypeError),
}


@pytest.mark.parametrize("failure", FAILURES.values(), ids=FAILURES.keys())
@pytest.mark.parametrize("name", CLASSES)
def test_a_failing_chunk_leaves_the_model_as_it_was(name, failure, tmp_path):
    make, error = failure
    docs = random_documents(name, 60, seed=9)
    model = getattr(tarnwick, name)().fit(as_corpus(name, docs[:20]), counts=True, **PARAMS[name])
    before = index_bytes(model, tmp_path / "before.tw")

    def chunks():
        yield as_corpus(name, docs[20:40])
        yield as_corpus(name, docs[40:])
        bad = make(name, docs)
        if isinstance(bad, BaseException):
            raise bad
        yield bad

    with pytest.raises(error):
        model.add_chunks(chunks())
    assert index_bytes(model, tmp_path / "after.tw") == before
    assert_same_model(model, getattr(tarnwick, name)().fit(as_corpus(name, docs[:20]), **PARAMS[name]), name)
    # A never-built model stays never built.
    fresh = getattr(tarnwick, name)()
    with pytest.raises(error):
        fresh.add_chunks(chunks())
    with pytest.raises(RuntimeError):
        fresh.search(QUERIES, 1)


def test_bm25f_chunks_must_keep_their_field_count():
    model = tarnwick.BM25F()
    with pytest.raises(ValueError, match="chunk 1 holds 3 fields, the first chunk 2"):
        model.add_chunks([[[["a"]], [["b"]]], [[["a"]], [["b"]], [["c"]]]])
    assert model.doc_n == 0


def test_arguments_are_checked():
    model = tarnwick.BM25().fit([["a"]])
    with pytest.raises(TypeError, match="chunks"):
        model.add_chunks(5)
    with pytest.raises(TypeError, match="progress"):
        model.add_chunks([], progress="yes")
    assert model.doc_n == 1


def test_searches_during_the_call_see_the_old_model():
    docs = random_documents("BM25", 120, seed=2)
    model = tarnwick.BM25().fit(docs[:30])
    old = tarnwick.BM25().fit(docs[:30]).search(QUERIES, 5)
    seen = []

    def chunks():
        for start in range(30, 120, 30):
            # Asked for between counts: the model is still the one before the call.
            got = model.search(QUERIES, 5)
            seen.append(model.doc_n == 30 and got[0].tobytes() == old[0].tobytes() and
                        got[1].tobytes() == old[1].tobytes())
            yield docs[start:start + 30]

    model.add_chunks(chunks())
    assert seen == [True, True, True]
    assert_same_model(model, tarnwick.BM25().fit(docs), "BM25")


def test_each_chunk_is_dropped_before_the_next_is_taken():
    docs = random_documents("BM25", 40, seed=4)
    given = []

    class Chunk(list):
        pass

    def chunks():
        for start in range(0, 40, 10):
            # Asked for the next chunk: no chunk given out before is alive any more.
            assert [ref() for ref in given] == [None] * len(given)
            chunk = Chunk(docs[start:start + 10])
            given.append(weakref.ref(chunk))
            yield chunk
            del chunk

    model = tarnwick.BM25()
    model.add_chunks(chunks())
    assert len(given) == 4
    assert_same_model(model, tarnwick.BM25().fit(docs), "BM25")


class FakeBar:
    """Stands in for tqdm.tqdm and records how it is driven."""

    made = []

    def __init__(self, total=None, desc=None, unit=None, unit_scale=None):
        self.total, self.desc, self.unit = total, desc, unit
        self.shown = 0
        self.closed = False
        FakeBar.made.append(self)

    def update(self, n):
        self.shown += n

    def close(self):
        self.closed = True


@pytest.mark.parametrize("on", [False, True])
def test_progress_counts_the_documents_of_every_chunk(on, monkeypatch):
    FakeBar.made = []
    monkeypatch.setitem(sys.modules, "tqdm", types.SimpleNamespace(tqdm=FakeBar))
    docs = random_documents("BM25", 50, seed=6)
    model = tarnwick.BM25()
    model.add_chunks(generated("BM25", split(docs, [10, 0, 25])), progress=on)
    if not on:
        assert FakeBar.made == []
        return
    (bar,) = FakeBar.made
    assert (bar.desc, bar.unit, bar.total, bar.shown, bar.closed) == ("add_chunks", "document", None, 50, True)
    assert_same_model(model, tarnwick.BM25().fit(docs), "BM25")


@pytest.mark.skipif(any(r in os.environ.get("LD_PRELOAD", "") for r in ("libasan", "libtsan")),
                    reason="a reaction time means nothing at the sanitizer's speed")
def test_ctrl_c_during_the_chunks_leaves_the_model_as_it_was():
    program = textwrap.dedent("""
        import os, signal, subprocess, time, tarnwick
        m = tarnwick.BM25().fit([["old"]])
        words = ["t%d" % i for i in range(50000)]
        distinct = [[words[(i * 7 + j) % 50000] for j in range(100)] for i in range(50000 // 7 + 1)]
        # Chunks of 100,000 documents, made from shared lists: counting them is most of the work.
        def chunks():
            while True:
                yield [distinct[i % len(distinct)] for i in range(100000)]
        # Ctrl-C goes to Python's handler even where this process started with SIGINT ignored.
        signal.signal(signal.SIGINT, signal.default_int_handler)
        subprocess.Popen(["sh", "-c", "sleep 0.5; kill -INT %d" % os.getpid()])
        start = time.perf_counter()
        try:
            m.add_chunks(chunks())
        except KeyboardInterrupt:
            print("interrupted", time.perf_counter() - start)
        print(m.doc_n, m.search([["old"]], 1)[1].tolist())
    """)
    run = subprocess.run([sys.executable, "-c", program], capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stderr[-2000:]
    lines = run.stdout.split("\n")
    assert lines[0].startswith("interrupted")
    assert float(lines[0].split()[1]) < 0.5 + 1.0
    assert lines[1] == "1 [[0]]"


@pytest.mark.parametrize("call", ["add", "add_chunks"])
def test_a_model_fit_on_an_empty_corpus_keeps_its_counts_switch(call):
    # TFIDF has no parameters to tell a model fit on nothing from one never built.
    docs = [["a", "a", "b"], ["b"]]
    model = tarnwick.TFIDF().fit([], counts=False)
    getattr(model, call)(docs if call == "add" else [docs])
    assert model.counts is False
    assert_same_model(model, tarnwick.TFIDF().fit(docs, counts=False), "TFIDF")
