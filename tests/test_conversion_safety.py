"""Conversion that Python code cannot subvert, all-or-nothing changes and readable errors.

Each mutation case runs in a subprocess: a crash fails that case instead of the whole run.
"""

import os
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
    # The arguments given; those at their defaults are in the signature already.
    assert given.startswith("  given: corpus=[['tok0', 'tok1', 'tok2', ...], ") and "k=" not in given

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


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="the sanitizer reserves far more address space than any limit here")
def test_a_few_long_documents_first_do_not_size_the_whole_corpus():
    # 64 long documents, then many one-token ones: room for the tokens actually given (1.5M, 12 MB),
    # never the first documents' mean times the document count (32 GB).
    program = textwrap.dedent("""
        import resource, tarnwick
        resource.setrlimit(resource.RLIMIT_AS, (3 << 30, 3 << 30))
        corpus = [["t%d" % (j % 500) for j in range(20000)]] * 64 + [["u"]] * 200000
        m = tarnwick.BM25().fit(corpus)
        print(m.doc_n, m.search([["u"]], 1)[1].shape)
    """)
    run = subprocess.run([sys.executable, "-c", program], capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stderr[-2000:]
    assert run.stdout.split("\n")[0] == "200064 (1, 1)"


def run_limited(body, headroom_mib):
    """Runs `body` in a fresh interpreter whose address space may grow `headroom_mib` past what
    importing tarnwick took; returns its stdout lines."""
    program = textwrap.dedent("""
        import resource, tarnwick
        used = int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()
        limit = used + (%d << 20)
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
    """) % headroom_mib + textwrap.dedent(body)
    run = subprocess.run([sys.executable, "-c", program], capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stderr[-2000:]
    return run.stdout.splitlines()


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="the sanitizer reserves far more address space than any limit here")
def test_a_score_matrix_past_the_memory_left_is_refused_before_it_is_made():
    # 20,000 queries x 4,000 documents: 640 MB of float64 where 256 MB are left. Where the system
    # overcommits, no allocator refuses such a matrix in time: it is the filling that fails.
    lines = run_limited("""
        m = tarnwick.BM25().fit([["a", "d%d" % d] for d in range(4000)])
        try:
            m.score([["a"]] * 20000)
        except MemoryError as e:
            print(e)
        print(m.score([["a"]] * 10).shape)
    """, 256)
    assert lines[0].startswith("score(): a float64 array of shape (20000, 4000) needs 0.6 GiB, more than the ")
    assert lines[0].endswith(" of memory available; score fewer queries at once, or use search() for the best documents")
    assert lines[1] == "(10, 4000)"


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="the sanitizer reserves far more address space than any limit here")
def test_more_threads_than_the_memory_limit_allows_do_the_work_with_fewer():
    # 1024 threads reserve 8 GB of stacks: under a 1 GB limit most cannot start, and those that do
    # share the queries; the results do not depend on how many started.
    lines = run_limited("""
        m = tarnwick.BM25().fit([["a", "b%d" % (d % 7), "c%d" % (d % 11)] for d in range(3000)])
        queries = [["a", "b%d" % (q % 7), "c%d" % (q % 13)] for q in range(3000)]
        for call in (lambda t: m.search(queries, 5, threads=t), lambda t: (m.score(queries[:200], threads=t),)):
            alone, many = call(1), call(1024)
            print(all((x == y).all() for x, y in zip(alone, many)))
    """, 1024)
    assert lines == ["True", "True"]


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="the sanitizer's own bookkeeping per allocation swamps what is measured here")
def test_one_long_document_costs_little_scratch_per_token():
    # One document of 4 million tokens (400 distinct token objects): fit holds the document's
    # term ids and the token objects' identities (about 20 bytes a token with the token
    # snapshot), never the lookup scratch of every token at once (more than 30 bytes more).
    lines = run_limited("""
        words = ["w%d" % j for j in range(400)]
        doc = words * 10000
        tarnwick.BM25().fit([words])   # everything fit loads once, before the measure
        before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        m = tarnwick.BM25().fit([doc])
        grown = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before
        print(m.doc_n, m.dl, grown * 1024 / len(doc))
    """, 4096)
    doc_n, length, per_token = lines[0].split(" ")
    assert (doc_n, length) == ("1", "[4000000]")
    assert float(per_token) < 32, "%s bytes of scratch per token" % per_token


# An int past the interpreter's digit limit is described by its size: never printed whole, which
# would raise the interpreter's own ValueError (or, without a limit, take seconds per call).
@pytest.mark.parametrize("call, where, size", [
    (lambda m: m.search([["a"]], 1, threads=10**5000), "'threads'", "<int of 16610 bits>"),
    (lambda m: m.search([["a"]], 1, threads=-(10**5000)), "'threads'", "<negative int of 16610 bits>"),
    (lambda m: m.get_topk([["a"]], n=[10**5000]), "'n'", "[<int of 16610 bits>]"),
])
def test_a_huge_int_is_refused_with_a_short_message(call, where, size):
    model = tarnwick.BM25().fit([["a"], ["b"]])
    with pytest.raises(TypeError) as raised:
        call(model)
    message = str(raised.value)
    assert where in message and size in message and len(message) < 1000
