"""progress=True on fit, score and search: what is drawn, from which thread, and what it changes."""

import random
import sys
import threading
import time
import types

import numpy as np
import pytest

import tarnwick


class FakeBar:
    """Stands in for tqdm.tqdm and records how it is driven."""

    made = []

    def __init__(self, total=None, desc=None, unit=None, unit_scale=None):
        self.total, self.desc, self.unit = total, desc, unit
        self.updates = []
        self.threads = set()
        self.closed = False
        FakeBar.made.append(self)

    def update(self, n):
        self.updates.append((time.perf_counter(), n))
        self.threads.add(threading.get_ident())

    def close(self):
        self.closed = True


@pytest.fixture
def fake_tqdm(monkeypatch):
    FakeBar.made = []
    monkeypatch.setitem(sys.modules, "tqdm", types.SimpleNamespace(tqdm=FakeBar))
    return FakeBar


@pytest.fixture
def no_tqdm(monkeypatch):
    monkeypatch.setitem(sys.modules, "tqdm", None)   # import tqdm raises ImportError


@pytest.fixture(scope="module")
def workload():
    """A model and a batch of queries that take a good fraction of a second to rank."""
    rng = random.Random(7)
    vocab = ["w%d" % i for i in range(5000)]
    corpus = [rng.choices(vocab, k=rng.randint(5, 80)) for _ in range(30000)]
    queries = [rng.choices(vocab, k=4) for _ in range(20000)]
    return tarnwick.BM25().fit(corpus), corpus, queries


CALLS = [
    ("search", lambda m, c, q, **kw: m.search(q, 5, **kw)),
    ("score", lambda m, c, q, **kw: m.score(q[:3000], **kw)),
    ("fit", lambda m, c, q, **kw: tarnwick.BM25().fit(c, **kw)),
]


@pytest.mark.parametrize("name, call", CALLS)
def test_no_progress_prints_nothing(name, call, workload, fake_tqdm, capfd):
    call(*workload, progress=False)
    out, err = capfd.readouterr()
    assert (out, err) == ("", "")
    assert fake_tqdm.made == []


@pytest.mark.parametrize("threads", [1, 2])
def test_search_with_progress_returns_the_same_arrays(threads, workload, fake_tqdm):
    model, _, queries = workload
    plain = model.search(queries, 5, threads=threads)
    shown = model.search(queries, 5, threads=threads, progress=True)
    assert np.array_equal(plain[1], shown[1]) and plain[0].tobytes() == shown[0].tobytes()
    assert model.score(queries[:50], progress=True).tobytes() == model.score(queries[:50]).tobytes()


@pytest.mark.parametrize("threads", [1, 2])
def test_the_bar_counts_every_query_from_the_calling_thread_only(threads, workload, fake_tqdm):
    model, _, queries = workload
    start = time.perf_counter()
    model.search(queries, 5, threads=threads, progress=True)
    elapsed = time.perf_counter() - start
    (bar,) = fake_tqdm.made
    assert (bar.total, bar.desc, bar.closed) == (len(queries), "search", True)
    assert sum(n for _, n in bar.updates) == len(queries)
    assert bar.threads == {threading.get_ident()}
    # Throttled: at most one update per 0.1 s, plus the final one.
    assert len(bar.updates) <= elapsed / 0.1 + 2
    if elapsed > 0.5:
        assert len(bar.updates) >= 2, "no update while the call ran"


def test_fit_counts_steps_without_a_total(workload, fake_tqdm):
    _, corpus, _ = workload
    tarnwick.BM25().fit(corpus, progress=True)
    (bar,) = fake_tqdm.made
    assert (bar.total, bar.desc, bar.closed) == (None, "fit", True)
    # At least one step per document of the counting pass.
    assert sum(n for _, n in bar.updates) >= len(corpus)


def test_without_tqdm_a_line_on_stderr(workload, no_tqdm, capsys):
    model, _, queries = workload
    model.search(queries[:100], 5, progress=True)
    out, err = capsys.readouterr()
    assert out == ""
    assert err.endswith("\n")
    assert err.split("\r")[-1].startswith("search: 100/100 (100%)")


def test_a_failing_display_stops_the_call_with_its_error(workload, monkeypatch):
    class Broken(FakeBar):
        def update(self, n):
            raise RuntimeError("display broke")

    monkeypatch.setitem(sys.modules, "tqdm", types.SimpleNamespace(tqdm=Broken))
    model, corpus, _ = workload
    target = tarnwick.BM25().fit([["old"]])
    # Large enough for at least one update before the end.
    with pytest.raises(RuntimeError, match="display broke"):
        target.fit(corpus * 4, progress=True)
    assert target.doc_n == 1


@pytest.mark.parametrize("value", [1, None, "yes"])
def test_progress_takes_a_bool_only(value, workload):
    model, corpus, queries = workload
    for call in (lambda: model.search(queries[:2], progress=value), lambda: model.score(queries[:2], progress=value),
                 lambda: tarnwick.TFIDF().fit(corpus[:2], progress=value)):
        with pytest.raises(TypeError, match="progress"):
            call()
