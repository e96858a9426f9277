"""Where a written file goes besides a local path: a binary file object, or an fsspec URL.

The native writer writes a local path (replacing it whole or not at all) or a file object that
can seek (it goes back to the header at the end). Anything else, a file object that cannot seek
or an object store, gets the finished file from a temporary local one, copied in chunks.
"""

from __future__ import annotations

import contextlib
import os
import shutil
import tempfile
from collections.abc import Iterator
from typing import Any

from ._deps import require
from ._source import is_url

# Bytes copied at a time from the temporary file to a sink.
COPY_CHUNK = 8 << 20
def is_file_object(target: Any) -> bool:
    return not isinstance(target, (str, bytes, os.PathLike)) and hasattr(target, "write")


def can_seek(file: Any) -> bool:
    try:
        return bool(file.seekable()) and hasattr(file, "seek") and hasattr(file, "tell")
    except (AttributeError, OSError, ValueError):
        return False


def target_name(target: Any) -> str:
    """The name a target's extension is read from: a path, a URL, or a file object's name."""
    if is_file_object(target):
        name = getattr(target, "name", "")
        return name if isinstance(name, str) else ""
    return os.fsdecode(target) if isinstance(target, (bytes, os.PathLike)) else str(target)


def copy_to_file(local: str, file: Any) -> None:
    with open(local, "rb") as source:
        shutil.copyfileobj(source, file, COPY_CHUNK)


def upload(local: str, url: str, storage_options: dict[str, Any] | None) -> None:
    """Copies the file at `local` to `url` in chunks, inside a transaction of the URL's file
    system, so that a failed copy leaves no object behind (an object store never sees a
    multipart upload completed, a local file system removes its partial file)."""
    fsspec = require("fsspec", "writing to a URL")
    fs, path = fsspec.core.url_to_fs(url, **(storage_options or {}))
    with fs.transaction:
        with open(local, "rb") as source, fs.open(path, "wb") as out:
            shutil.copyfileobj(source, out, COPY_CHUNK)


@contextlib.contextmanager
def local_file(target: Any, storage_options: dict[str, Any] | None) -> Iterator[str]:
    """A temporary local path to write instead of `target` (a URL, or a file object that cannot
    seek), copied to the target once written; nothing reaches the target when the write fails."""
    with tempfile.TemporaryDirectory(prefix="korvel-") as directory:
        local = os.path.join(directory, os.path.basename(target_name(target)) or "output")
        yield local
        if is_url(target):
            upload(local, target, storage_options)
        else:
            copy_to_file(local, target)
