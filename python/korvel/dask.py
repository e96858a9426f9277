"""Reading SPSS files as a Dask DataFrame (the `korvel[dask]` extra).

A file is split into partitions of consecutive rows, each read on its own from its first row
(`row_offset`: an uncompressed file seeks to it, a compressed one decodes the rows before it
without building them), so the partitions of one large file are read in parallel by the
workers of a cluster. A file whose header does not record its number of cases is one
partition. Files on URLs (s3://, gs://, https://, ...) are opened by the workers themselves:
the task graph carries the URL and the storage options, never the file's bytes.
"""

from __future__ import annotations

from collections.abc import Sequence
from typing import Any, NamedTuple

from ._deps import require
from ._read import read_frame
from ._read import read_sav_meta as _read_sav_meta
from ._scan import Source
from ._source import expand_sources

METADATA_ATTR = "spss_metadata"
DEFAULT_BLOCKSIZE = "256MiB"
SLOT_BYTES = 8


class _Part(NamedTuple):
    """The rows of one partition: `rows` rows of `path` (a local path or a URL) from row
    `offset` (None: to the end)."""

    path: str | bytes
    offset: int
    rows: int | None


class _ReadPartition:
    """One partition as a pandas frame; a class rather than a closure so that it pickles."""

    def __init__(
        self,
        columns: list[str] | None,
        apply_value_labels: bool,
        user_missing_as_null: bool,
        password: str | bytes | None,
        encoding: str | None,
        storage_options: dict[str, Any] | None,
    ) -> None:
        self.columns = columns
        self.apply_value_labels = apply_value_labels
        self.user_missing_as_null = user_missing_as_null
        self.password = password
        self.encoding = encoding
        self.storage_options = storage_options

    def __call__(self, part: _Part) -> Any:
        pd = require("pandas", "korvel.dask.read_sav")
        # Every partition has the same categories, the labels of its variables.
        frame, meta = read_frame(
            part.path, self.columns, part.rows, part.offset, "pandas",
            self.apply_value_labels, self.user_missing_as_null, True,
            password=self.password, encoding=self.encoding, storage_options=self.storage_options,
        )
        # Row numbers of the file, so that the partitions of one file continue each other.
        frame.index = pd.RangeIndex(part.offset, part.offset + len(frame))
        frame.attrs[METADATA_ATTR] = meta
        return frame


def _row_bytes(meta: Any) -> int:
    """Bytes of one case as the file stores it uncompressed: 8 for a number, the string width
    rounded up to whole 8-byte slots."""
    widths = meta.variable_storage_widths
    total = 0
    for name in meta.variable_names:
        width = widths.get(name) or SLOT_BYTES
        total += -(-width // SLOT_BYTES) * SLOT_BYTES
    return max(total, SLOT_BYTES)


def _parts(path: str | bytes, meta: Any, block_bytes: int | None) -> list[_Part]:
    rows = meta.number_rows
    if block_bytes is None or rows is None or rows < 0:
        return [_Part(path, 0, None)]
    per_part = max(block_bytes // _row_bytes(meta), 1)
    if rows <= per_part:
        return [_Part(path, 0, None)]
    return [
        _Part(path, start, None if start + per_part >= rows else per_part)
        for start in range(0, rows, per_part)
    ]


def read_sav(
    paths: Source,
    columns: Sequence[str] | None = None,
    blocksize: int | str | None = DEFAULT_BLOCKSIZE,
    storage_options: dict[str, Any] | None = None,
    *,
    apply_value_labels: bool = False,
    user_missing_as_null: bool = True,
    password: str | bytes | None = None,
    encoding: str | None = None,
) -> Any:
    """Read one or more SPSS .sav/.zsav files as a Dask DataFrame.

    Args:
        paths: a path or URL ("s3://bucket/survey.sav"), a glob pattern of either
            ("s3://bucket/waves/*.sav") or a list of them; all files must have the selected
            columns with the same types.
        columns: names of the columns to read, in the order wanted (default: all).
        blocksize: the most case data of one partition, as the file would store it
            uncompressed: bytes as an int or a string such as "64MB" (default "256MiB").
            A larger file is split into partitions of consecutive rows; None makes one
            partition per file.
        storage_options: for URLs, the options of their file system, as in
            `korvel.read_sav`; the workers open the URLs with them.
        apply_value_labels: as in `korvel.read_sav`; every partition's labelled columns have
            the same categories, the labels of the first file, and a value without a label
            raises ValueError.
        user_missing_as_null: as in `korvel.read_sav` (default: user-missing values become
            nulls).
        password: the password of encrypted files, as in `korvel.read_sav`.
        encoding: the encoding to read the files' texts in, as in `korvel.read_sav`.

    Partitions are pandas frames, as `korvel.read_sav(..., to="pandas")` returns them, indexed
    by the row numbers of their file. Each carries its file's `SpssMetadata` in
    `frame.attrs["spss_metadata"]`, which a computed frame keeps when all its partitions
    agree (one file, or files with the same dictionary).
    """
    dd = require("dask.dataframe", "korvel.dask.read_sav")
    block_bytes = None
    if blocksize is not None:
        from dask.utils import parse_bytes

        block_bytes = parse_bytes(blocksize)
        if block_bytes < 1:
            raise ValueError(f"blocksize must be at least 1 byte, not {blocksize!r}")
    files = []
    for source in expand_sources(paths, storage_options):
        # Each worker opens the file itself: only a path or a URL can travel in the graph.
        location = source.url if source.url is not None else source.path
        if location is None:
            raise TypeError(
                f"korvel.dask.read_sav reads paths and URLs, which its workers open; not {source.name}"
            )
        files.append(location)
    selected = None if columns is None else list(columns)
    parts = [
        part
        for path in files
        for part in _parts(
            path,
            _read_sav_meta(path, password=password, encoding=encoding, storage_options=storage_options),
            block_bytes,
        )
    ]
    reader = _ReadPartition(selected, apply_value_labels, user_missing_as_null, password, encoding, storage_options)
    meta = reader(_Part(files[0], 0, 0))
    return dd.from_map(reader, parts, meta=meta, label="korvel-read-sav", enforce_metadata=True)
