#!/usr/bin/env python3
"""Rebuild cranfield_sample.jsonl and cranfield_queries.json from the Cranfield collection.

Usage: python make_cranfield_sample.py CRANFIELD_DIR

CRANFIELD_DIR holds cran.all.1400.xml, cran.qry.xml and cranqrel.trec.txt. The output is
written next to this script and is the same on every run.
"""

import json
import re
import sys
from pathlib import Path

SAMPLE_SIZE = 300
# Queries with this many relevant documents give precision@5 and recall room to differ.
MIN_RELEVANT, MAX_RELEVANT = 8, 15
QUERY_COUNT = 4
FILLER_STRIDE = 5

OUT_DIR = Path(__file__).resolve().parent

# The collection files are not well-formed XML (bare '&' and '<' occur in the text), so
# the records are cut out with non-greedy patterns instead of an XML parser.
DOC_RE = re.compile(r"<doc>(.*?)</doc>", re.S)
TOP_RE = re.compile(r"<top>(.*?)</top>", re.S)


def field(tag, record):
    m = re.search(rf"<{tag}>(.*?)</{tag}>", record, re.S)
    # Titles and abstracts are hard-wrapped; one space per whitespace run keeps them readable.
    return " ".join(m.group(1).split()) if m else ""


def main(src):
    src = Path(src)
    docs = {}
    for rec in DOC_RE.findall(src.joinpath("cran.all.1400.xml").read_text(encoding="utf-8")):
        docno = field("docno", rec)
        docs[docno] = {"docno": docno, "title": field("title", rec), "text": field("text", rec)}

    tops = TOP_RE.findall(src.joinpath("cran.qry.xml").read_text(encoding="utf-8"))

    # Judgments number the queries 1..225 in file order; a relevance of 0 means "not relevant".
    relevant = {}
    with src.joinpath("cranqrel.trec.txt").open(encoding="utf-8") as fh:
        for line in fh:
            parts = line.split()
            if len(parts) == 4 and int(parts[3]) > 0:
                relevant.setdefault(int(parts[0]), []).append(parts[2])

    queries = []
    for qid, rec in enumerate(tops, start=1):
        rel = sorted(set(relevant.get(qid, [])), key=int)
        if MIN_RELEVANT <= len(rel) <= MAX_RELEVANT and all(docs[d]["text"] for d in rel):
            queries.append({"qid": qid, "num": field("num", rec), "text": field("title", rec),
                            "relevant": rel})
            if len(queries) == QUERY_COUNT:
                break

    chosen = {d for q in queries for d in q["relevant"]}
    # Fill up with documents spread evenly over the collection (which is ordered roughly by
    # source), skipping the two records that have no text.
    for docno in sorted(docs, key=int):
        if len(chosen) == SAMPLE_SIZE:
            break
        if int(docno) % FILLER_STRIDE == 0 and docs[docno]["text"]:
            chosen.add(docno)

    with OUT_DIR.joinpath("cranfield_sample.jsonl").open("w", encoding="utf-8", newline="\n") as out:
        for docno in sorted(chosen, key=int):
            out.write(json.dumps(docs[docno], ensure_ascii=False) + "\n")
    with OUT_DIR.joinpath("cranfield_queries.json").open("w", encoding="utf-8", newline="\n") as out:
        json.dump(queries, out, indent=2, ensure_ascii=False)
        out.write("\n")
    print(f"{len(chosen)} documents, queries {[q['qid'] for q in queries]}")


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__.strip())
    main(sys.argv[1])
