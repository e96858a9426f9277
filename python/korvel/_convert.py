"""Streaming conversion between SPSS files and Parquet, CSV and Arrow IPC files.

Every format is read and written batch by batch, so a file larger than memory converts.
Conversions go through pyarrow. The SPSS dictionary travels inside Parquet and Arrow files
as schema metadata (key "spss_metadata", JSON), so that converting back restores it.
"""

from __future__ import annotations

import contextlib
import itertools
import json
import mmap
import os
import secrets
from collections.abc import Callable, Iterator
from dataclasses import dataclass
from typing import Any

import _korvel

from ._deps import require
from ._errors import raise_file_error
from ._read import native_batches, open_batches
from ._sinks import local_file
from ._source import ReadSource, is_url
from ._write import checked_compression, write_data

SPSS_KINDS = {".sav": "sav", ".zsav": "sav"}
# Read like system files, never written.
PORTABLE_KINDS = {".por": "sav"}
OTHER_KINDS = {".parquet": "parquet", ".csv": "csv", ".arrow": "arrow", ".feather": "arrow"}
METADATA_KEY = b"spss_metadata"

# The fields SpssMetadata(**fields) accepts; the others (counts, encoding...) follow the data.
SETTABLE_FIELDS = (
    "file_label", "notes", "weight_variable", "variable_labels", "variable_formats",
    "variable_measures", "variable_display_widths", "variable_alignments", "variable_roles",
    "variable_value_labels", "variable_missing_values", "variable_attributes", "mr_sets",
)


def file_kind(path: str, source: bool = False) -> str:
    """"sav", "parquet", "csv" or "arrow", from the file name's extension; a `source` may
    also be a portable file (.por), which reads as "sav"."""
    extension = os.path.splitext(path)[1].lower()
    readable = {**SPSS_KINDS, **PORTABLE_KINDS} if source else SPSS_KINDS
    kind = readable.get(extension) or OTHER_KINDS.get(extension)
    if kind is None:
        known = ", ".join([*readable, *OTHER_KINDS])
        raise ValueError(f"{path}: unsupported file type {extension or '(none)'!r}; use one of {known}")
    return kind


@dataclass
class Source:
    """Batches of one input file, with what is known of it ahead."""

    schema: Any
    batches: Iterator[Any]
    rows: int | None
    metadata: Any = None


def metadata_to_json(meta: Any) -> bytes:
    fields = {name: getattr(meta, name) for name in SETTABLE_FIELDS}
    # An alignment the file left unset reads "unknown", which cannot be set: leave it unset.
    fields["variable_alignments"] = {
        name: alignment for name, alignment in meta.variable_alignments.items() if alignment != "unknown"
    }
    fields["variable_value_labels"] = {
        name: [[key, text] for key, text in labels.items()]
        for name, labels in meta.variable_value_labels.items()
    }
    return json.dumps(fields, ensure_ascii=False).encode()


def metadata_from_json(text: bytes) -> Any:
    fields = json.loads(text)
    # JSON objects have only text keys: value labels travel as [key, label] pairs.
    fields["variable_value_labels"] = {
        name: {key: label for key, label in pairs}
        for name, pairs in fields.get("variable_value_labels", {}).items()
    }
    return _korvel.SpssMetadata(**fields)


def _stored_metadata(schema: Any) -> Any:
    stored = (schema.metadata or {}).get(METADATA_KEY)
    return metadata_from_json(stored) if stored else None


def _after_rows(batches: Iterator[Any], offset: int) -> Iterator[Any]:
    """The batches from row `offset` on: earlier batches dropped, the one it falls in cut."""
    for batch in batches:
        if offset >= batch.num_rows:
            offset -= batch.num_rows
            continue
        yield batch.slice(offset) if offset else batch
        offset = 0


def _starting_at(source: Source, offset: int) -> Source:
    """A non-SPSS source from row `offset` on."""
    if not offset:
        return source
    rows = None if source.rows is None else max(source.rows - offset, 0)
    return Source(source.schema, _after_rows(source.batches, offset), rows, source.metadata)


def open_source(
    path: str,
    batch_size: int,
    row_offset: int = 0,
    password: str | None = None,
    encoding: str | None = None,
    storage_options: dict[str, Any] | None = None,
    columns: list[str] | None = None,
) -> Source:
    """The batches of an input file from row `row_offset` on, of all its columns or of
    `columns`."""
    pa = require("pyarrow", "korvel convert")
    kind = file_kind(path, source=True)
    input_file = ReadSource(path, storage_options)
    if kind == "sav":
        reader = open_batches(input_file, batch_size, columns, None, 0, password, encoding)
        # An SPSS file passes over its first rows without building them.
        skipped = reader.skip(row_offset) if row_offset else 0
        meta = reader.metadata()
        # A reader's schema comes with its first batch; an empty read gives it for no cases.
        first = next(native_batches(reader, input_file), None)
        if first is None:
            with input_file.opened() as native:
                first = _korvel._read_sav(native, columns, 0, password=password, encoding=encoding)[0]
        schema = pa.table(first).schema

        def spss() -> Iterator[Any]:
            for data in itertools.chain([first], native_batches(reader, input_file)):
                yield from pa.table(data).to_batches()

        known = meta.number_rows is not None and meta.number_rows >= 0
        rows = meta.number_rows - skipped if known else None
        return Source(schema, spss(), rows, meta)
    # pyarrow reads a URL's file object as it reads a local file.
    file = input_file.open() if input_file.url is not None else _opened(path)
    try:
        source = _open_other(file, kind, batch_size, columns)
    except BaseException:
        file.close()
        raise
    source.batches = _closing(file, source.batches)
    return _starting_at(source, row_offset)


def _opened(path: str) -> Any:
    """The local file at `path`, open for reading as the native reader opens files: a FIFO or a
    device is refused at once rather than read without end. Python's file object, not pyarrow's
    own, because pyarrow takes only UTF-8 paths and a file name need not be."""
    try:
        descriptor = _korvel._open_regular_file(path)
    except OSError as exc:
        raise_file_error(path, exc)
    return open(descriptor, "rb")


def _closing(file: Any, batches: Iterator[Any]) -> Iterator[Any]:
    """`batches`, closing the `file` they are read from once they end."""
    with file:
        yield from batches


def _mapped(file: Any) -> Any:
    """A file open on a local file as a pyarrow file over its mapping, whose batches are read in
    place; any other file object as it is."""
    try:
        descriptor = file.fileno()
    except (AttributeError, OSError):
        return file
    if os.fstat(descriptor).st_size == 0:
        return file  # an empty file cannot be mapped
    pa = require("pyarrow", "korvel convert")
    return pa.BufferReader(mmap.mmap(descriptor, 0, access=mmap.ACCESS_READ))


def _open_other(file: Any, kind: str, batch_size: int, columns: list[str] | None = None) -> Source:
    """A Parquet, CSV or Arrow file read from the file object `file`."""
    pa = require("pyarrow", "korvel convert")
    if kind == "parquet":
        pq = require("pyarrow.parquet", "korvel convert")
        parquet = pq.ParquetFile(file)
        schema = parquet.schema_arrow
        batches = parquet.iter_batches(batch_size=batch_size, columns=columns)
        return Source(schema, batches, parquet.metadata.num_rows, _stored_metadata(schema))
    if kind == "csv":
        csv = require("pyarrow.csv", "korvel convert")
        stream = csv.open_csv(file, convert_options=csv.ConvertOptions(include_columns=columns))
        return Source(stream.schema, iter(stream), None)
    ipc = pa.ipc

    def selected(batches: Iterator[Any]) -> Iterator[Any]:
        return batches if columns is None else (batch.select(columns) for batch in batches)

    try:
        arrow = ipc.open_file(_mapped(file))
        batches = (arrow.get_batch(i) for i in range(arrow.num_record_batches))
        rows = sum(arrow.get_batch(i).num_rows for i in range(arrow.num_record_batches))
        return Source(arrow.schema, selected(batches), rows, _stored_metadata(arrow.schema))
    except pa.ArrowInvalid:
        file.seek(0)
        stream = ipc.open_stream(file)
        return Source(stream.schema, selected(iter(stream)), None, _stored_metadata(stream.schema))


def _text_type(pa: Any, t: Any) -> bool:
    return pa.types.is_string(t) or pa.types.is_large_string(t) or pa.types.is_string_view(t)


def measure_text(
    path: str,
    schema: Any,
    batch_size: int,
    row_offset: int = 0,
    password: str | None = None,
    encoding: str | None = None,
    storage_options: dict[str, Any] | None = None,
) -> tuple[dict[str, int], dict[str, list[str]]]:
    """({column: longest value in UTF-8 bytes}, {column: categories}) of the text and
    category columns of an input file from row `row_offset` on, in one pass over those
    columns alone: what a streamed write needs before the first row. A category column's
    length is that of its longest category, and its categories come in the order of first
    appearance in the batches' dictionaries."""
    pa = require("pyarrow", "korvel convert")
    pc = require("pyarrow.compute", "korvel convert")
    text, dictionaries = [], []
    for field in schema:
        if _text_type(pa, field.type):
            text.append(field.name)
        elif pa.types.is_dictionary(field.type) and _text_type(pa, field.type.value_type):
            dictionaries.append(field.name)
    lengths = dict.fromkeys(text + dictionaries, 0)
    categories: dict[str, dict[str, None]] = {name: {} for name in dictionaries}
    if not lengths:
        return {}, {}
    source = open_source(
        path, batch_size, row_offset, password, encoding, storage_options, columns=list(lengths)
    )
    for batch in source.batches:
        for name in lengths:
            values = batch.column(name)
            if name in categories:
                values = values.dictionary
                categories[name].update(dict.fromkeys(values.drop_null().to_pylist()))
            if len(values) and values.null_count < len(values):
                longest = pc.max(pc.binary_length(values.cast(pa.large_string()))).as_py()
                lengths[name] = max(lengths[name], longest or 0)
    return lengths, {name: list(found) for name, found in categories.items()}


def _csv_schema(schema: Any) -> Any:
    """The schema a CSV writer accepts: string views as plain strings, durations as text."""
    pa = require("pyarrow", "korvel convert")
    fields = []
    for field in schema:
        if pa.types.is_string_view(field.type) or pa.types.is_duration(field.type):
            field = field.with_type(pa.string())
        fields.append(field)
    return pa.schema(fields)


def _duration_text(microseconds: int | None) -> str | None:
    """A duration as SPSS shows a TIME value: [-]H:MM:SS, with the fraction when there is one."""
    if microseconds is None:
        return None
    sign = "-" if microseconds < 0 else ""
    seconds, fraction = divmod(abs(microseconds), 1_000_000)
    minutes, second = divmod(seconds, 60)
    hours, minute = divmod(minutes, 60)
    text = f"{sign}{hours}:{minute:02d}:{second:02d}"
    return f"{text}.{fraction:06d}".rstrip("0") if fraction else text


def _csv_batch(batch: Any, text_schema: Any) -> Any:
    pa = require("pyarrow", "korvel convert")
    columns = []
    for column in batch.columns:
        if pa.types.is_duration(column.type):
            as_us = column.cast(pa.duration("us")).cast(pa.int64()).to_pylist()
            column = pa.array([_duration_text(v) for v in as_us], pa.string())
        columns.append(column)
    return pa.RecordBatch.from_arrays(columns, names=batch.schema.names).cast(text_schema)


def _sink(file: Any, kind: str, schema: Any) -> tuple[Callable[[Any], None], Callable[[], None]]:
    """(write one batch, close) for a Parquet, CSV or Arrow file written to the binary file
    object `file`."""
    if kind == "parquet":
        pq = require("pyarrow.parquet", "korvel convert")
        writer = pq.ParquetWriter(file, schema)
    elif kind == "csv":
        csv = require("pyarrow.csv", "korvel convert")
        text_schema = _csv_schema(schema)
        writer = csv.CSVWriter(file, text_schema)
        return (lambda batch: writer.write_batch(_csv_batch(batch, text_schema))), writer.close
    else:
        pa = require("pyarrow", "korvel convert")
        writer = pa.ipc.new_file(file, schema)
    return writer.write_batch, writer.close


def convert(
    source_path: str,
    target_path: str,
    *,
    compression: str | None = None,
    level: int | None = None,
    batch_size: int = 100_000,
    row_offset: int = 0,
    progress: Callable[[Iterator[Any], int | None], Iterator[Any]] = lambda it, rows: it,
    password: str | None = None,
    encoding: str | None = None,
    target_password: str | None = None,
    storage_options: dict[str, Any] | None = None,
    target_storage_options: dict[str, Any] | None = None,
) -> None:
    """Convert `source_path` into `target_path`, each in the format its extension names.

    A .sav/.zsav target is written with `compression` (default: zlib for .zsav, bytecode
    for .sav), batch by batch: a first pass over the source's text columns measures their
    longest values (and gathers the categories of its category columns), which the file's
    dictionary needs before the rows; so memory stays bounded by a few batches whatever the
    size of the source. The conversion starts at row `row_offset` of the source. The target is
    written under a temporary name and renamed when complete, so a failed conversion leaves no
    partial file and an existing target stays as it was. A target may also be an fsspec URL
    (written locally, then uploaded; `target_storage_options` are its file system's options).
    `password` and `encoding` read an SPSS source as `read_sav` does; `target_password`
    encrypts a .sav/.zsav target. The source may be a URL (s3://, https://, ...) opened
    through fsspec with `storage_options`.
    """
    pa = require("pyarrow", "korvel convert")
    target_kind = file_kind(target_path)
    if target_kind != "sav" and (compression is not None or level is not None):
        raise ValueError("--compression and --level apply to .sav/.zsav output only")
    if target_kind != "sav" and target_password is not None:
        raise ValueError("--target-password applies to .sav/.zsav output only")
    spss_compression = checked_compression(compression, level, target_path) if target_kind == "sav" else ""
    source = open_source(source_path, batch_size, row_offset, password, encoding, storage_options)
    if target_kind == "sav":
        lengths, categories = measure_text(
            source_path, source.schema, batch_size, row_offset, password, encoding, storage_options
        )
        stream = pa.RecordBatchReader.from_batches(source.schema, progress(source.batches, source.rows))
        # The native writer replaces a local target whole or not at all.
        write_data(
            stream, target_path, source.metadata, spss_compression, level, target_password,
            streaming=True, storage_options=target_storage_options, text_lengths=lengths,
            categories=categories,
        )
        return
    batches = progress(source.batches, source.rows)
    schema = source.schema
    if source.metadata is not None and target_kind != "csv":
        schema = schema.with_metadata({METADATA_KEY: metadata_to_json(source.metadata)})
    replacing = local_file(target_path, target_storage_options) if is_url(target_path) else _replacing(target_path)
    # Python opens the file: pyarrow's paths are UTF-8 only, a file name need not be.
    with replacing as partial, open(partial, "wb") as file:
        write, close = _sink(file, target_kind, schema)
        try:
            for batch in batches:
                write(batch.replace_schema_metadata(schema.metadata))
        finally:
            close()


@contextlib.contextmanager
def _replacing(target: str) -> Iterator[str]:
    """A new file beside `target` to write, renamed over it once written, as the native writer
    replaces a .sav: a unique name, the permissions of a created file, forced to disk before the
    rename. On failure the new file is removed and an existing target stays as it was."""
    real = os.path.realpath(target)  # a symbolic link keeps pointing at the replaced file
    if os.path.exists(real) and not os.path.isfile(real):
        raise OSError(f"{target}: not a regular file")
    directory, name = os.path.split(real)
    partial = os.path.join(directory, f".{name}.{secrets.token_hex(8)}.tmp")
    os.close(os.open(partial, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o666))
    try:
        yield partial
        fd = os.open(partial, os.O_RDONLY | os.O_CLOEXEC)
        try:
            os.fsync(fd)
        finally:
            os.close(fd)
        os.replace(partial, real)
    except BaseException:
        if os.path.exists(partial):
            os.remove(partial)
        raise
    fd = os.open(directory, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)
