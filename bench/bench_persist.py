"""Persistence benchmark: ``save_model`` / ``load_model`` of tarnwick BM25 models
against ``pickle.dump`` / ``pickle.load`` of the same dictionary built in Python.

The models are built on the first N entries of GCIDE (default 1,000 and
5,000).  The model file is one pickled dict with the keys "k", "b", "dl",
"avgdl", "doc_n", "freq", "df", "tf", "idf", "tf" holding one dense list of
doc_n floats per term; the Python side builds that dict itself (same corpus,
same formulas) and pickles it with the default protocol, which is what the
model file uses.  Each step runs in a fresh interpreter; peak memory is beyond
what the process held before the step (the built model for a save, nothing
but the interpreter for a load).

    python bench/bench_persist.py
    python bench/bench_persist.py --docs 1000 --keep /tmp/models
"""

from __future__ import annotations

import argparse
import math
import os
import pickle
import shutil
import sys
import tempfile
from collections import Counter

import common
import corpora
import memory

K, B = 1.5, 0.75


def python_bm25_dict(corpus: list[list[str]], k: float = K, b: float = B) -> dict:
    """The BM25 model file's dictionary, computed in Python.

    Presence-only weights over a dense term x document table:
    w = (k + 1) / (1 + k * (b * L / A + (1 - b))) where the term occurs, 0.0
    elsewhere; idf = ln(N + 1) - ln(df + 0.5).
    """
    import numpy as np

    n = len(corpus)
    dl = [len(d) for d in corpus]
    freq = [dict(Counter(d)) for d in corpus]
    df: dict[str, float] = {}
    postings: dict[str, list[int]] = {}
    for i, f in enumerate(freq):
        for t in f:
            df[t] = df.get(t, 0.0) + 1.0
            postings.setdefault(t, []).append(i)
    avgdl = float(sum(dl)) / float(n)
    idf = {t: math.log(float(n + 1)) - math.log(v + 0.5) for t, v in df.items()}
    lengths = np.asarray(dl, dtype=np.float64)
    norm = (b * lengths) / avgdl + (1.0 - b)
    present = (1.0 * (k + 1.0)) / (1.0 + k * norm)
    absent = (0.0 * (k + 1.0)) / (0.0 + k * norm)
    tf = {}
    for t, docs in postings.items():
        row = absent.copy()
        row[docs] = present[docs]
        tf[t] = row.tolist()
    return {"k": k, "b": b, "dl": dl, "avgdl": avgdl, "doc_n": n, "freq": freq,
            "df": df, "tf": tf, "idf": idf}


# --------------------------------------------------------------------------
# Jobs (child processes)
# --------------------------------------------------------------------------

def persist_job(impl: str, op: str, n_docs: int, path: str) -> dict:
    res = {"impl": impl, "op": op, "docs": n_docs}
    if impl == "tarnwick":
        cls, why = common.tarnwick_class("BM25")
        if cls is None:
            return {**res, "skipped": why}
        m = cls()
        if op == "save":
            m.set_model(corpora.gcide_corpus(n_docs), K, B)
            memory.settle()
            with memory.Step() as s:
                m.save_model(path)
            if not os.path.exists(path):
                return {**res, "skipped": "save_model wrote no file (not implemented yet?)"}
        else:
            memory.settle()
            with memory.Step() as s:
                m.load_model(path)
            res["loaded_doc_n"] = m.doc_n
    elif impl == "pickle":
        if op == "save":
            data = python_bm25_dict(corpora.gcide_corpus(n_docs))
            res["terms"] = len(data["tf"])
            memory.settle()
            with memory.Step() as s:
                with open(path, "wb") as f:
                    pickle.dump(data, f)
        else:
            memory.settle()
            with memory.Step() as s:
                with open(path, "rb") as f:
                    data = pickle.load(f)
            res["loaded_doc_n"] = data["doc_n"]
    else:
        raise ValueError(impl)
    res.update(s.as_dict())
    res["file_mib"] = os.path.getsize(path) / 2**20
    return res


def compare_job(ours: str, theirs: str) -> dict:
    """Does the model file hold the same dictionary as the Python build?"""
    with open(ours, "rb") as f:
        a = pickle.load(f)
    with open(theirs, "rb") as f:
        b = pickle.load(f)
    out = {"keys_ours": list(a), "keys_python": list(b)}
    diff = [key for key in b if key not in a or a[key] != b[key]]
    out["differing_keys"] = diff
    if "tf" in diff and "tf" in a:
        bad = sum(1 for t, v in b["tf"].items() if a["tf"].get(t) != v)
        out["tf_terms_differing"] = bad
    return out


# --------------------------------------------------------------------------
# Driver
# --------------------------------------------------------------------------

def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--docs", default="1000,5000", help="comma list of GCIDE entry counts")
    p.add_argument("--keep", help="write the files here and keep them (default: a temporary directory)")
    p.add_argument("--no-compare", action="store_true",
                   help="skip checking that the model file equals the Python-built dict")
    p.add_argument("--timeout", type=float, default=3600.0)
    args = p.parse_args(argv)
    sizes = [corpora.parse_count(x) for x in args.docs.split(",") if x.strip()]

    workdir = args.keep or tempfile.mkdtemp(prefix="tarnwick-persist-")
    os.makedirs(workdir, exist_ok=True)
    rows, ratio_rows, notes = [], [], []
    try:
        for n in sizes:
            ours = os.path.join(workdir, f"bm25-{n}.tarnwick.pkl")
            theirs = os.path.join(workdir, f"bm25-{n}.python.pkl")
            r = {}
            for impl, path in (("tarnwick", ours), ("pickle", theirs)):
                for op in ("save", "load"):
                    print(f"  .. {n} docs {impl} {op}", file=sys.stderr, flush=True)
                    r[impl, op] = memory.run_job("bench_persist:persist_job", timeout=args.timeout,
                                                 impl=impl, op=op, n_docs=n, path=path)
                    if op == "save" and "s" not in r[impl, op]:
                        r[impl, "load"] = {"skipped": "nothing saved"}
                        break
            for (impl, op), x in r.items():
                name = "save_model" if (impl, op) == ("tarnwick", "save") else \
                       "load_model" if impl == "tarnwick" else f"pickle.{'dump' if op == 'save' else 'load'}"
                if "s" not in x:
                    rows.append([f"{n:,}", name, x.get("skipped") or x.get("error"), "", "", "", ""])
                    continue
                rows.append([f"{n:,}", name, common.fnum(x["s"]), common.fnum(x["peak_mib"]),
                             common.fnum(x["retained_mib"]), common.fnum(x["file_mib"]),
                             f"{x.get('loaded_doc_n', '')}"])
            for op, label in (("save", "save_model / pickle.dump"), ("load", "load_model / pickle.load")):
                a, b = r.get(("tarnwick", op), {}), r.get(("pickle", op), {})
                if "s" in a and "s" in b:
                    ratio_rows.append([f"{n:,}", label, common.fratio(common.ratio(a["s"], b["s"])),
                                       common.fratio(common.ratio(a["peak_mib"], b["peak_mib"])),
                                       common.fratio(common.ratio(a["file_mib"], b["file_mib"]))])
            if not args.no_compare and "s" in r.get(("tarnwick", "save"), {}) \
                    and "s" in r.get(("pickle", "save"), {}):
                c = memory.run_job("bench_persist:compare_job", timeout=args.timeout, ours=ours, theirs=theirs)
                if "error" in c:
                    notes.append(f"{n:,} docs: comparison failed: {c['error']}")
                elif not c["differing_keys"] and c["keys_ours"] == c["keys_python"]:
                    notes.append(f"{n:,} docs: the model file holds exactly the Python-built dictionary")
                else:
                    notes.append(f"{n:,} docs: model file differs from the Python-built dictionary: "
                                 f"keys {c['keys_ours']} vs {c['keys_python']}, differing {c['differing_keys']}"
                                 + (f", {c['tf_terms_differing']} tf rows" if "tf_terms_differing" in c else ""))
            if not args.keep:
                for path in (ours, theirs):
                    if os.path.exists(path):
                        os.remove(path)
    finally:
        if not args.keep:
            shutil.rmtree(workdir, ignore_errors=True)

    print("\n== persistence of BM25 models built on the first GCIDE entries")
    print(common.table(["docs", "step", "seconds", "peak MiB", "kept MiB", "file MiB", "doc_n read"],
                       rows, align="rlrrrrr"))
    if ratio_rows:
        print("\nratios tarnwick / Python pickle (below 1: tarnwick faster or smaller)")
        print(common.table(["docs", "steps", "time", "peak memory", "file size"], ratio_rows,
                           align="rlrrr"))
    for line in notes:
        print("  " + line)


if __name__ == "__main__":
    main()
