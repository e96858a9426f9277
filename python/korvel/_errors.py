"""OS errors as file I/O raises them: the subclass of the errno, with errno and filename."""

from __future__ import annotations

import os
from collections.abc import Iterator
from contextlib import contextmanager


@contextmanager
def naming_file(path: str | os.PathLike[str]) -> Iterator[None]:
    """Gives an operating-system error raised inside the block the file it concerns.

    The native module raises FileNotFoundError, IsADirectoryError, PermissionError and the other
    OSError subclasses with their errno but without a file name; this adds the name, so that
    `str(error)` reads like the error of `open()`: "[Errno 2] I/O error: No such file or
    directory: 'survey.sav'".
    """
    try:
        yield
    except OSError as error:
        if error.errno and error.filename is None:
            error.strerror = f"I/O error: {os.strerror(error.errno)}"
            error.filename = os.fspath(path)
        raise
