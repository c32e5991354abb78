"""tarnwick.Analyzer: its tokens against the plain-Python reference (Cranfield, GCIDE, seeded
random Unicode), its configuration surface, and raw text through fit, search, score and the
index file."""

import contextlib
import os
import random
import re
import sys
from pathlib import Path

import numpy as np
import pytest

import tarnwick
from analyzer_reference import ReferenceAnalyzer
from conftest import MODEL_CLASSES

CRANFIELD = Path(os.environ.get("TARNWICK_CRANFIELD", "/work/shared/data/cranfield")) / "cran.all.1400.xml"
GCIDE_INDEX = "/usr/share/dictd/gcide.index"

CONFIGS = {
    "default": {},
    "english": {"stopwords": "english", "stemmer": "english"},
    "folded": {"ascii_fold": True, "min_len": 2, "max_len": 12},
    "case kept": {"lowercase": False, "cjk": "unigrams"},
    "cjk in words": {"cjk": "none", "ascii_fold": True},
    "own stop words": {"stopwords": ["The", "ÉCOLE", "東京", "straße"], "stemmer": "french", "ascii_fold": True},
}


def reference_for(config):
    settings = dict(config)
    if isinstance(settings.get("stopwords"), str):
        settings["stopwords"] = tarnwick.Analyzer(stopwords=settings["stopwords"], lowercase=False).stopwords
    return ReferenceAnalyzer(**settings)


def random_texts(seed, count):
    """Texts drawn from pools that stress the word split: combining marks, astral characters,
    right-to-left scripts, CJK, digits of several scripts, case-folding specials, NUL, lone
    surrogates and any code point at all; some empty, some very long."""
    rng = random.Random(seed)
    pools = [
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789",
        " \t\n.,;:!?'\"-_/()[]{}@#$%^&*+=<>|\\~`",
        "àáâãäåæçèéêëìíîïñòóôõöøùúûüýÿÀÁÂÃÄÅÆÇÈÉÊËÌÍÎÏÑÒÓÔÕÖØÙÚÛÜÝßĳŉǅǈǋ",
        "".join(chr(c) for c in range(0x300, 0x370)),          # combining marks
        "αβγδεζηθικλμνξοπρσςτυφχψωΑΒΓΔΣΩάέήίόύώΐΰ",
        "абвгдежзийклмнопрстуфхцчшщъыьэюяАБВГДЁЖЗ",
        "אבגדהוזחטיכלמנסעפצקרשת" + "ابتثجحخدذرزسشصضطظعغفقكلمنهوي" + "٠١٢٣٤٥٦٧٨٩",
        "東京大学日本語中文字漢字的一是不了人我在有他这中大来上国",
        "ひらがなカタカナアイウエオがぎぐｱｲｳｴｵ々〻ー",
        "한국어문자가나다라마바사",
        "İıſﬁﬂﬀẞΣσςǰΐᾈᾼ\u212a\u2126\u00b5",
        "".join(chr(c) for c in (0x1D400, 0x1D41A, 0x1D7CE, 0x1F600, 0x1F44D, 0x20000, 0x2A6D6, 0x10400, 0x10428, 0x1E900)),
        "\x00\x01\x7f\u200b\u200d\ufeff\u00a0\u3000",
        "\ud800\udfff\udc00",
    ]
    texts = []
    for i in range(count):
        if i % 50 == 0:
            texts.append("")
            continue
        length = rng.choice([1, 5, 20, 80, 300]) if i % 97 else 20000
        chosen = rng.sample(pools, rng.randint(1, 4))
        chars = []
        for _ in range(length):
            if rng.random() < 0.03:
                chars.append(chr(rng.randint(0, 0x10FFFF)))
            else:
                chars.append(rng.choice(rng.choice(chosen)))
        texts.append("".join(chars))
    return texts


def cranfield_texts():
    if not CRANFIELD.exists():
        pytest.skip(f"Cranfield is not at {CRANFIELD}")
    raw = CRANFIELD.read_text(encoding="utf-8")
    return [m.group(1) for m in re.finditer(r"<text>(.*?)</text>", raw, re.S)]


def gcide_texts(limit=5000):
    if not os.path.exists(GCIDE_INDEX):
        pytest.skip("GCIDE (Debian's dict-gcide) is not installed")
    sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "bench"))
    try:
        import corpora
    finally:
        sys.path.pop(0)
    return corpora.gcide_texts(limit)


# --------------------------------------------------------------------------------------------
# Native tokens equal the reference's


@pytest.mark.parametrize("config", CONFIGS.values(), ids=CONFIGS.keys())
@pytest.mark.parametrize("seed", [1, 2])
def test_random_unicode_tokens_equal_the_reference(config, seed):
    texts = random_texts(seed, 400)
    analyzer = tarnwick.Analyzer(**config)
    reference = reference_for(config)
    native = analyzer.tokenize(texts)
    for i, text in enumerate(texts):
        assert native[i] == reference.tokenize(text), f"text {i}: {text[:80]!r}"


@pytest.mark.parametrize("corpus", ["cranfield", "gcide"])
@pytest.mark.parametrize("config", ["default", "english", "folded"])
def test_collection_tokens_equal_the_reference(corpus, config):
    texts = cranfield_texts() if corpus == "cranfield" else gcide_texts()
    analyzer = tarnwick.Analyzer(**CONFIGS[config])
    reference = reference_for(CONFIGS[config])
    assert analyzer.tokenize(texts, threads=2) == [reference.tokenize(t) for t in texts]


def test_cjk_runs_become_bigrams_cut_off_from_their_neighbours():
    analyzer = tarnwick.Analyzer()
    assert analyzer.tokenize("abc東京大学xyz 日 한국어") == [["abc", "東京", "京大", "大学", "xyz", "日", "한국", "국어"]]
    assert tarnwick.Analyzer(cjk="unigrams").tokenize("東京x") == [["東", "京", "x"]]
    assert tarnwick.Analyzer(cjk="none").tokenize("abc東京 x") == [["abc東京", "x"]]


@pytest.mark.parametrize(
    "text, expected",
    [
        ("don't stop-words snake_case", ["don", "t", "stop", "words", "snake", "case"]),
        ("3.14 x2 ٣٤ Ⅻ", ["3", "14", "x2", "٣٤", "ⅻ"]),
        ("STRASSE Straße ﬁne", ["strasse", "strasse", "fine"]),
        ("a\x00b\tc", ["a", "b", "c"]),
    ],
)
def test_word_split_rules(text, expected):
    assert tarnwick.Analyzer().tokenize([text]) == [expected]


def test_tokenize_on_threads_equals_one_thread():
    texts = random_texts(7, 1500)
    analyzer = tarnwick.Analyzer(stopwords=["a", "the"], stemmer="english")
    assert analyzer.tokenize(texts, threads=3) == analyzer.tokenize(texts) == analyzer.tokenize(texts, threads=0)


@contextlib.contextmanager
def stemming_through_python():
    """Words stemmed through PyStemmer's Python interface rather than natively on the workers."""
    before = tarnwick._text._native_stemming(False)
    try:
        yield
    finally:
        tarnwick._text._native_stemming(before)


@pytest.mark.parametrize("stemmer", ["english", "french", "russian", "porter"])
def test_native_stemming_equals_pystemmers_python_interface(stemmer):
    texts = random_texts(3, 300) + gcide_texts(1000)
    analyzer = tarnwick.Analyzer(stemmer=stemmer, stopwords=["the"])
    native = analyzer.tokenize(texts, threads=2)
    with stemming_through_python():
        assert analyzer.tokenize(texts, threads=2) == native
    assert native == [reference_for({"stemmer": stemmer, "stopwords": ["the"]}).tokenize(t) for t in texts]


def test_tokenizer_hook_cuts_cjk_runs_and_its_tokens_are_folded_and_filtered():
    seen = []

    def segment(run):
        seen.append(run)
        return [run[:1], run[1:], "", "AB"]

    analyzer = tarnwick.Analyzer(tokenizer=segment, stopwords=["ab"], min_len=1)
    texts = ["x 東京大学 y 東京大学", "東京大学"]
    assert analyzer.tokenize(texts) == [["x", "東", "京大学", "y", "東", "京大学"], ["東", "京大学"]]
    assert seen == ["東京大学"]   # once per distinct run
    reference = ReferenceAnalyzer(tokenizer=segment, stopwords=["ab"])
    assert analyzer.tokenize(texts) == [reference.tokenize(t) for t in texts]


# --------------------------------------------------------------------------------------------
# The configuration


def test_analyzer_is_a_comparable_immutable_value():
    a = tarnwick.Analyzer(stopwords="english", stemmer="english")
    b = tarnwick.Analyzer(stopwords="english", stemmer="english")
    assert a == b and hash(a) == hash(b)
    assert a != tarnwick.Analyzer(stopwords="english")
    assert tarnwick.Analyzer(stopwords=["The", "the"]) == tarnwick.Analyzer(stopwords={"the"})
    assert repr(a) == "Analyzer(stopwords='english', stemmer='english')"
    assert repr(tarnwick.Analyzer(ascii_fold=True, cjk="none", min_len=2, stopwords=["b", "a"])) == (
        "Analyzer(stopwords={'a', 'b'}, ascii_fold=True, cjk='none', min_len=2)")
    assert "the" in a.stopwords and a.stemmer == "english" and a.lowercase and not a.ascii_fold
    assert (a.cjk, a.min_len, a.max_len, a.tokenizer) == ("bigrams", 1, 64, None)
    with pytest.raises(AttributeError):
        a.stemmer = "french"
    with pytest.raises(AttributeError):
        a.extra = 1


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        ({"stemmer": "klingon"}, ValueError, "unknown stemmer language 'klingon'; known: .*english"),
        ({"stopwords": "klingon"}, ValueError, "unknown stop-word language 'klingon'; known: .*english"),
        ({"cjk": "trigrams"}, ValueError, "cjk must be"),
        ({"min_len": 0}, ValueError, "min_len must be"),
        ({"min_len": 5, "max_len": 4}, ValueError, "exceeds max_len"),
        ({"min_len": 2.0}, TypeError, "min_len: expected int"),
        ({"lowercase": 1}, TypeError, "lowercase: expected bool"),
        ({"stopwords": ["a", 3]}, TypeError, "stopwords: item 1: expected str"),
        ({"stopwords": b"the"}, TypeError, "stopwords: expected"),
        ({"tokenizer": "jieba"}, TypeError, "tokenizer: expected a callable"),
        ({"tokenizer": list, "cjk": "none"}, ValueError, "cjk='none'"),
    ],
)
def test_bad_configuration_is_refused(kwargs, error, message):
    with pytest.raises(error, match=message):
        tarnwick.Analyzer(**kwargs)


@pytest.mark.parametrize("module, kwargs, line", [
    ("Stemmer", {"stemmer": "english"}, "pip install PyStemmer"),
    ("stop_words", {"stopwords": "english"}, "pip install stop-words"),
])
def test_a_missing_dependency_names_its_pip_line(monkeypatch, module, kwargs, line):
    monkeypatch.setitem(sys.modules, module, None)
    with pytest.raises(ImportError, match=line):
        tarnwick.Analyzer(**kwargs)


def test_tokenize_refuses_a_non_str_text_by_position():
    with pytest.raises(TypeError, match="text 2: expected str, got bytes"):
        tarnwick.Analyzer().tokenize(["a", "b", b"c"])


# --------------------------------------------------------------------------------------------
# Raw text through the models

DOCS = [
    "Heat conduction in composite slabs.",
    "Transient heat flow into a double-layer slab!",
    "Boundary-layer flow over a flat plate.",
    "東京大学の研究: heat flows, naïvely.",
    "",
]
QUERIES = ["heat flows in a slab", "flat plates", "東京", "nothing matches"]


def fit_model(name, corpus, **kw):
    model = getattr(tarnwick, name)()
    if name == "BM25F":
        return model.fit([corpus, corpus[::-1]], **kw)
    return model.fit(corpus, **kw)


@pytest.mark.parametrize("name", MODEL_CLASSES)
@pytest.mark.parametrize("counts", [False, True])
def test_fit_on_text_equals_fit_on_the_analyzers_tokens(name, counts):
    analyzer = tarnwick.Analyzer(stopwords="english", stemmer="english", ascii_fold=True)
    from_text = fit_model(name, DOCS, analyzer=analyzer, counts=counts, threads=2)
    from_tokens = fit_model(name, analyzer.tokenize(DOCS), counts=counts)
    assert from_text.analyzer is analyzer and from_tokens.analyzer is None
    query_tokens = analyzer.tokenize(QUERIES)
    np.testing.assert_array_equal(from_text.score(QUERIES), from_tokens.score(query_tokens))
    for got, want in zip(from_text.search(QUERIES, n=3), from_tokens.search(query_tokens, n=3)):
        np.testing.assert_array_equal(got, want)
    # One str is one query; token lists still work on a model with an analyzer.
    np.testing.assert_array_equal(from_text.score(QUERIES[0]), from_tokens.score(query_tokens[:1]))
    np.testing.assert_array_equal(from_text.score(query_tokens), from_tokens.score(query_tokens))
    np.testing.assert_array_equal(from_text.get_scores(query_tokens), from_tokens.get_scores(query_tokens))


@pytest.mark.parametrize("threads", [1, 3])
def test_fit_on_text_with_more_terms_than_two_bytes_can_number(threads):
    # The analysed corpus keeps each id in three bytes: the third must survive.
    rng = random.Random(5)
    words = [f"w{i}x" for i in range(70_000)]
    texts = [" ".join(words[i:i + 7]) for i in range(0, len(words), 7)]
    texts += [" ".join(rng.choices(words, k=rng.randint(0, 30))) for _ in range(3000)]
    analyzer = tarnwick.Analyzer()
    from_text = tarnwick.BM25().fit(texts, analyzer=analyzer, threads=threads)
    from_tokens = tarnwick.BM25().fit(analyzer.tokenize(texts, threads=threads))
    assert len(from_text.df) == len(words)
    assert list(from_text.df.items()) == list(from_tokens.df.items())
    queries = [" ".join(rng.choices(words, k=3)) for _ in range(50)]
    np.testing.assert_array_equal(from_text.score(queries), from_tokens.score(analyzer.tokenize(queries)))


def test_a_model_built_from_tokens_takes_no_text():
    model = tarnwick.BM25().fit([["heat"], ["flow"]])
    with pytest.raises(TypeError):
        model.search("heat")
    with pytest.raises(TypeError):
        model.search(["heat"])


@pytest.mark.parametrize(
    "corpus, message",
    [
        (["fine", 3, "text"], "document 1: expected str, got int"),
        ([["already", "tokens"]], "document 0: expected str, got list"),
        ("one string", "expected a sequence of str"),
    ],
)
def test_bad_text_leaves_the_model_as_it_was(corpus, message):
    analyzer = tarnwick.Analyzer()
    model = tarnwick.BM25().fit(DOCS, analyzer=analyzer)
    before = model.score(QUERIES)
    with pytest.raises(TypeError, match=message):
        model.fit(corpus, analyzer=analyzer)
    with pytest.raises(TypeError, match="expected a tarnwick.Analyzer or None, got str"):
        model.fit(DOCS, analyzer="english")
    np.testing.assert_array_equal(model.score(QUERIES), before)
    assert model.analyzer is analyzer


def test_a_failing_tokenizer_leaves_the_model_as_it_was():
    def broken(run):
        raise RuntimeError("segmenter down")

    model = tarnwick.BM25().fit(DOCS, analyzer=tarnwick.Analyzer())
    before = model.score(QUERIES)
    with pytest.raises(RuntimeError, match="segmenter down"):
        model.fit(DOCS, analyzer=tarnwick.Analyzer(tokenizer=broken))
    with pytest.raises(TypeError, match="tokenizer returned int"):
        model.fit(DOCS, analyzer=tarnwick.Analyzer(tokenizer=lambda run: [1]))
    np.testing.assert_array_equal(model.score(QUERIES), before)


def test_the_analyzer_property_can_be_replaced_and_cleared():
    model = tarnwick.BM25().fit(DOCS, analyzer=tarnwick.Analyzer())
    folding = tarnwick.Analyzer(ascii_fold=True)
    model.analyzer = folding
    assert model.analyzer is folding
    np.testing.assert_array_equal(model.score("NAIVELY"), model.score([["naively"]]))
    model.analyzer = None
    with pytest.raises(TypeError):
        model.score("heat")
    with pytest.raises(TypeError, match="analyzer"):
        model.analyzer = "english"


# --------------------------------------------------------------------------------------------
# The index file keeps the analyzer


@pytest.mark.parametrize("mmap", [False, True])
@pytest.mark.parametrize("name", ["BM25", "BM25T", "BM25F"])
def test_index_file_restores_the_analyzer(tmp_path, name, mmap):
    analyzer = tarnwick.Analyzer(stopwords=["the", "a", "in"], stemmer="english", ascii_fold=True, cjk="unigrams",
                                 min_len=1, max_len=20)
    model = fit_model(name, DOCS, analyzer=analyzer, counts=True)
    path = tmp_path / "model.idx"
    model.save_index(path)
    loaded = getattr(tarnwick, name)()
    loaded.load_index(path, mmap=mmap)
    assert loaded.analyzer == analyzer
    assert loaded.analyzer.stopwords == analyzer.stopwords
    np.testing.assert_array_equal(loaded.score(QUERIES), model.score(QUERIES))


def test_index_file_of_a_token_model_has_no_analyzer(tmp_path):
    loaded_into = tarnwick.BM25().fit(DOCS, analyzer=tarnwick.Analyzer())
    tarnwick.BM25().fit([["heat"]]).save_index(tmp_path / "tokens.idx")
    loaded_into.load_index(tmp_path / "tokens.idx")
    assert loaded_into.analyzer is None


def test_a_loaded_segmenter_index_asks_for_its_tokenizer(tmp_path):
    segment = list
    model = tarnwick.BM25().fit(DOCS, analyzer=tarnwick.Analyzer(tokenizer=segment))
    model.save_index(tmp_path / "seg.idx")
    loaded = tarnwick.BM25()
    loaded.load_index(tmp_path / "seg.idx")
    assert "tokenizer=<not restored>" in repr(loaded.analyzer)
    np.testing.assert_array_equal(loaded.score("heat"), model.score("heat"))   # no CJK run: no need
    with pytest.raises(ValueError, match="tokenizer=your_function"):
        loaded.score("東京")
    loaded.analyzer = tarnwick.Analyzer(tokenizer=segment)
    np.testing.assert_array_equal(loaded.score("東京"), model.score("東京"))


@pytest.mark.parametrize("name", ["BM25", "BM25F"])
def test_add_and_replace_take_raw_text_on_a_model_with_an_analyzer(name):
    analyzer = tarnwick.Analyzer(stopwords="english", stemmer="english")

    def fields(texts):
        return [texts, texts] if name == "BM25F" else texts

    def tokens(texts):
        return fields(analyzer.tokenize(texts))

    grown = getattr(tarnwick, name)().fit(fields(DOCS[:3]), analyzer=analyzer)
    by_tokens = getattr(tarnwick, name)().fit(tokens(DOCS[:3]))
    assert grown.add(fields(DOCS[3:])).tolist() == by_tokens.add(tokens(DOCS[3:])).tolist() == [3, 4]
    grown.replace([0], fields(["flat plate"]))
    by_tokens.replace([0], tokens(["flat plate"]))
    assert grown.analyzer is analyzer
    np.testing.assert_array_equal(grown.score(QUERIES), by_tokens.score(analyzer.tokenize(QUERIES)))
    with pytest.raises(TypeError, match="document 1: expected str, got int"):
        grown.add(fields(["x", 1]))
    np.testing.assert_array_equal(grown.score(QUERIES), by_tokens.score(analyzer.tokenize(QUERIES)))
