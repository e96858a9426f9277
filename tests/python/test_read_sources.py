"""Reading from sources besides local paths: the bytes of a file (bytes, bytearray, memoryview),
binary file objects (io.BytesIO, an open file, a zip member) and URLs through fsspec (memory://,
s3:// on a loopback S3 server, http:// on a loopback server of byte ranges). Each gives the same
table and metadata as the path, through every read function, in every compression."""

import io
import os
import threading
import uuid
import zipfile

import numpy as np
import pandas as pd
import polars as pl
import pyarrow as pa
import pytest

import _korvel
import korvel
from object_store import REGION
from pkg_helpers import FRAME_KINDS, SAMPLE, fixture, korvel_cli

fsspec = pytest.importorskip("fsspec", reason="fsspec is not installed (requirements-dev.txt)")

COMPRESSIONS = ("uncompressed", "bytecode", "zlib")
KINDS = ("bytes", "bytearray", "memoryview", "BytesIO", "open file", "zip member", "memory URL", "s3 URL", "http URL")
READS = ("read_sav", "read_sav_meta", "iter_sav", "scan_sav")
LARGE_ROWS = 200_000


def _write(table, path, compression, meta=None):
    korvel.write_sav(table, path, meta, compression=compression)
    return path


@pytest.fixture(scope="module")
def small(tmp_path_factory):
    """The sample survey in each compression."""
    folder = tmp_path_factory.mktemp("small")
    frame, meta = korvel.read_sav(SAMPLE, to="pyarrow", user_missing_as_null=False)
    return {c: _write(frame, folder / f"survey_{c}.{'zsav' if c == 'zlib' else 'sav'}", c, meta) for c in COMPRESSIONS}


@pytest.fixture(scope="module")
def large(tmp_path_factory):
    """A file of several megabytes in each compression: larger than any one range the reader
    asks for (1 MiB of dictionary buffer, 1 MiB bytecode windows), and in .zsav several blocks."""
    folder = tmp_path_factory.mktemp("large")
    rng = np.random.default_rng(23)
    table = pa.table({
        "id": pa.array(np.arange(LARGE_ROWS, dtype=np.float64)),
        "x": pa.array(rng.normal(size=LARGE_ROWS)),
        "y": pa.array(rng.normal(size=LARGE_ROWS)),
        "label": pa.array([f"row {i % 977}" * (1 + i % 3) for i in range(LARGE_ROWS)]),
    })
    meta = korvel.SpssMetadata(variable_labels={"x": "A measure"}, variable_formats={"label": "A24"})
    return {c: _write(table, folder / f"large_{c}.{'zsav' if c == 'zlib' else 'sav'}", c, meta) for c in COMPRESSIONS}


class Sources:
    """Makes a source of each kind from a file's bytes; closes and removes what it made."""

    def __init__(self, request):
        self.request = request
        self.closing = []
        self.memory_paths = []

    def make(self, kind, path, storage_options=None):
        """(source, storage_options) of `kind` holding the file at `path`."""
        data = path.read_bytes()
        name = path.name
        if kind == "bytes":
            return data, None
        if kind == "bytearray":
            return bytearray(data), None
        if kind == "memoryview":
            return memoryview(data), None
        if kind == "BytesIO":
            return io.BytesIO(data), None
        if kind == "open file":
            return self._closing(open(path, "rb")), None
        if kind == "zip member":
            archive = io.BytesIO()
            with zipfile.ZipFile(archive, "w", zipfile.ZIP_DEFLATED) as z:
                z.writestr("data/" + name, data)
            return self._closing(zipfile.ZipFile(archive).open("data/" + name)), None
        if kind == "memory URL":
            where = f"/korvel-tests/{uuid.uuid4().hex}/{name}"
            fsspec.filesystem("memory").pipe(where, data)
            self.memory_paths.append(where)
            return f"memory://{where}", storage_options
        if kind == "s3 URL":
            s3 = self.request.getfixturevalue("s3")
            return s3.put(name, data), {**s3.storage_options, **(storage_options or {})}
        if kind == "http URL":
            server = self.request.getfixturevalue("http_ranges")
            return server.serve(name, data), {**server.storage_options, **(storage_options or {})}
        raise AssertionError(kind)

    def _closing(self, file):
        self.closing.append(file)
        return file

    def close(self):
        for file in self.closing:
            file.close()
        memory = fsspec.filesystem("memory")
        for where in self.memory_paths:
            memory.rm(where)


@pytest.fixture
def sources(request):
    made = Sources(request)
    yield made
    made.close()


def read(how, source, storage_options, **kwargs):
    """(frame, metadata) of one read function; the metadata come from the reader's own call
    (read_sav, read_sav_meta) or from read_sav_meta of the same source."""
    options = {"storage_options": storage_options} if storage_options is not None else {}
    if how == "read_sav":
        return korvel.read_sav(source, **options, **kwargs)
    if how == "read_sav_meta":
        return None, korvel.read_sav_meta(source, **options, **kwargs)
    if how == "iter_sav":
        frames = list(korvel.iter_sav(source, batch_size=7_919, **options, **kwargs))
        return pl.concat(frames), korvel.read_sav_meta(source, **options, **kwargs)
    if how == "scan_sav":
        return korvel.scan_sav(source, **options, **kwargs).collect(), korvel.read_sav_meta(source, **options, **kwargs)
    raise AssertionError(how)


def assert_same_as_path(how, path, frame, meta, **kwargs):
    expected, expected_meta = korvel.read_sav(path, **kwargs)
    assert meta == expected_meta
    if frame is not None:
        assert frame.equals(expected)


@pytest.mark.parametrize("compression", COMPRESSIONS)
@pytest.mark.parametrize("how", READS)
@pytest.mark.parametrize("kind", KINDS)
def test_every_source_reads_as_the_path(sources, small, kind, how, compression):
    path = small[compression]
    source, options = sources.make(kind, path)
    frame, meta = read(how, source, options)
    assert_same_as_path(how, path, frame, meta)
    assert meta.compression == compression


@pytest.mark.parametrize("compression", COMPRESSIONS)
@pytest.mark.parametrize("how", ["read_sav", "iter_sav"])
@pytest.mark.parametrize("kind", ["bytes", "BytesIO", "open file", "zip member", "s3 URL", "http URL"])
def test_a_file_larger_than_the_read_ranges(sources, large, kind, how, compression):
    path = large[compression]
    # Ranges of the URLs' file systems much smaller than the file: each serves many reads.
    knobs = {"s3 URL": {"default_block_size": 1 << 20}, "http URL": {"block_size": 256 << 10}}
    source, options = sources.make(kind, path, knobs.get(kind))
    frame, meta = read(how, source, options)
    assert frame.height == LARGE_ROWS
    assert_same_as_path(how, path, frame, meta)


@pytest.mark.parametrize("to", FRAME_KINDS)
@pytest.mark.parametrize("kind", KINDS)
def test_each_frame_library(sources, small, kind, to):
    path = small["zlib"]
    source, options = sources.make(kind, path)
    kwargs = {"storage_options": options} if options is not None else {}
    frame, meta = korvel.read_sav(source, to=to, apply_value_labels=True, columns=["region", "age"], **kwargs)
    expected, expected_meta = korvel.read_sav(path, to=to, apply_value_labels=True, columns=["region", "age"])
    assert meta == expected_meta
    if to == "pandas":
        pd.testing.assert_frame_equal(frame, expected)
    else:
        assert frame.equals(expected)
    batches = list(korvel.iter_sav(sources.make(kind, path)[0], to=to, batch_size=3, **kwargs))
    assert sum(len(b) for b in batches) == len(expected)


@pytest.mark.parametrize("kind", ["bytes", "memoryview", "BytesIO", "zip member", "memory URL"])
def test_projection_and_row_range(sources, large, kind):
    path = large["zlib"]
    source, options = sources.make(kind, path)
    kwargs = {"storage_options": options} if options is not None else {}
    frame, _ = korvel.read_sav(source, columns=["label", "id"], row_offset=123_456, n_rows=5_000, **kwargs)
    expected, _ = korvel.read_sav(path, columns=["label", "id"], row_offset=123_456, n_rows=5_000)
    assert frame.equals(expected) and frame["id"][0] == 123_456


# ----- files that need more than the bytes: encrypted, portable ----------------------------

@pytest.mark.parametrize("kind", ["bytes", "BytesIO", "zip member", "memory URL"])
def test_encrypted_file(sources, fixtures_dir, kind):
    from sav_fixtures import ENCRYPTED

    path = fixtures_dir / ENCRYPTED
    source, options = sources.make(kind, path)
    frame, meta = read("read_sav", source, options, password="pspp")
    assert frame.height == 17
    assert_same_as_path("read_sav", path, frame, meta, password="pspp")
    with pytest.raises(OSError, match="needs its password"):
        korvel.read_sav(sources.make(kind, path)[0], storage_options=options)


@pytest.mark.parametrize("how", READS)
@pytest.mark.parametrize("kind", ["bytes", "bytearray", "BytesIO", "memory URL"])
def test_portable_file(sources, kind, how):
    path = fixture("pyreadstat/sample.por")
    source, options = sources.make(kind, path)
    frame, meta = read(how, source, options)
    assert meta.file_format == "por"
    assert_same_as_path(how, path, frame, meta)


def test_real_zsav_from_bytes_and_file_object(sources):
    path = fixture("pyreadstat/sample.zsav")
    for kind in ("bytes", "open file"):
        source, _ = sources.make(kind, path)
        frame, meta = korvel.read_sav(source)
        assert_same_as_path("read_sav", path, frame, meta)


# ----- what is read, and what is left --------------------------------------------------------

def test_a_metadata_read_fetches_a_small_part_of_a_large_file(http_ranges, large):
    data = large["uncompressed"].read_bytes()
    url = http_ranges.serve("big.sav", data)
    options = {**http_ranges.storage_options, "block_size": 64 << 10}
    meta = korvel.read_sav_meta(url, storage_options=options)
    assert meta.number_rows == LARGE_ROWS
    # The dictionary and a buffer's worth after it: a tenth of the file at most.
    assert 0 < http_ranges.bytes_sent("big.sav") < len(data) / 8
    assert all(end - start < len(data) for start, end in http_ranges.ranges("big.sav"))


@pytest.mark.parametrize("compression", COMPRESSIONS)
def test_a_whole_read_fetches_the_file_once_in_ranges(http_ranges, large, compression):
    data = large[compression].read_bytes()
    url = http_ranges.serve("big.sav", data)
    options = {**http_ranges.storage_options, "block_size": 256 << 10}
    frame, _ = korvel.read_sav(url, storage_options=options)
    assert frame.height == LARGE_ROWS
    # Ranges as the reader needs them: a window of rows, a zlib block (two make up this file).
    ranges = http_ranges.ranges("big.sav")
    assert len(ranges) > 3 and max(end - start for start, end in ranges) < 0.6 * len(data)
    assert http_ranges.bytes_sent("big.sav") < 1.5 * len(data)


@pytest.mark.parametrize("start", [0, 1000])
def test_a_file_object_is_read_from_its_position_and_left_there(small, start):
    data = small["zlib"].read_bytes()
    stream = io.BytesIO(b"x" * start + data)
    stream.seek(start)
    frame, meta = korvel.read_sav(stream)
    assert stream.tell() == start
    assert meta == korvel.read_sav_meta(stream) and stream.tell() == start
    batches = korvel.iter_sav(stream, batch_size=5)
    next(batches)
    # A second reader of the object beside the first: each reads at its own offsets.
    assert korvel.read_sav(stream)[0].equals(frame)
    assert pl.concat(list(korvel.iter_sav(stream, batch_size=4))).equals(frame)
    rest = pl.concat(list(batches))
    assert rest.height == frame.height - 5
    del batches
    assert stream.tell() == start


def test_bytes_that_name_a_file_are_a_path(tmp_path, small):
    path = tmp_path / "survey.sav"
    path.write_bytes(small["bytecode"].read_bytes())
    assert korvel.read_sav(os.fsencode(path))[0].equals(korvel.read_sav(path)[0])
    with pytest.raises(FileNotFoundError):
        korvel.read_sav(os.fsencode(tmp_path / "missing.sav"))


# ----- errors ---------------------------------------------------------------------------------

class FailingRead(io.BytesIO):
    """A file object whose reads fail from byte `at` on, with `error`."""

    def __init__(self, data, at, error):
        super().__init__(data)
        self.at, self.error = at, error

    def readinto(self, buffer):
        if self.tell() + len(buffer) > self.at:
            raise self.error
        return super().readinto(buffer)


@pytest.mark.parametrize("compression", COMPRESSIONS)
@pytest.mark.parametrize("how", READS)
def test_a_file_object_that_fails_a_read(large, how, compression):
    data = large[compression].read_bytes()
    # In the dictionary for the metadata, in the case data for the rest.
    at = 100 if how == "read_sav_meta" else len(data) // 2
    source = FailingRead(data, at, ConnectionResetError(104, "the peer went away"))
    with pytest.raises(OSError) as failure:
        read(how, source, None)
    assert "ConnectionResetError" in str(failure.value) and "the peer went away" in str(failure.value)
    assert str(failure.value).startswith("<FailingRead>: ")
    # The object's own exception is in the chain, with its traceback.
    chain, error = [], failure.value
    while error is not None:
        chain.append(error)
        error = error.__cause__
    assert chain[-1] is source.error and chain[-1].__traceback__ is not None


def test_an_interrupt_in_a_read_is_not_turned_into_an_error(large):
    source = FailingRead(large["zlib"].read_bytes(), 10_000, KeyboardInterrupt())
    with pytest.raises(KeyboardInterrupt):
        korvel.read_sav(source)


class Pipe(io.RawIOBase):
    """A stream that cannot seek, as a pipe or a socket."""

    def __init__(self, data):
        self.data = io.BytesIO(data)

    def readable(self):
        return True

    def readinto(self, buffer):
        return self.data.readinto(buffer)


@pytest.mark.parametrize("how", READS)
def test_a_stream_that_cannot_seek(small, how):
    with pytest.raises(io.UnsupportedOperation, match="cannot seek.*f.read()"):
        read(how, Pipe(small["bytecode"].read_bytes()), None)
    read_end, write_end = os.pipe()
    with open(read_end, "rb") as pipe, open(write_end, "wb"):
        with pytest.raises(io.UnsupportedOperation, match="cannot seek"):
            read(how, pipe, None)


def test_a_file_in_text_mode(small):
    with open(small["bytecode"], encoding="latin-1") as text, pytest.raises(TypeError, match="binary mode"):
        korvel.read_sav(text)


def _outcome(source, name):
    """What reading gives: ("frame", frame) or (error type, message without the name)."""
    try:
        return "frame", korvel.read_sav(source)[0]
    except OSError as exc:
        message = str(exc)
        assert message.startswith(f"{name}: "), message
        return type(exc), message[len(name) + 2:]


@pytest.mark.parametrize("cut", [100, 3000, -5000, -1])
@pytest.mark.parametrize("compression", COMPRESSIONS)
def test_a_truncated_buffer_fails_as_a_truncated_file(tmp_path, large, compression, cut):
    data = large[compression].read_bytes()[:cut]
    path = tmp_path / "cut.sav"
    path.write_bytes(data)
    kind, expected = _outcome(path, str(path))
    if cut != -1:
        assert kind != "frame"
    for source, name in ((data, "<bytes>"), (io.BytesIO(data), "<BytesIO>")):
        got_kind, got = _outcome(source, name)
        assert got_kind == kind
        assert got.equals(expected) if kind == "frame" else got == expected


@pytest.mark.parametrize("source", [SAMPLE, str(SAMPLE), b"\0" * 300, io.BytesIO(b"")], ids=["Path", "str", "bytes", "BytesIO"])
@pytest.mark.parametrize("how", READS)
def test_storage_options_apply_to_urls_only(source, how):
    with pytest.raises(ValueError, match="storage_options apply to URLs"):
        read(how, source, {"anon": True})


@pytest.mark.parametrize("how", READS)
def test_a_missing_key_on_s3(s3, how):
    url = s3.url("waves/missing.sav")
    with pytest.raises(FileNotFoundError) as missing:
        read(how, url, s3.storage_options)
    assert missing.value.filename == url and missing.value.errno == 2


def test_a_source_of_no_kind():
    for how in READS:
        with pytest.raises(TypeError, match="a path, a URL, the bytes of a file or a binary file object"):
            read(how, 3.5, None)
    with pytest.raises(TypeError, match="a buffer or a binary file object"):
        _korvel._read_sav(3.5)


# ----- several sources, threads ----------------------------------------------------------------

def test_scan_a_list_and_a_glob_of_urls(s3, small):
    data = small["zlib"].read_bytes()
    for key in ("waves/a.zsav", "waves/b.zsav", "other/c.zsav"):
        s3.put(key, data)
    one = korvel.read_sav(small["zlib"])[0]
    frame = korvel.scan_sav(s3.url("waves/*.zsav"), storage_options=s3.storage_options).collect()
    assert frame.equals(pl.concat([one, one]))
    mixed = korvel.scan_sav([data, io.BytesIO(data), memoryview(data)]).select("id").collect()
    assert mixed.equals(pl.concat([one.select("id")] * 3))


def test_batch_readers_of_file_objects_in_threads(large):
    """zlib blocks read from file objects by the pool while other Python threads run and read:
    nothing waits for the interpreter lock while holding what another reader needs."""
    path = large["zlib"]
    expected = korvel.read_sav(path)[0]
    shared = io.BytesIO(path.read_bytes())
    results, errors = {}, []

    def iterate(name, source):
        try:
            results[name] = pl.concat(list(korvel.iter_sav(source, batch_size=30_000)))
        except BaseException as exc:  # reported below
            errors.append(exc)

    threads = [threading.Thread(target=iterate, args=(f"shared {i}", shared)) for i in range(2)]
    threads += [threading.Thread(target=iterate, args=("own", open(path, "rb")))]
    for thread in threads:
        thread.start()
    whole = korvel.read_sav(shared)[0]
    for thread in threads:
        thread.join(timeout=300)
    assert not any(thread.is_alive() for thread in threads), "a reader hung"
    assert not errors, errors
    assert whole.equals(expected)
    assert all(frame.equals(expected) for frame in results.values()) and len(results) == 3
    assert shared.tell() == 0


# ----- the command line ------------------------------------------------------------------------

def test_command_line_reads_s3_urls(s3, small, tmp_path):
    url = s3.put("survey.zsav", small["zlib"].read_bytes())
    options = []
    for key, value in (("key", "testing"), ("secret", "testing"),
                       ("client_kwargs", f'{{"endpoint_url": "{s3.endpoint_url}", "region_name": "{REGION}"}}')):
        options += ["--storage-option", f"{key}={value}"]
    info = korvel_cli("info", url, "--json", *options, timeout=120)
    assert info.returncode == 0, info.stderr
    assert '"number_rows": ' + str(korvel.read_sav_meta(small["zlib"]).number_rows) in info.stdout
    target = tmp_path / "copy.parquet"
    done = korvel_cli("convert", url, target, *options, timeout=120)
    assert done.returncode == 0, done.stderr
    assert pl.read_parquet(target).equals(korvel.read_sav(small["zlib"], user_missing_as_null=False)[0])
    same = korvel_cli("diff", url, small["zlib"], *options, timeout=120)
    assert same.returncode == 0, same.stdout + same.stderr
    # Any source on a URL converts: the Parquet file back from S3, its dictionary kept inside.
    parquet_url = s3.put("survey.parquet", target.read_bytes())
    back = tmp_path / "back.zsav"
    done = korvel_cli("convert", parquet_url, back, *options, timeout=120)
    assert done.returncode == 0, done.stderr
    assert korvel.read_sav_meta(back).variable_value_labels == korvel.read_sav_meta(small["zlib"]).variable_value_labels
    assert korvel.read_sav(back)[0].equals(korvel.read_sav(small["zlib"])[0])
    missing = korvel_cli("info", s3.url("missing.sav"), *options, timeout=120)
    assert missing.returncode == 2 and "no such file" in missing.stderr and s3.url("missing.sav") in missing.stderr
    local = korvel_cli("info", small["zlib"], "--storage-option", "anon=true")
    assert local.returncode == 2 and "--storage-option applies to files given as URLs" in local.stderr
    bad = korvel_cli("info", url, "--storage-option", "anon")
    assert bad.returncode == 2 and "'anon' is not KEY=VALUE" in bad.stderr
