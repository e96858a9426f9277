"""The caller's encoding: texts of a file whose declared encoding is wrong read right with
`encoding=`, and `korvel info` says which encoding was used and what the file declares."""

import pyarrow as pa
import pytest

import _korvel
import korvel
from pkg_helpers import korvel_cli

TABLE = pa.table({"answer": ["Grüße", "Ærø", ""], "q": [1.0, 2.0, 3.0], "größe": [1.5, 2.0, 0.5]})
META = dict(
    variable_labels={"answer": "Antwort auf Ärger", "q": "Schöne Frage"},
    variable_value_labels={"q": {1: "schön", 2: "häßlich"}, "answer": {"Ærø": "Insel"}},
    notes=["Übung macht den Meister"],
    file_label="Umfrage über Größen",
    variable_attributes={"größe": {"Maß": ["Meter über Null"]}},
)


@pytest.fixture
def mislabelled(tmp_path):
    """A UTF-8 file whose encoding record says "ascii" (a name of windows-1252)."""
    path = tmp_path / "mislabelled.sav"
    _korvel._write_sav(str(path), TABLE, _korvel.SpssMetadata(**META), "bytecode")
    data = path.read_bytes()
    assert data.count(b"UTF-8") == 1
    path.write_bytes(data.replace(b"UTF-8", b"ascii"))
    return str(path)


def texts(frame, meta):
    return {
        "names": list(frame.columns),
        "file_label": meta.file_label,
        "attributes": meta.variable_attributes,
        "values": frame["answer"].to_list(),
        "labels": meta.variable_labels,
        "value_labels": meta.variable_value_labels,
        "notes": meta.notes,
    }


EXPECTED = {
    "names": TABLE.column_names,
    "file_label": META["file_label"],
    "attributes": META["variable_attributes"],
    "values": ["Grüße", "Ærø", ""],
    "labels": {**META["variable_labels"], "größe": None},
    "value_labels": {"answer": {"Ærø": "Insel"}, "q": {1.0: "schön", 2.0: "häßlich"}},
    "notes": META["notes"],
}


def test_declared_encoding_misreads_and_the_override_mends(mislabelled):
    frame, meta = korvel.read_sav(mislabelled)
    assert meta.file_encoding == "windows-1252"
    assert meta.declared_encoding == "ascii"
    assert texts(frame, meta)["values"] == ["GrÃ¼ÃŸe", "Ã†rÃ¸", ""]
    # Names and the header's texts that are valid UTF-8 stand as they are in the file's own
    # encoding: writers often store UTF-8 names whatever they declare.
    for key in ("names", "file_label", "attributes"):
        assert texts(frame, meta)[key] == EXPECTED[key], key

    frame, meta = korvel.read_sav(mislabelled, encoding="utf-8")
    assert meta.file_encoding == "UTF-8"
    assert meta.declared_encoding == "ascii"
    assert texts(frame, meta) == EXPECTED


def misread(texts):
    """Every text of `texts` (nested in dicts and lists, keys too) as windows-1252 reads its
    UTF-8 bytes."""
    if isinstance(texts, str):
        return texts.encode("utf-8").decode("windows-1252")
    if isinstance(texts, dict):
        return {misread(k): misread(v) for k, v in texts.items()}
    if isinstance(texts, list):
        return [misread(v) for v in texts]
    return texts


def test_the_callers_encoding_decodes_names_and_header_texts_like_the_labels(tmp_path):
    path = tmp_path / "utf8.sav"
    _korvel._write_sav(str(path), TABLE, _korvel.SpssMetadata(**META), "bytecode")
    frame, meta = korvel.read_sav(path, encoding="windows-1252")
    assert meta.file_encoding == "windows-1252" and meta.declared_encoding == "UTF-8"
    assert texts(frame, meta) == misread(EXPECTED)
    assert texts(frame, meta)["names"] == ["answer", "q", "grÃ¶ÃŸe"]


def test_every_read_function_takes_the_encoding(mislabelled):
    expected = korvel.read_sav(mislabelled, encoding="utf8")[0]
    assert expected["answer"].to_list() == EXPECTED["values"]
    assert korvel.read_sav_meta(mislabelled, encoding="utf8").notes == META["notes"]
    batches = list(korvel.iter_sav(mislabelled, batch_size=2, encoding="utf8"))
    assert [v for b in batches for v in b["answer"].to_list()] == EXPECTED["values"]
    assert korvel.scan_sav(mislabelled, encoding="utf8").collect().equals(expected)
    reader = _korvel._SavBatchReader(mislabelled, 10, encoding="UTF-8")
    assert pa.table(reader.next_batch())["answer"].to_pylist() == EXPECTED["values"]


def test_override_of_a_file_read_right_changes_its_texts(fixtures_dir):
    path = str(fixtures_dir / "haven/umlauts.sav")
    right = korvel.read_sav_meta(path)
    wrong = korvel.read_sav_meta(path, encoding="windows-1252")
    assert (right.file_encoding, right.declared_encoding) == ("UTF-8", "UTF-8")
    assert (wrong.file_encoding, wrong.declared_encoding) == ("windows-1252", "UTF-8")
    labels = [label for labels in right.variable_value_labels.values() for label in labels.values()]
    misread = [label for labels in wrong.variable_value_labels.values() for label in labels.values()]
    assert any(not label.isascii() for label in labels)
    assert [label.encode("utf-8").decode("windows-1252", "replace") for label in labels] == misread


@pytest.mark.parametrize("name", ["klingon", "", "utf-9", "replacement"])
def test_unknown_encoding_is_a_value_error_saying_how_to_name_one(mislabelled, name):
    calls = [
        lambda: _korvel._read_sav(mislabelled, encoding=name),
        lambda: _korvel._read_sav_meta(mislabelled, encoding=name),
        lambda: _korvel._SavBatchReader(mislabelled, encoding=name),
        lambda: korvel.read_sav(mislabelled, encoding=name),
        lambda: korvel.iter_sav(mislabelled, encoding=name),
        lambda: korvel.scan_sav(mislabelled, encoding=name),
    ]
    for call in calls:
        with pytest.raises(ValueError) as err:
            call()
        text = str(err.value)
        assert text.startswith(f"unknown encoding {name!r}: name it by a label of the WHATWG Encoding Standard")
        assert "'windows-1252'" in text and "'utf-8'" in text


def test_encoding_must_be_text(mislabelled):
    with pytest.raises(TypeError, match="argument 'encoding': expected str, got bytes"):
        _korvel._read_sav(mislabelled, encoding=b"utf-8")


def test_info_says_which_encoding_and_what_the_file_declares(mislabelled):
    given = korvel_cli("info", "--encoding", "utf-8", mislabelled)
    assert given.returncode == 0, given.stderr
    assert given.stdout.startswith("SPSS Metadata Summary")
    assert "  Encoding:     UTF-8\n" in given.stdout
    assert "Encoding\n  Used:         UTF-8 (given with --encoding)\n  Declared:     ascii\n" in given.stdout
    declared = korvel_cli("info", mislabelled)
    assert "  Used:         windows-1252 (as the file declares)\n  Declared:     ascii\n" in declared.stdout
    described = korvel_cli("describe", "--encoding", "utf-8", mislabelled, "answer")
    assert described.returncode == 0 and "Antwort auf Ärger" in described.stdout
    unknown = korvel_cli("info", "--encoding", "klingon", mislabelled)
    assert unknown.returncode == 2 and "unknown encoding 'klingon'" in unknown.stderr


@pytest.mark.parametrize("name, used, declared", [
    # ReadStat wrote no encoding record but the machine record's character code.
    ("haven/iris.sav", "UTF-8 (as the file declares)", "code page 65001"),
    # Damaged on purpose, without either record.
    ("pspp/CVE-2017-10792.sav", "windows-1252 (assumed: the file declares none)", "(none)"),
])
def test_info_of_files_that_declare_a_code_page_or_nothing(fixtures_dir, name, used, declared):
    done = korvel_cli("info", fixtures_dir / name)
    assert done.returncode == 0, done.stderr
    assert f"  Used:         {used}\n  Declared:     {declared}\n" in done.stdout


# Files of other writers whose encoding record says UTF-8 and whose texts are not ASCII.
UTF8_FIXTURES = ["haven/umlauts.sav", "pyreadstat/tegulu.sav", "savreaderwriter/greetings.sav"]


@pytest.mark.parametrize("name", UTF8_FIXTURES)
def test_fixture_with_a_wrong_encoding_record_reads_right_with_the_override(fixtures_dir, tmp_path, name):
    original = fixtures_dir / name
    data = original.read_bytes()
    assert data.count(b"UTF-8") == 1
    mislabelled = tmp_path / "mislabelled.sav"
    mislabelled.write_bytes(data.replace(b"UTF-8", b"ascii"))
    frame, meta = korvel.read_sav(original)
    wrong_frame, wrong_meta = korvel.read_sav(mislabelled)
    texts = ("variable_names", "variable_labels", "variable_value_labels")
    misread = not wrong_frame.equals(frame) or any(getattr(wrong_meta, k) != getattr(meta, k) for k in texts)
    assert misread and wrong_meta.file_encoding == "windows-1252"
    mended_frame, mended = korvel.read_sav(mislabelled, encoding="utf-8")
    assert mended_frame.equals(frame)
    for key in ("variable_names", "variable_labels", "variable_value_labels", "notes", "variable_attributes",
                "mr_sets", "variable_missing_values"):
        assert getattr(mended, key) == getattr(meta, key), key
