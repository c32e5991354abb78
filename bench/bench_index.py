"""Index file benchmark: ``save_index`` / ``load_index`` of a tarnwick BM25 model against
bm25s's ``save`` / ``BM25.load`` of an index of the same tokens, in the same run.

Corpora: GCIDE (all entries by default) and a Zipf corpus. For each: file size, resident growth
of one load without mmap (what the loaded index keeps, in the same process), save time, load
time and load time with mmap, best of ``--repeat`` runs, then tarnwick / bm25s ratios (below 1:
tarnwick is smaller or faster). Files are read back from the page cache (written just before),
so loads measure parsing and checking, not the disk. Then, for tarnwick, the resident growth of
a mapped open, the time of a first top-10 batch on it and the top-10 and top-1000 batch
throughput of the mapped model (after that batch) against the in-memory model; with --counts, the
index file that leaves out the count weights (version 5) against one that stores them (version
4): size, resident memory, load time and query throughput, alternated; and the phases of a save and of a load without mmap, timed from
Python on the same file: writing its bytes (1 MiB pieces, as the save does), fsync, rename and
reading them back; serialising and checksumming (save) or checksums and structural checks
(load) are what remains of the call's time. Last, ``save_model`` / ``load_model`` (the
pickle model file) against ``save_index`` / ``load_index`` on 5,000 GCIDE entries.

    python bench/bench_index.py
    python bench/bench_index.py --gcide 50000 --zipf 20000 --repeat 1
    python bench/bench_index.py --counts --skip-zipf    # count weights, GCIDE only
"""

from __future__ import annotations

import argparse
import os
import shutil
import sys
import tempfile
import time

import numpy as np

import common
import corpora
import memory

K, B = 1.5, 0.75


def size_of(path: str) -> int:
    if os.path.isdir(path):
        return sum(os.path.getsize(os.path.join(path, f)) for f in os.listdir(path))
    return os.path.getsize(path)


def write_phases(data, folder, repeat):
    """Seconds of writing `data` to a new file in 1 MiB pieces, of fsync'ing it and of renaming it,
    each the best of `repeat`."""
    scratch, moved = os.path.join(folder, "phase.tmp"), os.path.join(folder, "phase.twk")
    best = {"write": float("inf"), "fsync": float("inf"), "rename": float("inf")}
    view = memoryview(data)
    for _ in range(repeat):
        fd = os.open(scratch, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        start = time.perf_counter()
        for at in range(0, len(data), 1 << 20):
            os.write(fd, view[at : at + (1 << 20)])
        wrote = time.perf_counter()
        os.fsync(fd)
        synced = time.perf_counter()
        os.close(fd)
        renaming = time.perf_counter()
        os.rename(scratch, moved)
        renamed = time.perf_counter()
        for key, seconds in (("write", wrote - start), ("fsync", synced - wrote), ("rename", renamed - renaming)):
            best[key] = min(best[key], seconds)
    os.unlink(moved)
    return best


def read_seconds(path, size, repeat):
    """Best of `repeat` reads of the file into one buffer, in 1 MiB pieces (as a load does)."""
    def read():
        buffer = memoryview(bytearray(size))
        with open(path, "rb", buffering=0) as f:
            at = 0
            while at < size:
                at += f.readinto(buffer[at : at + (1 << 20)])
    return common.best_seconds(read, repeat)


def measure_tarnwick(tw, corpus, folder, repeat, counts=False):
    model = tw.BM25().fit(corpus, k=K, b=B, counts=counts)
    path = os.path.join(folder, "model.twk")
    out = {"save": common.best_seconds(lambda: model.save_index(path), repeat), "bytes": size_of(path)}
    with memory.Step() as held:
        resident = tw.BM25()
        resident.load_index(path)
    out["resident_mib"] = held.retained_mib
    del resident
    target = tw.BM25()
    out["load"] = common.best_seconds(lambda: target.load_index(path), repeat)
    out["load_mmap"] = common.best_seconds(lambda: target.load_index(path, mmap=True), repeat)
    with open(path, "rb") as f:
        data = f.read()
    out["phases"] = write_phases(data, folder, repeat)
    out["phases"]["read"] = read_seconds(path, len(data), repeat)
    del data
    probe = corpus[: 50]
    assert target.get_scores(probe) == model.get_scores(probe), "loaded model scores differently"
    growth = []
    for _ in range(repeat):
        mapped = tw.BM25()
        before = memory.rss_mib()
        mapped.load_index(path, mmap=True)
        growth.append(memory.rss_mib() - before)
    out["open_rss_mib"] = min(growth)
    queries = corpora.sample_queries(corpus, 1000, seed=1)
    # The first batch pages in (and unpacks, checks) the lists these queries touch.
    with memory.Step() as first:
        mapped.search(queries, 10)
    out["first_batch_mapped"] = first.seconds
    model.search(queries, 10)
    for n in (10, 1000):
        # Alternated, so that a change in the machine's load falls on both alike.
        out[f"top{n}_mapped"], out[f"top{n}_memory"] = common.alternating_best(
            [lambda: mapped.search(queries, n), lambda: model.search(queries, n)], repeat)
        assert mapped.search(queries, n)[1].tolist() == model.search(queries, n)[1].tolist()
    if counts:
        out.update(against_stored_weights(tw, model, folder, queries, repeat, path))
    return out


def file_version(path):
    with open(path, "rb") as f:
        return int.from_bytes(f.read(12)[8:12], "little")


def against_stored_weights(tw, model, folder, queries, repeat, path):
    """The same model in a file that stores its count weights, as version 4 does: written so once
    its weights no longer follow from its parameters (k moved by one ulp after the weight pass,
    which no score reads). Both files loaded in full; their queries alternated."""
    stored = os.path.join(folder, "stored.twk")
    model.k = float(np.nextafter(K, 2.0))
    model.save_index(stored)
    model.k = K
    out = {"version": file_version(path), "stored_version": file_version(stored), "stored_bytes": size_of(stored)}
    with memory.Step() as held:
        old = tw.BM25()
        old.load_index(stored)
    out["stored_resident_mib"] = held.retained_mib
    new = tw.BM25()
    new.load_index(path)
    out["stored_load"], out["new_load"] = common.alternating_best(
        [lambda: tw.BM25().load_index(stored), lambda: tw.BM25().load_index(path)], repeat)
    for n in (10, 1000):
        out[f"top{n}_stored"], out[f"top{n}_new"] = common.alternating_best(
            [lambda: old.search(queries, n), lambda: new.search(queries, n)], repeat)
        assert old.search(queries, n)[0].tolist() == new.search(queries, n)[0].tolist()
    os.unlink(stored)
    return out


def measure_bm25s(bm25s, corpus, folder, repeat):
    retriever = bm25s.BM25(k1=K, b=B)
    retriever.index(corpus, show_progress=False)
    path = os.path.join(folder, "bm25s")

    def save():
        shutil.rmtree(path, ignore_errors=True)
        retriever.save(path, show_progress=False)

    out = {"save": common.best_seconds(save, repeat), "bytes": size_of(path)}
    with memory.Step() as held:
        resident = bm25s.BM25.load(path, show_progress=False, verbosity=0)
    out["resident_mib"] = held.retained_mib
    del resident
    with memory.Step() as held:
        resident = bm25s.BM25.load(path, mmap=True, show_progress=False, verbosity=0)
    out["open_rss_mib"] = held.retained_mib
    del resident
    out["load"] = common.best_seconds(lambda: bm25s.BM25.load(path, show_progress=False, verbosity=0), repeat)
    out["load_mmap"] = common.best_seconds(lambda: bm25s.BM25.load(path, mmap=True, show_progress=False, verbosity=0), repeat)
    return out


def compare(name, corpus, folder, repeat, tw, bm25s, counts=False):
    stats = corpora.corpus_stats(corpus)
    weighting = "counts" if counts else "presence"
    print(f"\n{name}: {len(corpus):,} documents, {stats.get('tokens', 0):,} tokens, tarnwick weighting {weighting}",
          flush=True)
    ours = measure_tarnwick(tw, corpus, folder, repeat, counts)
    theirs = measure_bm25s(bm25s, corpus, folder, repeat)
    rows = []
    for key, label in (("bytes", "file size (MiB)"), ("resident_mib", "resident after a load (MiB)"),
                       ("save", "save (s)"), ("load", "load (s)"), ("load_mmap", "load, mmap (s)")):
        a, b = ours[key], theirs[key]
        if key == "bytes":
            a, b = a / 2**20, b / 2**20
        rows.append([label, common.fnum(a), common.fnum(b), common.fratio(common.ratio(a, b))])
    print(common.table(["", "tarnwick", "bm25s", "tarnwick / bm25s"], rows))
    print(f"mapped open: {ours['load_mmap'] * 1000:.1f} ms, resident growth {ours['open_rss_mib']:.1f} MiB "
          f"(bm25s mmap=True: {theirs['open_rss_mib']:.1f} MiB); "
          f"first top-10 batch of 1000 queries on the mapped model {ours['first_batch_mapped']:.3f} s", flush=True)
    if "stored_bytes" in ours:
        print(f"index file version {ours['version']} (count weights left out) against version "
              f"{ours['stored_version']} (count weights stored), both loaded in full:")
        rows = [["file size (MiB)", common.fnum(ours["bytes"] / 2**20), common.fnum(ours["stored_bytes"] / 2**20),
                 common.fratio(common.ratio(ours["bytes"], ours["stored_bytes"]))],
                ["resident after a load (MiB)", common.fnum(ours["resident_mib"]), common.fnum(ours["stored_resident_mib"]),
                 common.fratio(common.ratio(ours["resident_mib"], ours["stored_resident_mib"]))],
                ["load (s)", common.fnum(ours["new_load"]), common.fnum(ours["stored_load"]),
                 common.fratio(common.ratio(ours["new_load"], ours["stored_load"]))]]
        for n in (10, 1000):
            rows.append([f"top-{n} batch of 1000 queries (s)", common.fnum(ours[f"top{n}_new"]),
                         common.fnum(ours[f"top{n}_stored"]),
                         common.fratio(common.ratio(ours[f"top{n}_new"], ours[f"top{n}_stored"]))])
        print(common.table(["", f"version {ours['version']}", f"version {ours['stored_version']}", "ratio"], rows))
    for n in (10, 1000):
        mapped, built = ours[f"top{n}_mapped"], ours[f"top{n}_memory"]
        print(f"top-{n} batch of 1000 queries: mapped {mapped:.3f} s, built in memory {built:.3f} s "
              f"({common.fratio(common.ratio(mapped, built))})", flush=True)
    ph = ours["phases"]
    io = ph["write"] + ph["fsync"] + ph["rename"]
    print(f"save phases: write {ph['write'] * 1000:.1f} ms, fsync {ph['fsync'] * 1000:.1f} ms, rename "
          f"{ph['rename'] * 1000:.2f} ms, serialise and checksum (the rest) {(ours['save'] - io) * 1000:.1f} ms; "
          f"bm25s.save {theirs['save'] * 1000:.1f} ms", flush=True)
    print(f"load phases (no mmap): read {ph['read'] * 1000:.1f} ms, checksums and checks (the rest) "
          f"{(ours['load'] - ph['read']) * 1000:.1f} ms; bm25s.BM25.load {theirs['load'] * 1000:.1f} ms", flush=True)


def pickle_against_index(tw, n, folder, repeat):
    corpus = corpora.gcide_corpus(n)
    model = tw.BM25().fit(corpus, k=K, b=B, counts=False)
    pkl, idx = os.path.join(folder, "model.pkl"), os.path.join(folder, "model.twk")
    save_model = common.best_seconds(lambda: model.save_model(pkl), repeat)
    save_index = common.best_seconds(lambda: model.save_index(idx), repeat)
    target = tw.BM25()
    load_model = common.best_seconds(lambda: target.load_model(pkl), repeat)
    load_index = common.best_seconds(lambda: target.load_index(idx), repeat)
    print(f"\nGCIDE {n:,} entries: model file (pickle) against index file")
    rows = [
        ["file size (MiB)", common.fnum(size_of(pkl) / 2**20), common.fnum(size_of(idx) / 2**20),
         common.fratio(common.ratio(size_of(pkl), size_of(idx)))],
        ["save (s)", common.fnum(save_model), common.fnum(save_index), common.fratio(common.ratio(save_model, save_index))],
        ["load (s)", common.fnum(load_model), common.fnum(load_index), common.fratio(common.ratio(load_model, load_index))],
    ]
    print(common.table(["", "save_model/load_model", "save_index/load_index", "pickle / index"], rows))


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--gcide", default="all", help="GCIDE entries ('all' or a count)")
    p.add_argument("--zipf", type=corpora.parse_count, default=100_000, help="Zipf corpus documents")
    p.add_argument("--pickle-docs", type=corpora.parse_count, default=5_000)
    p.add_argument("--repeat", type=int, default=3)
    p.add_argument("--counts", action="store_true",
                   help="tarnwick weighs term counts, as bm25s always does (default: presence)")
    p.add_argument("--skip-zipf", action="store_true")
    args = p.parse_args(argv)

    tw, why = common.tarnwick_module()
    if tw is None:
        sys.exit(why)
    import bm25s

    folder = tempfile.mkdtemp(prefix="tarnwick-index-")
    try:
        limit = None if args.gcide == "all" else corpora.parse_count(args.gcide)
        compare("GCIDE", corpora.gcide_corpus(limit), folder, args.repeat, tw, bm25s, args.counts)
        if not args.skip_zipf:
            compare("Zipf", corpora.zipf_corpus(args.zipf), folder, args.repeat, tw, bm25s, args.counts)
        pickle_against_index(tw, args.pickle_docs, folder, args.repeat)
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
