"""bench/plot.py draws the README's pictures from the benchmarks' JSON, and refuses quick runs."""

import importlib.util
import json
from pathlib import Path

import pytest

pytest.importorskip("matplotlib")

PLOT = Path(__file__).resolve().parent.parent / "bench" / "plot.py"
PICTURES = ("throughput.png", "build.png", "quality.png", "text.png")


def headline(corpus, quick=False, peers=("PISA", "bm25s")):
    meta = {"corpus": corpus, "documents": 200_000, "tokens": 23_000_000, "queries": 1000, "quick": quick,
            "date": "2026-12-16 19:00 UTC", "commit": "abc1234", "load_average": [4.0, 6.0],
            "machine": {"cores": 2, "cpu": "test cpu"}, "command": "python bench/bench_headline.py"}
    build = [{"library": "tarnwick", "weights": w, "build_s": 3.0, "index_bytes": 90 << 20}
             for w in ("presence", "counts")]
    build += [{"library": p, "weights": "counts", "build_s": 9.0, "index_bytes": None if p == "rank_bm25" else 80 << 20}
              for p in peers]
    throughput = [{"weights": w, "n": n, "library": lib, "qps": 1000.0 if lib == "tarnwick" else 400.0}
                  for w in ("presence", "counts") for n in (10, 1000) for lib in ("tarnwick", *peers)]
    return {"meta": meta, "build": build, "throughput": throughput}


QUALITY = {
    "collection": {"documents": 1400, "queries": 225},
    "rows": [
        {"model": "tarnwick BM25", "mode": "presence", "MAP": 0.24, "nDCG@10": 0.31},
        {"model": "tarnwick BM25", "mode": "counts", "MAP": 0.29, "nDCG@10": 0.38},
        {"model": "bm25s BM25", "mode": "counts", "MAP": 0.29, "nDCG@10": 0.38},
        {"model": "tarnwick BM25T", "mode": "counts", "note": "failed"},
    ],
}
TEXT = {
    "meta": {"corpus": "gcide", "documents": 203_637, "queries": 1000, "repeat": 3, "quick": False,
             "date": "2026-12-16 19:00 UTC", "load_average": 5.0},
    "fit_s": {"tarnwick": 7.0, "tarnwick threads=2": 5.0, "bm25s": 33.0},
    "tokenize_s": {"tarnwick": 6.0, "bm25s": 22.0},
    "queries_s": {"tarnwick": 0.2, "bm25s": 8.0},
}


@pytest.fixture
def results(tmp_path):
    """Writes one JSON file per benchmark; returns the arguments that name them."""
    def write(name, figures):
        path = tmp_path / name
        path.write_text(json.dumps(figures))
        return str(path)

    def make(gcide_quick=False, gcide_peers=("PISA", "bm25s")):
        return ["--headline", write("h_gcide.json", headline("gcide", gcide_quick, gcide_peers)),
                write("h_zipf.json", headline("zipf:1m", peers=("PISA", "tantivy", "Lucene", "bm25s"))),
                "--quality", write("quality.json", QUALITY), "--text", write("text.json", TEXT)]
    return make


@pytest.fixture(scope="module")
def plot():
    loader_source = importlib.util.spec_from_file_location("bench_plot", PLOT)
    module = importlib.util.module_from_spec(loader_source)
    loader_source.loader.exec_module(module)
    return module


@pytest.fixture
def run_plot(plot, capsys):
    """Runs the script's main in this process; returns (exit status, what it wrote to stderr)."""
    def run(tmp_path, *args):
        status = plot.main([*args, "--out", str(tmp_path / "img")])
        return status, capsys.readouterr().err
    return run


@pytest.mark.parametrize("peers", [("PISA", "bm25s"), ("PISA", "tantivy", "bm25s", "rank_bm25")],
                         ids=["two-peers", "peers-differ-by-corpus"])
def test_writes_every_picture(tmp_path, results, run_plot, peers):
    status, err = run_plot(tmp_path, *results(gcide_peers=peers))
    assert status == 0, err
    for name in PICTURES:
        data = (tmp_path / "img" / name).read_bytes()
        assert data.startswith(b"\x89PNG") and len(data) > 5000


def test_refuses_a_quick_run_unless_asked(tmp_path, results, run_plot):
    args = results(gcide_quick=True)
    status, err = run_plot(tmp_path, *args)
    assert status == 1
    assert "h_gcide.json: a quick run" in err and "--allow-quick" in err
    assert not (tmp_path / "img").exists()
    status, err = run_plot(tmp_path, *args, "--allow-quick")
    assert status == 0, err
    assert (tmp_path / "img" / "throughput.png").exists()


def test_names_a_missing_results_file(tmp_path, results, run_plot):
    args = results()
    args[args.index("--text") + 1] = str(tmp_path / "absent.json")
    status, err = run_plot(tmp_path, *args)
    assert status == 1
    assert "absent.json: no such results file" in err


def test_only_draws_the_pictures_asked_for(tmp_path, results, run_plot):
    status, err = run_plot(tmp_path, *results(), "--only", "quality")
    assert status == 0, err
    assert sorted(p.name for p in (tmp_path / "img").iterdir()) == ["quality.png"]
