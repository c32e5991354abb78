"""Hostile model and corpus files: the bytes are checked before the unpickler sees them.

A refusing find_class alone lets two kinds of file through: one that calls a callable the
unpickler finds without find_class (a copyreg extension it has cached), and one that refers to a
list or dict many times, so that a few kilobytes load as hundreds of megabytes. Each file here is
a few hand-made bytes; the offsets in the expected messages can be checked with pickletools.dis.
"""

import copyreg
import io
import os
import pickle
import re
import struct
import sys

import pytest

from pickle_files import closes_every_file, read_file

tarnwick = pytest.importorskip("tarnwick")

# {"corpus": ... at protocol 2, memoized as pickle writes it: the next opcode is at byte 18.
START = b"\x80\x02}q\x00X\x06\x00\x00\x00corpusq\x01"
assert len(START) == 18

GETCWD_CODE = 1234  # EXT2 argument b"\xd2\x04"


def frame(length):
    return b"\x95" + struct.pack("<Q", length)


# A frame of 10,002 bytes whose last opcode, BINUNICODE at byte 10011, has only the first byte of
# its length inside the frame. Read straight through, the str is 12 bytes long and hides
# EXT2 1234, EMPTY_TUPLE, REDUCE. The C unpickler reading a file holds a frame of 8 KiB or more
# in a buffer of its own and drops the buffer's rest when a read runs past it: it reads the length
# from the next four bytes (0), and then runs the hidden call.
SPLIT_FRAME_BODY = b"N0" * 5000 + b"X\x0c"
SPLIT_FRAME = (
    b"\x80\x04" + frame(len(SPLIT_FRAME_BODY)) + SPLIT_FRAME_BODY + b"\x00\x00\x00\x00" + b"\x83\xd2\x04)RN0N0N0."
)

HOSTILE = [
    # Opcodes that import or call, or reach outside the file.
    pytest.param(START + b"cos\ngetcwd\n)Rs.", "GLOBAL at byte 18", id="GLOBAL"),
    pytest.param(START + b"\x8c\x02os\x8c\x06getcwd\x93)Rs.", "STACK_GLOBAL at byte 30", id="STACK_GLOBAL"),
    pytest.param(START + b"(ios\ngetcwd\ns.", "INST at byte 19", id="INST"),
    pytest.param(START + b"(K\x01os.", "OBJ at byte 21", id="OBJ"),
    pytest.param(START + b"X\x03\x00\x00\x00abc)Rs.", "REDUCE at byte 27", id="REDUCE"),
    pytest.param(START + b"N)\x81s.", "NEWOBJ at byte 20", id="NEWOBJ"),
    pytest.param(START + b"N)}\x92s.", "NEWOBJ_EX at byte 21", id="NEWOBJ_EX"),
    pytest.param(START + b"\x82\x01)Rs.", "EXT1 at byte 18", id="EXT1"),
    pytest.param(START + b"\x83\xd2\x04)Rs.", "EXT2 at byte 18", id="EXT2"),
    pytest.param(START + b"\x84\xd2\x04\x00\x00)Rs.", "EXT4 at byte 18", id="EXT4"),
    pytest.param(START + b"Pid\ns.", "PERSID at byte 18", id="PERSID"),
    pytest.param(START + b"K\x01Qs.", "BINPERSID at byte 20", id="BINPERSID"),
    pytest.param(START + b"]}bs.", "BUILD at byte 20", id="BUILD"),
    pytest.param(START + b"\x97s.", "NEXT_BUFFER at byte 18", id="NEXT_BUFFER"),
    pytest.param(START + b"C\x02ab\x98s.", "READONLY_BUFFER at byte 22", id="READONLY_BUFFER"),
    pytest.param(START + b"\xffs.", "0xff at byte 18", id="unknown-opcode"),
    # A second reference to one container.
    pytest.param(
        b"\x80\x02}q\x00X\x04\x00\x00\x00freqq\x01]q\x02(}q\x03X\x01\x00\x00\x00aK\x01sh\x03es.",
        "BINGET at byte 32",
        id="freq-list-fetching-a-dict",
    ),
    pytest.param(b"(dp0\nVcorpus\np1\n(lp2\nVa\np3\nag2\nas.", "GET at byte 28", id="list-holding-itself"),
    pytest.param(START + b"]r\x02\x00\x00\x00j\x02\x00\x00\x00\x86s.", "LONG_BINGET at byte 24", id="LONG_BINGET-of-a-list"),
    pytest.param(b"\x80\x04}\x94\x8c\x04freq\x94]\x94h\x02\x86s.", "BINGET at byte 13", id="MEMOIZE-then-BINGET"),
    pytest.param(START + b"]2\x86s.", "DUP at byte 19", id="DUP-of-a-list"),
    # A memo index far past the next free slot: the C unpickler would size its memo table by it.
    pytest.param(START + b"]r\xff\xff\xff\xffs.", "LONG_BINPUT at byte 19", id="memo-index-gap"),
    # Opcodes read differently by a file reader than straight through.
    pytest.param(SPLIT_FRAME, "BINUNICODE at byte 10011", id="opcode-split-by-frame-end"),
    pytest.param(b"\x80\x04" + frame(12) + frame(1) + b"N.", "FRAME at byte 11", id="frame-inside-a-frame"),
]


def refusal(what):
    return re.escape("opcode %s refused" % what)


@pytest.mark.parametrize("payload, what", HOSTILE)
def test_hostile_file_is_refused(tmp_path, payload, what):
    path = tmp_path / "hostile.pkl"
    path.write_bytes(payload)
    model = tarnwick.BM25()
    with closes_every_file():
        with pytest.raises(pickle.UnpicklingError, match=refusal(what)):
            model.load_model(str(path))
        with pytest.raises(pickle.UnpicklingError, match=refusal(what)):
            tarnwick.Base().load_corpus(str(path))
    assert model.doc_n == 0


@pytest.fixture
def cached_getcwd_extension():
    """os.getcwd registered as copyreg extension 1234 and unpickled once: the unpickler's cache
    now holds it, and EXT2 1234 pushes it without asking find_class."""
    copyreg.add_extension("os", "getcwd", GETCWD_CODE)
    try:
        assert pickle.loads(b"\x80\x02\x83\xd2\x04.") is os.getcwd
        yield
    finally:
        copyreg.remove_extension("os", "getcwd", GETCWD_CODE)


class RefuseEveryGlobal(pickle.Unpickler):
    def find_class(self, module, name):
        raise pickle.UnpicklingError("global %s.%s refused" % (module, name))


@pytest.mark.parametrize(
    "payload, loaded, what",
    [
        (b"\x80\x02}X\x06\x00\x00\x00corpus\x83\xd2\x04)Rs.", lambda cwd: {"corpus": cwd}, "EXT2 at byte 14"),
        (SPLIT_FRAME, lambda cwd: cwd, "BINUNICODE at byte 10011"),
    ],
    ids=["EXT2-then-REDUCE", "hidden-by-a-frame"],
)
def test_call_of_a_cached_extension_is_refused(tmp_path, cached_getcwd_extension, payload, loaded, what):
    path = tmp_path / "hostile.pkl"
    path.write_bytes(payload)

    # The payload is live: an unpickler whose find_class refuses every global still calls
    # os.getcwd, whether it reads a file on disk or one in memory.
    with open(path, "rb") as f:
        assert RefuseEveryGlobal(f).load() == loaded(os.getcwd())
    assert RefuseEveryGlobal(io.BytesIO(payload)).load() == loaded(os.getcwd())

    with closes_every_file():
        with pytest.raises(pickle.UnpicklingError, match=refusal(what)):
            tarnwick.BM25().load_model(str(path))
        with pytest.raises(pickle.UnpicklingError, match=refusal(what)):
            tarnwick.Base().load_corpus(str(path))


SHARED_DICT = {"a": 1}
SHARED_LIST = ["x", "y"]
SHARED_TUPLE = (1.5, 2.5)


@pytest.mark.parametrize("protocol", list(range(pickle.HIGHEST_PROTOCOL + 1)))
@pytest.mark.parametrize(
    "content",
    [
        {"freq": [SHARED_DICT, SHARED_DICT, SHARED_DICT]},
        {"corpus": SHARED_LIST, "again": SHARED_LIST},
        {"tf": {"a": SHARED_TUPLE, "b": SHARED_TUPLE}},
    ],
    ids=["dict", "list", "tuple"],
)
def test_container_shared_by_pickle_itself_is_refused(tmp_path, protocol, content):
    # pickle writes the second reference to one object as a memo fetch, at every protocol.
    path = tmp_path / "shared.pkl"
    path.write_bytes(pickle.dumps(content, protocol=protocol))
    fetch = r"opcode (GET|BINGET|LONG_BINGET) at byte \d+ refused"
    with pytest.raises(pickle.UnpicklingError, match=fetch):
        tarnwick.BM25().load_model(str(path))
    with pytest.raises(pickle.UnpicklingError, match=fetch):
        tarnwick.Base().load_corpus(str(path))


# --------------------------------------------------------------------------------------------
# Files the library writes, and plain data at every protocol, still load


def saved_model(tmp_path):
    # Repeated terms: pickle shares each term's str between the tables, by memo fetches.
    model = tarnwick.BM25()
    model.set_model([["a", "b", "a"], ["b", "c"], [], ["c", "a"]])
    path = tmp_path / "model.pkl"
    model.save_model(str(path))
    return path


def test_saved_model_loads(tmp_path):
    path = saved_model(tmp_path)
    loaded = tarnwick.BM25()
    loaded.load_model(str(path))
    loaded.save_model(str(tmp_path / "again.pkl"))
    assert read_file(tmp_path / "again.pkl") == read_file(path)


@pytest.mark.parametrize("protocol", list(range(pickle.HIGHEST_PROTOCOL + 1)))
def test_model_at_every_protocol_loads(tmp_path, protocol):
    path = saved_model(tmp_path)
    (tmp_path / "other.pkl").write_bytes(pickle.dumps(read_file(path), protocol=protocol))
    loaded = tarnwick.BM25()
    loaded.load_model(str(tmp_path / "other.pkl"))
    loaded.save_model(str(tmp_path / "again.pkl"))
    assert read_file(tmp_path / "again.pkl") == read_file(path)


def test_saved_corpus_loads(tmp_path):
    docs = ["first document", "", "\u00e9 \u65e5\u672c", "first document"]
    path = tmp_path / "corpus.pkl"
    tarnwick.Base().save_corpus(str(path), docs)
    assert tarnwick.Base().load_corpus(str(path)) == docs


@pytest.mark.parametrize("protocol", list(range(3, pickle.HIGHEST_PROTOCOL + 1)))
def test_corpus_of_bytes_in_a_tuple_loads(tmp_path, protocol):
    # The second raw is a memo fetch of bytes. Before protocol 3 pickle writes bytes as a call of
    # _codecs.encode, which is refused.
    raw = b"raw"
    path = tmp_path / "corpus.pkl"
    path.write_bytes(pickle.dumps({"corpus": (raw, "str", raw)}, protocol=protocol))
    assert tarnwick.Base().load_corpus(str(path)) == [raw, "str", raw]


@pytest.mark.parametrize("opcode", [b"\x8e", b"\x8d", b"B", b"T"], ids=["BINBYTES8", "BINUNICODE8", "BINBYTES", "BINSTRING"])
def test_a_length_past_the_end_is_refused_before_anything_is_allocated(tmp_path, opcode):
    # A few bytes whose length field asks for far more than the file holds: the unpickler would
    # allocate it all before reading.
    width = 8 if opcode in (b"\x8e", b"\x8d") else 4
    data = b"\x80\x04" + opcode + (b"\xff" * (width - 1) + b"\x7f") + b"ab"
    path = tmp_path / "huge.pkl"
    path.write_bytes(data)
    with pytest.raises(pickle.UnpicklingError, match="truncated"):
        tarnwick.Base().load_corpus(str(path))


# Decimal text costs the unpickler time quadratic in its length: with the interpreter's digit
# limit lifted, a megabyte of digits took more than a minute. Such text is refused before it is
# read, with the limit or without it.
@pytest.fixture(params=[None, 0], ids=["default digit limit", "no digit limit"])
def int_digit_limit(request):
    if request.param is None:
        yield
        return
    if not hasattr(sys, "set_int_max_str_digits"):
        pytest.skip("this interpreter has no digit limit")
    previous = sys.get_int_max_str_digits()
    sys.set_int_max_str_digits(request.param)
    try:
        yield
    finally:
        sys.set_int_max_str_digits(previous)


@pytest.mark.parametrize("opcode", [b"I", b"L", b"g", b"p"], ids=["INT", "LONG", "GET", "PUT"])
def test_a_long_decimal_number_is_refused_before_it_is_read(tmp_path, int_digit_limit, opcode):
    path = tmp_path / "long.pkl"
    path.write_bytes(START + opcode + b"1" * 100_000 + b"\n" + b"s.")
    refusal = r"at byte 18 refused: a number written in more than 4302 characters"
    with pytest.raises(pickle.UnpicklingError, match=refusal):
        tarnwick.Base().load_corpus(str(path))
    with pytest.raises(pickle.UnpicklingError, match=refusal):
        tarnwick.BM25().load_model(str(path))
