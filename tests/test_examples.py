"""The scripts in examples/ run on the small sample and print what they claim."""

import os
import subprocess
import sys
from pathlib import Path

import pytest

EXAMPLES = Path(__file__).resolve().parent.parent / "examples"


def run_example(name, *args, timeout=120):
    env = dict(os.environ, TARNWICK_EXAMPLES_SMALL="1")
    # The module the tests import, wherever it was built.
    import tarnwick

    module_dir = str(Path(tarnwick.__file__).parent.parent.absolute())
    env["PYTHONPATH"] = os.pathsep.join(p for p in (module_dir, env.get("PYTHONPATH", "")) if p)
    done = subprocess.run([sys.executable, str(EXAMPLES / name), *args], capture_output=True, text=True,
                          timeout=timeout, env=env, cwd=str(EXAMPLES.parent))
    assert done.returncode == 0, done.stderr
    return done.stdout


@pytest.mark.parametrize(
    "name, expected",
    [
        # Query 3's best document in the small sample is judged relevant.
        ("basic_search.py", ["BM25 over 60 documents", "query 3:", "1.", "*", "best title for query 3:"]),
        ("fields_bm25f.py", ["BM25F over 60 documents", "title (w=3.0)", "query 19:",
                             "title weight only, best for query 3:"]),
        ("save_and_load.py", ["save_model / load_model ranking identical: True",
                              "save_corpus / load_corpus: True"]),
        ("threads.py", ["same result for every thread count: True", "equal to get_scores: True", "mixed=0",
                        "ranks as k=0.9, b=0.4: True"]),
        ("hybrid_search.py", ["hybrid search over 60 documents, query 3:", "rrf:\n  1. ", "score:\n  1. ", "  5. "]),
        # The sample's query 3 is about heat conduction: its best documents are about heat.
        ("collection_filters.py", ["Collection of 60 documents", "top 3 about heat:\n  1.", "#5 ",
                                   "a filter nothing passes:\n  (no document)", "after an upsert and 5 deletes: 55",
                                   "same ranking: True", "revised document's topic: revised"]),
        ("tune_cranfield.py", ["BM25 with counts: MAP over 4 queries, 60 documents", "best: k=",
                               "presence weighting at k=1.5, b=0.75: MAP="]),
    ],
)
def test_example_runs_and_reports(name, expected):
    out = run_example(name)
    for text in expected:
        assert text in out, f"{name}: {text!r} not in output:\n{out}"


def test_save_and_load_covers_the_index_file_when_built():
    import tarnwick

    out = run_example("save_and_load.py")
    if hasattr(tarnwick.Base, "save_index"):
        assert "load_index(mmap=True) ranking identical: True" in out
    else:
        assert "save_index / load_index: not in this build" in out


def test_small_flag_equals_small_environment():
    env_run = run_example("tune_cranfield.py")
    flag_env = dict(os.environ)
    flag_env.pop("TARNWICK_EXAMPLES_SMALL", None)
    import tarnwick

    flag_env["PYTHONPATH"] = os.pathsep.join(
        p for p in (str(Path(tarnwick.__file__).parent.parent.absolute()), flag_env.get("PYTHONPATH", "")) if p)
    done = subprocess.run([sys.executable, str(EXAMPLES / "tune_cranfield.py"), "--small"], capture_output=True,
                          text=True, timeout=120, env=flag_env)
    assert done.returncode == 0, done.stderr
    assert done.stdout == env_run
