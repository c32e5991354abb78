#!/usr/bin/env python3
"""Retrieval quality on the Cranfield collection: tarnwick's models, two peers, a textbook BM25.

Every system ranks the same tokens: the 1,400 abstracts (title + text as one field; title and
text as two fields for BM25F) and the 225 queries, lower-cased, cut into alphanumeric runs, minus
a short stop list. Each system gives one score per document and query; the script ranks all
documents itself (higher score first, equal scores in document order), so ties are settled the
same way everywhere, and reports over all queries:

* MAP: mean average precision over the full ranking. A document is relevant when its judgment
  is above 0; average precision is the sum of the precision at the rank of each relevant
  document divided by the number of relevant documents.
* nDCG@10: gain = the judgment's value (linear; unjudged documents gain 0), discount
  log2(rank + 1), normalised by the best possible ordering of the query's judgments.
* MAP@10: average precision of the top 10, divided by min(10, number of relevant documents).

Rows: every tarnwick model with its default parameters, weighing presence, and weighing counts
where the build has it (``Model().fit(corpus, counts=True)``); rank_bm25's BM25Okapi and bm25s's
BM25 (its default method) with k1 = 1.5, b = 0.75; and BM25 computed here from term counts.
Peers that are not installed get a row saying so.

    python bench/quality_cranfield.py --data /path/to/cranfield [--json figures.json]

``--export DIR`` writes the collection in the command line's formats instead (docs.jsonl with the
docno as id and title and text as the text, queries.tsv numbered as the judgments number them,
qrels.txt, and stopwords.txt, the stop list above), so that

    python -m tarnwick index DIR/docs.jsonl --out DIR/index --stopwords DIR/stopwords.txt --stemmer none
    python -m tarnwick eval DIR/index DIR/queries.tsv DIR/qrels.txt --measures "AP nDCG@10"

ranks the same tokens with BM25 over counts, as the table's "tarnwick BM25 | counts" row does.

The collection directory is --data, else $TARNWICK_CRANFIELD, else ../shared/data/cranfield
from the repository root. Its README describes the three files read here.
"""

from __future__ import annotations

import argparse
import json
import math
import os
import re
import sys
from collections import Counter
from pathlib import Path

REPO_ROOT = Path(__file__).resolve().parent.parent
DEFAULT_DATA = REPO_ROOT / ".." / "shared" / "data" / "cranfield"
DOCS_FILE = "cran.all.1400.xml"
QUERIES_FILE = "cran.qry.xml"
JUDGMENTS_FILE = "cranqrel.trec.txt"

TARNWICK_MODELS = ["TFIDF", "BM25", "BM11", "BM15", "BM25L", "BM25Plus", "BM25T", "BM25F"]
PARAMETER_NAMES = ["k", "b", "delta", "eps", "max_iter", "w"]
PEER_K1 = 1.5
PEER_B = 0.75
NDCG_DEPTH = 10
MAP_DEPTH = 10

# The stop list of examples/demo.py, so both report on the same terms. "dash" is how Cranfield
# spells a dash ("exact or approximate -dash are ..."), not a word.
STOP_WORDS = frozenset(
    "a an and are as at be been by can dash do does for from has have how in into is it its "
    "of on or so such that the there this to was were what which with".split()
)
TOKEN = re.compile(r"[a-z0-9]+")


def tokenize(text: str) -> list[str]:
    return [t for t in TOKEN.findall(text.lower()) if t not in STOP_WORDS]


# --------------------------------------------------------------------------------------------
# The collection

# The files are XML-like but not well-formed, so blocks and fields are cut out by pattern.
DOC_BLOCK = re.compile(r"<doc>(.*?)</doc>", re.S)
QUERY_BLOCK = re.compile(r"<top>(.*?)</top>", re.S)


def tag_text(block: str, tag: str) -> str:
    match = re.search(rf"<{tag}>(.*?)</{tag}>", block, re.S)
    return match.group(1).strip() if match else ""


def read_documents(path: Path) -> list[dict]:
    text = path.read_text(encoding="utf-8", errors="replace")
    return [
        {"docno": tag_text(b, "docno"), "title": tag_text(b, "title"), "text": tag_text(b, "text")}
        for b in DOC_BLOCK.findall(text)
    ]


def read_queries(path: Path) -> list[str]:
    """Query texts in file order: the judgments call the i-th query i, whatever its <num>."""
    text = path.read_text(encoding="utf-8", errors="replace")
    return [tag_text(b, "title") for b in QUERY_BLOCK.findall(text)]


def read_judgments(path: Path) -> dict[int, dict[str, int]]:
    """query number -> {docno: grade}, from lines ``query 0 docno grade``."""
    judgments: dict[int, dict[str, int]] = {}
    for line_no, line in enumerate(path.read_text(encoding="utf-8").splitlines(), start=1):
        fields = line.split()
        if not fields:
            continue
        if len(fields) != 4:
            raise ValueError(f"{path}:{line_no}: expected 4 fields, got {line!r}")
        judgments.setdefault(int(fields[0]), {})[fields[2]] = int(fields[3])
    return judgments


def load_collection(data_dir: Path) -> dict:
    docs = read_documents(data_dir / DOCS_FILE)
    queries = read_queries(data_dir / QUERIES_FILE)
    judgments = read_judgments(data_dir / JUDGMENTS_FILE)
    index_of = {d["docno"]: i for i, d in enumerate(docs)}
    if len(index_of) != len(docs):
        raise ValueError(f"{DOCS_FILE}: duplicate docno")
    # Judgments keyed by document index, one dict per query in file order.
    qrels: list[dict[int, int]] = []
    for qid in range(1, len(queries) + 1):
        graded = judgments.get(qid, {})
        unknown = sorted(set(graded) - set(index_of))
        if unknown:
            raise ValueError(f"{JUDGMENTS_FILE}: query {qid} judges unknown docnos {unknown[:5]}")
        qrels.append({index_of[docno]: grade for docno, grade in graded.items()})
    extra = sorted(set(judgments) - set(range(1, len(queries) + 1)))
    if extra:
        raise ValueError(f"{JUDGMENTS_FILE}: judgments for queries {extra[:5]} not in {QUERIES_FILE}")
    titles = [tokenize(d["title"]) for d in docs]
    texts = [tokenize(d["text"]) for d in docs]
    return {
        "docs": docs,
        "titles": titles,
        "texts": texts,
        "combined": [t + x for t, x in zip(titles, texts)],
        "queries": [tokenize(q) for q in queries],
        "query_texts": queries,
        "qrels": qrels,
    }


# --------------------------------------------------------------------------------------------
# Metrics. A ranking is a list of document indices, best first; judgments map a document index
# to its grade, and a document is relevant when its grade is above 0.


def average_precision(ranking: list[int], judgments: dict[int, int], depth: int | None = None) -> float:
    """Precision at the rank of every relevant document found, summed, divided by the number
    of relevant documents (with a depth: by min(depth, that number))."""
    relevant = {d for d, grade in judgments.items() if grade > 0}
    if not relevant:
        return 0.0
    ranked = ranking if depth is None else ranking[:depth]
    found = 0
    total = 0.0
    for rank, doc in enumerate(ranked, start=1):
        if doc in relevant:
            found += 1
            total += found / rank
    return total / (len(relevant) if depth is None else min(depth, len(relevant)))


def dcg(gains: list[float]) -> float:
    return sum(g / math.log2(rank + 1) for rank, g in enumerate(gains, start=1))


def ndcg(ranking: list[int], judgments: dict[int, int], depth: int) -> float:
    """DCG of the top `depth` with gain = grade (0 when unjudged or negative), over the DCG of
    the judgments sorted best first."""
    gains = [max(judgments.get(doc, 0), 0) for doc in ranking[:depth]]
    ideal = sorted((max(g, 0) for g in judgments.values()), reverse=True)[:depth]
    best = dcg(ideal)
    return dcg(gains) / best if best > 0 else 0.0


def rank_documents(scores: list[float]) -> list[int]:
    """Document indices by descending score; equal scores keep document order, NaN goes last."""
    if any(s != s for s in scores):
        scores = [-math.inf if s != s else s for s in scores]
    # A stable sort with reverse=True still keeps equal keys in their original order.
    return sorted(range(len(scores)), key=scores.__getitem__, reverse=True)


def evaluate(score_lists: list[list[float]], qrels: list[dict[int, int]]) -> dict[str, float]:
    if len(score_lists) != len(qrels):
        raise ValueError(f"{len(score_lists)} score lists for {len(qrels)} queries")
    totals = {"MAP": 0.0, f"nDCG@{NDCG_DEPTH}": 0.0, f"MAP@{MAP_DEPTH}": 0.0}
    for scores, judgments in zip(score_lists, qrels):
        ranking = rank_documents(list(scores))
        totals["MAP"] += average_precision(ranking, judgments)
        totals[f"nDCG@{NDCG_DEPTH}"] += ndcg(ranking, judgments, NDCG_DEPTH)
        totals[f"MAP@{MAP_DEPTH}"] += average_precision(ranking, judgments, MAP_DEPTH)
    return {name: total / len(qrels) for name, total in totals.items()}


# --------------------------------------------------------------------------------------------
# Systems. Each returns (one score list per query, parameters) or raises Unavailable.


class Unavailable(Exception):
    """A row that this build or this machine cannot produce; the message goes in the table."""


def model_parameters(model) -> dict:
    params = {}
    for name in PARAMETER_NAMES:
        if hasattr(model, name):
            value = getattr(model, name)
            params[name] = list(value) if isinstance(value, (list, tuple)) else value
    return params


def tarnwick_scores(name: str, counts: bool, col: dict):
    try:
        import tarnwick
    except ImportError as exc:
        raise Unavailable(f"tarnwick is not importable ({exc})") from None
    cls = getattr(tarnwick, name, None)
    if cls is None:
        raise Unavailable(f"tarnwick has no {name} in this build")
    corpus = [col["titles"], col["texts"]] if name == "BM25F" else col["combined"]
    if counts:
        if not hasattr(cls, "fit"):
            raise Unavailable("counts: not available in this build")
        model = cls().fit(corpus, counts=True)
        if getattr(model, "counts", True) is not True:
            raise RuntimeError(f"{name}.fit(..., counts=True) built a model with counts off")
    else:
        model = cls()
        model.set_model(corpus)
    return model.get_scores(col["queries"]), model_parameters(model)


def rank_bm25_scores(col: dict):
    try:
        import rank_bm25
    except ImportError as exc:
        raise Unavailable(f"rank_bm25 is not importable ({exc})") from None
    model = rank_bm25.BM25Okapi(col["combined"], k1=PEER_K1, b=PEER_B)
    scores = [model.get_scores(q).tolist() for q in col["queries"]]
    return scores, {"k1": model.k1, "b": model.b, "epsilon": model.epsilon}


def bm25s_scores(col: dict):
    try:
        import bm25s
    except ImportError as exc:
        raise Unavailable(f"bm25s is not importable ({exc})") from None
    # Token ids over our own tokens, so bm25s's tokenizer never sees the text.
    vocab: dict[str, int] = {}
    ids = [[vocab.setdefault(t, len(vocab)) for t in doc] for doc in col["combined"]]
    model = bm25s.BM25(k1=PEER_K1, b=PEER_B)
    model.index(bm25s.tokenization.Tokenized(ids=ids, vocab=vocab), show_progress=False)
    scores = [model.get_scores_from_ids(model.get_tokens_ids(q)).tolist() for q in col["queries"]]
    return scores, {"k1": model.k1, "b": model.b, "method": model.method, "dtype": str(model.dtype)}


def raw_texts(col: dict) -> list[str]:
    return [d["title"] + "\n" + d["text"] for d in col["docs"]]


def tarnwick_analyzer_scores(col: dict):
    """BM25 with counts from the raw text, through tarnwick's English analyzer."""
    try:
        import tarnwick
    except ImportError as exc:
        raise Unavailable(f"tarnwick is not importable ({exc})") from None
    if not hasattr(tarnwick, "Analyzer"):
        raise Unavailable("tarnwick has no Analyzer in this build")
    analyzer = tarnwick.Analyzer(stopwords="english", stemmer="english")
    model = tarnwick.BM25().fit(raw_texts(col), analyzer=analyzer, counts=True)
    return model.score(col["query_texts"]).tolist(), {**model_parameters(model), "analyzer": repr(analyzer)}


def bm25s_tokenizer_scores(col: dict):
    """bm25s from the raw text, through its own English tokenizer (stop words and PyStemmer)."""
    try:
        import bm25s
        import Stemmer
    except ImportError as exc:
        raise Unavailable(f"bm25s or PyStemmer is not importable ({exc})") from None
    stemmer = Stemmer.Stemmer("english")
    docs = bm25s.tokenize(raw_texts(col), stopwords="en", stemmer=stemmer, show_progress=False)
    model = bm25s.BM25(k1=PEER_K1, b=PEER_B)
    model.index(docs, show_progress=False)
    queries = bm25s.tokenize(col["query_texts"], stopwords="en", stemmer=stemmer, return_ids=False, show_progress=False)
    scores = [model.get_scores(q).tolist() for q in queries]
    return scores, {"k1": model.k1, "b": model.b, "tokenizer": "bm25s en + english stemmer"}


def textbook_bm25_scores(col: dict, k1: float = PEER_K1, b: float = PEER_B):
    """BM25 from term counts: idf = ln((N - df + 0.5) / (df + 0.5) + 1),
    w = c (k1 + 1) / (c + k1 (1 - b + b L / avgL)), score = sum over query tokens of idf * w."""
    docs = col["combined"]
    n_docs = len(docs)
    avg_len = sum(map(len, docs)) / n_docs
    postings: dict[str, list[tuple[int, int]]] = {}
    for d, doc in enumerate(docs):
        for term, count in Counter(doc).items():
            postings.setdefault(term, []).append((d, count))
    weighted: dict[str, list[tuple[int, float]]] = {}
    for term, plist in postings.items():
        df = len(plist)
        idf = math.log((n_docs - df + 0.5) / (df + 0.5) + 1)
        weighted[term] = [
            (d, idf * (c * (k1 + 1) / (c + k1 * (1 - b + b * len(docs[d]) / avg_len))))
            for d, c in plist
        ]
    score_lists = []
    for query in col["queries"]:
        scores = [0.0] * n_docs
        for term in query:
            for d, w in weighted.get(term, ()):
                scores[d] += w
        score_lists.append(scores)
    return score_lists, {"k1": k1, "b": b}


def systems():
    """(model label, mode, scorer) in table order: tarnwick's classes, then the others."""
    rows = []
    for name in TARNWICK_MODELS:
        for mode in ("presence", "counts"):
            rows.append((f"tarnwick {name}", mode,
                         lambda col, n=name, m=mode: tarnwick_scores(n, m == "counts", col)))
    rows.append(("rank_bm25 BM25Okapi", "counts", rank_bm25_scores))
    rows.append(("bm25s BM25", "counts", bm25s_scores))
    rows.append(("textbook BM25", "counts", textbook_bm25_scores))
    rows.append(("tarnwick BM25 + Analyzer(english)", "counts", tarnwick_analyzer_scores))
    rows.append(("bm25s BM25 + its tokenizer (en)", "counts", bm25s_tokenizer_scores))
    return rows


# --------------------------------------------------------------------------------------------
# Output


def describe(params: dict) -> str:
    def show(v):
        if isinstance(v, float):
            return f"{v:g}"
        if isinstance(v, list):
            return "[" + ", ".join(show(x) for x in v) + "]"
        return str(v)

    return ", ".join(f"{k}={show(v)}" for k, v in params.items())


def markdown_table(rows: list[dict]) -> str:
    metrics = ["MAP", f"nDCG@{NDCG_DEPTH}", f"MAP@{MAP_DEPTH}"]
    lines = ["| model | mode | " + " | ".join(metrics) + " | notes |",
             "|---|---|" + "---:|" * len(metrics) + "---|"]
    for row in rows:
        values = [f"{row[m]:.4f}" if row.get(m) is not None else "-" for m in metrics]
        notes = row["note"] or describe(row["params"]) or "no parameters"
        lines.append(f"| {row['model']} | {row['mode']} | " + " | ".join(values) + f" | {notes} |")
    return "\n".join(lines)


def run(col: dict) -> list[dict]:
    rows = []
    for label, mode, scorer in systems():
        row = {"model": label, "mode": mode, "params": {}, "note": ""}
        try:
            scores, row["params"] = scorer(col)
        except Unavailable as exc:
            row["note"] = str(exc)
        else:
            row.update(evaluate(scores, col["qrels"]))
        rows.append(row)
    return rows


def export_for_cli(data_dir: Path, out: Path) -> None:
    """The collection as the command line reads it; see the module's docstring."""
    docs = read_documents(data_dir / DOCS_FILE)
    queries = read_queries(data_dir / QUERIES_FILE)
    out.mkdir(parents=True, exist_ok=True)
    with open(out / "docs.jsonl", "w", encoding="utf-8") as f:
        for d in docs:
            f.write(json.dumps({"id": d["docno"], "text": d["title"] + "\n" + d["text"]}) + "\n")
    with open(out / "queries.tsv", "w", encoding="utf-8") as f:
        for number, text in enumerate(queries, start=1):
            f.write(f"{number}\t{' '.join(text.split())}\n")
    (out / "qrels.txt").write_text((data_dir / JUDGMENTS_FILE).read_text(encoding="utf-8"), encoding="utf-8")
    (out / "stopwords.txt").write_text("\n".join(sorted(STOP_WORDS)) + "\n", encoding="utf-8")


def data_dir_from(args) -> Path:
    chosen = args.data or os.environ.get("TARNWICK_CRANFIELD") or DEFAULT_DATA
    return Path(chosen).resolve()


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--data", help="Cranfield directory (default: $TARNWICK_CRANFIELD, "
                                       "else ../shared/data/cranfield from the repository root)")
    parser.add_argument("--json", metavar="FILE", help="also write the figures to FILE")
    parser.add_argument("--export", metavar="DIR", help="write the files python -m tarnwick reads to DIR "
                                                        "and stop")
    args = parser.parse_args(argv)

    data_dir = data_dir_from(args)
    missing = [f for f in (DOCS_FILE, QUERIES_FILE, JUDGMENTS_FILE) if not (data_dir / f).is_file()]
    if missing:
        print(f"Cranfield files {missing} not found in {data_dir}; "
              "pass --data DIR or set TARNWICK_CRANFIELD", file=sys.stderr)
        return 2

    if args.export:
        export_for_cli(data_dir, Path(args.export))
        print(f"wrote docs.jsonl, queries.tsv, qrels.txt and stopwords.txt to {args.export}")
        return 0
    col = load_collection(data_dir)
    rows = run(col)
    n_judged = sum(len(q) for q in col["qrels"])
    n_relevant = sum(1 for q in col["qrels"] for g in q.values() if g > 0)
    print(f"Cranfield: {len(col['docs'])} documents, {len(col['queries'])} queries, "
          f"{n_relevant} relevant of {n_judged} judgments\n")
    print(markdown_table(rows))
    print(f"\nMAP over the full ranking of every document; nDCG@{NDCG_DEPTH} with gain = grade; "
          f"MAP@{MAP_DEPTH} divided by min({MAP_DEPTH}, relevant). Equal scores rank in "
          "document order.")

    if args.json:
        figures = {
            "collection": {
                "path": str(data_dir),
                "documents": len(col["docs"]),
                "queries": len(col["queries"]),
                "judgments": n_judged,
                "relevant": n_relevant,
            },
            "tokenizer": {"pattern": TOKEN.pattern, "lowercase": True,
                          "stop_words": sorted(STOP_WORDS)},
            "metrics": {
                "MAP": "mean average precision over the full ranking, relevant = grade > 0",
                f"nDCG@{NDCG_DEPTH}": "gain = grade, discount log2(rank + 1)",
                f"MAP@{MAP_DEPTH}": f"average precision of the top {MAP_DEPTH} "
                                    f"over min({MAP_DEPTH}, relevant)",
                "ties": "equal scores rank in document order",
            },
            "rows": rows,
        }
        Path(args.json).write_text(json.dumps(figures, indent=2) + "\n", encoding="utf-8")
    return 0


if __name__ == "__main__":
    sys.exit(main())
