#!/usr/bin/env python3
"""Plot the figures of bench_models.py --json and quality_cranfield.py --json.

    python bench/plot.py --models bench/results/models_quick.json \\
                         --quality bench/results/quality_cranfield.json --out docs/images

Writes, for the files given:
  throughput.png  top-10 batch queries per second, per model and library (log scale), one
                  panel per corpus; build.png  build time and index memory, same layout;
  quality.png     MAP and nDCG@10 per model, presence against counts weighting.

Only matplotlib (Agg backend) is needed; nothing is measured here.
"""

from __future__ import annotations

import argparse
import json
import sys
from pathlib import Path
from typing import Any

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

IMPL_ORDER = ["tarnwick", "bm25s", "bm25s-str", "rank_bm25"]
COLORS = {"tarnwick": "#1f77b4", "bm25s": "#ff7f0e", "bm25s-str": "#ffbb78", "rank_bm25": "#2ca02c",
          "presence": "#9ecae1", "counts": "#1f77b4", "peer": "#bbbbbb"}


def measured(rows: list[dict[str, Any]]) -> list[dict[str, Any]]:
    """The rows that hold figures: skipped and failed cells are left out."""
    return [r for r in rows if "qps" in r and "build_s" in r and not r.get("error") and not r.get("skipped")]


def grouped_bars(ax: Any, rows: list[dict[str, Any]], key: str, log: bool) -> None:
    models = list(dict.fromkeys(r["model"] for r in rows))
    impls = [i for i in IMPL_ORDER if any(r["impl"] == i for r in rows)]
    impls += sorted({r["impl"] for r in rows} - set(impls))
    width = 0.8 / max(1, len(impls))
    for j, impl in enumerate(impls):
        xs, ys = [], []
        for i, model in enumerate(models):
            for r in rows:
                if r["impl"] == impl and r["model"] == model and r.get(key) is not None:
                    xs.append(i + (j - (len(impls) - 1) / 2) * width)
                    ys.append(r[key])
        ax.bar(xs, ys, width, label=impl, color=COLORS.get(impl))
    # A peer without the model is measured with its BM25 (bench_models.py's "shared_with").
    labels = [m + ("\n(peers: their BM25)" if any(r["model"] == m and r.get("shared_with") for r in rows) else "")
              for m in models]
    ax.set_xticks(range(len(models)))
    ax.set_xticklabels(labels)
    if log:
        ax.set_yscale("log")
    ax.grid(axis="y", alpha=0.3)


def by_corpus(rows: list[dict[str, Any]]) -> dict[str, list[dict[str, Any]]]:
    out: dict[str, list[dict[str, Any]]] = {}
    for r in rows:
        out.setdefault(r["corpus"], []).append(r)
    return out


def plot_throughput(rows: list[dict[str, Any]], out: Path, source: str) -> Path:
    groups = by_corpus(measured(rows))
    fig, axes = plt.subplots(1, len(groups), figsize=(6.5 * len(groups), 4.2), squeeze=False)
    for ax, (corpus, group) in zip(axes[0], groups.items()):
        grouped_bars(ax, group, "qps", log=True)
        ax.set_title(f"{corpus}: top-10 batch queries per second")
        ax.set_ylabel("queries / s (log scale)")
        ax.legend(fontsize=8)
    fig.suptitle(f"Throughput, {source}", fontsize=9)
    fig.tight_layout()
    path = out / "throughput.png"
    fig.savefig(path, dpi=110)
    plt.close(fig)
    return path


def plot_build(rows: list[dict[str, Any]], out: Path, source: str) -> Path:
    groups = by_corpus(measured(rows))
    fig, axes = plt.subplots(len(groups), 2, figsize=(12, 4 * len(groups)), squeeze=False)
    for (ax_time, ax_mem), (corpus, group) in zip(axes, groups.items()):
        grouped_bars(ax_time, group, "build_s", log=True)
        ax_time.set_title(f"{corpus}: build time")
        ax_time.set_ylabel("seconds (log scale)")
        ax_time.legend(fontsize=8)
        grouped_bars(ax_mem, group, "build_retained_mib", log=False)
        ax_mem.set_title(f"{corpus}: index memory after the build")
        ax_mem.set_ylabel("MiB")
    fig.suptitle(f"Build, {source}", fontsize=9)
    fig.tight_layout()
    path = out / "build.png"
    fig.savefig(path, dpi=110)
    plt.close(fig)
    return path


def plot_quality(figures: dict[str, Any], out: Path) -> Path:
    rows = [r for r in figures["rows"] if "MAP" in r]
    ours = [r for r in rows if r["model"].startswith("tarnwick ")]
    peers = [r for r in rows if not r["model"].startswith("tarnwick ")]
    models = list(dict.fromkeys(r["model"].removeprefix("tarnwick ") for r in ours))
    col = figures.get("collection", {})
    fig, axes = plt.subplots(1, 2, figsize=(13, 4.2))
    for ax, metric in zip(axes, ("MAP", "nDCG@10")):
        for j, mode in enumerate(("presence", "counts")):
            xs, ys = [], []
            for i, model in enumerate(models):
                for r in ours:
                    if r["model"] == f"tarnwick {model}" and r["mode"] == mode:
                        xs.append(i + (j - 0.5) * 0.4)
                        ys.append(r[metric])
            ax.bar(xs, ys, 0.4, label=f"tarnwick, {mode}", color=COLORS[mode])
        for p, r in enumerate(peers):
            x = len(models) + p
            ax.bar([x], [r[metric]], 0.4, color=COLORS["peer"])
        ax.set_xticks(range(len(models) + len(peers)))
        ax.set_xticklabels(models + [r["model"] for r in peers], rotation=35, ha="right", fontsize=8)
        ax.set_title(metric)
        ax.grid(axis="y", alpha=0.3)
        ax.legend(fontsize=8)
    fig.suptitle(f"Cranfield: {col.get('documents', '?')} documents, {col.get('queries', '?')} queries; "
                 "default parameters; grey: other libraries (counts)", fontsize=9)
    fig.tight_layout()
    path = out / "quality.png"
    fig.savefig(path, dpi=110)
    plt.close(fig)
    return path


def main(argv: list[str] | None = None) -> int:
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--models", type=Path, help="JSON of bench_models.py --json")
    p.add_argument("--quality", type=Path, help="JSON of quality_cranfield.py --json")
    p.add_argument("--out", type=Path, default=Path("docs/images"))
    p.add_argument("--source", default=None,
                   help="which run the figures come from, for the titles (default: the file name)")
    args = p.parse_args(argv)
    if not args.models and not args.quality:
        p.error("give --models, --quality or both")
    args.out.mkdir(parents=True, exist_ok=True)
    written = []
    if args.models:
        rows = json.loads(args.models.read_text(encoding="utf-8"))
        if not measured(rows):
            print(f"{args.models}: no measured cells", file=sys.stderr)
            return 1
        source = args.source or args.models.name
        written += [plot_throughput(rows, args.out, source), plot_build(rows, args.out, source)]
    if args.quality:
        written.append(plot_quality(json.loads(args.quality.read_text(encoding="utf-8")), args.out))
    for path in written:
        print(f"wrote {path}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
