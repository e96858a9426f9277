"""Files that SPSS's own I/O module, PSPP and pyreadstat read exactly as written: one case per
fault the writer or the reader once had, each written in every compression and read back by
our reader and by every peer installed."""

import datetime as dt
import re
from fractions import Fraction

import pyarrow as pa
import pytest

import _korvel
from _korvel import SpssMetadata
import _peers

COMPRESSIONS = ["uncompressed", "bytecode", "zlib"]
CYRILLIC = "Привет, как дела?"  # 17 characters, 30 bytes in UTF-8

# Each case: a table, its metadata, and what every reader must see. "missing" lists discrete
# values; "attributes" and "roles" are checked by the peers that report them.
CASES = {
    # Very long strings whose names hold "$", "#", "@", ".", non-ASCII letters or symbols: one
    # column each, not one per 255-byte segment.
    "very_long_string_names": dict(
        table=pa.table({"a$b": ["x" * 600, "y"], "über_lang": ["ü" * 200, ""],
                        "x.y#z@": ["z" * 300, "w"], "long_name_one": ["1" * 300, "a"],
                        "long_name_two": ["2" * 300, "b"], "temp°": ["t" * 600, "u"]}),
        meta=dict(variable_formats={"a$b": "A600", "über_lang": "A400", "x.y#z@": "A300",
                                    "long_name_one": "A300", "long_name_two": "A300",
                                    "temp°": "A600"}),
        formats={"a$b": "A600", "über_lang": "A400", "x.y#z@": "A300", "temp°": "A600"},
    ),
    # One column's long name upper-cased is another's short name (VAR_DATE): each keeps its
    # own role and attribute.
    "names_like_other_short_names": dict(
        table=pa.table({"var_datetime": [1.0, 2.0], "var_date": [3.0, 4.0]}),
        meta=dict(variable_roles={"var_datetime": "target", "var_date": "split"},
                  variable_attributes={"var_datetime": {"Note": ["dt"]},
                                       "var_date": {"Note": ["d"]}}),
        roles={"var_datetime": "target", "var_date": "split"},
        attributes={"var_datetime": {"Note": ["dt"]}, "var_date": {"Note": ["d"]}},
    ),
    # Missing values of a long string whose short name is not its name upper-cased.
    "long_string_missing_values": dict(
        table=pa.table({"long_string_var": ["n/a", "value"], "other": [1.0, 2.0]}),
        meta=dict(variable_formats={"long_string_var": "A20"},
                  variable_missing_values={"long_string_var": {"type": "discrete",
                                                               "values": ["n/a"]}}),
        missing={"long_string_var": ["n/a"]},
    ),
    # Attribute values holding quotes, and the role beside them.
    "attribute_values_with_quotes": dict(
        table=pa.table({"q": [1.0, 2.0]}),
        meta=dict(variable_roles={"q": "target"},
                  variable_attributes={"q": {"Answer": ["Don't know", "it's 'quoted'"],
                                             "Path": ["a/b"]}}),
        roles={"q": "target"},
        attributes={"q": {"Answer": ["Don't know", "it's 'quoted'"], "Path": ["a/b"]}},
    ),
    # Values wider in UTF-8 than their format: the variable widens, its display width stays.
    "strings_widened_to_their_values": dict(
        table=pa.table({"s": [CYRILLIC, "x"], "t": ["abcdefgh", "ab"], "v": ["é" * 150, ""]}),
        meta=dict(variable_formats={"s": "A20", "t": "A4", "v": "A10"},
                  variable_display_widths={"t": 6}),
        formats={"s": "A30", "t": "A8", "v": "A300"},
        display_widths={"s": 20, "t": 6, "v": 10},
    ),
    # Fractional seconds in time formats.
    "time_format_decimals": dict(
        table=pa.table({"ts": pa.array([dt.datetime(2017, 4, 25, 23, 3, 5, 562714)],
                                       pa.timestamp("us")),
                        "du": pa.array([dt.timedelta(seconds=1.5)], pa.duration("us"))}),
        meta=dict(variable_formats={"ts": "DATETIME23.2", "du": "TIME11.2"}),
        formats={"ts": "DATETIME23.2", "du": "TIME11.2"},
        compare_values=False,
    ),
    # A date format is numeric: a Date32 column takes numeric missing values.
    "date_with_numeric_missing_values": dict(
        table=pa.table({"d": pa.array([0, 1], pa.date32())}),
        meta=dict(variable_formats={"d": "ADATE10"},
                  variable_missing_values={"d": {"type": "discrete", "values": [12219379200.0]}}),
        formats={"d": "ADATE10"},
        missing={"d": [12219379200.0]},
        compare_values=False,
    ),
    # Names with letters of other scripts, symbols, numbers and the punctuation SPSS takes.
    "names_spss_accepts": dict(
        table=pa.table({"größe": [1.0], "名前": ["x"], "x.y": [2.0], "n#2": [3.0], "q$1": [4.0],
                        "temp°": [5.0], "x²": [6.0], "a€": ["e"]}),
        meta={},
    ),
}
IDS = list(CASES)


def written(tmp_path, case, compression):
    c = CASES[case]
    path = tmp_path / (f"{case}.zsav" if compression == "zlib" else f"{case}.sav")
    _korvel._write_sav(str(path), c["table"], SpssMetadata(**c["meta"]), compression)
    return path, c


def expected_values(c):
    return {name: c["table"].column(name).to_pylist() for name in c["table"].column_names}


@pytest.mark.parametrize("compression", COMPRESSIONS)
@pytest.mark.parametrize("case", IDS)
def test_our_reader(tmp_path, case, compression):
    path, c = written(tmp_path, case, compression)
    batch, meta = _korvel._read_sav(str(path))
    table = pa.table(batch)
    assert table.column_names == c["table"].column_names
    if c.get("compare_values", True):
        assert {n: table.column(n).to_pylist() for n in table.column_names} == expected_values(c)
    for name, fmt in c.get("formats", {}).items():
        assert meta.variable_formats[name] == fmt
    for name, width in c.get("display_widths", {}).items():
        assert meta.variable_display_widths[name] == width
    for name, role in c.get("roles", {}).items():
        assert meta.variable_roles[name] == role
    for name, attributes in c.get("attributes", {}).items():
        assert meta.variable_attributes[name] == attributes
    for name, values in c.get("missing", {}).items():
        assert meta.variable_missing_values[name] == {"type": "discrete", "values": values}


def ibm_attributes(flat):
    """IBM's {"Note[1]": "a", "Note[2]": "b"} or {"Note": "a"} as {"Note": ["a", "b"]}."""
    out = {}
    for key, value in flat.items():
        out.setdefault(key.split("[")[0], []).append(value)
    return out


@pytest.mark.parametrize("compression", COMPRESSIONS)
@pytest.mark.parametrize("case", IDS)
def test_ibm_module(tmp_path, case, compression):
    path, c = written(tmp_path, case, compression)
    m = _peers.ibm(path)
    assert m["columns"] == c["table"].column_names
    if c.get("compare_values", True):
        values = expected_values(c)
        for name, got in m["values"].items():
            assert [("" if v is None else v) if isinstance(e, str) else v
                    for v, e in zip(got, values[name])] == values[name], name
    for name, fmt in c.get("formats", {}).items():
        assert m["var_formats"][name] == fmt
    for name, width in c.get("display_widths", {}).items():
        assert m["var_column_widths"][name] == width
    for name, role in c.get("roles", {}).items():
        assert m["var_roles"][name] == role
    for name, attributes in c.get("attributes", {}).items():
        assert ibm_attributes(m["var_attributes"][name]) == attributes
    for name, values in c.get("missing", {}).items():
        assert m["var_missing_values"][name] == {"values": values}


@pytest.mark.parametrize("compression", COMPRESSIONS)
@pytest.mark.parametrize("case", IDS)
def test_pyreadstat(tmp_path, case, compression):
    path, c = written(tmp_path, case, compression)
    df, m = _peers.pyreadstat_read(path, user_missing=True)
    assert list(df.columns) == c["table"].column_names
    if c.get("compare_values", True):
        assert {n: df[n].tolist() for n in df.columns} == expected_values(c)
    for name, fmt in c.get("formats", {}).items():
        assert m.original_variable_types[name] == fmt
    for name, width in c.get("display_widths", {}).items():
        assert m.variable_display_width[name] == width
    for name, values in c.get("missing", {}).items():
        got = [{k: spss_seconds(v) for k, v in r.items()} for r in m.missing_ranges[name]]
        assert got == [{"lo": v, "hi": v} for v in values]


def spss_seconds(v):
    """pyreadstat gives the missing values of a date variable as dates."""
    if isinstance(v, dt.date):
        return float((v - dt.date(1582, 10, 14)).days * 86400)
    return v


PSPP_ROLES = {"input": "Input", "target": "Output", "both": "Both", "none": "None",
              "partition": "Partition", "split": "Split"}


@pytest.mark.parametrize("compression", COMPRESSIONS)
@pytest.mark.parametrize("case", IDS)
def test_pspp(tmp_path, case, compression):
    path, c = written(tmp_path, case, compression)
    header, rows = _peers.pspp_rows(path, tmp_path)
    assert header == c["table"].column_names
    if c.get("compare_values", True):
        values = expected_values(c)
        for i, name in enumerate(header):
            want = [v if isinstance(v, str) else f"{v:g}" for v in values[name]]
            assert [r[i] for r in rows] == want, name
    dictionary = _peers.pspp_dictionary(path, tmp_path)
    variables = _peers.pspp_variables(dictionary)
    assert list(variables) == c["table"].column_names
    for name, fmt in c.get("formats", {}).items():
        assert variables[name][6] == fmt, variables[name]
    for name, width in c.get("display_widths", {}).items():
        assert variables[name][4] == str(width), variables[name]
    for name, role in c.get("roles", {}).items():
        assert variables[name][3] == PSPP_ROLES[role], variables[name]
    attributes = _peers.pspp_attributes(dictionary)
    for name, attrs in c.get("attributes", {}).items():
        assert {k: v for k, v in attributes[name].items() if k != "$@Role"} == attrs
    for name, values in c.get("missing", {}).items():
        summary = _peers.pspp_dictionary(path, tmp_path, f"DISPLAY DICTIONARY /VARIABLES={name}.\n")
        text = " ".join(" ".join(r) for r in summary)
        for v in values:
            # PSPP shows a string value as the record holds it, padded to 8 bytes.
            shown = f'"{v:<8}"' if isinstance(v, str) else f"{v:.0f}"
            assert shown in text, text


# ----- times: the nearest microsecond, and stable through any number of rewrites -------------

SURVEY_TIMES = [dt.datetime(2017, 4, 25, 23, 3, 5, 562714), dt.datetime(2017, 4, 25, 23, 59, 59, 990000),
                dt.datetime(1700, 3, 1, 0, 0, 0, 1), dt.datetime(1969, 12, 31, 23, 59, 59, 999999),
                dt.datetime(2100, 1, 1, 0, 0, 0, 500001)]
DURATIONS = [dt.timedelta(hours=23, minutes=59, seconds=59, microseconds=990000),
             dt.timedelta(seconds=-1, microseconds=1), dt.timedelta(days=400, microseconds=562714)]


def random_times(n=2000, seed=7):
    import random
    rng = random.Random(seed)
    start = dt.datetime(1900, 1, 1)
    return [start + dt.timedelta(microseconds=rng.randrange(200 * 365 * 86400 * 10**6)) for _ in range(n)]


def read_back(path, table, meta=None, compression="bytecode"):
    _korvel._write_sav(str(path), table, meta, compression)
    batch, m = _korvel._read_sav(str(path))
    return pa.table(batch), m


@pytest.mark.parametrize("compression", COMPRESSIONS)
def test_times_read_back_to_the_microsecond_and_stay(tmp_path, compression):
    times = SURVEY_TIMES + random_times()
    table = pa.table({"ts": pa.array(times, pa.timestamp("us")),
                      "du": pa.array((DURATIONS * len(times))[:len(times)], pa.duration("us"))})
    first, _ = read_back(tmp_path / "a.sav", table, compression=compression)
    # Binary64 seconds are 2 microseconds apart near today: a time may move by one microsecond
    # on its first write, never more; the survey's own values and every duration stay.
    got = first.column("ts").to_pylist()
    assert all(abs(g - t) <= dt.timedelta(microseconds=1) for g, t in zip(got, times))
    assert got[:2] == SURVEY_TIMES[:2]
    assert first.column("du").to_pylist() == table.column("du").to_pylist()
    second, _ = read_back(tmp_path / "b.sav", first, compression=compression)
    assert second.equals(first)
    # What pyreadstat and IBM's module read from the same file.
    df, _ = _peers.pyreadstat_read(tmp_path / "b.sav")
    assert [t.to_pydatetime() for t in df["ts"]] == got
    # IBM's module gives the seconds (pyspssio's own conversion to datetime64 truncates).
    seconds = _peers.ibm(tmp_path / "b.sav", convert_datetimes=False)["values"]["ts"]
    origin = dt.datetime(1582, 10, 14)
    assert [origin + dt.timedelta(microseconds=round(Fraction(v) * 10**6)) for v in seconds] == got


def test_a_date_that_is_not_a_whole_day_reads_as_the_day_that_holds_it(tmp_path):
    day = 86400.0
    origin_1970 = 12219379200.0
    seconds = [origin_1970 - day / 2, origin_1970 + day / 2, origin_1970 - 1e-3, origin_1970]
    path = tmp_path / "d.sav"
    _korvel._write_sav(str(path), pa.table({"d": seconds}), SpssMetadata(variable_formats={"d": "DATE11"}))
    batch, _ = _korvel._read_sav(str(path))
    expected = [dt.date(1969, 12, 31), dt.date(1970, 1, 1), dt.date(1969, 12, 31), dt.date(1970, 1, 1)]
    assert pa.table(batch).column("d").to_pylist() == expected
    header, rows = _peers.pspp_rows(path, tmp_path)  # what SPSS shows, as PSPP shows it
    assert [r[0] for r in rows] == [d.strftime("%m/%d/%Y") for d in expected]


def test_timestamps_of_spss_files_read_as_the_peers_read_them(fixtures_dir):
    pyreadstat = pytest.importorskip("pyreadstat", reason="pyreadstat is not installed")
    checked = 0
    for path in sorted(fixtures_dir.glob("*/*.sav")):
        try:
            batch, meta = _korvel._read_sav(str(path))
        except OSError:
            continue
        table = pa.table(batch)
        stamps = [f.name for f in table.schema if pa.types.is_timestamp(f.type)]
        if not stamps:
            continue
        try:
            df, _ = pyreadstat.read_sav(str(path))
        except OverflowError:  # a time pyreadstat cannot give as a Python datetime
            continue
        for name in stamps:
            theirs = [None if v != v else v.to_pydatetime() for v in df[name]]
            assert table.column(name).to_pylist() == theirs, (path.name, name)
            checked += 1
    assert checked > 0


# ----- names of files without long names -----------------------------------------------------

def test_names_of_a_file_without_long_names_are_lower_case(fixtures_dir, tmp_path):
    path = fixtures_dir / "savreaderwriter" / "Employee_data.sav"
    names = _korvel._read_sav_meta(str(path)).variable_names
    assert names == ["id", "gender", "bdate", "educ", "jobcat", "salary", "salbegin", "jobtime",
                     "prevexp", "minority"]
    assert _peers.ibm(path)["columns"] == names
    header, _ = _peers.pspp_rows(path, tmp_path, allow_warnings=True)
    assert header == names


# ----- dictionary-encoded columns: one rule, however the data arrive -------------------------

def test_dictionary_columns_are_codes_however_they_arrive(tmp_path):
    import korvel
    schema = pa.schema([("c", pa.dictionary(pa.int8(), pa.string())), ("n", pa.float64())])
    batches = [pa.record_batch([pa.array(["b", "a", None, "b"]).dictionary_encode(), [1.0, 2, 3, 4]],
                               schema=schema),
               pa.record_batch([pa.array(["c", "a"]).dictionary_encode(), [5.0, 6]], schema=schema)]
    shapes = {
        "native table": lambda p: _korvel._write_sav(str(p), pa.Table.from_batches(batches)),
        "native stream": lambda p: _korvel._write_sav(
            str(p), pa.RecordBatchReader.from_batches(schema, batches)),
        "package table": lambda p: korvel.write_sav(pa.Table.from_batches(batches), p,
                                                    compression="bytecode"),
        "package stream": lambda p: korvel.write_sav(
            pa.RecordBatchReader.from_batches(schema, batches), p, compression="bytecode"),
    }
    files = {}
    for shape, write in shapes.items():
        path = tmp_path / f"{shape.replace(' ', '_')}.sav"
        write(path)
        files[shape] = path
        batch, meta = _korvel._read_sav(str(path))
        assert pa.table(batch).column("c").to_pylist() == [1.0, 2.0, None, 1.0, 3.0, 2.0], shape
        assert meta.variable_value_labels["c"] == {1.0: "b", 2.0: "a", 3.0: "c"}, shape
        assert meta.variable_formats["c"] == "F8.0" and meta.variable_measures["c"] == "nominal"
    native = {without_creation(files["native table"]), without_creation(files["native stream"])}
    assert len(native) == 1
    df, m = _peers.pyreadstat_read(files["native stream"])
    assert m.variable_value_labels["c"] == {1.0: "b", 2.0: "a", 3.0: "c"}
    assert _peers.ibm(files["native stream"])["var_value_labels"]["c"] == {"1.0": "b", "2.0": "a", "3.0": "c"}  # JSON keys
    header, rows = _peers.pspp_rows(files["native stream"], tmp_path)
    assert [r[0] for r in rows] == ["1", "2", " ", "1", "3", "2"]


# A variable's value labels code its categories: a frame read with apply_value_labels written
# back with its metadata gives the codes it was read from, with the metadata's format, labels and
# missing values. "7" is the text of an unlabelled value; "Refused" a user-missing one's label.
LABELLED = SpssMetadata(variable_value_labels={"c": {1.0: "Yes", 2.0: "No", 9.0: "Refused"}},
                        variable_formats={"c": "F2.0", "n": "F8.2"}, variable_measures={"c": "nominal"},
                        variable_missing_values={"c": {"type": "discrete", "values": [9.0]}})
LABELLED_SCHEMA = pa.schema([("c", pa.dictionary(pa.int8(), pa.string())), ("n", pa.float64())])


def labelled_batches(first=("Yes", "No", None, "Yes"), second=("7", "Refused")):
    return [pa.record_batch([pa.array(list(first)).dictionary_encode(), [1.0, 2, 3, 4]], schema=LABELLED_SCHEMA),
            pa.record_batch([pa.array(list(second)).dictionary_encode(), [5.0, 6]], schema=LABELLED_SCHEMA)]


def labelled_shapes():
    """Every shape write_sav takes, with whether it is written as a stream: (data, streaming)."""
    import pandas as pd
    import polars as pl

    batches = labelled_batches()
    table = pa.Table.from_batches(batches)
    frames = [pa.Table.from_batches([b]) for b in batches]
    return {
        "table": lambda: (table, False),
        "table streamed": lambda: (table, True),
        "reader": lambda: (pa.RecordBatchReader.from_batches(LABELLED_SCHEMA, batches), False),
        "reader streamed": lambda: (pa.RecordBatchReader.from_batches(LABELLED_SCHEMA, batches), True),
        "iterator of batches": lambda: (iter(batches), False),
        "iterator of batches streamed": lambda: (iter(batches), True),
        "polars": lambda: (pl.from_arrow(table), False),
        "polars lazy": lambda: (pl.from_arrow(table).lazy(), False),
        "polars lazy streamed": lambda: (pl.from_arrow(table).lazy(), True),
        "polars frames streamed": lambda: ((pl.from_arrow(f) for f in frames), True),
        "pandas": lambda: (table.to_pandas(), False),
        "pandas frames streamed": lambda: ([f.to_pandas() for f in frames], True),
    }


def test_dictionary_columns_with_value_labels_are_their_codes_however_they_arrive(tmp_path):
    import korvel
    files = {}
    for shape, make in labelled_shapes().items():
        data, streaming = make()
        path = files[shape] = tmp_path / f"{shape.replace(' ', '_')}.sav"
        korvel.write_sav(data, path, LABELLED, compression="bytecode", streaming=streaming)
        batch, meta = _korvel._read_sav(str(path))
        assert pa.table(batch).column("c").to_pylist() == [1.0, 2.0, None, 1.0, 7.0, 9.0], shape
        assert meta.variable_value_labels["c"] == LABELLED.variable_value_labels["c"], shape
        assert meta.variable_formats["c"] == "F2.0" and meta.variable_measures["c"] == "nominal", shape
        assert meta.variable_missing_values["c"] == LABELLED.variable_missing_values["c"], shape
    # One coder: every shape writes the same file.
    assert len({without_creation(path) for path in files.values()}) == 1
    df, m = _peers.pyreadstat_read(files["reader streamed"], user_missing=True)
    assert df["c"].tolist()[:2] == [1.0, 2.0] and df["c"].tolist()[3:] == [1.0, 7.0, 9.0]
    assert m.variable_value_labels["c"] == {1.0: "Yes", 2.0: "No", 9.0: "Refused"}
    assert m.missing_ranges["c"] == [{"lo": 9.0, "hi": 9.0}]
    header, rows = _peers.pspp_rows(files["reader"], tmp_path)
    assert [r[0].strip() for r in rows] == ["1", "2", "", "1", "7", "9"]


@pytest.mark.parametrize("shape", ["table", "reader", "reader streamed", "polars", "pandas"])
@pytest.mark.parametrize("second, metadata, message", [
    (("Maybe", "No"), LABELLED, "column 'c': category 'Maybe' is neither one of the variable's value labels in "
                                "the metadata nor a number, so it has no code to be written as"),
    (("No", "Yes"), LABELLED.update(variable_value_labels={"c": {"y": "Yes", "n": "No"}}),
     "column 'c': the metadata's value labels do not match a variable of numbers"),
], ids=["no-label", "text-labels-of-numbers"])
def test_a_category_without_a_value_is_refused_however_it_arrives(tmp_path, shape, second, metadata, message):
    import korvel
    import polars as pl

    table = pa.Table.from_batches(labelled_batches(second=second))
    data = {"table": lambda: table, "polars": lambda: pl.from_arrow(table), "pandas": table.to_pandas,
            "reader": lambda: pa.RecordBatchReader.from_batches(LABELLED_SCHEMA, table.to_batches()),
            "reader streamed": lambda: pa.RecordBatchReader.from_batches(LABELLED_SCHEMA, table.to_batches())}[shape]
    target = tmp_path / "out.sav"
    target.write_bytes(b"the old file")
    with pytest.raises(ValueError, match=re.escape(message)):
        korvel.write_sav(data(), target, metadata, streaming=shape.endswith("streamed"))
    assert target.read_bytes() == b"the old file"


def test_a_dictionary_column_with_a_string_format_or_labels_stays_text(tmp_path):
    column = pa.array(["x", "y", "x"]).dictionary_encode()
    for meta in (SpssMetadata(variable_formats={"c": "A4"}),
                 SpssMetadata(variable_value_labels={"c": {"x": "Ex"}})):
        _korvel._write_sav(str(tmp_path / "t.sav"), pa.table({"c": column}), meta)
        batch, back = _korvel._read_sav(str(tmp_path / "t.sav"))
        assert pa.table(batch).column("c").to_pylist() == ["x", "y", "x"]


def test_an_ordered_dictionary_is_ordinal(tmp_path):
    pd = pytest.importorskip("pandas")
    import korvel
    frame = pd.DataFrame({"o": pd.Categorical(["lo", "hi"], categories=["lo", "mid", "hi"], ordered=True)})
    korvel.write_sav(frame, tmp_path / "o.sav")
    batch, meta = _korvel._read_sav(str(tmp_path / "o.sav"))
    assert pa.table(batch).column("o").to_pylist() == [1.0, 3.0]
    assert meta.variable_value_labels["o"] == {1.0: "lo", 2.0: "mid", 3.0: "hi"}
    assert meta.variable_measures["o"] == "ordinal"


def without_creation(path):
    data = bytearray(path.read_bytes())
    data[92:109] = bytes(17)
    return bytes(data)


# ----- what korvel.write_sav gives by default ------------------------------------------------

def test_package_defaults_fit_text_and_choose_zlib_for_zsav(tmp_path):
    import korvel
    table = pa.table({"s": ["abc", "", "é"], "e": ["", "", ""]})
    korvel.write_sav(table, tmp_path / "d.zsav")
    korvel.write_sav(table, tmp_path / "d.sav")
    korvel.write_sav(table, tmp_path / "u.zsav", compression="uncompressed")
    for name, compression in [("d.zsav", "zlib"), ("d.sav", "bytecode"), ("u.zsav", "uncompressed")]:
        batch, meta = _korvel._read_sav(str(tmp_path / name))
        assert meta.compression == compression
        assert meta.variable_formats == {"s": "A3", "e": "A1"}
        assert pa.table(batch).column("s").to_pylist() == ["abc", "", "é"]
    # The native entry keeps A255 unless asked.
    _korvel._write_sav(str(tmp_path / "n.sav"), table)
    assert _korvel._read_sav_meta(str(tmp_path / "n.sav")).variable_formats["s"] == "A255"
    _korvel._write_sav(str(tmp_path / "f.sav"), table, fit_text_widths=True)
    assert _korvel._read_sav_meta(str(tmp_path / "f.sav")).variable_formats["s"] == "A3"
    # The peers read the fitted widths.
    df, m = _peers.pyreadstat_read(tmp_path / "d.sav")
    assert m.original_variable_types == {"s": "A3", "e": "A1"}
    assert _peers.ibm(tmp_path / "d.sav")["var_formats"] == {"s": "A3", "e": "A1"}
