"""Digests of in-memory writes, recorded from a build known to be right, so that a rework of the
writer's pipeline is seen to write every in-memory frame byte for byte as before: every readable
fixture with its own metadata in each compression, and a survey-like frame of several zlib
blocks from each frame library, with and without metadata, encrypted too.

    python tests/python/write_snapshot.py     # records write_digests.json beside this file

A digest is the SHA-256 of the file with the header's creation date and time zeroed (of the
plaintext, for an encrypted file)."""

import functools
import hashlib
import json
import sys
import tempfile
from pathlib import Path

HERE = Path(__file__).resolve().parent
DIGESTS = HERE / "write_digests.json"
CREATION = slice(92, 109)
COMPRESSIONS = ("uncompressed", "bytecode", "zlib")
PASSWORD = "s3cret!"
SURVEY_ROWS = 30_000


def fixture_cases(readable):
    return [f"fixture:{name}:{compression}" for name in readable for compression in COMPRESSIONS]


# (frame library, with metadata, password)
SURVEY_KINDS = [
    ("pandas", True, None), ("polars", True, None), ("pyarrow", True, None),
    ("pyarrow-batches", True, None), ("polars", False, None), ("pyarrow", True, PASSWORD),
]
SURVEY_CASES = [
    f"survey:{library}:{'meta' if meta else 'bare'}:{compression}{':encrypted' if password else ''}"
    for library, meta, password in SURVEY_KINDS for compression in COMPRESSIONS
]


@functools.lru_cache(maxsize=None)
def _survey(library):
    """The survey frame in one library, with a category column and its value labels."""
    sys.path.insert(0, str(HERE.parents[1] / "bench"))
    from survey import survey_frame

    import pandas as pd
    import polars as pl
    import pyarrow as pa

    frame, labels = survey_frame(SURVEY_ROWS)
    frame["party"] = pd.Categorical(
        [("red", "green", "blue", None)[i % 4] for i in range(SURVEY_ROWS)], categories=["red", "green", "blue"]
    )
    if library == "pandas":
        return frame, labels
    table = pa.Table.from_pandas(frame, preserve_index=False)
    if library == "polars":
        df = pl.from_arrow(table).with_columns(pl.col("party").cast(pl.Enum(["red", "green", "blue"])))
        return df, labels
    if library == "pyarrow-batches":
        return pa.Table.from_batches(table.to_batches(max_chunksize=7_001)), labels
    return table, labels


def plain_bytes(path, password=None):
    """The bytes of a written file (the plaintext of an encrypted one), its creation time zeroed."""
    data = path.read_bytes()
    if password:
        from test_write_encrypted import decrypt

        data = decrypt(path, password)
    data = bytearray(data)
    data[CREATION] = bytes(CREATION.stop - CREATION.start)
    return data


def write_case(case, directory):
    """Writes one case with korvel.write_sav; returns the path and the password used."""
    import _korvel
    import korvel
    import pyarrow as pa

    from conftest import FIXTURES

    parts = case.split(":")
    path = Path(directory) / "out.sav"
    if parts[0] == "fixture":
        data, meta = _korvel._read_sav(str(FIXTURES / parts[1]))
        korvel.write_sav(pa.table(data), path, meta, compression=parts[2])
        return path, None
    _, library, with_meta, compression, *encrypted = parts
    frame, labels = _survey(library)
    meta = _korvel.SpssMetadata(variable_value_labels=labels, variable_labels={"q0": "first item"})
    password = PASSWORD if encrypted else None
    korvel.write_sav(frame, path, meta if with_meta == "meta" else None, compression=compression,
                     password=password)
    return path, password


def digest(case):
    with tempfile.TemporaryDirectory() as directory:
        try:
            path, password = write_case(case, directory)
        except (OSError, ValueError, TypeError) as exc:
            return f"{type(exc).__name__}: {exc}"
        return hashlib.sha256(plain_bytes(path, password)).hexdigest()


def main():
    sys.path.insert(0, str(HERE))
    from sav_fixtures import READABLE

    digests = {case: digest(case) for case in fixture_cases(READABLE) + SURVEY_CASES}
    DIGESTS.write_text(json.dumps(digests, indent=1, sort_keys=True) + "\n")
    print(f"{len(digests)} digests written to {DIGESTS}")


if __name__ == "__main__":
    main()
