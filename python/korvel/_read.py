"""Reading .sav/.zsav files into frames: whole, metadata only, or batch by batch."""

from __future__ import annotations

import os
from collections.abc import Iterator, Sequence
from typing import TYPE_CHECKING, Any, Literal, overload

import _korvel

from ._errors import raise_file_error
from ._frames import check_kind, to_frame
from ._labels import apply_conveniences
from ._source import FilePath, ReadSource, SavSource

if TYPE_CHECKING:
    import pandas
    import polars
    import pyarrow

__all__ = ["FilePath", "SavSource", "iter_sav", "read_sav", "read_sav_meta"]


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
    path: SavSource,
    columns: Sequence[str] | None,
    n_rows: int | None,
    row_offset: int,
    to: str,
    apply_value_labels: bool,
    user_missing_as_null: bool,
    fixed_categories: bool,
    password: str | bytes | None = None,
    encoding: str | None = None,
    storage_options: dict[str, Any] | None = None,
) -> tuple[Any, _korvel.SpssMetadata]:
    """`read_sav`, and a partition of `korvel.dask.read_sav` (`fixed_categories`)."""
    check_kind(to)
    offset = check_row_offset(row_offset)
    source, selected = ReadSource(path, storage_options), _columns(columns)
    with source.opened() as native:
        try:
            data, meta = _korvel._read_sav(
                native, selected, n_rows, row_offset=offset, password=password, encoding=encoding
            )
        except OSError as exc:
            if selected is not None and (not source.local or os.path.isfile(source.name)):
                try:
                    known = _korvel._read_sav_meta(native, password=password, encoding=encoding).variable_names
                except OSError:
                    known = None
                missing = None if known is None else unknown_columns_error(source.name, selected, known)
                if missing is not None:
                    raise missing from exc
            raise_file_error(source.name, exc, local=source.local)
    frame = to_frame(data, to)
    return labelled_frame(
        frame, meta, to, source.name, apply_value_labels, user_missing_as_null, fixed_categories
    ), meta


@overload
def read_sav(
    path: SavSource,
    *,
    columns: Sequence[str] | None = ...,
    n_rows: int | None = ...,
    row_offset: int = ...,
    to: Literal["polars"] = ...,
    apply_value_labels: bool = ...,
    user_missing_as_null: bool = ...,
    password: str | bytes | None = ...,
    encoding: str | None = ...,
    storage_options: dict[str, Any] | None = ...,
) -> tuple[polars.DataFrame, _korvel.SpssMetadata]: ...
@overload
def read_sav(
    path: SavSource,
    *,
    columns: Sequence[str] | None = ...,
    n_rows: int | None = ...,
    row_offset: int = ...,
    to: Literal["pandas"],
    apply_value_labels: bool = ...,
    user_missing_as_null: bool = ...,
    password: str | bytes | None = ...,
    encoding: str | None = ...,
    storage_options: dict[str, Any] | None = ...,
) -> tuple[pandas.DataFrame, _korvel.SpssMetadata]: ...
@overload
def read_sav(
    path: SavSource,
    *,
    columns: Sequence[str] | None = ...,
    n_rows: int | None = ...,
    row_offset: int = ...,
    to: Literal["pyarrow"],
    apply_value_labels: bool = ...,
    user_missing_as_null: bool = ...,
    password: str | bytes | None = ...,
    encoding: str | None = ...,
    storage_options: dict[str, Any] | None = ...,
) -> tuple[pyarrow.Table, _korvel.SpssMetadata]: ...
def read_sav(
    path: SavSource,
    *,
    columns: Sequence[str] | None = None,
    n_rows: int | None = None,
    row_offset: int = 0,
    to: Literal["polars", "pandas", "pyarrow"] = "polars",
    apply_value_labels: bool = False,
    user_missing_as_null: bool = True,
    password: str | bytes | None = None,
    encoding: str | None = None,
    storage_options: dict[str, Any] | None = None,
) -> tuple[Any, _korvel.SpssMetadata]:
    """Read an SPSS .sav or .zsav file into a data frame and its metadata.

    Args:
        path: the file: a path (str, bytes or path-like); a URL that fsspec opens
            ("s3://bucket/survey.sav", "https://...", "memory://..."; needs
            `pip install 'korvel[fsspec]'` and the file system's own package, such as s3fs),
            read in the ranges the reader needs; the file's contents as bytes, bytearray,
            memoryview or any other buffer, read where they are (an upload, a database
            blob); or a binary file object with `seek` (an open file, io.BytesIO, a member
            of a zip archive), also read in ranges. Bytes without a NUL byte or a line
            break, which every SPSS file has, name a file, as open() takes them. A file
            object is read from its position when it is passed to its end, and is back at
            that position once korvel is done with it (the call has returned, or the
            batches of iter_sav and scan_sav have been read or dropped); do not use it
            meanwhile.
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
        storage_options: for a URL, the options of its file system, as pandas and polars
            take them (for s3fs: {"anon": True}, {"key": ..., "secret": ...},
            {"client_kwargs": {"endpoint_url": ...}}).

    Returns:
        (frame, SpssMetadata). The metadata describe the whole file, whatever was selected.

    Raises:
        FileNotFoundError: the file does not exist.
        KeyError: a column name is not in the file.
        OSError: the file is damaged or not an SPSS data file, or encrypted and the password
            is missing or wrong.
        ValueError: an encoding name that names no encoding; storage_options with a source
            that is no URL.
        io.UnsupportedOperation: a file object that cannot seek.
    """
    return read_frame(
        path, columns, n_rows, row_offset, to, apply_value_labels, user_missing_as_null, False,
        password=password, encoding=encoding, storage_options=storage_options,
    )


def read_sav_meta(
    path: SavSource,
    *,
    password: str | bytes | None = None,
    encoding: str | None = None,
    storage_options: dict[str, Any] | None = None,
) -> _korvel.SpssMetadata:
    """Read only the metadata (the dictionary) of an SPSS .sav or .zsav file.

    The arguments are those of `read_sav`; of a file on a URL, only the ranges that hold the
    dictionary are fetched.
    """
    source = ReadSource(path, storage_options)
    with source.opened() as native:
        try:
            return _korvel._read_sav_meta(native, password=password, encoding=encoding)
        except OSError as exc:
            raise_file_error(source.name, exc, local=source.local)


def open_batches(
    source: ReadSource,
    batch_size: int,
    columns: Sequence[str] | None,
    n_rows: int | None,
    row_offset: int = 0,
    password: str | bytes | None = None,
    encoding: str | None = None,
) -> Any:
    """A native batch reader of `source` with its projection and row limit set, at row
    `row_offset`. It holds what it reads (a URL's file object stays open while it lives)."""
    if batch_size < 1:
        raise ValueError(f"batch_size must be at least 1, not {batch_size}")
    check_row_offset(row_offset)
    text = source.name
    native = source.open()
    try:
        reader = _korvel._SavBatchReader(native, batch_size, password=password, encoding=encoding)
    except OSError as exc:
        if source.url is not None:
            native.close()
        raise_file_error(text, exc, local=source.local)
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


def native_batches(reader: Any, source: ReadSource) -> Iterator[Any]:
    """The `_ArrowData` batches of a native batch reader of `source`, until it is exhausted."""
    while True:
        try:
            batch = reader.next_batch()
        except OSError as exc:
            raise_file_error(source.name, exc, local=source.local)
        if batch is None:
            return
        yield batch


def converted_batches(
    reader: Any, source: ReadSource, to: str, apply_value_labels: bool, user_missing_as_null: bool
) -> Iterator[Any]:
    """The batches of `reader` as frames of kind `to`, with one set of categories for all."""
    meta = reader.metadata() if (apply_value_labels or user_missing_as_null) else None
    for batch in native_batches(reader, source):
        yield labelled_frame(
            to_frame(batch, to), meta, to, source.name, apply_value_labels, user_missing_as_null, True
        )


@overload
def iter_sav(
    path: SavSource,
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
    storage_options: dict[str, Any] | None = ...,
) -> Iterator[polars.DataFrame]: ...
@overload
def iter_sav(
    path: SavSource,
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
    storage_options: dict[str, Any] | None = ...,
) -> Iterator[pandas.DataFrame]: ...
@overload
def iter_sav(
    path: SavSource,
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
    storage_options: dict[str, Any] | None = ...,
) -> Iterator[pyarrow.Table]: ...
def iter_sav(
    path: SavSource,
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
    storage_options: dict[str, Any] | None = None,
) -> Iterator[Any]:
    """Yield an SPSS file's rows as frames of at most `batch_size` rows each.

    Only one batch is in memory at a time, so files larger than memory can be processed.
    The arguments are those of `read_sav` (a URL or file object is read range by range as
    the batches need it); the metadata come from `read_sav_meta`. With
    `apply_value_labels`, every batch has the same categories, the variable's labels in the
    file's order, so that the batches concatenate; a value without a label raises ValueError.

    Raises:
        FileNotFoundError, KeyError, OSError: as `read_sav` (OSError also while iterating).
    """
    check_kind(to)
    # Opened here, not in the generator, so that a bad path or column fails at the call.
    source = ReadSource(path, storage_options)
    reader = open_batches(source, batch_size, columns, n_rows, row_offset, password, encoding)
    return converted_batches(reader, source, to, apply_value_labels, user_missing_as_null)
