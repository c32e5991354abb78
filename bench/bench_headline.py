"""The headline figures: every library on the same tokens, presence and counts, top 10 and top 1000.

For each corpus of `--corpora` (default: all of GCIDE and Zipf 1M), one thread everywhere:

* build time and index size of tarnwick BM25 (presence and counts weighting; size = the
  `save_index` file) and of each peer: PISA (pyterrier-pisa), tantivy, Lucene (Pyserini), bm25s
  (size = its `save` folder) and rank_bm25 (no index file; built only where the corpus has at
  most `--rank-max-docs` documents);
* query throughput of 1,000 queries of 2-8 tokens at top 10 and top 1000, in four settings
  (tarnwick presence or counts x top 10 or 1000). The peers have only their count BM25, so in
  the presence settings they answer with it, as in the counts settings; every setting times all
  libraries in turn, best of `--repeat`, so each ratio comes from one stretch of machine load
  (rank_bm25 answers the first `--rank-queries`, bm25s the first 200 on corpora of more than
  500,000 documents: both score every listed document of every query term);
* the share of each peer's top-10 ids that are also in tarnwick's BM25(counts=True) top 10 (the
  peers' idf formulas and score precision differ, so it is a check of the setup, not a score).

k1 = 1.5, b = 0.75 everywhere but tantivy (fixed at 1.2, 0.75). See engines.py for how each
engine gets the tokens. `--json-dir` writes `headline_<corpus>.json` with the machine and the
command, which `plot.py` draws; a run with `--quick` (small corpus, few queries) is marked as
such and plot.py refuses it unless asked.

    python bench/bench_headline.py                            # gcide, zipf:1m: ~40 min on 2 cores
    python bench/bench_headline.py --quick --json-dir /tmp    # zipf:20k, 200 queries: ~1 min
"""

from __future__ import annotations

import argparse
import datetime
import json
import os
import platform
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import corpora  # noqa: E402
import engines  # noqa: E402
from common import alternating_best  # noqa: E402

K, B = 1.5, 0.75
FULL_CORPORA = ("gcide", "zipf:1m")
PEER_NAMES = ("pisa", "tantivy", "lucene", "bm25s", "rank_bm25")
BM25S_LARGE_DOCS, BM25S_LARGE_QUERIES = 500_000, 200  # bm25s answers 200 queries on larger corpora


def folder_bytes(path: str) -> int:
    return sum(f.stat().st_size for f in Path(path).rglob("*") if f.is_file())


class Ours:
    """tarnwick BM25 with one weighting."""

    def __init__(self, tarnwick, docs, counts: bool):
        self.name = "tarnwick"
        start = time.perf_counter()
        self.model = tarnwick.BM25().fit(docs, K, B, counts=counts)
        self.build_s = time.perf_counter() - start
        with tempfile.TemporaryDirectory(prefix="tarnwick-headline-") as tmp:
            path = os.path.join(tmp, "index.twk")
            self.model.save_index(path)
            self.index_bytes = os.path.getsize(path)
        self.model.search([next(q for q in docs if q)[:2]], 10, threads=1)  # the bounds are built on first use

    def answer(self, queries, n):
        self.model.search(queries, n, threads=1)

    def top_ids(self, queries, n):
        return [list(map(int, row)) for row in self.model.search(queries, n, threads=1)[1]]


class Bm25s:
    """bm25s given token ids and its vocabulary (its tokenizer is not timed), NumPy backend,
    one thread, its own BM25 over counts (method "lucene", its default). It scores every
    document a query term lists, so on large corpora it answers only the first `cap` queries."""

    name = "bm25s"

    def __init__(self, docs, cap: int):
        self.cap = cap
        import bm25s

        vocab: dict[str, int] = {}
        ids = [[vocab.setdefault(t, len(vocab)) for t in d] for d in docs]
        self._fallback = next(iter(vocab))
        self._vocab = vocab
        self.retriever = bm25s.BM25(k1=K, b=B, backend="numpy")
        start = time.perf_counter()
        self.retriever.index(bm25s.tokenization.Tokenized(ids=ids, vocab=vocab), show_progress=False)
        self.build_s = time.perf_counter() - start
        del ids
        with tempfile.TemporaryDirectory(prefix="tarnwick-bm25s-") as tmp:
            self.retriever.save(tmp)
            self.index_bytes = folder_bytes(tmp)

    def prepare(self, queries):
        # bm25s refuses a query none of whose tokens it knows
        self._known = [[t for t in q if t in self._vocab] or [self._fallback] for q in queries][:self.cap]

    def answer(self, queries, n):
        self.retriever.retrieve(self._known, k=n, show_progress=False, n_threads=1)

    def top_ids(self, queries, n):
        docs, _ = self.retriever.retrieve(self._known, k=n, show_progress=False, n_threads=1)
        return [list(map(int, row)) for row in docs]


class RankBm25:
    """rank_bm25's BM25Okapi: `get_scores` and a partial sort per query, as its get_top_n does.
    It scores every document in Python per query term, so it answers only `cap` queries."""

    name = "rank_bm25"

    def __init__(self, docs, cap: int):
        from rank_bm25 import BM25Okapi

        start = time.perf_counter()
        self.model = BM25Okapi(docs, k1=K, b=B)
        self.build_s = time.perf_counter() - start
        self.index_bytes = None
        self.cap = cap

    def _top(self, query, n):
        scores = self.model.get_scores(query)
        n = min(n, len(scores))
        top = np.argpartition(-scores, n - 1)[:n]
        return top[np.argsort(-scores[top], kind="stable")]

    def answer(self, queries, n):
        for query in queries[:self.cap]:
            self._top(query, n)

    def top_ids(self, queries, n):
        return [list(map(int, self._top(q, n))) for q in queries[:self.cap]]


class Engine:
    """A peer from engines.py, its build timed and its index folder measured."""

    def __init__(self, name, docs):
        start = time.perf_counter()
        self.peer = engines.PEERS[name](docs, K, B)
        self.build_s = time.perf_counter() - start
        self.name = self.peer.name
        self.index_bytes = self.peer.index_bytes()

    def prepare(self, queries):
        if hasattr(self.peer, "prepare"):
            self.peer.prepare(queries)

    def warm(self, queries):
        if hasattr(self.peer, "warm"):
            self.peer.warm(queries)
        else:
            self.peer.answer(queries[:50], 10)

    def answer(self, queries, n):
        self.peer.answer(queries, n)

    def top_ids(self, queries, n):
        return self.peer.top_ids(queries, n)

    def close(self):
        self.peer.close()


def make_peer(name, docs, rank_max_docs, rank_queries):
    if name == "bm25s":
        return Bm25s(docs, BM25S_LARGE_QUERIES if len(docs) > BM25S_LARGE_DOCS else 1 << 30)
    if name == "rank_bm25":
        if len(docs) > rank_max_docs:
            raise engines.Unavailable(f"more than --rank-max-docs {rank_max_docs:,} documents")
        return RankBm25(docs, rank_queries)
    return Engine(name, docs)



def shared_share(theirs, ours):
    hit = sum(len(set(a) & set(b)) for a, b in zip(theirs, ours))
    return hit / max(1, sum(len(b) for b in ours[:len(theirs)]))


def machine():
    cpu = ""
    try:
        with open("/proc/cpuinfo", encoding="utf-8") as f:
            cpu = next((line.split(":", 1)[1].strip() for line in f if line.startswith("model name")), "")
    except OSError:
        pass
    mem_gib = os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES") / 2**30
    return {"cpu": cpu, "cores": os.cpu_count(), "memory_gib": round(mem_gib, 1),
            "system": platform.platform(), "python": platform.python_version()}


def commit():
    try:
        return subprocess.run(["git", "rev-parse", "--short", "HEAD"], capture_output=True, text=True,
                              cwd=os.path.dirname(os.path.abspath(__file__)), check=True).stdout.strip()
    except (OSError, subprocess.CalledProcessError):
        return ""


def run_corpus(tarnwick, label, args, peer_names):
    docs = corpora.load_named(label)
    queries = corpora.sample_queries(docs, args.queries, min_len=2, max_len=8, seed=1)
    tokens = sum(map(len, docs))
    print(f"{label}: {len(docs):,} documents, {tokens:,} tokens, {len(queries):,} queries", flush=True)
    load_start = os.getloadavg()[0]
    ours = {"presence": Ours(tarnwick, docs, counts=False), "counts": Ours(tarnwick, docs, counts=True)}
    peers, skipped = [], {}
    for name in peer_names:
        try:
            peers.append(make_peer(name, docs, args.rank_max_docs, args.rank_queries))
        except (engines.Unavailable, ImportError) as exc:
            skipped[name] = str(exc)
            print(f"  {name} skipped: {exc}", flush=True)
    build = [{"library": "tarnwick", "weights": w, "build_s": o.build_s, "index_bytes": o.index_bytes}
             for w, o in ours.items()]
    build += [{"library": p.name, "weights": "counts", "build_s": p.build_s, "index_bytes": p.index_bytes}
              for p in peers]
    for row in build:
        size = "-" if row["index_bytes"] is None else f"{row['index_bytes'] / 2**20:.1f} MiB"
        print(f"  build {row['library']:10} {row['weights']:8} {row['build_s']:8.2f} s  index {size}", flush=True)

    reference = ours["counts"].top_ids(queries, 10)
    agreement = {}
    for peer in peers:
        if hasattr(peer, "prepare"):
            peer.prepare(queries)
        if hasattr(peer, "warm"):
            peer.warm(queries)
        else:
            peer.answer(queries[:50], 10)  # warm: a first batch loads the index
        agreement[peer.name] = shared_share(peer.top_ids(queries, 10), reference)
        print(f"  {peer.name:10} top-10 ids shared with tarnwick counts: {100 * agreement[peer.name]:.1f}%", flush=True)

    throughput = []
    for weights in ("presence", "counts"):
        for n in (10, 1000):
            sides = [ours[weights]] + peers
            seconds = alternating_best([lambda side=side: side.answer(queries, n) for side in sides], args.repeat)
            for side, s in zip(sides, seconds):
                answered = min(len(queries), getattr(side, "cap", len(queries)))
                throughput.append({"weights": weights, "n": n, "library": side.name, "qps": answered / s,
                                   "queries": answered})
            line = "  ".join(f"{r['library']} {r['qps']:,.0f}" for r in throughput[-len(sides):])
            print(f"  {weights:8} top-{n:<5} q/s: {line}", flush=True)
    for peer in peers:
        if hasattr(peer, "close"):
            peer.close()
    return {
        "meta": {"corpus": label, "documents": len(docs), "tokens": tokens, "queries": len(queries),
                 "repeat": args.repeat, "quick": args.quick or label not in FULL_CORPORA or args.queries < 1000,
                 "threads": 1, "k1": K, "b": B, "machine": machine(), "commit": commit(),
                 "date": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC"),
                 "load_average": [round(load_start, 1), round(os.getloadavg()[0], 1)],
                 "command": "python " + " ".join(sys.argv), "skipped": skipped, "top10_shared": agreement},
        "build": build,
        "throughput": throughput,
    }


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--corpora", default=",".join(FULL_CORPORA), help="comma-separated zipf:N, gcide, gcide:N")
    p.add_argument("--queries", type=int, default=1000)
    p.add_argument("--repeat", type=int, default=3)
    p.add_argument("--peers", default=",".join(PEER_NAMES), help="comma-separated subset of "
                   + ", ".join(PEER_NAMES) + ", or none")
    p.add_argument("--rank-max-docs", type=int, default=300_000)
    p.add_argument("--rank-queries", type=int, default=50, help="queries rank_bm25 answers per batch")
    p.add_argument("--quick", action="store_true", help="zipf:20k, 200 queries, best of 1: a smoke run")
    p.add_argument("--json-dir", type=Path, default=None, help="write headline_<corpus>.json here")
    args = p.parse_args(argv)
    if args.quick:
        args.corpora, args.queries, args.repeat = "zipf:20k", 200, 1

    import tarnwick

    peer_names = [] if args.peers == "none" else args.peers.split(",")
    for label in args.corpora.split(","):
        figures = run_corpus(tarnwick, label, args, peer_names)
        if args.json_dir:
            args.json_dir.mkdir(parents=True, exist_ok=True)
            path = args.json_dir / f"headline_{label.replace(':', '')}.json"
            path.write_text(json.dumps(figures, indent=1) + "\n", encoding="utf-8")
            print(f"wrote {path}", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
