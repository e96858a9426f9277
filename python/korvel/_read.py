"""Reading .sav/.zsav files into frames: whole, metadata only, or batch by batch."""

from __future__ import annotations

import os
from collections.abc import Iterator, Sequence
from typing import TYPE_CHECKING, Any, Literal, Union, overload

import _korvel

from ._errors import raise_file_error
from ._frames import check_kind, to_frame
from ._labels import apply_conveniences

if TYPE_CHECKING:
    import pandas
    import polars
    import pyarrow

# A file path, as open() takes one.
FilePath = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]


def native_path(path: FilePath) -> str | bytes:
    """A path as the native module takes it: str or bytes, as os.fspath gives it (a file name
    that is not UTF-8 keeps its own bytes either way)."""
    return os.fspath(path)


def text_path(path: FilePath) -> str:
    """A path as text, for messages (a name that is not UTF-8 keeps its bytes as surrogates,
    which the native module encodes back)."""
    return os.fsdecode(os.fspath(path))


def unknown_columns_error(path: str, wanted: Sequence[str], known: Sequence[str]) -> KeyError | None:
    """KeyError naming the wanted columns that `known` lacks, or None when it has them all."""
    unknown = [name for name in wanted if name not in set(known)]
    if not unknown:
        return None
    names = ", ".join(repr(name) for name in unknown)
    return KeyError(f"{path}: no column {names} in the file")


def labelled_frame(
    frame: Any, meta: Any, to: str, path: str, apply_value_labels: bool, user_missing_as_null: bool, fixed_categories: bool
) -> Any:
    """`apply_conveniences` on a frame read from `path`, whose errors name the file."""
    try:
        return apply_conveniences(
            frame, meta, to, apply_value_labels, user_missing_as_null, fixed_categories=fixed_categories
        )
    except ValueError as exc:
        raise ValueError(f"{path}: {exc}") from exc


def check_row_offset(row_offset: int) -> int:
    """The rows to pass over before the first row read: an int of 0 or more."""
    if isinstance(row_offset, bool) or not isinstance(row_offset, int):
        raise TypeError(f"row_offset must be an int, not {type(row_offset).__name__}")
    if row_offset < 0:
        raise ValueError(f"row_offset must be at least 0, not {row_offset}")
    return row_offset


def _columns(columns: Sequence[str] | None) -> list[str] | None:
    if columns is None:
        return None
    if isinstance(columns, str):
        raise TypeError("columns must be a sequence of names, not a single str")
    return list(columns)


def read_frame(
    path: FilePath,
    columns: Sequence[str] | None,
    n_rows: int | None,
    row_offset: int,
    to: str,
    apply_value_labels: bool,
    user_missing_as_null: bool,
    fixed_categories: bool,
    password: str | bytes | None = None,
    encoding: str | None = None,
) -> tuple[Any, _korvel.SpssMetadata]:
    """`read_sav`, and a partition of `korvel.dask.read_sav` (`fixed_categories`)."""
    check_kind(to)
    offset = check_row_offset(row_offset)
    text, selected = text_path(path), _columns(columns)
    try:
        data, meta = _korvel._read_sav(
            native_path(path), selected, n_rows, row_offset=offset, password=password, encoding=encoding
        )
    except OSError as exc:
        if selected is not None and os.path.isfile(text):
            try:
                known = _korvel._read_sav_meta(native_path(path), password=password, encoding=encoding).variable_names
            except OSError:
                known = None
            missing = None if known is None else unknown_columns_error(text, selected, known)
            if missing is not None:
                raise missing from exc
        raise_file_error(text, exc)
    frame = to_frame(data, to)
    return labelled_frame(frame, meta, to, text, apply_value_labels, user_missing_as_null, fixed_categories), meta


@overload
def read_sav(
    path: FilePath,
    *,
    columns: Sequence[str] | None = ...,
    n_rows: int | None = ...,
    row_offset: int = ...,
    to: Literal["polars"] = ...,
    apply_value_labels: bool = ...,
    user_missing_as_null: bool = ...,
    password: str | bytes | None = ...,
    encoding: str | None = ...,
) -> tuple[polars.DataFrame, _korvel.SpssMetadata]: ...
@overload
def read_sav(
    path: FilePath,
    *,
    columns: Sequence[str] | None = ...,
    n_rows: int | None = ...,
    row_offset: int = ...,
    to: Literal["pandas"],
    apply_value_labels: bool = ...,
    user_missing_as_null: bool = ...,
    password: str | bytes | None = ...,
    encoding: str | None = ...,
) -> tuple[pandas.DataFrame, _korvel.SpssMetadata]: ...
@overload
def read_sav(
    path: FilePath,
    *,
    columns: Sequence[str] | None = ...,
    n_rows: int | None = ...,
    row_offset: int = ...,
    to: Literal["pyarrow"],
    apply_value_labels: bool = ...,
    user_missing_as_null: bool = ...,
    password: str | bytes | None = ...,
    encoding: str | None = ...,
) -> tuple[pyarrow.Table, _korvel.SpssMetadata]: ...
def read_sav(
    path: FilePath,
    *,
    columns: Sequence[str] | None = None,
    n_rows: int | None = None,
    row_offset: int = 0,
    to: Literal["polars", "pandas", "pyarrow"] = "polars",
    apply_value_labels: bool = False,
    user_missing_as_null: bool = True,
    password: str | bytes | None = None,
    encoding: str | None = None,
) -> tuple[Any, _korvel.SpssMetadata]:
    """Read an SPSS .sav or .zsav file into a data frame and its metadata.

    Args:
        path: the file, as str, bytes or path-like.
        columns: names of the columns to read, in the order wanted (default: all).
        n_rows: read at most this many rows (from the start of the file, or from row_offset).
        row_offset: start at this row (0-based), passing over the rows before it without
            building them: an uncompressed file seeks to it, a compressed one decodes the
            rows before it and drops them. Past the last row the frame is empty.
        to: "polars" (a polars DataFrame), "pandas" (a pandas DataFrame) or "pyarrow"
            (a pyarrow Table).
        apply_value_labels: turn labelled columns into categories (polars Enum, pandas
            Categorical, Arrow dictionary; ordered for an ordinal variable). The categories
            are the labels in the file's order, then the text of each value present without
            a label.
        user_missing_as_null: turn the values the dictionary declares user-missing into
            nulls (the default, as SPSS's analyses, pyreadstat, haven and pandas.read_spss
            treat them); False keeps their codes.
        password: the password of an encrypted file, as typed or in SPSS's encoded form.
        encoding: decode the file's texts (names, labels, strings, notes) in this encoding
            ("windows-1252", "utf-8", "shift_jis", ...) whatever the file declares.

    Returns:
        (frame, SpssMetadata). The metadata describe the whole file, whatever was selected.

    Raises:
        FileNotFoundError: the file does not exist.
        KeyError: a column name is not in the file.
        OSError: the file is damaged or not an SPSS data file, or encrypted and the password
            is missing or wrong.
        ValueError: an encoding name that names no encoding.
    """
    return read_frame(
        path, columns, n_rows, row_offset, to, apply_value_labels, user_missing_as_null, False,
        password=password, encoding=encoding,
    )


def read_sav_meta(
    path: FilePath,
    *,
    password: str | bytes | None = None,
    encoding: str | None = None,
) -> _korvel.SpssMetadata:
    """Read only the metadata (the dictionary) of an SPSS .sav or .zsav file.

    `password` and `encoding` are those of `read_sav`.
    """
    text = text_path(path)
    try:
        return _korvel._read_sav_meta(native_path(path), password=password, encoding=encoding)
    except OSError as exc:
        raise_file_error(text, exc)


def open_batches(
    path: FilePath,
    batch_size: int,
    columns: Sequence[str] | None,
    n_rows: int | None,
    row_offset: int = 0,
    password: str | bytes | None = None,
    encoding: str | None = None,
) -> Any:
    """A native batch reader with its projection and row limit set, at row `row_offset`."""
    if batch_size < 1:
        raise ValueError(f"batch_size must be at least 1, not {batch_size}")
    check_row_offset(row_offset)
    text = text_path(path)
    try:
        reader = _korvel._SavBatchReader(
            native_path(path), batch_size, password=password, encoding=encoding
        )
    except OSError as exc:
        raise_file_error(text, exc)
    selected = _columns(columns)
    if selected is not None:
        missing = unknown_columns_error(text, selected, reader.metadata().variable_names)
        if missing is not None:
            raise missing
        reader.select(selected)
    if n_rows is not None:
        reader.limit(n_rows)
    if row_offset:
        reader.skip(row_offset)
    return reader


def native_batches(reader: Any, path: str) -> Iterator[Any]:
    """The `_ArrowData` batches of a native batch reader of `path`, until it is exhausted."""
    while True:
        try:
            batch = reader.next_batch()
        except OSError as exc:
            raise_file_error(path, exc)
        if batch is None:
            return
        yield batch


def converted_batches(
    reader: Any, path: str, to: str, apply_value_labels: bool, user_missing_as_null: bool
) -> Iterator[Any]:
    """The batches of `reader` as frames of kind `to`, with one set of categories for all."""
    meta = reader.metadata() if (apply_value_labels or user_missing_as_null) else None
    for batch in native_batches(reader, path):
        yield labelled_frame(to_frame(batch, to), meta, to, path, apply_value_labels, user_missing_as_null, True)


@overload
def iter_sav(
    path: FilePath,
    *,
    batch_size: int = ...,
    columns: Sequence[str] | None = ...,
    n_rows: int | None = ...,
    row_offset: int = ...,
    to: Literal["polars"] = ...,
    apply_value_labels: bool = ...,
    user_missing_as_null: bool = ...,
    password: str | bytes | None = ...,
    encoding: str | None = ...,
) -> Iterator[polars.DataFrame]: ...
@overload
def iter_sav(
    path: FilePath,
    *,
    batch_size: int = ...,
    columns: Sequence[str] | None = ...,
    n_rows: int | None = ...,
    row_offset: int = ...,
    to: Literal["pandas"],
    apply_value_labels: bool = ...,
    user_missing_as_null: bool = ...,
    password: str | bytes | None = ...,
    encoding: str | None = ...,
) -> Iterator[pandas.DataFrame]: ...
@overload
def iter_sav(
    path: FilePath,
    *,
    batch_size: int = ...,
    columns: Sequence[str] | None = ...,
    n_rows: int | None = ...,
    row_offset: int = ...,
    to: Literal["pyarrow"],
    apply_value_labels: bool = ...,
    user_missing_as_null: bool = ...,
    password: str | bytes | None = ...,
    encoding: str | None = ...,
) -> Iterator[pyarrow.Table]: ...
def iter_sav(
    path: FilePath,
    *,
    batch_size: int = 100_000,
    columns: Sequence[str] | None = None,
    n_rows: int | None = None,
    row_offset: int = 0,
    to: Literal["polars", "pandas", "pyarrow"] = "polars",
    apply_value_labels: bool = False,
    user_missing_as_null: bool = True,
    password: str | bytes | None = None,
    encoding: str | None = None,
) -> Iterator[Any]:
    """Yield an SPSS file's rows as frames of at most `batch_size` rows each.

    Only one batch is in memory at a time, so files larger than memory can be processed.
    The arguments are those of `read_sav`; the metadata come from `read_sav_meta`. With
    `apply_value_labels`, every batch has the same categories, the variable's labels in the
    file's order, so that the batches concatenate; a value without a label raises ValueError.

    Raises:
        FileNotFoundError, KeyError, OSError: as `read_sav` (OSError also while iterating).
    """
    check_kind(to)
    # Opened here, not in the generator, so that a bad path or column fails at the call.
    reader = open_batches(path, batch_size, columns, n_rows, row_offset, password, encoding)
    return converted_batches(reader, text_path(path), to, apply_value_labels, user_missing_as_null)
