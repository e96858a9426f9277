"""Conveniences on read frames: user-missing values as nulls, value labels applied.

SPSS keeps user-missing values as ordinary values and describes them in the dictionary; the
native reader does the same. SPSS's own analyses, pyreadstat, haven and pandas.read_spss treat
them as missing, so the package turns them into nulls by default; labelled codes become
categories on request. These helpers do it per frame library, from the metadata alone.
"""

from __future__ import annotations

from typing import Any

from ._deps import require


def _missing_rule(spec: dict[str, Any]) -> tuple[list[Any], tuple[float, float] | None]:
    """(discrete values, (low, high) or None) of one missing-value dict of SpssMetadata."""
    if spec.get("type") == "range":
        values = [spec["discrete"]] if "discrete" in spec else []
        return values, (spec["low"], spec["high"])
    return list(spec.get("values", [])), None


def _is_missing(value: Any, values: list[Any], span: tuple[float, float] | None) -> bool:
    if value in values:
        return True
    return span is not None and isinstance(value, float) and span[0] <= value <= span[1]


def applicable_labels(meta: Any, name: str, user_missing: bool) -> dict[Any, str]:
    """The value labels of a variable that can label a value of the frame: with user-missing
    values as nulls, the labels of those values ("Refused", "Don't know") label nothing, and
    a variable labelled only there (an age with 999 "Refused") stays a plain column."""
    labels: dict[Any, str] = meta.variable_value_labels.get(name) or {}
    spec = meta.variable_missing_values.get(name) if user_missing else None
    if not spec:
        return labels
    values, span = _missing_rule(spec)
    return {value: text for value, text in labels.items() if not _is_missing(value, values, span)}


def _value_text(value: Any) -> str:
    if isinstance(value, float) and value.is_integer():
        return str(int(value))
    return str(value)


def label_categories(labels: dict[Any, str]) -> list[str]:
    """A variable's categories: its (applicable) labels in the order the file lists them."""
    return list(dict.fromkeys(labels.values()))


def _categories(
    name: str, labels: dict[Any, str], present: list[Any], fixed: bool
) -> tuple[dict[Any, str], list[str]]:
    """Mapping value -> category and the category order: the labels in the order the file
    lists them, then the text of each value present without a label, in sorted order.

    With `fixed` (batches, which must all have one category type) the categories are the
    labels alone, and a value without a label is refused rather than dropped."""
    mapping = {value: labels[value] for value in present if value in labels}
    categories = label_categories(labels)
    unlabelled = sorted(v for v in present if v not in labels)
    if fixed and unlabelled:
        shown = ", ".join(_value_text(v) for v in unlabelled[:5])
        raise ValueError(
            f"variable {name!r} holds values without a value label ({shown}); with "
            f"apply_value_labels, iter_sav, scan_sav and korvel.dask give every batch the "
            f"variable's labels as its categories: read the file with read_sav, or leave "
            f"apply_value_labels off"
        )
    for value in unlabelled:
        mapping[value] = _value_text(value)
        if mapping[value] not in categories:
            categories.append(mapping[value])
    return mapping, categories


class _Columns:
    """The column operations the conveniences need, for one frame library."""

    def names(self, frame: Any) -> list[str]:
        raise NotImplementedError

    def usable(self, frame: Any, name: str) -> bool:
        """Only numeric (float) and text columns carry codes; dates and times are left alone."""
        raise NotImplementedError

    def present(self, frame: Any, name: str) -> list[Any]:
        """The distinct non-null values of a column."""
        raise NotImplementedError

    def null_where(self, frame: Any, name: str, values: list[Any], span: tuple[float, float] | None) -> Any:
        raise NotImplementedError

    def encode(self, frame: Any, name: str, mapping: dict[Any, str], categories: list[str], ordered: bool) -> Any:
        """The column as categories; `ordered` for an ordinal variable (where the library
        has ordered categories)."""
        raise NotImplementedError


class _Polars(_Columns):
    def __init__(self) -> None:
        self.pl = require("polars", "value labels and user-missing nulls")

    def names(self, frame: Any) -> list[str]:
        return list(frame.columns)

    def usable(self, frame: Any, name: str) -> bool:
        return frame.schema[name] in (self.pl.Float64, self.pl.String)

    def present(self, frame: Any, name: str) -> list[Any]:
        return list(frame[name].drop_nulls().unique().to_list())

    def null_where(self, frame: Any, name: str, values: list[Any], span: tuple[float, float] | None) -> Any:
        pl = self.pl
        hit = pl.col(name).is_in(values) if values else pl.lit(False)
        if span is not None:
            hit = hit | pl.col(name).is_between(*span)
        return frame.with_columns(pl.when(hit).then(None).otherwise(pl.col(name)).alias(name))

    def encode(self, frame: Any, name: str, mapping: dict[Any, str], categories: list[str], ordered: bool) -> Any:
        # An Enum's order is always its categories' order.
        enum = self.pl.Enum(categories)
        column = self.pl.col(name)
        return frame.with_columns(column.replace_strict(list(mapping), list(mapping.values()), default=None, return_dtype=enum))


class _Pandas(_Columns):
    def __init__(self) -> None:
        self.pd = require("pandas", "value labels and user-missing nulls")

    def names(self, frame: Any) -> list[str]:
        return [str(name) for name in frame.columns]

    def usable(self, frame: Any, name: str) -> bool:
        api = self.pd.api.types
        column = frame[name]
        return bool(api.is_float_dtype(column) or api.is_string_dtype(column) or api.is_object_dtype(column))

    def present(self, frame: Any, name: str) -> list[Any]:
        return list(frame[name].dropna().unique().tolist())

    def null_where(self, frame: Any, name: str, values: list[Any], span: tuple[float, float] | None) -> Any:
        hit = frame[name].isin(values)
        if span is not None:
            hit = hit | frame[name].between(*span)
        frame[name] = frame[name].mask(hit)
        return frame

    def encode(self, frame: Any, name: str, mapping: dict[Any, str], categories: list[str], ordered: bool) -> Any:
        frame[name] = self.pd.Categorical(frame[name].map(mapping), categories=categories, ordered=ordered)
        return frame


class _Arrow(_Columns):
    def __init__(self) -> None:
        self.pa = require("pyarrow", "value labels and user-missing nulls")
        self.pc = require("pyarrow.compute", "value labels and user-missing nulls")

    def names(self, frame: Any) -> list[str]:
        return list(frame.column_names)

    def usable(self, frame: Any, name: str) -> bool:
        kind, types = frame.schema.field(name).type, self.pa.types
        return bool(types.is_float64(kind) or types.is_string(kind) or types.is_large_string(kind) or types.is_string_view(kind))

    def _column(self, frame: Any, name: str) -> Any:
        # Compute kernels do not all take string views; plain strings hold the same text.
        column = frame[name]
        return column.cast(self.pa.string()) if self.pa.types.is_string_view(column.type) else column

    def _replace(self, frame: Any, name: str, column: Any) -> Any:
        return frame.set_column(frame.column_names.index(name), name, column)

    def present(self, frame: Any, name: str) -> list[Any]:
        return [v for v in self.pc.unique(self._column(frame, name)).to_pylist() if v is not None]

    def null_where(self, frame: Any, name: str, values: list[Any], span: tuple[float, float] | None) -> Any:
        pa, pc = self.pa, self.pc
        column = self._column(frame, name)
        hit = pc.is_in(column, value_set=pa.array(values, column.type))
        if span is not None:
            hit = pc.or_(hit, pc.and_(pc.greater_equal(column, span[0]), pc.less_equal(column, span[1])))
        return self._replace(frame, name, pc.if_else(pc.fill_null(hit, False), pa.scalar(None, column.type), column))

    def encode(self, frame: Any, name: str, mapping: dict[Any, str], categories: list[str], ordered: bool) -> Any:
        pa, pc = self.pa, self.pc
        column = self._column(frame, name).combine_chunks()
        keys = list(mapping)
        key_category = pa.array([categories.index(mapping[k]) for k in keys], pa.int32())
        codes = pc.take(key_category, pc.index_in(column, value_set=pa.array(keys, column.type)))
        dictionary = pa.array(categories, pa.string())
        return self._replace(frame, name, pa.DictionaryArray.from_arrays(codes, dictionary, ordered=ordered))


_LIBRARIES = {"polars": _Polars, "pandas": _Pandas, "pyarrow": _Arrow}


def apply_conveniences(
    frame: Any, meta: Any, to: str, value_labels: bool, user_missing: bool, *, fixed_categories: bool = False
) -> Any:
    """Apply the conversions asked for to a frame of kind `to` read with metadata `meta`:
    user-missing values first (so that their codes become nulls, not categories), then labels.
    `fixed_categories`: the frame is one batch of several (see `_categories`)."""
    if not (value_labels or user_missing):
        return frame
    ops = _LIBRARIES[to]()
    if user_missing:
        specs = meta.variable_missing_values
        for name in ops.names(frame):
            if specs.get(name) and ops.usable(frame, name):
                values, span = _missing_rule(specs[name])
                frame = ops.null_where(frame, name, values, span)
    if value_labels:
        measures = meta.variable_measures
        for name in ops.names(frame):
            labels = applicable_labels(meta, name, user_missing)
            if labels and ops.usable(frame, name):
                mapping, categories = _categories(name, labels, ops.present(frame, name), fixed_categories)
                frame = ops.encode(frame, name, mapping, categories, measures.get(name) == "ordinal")
    return frame
