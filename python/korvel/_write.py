"""Writing frames to .sav/.zsav files through the native writer."""

from __future__ import annotations

import os
from typing import Any

import _korvel

from ._deps import require
from ._read import text_path

COMPRESSIONS = ("bytecode", "zlib", "uncompressed", "none")


def _library(frame: Any) -> str:
    return type(frame).__module__.split(".")[0]


def _arrow_data(frame: Any) -> Any:
    """The frame as Arrow data for the native writer, which codes categorical columns itself."""
    library = _library(frame)
    if library == "polars":
        pl = require("polars", "writing a polars frame")
        return frame.collect() if isinstance(frame, pl.LazyFrame) else frame
    if library == "pandas":
        pd = require("pandas", "writing a pandas frame")
        pa = require("pyarrow", "writing a pandas frame")
        # The index is not a variable: a pandas frame's own Arrow export would add it as a column.
        return pa.Table.from_pandas(pd.DataFrame(frame), preserve_index=False)
    if library == "pyarrow":
        pa = require("pyarrow", "writing a pyarrow table")
        if isinstance(frame, pa.RecordBatch):
            return pa.Table.from_batches([frame])
    return frame


def write_sav(
    frame: Any,
    path: str | os.PathLike[str],
    metadata: _korvel.SpssMetadata | None = None,
    *,
    compression: str | None = None,
    level: int | None = None,
) -> None:
    """Write a frame to an SPSS .sav or .zsav file.

    Args:
        frame: a polars DataFrame or LazyFrame, a pandas DataFrame, a pyarrow Table or
            RecordBatch, or any object with `__arrow_c_stream__`.
        path: the file to write (replaced if it exists).
        metadata: labels, formats, missing values etc. (`SpssMetadata`); variables it
            does not describe get defaults from their Arrow type.
        compression: "bytecode", "zlib" or "uncompressed"; by default zlib for a path
            ending in .zsav and bytecode for any other.
        level: zlib level 0-9 (default 6), for compression="zlib" only.

    A pandas Categorical, polars Enum/Categorical or Arrow dictionary column is written as
    numeric codes 1..n with its categories as value labels, unless the metadata give that
    column value labels or a string format of their own (then it is written as its text).
    A text column without a format is as wide as its longest value in UTF-8 (at least 1).

    Raises:
        OSError: the file cannot be written or the data do not fit the metadata.
        ValueError: an unknown compression, or missing values of the wrong kind.
    """
    if compression is None:
        compression = "zlib" if text_path(path).lower().endswith(".zsav") else "bytecode"
    if compression not in COMPRESSIONS:
        raise ValueError(
            f"compression must be one of 'bytecode', 'zlib', 'uncompressed', not {compression!r}"
        )
    if level is not None and compression != "zlib":
        raise ValueError("level applies to compression='zlib' only")
    frame = _arrow_data(frame)
    if not hasattr(frame, "__arrow_c_stream__"):
        raise TypeError(
            f"write_sav needs a polars, pandas or pyarrow frame or an object with "
            f"__arrow_c_stream__, not {type(frame).__name__}"
        )
    _korvel._write_sav(text_path(path), frame, metadata, compression, level, fit_text_widths=True)
