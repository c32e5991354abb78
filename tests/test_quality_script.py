"""bench/quality_cranfield.py: its metrics on hand-checked rankings, and whole runs on a tiny
collection written in Cranfield's file format."""

import importlib
import json
import math
import os
import subprocess
import sys
import types
from pathlib import Path

import pytest

import tarnwick

SCRIPT = Path(__file__).resolve().parent.parent / "bench" / "quality_cranfield.py"
TARNWICK_MODELS = ["TFIDF", "BM25", "BM11", "BM15", "BM25L", "BM25Plus", "BM25T", "BM25F"]
METRICS = ["MAP", "nDCG@10", "MAP@10"]


@pytest.fixture(scope="module")
def qc():
    sys.path.insert(0, str(SCRIPT.parent))
    try:
        return importlib.import_module("quality_cranfield")
    finally:
        sys.path.remove(str(SCRIPT.parent))


# --------------------------------------------------------------------------------------------
# Metrics

# Ranking 0..6. Relevant (grade > 0): 1, 3 and 7, which is never ranked but still counts.
# Document 0 is judged -1 (gain 0, not -1) and document 5 is judged 0.
#   AP   = (1/2 + 2/4) / 3                                   = 1/3
#   AP@2 = (1/2) / min(2, 3)                                 = 1/4
#   DCG@10  = 1/log2(3) + 3/log2(5)                          ~ 0.63093 + 1.29203 = 1.92296
#   IDCG@10 = 3/log2(2) + 1/log2(3) + 1/log2(4)  (gains 3,1,1) ~ 4.13093, nDCG@10 ~ 0.46550
#   nDCG@2  = (1/log2(3)) / (3 + 1/log2(3))                  ~ 0.17377
RANKING = [0, 1, 2, 3, 4, 5, 6]
JUDGED = {0: -1, 1: 1, 3: 3, 5: 0, 7: 1}


@pytest.mark.parametrize(
    "metric, depth, expected",
    [
        ("ap", None, 1 / 3),
        ("ap", 10, 1 / 3),
        ("ap", 2, 1 / 4),
        ("ndcg", 10, (1 / math.log2(3) + 3 / math.log2(5)) / (3 + 1 / math.log2(3) + 1 / 2)),
        ("ndcg", 2, (1 / math.log2(3)) / (3 + 1 / math.log2(3))),
    ],
)
def test_metrics_on_a_hand_checked_ranking(qc, metric, depth, expected):
    if metric == "ap":
        value = qc.average_precision(RANKING, JUDGED, depth)
    else:
        value = qc.ndcg(RANKING, JUDGED, depth)
    assert value == pytest.approx(expected, rel=1e-12)


@pytest.mark.parametrize(
    "ranking, judged, ap, ndcg10",
    [
        ([2, 0, 1], {2: 1, 0: 3}, 1.0, (1 + 3 / math.log2(3)) / (3 + 1 / math.log2(3))),
        ([2, 0, 1], {1: 1}, 1 / 3, 0.5),
        ([2, 0, 1], {}, 0.0, 0.0),  # nothing judged relevant: 0, not a division by zero
        ([2, 0, 1], {0: 0, 1: -1}, 0.0, 0.0),
    ],
)
def test_metric_edge_cases(qc, ranking, judged, ap, ndcg10):
    assert qc.average_precision(ranking, judged) == pytest.approx(ap)
    assert qc.ndcg(ranking, judged, 10) == pytest.approx(ndcg10)


def test_ranking_keeps_document_order_for_ties_and_puts_nan_last(qc):
    assert qc.rank_documents([0.5, 2.0, 0.5, math.nan, 2.0, -1.0]) == [1, 4, 0, 2, 5, 3]


def test_evaluate_ranks_each_query_and_averages(qc):
    # Query 1 ranks [1, 2, 0] with document 0 relevant: AP 1/3, nDCG@10 1/log2(4) = 0.5.
    # Query 2 ranks [0, 1, 2]: AP 1, nDCG@10 1. Means: 2/3 and 0.75.
    figures = qc.evaluate([[0.1, 0.9, 0.5], [3.0, 2.0, 1.0]], [{0: 1}, {0: 1}])
    assert figures == pytest.approx({"MAP": 2 / 3, "nDCG@10": 0.75, "MAP@10": 2 / 3})


def test_counts_rows_build_through_fit(qc, monkeypatch):
    class Counting:
        def fit(self, corpus, *, counts=False):
            self.corpus, self.counts = corpus, counts
            return self

        def get_scores(self, queries):
            return [[1.0] * len(self.corpus) for _ in queries]

    class CountsIgnored(Counting):
        def fit(self, corpus, *, counts=False):
            super().fit(corpus)
            return self

    fake = types.SimpleNamespace(BM25=Counting, BM11=CountsIgnored)
    monkeypatch.setitem(sys.modules, "tarnwick", fake)
    col = {"combined": [["a"], ["b"]], "queries": [["a"]]}
    assert qc.tarnwick_scores("BM25", True, col) == ([[1.0, 1.0]], {})
    with pytest.raises(RuntimeError, match="counts off"):
        qc.tarnwick_scores("BM11", True, col)


# --------------------------------------------------------------------------------------------
# Whole runs

# Docnos are not positions and query <num>s are not the judgments' numbers, as in Cranfield.
DOCS = [
    ("10", "wing flutter", "wing flutter at transonic speed ."),
    ("20", "heat transfer", "heat transfer in laminar boundary layers ."),
    ("30", "shock waves", "shock wave interaction with a boundary layer ."),
    ("40", "panel buckling", "buckling of thin panels under compression ."),
    ("50", "slender bodies", "pressure on slender bodies of revolution ."),
    ("60", "nozzle design", "flow through a conical nozzle ."),
]
# (<num>, text, {docno: grade}); every query's terms pick out exactly its relevant documents,
# so every model ranks them first and every figure is 1.
QUERIES = [
    (1, "what is known about wing flutter .", {"10": 1}),
    (2, "heat transfer problems", {"20": 3, "60": 0}),
    (4, "buckling of panels", {"40": 1}),
    (9, "shock wave and boundary layer", {"30": 1}),
    (12, "pressure or flow", {"50": 1, "60": 1}),
]


def write_collection(directory):
    directory.mkdir(parents=True, exist_ok=True)
    docs = "".join(
        f"<doc>\n<docno>{no}</docno>\n<title>{title} .</title>\n<author>a,b.</author>\n"
        f"<bib>j. ae. scs. 1, 1958.</bib>\n<text>{title} .\n  {text}</text>\n</doc>\n"
        for no, title, text in DOCS
    )
    (directory / "cran.all.1400.xml").write_text(docs)
    queries = "".join(f"<top>\n<num> {num}</num> \n<title>\n{text}\n</title>\n</top>\n"
                      for num, text, _ in QUERIES)
    (directory / "cran.qry.xml").write_text(
        "<?xml version='1.0' encoding='utf-8' standalone='yes'?>\n<xml>\n" + queries + "</xml>\n")
    qrels = "".join(f"{qid} 0 {docno}  {grade}\r\n"
                    for qid, (_, _, judged) in enumerate(QUERIES, start=1)
                    for docno, grade in judged.items())
    (directory / "cranqrel.trec.txt").write_bytes(qrels.encode())
    return directory


def run_script(*args, env_dir=None):
    env = dict(os.environ)
    env.pop("TARNWICK_CRANFIELD", None)
    if env_dir is not None:
        env["TARNWICK_CRANFIELD"] = str(env_dir)
    return subprocess.run([sys.executable, str(SCRIPT), *args], capture_output=True, text=True,
                          env=env, timeout=120)


def table_rows(stdout):
    """(model, mode) -> [MAP, nDCG@10, MAP@10, notes] from the Markdown table."""
    rows = {}
    for line in stdout.splitlines():
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        if line.startswith("|") and len(cells) == 6 and cells[0] not in ("model", "---"):
            rows[(cells[0], cells[1])] = cells[2:]
    return rows


@pytest.fixture(scope="module")
def tiny_run(tmp_path_factory):
    base = tmp_path_factory.mktemp("quality")
    data = write_collection(base / "cranfield")
    json_path = base / "figures.json"
    done = run_script("--data", str(data), "--json", str(json_path))
    assert done.returncode == 0, done.stderr
    return table_rows(done.stdout), json.loads(json_path.read_text())


@pytest.mark.parametrize("name", TARNWICK_MODELS)
def test_every_tarnwick_model_has_presence_and_counts_rows(tiny_run, name):
    table, _ = tiny_run
    assert table[(f"tarnwick {name}", "presence")][:3] == ["1.0000"] * 3
    counts = table[(f"tarnwick {name}", "counts")]
    if hasattr(getattr(tarnwick, name), "fit"):
        assert counts[:3] == ["1.0000"] * 3
    else:
        assert counts == ["-", "-", "-", "counts: not available in this build"]


@pytest.mark.parametrize(
    "module, row",
    [(None, "textbook BM25"), ("rank_bm25", "rank_bm25 BM25Okapi"), ("bm25s", "bm25s BM25")],
)
def test_reference_and_peer_rows(tiny_run, module, row):
    if module is not None:
        pytest.importorskip(module)
    table, _ = tiny_run
    assert table[(row, "counts")][:3] == ["1.0000"] * 3


def test_json_holds_every_row_in_table_order_with_figures_in_unit_range(tiny_run):
    table, figures = tiny_run
    assert [(r["model"], r["mode"]) for r in figures["rows"]] == list(table)
    assert figures["collection"] == {
        "path": figures["collection"]["path"],
        "documents": 6,
        "queries": 5,
        "judgments": 7,
        "relevant": 6,
    }
    for row in figures["rows"]:
        if row["note"]:
            assert all(m not in row for m in METRICS), row
        else:
            assert all(0.0 <= row[m] <= 1.0 for m in METRICS), row


def test_collection_from_the_environment_and_a_missing_one(tmp_path):
    data = write_collection(tmp_path / "cranfield")
    from_env = run_script(env_dir=data)
    assert from_env.returncode == 0, from_env.stderr
    assert table_rows(from_env.stdout)[("tarnwick BM25", "presence")][:3] == ["1.0000"] * 3

    missing = run_script("--data", str(tmp_path / "nowhere"))
    assert missing.returncode == 2
    assert "--data" in missing.stderr and "TARNWICK_CRANFIELD" in missing.stderr
