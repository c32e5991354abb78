"""Bounded, seeded fuzz pass over everything that reads untrusted input.

Run it under the sanitizer build (see .ci/run); it never asserts a result, it only has to survive:
any exception is fine, a crash or a sanitizer report ends the process with a non-zero status.

  python tests/fuzz_native.py --seed 1 --seconds 60

Inputs: model, corpus and (when the module has them) index files mutated by flipped bytes,
truncation, spliced hostile pickle opcodes and repeated slices; random sequences of property
writes and calls with odd values on every class; shard statistics made odd (repeated terms, counts
past any corpus, other dtypes and shapes) through merge_statistics and fit_shard; and odd subset
arguments to search. All share the one time budget.
"""

from __future__ import annotations

import argparse
import math
import os
import random
import struct
import sys
import tempfile
import time

import tarnwick

CLASSES = ["TFIDF", "BM25", "BM11", "BM15", "BM25L", "BM25Plus", "BM25T", "BM25F"]
HOSTILE_OPCODES = [b"c", b"\x93", b"i", b"o", b"R", b"\x81", b"\x92", b"\x82\x01", b"\x83\x01\x00", b"\x84\x01\x00\x00\x00",
                   b"P0\n", b"Q", b"b", b"h\x00", b"j\x00\x00\x00\x00", b"2", b"(", b")", b"]", b"}", b"e", b"u", b"s", b"."]


def corpus(rng, docs=12, vocab=9):
    words = ["w%d" % i for i in range(vocab)] + ["é", "x" * 30]
    return [[rng.choice(words) for _ in range(rng.randint(0, 6))] for _ in range(docs)]


def build(rng, name):
    model = getattr(tarnwick, name)()
    if name == "BM25F":
        docs = rng.randint(1, 10)
        model.set_model([corpus(rng, docs), corpus(rng, docs)])
    else:
        model.set_model(corpus(rng))
    return model


def mutate(rng, data: bytes) -> bytes:
    b = bytearray(data)
    kind = rng.randrange(4)
    if kind == 0 and b:
        for _ in range(rng.randint(1, 8)):
            b[rng.randrange(len(b))] = rng.randrange(256)
    elif kind == 1:
        del b[rng.randrange(len(b) + 1):]
    elif kind == 2:
        at = rng.randrange(len(b) + 1)
        b[at:at] = rng.choice(HOSTILE_OPCODES)
    elif b:
        start = rng.randrange(len(b))
        piece = b[start:start + rng.randint(1, 64)]
        at = rng.randrange(len(b) + 1)
        b[at:at] = piece * rng.randint(1, 4)
    return bytes(b)


def odd_value(rng, depth=0):
    choices = [
        lambda: rng.random(), lambda: -rng.random(), lambda: math.nan, lambda: math.inf, lambda: 2**64,
        lambda: -1, lambda: 0, lambda: True, lambda: "1.5", lambda: b"w1", lambda: None,
        lambda: [odd_value(rng, depth + 1) for _ in range(rng.randint(0, 4))] if depth < 2 else [],
        lambda: {rng.choice(["w1", "w2", b"w3", "new", "\udcff"]): odd_value(rng, depth + 1)
                 for _ in range(rng.randint(0, 3))} if depth < 2 else {},
        lambda: rng.randint(0, 40),
    ]
    return rng.choice(choices)()


PROPERTIES = ["doc_n", "avgdl", "dl", "df", "idf", "tf", "freq", "k", "b", "delta", "eps", "max_iter", "optk_set",
              "w", "field_dl", "field_avgdl", "field_freq", "total_df", "counts"]


def exercise(rng, model):
    queries = corpus(rng, rng.randint(0, 4))
    calls = [
        lambda: model.get_scores(queries),
        lambda: model.get_topk(queries, rng.randint(0, 3)),
        lambda: model.search(queries, rng.randint(0, 5), threads=rng.randint(0, 3)),
        lambda: model.search(queries, 3, subset=[rng.randint(-1, 12) for _ in range(3)]),
        lambda: model.score(queries, threads=2),
    ]
    rng.choice(calls)()


def checksum(data: bytes) -> int:
    """The index file's checksum (FNV-1a over words dealt to four lanes, folded, then mixed)."""
    prime, mask = 0x100000001B3, (1 << 64) - 1
    lanes = [0xCBF29CE484222325] * 4
    for j, (word,) in enumerate(struct.iter_unpack("<Q", data + b"\0" * (-len(data) % 8))):
        lanes[j % 4] = ((lanes[j % 4] ^ word) * prime) & mask
    h = lanes[0]
    for lane in lanes[1:]:
        h = ((h ^ lane) * prime) & mask
    h = ((h ^ len(data)) * prime) & mask
    h ^= h >> 29
    h = (h * 0xBF58476D1CE4E5B9) & mask
    return h ^ (h >> 32)


def reseal(data: bytes) -> bytes:
    """The index file with every checksum recomputed, so that a mutation meets the structural
    checks of a full load too (a mapped load skips most checksums anyway); unchanged when its
    header or section table no longer parses."""
    b = bytearray(data)
    try:
        count = struct.unpack_from("<I", b, 20)[0]
        table_end = 64 + 64 * count
        if count > 64 or table_end > len(b):
            return data
        for i in range(count):
            offset, length = struct.unpack_from("<QQ", b, 64 + 64 * i + 40)
            if offset + length <= len(b):
                struct.pack_into("<Q", b, 64 + 64 * i + 56, checksum(bytes(b[offset:offset + length])))
        head = bytearray(b[:table_end])
        struct.pack_into("<Q", head, 56, 0)
        struct.pack_into("<Q", b, 56, checksum(bytes(head)))
    except struct.error:
        return data
    return bytes(b)


def fuzz_files(rng, folder, deadline, counts):
    name = rng.choice(CLASSES)
    model = build(rng, name)
    model_path = os.path.join(folder, "model.pkl")
    model.save_model(model_path)
    files = [("model", model_path)]
    corpus_path = os.path.join(folder, "corpus.pkl")
    model.save_corpus(corpus_path, ["doc %d" % i for i in range(5)])
    files.append(("corpus", corpus_path))
    if hasattr(model, "save_index"):
        index_path = os.path.join(folder, "model.idx")
        model.save_index(index_path)
        files.append(("index", index_path))
    originals = {kind: open(path, "rb").read() for kind, path in files}
    target = os.path.join(folder, "mutated")
    while time.monotonic() < deadline and counts["files"] % 200 != 199:
        kind = rng.choice(list(originals))
        data = originals[kind]
        for _ in range(rng.randint(1, 3)):
            data = mutate(rng, data)
        if kind == "index" and rng.random() < 0.5:
            data = reseal(data)
        with open(target, "wb") as f:
            f.write(data)
        counts["files"] += 1
        reader = getattr(tarnwick, rng.choice(CLASSES))()
        try:
            if kind == "model":
                reader.load_model(target)
            elif kind == "corpus":
                reader.load_corpus(target)
            else:
                reader.load_index(target, mmap=rng.random() < 0.5)
            exercise(rng, reader)
        except Exception:  # noqa: BLE001 - every refusal is fine; only a crash is a failure
            pass
    counts["files"] += 1


def fuzz_calls(rng, deadline, counts):
    model = build(rng, rng.choice(CLASSES))
    for _ in range(200):
        if time.monotonic() >= deadline:
            return
        counts["calls"] += 1
        try:
            if rng.random() < 0.6:
                setattr(model, rng.choice(PROPERTIES), odd_value(rng))
            elif rng.random() < 0.5:
                exercise(rng, model)
            elif isinstance(model, tarnwick.BM25F):
                model.set_tf(rng.randint(0, 3), rng.random(), [rng.random()] * 2, [1.0, 2.0])
            elif isinstance(model, (tarnwick.BM25, tarnwick.BM25L, tarnwick.BM25Plus)):
                model.set_tf(*([rng.random() * 2] * (3 if not isinstance(model, tarnwick.BM25) else 2)))
            else:
                getattr(model, rng.choice(PROPERTIES))
        except Exception:  # noqa: BLE001
            pass


SHARD_CLASSES = ["TFIDF", "BM25", "BM11", "BM15", "BM25L", "BM25Plus", "BM25F"]


def odd_counts(rng, counts):
    """A document-frequency array made odd: another dtype, shape or length, or odd values."""
    import numpy as np

    values = np.asarray(counts)
    kind = rng.randrange(7)
    if kind == 0:
        return values.astype(rng.choice([np.float64, np.bool_, np.uint64, np.int8, object]))
    if kind == 1:
        return values.ravel()[: rng.randint(0, values.size)]
    if kind == 2:
        return values.tolist() + [rng.choice([2**63, -1, 1.5, None])]
    if kind == 3 and values.size:
        out = values.copy()
        out.flat[rng.randrange(out.size)] = rng.choice([-1, 2**62, np.iinfo(np.int64).max])
        return out
    if kind == 4:
        return values.reshape(-1, 1) if values.ndim == 1 else values.ravel()
    if kind == 5:
        return odd_value(rng)
    return values


def odd_statistics(rng, stats):
    """Shard statistics with one field made odd (terms repeated or dropped, counts past any
    corpus, keys missing), or left as they are."""
    stats = dict(stats)
    key = "field_df" if "field_df" in stats else "df"
    kind = rng.randrange(6)
    if kind == 0 and stats["terms"]:
        stats["terms"] = list(stats["terms"])
        stats["terms"][rng.randrange(len(stats["terms"]))] = rng.choice(stats["terms"])
    elif kind == 1:
        stats["doc_n"] = rng.choice([0, -1, 2**63, 2**64 - 1, 2**64, 10**5000, 1.0, True])
    elif kind == 2:
        stats[key] = odd_counts(rng, stats[key])
    elif kind == 3:
        del stats[rng.choice(list(stats))]
    elif kind == 4:
        stats[rng.choice(list(stats))] = odd_value(rng)
    return stats


def fuzz_statistics(rng, deadline, counts):
    """Statistics made odd through merge_statistics and fit_shard."""
    name = rng.choice(SHARD_CLASSES)
    parts = []
    for _ in range(rng.randint(1, 3)):
        if name == "BM25F":
            docs = rng.randint(0, 6)
            parts.append([corpus(rng, docs), corpus(rng, docs)])
        else:
            parts.append(corpus(rng, rng.randint(0, 6)))
    stats = [getattr(tarnwick, name)().shard_statistics(part) for part in parts]
    for _ in range(40):
        if time.monotonic() >= deadline:
            return
        counts["statistics"] += 1
        try:
            odd = [odd_statistics(rng, s) if rng.random() < 0.5 else s for s in stats]
            whole = tarnwick.Base.merge_statistics(odd) if rng.random() < 0.7 else odd[0]
            shard = getattr(tarnwick, name)()
            shard.fit_shard(rng.choice(parts), odd_statistics(rng, whole) if rng.random() < 0.5 else whole)
            exercise(rng, shard)
        except Exception:  # noqa: BLE001
            pass


def odd_subset(rng):
    import numpy as np

    choices = [
        lambda: [rng.random() < 0.5 for _ in range(rng.randint(0, 6))],
        lambda: np.array([rng.random() < 0.5 for _ in range(rng.randint(0, 6))]),
        lambda: [rng.randint(-3, 15) for _ in range(rng.randint(0, 6))],
        lambda: np.array([rng.randint(-3, 15) for _ in range(rng.randint(0, 6))],
                         dtype=rng.choice([np.int8, np.int64, np.uint32, np.uint64, np.float64])),
        lambda: np.arange(rng.randint(0, 12)).reshape(-1, 1),
        lambda: [rng.choice([2**63, -(2**63) - 1, 10**5000, np.True_, np.int16(3), 1.0, "1", None])],
        lambda: (i for i in range(3)),
        lambda: range(rng.randint(0, 12)),
        lambda: odd_value(rng),
    ]
    return rng.choice(choices)()


def fuzz_subsets(rng, deadline, counts):
    """search with odd subset arguments, on every thread count and both orders of n."""
    model = build(rng, rng.choice(CLASSES))
    queries = corpus(rng, rng.randint(1, 4))
    for _ in range(100):
        if time.monotonic() >= deadline:
            return
        counts["subsets"] += 1
        try:
            model.search(queries, rng.randint(0, 6), threads=rng.randint(0, 3), subset=odd_subset(rng))
        except Exception:  # noqa: BLE001
            pass


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--seconds", type=float, default=60)
    args = parser.parse_args()
    rng = random.Random(args.seed)
    deadline = time.monotonic() + args.seconds
    counts = {"files": 0, "calls": 0, "statistics": 0, "subsets": 0}
    with tempfile.TemporaryDirectory() as folder:
        while time.monotonic() < deadline:
            fuzz_files(rng, folder, deadline, counts)
            fuzz_calls(rng, deadline, counts)
            fuzz_statistics(rng, deadline, counts)
            fuzz_subsets(rng, deadline, counts)
    print(f"fuzz: seed {args.seed}, {args.seconds:.0f} s: {counts['files']} mutated files, "
          f"{counts['calls']} property writes and calls, {counts['statistics']} statistics, "
          f"{counts['subsets']} subsets, no crash")
    return 0


if __name__ == "__main__":
    sys.exit(main())
