#!/usr/bin/env python3
"""Save a model and load it back; the loaded model ranks exactly as the saved one.

``save_model`` writes one pickled dict of the model's tables (loading refuses any pickle that
names a Python global, so a hostile file cannot run code). Where the module has them,
``save_index`` / ``load_index`` write and read the native index file instead, optionally
memory-mapped.

    python examples/save_and_load.py [--small]
"""

from __future__ import annotations

import tempfile
from pathlib import Path

import numpy as np

import tarnwick

from sample_data import load, small_requested, tokenize


def same_ranking(a: tarnwick.Base, b: tarnwick.Base, queries: list[list[str]]) -> bool:
    scores_a, ids_a = a.search(queries, n=10)
    scores_b, ids_b = b.search(queries, n=10)
    # Bit for bit: the loaded tables are the saved ones.
    return bool(np.array_equal(ids_a, ids_b) and scores_a.tobytes() == scores_b.tobytes())


def main() -> None:
    docs, queries = load(small_requested())
    corpus = [tokenize(d["text"]) for d in docs]
    query_tokens = [tokenize(q["text"]) for q in queries]
    model = tarnwick.BM25L().fit(corpus, k=1.2, b=0.75, delta=0.5, counts=True)

    with tempfile.TemporaryDirectory() as tmp:
        path = Path(tmp) / "bm25l.pkl"
        model.save_model(path)
        restored = tarnwick.BM25L()
        restored.load_model(path)
        print(f"save_model: {path.stat().st_size} bytes; loaded: k={restored.k}, b={restored.b}, "
              f"delta={restored.delta}")
        # The file holds the weights, which already reflect the counts weighting, but not the
        # switch itself: set it again before a later set_tf should weigh by counts.
        restored.counts = model.counts
        print(f"save_model / load_model ranking identical: {same_ranking(model, restored, query_tokens)}")

        texts = [d["title"] for d in docs]
        corpus_path = Path(tmp) / "titles.pkl"
        model.save_corpus(corpus_path, texts)
        print(f"save_corpus / load_corpus: {model.load_corpus(corpus_path) == texts}")

        if hasattr(tarnwick.Base, "save_index"):
            index_path = Path(tmp) / "bm25l.index"
            model.save_index(index_path)
            for mmap in (False, True):
                indexed = tarnwick.BM25L()
                indexed.load_index(index_path, mmap=mmap)
                print(f"save_index / load_index(mmap={mmap}) ranking identical: "
                      f"{same_ranking(model, indexed, query_tokens)}")
        else:
            print("save_index / load_index: not in this build of tarnwick")


if __name__ == "__main__":
    main()
