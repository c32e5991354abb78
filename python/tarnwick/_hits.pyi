"""The storage of tarnwick.Hit, for tarnwick.Collection."""

from typing import Any

from typing_extensions import disjoint_base


@disjoint_base
class _HitBase:
    """The fields of a tarnwick.Hit."""

    id: str | int
    score: float | None
    text: str
    _metadata: dict[str, Any] | None
    _stored: str | dict[str, Any] | None   # a search's hits share their row's decoded dict


def _make_hits(cls: type[_HitBase], rows: dict[Any, Any], keys: list[Any], scores: list[Any],
               texts: list[Any] | None) -> list[Any]:
    """Hits of class cls (a subclass of _HitBase): row rows[keys[i]] = (key, id, text, metadata)
    with score scores[i], and texts[i] as its text unless texts is None."""


def _make_hit_rows(cls: type[_HitBase], rows: dict[Any, Any], keys: list[Any], scores: list[Any],
                   texts: list[Any] | None, counts: list[int]) -> list[list[Any]]:
    """_make_hits cut into lists of counts[0], counts[1], ... hits, in order."""
