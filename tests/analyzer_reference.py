"""A plain-Python analyzer written from the definition of tarnwick.Analyzer, one character at a
time with unicodedata and str methods, to check the native one against."""

import functools
import unicodedata

import Stemmer

CJK_NAME_PREFIXES = (
    "CJK UNIFIED IDEOGRAPH",
    "CJK COMPATIBILITY IDEOGRAPH",
    "HIRAGANA",
    "KATAKANA",
    "HALFWIDTH KATAKANA",
    "HANGUL SYLLABLE",
    "IDEOGRAPHIC ITERATION MARK",
    "VERTICAL IDEOGRAPHIC ITERATION MARK",
)


@functools.lru_cache(maxsize=None)
def strip_accents(ch):
    """The character's canonical decomposition without its nonspacing marks."""
    return "".join(x for x in unicodedata.normalize("NFD", ch) if unicodedata.category(x) != "Mn")


def fold(text, lowercase=True, ascii_fold=False):
    if lowercase:
        text = text.casefold()
    if ascii_fold:
        text = "".join(strip_accents(ch) for ch in text)
    return text


@functools.lru_cache(maxsize=None)
def char_class(ch, cjk):
    """None for a separator, "cjk" for a character of a CJK run, "word" for any other word character."""
    if unicodedata.category(ch)[0] not in "LMN":
        return None
    if cjk != "none" and unicodedata.name(ch, "").startswith(CJK_NAME_PREFIXES):
        return "cjk"
    return "word"


def pieces(folded, cjk):
    """(kind, text) for every word and every CJK run, in order."""
    out = []
    current, kind = [], None
    for ch in folded:
        cls = char_class(ch, cjk)
        if cls != kind and current:
            out.append((kind, "".join(current)))
            current = []
        kind = cls
        if cls is not None:
            current.append(ch)
    if current:
        out.append((kind, "".join(current)))
    return out


class ReferenceAnalyzer:
    def __init__(self, *, stopwords=(), stemmer=None, lowercase=True, ascii_fold=False, cjk="bigrams",
                 min_len=1, max_len=64, tokenizer=None):
        self.lowercase, self.ascii_fold, self.cjk = lowercase, ascii_fold, cjk
        self.min_len, self.max_len, self.tokenizer = min_len, max_len, tokenizer
        self.stopwords = {fold(w, lowercase, ascii_fold) for w in stopwords}
        self.stemmer = Stemmer.Stemmer(stemmer) if stemmer else None

    def kept(self, word):
        return self.min_len <= len(word) <= self.max_len and word not in self.stopwords

    def words(self, text):
        out = []
        for kind, piece in pieces(fold(text, self.lowercase, self.ascii_fold), self.cjk):
            if kind == "word":
                candidates = [piece]
            elif self.tokenizer is not None:
                candidates = [fold(t, self.lowercase, self.ascii_fold) for t in self.tokenizer(piece)]
                candidates = [t for t in candidates if t]
            elif self.cjk == "unigrams" or len(piece) == 1:
                candidates = list(piece)
            else:
                candidates = [piece[i:i + 2] for i in range(len(piece) - 1)]
            out.extend(w for w in candidates if self.kept(w))
        return out

    def tokenize(self, text):
        words = self.words(text)
        return self.stemmer.stemWords(words) if self.stemmer else words
