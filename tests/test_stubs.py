"""The stub package matches the built module and type-checks the examples.

stubtest cannot read the signatures of pybind11 functions (they have no __text_signature__),
so the signatures are compared here as well, from the first line of each runtime docstring:
names, order, keyword-only markers and defaults.
"""

import ast
import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

import tarnwick

ROOT = Path(__file__).resolve().parent.parent
PACKAGE = ROOT / "python" / "tarnwick"
CORE_STUB = PACKAGE / "_core.pyi"
ALLOWLIST = ROOT / "tests" / "stubtest-allowlist.txt"

needs_mypy = pytest.mark.skipif(
    __import__("importlib").util.find_spec("mypy") is None, reason="mypy is not installed (pip install mypy)")


def mypy_env(tmp_path):
    """The built package on PYTHONPATH and the checkout's typed sources on MYPYPATH.

    The package's type information is inline, but the package imported here may be a build
    outside site-packages; mypy is therefore given the checkout's sources and stubs, copied to a
    directory of their own (mypy refuses site-packages on MYPYPATH).
    """
    stub_dir = tmp_path / "stubpath" / "tarnwick"
    shutil.copytree(PACKAGE, stub_dir, ignore=shutil.ignore_patterns("*.so", "__pycache__"))
    env = dict(os.environ)
    module_dir = str(Path(tarnwick.__file__).parent.parent.absolute())
    env["PYTHONPATH"] = os.pathsep.join(p for p in (module_dir, env.get("PYTHONPATH", "")) if p)
    env["MYPYPATH"] = str(stub_dir.parent)
    return env


def allowlist_for_this_build(tmp_path):
    """The allowlist without entries for methods the built module has: those are checked in full."""
    kept = []
    for line in ALLOWLIST.read_text(encoding="utf-8").splitlines():
        name = line.split("#", 1)[0].strip()
        if not name:
            continue
        owner, _, attr = name.removeprefix("tarnwick.").rpartition(".")
        if hasattr(getattr(tarnwick, owner), attr):
            continue
        kept.append(name)
    kept += framework_entries()
    path = tmp_path / "allowlist.txt"
    path.write_text("\n".join(kept) + "\n", encoding="utf-8")
    return path


# The framework integrations: without their framework they do not import; with it, their base
# classes make what no stub can state (pydantic's generated __init__, Haystack's component
# metaclass). mypy --strict checks them instead.
FRAMEWORK_MODULES = {
    "langchain_core": ("tarnwick.integrations.langchain", ["tarnwick.integrations.langchain.TarnwickRetriever.__init__"]),
    "llama_index.core": ("tarnwick.integrations.llama_index", []),
    "haystack": ("tarnwick.integrations.haystack", ["tarnwick.integrations.haystack.TarnwickRetriever"]),
}


def framework_entries():
    import importlib.util

    entries = []
    for framework, (module, exempt) in FRAMEWORK_MODULES.items():
        try:
            present = importlib.util.find_spec(framework) is not None
        except ModuleNotFoundError:
            present = False
        entries += exempt if present else [module]
    return entries


@needs_mypy
def test_stubtest_finds_no_difference(tmp_path):
    done = subprocess.run(
        [sys.executable, "-m", "mypy.stubtest", "tarnwick", "--allowlist", str(allowlist_for_this_build(tmp_path)),
         "--mypy-config-file", str(tmp_path / "none.ini")],
        capture_output=True, text=True, timeout=600, env=mypy_env(tmp_path), cwd=str(tmp_path))
    assert done.returncode == 0, done.stdout + done.stderr


@needs_mypy
def test_examples_type_check(tmp_path):
    done = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--no-incremental", "--cache-dir", str(tmp_path / "cache"),
         *sorted(str(p) for p in (ROOT / "examples").glob("*.py") if p.name not in ("demo.py",))],
        capture_output=True, text=True, timeout=600, env=mypy_env(tmp_path), cwd=str(ROOT / "examples"))
    assert done.returncode == 0, done.stdout + done.stderr


@needs_mypy
def test_a_wrong_call_is_caught(tmp_path):
    # The stubs must constrain calls, not accept anything.
    bad = tmp_path / "bad.py"
    bad.write_text(
        "import tarnwick\n"
        "m = tarnwick.BM25().fit([['a']], counts=1.5)\n"
        "m.search([['a']], 3, 2)\n"
        "x: str = m.k\n",
        encoding="utf-8")
    done = subprocess.run(
        [sys.executable, "-m", "mypy", "--no-incremental", "--cache-dir", str(tmp_path / "cache"), str(bad)],
        capture_output=True, text=True, timeout=600, env=mypy_env(tmp_path), cwd=str(tmp_path))
    assert done.returncode == 1, done.stdout + done.stderr
    for line in (2, 3, 4):
        assert f"bad.py:{line}: error" in done.stdout, done.stdout


# --- signatures, without mypy ------------------------------------------------------------------


def declared_later():
    """Names the stubs declare ahead of the build (the allowlist), absent from this build."""
    names = set()
    for line in ALLOWLIST.read_text(encoding="utf-8").splitlines():
        name = line.split("#", 1)[0].strip()
        if name:
            owner, _, attr = name.removeprefix("tarnwick.").rpartition(".")
            if not hasattr(getattr(tarnwick, owner), attr):
                names.add((owner, attr))
    return names


def stub_classes():
    """The public classes of both compiled modules' stubs (the models in _core, Analyzer in _text)."""
    classes = {}
    for stub in (CORE_STUB, PACKAGE / "_text.pyi"):
        tree = ast.parse(stub.read_text(encoding="utf-8"))
        classes.update({node.name: node for node in tree.body if isinstance(node, ast.ClassDef) and not node.name.startswith("_")})
    return classes


def split_top_level(text):
    parts, depth, current = [], 0, ""
    for ch in text:
        if ch in "([{":
            depth += 1
        elif ch in ")]}":
            depth -= 1
        if ch == "," and depth == 0:
            parts.append(current.strip())
            current = ""
        else:
            current += ch
    if current.strip():
        parts.append(current.strip())
    return parts


def runtime_signature(function):
    """[(name, keyword_only, default or absent)] from pybind11's docstring, self excluded."""
    first = function.__doc__.splitlines()[0]
    inside = first[first.index("(") + 1:first.rindex(") ->")]
    params, keyword_only = [], False
    for part in split_top_level(inside):
        if part == "*":
            keyword_only = True
            continue
        head, _, default = part.partition(" = ")
        name = head.split(":", 1)[0].strip()
        if name == "self":
            continue
        params.append((name, keyword_only, ast.literal_eval(default) if default else "<absent>"))
    return params


def stub_signature(node):
    args = node.args
    positional = args.posonlyargs + args.args
    defaults = ["<absent>"] * (len(positional) - len(args.defaults)) + [ast.literal_eval(d) for d in args.defaults]
    params = [(a.arg, False, d) for a, d in zip(positional, defaults)]
    params += [(a.arg, True, "<absent>" if d is None else ast.literal_eval(d))
               for a, d in zip(args.kwonlyargs, args.kw_defaults)]
    return [p for p in params if p[0] != "self"]


def stub_members(class_node):
    methods, getters, setters = {}, set(), set()
    for item in class_node.body:
        # As runtime_members: the protocol methods other than __init__ are stubtest's to check.
        if not isinstance(item, ast.FunctionDef) or (item.name.startswith("_") and item.name != "__init__"):
            continue
        decorators = [ast.unparse(d) for d in item.decorator_list]
        if "property" in decorators:
            getters.add(item.name)
        elif any(d.endswith(".setter") for d in decorators):
            setters.add(item.name)
        else:
            methods[item.name] = item
    return methods, getters, setters


def runtime_members(cls):
    methods, getters, setters = {}, set(), set()
    for name, value in vars(cls).items():
        if name.startswith("_") and name != "__init__":
            continue
        if isinstance(value, staticmethod):
            value = value.__func__
        if isinstance(value, property):
            getters.add(name)
            if value.fset is not None:
                setters.add(name)
        else:
            methods[name] = value
    return methods, getters, setters


def test_the_stubs_declare_every_class_and_nothing_else():
    runtime = {name for name, value in vars(tarnwick).items() if is_core_class(value) and not name.startswith("_")}
    assert set(stub_classes()) == runtime


def is_core_class(value):
    """A class of the compiled modules (the Python-level classes carry their own annotations)."""
    return isinstance(value, type) and value.__module__ in ("tarnwick._core", "tarnwick._text")


@pytest.mark.parametrize("class_name", sorted(n for n in vars(tarnwick) if is_core_class(getattr(tarnwick, n))))
def test_stub_members_and_signatures_match_the_module(class_name):
    cls = getattr(tarnwick, class_name)
    stub = stub_classes()[class_name]
    assert [ast.unparse(b) for b in stub.bases] == [b.__name__ for b in cls.__bases__ if b.__module__.startswith("tarnwick")]
    methods, getters, setters = runtime_members(cls)
    stub_methods, stub_getters, stub_setters = stub_members(stub)
    later = {attr for owner, attr in declared_later() if owner == class_name}
    assert set(stub_methods) - later == set(methods)
    assert stub_getters == getters
    assert stub_setters == setters
    for name, function in methods.items():
        assert stub_signature(stub_methods[name]) == runtime_signature(function), f"{class_name}.{name}"
