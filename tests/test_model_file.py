"""The model file: save_model and load_model of every class.

A file is one pickled dict whose keys depend on the class. Round trips are compared bit for bit
(NaN payloads and the sign of zero included), both through the properties and through the
files themselves, since a property does not exist for every field of a key set.
"""

import collections
import gc
import math
import os
import pickle
import random
import shlex
import stat
import struct
import threading

import pytest

from pickle_files import closes_every_file, read_file, write_file

tarnwick = pytest.importorskip("tarnwick")

# Keys in the order written.
KEYS = {
    "TFIDF": ["dl", "doc_n", "freq", "df", "tf", "idf"],
    "BM25": ["k", "b", "dl", "avgdl", "doc_n", "freq", "df", "tf", "idf"],
    "BM11": ["k", "dl", "avgdl", "doc_n", "freq", "df", "tf", "idf"],
    "BM15": ["k", "dl", "avgdl", "doc_n", "freq", "df", "tf", "idf"],
    "BM25L": ["k", "b", "delta", "dl", "avgdl", "doc_n", "freq", "df", "tf", "idf"],
    "BM25Plus": ["k", "b", "delta", "dl", "avgdl", "doc_n", "freq", "df", "tf", "idf"],
    "BM25T": ["k", "b", "eps", "max_iter", "optk_set", "dl", "avgdl", "doc_n", "freq", "df", "tf", "idf"],
    "BM25F": ["k", "b", "w", "doc_n", "field_dl", "field_avgdl", "field_freq", "field_df", "total_df", "tf", "idf"],
}
# Keys in the order read.
READ_ORDER = dict(
    KEYS,
    BM25F=["k", "b", "w", "field_dl", "field_avgdl", "doc_n", "field_freq", "total_df", "field_df", "tf", "idf"],
)
# Base fields that a class's file leaves out, and so a load leaves alone.
NOT_IN_FILE = {"TFIDF": ["avgdl"], "BM25F": ["dl", "avgdl", "df", "freq"]}
CLASS_NAMES = list(KEYS)

VOCAB = ["a", "A", "b", "ab", "é", "日本", "ß", "x y", ""]


def random_corpus(seed, n_docs, vocab=VOCAB):
    rng = random.Random(seed)
    return [[rng.choice(vocab) for _ in range(rng.choice([0, 1, 2, 4, 7]))] for _ in range(n_docs)]


def field_corpus(seed, n_fields, n_docs):
    return [random_corpus(10 * seed + f, n_docs, VOCAB[f::2] + ["z"]) for f in range(n_fields)]


QUERIES = [["a", "b", "a"], ["日本", "zz"], [], ["x y", "", "ß", "ab"]]

# Two builds per class, with different corpora and parameters, so that every field of a key set
# differs between them. The first one yields NaN weights wherever the class can (k = 0 with
# b = 1 divides 0 by 0 in empty documents).
BUILDS = {
    "TFIDF": [{}, {}],
    "BM25": [{"k": 0.0, "b": 1.0}, {"k": 1.2, "b": 0.3}],
    "BM11": [{"k": 0.0}, {"k": 2.0}],
    "BM15": [{"k": 0.9}, {"k": 2.0}],
    "BM25L": [{"k": 1.3, "b": 0.5, "delta": -0.7}, {"k": 1.2, "b": 0.9, "delta": 0.5}],
    "BM25Plus": [{"k": 1.3, "b": 0.5, "delta": 0.7}, {"k": 0.0, "b": 1.0, "delta": 2.0}],
    "BM25T": [{"k": 1.4, "b": 0.6, "eps": 0.01, "max_iter": 20}, {"k": 2.0, "b": 0.2, "eps": 0.1, "max_iter": 3}],
    "BM25F": [{"k": 1.1, "b": [0.5, 1.0], "w": [2.0, 0.5]}, {"k": 1.7, "b": [0.2, 0.3, 0.4], "w": [1.0, 3.0, 0.5]}],
}


def model_class(name):
    cls = getattr(tarnwick, name, None)
    if cls is None:
        pytest.skip("tarnwick.%s is not available yet" % name)
    return cls


def build(name, which=0):
    model = model_class(name)()
    if name == "BM25F":
        model.set_model(field_corpus(which, 2 + which, 9 + 4 * which), **BUILDS[name][which])
    else:
        model.set_model(random_corpus(which, 12 + 5 * which), **BUILDS[name][which])
    return model


def has_property(name, key):
    return isinstance(getattr(model_class(name), key, None), property)


def snapshot(model, name):
    """Every field of the key set that has a property, plus the non-file Base fields."""
    keys = [key for key in KEYS[name] if has_property(name, key)]
    return {key: getattr(model, key) for key in keys + NOT_IN_FILE.get(name, [])}


def same(actual, expected, path="value"):
    """Identical structure and types; floats compared by their 8 bytes."""
    assert type(actual) is type(expected), "%s: %r is not a %s" % (path, actual, type(expected).__name__)
    if isinstance(expected, float):
        assert struct.pack("<d", actual) == struct.pack("<d", expected), "%s: %r != %r" % (path, actual, expected)
    elif isinstance(expected, dict):
        assert actual.keys() == expected.keys(), "%s: keys %r != %r" % (path, sorted(actual), sorted(expected))
        for key in expected:
            same(actual[key], expected[key], "%s[%r]" % (path, key))
    elif isinstance(expected, (list, tuple)):
        assert len(actual) == len(expected), "%s: length %d != %d" % (path, len(actual), len(expected))
        for i, (a, e) in enumerate(zip(actual, expected)):
            same(a, e, "%s[%d]" % (path, i))
    else:
        assert actual == expected, "%s: %r != %r" % (path, actual, expected)


def test_leak_check_catches_an_unclosed_file(tmp_path):
    # The harness itself: without this, closes_every_file could pass vacuously.
    (tmp_path / "f").write_bytes(b"")
    with pytest.raises(AssertionError, match="unclosed"):
        with closes_every_file():
            open(tmp_path / "f", "rb")  # noqa: SIM115


# --------------------------------------------------------------------------------------------
# Round trips and the file's layout


def make_state(name, state, tmp_path):
    if state == "fresh":
        return model_class(name)()
    model = build(name)
    if state == "reloaded":
        model.save_model(str(tmp_path / "first.pkl"))
        model = model_class(name)()
        model.load_model(str(tmp_path / "first.pkl"))
    return model


@pytest.mark.parametrize("state", ["fresh", "built", "reloaded"])
@pytest.mark.parametrize("name", CLASS_NAMES)
def test_round_trip_restores_every_field_and_score(tmp_path, name, state):
    saved = make_state(name, state, tmp_path)
    saved.save_model(str(tmp_path / "model.pkl"))
    loaded = model_class(name)()
    loaded.load_model(str(tmp_path / "model.pkl"))

    expected = snapshot(saved, name)
    fresh = model_class(name)()
    for field in NOT_IN_FILE.get(name, []):
        expected[field] = getattr(fresh, field)  # a load leaves these as they were
    same(snapshot(loaded, name), expected)
    same(loaded.get_scores(QUERIES), saved.get_scores(QUERIES), "get_scores")
    if saved.doc_n:
        same(loaded.get_topk(QUERIES, saved.doc_n), saved.get_topk(QUERIES, saved.doc_n), "get_topk")

    # Fields without a property (BM25F's field_df) are compared through the file.
    loaded.save_model(str(tmp_path / "again.pkl"))
    same(read_file(tmp_path / "again.pkl"), read_file(tmp_path / "model.pkl"), "file")


@pytest.mark.parametrize("name", CLASS_NAMES)
def test_file_is_a_plain_dict_in_key_order(tmp_path, name):
    model = build(name)
    model.save_model(str(tmp_path / "model.pkl"))
    raw = (tmp_path / "model.pkl").read_bytes()
    data = pickle.loads(raw)

    assert type(data) is dict
    assert list(data) == KEYS[name]
    # Exactly pickle.dump of the dict with the default protocol.
    assert raw[:2] == bytes([0x80, pickle.DEFAULT_PROTOCOL])
    assert pickle.dumps(data) == raw

    def plain(value, path):
        assert type(value) in (float, int, str, list, dict), "%s: %r" % (path, type(value))
        if type(value) is dict:
            for key, item in value.items():
                assert type(key) is str, "%s: key %r" % (path, key)
                plain(item, "%s[%r]" % (path, key))
        elif type(value) is list:
            for i, item in enumerate(value):
                plain(item, "%s[%d]" % (path, i))

    plain(data, "file")
    for key in KEYS[name]:
        if has_property(name, key):
            same(data[key], getattr(model, key), key)
    assert data["doc_n"] == model.doc_n > 0
    assert all(len(weights) == model.doc_n for weights in data["tf"].values())


def test_tfidf_file_leaves_avgdl_alone(tmp_path):
    model = build("TFIDF")
    model.save_model(str(tmp_path / "model.pkl"))
    fresh = tarnwick.TFIDF()
    fresh.load_model(str(tmp_path / "model.pkl"))
    assert fresh.avgdl == 0.0

    other = build("TFIDF", 1)
    avgdl = other.avgdl
    assert avgdl not in (0.0, model.avgdl)
    other.load_model(str(tmp_path / "model.pkl"))
    same(other.avgdl, avgdl)
    same(other.get_scores(QUERIES), model.get_scores(QUERIES))


def test_bm25f_file_leaves_the_base_statistics_alone(tmp_path):
    # Base.init on a BM25F object fills the statistics that its file does not carry.
    saved = build("BM25F")
    saved.init(random_corpus(5, saved.doc_n))
    saved.save_model(str(tmp_path / "model.pkl"))
    assert not set(NOT_IN_FILE["BM25F"]) & set(read_file(tmp_path / "model.pkl"))

    loaded = build("BM25F", 1)
    loaded.init(random_corpus(6, loaded.doc_n))
    before = {field: getattr(loaded, field) for field in NOT_IN_FILE["BM25F"]}
    assert before["freq"] and before["avgdl"] != saved.avgdl
    loaded.load_model(str(tmp_path / "model.pkl"))
    same({field: getattr(loaded, field) for field in NOT_IN_FILE["BM25F"]}, before)
    same(loaded.get_scores(QUERIES), saved.get_scores(QUERIES))


def test_base_save_model_dispatches_to_the_class(tmp_path):
    model = build("BM25")
    tarnwick.Base.save_model(model, str(tmp_path / "model.pkl"))
    assert list(read_file(tmp_path / "model.pkl")) == KEYS["BM25"]
    other = tarnwick.BM25()
    tarnwick.Base.load_model(other, str(tmp_path / "model.pkl"))
    same(other.get_scores(QUERIES), model.get_scores(QUERIES))


def test_plain_base_neither_writes_nor_reads(tmp_path):
    base = tarnwick.Base()
    base.init(random_corpus(3, 5))
    before = {f: getattr(base, f) for f in ("doc_n", "avgdl", "dl", "df", "freq", "idf", "tf")}
    assert base.save_model(str(tmp_path / "model.pkl")) is None
    assert base.load_model(str(tmp_path / "missing.pkl")) is None
    assert list(tmp_path.iterdir()) == []

    build("BM25").save_model(str(tmp_path / "bm25.pkl"))
    base.load_model(str(tmp_path / "bm25.pkl"))
    same({f: getattr(base, f) for f in before}, before)


@pytest.mark.parametrize("name", ["Base"] + CLASS_NAMES)
def test_rows_follow_set_model_with_their_docstrings(name):
    cls = model_class(name)
    names = list(vars(cls))
    at = names.index("set_model")
    assert names[at + 1 : at + 3] == ["save_model", "load_model"]
    label = {"Base": "", "TFIDF": " TF-IDF"}.get(name, " " + name)
    assert cls.save_model.__doc__.rstrip().endswith("Save a%s model" % label)
    assert cls.load_model.__doc__.rstrip().endswith("Load a%s model" % label)


# --------------------------------------------------------------------------------------------
# Loading one class's file into another


CROSS_LOADS = [
    ("BM25", "BM11"),
    ("BM25", "BM15"),
    ("BM25", "TFIDF"),
    ("BM25L", "BM25"),
    ("BM25T", "BM25"),
    ("BM25L", "BM25Plus"),
    ("BM25Plus", "BM25L"),
]


@pytest.mark.parametrize("writer, reader", CROSS_LOADS)
def test_reader_takes_its_keys_from_a_richer_file(tmp_path, writer, reader):
    saved = build(writer)
    saved.save_model(str(tmp_path / "model.pkl"))
    data = read_file(tmp_path / "model.pkl")
    loaded = build(reader, 1)
    untouched = {f: getattr(loaded, f) for f in NOT_IN_FILE.get(reader, [])}
    loaded.load_model(str(tmp_path / "model.pkl"))
    for key in KEYS[reader]:
        same(getattr(loaded, key), data[key], key)
    for field, value in untouched.items():
        same(getattr(loaded, field), value, field)
    same(loaded.get_scores(QUERIES), saved.get_scores(QUERIES))


@pytest.mark.parametrize(
    "writer, reader, missing",
    [("BM11", "BM25", "b"), ("TFIDF", "BM25", "k"), ("BM25", "BM25L", "delta"), ("BM25", "BM25T", "eps")],
)
def test_a_poorer_file_names_the_key_it_lacks_and_changes_nothing(tmp_path, writer, reader, missing):
    build(writer).save_model(str(tmp_path / "model.pkl"))
    loaded = build(reader, 1)
    before = snapshot(loaded, reader)
    with pytest.raises(KeyError) as raised:
        loaded.load_model(str(tmp_path / "model.pkl"))
    assert raised.value.args == (missing,)
    same(snapshot(loaded, reader), before)


@pytest.mark.parametrize("name", CLASS_NAMES)
def test_corpus_file_given_to_a_model_changes_nothing(tmp_path, name):
    model = build(name, 1)
    model.save_corpus(str(tmp_path / "corpus.pkl"), ["doc one", "doc two"])
    before = snapshot(model, name)
    with pytest.raises(KeyError) as raised:
        model.load_model(str(tmp_path / "corpus.pkl"))
    assert raised.value.args == (READ_ORDER[name][0],)
    same(snapshot(model, name), before)


def test_model_file_given_to_load_corpus(tmp_path):
    model = build("BM25")
    model.save_model(str(tmp_path / "model.pkl"))
    with pytest.raises(KeyError) as raised:
        model.load_corpus(str(tmp_path / "model.pkl"))
    assert raised.value.args == ("corpus",)


# --------------------------------------------------------------------------------------------
# Conversion of the values read


# A value of the wrong kind for each key: a str for a number or a list, a float for an unsigned
# int, a list for a map, a dict for a list.
UNCONVERTIBLE = {
    "k": "1.5",
    "b": "0.75",
    "delta": [1.0],
    "eps": None,
    "max_iter": 3.0,
    "optk_set": [["a", 1.0]],
    "w": "ab",
    "dl": "abc",
    "avgdl": "1.0",
    "doc_n": 3.0,
    "freq": {"a": 1},
    "df": [["a", 1.0]],
    "tf": [["a", [1.0]]],
    "idf": ["a"],
    "field_dl": [[1.0]],
    "field_avgdl": "ab",
    "field_freq": [{"a": 1}],
    "field_df": {"a": 1.0},
    "total_df": [["a", 1.0]],
}
# BM25F's b is a list of floats.
UNCONVERTIBLE_FOR = {"BM25F": {"b": 0.75}}


def failing_cases():
    for name in CLASS_NAMES:
        for key in READ_ORDER[name]:
            for mode in ("missing", "unconvertible"):
                yield pytest.param(name, key, mode, id="%s-%s-%s" % (name, key, mode))


@pytest.mark.parametrize("name, key, mode", list(failing_cases()))
def test_failing_key_changes_nothing(tmp_path, name, key, mode):
    build(name).save_model(str(tmp_path / "model.pkl"))
    data = read_file(tmp_path / "model.pkl")
    broken = dict(data)
    if mode == "missing":
        del broken[key]
        expected = KeyError
    else:
        broken[key] = UNCONVERTIBLE_FOR.get(name, {}).get(key, UNCONVERTIBLE[key])
        expected = RuntimeError
    write_file(tmp_path / "broken.pkl", broken)

    loaded = build(name, 1)
    before = snapshot(loaded, name)
    queries = [["a", "b"], ["c"], ["zz"]]
    scores_before = loaded.get_scores(queries)
    with closes_every_file(), pytest.raises(expected) as raised:
        loaded.load_model(str(tmp_path / "broken.pkl"))
    if mode == "missing":
        assert raised.value.args == (key,)
    # All or nothing: a load that fails leaves every field and every score as they were.
    same(snapshot(loaded, name), before)
    same(loaded.get_scores(queries), scores_before)
    # Still usable: a complete file loads over the partial state.
    loaded.load_model(str(tmp_path / "model.pkl"))
    same(snapshot(loaded, name), snapshot(build(name), name) | {f: before[f] for f in NOT_IN_FILE.get(name, [])})


# (key, stored value, the field's value after the load, or the exception raised)
CONVERSIONS = [
    ("dl", (3, 1, 0), [3, 1, 0]),
    ("dl", [3, True], [3, 1]),
    ("dl", "abc", RuntimeError),
    ("dl", [1, -1], RuntimeError),
    ("dl", [2**32], RuntimeError),
    ("dl", [1.0], RuntimeError),
    ("doc_n", -1, RuntimeError),
    ("doc_n", 3.0, RuntimeError),
    ("doc_n", 2**64, RuntimeError),
    # Document ids are 32-bit: a count of 2^32 - 1 or more is refused.
    ("doc_n", 2**32 - 2, 2**32 - 2),
    ("doc_n", 2**32 - 1, RuntimeError),
    ("k", 2, 2.0),
    ("k", "2", RuntimeError),
    ("k", None, RuntimeError),
    ("avgdl", 10**400, RuntimeError),
    ("df", [], RuntimeError),
    ("df", {"a": "1"}, RuntimeError),
    ("df", {1: 1.0}, RuntimeError),
    ("df", {"a": 1, b"b": 2.5}, {"a": 1.0, "b": 2.5}),
    ("idf", {"a": -0.0, "b": math.inf}, {"a": -0.0, "b": math.inf}),
    ("freq", [{"a": 1}, {}], [{"a": 1}, {}]),
    ("freq", ({"a": 1},), [{"a": 1}]),
    ("freq", [{"a": 1.0}], RuntimeError),
    ("freq", [{"a": -1}], RuntimeError),
    ("freq", [[("a", 1)]], RuntimeError),
    ("freq", "ab", RuntimeError),
    ("tf", {"a": (1.0, 2)}, {"a": [1.0, 2.0]}),
    ("tf", {"a": "12"}, RuntimeError),
    ("tf", {"a": [1.0, "2"]}, RuntimeError),
    ("tf", {"a": 1.0}, RuntimeError),
]


@pytest.mark.parametrize("key, stored, result", CONVERSIONS)
def test_value_conversion(tmp_path, key, stored, result):
    build("BM25").save_model(str(tmp_path / "model.pkl"))
    data = read_file(tmp_path / "model.pkl")
    data[key] = stored
    write_file(tmp_path / "model.pkl", data)
    loaded = build("BM25", 1)
    before = getattr(loaded, key)
    if isinstance(result, type):
        with pytest.raises(result, match="'%s'" % key):
            loaded.load_model(str(tmp_path / "model.pkl"))
        same(getattr(loaded, key), before)
    else:
        loaded.load_model(str(tmp_path / "model.pkl"))
        same(getattr(loaded, key), result)


def test_bm25t_max_iter_is_an_unsigned_32_bit_int(tmp_path):
    build("BM25T").save_model(str(tmp_path / "model.pkl"))
    data = read_file(tmp_path / "model.pkl")
    loaded = tarnwick.BM25T()
    for value in (2**32, -1, 5.0):
        write_file(tmp_path / "bad.pkl", dict(data, max_iter=value))
        with pytest.raises(RuntimeError):
            loaded.load_model(str(tmp_path / "bad.pkl"))
        assert loaded.max_iter == 0
    write_file(tmp_path / "ok.pkl", dict(data, max_iter=2**32 - 1))
    loaded.load_model(str(tmp_path / "ok.pkl"))
    assert loaded.max_iter == 2**32 - 1


@pytest.mark.parametrize("container", [lambda d: list(d.items()), lambda d: tuple(d.items())], ids=["list", "tuple"])
def test_top_level_pairs_are_converted_by_dict(tmp_path, container):
    saved = build("BM25")
    saved.save_model(str(tmp_path / "model.pkl"))
    write_file(tmp_path / "pairs.pkl", container(read_file(tmp_path / "model.pkl")))
    loaded = tarnwick.BM25()
    loaded.load_model(str(tmp_path / "pairs.pkl"))
    same(snapshot(loaded, "BM25"), snapshot(saved, "BM25"))


@pytest.mark.parametrize(
    "payload, error",
    [
        (pickle.dumps(42), TypeError),
        (pickle.dumps([1, 2]), TypeError),
        (pickle.dumps([("k",)]), ValueError),
        (b"", EOFError),
        (b"not a pickle", pickle.UnpicklingError),
        (pickle.dumps({"k": 1.0, "b": 2.0})[:-5], pickle.UnpicklingError),
    ],
    ids=["int", "list-of-ints", "short-pair", "empty", "garbage", "truncated"],
)
def test_unreadable_file_changes_nothing_and_closes_it(tmp_path, payload, error):
    (tmp_path / "bad.pkl").write_bytes(payload)
    model = build("BM25")
    before = snapshot(model, "BM25")
    with closes_every_file(), pytest.raises(error):
        model.load_model(str(tmp_path / "bad.pkl"))
    same(snapshot(model, "BM25"), before)


# --------------------------------------------------------------------------------------------
# Hostile files


class Call:
    """Pickles as a call of fn(*args), which pickle.load performs."""

    def __init__(self, fn, *args):
        self.fn = fn
        self.args = args

    def __reduce__(self):
        return self.fn, self.args


HOSTILE = [
    pytest.param(lambda marker: Call(os.system, "touch " + shlex.quote(str(marker))), id="os.system"),
    pytest.param(lambda marker: Call(open, str(marker), "w"), id="open"),
]


@pytest.mark.parametrize("make_payload", HOSTILE)
def test_hostile_pickle_runs_nothing(tmp_path, make_payload):
    marker = tmp_path / "marker"
    saved = build("BM25")
    saved.save_model(str(tmp_path / "model.pkl"))
    data = read_file(tmp_path / "model.pkl")
    # The call sits under the first key read, and under "corpus" for load_corpus.
    payload = pickle.dumps(dict(data, k=make_payload(marker), corpus=make_payload(marker)))

    # The payload is live: plain pickle runs it.
    live = pickle.loads(payload)
    if hasattr(live["k"], "close"):
        live["k"].close()
        live["corpus"].close()
    assert marker.exists()
    marker.unlink()

    (tmp_path / "hostile.pkl").write_bytes(payload)
    model = build("BM25", 1)
    before = snapshot(model, "BM25")
    with closes_every_file():
        with pytest.raises(pickle.UnpicklingError, match="refused"):
            model.load_model(str(tmp_path / "hostile.pkl"))
        with pytest.raises(pickle.UnpicklingError, match="refused"):
            model.load_corpus(str(tmp_path / "hostile.pkl"))
    assert not marker.exists()
    same(snapshot(model, "BM25"), before)


def test_every_global_is_refused_even_a_harmless_one(tmp_path):
    build("BM25").save_model(str(tmp_path / "model.pkl"))
    data = collections.OrderedDict(read_file(tmp_path / "model.pkl"))
    write_file(tmp_path / "ordered.pkl", data)
    model = tarnwick.BM25()
    with pytest.raises(pickle.UnpicklingError, match="GLOBAL.*refused"):
        model.load_model(str(tmp_path / "ordered.pkl"))
    assert model.doc_n == 0


# --------------------------------------------------------------------------------------------
# Saving: failures leave the old file, paths


def test_failed_conversion_keeps_the_old_file(tmp_path):
    path = tmp_path / "model.pkl"
    build("BM25").save_model(str(path))
    old = path.read_bytes()
    model = tarnwick.BM25()
    model.set_model([["ok", b"\xff\xfe"], ["ok"]])
    with closes_every_file(), pytest.raises(UnicodeDecodeError):
        model.save_model(str(path))
    assert path.read_bytes() == old
    assert os.listdir(tmp_path) == ["model.pkl"]


try:
    import resource
except ImportError:  # not POSIX
    resource = None


@pytest.mark.skipif(not hasattr(resource, "RLIMIT_FSIZE"), reason="needs RLIMIT_FSIZE")
def test_failed_write_keeps_the_old_file_and_removes_the_temporary(tmp_path):
    # A file size limit makes the write fail half way through dump (EFBIG; Python ignores
    # SIGXFSZ), after the temporary file exists.
    path = tmp_path / "model.pkl"
    tarnwick.BM25().save_model(str(path))
    old = path.read_bytes()
    model = build("BM25", 1)
    soft, hard = resource.getrlimit(resource.RLIMIT_FSIZE)
    try:
        resource.setrlimit(resource.RLIMIT_FSIZE, (len(old) + 64, hard))
        with closes_every_file(), pytest.raises(OSError) as raised:
            model.save_model(str(path))
    finally:
        resource.setrlimit(resource.RLIMIT_FSIZE, (soft, hard))
    assert raised.value.errno == 27  # EFBIG
    assert path.read_bytes() == old
    assert os.listdir(tmp_path) == ["model.pkl"]
    model.save_model(str(path))
    assert read_file(path)["doc_n"] == model.doc_n


def test_save_replaces_the_old_file_whole(tmp_path):
    path = tmp_path / "model.pkl"
    path.write_bytes(b"x" * 100000)
    model = build("BM25")
    model.save_model(str(path))
    same(read_file(path)["tf"], model.tf)
    assert os.listdir(tmp_path) == ["model.pkl"]


def test_save_keeps_the_old_file_permissions_and_new_files_follow_the_umask(tmp_path):
    model = build("BM25")
    path = tmp_path / "model.pkl"
    path.write_bytes(b"")
    os.chmod(path, 0o640)
    model.save_model(str(path))
    assert stat.S_IMODE(os.stat(path).st_mode) == 0o640

    umask = os.umask(0o027)
    try:
        model.save_model(str(tmp_path / "new.pkl"))
        with open(tmp_path / "by-open", "wb"):
            pass
    finally:
        os.umask(umask)
    assert stat.S_IMODE(os.stat(tmp_path / "new.pkl").st_mode) == stat.S_IMODE(os.stat(tmp_path / "by-open").st_mode)


def test_save_through_a_symlink_writes_its_target(tmp_path):
    (tmp_path / "real").mkdir()
    target = tmp_path / "real" / "model.pkl"
    target.write_bytes(b"old")
    link = tmp_path / "link.pkl"
    link.symlink_to(target)
    model = build("BM25")
    model.save_model(str(link))
    assert link.is_symlink()
    assert read_file(target)["doc_n"] == model.doc_n
    assert sorted(os.listdir(tmp_path / "real")) == ["model.pkl"]


@pytest.mark.skipif(not hasattr(os, "mkfifo"), reason="needs named pipes")
def test_save_into_a_pipe_writes_through_it(tmp_path):
    fifo = tmp_path / "pipe"
    os.mkfifo(fifo)
    received = []
    reader = threading.Thread(target=lambda: received.append(fifo.read_bytes()))
    reader.start()
    model = build("BM25")
    model.save_model(str(fifo))
    reader.join(timeout=30)
    assert stat.S_ISFIFO(os.stat(fifo).st_mode)
    assert list(pickle.loads(received[0])) == KEYS["BM25"]


@pytest.mark.parametrize(
    "path, error",
    [
        ("missing-dir/model.pkl", FileNotFoundError),
        ("", FileNotFoundError),
        ("a-dir", IsADirectoryError),
        ("a-dir/", IsADirectoryError),
        ("no-dir/", IsADirectoryError),
        ("a-file/model.pkl", NotADirectoryError),
    ],
)
def test_save_to_an_unusable_path(tmp_path, monkeypatch, path, error):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "a-dir").mkdir()
    (tmp_path / "a-file").write_bytes(b"")
    model = build("BM25")
    with closes_every_file(), pytest.raises(error):
        model.save_model(path)
    assert sorted(os.listdir(tmp_path)) == ["a-dir", "a-file"]
    assert os.listdir(tmp_path / "a-dir") == []


@pytest.mark.parametrize(
    "path, error",
    [
        ("missing.pkl", FileNotFoundError),
        ("missing-dir/model.pkl", FileNotFoundError),
        ("", FileNotFoundError),
        ("a-dir", IsADirectoryError),
    ],
)
def test_load_from_an_unusable_path(tmp_path, monkeypatch, path, error):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "a-dir").mkdir()
    model = build("BM25")
    before = snapshot(model, "BM25")
    with pytest.raises(error):
        model.load_model(path)
    same(snapshot(model, "BM25"), before)


@pytest.mark.skipif(os.name != "posix" or os.geteuid() == 0, reason="permissions do not bind root")
def test_save_over_a_read_only_file_is_refused(tmp_path):
    path = tmp_path / "model.pkl"
    path.write_bytes(b"old")
    os.chmod(path, 0o444)
    with pytest.raises(PermissionError):
        build("BM25").save_model(str(path))
    assert path.read_bytes() == b"old"


def test_bytes_paths(tmp_path):
    model = build("BM25")
    path = os.fsencode(str(tmp_path / "modèle.pkl"))
    model.save_model(path)
    loaded = tarnwick.BM25()
    loaded.load_model(path)
    same(snapshot(loaded, "BM25"), snapshot(model, "BM25"))
    assert os.listdir(tmp_path) == ["modèle.pkl"]


def _loaded_by(method, path):
    model = tarnwick.BM25()
    getattr(model, method)(path)
    return snapshot(model, "BM25")


# A name that is not valid UTF-8 is taken as open() takes it: as bytes, or as the str that
# os.fsdecode makes of them (surrogate-escaped); either way the file gets exactly those bytes.
@pytest.mark.parametrize("as_str", [False, True], ids=["bytes", "surrogate-escaped str"])
@pytest.mark.parametrize("write, read, expected", [
    (lambda p: build("BM25").save_model(p), lambda p: _loaded_by("load_model", p), lambda: snapshot(build("BM25"), "BM25")),
    (lambda p: build("BM25").save_index(p), lambda p: _loaded_by("load_index", p), lambda: snapshot(build("BM25"), "BM25")),
    (lambda p: tarnwick.Base().save_corpus(p, ["a b", "c"]), lambda p: tarnwick.Base().load_corpus(p), lambda: ["a b", "c"]),
], ids=["model file", "index file", "corpus file"])
def test_a_name_that_is_not_utf8(tmp_path, write, read, expected, as_str):
    name = os.fsencode(str(tmp_path)) + b"/\xff\xfe.file"
    path = os.fsdecode(name) if as_str else name
    write(path)
    assert os.listdir(os.fsencode(str(tmp_path))) == [b"\xff\xfe.file"]
    same(read(path), expected())


def test_path_of_the_wrong_type_is_refused_before_anything_runs():
    model = build("BM25")
    for path in (None, 3, ["model.pkl"]):
        with pytest.raises(TypeError):
            model.save_model(path)
        with pytest.raises(TypeError):
            model.load_model(path)


# --------------------------------------------------------------------------------------------
# Large models: memory


def available_memory():
    try:
        with open("/proc/meminfo") as f:
            for line in f:
                if line.startswith("MemAvailable:"):
                    return int(line.split()[1]) * 1024
    except OSError:
        pass
    pytest.skip("needs /proc/meminfo")


def test_save_refuses_a_dense_table_larger_than_memory(tmp_path):
    # n documents of one distinct term each: compact in memory (n postings), but the file's
    # tf holds n * n floats, at least 8 bytes each once materialised.
    n = 2 * math.isqrt(available_memory() // 8) + 1
    if n > 3_000_000:
        pytest.skip("too much memory to exceed cheaply")
    model = tarnwick.BM25()
    model.set_model([[str(i)] for i in range(n)])
    path = tmp_path / "model.pkl"
    path.write_bytes(b"old")
    with pytest.raises(MemoryError, match=r"\b%d floats" % (n * n)):
        model.save_model(str(path))
    assert path.read_bytes() == b"old"
    assert os.listdir(tmp_path) == ["model.pkl"]
    assert model.doc_n == n


@pytest.mark.parametrize(
    "name, which", [("BM25", 0), ("BM25L", 0), ("BM25Plus", 1), ("TFIDF", 0), ("BM25T", 0), ("BM25F", 0)]
)
@pytest.mark.parametrize("reloaded", [False, True], ids=["built", "reloaded"])
def test_dense_table_costs_about_a_list_slot_per_float(tmp_path, name, which, reloaded):
    # Equal floats share one object (a term's absent value, a document's weight), so the
    # dense dict costs about 8 bytes per float rather than 32.
    tracemalloc = pytest.importorskip("tracemalloc")
    vocab = ["t%d" % i for i in range(600)]
    corpus = random_corpus(7, 1500, vocab)
    if name == "BM25F":
        corpus = [corpus, random_corpus(8, 1500, vocab)]
    model = model_class(name)()
    model.set_model(corpus, **BUILDS[name][which])
    path = str(tmp_path / "model.pkl")
    if reloaded:
        model.save_model(path)
        model = model_class(name)()
        model.load_model(path)
    floats = len(model.idf) * model.doc_n
    gc.collect()
    tracemalloc.start()
    try:
        model.save_model(path)
        _, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    assert floats > 500_000
    assert peak < 12 * floats
