"""bench/plot.py draws the benchmark JSON it is given, skipping cells without figures."""

import json
import subprocess
import sys
from pathlib import Path

import pytest

pytest.importorskip("matplotlib")

PLOT = Path(__file__).resolve().parent.parent / "bench" / "plot.py"

MODEL_ROWS = [
    {"corpus": "zipf:10k", "impl": "tarnwick", "model": "BM25", "build_s": 0.3, "qps": 15000.0,
     "build_retained_mib": 35.0},
    {"corpus": "zipf:10k", "impl": "bm25s", "model": "BM25", "build_s": 1.5, "qps": 3000.0,
     "build_retained_mib": 38.0},
    {"corpus": "zipf:10k", "impl": "bm25s", "model": "TFIDF", "shared_with": "BM25", "build_s": 1.5,
     "qps": 3000.0, "build_retained_mib": 38.0},
    {"corpus": "zipf:1m", "impl": "rank_bm25", "model": "BM25", "skipped": "more than --rank-max-docs"},
]
QUALITY = {
    "collection": {"documents": 1400, "queries": 225},
    "rows": [
        {"model": "tarnwick BM25", "mode": "presence", "MAP": 0.24, "nDCG@10": 0.31},
        {"model": "tarnwick BM25", "mode": "counts", "MAP": 0.29, "nDCG@10": 0.38},
        {"model": "bm25s BM25", "mode": "counts", "MAP": 0.29, "nDCG@10": 0.38},
        {"model": "tarnwick BM25T", "mode": "counts", "note": "failed"},
    ],
}


def run_plot(tmp_path, *args):
    return subprocess.run([sys.executable, str(PLOT), *args, "--out", str(tmp_path / "img")], capture_output=True,
                          text=True, timeout=120)


def test_writes_every_figure(tmp_path):
    models = tmp_path / "models.json"
    models.write_text(json.dumps(MODEL_ROWS))
    quality = tmp_path / "quality.json"
    quality.write_text(json.dumps(QUALITY))
    done = run_plot(tmp_path, "--models", str(models), "--quality", str(quality))
    assert done.returncode == 0, done.stderr
    for name in ("throughput.png", "build.png", "quality.png"):
        data = (tmp_path / "img" / name).read_bytes()
        assert data.startswith(b"\x89PNG") and len(data) > 5000


def test_refuses_a_run_without_figures(tmp_path):
    models = tmp_path / "models.json"
    models.write_text(json.dumps(MODEL_ROWS[3:]))
    done = run_plot(tmp_path, "--models", str(models))
    assert done.returncode == 1
    assert "no measured cells" in done.stderr
