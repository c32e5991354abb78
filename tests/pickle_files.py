"""Helpers shared by the tests of the model file and the corpus file."""

import contextlib
import gc
import pickle
import warnings


def read_file(path):
    # Our own files, read with plain pickle (they name no globals).
    with open(path, "rb") as f:
        return pickle.load(f)


def write_file(path, obj):
    with open(path, "wb") as f:
        pickle.dump(obj, f)


@contextlib.contextmanager
def closes_every_file():
    """Fails when a file opened inside the block is released without being closed."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always", ResourceWarning)
        yield
        gc.collect()
    leaked = [str(w.message) for w in caught if issubclass(w.category, ResourceWarning)]
    assert not leaked, leaked
