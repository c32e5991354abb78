"""Batch methods with NumPy results, worker threads, one ranking order, concurrent use and Ctrl-C."""

import os
import random
import signal
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pytest

import tarnwick

# Under a sanitizer's runtime (ASan or TSan, preloaded) times mean nothing.
UNDER_SANITIZER = any(runtime in os.environ.get("LD_PRELOAD", "") for runtime in ("libasan", "libtsan"))

MODELS = [
    ("TFIDF", {}),
    ("BM25", {}),
    ("BM11", {}),
    ("BM15", {}),
    ("BM25L", {}),
    ("BM25Plus", {}),
    ("BM25T", {}),
]


def seeded_corpus(seed, docs=300, vocab=40):
    rng = random.Random(seed)
    words = ["w%d" % i for i in range(vocab)]
    return [[rng.choice(words) for _ in range(rng.randint(0, 12))] for _ in range(docs)]


def seeded_queries(seed, count=60, vocab=45):
    rng = random.Random(seed)
    return [["w%d" % rng.randrange(vocab) for _ in range(rng.randint(0, 5))] for _ in range(count)]


@pytest.fixture(params=MODELS, ids=[m[0] for m in MODELS])
def built(request):
    name, params = request.param
    model = getattr(tarnwick, name)()
    model.set_model(seeded_corpus(1), **params)
    return model


def expected_ranking(scores, n):
    """Score descending, NaN last, equal scores by ascending id."""
    order = sorted(range(len(scores)), key=lambda d: (np.isnan(scores[d]), -scores[d] if not np.isnan(scores[d]) else 0, d))
    return order[:n]


def test_score_and_search_equal_the_list_methods_for_every_thread_count(built):
    queries = seeded_queries(2)
    reference = np.array(built.get_scores(queries))
    for threads in (1, 2, 3, 0):
        scores = built.score(queries, threads=threads)
        assert scores.dtype == np.float64 and scores.shape == (len(queries), built.doc_n)
        np.testing.assert_array_equal(scores, reference)
        top_scores, top_ids = built.search(queries, 7, threads=threads)
        assert top_ids.dtype == np.int64 and top_ids.shape == (len(queries), 7)
        for q in range(len(queries)):
            assert list(top_ids[q]) == expected_ranking(reference[q], 7)
            np.testing.assert_array_equal(top_scores[q], reference[q][top_ids[q]])


def test_pruning_bounds_made_by_concurrent_first_queries(built):
    # The first ranked queries of a fresh model build the bounds of their terms on several
    # worker threads at once; a bound read before it was complete would drop documents.
    fresh = type(built)()
    fresh.set_model(seeded_corpus(3, docs=2000, vocab=60))
    queries = seeded_queries(4, count=400, vocab=60) * 2
    expected = fresh._search_exhaustive(queries, 5)
    for got in (fresh._search_pruned(queries, 5, threads=4), fresh._search_pruned(queries, 5)):
        np.testing.assert_array_equal(got[1], expected[1])
        np.testing.assert_array_equal(got[0], expected[0])


def test_one_ranking_order_everywhere(built):
    queries = seeded_queries(3)
    full_scores, full_ids = built.get_topk(queries, built.doc_n)
    for n in (1, 5, 50):
        scores, ids = built.get_topk(queries, n)
        assert ids == [row[:n] for row in full_ids]
        _, array_ids = built.search(queries, n)
        assert array_ids.tolist() == ids


def test_search_with_a_short_corpus_gives_fewer_columns():
    model = tarnwick.BM25()
    model.set_model([["a"], ["b"], ["a", "b"]])
    scores, ids = model.search([["a"]], n=10)
    assert ids.shape == (1, 3) and ids[0].tolist() == [0, 2, 1]


def test_search_within_a_subset(built):
    queries = seeded_queries(4)
    reference = np.array(built.get_scores(queries))
    subset = [250, 3, 17, 3, 99, 0, 42, 17]
    scores, ids = built.search(queries, 4, subset=np.array(subset))
    members = sorted(set(subset))
    for q in range(len(queries)):
        local = expected_ranking(reference[q][members], 4)
        assert ids[q].tolist() == [members[i] for i in local]
        np.testing.assert_array_equal(scores[q], reference[q][ids[q]])
    with pytest.raises(IndexError, match="300"):
        built.search(queries, 4, subset=[1, 300])
    with pytest.raises(IndexError, match="-1"):
        built.search(queries, 4, subset=[-1])


def test_concurrent_readers_see_the_old_or_the_new_model():
    corpora = [seeded_corpus(10), seeded_corpus(11)]
    queries = seeded_queries(12)
    expected = []
    for corpus in corpora:
        m = tarnwick.BM25()
        m.set_model(corpus)
        expected.append(m.get_topk(queries, 5))
    model = tarnwick.BM25()
    model.set_model(corpora[0])
    failures = []
    stop = threading.Event()

    def reader():
        while not stop.is_set():
            result = model.get_topk(queries, 5)
            if result not in expected:
                failures.append(result)

    readers = [threading.Thread(target=reader) for _ in range(3)]
    for t in readers:
        t.start()
    for i in range(30):
        model.set_model(corpora[i % 2])
        model.k = 1.5       # property writes interleave with the rebuilds
        model.idf = dict(model.idf)
    stop.set()
    for t in readers:
        t.join()
    assert failures == []


def test_a_build_lets_other_threads_run():
    corpus = [["t%d" % ((i * 7 + j) % 5000) for j in range(60)] for i in range(60000)]
    ticks = []
    stop = threading.Event()

    def ticker():
        while not stop.is_set():
            ticks.append(time.perf_counter())
            time.sleep(0.001)

    t = threading.Thread(target=ticker)
    model = tarnwick.BM25()
    t.start()
    start = time.perf_counter()
    model.set_model(corpus)
    end = time.perf_counter()
    stop.set()
    t.join()
    during = [x for x in ticks if start < x < end]
    # With the GIL held for the whole build the ticker would not run at all.
    assert len(during) >= max(3, (end - start) / 0.001 / 20)


@pytest.mark.skipif(UNDER_SANITIZER, reason="a reaction time means nothing at the sanitizer's speed")
def test_ctrl_c_stops_a_build_and_leaves_the_model_as_it_was():
    program = textwrap.dedent("""
        import os, subprocess, time, tarnwick
        m = tarnwick.BM25(); m.set_model([["old"]])
        # 400,000 documents of 100 tokens over 50,000 terms; the documents repeat every 7,143, so
        # that making the lists costs a fraction of what building from them does.
        words = ["t%d" % i for i in range(50000)]
        distinct = [[words[(i * 7 + j) % 50000] for j in range(100)] for i in range(50000 // 7 + 1)]
        corpus = [distinct[i % len(distinct)] for i in range(400000)]
        # Ctrl-C from outside, as a terminal sends it.
        # Ctrl-C goes to Python's handler even where this process started with SIGINT ignored, as a background job does.
        import signal; signal.signal(signal.SIGINT, signal.default_int_handler)
        subprocess.Popen(["sh", "-c", "sleep 0.3; kill -INT %d" % os.getpid()])
        start = time.perf_counter()
        try:
            m.set_model(corpus)
            print("finished")
        except KeyboardInterrupt:
            print("interrupted", time.perf_counter() - start)
        print(m.doc_n, m.get_topk([["old"]], 1))
    """)
    run = subprocess.run([sys.executable, "-c", program], capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stderr[-2000:]
    lines = run.stdout.split("\n")
    if lines[0] == "finished":
        pytest.skip("the build finished before the signal arrived")
    assert lines[0].startswith("interrupted")
    assert float(lines[0].split()[1]) < 0.3 + 1.0
    assert lines[1].startswith("1 ")


# The interpreter ends a thread that asks for the GIL while it shuts down. A daemon thread inside
# a long call at that moment (polling for Ctrl-C, taking the GIL back, reading its arguments) must
# let the process exit normally, whatever the call and its thread count.
# The interpreter ends such a thread with pthread_exit; ASan's sigaltstack interceptor then
# misreads the dying thread's stack (a stack-buffer-overflow report whose own hint names custom
# unwinding as a false-positive source), so this runs in the plain build only.
DAEMON_IN_A_CALL = """
import os, subprocess, threading, time, tarnwick
corpus = [["t%d" % ((i * 7 + j) % 3000) for j in range(30)] for i in range(20000)]
queries = [["t%d" % (i % 3000), "t%d" % ((i * 13) % 3000)] for i in range(20000)]
m = tarnwick.BM25().fit(corpus)
started = threading.Event()
def run():
    started.set()
    while True:
        {call}
worker = threading.Thread(target=run, daemon=True)
worker.start()
started.wait()
time.sleep(0.5)
"""


@pytest.mark.skipif(UNDER_SANITIZER, reason="the sanitizer misreports a thread ended by pthread_exit")
@pytest.mark.parametrize("call", [
    "m.search(queries, 5, threads=1)",
    "m.search(queries, 5, threads=2)",
    "m.score(queries, threads=2)",
    "m.search(queries, 5, threads=2, progress=True)",
    "tarnwick.BM25().fit(corpus)",
])
def test_interpreter_exit_during_a_call_on_a_daemon_thread(call):
    program = DAEMON_IN_A_CALL.format(call=call) + 'print("exiting", flush=True)\n'
    run = subprocess.run([sys.executable, "-c", program], capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr[-2000:]
    assert run.stdout == "exiting\n"


# Ctrl-C while the main thread waits in join(): the KeyboardInterrupt ends the interpreter (by
# SIGINT, as CPython does for an uncaught one) with the daemon thread still inside its call.
@pytest.mark.skipif(UNDER_SANITIZER, reason="the sanitizer misreports a thread ended by pthread_exit")
@pytest.mark.parametrize("threads", [1, 2])
def test_ctrl_c_in_join_while_a_daemon_thread_searches(threads):
    program = DAEMON_IN_A_CALL.format(call="m.search(queries, 5, threads=%d)" % threads) + textwrap.dedent("""
        # Ctrl-C goes to Python's handler even where this process started with SIGINT ignored, as a background job does.
        import signal; signal.signal(signal.SIGINT, signal.default_int_handler)
        subprocess.Popen(["sh", "-c", "sleep 0.3; kill -INT %d" % os.getpid()])
        worker.join()
    """)
    run = subprocess.run([sys.executable, "-c", program], capture_output=True, text=True, timeout=120)
    assert run.returncode == -signal.SIGINT, run.stderr[-2000:]
    assert run.stderr.rstrip().endswith("KeyboardInterrupt"), run.stderr[-2000:]
