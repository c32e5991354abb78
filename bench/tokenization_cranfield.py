"""Effect of tokenization choices on Cranfield: BM25 (k=1.5, b=0.75) in both weightings over the
same collection tokenized three ways: lower-case alphanumeric runs; the same less the stop list of
quality_cranfield.py; and that stemmed with PyStemmer's English stemmer (skipped when PyStemmer is
not installed). Prints a Markdown table of MAP and nDCG@10.

Usage: python bench/tokenization_cranfield.py [--data ../shared/data/cranfield]
"""

from __future__ import annotations

import argparse
import os
import sys
from pathlib import Path

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import quality_cranfield as q  # noqa: E402
import tarnwick  # noqa: E402


def runs_only(text):
    return q.TOKEN.findall(text.lower())


def without_stop_words(text):
    return [t for t in runs_only(text) if t not in q.STOP_WORDS]


def tokenizers():
    yield "alphanumeric runs", runs_only
    yield "+ stop list", without_stop_words
    try:
        import Stemmer
    except ImportError:
        print("PyStemmer is not installed: no stemmed row", file=sys.stderr)
        return
    stem = Stemmer.Stemmer("english").stemWords
    yield "+ stop list + English stemmer", lambda text: stem(without_stop_words(text))


def main(argv=None):
    parser = argparse.ArgumentParser()
    parser.add_argument("--data", default=os.environ.get("TARNWICK_CRANFIELD", str(Path(__file__).resolve().parents[1].parent / "shared/data/cranfield")))
    args = parser.parse_args(argv)
    data = Path(args.data)
    docs = q.read_documents(data / q.DOCS_FILE)
    queries = q.read_queries(data / q.QUERIES_FILE)
    qrels = q.load_collection(data)["qrels"]
    print("| tokens | weighting | MAP | nDCG@10 |\n|---|---|---:|---:|")
    for name, tokenize in tokenizers():
        corpus = [tokenize(d["title"] + " " + d["text"]) for d in docs]
        batch = [tokenize(text) for text in queries]
        for counts in (False, True):
            model = tarnwick.BM25().fit(corpus, counts=counts)
            figures = q.evaluate(model.get_scores(batch), qrels)
            print(f"| {name} | {'counts' if counts else 'presence'} | {figures['MAP']:.4f} | {figures['nDCG@10']:.4f} |")
    return 0


if __name__ == "__main__":
    sys.exit(main())
