"""Habits of pyreadstat, haven and pandas.read_spss users: user-missing values as nulls by
default everywhere, one category type per column across batches, labelled frames written back
as the codes they were read from, ordinal variables as ordered categories, and writes that
name the column or every bad name at once."""

import re
import shutil

import pandas as pd
import polars as pl
import pyarrow as pa
import pyreadstat
import pytest

import korvel
from pkg_helpers import FRAME_KINDS, SAMPLE, fixture, to_pandas
from write_snapshot import plain_bytes

# Files with user-missing values and value labels: the sample, and real files of the peers.
LABELLED_FILES = [None, "pyreadstat/sample_missing.sav", "pyreadstat/missing_test.sav", "haven/labelled-num-na.sav",
                  "haven/labelled-str.sav", "pyreadstat/ordered_category.sav"]


def source(name):
    return SAMPLE if name is None else fixture(name)


def _ids(name):
    return name or "sample"


# ----- user-missing values are nulls by default --------------------------------------------


def _user_missing_columns(meta):
    return [name for name, spec in meta.variable_missing_values.items() if spec]


@pytest.mark.parametrize("to", FRAME_KINDS)
def test_every_reader_makes_user_missing_values_nulls_by_default(to):
    meta = korvel.read_sav_meta(SAMPLE)
    peer, _ = pyreadstat.read_sav(str(SAMPLE))  # pyreadstat's default: user-missing as NaN
    kept, _ = pyreadstat.read_sav(str(SAMPLE), user_missing=True)
    names = _user_missing_columns(meta)
    assert names and any(not peer[n].equals(kept[n]) for n in names), "the sample's data hold user-missing codes"
    whole, _ = korvel.read_sav(SAMPLE, to=to)
    batches = list(korvel.iter_sav(SAMPLE, batch_size=3, to=to))
    frames = {"read_sav": to_pandas(whole), "iter_sav": pd.concat([to_pandas(b) for b in batches], ignore_index=True)}
    if to == "polars":
        frames["scan_sav"] = korvel.scan_sav(SAMPLE).collect().to_pandas()
    for how, frame in frames.items():
        for name in names:
            assert frame[name].isna().tolist() == peer[name].isna().tolist(), (how, name)
            assert frame[name].max() == peer[name].max(), (how, name)
    # The codes stay on request.
    codes, _ = korvel.read_sav(SAMPLE, to=to, user_missing_as_null=False)
    assert to_pandas(codes)["age"].max() == kept["age"].max() == 999
    lazy = korvel.scan_sav(SAMPLE, user_missing_as_null=False).select(pl.col("age").max()).collect()
    assert lazy.item() == 999


@pytest.mark.parametrize("name", ["pyreadstat/missing_test.sav", "pyreadstat/sample_missing.sav"])
def test_a_mean_over_a_file_with_user_missing_codes_is_pyreadstats(name):
    path = fixture(name)
    ours, meta = korvel.read_sav(path, to="pandas")
    theirs, _ = pyreadstat.read_sav(str(path))
    numeric = [n for n in _user_missing_columns(meta) if pd.api.types.is_float_dtype(ours[n])]
    assert numeric
    for column in numeric:
        assert ours[column].mean() == pytest.approx(theirs[column].mean(), nan_ok=True), column


# ----- categories ---------------------------------------------------------------------------


def _categories(frame, name):
    if isinstance(frame, pl.DataFrame):
        return frame.schema[name].categories.to_list()
    if isinstance(frame, pd.DataFrame):
        return list(frame[name].cat.categories)
    return frame.schema.field(name).type and frame[name].chunk(0).dictionary.to_pylist()


@pytest.mark.parametrize("to", FRAME_KINDS)
def test_batches_share_one_category_type_from_the_labels(to):
    meta = korvel.read_sav_meta(SAMPLE)
    batches = list(korvel.iter_sav(SAMPLE, batch_size=2, to=to, apply_value_labels=True))
    assert len(batches) > 2
    labels = meta.variable_value_labels["region"]
    expected = list(dict.fromkeys(labels.values()))
    for batch in batches:
        assert _categories(batch, "region") == expected
    if to == "polars":
        joined = pl.concat(batches)
        assert joined.schema["region"] == pl.Enum(expected)
        assert korvel.scan_sav(SAMPLE, apply_value_labels=True).collect().schema["region"] == pl.Enum(expected)
    elif to == "pandas":
        joined = pd.concat(batches, ignore_index=True)
        assert isinstance(joined["region"].dtype, pd.CategoricalDtype)
    else:
        joined = pa.concat_tables(batches)
        assert pa.types.is_dictionary(joined.schema.field("region").type)
    whole, _ = korvel.read_sav(SAMPLE, to=to, apply_value_labels=True)
    assert to_pandas(joined)["region"].astype(object).tolist() == to_pandas(whole)["region"].astype(object).tolist()


def test_a_batch_value_without_a_label_is_refused_naming_it(tmp_path):
    path = tmp_path / "partly.sav"
    frame = pl.DataFrame({"q": [1.0, 2.0, 7.0]})
    korvel.write_sav(frame, path, korvel.SpssMetadata(variable_value_labels={"q": {1: "one", 2: "two"}}))
    whole, _ = korvel.read_sav(path, apply_value_labels=True)
    assert whole["q"].cast(pl.String).to_list() == ["one", "two", "7"]
    message = re.escape(f"{path}: variable 'q' holds values without a value label (7)")
    with pytest.raises(ValueError, match=message):
        list(korvel.iter_sav(path, apply_value_labels=True))
    with pytest.raises(Exception, match=message):
        korvel.scan_sav(path, apply_value_labels=True).collect()


@pytest.mark.parametrize("to", FRAME_KINDS)
def test_an_ordinal_variable_is_an_ordered_category(to):
    meta = korvel.read_sav_meta(SAMPLE)
    assert meta.variable_measures["satisfaction"] == "ordinal" and meta.variable_measures["region"] == "nominal"
    frame, _ = korvel.read_sav(SAMPLE, to=to, apply_value_labels=True)
    if to == "pandas":
        assert frame["satisfaction"].cat.ordered and not frame["region"].cat.ordered
    elif to == "pyarrow":
        assert frame.schema.field("satisfaction").type.ordered and not frame.schema.field("region").type.ordered
    else:  # an Enum is ordered by its categories, the labels in the file's order
        assert frame.schema["satisfaction"].categories.to_list()[:2] == ["Very unhappy", "Unhappy"]


# ----- labelled frames round-trip -----------------------------------------------------------


@pytest.mark.parametrize("to", FRAME_KINDS)
@pytest.mark.parametrize("name", LABELLED_FILES, ids=_ids)
@pytest.mark.parametrize("user_missing_as_null", [True, False], ids=["missing-null", "missing-kept"])
def test_labelled_frame_writes_back_as_its_codes(name, to, user_missing_as_null, tmp_path):
    path = source(name)
    labelled, meta = korvel.read_sav(path, to=to, apply_value_labels=True, user_missing_as_null=user_missing_as_null)
    out = tmp_path / "back.sav"
    korvel.write_sav(labelled, out, meta)
    back, back_meta = korvel.read_sav(out, to="pandas", user_missing_as_null=False)
    plain, _ = korvel.read_sav(path, to="pandas", user_missing_as_null=user_missing_as_null)
    for column in meta.variable_value_labels:
        assert back[column].tolist() == pytest.approx(plain[column].tolist(), nan_ok=True) if pd.api.types.is_float_dtype(
            plain[column]) else back[column].tolist() == plain[column].tolist(), column
        assert back_meta.variable_formats[column] == meta.variable_formats[column]
        assert back_meta.variable_value_labels[column] == meta.variable_value_labels[column]
        assert back_meta.variable_missing_values.get(column) == meta.variable_missing_values.get(column)
        assert back_meta.variable_measures[column] == meta.variable_measures[column]
    # pyreadstat reads the same numbers from the file written back.
    peer_back, _ = pyreadstat.read_sav(str(out))
    peer_source, _ = pyreadstat.read_sav(str(path))
    labelled_columns = list(meta.variable_value_labels)
    pd.testing.assert_frame_equal(peer_back[labelled_columns], peer_source[labelled_columns], check_dtype=False)


@pytest.mark.parametrize("streaming", [False, True], ids=["whole", "streamed"])
@pytest.mark.parametrize("name", LABELLED_FILES, ids=_ids)
def test_a_labelled_stream_writes_back_as_the_labelled_table(name, streaming, tmp_path):
    table, meta = korvel.read_sav(source(name), to="pyarrow", apply_value_labels=True, user_missing_as_null=False)
    korvel.write_sav(table, tmp_path / "table.sav", meta)
    stream = pa.RecordBatchReader.from_batches(table.schema, table.to_batches(max_chunksize=3))
    korvel.write_sav(stream, tmp_path / "stream.sav", meta, streaming=streaming)
    assert plain_bytes(tmp_path / "stream.sav") == plain_bytes(tmp_path / "table.sav")
    back, _ = korvel.read_sav(tmp_path / "stream.sav", to="pandas", user_missing_as_null=False)
    plain, _ = korvel.read_sav(source(name), to="pandas", user_missing_as_null=False)
    pd.testing.assert_frame_equal(back[list(meta.variable_value_labels)], plain[list(meta.variable_value_labels)])


def test_categories_with_no_code_are_refused_naming_the_column(tmp_path):
    meta = korvel.read_sav_meta(SAMPLE)
    frame = pl.DataFrame({"region": pl.Series(["North", "Atlantis"], dtype=pl.Enum(["North", "Atlantis"]))})
    with pytest.raises(ValueError, match="column 'region': category 'Atlantis' is neither one of"):
        korvel.write_sav(frame, tmp_path / "x.sav", meta)


@pytest.mark.parametrize(
    "make",
    [
        lambda: pl.DataFrame({"c": pl.Series(["lo", "hi", None], dtype=pl.Enum(["lo", "hi"]))}),
        lambda: pd.DataFrame({"c": pd.Categorical(["lo", "hi", None], categories=["lo", "hi"])}),
        lambda: pa.table({"c": pa.array(["lo", "hi", None]).dictionary_encode()}),
    ],
    ids=FRAME_KINDS,
)
def test_category_codes_show_as_whole_numbers(make, tmp_path):
    out = tmp_path / "codes.sav"
    korvel.write_sav(make(), out)
    meta = korvel.read_sav_meta(out)
    assert meta.variable_formats["c"] == "F8.0"
    _, peer_meta = pyreadstat.read_sav(str(out))
    assert peer_meta.original_variable_types["c"] == "F8.0"


# ----- what a write refuses, and how --------------------------------------------------------


def test_a_pandas_column_of_numbers_and_text_is_written_as_text(tmp_path):
    out = tmp_path / "mixed.sav"
    frame = pd.DataFrame({"m": [1, "a", None, 2.5], "n": [1.0, 2.0, 3.0, 4.0]})
    korvel.write_sav(frame, out)
    back, _ = korvel.read_sav(out)
    peer_out = tmp_path / "peer.sav"
    pyreadstat.write_sav(frame, str(peer_out))
    peer, _ = pyreadstat.read_sav(str(peer_out))
    assert back["m"].to_list() == ["1", "a", "", "2.5"] == peer["m"].tolist()


def test_a_pandas_column_arrow_cannot_take_is_named(tmp_path):
    frame = pd.DataFrame({"ok": [1.0, 2.0], "bad": [object(), object()]})
    with pytest.raises(TypeError, match="^column 'bad' cannot be written"):
        korvel.write_sav(frame, tmp_path / "x.sav")
    assert not (tmp_path / "x.sav").exists()


def test_every_invalid_column_name_is_named_at_once(tmp_path):
    frame = pl.DataFrame({"a b": [1], "ok": [2], "1x": [3], "c-d": [4], "OK": [5]})
    with pytest.raises(OSError) as raised:
        korvel.write_sav(frame, tmp_path / "x.sav")
    message = str(raised.value)
    for problem in ["column 'a b': a variable name cannot contain a space",
                    "column '1x': a variable name must start with a letter",
                    "column 'c-d': a variable name cannot contain the character '-'",
                    "column 'OK': another column has the same name apart from case"]:
        assert problem in message
    assert "column 'ok'" not in message


def test_scan_of_a_glob_names_the_file_that_failed(tmp_path):
    shutil.copy(SAMPLE, tmp_path / "a.sav")
    (tmp_path / "b.sav").write_bytes(b"PK\x03\x04 not a survey at all" * 10)
    lazy = korvel.scan_sav(str(tmp_path / "*.sav"))
    with pytest.raises(Exception, match=re.escape(f"{tmp_path / 'b.sav'}: not an SPSS data file")):
        lazy.collect()


def test_write_errors_name_the_file(tmp_path):
    frame = pl.DataFrame({"a": [1.0]})
    with pytest.raises(FileNotFoundError, match=re.escape(str(tmp_path / "no-folder"))):
        korvel.write_sav(frame, tmp_path / "no-folder" / "x.sav")
    target = tmp_path / "x.sav"
    with pytest.raises(OSError, match=f"^{re.escape(str(target))}: write error: variable 'a': string format 'A8'"):
        korvel.write_sav(frame, target, korvel.SpssMetadata(variable_formats={"a": "A8"}))
