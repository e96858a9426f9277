"""Reading SPSS files as a Dask DataFrame (the `korvel[dask]` extra).

Each file is one partition. The native reader can only start at a file's first case (its
batch reader has no way to seek to a row), so large files are not split into row ranges.
"""

from __future__ import annotations

from collections.abc import Sequence
from typing import Any

from ._deps import require
from ._read import read_frame
from ._scan import Source, expand_paths


class _ReadPartition:
    """One file as a pandas frame; a class rather than a closure so that it pickles."""

    def __init__(self, columns: list[str] | None, apply_value_labels: bool, user_missing_as_null: bool) -> None:
        self.columns = columns
        self.apply_value_labels = apply_value_labels
        self.user_missing_as_null = user_missing_as_null

    def __call__(self, path: str, n_rows: int | None = None) -> Any:
        # Every partition has the same categories, the labels of its variables.
        return read_frame(
            path, self.columns, n_rows, "pandas", self.apply_value_labels, self.user_missing_as_null, True
        )[0]


def read_sav(
    paths: Source,
    columns: Sequence[str] | None = None,
    *,
    apply_value_labels: bool = False,
    user_missing_as_null: bool = True,
) -> Any:
    """Read one or more SPSS .sav/.zsav files as a Dask DataFrame, one partition per file.

    `paths` is a path, a glob pattern or a list of paths; all files must have the selected
    columns with the same types. Partitions are pandas frames, as `korvel.read_sav(...,
    to="pandas")` returns them, with user-missing values as nulls unless
    `user_missing_as_null=False`; with `apply_value_labels` every partition's labelled
    columns have the same categories, the labels of the first file, and a value without a
    label raises ValueError.
    """
    dd = require("dask.dataframe", "korvel.dask.read_sav")
    files = expand_paths(paths)
    selected = None if columns is None else list(columns)
    reader = _ReadPartition(selected, apply_value_labels, user_missing_as_null)
    meta = reader(files[0], n_rows=0)
    return dd.from_map(reader, files, meta=meta, label="korvel-read-sav", enforce_metadata=True)
