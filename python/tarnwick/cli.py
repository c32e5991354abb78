"""The command line: build a collection from a file, search it, evaluate it against judgments.

    python -m tarnwick index docs.jsonl --out my-index
    python -m tarnwick search my-index "how do shards merge"
    python -m tarnwick eval my-index queries.tsv qrels.txt

``python -m tarnwick COMMAND --help`` explains each command.
"""

from __future__ import annotations

import argparse
import json
import math
import os
import sys
from collections.abc import Iterable, Iterator, Sequence
from pathlib import Path
from typing import Any, Optional, TextIO

from tarnwick.collection import Collection, Hit

__all__ = ["main"]

DESCRIPTION = """\
tarnwick: fast lexical search (BM25 and relatives) over your own documents.

Three steps:
  1. index   read documents from a file into a collection (a directory)
  2. search  ask the collection a question, see the best documents
  3. eval    measure ranking quality against relevance judgments (TREC qrels)

Example:
  python -m tarnwick index docs.jsonl --out my-index
  python -m tarnwick search my-index "heat transfer in slabs"
  python -m tarnwick eval my-index queries.tsv qrels.txt

Run "python -m tarnwick COMMAND --help" for the options of a command.
"""

INDEX_HELP = """\
Build a collection in the directory OUT from the documents in DOCS.

DOCS is either
  * JSON lines (one JSON object per line), each with a "text" field and optionally
    "id" (a string or an integer) and "metadata" (an object of strings, numbers,
    booleans or lists of those), e.g.
      {"id": "d1", "text": "Heat flow in slabs", "metadata": {"year": 1962}}
  * or plain text: one document per line, its id the line number (1, 2, ...).
The format is guessed from the first line unless --format says.

Texts are split into words, lower-cased, stripped of English stop words and
stemmed (see --stopwords and --stemmer); documents are ranked by BM25 over term
counts unless --model says otherwise. The analyzer and model are stored with the
collection, so searches analyse queries the same way.
"""

SEARCH_HELP = """\
Print the best documents of the collection in DIR for QUERY, best first:
rank, score, id and the start of the text (or JSON lines with --json).
"""

EVAL_HELP = """\
Rank the collection in DIR for every query in QUERIES and score the rankings
against the relevance judgments in QRELS, with ir-measures.

QUERIES: one query per line, "QUERY_ID<TAB>text", or JSON lines with "id" and
"text" fields. QRELS: TREC qrels, "QUERY_ID 0 DOC_ID GRADE" per line (a grade above
0 is relevant). DOC_ID is the document's id in the collection.

Rankings go to the full depth of the collection by default (every document, those
matching no query term last in the order they were added), ties in the order the
documents were added, as tarnwick ranks them. Measures are ir-measures names
(default: AP nDCG@10 P@10 R@100); AP@10 there divides by every relevant document.
"""

SNIPPET = 70
DEFAULT_MEASURES = "AP nDCG@10 P@10 R@100"


def main(argv: Optional[Sequence[str]] = None) -> int:
    parser = build_parser()
    args = parser.parse_args(argv)
    if args.command is None:
        parser.print_help()
        return 2
    try:
        code: int = args.handler(args)
    except (ValueError, TypeError, FileNotFoundError, ImportError) as exc:
        print(f"tarnwick {args.command}: error: {exc}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        print(f"tarnwick {args.command}: interrupted", file=sys.stderr)
        return 130
    return code


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(prog="python -m tarnwick", description=DESCRIPTION,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    commands = parser.add_subparsers(dest="command", metavar="COMMAND")

    index = commands.add_parser("index", help="build a collection from a file of documents",
                                description=INDEX_HELP, formatter_class=argparse.RawDescriptionHelpFormatter)
    index.add_argument("docs", metavar="DOCS", help="the documents: a JSON lines file or one text per line")
    index.add_argument("--out", required=True, metavar="DIR", help="directory of the new collection")
    index.add_argument("--format", choices=["auto", "jsonl", "lines"], default="auto",
                       help="how DOCS is written (default: guessed from its first line)")
    index.add_argument("--text-field", action="append", metavar="NAME",
                       help='JSON field holding the text (default "text"); given several times, the '
                            "fields are joined by a line break (e.g. --text-field title --text-field body)")
    index.add_argument("--id-field", default="id", metavar="NAME", help='JSON field holding the id (default "id")')
    index.add_argument("--metadata-field", default="metadata", metavar="NAME",
                       help='JSON field holding the metadata object (default "metadata")')
    index.add_argument("--append", action="store_true", help="add to the collection already in --out")
    add_model_options(index)
    add_analyzer_options(index)
    index.add_argument("--batch-size", type=positive_int, default=10_000, metavar="N",
                       help="documents added per step (default 10000)")
    add_progress_option(index)
    index.set_defaults(handler=run_index)

    search = commands.add_parser("search", help="print the best documents for a query",
                                 description=SEARCH_HELP, formatter_class=argparse.RawDescriptionHelpFormatter)
    search.add_argument("dir", metavar="DIR", help="a collection made by index")
    search.add_argument("query", metavar="QUERY", help="the query text, in quotes")
    search.add_argument("-n", type=non_negative_int, default=10, help="how many documents (default 10)")
    search.add_argument("--where", type=json_object, metavar="JSON",
                        help='a metadata filter, e.g. \'{"year": {"$gte": 1960}}\'')
    search.add_argument("--json", action="store_true", help="one JSON object per document (id, score, text, metadata)")
    search.set_defaults(handler=run_search)

    evaluate = commands.add_parser("eval", help="measure ranking quality against relevance judgments",
                                   description=EVAL_HELP, formatter_class=argparse.RawDescriptionHelpFormatter)
    evaluate.add_argument("dir", metavar="DIR", help="a collection made by index")
    evaluate.add_argument("queries", metavar="QUERIES", help="the queries (QUERY_ID<TAB>text, or JSON lines)")
    evaluate.add_argument("qrels", metavar="QRELS", help="TREC relevance judgments")
    evaluate.add_argument("--measures", default=DEFAULT_MEASURES, metavar="LIST",
                          help=f'ir-measures names, space separated (default "{DEFAULT_MEASURES}")')
    evaluate.add_argument("--depth", type=non_negative_int, default=0, metavar="N",
                          help="rank only the best N documents per query (default 0: every document)")
    evaluate.add_argument("--run", metavar="FILE", help="also write the rankings to FILE as a TREC run")
    evaluate.add_argument("--per-query", action="store_true", help="also print every query's figures")
    evaluate.add_argument("--json", action="store_true", help="print the figures as one JSON object")
    evaluate.add_argument("--threads", type=non_negative_int, default=1, metavar="N",
                          help="worker threads for the queries (0: one per core; default 1)")
    add_progress_option(evaluate)
    evaluate.set_defaults(handler=run_eval)
    return parser


def add_model_options(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("--model", default="BM25", metavar="NAME",
                        help="ranking model: BM25 (default), BM11, BM15, BM25L, BM25Plus, BM25T or TFIDF")
    parser.add_argument("--param", action="append", default=[], type=model_param, metavar="NAME=VALUE",
                        help="a model parameter, e.g. --param k=1.2 --param b=0.75 (defaults: the model's)")


def add_analyzer_options(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("--stopwords", default=None, metavar="WHICH",
                        help='stop words: a language ("english", "french", ...), "none", or a file with '
                             'one word per line (default "english")')
    parser.add_argument("--stemmer", default=None, metavar="LANGUAGE",
                        help='Snowball stemmer language, or "none" (default "english")')


def add_progress_option(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("--progress", action=argparse.BooleanOptionalAction, default=None,
                        help="draw a progress bar on stderr (default: when stderr is a terminal)")


# ---- argument types ----------------------------------------------------------------------


def positive_int(text: str) -> int:
    value = int(text)
    if value < 1:
        raise argparse.ArgumentTypeError(f"expected an integer >= 1, got {text}")
    return value


def non_negative_int(text: str) -> int:
    value = int(text)
    if value < 0:
        raise argparse.ArgumentTypeError(f"expected an integer >= 0, got {text}")
    return value


def json_object(text: str) -> dict[str, Any]:
    try:
        value = json.loads(text)
    except json.JSONDecodeError as exc:
        raise argparse.ArgumentTypeError(f"not JSON: {exc}") from None
    if not isinstance(value, dict):
        raise argparse.ArgumentTypeError("expected a JSON object")
    return value


def model_param(text: str) -> tuple[str, Any]:
    name, sep, raw = text.partition("=")
    if not sep or not name:
        raise argparse.ArgumentTypeError(f"expected NAME=VALUE, got {text!r}")
    try:
        value = json.loads(raw)
    except json.JSONDecodeError:
        raise argparse.ArgumentTypeError(f"{name}: {raw!r} is not a number") from None
    return name.strip(), value


# ---- index ---------------------------------------------------------------------------------


def run_index(args: argparse.Namespace) -> int:
    out = Path(args.out)
    if out.exists() and any(out.iterdir()) and not args.append:
        raise ValueError(f"{out} is not empty; choose a new directory, or pass --append to add to it")
    documents = read_documents(Path(args.docs), args.format, args.text_field or ["text"], args.id_field,
                               args.metadata_field)
    analyzer = make_analyzer(args.stopwords, args.stemmer)
    params = dict(args.param)
    with Collection(out, model=args.model, analyzer=analyzer, **params) as collection:
        before = len(collection)
        with Progress("indexing", "docs", show_progress(args.progress)) as progress:
            for texts, ids, metadata in batches(documents, args.batch_size):
                collection.add(texts, ids=ids, metadata=metadata)
                progress.update(len(texts))
        added = len(collection) - before
        total = len(collection)
    print(f"indexed {added} documents into {out} ({total} in all)")
    return 0


Document = tuple[str, Any, Optional[dict[str, Any]]]


def read_documents(path: Path, fmt: str, text_fields: list[str], id_field: str,
                   metadata_field: str) -> Iterator[Document]:
    """(text, id, metadata) per document of the file, read lazily."""
    if not path.is_file():
        raise FileNotFoundError(f"no file {path}")
    if fmt == "auto":
        fmt = guess_format(path)
    with path.open(encoding="utf-8") as lines:
        for number, line in enumerate(lines, start=1):
            if fmt == "lines":
                yield line.rstrip("\r\n"), number, None
            elif line.strip():
                yield json_document(line, f"{path}:{number}", text_fields, id_field, metadata_field)


def guess_format(path: Path) -> str:
    with path.open(encoding="utf-8") as lines:
        for line in lines:
            if line.strip():
                try:
                    return "jsonl" if isinstance(json.loads(line), dict) else "lines"
                except json.JSONDecodeError:
                    return "lines"
    return "lines"


def json_document(line: str, where: str, text_fields: list[str], id_field: str, metadata_field: str) -> Document:
    try:
        record = json.loads(line)
    except json.JSONDecodeError as exc:
        raise ValueError(f"{where}: not JSON ({exc.msg}); use --format lines for plain text") from None
    if not isinstance(record, dict):
        raise ValueError(f"{where}: expected a JSON object")
    parts = []
    for field in text_fields:
        value = record.get(field)
        if not isinstance(value, str):
            raise ValueError(f"{where}: field {field!r} is missing or not a string")
        parts.append(value)
    metadata = record.get(metadata_field)
    if metadata is not None and not isinstance(metadata, dict):
        raise ValueError(f"{where}: field {metadata_field!r} is not an object")
    return "\n".join(parts), record.get(id_field), metadata


def batches(documents: Iterable[Document], size: int) -> Iterator[tuple[list[str], Optional[list[Any]], list[Any]]]:
    texts: list[str] = []
    ids: list[Any] = []
    metadata: list[Any] = []

    def flush() -> tuple[list[str], Optional[list[Any]], list[Any]]:
        given = [i for i in ids if i is not None]
        if given and len(given) != len(ids):
            raise ValueError("some documents have an id and some do not; give every document one, or none")
        return texts, (ids if given else None), metadata

    for text, doc_id, meta in documents:
        texts.append(text)
        ids.append(doc_id)
        metadata.append(meta)
        if len(texts) == size:
            yield flush()
            texts, ids, metadata = [], [], []
    if texts:
        yield flush()


def make_analyzer(stopwords: Optional[str], stemmer: Optional[str]) -> Any:
    """The analyzer the options ask for; None (the collection's default) when none is given."""
    if stopwords is None and stemmer is None:
        return None
    try:
        from tarnwick import Analyzer  # type: ignore[attr-defined,unused-ignore]
    except ImportError:
        raise ImportError("this build of tarnwick has no Analyzer; --stopwords and --stemmer need it") from None
    words: Any = "english" if stopwords is None else stopwords
    if words == "none":
        words = None
    elif os.path.isfile(words):
        with open(words, encoding="utf-8") as file:
            words = [w.strip() for w in file if w.strip() and not w.startswith("#")]
    stem: Optional[str] = "english" if stemmer is None else (None if stemmer == "none" else stemmer)
    return Analyzer(stopwords=words, stemmer=stem)


# ---- search --------------------------------------------------------------------------------


def run_search(args: argparse.Namespace) -> int:
    with open_collection(args.dir) as collection:
        hits = collection.search(args.query, args.n, where=args.where)
    if args.json:
        for hit in hits:
            print(json.dumps({"id": hit.id, "score": hit.score, "text": hit.text, "metadata": hit.metadata},
                             ensure_ascii=False))
        return 0
    if not hits:
        print("no document matches the query")
    for rank, hit in enumerate(hits, start=1):
        print(f"{rank:>4}  {hit.score:9.4f}  {hit.id}  {snippet(hit.text)}")
    return 0


def snippet(text: str) -> str:
    flat = " ".join(text.split())
    return flat if len(flat) <= SNIPPET else flat[:SNIPPET - 3] + "..."


def open_collection(directory: str) -> Collection:
    path = Path(directory)
    if not path.is_dir() or not any(path.iterdir()):
        raise FileNotFoundError(f"no collection in {directory} (make one with: python -m tarnwick index DOCS --out {directory})")
    return Collection(path)


# ---- eval ----------------------------------------------------------------------------------


def run_eval(args: argparse.Namespace) -> int:
    ir_measures = import_ir_measures()
    measures = [ir_measures.parse_measure(name) for name in args.measures.split()]
    if not measures:
        raise ValueError("--measures names no measure")
    queries = read_queries(Path(args.queries))
    qrels = list(ir_measures.read_trec_qrels(args.qrels))
    with open_collection(args.dir) as collection:
        run = rank_queries(collection, queries, args.depth, args.threads, show_progress(args.progress))
    if args.run:
        write_trec_run(Path(args.run), run)
    # ir-measures breaks equal scores by document id; a score falling with the rank keeps ours.
    ranked = [ir_measures.ScoredDoc(qid, doc_id, float(len(docs) - rank))
              for qid, docs in run.items() for rank, (doc_id, _) in enumerate(docs)]
    judged = {q.query_id for q in qrels}
    figures = {str(m): v for m, v in ir_measures.calc_aggregate(measures, qrels, ranked).items()}
    per_query = [(m.query_id, str(m.measure), m.value) for m in ir_measures.iter_calc(measures, qrels, ranked)]
    report(args, measures, figures, per_query, len(queries), len(judged & set(run)))
    return 0


def import_ir_measures() -> Any:
    try:
        import ir_measures  # type: ignore[import-not-found,import-untyped,unused-ignore]
    except ImportError:
        raise ImportError("eval needs ir-measures: pip install 'tarnwick[eval]'") from None
    return ir_measures


def read_queries(path: Path) -> list[tuple[str, str]]:
    """(query id, text) pairs from ``id<TAB>text`` lines or JSON lines with id and text."""
    if not path.is_file():
        raise FileNotFoundError(f"no file {path}")
    queries = []
    with path.open(encoding="utf-8") as lines:
        for number, line in enumerate(lines, start=1):
            if not line.strip():
                continue
            if line.lstrip().startswith("{"):
                record = json.loads(line)
                if "id" not in record or not isinstance(record.get("text"), str):
                    raise ValueError(f"{path}:{number}: a JSON query needs an id and a text")
                queries.append((str(record["id"]), record["text"]))
                continue
            qid, sep, text = line.rstrip("\r\n").partition("\t")
            if not sep:
                raise ValueError(f"{path}:{number}: expected QUERY_ID<TAB>text")
            queries.append((qid.strip(), text))
    return queries


def rank_queries(collection: Collection, queries: list[tuple[str, str]], depth: int, threads: int,
                 progress: bool) -> dict[str, list[tuple[str, float]]]:
    """Every query's ranking as (document id, score), best first."""
    order = [str(doc_id) for doc_id in collection]
    n = len(order) if depth == 0 else min(depth, len(order))
    run: dict[str, list[tuple[str, float]]] = {}
    chunk = 256
    with Progress("ranking", "queries", progress) as bar:
        for start in range(0, len(queries), chunk):
            part = queries[start:start + chunk]
            answers = collection.search([text for _, text in part], n, threads=threads)
            for (qid, _), hits in zip(part, answers):
                run[qid] = full_ranking(hits, order, n)
            bar.update(len(part))
    return run


def full_ranking(hits: list[Hit], order: list[str], n: int) -> list[tuple[str, float]]:
    """The hits, then the documents matching no term (score 0.0, in the order added), ranked
    together as the collection ranks: score descending, NaN last, ties in the order added."""
    scored = {str(hit.id): float(hit.score) for hit in hits if hit.score is not None}
    last = hits[n - 1].score if 0 < n <= len(hits) else None
    if last is not None and last > 0:
        return list(scored.items())[:n]  # every document left out scores 0.0, below these
    place = {doc_id: i for i, doc_id in enumerate(order)}
    everything = [(doc_id, scored.get(doc_id, 0.0)) for doc_id in order]
    everything.sort(key=lambda item: (math.isnan(item[1]), -item[1] if not math.isnan(item[1]) else 0.0,
                                      place[item[0]]))
    return everything[:n]


def write_trec_run(path: Path, run: dict[str, list[tuple[str, float]]]) -> None:
    with path.open("w", encoding="utf-8") as out:
        for qid, docs in run.items():
            for rank, (doc_id, score) in enumerate(docs, start=1):
                out.write(f"{qid} Q0 {doc_id} {rank} {score!r} tarnwick\n")


def report(args: argparse.Namespace, measures: list[Any], figures: dict[str, float],
           per_query: list[tuple[str, str, float]], query_count: int, judged_count: int) -> None:
    if args.json:
        out: dict[str, Any] = {"queries": query_count, "judged_queries": judged_count, "measures": figures}
        if args.per_query:
            out["per_query"] = [{"query": q, "measure": m, "value": v} for q, m, v in per_query]
        print(json.dumps(out, indent=2))
        return
    print(f"{query_count} queries, {judged_count} of them judged")
    names = [str(m) for m in measures]
    width = max(map(len, names))
    for name in names:
        print(f"{name:<{width}}  {figures.get(name, float('nan')):.4f}")
    if args.per_query:
        for qid, measure, value in per_query:
            print(f"{qid}\t{measure}\t{value:.4f}")


# ---- progress --------------------------------------------------------------------------------


def show_progress(choice: Optional[bool], stream: TextIO = sys.stderr) -> bool:
    return stream.isatty() if choice is None else choice


class Progress:
    """A tqdm bar when tqdm is installed, one updating stderr line otherwise; nothing when off."""

    def __init__(self, label: str, unit: str, enabled: bool) -> None:
        self.label = label
        self.unit = unit
        self.enabled = enabled
        self.count = 0
        self.bar: Any = None

    def __enter__(self) -> Progress:
        if self.enabled:
            try:
                from tqdm import tqdm  # type: ignore[import-untyped,unused-ignore]
            except ImportError:
                self.bar = None
            else:
                self.bar = tqdm(desc=self.label, unit=f" {self.unit}", file=sys.stderr)
        return self

    def update(self, count: int) -> None:
        self.count += count
        if not self.enabled:
            return
        if self.bar is not None:
            self.bar.update(count)
        else:
            print(f"\r{self.label}: {self.count} {self.unit}", end="", file=sys.stderr, flush=True)

    def __exit__(self, *exc: object) -> None:
        if self.bar is not None:
            self.bar.close()
        elif self.enabled:
            print(file=sys.stderr)
