"""A writer process killed at random points: no acknowledged change lost, documents and index agree.

TARNWICK_CRASH_KILLS sets the number of kills (default 60, about half a minute); run
``TARNWICK_CRASH_KILLS=300 python -m pytest -s tests/test_crash.py`` for the long version.
"""

import os
import random
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest

import tarnwick

sys.path.insert(0, str(Path(__file__).parent))
from crash_writer import apply_to_dict, plan  # noqa: E402

WRITER = Path(__file__).parent / "crash_writer.py"
QUERIES = ["cat dog", "garden river stone", "light", "quick brown fox", "mat sat house tree"]


def child_env():
    module_dir = str(Path(tarnwick.__file__).parent.parent)
    return dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in (module_dir, os.environ.get("PYTHONPATH", "")) if p))


def run_until_killed(path, first, seed, rng):
    """Start the writer at change ``first``, kill it at a random point; the changes it acknowledged."""
    writer = subprocess.Popen([sys.executable, str(WRITER), str(path), str(first), str(seed)],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=child_env())
    if rng.random() < 0.2:
        time.sleep(rng.uniform(0.0, 0.4))  # anywhere, opening and replaying included
    else:
        assert writer.stdout.readline() == "ready\n", writer.stderr.read()
        time.sleep(rng.uniform(0.0, 0.12))
    writer.send_signal(signal.SIGKILL)
    out, err = writer.stdout.read(), writer.stderr.read()  # the same buffers readline used
    writer.wait()
    writer.stdout.close()
    writer.stderr.close()
    assert writer.returncode == -signal.SIGKILL, err  # died by the kill, never by an error
    return [int(line) for line in out.split() if line.isdigit()]


def stored_state(collection):
    return {hit.id: (hit.text, hit.metadata) for hit in collection.get(list(collection))}


def fresh_search(collection, texts):
    model = type(collection.model)().fit(texts, analyzer=collection.analyzer, counts=True, **collection.params)
    return model.search(QUERIES, 10, threads=1, subset=None)


def index_agrees(collection, state):
    """The collection's ranking equals a model built afresh over the documents the database holds."""
    assert collection.model.doc_n == len(state)
    if not state:
        return True
    order = list(state)
    scores, positions = fresh_search(collection, [text for text, _ in state.values()])
    for query, row_scores, row_positions in zip(QUERIES, scores.tolist(), positions.tolist()):
        expected = [(order[p], s.hex()) for s, p in zip(row_scores, row_positions) if s != 0.0]
        if [(hit.id, hit.score.hex()) for hit in collection.search(query, n=10)] != expected:
            return False
    return True


def test_killed_writer_loses_no_acknowledged_change(tmp_path):
    kills = int(os.environ.get("TARNWICK_CRASH_KILLS", "60"))
    seed = int(os.environ.get("TARNWICK_CRASH_SEED", "7"))
    rng = random.Random(seed)
    path = tmp_path / "crash"
    tarnwick.Collection(path).close()
    expected: dict = {}
    next_change = 0
    lost = mismatched = 0
    for _ in range(kills):
        acknowledged = run_until_killed(path, next_change, seed, rng)
        assert acknowledged == list(range(next_change, next_change + len(acknowledged)))
        for number in acknowledged:
            apply_to_dict(expected, *plan(seed, number, sorted(expected)))
        # The change in flight when the writer died is wholly there or wholly absent.
        with_next = dict(expected)
        following = next_change + len(acknowledged)
        apply_to_dict(with_next, *plan(seed, following, sorted(expected)))
        collection = tarnwick.Collection(path)
        state = stored_state(collection)
        order = list(collection)
        if state == expected and order == list(expected):
            next_change = following
        elif state == with_next and order == list(with_next):
            expected, next_change = with_next, following + 1
        else:
            lost += 1
            expected = state
            next_change = following + 1
        mismatched += not index_agrees(collection, expected)
        if rng.random() < 0.3:
            collection.close()  # a checkpoint
        else:
            collection._closed = True  # dropped as a killed process would: no checkpoint
            collection._release()
    print(f"\n{kills} kills, {next_change} changes applied, {len(expected)} documents at the end, "
          f"{lost} lost or half-applied changes, {mismatched} index mismatches")
    assert (lost, mismatched) == (0, 0)
    assert next_change > kills / 2  # the writers got real work done between kills
