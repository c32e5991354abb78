"""Every Python block of README.md and docs/*.md runs as shown.

The blocks of one file run in order in one namespace, in a folder of their own that sees the
repository's examples/ and bench/ folders, as a reader working from the repository root does.
A block followed directly by a ```text block prints exactly that text. A block that needs an
optional package the environment lacks (PyStemmer, Ray, a RAG framework) is skipped.
"""

import contextlib
import io
import os
import re
import traceback
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
DOC_FILES = [ROOT / "README.md", *sorted((ROOT / "docs").glob("*.md"))]
FENCE = re.compile(r"^```(\w*)\n(.*?)^```\s*$", re.M | re.S)
OPTIONAL_MODULES = {"Stemmer", "ray", "langchain_core", "llama_index", "haystack"}


def python_blocks(path):
    """(line number, source, expected output or None) of each python block of the file."""
    text = path.read_text(encoding="utf-8")
    fences = list(FENCE.finditer(text))
    blocks = []
    for i, fence in enumerate(fences):
        if fence.group(1) != "python":
            continue
        expected = None
        if i + 1 < len(fences):
            following = fences[i + 1]
            if following.group(1) == "text" and not text[fence.end():following.start()].strip():
                expected = following.group(2)
        blocks.append((text.count("\n", 0, fence.start()) + 2, fence.group(2), expected))
    return blocks


BLOCKS = [(path, index) for path in DOC_FILES for index in range(len(python_blocks(path)))]
_outcomes = {}


def run_file(path, folder):
    """Runs the file's blocks in order; returns one (outcome, detail) per block."""
    for name in ("examples", "bench"):
        (folder / name).symlink_to(ROOT / name)
    namespace = {"__name__": "__main__"}
    outcomes = []
    previous = os.getcwd()
    os.chdir(folder)
    try:
        for line, source, expected in python_blocks(path):
            printed = io.StringIO()
            try:
                with contextlib.redirect_stdout(printed):
                    exec(compile(source, "%s:%d" % (path.name, line), "exec"), namespace)
            except ModuleNotFoundError as missing:
                if missing.name not in OPTIONAL_MODULES:
                    outcomes.append(("fail", traceback.format_exc()))
                    continue
                outcomes.append(("skip", "needs %s, which is not installed" % missing.name))
                continue
            except Exception:
                outcomes.append(("fail", traceback.format_exc()))
                continue
            if expected is not None and printed.getvalue().rstrip() != expected.rstrip():
                outcomes.append(("fail", "printed:\n%s\nthe document shows:\n%s" % (printed.getvalue(), expected)))
                continue
            outcomes.append(("ok", ""))
    finally:
        os.chdir(previous)
    return outcomes


@pytest.mark.parametrize("path, index", BLOCKS, ids=["%s-%d" % (p.name, i) for p, i in BLOCKS])
def test_documented_block_runs(path, index, tmp_path_factory):
    if path not in _outcomes:
        _outcomes[path] = run_file(path, tmp_path_factory.mktemp(path.stem))
    outcome, detail = _outcomes[path][index]
    if outcome == "skip":
        pytest.skip(detail)
    assert outcome == "ok", "%s, block %d:\n%s" % (path.name, index, detail)


def test_every_document_with_code_is_covered():
    # A block fenced as plain ``` that holds Python would escape the test above.
    for path in DOC_FILES:
        for fence in FENCE.finditer(path.read_text(encoding="utf-8")):
            if fence.group(1) == "":
                assert "import tarnwick" not in fence.group(2), "%s: a Python block without the python tag" % path.name


def test_the_readme_shows_what_the_demo_prints():
    import subprocess
    import sys

    import tarnwick

    text = (ROOT / "README.md").read_text(encoding="utf-8")
    demo = text[text.index("## Demo"):]
    shown = next(f.group(2) for f in FENCE.finditer(demo) if f.group(1) == "text").splitlines()
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in (str(Path(tarnwick.__file__).parent.parent.absolute()),
                                                     env.get("PYTHONPATH", "")) if p)
    printed = subprocess.run([sys.executable, str(ROOT / "examples" / "demo.py")], capture_output=True, text=True,
                             env=env, timeout=300, check=True).stdout.splitlines()
    cut = shown.index("...")
    assert printed[:cut] == shown[:cut]
    assert printed[len(printed) - (len(shown) - cut - 1):] == shown[cut + 1:]
