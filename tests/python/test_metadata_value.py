"""SpssMetadata as a value: two reads of one file compare equal, any change makes them differ,
equal metadata hash alike, and pickling (every protocol, deep copies) gives an equal object."""

import copy
import pickle

import pytest

import _korvel
from conftest import FIXTURES
from sav_fixtures import READABLE

SAMPLE_KWARGS = dict(
    file_label="Survey",
    notes=["first", "second"],
    variable_labels={"a": "Age", "s": "Sex"},
    variable_value_labels={"s": {1: "male", 2: "female"}},
    variable_formats={"a": "F8.2", "s": "F1.0"},
    variable_missing_values={"a": {"type": "range", "low": -9.0, "high": -1.0}},
)


def built():
    return _korvel.SpssMetadata(**SAMPLE_KWARGS)


def test_equal_contents_compare_equal_and_hash_alike():
    a, b = built(), built()
    assert a is not b
    assert a == b and not (a != b)
    assert hash(a) == hash(b)
    assert len({a, b}) == 1


@pytest.mark.parametrize(
    "change",
    [
        lambda m: m.with_file_label("Other"),
        lambda m: m.with_notes(["first"]),
        lambda m: m.with_variable_labels({"a": "Age in years"}),
        lambda m: m.with_variable_value_labels({"s": {1: "male", 2: "female", 3: "other"}}),
        lambda m: m.with_variable_formats({"a": "F8.3"}),
        lambda m: m.with_variable_missing_values({"a": {"type": "range", "low": -9.0, "high": -2.0}}),
    ],
    ids=["file_label", "notes", "label", "value_labels", "format", "missing"],
)
def test_any_change_makes_them_differ(change):
    a = built()
    b = change(a)
    assert a != b and not (a == b)


def test_comparison_with_other_types_and_ordering():
    m = built()
    assert m != "metadata" and m != None  # noqa: E711
    assert (m == object()) is False
    with pytest.raises(TypeError):
        m < built()  # noqa: B015


@pytest.mark.parametrize("protocol", range(2, pickle.HIGHEST_PROTOCOL + 1))
def test_pickles_to_an_equal_object(protocol):
    m = built()
    back = pickle.loads(pickle.dumps(m, protocol=protocol))
    assert type(back) is _korvel.SpssMetadata
    assert back == m
    assert back.schema == m.schema
    assert copy.deepcopy(m) == m and copy.copy(m) == m


def test_a_damaged_pickle_raises_value_error_never_crashes():
    state = built().__reduce__()[1][0]
    for cut in range(len(state)):
        with pytest.raises(ValueError, match="not the pickled state of an SpssMetadata"):
            _korvel.SpssMetadata._from_pickle(state[:cut])
    with pytest.raises(ValueError):
        _korvel.SpssMetadata._from_pickle(state + b"\0")
    # Counts that claim more items than the bytes hold.
    with pytest.raises(ValueError):
        _korvel.SpssMetadata._from_pickle(state[:7] + b"\xff" * 64)
    with pytest.raises(TypeError):
        _korvel.SpssMetadata._from_pickle("text")


@pytest.mark.skipif(not READABLE, reason=f"shared fixtures not found under {FIXTURES}")
@pytest.mark.parametrize("name", READABLE)
def test_two_reads_of_a_file_compare_equal_and_pickle(name):
    path = str(FIXTURES / name)
    try:
        first = _korvel._read_sav_meta(path)
    except OSError as e:
        pytest.skip(f"not readable: {e}")
    second = _korvel._read_sav_meta(path)
    assert first == second and hash(first) == hash(second)
    assert _korvel._read_sav(path, n_rows=0)[1] == first
    back = pickle.loads(pickle.dumps(first))
    assert back == first
    assert back.schema == first.schema
    assert back.diff(first, print_output=False).is_match
