"""A sharded index on Ray: three actors, one per corpus part, answering as one index would.

`tarnwick.distributed.ShardedIndex` counts every part on its actor, merges the counts into the
whole corpus's statistics, builds each shard with them, and merges the shards' top n into the
global top n; see docs/sharding.md.

Run: python examples/sharded_ray.py (needs `pip install tarnwick[ray]`).
"""

from __future__ import annotations

import os
import tempfile

import numpy as np

import tarnwick
from tarnwick.distributed import ShardedIndex, split


def zipf_corpus(doc_n: int, vocabulary_size: int, seed: int = 7) -> tuple[list[list[str]], list[list[str]]]:
    rng = np.random.default_rng(seed)
    vocabulary = [f"t{i}" for i in range(vocabulary_size)]
    weights = 1.0 / np.arange(1, vocabulary_size + 1)
    weights /= weights.sum()
    corpus = [list(rng.choice(vocabulary, size=int(rng.integers(1, 30)), p=weights)) for _ in range(doc_n)]
    queries = [list(rng.choice(vocabulary, size=3, p=weights)) for _ in range(20)]
    return corpus, queries


def main() -> None:
    import ray  # type: ignore[import-not-found,unused-ignore]

    small = os.environ.get("TARNWICK_EXAMPLES_SMALL") == "1"
    doc_n = 300 if small else 20000
    corpus, queries = zipf_corpus(doc_n, 300 if small else 3000)

    ray.init(num_cpus=2, include_dashboard=False)
    try:
        with ShardedIndex("BM25", shard_count=3) as index:
            index.build(split(corpus, 3), {"k": 1.2, "b": 0.75})
            scores, ids = index.search(queries, 10)
            single_scores, single_ids = tarnwick.BM25().fit(corpus, 1.2, 0.75).search(queries, 10)
            same = np.array_equal(ids, single_ids) and scores.tobytes() == np.asarray(single_scores).tobytes()
            print(f"BM25 over {doc_n} documents in 3 shards")
            print(f"top 10 equal to one index, bit for bit: {same}")
            with tempfile.TemporaryDirectory() as directory:
                index.save(directory)
                with ShardedIndex("BM25", shard_count=3) as reloaded:
                    again_scores, again_ids = reloaded.load(directory).search(queries, 10)
        print(f"after save / load: {np.array_equal(again_ids, ids) and again_scores.tobytes() == scores.tobytes()}")
    finally:
        ray.shutdown()


if __name__ == "__main__":
    main()
