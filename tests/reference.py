"""Pure-Python reference model of tarnwick, used as the oracle of the differential tests.

Everything here is deliberately naive: dense lists, plain dicts, one loop per formula. Python
floats are IEEE doubles and ``math.log`` is the libm ``log`` the extension calls, so evaluating
each formula in the same order as the extension gives the same bits. Python raises where C
gives NaN or an infinity (division by zero, log of 0); ``div`` and ``log`` return the IEEE
results instead.

Each ``Ref*`` object models one build on a fresh object. Setting ``counts`` on it before the
build weighs a term by its count in the document (in each field, for BM25F) where the formulas
use its presence.
"""

import math
import struct

__all__ = [
    "div",
    "log",
    "bits",
    "assert_floats_identical",
    "topk_scores",
    "random_corpus",
    "random_queries",
    "random_field_corpus",
    "DEFAULT_VOCAB",
    "RefBase",
    "RefTFIDF",
    "RefBM25",
    "RefBM11",
    "RefBM15",
    "RefBM25L",
    "RefBM25Plus",
    "RefBM25T",
    "RefBM25F",
]


# --------------------------------------------------------------------------------------------
# IEEE helpers


def _signbit(x):
    return math.copysign(1.0, x) < 0.0


def div(a, b):
    """a / b with C double semantics: x/±0 is ±inf, 0/0 and NaN/0 are NaN, never an exception."""
    a = float(a)
    b = float(b)
    if b != 0.0:  # also true for NaN
        return a / b
    if a != a or a == 0.0:
        return math.nan
    return -math.inf if _signbit(a) != _signbit(b) else math.inf


def log(x):
    """Natural logarithm with C semantics: log(±0) = -inf, log(negative) = log(NaN) = NaN."""
    x = float(x)
    if x > 0.0:  # includes +inf
        return math.log(x)
    if x == 0.0:
        return -math.inf
    return math.nan


_CANONICAL_NAN = struct.pack("<d", math.nan)


def bits(x):
    """The 8 bytes of a double, so that -0.0 differs from 0.0 and NaN equals NaN.

    Every NaN maps to one canonical value: the sign and payload of a NaN depend on which
    operand the compiler puts first in a commutative operation, which no formula fixes.
    """
    x = float(x)
    if x != x:
        return _CANONICAL_NAN
    return struct.pack("<d", x)


def _show(x):
    if isinstance(x, float):
        return "%r (%s)" % (x, struct.pack(">d", x).hex())
    return repr(x)


def assert_floats_identical(actual, expected, path="value"):
    """Assert that two nested structures of lists, tuples, dicts, floats, ints and strs are
    identical, floats compared with ``bits``. A float never matches an int."""
    if isinstance(expected, dict):
        assert isinstance(actual, dict), "%s: expected a dict, got %r" % (path, type(actual))
        missing = expected.keys() - actual.keys()
        extra = actual.keys() - expected.keys()
        assert not missing and not extra, "%s: keys differ, missing %r, unexpected %r" % (
            path,
            sorted(missing),
            sorted(extra),
        )
        for key in expected:
            assert_floats_identical(actual[key], expected[key], "%s[%r]" % (path, key))
    elif isinstance(expected, (list, tuple)):
        assert isinstance(actual, (list, tuple)), "%s: expected a sequence, got %r" % (
            path,
            type(actual),
        )
        assert len(actual) == len(expected), "%s: length %d, expected %d" % (
            path,
            len(actual),
            len(expected),
        )
        for i, (a, e) in enumerate(zip(actual, expected)):
            assert_floats_identical(a, e, "%s[%d]" % (path, i))
    elif isinstance(expected, float):
        assert isinstance(actual, float), "%s: expected float %s, got %r" % (
            path,
            _show(expected),
            actual,
        )
        assert bits(actual) == bits(expected), "%s: got %s, expected %s" % (
            path,
            _show(actual),
            _show(expected),
        )
    else:
        assert type(actual) is type(expected) and actual == expected, "%s: got %r, expected %r" % (
            path,
            actual,
            expected,
        )


def _nan_last_key(x):
    # Descending by value, NaN after every number.
    return (1, 0.0) if x != x else (0, -x)


def topk_scores(scores, n):
    """The n best of one query's scores, best first, NaN scores last.

    Ties (including 0.0 against -0.0) are ordered arbitrarily by the extension, so compare
    the values position by position with ==, and the bits only through the document index."""
    if n > len(scores):
        raise IndexError("Parameter 'n' exceeds the document length.")
    return sorted(scores, key=_nan_last_key)[:n]


# --------------------------------------------------------------------------------------------
# Random inputs

# Tiny on purpose, so that terms repeat across and within documents. Includes case variants,
# non-ASCII tokens and a token that is a prefix of another.
DEFAULT_VOCAB = ("a", "A", "b", "ab", "é", "É", "日本", "ß", "ss", "x y", "-")


def random_corpus(rng, n_docs, vocab=DEFAULT_VOCAB, max_len=8, empty_prob=0.15):
    """A tokenized corpus of n_docs documents drawn from vocab; each document is empty with
    probability empty_prob, otherwise 1..max_len tokens with repeats."""
    corpus = []
    for _ in range(n_docs):
        if rng.random() < empty_prob:
            corpus.append([])
            continue
        length = rng.randint(1, max_len)
        doc = [rng.choice(vocab) for _ in range(length)]
        if length > 1 and rng.random() < 0.3:
            doc[rng.randrange(length)] = doc[0]  # make a repeat likely
        corpus.append(doc)
    return corpus


def random_queries(rng, vocab=DEFAULT_VOCAB, n_queries=6, max_len=5, oov=("zz", "a ", "日", "")):
    """A query batch over vocab plus out-of-vocabulary tokens, with repeated tokens, an empty
    query and a query made only of unknown tokens."""
    pool = list(vocab) + list(oov)
    queries = [[], list(oov[:2])]
    for _ in range(n_queries):
        length = rng.randint(1, max_len)
        query = [rng.choice(pool) for _ in range(length)]
        if rng.random() < 0.5:
            query.append(query[0])
        queries.append(query)
    return queries


def random_field_corpus(rng, n_fields, n_docs, vocab=DEFAULT_VOCAB, max_len=6, empty_prob=0.25):
    """A field corpus: n_fields aligned tokenized corpora of n_docs documents each. Each field
    draws from its own random part of vocab, so some terms live in a single field; empty
    fields occur with probability empty_prob."""
    fields = []
    for _ in range(n_fields):
        size = rng.randint(2, len(vocab))
        field_vocab = rng.sample(list(vocab), size)
        fields.append(random_corpus(rng, n_docs, field_vocab, max_len, empty_prob))
    return fields


# --------------------------------------------------------------------------------------------
# Models


class RefBase:
    """Corpus statistics, the default idf and scoring."""

    def __init__(self):
        self.doc_n = 0
        self.avgdl = 0.0
        self.dl = []
        self.df = {}
        self.idf = {}
        self.tf = {}
        self.freq = []
        self.counts = False

    def _t(self, doc_freq, term):
        # The term's t in a document that holds it: its count, or the presence 1.0.
        return float(doc_freq[term]) if self.counts else 1.0

    def init(self, corpus):
        self.doc_n = len(corpus)
        suml = 0
        for doc in corpus:
            suml += len(doc)
            self.dl.append(len(doc))
            doc_freq = {}
            for token in doc:
                doc_freq[token] = doc_freq.get(token, 0) + 1
            self.freq.append(doc_freq)
            for word in set(doc):
                self.df[word] = self.df.get(word, 0.0) + 1.0
        self.avgdl = div(float(suml), float(self.doc_n))

    def set_idf(self):
        for term, df in self.df.items():
            self.idf[term] = log(float(self.doc_n + 1)) - log(df + 0.5)

    # Base's own weight pass and build do nothing.
    def set_tf(self, k, b):
        pass

    def set_model(self, corpus, k, b):
        pass

    def _presence(self, term):
        # The term's t in every document: 0.0 + t where it is a key of freq[d], else 0.0.
        vector = [0.0] * self.doc_n
        for d in range(self.doc_n):
            if term in self.freq[d]:
                vector[d] += self._t(self.freq[d], term)
        return vector

    def _weight_pass(self, weight):
        # weight(t, L, A) -> double, applied to every vocabulary term and document.
        for term in self.df:
            vector = self._presence(term)
            for d in range(self.doc_n):
                vector[d] = weight(vector[d], float(self.dl[d]), self.avgdl)
            self.tf[term] = vector

    def get_scores(self, queries):
        scores = []
        for query in queries:
            score = [0.0] * self.doc_n
            for token in query:
                if token not in self.tf:
                    continue
                vector = self.tf[token]
                idf = self.idf.get(token, 0.0)
                for i in range(self.doc_n):
                    score[i] += vector[i] * idf
            scores.append(score)
        return scores


class RefTFIDF(RefBase):
    def set_idf(self):
        for term, df in self.df.items():
            self.idf[term] = log(float(self.doc_n)) - log(df + 1.0)

    def set_tf(self):
        self._weight_pass(lambda t, L, A: div(t, L))

    def set_model(self, corpus):
        self.init(corpus)
        self.set_idf()
        self.set_tf()


def _bm25_norm(b, L, A):
    # b·L, divided by A, plus (1 − b).
    return div(b * L, A) + (1.0 - b)


def _bm25_weight(t, k, norm):
    # t·(k + 1) / (t + k·norm).
    return div(t * (k + 1.0), t + k * norm)


class RefBM25(RefBase):
    def __init__(self):
        super().__init__()
        self.k = 0.0
        self.b = 0.0

    def set_tf(self, k, b):
        self._weight_pass(lambda t, L, A: _bm25_weight(t, k, _bm25_norm(b, L, A)))

    def set_model(self, corpus, k=1.5, b=0.75):
        self.k = float(k)
        self.b = float(b)
        self.init(corpus)
        RefBase.set_idf(self)
        self.set_tf(k, b)


class RefBM11(RefBase):
    def __init__(self):
        super().__init__()
        self.k = 0.0

    def set_tf(self, k):
        self._weight_pass(lambda t, L, A: div(t * (k + 1.0), t + k * div(L, A)))

    def set_model(self, corpus, k=1.5):
        self.k = float(k)
        self.init(corpus)
        RefBase.set_idf(self)
        self.set_tf(k)


class RefBM15(RefBase):
    def __init__(self):
        super().__init__()
        self.k = 0.0

    def set_tf(self, k):
        self._weight_pass(lambda t, L, A: div(t * (k + 1.0), t + k))

    def set_model(self, corpus, k=1.5):
        self.k = float(k)
        self.init(corpus)
        RefBase.set_idf(self)
        self.set_tf(k)


class RefBM25L(RefBase):
    def __init__(self):
        super().__init__()
        self.k = 0.0
        self.b = 0.0
        self.delta = 0.0

    def set_tf(self, k, b, delta):
        def weight(t, L, A):
            c = div(t, _bm25_norm(b, L, A))
            c_shift = c + delta
            return div(c_shift * (k + 1.0), c_shift + k)

        self._weight_pass(weight)

    def set_model(self, corpus, k=1.5, b=0.75, delta=1.0):
        self.k = float(k)
        self.b = float(b)
        self.delta = float(delta)
        self.init(corpus)
        RefBase.set_idf(self)
        self.set_tf(k, b, delta)


class RefBM25Plus(RefBase):
    def __init__(self):
        super().__init__()
        self.k = 0.0
        self.b = 0.0
        self.delta = 0.0

    def set_tf(self, k, b, delta):
        self._weight_pass(lambda t, L, A: _bm25_weight(t, k, _bm25_norm(b, L, A)) + delta)

    def set_model(self, corpus, k=1.5, b=0.75, delta=1.0):
        self.k = float(k)
        self.b = float(b)
        self.delta = float(delta)
        self.init(corpus)
        RefBase.set_idf(self)
        self.set_tf(k, b, delta)


class RefBM25T(RefBase):
    def __init__(self):
        super().__init__()
        self.k = 0.0
        self.b = 0.0
        self.eps = 0.0
        self.max_iter = 0
        self.optk_set = {}

    @staticmethod
    def _g(k):
        if k > 1.0:
            return div(k, k - 1.0) * log(k)
        return k

    @staticmethod
    def _g_prime(k):
        if k > 1.0:
            return div((k - 1.0) - log(k), (k - 1.0) * (k - 1.0))
        return 0.0

    def compute_optimal_k(self, word, k, sum_log_c, eps, max_iter):
        k = float(k)
        alpha = 1.0
        upper_bound = k
        for _ in range(max_iter):
            g = self._g(k)
            g_prime = self._g_prime(k)
            if abs(g_prime) < eps:
                return k
            target = div(sum_log_c + 1.0, self.df.get(word, 0.0))
            f_value = (g - target) * (g - target)
            f_prime = ((g - target) + (g - target)) * g_prime
            if f_prime < eps:  # signed on purpose
                return k
            step = div(f_value, f_prime)
            k_new = k - step
            if abs(k_new - k) < eps:
                return k_new
            if abs(k_new - k) < upper_bound:
                upper_bound = abs(k_new - k)
                k = k_new
            else:
                alpha = alpha * 0.5
                k = k - alpha * step
        return k

    def set_tf(self, k, b, eps, max_iter):
        for term in self.df:
            vector = self._presence(term)
            sum_log_c = 0.0
            for d in range(self.doc_n):
                L = float(self.dl[d])
                c = div(vector[d], div(L, self.avgdl) * b + (1.0 - b))
                if c > 0.0:
                    sum_log_c += log(c)
            optk = self.compute_optimal_k(term, k, sum_log_c, eps, max_iter)
            self.optk_set[term] = optk
            for d in range(self.doc_n):
                t = vector[d]
                L = float(self.dl[d])
                vector[d] = div(t * (optk + 1.0), optk * _bm25_norm(b, L, self.avgdl) + t)
            self.tf[term] = vector

    def set_model(self, corpus, k=1.5, b=0.75, eps=0.05, max_iter=100):
        self.k = float(k)
        self.b = float(b)
        self.eps = float(eps)
        self.max_iter = int(max_iter)
        self.init(corpus)
        RefBase.set_idf(self)
        self.set_tf(k, b, eps, max_iter)


class RefBM25F(RefBase):
    def __init__(self):
        super().__init__()
        self.k = 0.0
        self.b = []
        self.w = []
        self.field_dl = []
        self.field_avgdl = []
        self.total_df = {}
        self.field_df = []
        self.field_freq = []

    def set_model(self, corpus, k=1.5, b=(0.75, 0.75), w=(3.0, 1.0)):
        field_n = len(corpus)
        b = [float(x) for x in b][:field_n]
        b += [0.75] * (field_n - len(b))
        w = [float(x) for x in w][:field_n]
        w += [1.0] * (field_n - len(w))
        self.k = float(k)
        self.b = list(b)
        self.w = list(w)
        for field in corpus:
            self.init(field)
            self.field_dl.append(list(self.dl))
            self.field_avgdl.append(self.avgdl)
            self.field_df.append(dict(self.df))
            self.field_freq.append([dict(m) for m in self.freq])
            for key in self.df:
                self.total_df[key] = self.total_df.get(key, 0.0) + 1.0
            self.dl = []
            self.avgdl = 0.0
            self.df = {}
            self.freq = []
        self.set_tf(field_n, k, b, w)
        self.set_idf()

    def set_tf(self, field_n, k, b, w):
        for i in range(field_n):
            A = self.field_avgdl[i]
            for term in self.field_df[i]:
                vector = [0.0] * self.doc_n
                for d in range(self.doc_n):
                    if term in self.field_freq[i][d]:
                        vector[d] += self._t(self.field_freq[i][d], term)
                for d in range(self.doc_n):
                    L = float(self.field_dl[i][d])
                    vector[d] = div(vector[d] * w[i], div(L * b[i], A) + (1.0 - b[i]))
                if term in self.tf:
                    # Later fields add onto the stored vector; the first field's vector is
                    # stored as is (no 0.0 + x, which would turn -0.0 into 0.0).
                    stored = self.tf[term]
                    for d in range(self.doc_n):
                        stored[d] += vector[d]
                else:
                    self.tf[term] = vector
        for term, vector in self.tf.items():
            for d in range(self.doc_n):
                x = vector[d]
                vector[d] = div((k + 1.0) * x, k + x)

    def set_idf(self):
        for key, count in self.total_df.items():
            self.idf[key] = log(float(self.doc_n + 1)) - log(count + 0.5)
