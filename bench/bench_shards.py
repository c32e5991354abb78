"""Two shards against one index on a Zipf corpus (docs/sharding.md).

Reports build time (statistics, merge and shard builds against one fit), query throughput
(each shard's search and the merge of their top lists against one search), the size of each
shard's index file (the compact tables as they are in memory) and, when Ray is installed, the
cost a batch pays for going through Ray actors.

    python bench/bench_shards.py                 # 100k documents
    python bench/bench_shards.py --docs 20000 --no-ray
"""

from __future__ import annotations

import argparse
import os
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

import common
import corpora

EXAMPLES = str(Path(__file__).resolve().parent.parent / "examples")
sys.path.insert(0, EXAMPLES)
import sharded_ray  # noqa: E402


def timed(fn):
    start = time.perf_counter()
    out = fn()
    return out, time.perf_counter() - start


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--docs", type=int, default=100_000)
    parser.add_argument("--queries", type=int, default=2_000)
    parser.add_argument("--n", type=int, default=10)
    parser.add_argument("--no-ray", action="store_true")
    args = parser.parse_args()
    tarnwick, why = common.tarnwick_module()
    if tarnwick is None:
        sys.exit(why)

    corpus = corpora.zipf_corpus(args.docs, vocab_size=50_000, max_len=100, seed=1)
    queries = corpora.zipf_corpus(args.queries, vocab_size=50_000, min_len=2, max_len=4, seed=2)
    half = args.docs // 2
    parts = [corpus[:half], corpus[half:]]
    params = {"k": 1.2, "b": 0.75}

    single, single_build = timed(lambda: tarnwick.BM25().fit(corpus, **params))
    stats, stats_time = timed(lambda: [tarnwick.BM25().shard_statistics(p) for p in parts])
    whole, merge_time = timed(lambda: tarnwick.Base.merge_statistics(stats))
    shard_builds = [timed(lambda p=p: tarnwick.BM25().fit_shard(p, whole, **params)) for p in parts]
    shards = [s for s, _ in shard_builds]

    (want_scores, want_ids), single_search = timed(lambda: single.search(queries, args.n))
    answers = [timed(lambda s=s: s.search(queries, args.n)) for s in shards]
    (scores, ids), merge_search = timed(
        lambda: sharded_ray.merge_top([a for a, _ in answers], [0, half], args.n))
    exact = np.array_equal(ids, want_ids) and scores.tobytes() == np.asarray(want_scores).tobytes()

    with tempfile.TemporaryDirectory() as directory:
        sizes = []
        for i, model in enumerate([single, *shards]):
            path = os.path.join(directory, f"{i}.idx")
            model.save_index(path)
            sizes.append(os.path.getsize(path) / 2**20)

    rows = [
        ["one index", common.fnum(single_build), "-", common.fnum(args.queries / single_search), f"{sizes[0]:.1f}"],
    ]
    for i, ((_, build), (_, search)) in enumerate(zip(shard_builds, answers)):
        rows.append([f"shard {i}", common.fnum(build), "-", common.fnum(args.queries / search), f"{sizes[i + 1]:.1f}"])
    rows.append(["statistics + merge", common.fnum(stats_time + merge_time), "-", "-", "-"])
    rows.append(["top-n merge (Python)", "-", common.fnum(merge_search), common.fnum(args.queries / merge_search), "-"])
    print(f"BM25, {args.docs} Zipf documents, {args.queries} queries, n={args.n}; merged top n exact: {exact}")
    print(common.table(["", "build s", "merge s", "queries/s", "index MiB"], rows))

    if args.no_ray:
        return
    try:
        import ray
    except ImportError:
        print("ray is not installed: no fan-out figures")
        return
    # The actors import the front end by name, so they need its directory too.
    path = os.pathsep.join(p for p in (EXAMPLES, os.environ.get("PYTHONPATH", "")) if p)
    ray.init(num_cpus=2, include_dashboard=False, runtime_env={"env_vars": {"PYTHONPATH": path}})
    try:
        index = sharded_ray.ShardedIndex("BM25", 2)
        _, ray_build = timed(lambda: index.build(parts, params))
        index.search(queries[:10], args.n)  # warm the actors
        (ray_scores, ray_ids), ray_search = timed(lambda: index.search(queries, args.n))
        local = max(t for _, t in answers) + merge_search
        same = np.array_equal(ray_ids, want_ids) and ray_scores.tobytes() == np.asarray(want_scores).tobytes()
        print(f"Ray: build {ray_build:.2f} s; batch of {args.queries} in {ray_search:.3f} s "
              f"({args.queries / ray_search:.0f} queries/s), exact: {same}; fan-out cost per batch "
              f"(Ray time - slowest shard - merge): {ray_search - local:.3f} s")
    finally:
        ray.shutdown()


if __name__ == "__main__":
    main()
