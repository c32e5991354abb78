#!/usr/bin/env python3
"""Draw the README's pictures from the benchmark results in bench/results/.

    python bench/plot.py            # draw from the JSON files already in bench/results/
    python bench/plot.py --run      # first run every benchmark they come from (about an hour)

Pictures (docs/images/):
  throughput.png  queries per second (log scale) of every library, grouped by corpus and setting
                  (tarnwick presence or counts weighting x top 10 or top 1000), the ratio of
                  tarnwick to the best peer printed on its bar (bench_headline.py);
  build.png       build time and index size side by side, per corpus (bench_headline.py);
  quality.png     MAP and nDCG@10 on Cranfield, every model, both weightings, with bm25s and
                  rank_bm25 (quality_cranfield.py);
  text.png        raw text end to end on GCIDE: fit, the analyzer and queries from raw text
                  against bm25s (bench_text.py).

A result marked as a quick run (a small corpus, few queries, best of one) is refused unless
--allow-quick is given: the README shows only full runs. Only matplotlib is needed to draw.
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
from pathlib import Path
from typing import Any

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

HERE = Path(__file__).resolve().parent
RESULTS = HERE / "results"
HEADLINE = [RESULTS / "headline_gcide.json", RESULTS / "headline_zipf1m.json"]
QUALITY = RESULTS / "quality_cranfield.json"
TEXT = RESULTS / "text_gcide.json"

LIBRARIES = ["tarnwick", "PISA", "Lucene", "tantivy", "bm25s", "rank_bm25"]
COLORS = {"tarnwick": "#1f5fa8", "tarnwick presence": "#8fb8e0", "tarnwick counts": "#1f5fa8",
          "PISA": "#d9822b", "Lucene": "#7b4fa0", "tantivy": "#3a9e5a", "bm25s": "#c44e52",
          "rank_bm25": "#8c8c8c", "textbook": "#bbbbbb", "tarnwick threads=2": "#0b3a70", "presence": "#8fb8e0", "counts": "#1f5fa8"}
CORPUS_NAMES = {"gcide": "all of GCIDE", "zipf:1m": "Zipf 1M"}
WIDTH_IN, DPI = 9.0, 110  # about 1,000 pixels: the README's width on GitHub


class Refused(Exception):
    pass


def load(path: Path, allow_quick: bool) -> dict[str, Any]:
    try:
        figures = json.loads(path.read_text(encoding="utf-8"))
    except FileNotFoundError:
        raise Refused(f"{path}: no such results file (run its benchmark, or `python bench/plot.py --run`)") from None
    meta = figures.get("meta", {}) if isinstance(figures, dict) else {}
    if meta.get("quick") and not allow_quick:
        raise Refused(f"{path}: a quick run ({meta.get('command', '?')}); the README shows full runs only "
                      "(--allow-quick draws it anyway)")
    return figures


def corpus_title(meta: dict[str, Any]) -> str:
    name = CORPUS_NAMES.get(meta["corpus"], meta["corpus"])
    return f"{name}: {meta['documents'] / 1e3:,.0f}k docs, {meta['tokens'] / 1e6:,.0f}M tokens"


def run_note(metas: list[dict[str, Any]]) -> str:
    dates = sorted({m.get("date", "?")[:10] for m in metas})
    commits = sorted({m.get("commit", "?") for m in metas})
    loads = [x for m in metas for x in m.get("load_average", [])]
    load = f", load average {min(loads):.0f}-{max(loads):.0f} (shared machine)" if loads else ""
    # Runs from different machines name each one, in the order of the pictures.
    machines = dict.fromkeys(f"{m.get('machine', {}).get('cores', '?')} cores, {m.get('machine', {}).get('cpu', '?')}"
                             for m in metas)
    return (f"{' / '.join(machines)}; one thread; "
            f"{', '.join(dates)}, commit {', '.join(commits)}{load}")


def present_libraries(rows: list[dict[str, Any]]) -> list[str]:
    names = {r["library"] for r in rows}
    return [n for n in LIBRARIES if n in names] + sorted(names - set(LIBRARIES))


def throughput_panel(ax: Any, figures: dict[str, Any], libraries: list[str]) -> None:
    settings = [("presence", 10), ("presence", 1000), ("counts", 10), ("counts", 1000)]
    width = 0.84 / len(libraries)
    for g, (weights, n) in enumerate(settings):
        cell = {r["library"]: r["qps"] for r in figures["throughput"] if (r["weights"], r["n"]) == (weights, n)}
        peers = [q for lib, q in cell.items() if lib != "tarnwick"]
        for j, lib in enumerate(libraries):
            if lib not in cell:
                continue
            x = g + (j - (len(libraries) - 1) / 2) * width
            label = f"tarnwick {weights}" if lib == "tarnwick" else lib
            ax.bar(x, cell[lib], width, color=COLORS.get(label, COLORS.get(lib)), edgecolor="white", linewidth=0.4)
            if lib == "tarnwick" and peers:
                ax.text(x, cell[lib] * 1.08, f"{cell[lib] / max(peers):.1f}×", ha="center", va="bottom",
                        fontsize=8, fontweight="bold", rotation=90)
    ax.set_yscale("log")
    ax.set_xticks(range(len(settings)))
    ax.set_xticklabels([f"tarnwick {w}\ntop-{n}" for w, n in settings], fontsize=8)
    ax.set_title(corpus_title(figures["meta"]), fontsize=9)
    ax.set_ylabel("queries / s (log)", fontsize=8)
    ax.tick_params(axis="y", labelsize=8)
    ax.grid(axis="y", alpha=0.3, which="both")
    ax.set_ylim(top=ax.get_ylim()[1] * 3)  # room for the ratios


def library_handles(names: list[str]) -> list[Any]:
    return [plt.Rectangle((0, 0), 1, 1, color=COLORS.get(n, "#444444")) for n in names]


def plot_throughput(runs: list[dict[str, Any]], out: Path) -> Path:
    libraries = present_libraries([r for f in runs for r in f["throughput"]])
    fig, axes = plt.subplots(len(runs), 1, figsize=(WIDTH_IN, 3.1 * len(runs) + 1.0), squeeze=False)
    for ax, figures in zip(axes[:, 0], runs):
        throughput_panel(ax, figures, libraries)
    names = ["tarnwick presence", "tarnwick counts"] + [n for n in libraries if n != "tarnwick"]
    fig.legend(library_handles(names), names, loc="upper center", ncol=len(names), fontsize=8, frameon=False,
               bbox_to_anchor=(0.5, 0.995))
    fig.text(0.5, 0.005, "1,000 queries of 2-8 tokens; the peers weigh counts in every setting; "
             "on tarnwick's bar: its ratio to the fastest peer\n" + run_note([f["meta"] for f in runs]),
             ha="center", va="bottom", fontsize=7, color="#444444")
    fig.tight_layout(rect=(0, 0.06, 1, 0.95))
    return save(fig, out / "throughput.png")


def plot_build(runs: list[dict[str, Any]], out: Path) -> Path:
    def label(row):
        return f"tarnwick {row['weights']}" if row["library"] == "tarnwick" else row["library"]

    names = []
    for figures in runs:
        for row in figures["build"]:
            if label(row) not in names:
                names.append(label(row))
    order = ["tarnwick presence", "tarnwick counts"] + LIBRARIES[1:]
    names = [n for n in order if n in names] + [n for n in names if n not in order]
    fig, (ax_time, ax_size) = plt.subplots(1, 2, figsize=(WIDTH_IN, 3.8))
    width = 0.84 / len(names)
    for g, figures in enumerate(runs):
        rows = {label(r): r for r in figures["build"]}
        for j, name in enumerate(names):
            row = rows.get(name)
            if row is None:
                continue
            x = g + (j - (len(names) - 1) / 2) * width
            values = [(ax_time, row["build_s"], "{:.0f}")]
            if row["index_bytes"] is not None:
                values.append((ax_size, row["index_bytes"] / 2**20, "{:.0f}"))
            for ax, value, fmt in values:
                ax.bar(x, value, width, color=COLORS.get(name))
                ax.text(x, value, fmt.format(value), ha="center", va="bottom", fontsize=7)
    for ax, title, unit in ((ax_time, "build time, one thread", "seconds"),
                            (ax_size, "index size on disk", "MiB")):
        ax.set_xticks(range(len(runs)))
        ax.set_xticklabels([corpus_title(f["meta"]).replace(": ", ":\n") for f in runs], fontsize=8)
        ax.set_title(title, fontsize=9)
        ax.set_ylabel(unit, fontsize=8)
        ax.tick_params(axis="y", labelsize=8)
        ax.grid(axis="y", alpha=0.3, which="both")
    fig.legend(library_handles(names), names, loc="upper center", ncol=len(names), fontsize=8, frameon=False,
               bbox_to_anchor=(0.5, 0.995))
    fig.text(0.5, 0.005, "build: tarnwick fit; PISA, tantivy, Lucene: indexing the joined tokens (Lucene includes "
             "its JVM start); bm25s given token ids;\nsize: PISA's whole folder (its forward and uncompressed files "
             "beside the block-max index); rank_bm25 has no index file\n"
             + run_note([f["meta"] for f in runs]), ha="center", va="bottom", fontsize=7, color="#444444")
    fig.tight_layout(rect=(0, 0.12, 1, 0.93))
    return save(fig, out / "build.png")


def short_label(model: str) -> str:
    """The quality rows' names, their analyzer spelt out shorter."""
    return model.replace(" + Analyzer(english)", "\n+ stemming").replace(" + its tokenizer (en)", "\n+ stemming")


def plot_quality(figures: dict[str, Any], out: Path) -> Path:
    rows = [r for r in figures["rows"] if "MAP" in r]
    ours = [r for r in rows if r["model"].startswith("tarnwick ")]
    peers = [r for r in rows if not r["model"].startswith("tarnwick ")]
    models = list(dict.fromkeys(r["model"].removeprefix("tarnwick ") for r in ours))
    fig, axes = plt.subplots(1, 2, figsize=(WIDTH_IN, 3.6))
    for ax, metric in zip(axes, ("MAP", "nDCG@10")):
        for j, mode in enumerate(("presence", "counts")):
            xs, ys = [], []
            for i, model in enumerate(models):
                for r in ours:
                    if r["model"] == f"tarnwick {model}" and r["mode"] == mode:
                        xs.append(i + (j - 0.5) * 0.4)
                        ys.append(r[metric])
            ax.bar(xs, ys, 0.4, color=COLORS[mode])
        for p, r in enumerate(peers):
            ax.bar([len(models) + p], [r[metric]], 0.4, color=COLORS.get(r["model"].split()[0], "#bbbbbb"))
        ax.set_xticks(range(len(models) + len(peers)))
        ax.set_xticklabels([short_label(m) for m in models + [r["model"] for r in peers]], rotation=40, ha="right",
                           fontsize=7)
        ax.set_title(metric, fontsize=9)
        ax.tick_params(axis="y", labelsize=8)
        ax.grid(axis="y", alpha=0.3)
    names = ["tarnwick presence", "tarnwick counts"] + list(dict.fromkeys(r["model"].split()[0] for r in peers))
    fig.legend(library_handles(names), names, loc="upper center", ncol=len(names), fontsize=8, frameon=False,
               bbox_to_anchor=(0.5, 0.995))
    col = figures.get("collection", {})
    fig.text(0.5, 0.005, f"Cranfield: {col.get('documents', '?')} documents, {col.get('queries', '?')} queries; "
             "every model at its default parameters; the peers weigh counts (k1 = 1.5, b = 0.75);\n"
             "+ stemming: English stop words and Snowball stemmer",
             ha="center", va="bottom", fontsize=7, color="#444444")
    fig.tight_layout(rect=(0, 0.07, 1, 0.93))
    return save(fig, out / "quality.png")


def plot_text(figures: dict[str, Any], out: Path) -> Path:
    meta = figures["meta"]
    panels = [("fit from raw text", "seconds", figures["fit_s"]),
              ("tokenizing alone", "seconds", figures["tokenize_s"]),
              (f"{meta['queries']:,} raw-text queries, top 10", "queries / s",
               {k: meta["queries"] / v for k, v in figures["queries_s"].items()})]
    fig, axes = plt.subplots(1, len(panels), figsize=(WIDTH_IN, 3.2))
    names = []
    for ax, (title, unit, values) in zip(axes, panels):
        keys = list(values)
        ax.bar(range(len(keys)), [values[k] for k in keys], 0.6, color=[COLORS.get(k, "#444444") for k in keys])
        ax.set_xticks(range(len(keys)))
        ax.set_xticklabels([k.replace(" ", "\n") for k in keys], fontsize=7)
        ax.set_title(title, fontsize=9)
        ax.set_ylabel(unit, fontsize=8)
        ax.tick_params(axis="y", labelsize=8)
        ax.grid(axis="y", alpha=0.3)
        names += [k for k in keys if k not in names]
    fig.legend(library_handles(names), names, loc="upper center", ncol=len(names), fontsize=8, frameon=False,
               bbox_to_anchor=(0.5, 0.995))
    fig.text(0.5, 0.005, f"{CORPUS_NAMES.get(meta['corpus'], meta['corpus'])}, {meta['documents']:,} entries; "
             "English stop words and Snowball stemmer on both sides; best of "
             f"{meta['repeat']}, {meta['date']}, load average {meta.get('load_average', '?')} (shared machine)",
             ha="center", va="bottom", fontsize=7, color="#444444")
    fig.tight_layout(rect=(0, 0.05, 1, 0.92))
    return save(fig, out / "text.png")


def save(fig: Any, path: Path) -> Path:
    fig.savefig(path, dpi=DPI)
    plt.close(fig)
    return path


def run_benchmarks() -> None:
    """The full runs the pictures come from, in the order the README lists them."""
    python = sys.executable
    commands = [
        [python, str(HERE / "bench_headline.py"), "--json-dir", str(RESULTS)],
        [python, str(HERE / "quality_cranfield.py"), "--json", str(QUALITY)],
        [python, str(HERE / "bench_text.py"), "--json", str(TEXT)],
    ]
    for command in commands:
        print("+", " ".join(command), flush=True)
        subprocess.run(command, check=True, cwd=HERE.parent, env=os.environ)


def main(argv: list[str] | None = None) -> int:
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--headline", type=Path, nargs="+", default=None,
                   help="bench_headline.py JSON files, one per corpus (default: all of GCIDE and Zipf 1M)")
    p.add_argument("--quality", type=Path, default=None, help="quality_cranfield.py --json file")
    p.add_argument("--text", type=Path, default=None, help="bench_text.py --json file")
    p.add_argument("--only", default="throughput,build,quality,text", help="which pictures to draw")
    p.add_argument("--out", type=Path, default=HERE.parent / "docs" / "images")
    p.add_argument("--allow-quick", action="store_true", help="draw results of quick runs too")
    p.add_argument("--run", action="store_true", help="run the benchmarks first (full runs, about an hour)")
    args = p.parse_args(argv)
    wanted = set(args.only.split(","))
    if args.run:
        run_benchmarks()
    # A picture whose results file is not given and not in bench/results/ yet is skipped; a file
    # named on the command line must exist.
    for picture, option, default in (("text", "text", TEXT), ("quality", "quality", QUALITY)):
        if getattr(args, option) is None:
            setattr(args, option, default)
            if picture in wanted and not default.exists():
                print(f"plot.py: {picture}.png skipped: no {default} yet", file=sys.stderr)
                wanted.discard(picture)
    if args.headline is None:
        args.headline = [path for path in HEADLINE if path.exists()]
        for path in sorted(set(HEADLINE) - set(args.headline)):
            print(f"plot.py: no {path} yet: its corpus is left out", file=sys.stderr)
        if not args.headline:
            wanted -= {"throughput", "build"}
    try:
        headline = [load(path, args.allow_quick) for path in args.headline] if wanted & {"throughput", "build"} else []
        quality = load(args.quality, args.allow_quick) if "quality" in wanted else None
        text = load(args.text, args.allow_quick) if "text" in wanted else None
    except Refused as exc:
        print(f"plot.py: {exc}", file=sys.stderr)
        return 1
    args.out.mkdir(parents=True, exist_ok=True)
    written = []
    if "throughput" in wanted:
        written.append(plot_throughput(headline, args.out))
    if "build" in wanted:
        written.append(plot_build(headline, args.out))
    if quality is not None:
        written.append(plot_quality(quality, args.out))
    if text is not None:
        written.append(plot_text(text, args.out))
    for path in written:
        print(f"wrote {path}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
