"""Build and query benchmark: tarnwick's models against rank_bm25 and bm25s.

Every (corpus, library, model) cell runs in a fresh interpreter (memory.py),
which builds the corpus, builds the index (timed, peak RSS measured), then
times single queries and a batch of top-10 queries.  Figures are printed
absolute and as ratios tarnwick / peer from the same run.

    python bench/bench_models.py --quick
    python bench/bench_models.py --corpora zipf:10k,zipf:100k --models BM25
    python bench/bench_models.py --extra            # BM25T and BM25F vs BM25
    python bench/bench_models.py --counts --corpora zipf:100k,gcide --models BM25

With ``--counts`` tarnwick weighs terms by their count in the document
(``counts=True``), as both peers do natively; the index memory is then also
given per posting (one posting per distinct term of a document).

Peers get the corpus already tokenized: bm25s receives token ids plus its
vocabulary (``bm25s.tokenization.Tokenized``) built before the clock starts,
so neither its tokenizer nor its vocabulary pass is timed; the row
``bm25s-str`` shows bm25s indexing the same ``list[list[str]]`` tarnwick gets.
All libraries run single-threaded.
"""

from __future__ import annotations

import argparse
import json
import sys
import time

import common
import corpora
import memory

K, B, DELTA = 1.5, 0.75, 1.0
BM25T_EPS, BM25T_MAX_ITER = 0.05, 100

# tarnwick model -> the peers' nearest model.  Neither peer has a TF-IDF
# model; TFIDF is set against their Okapi BM25, which indexes the same data.
PEER_MODEL = {
    "BM25": {"bm25s": "robertson", "rank_bm25": "BM25Okapi"},
    "BM25L": {"bm25s": "bm25l", "rank_bm25": "BM25L"},
    "BM25Plus": {"bm25s": "bm25+", "rank_bm25": "BM25Plus"},
    "TFIDF": {"bm25s": "robertson", "rank_bm25": "BM25Okapi"},
}
MAIN_MODELS = list(PEER_MODEL)
EXTRA_MODELS = ["BM25T", "BM25F"]
PEERS = ["bm25s", "bm25s-str", "rank_bm25"]


# --------------------------------------------------------------------------
# Adapters: build(docs), topk(queries, n) for a batch, one(query, n)
# --------------------------------------------------------------------------

class TarnwickRunner:
    # get_topk keeps (queries x documents) doubles before ranking; batches
    # are cut so that this scratch stays below the budget.
    SCORE_BUDGET_BYTES = 256 * 2**20

    def __init__(self, model: str, counts: bool = False):
        cls, why = common.tarnwick_class(model)
        if cls is None:
            raise SkipCell(why)
        self.model_name = model
        self.m = cls()
        self.m.counts = counts

    def build(self, data):
        m, name = self.m, self.model_name
        if name in ("BM25",):
            m.set_model(data, K, B)
        elif name in ("BM25L", "BM25Plus"):
            m.set_model(data, K, B, DELTA)
        elif name == "TFIDF":
            m.set_model(data)
        elif name == "BM25T":
            m.set_model(data, K, B, BM25T_EPS, BM25T_MAX_ITER)
        elif name == "BM25F":
            f = len(data)
            m.set_model(data, K, [B] * f, [3.0] + [1.0] * (f - 1))
        else:
            raise ValueError(name)
        self.doc_n = m.doc_n

    def topk(self, queries, n):
        per = max(1, self.SCORE_BUDGET_BYTES // (8 * max(1, self.doc_n)))
        out = []
        for part in common.chunked(queries, per):
            out.append(self.m.get_topk(part, n))
        return out

    def one(self, query, n):
        return self.m.get_topk([query], n)


class Bm25sRunner:
    def __init__(self, method: str, from_ids: bool):
        import bm25s
        self.bm25s = bm25s
        self.r = bm25s.BM25(method=method, k1=K, b=B, delta=DELTA, backend="numpy")
        self.from_ids = from_ids

    def prepare(self, docs):
        if not self.from_ids:
            return docs
        vocab: dict[str, int] = {}
        ids = [[vocab.setdefault(t, len(vocab)) for t in d] for d in docs]
        return self.bm25s.tokenization.Tokenized(ids=ids, vocab=vocab)

    def build(self, data):
        self.r.index(data, show_progress=False)

    def topk(self, queries, n):
        return self.r.retrieve(queries, k=n, show_progress=False, n_threads=0)

    def one(self, query, n):
        return self.r.retrieve([query], k=n, show_progress=False, n_threads=0)


class RankBm25Runner:
    def __init__(self, cls_name: str):
        import rank_bm25
        self.cls = getattr(rank_bm25, cls_name)
        self.kw = {"k1": K, "b": B}
        if cls_name in ("BM25L", "BM25Plus"):
            self.kw["delta"] = DELTA

    def build(self, data):
        self.m = self.cls(data, **self.kw)

    def one(self, query, n):
        import numpy as np
        scores = self.m.get_scores(query)
        top = np.argsort(scores)[::-1][:n]  # as rank_bm25's own get_top_n
        return scores[top], top

    def topk(self, queries, n):
        return [self.one(q, n) for q in queries]


class SkipCell(Exception):
    pass


# --------------------------------------------------------------------------
# Sanity check of tarnwick's answers, so a fast figure is a right one too
# --------------------------------------------------------------------------

CHECKED_MODELS = ("BM25", "BM25L", "BM25Plus", "TFIDF")


def reference_scores(model: str, docs, queries, counts: bool = False):
    """Scores of ``queries`` over ``docs`` under the presence-only weights.

    A term's weight in a document uses only whether it occurs there (with
    ``counts``, its count there); idf is ln(N + 1) - ln(df + 0.5), for TFIDF
    ln(N) - ln(df + 1); every token of a query counts.
    """
    import math

    import numpy as np

    terms = {t for q in queries for t in q}
    n = len(docs)
    present_in = {t: [] for t in terms}
    count_in = {t: [] for t in terms}
    for i, d in enumerate(docs):
        for t in terms.intersection(d):
            present_in[t].append(i)
            count_in[t].append(float(d.count(t)) if counts else 1.0)
    lengths = np.fromiter((len(d) for d in docs), dtype=np.float64, count=n)
    avgdl = float(lengths.sum()) / float(n)
    norm = (B * lengths) / avgdl + (1.0 - B)

    def weight(t):
        if model == "BM25":
            return t * (K + 1.0) / (t + K * norm)
        if model == "BM25Plus":
            return t * (K + 1.0) / (t + K * norm) + DELTA
        if model == "BM25L":
            c = t / norm + DELTA
            return c * (K + 1.0) / (c + K)
        if model == "TFIDF":
            return t / lengths
        raise ValueError(model)

    def idf(df):
        if model == "TFIDF":
            return math.log(float(n)) - math.log(df + 1.0)
        return math.log(float(n + 1)) - math.log(df + 0.5)

    w_present, w_absent = weight(1.0), weight(0.0)
    out = []
    for q in queries:
        score = np.zeros(n)
        for t in q:
            idx = present_in[t]
            if not idx:
                continue  # not in the vocabulary
            w = w_absent.copy()
            if counts:
                t_values = np.zeros(n)
                t_values[idx] = count_in[t]
                w[idx] = weight(t_values)[idx]
            else:
                w[idx] = w_present[idx]
            score += idf(float(len(idx))) * w
        out.append(score)
    return out


def check_topk(model: str, docs, queries, topk, counts: bool = False) -> str:
    """Compare tarnwick's top-n (scores, indices) with the reference scores.

    Ties may be broken either way, so the check is on values: the returned
    scores equal the n best reference scores, and each returned index has the
    reference score returned for it.
    """
    import numpy as np

    scores, indices = topk
    ref = reference_scores(model, docs, queries, counts)
    for q, (s, ix, r) in enumerate(zip(scores, indices, ref)):
        best = np.sort(r)[::-1][:len(s)]
        if not (np.allclose(s, best, rtol=1e-9, atol=1e-12)
                and np.allclose(r[np.asarray(ix, dtype=np.int64)], s, rtol=1e-9, atol=1e-12)):
            return f"MISMATCH on query {q}"
    return f"ok ({len(queries)} queries)"


# --------------------------------------------------------------------------
# One cell, run in a child process
# --------------------------------------------------------------------------

def cell(corpus: str, impl: str, model: str, n_batch: int = 1000, n_single: int = 100,
         topn: int = 10, seed: int = 0, query_cap: int | None = None,
         n_fields: int = 0, check_queries: int = 20, strings: str = "default",
         counts: bool = False) -> dict:
    t0 = time.perf_counter()
    docs = corpora.load_named(corpus, seed=seed, strings=strings)
    queries = corpora.sample_queries(docs, n_batch, seed=seed + 1)
    stats = corpora.corpus_stats(docs)
    res = {"corpus": corpus, "impl": impl, "model": model, **stats}
    data = docs
    vocab_for_dense = stats["vocab"]
    if n_fields:
        data = corpora.load_named_fields(corpus, n_fields=n_fields, seed=seed, strings=strings)
        res["fields"] = len(data)
        seen: set[str] = set()
        for f in data:
            for d in f:
                seen.update(d)
        vocab_for_dense = len(seen)
        res["field_vocab"] = vocab_for_dense
    res["dense_gib"] = common.dense_gib(vocab_for_dense, stats["docs"])
    res["load_s"] = time.perf_counter() - t0
    if counts:
        res["postings"] = sum(len(set(d)) for d in docs)

    try:
        if impl == "tarnwick":
            runner = TarnwickRunner(model, counts)
        elif impl in ("bm25s", "bm25s-str"):
            runner = Bm25sRunner(PEER_MODEL[model]["bm25s"], from_ids=(impl == "bm25s"))
            data = runner.prepare(data)
        elif impl == "rank_bm25":
            runner = RankBm25Runner(PEER_MODEL[model]["rank_bm25"])
        else:
            raise ValueError(impl)
    except SkipCell as exc:
        res["skipped"] = str(exc)
        return res

    memory.settle()
    with memory.Step() as step:
        runner.build(data)
    res.update(step.as_dict("build_"))
    del data

    if query_cap is not None:
        queries = queries[:query_cap]
    n_one = min(n_single, len(queries))
    if query_cap is not None:  # a slow library: fewer single queries too
        n_one = min(n_one, max(10, query_cap // 4))
    res.update(common.latency_ms(lambda q: runner.one(q, topn), queries[:n_one]))

    runner.topk(queries[:5], topn)  # warm-up
    with memory.Step() as step:
        runner.topk(queries, topn)
    best, runs, spent = step.seconds, 1, step.seconds
    while runs < 3 and spent < 2.0:  # short batches: best of up to three runs
        t = memory.best_of(lambda: runner.topk(queries, topn), 1)
        best, runs, spent = min(best, t), runs + 1, spent + t
    res["batch_n"] = len(queries)
    res["batch_s"] = best
    res["batch_runs"] = runs
    res["batch_peak_mib"] = step.peak_mib
    res["qps"] = len(queries) / best

    if impl == "tarnwick" and model in CHECKED_MODELS and not n_fields and check_queries:
        sample = queries[:check_queries]
        res["check"] = check_topk(model, docs, sample, runner.m.get_topk(sample, topn), counts)
    return res


# --------------------------------------------------------------------------
# Driver
# --------------------------------------------------------------------------

def rank_query_cap(n_docs: int, n_batch: int) -> int:
    """rank_bm25 scores in a Python loop over all documents; cap its batch."""
    return max(20, min(n_batch, 10_000_000 // max(1, n_docs)))


def run(args) -> list[dict]:
    results = []
    cache: dict[tuple, dict] = {}

    def job(corpus, impl, model, **kw):
        key = (corpus, impl, PEER_MODEL.get(model, {}).get(impl.split("-")[0], model)
               if impl != "tarnwick" else model, kw.get("n_fields", 0))
        if key in cache:
            r = dict(cache[key])
            r["model"] = model
            r["shared_with"] = cache[key]["model"]
            return r
        t0 = time.perf_counter()
        print(f"  .. {corpus:11s} {impl:10s} {model:9s}", end="", flush=True, file=sys.stderr)
        if impl == "tarnwick":
            kw["check_queries"] = 0 if args.no_check else 20
        r = memory.run_job("bench_models:cell", timeout=args.timeout, max_rss_gib=args.max_rss_gib,
                           corpus=corpus, impl=impl, model=model, n_batch=args.queries,
                           n_single=args.single, topn=args.topn, seed=args.seed,
                           strings=args.strings, counts=args.counts, **kw)
        r.setdefault("corpus", corpus)
        r.setdefault("impl", impl)
        r.setdefault("model", model)
        note = r.get("skipped") or r.get("error") or f"build {r['build_s']:.2f}s, {r['qps']:.0f} q/s"
        print(f" {time.perf_counter() - t0:6.1f}s  {note}", file=sys.stderr, flush=True)
        cache[key] = r
        return r

    for corpus in args.corpora:
        n_docs = _doc_count(corpus)
        for model in args.models:
            if model in EXTRA_MODELS:
                continue
            results.append(job(corpus, "tarnwick", model))
            for peer in args.peers:
                if peer == "rank_bm25":
                    if n_docs > args.rank_max_docs:
                        results.append({"corpus": corpus, "impl": peer, "model": model,
                                        "skipped": f"more than --rank-max-docs {args.rank_max_docs:,} documents"})
                        continue
                    cap = rank_query_cap(n_docs, args.queries)
                    results.append(job(corpus, peer, model, query_cap=cap))
                else:
                    results.append(job(corpus, peer, model))
        for model in args.models:
            if model not in EXTRA_MODELS:
                continue
            if not any(r["corpus"] == corpus and r["impl"] == "tarnwick" and r["model"] == "BM25"
                       for r in results):
                results.append(job(corpus, "tarnwick", "BM25"))
            n_fields = 0
            if model == "BM25F":
                n_fields = 2 if corpus.startswith("gcide") else args.fields
            results.append(job(corpus, "tarnwick", model, n_fields=n_fields))
    return results


def _doc_count(corpus: str) -> int:
    kind, _, size = corpus.partition(":")
    if kind == "gcide":
        n = corpora.gcide_size()
        return min(n, corpora.parse_count(size)) if size else n
    return corpora.parse_count(size)


def _find(results, corpus, impl, model):
    for r in results:
        if r["corpus"] == corpus and r["impl"] == impl and r["model"] == model:
            return r
    return None


def _ok(r):
    return r is not None and "skipped" not in r and "error" not in r


def report(results: list[dict], args) -> None:
    corpora_seen = list(dict.fromkeys(r["corpus"] for r in results))
    checks = []
    for corpus in corpora_seen:
        rows = [r for r in results if r["corpus"] == corpus]
        info = next((r for r in rows if "docs" in r), None)
        print()
        if info:
            print(f"== {corpus}: {info['docs']:,} documents, {info['tokens']:,} tokens, "
                  f"{info['vocab']:,} distinct terms (as a dense term x document table of "
                  f"doubles: {common.dense_gib(info['vocab'], info['docs']):,.1f} GiB)")
        else:
            print(f"== {corpus}")
        body = []
        for r in rows:
            label = r["model"] + (f" ({r['fields']} fields)" if r.get("fields") else "")
            peer_model = PEER_MODEL.get(r["model"], {}).get(r["impl"].split("-")[0], "") \
                if r["impl"] != "tarnwick" else ""
            impl = r["impl"] + (f" [{peer_model}]" if peer_model else "")
            if not _ok(r):
                body.append([label, impl, "skipped: " + r["skipped"] if "skipped" in r
                             else "error: " + r["error"]] + [""] * 7)
                continue
            per_posting = (common.fnum(r["build_retained_mib"] * 2**20 / r["postings"])
                           if r.get("postings") else "")
            body.append([label, impl, common.fnum(r["build_s"]), common.fnum(r["build_peak_mib"]),
                         common.fnum(r["build_retained_mib"]), per_posting, common.fnum(r["lat_ms"]),
                         common.fnum(r["lat_p90_ms"]), common.fnum(r["qps"]),
                         f"{r['batch_n']:,}", r.get("check", "")])
        if args.counts:
            print("tarnwick with counts=True")
        print(common.table(["model", "library", "build s", "build peak MiB", "index MiB", "B/posting",
                            "1-query ms", "p90 ms", "top-10 q/s", "queries", "answers"], body,
                           align="llrrrrrrrrl"))

        # Ratios tarnwick / peer.
        rrows = []
        for model in [m for m in args.models if m in PEER_MODEL]:
            ours = _find(results, corpus, "tarnwick", model)
            for peer in args.peers:
                theirs = _find(results, corpus, peer, model)
                if not (_ok(ours) and _ok(theirs)):
                    continue
                rrows.append([model, peer,
                              common.fratio(common.ratio(ours["build_s"], theirs["build_s"])),
                              common.fratio(common.ratio(ours["build_peak_mib"], theirs["build_peak_mib"])),
                              common.fratio(common.ratio(ours["build_retained_mib"], theirs["build_retained_mib"])),
                              common.fratio(common.ratio(ours["lat_ms"], theirs["lat_ms"])),
                              common.fratio(common.ratio(ours["qps"], theirs["qps"]))])
                if model in ("BM25", "BM25L", "BM25Plus"):
                    checks += _targets(corpus, model, peer, ours, theirs, args.counts)
        if rrows:
            print("\nratios tarnwick / peer (time and memory: below 1 is better; q/s: above 1 is better)")
            print(common.table(["model", "peer", "build time", "build peak", "index mem",
                                "1-query time", "top-10 q/s"], rrows, align="llrrrrr"))

        xrows = []
        base = _find(results, corpus, "tarnwick", "BM25")
        for model in [m for m in args.models if m in EXTRA_MODELS]:
            r = _find(results, corpus, "tarnwick", model)
            if _ok(r) and _ok(base):
                xrows.append([model, common.fratio(common.ratio(r["build_s"], base["build_s"])),
                              common.fratio(common.ratio(r["build_peak_mib"], base["build_peak_mib"])),
                              common.fratio(common.ratio(r["build_retained_mib"], base["build_retained_mib"])),
                              common.fratio(common.ratio(r["lat_ms"], base["lat_ms"])),
                              common.fratio(common.ratio(r["qps"], base["qps"]))])
        if xrows:
            print("\nratios model / tarnwick BM25 on the same documents")
            print(common.table(["model", "build time", "build peak", "index mem", "1-query time",
                                "top-10 q/s"], xrows, align="lrrrrr"))

    if checks:
        print("\n== targets")
        print(common.table(["corpus", "model", "target", "measured", "verdict"], checks,
                           align="lllrl"))


def _targets(corpus, model, peer, ours, theirs, counts=False):
    out = []
    if peer == "bm25s":
        speed = common.ratio(theirs["build_s"], ours["build_s"])
        out.append([corpus, model, "build >= 3x faster than bm25s", common.fratio(speed),
                    common.verdict(None if speed is None else speed >= 3)])
        q = common.ratio(ours["qps"], theirs["qps"])
        want = 4 if counts else 2
        out.append([corpus, model, f"top-10 q/s >= {want}x bm25s", common.fratio(q),
                    common.verdict(None if q is None else q >= want)])
        for key, what in (("build_peak_mib", "build peak"), ("build_retained_mib", "index memory")):
            m = common.ratio(ours[key], theirs[key])
            out.append([corpus, model, f"{what} <= bm25s", common.fratio(m),
                        common.verdict(None if m is None else m <= 1)])
    elif peer == "rank_bm25":
        q = common.ratio(ours["qps"], theirs["qps"])
        out.append([corpus, model, "top-10 q/s >= 100x rank_bm25", common.fratio(q),
                    common.verdict(None if q is None else q >= 100)])
    return out


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--corpora", default="zipf:10k,zipf:100k,zipf:1m,gcide:10k,gcide",
                   help="comma list: zipf:N, gcide (all entries) or gcide:N (first N entries)")
    p.add_argument("--models", default=",".join(MAIN_MODELS),
                   help=f"comma list of {MAIN_MODELS + EXTRA_MODELS}")
    p.add_argument("--extra", action="store_true", help="add BM25T and BM25F (compared with tarnwick BM25)")
    p.add_argument("--peers", default=",".join(PEERS), help=f"comma list of {PEERS}, or 'none'")
    p.add_argument("--quick", action="store_true",
                   help="zipf:10k only, 200 batch queries, 50 single queries: a smoke run")
    p.add_argument("--queries", type=int, default=1000, help="queries in the top-10 batch")
    p.add_argument("--single", type=int, default=100, help="queries timed one by one")
    p.add_argument("--topn", type=int, default=10)
    p.add_argument("--fields", type=int, default=3, help="fields a Zipf document is cut into for BM25F")
    p.add_argument("--rank-max-docs", type=int, default=100_000,
                   help="skip rank_bm25 on larger corpora (it scores in a Python loop)")
    p.add_argument("--max-rss-gib", type=float, default=16.0,
                   help="stop a cell whose process grows past this resident size")
    p.add_argument("--timeout", type=float, default=3600.0, help="seconds per cell")
    p.add_argument("--seed", type=int, default=0)
    p.add_argument("--strings", choices=("default", "shared", "distinct"), default="default",
                   help="token objects: default = Zipf shares one str per term, GCIDE has one per "
                        "occurrence (re.findall); shared / distinct force either for both")
    p.add_argument("--no-check", action="store_true",
                   help="skip comparing tarnwick's top-10 for 20 queries with a NumPy reference")
    p.add_argument("--counts", action="store_true",
                   help="tarnwick weighs terms by their count in the document (counts=True), as the peers do")
    p.add_argument("--json", help="also write the raw figures to this file")
    args = p.parse_args(argv)

    if args.quick:
        args.corpora = "zipf:10k"
        args.queries = min(args.queries, 200)
        args.single = min(args.single, 50)
    args.corpora = [c.strip() for c in args.corpora.split(",") if c.strip()]
    args.models = [m.strip() for m in args.models.split(",") if m.strip()]
    if args.extra:
        args.models += [m for m in EXTRA_MODELS if m not in args.models]
    args.peers = [] if args.peers == "none" else [x.strip() for x in args.peers.split(",") if x.strip()]
    for m in args.models:
        if m not in PEER_MODEL and m not in EXTRA_MODELS:
            p.error(f"unknown model {m}")

    mod, why = common.tarnwick_module()
    print(f"tarnwick: {mod.__file__ if mod else why}", file=sys.stderr)
    results = run(args)
    report(results, args)
    if args.json:
        with open(args.json, "w") as f:
            json.dump(results, f, indent=1)


if __name__ == "__main__":
    main()
