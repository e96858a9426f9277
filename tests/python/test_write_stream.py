"""Streamed writes (`write_sav(..., streaming=True)` and `korvel convert`): a stream written
batch by batch gives the file the whole data give, byte for byte, in every compression and
encrypted; what the dictionary needs before the rows (text widths, categories) is refused
clearly when missing or exceeded, leaving no file; the peers read the case count written at the
end; and the batches are taken as the file is written, not all before."""

import datetime
import io

import polars as pl
import pyarrow as pa
import pyarrow.parquet as pq
import pytest

import _korvel
import _peers
import korvel
from pkg_helpers import korvel_cli
from write_snapshot import PASSWORD, plain_bytes

COMPRESSIONS = ["uncompressed", "bytecode", "zlib"]
ROWS = 20_000


def table(rows=ROWS):
    return pa.table({
        "id": pa.array(range(rows), pa.int64()),
        "score": pa.array([i * 0.25 if i % 7 else None for i in range(rows)], pa.float64()),
        "name": pa.array([f"r{i}" * (1 + i % 3) for i in range(rows)], pa.string()),
        "born": pa.array([datetime.date(1950, 1, 1) + datetime.timedelta(days=i % 20000)
                          for i in range(rows)], pa.date32()),
    })


META = _korvel.SpssMetadata(variable_formats={"name": "A40"}, variable_labels={"score": "The score"})


def reader(data, batch_rows=777):
    return pa.RecordBatchReader.from_batches(data.schema, data.to_batches(max_chunksize=batch_rows))


@pytest.mark.parametrize("password", [None, PASSWORD], ids=["plain", "encrypted"])
@pytest.mark.parametrize("compression", COMPRESSIONS)
def test_a_reader_of_many_batches_writes_the_whole_tables_bytes(tmp_path, compression, password):
    if password:
        pytest.importorskip("cryptography")
    whole, streamed = tmp_path / "whole.sav", tmp_path / "streamed.sav"
    korvel.write_sav(table(), whole, META, compression=compression, password=password)
    korvel.write_sav(reader(table()), streamed, META, compression=compression, password=password,
                     streaming=True)
    assert plain_bytes(streamed, password) == plain_bytes(whole, password)


def enum_frame(rows=ROWS):
    return pl.from_arrow(table(rows)).with_columns(
        pl.Series("party", [("red", "green", "blue")[i % 3] for i in range(rows)],
                  dtype=pl.Enum(["red", "green", "blue", "none"])))


@pytest.mark.parametrize("whole_frame, make", [
    pytest.param(enum_frame, lambda: enum_frame().lazy(), id="lazyframe"),
    pytest.param(enum_frame, lambda: (enum_frame().slice(i, 3000) for i in range(0, ROWS, 3000)),
                 id="generator"),
    pytest.param(lambda: enum_frame().to_pandas(),
                 lambda: [enum_frame().slice(i, 7000).to_pandas() for i in range(0, ROWS, 7000)],
                 id="list-of-pandas"),
])
def test_frames_stream_to_the_bytes_of_the_whole_frame(tmp_path, whole_frame, make):
    whole, streamed = tmp_path / "whole.zsav", tmp_path / "streamed.zsav"
    korvel.write_sav(whole_frame(), whole, META)
    korvel.write_sav(make(), streamed, META, streaming=True)
    assert plain_bytes(streamed) == plain_bytes(whole)
    frame, meta = korvel.read_sav(streamed)
    assert meta.variable_value_labels["party"] == {1.0: "red", 2.0: "green", 3.0: "blue", 4.0: "none"}
    assert frame.height == ROWS


def test_an_iterator_is_collected_without_streaming(tmp_path):
    # Without streaming, text columns need no width: they are as wide as their longest value.
    frames = (pl.DataFrame({"a": [i], "t": ["x" * (i + 1)]}) for i in range(5))
    korvel.write_sav(frames, tmp_path / "collected.sav")
    frame, meta = korvel.read_sav(tmp_path / "collected.sav")
    assert frame["t"].to_list() == ["x" * (i + 1) for i in range(5)]
    assert meta.variable_formats["t"] == "A5"


def test_batches_are_taken_as_the_file_is_written(tmp_path):
    """A generator's later frames are asked for only after earlier ones reached the file."""
    sink = io.BytesIO()
    seen = []
    rows = 500_000  # 4 MB a frame: the writer gathers 32 MB of rows before it writes them

    def frames():
        for i in range(12):
            seen.append(sink.tell())  # the bytes written so far, when frame i is asked for
            yield pa.table({"x": pa.array(range(i * rows, (i + 1) * rows), pa.float64())})

    korvel.write_sav(frames(), sink, compression="uncompressed", streaming=True)
    assert seen[0] == 0
    assert seen[-1] > 0, "every frame was taken before anything was written"
    path = tmp_path / "sink.sav"
    path.write_bytes(sink.getvalue())
    assert korvel.read_sav(path, columns=["x"])[0]["x"].to_list()[-3:] == [12 * rows - 3.0, 12 * rows - 2.0, 12 * rows - 1.0]


@pytest.mark.parametrize("existing", [False, True], ids=["new", "existing"])
def test_a_value_longer_than_its_width_is_refused_and_nothing_is_left(tmp_path, existing):
    target = tmp_path / "out.zsav"
    if existing:
        target.write_bytes(b"the old file")
    data = table()
    long = data.set_column(2, "name", pa.array(
        ["short"] * (ROWS - 1) + ["a name much longer than forty bytes, the width given"]))
    with pytest.raises(OSError, match=r"column 'name': a value of 52 bytes is longer than the 40 bytes"):
        korvel.write_sav(reader(long), target, META, streaming=True)
    assert sorted(p.name for p in tmp_path.iterdir()) == (["out.zsav"] if existing else [])
    if existing:
        assert target.read_bytes() == b"the old file"


@pytest.mark.parametrize("data, metadata, message", [
    pytest.param(lambda: reader(table()), None, r"column 'name': a streamed text column needs its width",
                 id="text-without-width"),
    pytest.param(lambda: reader(table().append_column("d", pa.array(["u", "v"] * (ROWS // 2)).dictionary_encode())),
                 META, r"column 'd': a streamed category column needs its categories", id="arrow-dictionary"),
    pytest.param(lambda: iter([pl.DataFrame({"a": [1], "b": ["x"]}), pl.DataFrame({"a": [1], "b": [2]})]),
                 _korvel.SpssMetadata(variable_formats={"b": "A3"}),
                 r"frame 2 has \(a: Int64, b: Int64\), the first had \(a: Int64, b: Utf8View\)",
                 id="later-frame-other-columns"),
])
def test_what_a_stream_cannot_say_ahead_is_refused(tmp_path, data, metadata, message):
    with pytest.raises(OSError, match=message):
        korvel.write_sav(data(), tmp_path / "out.sav", metadata, streaming=True)
    assert list(tmp_path.iterdir()) == []


def test_a_generators_own_exception_comes_through(tmp_path):
    def frames():
        yield pl.DataFrame({"a": [1]})
        raise LookupError("the database went away")

    with pytest.raises(LookupError, match="the database went away"):
        korvel.write_sav(frames(), tmp_path / "out.sav", streaming=True)
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("rows", [0, 2500], ids=["empty", "rows"])
@pytest.mark.parametrize("peer", _peers.PEERS)
def test_peers_read_the_case_count_written_at_the_end(tmp_path, peer, rows):
    path = tmp_path / "streamed.sav"
    data = table(rows)
    korvel.write_sav(reader(data, 1000), path, META, streaming=True)
    if peer == "ibm":
        got = _peers.ibm(path)
        assert got["values"]["id"] == [float(i) for i in range(rows)]
    elif peer == "pspp":
        header, body = _peers.pspp_rows(path, tmp_path)
        assert header[0] == "id" and [int(r[0]) for r in body] == list(range(rows))
    else:
        frame, meta = _peers.pyreadstat_read(path)
        assert meta.number_rows == rows and frame["id"].tolist() == list(range(rows))


def write_parquet(data, path):
    pq.write_table(data, path, row_group_size=3000)


def write_arrow(data, path):
    with pa.ipc.new_file(path, data.schema) as out:
        for batch in data.to_batches(max_chunksize=3000):
            out.write_batch(batch)


@pytest.mark.parametrize("write_source, suffix", [(write_parquet, "parquet"), (write_arrow, "arrow")])
def test_convert_streams_to_the_bytes_of_a_whole_write(tmp_path, write_source, suffix):
    data = table().append_column("party", pa.array(
        [("red", "green", None)[i % 3] for i in range(ROWS)]).dictionary_encode())
    source = tmp_path / f"in.{suffix}"
    write_source(data, source)
    for target in ("out.sav", "out.zsav"):
        r = korvel_cli("convert", source, tmp_path / target, "--batch-size", "1000")
        assert r.returncode == 0, r.stderr
        # Collected, the writer measures the text columns and gathers the categories itself.
        korvel.write_sav(data, tmp_path / f"whole-{target}")
        assert plain_bytes(tmp_path / target) == plain_bytes(tmp_path / f"whole-{target}")
    frame, meta = korvel.read_sav(tmp_path / "out.zsav")
    assert meta.variable_formats["name"] == "A18"
    assert meta.variable_value_labels["party"] == {1.0: "red", 2.0: "green"}


def test_convert_writes_labelled_categories_of_a_parquet_file_as_their_codes(tmp_path):
    # A Parquet file of a frame read with apply_value_labels, its metadata beside it: the
    # categories are coded through the value labels, batch by batch, as the whole table is.
    from korvel._convert import METADATA_KEY, metadata_to_json
    from pkg_helpers import SAMPLE

    data, meta = korvel.read_sav(SAMPLE, to="pyarrow", apply_value_labels=True, user_missing_as_null=False)
    source = tmp_path / "labelled.parquet"
    pq.write_table(data.replace_schema_metadata({METADATA_KEY: metadata_to_json(meta)}), source, row_group_size=4)
    r = korvel_cli("convert", source, tmp_path / "out.sav", "--batch-size", "3")
    assert r.returncode == 0, r.stderr
    korvel.write_sav(data, tmp_path / "whole.sav", meta)
    assert plain_bytes(tmp_path / "out.sav") == plain_bytes(tmp_path / "whole.sav")
    back, back_meta = korvel.read_sav(tmp_path / "out.sav", user_missing_as_null=False)
    codes, _ = korvel.read_sav(SAMPLE, user_missing_as_null=False)
    assert back.select(list(meta.variable_value_labels)).equals(codes.select(list(meta.variable_value_labels)))
    assert back_meta.variable_value_labels == meta.variable_value_labels


def test_a_category_column_kept_as_text_streams(tmp_path):
    # Under a string format an Arrow dictionary column is written as its texts: its categories
    # need not be known ahead.
    data = table().append_column("party", pa.array(
        [("red", "green", "blue")[i % 3] for i in range(ROWS)]).dictionary_encode())
    meta = META.update(variable_formats={"party": "A5"})
    korvel.write_sav(data, tmp_path / "whole.sav", meta)
    korvel.write_sav(reader(data), tmp_path / "streamed.sav", meta, streaming=True)
    assert plain_bytes(tmp_path / "streamed.sav") == plain_bytes(tmp_path / "whole.sav")
    assert korvel.read_sav(tmp_path / "streamed.sav")[0]["party"].to_list()[:4] == ["red", "green", "blue", "red"]
