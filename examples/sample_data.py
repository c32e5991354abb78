"""The Cranfield sample in examples/data/, tokenized as demo.py does; shared by the examples.

Every example runs on the full sample (300 abstracts, 4 queries) by default, or on its first
60 abstracts with ``--small`` or ``TARNWICK_EXAMPLES_SMALL=1`` (what the tests use).
"""

from __future__ import annotations

import json
import os
import re
import sys
from pathlib import Path
from typing import Any

DATA = Path(__file__).resolve().parent / "data"
SMALL_DOCS = 60

STOP_WORDS = frozenset(
    "a an and are as at be been by can dash do does for from has have how in into is it its "
    "of on or so such that the there this to was were what which with".split()
)
# Lower-cased runs of letters and digits; everything else, "_" included, separates tokens.
TOKEN = re.compile(r"[^\W_]+")


def tokenize(text: str) -> list[str]:
    return [t for t in TOKEN.findall(text.lower()) if t not in STOP_WORDS]


def small_requested(argv: list[str] | None = None) -> bool:
    args = sys.argv[1:] if argv is None else argv
    return "--small" in args or os.environ.get("TARNWICK_EXAMPLES_SMALL", "") not in ("", "0")


def load(small: bool = False) -> tuple[list[dict[str, Any]], list[dict[str, Any]]]:
    """(documents, queries); a small load keeps the first documents and the relevant ids among them."""
    with DATA.joinpath("cranfield_sample.jsonl").open(encoding="utf-8") as fh:
        docs = [json.loads(line) for line in fh]
    with DATA.joinpath("cranfield_queries.json").open(encoding="utf-8") as fh:
        queries = json.load(fh)
    if small:
        docs = docs[:SMALL_DOCS]
        kept = {d["docno"] for d in docs}
        queries = [dict(q, relevant=[r for r in q["relevant"] if r in kept]) for q in queries]
    return docs, queries
