"""A searchable collection: your ids, texts and metadata in SQLite, ranked by a tarnwick model.

Storage (one directory per collection):

* ``documents.sqlite3``: ids, texts and metadata, in WAL mode; every change (``add``, ``upsert``,
  ``delete``) is one transaction that also records it (a generation number, the generation at
  which each document was added or last replaced, and the keys of documents deleted since the
  last checkpoint). The database is the log: it alone says what the collection holds.
* ``index-<generation>.tnw``: the model at a recorded generation (a checkpoint), written by
  ``save_index`` (a temporary file renamed into place) and opened with ``load_index(mmap=True)``.
  Opening replays the changes recorded after it through the model's ``delete``, ``replace`` and
  ``add``, so whatever point a crash stopped a writer at, the documents and the index agree and
  each change is wholly there or wholly absent.
* ``lock``: held (``flock``) by the one process that has the collection open; another process
  opening it gets ``CollectionLockedError`` at once.

Document positions in the model are the order of each document's key ``seq`` (given out in
increasing order, never reused), so a delete moves later documents down exactly as the model's
``delete`` does, and an ``upsert`` of an existing id replaces the document in place.

A collection in memory (``path=None``) keeps its texts in a list in position order, beside the
model, and its database (also in memory) holds ids and metadata with empty texts: nothing needs
them there, and copying every text into it would double the memory and the time an add takes.
"""

from __future__ import annotations

import fcntl
import itertools
import json
import os
import re
import sqlite3
import threading
from contextlib import AbstractContextManager, nullcontext
from collections.abc import Iterable, Iterator, Mapping, Sequence
from pathlib import Path
from types import TracebackType
from typing import Any, Union, overload

import numpy as np
import numpy.typing as npt

from tarnwick._engine import Engine, analyzer_from_settings, analyzer_settings, default_analyzer, model_class
from tarnwick._hits import _HitBase, _make_hit_rows, _make_hits
from tarnwick._rwlock import ReadWriteLock
from tarnwick._where import check_scalar, compile_where
from tarnwick.reorder import bisection_order

__all__ = ["Collection", "CollectionLockedError", "Hit", "Id"]

#: A document id: a str or an int (64-bit); ``1`` and ``"1"`` are different ids.
Id = Union[str, int]
Metadata = Mapping[str, Any]

_FORMAT = 1
_DATABASE = "documents.sqlite3"
_LOCK = "lock"
_INDEX = re.compile(r"index-(\d+)\.tnw")
_LEFTOVER = re.compile(r"\.tarnwick-[0-9a-f]+\.tmp")
# A checkpoint is written once this many documents changed since the last one (or an eighth
# of the collection, when that is more), and on close.
_CHECKPOINT_MIN = 4096
_REPLAY_CHUNK = 10_000
_FETCH_CHUNK = 512
# Up to this many hits, their distinct keys are found with a set rather than by NumPy.
_FEW_KEYS = 256
# Distinct filters whose accepted documents are kept between searches (oldest dropped first).
_FILTERS_KEPT = 64
# Readers map the database (no system call per page read); SQLite caps it at its compile-time limit.
_MAP_BYTES = 1 << 40
# Lists of values are bound as parameters (SQLite's JSON would end a string at a NUL), in chunks
# padded to a power of two, so that SQLite's statement cache keeps a few shapes only.
_IN_LISTS = {1 << bits: ", ".join("?" * (1 << bits)) for bits in range(3, 10)}

_SCHEMA = """
CREATE TABLE settings(key TEXT PRIMARY KEY, value) WITHOUT ROWID;
CREATE TABLE docs(seq INTEGER PRIMARY KEY, id NOT NULL, text TEXT NOT NULL, metadata TEXT,
                  added INTEGER NOT NULL, changed INTEGER NOT NULL);
CREATE TABLE fields(seq INTEGER NOT NULL, key TEXT NOT NULL, value);
CREATE TABLE gone(seq INTEGER PRIMARY KEY, added INTEGER NOT NULL, deleted INTEGER NOT NULL);
"""
# The metadata indexes; an add that at least doubles the collection drops them and builds them
# again after its rows are in (in the same transaction), which is faster than growing them row by row.
_FIELD_INDEXES = {
    "fields_by_value": "CREATE INDEX fields_by_value ON fields(key, value, seq)",
    "fields_by_doc": "CREATE INDEX fields_by_doc ON fields(seq)",
}
_SCHEMA += "".join(f"{statement};\n" for statement in _FIELD_INDEXES.values())
_BULK_FIELDS = 10_000
# Ids are unique by this index. Collections created before it was named have the table's own
# unique constraint instead, which stays.
_ID_INDEX = {"docs_by_id": "CREATE UNIQUE INDEX docs_by_id ON docs(id)"}
_SCHEMA += "".join(f"{statement};\n" for statement in _ID_INDEX.values())
# Only reopening a stored collection reads documents by generation (replaying changes made since
# its last index checkpoint); a collection in memory skips the cost of keeping these up to date.
_REPLAY_INDEXES = {
    "docs_by_added": "CREATE INDEX docs_by_added ON docs(added)",
    "docs_by_changed": "CREATE INDEX docs_by_changed ON docs(changed)",
}
# An add of at least this many rows that at least doubles the collection builds the indexes of
# its documents again after its rows are in, in its transaction: a fifth less than growing them
# row by row.
_BULK_ROWS = 10_000


class CollectionLockedError(RuntimeError):
    """Another process has the collection open."""


class Hit(_HitBase):
    """One document: its ``id``, ``text``, ``metadata`` and, from a search, its ``score``.

    ``score`` is None for documents returned by ``Collection.get``. ``metadata`` is a dict of
    its own for each hit (decoded from the stored JSON on first use).
    """

    # The fields live in the compiled base, which fills those of a search's hits in one pass.
    __slots__ = ()

    def __init__(self, id: Id, score: float | None, text: str, metadata: dict[str, Any] | None = None,
                 stored: str | None = None) -> None:
        # metadata None with ``stored`` JSON: decoded on first use.
        self.id = id
        self.score = score
        self.text = text
        self._metadata = metadata
        self._stored = stored

    @property
    def metadata(self) -> dict[str, Any]:
        if self._metadata is None:
            stored = self._stored
            # A search decodes its rows' metadata at once and its hits share each row's dict:
            # every hit hands out a copy of its own.
            self._metadata = _own_metadata(stored) if isinstance(stored, dict) else _metadata(stored)
        return self._metadata

    @metadata.setter
    def metadata(self, value: dict[str, Any]) -> None:
        self._metadata = value

    def __reduce__(self) -> tuple[type[Hit], tuple[Id, float | None, str, dict[str, Any]]]:
        return Hit, (self.id, self.score, self.text, self.metadata)

    def __repr__(self) -> str:
        return f"Hit(id={self.id!r}, score={self.score!r}, text={self.text!r}, metadata={self.metadata!r})"

    def __eq__(self, other: object) -> bool:
        if not isinstance(other, Hit):
            return NotImplemented
        return (self.id, self.score, self.text, self.metadata) == (other.id, other.score, other.text, other.metadata)

    __hash__ = None  # type: ignore[assignment]


class _DefaultModel(str):
    """The default of ``model``: "BM25" for a new collection, the stored model otherwise."""


_DEFAULT_MODEL = _DefaultModel("BM25")


class Collection:
    """Documents with ids and metadata, searchable by text, kept in a directory or in memory.

    ``path``: the collection's directory (created when missing) or None to keep it in memory.
    ``model``: a model class name (``"BM25"``, ``"BM11"``, ``"BM15"``, ``"BM25L"``,
    ``"BM25Plus"``, ``"BM25T"``, ``"TFIDF"``), weighing terms by their counts. ``analyzer``: a
    ``tarnwick.Analyzer``; None means English stop words and the English Snowball stemmer.
    ``params``: the model's parameters (``k=1.2, b=0.75``...). Opening an existing collection
    takes its stored settings; a setting given that differs from them raises ValueError.

    One writer and any number of readers may share a collection across threads; a change
    waits for running searches and holds new ones back until it is done. Use it as a context
    manager, or call ``close()``.
    """

    def __init__(self, path: str | os.PathLike[str] | None = None, *, model: str = _DEFAULT_MODEL,
                 analyzer: Any = None, **params: Any) -> None:
        self._path = None if path is None else Path(path)
        self._closed = True
        self._lock_file: int | None = None
        self._rw = ReadWriteLock()
        self._write_lock = threading.Lock()
        self._local = threading.local()
        self._readers: list[sqlite3.Connection] = []
        self._readers_lock = threading.Lock()
        self._memory_lock = threading.Lock()
        self._changed_since_checkpoint = 0
        # Filter results by compiled query, for the current documents: (sql, args) -> positions.
        self._filters: dict[tuple[str, tuple[Any, ...]], npt.NDArray[np.int64]] = {}
        self._filters_lock = threading.Lock()
        try:
            self._open(model, analyzer, params)
        except BaseException:
            self._release()
            raise
        self._closed = False

    # ---- opening and closing ----

    def _open(self, model: str, analyzer: Any, params: dict[str, Any]) -> None:
        if self._path is None:
            self._db = sqlite3.connect(":memory:", isolation_level=None, check_same_thread=False)
            self._create(model, analyzer, params)
            return
        self._path.mkdir(parents=True, exist_ok=True)
        self._take_lock()
        self._db = self._connect()
        exists = self._db.execute("SELECT count(*) FROM sqlite_master WHERE name = 'settings'").fetchone()[0]
        if exists:
            self._load(model, analyzer, params)
        else:
            self._create(model, analyzer, params)

    def _connect(self) -> sqlite3.Connection:
        assert self._path is not None
        db = sqlite3.connect(self._path / _DATABASE, isolation_level=None, check_same_thread=False, timeout=60)
        db.execute("PRAGMA journal_mode=WAL")
        db.execute(f"PRAGMA mmap_size={_MAP_BYTES}")
        # Every acknowledged change is on disk before the call returns.
        db.execute("PRAGMA synchronous=FULL")
        return db

    def _take_lock(self) -> None:
        assert self._path is not None
        fd = os.open(self._path / _LOCK, os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o644)
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            holder = os.pread(fd, 32, 0).decode(errors="replace").strip() or "unknown"
            os.close(fd)
            raise CollectionLockedError(
                f"collection {str(self._path)!r} is open in another process (pid {holder}) or another "
                "Collection object; one process at a time may open it: close the other one first") from None
        os.ftruncate(fd, 0)
        os.pwrite(fd, str(os.getpid()).encode(), 0)
        self._lock_file = fd

    def _create(self, model: str, analyzer: Any, params: dict[str, Any]) -> None:
        name = str(model)
        model_class(name)
        engine = Engine.empty(name, params, default_analyzer() if analyzer is None else analyzer)
        with self._transaction():
            schema = _SCHEMA if self._path is None else _SCHEMA + ";".join(_REPLAY_INDEXES.values())
            for statement in schema.split(";"):
                if statement.strip():
                    self._db.execute(statement)
            settings = {"format": _FORMAT, "model": name, "params": json.dumps(engine.params),
                        "analyzer": json.dumps(analyzer_settings(engine.analyzer)),
                        "generation": 0, "checkpoint": 0, "next_seq": 0}
            self._db.executemany("INSERT INTO settings VALUES (?, ?)", settings.items())
            if self._path is not None:
                engine.save(self._index_path(0))
        self._engine = engine
        self._doc_indexes = self._indexes_of_docs()
        self._seqs: npt.NDArray[np.int64] = np.empty(0, dtype=np.int64)
        # The texts in position order, for a collection in memory; None when the database has them.
        self._texts: list[str] | None = [] if self._path is None else None

    def _load(self, model: str, analyzer: Any, params: dict[str, Any]) -> None:
        settings = dict(self._db.execute("SELECT key, value FROM settings").fetchall())
        if settings.get("format") != _FORMAT:
            raise ValueError(f"collection {str(self._path)!r}: unknown storage format {settings.get('format')!r}")
        name = settings["model"]
        if model is not _DEFAULT_MODEL and model != name:
            raise ValueError(f"collection {str(self._path)!r} holds a {name} model, not {model!r}")
        stored_analyzer = analyzer_from_settings(json.loads(settings["analyzer"]), analyzer)
        self._remove_leftovers(settings["checkpoint"])
        engine = Engine.load(name, self._index_path(settings["checkpoint"]), stored_analyzer)
        stored = engine.params
        for key, value in params.items():
            if key not in stored:
                raise ValueError(f"model {name!r} has no parameter {key!r}")
            if value != stored[key]:
                raise ValueError(f"collection {str(self._path)!r} has {key}={stored[key]!r}, not {value!r}")
        self._doc_indexes = self._indexes_of_docs()
        self._seqs = self._replay(engine, settings["checkpoint"])
        self._texts = None
        self._engine = engine

    def _remove_leftovers(self, checkpoint: int) -> None:
        """Temporary files and superseded checkpoints a stopped writer may have left."""
        assert self._path is not None
        for entry in os.scandir(self._path):
            index = _INDEX.fullmatch(entry.name)
            if _LEFTOVER.fullmatch(entry.name) or (index and int(index.group(1)) != checkpoint):
                os.unlink(entry.path)

    def _replay(self, engine: Engine, checkpoint: int) -> npt.NDArray[np.int64]:
        """Bring the model from the checkpoint to the database's state; the keys in position order."""
        db = self._db
        # The generation indexes answer these without reading the texts.
        kept = np.sort(_seq_column(db, "SELECT seq FROM docs WHERE added <= ?", (checkpoint,)))
        gone = np.sort(_seq_column(db, "SELECT seq FROM gone WHERE added <= ? AND deleted > ?",
                                   (checkpoint, checkpoint)))
        # Keys are never reused, so a kept document and a deleted one never share a key.
        before = np.sort(np.concatenate([kept, gone])) if len(gone) else kept
        if len(before) != engine.size:
            raise ValueError(f"collection {str(self._path)!r}: the index at generation {checkpoint} holds "
                             f"{engine.size} documents, the database {len(before)}")
        engine.delete(np.searchsorted(before, gone).astype(np.int64))
        rows = db.execute("SELECT seq, text FROM docs WHERE added <= ? AND changed > ? ORDER BY seq",
                          (checkpoint, checkpoint)).fetchall()
        if rows:
            replaced = np.array([seq for seq, _ in rows], dtype=np.int64)
            engine.replace(np.searchsorted(kept, replaced).astype(np.int64), [text for _, text in rows])
        added: list[int] = []
        cursor = db.execute("SELECT seq, text FROM docs WHERE added > ? ORDER BY seq", (checkpoint,))
        while chunk := cursor.fetchmany(_REPLAY_CHUNK):
            engine.add([text for _, text in chunk])
            added.extend(seq for seq, _ in chunk)
        self._changed_since_checkpoint = len(gone) + len(rows) + len(added)
        return np.concatenate([kept, np.array(added, dtype=np.int64)])

    def close(self) -> None:
        """Write a checkpoint when the index changed, and release the collection. Idempotent."""
        if self._closed:
            return
        with self._write_lock:
            if self._closed:
                return
            try:
                if self._path is not None and self._changed_since_checkpoint:
                    self._checkpoint()
            finally:
                self._closed = True
                self._release()

    def _release(self) -> None:
        with self._readers_lock:
            for reader in self._readers:
                reader.close()
            self._readers.clear()
        db = getattr(self, "_db", None)
        if db is not None:
            db.close()
        if self._lock_file is not None:
            os.close(self._lock_file)
            self._lock_file = None

    def __enter__(self) -> Collection:
        return self

    def __exit__(self, kind: type[BaseException] | None, value: BaseException | None,
                 traceback: TracebackType | None) -> None:
        self.close()

    def checkpoint(self) -> None:
        """Write the index at the current generation now (``close`` and large changes do it too)."""
        with self._write_lock:
            self._check_open()
            if self._path is not None and self._changed_since_checkpoint:
                self._checkpoint()

    def _checkpoint(self) -> None:
        assert self._path is not None
        generation = self._setting("generation")
        old = self._setting("checkpoint")
        target = self._index_path(generation)
        self._engine.save(target)
        with self._transaction():
            self._db.execute("UPDATE settings SET value = ? WHERE key = 'checkpoint'", (generation,))
            self._db.execute("DELETE FROM gone WHERE deleted <= ?", (generation,))
        self._changed_since_checkpoint = 0
        fresh = Engine.load(self._engine.name, target, self._engine.analyzer)
        with self._rw.writing():
            self._engine = fresh
        if old != generation:
            self._index_path(old).unlink(missing_ok=True)

    def _index_path(self, generation: int) -> Path:
        assert self._path is not None
        return self._path / f"index-{generation:012d}.tnw"

    # ---- settings ----

    @property
    def path(self) -> Path | None:
        """The collection's directory, or None for one kept in memory."""
        return self._path

    @property
    def model(self) -> Any:
        """The ranking model (read it, do not change it: changes go through the collection)."""
        return self._engine.model

    @property
    def analyzer(self) -> Any:
        """The analyzer turning texts and queries into terms."""
        return self._engine.analyzer

    @property
    def params(self) -> dict[str, Any]:
        """The model's parameters."""
        return self._engine.params

    @property
    def generation(self) -> int:
        """How many changes the collection has had since it was created."""
        with self._rw.reading():
            self._check_open()
            return int(self._read("SELECT value FROM settings WHERE key = 'generation'")[0][0])

    def __repr__(self) -> str:
        where = "memory" if self._path is None else repr(str(self._path))
        state = "closed" if self._closed else f"{len(self._seqs)} documents"
        return f"<tarnwick.Collection {where}: {self._engine.name if hasattr(self, '_engine') else '?'}, {state}>"

    # ---- changes ----

    def add(self, texts: Sequence[str], ids: Sequence[Id] | None = None,
            metadata: Sequence[Metadata | None] | None = None, *, threads: int = 1) -> list[Id]:
        """Add documents; returns their ids, in order.

        ids: one per text, each a str or an int, unique; None generates random ones (a
        ``uuid4().hex`` string per document). An id already in the collection raises
        ValueError and nothing is added. metadata: one dict (or None) per text; keys are
        non-empty strings not starting with ``$``, values a str, int, float, bool, None or a
        list of those. threads: worker threads analysing and indexing the texts (0: one per
        core this process may run on); the index is the same whatever the number.
        """
        texts = _check_texts(texts)
        id_list: list[Id] = []
        id_list += random_ids(len(texts)) if ids is None else _check_ids(ids, len(texts))
        rows = _check_metadata(metadata, len(texts))
        workers = worker_count(threads)
        if not texts:
            return []
        with self._write_lock:
            self._check_open()
            with self._change() as generation:
                if len(self._seqs):
                    self._reject_existing(id_list)
                with self._rw.writing():
                    # The database takes the rows while the model indexes the texts (it lets go of
                    # the interpreter); a failure of either rolls both back (see _Change).
                    inserting = _Beside(self._insert, id_list, texts, rows, generation)
                    try:
                        self._engine.add(texts, workers)
                    except BaseException:
                        inserting.wait()
                        raise
                    seqs = inserting.result()
                    self._commit_seqs(np.concatenate([self._seqs, seqs]),
                                      None if self._texts is None else self._texts + texts)
            self._after_change(len(texts))
        return id_list

    def upsert(self, texts: Sequence[str], ids: Sequence[Id], metadata: Sequence[Metadata | None] | None = None
               ) -> list[Id]:
        """Add documents, replacing those whose id is already there (text and metadata).

        A replaced document keeps its place among the others; new ones go to the end. Returns
        the ids, in order.
        """
        texts = _check_texts(texts)
        id_list = _check_ids(ids, len(texts))
        rows = _check_metadata(metadata, len(texts))
        if not texts:
            return []
        with self._write_lock:
            self._check_open()
            with self._change() as generation:
                existing = dict(self._lookup(id_list))
                fresh = [i for i, doc_id in enumerate(id_list) if doc_id not in existing]
                old = [i for i, doc_id in enumerate(id_list) if doc_id in existing]
                old_seqs = np.array([existing[id_list[i]] for i in old], dtype=np.int64)
                with self._rows_changing():
                    self._rewrite(old_seqs, [texts[i] for i in old], [rows[i] for i in old], generation)
                    new_seqs = self._insert([id_list[i] for i in fresh], [texts[i] for i in fresh],
                                            [rows[i] for i in fresh], generation)
                    with self._index_changing():
                        self._engine.replace(np.searchsorted(self._seqs, old_seqs).astype(np.int64),
                                             [texts[i] for i in old])
                        self._engine.add([texts[i] for i in fresh])
                        self._commit_seqs(np.concatenate([self._seqs, new_seqs]),
                                          self._upserted_texts(old_seqs, old, fresh, texts))
            self._after_change(len(texts))
        return id_list

    def delete(self, ids: Iterable[Id]) -> int:
        """Remove the documents with these ids; ids not in the collection are ignored.

        Returns how many documents were removed.
        """
        id_list = _check_ids(list(ids), None, unique=False)
        if not id_list:
            return 0
        with self._write_lock:
            self._check_open()
            with self._change() as generation:
                seqs = np.unique(np.array([seq for _, seq in self._lookup(id_list)], dtype=np.int64))
                if not len(seqs):
                    raise _NothingChanged
                keys = json.dumps(seqs.tolist())
                with self._rows_changing():
                    self._db.execute("INSERT INTO gone SELECT seq, added, ? FROM docs WHERE seq IN "
                                     "(SELECT value FROM json_each(?))", (generation, keys))
                    self._db.execute("DELETE FROM docs WHERE seq IN (SELECT value FROM json_each(?))", (keys,))
                    self._db.execute("DELETE FROM fields WHERE seq IN (SELECT value FROM json_each(?))", (keys,))
                    with self._index_changing():
                        positions = np.searchsorted(self._seqs, seqs).astype(np.int64)
                        self._engine.delete(positions)
                        self._commit_seqs(np.setdiff1d(self._seqs, seqs, assume_unique=True),
                                          self._kept_texts(positions))
            self._after_change(len(seqs))
        return len(seqs)

    def reorder(self, *, threads: int = 1, seed: int | None = None) -> None:
        """Rearrange the documents by ``tarnwick.bisection_order`` of their terms.

        Documents sharing terms then lie together in the index, which helps pruned ranking skip
        whole blocks. Ids, texts, metadata, filters and every score stay as they were; what
        changes is the collection's order: equal scores rank by it, and iteration follows it.
        Later adds go to the end. The new index is built aside (searches go on meanwhile) and
        swapped in; a stored collection writes a checkpoint. BM25T refuses (ValueError): its
        sums of ln c run in document order, so another order changes its scores in the last bits.
        """
        if self._engine.name == "BM25T":
            raise ValueError("a BM25T collection cannot be reordered: the model sums ln c in document "
                             "order, so another order changes its scores")
        threads = worker_count(threads)
        with self._write_lock:
            self._check_open()
            if len(self._seqs) < 2:
                return
            texts = self._texts if self._texts is not None else [
                text for (text,) in self._db.execute("SELECT text FROM docs ORDER BY seq")]
            engine = self._engine
            # The texts are analysed once: the new model is fitted on their terms and given the
            # analyzer for its queries.
            terms = engine.analyzer.tokenize(texts, threads=threads)
            order = bisection_order(terms, threads=threads, seed=seed).tolist()
            moved = [texts[i] for i in order]
            model = model_class(engine.name)().fit([terms[i] for i in order], counts=True, threads=threads,
                                                  **engine.params)
            del terms
            fresh = Engine(model, engine.analyzer)
            fresh._keep_analyzer()
            # Readers are held off while the keys change: in memory they share this connection,
            # which sees the transaction's rows.
            with self._change() as generation, self._rw.writing():
                seqs = self._renumber(self._seqs[np.array(order, dtype=np.int64)], generation)
                self._commit_seqs(seqs, None if self._texts is None else moved)
                self._engine = fresh
            if self._path is not None:
                self._changed_since_checkpoint += len(order)
                self._checkpoint()

    def _renumber(self, seqs: npt.NDArray[np.int64], generation: int) -> npt.NDArray[np.int64]:
        """Give the documents with these keys new keys in this order; returns the new keys.

        Logged as deleting every document and adding it again under its new key, so a replay
        from the last checkpoint rebuilds the new order.
        """
        start = self._setting("next_seq")
        fresh = np.arange(start, start + len(seqs), dtype=np.int64)
        self._db.execute("CREATE TEMP TABLE moved(old INTEGER PRIMARY KEY, new INTEGER NOT NULL)")
        try:
            self._db.executemany("INSERT INTO moved VALUES (?, ?)", zip(seqs.tolist(), fresh.tolist()))
            self._db.execute("INSERT INTO gone SELECT seq, added, ? FROM docs", (generation,))
            # New keys are above every old one, so no update meets a key still in use.
            self._db.execute("UPDATE docs SET seq = (SELECT new FROM moved WHERE old = docs.seq), "
                             "added = ?1, changed = ?1", (generation,))
            self._db.execute("UPDATE fields SET seq = (SELECT new FROM moved WHERE old = fields.seq)")
        finally:
            self._db.execute("DROP TABLE temp.moved")
        self._db.execute("UPDATE settings SET value = ? WHERE key = 'next_seq'", (start + len(seqs),))
        return fresh

    def _change(self) -> _Change:
        return _Change(self)

    # Readers are held off from where a change first writes rows they could see. On disk they
    # read through their own connections, which see only committed rows, so the rows may change
    # beside them and only the index swap and the commit hold them off. In memory they share the
    # writer's connection and would see its rows before the index has them (a hit without its
    # row), so they are held off from the first write.
    def _rows_changing(self) -> AbstractContextManager[object]:
        return self._rw.writing() if self._path is None else nullcontext()

    def _index_changing(self) -> AbstractContextManager[object]:
        return self._rw.writing() if self._path is not None else nullcontext()

    def _transaction(self) -> _Transaction:
        return _Transaction(self._db)

    def _commit_seqs(self, seqs: npt.NDArray[np.int64], texts: list[str] | None) -> None:
        """Commit the open transaction and publish the new positions and, in memory, the texts
        in their order (readers are held off)."""
        self._db.execute("COMMIT")
        self._seqs = seqs
        self._texts = texts
        self._filters.clear()

    def _upserted_texts(self, old_seqs: npt.NDArray[np.int64], old: list[int], fresh: list[int],
                        texts: list[str]) -> list[str] | None:
        """In memory: the texts after an upsert replaced ``old`` in place and added ``fresh``."""
        if self._texts is None:
            return None
        after = list(self._texts)
        for position, i in zip(np.searchsorted(self._seqs, old_seqs).tolist(), old):
            after[position] = texts[i]
        after += [texts[i] for i in fresh]
        return after

    def _kept_texts(self, deleted: npt.NDArray[np.int64]) -> list[str] | None:
        """In memory: the texts left after deleting the documents at these positions."""
        if self._texts is None:
            return None
        keep = np.ones(len(self._texts), dtype=bool)
        keep[deleted] = False
        return list(itertools.compress(self._texts, keep.tolist()))

    def _after_change(self, count: int) -> None:
        self._changed_since_checkpoint += count
        if self._path is not None and self._changed_since_checkpoint >= max(_CHECKPOINT_MIN, len(self._seqs) // 8):
            self._checkpoint()

    def _setting(self, key: str) -> int:
        return int(self._db.execute("SELECT value FROM settings WHERE key = ?", (key,)).fetchone()[0])

    def _reject_existing(self, id_list: list[Id]) -> None:
        taken = [doc_id for doc_id, _ in self._lookup(id_list)]
        if taken:
            shown = ", ".join(repr(t) for t in taken[:5]) + (", ..." if len(taken) > 5 else "")
            raise ValueError(f"{len(taken)} id(s) already in the collection: {shown}; use upsert to replace")

    def _lookup(self, id_list: list[Id]) -> list[tuple[Id, int]]:
        """(id, seq) of each of these ids the collection holds."""
        return _in_chunks(lambda sql, args: self._db.execute(sql, args).fetchall(),
                          "SELECT id, seq FROM docs WHERE id IN ({})", id_list)

    def _insert(self, id_list: list[Id], texts: list[str], rows: list[_MetadataRow], generation: int
                ) -> npt.NDArray[np.int64]:
        start = self._setting("next_seq")
        seqs = np.arange(start, start + len(texts), dtype=np.int64)
        self._db.execute("UPDATE settings SET value = ? WHERE key = 'next_seq'", (start + len(texts),))
        rebuilt = self._doc_indexes if len(texts) >= max(_BULK_ROWS, len(self._seqs)) else {}
        for name in rebuilt:
            self._db.execute(f"DROP INDEX {name}")
        self._insert_rows(start, id_list, texts, rows, generation)
        for statement in rebuilt.values():
            # Ids were checked against each other and the collection; a repeat would fail here
            # and roll the whole change back.
            self._db.execute(statement)
        self._insert_fields(seqs, rows, bulk=len(texts) >= len(self._seqs))
        return seqs

    def _indexes_of_docs(self) -> dict[str, str]:
        """The indexes of the documents table that a large add builds again (name -> statement)."""
        names = {row[0] for row in self._db.execute("SELECT name FROM sqlite_master WHERE type = 'index'")}
        known = {**_ID_INDEX, **_REPLAY_INDEXES}
        return {name: statement for name, statement in known.items() if name in names}

    def _insert_rows(self, start: int, id_list: list[Id], texts: list[str], rows: list[_MetadataRow],
                     generation: int) -> None:
        if self._texts is not None and not any(row[0] for row in rows):
            # In memory, without metadata, a row is its id alone: one statement over the ids as
            # JSON costs a third of binding them one by one (SQLite's JSON ends a string at a
            # NUL, so ids holding one take the general way).
            listed = json.dumps(id_list, ensure_ascii=False)
            if "\\u0000" not in listed:
                self._db.execute("INSERT INTO docs SELECT ?1 + key, value, '', NULL, ?2, ?2 FROM json_each(?3)",
                                 (start, generation, listed))
                return
        stored = itertools.repeat("") if self._texts is not None else texts
        self._db.executemany(
            "INSERT INTO docs VALUES (?, ?, ?, ?, ?, ?)",
            ((start + i, doc_id, text, row[0], generation, generation)
             for i, (doc_id, text, row) in enumerate(zip(id_list, stored, rows))))

    def _rewrite(self, seqs: npt.NDArray[np.int64], texts: list[str], rows: list[_MetadataRow],
                 generation: int) -> None:
        if not len(seqs):
            return
        stored = itertools.repeat("") if self._texts is not None else texts
        self._db.executemany("UPDATE docs SET text = ?, metadata = ?, changed = ? WHERE seq = ?",
                             ((text, row[0], generation, seq) for seq, text, row in zip(seqs.tolist(), stored, rows)))
        self._db.execute("DELETE FROM fields WHERE seq IN (SELECT value FROM json_each(?))",
                         (json.dumps(seqs.tolist()),))
        self._insert_fields(seqs, rows)

    def _insert_fields(self, seqs: npt.NDArray[np.int64], rows: list[_MetadataRow], bulk: bool = False) -> None:
        fields = [(seq, key, value) for seq, row in zip(seqs.tolist(), rows) for key, value in row[1]]
        rebuild = bulk and len(fields) >= _BULK_FIELDS
        if rebuild:
            for name in _FIELD_INDEXES:
                self._db.execute(f"DROP INDEX {name}")
        self._db.executemany("INSERT INTO fields VALUES (?, ?, ?)", fields)
        if rebuild:
            for statement in _FIELD_INDEXES.values():
                self._db.execute(statement)

    # ---- reading ----

    def __len__(self) -> int:
        return len(self._seqs)

    def __iter__(self) -> Iterator[Id]:
        """The ids, in the collection's order (the order added, unless ``reorder`` changed it; a snapshot)."""
        with self._rw.reading():
            self._check_open()
            ids = [row[0] for row in self._read("SELECT id FROM docs ORDER BY seq")]
        return iter(ids)

    def __contains__(self, doc_id: object) -> bool:
        if isinstance(doc_id, bool) or not isinstance(doc_id, (str, int)):
            return False
        return bool(self.get([doc_id])[0])

    def get(self, ids: Iterable[Id]) -> list[Hit | None]:
        """The documents with these ids, in order; None for an id the collection does not hold."""
        id_list = _check_ids(list(ids), None, unique=False)
        with self._rw.reading():
            self._check_open()
            rows = _in_chunks(self._read, "SELECT id, text, metadata, seq FROM docs WHERE id IN ({})", id_list)
            texts = self._texts
            if texts is not None:
                positions = np.searchsorted(self._seqs, [row[3] for row in rows]).tolist()
                rows = [(doc_id, texts[position], meta, seq) for (doc_id, _, meta, seq), position in zip(rows, positions)]
        found = {doc_id: Hit(doc_id, None, text, stored=meta) for doc_id, text, meta, _ in rows}
        return [found.get(doc_id) for doc_id in id_list]

    @overload
    def search(self, query: str, n: int = 10, *,  # type: ignore[overload-overlap]  # a str is a Sequence[str]
               where: Mapping[str, Any] | None = None, threads: int = 1) -> list[Hit]: ...

    @overload
    def search(self, query: Sequence[str], n: int = 10, *, where: Mapping[str, Any] | None = None,
               threads: int = 1) -> list[list[Hit]]: ...

    def search(self, query: str | Sequence[str], n: int = 10, *, where: Mapping[str, Any] | None = None,
               threads: int = 1) -> list[Hit] | list[list[Hit]]:
        """The best ``n`` documents for a query (a list of Hit), or for each query of a list.

        Best first: score descending, NaN last, equal scores by the collection's order (the order
        documents were added, unless ``reorder`` rearranged them).
        Only documents matching at least one query term are returned (with BM25L and BM25Plus
        every document scores at least the model's floor, so every document is a candidate).
        where: a metadata filter (see ``docs/collection.md``); only documents it accepts are
        ranked, exactly as if the collection held only them. threads: worker threads for a list
        of queries (0: one per core this process may run on).
        """
        single = isinstance(query, str)
        queries: list[str] = [query] if isinstance(query, str) else _check_queries(query)
        if isinstance(n, bool) or not isinstance(n, int) or n < 0:
            raise ValueError(f"n must be a non-negative int, got {n!r}")
        compiled = None if where is None else compile_where(where)
        # 0 is resolved here (see worker_count); the model checks every other value.
        workers = _cores() if type(threads) is int and threads == 0 else threads
        with self._rw.reading():
            self._check_open()
            results = self._search(queries, n, compiled, workers)
        return results[0] if single else results

    def _search(self, queries: list[str], n: int, where: tuple[str, list[Any]] | None, threads: int
                ) -> list[list[Hit]]:
        subset = None
        if where is not None:
            subset = self._filter_positions(*where)
            if not len(subset):
                return [[] for _ in queries]
        if not queries or not n or not len(self._seqs):
            return [[] for _ in queries]
        scores, positions = self._engine.search(queries, n, subset, threads)
        if len(queries) == 1:
            return [self._hits_of_row(scores[0], positions[0])]
        # A document matching no term scores exactly 0 (where the model has no floor): left out.
        matched = scores != 0.0
        return self._hit_rows(positions[matched], scores[matched].tolist(), matched.sum(axis=1).tolist())

    def _hits_of_row(self, scores: npt.NDArray[np.float64], positions: npt.NDArray[np.int64]) -> list[Hit]:
        """The hits of one query's row: a row of n scores is filtered as a list, which costs less
        than the array masks a batch takes (a search call of one query pays them in full)."""
        row = scores.tolist()
        kept = [i for i, score in enumerate(row) if score != 0.0]
        if len(kept) < len(row):
            if not kept:
                return []
            row = [row[i] for i in kept]
            positions = positions[kept]
        return self._hits(positions, row)

    def _hits(self, positions: npt.NDArray[np.int64], scores: list[float]) -> list[Hit]:
        """Hits of the documents at these positions, with their scores: one read of their rows."""
        hits: list[Hit] = _make_hits(Hit, *self._hit_fields(positions), scores, self._texts_at(positions))
        return hits

    def _hit_rows(self, positions: npt.NDArray[np.int64], scores: list[float], counts: list[int]) -> list[list[Hit]]:
        """``_hits`` cut into lists of counts[0], counts[1], ... hits (a batch's queries)."""
        rows: list[list[Hit]] = _make_hit_rows(Hit, *self._hit_fields(positions), scores,
                                                     self._texts_at(positions), counts)
        return rows

    def _hit_fields(self, positions: npt.NDArray[np.int64]) -> tuple[dict[int, Any], list[int]]:
        """The rows of the documents at these positions (by key, metadata decoded), and their keys in order."""
        seqs = self._seqs[positions]
        keys = seqs.tolist()
        # A few hits (one query's) cost less as a set of ints than as NumPy calls.
        rows = self._documents(sorted(set(keys)) if len(keys) <= _FEW_KEYS else _distinct_sorted(seqs))
        return _with_metadata_decoded(rows), keys

    def _texts_at(self, positions: npt.NDArray[np.int64]) -> list[str] | None:
        """In memory, the texts at these positions; None when the database holds them."""
        return None if self._texts is None else list(map(self._texts.__getitem__, positions.tolist()))

    def _filter_positions(self, sql: str, args: list[Any]) -> npt.NDArray[np.int64]:
        """The positions of the documents a compiled filter accepts (kept until the next change)."""
        key = (sql, tuple(args))
        with self._filters_lock:
            positions = self._filters.get(key)
        if positions is None:
            seqs = np.unique(np.array(self._read(sql, args), dtype=np.int64).reshape(-1))
            positions = np.searchsorted(self._seqs, seqs)
            with self._filters_lock:
                if len(self._filters) >= _FILTERS_KEPT:
                    del self._filters[next(iter(self._filters))]
                self._filters[key] = positions
        return positions

    def _documents(self, keys: list[int]) -> dict[int, tuple[int, Id, str, str | None]]:
        """seq -> (seq, id, text, stored metadata) of these documents."""
        rows = _in_chunks(self._read, "SELECT seq, id, text, metadata FROM docs WHERE seq IN ({})", keys)
        return {row[0]: row for row in rows}

    def _read(self, sql: str, args: Sequence[Any] = ()) -> list[Any]:
        if self._path is None:
            return self._read_memory(sql, args)
        return self._reader().execute(sql, args).fetchall()

    def _read_memory(self, sql: str, args: Sequence[Any]) -> list[Any]:
        with self._memory_lock:
            return self._db.execute(sql, args).fetchall()

    def _read_cursor(self, sql: str, args: Sequence[Any]) -> Iterable[Any]:
        if self._path is None:
            return self._read_memory(sql, args)
        return self._reader().execute(sql, args)

    def _reader(self) -> sqlite3.Connection:
        """This thread's connection for reading (a database on disk: readers run in parallel)."""
        reader: sqlite3.Connection | None = getattr(self._local, "db", None)
        if reader is None:
            assert self._path is not None
            reader = sqlite3.connect(self._path / _DATABASE, isolation_level=None, check_same_thread=False,
                                     timeout=60)
            reader.execute(f"PRAGMA mmap_size={_MAP_BYTES}")
            with self._readers_lock:
                self._readers.append(reader)
            self._local.db = reader
        return reader

    def _recover(self) -> None:
        """Rebuild the model from the last checkpoint and the log, after a change that failed midway."""
        old = self._engine
        checkpoint = self._setting("checkpoint")
        if self._texts is not None:
            # In memory, the published positions and texts are the database's state (a failed
            # change publishes nothing): the model is built again from them.
            engine = Engine.empty(old.name, old.params, old.analyzer)
            engine.add(self._texts)
            seqs = self._seqs
        else:
            engine = Engine.load(old.name, self._index_path(checkpoint), old.analyzer)
            seqs = self._replay(engine, checkpoint)
        with self._rw.writing():
            self._engine, self._seqs = engine, seqs
            self._filters.clear()

    def _check_open(self) -> None:
        if self._closed:
            raise ValueError("the collection is closed")


class _NothingChanged(Exception):
    """Ends a change that found nothing to do; the transaction is rolled back quietly."""


class _Transaction:
    def __init__(self, db: sqlite3.Connection) -> None:
        self._db = db

    def __enter__(self) -> None:
        self._db.execute("BEGIN IMMEDIATE")

    def __exit__(self, kind: type[BaseException] | None, value: BaseException | None,
                 traceback: TracebackType | None) -> None:
        if kind is None:
            self._db.execute("COMMIT")
        else:
            self._db.execute("ROLLBACK")


class _Beside:
    """Runs ``fn(*args)`` in a thread of its own; ``result()`` waits for it and returns or raises.

    The wait outlasts Ctrl-C: the caller may not leave (and roll back the transaction that
    ``fn`` writes in) while ``fn`` still runs; the interrupt is raised once it has ended.
    """

    def __init__(self, fn: Any, *args: Any) -> None:
        self._outcome: tuple[bool, Any] = (False, None)
        self._thread = threading.Thread(target=self._run, args=(fn, args), daemon=True)
        self._thread.start()

    def _run(self, fn: Any, args: tuple[Any, ...]) -> None:
        try:
            self._outcome = (True, fn(*args))
        except BaseException as error:  # handed to the waiting thread
            self._outcome = (False, error)

    def wait(self) -> None:
        interrupted: BaseException | None = None
        while self._thread.is_alive():
            try:
                self._thread.join()
            except KeyboardInterrupt as error:
                interrupted = error
        if interrupted is not None:
            raise interrupted

    def result(self) -> Any:
        self.wait()
        done, value = self._outcome
        if not done:
            raise value
        return value


class _Change:
    """One change: a transaction that bumps the generation, commits inside ``_commit_seqs``.

    On an error the transaction is rolled back; if the model had been changed by then, it is
    brought back to the database's state from the checkpoint.
    """

    def __init__(self, collection: Collection) -> None:
        self._collection = collection

    def __enter__(self) -> int:
        db = self._collection._db
        db.execute("BEGIN IMMEDIATE")
        self._changes_before = self._collection._engine.changes
        self._seqs_before = self._collection._seqs
        generation = self._collection._setting("generation") + 1
        db.execute("UPDATE settings SET value = ? WHERE key = 'generation'", (generation,))
        return generation

    def __exit__(self, kind: type[BaseException] | None, value: BaseException | None,
                 traceback: TracebackType | None) -> bool:
        collection = self._collection
        if kind is None:
            return False
        if collection._db.in_transaction:
            collection._db.execute("ROLLBACK")
        if collection._seqs is self._seqs_before and collection._engine.changes != self._changes_before:
            collection._recover()
        return kind is _NothingChanged


# ---- argument checks ----

# A document's metadata as stored: its JSON text (None for none) and its (key, value) rows.
_MetadataRow = tuple[Union[str, None], list[tuple[str, Any]]]


def _in_chunks(read: Any, sql: str, values: list[Any]) -> list[Any]:
    """The rows of ``sql`` (an ``IN ({})`` query) for all ``values``, ``_FETCH_CHUNK`` at a time."""
    rows: list[Any] = []
    for start in range(0, len(values), _FETCH_CHUNK):
        chunk = values[start:start + _FETCH_CHUNK]
        size = 1 << max(3, (len(chunk) - 1).bit_length())
        rows += read(sql.format(_IN_LISTS[size]), chunk + chunk[-1:] * (size - len(chunk)))
    return rows


def _check_texts(texts: Any) -> list[str]:
    if isinstance(texts, (str, bytes)):
        raise TypeError("texts is a list of str; wrap a single text in a list")
    checked: list[str] = list(texts)
    if _all_of_type(checked, str):
        return checked
    for i, text in enumerate(checked):
        if not isinstance(text, str):
            raise TypeError(f"texts[{i}] is a {type(text).__name__}, not a str")
    # A str subclass is kept as its plain value, as the database would give it back.
    return [str.__str__(text) for text in checked]


def _all_of_type(items: list[Any], kind: type) -> bool:
    """Whether every item is exactly a ``kind``: one pass in C, before the checks item by item."""
    return set(map(type, items)) <= {kind}


def _check_queries(queries: Any) -> list[str]:
    if isinstance(queries, bytes):
        raise TypeError("query is a str or a list of str")
    checked: list[str] = list(queries)
    for i, query in enumerate(checked):
        if not isinstance(query, str):
            raise TypeError(f"query[{i}] is a {type(query).__name__}, not a str")
    return checked


def worker_count(threads: Any) -> int:
    """``threads`` checked, 0 standing for one per core this process may run on.

    The compiled core reads 0 as one per core of the machine, which on a process pinned to a
    few cores (``taskset``, a container's CPU set) starts more threads than can run at once.
    """
    if isinstance(threads, bool) or not isinstance(threads, int) or threads < 0:
        raise ValueError(f"threads must be a non-negative int (0: one per core), got {threads!r}")
    return threads or _cores()


def _cores() -> int:
    """The number of cores this process may run on."""
    try:
        return len(os.sched_getaffinity(0)) or 1
    except (AttributeError, OSError):  # not on Linux
        return os.cpu_count() or 1


def random_ids(count: int) -> list[str]:
    """``count`` random version-4 UUIDs as 32 hex digits, like ``uuid.uuid4().hex``.

    One read of the system's random source for all of them: building a ``uuid.UUID`` per
    document costs more than indexing it.
    """
    raw = bytearray(os.urandom(16 * count))
    raw[6::16] = bytes(0x40 | (b & 0x0F) for b in raw[6::16])   # version 4
    raw[8::16] = bytes(0x80 | (b & 0x3F) for b in raw[8::16])   # RFC 4122 variant
    digits = raw.hex()
    return [digits[i:i + 32] for i in range(0, 32 * count, 32)]


def _check_ids(ids: Any, count: int | None, unique: bool = True) -> list[Id]:
    if isinstance(ids, (str, bytes)):
        raise TypeError("ids is a list of ids; wrap a single id in a list")
    id_list = list(ids)
    if count is not None and len(id_list) != count:
        raise ValueError(f"{len(id_list)} ids for {count} texts")
    for i, doc_id in enumerate(() if _all_of_type(id_list, str) else id_list):
        if isinstance(doc_id, bool) or not isinstance(doc_id, (str, int)):
            raise TypeError(f"ids[{i}] is a {type(doc_id).__name__}; an id is a str or an int")
        if isinstance(doc_id, int) and not -(2**63) <= doc_id < 2**63:
            raise ValueError(f"ids[{i}] = {doc_id} does not fit in 64 bits")
    if unique and len(set(id_list)) != len(id_list):
        seen: set[Id] = set()
        repeated = next(doc_id for doc_id in id_list if doc_id in seen or seen.add(doc_id))  # type: ignore[func-returns-value]
        raise ValueError(f"id {repeated!r} is given twice")
    return id_list


def _check_metadata(metadata: Any, count: int) -> list[_MetadataRow]:
    if metadata is None:
        return [(None, [])] * count
    if isinstance(metadata, Mapping):
        raise TypeError("metadata is a list with one dict per text")
    items = list(metadata)
    if len(items) != count:
        raise ValueError(f"{len(items)} metadata entries for {count} texts")
    return [_metadata_row(item, i) for i, item in enumerate(items)]


# Encodes metadata as stored; one encoder for all (``json.dumps`` with options builds one per call).
# It encodes only checked metadata (scalars and flat lists of them), which cannot hold a cycle.
_encode_json = json.JSONEncoder(ensure_ascii=False, allow_nan=False, check_circular=False).encode


def _metadata_row(item: Any, index: int) -> _MetadataRow:
    if item is None:
        return None, []
    if type(item) is not dict:
        if not isinstance(item, Mapping):
            raise TypeError(f"metadata[{index}] is a {type(item).__name__}, not a dict")
        item = dict(item)
    fields: list[tuple[str, Any]] = []
    for key, value in item.items():
        if not isinstance(key, str) or not key or key[0] == "$":
            raise ValueError(f"metadata[{index}]: key {key!r} is not a non-empty str without a leading '$'")
        kind = type(value)
        if kind is str or value is None:
            fields.append((key, value))
        elif isinstance(value, (list, tuple)):
            fields.extend((key, _field_value(element, index, key, j)) for j, element in enumerate(value))
        else:
            fields.append((key, _field_value(value, index, key, None)))
    return (_encode_json(item) if item else None), fields


def _field_value(value: Any, index: int, key: str, element: int | None) -> Any:
    """``value`` as the fields table stores it; the common kinds are taken without further checks."""
    kind = type(value)
    if kind is str or value is None or (kind is int and -(2**63) <= value < 2**63) or (kind is float and value == value):
        return value
    # The location is spelled out only for what needs the full check (bools, NaN, other types).
    return check_scalar(value, f"metadata[{index}][{key!r}]" + ("" if element is None else f"[{element}]"))


def _with_metadata_decoded(rows: dict[int, Any]) -> dict[int, Any]:
    """The rows with their stored metadata decoded, in one pass of the JSON decoder over all of
    them (a call per row costs about four times as much)."""
    stored = [row[3] for row in rows.values() if row[3] is not None]
    if not stored:
        return rows
    decoded = iter(json.loads("[" + ",".join(stored) + "]"))
    return {key: row if row[3] is None else (row[0], row[1], row[2], next(decoded)) for key, row in rows.items()}


def _own_metadata(shared: dict[str, Any]) -> dict[str, Any]:
    """A copy of a row's decoded metadata for one hit: its lists too (values are scalars or lists
    of scalars), so that changing one hit's metadata never shows in another's."""
    own = shared.copy()
    for key, value in own.items():
        if type(value) is list:
            own[key] = value.copy()
    return own


def _metadata(text: str | None) -> dict[str, Any]:
    if text is None:
        return {}
    value: dict[str, Any] = json.loads(text)
    return value


def _distinct_sorted(values: npt.NDArray[np.int64]) -> list[int]:
    """The distinct values, ascending: a sort and a mask, a third of the time of ``np.unique``
    (which hashes them) or of a set of Python ints."""
    ordered = np.sort(values)
    distinct: list[int] = ordered[np.concatenate(([True], ordered[1:] != ordered[:-1]))].tolist() if len(ordered) else []
    return distinct


def _seq_column(db: sqlite3.Connection, sql: str, args: Sequence[Any]) -> npt.NDArray[np.int64]:
    """The keys (column ``seq``) a query selects, read as one JSON array: half the time of a row at a time."""
    listed = db.execute(f"SELECT json_group_array(seq) FROM ({sql})", args).fetchone()[0]
    return np.array(json.loads(listed), dtype=np.int64)
