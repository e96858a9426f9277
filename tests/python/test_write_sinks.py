"""Sinks beyond local paths: `write_sav` (and `korvel convert`) write to a binary file object,
seekable or not, and to fsspec URLs; each gives the bytes of a path write, which read back to
the same table and metadata. A failed write to a URL leaves no object, and a file object's own
failure comes through as it was raised."""

import io
import os
import threading

import polars as pl
import pytest

import _korvel
import korvel
import korvel._convert
import korvel._sinks
from object_store import REGION
from pkg_helpers import korvel_cli
from write_snapshot import plain_bytes

fsspec = pytest.importorskip("fsspec", reason="fsspec is not installed")

FRAME = pl.DataFrame({
    "id": list(range(5000)),
    "name": [f"person {i}" for i in range(5000)],
    "group": pl.Series([("a", "b")[i % 2] for i in range(5000)], dtype=pl.Enum(["a", "b"])),
})
META = _korvel.SpssMetadata(variable_labels={"id": "Identifier"})


class WriteOnly:
    """A sink with write() alone, as a socket or a response stream is."""

    def __init__(self):
        self.buffer = io.BytesIO()

    def write(self, data):
        return self.buffer.write(data)

    def seekable(self):
        return False


def to_bytesio(path, **options):
    sink = io.BytesIO(b"kept")
    sink.seek(4)  # written from the current position on: what precedes stays
    korvel.write_sav(FRAME, sink, META, **options)
    assert sink.getvalue()[:4] == b"kept"
    path.write_bytes(sink.getvalue()[4:])


def to_open_file(path, **options):
    with open(path, "wb") as sink:
        korvel.write_sav(FRAME, sink, META, **options)


def to_write_only(path, **options):
    sink = WriteOnly()
    korvel.write_sav(FRAME, sink, META, **options)
    path.write_bytes(sink.buffer.getvalue())


def to_pipe(path, **options):
    read_end, write_end = os.pipe()
    received = []
    reader = threading.Thread(target=lambda: received.append(os.fdopen(read_end, "rb").read()))
    reader.start()
    with os.fdopen(write_end, "wb") as sink:
        korvel.write_sav(FRAME, sink, META, **options)
    reader.join(60)
    path.write_bytes(received[0])


def to_memory_url(path, **options):
    url = f"memory://korvel-tests/{path.name}"
    korvel.write_sav(FRAME, url, META, storage_options={}, **options)
    path.write_bytes(fsspec.filesystem("memory").cat(url))
    fsspec.filesystem("memory").rm(url)


def to_file_url(path, **options):
    korvel.write_sav(FRAME, f"file://{path}", META, **options)


SINKS = [to_bytesio, to_open_file, to_write_only, to_pipe, to_memory_url, to_file_url]


@pytest.mark.parametrize("password", [None, "pw"], ids=["plain", "encrypted"])
@pytest.mark.parametrize("compression", ["uncompressed", "bytecode", "zlib"])
@pytest.mark.parametrize("sink", SINKS, ids=lambda f: f.__name__)
def test_a_sink_gets_the_bytes_of_a_path_write(tmp_path, sink, compression, password):
    if password:
        pytest.importorskip("cryptography")
    options = {"compression": compression, "password": password}
    korvel.write_sav(FRAME, tmp_path / "path.sav", META, **options)
    sink(tmp_path / "sink.sav", **options)
    assert plain_bytes(tmp_path / "sink.sav", password) == plain_bytes(tmp_path / "path.sav", password)
    frame, meta = korvel.read_sav(tmp_path / "sink.sav", password=password)
    expected, expected_meta = korvel.read_sav(tmp_path / "path.sav", password=password)
    assert frame.equals(expected)
    assert without_time(meta) == without_time(expected_meta)


def without_time(meta):
    # Two writes may fall in different seconds.
    return {k: v for k, v in meta.schema.items() if k != "creation_time"}


def test_a_streamed_write_reaches_a_url_and_a_file_object(tmp_path):
    stream = FRAME.lazy()
    meta = META.update(variable_formats={"name": "A11"})
    korvel.write_sav(stream, tmp_path / "path.zsav", meta, streaming=True)
    korvel.write_sav(stream, "memory://korvel-tests/streamed.zsav", meta, streaming=True)
    sink = io.BytesIO()
    korvel.write_sav(stream, sink, meta, compression="zlib", streaming=True)
    memory = fsspec.filesystem("memory")
    expected = plain_bytes(tmp_path / "path.zsav")
    (tmp_path / "url.zsav").write_bytes(memory.cat("/korvel-tests/streamed.zsav"))
    (tmp_path / "sink.zsav").write_bytes(sink.getvalue())
    memory.rm("/korvel-tests/streamed.zsav")
    assert plain_bytes(tmp_path / "url.zsav") == expected
    assert plain_bytes(tmp_path / "sink.zsav") == expected


def test_a_failed_write_to_a_url_leaves_no_object(tmp_path, monkeypatch):
    memory = fsspec.filesystem("memory")
    # Refused by the writer: nothing is uploaded.
    with pytest.raises(OSError, match="a streamed text column needs its width"):
        korvel.write_sav(FRAME.lazy(), "memory://korvel-tests/refused.sav", streaming=True)
    assert not memory.exists("/korvel-tests/refused.sav")

    # Failing in the middle of the upload: the partial object is discarded.
    def copy_one_chunk(source, target, length):
        target.write(source.read(1000))
        raise ConnectionError("the connection dropped")

    monkeypatch.setattr(korvel._sinks.shutil, "copyfileobj", copy_one_chunk)
    for url in ("memory://korvel-tests/dropped.sav", f"file://{tmp_path}/dropped.sav"):
        with pytest.raises(ConnectionError):
            korvel.write_sav(FRAME, url)
        fs, path = fsspec.core.url_to_fs(url)
        assert not fs.exists(path), url
    assert os.listdir(tmp_path) == []


def test_a_file_objects_own_failure_comes_through():
    class Full(io.BytesIO):
        def write(self, data):
            if self.tell() > 10_000:
                raise OSError(28, "No space left on device")
            return super().write(data)

    sink = Full()
    with pytest.raises(OSError, match="No space left on device"):
        korvel.write_sav(pl.concat([FRAME] * 60), sink, compression="uncompressed")  # past the 4 MiB buffer


def test_storage_options_are_for_urls():
    with pytest.raises(ValueError, match="storage_options apply to a URL"):
        korvel.write_sav(FRAME, io.BytesIO(), storage_options={"anon": True})


def test_convert_writes_to_a_url(tmp_path):
    source = tmp_path / "in.parquet"
    FRAME.write_parquet(source)
    korvel._convert.convert(str(source), str(tmp_path / "path.sav"))
    for target in ("out.sav", "out.csv"):
        korvel._convert.convert(str(source), f"memory://korvel-tests/{target}")
    memory = fsspec.filesystem("memory")
    (tmp_path / "url.sav").write_bytes(memory.cat("/korvel-tests/out.sav"))
    assert plain_bytes(tmp_path / "url.sav") == plain_bytes(tmp_path / "path.sav")
    assert memory.cat("/korvel-tests/out.csv").decode().splitlines()[1] == '0,"person 0","a"'
    memory.rm("/korvel-tests", recursive=True)


# ----- an object store: the loopback S3 server ---------------------------------------------

def s3_cli_options(s3):
    client = f'{{"endpoint_url": "{s3.endpoint_url}", "region_name": "{REGION}"}}'
    options = []
    for key, value in (("key", "testing"), ("secret", "testing"), ("client_kwargs", client)):
        options += ["--storage-option", f"{key}={value}"]
    return options


@pytest.mark.parametrize("compression", ["bytecode", "zlib"])
def test_writes_reach_s3_as_a_path_write(s3, tmp_path, compression):
    korvel.write_sav(FRAME, tmp_path / "path.sav", META, compression=compression)
    korvel.write_sav(FRAME, s3.url("whole.sav"), META, compression=compression,
                     storage_options=s3.storage_options)
    # A stream larger than one batch, written batch by batch.
    stream = pl.concat([FRAME] * 3).lazy()
    meta = META.update(variable_formats={"name": "A11"})
    korvel.write_sav(stream, tmp_path / "streamed.sav", meta, compression=compression, streaming=True)
    korvel.write_sav(stream, s3.url("streamed.sav"), meta, compression=compression,
                     streaming=True, storage_options=s3.storage_options)
    for key, local in (("whole.sav", "path.sav"), ("streamed.sav", "streamed.sav")):
        (tmp_path / f"s3-{key}").write_bytes(s3.get(key))
        assert plain_bytes(tmp_path / f"s3-{key}") == plain_bytes(tmp_path / local), key
    # And reads back from the bucket as from the path.
    frame, _ = korvel.read_sav(s3.url("streamed.sav"), storage_options=s3.storage_options)
    assert frame.equals(korvel.read_sav(tmp_path / "streamed.sav")[0])


def test_a_failed_write_to_s3_leaves_no_object(s3):
    with pytest.raises(OSError, match="a streamed text column needs its width"):
        korvel.write_sav(FRAME.lazy(), s3.url("refused.sav"), streaming=True,
                         storage_options=s3.storage_options)
    assert s3.keys() == []


def test_the_command_line_converts_to_s3(s3, tmp_path):
    source = tmp_path / "in.parquet"
    FRAME.write_parquet(source)
    korvel._convert.convert(str(source), str(tmp_path / "path.zsav"))
    done = korvel_cli("convert", source, s3.url("out.zsav"), *s3_cli_options(s3), timeout=120)
    assert done.returncode == 0, done.stderr
    (tmp_path / "s3.zsav").write_bytes(s3.get("out.zsav"))
    assert plain_bytes(tmp_path / "s3.zsav") == plain_bytes(tmp_path / "path.zsav")
