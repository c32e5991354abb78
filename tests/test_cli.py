"""The command line, run as users run it: python -m tarnwick in a subprocess."""

import json
import os
import subprocess
import sys
from pathlib import Path

import pytest

import tarnwick

DOCS = [
    {"id": "d1", "text": "alpha beta", "metadata": {"year": 1960, "tag": ["x"]}},
    {"id": "d2", "text": "alpha", "metadata": {"year": 1970}},
    {"id": "d3", "text": "gamma", "metadata": {"year": 1980}},
    {"id": "d4", "text": "delta alpha alpha", "metadata": {"year": 1990}},
]


def tarnwick_cli(*args, cwd, check=True):
    env = dict(os.environ)
    # The package the tests import, wherever it was built.
    package_root = str(Path(tarnwick.__file__).absolute().parent.parent)
    env["PYTHONPATH"] = os.pathsep.join(p for p in (package_root, env.get("PYTHONPATH", "")) if p)
    done = subprocess.run([sys.executable, "-m", "tarnwick", *map(str, args)], capture_output=True, text=True,
                          cwd=cwd, env=env, timeout=120)
    if check:
        assert done.returncode == 0, done.stderr
    return done


@pytest.fixture
def jsonl_index(tmp_path):
    docs = tmp_path / "docs.jsonl"
    docs.write_text("".join(json.dumps(d) + "\n" for d in DOCS), encoding="utf-8")
    out = tarnwick_cli("index", docs, "--out", tmp_path / "idx", cwd=tmp_path)
    assert out.stdout.strip() == f"indexed 4 documents into {tmp_path / 'idx'} (4 in all)"
    return tmp_path / "idx"


@pytest.mark.parametrize(
    "args, words",
    [
        ([], ["index", "search", "eval", "python -m tarnwick index docs.jsonl --out my-index"]),
        (["index"], ["JSON lines", '"text" field', "one document per line", "--model", "--stopwords", "--progress"]),
        (["search"], ["best documents", "--where", "--json"]),
        (["eval"], ["TREC qrels", "ir-measures", "QUERY_ID<TAB>text", "--depth", "--run"]),
    ],
)
def test_help_explains_each_command(tmp_path, args, words):
    text = tarnwick_cli(*args, "--help", cwd=tmp_path).stdout
    for word in words:
        assert word in text, f"{word!r} not in:\n{text}"


def test_no_command_prints_help_and_fails(tmp_path):
    done = tarnwick_cli(cwd=tmp_path, check=False)
    assert done.returncode == 2 and "Three steps" in done.stdout


def test_index_keeps_ids_texts_and_metadata(jsonl_index):
    with tarnwick.Collection(jsonl_index) as collection:
        assert list(collection) == ["d1", "d2", "d3", "d4"]
        first = collection.get(["d1"])[0]
        assert (first.text, first.metadata) == ("alpha beta", {"year": 1960, "tag": ["x"]})


def test_search_prints_ranked_hits_and_filters(jsonl_index, tmp_path):
    lines = tarnwick_cli("search", jsonl_index, "gamma", cwd=tmp_path).stdout.splitlines()
    assert len(lines) == 1 and lines[0].split()[0] == "1" and lines[0].split()[2:] == ["d3", "gamma"]
    with tarnwick.Collection(jsonl_index) as collection:
        want = [(h.id, h.score) for h in collection.search("alpha", 10, where={"year": {"$gte": 1970}})]
    out = tarnwick_cli("search", jsonl_index, "alpha", "--json", "--where", '{"year": {"$gte": 1970}}',
                       cwd=tmp_path).stdout
    got = [json.loads(line) for line in out.splitlines()]
    assert [(h["id"], h["score"]) for h in got] == want and [h["id"] for h in got] == ["d2", "d4"]
    assert got[0]["metadata"] == {"year": 1970} and got[0]["text"] == "alpha"
    nothing = tarnwick_cli("search", jsonl_index, "omega", cwd=tmp_path).stdout
    assert nothing.strip() == "no document matches the query"


def test_plain_lines_are_documents_numbered_from_one(tmp_path):
    (tmp_path / "docs.txt").write_text("alpha beta\n\ngamma\n", encoding="utf-8")
    tarnwick_cli("index", "docs.txt", "--out", "idx", "--batch-size", "1", cwd=tmp_path)
    with tarnwick.Collection(tmp_path / "idx") as collection:
        assert list(collection) == [1, 2, 3]
        assert [h.text for h in collection.get([1, 2, 3])] == ["alpha beta", "", "gamma"]


def test_index_appends_only_when_asked(jsonl_index, tmp_path):
    (tmp_path / "more.jsonl").write_text(json.dumps({"id": "d5", "text": "epsilon"}) + "\n", encoding="utf-8")
    refused = tarnwick_cli("index", "more.jsonl", "--out", jsonl_index, cwd=tmp_path, check=False)
    assert refused.returncode == 1 and "is not empty" in refused.stderr and "--append" in refused.stderr
    done = tarnwick_cli("index", "more.jsonl", "--out", jsonl_index, "--append", cwd=tmp_path)
    assert "indexed 1 documents" in done.stdout and "(5 in all)" in done.stdout


def test_index_joins_text_fields_and_takes_a_model(tmp_path):
    (tmp_path / "docs.jsonl").write_text(
        json.dumps({"key": 7, "title": "alpha", "body": "beta"}) + "\n", encoding="utf-8")
    tarnwick_cli("index", "docs.jsonl", "--out", "idx", "--text-field", "title", "--text-field", "body",
                 "--id-field", "key", "--model", "BM25L", "--param", "k=1.1", "--param", "delta=0.25",
                 cwd=tmp_path)
    with tarnwick.Collection(tmp_path / "idx") as collection:
        assert collection.get([7])[0].text == "alpha\nbeta"
        assert collection.params == {"k": 1.1, "b": 0.75, "delta": 0.25}


def test_progress_bar_goes_to_stderr(tmp_path):
    (tmp_path / "docs.txt").write_text("alpha\nbeta\n", encoding="utf-8")
    done = tarnwick_cli("index", "docs.txt", "--out", "idx", "--progress", cwd=tmp_path)
    assert "indexing" in done.stderr and "2" in done.stderr
    quiet = tarnwick_cli("index", "docs.txt", "--out", "idx2", "--no-progress", cwd=tmp_path)
    assert quiet.stderr == ""


@pytest.mark.parametrize(
    "files, args, fault",
    [
        ({"docs.jsonl": '{"text": "a"}\n{"text": 5}\n'}, ["index", "docs.jsonl", "--out", "idx"],
         "docs.jsonl:2: field 'text' is missing or not a string"),
        ({"docs.jsonl": '{"text": "a"}\nnot json\n'}, ["index", "docs.jsonl", "--format", "jsonl", "--out", "idx"],
         "docs.jsonl:2: not JSON"),
        ({"docs.jsonl": '{"id": "a", "text": "a"}\n{"text": "b"}\n'}, ["index", "docs.jsonl", "--out", "idx"],
         "some documents have an id and some do not"),
        ({"docs.jsonl": '{"id": "a", "text": "a"}\n{"id": "a", "text": "b"}\n'},
         ["index", "docs.jsonl", "--out", "idx"], "a"),
        ({}, ["index", "missing.jsonl", "--out", "idx"], "no file missing.jsonl"),
        ({}, ["search", "nowhere", "alpha"], "no collection in nowhere"),
        ({"docs.txt": "a\n"}, ["index", "docs.txt", "--out", "idx", "--model", "BM99"], "unknown model 'BM99'"),
        ({"docs.txt": "a\n"}, ["index", "docs.txt", "--out", "idx", "--param", "q=1"], "no parameter 'q'"),
    ],
)
def test_errors_lead_with_the_cause(tmp_path, files, args, fault):
    for name, text in files.items():
        (tmp_path / name).write_text(text, encoding="utf-8")
    done = tarnwick_cli(*args, cwd=tmp_path, check=False)
    assert done.returncode == 1, done.stdout
    assert done.stderr.startswith(f"tarnwick {args[0]}: error: ") and fault in done.stderr, done.stderr


def test_bad_option_values_are_refused_by_the_parser(tmp_path):
    for args in (["search", "idx", "q", "-n", "-1"], ["search", "idx", "q", "--where", "[1]"],
                 ["index", "d", "--out", "o", "--param", "k"]):
        done = tarnwick_cli(*args, cwd=tmp_path, check=False)
        assert done.returncode == 2 and "error:" in done.stderr


@pytest.fixture
def judged(tmp_path, jsonl_index):
    # "gamma" matches d3 only; the others follow with score 0 in the order added: d3 d1 d2 d4.
    (tmp_path / "queries.tsv").write_text("q1\tgamma\nq2\tbeta\n", encoding="utf-8")
    (tmp_path / "qrels.txt").write_text("q1 0 d3 1\nq1 0 d2 1\nq1 0 d4 0\nq2 0 d1 2\n", encoding="utf-8")
    return jsonl_index


@pytest.mark.parametrize(
    "extra, q1_ap",
    [
        ([], (1 / 1 + 2 / 3) / 2),       # every document ranked: d2 found at rank 3
        (["--depth", "1"], 1 / 2),       # only the best document
    ],
)
def test_eval_ranks_every_document_and_measures_with_ir_measures(judged, tmp_path, extra, q1_ap):
    pytest.importorskip("ir_measures")
    out = tarnwick_cli("eval", judged, "queries.tsv", "qrels.txt", "--measures", "AP P@2", "--json",
                       "--per-query", *extra, cwd=tmp_path).stdout
    figures = json.loads(out)
    per_query = {(row["query"], row["measure"]): row["value"] for row in figures["per_query"]}
    assert per_query[("q1", "AP")] == pytest.approx(q1_ap)
    assert per_query[("q2", "AP")] == 1.0
    assert figures["measures"]["AP"] == pytest.approx((q1_ap + 1.0) / 2)
    assert figures["queries"] == 2 and figures["judged_queries"] == 2


def test_eval_writes_the_run_and_prints_a_table(judged, tmp_path):
    pytest.importorskip("ir_measures")
    out = tarnwick_cli("eval", judged, "queries.tsv", "qrels.txt", "--run", "run.txt", "--measures", "P@1 nDCG@10",
                       cwd=tmp_path).stdout
    assert out.splitlines() == ["2 queries, 2 of them judged", "P@1      1.0000", "nDCG@10  " + out.split()[-1]]
    run = [line.split() for line in (tmp_path / "run.txt").read_text().splitlines()]
    assert [(r[0], r[2], r[3]) for r in run[:4]] == [("q1", "d3", "1"), ("q1", "d1", "2"), ("q1", "d2", "3"),
                                                     ("q1", "d4", "4")]
    assert float(run[0][4]) > 0 and float(run[1][4]) == 0.0


def test_eval_reads_json_lines_queries_as_tab_separated_ones(judged, tmp_path):
    pytest.importorskip("ir_measures")
    (tmp_path / "queries.jsonl").write_text(
        "".join(json.dumps({"id": q, "text": t}) + "\n" for q, t in [("q1", "gamma"), ("q2", "beta")]),
        encoding="utf-8")
    outputs = [tarnwick_cli("eval", judged, name, "qrels.txt", "--measures", "AP P@1", cwd=tmp_path).stdout
               for name in ("queries.jsonl", "queries.tsv")]
    assert outputs[0] == outputs[1] and "2 queries, 2 of them judged" in outputs[0]


# --- Cranfield: eval reproduces the quality benchmark's figures -----------------------------------

REPO = Path(__file__).resolve().parent.parent


def cranfield_dir():
    for candidate in (os.environ.get("TARNWICK_CRANFIELD"), REPO.parent / "shared" / "data" / "cranfield",
                      Path("/work/shared/data/cranfield")):
        if candidate and (Path(candidate) / "cranqrel.trec.txt").is_file():
            return Path(candidate)
    pytest.skip("the Cranfield collection is not here")


def quality_module():
    import importlib.util

    source = importlib.util.spec_from_file_location("quality_cranfield", REPO / "bench" / "quality_cranfield.py")
    module = importlib.util.module_from_spec(source)
    source.loader.exec_module(module)
    return module


@pytest.mark.parametrize("model", ["BM25", "TFIDF", "BM25L"])
def test_eval_on_cranfield_reproduces_the_quality_figures(tmp_path, model):
    pytest.importorskip("ir_measures")
    quality = quality_module()
    data = cranfield_dir()
    quality.export_for_cli(data, tmp_path)
    # The quality table's tokens need the analyzer with its stop list and no stemmer.
    analyzer_args = ["--stopwords", "stopwords.txt", "--stemmer", "none"] if hasattr(tarnwick, "Analyzer") else []
    tarnwick_cli("index", "docs.jsonl", "--out", "idx", "--model", model, *analyzer_args, cwd=tmp_path)
    out = tarnwick_cli("eval", "idx", "queries.tsv", "qrels.txt", "--measures", "AP nDCG@10", "--json",
                       cwd=tmp_path).stdout
    figures = json.loads(out)["measures"]

    col = quality.load_collection(data)
    if analyzer_args:
        with tarnwick.Collection(tmp_path / "idx") as collection:
            texts = [d["title"] + "\n" + d["text"] for d in col["docs"]]
            assert [list(t) for t in collection.analyzer.tokenize(texts)] == col["combined"]
        scores, _ = quality.tarnwick_scores(model, True, col)     # the table's own row
    else:
        # Without the analyzer the collection's own tokens, ranked the table's way.
        with tarnwick.Collection(tmp_path / "idx") as collection:
            tokenize = collection.analyzer.tokenize
            docs = tokenize([d["title"] + "\n" + d["text"] for d in col["docs"]])
            queries = tokenize(quality.read_queries(data / quality.QUERIES_FILE))
        scores = getattr(tarnwick, model)().fit(docs, counts=True).get_scores(queries)
    want = quality.evaluate(scores, col["qrels"])
    assert figures["AP"] == pytest.approx(want["MAP"], rel=1e-12)
    assert figures["nDCG@10"] == pytest.approx(want["nDCG@10"], rel=1e-12)
