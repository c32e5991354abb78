"""Collection.search against its peers, on GCIDE raw text, in one run (best of --repeat, sides alternating).

    python bench/bench_collection.py                  # all of GCIDE
    python bench/bench_collection.py --limit 20000    # a quick look

Every side answers the same raw-text queries, top 10, one thread, English stop words and the
English Snowball stemmer:

* ``Collection.search``: the ids, scores, texts and metadata of the hits (``Hit`` objects);
* raw ``search``: the collection's own model, ``model.search(texts, 10)``: scores and positions;
* bm25s: ``bm25s.tokenize`` (same stop words, PyStemmer) and ``retrieve(..., corpus=...)`` with
  one record (id, text, metadata) per document, so that it too hands back documents;
* a filter selecting 1% of the documents by metadata (``where={"bucket": 7}``) against the same
  queries unfiltered.

Queries are asked in a batch (one call, as an application with many queries would) and one by
one. The machine may be shared: only the ratios between sides timed in the same run are figures.
"""

from __future__ import annotations

import argparse
import random
import tempfile
import time

import common
import corpora


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--limit", type=int, default=None, help="GCIDE entries (default: all)")
    p.add_argument("--queries", type=int, default=1000)
    p.add_argument("--single", type=int, default=200, help="queries asked one per call")
    p.add_argument("--repeat", type=int, default=5)
    p.add_argument("--seed", type=int, default=0)
    args = p.parse_args(argv)

    tarnwick, why = common.tarnwick_module()
    if tarnwick is None:
        raise SystemExit(why)
    entries = corpora.gcide_entries(args.limit)
    texts = [text for _, text in entries]
    metadata = [{"headword": head, "letter": head[:1].lower(), "bucket": i % 100} for i, (head, _) in enumerate(entries)]
    ids = [f"g{i}" for i in range(len(texts))]
    queries = [" ".join(q) for q in corpora.sample_queries([corpora.tokenize(t) for t in texts], args.queries,
                                                           seed=args.seed + 1)]
    singles = random.Random(args.seed).sample(queries, min(args.single, len(queries)))
    where = {"bucket": 7}
    print(f"GCIDE: {len(texts):,} entries, {len(queries):,} queries (batch) and {len(singles)} asked one by one, "
          f"top 10, one thread, best of {args.repeat}; shared machine: ratios only")

    with tempfile.TemporaryDirectory() as folder:
        start = time.perf_counter()
        collection = tarnwick.Collection(f"{folder}/gcide")
        collection.add(texts, ids=ids, metadata=metadata)
        collection.close()
        built = time.perf_counter() - start
        start = time.perf_counter()
        collection = tarnwick.Collection(f"{folder}/gcide")
        opened = time.perf_counter() - start
        model = collection.model
        # The model alone over the same texts: what the collection adds to it is the database's part.
        start = time.perf_counter()
        type(model)().fit(texts, analyzer=collection.analyzer, counts=True, **collection.params)
        fitted = time.perf_counter() - start
        print(f"Collection: added and closed in {built:.1f} s ({built / fitted:.1f}x the model's fit alone, "
              f"{fitted:.1f} s), reopened in {opened * 1e3:.1f} ms")

        peers = {}
        try:
            import bm25s
            import Stemmer

            stemmer = Stemmer.Stemmer("english")
            retriever = bm25s.BM25(k1=model.k, b=model.b)
            retriever.index(bm25s.tokenize(texts, stopwords="en", stemmer=stemmer, show_progress=False),
                            show_progress=False)
            records = [{"id": i, "text": t, "metadata": m} for i, t, m in zip(ids, texts, metadata)]

            def bm25s_batch(qs):
                tokens = bm25s.tokenize(qs, stopwords="en", stemmer=stemmer, show_progress=False)
                return retriever.retrieve(tokens, corpus=records, k=10, show_progress=False, n_threads=1)

            peers["bm25s tokenize + retrieve(corpus=)"] = bm25s_batch
        except ImportError as exc:
            print(f"bm25s not measured ({exc}); pip install bm25s PyStemmer")

        def read_hits(answers):
            # A hit decodes its metadata on first use: every side reads each hit's text and metadata.
            for hits in answers:
                for hit in hits:
                    hit.text, hit.metadata
            return answers

        def read_records(answer):
            for row in answer.documents:
                for record in row:
                    record["text"], record["metadata"]
            return answer

        def fresh_filter():
            # Filter results are kept between searches until the next change: this side asks the
            # database again each time.
            collection._filters.clear()
            return read_hits(collection.search(queries, 10, where=where))

        sides = {
            "Collection.search": lambda: read_hits(collection.search(queries, 10)),
            "raw model.search": lambda: model.search(queries, 10),
            "Collection.search, 1% filter": lambda: read_hits(collection.search(queries, 10, where=where)),
            "Collection.search, 1% filter evaluated afresh": fresh_filter,
            "Collection.search, one by one": lambda: [read_hits([collection.search(q, 10)]) for q in singles],
            "raw model.search, one by one": lambda: [model.search([q], 10) for q in singles],
            "Collection.search 1% filter, one by one":
                lambda: [read_hits([collection.search(q, 10, where=where)]) for q in singles],
        }
        for name, fn in peers.items():
            sides[name] = lambda fn=fn: read_records(fn(queries))
            sides[name + ", one by one"] = lambda fn=fn: [read_records(fn([q])) for q in singles]
        best = dict(zip(sides, common.alternating_best(list(sides.values()), args.repeat)))

        def qps(name, count):
            return count / best[name]

        rows = [[name, f"{qps(name, len(singles) if 'one by one' in name else len(queries)):,.0f}"]
                for name in sides]
        print(common.table(["side", "queries/s"], rows))
        print()
        targets = []
        for suffix, count in (("", len(queries)), (", one by one", len(singles))):
            label = "batch" if not suffix else "one by one"
            coll = qps("Collection.search" + suffix, count)
            raw = qps("raw model.search" + suffix, count)
            filtered = qps(("Collection.search, 1% filter" if not suffix else
                            "Collection.search 1% filter, one by one"), count)
            targets.append([f"Collection / raw search ({label})", f"{coll / raw:.2f}x", ">= 0.5x",
                            common.verdict(coll / raw >= 0.5)])
            targets.append([f"1% filter / unfiltered Collection ({label})", f"{filtered / coll:.2f}x", ">= 5x",
                            common.verdict(filtered / coll >= 5)])
            if not suffix:
                afresh = qps("Collection.search, 1% filter evaluated afresh", count)
                targets.append(["1% filter evaluated afresh / unfiltered (batch)", f"{afresh / coll:.2f}x", "", ""])
            peer = "bm25s tokenize + retrieve(corpus=)" + suffix
            if peer in best:
                ratio = coll / qps(peer, count)
                targets.append([f"Collection / bm25s ({label})", f"{ratio:.1f}x", ">= 10x", common.verdict(ratio >= 10)])
        print(common.table(["ratio", "measured", "target", ""], targets))
        collection.close()


if __name__ == "__main__":
    main()
