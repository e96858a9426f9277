"""Writing frames to .sav/.zsav files through the native writer."""

from __future__ import annotations

import itertools
import math
from collections.abc import Iterable, Iterator
from dataclasses import dataclass
from typing import Any

import _korvel

from ._deps import require
from ._errors import raise_write_error
from ._read import FilePath, native_path
from ._sinks import can_seek, is_file_object, is_url, local_file, target_name

# The names the native writer takes.
COMPRESSIONS: tuple[str, ...] = _korvel._compressions

# The format of category codes that the metadata give none: whole numbers.
CODE_FORMAT = "F8.0"


def _library(frame: Any) -> str:
    return type(frame).__module__.split(".")[0]


@dataclass
class _Coded:
    """How one category column is written: the value of each category, in order."""

    values: list[Any]
    is_text: bool
    ordered: bool
    # Value labels to add ({code: category}), or None where the metadata's own labels stay.
    labels: dict[float, str] | None


def _number(text: str) -> float | None:
    try:
        value = float(text)
    except ValueError:
        return None
    return value if math.isfinite(value) else None


def _code_column(name: str, categories: list[str], ordered: bool, metadata: Any) -> _Coded:
    """The values a category column is written as.

    Without value labels of its own in the metadata, a column becomes codes 1..n with its
    categories as labels (or stays text under a string format). With them (a frame read with
    `apply_value_labels`), each category that is one of the labels becomes that label's value,
    the first one that has it; any other category is the text of an unlabelled value, a
    number for a numeric variable, so the codes the file had are written back."""
    labels = metadata.variable_value_labels.get(name) if metadata is not None else None
    fmt = metadata.variable_formats.get(name) if metadata is not None else None
    if not labels:
        if fmt and _korvel._is_string_format(fmt):
            return _Coded(list(categories), True, ordered, None)
        codes = [float(code) for code in range(1, len(categories) + 1)]
        return _Coded(codes, False, ordered, dict(zip(codes, categories)))
    is_text = _korvel._is_string_format(fmt) if fmt else all(isinstance(k, str) for k in labels)
    by_label: dict[str, Any] = {}
    for value, label in labels.items():
        by_label.setdefault(label, value)
    values: list[Any] = []
    for category in categories:
        if category in by_label:
            values.append(by_label[category])
        elif is_text:
            values.append(category)
        elif (number := _number(category)) is not None:
            values.append(number)
        else:
            raise ValueError(
                f"column {name!r}: category {category!r} is neither one of the variable's value "
                f"labels in the metadata nor a number, so it has no code to be written as"
            )
    if any(isinstance(v, str) != is_text for v in values):
        kind = "text" if is_text else "numbers"
        raise ValueError(f"column {name!r}: the metadata's value labels do not match a variable of {kind}")
    return _Coded(values, is_text, ordered, None)


def _polars_codes(frame: Any, metadata: Any) -> tuple[Any, dict[str, _Coded]]:
    pl = require("polars", "writing a polars frame")
    if isinstance(frame, pl.LazyFrame):
        frame = frame.collect()
    coded: dict[str, _Coded] = {}
    for name, dtype in frame.schema.items():
        if not isinstance(dtype, (pl.Enum, pl.Categorical)):
            continue
        if isinstance(dtype, pl.Enum):
            categories = dtype.categories.to_list()
        else:
            categories = frame[name].drop_nulls().unique(maintain_order=True).cast(pl.String).to_list()
        plan = coded[name] = _code_column(name, categories, False, metadata)
        frame = frame.with_columns(
            pl.col(name)
            .cast(pl.String)
            .replace_strict(
                categories, plan.values, default=None, return_dtype=pl.String if plan.is_text else pl.Float64
            )
        )
    return frame, coded


def _pandas_column(name: Any, series: Any) -> Any:
    """One pandas column as Arrow data; an object column that mixes numbers and text is
    written as text, as pyreadstat writes it."""
    pd = require("pandas", "writing a pandas frame")
    pa = require("pyarrow", "writing a pandas frame")
    if series.dtype == object and pd.api.types.infer_dtype(series, skipna=True) in ("mixed", "mixed-integer"):
        present = series.dropna()
        if all(isinstance(v, (str, int, float)) for v in present):
            series = series.map(lambda v: v if isinstance(v, str) or pd.isna(v) else str(v))
    try:
        return pa.array(series, from_pandas=True)
    except (pa.ArrowInvalid, pa.ArrowTypeError, pa.ArrowNotImplementedError) as exc:
        raise TypeError(f"column {name!r} cannot be written: {exc}") from exc


def _pandas_codes(frame: Any, metadata: Any) -> tuple[Any, dict[str, _Coded]]:
    pd = require("pandas", "writing a pandas frame")
    pa = require("pyarrow", "writing a pandas frame")
    coded: dict[str, _Coded] = {}
    columns = {}
    for name in frame.columns:
        series = frame[name]
        if isinstance(series.dtype, pd.CategoricalDtype):
            categories = [str(c) for c in series.cat.categories]
            plan = coded[str(name)] = _code_column(str(name), categories, bool(series.cat.ordered), metadata)
            mapping = dict(enumerate(plan.values))
            series = series.cat.codes.map(mapping).astype(object if plan.is_text else "float64")
        columns[str(name)] = _pandas_column(name, series)
    # The index is not a variable: a pandas frame's own Arrow export would add it as a column.
    return pa.table(columns), coded


def _arrow_codes(table: Any, metadata: Any) -> tuple[Any, dict[str, _Coded]]:
    pa = require("pyarrow", "writing a pyarrow table")
    if isinstance(table, pa.RecordBatchReader):
        return table, {}  # a stream is written as it comes, batch by batch
    if isinstance(table, pa.RecordBatch):
        table = pa.Table.from_batches([table])
    coded: dict[str, _Coded] = {}
    for index, field in enumerate(table.schema):
        if not pa.types.is_dictionary(field.type):
            continue
        column = table[field.name].unify_dictionaries()
        dictionary = column.chunk(0).dictionary if column.num_chunks else pa.array([], pa.string())
        categories = [str(c) for c in dictionary.to_pylist()]
        plan = coded[field.name] = _code_column(field.name, categories, bool(field.type.ordered), metadata)
        values = pa.array(plan.values, pa.string() if plan.is_text else pa.float64())
        chunks = [values.take(chunk.indices) for chunk in column.chunks]
        table = table.set_column(index, field.name, pa.chunked_array(chunks, values.type))
    return table, coded


def _with_category_labels(metadata: Any, coded: dict[str, _Coded]) -> Any:
    """Metadata completed for the coded columns: the categories as value labels where the
    metadata have none, codes shown as whole numbers, ordered categories as ordinal."""
    if not coded:
        return metadata
    base = metadata if metadata is not None else _korvel.SpssMetadata()
    measures, formats = base.variable_measures, base.variable_formats
    whole = {
        name for name, plan in coded.items()
        if not plan.is_text and all(float(v).is_integer() for v in plan.values)
    }
    return base.update(
        variable_value_labels={name: plan.labels for name, plan in coded.items() if plan.labels is not None},
        variable_measures={
            name: "ordinal" if plan.ordered else "nominal" for name, plan in coded.items() if name not in measures
        },
        variable_formats={name: CODE_FORMAT for name in whole if name not in formats},
    )


def checked_compression(compression: str | None, level: int | None, target: Any) -> str:
    """The compression to write with: the one given, or by default zlib for a target ending in
    .zsav and bytecode for any other; checked with its level."""
    if compression is None:
        compression = "zlib" if target_name(target).lower().endswith(".zsav") else "bytecode"
    if compression not in COMPRESSIONS:
        raise ValueError(
            f"compression must be one of {', '.join(map(repr, COMPRESSIONS))}, not {compression!r}"
        )
    if level is not None and compression != "zlib":
        raise ValueError("level applies to compression='zlib' only")
    if level is not None and not 0 <= level <= 9:
        raise ValueError(f"level must be from 0 to 9, not {level}")
    return compression


_CONVERTERS = {"polars": _polars_codes, "pandas": _pandas_codes, "pyarrow": _arrow_codes}


def _is_lazy(frame: Any) -> bool:
    return _library(frame) == "polars" and type(frame).__name__ == "LazyFrame"


def _frames_of(frame: Any) -> Iterator[Any] | None:
    """The frames of an iterator (or list or tuple) of frames; None for one frame."""
    if _library(frame) in _CONVERTERS or hasattr(frame, "__arrow_c_stream__"):
        return None
    if isinstance(frame, (list, tuple)) or isinstance(frame, Iterator):
        return iter(frame)
    return None


def _converted(frame: Any, metadata: Any) -> tuple[Any, Any]:
    """(Arrow data of one frame, the metadata with its category columns' labels)."""
    convert = _CONVERTERS.get(_library(frame))
    if convert is not None:
        frame, coded = convert(frame, metadata)
        return frame, _with_category_labels(metadata, coded)
    if not hasattr(frame, "__arrow_c_stream__"):
        raise TypeError(
            f"write_sav needs a polars, pandas or pyarrow frame, an object with __arrow_c_stream__, "
            f"or an iterator of them, not {type(frame).__name__}"
        )
    return frame, metadata


def _stream_of(frames: Iterable[Any], metadata: Any) -> tuple[Iterator[Any], Any]:
    """The frames converted one by one as the writer asks for them, and the metadata of the
    write: those of the first frame, whose category codes and labels every later frame keeps
    (a category the first frame lacks is refused by its value labels)."""
    frames = iter(frames)
    first = next(frames, None)
    if first is None:
        raise ValueError("the iterator gave no frame: a file needs the columns of one")
    first, metadata = _converted(first, metadata)

    def rest() -> Iterator[Any]:
        for frame in frames:
            yield _converted(frame, metadata)[0]

    return itertools.chain([first], rest()), metadata


def _batches_of(lazy: Any) -> Iterator[Any]:
    """A LazyFrame's result as polars frames, from its streaming engine where polars has one."""
    if hasattr(lazy, "collect_batches"):
        return iter(lazy.collect_batches())
    return iter([lazy.collect()])


def write_data(
    data: Any,
    target: Any,
    metadata: Any,
    compression: str,
    level: int | None,
    password: str | bytes | None,
    *,
    streaming: bool,
    storage_options: dict[str, Any] | None = None,
    text_lengths: dict[str, int] | None = None,
    categories: dict[str, list[str]] | None = None,
) -> None:
    """Writes Arrow data (or an iterator of Arrow data) with the native writer to a local path,
    a file object or a URL."""

    def write(to: Any) -> None:
        _korvel._write_sav(
            to, data, metadata, compression, level, fit_text_widths=True, password=password,
            streaming=streaming, text_lengths=text_lengths, categories=categories,
        )

    if is_file_object(target) and can_seek(target):
        write(target)
        return
    if is_url(target) or is_file_object(target):
        with local_file(target, storage_options) as local:
            write(local)
        return
    try:
        write(native_path(target))
    except OSError as exc:
        raise_write_error(target_name(target), exc)


def write_sav(
    frame: Any,
    path: Any,
    metadata: _korvel.SpssMetadata | None = None,
    *,
    compression: str | None = None,
    level: int | None = None,
    password: str | bytes | None = None,
    streaming: bool = False,
    storage_options: dict[str, Any] | None = None,
) -> None:
    """Write a frame to an SPSS .sav or .zsav file.

    Args:
        frame: a polars DataFrame or LazyFrame, a pandas DataFrame, a pyarrow Table,
            RecordBatch or RecordBatchReader, any object with `__arrow_c_stream__`, or an
            iterator (or list) of such frames with the same columns.
        path: where to write: a local path (str, bytes or path-like), a binary file object,
            or an fsspec URL ("s3://bucket/survey.zsav", "memory://...", "file://..."). An
            existing local file is replaced only once the new one is complete: a failed write
            leaves it as it was. A URL is written to a temporary local file and then uploaded
            in chunks, leaving no object when the write or the upload fails. A file object that
            can seek is written directly, from its current position; one that cannot gets the
            finished file from a temporary local one. After a failed write, a file object holds
            whatever reached it before the failure: nothing when the data do not fit the
            metadata (those checks come before the first byte), a partial file otherwise.
        metadata: labels, formats, missing values etc. (`SpssMetadata`); variables it
            does not describe get defaults from their Arrow type.
        compression: "bytecode", "zlib" or "uncompressed"; by default zlib for a path
            ending in .zsav and bytecode for any other.
        level: zlib level 0-9 (default 6), for compression="zlib" only.
        password: encrypt the file with this password (1 to 10 bytes), as SPSS's "Encrypt
            file with password" does; SPSS 21 and later, PSPP and korvel read it with it.
        streaming: write batch by batch as the data come (a RecordBatchReader's batches, a
            LazyFrame's from the polars streaming engine, an iterator's frames), in memory
            bounded by a batch and the writer's working set, instead of collecting the data
            first. Everything the file's dictionary says comes before the rows, so a text
            column needs its width from the metadata (a string format such as "A40"; a value
            longer than it is an error naming the column, and nothing is written), and a
            category column its categories (a polars Enum or pandas Categorical brings its
            own; an Arrow dictionary column needs value labels with a string format). Without
            it, a stream is collected and written whole, each text column as wide as its
            longest value. `korvel convert` measures text columns itself and streams.
        storage_options: options of the URL's file system (credentials, endpoint...), as
            pandas and polars take them; for URLs only.

    A pandas Categorical, polars Enum/Categorical or Arrow dictionary column is written as
    numeric codes 1..n (format F8.0) with its categories as value labels, ordinal when
    ordered. When the metadata give the column value labels of their own (a frame read with
    `apply_value_labels=True`), each category is written back as the value of its label, with
    the metadata's format, labels and missing values; under a string format and no labels it
    is written as its text. A pandas object column mixing numbers and text is written as text.
    A text column without a format is as wide as its longest value in UTF-8 (at least 1).

    Raises:
        FileNotFoundError: the folder to write into does not exist.
        OSError: the file cannot be written or the data do not fit the metadata (naming it).
        ValueError: an unknown compression, missing values of the wrong kind, a category
            that is neither a label of its variable nor a value, or a password that is empty
            or longer than 10 bytes.
        TypeError: a column that cannot be written as Arrow data (named).
    """
    compression = checked_compression(compression, level, path)
    if storage_options is not None and not is_url(path):
        raise ValueError("storage_options apply to a URL path only")
    if streaming and _is_lazy(frame):
        frames: Iterator[Any] | None = _batches_of(frame)
    else:
        frames = _frames_of(frame)
    if frames is not None:
        data, metadata = _stream_of(frames, metadata)
    else:
        data, metadata = _converted(frame, metadata)
    write_data(data, path, metadata, compression, level, password, streaming=streaming,
               storage_options=storage_options)
