"""What the command line reports of a file's dictionary: the variables as a table, and the
differences between two dictionaries, as plain data that print as text or as JSON."""

from __future__ import annotations

from typing import Any

import _korvel

# Per-variable fields compared by `differences`, with the words a report uses for them.
VARIABLE_FIELDS = {
    "variable_labels": "label",
    "variable_formats": "format",
    "variable_measures": "measure",
    "variable_display_widths": "display width",
    "variable_storage_widths": "storage width",
    "variable_value_labels": "value labels",
    "variable_missing_values": "missing values",
    "variable_roles": "role",
    "variable_attributes": "attributes",
}
# What a file that leaves a field unset means by it: SPSS takes a variable without a role as
# an input variable, and the writer writes that role out.
UNSET_MEANS = {"variable_roles": "input"}
FILE_FIELDS = ("file_label", "notes", "weight_variable", "number_columns", "number_rows", "mr_sets")
# Differences that follow from how a file was written, not from what its dictionary says: a
# file read in windows-1252 and written back (always in UTF-8) has the same dictionary.
INFORMATION_FIELDS = ("file_encoding",)


def variable_rows(meta: _korvel.SpssMetadata, names: list[str] | None = None) -> list[dict[str, Any]]:
    """One row per variable: name, type, format, label and the counts of its value labels and
    missing values."""
    formats, labels = meta.variable_formats, meta.variable_labels
    value_labels, missing = meta.variable_value_labels, meta.variable_missing_values
    rows = []
    for name in meta.variable_names if names is None else names:
        spec = missing.get(name) or {}
        count = len(spec.get("values", [])) + (1 if spec.get("type") == "range" else 0) + ("discrete" in spec)
        fmt = formats.get(name, "")
        rows.append(
            {
                "name": name,
                "type": "string" if fmt and _korvel._is_string_format(fmt) else "numeric",
                "format": fmt,
                "label": labels.get(name) or "",
                "value_labels": len(value_labels.get(name) or {}),
                "missing_values": count,
            }
        )
    return rows


def variable_table(rows: list[dict[str, Any]]) -> str:
    """The rows as an aligned text table."""
    headings = {"name": "Name", "type": "Type", "format": "Format", "value_labels": "Value labels",
                "missing_values": "Missing", "label": "Label"}
    cells = [list(headings.values())] + [[str(row[key]) for key in headings] for row in rows]
    widths = [max(len(line[i]) for line in cells) for i in range(len(headings) - 1)]
    lines = ["  ".join(cell.ljust(width) for cell, width in zip(line, widths)) + "  " + line[-1] for line in cells]
    return "\n".join(line.rstrip() for line in lines)


def json_ready(value: Any) -> Any:
    """Metadata values as JSON has them: value-label keys (numbers or texts) become texts."""
    if isinstance(value, dict):
        return {str(key): json_ready(item) for key, item in value.items()}
    if isinstance(value, (list, tuple)):
        return [json_ready(item) for item in value]
    return value


def differences(a: _korvel.SpssMetadata, b: _korvel.SpssMetadata) -> dict[str, Any]:
    """Everything in which two dictionaries differ: file fields, variables only on one side,
    and per shared variable each differing field as [a's, b's]; `information` holds what
    differs without the dictionaries differing (the text encoding)."""
    file = {field: [getattr(a, field), getattr(b, field)] for field in FILE_FIELDS}
    information = {field: [getattr(a, field), getattr(b, field)] for field in INFORMATION_FIELDS}
    names_b = set(b.variable_names)
    shared = [name for name in a.variable_names if name in names_b]
    variables: dict[str, dict[str, list[Any]]] = {}
    for field in VARIABLE_FIELDS:
        mine, theirs, unset = getattr(a, field), getattr(b, field), UNSET_MEANS.get(field)
        for name in shared:
            pair = [mine.get(name, unset), theirs.get(name, unset)]
            if pair[0] != pair[1]:
                variables.setdefault(name, {})[field] = pair
    result: dict[str, Any] = {
        "file": {field: pair for field, pair in file.items() if pair[0] != pair[1]},
        "variables_only_in_a": [name for name in a.variable_names if name not in names_b],
        "variables_only_in_b": [name for name in b.variable_names if name not in set(a.variable_names)],
        "variables": {name: variables[name] for name in shared if name in variables},
        "information": {field: pair for field, pair in information.items() if pair[0] != pair[1]},
    }
    result["match"] = not (
        result["file"] or result["variables_only_in_a"] or result["variables_only_in_b"] or result["variables"]
    )
    return result


def difference_report(result: dict[str, Any], a: str, b: str) -> str:
    """`differences` as text for a reader."""
    lines = [f"A: {a}", f"B: {b}"]
    if result["file"]:
        lines += ["", "File:"] + [f"  {field}: {pair[0]!r} | {pair[1]!r}" for field, pair in result["file"].items()]
    for side in ("a", "b"):
        names = result[f"variables_only_in_{side}"]
        if names:
            lines += ["", f"Variables only in {side.upper()} ({len(names)}): " + ", ".join(names)]
    if result["variables"]:
        lines += ["", f"Variables that differ ({len(result['variables'])}):"]
        for name, fields in result["variables"].items():
            lines.append(f"  {name}:")
            lines += [f"    {VARIABLE_FIELDS[field]}: {pair[0]!r} | {pair[1]!r}" for field, pair in fields.items()]
    if result["information"]:
        lines += ["", "Information (not a difference of the dictionaries):"]
        lines += [f"  {field}: {pair[0]!r} | {pair[1]!r}" for field, pair in result["information"].items()]
    lines += ["", "Result: MATCH" if result["match"] else "Result: DIFFERENCES FOUND"]
    return "\n".join(lines)
