"""What the framework integrations share."""

from __future__ import annotations

from typing import Any


def model_name(collection: Any) -> str:
    """The class name of a collection's model (``"BM25"``), as ``Collection(model=...)`` takes it."""
    model = collection.model
    return str(getattr(model, "_name", None) or type(model).__name__)
