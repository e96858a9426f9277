"""Paths and counts through the package: what the native module takes, the package passes on
(file names that are not UTF-8, path objects of bytes), and FIFOs are refused at once."""

import os

import pytest

import korvel
from test_paths_and_arguments import NAME, ROWS, TABLE, check_refused_at_once, path_forms


@pytest.mark.parametrize("call", ["korvel.read_sav(path, to='pyarrow')", "korvel.write_sav(data, path)"])
@pytest.mark.parametrize("kind", ["fifo", "character device"])
def test_a_path_that_is_not_a_regular_file_is_refused_at_once(tmp_path, call, kind):
    check_refused_at_once(tmp_path, call, kind, imports="import korvel",
                          warm_up="korvel.write_sav(data, sys.argv[2]); korvel.read_sav(sys.argv[2], to='pyarrow')")


@pytest.mark.parametrize("extension", [".parquet", ".csv", ".arrow"])
def test_a_fifo_to_convert_from_is_refused_at_once(tmp_path, extension):
    check_refused_at_once(tmp_path, "convert(path, sys.argv[2] + '.sav')", "fifo", fifo=f"f{extension}",
                          imports="import pyarrow.csv, pyarrow.parquet; from korvel._convert import convert")


@pytest.mark.parametrize("form", ["bytes", "str with surrogates", "PathLike of str", "PathLike of bytes"])
def test_non_utf8_file_names_round_trip_through_the_package(tmp_path, form):
    path = path_forms(tmp_path)[form]
    korvel.write_sav(TABLE, path)
    assert os.listdir(os.fsencode(tmp_path)) == [NAME]
    frame, meta = korvel.read_sav(path, to="pyarrow")
    assert frame.to_pylist() == ROWS and meta.number_rows == 3
    assert korvel.read_sav_meta(path).number_rows == 3
    assert [r for t in korvel.iter_sav(path, to="pyarrow") for r in t.to_pylist()] == ROWS
    assert korvel.scan_sav(path).collect().to_dicts() == ROWS


def test_a_bool_is_not_a_row_count(tmp_path):
    path = tmp_path / "data.sav"
    korvel.write_sav(TABLE, path)
    with pytest.raises(TypeError, match="expected int, got bool"):
        korvel.read_sav(path, n_rows=True)


@pytest.mark.parametrize("level", [-1, 10, 42])
def test_package_refuses_a_zlib_level_outside_0_to_9(tmp_path, level):
    with pytest.raises(ValueError, match="level must be from 0 to 9"):
        korvel.write_sav(TABLE, tmp_path / "data.zsav", compression="zlib", level=level)
    assert os.listdir(tmp_path) == []
