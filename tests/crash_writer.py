"""A writer for the crash test: applies a seeded sequence of changes to a collection until killed.

    python crash_writer.py PATH FIRST_OP SEED

Prints "ready" once the collection is open, then the number of each change once it returned
(acknowledged), flushing every line. The change with number i depends only on SEED, i and the
ids the collection holds, so the test can replay the same sequence on a plain dict.
"""

from __future__ import annotations

import random
import sys
from typing import Any

WORDS = ("cat dog bird fox garden door mat sat sing chase lazy quick brown dawn river stone light "
         "house tree night").split()


def plan(seed: int, number: int, ids: list[str]) -> tuple[str, Any]:
    """Change ``number``: ("add" | "upsert", (ids, texts, metadata)), ("delete", ids) or ("checkpoint", None)."""
    rng = random.Random(f"{seed}-{number}")
    kind = rng.choices(["add", "upsert", "delete", "checkpoint"], weights=[5, 2, 3 if len(ids) < 150 else 8, 1])[0]
    if kind == "checkpoint":
        return kind, None
    if kind == "delete":
        return kind, rng.sample(ids, min(len(ids), rng.randint(1, 4)))
    chosen = [f"{number}.{j}" for j in range(rng.randint(1, 4))]
    if kind == "upsert":
        chosen = rng.sample(ids, min(len(ids), 2)) + chosen[:1]
    texts = [" ".join(rng.choices(WORDS, k=rng.randint(0, 9))) for _ in chosen]
    metadata = [{"op": number, "part": j} for j in range(len(chosen))]
    return kind, (chosen, texts, metadata)


def apply_to_dict(state: dict[str, tuple[str, dict[str, int]]], kind: str, change: Any) -> None:
    """The change on an ordered dict id -> (text, metadata), as the collection should hold it."""
    if kind == "delete":
        for doc_id in change:
            state.pop(doc_id, None)
    elif kind in ("add", "upsert"):
        for doc_id, text, meta in zip(*change):
            state[doc_id] = (text, meta)


def main() -> None:
    import tarnwick

    path, first, seed = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    collection = tarnwick.Collection(path)
    ids = sorted(collection)
    print("ready", flush=True)
    for number in range(first, first + 100_000):
        kind, change = plan(seed, number, ids)
        if kind in ("add", "upsert"):
            chosen, texts, metadata = change
            getattr(collection, kind)(texts, ids=chosen, metadata=metadata)
        elif kind == "delete":
            collection.delete(change)
        else:
            collection.checkpoint()
        state = dict.fromkeys(ids)
        if kind == "delete":
            for doc_id in change:
                state.pop(doc_id, None)
        elif kind != "checkpoint":
            state.update(dict.fromkeys(change[0]))
        ids = sorted(state)
        print(number, flush=True)


if __name__ == "__main__":
    main()
