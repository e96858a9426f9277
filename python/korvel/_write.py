"""Writing frames to .sav/.zsav files through the native writer."""

from __future__ import annotations

import itertools
from collections.abc import Iterable, Iterator
from typing import Any

import _korvel

from ._deps import require
from ._errors import raise_write_error
from ._read import FilePath, native_path
from ._sinks import can_seek, is_file_object, is_url, local_file, target_name

# The names the native writer takes.
COMPRESSIONS: tuple[str, ...] = _korvel._compressions


def _library(frame: Any) -> str:
    return type(frame).__module__.split(".")[0]


def _pandas_column(name: Any, series: Any) -> Any:
    """One pandas column as Arrow data; an object column that mixes numbers and text is
    written as text, as pyreadstat writes it, and a category column's categories are texts."""
    pd = require("pandas", "writing a pandas frame")
    pa = require("pyarrow", "writing a pandas frame")
    if isinstance(series.dtype, pd.CategoricalDtype):
        categories = series.cat.categories
        if not all(isinstance(c, str) for c in categories):
            series = series.cat.rename_categories([str(c) for c in categories])
    elif series.dtype == object and pd.api.types.infer_dtype(series, skipna=True) in ("mixed", "mixed-integer"):
        present = series.dropna()
        if all(isinstance(v, (str, int, float)) for v in present):
            series = series.map(lambda v: v if isinstance(v, str) or pd.isna(v) else str(v))
    try:
        return pa.array(series, from_pandas=True)
    except (pa.ArrowInvalid, pa.ArrowTypeError, pa.ArrowNotImplementedError) as exc:
        raise TypeError(f"column {name!r} cannot be written: {exc}") from exc


def _pandas_table(frame: Any) -> Any:
    require("pandas", "writing a pandas frame")
    pa = require("pyarrow", "writing a pandas frame")
    # The index is not a variable: a pandas frame's own Arrow export would add it as a column.
    return pa.table({str(name): _pandas_column(name, frame[name]) for name in frame.columns})


def _arrow_data(frame: Any) -> Any:
    """One frame as data the native writer imports (`__arrow_c_stream__`); its category
    columns stay dictionary-encoded, for the writer codes them."""
    library = _library(frame)
    if library == "pandas":
        return _pandas_table(frame)
    if library == "polars":
        return frame.collect() if _is_lazy(frame) else frame
    if library == "pyarrow":
        pa = require("pyarrow", "writing a pyarrow table")
        if isinstance(frame, pa.RecordBatch):
            return pa.Table.from_batches([frame])
    if not hasattr(frame, "__arrow_c_stream__"):
        raise TypeError(
            f"write_sav needs a polars, pandas or pyarrow frame, an object with __arrow_c_stream__, "
            f"or an iterator of them, not {type(frame).__name__}"
        )
    return frame


def _categories_of(data: Any) -> dict[str, list[str]]:
    """The categories of the category columns of one frame in memory, for a streamed write,
    which needs them before the rows: a pandas Categorical's or polars Enum's own, those a
    polars Categorical or an Arrow dictionary holds. A stream's (RecordBatchReader) are not
    known before its rows."""
    library = _library(data)
    found: dict[str, list[str]] = {}
    if library == "polars":
        pl = require("polars", "writing a polars frame")
        for name, dtype in data.schema.items():
            if isinstance(dtype, pl.Enum):
                found[name] = dtype.categories.to_list()
            elif isinstance(dtype, pl.Categorical):
                found[name] = data[name].drop_nulls().unique(maintain_order=True).cast(pl.String).to_list()
    if library == "pyarrow" and hasattr(data, "unify_dictionaries"):
        pa = require("pyarrow", "writing a pyarrow table")
        for field in data.schema:
            if pa.types.is_dictionary(field.type):
                column = data[field.name].unify_dictionaries()
                if column.num_chunks:
                    found[field.name] = [str(c) for c in column.chunk(0).dictionary.to_pylist()]
    return found


def _unordered_enums(frame: Any, metadata: Any) -> Any:
    """The metadata of a polars frame's write: an Enum is ordered by its nature, not because
    its variable is ordinal, so its category columns are nominal unless the metadata say."""
    if _library(frame) != "polars":
        return metadata
    pl = require("polars", "writing a polars frame")
    names = [name for name, dtype in frame.schema.items() if isinstance(dtype, (pl.Enum, pl.Categorical))]
    base = metadata if metadata is not None else _korvel.SpssMetadata()
    measures = base.variable_measures
    nominal = {name: "nominal" for name in names if name not in measures}
    return base.update(variable_measures=nominal) if nominal else metadata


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


def _is_lazy(frame: Any) -> bool:
    return _library(frame) == "polars" and type(frame).__name__ == "LazyFrame"


def _frames_of(frame: Any) -> Iterator[Any] | None:
    """The frames of an iterator (or list or tuple) of frames; None for one frame."""
    if _library(frame) in ("polars", "pandas", "pyarrow") or hasattr(frame, "__arrow_c_stream__"):
        return None
    if isinstance(frame, (list, tuple)) or isinstance(frame, Iterator):
        return iter(frame)
    return None


def _stream_of(frames: Iterable[Any]) -> tuple[Any, Iterator[Any]]:
    """(the first frame, all frames converted one by one as the writer asks for them); the
    first frame's columns and categories are the write's."""
    frames = iter(frames)
    first = next(frames, None)
    if first is None:
        raise ValueError("the iterator gave no frame: a file needs the columns of one")
    first_data = _arrow_data(first)
    rest = (_arrow_data(frame) for frame in frames)
    return first_data, itertools.chain([first_data], rest)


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
            own, and so does a pyarrow Table's dictionary column; a stream's needs value labels
            or a string format in the metadata). Without it, a stream is collected and written
            whole, each text column as wide as its longest value. `korvel convert` measures
            text columns itself and streams.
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
        first, data = _stream_of(frames)
    else:
        first = data = _arrow_data(frame)
    metadata = _unordered_enums(first, metadata)
    categories = _categories_of(first) if streaming else None
    write_data(data, path, metadata, compression, level, password, streaming=streaming,
               storage_options=storage_options, categories=categories)
