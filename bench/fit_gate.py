"""Data for the pruning gate: per-query times of the pruned and the exhaustive path, and how well
a gate rule of the library's form picks between them.

``search`` asks a cost model whether pruning pays for a query: it prunes when

    entry_cost * listed + doc_n * (1 + floored terms)
        >=  scale * n * length ** exponent + listed_share * entry_cost * listed

(listed: the entries the query's terms list; entry_cost 2 where count overrides apply, else 1;
floored terms: terms whose absent value adds to every document). This script times every query
alone through ``_search_pruned`` and ``_search_exhaustive`` (best of ``--repeat``), for n in
``--tops``, then reports, per corpus, model and n, the share of the faster path's throughput that
the rule keeps, and searches for the best ``scale``, ``exponent`` and ``listed_share`` over all
cells. Run it on the
machine to tune for, on several corpora and models:

    python bench/fit_gate.py --corpora gcide,zipf:100k --models BM25,BM25L --counts both

Only a choice between two exact paths depends on the rule: a poor fit costs speed, never results.
"""

from __future__ import annotations

import argparse
import json
import math

import common
import corpora


def measure(model, docs, queries, tops, repeat, counts, floored):
    """One row per query and n: the rule's inputs and both paths' times."""
    df = {}
    for doc in docs:
        for term in set(doc):
            df[term] = df.get(term, 0) + 1
    model.search(queries, 10)   # builds the bounds of every query term
    rows = []
    for n in tops:
        for query in queries:
            rows.append({
                "n": n, "length": len(query), "listed": sum(df.get(t, 0) for t in query),
                "doc_n": len(docs), "entry_cost": 2.0 if counts else 1.0,
                "floored": len(query) if floored else 0,
                "pruned": common.best_seconds(lambda: model._search_pruned([query], n), repeat),
                "exhaustive": common.best_seconds(lambda: model._search_exhaustive([query], n), repeat),
            })
    return rows


def prunes(row, scale, exponent, listed_share):
    entries = row["entry_cost"] * row["listed"]
    cost = entries + row["doc_n"] * (1 + row["floored"])
    return cost >= scale * row["n"] * row["length"] ** exponent + listed_share * entries


def kept_share(rows, scale, exponent, listed_share=0.0):
    """Throughput of the rule's choices as a share of the faster path's, per query."""
    chosen = sum(r["pruned"] if prunes(r, scale, exponent, listed_share) else r["exhaustive"] for r in rows)
    return sum(min(r["pruned"], r["exhaustive"]) for r in rows) / chosen


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--corpora", default="gcide,zipf:100k", help="comma-separated gcide, gcide:N, zipf:N")
    p.add_argument("--models", default="BM25,BM25L", help="comma-separated tarnwick models")
    p.add_argument("--counts", choices=["no", "yes", "both"], default="both")
    p.add_argument("--queries", type=int, default=300, help="queries per corpus")
    p.add_argument("--lengths", default="2-32", help="the queries' lengths in tokens, min-max")
    p.add_argument("--tops", default="1,10,100,1000")
    p.add_argument("--repeat", type=int, default=3)
    p.add_argument("--scale", type=float, default=200.0, help="the library's scale, reported first")
    p.add_argument("--exponent", type=float, default=1.0, help="the library's length exponent")
    p.add_argument("--listed-share", type=float, default=0.75, help="the library's share of listed entries")
    p.add_argument("--save", help="write the measured rows to this JSON file")
    p.add_argument("--load", help="comma-separated JSON files of rows (from --save) to fit instead of measuring")
    args = p.parse_args()

    cells = load_cells(args.load.split(",")) if args.load else measure_cells(args)
    if args.save:
        with open(args.save, "w") as f:
            json.dump([[list(key), rows] for key, rows in cells.items()], f)
    fit(cells, args.scale, args.exponent, args.listed_share)


def load_cells(paths):
    """Cells saved by earlier runs (e.g. one corpus per run, on different cores)."""
    cells = {}
    for path in paths:
        with open(path) as f:
            for key, rows in json.load(f):
                cells[tuple(key)] = rows
    return cells


def measure_cells(args):
    tarnwick, why = common.tarnwick_module()
    if tarnwick is None:
        raise SystemExit(why)
    tops = [int(n) for n in args.tops.split(",")]
    weightings = {"no": [False], "yes": [True], "both": [False, True]}[args.counts]
    cells = {}
    for label in args.corpora.split(","):
        docs = corpora.load_named(label)
        min_len, max_len = (int(x) for x in args.lengths.split("-"))
        queries = corpora.sample_queries(docs, args.queries, min_len=min_len, max_len=max_len, seed=5)
        for name in args.models.split(","):
            for counts in weightings:
                model = getattr(tarnwick, name)().fit(docs, counts=counts)
                floored = name in ("BM25L", "BM25Plus")
                rows = measure(model, docs, queries, tops, args.repeat, counts, floored)
                for n in tops:
                    cells[(label, name, "counts" if counts else "presence", n)] = [r for r in rows if r["n"] == n]
                print(f"measured {label} {name} {'counts' if counts else 'presence'}", flush=True)
    return cells


def fit(cells, library_scale, library_exponent, library_share):
    def report(scale, exponent, share):
        shares = {key: kept_share(rows, scale, exponent, share) for key, rows in cells.items()}
        geo = math.exp(sum(math.log(s) for s in shares.values()) / len(shares))
        return geo, min(shares.values()), shares

    geo, worst, shares = report(library_scale, library_exponent, library_share)
    print(f"\nrule scale {library_scale:g}, exponent {library_exponent:g}, listed share {library_share:g}:"
          f" geometric mean {geo:.3f}, worst cell {worst:.3f}")
    for (label, name, weights, n), share in sorted(shares.items()):
        rows = cells[(label, name, weights, n)]
        pruned = sum(prunes(r, library_scale, library_exponent, library_share) for r in rows) / len(rows)
        print(f"  {label:10} {name:8} {weights:8} n={n:<5} keeps {share:.2f} of the faster path,"
              f" prunes {pruned:.0%} of queries; exhaustive only keeps {kept_share(rows, math.inf, 1.0):.2f}")
    fits = []
    for share in (0.0, 0.25, 0.5, 0.75):
        for exponent in (1.0, 1.25, 1.5, 1.75, 2.0, 2.25, 2.5):
            for log_scale in [x / 4 for x in range(0, 48)]:
                fits.append((report(2 ** log_scale, exponent, share)[:2], 2 ** log_scale, exponent, share))
    fits.sort(key=lambda f: -f[0][0])
    print("\nbest rules over these cells (geometric mean, worst cell, scale, exponent, listed share):")
    for (geo, worst), scale, exponent, share in fits[:5]:
        print(f"  {geo:.3f}  {worst:.3f}  scale {scale:8.1f}  exponent {exponent:g}  listed share {share:g}")


if __name__ == "__main__":
    main()
