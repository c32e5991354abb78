"""The corpus file: save_corpus and load_corpus, inherited by every class from Base."""

import os
import pickle

import pytest

from pickle_files import closes_every_file, read_file, write_file

tarnwick = pytest.importorskip("tarnwick")

MODEL_NAMES = ["TFIDF", "BM25", "BM11", "BM15", "BM25L", "BM25Plus", "BM25T", "BM25F"]
DOCS = ["first document", "", "é 日本 ß", "tab\tand\nnewline", "a" * 1000]


@pytest.mark.parametrize(
    "given, stored",
    [
        (DOCS, DOCS),
        (tuple(DOCS), DOCS),
        ([b"raw bytes", bytearray(b"array"), "str"], ["raw bytes", "array", "str"]),
        (["caf\u00e9".encode("utf-8")], ["caf\u00e9"]),
        ([], []),
    ],
    ids=["strs", "tuple", "bytes-and-bytearray", "utf-8-bytes", "empty"],
)
def test_round_trip_and_file_layout(tmp_path, given, stored):
    path = tmp_path / "corpus.pkl"
    assert tarnwick.Base().save_corpus(str(path), given) is None
    raw = path.read_bytes()
    assert raw[:2] == bytes([0x80, pickle.DEFAULT_PROTOCOL])
    data = pickle.loads(raw)
    assert type(data) is dict and list(data) == ["corpus"]
    assert type(data["corpus"]) is list and all(type(doc) is str for doc in data["corpus"])
    assert data["corpus"] == stored
    assert pickle.dumps(data) == raw

    loaded = tarnwick.Base().load_corpus(str(path))
    assert type(loaded) is list and loaded == stored


def test_every_class_inherits_both_and_they_touch_no_field(tmp_path):
    for name in MODEL_NAMES:
        cls = getattr(tarnwick, name, None)
        if cls is None:
            continue
        assert "save_corpus" not in vars(cls) and "load_corpus" not in vars(cls)
        model = cls()
        if name != "BM25F":
            model.set_model([["a", "b"], ["b"]])
            before = model.get_scores([["a", "b"]])
        path = str(tmp_path / ("%s.pkl" % name))
        model.save_corpus(path, DOCS)
        assert model.load_corpus(path) == DOCS
        if name != "BM25F":
            assert model.get_scores([["a", "b"]]) == before
            assert model.doc_n == 2


def test_registered_after_get_topk_docs():
    names = list(vars(tarnwick.Base))
    at = names.index("get_topk_docs")
    assert names[at + 1 : at + 3] == ["save_corpus", "load_corpus"]
    assert tarnwick.Base.save_corpus.__doc__.rstrip().endswith("Save a corpus")
    # load_corpus has no docstring of its own, only the generated signature.
    doc = tarnwick.Base.load_corpus.__doc__.strip()
    assert doc.startswith("load_corpus(") and len(doc.splitlines()) == 1


# (value stored under "corpus", what load_corpus returns)
STORED = [
    (["a", "b"], ["a", "b"]),
    (("a", "b"), ["a", "b"]),
    ("ab", ["a", "b"]),
    ({"x": 1, "y": 2}, ["x", "y"]),
    ([1, None, ["nested"], b"bytes"], [1, None, ["nested"], b"bytes"]),
]


@pytest.mark.parametrize("value, returned", STORED, ids=["list", "tuple", "str", "dict", "unchecked"])
def test_value_is_returned_as_a_list_unchecked(tmp_path, value, returned):
    write_file(tmp_path / "corpus.pkl", {"other": 1, "corpus": value})
    loaded = tarnwick.BM25().load_corpus(str(tmp_path / "corpus.pkl"))
    assert type(loaded) is list and loaded == returned


def test_a_list_that_refers_to_itself_is_refused(tmp_path):
    # A file refers to one list at most once: a second reference could make a tiny file load huge.
    corpus = ["a"]
    corpus.append(corpus)
    write_file(tmp_path / "corpus.pkl", {"corpus": corpus})
    with pytest.raises(pickle.UnpicklingError, match="twice"):
        tarnwick.Base().load_corpus(str(tmp_path / "corpus.pkl"))


def test_top_level_pairs_are_converted_by_dict(tmp_path):
    write_file(tmp_path / "corpus.pkl", [("corpus", ["a"])])
    assert tarnwick.Base().load_corpus(str(tmp_path / "corpus.pkl")) == ["a"]


@pytest.mark.parametrize(
    "content, error",
    [
        ({"documents": ["a"]}, KeyError),
        ({"corpus": 3}, TypeError),
        (42, TypeError),
        ([("corpus",)], ValueError),
    ],
    ids=["no-key", "not-iterable", "not-a-dict", "short-pair"],
)
def test_unusable_content(tmp_path, content, error):
    write_file(tmp_path / "corpus.pkl", content)
    with closes_every_file(), pytest.raises(error) as raised:
        tarnwick.Base().load_corpus(str(tmp_path / "corpus.pkl"))
    if error is KeyError:
        assert raised.value.args == ("corpus",)


@pytest.mark.parametrize("corpus", ["a str", b"bytes", [["nested"]], ["ok", 3], None, 42])
def test_corpus_that_is_not_a_sequence_of_strings(tmp_path, corpus):
    with pytest.raises(TypeError):
        tarnwick.Base().save_corpus(str(tmp_path / "corpus.pkl"), corpus)
    assert os.listdir(tmp_path) == []


def test_failed_save_keeps_the_old_file(tmp_path):
    path = tmp_path / "corpus.pkl"
    tarnwick.Base().save_corpus(str(path), ["old"])
    old = path.read_bytes()
    with closes_every_file(), pytest.raises(UnicodeDecodeError):
        tarnwick.Base().save_corpus(str(path), ["new", b"\xff not utf-8"])
    assert path.read_bytes() == old
    assert os.listdir(tmp_path) == ["corpus.pkl"]


def test_save_overwrites_and_leaves_no_temporary(tmp_path):
    path = tmp_path / "corpus.pkl"
    base = tarnwick.Base()
    base.save_corpus(str(path), ["old"] * 1000)
    base.save_corpus(str(path), ["new"])
    assert read_file(path) == {"corpus": ["new"]}
    assert os.listdir(tmp_path) == ["corpus.pkl"]


def test_paths(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "a-dir").mkdir()
    base = tarnwick.Base()
    with pytest.raises(FileNotFoundError):
        base.save_corpus("missing-dir/corpus.pkl", DOCS)
    with pytest.raises(IsADirectoryError):
        base.save_corpus("a-dir", DOCS)
    with pytest.raises(FileNotFoundError):
        base.load_corpus("missing.pkl")
    with pytest.raises(IsADirectoryError):
        base.load_corpus("a-dir")
    assert os.listdir(tmp_path) == ["a-dir"] and os.listdir("a-dir") == []

    base.save_corpus(b"corpus.pkl", DOCS)
    assert base.load_corpus(b"corpus.pkl") == DOCS
    assert base.load_corpus("corpus.pkl") == DOCS
    # A name that is not UTF-8 is taken as open() takes it.
    base.save_corpus(b"\xff.pkl", DOCS)
    assert base.load_corpus(b"\xff.pkl") == DOCS
    assert sorted(os.listdir(tmp_path)) == ["a-dir", "corpus.pkl", "\udcff.pkl"]
