"""How write_sav writes category columns of each frame library: codes 1..n and their categories
as value labels, or their texts where the metadata keep them text (checked in the file written)."""

import pandas as pd
import polars as pl
import pyarrow as pa
import pytest

import _korvel
import korvel

VALUES = ["lo", None, "hi", "lo"]
# Each case: the frame, the categories of its rows, its categories in the order of their codes, and
# whether it is ordinal.
CASES = {
    "polars-enum": (lambda: pl.DataFrame({"c": pl.Series(VALUES, dtype=pl.Enum(["lo", "mid", "hi"])), "k": [1, 2, 3, 4]}), VALUES, ["lo", "mid", "hi"], False),
    "polars-categorical": (lambda: pl.DataFrame({"c": pl.Series(VALUES, dtype=pl.Categorical), "k": [1, 2, 3, 4]}), VALUES, ["lo", "hi"], False),
    "pandas": (lambda: pd.DataFrame({"c": pd.Categorical(VALUES, categories=["lo", "mid", "hi"]), "k": [1, 2, 3, 4]}), VALUES, ["lo", "mid", "hi"], False),
    "pandas-ordered": (lambda: pd.DataFrame({"c": pd.Categorical(VALUES, categories=["lo", "mid", "hi"], ordered=True), "k": [1, 2, 3, 4]}), VALUES, ["lo", "mid", "hi"], True),
    "pandas-numbers": (lambda: pd.DataFrame({"c": pd.Categorical([2, None, 10, 2], categories=[2, 5, 10]), "k": [1, 2, 3, 4]}), ["2", None, "10", "2"], ["2", "5", "10"], False),
    "arrow": (lambda: pa.table({"c": pa.array(VALUES).dictionary_encode(), "k": [1, 2, 3, 4]}), VALUES, ["lo", "hi"], False),
}


def written(tmp_path, frame, metadata=None, **options):
    path = tmp_path / "c.sav"
    korvel.write_sav(frame, path, metadata, **options)
    batch, meta = _korvel._read_sav(str(path))
    return pa.table(batch), meta


@pytest.mark.parametrize("streaming", [False, True], ids=["whole", "streamed"])
@pytest.mark.parametrize("case", CASES)
def test_category_columns_become_codes(case, streaming, tmp_path):
    make, values, categories, ordered = CASES[case]
    table, meta = written(tmp_path, make(), streaming=streaming)
    codes = table.column("c").to_pylist()
    assert [None if c is None else categories[int(c) - 1] for c in codes] == values
    assert table.column("k").to_pylist() == [1, 2, 3, 4]
    assert meta.variable_value_labels == {"c": {float(i): t for i, t in enumerate(categories, 1)}}
    assert meta.variable_measures["c"] == ("ordinal" if ordered else "nominal")
    # Codes are whole numbers and show as such in SPSS.
    assert meta.variable_formats["c"] == "F8.0"


@pytest.mark.parametrize("case", [c for c in CASES if c != "pandas-numbers"])
@pytest.mark.parametrize(
    "metadata",
    [korvel.SpssMetadata(variable_formats={"c": "A8"}), korvel.SpssMetadata(variable_value_labels={"c": {"lo": "Low"}})],
    ids=["string-format", "own-labels"],
)
def test_metadata_keeps_categories_as_text(case, metadata, tmp_path):
    make, _, _, ordered = CASES[case]
    table, meta = written(tmp_path, make(), metadata)
    assert meta.variable_value_labels == metadata.variable_value_labels
    # A string variable holds no nulls: a missing category is the empty text.
    assert table.column("c").to_pylist() == [v or "" for v in VALUES]
    assert meta.variable_measures["c"] == ("ordinal" if ordered else "nominal")


def test_given_measure_is_kept(tmp_path):
    make = CASES["pandas-ordered"][0]
    _, meta = written(tmp_path, make(), korvel.SpssMetadata(variable_measures={"c": "scale"}, file_label="f"))
    assert meta.variable_measures["c"] == "scale" and meta.file_label == "f"


def test_pandas_index_is_not_a_column(tmp_path):
    frame = pd.DataFrame({"a": [1.0, 2.0]}, index=pd.Index([10, 20], name="row"))
    table, _ = written(tmp_path, frame)
    assert table.column_names == ["a"]
