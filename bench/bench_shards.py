"""Two shards against one index on a Zipf corpus (docs/sharding.md).

Reports build time (statistics, merge and shard builds against one fit), query throughput
(each shard's search and the merge of their top lists against one search), the memory each
index holds (resident growth while it is built and kept) and the size of its index file, and,
when Ray is installed, the cost a batch pays for going through Ray actors. Every time is the
best of --repeat runs.

    python bench/bench_shards.py                   # 1M documents (corpora.zipf_corpus defaults)
    python bench/bench_shards.py --docs 20000 --no-ray --repeat 1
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
import memory

EXAMPLES = str(Path(__file__).resolve().parent.parent / "examples")
sys.path.insert(0, EXAMPLES)
import sharded_ray  # noqa: E402


def best(fn, repeat):
    """(last result, smallest wall time) of `repeat` calls."""
    out, fastest = None, float("inf")
    for _ in range(max(1, repeat)):
        start = time.perf_counter()
        out = fn()
        fastest = min(fastest, time.perf_counter() - start)
    return out, fastest


def built(fn, repeat):
    """(model, best build time, MiB resident growth of the kept model, MiB peak growth).

    The memory figures are those of the last build, made with the earlier ones released."""
    model, seconds = None, float("inf")
    for _ in range(max(1, repeat)):
        model = None
        with memory.Step() as step:
            model = fn()
        seconds = min(seconds, step.seconds)
    return model, seconds, step.retained_mib, step.peak_mib


class TimedShardServer(sharded_ray.ShardServer):
    """A shard that keeps the time its last search took inside the actor."""

    def search(self, queries, n):
        start = time.perf_counter()
        out = super().search(queries, n)
        self.seconds = time.perf_counter() - start
        return out

    def last_search_seconds(self) -> float:
        return self.seconds


def ray_figures(ray, parts, params, queries, n, repeat, want):
    """Build time through Ray, and per batch: Ray time, slowest shard inside its actor, merge."""
    index = sharded_ray.ShardedIndex("BM25", 2)
    index.actors = [ray.remote(TimedShardServer).remote("BM25") for _ in parts]
    _, build = best(lambda: index.build(parts, params), 1)
    index.search(queries[:10], n)  # warm the actors
    fastest = None
    for _ in range(max(1, repeat)):
        start = time.perf_counter()
        answers = ray.get([a.search.remote(queries, n) for a in index.actors])
        fetched = time.perf_counter()
        scores, ids = sharded_ray.merge_top(answers, index.offsets, n)
        done = time.perf_counter()
        inside = max(ray.get([a.last_search_seconds.remote() for a in index.actors]))
        run = (done - start, inside, done - fetched)
        fastest = run if fastest is None or run[0] < fastest[0] else fastest
    exact = np.array_equal(ids, want[1]) and scores.tobytes() == np.asarray(want[0]).tobytes()
    _, one = best(lambda: index.search(queries[:1], n), repeat)
    return build, fastest, one, exact


def bm25t_figures(tarnwick, corpus, parts, whole, params) -> None:
    """BM25T's sequential chain of sums of ln c against its shard builds and one index (one run)."""
    start = time.perf_counter()
    sums, hops = None, []
    for part in parts:
        hop = time.perf_counter()
        sums = tarnwick.BM25T().shard_log_sums(part, whole, sums, params["b"], counts=False)
        hops.append(time.perf_counter() - hop)
    chain = time.perf_counter() - start
    builds = []
    for part in parts:
        hop = time.perf_counter()
        tarnwick.BM25T().fit_shard(part, whole, sums, **params, counts=False)
        builds.append(time.perf_counter() - hop)
    hop = time.perf_counter()
    tarnwick.BM25T().fit(corpus, **params, counts=False)
    single = time.perf_counter() - hop
    print(f"BM25T: one index {single:.1f} s; chain of sums {chain:.1f} s "
          f"({' + '.join(f'{h:.1f}' for h in hops)}, {8 * len(whole['terms']) / 2**20:.1f} MiB per hop); "
          f"shard builds {', '.join(f'{b:.1f}' for b in builds)} s")


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--docs", type=int, default=1_000_000)
    parser.add_argument("--queries", type=int, default=2_000)
    parser.add_argument("--n", type=int, default=10)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--no-ray", action="store_true")
    parser.add_argument("--bm25t", action="store_true", help="also time BM25T's chain of sums (one run)")
    args = parser.parse_args()
    tarnwick, why = common.tarnwick_module()
    if tarnwick is None:
        sys.exit(why)

    corpus = corpora.zipf_corpus(args.docs, seed=1)
    queries = corpora.zipf_corpus(args.queries, min_len=2, max_len=4, seed=2)
    half = args.docs // 2
    parts = [corpus[:half], corpus[half:]]
    params = {"k": 1.2, "b": 0.75}
    memory.settle()
    print(f"load: {os.getloadavg()[0]:.1f} (1 min average) on {os.cpu_count()} cores before the run")

    single, single_build, single_mib, single_peak = built(lambda: tarnwick.BM25().fit(corpus, **params, counts=False), args.repeat)
    stats, stats_time = best(lambda: [tarnwick.BM25().shard_statistics(p) for p in parts], args.repeat)
    whole, merge_time = best(lambda: tarnwick.Base.merge_statistics(stats), args.repeat)
    shard_builds = [built(lambda p=p: tarnwick.BM25().fit_shard(p, whole, **params, counts=False), args.repeat) for p in parts]
    shards = [s[0] for s in shard_builds]

    (want_scores, want_ids), single_search = best(lambda: single.search(queries, args.n), args.repeat)
    answers = [best(lambda s=s: s.search(queries, args.n), args.repeat) for s in shards]
    (scores, ids), merge_search = best(
        lambda: sharded_ray.merge_top([a for a, _ in answers], [0, half], args.n), args.repeat)
    exact = np.array_equal(ids, want_ids) and scores.tobytes() == np.asarray(want_scores).tobytes()

    with tempfile.TemporaryDirectory() as directory:
        sizes = []
        for i, model in enumerate([single, *shards]):
            path = os.path.join(directory, f"{i}.idx")
            model.save_index(path)
            sizes.append(os.path.getsize(path) / 2**20)

    rows = [["one index", common.fnum(single_build), common.fnum(args.queries / single_search),
             f"{single_mib:.0f}", f"{single_peak:.0f}", f"{sizes[0]:.0f}"]]
    for i, ((_, build, mib, peak), (_, search)) in enumerate(zip(shard_builds, answers)):
        rows.append([f"shard {i}", common.fnum(build), common.fnum(args.queries / search), f"{mib:.0f}", f"{peak:.0f}",
                     f"{sizes[i + 1]:.0f}"])
    rows.append(["statistics + merge", common.fnum(stats_time + merge_time), "-", "-", "-", "-"])
    rows.append(["top-n merge (Python)", f"{merge_search:.3f} s/batch", common.fnum(args.queries / merge_search),
                 "-", "-", "-"])
    print(f"BM25, {args.docs} Zipf documents, {args.queries} queries, n={args.n}, best of {args.repeat}; "
          f"merged top n exact: {exact}")
    print(common.table(["", "build s", "queries/s", "held MiB", "peak MiB", "index MiB"], rows))
    slowest = max(t for _, t in answers)
    # What one weight pass saves: the idf and weight passes fit_shard no longer runs twice.
    _, again = best(lambda: (shards[0].set_idf(), shards[0].set_tf(params["k"], params["b"])), args.repeat)
    print(f"idf + weight pass of shard 0 (run once by fit_shard): {again:.2f} s")
    if args.bm25t:
        bm25t_figures(tarnwick, corpus, parts, whole, params)
    print(f"two shards searched one after the other: {args.queries / (sum(t for _, t in answers) + merge_search):.0f} "
          f"queries/s; side by side (slowest shard + merge): {args.queries / (slowest + merge_search):.0f} queries/s")

    if args.no_ray:
        return
    try:
        import ray
    except ImportError:
        print("ray is not installed: no fan-out figures")
        return
    del single, shards, shard_builds
    # The actors import the front end by name, so they need its directory too.
    path = os.pathsep.join(p for p in (EXAMPLES, os.environ.get("PYTHONPATH", "")) if p)
    ray.init(num_cpus=2, include_dashboard=False, runtime_env={"env_vars": {"PYTHONPATH": path}})
    try:
        ray_build, (batch, inside, merge), one, same = ray_figures(
            ray, parts, params, queries, args.n, args.repeat, (want_scores, want_ids))
    finally:
        ray.shutdown()
    print(f"Ray (2 actors): build {ray_build:.1f} s; batch of {args.queries} in {batch:.3f} s "
          f"({args.queries / batch:.0f} queries/s), exact: {same}; slowest shard inside its actor "
          f"{inside:.3f} s, merge {merge:.3f} s, fan-out cost per batch {batch - inside - merge:.3f} s; "
          f"a batch of one query {one * 1000:.1f} ms")
    print(f"load: {os.getloadavg()[0]:.1f} (1 min average) after the run")


if __name__ == "__main__":
    main()
