"""Metadata filters: a ``where`` dict compiled to one SQLite query returning document keys.

Metadata lives in the table ``fields(seq, key, value)``: one row per key of a document, or one
row per element when the value is a list. A condition on a key selects the documents that have a
row for that key whose value satisfies it, so a list value matches when any element does.

Grammar (the operators known from vector stores):

* ``{"key": value}`` is ``{"key": {"$eq": value}}``; several keys in one dict must all hold.
* ``$eq``, ``$ne``: equal / not equal (``$ne`` is exactly "not ``$eq``": it also holds for
  documents without the key). A value is a str, int, float, bool or None.
* ``$gt``, ``$gte``, ``$lt``, ``$lte``: ranges over numbers (bools count as 0 and 1) or over
  strings (by code point); a number never compares with a string.
* ``$in``, ``$nin``: any of / none of a list of values (``$nin`` is "not ``$in``").
* ``$and``, ``$or``: a non-empty list of filters.

Several operators under one key must all hold (``{"year": {"$gte": 2000, "$lt": 2010}}``).
Anything else raises ValueError naming the part at fault.
"""

from __future__ import annotations

import math
from collections.abc import Mapping
from typing import Any

# What the compiler produces: SQL text selecting "seq" and its parameters.
Query = tuple[str, list[Any]]

_SCALARS = (str, int, float, bool)
_RANGES = {"$gt": ">", "$gte": ">=", "$lt": "<", "$lte": "<="}
_FIELD_OPERATORS = ("$eq", "$ne", "$in", "$nin", *_RANGES)
_INT64 = (-(2**63), 2**63 - 1)


def check_scalar(value: Any, where: str) -> Any:
    """``value`` as stored in the fields table; ValueError naming ``where`` when it cannot be."""
    if value is None or isinstance(value, str):
        return value
    if isinstance(value, bool):
        return int(value)
    if isinstance(value, int):
        if not _INT64[0] <= value <= _INT64[1]:
            raise ValueError(f"{where}: integer {value} does not fit in 64 bits")
        return value
    if isinstance(value, float):
        if math.isnan(value):
            raise ValueError(f"{where}: NaN cannot be stored or compared")
        return value
    raise ValueError(f"{where}: expected a str, int, float, bool or None, got {type(value).__name__}")


def compile_where(where: Any) -> Query:
    """One SELECT of the keys (``seq``) of the documents ``where`` accepts."""
    return _compile_filter(where, "where")


def _compile_filter(node: Any, at: str) -> Query:
    if not isinstance(node, Mapping):
        raise ValueError(f"{at}: a filter is a dict, got {type(node).__name__}")
    if not node:
        return "SELECT seq FROM docs", []
    parts = [_compile_entry(key, value, at) for key, value in node.items()]
    return _combine(parts, "INTERSECT")


def _compile_entry(key: Any, value: Any, at: str) -> Query:
    if not isinstance(key, str):
        raise ValueError(f"{at}: keys are str, got {key!r}")
    if key in ("$and", "$or"):
        if not isinstance(value, (list, tuple)) or not value:
            raise ValueError(f"{at}[{key!r}]: expected a non-empty list of filters")
        parts = [_compile_filter(item, f"{at}[{key!r}][{i}]") for i, item in enumerate(value)]
        return _combine(parts, "INTERSECT" if key == "$and" else "UNION")
    if key.startswith("$"):
        raise ValueError(f"{at}: unknown operator {key!r} (known here: '$and', '$or')")
    if not key:
        raise ValueError(f"{at}: an empty key")
    return _compile_field(key, value, f"{at}[{key!r}]")


def _compile_field(key: str, condition: Any, at: str) -> Query:
    if not isinstance(condition, Mapping):
        if isinstance(condition, (list, tuple, set, dict)):
            raise ValueError(f"{at}: a list is no value to compare with; use {{'$in': [...]}}")
        return _leaf(key, "$eq", check_scalar(condition, at))
    if not condition:
        raise ValueError(f"{at}: an empty condition")
    parts = []
    for operator, operand in condition.items():
        if operator not in _FIELD_OPERATORS:
            known = ", ".join(repr(o) for o in _FIELD_OPERATORS)
            raise ValueError(f"{at}: unknown operator {operator!r} (known: {known})")
        parts.append(_leaf(key, operator, _check_operand(operator, operand, f"{at}[{operator!r}]")))
    return _combine(parts, "INTERSECT")


def _check_operand(operator: str, operand: Any, at: str) -> Any:
    if operator in ("$in", "$nin"):
        if not isinstance(operand, (list, tuple)):
            raise ValueError(f"{at}: expected a list of values, got {type(operand).__name__}")
        return [check_scalar(item, f"{at}[{i}]") for i, item in enumerate(operand)]
    if operator in _RANGES:
        if operand is None or isinstance(operand, bool) or not isinstance(operand, _SCALARS):
            raise ValueError(f"{at}: a range needs a number or a str, got {operand!r}")
    return check_scalar(operand, at)


def _leaf(key: str, operator: str, operand: Any) -> Query:
    negated = operator in ("$ne", "$nin")
    test, args = _value_test(operator, operand)
    rows = f"SELECT seq FROM fields WHERE key = ? AND {test}"
    if negated:
        return f"SELECT seq FROM docs EXCEPT {rows}", [key, *args]
    return rows, [key, *args]


def _value_test(operator: str, operand: Any) -> Query:
    if operator in ("$eq", "$ne"):
        return ("value IS NULL", []) if operand is None else ("value = ?", [operand])
    if operator in ("$in", "$nin"):
        present = [v for v in operand if v is not None]
        tests = []
        if present:
            tests.append(f"value IN ({', '.join('?' * len(present))})")
        if len(present) < len(operand):
            tests.append("value IS NULL")
        return (f"({' OR '.join(tests)})" if tests else "0"), present
    # SQLite orders NULL < numbers < text, so a number's range stops below the first text and
    # a string's starts at the empty one.
    sql = f"value {_RANGES[operator]} ?"
    if isinstance(operand, str):
        return (sql if operator in ("$gt", "$gte") else f"{sql} AND value >= ''"), [operand]
    return (f"{sql} AND value < ''" if operator in ("$gt", "$gte") else sql), [operand]


def _combine(parts: list[Query], operator: str) -> Query:
    if len(parts) == 1:
        return parts[0]
    sql = f" {operator} ".join(f"SELECT seq FROM ({part_sql})" for part_sql, _ in parts)
    return sql, [arg for _, args in parts for arg in args]
