"""Category columns written by write_sav: codes 1..n with their categories as value labels, by
the native writer's one rule, whatever library the frame comes from and whether it arrives
as one table or as a stream of batches."""

import pandas as pd
import polars as pl
import pyarrow as pa
import pytest

import _korvel
import korvel

VALUES = ["lo", None, "hi", "lo"]
CASES = {
    "polars-enum": (lambda: pl.DataFrame({"c": pl.Series(VALUES, dtype=pl.Enum(["lo", "mid", "hi"])), "k": [1, 2, 3, 4]}), ["lo", "mid", "hi"], True),
    "polars-categorical": (lambda: pl.DataFrame({"c": pl.Series(VALUES, dtype=pl.Categorical), "k": [1, 2, 3, 4]}), ["lo", "hi"], False),
    "pandas": (lambda: pd.DataFrame({"c": pd.Categorical(VALUES, categories=["lo", "mid", "hi"]), "k": [1, 2, 3, 4]}), ["lo", "mid", "hi"], False),
    "pandas-ordered": (lambda: pd.DataFrame({"c": pd.Categorical(VALUES, categories=["lo", "mid", "hi"], ordered=True), "k": [1, 2, 3, 4]}), ["lo", "mid", "hi"], True),
    "arrow": (lambda: pa.table({"c": pa.array(VALUES).dictionary_encode(), "k": [1, 2, 3, 4]}), ["lo", "hi"], False),
    "arrow-stream": (lambda: pa.RecordBatchReader.from_batches(
        *(lambda t: (t.schema, t.to_batches()))(pa.table({"c": pa.array(VALUES).dictionary_encode(), "k": [1, 2, 3, 4]}))),
        ["lo", "hi"], False),
}


def written(tmp_path, frame, metadata=None):
    path = tmp_path / "c.sav"
    korvel.write_sav(frame, path, metadata)
    batch, meta = _korvel._read_sav(str(path))
    return pa.table(batch), meta


@pytest.mark.parametrize("case", CASES)
def test_category_columns_become_codes(case, tmp_path):
    make, categories, ordered = CASES[case]
    table, meta = written(tmp_path, make())
    codes = table.column("c").to_pylist()
    assert [None if c is None else categories[int(c) - 1] for c in codes] == VALUES
    assert table.column("k").to_pylist() == [1, 2, 3, 4]
    assert meta.variable_value_labels == {"c": {float(i): t for i, t in enumerate(categories, 1)}}
    assert meta.variable_measures["c"] == ("ordinal" if ordered else "nominal")
    assert meta.variable_formats["c"] == "F8.0"


@pytest.mark.parametrize("case", CASES)
@pytest.mark.parametrize(
    "metadata",
    [korvel.SpssMetadata(variable_formats={"c": "A8"}), korvel.SpssMetadata(variable_value_labels={"c": {"lo": "Low"}})],
    ids=["string-format", "own-labels"],
)
def test_metadata_keeps_categories_as_text(case, metadata, tmp_path):
    make, _, _ = CASES[case]
    table, _ = written(tmp_path, make(), metadata)
    assert [None if v == "" else v for v in table.column("c").to_pylist()] == VALUES


def test_given_measure_is_kept(tmp_path):
    metadata = korvel.SpssMetadata(variable_measures={"c": "scale"}, file_label="f")
    _, meta = written(tmp_path, pa.table({"c": pa.array(["a"]).dictionary_encode()}), metadata)
    assert meta.variable_measures == {"c": "scale"} and meta.file_label == "f"
    assert meta.variable_value_labels == {"c": {1.0: "a"}}


def test_pandas_index_is_not_a_column(tmp_path):
    frame = pd.DataFrame({"a": [1.0, 2.0]}, index=pd.Index([10, 20], name="row"))
    table, _ = written(tmp_path, frame)
    assert table.column_names == ["a"]
