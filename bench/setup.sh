#!/usr/bin/env bash
# Installs the benchmark peers (PyPI) and the GCIDE dictionary corpus (Debian).
# Runs as root; re-running is harmless.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"

python3 -m pip install --disable-pip-version-check -r "$here/requirements.txt"

if [ ! -r /usr/share/dictd/gcide.index ] || [ ! -r /usr/share/dictd/gcide.dict.dz ]; then
    apt-get update
    DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends dict-gcide
fi

# tarnwick itself is installed from the repository root, e.g.
#   python3 -m pip install "$here/.."
python3 - <<'PY'
import importlib
for name in ("numpy", "scipy", "rank_bm25", "bm25s"):
    mod = importlib.import_module(name)
    print(f"{name:10s} {getattr(mod, '__version__', 'ok')}")
for name in ("pyterrier_pisa", "tantivy"):  # optional engine peers
    try:
        importlib.import_module(name)
        print(f"{name:10s} ok")
    except Exception as exc:
        print(f"{name:10s} not importable ({exc}); bench_pruning.py skips it")
try:
    import tarnwick  # noqa: F401
    print("tarnwick   importable")
except ImportError as exc:
    print(f"tarnwick   not importable yet ({exc}); install it with: pip install <repo root>")
PY
ls -l /usr/share/dictd/gcide.index /usr/share/dictd/gcide.dict.dz
