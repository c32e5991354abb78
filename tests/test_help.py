"""What help() shows at runtime: the package's overview, each model's formula on fit, and the
result types of the batch methods. The compiled classes themselves carry no docstring."""

import pytest

import tarnwick
from conftest import MODEL_CLASSES

# Each model's weight with counts and with presence, as fit's docstring gives it.
FORMULAS = {
    "TFIDF": ["counts:   w = c / L", "presence: w = t / L", "idf = ln(N) - ln(df + 1)"],
    "BM25": ["counts:   w = (c*(k + 1)) / (c + k*((b*L)/A + (1 - b)))",
             "presence: w = (t*(k + 1)) / (t + k*((b*L)/A + (1 - b)))"],
    "BM11": ["counts:   w = (c*(k + 1)) / (c + k*(L/A))", "presence: w = (t*(k + 1)) / (t + k*(L/A))"],
    "BM15": ["counts:   w = (c*(k + 1)) / (c + k)", "presence: w = (t*(k + 1)) / (t + k)"],
    "BM25L": ["counts:   s = c / ((b*L)/A + (1 - b)) + delta", "presence: s = t / ((b*L)/A + (1 - b)) + delta"],
    "BM25Plus": ["counts:   w = (c*(k + 1)) / (c + k*((b*L)/A + (1 - b))) + delta",
                 "presence: w = (t*(k + 1)) / (t + k*((b*L)/A + (1 - b))) + delta"],
    "BM25T": ["counts:   w = (c*(k' + 1)) / (k'*((b*L)/A + (1 - b)) + c)",
              "presence: w = (t*(k' + 1)) / (k'*((b*L)/A + (1 - b)) + t)"],
    "BM25F": ["x = sum over fields f of (c_f*w_f) / ((L_f*b_f)/A_f + (1 - b_f))", "presence: t_f",
              "idf = ln(N + 1) - ln(n + 0.5)"],
}


@pytest.mark.parametrize("name", MODEL_CLASSES)
def test_fit_gives_the_formula_in_both_weightings(name):
    cls = getattr(tarnwick, name)
    doc = cls.fit.__doc__
    assert doc.splitlines()[0].endswith("-> tarnwick._core.%s" % name)
    assert "counts: bool = True" in doc.splitlines()[0]
    for line in FORMULAS[name]:
        assert line in doc, line
    assert cls.__doc__ is None   # the compiled classes keep no docstring of their own


def test_batch_methods_show_their_result_types():
    arrays = "tuple[numpy.typing.NDArray[numpy.float64], numpy.typing.NDArray[numpy.int64]]"
    assert tarnwick.Base.search.__doc__.splitlines()[0].endswith(") -> " + arrays)
    assert tarnwick.Base.score.__doc__.splitlines()[0].endswith(") -> numpy.typing.NDArray[numpy.float64]")


def test_the_package_has_an_overview_and_the_core_none():
    assert "fit" in tarnwick.__doc__ and "search" in tarnwick.__doc__
    assert tarnwick._core.__doc__ is None


def test_the_package_example_runs():
    import doctest

    failed, tried = doctest.testmod(tarnwick, verbose=False)
    assert tried > 0 and failed == 0
