"""The text analyzer: raw text to terms (tarnwick.Analyzer)."""

from collections.abc import Callable, Iterable, Sequence
from typing import SupportsIndex

unicode_version: str

# Every class is made by pybind11, whose classes have this metaclass (pybind11_builtins.pybind11_type).
class _Pybind11Type(type): ...

class Analyzer(metaclass=_Pybind11Type):
    """How raw text becomes terms; immutable, comparable, hashable.

    Words are maximal runs of letters, marks and digits (Unicode categories L, M, N) after case
    folding (``lowercase``, as ``str.casefold``) and accent stripping (``ascii_fold``: each
    character's canonical decomposition without nonspacing marks); everything else separates
    words (apostrophes, hyphens and underscores included). Runs of CJK characters (Han, kana,
    Hangul) become overlapping bigrams (``cjk="bigrams"``), single characters (``"unigrams"``) or
    stay in their word (``"none"``); ``tokenizer``, a callable from a CJK run to a list of str,
    cuts them instead (slower: it runs in Python once per distinct run). Words shorter than
    ``min_len`` or longer than ``max_len`` characters are dropped, then stop words; the rest are
    stemmed by the Snowball stemmer of ``stemmer`` (via PyStemmer).

    stopwords: None, a language name of the stop-words package ("english", "french", ...) or an
    iterable of your own words. stemmer: None or a Snowball language name. Raises ValueError for
    an unknown language (the message lists the known ones), ImportError with the pip line when
    PyStemmer or stop-words is missing.
    """

    def __init__(
        self,
        *,
        stopwords: str | Iterable[str] | None = None,
        stemmer: str | None = None,
        lowercase: bool = True,
        ascii_fold: bool = False,
        cjk: str = "bigrams",
        min_len: int = 1,
        max_len: int = 64,
        tokenizer: Callable[[str], Sequence[str]] | None = None,
    ) -> None: ...
    def tokenize(self, texts: str | Sequence[str], *, threads: SupportsIndex = 1, progress: bool = False) -> list[list[str]]:
        """The terms of each text as fit and search see them (a str is one text).

        threads: worker threads (default 1; 0 = one per core). Raises TypeError naming the
        position of a text that is not a str.
        """
    @property
    def stopwords(self) -> frozenset[str]:
        """The stop words, folded as the text is."""
    @property
    def stemmer(self) -> str | None: ...
    @property
    def lowercase(self) -> bool: ...
    @property
    def ascii_fold(self) -> bool: ...
    @property
    def cjk(self) -> str: ...
    @property
    def min_len(self) -> int: ...
    @property
    def max_len(self) -> int: ...
    @property
    def tokenizer(self) -> Callable[[str], Sequence[str]] | None: ...
    def __eq__(self, other: object) -> bool: ...
    def __hash__(self) -> int: ...
