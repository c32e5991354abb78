"""Conversion that Python code cannot subvert, all-or-nothing changes and readable errors.

Each mutation case runs in a subprocess: a crash fails that case instead of the whole run.
"""

import subprocess
import sys
import textwrap

import pytest

import tarnwick

# Each case: code that defines `m` (a built model) and then makes one call whose argument
# conversion runs Python code that empties the container being read. The call may succeed or
# raise; it must not crash, and the model must still answer afterwards.
SETUP = """
import tarnwick
m = tarnwick.BM25(); m.set_model([["a", "b"], ["a"]])
class Clears:
    def __init__(self, box): self.box = box
    def __float__(self): self.box.clear(); return 1.0
    def __index__(self): self.box.clear(); return 1
"""

MUTATIONS = [
    ("tf-float", """
L = []
L.extend(Clears(L) for _ in range(2000))
m.tf = {"a": L}
"""),
    ("queries-len", """
outer = []
class Doc:
    def __len__(self): outer.clear(); return 1
    def __getitem__(self, i):
        if i: raise IndexError
        return "a"
outer.extend([Doc()] + [["x"]] * 2000)
m.get_scores(outer)
"""),
    ("df-keys", """
d = {}
d.update({"t%d" % i: Clears(d) for i in range(2000)})
m.df = d
"""),
    ("idf-keys", """
d = {}
d.update({"t%d" % i: Clears(d) for i in range(2000)})
m.idf = d
"""),
    ("freq-index", """
docs = []
docs.extend({"a": Clears(docs), "b": 1} for _ in range(500))
m.freq = docs
"""),
    ("dl-index", """
L = []
L.extend(Clears(L) for _ in range(2000))
m.dl = L
"""),
    ("corpus-n", """
corpus = [["a", "b"]] * 1000
class N:
    def __index__(self): corpus.clear(); return 1
m.get_topk(corpus, N())
"""),
    ("bm25f-b", """
f = tarnwick.BM25F(); f.set_model([[["a"], ["b"]], [["c"], ["d"]]])
L = []
L.extend(Clears(L) for _ in range(2000))
f.b = L
f.get_scores([["a"]])
"""),
    ("bm25f-records", """
f = tarnwick.BM25F(); f.set_model([[["a"], ["b"]], [["c"], ["d"]]])
records = [{"id": "x"}, {"id": "y"}]
class N:
    def __index__(self):
        records[0].clear(); records.clear(); return 2
try:
    f.get_topk_docs([["a"]], records, N())
except TypeError:
    pass
"""),
    ("optk-set", """
t = tarnwick.BM25T(); t.set_model([["a", "b"], ["a"]])
d = {}
d.update({"t%d" % i: Clears(d) for i in range(2000)})
t.optk_set = d
"""),
    ("set-model-inside-float", """
class Rebuild:
    def __float__(self):
        m.set_model([["zz"]] * 3)
        return 2.0
m.idf = {"a": Rebuild(), "b": 1.0}
assert m.idf["a"] == 2.0 and "zz" in m.df
"""),
]


@pytest.mark.parametrize("name, code", MUTATIONS, ids=[c[0] for c in MUTATIONS])
def test_conversion_that_empties_its_container_cannot_crash(name, code):
    program = SETUP + textwrap.dedent(code) + "\nm.get_topk([['a']], 1)\nprint('survived')\n"
    run = subprocess.run([sys.executable, "-c", program], capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr[-2000:]
    assert "survived" in run.stdout


def test_refused_writes_and_builds_leave_model_and_vocabulary_as_they_were():
    model = tarnwick.BM25()
    model.set_model([["a", "b"], ["a", "c"], ["d"]])
    queries = [["a", "b"], ["c", "d", "new"]]
    before = (model.get_scores(queries), model.df, model.idf, model.tf, model.freq)
    for value in ({"x%d" % i: 1.0 for i in range(50)} | {"bad": "1.0"}, {"y": None}):
        with pytest.raises(TypeError):
            model.df = value
    with pytest.raises(TypeError):
        model.set_model([["a"], ["b", None]])
    with pytest.raises(TypeError):
        model.set_model([["a"]], k="1.5")
    assert (model.get_scores(queries), model.df, model.idf, model.tf, model.freq) == before
    # A refused write interned nothing: a later good write does not see the refused keys.
    model.df = {"a": 1.0}
    assert set(model.df) == {"a"} and "x0" not in model.idf


def test_errors_name_the_fault_and_stay_short():
    model = tarnwick.BM25()
    corpus = [["tok%d" % j for j in range(20)] for _ in range(20000)]
    corpus[12345][7] = None
    with pytest.raises(TypeError) as raised:
        model.set_model(corpus)
    message = str(raised.value)
    assert len(message) < 400
    cause, accepts, given = message.splitlines()
    assert cause == ("BM25.set_model(): argument 'corpus', document 12345, token 7: expected str, bytes or "
                     "bytearray, got NoneType")
    assert accepts == "  accepts: set_model(corpus: list[list[str]], k=1.5, b=0.75)"   # the accepted signature
    assert given.startswith("  given: corpus=[['tok0', 'tok1', 'tok2', ...], ") and given.endswith(", k=1.5, b=0.75")

    cases = [
        (lambda: model.get_topk([["a"]], n=-1), "'n'"),
        (lambda: model.set_model([["a"]], k="1.5"), "'k'"),
        (lambda: model.get_scores((w for w in [["a"]])), "'queries'"),
        (lambda: model.get_scores([["a", 3]]), "query 0, token 1"),
        (lambda: model.get_scores(["a"]), "query 0"),
    ]
    for call, where in cases:
        with pytest.raises(TypeError) as raised:
            call()
        assert where in str(raised.value).splitlines()[0] and len(str(raised.value)) < 400


@pytest.mark.parametrize(
    "write",
    [
        lambda m: setattr(m, "doc_n", 2**32 - 1),
        lambda m: setattr(m, "doc_n", 2**64),
    ],
)
def test_document_counts_beyond_32_bit_ids_are_refused(write):
    model = tarnwick.BM25()
    model.set_model([["a"]])
    with pytest.raises(TypeError, match="doc_n"):
        write(model)
    assert model.doc_n == 1
    model.doc_n = 2**32 - 2   # the largest count that fits
    assert model.doc_n == 2**32 - 2
