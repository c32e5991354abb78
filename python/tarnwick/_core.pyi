"""Type information for tarnwick, the lexical-retrieval extension module.

Tokens are compared byte for byte: a ``str`` token stands for its UTF-8 bytes, and ``bytes``
or ``bytearray`` tokens are taken as they are. Every model scores a query against a document as

    score(q, d) = sum of idf(u) * w(u, d) over the query's tokens u, in query order,

where a token the model never saw adds nothing. Two weightings exist for every model, chosen by
the ``counts`` switch:

* counts (what ``fit`` builds unless told ``counts=False``): ``c`` is how often the term occurs
  in the document (in BM25F, in the field);
* presence (what ``set_model`` builds on a fresh object): ``t`` is 1 when the term occurs in the
  document, else 0.

Each class lists its weight ``w`` in both forms, with ``L`` the document's length in tokens
(``dl``), ``A`` the mean length (``avgdl``), ``N`` the number of documents (``doc_n``) and
``df`` the number of documents holding the term. Parentheses give the evaluation order; scores
equal these formulas bit for bit in double precision.

Errors shared by every method:

* ``TypeError``: an argument of the wrong type (a corpus that is not a sequence of token
  sequences, a float where a count is expected, ``None`` or an int for a bool switch); the
  message names the argument and the item at fault.
* ``KeyboardInterrupt``: Ctrl-C during long native work; the object is left as it was.

Thread rules (see docs/threads.md): one object may be shared by any number of threads; readers
run in parallel, changes are built aside and swapped in, a failed change leaves the object as it
was.
"""

import os
from collections.abc import Iterable, Sequence, Set as AbstractSet
from typing import Any, SupportsFloat, SupportsIndex

import numpy as np
import numpy.typing as npt

from tarnwick._text import Analyzer

# A token: a str (compared as its UTF-8 bytes), bytes or a bytearray.
_Token = str | bytes | bytearray
# One document or one query.
_Tokens = Sequence[_Token]
# A tokenized corpus, or a batch of queries.
_Corpus = Sequence[_Tokens]
# BM25F's corpus: one tokenized corpus per field, aligned by document.
_FieldCorpus = Sequence[_Corpus]
# The queries of score and search: token lists, or raw texts (a str is one query) when the model
# has an analyzer.
_Queries = _Corpus | str | Sequence[str]
_Float = SupportsFloat | SupportsIndex
_Count = SupportsIndex
_Path = str | bytes | os.PathLike[str] | os.PathLike[bytes]
_Text = str | bytes | bytearray
_Ids = Sequence[SupportsIndex] | AbstractSet[SupportsIndex] | npt.NDArray[np.integer]
# Document ids of a change: one id, a sequence of them or an integer array.
_DocumentIds = _Ids | SupportsIndex
# A corpus part's statistics (shard_statistics, merge_statistics): doc_n, total_length, terms
# and df (int64 array), or for BM25F field_total_length and field_df (int64, a row per term).
_Statistics = dict[str, Any]
# BM25T's sums of ln c carried from part to part (shard_log_sums): doc_n, b, counts and
# log_sums (float64 array, one entry per term of the global statistics).
_LogSums = dict[str, Any]

# Every class is made by pybind11, whose classes have this metaclass (pybind11_builtins.pybind11_type).
class _Pybind11Type(type): ...

class Base(metaclass=_Pybind11Type):
    """Statistics and methods shared by every model; a plain Base has no weights of its own.

    Properties return copies: changing a returned list or dict changes nothing until it is
    assigned back. Writing a statistic changes no weight until the next ``set_tf`` or
    ``set_model``. ``counts`` chooses presence (False, a fresh object's) or count weighting for the
    next weight pass.
    """

    def __init__(self) -> None:
        """An empty model: no documents, no terms."""

    def init(self, corpus: _Corpus) -> None:
        """Count the statistics of ``corpus``: ``doc_n``, ``avgdl``, ``dl``, ``df`` and ``freq``.

        Weights and idf are left as they were. Raises ValueError for a corpus of more than
        2**32 - 2 documents or terms.
        """

    def set_idf(self) -> None:
        """idf[term] = ln(N + 1) - ln(df + 0.5) for every term of ``df``."""

    def get_scores(self, queries: _Corpus) -> list[list[float]]:
        """One list of ``doc_n`` scores per query.

        Raises ValueError when a weight table is shorter than ``doc_n`` (statistics written by
        hand).
        """

    def get_topk(self, queries: _Corpus, n: _Count = 5) -> tuple[list[list[float]], list[list[int]]]:
        """The ``n`` best documents of each query: (scores, document ids), best first.

        The order of equal scores is unspecified; NaN scores rank last. Raises IndexError when
        ``n`` exceeds ``doc_n``.
        """

    def get_topk_docs(self, queries: _Corpus, docs: Sequence[_Text], n: _Count = 5) -> list[list[str]]:
        """The texts ``docs[id]`` of the ``n`` best documents of each query (bytes decoded as UTF-8).

        Raises IndexError when ``n`` exceeds ``doc_n`` or ``docs`` holds fewer than ``doc_n``
        texts.
        """

    def save_corpus(self, filepath: _Path, corpus: Sequence[_Text]) -> None:
        """Write ``corpus`` (a list of texts) to a pickle file, for ``load_corpus``.

        Raises OSError when the file cannot be written.
        """

    def load_corpus(self, filepath: _Path) -> list[str]:
        """The list of texts a ``save_corpus`` file holds.

        The file may name no Python global (pickle.UnpicklingError otherwise), so a hostile file
        cannot run code. Raises OSError, KeyError (no corpus in the file).
        """

    def set_tf(self, k: _Float, b: _Float) -> None:
        """Recompute the weights with these parameters; on a plain Base, does nothing."""

    def set_model(self, corpus: _Corpus, k: _Float, b: _Float) -> None:
        """Build from ``corpus`` with these parameters; on a plain Base, does nothing."""

    def save_model(self, filepath: _Path) -> None:
        """Write the model (one pickled dict of its tables) to ``filepath``, for ``load_model``.

        A plain Base writes nothing. Raises OSError when the file cannot be written.
        """

    def load_model(self, filepath: _Path) -> None:
        """Replace the model by the one a ``save_model`` file of the same class holds.

        The file may name no Python global (pickle.UnpicklingError otherwise). Raises OSError,
        KeyError (a table missing), ValueError (tables of inconsistent sizes); the object is
        unchanged on any error. A plain Base reads nothing.
        """

    def save_index(self, path: _Path) -> None:
        """Write the model to a native index file at ``path``, for ``load_index``.

        Raises OSError when the file cannot be written, RuntimeError on a model never built.
        """

    def load_index(self, path: _Path, *, mmap: bool = False) -> None:
        """Replace the model by the one a ``save_index`` file holds.

        mmap: map the file read-only and use its postings where they lie instead of reading
        and checking it whole (default False); each term's list is then checked on first use,
        and a query meeting a damaged one raises ValueError. Replace a mapped file by rename,
        never truncate it in place. Raises OSError and ValueError (not an index file, or a
        damaged one); the object is unchanged on any error.
        """

    def shard_statistics(self, corpus: _Corpus | _FieldCorpus) -> _Statistics:
        """The statistics of one part of a corpus, as exact integers, for ``merge_statistics``.

        A field corpus for BM25F. BM25T also needs its sums of ln c (``BM25T.shard_log_sums``).
        """

    @staticmethod
    def merge_statistics(parts: Sequence[_Statistics]) -> _Statistics:
        """The statistics of the corpus made of ``parts`` (``shard_statistics``), summed exactly.

        Raises ValueError when the parts differ in form or field count.
        """

    def score(self, queries: _Queries, *, threads: _Count = 1, progress: bool = False) -> npt.NDArray[np.float64]:
        """Scores of every document for each query: a float64 array (len(queries), doc_n).

        Equal bit for bit to ``get_scores``. threads: worker threads (default 1; 0 = one per
        core, at most 1024); the result does not depend on it. progress: show the queries done
        on stderr, a tqdm bar when tqdm is installed (default False: nothing is printed).
        Raises ValueError as ``get_scores``, RuntimeError on a model never built (one built on
        an empty corpus gives a (len(queries), 0) array).
        """

    def search(
        self,
        queries: _Queries,
        n: _Count = 10,
        *,
        threads: _Count = 1,
        subset: _Ids | None = None,
        progress: bool = False,
    ) -> tuple[npt.NDArray[np.float64], npt.NDArray[np.int64]]:
        """The best ``n`` documents of each query: (scores, ids), arrays of shape (len(queries), m).

        m = min(n, doc_n) (default n = 10); best first: score descending, NaN last, equal scores
        by ascending id. Scores equal ``get_scores``' bit for bit. subset: document ids (a
        sequence, a set or an integer array; duplicates ignored) to rank instead of all
        documents; then m = min(n, number of distinct ids). threads and progress as in
        ``score``. A query with no known token scores 0.0 everywhere, so its row holds the
        first m documents (by id) with score 0.0. Raises IndexError for a subset id out of
        range, TypeError for a non-integer array or a mask of bools, RuntimeError on a model
        never built.
        """

    @property
    def doc_n(self) -> int:
        """N, the number of documents."""
    @doc_n.setter
    def doc_n(self, value: _Count) -> None: ...
    @property
    def analyzer(self) -> Analyzer | None:
        """How raw text becomes terms in fit, score and search, or None (token lists only).

        Set by ``fit(..., analyzer=...)`` and kept in the index file.
        """
    @analyzer.setter
    def analyzer(self, value: Analyzer | None) -> None: ...
    @property
    def counts(self) -> bool:
        """The weighting of the next weight pass: False = presence t, True = count c."""
    @counts.setter
    def counts(self, value: bool) -> None: ...
    @property
    def avgdl(self) -> float:
        """A, the mean document length in tokens."""
    @avgdl.setter
    def avgdl(self, value: _Float) -> None: ...
    @property
    def dl(self) -> list[int]:
        """L of each document: its length in tokens."""
    @dl.setter
    def dl(self, value: Sequence[_Count]) -> None: ...
    @property
    def df(self) -> dict[str, float]:
        """Per term, the number of documents that hold it (the number of fields, in BM25F)."""
    @df.setter
    def df(self, value: dict[str, float]) -> None: ...
    @property
    def idf(self) -> dict[str, float]:
        """Per term, its idf."""
    @idf.setter
    def idf(self, value: dict[str, float]) -> None: ...
    @property
    def tf(self) -> dict[str, list[float]]:
        """Per term, its weight w in every document (dense: doc_n floats per term).

        Raises MemoryError when the dense form would not fit.
        """
    @tf.setter
    def tf(self, value: dict[str, Sequence[float]]) -> None: ...
    @property
    def freq(self) -> list[dict[str, int]]:
        """Per document, the count of each term it holds (empty in BM25F: see field_freq)."""
    @freq.setter
    def freq(self, value: list[dict[str, int]]) -> None: ...

class TFIDF(Base):
    """TF-IDF: no parameters.

    presence: w = t / L
    counts:   w = c / L
    idf = ln(N) - ln(df + 1)

    An empty document gets NaN weights (0/0); a term in every document a negative idf.
    """

    def __init__(self) -> None: ...
    def set_tf(self) -> None:  # type: ignore[override]
        """Recompute the weights (presence or counts, as ``counts`` says)."""

    def set_idf(self) -> None:
        """idf[term] = ln(N) - ln(df + 1)."""

    def set_model(self, corpus: _Corpus) -> None:  # type: ignore[override]
        """Build statistics, idf and weights from ``corpus``."""

    def save_model(self, filepath: _Path) -> None: ...
    def load_model(self, filepath: _Path) -> None: ...
    def add(self, corpus: _Corpus | Sequence[str], *, progress: bool = False, threads: _Count = 1) -> npt.NDArray[np.int64]:
        """Append documents and return their ids (int64, from ``doc_n`` before the call on).

        Afterwards every property, score and ranking equals a fresh ``fit`` with the same
        parameters over the whole list of documents (docs/updating.md). A model never built is
        built with the class's default parameters and ``fit``'s default ``counts``. progress:
        show the steps done on stderr. threads: worker threads (default 1; 0 = one per core),
        the same results on any number. Raises ValueError on a shard (``fit_shard``).
        """

    def add_chunks(self, chunks: Iterable[_Corpus | Sequence[str]], *, progress: bool = False, threads: _Count = 1) -> npt.NDArray[np.int64]:
        """Append the documents of every chunk (each a corpus as ``add`` takes) and return their ids.

        One chunk is held at a time: each is counted and dropped before the next is taken, and the
        postings table is laid out once at the end. The model then equals a fresh ``fit`` over all
        its documents with the same parameters (docs/updating.md); a model never built is built
        with the class's default parameters. A failing chunk, or the iterable raising, leaves the
        model as it was. progress: show the documents counted on stderr. threads: worker threads
        for raw-text analysis and the weights (default 1; 0 = one per core).
        """

    def delete(self, ids: _DocumentIds) -> None:
        """Remove the documents at ``ids``: later ones move down, as after ``del docs[i]``.

        Repeated ids count once. IndexError names an id out of range; nothing changes then.
        """

    def replace(self, ids: _DocumentIds, corpus: _Corpus | Sequence[str]) -> None:
        """Put ``corpus[j]`` at position ``ids[j]`` in place of the document there.

        ids must be distinct and in range (ValueError, IndexError); nothing changes on an error.
        """

    def fit(self, corpus: _Corpus | Sequence[str], *, counts: bool = True, progress: bool = False, analyzer: Analyzer | None = None, threads: _Count = 1) -> TFIDF:
        """Build as ``set_model`` and return the model.

        counts: weigh by count c (default True) or by presence t (False). progress: show the
        steps done (documents and terms) on stderr, a tqdm bar when tqdm is installed (default
        False). In every model's ``fit``, a negative or NaN k, b or delta raises ValueError.
        """

    def fit_shard(
        self,
        corpus: _Corpus,
        global_stats: _Statistics,
        *,
        counts: bool = True,
    ) -> TFIDF:
        """Build as ``fit`` over one part of a corpus, with the idf and weights of the whole corpus.

        global_stats: ``merge_statistics`` of every part. Document ids stay local. Raises
        ValueError when global_stats does not cover this part.
        """

class BM25(Base):
    """Okapi BM25.

    presence: w = (t*(k + 1)) / (t + k*((b*L)/A + (1 - b)))
    counts:   w = (c*(k + 1)) / (c + k*((b*L)/A + (1 - b)))
    idf = ln(N + 1) - ln(df + 0.5)

    k: saturation (default 1.5). b: length normalisation, 0 (ignored) to 1 (full) (default 0.75).
    """

    def __init__(self) -> None: ...
    def set_tf(self, k: _Float, b: _Float) -> None:
        """Recompute the weights with ``k`` and ``b`` (no defaults)."""

    def set_model(self, corpus: _Corpus, k: _Float = 1.5, b: _Float = 0.75) -> None:
        """Build statistics, idf and weights from ``corpus``."""

    def save_model(self, filepath: _Path) -> None: ...
    def load_model(self, filepath: _Path) -> None: ...
    def add(self, corpus: _Corpus | Sequence[str], *, progress: bool = False, threads: _Count = 1) -> npt.NDArray[np.int64]:
        """Append documents and return their ids (int64, from ``doc_n`` before the call on).

        Afterwards every property, score and ranking equals a fresh ``fit`` with the same
        parameters over the whole list of documents (docs/updating.md). A model never built is
        built with the class's default parameters and ``fit``'s default ``counts``. progress:
        show the steps done on stderr. threads: worker threads (default 1; 0 = one per core),
        the same results on any number. Raises ValueError on a shard (``fit_shard``).
        """

    def add_chunks(self, chunks: Iterable[_Corpus | Sequence[str]], *, progress: bool = False, threads: _Count = 1) -> npt.NDArray[np.int64]:
        """Append the documents of every chunk (each a corpus as ``add`` takes) and return their ids.

        One chunk is held at a time: each is counted and dropped before the next is taken, and the
        postings table is laid out once at the end. The model then equals a fresh ``fit`` over all
        its documents with the same parameters (docs/updating.md); a model never built is built
        with the class's default parameters. A failing chunk, or the iterable raising, leaves the
        model as it was. progress: show the documents counted on stderr. threads: worker threads
        for raw-text analysis and the weights (default 1; 0 = one per core).
        """

    def delete(self, ids: _DocumentIds) -> None:
        """Remove the documents at ``ids``: later ones move down, as after ``del docs[i]``.

        Repeated ids count once. IndexError names an id out of range; nothing changes then.
        """

    def replace(self, ids: _DocumentIds, corpus: _Corpus | Sequence[str]) -> None:
        """Put ``corpus[j]`` at position ``ids[j]`` in place of the document there.

        ids must be distinct and in range (ValueError, IndexError); nothing changes on an error.
        """

    def fit(
        self, corpus: _Corpus | Sequence[str], k: _Float = 1.5, b: _Float = 0.75, *, counts: bool = True, progress: bool = False, analyzer: Analyzer | None = None, threads: _Count = 1
    ) -> BM25:
        """Build as ``set_model`` and return the model; ``counts`` and ``progress`` as in TFIDF.fit."""

    def fit_shard(
        self,
        corpus: _Corpus,
        global_stats: _Statistics,
        k: _Float = 1.5,
        b: _Float = 0.75,
        *,
        counts: bool = True,
    ) -> BM25:
        """Build as ``fit`` over one part of a corpus, with the idf and weights of the whole corpus.

        global_stats: ``merge_statistics`` of every part. Document ids stay local. Raises
        ValueError when global_stats does not cover this part.
        """

    @property
    def k(self) -> float:
        """Saturation (written alone, changes no weight until set_tf)."""
    @k.setter
    def k(self, value: _Float) -> None: ...
    @property
    def b(self) -> float:
        """Length normalisation."""
    @b.setter
    def b(self, value: _Float) -> None: ...

class BM11(Base):
    """BM11: BM25 with b = 1.

    presence: w = (t*(k + 1)) / (t + k*(L/A))
    counts:   w = (c*(k + 1)) / (c + k*(L/A))
    idf = ln(N + 1) - ln(df + 0.5)

    k: saturation (default 1.5). An empty document gets NaN weights.
    """

    def __init__(self) -> None: ...
    def set_tf(self, k: _Float) -> None:  # type: ignore[override]
        """Recompute the weights with ``k``."""

    def set_model(self, corpus: _Corpus, k: _Float = 1.5) -> None:  # type: ignore[override]
        """Build statistics, idf and weights from ``corpus``."""

    def save_model(self, filepath: _Path) -> None: ...
    def load_model(self, filepath: _Path) -> None: ...
    def add(self, corpus: _Corpus | Sequence[str], *, progress: bool = False, threads: _Count = 1) -> npt.NDArray[np.int64]:
        """Append documents and return their ids (int64, from ``doc_n`` before the call on).

        Afterwards every property, score and ranking equals a fresh ``fit`` with the same
        parameters over the whole list of documents (docs/updating.md). A model never built is
        built with the class's default parameters and ``fit``'s default ``counts``. progress:
        show the steps done on stderr. threads: worker threads (default 1; 0 = one per core),
        the same results on any number. Raises ValueError on a shard (``fit_shard``).
        """

    def add_chunks(self, chunks: Iterable[_Corpus | Sequence[str]], *, progress: bool = False, threads: _Count = 1) -> npt.NDArray[np.int64]:
        """Append the documents of every chunk (each a corpus as ``add`` takes) and return their ids.

        One chunk is held at a time: each is counted and dropped before the next is taken, and the
        postings table is laid out once at the end. The model then equals a fresh ``fit`` over all
        its documents with the same parameters (docs/updating.md); a model never built is built
        with the class's default parameters. A failing chunk, or the iterable raising, leaves the
        model as it was. progress: show the documents counted on stderr. threads: worker threads
        for raw-text analysis and the weights (default 1; 0 = one per core).
        """

    def delete(self, ids: _DocumentIds) -> None:
        """Remove the documents at ``ids``: later ones move down, as after ``del docs[i]``.

        Repeated ids count once. IndexError names an id out of range; nothing changes then.
        """

    def replace(self, ids: _DocumentIds, corpus: _Corpus | Sequence[str]) -> None:
        """Put ``corpus[j]`` at position ``ids[j]`` in place of the document there.

        ids must be distinct and in range (ValueError, IndexError); nothing changes on an error.
        """

    def fit(self, corpus: _Corpus | Sequence[str], k: _Float = 1.5, *, counts: bool = True, progress: bool = False, analyzer: Analyzer | None = None, threads: _Count = 1) -> BM11:
        """Build as ``set_model`` and return the model; ``counts`` and ``progress`` as in TFIDF.fit."""

    def fit_shard(
        self,
        corpus: _Corpus,
        global_stats: _Statistics,
        k: _Float = 1.5,
        *,
        counts: bool = True,
    ) -> BM11:
        """Build as ``fit`` over one part of a corpus, with the idf and weights of the whole corpus.

        global_stats: ``merge_statistics`` of every part. Document ids stay local. Raises
        ValueError when global_stats does not cover this part.
        """

    @property
    def k(self) -> float:
        """Saturation."""
    @k.setter
    def k(self, value: _Float) -> None: ...

class BM15(Base):
    """BM15: BM25 with b = 0 (length ignored).

    presence: w = (t*(k + 1)) / (t + k)
    counts:   w = (c*(k + 1)) / (c + k)
    idf = ln(N + 1) - ln(df + 0.5)

    k: saturation (default 1.5). With presence, a present term weighs exactly 1 for any k > 0.
    """

    def __init__(self) -> None: ...
    def set_tf(self, k: _Float) -> None:  # type: ignore[override]
        """Recompute the weights with ``k``."""

    def set_model(self, corpus: _Corpus, k: _Float = 1.5) -> None:  # type: ignore[override]
        """Build statistics, idf and weights from ``corpus``."""

    def save_model(self, filepath: _Path) -> None: ...
    def load_model(self, filepath: _Path) -> None: ...
    def add(self, corpus: _Corpus | Sequence[str], *, progress: bool = False, threads: _Count = 1) -> npt.NDArray[np.int64]:
        """Append documents and return their ids (int64, from ``doc_n`` before the call on).

        Afterwards every property, score and ranking equals a fresh ``fit`` with the same
        parameters over the whole list of documents (docs/updating.md). A model never built is
        built with the class's default parameters and ``fit``'s default ``counts``. progress:
        show the steps done on stderr. threads: worker threads (default 1; 0 = one per core),
        the same results on any number. Raises ValueError on a shard (``fit_shard``).
        """

    def add_chunks(self, chunks: Iterable[_Corpus | Sequence[str]], *, progress: bool = False, threads: _Count = 1) -> npt.NDArray[np.int64]:
        """Append the documents of every chunk (each a corpus as ``add`` takes) and return their ids.

        One chunk is held at a time: each is counted and dropped before the next is taken, and the
        postings table is laid out once at the end. The model then equals a fresh ``fit`` over all
        its documents with the same parameters (docs/updating.md); a model never built is built
        with the class's default parameters. A failing chunk, or the iterable raising, leaves the
        model as it was. progress: show the documents counted on stderr. threads: worker threads
        for raw-text analysis and the weights (default 1; 0 = one per core).
        """

    def delete(self, ids: _DocumentIds) -> None:
        """Remove the documents at ``ids``: later ones move down, as after ``del docs[i]``.

        Repeated ids count once. IndexError names an id out of range; nothing changes then.
        """

    def replace(self, ids: _DocumentIds, corpus: _Corpus | Sequence[str]) -> None:
        """Put ``corpus[j]`` at position ``ids[j]`` in place of the document there.

        ids must be distinct and in range (ValueError, IndexError); nothing changes on an error.
        """

    def fit(self, corpus: _Corpus | Sequence[str], k: _Float = 1.5, *, counts: bool = True, progress: bool = False, analyzer: Analyzer | None = None, threads: _Count = 1) -> BM15:
        """Build as ``set_model`` and return the model; ``counts`` and ``progress`` as in TFIDF.fit."""

    def fit_shard(
        self,
        corpus: _Corpus,
        global_stats: _Statistics,
        k: _Float = 1.5,
        *,
        counts: bool = True,
    ) -> BM15:
        """Build as ``fit`` over one part of a corpus, with the idf and weights of the whole corpus.

        global_stats: ``merge_statistics`` of every part. Document ids stay local. Raises
        ValueError when global_stats does not cover this part.
        """

    @property
    def k(self) -> float:
        """Saturation."""
    @k.setter
    def k(self, value: _Float) -> None: ...

class BM25L(Base):
    """BM25L: BM25 with a shifted, normalised term frequency.

    presence: s = t / ((b*L)/A + (1 - b)) + delta,  w = (s*(k + 1)) / (s + k)
    counts:   s = c / ((b*L)/A + (1 - b)) + delta,  w = (s*(k + 1)) / (s + k)
    idf = ln(N + 1) - ln(df + 0.5)

    k: saturation (default 1.5). b: length normalisation (default 0.75). delta: shift
    (default 1.0); a document without the term still weighs (delta*(k + 1)) / (delta + k).
    """

    def __init__(self) -> None: ...
    def set_tf(self, k: _Float, b: _Float, delta: _Float) -> None:  # type: ignore[override]
        """Recompute the weights with ``k``, ``b`` and ``delta`` (no defaults)."""

    def set_model(
        self, corpus: _Corpus, k: _Float = 1.5, b: _Float = 0.75, delta: _Float = 1.0
    ) -> None:
        """Build statistics, idf and weights from ``corpus``."""

    def save_model(self, filepath: _Path) -> None: ...
    def load_model(self, filepath: _Path) -> None: ...
    def add(self, corpus: _Corpus | Sequence[str], *, progress: bool = False, threads: _Count = 1) -> npt.NDArray[np.int64]:
        """Append documents and return their ids (int64, from ``doc_n`` before the call on).

        Afterwards every property, score and ranking equals a fresh ``fit`` with the same
        parameters over the whole list of documents (docs/updating.md). A model never built is
        built with the class's default parameters and ``fit``'s default ``counts``. progress:
        show the steps done on stderr. threads: worker threads (default 1; 0 = one per core),
        the same results on any number. Raises ValueError on a shard (``fit_shard``).
        """

    def add_chunks(self, chunks: Iterable[_Corpus | Sequence[str]], *, progress: bool = False, threads: _Count = 1) -> npt.NDArray[np.int64]:
        """Append the documents of every chunk (each a corpus as ``add`` takes) and return their ids.

        One chunk is held at a time: each is counted and dropped before the next is taken, and the
        postings table is laid out once at the end. The model then equals a fresh ``fit`` over all
        its documents with the same parameters (docs/updating.md); a model never built is built
        with the class's default parameters. A failing chunk, or the iterable raising, leaves the
        model as it was. progress: show the documents counted on stderr. threads: worker threads
        for raw-text analysis and the weights (default 1; 0 = one per core).
        """

    def delete(self, ids: _DocumentIds) -> None:
        """Remove the documents at ``ids``: later ones move down, as after ``del docs[i]``.

        Repeated ids count once. IndexError names an id out of range; nothing changes then.
        """

    def replace(self, ids: _DocumentIds, corpus: _Corpus | Sequence[str]) -> None:
        """Put ``corpus[j]`` at position ``ids[j]`` in place of the document there.

        ids must be distinct and in range (ValueError, IndexError); nothing changes on an error.
        """

    def fit(
        self,
        corpus: _Corpus | Sequence[str],
        k: _Float = 1.5,
        b: _Float = 0.75,
        delta: _Float = 1.0,
        *,
        counts: bool = True,
        progress: bool = False, analyzer: Analyzer | None = None, threads: _Count = 1,
    ) -> BM25L:
        """Build as ``set_model`` and return the model; ``counts`` and ``progress`` as in TFIDF.fit."""

    def fit_shard(
        self,
        corpus: _Corpus,
        global_stats: _Statistics,
        k: _Float = 1.5,
        b: _Float = 0.75,
        delta: _Float = 1.0,
        *,
        counts: bool = True,
    ) -> BM25L:
        """Build as ``fit`` over one part of a corpus, with the idf and weights of the whole corpus.

        global_stats: ``merge_statistics`` of every part. Document ids stay local. Raises
        ValueError when global_stats does not cover this part.
        """

    @property
    def k(self) -> float:
        """Saturation."""
    @k.setter
    def k(self, value: _Float) -> None: ...
    @property
    def b(self) -> float:
        """Length normalisation."""
    @b.setter
    def b(self, value: _Float) -> None: ...
    @property
    def delta(self) -> float:
        """Shift of the normalised term frequency."""
    @delta.setter
    def delta(self, value: _Float) -> None: ...

class BM25Plus(Base):
    """BM25+: BM25 with a floor.

    presence: w = (t*(k + 1)) / (t + k*((b*L)/A + (1 - b))) + delta
    counts:   w = (c*(k + 1)) / (c + k*((b*L)/A + (1 - b))) + delta
    idf = ln(N + 1) - ln(df + 0.5)

    k: saturation (default 1.5). b: length normalisation (default 0.75). delta: the floor every
    document gets, term present or not (default 1.0).
    """

    def __init__(self) -> None: ...
    def set_tf(self, k: _Float, b: _Float, delta: _Float) -> None:  # type: ignore[override]
        """Recompute the weights with ``k``, ``b`` and ``delta`` (no defaults)."""

    def set_model(
        self, corpus: _Corpus, k: _Float = 1.5, b: _Float = 0.75, delta: _Float = 1.0
    ) -> None:
        """Build statistics, idf and weights from ``corpus``."""

    def save_model(self, filepath: _Path) -> None: ...
    def load_model(self, filepath: _Path) -> None: ...
    def add(self, corpus: _Corpus | Sequence[str], *, progress: bool = False, threads: _Count = 1) -> npt.NDArray[np.int64]:
        """Append documents and return their ids (int64, from ``doc_n`` before the call on).

        Afterwards every property, score and ranking equals a fresh ``fit`` with the same
        parameters over the whole list of documents (docs/updating.md). A model never built is
        built with the class's default parameters and ``fit``'s default ``counts``. progress:
        show the steps done on stderr. threads: worker threads (default 1; 0 = one per core),
        the same results on any number. Raises ValueError on a shard (``fit_shard``).
        """

    def add_chunks(self, chunks: Iterable[_Corpus | Sequence[str]], *, progress: bool = False, threads: _Count = 1) -> npt.NDArray[np.int64]:
        """Append the documents of every chunk (each a corpus as ``add`` takes) and return their ids.

        One chunk is held at a time: each is counted and dropped before the next is taken, and the
        postings table is laid out once at the end. The model then equals a fresh ``fit`` over all
        its documents with the same parameters (docs/updating.md); a model never built is built
        with the class's default parameters. A failing chunk, or the iterable raising, leaves the
        model as it was. progress: show the documents counted on stderr. threads: worker threads
        for raw-text analysis and the weights (default 1; 0 = one per core).
        """

    def delete(self, ids: _DocumentIds) -> None:
        """Remove the documents at ``ids``: later ones move down, as after ``del docs[i]``.

        Repeated ids count once. IndexError names an id out of range; nothing changes then.
        """

    def replace(self, ids: _DocumentIds, corpus: _Corpus | Sequence[str]) -> None:
        """Put ``corpus[j]`` at position ``ids[j]`` in place of the document there.

        ids must be distinct and in range (ValueError, IndexError); nothing changes on an error.
        """

    def fit(
        self,
        corpus: _Corpus | Sequence[str],
        k: _Float = 1.5,
        b: _Float = 0.75,
        delta: _Float = 1.0,
        *,
        counts: bool = True,
        progress: bool = False, analyzer: Analyzer | None = None, threads: _Count = 1,
    ) -> BM25Plus:
        """Build as ``set_model`` and return the model; ``counts`` and ``progress`` as in TFIDF.fit."""

    def fit_shard(
        self,
        corpus: _Corpus,
        global_stats: _Statistics,
        k: _Float = 1.5,
        b: _Float = 0.75,
        delta: _Float = 1.0,
        *,
        counts: bool = True,
    ) -> BM25Plus:
        """Build as ``fit`` over one part of a corpus, with the idf and weights of the whole corpus.

        global_stats: ``merge_statistics`` of every part. Document ids stay local. Raises
        ValueError when global_stats does not cover this part.
        """

    @property
    def k(self) -> float:
        """Saturation."""
    @k.setter
    def k(self, value: _Float) -> None: ...
    @property
    def b(self) -> float:
        """Length normalisation."""
    @b.setter
    def b(self, value: _Float) -> None: ...
    @property
    def delta(self) -> float:
        """The floor."""
    @delta.setter
    def delta(self, value: _Float) -> None: ...

class BM25T(Base):
    """BM25T: BM25 with a saturation k' of each term's own (``optk_set[term]``).

    presence: w = (t*(k' + 1)) / (k'*((b*L)/A + (1 - b)) + t)
    counts:   w = (c*(k' + 1)) / (k'*((b*L)/A + (1 - b)) + c)
    idf = ln(N + 1) - ln(df + 0.5)

    k' comes from a damped Newton search from x = k over the term's documents, with
    presence: c_d = 1 / ((L/A)*b + (1 - b)),  counts: c_d = count / ((L/A)*b + (1 - b)),
    target = (sum of ln c_d + 1) / df; see docs/choosing-a-model.md for the steps.

    k: starting saturation (default 1.5). b: length normalisation (default 0.75). eps: the
    search's tolerance (default 0.05). max_iter: its step limit (default 100).
    """

    def __init__(self) -> None: ...
    def set_tf(self, k: _Float, b: _Float, eps: _Float, max_iter: _Count) -> None:  # type: ignore[override]
        """Search k' again for every term and recompute the weights (no defaults)."""

    def compute_optimal_k(self, word: str | bytes, k: _Float, sum_log_c: _Float, eps: _Float, max_iter: _Count) -> float:
        """The search for k' of ``word``, from x = ``k``, given the sum of ln c_d over its documents.

        Uses ``df[word]``, or 0 for a term the model does not hold; target = (sum_log_c + 1) / df.
        """

    def set_model(
        self, corpus: _Corpus, k: _Float = 1.5, b: _Float = 0.75, eps: _Float = 0.05, max_iter: _Count = 100
    ) -> None:
        """Build statistics, idf, k' and weights from ``corpus``."""

    def save_model(self, filepath: _Path) -> None: ...
    def load_model(self, filepath: _Path) -> None: ...
    def add(self, corpus: _Corpus | Sequence[str], *, progress: bool = False, threads: _Count = 1) -> npt.NDArray[np.int64]:
        """Append documents and return their ids (int64, from ``doc_n`` before the call on).

        Afterwards every property, score and ranking equals a fresh ``fit`` with the same
        parameters over the whole list of documents (docs/updating.md). A model never built is
        built with the class's default parameters and ``fit``'s default ``counts``. progress:
        show the steps done on stderr. threads: worker threads (default 1; 0 = one per core),
        the same results on any number. Raises ValueError on a shard (``fit_shard``).
        """

    def add_chunks(self, chunks: Iterable[_Corpus | Sequence[str]], *, progress: bool = False, threads: _Count = 1) -> npt.NDArray[np.int64]:
        """Append the documents of every chunk (each a corpus as ``add`` takes) and return their ids.

        One chunk is held at a time: each is counted and dropped before the next is taken, and the
        postings table is laid out once at the end. The model then equals a fresh ``fit`` over all
        its documents with the same parameters (docs/updating.md); a model never built is built
        with the class's default parameters. A failing chunk, or the iterable raising, leaves the
        model as it was. progress: show the documents counted on stderr. threads: worker threads
        for raw-text analysis and the weights (default 1; 0 = one per core).
        """

    def delete(self, ids: _DocumentIds) -> None:
        """Remove the documents at ``ids``: later ones move down, as after ``del docs[i]``.

        Repeated ids count once. IndexError names an id out of range; nothing changes then.
        """

    def replace(self, ids: _DocumentIds, corpus: _Corpus | Sequence[str]) -> None:
        """Put ``corpus[j]`` at position ``ids[j]`` in place of the document there.

        ids must be distinct and in range (ValueError, IndexError); nothing changes on an error.
        """

    def fit(
        self,
        corpus: _Corpus | Sequence[str],
        k: _Float = 1.5,
        b: _Float = 0.75,
        eps: _Float = 0.05,
        max_iter: _Count = 100,
        *,
        counts: bool = True,
        progress: bool = False, analyzer: Analyzer | None = None, threads: _Count = 1,
    ) -> BM25T:
        """Build as ``set_model`` and return the model; ``counts`` and ``progress`` as in TFIDF.fit."""

    def shard_log_sums(
        self,
        corpus: _Corpus,
        global_stats: _Statistics,
        carried: _LogSums | None = None,
        b: _Float = 0.75,
        *,
        counts: bool = True,
    ) -> _LogSums:
        """Each term's running sum of ln c_d, carried through the parts in corpus order.

        ``carried`` (None for the first part) plus the ln c_d of this part's documents, in
        document order, with the whole corpus's mean length (global_stats). The last part's
        result is the whole corpus's sums, for every shard's ``fit_shard``. The model is not
        changed. Raises ValueError when global_stats does not cover this part, when the carried
        sums were taken with another b or counts, or cover too many documents.
        """

    def fit_shard(
        self,
        corpus: _Corpus,
        global_stats: _Statistics,
        log_sums: _LogSums,
        k: _Float = 1.5,
        b: _Float = 0.75,
        eps: _Float = 0.05,
        max_iter: _Count = 100,
        *,
        counts: bool = True,
    ) -> BM25T:
        """Build as ``fit`` over one part of a corpus, with the idf, k' and weights of the whole corpus.

        global_stats: ``merge_statistics`` of every part; log_sums: ``shard_log_sums`` after
        the last part, with the same b and counts. Document ids stay local. Raises ValueError
        when global_stats does not cover this part or log_sums does not cover every document.
        A later ``set_tf`` must keep b and counts.
        """

    @property
    def k(self) -> float:
        """Starting saturation of the search."""
    @k.setter
    def k(self, value: _Float) -> None: ...
    @property
    def b(self) -> float:
        """Length normalisation."""
    @b.setter
    def b(self, value: _Float) -> None: ...
    @property
    def eps(self) -> float:
        """Tolerance of the search."""
    @eps.setter
    def eps(self, value: _Float) -> None: ...
    @property
    def max_iter(self) -> int:
        """Step limit of the search."""
    @max_iter.setter
    def max_iter(self, value: _Count) -> None: ...
    @property
    def optk_set(self) -> dict[str, float]:
        """Per term, its saturation k'."""
    @optk_set.setter
    def optk_set(self, value: dict[str, float]) -> None: ...

class BM25F(Base):
    """BM25F: documents of several fields, each field a tokenized corpus aligned by document.

    presence: x = sum over fields f of (t_f*w_f) / ((L_f*b_f)/A_f + (1 - b_f))
    counts:   x = sum over fields f of (c_f*w_f) / ((L_f*b_f)/A_f + (1 - b_f))
    w = ((k + 1)*x) / (k + x)
    idf = ln(N + 1) - ln(n + 0.5), n = the number of fields whose corpus holds the term

    The sum runs in field order over the fields whose corpus holds the term; t_f / c_f is the
    term's presence / count in field f of the document, L_f the field's length there, A_f its
    mean length. k: saturation (default 1.5). b: per-field length normalisation (default
    [0.75, 0.75]); w: per-field weight (default [3.0, 1.0]); a shorter b or w is padded with
    0.75 or 1.0, a longer one cut.
    """

    def __init__(self) -> None: ...
    def set_tf(  # type: ignore[override]
        self, field_n: _Count, k: _Float, b: Sequence[_Float], w: Sequence[_Float]
    ) -> None:
        """Recompute the weights for ``field_n`` fields (no defaults).

        Raises ValueError when field_n differs from the model's fields or b / w are short.
        """

    def set_idf(self) -> None:
        """idf[term] = ln(N + 1) - ln(n + 0.5), n = fields holding the term (``total_df``)."""

    def set_model(  # type: ignore[override]
        self,
        corpus: _FieldCorpus,
        k: _Float = 1.5,
        b: Sequence[_Float] = [0.75, 0.75],
        w: Sequence[_Float] = [3.0, 1.0],
    ) -> None:
        """Build from one corpus per field. Raises ValueError when fields list different numbers of documents."""

    def save_model(self, filepath: _Path) -> None: ...
    def load_model(self, filepath: _Path) -> None: ...
    def add(self, corpus: _FieldCorpus | Sequence[Sequence[str]], *, progress: bool = False, threads: _Count = 1) -> npt.NDArray[np.int64]:
        """Append documents and return their ids (int64, from ``doc_n`` before the call on).

        Afterwards every property, score and ranking equals a fresh ``fit`` with the same
        parameters over the whole list of documents (docs/updating.md). A model never built is
        built with the class's default parameters and ``fit``'s default ``counts``. progress:
        show the steps done on stderr. threads: worker threads (default 1; 0 = one per core),
        the same results on any number. Raises ValueError on a shard (``fit_shard``).
        """

    def add_chunks(self, chunks: Iterable[_FieldCorpus | Sequence[Sequence[str]]], *, progress: bool = False, threads: _Count = 1) -> npt.NDArray[np.int64]:
        """Append the documents of every chunk (each a corpus as ``add`` takes) and return their ids.

        One chunk is held at a time: each is counted and dropped before the next is taken, and the
        postings table is laid out once at the end. The model then equals a fresh ``fit`` over all
        its documents with the same parameters (docs/updating.md); a model never built is built
        with the class's default parameters. A failing chunk, or the iterable raising, leaves the
        model as it was. progress: show the documents counted on stderr. threads: worker threads
        for raw-text analysis and the weights (default 1; 0 = one per core).
        """

    def delete(self, ids: _DocumentIds) -> None:
        """Remove the documents at ``ids``: later ones move down, as after ``del docs[i]``.

        Repeated ids count once. IndexError names an id out of range; nothing changes then.
        """

    def replace(self, ids: _DocumentIds, corpus: _FieldCorpus | Sequence[Sequence[str]]) -> None:
        """Put ``corpus[j]`` at position ``ids[j]`` in place of the document there.

        ids must be distinct and in range (ValueError, IndexError); nothing changes on an error.
        """

    def fit(
        self,
        corpus: _FieldCorpus | Sequence[Sequence[str]],
        k: _Float = 1.5,
        b: Sequence[_Float] = [0.75, 0.75],
        w: Sequence[_Float] = [3.0, 1.0],
        *,
        counts: bool = True,
        progress: bool = False, analyzer: Analyzer | None = None, threads: _Count = 1,
    ) -> BM25F:
        """Build as ``set_model`` and return the model; ``counts`` and ``progress`` as in TFIDF.fit."""

    def fit_shard(
        self,
        corpus: _FieldCorpus,
        global_stats: _Statistics,
        k: _Float = 1.5,
        b: Sequence[_Float] = [0.75, 0.75],
        w: Sequence[_Float] = [3.0, 1.0],
        *,
        counts: bool = True,
    ) -> BM25F:
        """Build as ``fit`` over one part of a corpus, with the idf and weights of the whole corpus.

        global_stats: ``merge_statistics`` of every part. Document ids stay local. Raises
        ValueError when global_stats does not cover this part.
        """

    def get_topk_docs(  # type: ignore[override]
        self, queries: _Corpus, docs: Sequence[dict[str, str]], n: _Count = 5
    ) -> list[list[dict[str, str]]]:
        """Copies of the records ``docs[id]`` of the ``n`` best documents of each query.

        Raises IndexError when ``n`` exceeds ``doc_n`` or ``docs`` holds fewer than ``doc_n``
        records.
        """

    @property
    def k(self) -> float:
        """Saturation."""
    @k.setter
    def k(self, value: _Float) -> None: ...
    @property
    def b(self) -> list[float]:
        """Per-field length normalisation."""
    @b.setter
    def b(self, value: Sequence[_Float]) -> None: ...
    @property
    def w(self) -> list[float]:
        """Per-field weight."""
    @w.setter
    def w(self, value: Sequence[_Float]) -> None: ...
    @property
    def field_avgdl(self) -> list[float]:
        """A_f: per field, the mean length."""
    @field_avgdl.setter
    def field_avgdl(self, value: Sequence[_Float]) -> None: ...
    @property
    def field_dl(self) -> list[list[int]]:
        """L_f: per field, each document's length in that field."""
    @field_dl.setter
    def field_dl(self, value: Sequence[Sequence[_Count]]) -> None: ...
    @property
    def total_df(self) -> dict[str, float]:
        """Per term, the number of fields whose corpus holds it (n of the idf)."""
    @total_df.setter
    def total_df(self, value: dict[str, float]) -> None: ...
    @property
    def field_freq(self) -> list[list[dict[str, int]]]:
        """Per field, per document, the count of each term."""
    @field_freq.setter
    def field_freq(self, value: list[list[dict[str, int]]]) -> None: ...

