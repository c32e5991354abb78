"""Search engines as top-n peers: PISA (through pyterrier-pisa) and tantivy.

Both get tarnwick's tokens unchanged: PISA indexes the tokens joined by spaces with its stemmer
and stop list off; tantivy indexes one text field split on whitespace only. Both rank by BM25
over term counts (PISA with the caller's k1 and b; tantivy's are fixed at k1 = 1.2, b = 0.75),
one thread, PISA with its default block-max index (block_simdbp, block-max WAND).
Neither is exact: PISA keeps float32 scores, tantivy quantises document lengths, and their idf
formulas differ from tarnwick's, so their top 10 agree with tarnwick's only mostly.

Each peer builds its index once (not timed), then `answer(queries, n)` answers a batch and is
what the benchmark times; `top_ids(queries, n)` gives the document numbers for the agreement check.
"""

from __future__ import annotations

import shutil
import tempfile


class Unavailable(Exception):
    """The peer's package does not import or cannot run here."""


class PisaPeer:
    name = "PISA"

    def __init__(self, docs, k1: float, b: float):
        try:
            import numpy as np
            import pyterrier_pisa
            from pyterrier_pisa import _pisathon
        except Exception as exc:  # ImportError, or Java/pyterrier failing to start
            raise Unavailable(f"pyterrier-pisa is not importable ({exc})") from exc
        self._np = np
        self._pisathon = _pisathon
        self._dir = tempfile.mkdtemp(prefix="tarnwick-pisa-")
        index = pyterrier_pisa.PisaIndex(self._dir + "/index", text_field="text", stemmer="none",
                                         stops="none", threads=1, overwrite=True)
        index.index({"docno": str(d), "text": " ".join(tokens)} for d, tokens in enumerate(docs))
        self._retriever = index.bm25(k1=k1, b=b, num_results=10, threads=1)
        self._retriever.reset_retrieval_context()

    def _run(self, queries, n):
        # The call pyterrier-pisa's transform makes, without building its pandas frames around
        # it: only PISA's own query parsing and ranking are timed.
        np = self._np
        shape = (len(queries) * n,)
        qidx = np.empty(shape, dtype=np.int32)
        docnos = np.empty(shape, dtype=object)
        ranks = np.empty(shape, dtype=np.int32)
        scores = np.empty(shape, dtype=np.float32)
        size = self._pisathon.retrieve(
            self._retriever._ctxt, self._retriever.query_algorithm.value,
            [(i, " ".join(q)) for i, q in enumerate(queries)], k=n, threads=1, query_weighted=0,
            pretokenised=False, result_qidxs=qidx, result_docnos=docnos, result_ranks=ranks,
            result_scores=scores)
        return qidx[:size], docnos[:size]

    def answer(self, queries, n):
        self._run(queries, n)

    def top_ids(self, queries, n):
        qidx, docnos = self._run(queries, n)
        out = [[] for _ in queries]
        for q, docno in zip(qidx, docnos):
            out[q].append(int(docno))
        return out

    def close(self):
        self._retriever = None
        shutil.rmtree(self._dir, ignore_errors=True)


class TantivyPeer:
    name = "tantivy"

    def __init__(self, docs, k1: float, b: float):
        del k1, b  # tantivy's BM25 parameters are fixed
        try:
            import tantivy
        except ImportError as exc:
            raise Unavailable(f"tantivy is not importable ({exc})") from exc
        self._tantivy = tantivy
        self._dir = tempfile.mkdtemp(prefix="tarnwick-tantivy-")
        builder = tantivy.SchemaBuilder()
        builder.add_text_field("text", stored=False, tokenizer_name="whitespace", index_option="freq")
        builder.add_unsigned_field("id", stored=True)
        self._schema = builder.build()
        index = tantivy.Index(self._schema, path=self._dir)
        index.register_tokenizer("whitespace",
                                 tantivy.TextAnalyzerBuilder(tantivy.Tokenizer.whitespace()).build())
        writer = index.writer(heap_size=1 << 30, num_threads=1)
        for d, tokens in enumerate(docs):
            writer.add_document(tantivy.Document(text=" ".join(tokens), id=d))
        writer.commit()
        writer.wait_merging_threads()
        index.reload()
        self._searcher = index.searcher()
        self._query_cache = {}

    def _query(self, tokens):
        tantivy = self._tantivy
        terms = [(tantivy.Occur.Should, tantivy.Query.term_query(self._schema, "text", t)) for t in tokens]
        return tantivy.Query.boolean_query(terms)

    def prepare(self, queries):
        """Builds the query objects before the clock starts (only answering is timed)."""
        self._prepared = [self._query(q) for q in queries]

    def answer(self, queries, n):
        search = self._searcher.search
        for query in self._prepared:
            search(query, n)

    def top_ids(self, queries, n):
        out = []
        for query in self._prepared:
            hits = self._searcher.search(query, n).hits
            out.append([self._doc_id(addr) for _, addr in hits])
        return out

    def _doc_id(self, addr):
        return int(self._searcher.doc(addr)["id"][0])

    def close(self):
        self._searcher = None
        shutil.rmtree(self._dir, ignore_errors=True)


PEERS = {"pisa": PisaPeer, "tantivy": TantivyPeer}
