"""Lazy scanning of SPSS files as a polars LazyFrame, through polars' IO-plugin interface."""

from __future__ import annotations

from collections.abc import Iterator, Sequence
from typing import TYPE_CHECKING, Any, Union

import _korvel

from ._deps import require

if TYPE_CHECKING:
    import polars
from ._frames import polars_schema
from ._labels import applicable_labels, label_categories
from ._errors import raise_file_error
from ._read import check_row_offset, labelled_frame, native_batches, open_batches
from ._source import ReadSource, SavSource, expand_sources

Source = Union[SavSource, Sequence[SavSource]]

DEFAULT_BATCH_ROWS = 100_000


def _dictionary(
    source: ReadSource, password: str | bytes | None, encoding: str | None
) -> tuple[dict[str, str], Any]:
    """(column types, metadata) of a file."""
    with source.opened() as native:
        try:
            # batch_size 0: the reader is only asked for its schema and metadata.
            reader = _korvel._SavBatchReader(native, 0, password=password, encoding=encoding)
        except OSError as exc:
            raise_file_error(source.name, exc, local=source.local)
        return reader.schema(), reader.metadata()


def _labelled_schema(native_schema: dict[str, str], meta: Any, user_missing: bool) -> dict[str, Any]:
    """The polars schema of batches whose labelled columns became Enums of their labels."""
    pl = require("polars", "scan_sav")
    schema = polars_schema(native_schema)
    for name, kind in native_schema.items():
        labels = applicable_labels(meta, name, user_missing)
        if labels and kind in ("Float64", "String"):
            schema[name] = pl.Enum(label_categories(labels))
    return schema


def scan_sav(
    source: Source,
    *,
    row_offset: int = 0,
    apply_value_labels: bool = False,
    user_missing_as_null: bool = True,
    password: str | bytes | None = None,
    encoding: str | None = None,
    storage_options: dict[str, Any] | None = None,
) -> polars.LazyFrame:
    """Lazily scan one or more SPSS .sav/.zsav files as a polars LazyFrame.

    `source` is a file as `read_sav` takes it (a path, a URL, bytes, a file object), a glob
    pattern such as "waves/*.sav" or "s3://bucket/waves/*.sav", or a list of files; several
    files are read one after the other as one frame and must have the same columns and types.
    Every time the query runs, the files are read again (a URL is opened again, with
    `storage_options` as in `read_sav`).
    Only the columns a query uses are decoded (projection pushdown), reading stops once a
    `head`/`limit` has its rows (row-limit pushdown), and rows are read batch by batch.
    `row_offset` starts the frame at that row of the files taken together, passing over the
    rows before it without building them (polars hands its own slices' offsets to no IO
    plugin, so `.slice(offset)` reads from the start and drops the rows).

    `user_missing_as_null` and `apply_value_labels` are those of `read_sav`, each file with
    its own dictionary; a labelled column becomes an Enum of the first file's labels, in its
    order, and a value without a label raises ValueError.
    `password` and `encoding` are those of `read_sav`, for every file.

    Raises:
        FileNotFoundError, OSError: a file is missing or damaged (naming it), at the call
            for the first file and when the query runs for the others;
        ValueError: the files' columns differ (when the query runs).
    """
    pl = require("polars", "scan_sav")
    from polars.io.plugins import register_io_source

    offset = check_row_offset(row_offset)
    sources = expand_sources(source, storage_options)
    native_schema, first_meta = _dictionary(sources[0], password, encoding)
    schema = _labelled_schema(native_schema, first_meta, user_missing_as_null) if apply_value_labels else polars_schema(native_schema)

    def source_batches(
        with_columns: list[str] | None,
        predicate: Any,
        n_rows: int | None,
        batch_size: int | None,
    ) -> Iterator[Any]:
        remaining = n_rows
        to_skip = offset
        # A query that needs no column (a row count) still needs the row counts: read the
        # narrowest request the reader accepts, one column, and drop it.
        if with_columns is None:
            wanted = list(native_schema)
        else:
            wanted = with_columns or list(native_schema)[:1]
        first = sources[0]
        for one in sources:
            if remaining == 0:
                return
            types, meta = _dictionary(one, password, encoding) if one is not first else (native_schema, first_meta)
            if any(types.get(name) != native_schema[name] for name in wanted):
                raise ValueError(f"{one.name}: its columns differ from those of {first.name}")
            theirs = _labelled_schema(types, meta, user_missing_as_null) if apply_value_labels else schema
            if any(theirs[name] != schema[name] for name in wanted):
                raise ValueError(f"{one.name}: its value labels differ from those of {first.name}")
            projection = None if with_columns is None else wanted
            reader = open_batches(
                one, batch_size or DEFAULT_BATCH_ROWS, projection, remaining, 0, password, encoding
            )
            if to_skip:
                to_skip -= reader.skip(to_skip)
            for batch in native_batches(reader, one):
                frame = labelled_frame(
                    pl.DataFrame(batch), meta, "polars", one.name, apply_value_labels, user_missing_as_null, True
                )
                if remaining is not None:
                    remaining -= frame.height
                if with_columns == []:
                    frame = pl.DataFrame(height=frame.height)
                if predicate is not None:
                    frame = frame.filter(predicate)
                yield frame

    return register_io_source(
        source_batches,
        schema=schema,
        explain_name="korvel.scan_sav",
    )
