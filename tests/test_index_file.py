"""The index file: save_index and load_index of every class.

Round trips are compared bit for bit through every property and through get_scores, and a later
set_tf must behave as on the saved model. Damaged and hostile files must raise ValueError naming
the section at fault and leave the loading object as it was.
"""

import collections
import os
import random
import struct
import subprocess
import sys
import textwrap
import threading

import pytest

from fuzz_native import checksum

tarnwick = pytest.importorskip("tarnwick")

VOCAB = ["a", "A", "b", "ab", "é", "日本", "x y", ""]
BYTE_VOCAB = [b"\xff\xfe", b"a", b"\x80", b"caf\xe9"]
QUERIES = [["a", "b", "a"], ["日本", "zz"], [], ["x y", "", "ab"]]


def corpus(seed, n_docs, vocab=VOCAB):
    rng = random.Random(seed)
    return [[rng.choice(vocab) for _ in range(rng.choice([0, 1, 2, 4, 7]))] for _ in range(n_docs)]


def fields(seed, n_docs):
    return [corpus(10 * seed + f, n_docs, VOCAB[f::2] + ["z"]) for f in range(3)]


# Build parameters, then other parameters for a later set_tf (positional, as set_tf takes them).
PARAMS = {
    "TFIDF": ({}, ()),
    "BM25": ({"k": 1.2, "b": 0.75}, (0.0, 1.0)),
    "BM11": ({"k": 1.2}, (2.0,)),
    "BM15": ({"k": 1.2}, (0.7,)),
    "BM25L": ({"k": 1.3, "b": 0.5, "delta": 0.5}, (1.0, 0.9, -0.7)),
    "BM25Plus": ({"k": 1.3, "b": 0.5, "delta": 0.7}, (0.0, 1.0, 2.0)),
    "BM25T": ({"k": 1.4, "b": 0.6, "eps": 0.01, "max_iter": 20}, (2.0, 0.2, 0.1, 3)),
    "BM25F": ({"k": 1.1, "b": [0.5, 1.0, 0.2], "w": [2.0, 0.5, 1.0]}, (3, 1.7, [0.2, 0.3, 0.4], [1.0, 3.0, 0.5])),
}
CLASS_NAMES = list(PARAMS)


def fit(name, counts=False, docs=None):
    model = getattr(tarnwick, name)()
    build, _ = PARAMS[name]
    if name == "BM25F":
        model.fit(fields(1, 11), counts=counts, **build)
    else:
        model.fit(docs if docs is not None else corpus(1, 14), counts=counts, **build)
    return model


def make_state(name, state):
    if state == "empty":
        # Built on a corpus without documents (a model never built cannot be saved).
        return getattr(tarnwick, name)().fit([[], []] if name == "BM25F" else [])
    if state in ("counts", "counts_set_tf"):
        # A count above 255 takes the table's escape path.
        docs = corpus(2, 12) + [["a"] * 300 + ["b"]]
        model = fit(name, counts=True, docs=docs if name != "BM25F" else None)
        if state == "counts_set_tf":   # weights that no longer follow from the stored parameters
            model.set_tf(*PARAMS[name][1])
        return model
    if state == "bytes":
        return fit(name, docs=corpus(3, 10, BYTE_VOCAB + VOCAB) if name != "BM25F" else None)
    model = fit(name)
    if state == "set_tf":
        model.set_tf(*PARAMS[name][1])
    elif state == "property_writes":
        model.idf = {"a": 2.5, "only-idf": -1.0, b"\xff": 0.25}
        model.tf = {"a": [float(d % 3) for d in range(model.doc_n)], "new": [0.5] * model.doc_n}
    return model


def properties(model):
    """Every property; a table with non-UTF-8 terms cannot be read as str keys (compared through
    the file instead)."""
    names = sorted({n for cls in type(model).__mro__ for n, v in vars(cls).items() if isinstance(v, property)})
    out = {}
    for n in names:
        try:
            out[n] = getattr(model, n)
        except UnicodeDecodeError:
            out[n] = "undecodable"
    return out


def same(actual, expected, path="value"):
    """Identical structure and types; floats compared by their 8 bytes (NaN and -0.0 included)."""
    assert type(actual) is type(expected), "%s: %r is not a %s" % (path, actual, type(expected).__name__)
    if isinstance(expected, float):
        assert struct.pack("<d", actual) == struct.pack("<d", expected), "%s: %r != %r" % (path, actual, expected)
    elif isinstance(expected, dict):
        assert actual.keys() == expected.keys(), "%s: keys differ" % path
        for key in expected:
            same(actual[key], expected[key], "%s[%r]" % (path, key))
    elif isinstance(expected, (list, tuple)):
        assert len(actual) == len(expected), "%s: length %d != %d" % (path, len(actual), len(expected))
        for i, (a, e) in enumerate(zip(actual, expected)):
            same(a, e, "%s[%d]" % (path, i))
    else:
        assert actual == expected, "%s: %r != %r" % (path, actual, expected)


def queries_for(model):
    return QUERIES + [[b"\xff\xfe", b"caf\xe9", "a"]]


# --------------------------------------------------------------------------------------------
# Round trips


@pytest.mark.parametrize("mmap", [False, True])
@pytest.mark.parametrize("state", ["empty", "built", "set_tf", "property_writes", "counts", "counts_set_tf", "bytes"])
@pytest.mark.parametrize("name", CLASS_NAMES)
def test_round_trip_restores_every_property_score_and_later_set_tf(tmp_path, name, state, mmap):
    saved = make_state(name, state)
    path = tmp_path / "model.twk"
    saved.save_index(path)
    loaded = getattr(tarnwick, name)()
    loaded.load_index(str(path), mmap=mmap)

    same(properties(loaded), properties(saved), "properties")
    same(loaded.get_scores(queries_for(saved)), saved.get_scores(queries_for(saved)), "get_scores")
    # Fields without a property (BM25F's field tables, postings) through the file itself.
    loaded.save_index(tmp_path / "again.twk")
    assert (tmp_path / "again.twk").read_bytes() == path.read_bytes()
    if state != "empty":   # nothing to reweigh
        saved.set_tf(*PARAMS[name][1])
        loaded.set_tf(*PARAMS[name][1])
        same(properties(loaded), properties(saved), "properties after set_tf")
        same(loaded.get_scores(queries_for(saved)), saved.get_scores(queries_for(saved)), "scores after set_tf")


@pytest.fixture
def mapped_bm25(tmp_path):
    """A counting BM25 (weights of its own per posting) and the same model mapped from its file."""
    saved = make_state("BM25", "counts")
    path = tmp_path / "mapped.twk"
    saved.save_index(path)
    mapped = tarnwick.BM25()
    mapped.load_index(path, mmap=True)
    return saved, mapped, path


def test_a_mapped_model_keeps_its_file_when_another_replaces_it(mapped_bm25, tmp_path):
    saved, mapped, path = mapped_bm25
    queries = queries_for(saved)
    expected = saved.get_scores(queries)
    fit("BM25", docs=corpus(9, 30)).save_index(path)   # renamed over the mapped file
    same(mapped.get_scores(queries), expected)
    os.unlink(path)
    same(mapped.search(queries, 3, threads=2)[0].tolist(), saved.search(queries, 3)[0].tolist())
    same(properties(mapped), properties(saved))


# Run apart: before this held, the second round read the new bytes as offsets and document ids
# and ended the process (SIGSEGV).
WRITTEN_OVER_IN_PLACE = textwrap.dedent("""
    import ast, sys, tarnwick
    path, vocab, overwrites = sys.argv[1], ast.literal_eval(sys.argv[2]), ast.literal_eval(sys.argv[3])
    model = tarnwick.BM25()
    model.load_index(path, mmap=True)
    queries = [[t] for t in vocab] + [vocab]
    first = model.get_scores(queries), model.search(queries, 3)[1].tolist()
    with open(path, "r+b") as f:   # as `cp other.twk live.twk` would, without changing the size
        for offset, length in overwrites:
            f.seek(offset)
            f.write(b"\\xff" * length)
    print(model.get_scores(queries) == first[0], model.search(queries, 3)[1].tolist() == first[1])
""")


@pytest.mark.parametrize("own_mode", [False, True], ids=["shared postings and overrides", "own entries"])
def test_a_mapped_file_written_over_in_place_keeps_what_its_queries_checked(tmp_path, own_mode):
    model = fit("BM25", counts=True, docs=COUNTED_DOCS)
    path = tmp_path / "live.twk"
    (in_own_mode(model) if own_mode else model).save_index(path)
    data = path.read_bytes()
    overwrites = [(offset, length) for name, offset, length in sections(data) if name in ("freq", "tf")]
    run = subprocess.run([sys.executable, "-c", WRITTEN_OVER_IN_PLACE, str(path), repr(VOCAB), repr(overwrites)],
                         capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr[-2000:]
    assert run.stdout.split() == ["True", "True"]


@pytest.mark.parametrize(
    "change",
    [
        lambda m: m.set_tf(0.4, 0.1),
        lambda m: m.set_model(corpus(8, 9), 1.0, 0.5),
        lambda m: setattr(m, "idf", {"a": 9.0}),
        lambda m: setattr(m, "tf", {"b": [0.25] * m.doc_n}),
        lambda m: setattr(m, "freq", [{"a": 3}] * m.doc_n),
        lambda m: setattr(m, "doc_n", m.doc_n - 1),
    ],
    ids=["set_tf", "set_model", "idf", "tf", "freq", "doc_n"],
)
def test_a_change_to_a_mapped_model_never_writes_its_file(mapped_bm25, change):
    saved, mapped, path = mapped_bm25
    before = path.read_bytes()
    change(saved)
    change(mapped)
    assert path.read_bytes() == before
    same(properties(mapped), properties(saved))
    same(mapped.get_scores(queries_for(saved)), saved.get_scores(queries_for(saved)))


def test_concurrent_first_queries_of_a_mapped_model_agree_with_memory(tmp_path):
    # Many threads meet unchecked lists at once: each list is checked by whoever comes first.
    rng = random.Random(11)
    words = [str(i) for i in range(300)]
    docs = [[rng.choice(words) for _ in range(rng.randrange(1, 30))] for _ in range(3000)]
    queries = [[rng.choice(words) for _ in range(3)] for _ in range(200)]
    saved = tarnwick.BM25().fit(docs)
    saved.save_index(tmp_path / "m.twk")
    for _ in range(3):
        mapped = tarnwick.BM25()
        mapped.load_index(tmp_path / "m.twk", mmap=True)
        results = [None] * 4

        def run(i):
            results[i] = mapped.search(queries, 10, threads=2)

        workers = [threading.Thread(target=run, args=(i,)) for i in range(4)]
        for w in workers:
            w.start()
        for w in workers:
            w.join()
        expected = saved.search(queries, 10)
        for scores, ids in results:
            assert scores.tolist() == expected[0].tolist() and ids.tolist() == expected[1].tolist()


def test_base_after_init_round_trips(tmp_path):
    saved = tarnwick.Base()
    saved.init(corpus(4, 9))
    saved.tf = {"a": [0.5] * saved.doc_n}
    saved.idf = {"a": 2.0}
    saved.save_index(os.fsencode(tmp_path / "base.twk"))
    loaded = tarnwick.Base()
    loaded.load_index(tmp_path / "base.twk")
    same(properties(loaded), properties(saved))
    same(loaded.get_scores(QUERIES), saved.get_scores(QUERIES))


def test_a_subclass_object_saves_its_own_class_through_base(tmp_path):
    model = fit("BM25L")
    tarnwick.Base.save_index(model, tmp_path / "m.twk")
    other = tarnwick.BM25L()
    tarnwick.Base.load_index(other, tmp_path / "m.twk")
    same(properties(other), properties(model))


def test_the_same_postings_are_stored_once(tmp_path):
    # A presence-weighted table reads the freq postings: the file holds them once, packed (here
    # gaps of about 25 documents take 5 to 8 bits and most counts none: under 1.2 bytes a posting
    # against 5 unpacked) plus a few numbers per document and per term, and the vocabulary's lookup
    # table (16-byte slots, at most four per term, at least 1024).
    rng = random.Random(5)
    docs = [[str(rng.randrange(1000)) for _ in range(40)] for _ in range(2000)]
    presence, counting = tarnwick.BM25().fit(docs, counts=False), tarnwick.BM25().fit(docs, counts=True)
    presence.save_index(tmp_path / "p.twk")
    counting.save_index(tmp_path / "c.twk")
    postings = sum(len(set(d)) for d in docs)
    table = 16 * max(1024, 4 * 1000)
    assert os.path.getsize(tmp_path / "p.twk") < 1.2 * postings + 20 * len(docs) + 64 * 1000 + table + 4096
    # Counting mode adds a bit per posting (and a count per 512 of them) marking those whose count
    # is above 1 (a count of 1 weighs the presence weight); their weights follow from the counts
    # and the parameters and are left out. A model whose weights do not follow from its
    # parameters (k written after the weight pass) keeps a weight per marked posting.
    repeated = sum(1 for d in docs for c in collections.Counter(d).values() if c > 1)
    counting.k = 1.25
    counting.save_index(tmp_path / "stored.twk")
    extra = os.path.getsize(tmp_path / "c.twk") - os.path.getsize(tmp_path / "p.twk")
    assert extra <= postings / 8 + postings / 64 + 1024
    stored = os.path.getsize(tmp_path / "stored.twk") - os.path.getsize(tmp_path / "p.twk")
    assert 8 * repeated <= stored <= 8 * repeated + postings / 8 + postings / 64 + 1024


def file_version(path):
    with open(path, "rb") as f:
        return struct.unpack_from("<I", f.read(12), 8)[0]


@pytest.mark.parametrize(
    "name, counts, change, version",
    [
        ("BM25", True, None, 5),
        ("BM25", True, lambda m: m.set_tf(1.2, 0.75), 5),      # the very weights again
        ("BM25", True, lambda m: m.set_tf(0.9, 0.75), 4),      # weights of other parameters
        ("BM25", True, lambda m: setattr(m, "b", 0.5), 4),
        ("BM25", True, lambda m: setattr(m, "dl", [1] * m.doc_n), 4),   # lengths the weights were not made from
        ("BM25", False, None, 4),                                # no weights of their own to leave out
        ("BM25T", True, None, 4),                                # weights of a rule of its own
        ("BM25F", True, None, 4),
    ]
    + [(name, True, None, 5) for name in ("TFIDF", "BM11", "BM15", "BM25L", "BM25Plus")],
)
def test_count_weights_are_left_out_only_where_they_follow_from_the_parameters(tmp_path, name, counts, change, version):
    model = fit(name, counts=counts, docs=COUNTED_DOCS if name != "BM25F" else None)
    if change is not None:
        change(model)
    model.save_index(tmp_path / "m.twk")
    assert file_version(tmp_path / "m.twk") == version
    for mmap in (False, True):
        loaded = getattr(tarnwick, name)()
        loaded.load_index(tmp_path / "m.twk", mmap=mmap)
        same(loaded.get_scores(queries_for(model)), model.get_scores(queries_for(model)))
        same(properties(loaded), properties(model))


# Lists that cross blocks of 128 postings: every document (gaps of 0), every third, two far apart
# (one long gap), counts of 0, 1, 254, 255 and over in one block.
BLOCK_DOCS = [["every"] + ["third"] * (d % 3 == 0) * (1 + d % 7) + ["far"] * (d in (0, 299)) + ["w%d" % (d % 50)] * (d % 300)
              for d in range(300)]


@pytest.mark.parametrize("mmap", [False, True])
def test_postings_round_trip_across_blocks(tmp_path, mmap):
    model = tarnwick.BM25().fit(BLOCK_DOCS, counts=True)
    model.freq = model.freq[:-1] + [{"every": 0, "third": 254, "far": 255, "w49": 70000}]
    model.save_index(tmp_path / "blocks.twk")
    loaded = tarnwick.BM25()
    loaded.load_index(tmp_path / "blocks.twk", mmap=mmap)
    same(properties(loaded), properties(model))
    queries = [["every"], ["third", "far"], ["w49", "w1"]]
    same(loaded.get_scores(queries), model.get_scores(queries))
    same([a.tolist() for a in loaded.search(queries, 10)], [a.tolist() for a in model.search(queries, 10)])


# --------------------------------------------------------------------------------------------
# Damaged and hostile files


def sections(data):
    """(name, offset, length) of every section, from the header's table."""
    count = struct.unpack_from("<I", data, 20)[0]
    out = []
    for i in range(count):
        e = 64 + 64 * i
        name = data[e : e + 32].rstrip(b"\0").decode()
        offset, length = struct.unpack_from("<QQ", data, e + 40)
        out.append((name, offset, length))
    return out


def expected_fault(data, cut):
    """What a file cut to `cut` bytes is refused for."""
    if cut < 64:
        return "header"
    if cut < 64 + 64 * len(sections(data)):
        return "section table"
    for name, offset, length in sections(data):
        if offset + length > cut:
            return "'%s'" % name
    return "header"


def reseal(data):
    """Recomputes every checksum, so that only the structural checks can catch a change."""
    data = bytearray(data)
    for i, (_, offset, length) in enumerate(sections(data)):
        struct.pack_into("<Q", data, 64 + 64 * i + 56, checksum(bytes(data[offset : offset + length])))
    table_end = 64 + 64 * len(sections(data))
    head = bytearray(data[:table_end])
    struct.pack_into("<Q", head, 56, 0)
    struct.pack_into("<Q", data, 56, checksum(bytes(head)))
    return bytes(data)


def part(data, section, index):
    """(absolute offset, length) of part `index` of a section."""
    _, offset, _ = next(s for s in sections(data) if s[0] == section)
    rel, length = struct.unpack_from("<QQ", data, offset + 8 + 16 * index)
    return offset + rel, length


def poke(data, section, index, fmt, value, at=0):
    data = bytearray(data)
    start, _ = part(data, section, index)
    struct.pack_into(fmt, data, start + at, value)
    return reseal(bytes(data))


def tf_mode(data):
    """The storage mode of the file's weight table: 0 own, 1 shared, 2 shared with overrides, 3
    shared with overrides whose weights are left out."""
    start, _ = part(data, "tf", 0)
    return struct.unpack_from("<Q", data, start)[0]


def posting_count(data):
    """The last of the freq table's term offsets."""
    start, length = part(data, "freq", 1)
    return struct.unpack_from("<Q", data, start + length - 8)[0]


def in_own_mode(model):
    """The model with its weight table in own mode, as files written before the overrides mode
    hold a count-weighted table: every posting with its own weight (a property write stores the
    same values that way)."""
    model.tf = model.tf
    return model


# Counts of 1, of 2 to 254 and of 255 and more in one list; 300 copies of one term make the
# posting count no multiple of 64, so that the last word of override bits has unused bits.
COUNTED_DOCS = corpus(6, 20) + [["a"] * 300]


@pytest.fixture(scope="module")
def bm25_file(tmp_path_factory):
    path = tmp_path_factory.mktemp("idx") / "bm25.twk"
    model = fit("BM25", counts=True, docs=COUNTED_DOCS)
    model.k = 1.25   # the weights no longer follow from k: stored, in a version-4 file
    model.save_index(path)
    data = path.read_bytes()
    assert tf_mode(data) == 2 and posting_count(data) % 64 != 0
    return data


@pytest.fixture(scope="module")
def derived_file(tmp_path_factory):
    path = tmp_path_factory.mktemp("idx") / "derived.twk"
    fit("BM25", counts=True, docs=COUNTED_DOCS).save_index(path)
    data = path.read_bytes()
    assert tf_mode(data) == 3 and struct.unpack_from("<I", data, 8)[0] == 5
    return data


@pytest.fixture(scope="module")
def own_mode_file(tmp_path_factory):
    path = tmp_path_factory.mktemp("idx") / "own.twk"
    in_own_mode(fit("BM25", counts=True, docs=COUNTED_DOCS)).save_index(path)
    data = path.read_bytes()
    assert tf_mode(data) == 0
    return data


def test_a_counted_table_in_own_mode_still_loads(tmp_path, own_mode_file):
    path = tmp_path / "own.twk"
    path.write_bytes(own_mode_file)
    loaded = tarnwick.BM25()
    loaded.load_index(path)
    fresh = fit("BM25", counts=True, docs=COUNTED_DOCS)
    same(properties(loaded), properties(fresh))
    queries = queries_for(fresh)
    same(loaded.get_scores(queries), fresh.get_scores(queries))
    for search in ("search", "_search_pruned"):
        same([a.tolist() for a in getattr(loaded, search)(queries, 5)],
             [a.tolist() for a in getattr(fresh, search)(queries, 5)], search)
    # A later weight pass stores the overrides mode, as a fresh build does.
    loaded.set_tf(*PARAMS["BM25"][1])
    fresh.set_tf(*PARAMS["BM25"][1])
    loaded.save_index(tmp_path / "again.twk")
    fresh.save_index(tmp_path / "fresh.twk")
    assert (tmp_path / "again.twk").read_bytes() == (tmp_path / "fresh.twk").read_bytes()


def swap_second_posting(data, section, index):
    """Gives posting 1 of an array of document ids the id of posting 0: not ascending."""
    start, _ = part(data, section, index)
    first = struct.unpack_from("<I", data, start)[0]
    return poke(data, section, index, "<I", first, at=4)


# A mapped load reads none of the tables it uses in place: their checksums are not verified and
# each term's part of them is checked when a query first touches it. Cases marked "on use" may
# load with mmap=True; touching every list must then raise the fault.
ON_USE, HARMLESS = "on use", "harmless"


def damaged_files(data):
    rng = random.Random(7)
    cases = []
    for name, offset, length in sections(data):
        cases.append(("cut at start of %s" % name, data[:offset], expected_fault(data, offset), None))
        flipped = bytearray(data)
        if name == "freq":
            # In the packed blocks: the term offsets beside them are checked whole at open.
            blocks_at, blocks_length = part(data, "freq", 3)
            flipped[blocks_at + blocks_length // 2] ^= 0x10
        else:
            flipped[offset + length // 2] ^= 0x10
        # A mapped load reads no checksum of a section it uses in place.
        bulk = HARMLESS if name in ("freq", "tf", "vocab_slots", "vocab", "dl", "df", "idf") else None
        cases.append(("flip in %s" % name, bytes(flipped), "'%s': checksum" % name, bulk))
    for cut in [0, 10, 63, 64, 100] + rng.sample(range(len(data)), 5):
        cases.append(("cut at %d" % cut, data[:cut], expected_fault(data, cut), None))
    cases.append(("extended", data + b"\0" * 64, "header", None))
    cases.append(("flip in table", data[:70] + bytes([data[70] ^ 1]) + data[71:], "section table: checksum", None))
    cases.append(("wrong magic", b"TARNWICX" + data[8:], "wrong magic", None))
    newer = bytearray(data)
    struct.pack_into("<I", newer, 8, 6)
    cases.append(("newer version", bytes(newer), r"format version 6 is newer than this tarnwick reads \(5\)", None))
    # Hostile, with every checksum valid.
    # The postings' parts: 0 document count, 1 term offsets, 2 block extents, 3 blocks (two
    # widths, then the packed gaps and counts), 4 and 5 the large counts' positions and values.
    blocks_length = part(data, "freq", 3)[1]
    last_entry = part(data, "freq", 1)[1] - 8   # of the term offsets and of the block extents
    cases += [
        ("gap width over 32", poke(data, "freq", 3, "<B", 33), "'freq': blocks of term 0: block 0 has a gap width", ON_USE),
        ("count width over 8", poke(data, "freq", 3, "<B", 9, at=1), "'freq': blocks of term 0: .*count width", ON_USE),
        ("gaps wider than the block", poke(data, "freq", 3, "<B", 32), "'freq': blocks of term 0: .*runs past", ON_USE),
        ("documents past the count", poke(data, "freq", 0, "<Q", 1), "'freq'.*not below 1", ON_USE),
        ("extent cut short", poke(data, "freq", 2, "<Q", 1, at=8), "'freq': blocks of term 0: .*runs past", ON_USE),
        ("extents decrease", poke(data, "freq", 2, "<Q", blocks_length + 1, at=8), "'freq'.*block extents decrease", ON_USE),
        ("extents end early", poke(data, "freq", 2, "<Q", blocks_length - 1, at=last_entry), "'freq'.*span", None),
        ("more postings than bytes", poke(data, "freq", 1, "<Q", 64 * blocks_length + 64, at=last_entry),
         "'freq': \\d+ postings declared, more than", None),
        ("offsets decrease", poke(data, "freq", 1, "<Q", 10**3, at=8), "'freq'.*offsets decrease", None),
        ("df counts more keys than ids", poke(data, "df", 0, "<Q", 2**40), "'df'.*keys among", None),
        ("df key mark not 0 or 1", poke(data, "df", 2, "<B", 7), "'df'.*key mark", HARMLESS),
        ("df key count off by one", poke(data, "df", 0, "<Q", len(VOCAB) - 1), "'df'.*keys marked", HARMLESS),
        ("df past the vocabulary", extend_term_table(data, "df"), "'df'.*vocabulary", None),
        ("unescaped large count", poke(data, "freq", 4, "<Q", 0), "'freq'.*large count", ON_USE),
        ("large count past the postings", poke(data, "freq", 4, "<Q", 10**6), "'freq'.*large count", None),
        # Counts no document length stands for: reading `freq` or scoring would allocate per document.
        ("freq declares documents without lengths", poke(data, "freq", 0, "<Q", 3 * 10**7),
         "'freq': 30000000 documents declared, more than the 65536", None),
        ("doc_n declares documents without lengths", poke(data, "doc_n", 0, "<Q", 3 * 10**9),
         "'doc_n': 3000000000 documents declared", None),
    ]
    dl_at, idf_at = sections_offset(data, "dl"), sections_offset(data, "idf")
    cases.append(("huge part count", reseal(overwrite(data, dl_at, struct.pack("<Q", 2**60))), "'dl'.*parts do not fit", None))
    cases.append(("part outside section", reseal(overwrite(data, idf_at + 8, struct.pack("<Q", 2**40))), "'idf'.*outside", None))
    # The weight table's parts: 0 mode, id bound and key count, 3 a slot per id (begin, length,
    # entry count, key mark: 24 bytes), then 7 override bits, 8 block counts, 9 weights. A mapped
    # load checks a term's slot and the override blocks of its postings on the term's first use.
    words_at, words_length = part(data, "tf", 7)
    last_word = struct.unpack_from("<Q", data, words_at + words_length - 8)[0]
    cases.append(("override bit past the postings", poke(data, "tf", 7, "<Q", last_word | 2**63, at=words_length - 8),
                  "'tf': override bits set past the last posting", None))
    first_word = struct.unpack_from("<Q", data, words_at)[0]
    cases.append(("override bit flipped", poke(data, "tf", 7, "<Q", first_word ^ 1), "'tf': override weights", HARMLESS))
    cases.append(("override block count", poke(data, "tf", 8, "<Q", 1), "'tf': override block counts", ON_USE))
    tf_at = sections_offset(data, "tf")
    weights_length = part(data, "tf", 9)[1]
    short = reseal(overwrite(data, tf_at + 8 + 16 * 9 + 8, struct.pack("<Q", weights_length - 8)))
    cases.append(("override weight missing", short, "'tf': override (weights: \\d+ for \\d+ overridden|block counts)",
                  ON_USE))
    fewer_words = reseal(overwrite(data, tf_at + 8 + 16 * 7 + 8, struct.pack("<Q", words_length - 8)))
    cases.append(("override bits short", fewer_words, "'tf': override bits: \\d+ words for \\d+ postings", None))
    cases.append(("unknown table mode", poke(data, "tf", 0, "<Q", 3), "'tf': weight table mode is unreadable", None))
    cases.append(("more keys than ids", poke(data, "tf", 0, "<Q", 2**40, at=16), "'tf'.*keys among", None))
    cases.append(("key count off by one", poke(data, "tf", 0, "<Q", len(VOCAB) - 1, at=16), "'tf'.*keys marked",
                  HARMLESS))
    cases.append(("slot key mark not 0 or 1", poke(data, "tf", 3, "<I", 7, at=20), "'tf'.*key mark", HARMLESS))
    cases.append(("slot longer than the documents", poke(data, "tf", 3, "<Q", 2**40, at=8),
                  "'tf'.*longer than the document weights", ON_USE))
    # The vocabulary's term starts: the first and last are checked at open, the rest on use.
    cases.append(("term extent past the bytes", poke(data, "vocab", 0, "<Q", 2**40, at=8), "'vocab'.*extent", ON_USE))
    cases.append(("term extent negative", poke(data, "vocab", 0, "<Q", 0, at=16), "'vocab'.*extent", ON_USE))
    return cases


def extend_term_table(data, section):
    """A term table with one id more than the vocabulary, its parts moved into the section's
    padding or past it: rebuilt whole at the end of the file."""
    _, offset, length = next(s for s in sections(data) if s[0] == section)
    keys = struct.unpack_from("<Q", data, part(data, section, 0)[0])[0]
    values_at, values_length = part(data, section, 1)
    marks_at, marks_length = part(data, section, 2)
    values = data[values_at : values_at + values_length] + struct.pack("<d", 1.0)
    marks = data[marks_at : marks_at + marks_length] + b"\1"
    pad = lambda b: b + b"\0" * (-len(b) % 8)
    body_at = 8 + 16 * 3
    parts = [struct.pack("<Q", keys + 1), values, marks]
    table, blob, at = struct.pack("<Q", 3), b"", body_at
    for p in parts:
        table += struct.pack("<QQ", at, len(p))
        blob += pad(p)
        at += len(pad(p))
    section_bytes = table + blob
    new_offset = len(data)
    out = bytearray(data + section_bytes + b"\0" * (-len(section_bytes) % 64))
    i = [s[0] for s in sections(data)].index(section)
    struct.pack_into("<QQ", out, 64 + 64 * i + 40, new_offset, len(section_bytes))
    struct.pack_into("<Q", out, 24, len(out))
    return reseal(bytes(out))


def own_mode_damage(data):
    """Faults of a weight table that keeps an entry list per term (a counted table in own mode)."""
    return [
        ("entry docs not ascending", swap_second_posting(data, "tf", 5), "'tf'.*entry documents", ON_USE),
        ("entry doc past its length", poke(data, "tf", 5, "<I", 10**6), "'tf'.*entry documents", ON_USE),
        ("entry count past the arrays", poke(data, "tf", 3, "<I", 2**30, at=16), "'tf'.*entries of term", ON_USE),
        ("entry begin past the arrays", poke(data, "tf", 3, "<Q", 2**40), "'tf'.*entries of term", ON_USE),
        ("vector longer than the lengths allow", poke(data, "tf", 3, "<Q", 10**8, at=8),
         "'tf': term 0 declares 100000000 documents", ON_USE),
    ]


def touch_every_list(model):
    """Reads every postings list and weight vector of a loaded BM25 model."""
    properties(model)
    model.get_scores([[t] for t in VOCAB])
    model.set_tf(*PARAMS["BM25"][1])


def overwrite(data, at, value):
    out = bytearray(data)
    out[at : at + len(value)] = value
    return bytes(out)


def sections_offset(data, name):
    return next(s for s in sections(data) if s[0] == name)[1]


def test_damaged_files_raise_value_error_naming_the_fault_and_change_nothing(tmp_path, bm25_file, own_mode_file):
    model = fit("BM25")
    before = properties(model)
    for label, data, fault, deferred in damaged_files(bm25_file) + own_mode_damage(own_mode_file):
        path = tmp_path / "bad.twk"
        path.write_bytes(data)
        for mmap in (False, True):
            if mmap and deferred is not None:
                continue
            with pytest.raises(ValueError, match=fault) as info:
                model.load_index(path, mmap=mmap)
            assert "index file" in str(info.value), label
        same(properties(model), before, label)


@pytest.mark.parametrize("mmap", [False, True])
def test_weight_vectors_longer_than_the_document_lengths_are_refused(tmp_path, mmap):
    # Shared-mode vectors are as long as the document weights, which a file may hold for more
    # documents than its lengths stand for: here 66,010 weights, 10 lengths (a limit of 65,536).
    # Reading `tf` would build a list that long per term, whatever the file's size.
    docs = [["a", "b"][: 1 + d % 2] for d in range(10)] + [[]] * 66000
    tarnwick.BM25().fit(docs).save_index(tmp_path / "wide.twk")
    data = (tmp_path / "wide.twk").read_bytes()
    data = reseal(overwrite(data, sections_offset(data, "dl") + 16, struct.pack("<Q", 10 * 4)))
    data = poke(poke(data, "doc_n", 0, "<Q", 10), "freq", 0, "<Q", 10)
    (tmp_path / "narrow.twk").write_bytes(data)
    fault = "'tf': term 0 declares 66010 documents, more than the 65536 the file allows"
    with pytest.raises(ValueError, match=fault):
        model = tarnwick.BM25()
        model.load_index(tmp_path / "narrow.twk", mmap=mmap)
        model.tf


@pytest.mark.parametrize(
    "write, section",
    [
        (lambda m: setattr(m, "doc_n", 70000), "doc_n"),
        (lambda m: setattr(m, "freq", [{"a": 1}] * 70000), "freq"),
        (lambda m: setattr(m, "tf", {"a": [0.5] * 70000}), "tf"),
        (lambda m: (setattr(m, "dl", []), setattr(m, "tf", m.tf)), None),   # own mode, within the allowance
    ],
    ids=["doc_n", "freq", "tf", "no lengths"],
)
def test_save_refuses_counts_that_load_would_refuse(tmp_path, write, section):
    # Property writes may leave counts the document lengths do not stand for; a file of them
    # could never be loaded again.
    model = fit("BM25")
    write(model)
    path = tmp_path / "m.twk"
    if section is None:
        model.save_index(path)
        loaded = tarnwick.BM25()
        loaded.load_index(path)
        same(properties(loaded), properties(model))
        return
    with pytest.raises(ValueError, match="save_index: the model's %s counts 70000 documents, more than the 65536" % section):
        model.save_index(path)
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize(
    "slot",
    [
        struct.pack("<QII", 0, 0, 2**32 - 1),                      # every slot names a term past the end
        struct.pack("<QII", int.from_bytes(b"a\0\0\0\0\0\0\0", "little"), 1, 1),  # every slot claims "a"
        struct.pack("<QII", 2**64 - 1, 2**32 - 1, 1),              # a length that reaches past the terms
    ],
    ids=["id past the end", "full of one term", "long length"],
)
def test_a_hostile_lookup_table_is_refused_by_a_full_load_and_safe_mapped(tmp_path, bm25_file, slot):
    start, length = part(bm25_file, "vocab_slots", 0)
    data = bytearray(bm25_file)
    data[start : start + length] = slot * (length // 16)
    path = tmp_path / "table.twk"
    path.write_bytes(reseal(bytes(data)))
    with pytest.raises(ValueError, match="'vocab'.*lookup table"):
        tarnwick.BM25().load_index(path)
    mapped = tarnwick.BM25()
    mapped.load_index(path, mmap=True)
    mapped.get_scores(QUERIES + [["a" * 20, "zz"]])   # wrong terms found or none, nothing read outside
    # The first new term gives the model a table of its own, built from the terms themselves.
    (tmp_path / "good.twk").write_bytes(bm25_file)
    expected = tarnwick.BM25()
    expected.load_index(tmp_path / "good.twk")
    for model in (mapped, expected):
        model.set_model(corpus(5, 9) + [["new"]], 1.2, 0.75)
    same(mapped.get_scores(QUERIES), expected.get_scores(QUERIES))


def test_a_repeated_term_is_refused_by_a_full_load(tmp_path):
    # "ab" and "ba": rewriting the second as the first keeps every length and offset.
    model = tarnwick.BM25().fit([["ab", "ba"], ["ab"]])
    model.save_index(tmp_path / "m.twk")
    data = (tmp_path / "m.twk").read_bytes()
    start, length = part(data, "vocab", 1)
    chars = data[start : start + length]
    assert chars == b"abba"
    (tmp_path / "m.twk").write_bytes(reseal(overwrite(data, start, b"abab")))
    with pytest.raises(ValueError, match="'vocab'.*repeated term"):
        tarnwick.BM25().load_index(tmp_path / "m.twk")


@pytest.mark.parametrize("mmap", [False, True])
@pytest.mark.parametrize("version", [1, 2, 3, 4])
def test_an_older_file_still_loads_and_scores_the_same(version, mmap):
    # Written by that version's writer from make_state("BM25", "counts"). Version 1 has no
    # vocabulary lookup table; version 2 holds its per-term tables as id lists to copy out;
    # version 3 holds the postings unpacked; version 4 holds every count weight.
    path = os.path.join(os.path.dirname(__file__), "data", "bm25-counts-v%d.twk" % version)
    with open(path, "rb") as f:
        assert struct.unpack_from("<I", f.read(12), 8)[0] == version
    expected = make_state("BM25", "counts")
    loaded = tarnwick.BM25()
    loaded.load_index(path, mmap=mmap)
    same(properties(loaded), properties(expected))
    same(loaded.get_scores(queries_for(expected)), expected.get_scores(queries_for(expected)))


@pytest.mark.parametrize("mmap", [False, True])
@pytest.mark.parametrize(
    "section, index, fmt, value, fault",
    [
        ("tf", 9, "<Q", 1, "'tf': override block counts"),   # version 2: parts 8 to 10 are the overrides
        ("df", 0, "<I", 2**31, "'df'.*vocabulary"),           # version 2: a term table lists its ids
    ],
    ids=["override block count", "df term past vocabulary"],
)
def test_a_hostile_version_2_file_is_refused_at_open(tmp_path, section, index, fmt, value, fault, mmap):
    # A version-2 file's tables are copied out at open, mapped or not: nothing is left to check on use.
    with open(os.path.join(os.path.dirname(__file__), "data", "bm25-counts-v2.twk"), "rb") as f:
        data = f.read()
    path = tmp_path / "v2.twk"
    path.write_bytes(poke(data, section, index, fmt, value))
    with pytest.raises(ValueError, match=fault):
        tarnwick.BM25().load_index(path, mmap=mmap)


def version_3_file():
    with open(os.path.join(os.path.dirname(__file__), "data", "bm25-counts-v3.twk"), "rb") as f:
        return f.read()


@pytest.mark.parametrize(
    "damage, fault",
    [
        (lambda data: poke(data, "freq", 2, "<I", 10**6), "'freq'.*document"),
        (lambda data: swap_second_posting(data, "freq", 2), "'freq'.*do not ascend"),
        (lambda data: poke(data, "freq", 1, "<Q", 10**9, at=8), "'freq'.*offsets"),
    ],
    ids=["doc id out of range", "doc ids not ascending", "offsets decrease"],
)
def test_hostile_unpacked_postings_of_a_version_3_file(tmp_path, damage, fault):
    # Version 3 postings are used where they lie: a full load refuses them at open, a mapped one
    # on the first use of the list.
    path = tmp_path / "v3.twk"
    path.write_bytes(damage(version_3_file()))
    with pytest.raises(ValueError, match=fault):
        tarnwick.BM25().load_index(path)
    model = tarnwick.BM25()
    model.load_index(path, mmap=True)
    for _ in range(2):
        with pytest.raises(ValueError, match=fault):
            touch_every_list(model)


def resized_part(data, section, index, length):
    """The file with part `index` of a section declared `length` bytes long."""
    at = sections_offset(data, section) + 8 + 16 * index + 8
    return reseal(overwrite(data, at, struct.pack("<Q", length)))


def renamed_class(data, name):
    out = bytearray(data)
    out[32:56] = name.encode().ljust(24, b"\0")
    return reseal(bytes(out))


# The weight table's parts when its override weights are left out: 3 a key mark per id (in
# place of the slots), 7 override bits, 8 block counts, 9 the number of override weights, 10 the
# parameters they follow from.
@pytest.mark.parametrize(
    "damage, fault, on_use",
    [
        (lambda d: poke(d, "tf", 9, "<Q", 10**9), r"'tf': 1000000000 override weights for \d+ postings", False),
        (lambda d: poke(d, "tf", 9, "<Q", struct.unpack_from("<Q", d, part(d, "tf", 9)[0])[0] - 1),
         r"'tf': override (weights: \d+ for \d+ overridden|block counts)", True),
        (lambda d: resized_part(d, "tf", 10, 16), "'tf': 2 parameters for override weights, the rule takes 3", False),
        (lambda d: resized_part(d, "dl", 0, part(d, "dl", 0)[1] - 8), "'tf': document lengths do not cover", False),
        (lambda d: renamed_class(d, "Base"), "'tf': override weights left out, which a Base cannot compute", False),
        (lambda d: resized_part(d, "tf", 3, part(d, "tf", 3)[1] - 1), r"'tf': \d+ key marks for \d+ term ids", False),
    ],
    ids=["more weights than postings", "one weight short", "parameters missing", "lengths short", "class without a rule",
         "key marks short"],
)
def test_a_hostile_file_of_left_out_weights_is_refused(tmp_path, derived_file, damage, fault, on_use):
    path = tmp_path / "bad.twk"
    path.write_bytes(damage(derived_file))
    cls = tarnwick.Base if "Base" in fault else tarnwick.BM25
    with pytest.raises(ValueError, match=fault):
        cls().load_index(path)
    if not on_use:
        with pytest.raises(ValueError, match=fault):
            cls().load_index(path, mmap=True)
        return
    model = cls()
    model.load_index(path, mmap=True)
    for _ in range(2):
        with pytest.raises(ValueError, match=fault):
            touch_every_list(model)


def test_a_key_mark_past_1_of_left_out_weights_is_refused_by_a_full_load(tmp_path, derived_file):
    path = tmp_path / "mark.twk"
    path.write_bytes(poke(derived_file, "tf", 3, "<B", 7))
    with pytest.raises(ValueError, match="'tf'.*key mark 7"):
        tarnwick.BM25().load_index(path)
    model = tarnwick.BM25()
    model.load_index(path, mmap=True)   # a mark other than 0 reads as a key, as a slot's does
    touch_every_list(model)


@pytest.mark.parametrize("mmap", [False, True])
def test_weights_computed_at_load_are_stored_once_they_no_longer_follow(tmp_path, derived_file, mmap):
    # Loaded from a version-5 file (weights coded into a table of their values, or computed as
    # queries reach them), then k written: saved with every weight, as version 4, slots and all.
    (tmp_path / "m.twk").write_bytes(derived_file)
    loaded = tarnwick.BM25()
    loaded.load_index(tmp_path / "m.twk", mmap=mmap)
    loaded.save_index(tmp_path / "again.twk")
    assert (tmp_path / "again.twk").read_bytes() == derived_file
    loaded.k = 1.25
    loaded.save_index(tmp_path / "stored.twk")
    assert file_version(tmp_path / "stored.twk") == 4
    again = tarnwick.BM25()
    again.load_index(tmp_path / "stored.twk")
    same(properties(again), properties(loaded))
    same(again.get_scores(queries_for(loaded)), loaded.get_scores(queries_for(loaded)))
    stored = fit("BM25", counts=True, docs=COUNTED_DOCS)
    stored.k = 1.25
    stored.save_index(tmp_path / "built.twk")
    assert (tmp_path / "built.twk").read_bytes() == (tmp_path / "stored.twk").read_bytes()


def test_faults_a_mapped_load_defers_are_raised_when_a_query_meets_them(tmp_path, bm25_file, own_mode_file):
    for label, data, fault, deferred in damaged_files(bm25_file) + own_mode_damage(own_mode_file):
        if deferred is None:
            continue
        path = tmp_path / ("bad-%s.twk" % label.replace(" ", "-"))
        path.write_bytes(data)
        model = tarnwick.BM25()
        model.load_index(path, mmap=True)
        if deferred == ON_USE:
            with pytest.raises(ValueError, match=fault) as info:
                touch_every_list(model)
            assert "index file" in str(info.value), label
            # Still refused, not remembered as checked.
            with pytest.raises(ValueError, match=fault):
                touch_every_list(model)
        else:
            # A flipped bit the structural rules allow changes values, never safety.
            try:
                touch_every_list(model)
            except ValueError as e:
                assert "index file section" in str(e), label


def test_a_file_of_another_class_is_refused(tmp_path):
    fit("BM25L").save_index(tmp_path / "l.twk")
    model = fit("BM25")
    before = properties(model)
    with pytest.raises(ValueError, match="index file holds a BM25L model, not a BM25$"):
        model.load_index(tmp_path / "l.twk")
    same(properties(model), before)
    with pytest.raises(ValueError, match="holds a BM25L model, not a Base"):
        tarnwick.Base().load_index(tmp_path / "l.twk")


# --------------------------------------------------------------------------------------------
# Files on disk


def test_os_errors_are_the_matching_oserror(tmp_path):
    model = fit("BM25")
    with pytest.raises(FileNotFoundError) as info:
        model.load_index(tmp_path / "missing.twk")
    assert info.value.filename == str(tmp_path / "missing.twk")
    with pytest.raises(IsADirectoryError):
        model.save_index(tmp_path)
    with pytest.raises(FileNotFoundError):
        model.save_index(tmp_path / "no-folder" / "m.twk")
    with pytest.raises(TypeError):
        model.load_index(tmp_path / "m.twk", mmap=1)
    assert os.listdir(tmp_path) == []


def test_new_file_takes_the_umask_and_a_replaced_file_keeps_its_mode(tmp_path):
    model = fit("BM25")
    old = os.umask(0o027)
    try:
        model.save_index(tmp_path / "new.twk")
    finally:
        os.umask(old)
    assert os.stat(tmp_path / "new.twk").st_mode & 0o777 == 0o640
    (tmp_path / "kept.twk").write_bytes(b"old")
    os.chmod(tmp_path / "kept.twk", 0o604)
    model.save_index(tmp_path / "kept.twk")
    assert os.stat(tmp_path / "kept.twk").st_mode & 0o777 == 0o604
    assert sorted(os.listdir(tmp_path)) == ["kept.twk", "new.twk"]


def test_save_through_a_symlink_replaces_the_file_it_names(tmp_path):
    (tmp_path / "real.twk").write_bytes(b"old")
    os.symlink("real.twk", tmp_path / "link.twk")
    fit("BM25").save_index(tmp_path / "link.twk")
    assert os.path.islink(tmp_path / "link.twk")
    tarnwick.BM25().load_index(tmp_path / "real.twk")


def test_the_temporary_file_is_private_while_written(tmp_path):
    model = tarnwick.BM25().fit(corpus(8, 60000, [str(i) for i in range(5000)]), counts=True)
    seen = []
    done = threading.Event()

    def watch():
        while not done.is_set():
            for leaf in os.listdir(tmp_path):
                if leaf.endswith(".tmp"):
                    try:
                        seen.append(os.stat(tmp_path / leaf).st_mode & 0o777)
                    except FileNotFoundError:
                        pass

    watcher = threading.Thread(target=watch)
    watcher.start()
    try:
        for _ in range(5):
            model.save_index(tmp_path / "m.twk")
            if seen:
                break
    finally:
        done.set()
        watcher.join()
    assert seen, "the temporary file was never observed"
    # Private while it is written; the target's own bits only once it is complete, just before the
    # rename (a watcher may catch that moment).
    final = os.stat(tmp_path / "m.twk").st_mode & 0o777
    assert 0o600 in seen and set(seen) <= {0o600, final}


FAILING_SAVE = r"""
import os, resource, signal, sys
import tarnwick
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
folder = sys.argv[1]
model = tarnwick.BM25().fit([[str(i), str(i % 7)] for i in range(20000)])
resource.setrlimit(resource.RLIMIT_FSIZE, (4096, 4096))
try:
    model.save_index(os.path.join(folder, "m.twk"))
except OSError as e:
    print(type(e).__name__, e.errno)
"""


def test_a_failed_write_leaves_the_old_file_and_no_litter(tmp_path):
    (tmp_path / "m.twk").write_bytes(b"old contents")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    out = subprocess.run([sys.executable, "-c", FAILING_SAVE, str(tmp_path)], env=env, capture_output=True, text=True)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == ["OSError", str(__import__("errno").EFBIG)]
    assert os.listdir(tmp_path) == ["m.twk"]
    assert (tmp_path / "m.twk").read_bytes() == b"old contents"


# --------------------------------------------------------------------------------------------
# Ctrl-C


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="a reaction time means nothing at the sanitizer's speed")
@pytest.mark.parametrize("step", ["save", "load"])
def test_ctrl_c_in_save_or_load_leaves_the_object_and_the_target_as_they_were(tmp_path, step):
    # Saves (or loads) again and again until Ctrl-C comes from outside; wherever it lands, the
    # target keeps a whole file, no temporary file stays, and an interrupted load changes nothing.
    program = textwrap.dedent("""
        import os, subprocess, sys, time, tarnwick
        folder, step = sys.argv[1], sys.argv[2]
        path = os.path.join(folder, "m.twk")
        corpus = [["t%d" % ((i * 7 + j) % 40000) for j in range(60)] for i in range(60000)]
        model = tarnwick.BM25().fit(corpus)
        model.save_index(path)
        # Ctrl-C goes to Python's handler even where this process started with SIGINT ignored, as a background job does.
        import signal; signal.signal(signal.SIGINT, signal.default_int_handler)
        subprocess.Popen(["sh", "-c", "sleep 0.5; kill -INT %d" % os.getpid()])
        inside, start, seen = None, time.perf_counter(), time.perf_counter() + 60
        try:
            while time.perf_counter() < seen:
                target = tarnwick.BM25()
                target.set_model([["old"]])
                try:
                    model.save_index(path) if step == "save" else target.load_index(path)
                except KeyboardInterrupt:
                    inside = True
                    raise
        except KeyboardInterrupt:
            print("interrupted", time.perf_counter() - start, "inside" if inside else "between")
        print(sorted(os.listdir(folder)))
        # Interrupted in the native code, the object is as it was; just after, as loaded.
        print(target.doc_n in (1, len(corpus)) if inside else True)
        again = tarnwick.BM25()
        again.load_index(path)
        print(again.get_scores([["t1", "t2"]]) == model.get_scores([["t1", "t2"]]))
    """)
    run = subprocess.run([sys.executable, "-c", program, str(tmp_path), step], capture_output=True, text=True,
                         timeout=300)
    assert run.returncode == 0, run.stderr[-2000:]
    lines = run.stdout.split("\n")
    assert lines[0].startswith("interrupted"), run.stdout
    assert float(lines[0].split()[1]) < 0.5 + 1.0
    assert lines[1] == "['m.twk']"
    assert lines[2] == "True"
    assert lines[3] == "True"


def test_a_damaged_list_fails_only_the_pruned_queries_that_read_it(tmp_path, bm25_file):
    # The first pruned query sizes no bounds but its own terms': a mapped open stays lazy, and
    # one damaged posting list refuses only the queries that reach it.
    path = tmp_path / "one-bad-list.twk"
    path.write_bytes(poke(bm25_file, "freq", 3, "<B", 40))
    model = tarnwick.BM25()
    model.load_index(path, mmap=True)
    refused = []
    for term in VOCAB:
        try:
            model._search_pruned([[term]], 1)
        except ValueError as e:
            assert "'freq'" in str(e)
            refused.append(term)
    assert len(refused) == 1
