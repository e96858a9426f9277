"""korvel.dask.read_sav on a small local Dask cluster, against a whole-file read."""

import pickle
import shutil

import pandas as pd
import pytest

import korvel
import korvel.dask
from pkg_helpers import SAMPLE, fixture

distributed = pytest.importorskip("distributed", reason="the dask extra (dask[distributed]) is not installed")


@pytest.fixture(scope="module")
def client():
    with distributed.LocalCluster(
        n_workers=1, threads_per_worker=1, processes=False, dashboard_address=None
    ) as cluster, distributed.Client(cluster) as dask_client:
        yield dask_client


@pytest.fixture
def waves(tmp_path):
    paths = []
    for name in ("wave1.sav", "wave2.sav"):
        shutil.copy(SAMPLE, tmp_path / name)
        paths.append(tmp_path / name)
    return paths


def _whole(path, columns=None):
    return korvel.read_sav(path, columns=columns, to="pandas")[0]


def assert_same(result, expected):
    # Dask turns text columns into its own string dtype; the values must be the same.
    assert list(result.columns) == list(expected.columns)
    pd.testing.assert_frame_equal(result, expected, check_dtype=False)


def test_one_partition_per_file(client, waves):
    frame = korvel.dask.read_sav(waves)
    assert frame.npartitions == 2
    result = client.compute(frame).result()
    expected = pd.concat([_whole(p) for p in waves])
    assert_same(result, expected)


def test_glob_and_projection(client, waves):
    names = korvel.read_sav_meta(SAMPLE).variable_names
    wanted = [names[-1], names[0]]
    frame = korvel.dask.read_sav(str(waves[0].parent / "*.sav"), columns=wanted)
    assert list(frame.columns) == wanted
    result = client.compute(frame).result()
    assert_same(result, pd.concat([_whole(p, wanted) for p in waves]))


def test_real_zlib_file(client):
    path = fixture("pyreadstat/sample.zsav")
    result = client.compute(korvel.dask.read_sav(path)).result()
    assert_same(result, _whole(path))


def test_user_missing_nulls_and_labels_as_read_sav_gives_them(client, waves):
    plain = client.compute(korvel.dask.read_sav(waves)).result()
    assert plain["age"].max() < 999, "user-missing codes are nulls by default"
    kept = client.compute(korvel.dask.read_sav(waves, user_missing_as_null=False)).result()
    assert kept["age"].max() == 999
    frame = korvel.dask.read_sav(waves, apply_value_labels=True)
    labelled = client.compute(frame).result()
    # Every partition has the same categories, so the column stays a category column.
    assert isinstance(labelled["region"].dtype, pd.CategoricalDtype)
    whole, _ = korvel.read_sav(SAMPLE, to="pandas", apply_value_labels=True)
    assert list(labelled["region"].cat.categories) == list(whole["region"].cat.categories)
    assert labelled["region"].astype(object).tolist() == whole["region"].astype(object).tolist() * 2


# ----- row-range partitions on a cluster of worker processes ------------------------------

ROWS = 30_000


@pytest.fixture(scope="module")
def process_client():
    """Two worker processes: partitions, functions and results cross process boundaries."""
    with distributed.LocalCluster(
        n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None,
        worker_dashboard_address=None,
        death_timeout=60,
    ) as cluster, distributed.Client(cluster, timeout=60) as dask_client:
        yield dask_client


@pytest.fixture(scope="module", params=["uncompressed", "bytecode", "zlib"])
def large(request, tmp_path_factory):
    import pyarrow as pa

    table = pa.table({
        "id": pa.array(range(ROWS), pa.float64()),
        "x": pa.array([i / 7 if i % 13 else None for i in range(ROWS)], pa.float64()),
        "label": pa.array([f"row {i % 977}" * (1 + i % 3) for i in range(ROWS)]),
    })
    path = tmp_path_factory.mktemp("dask") / f"large_{request.param}.sav"
    meta = korvel.SpssMetadata(
        variable_labels={"x": "A measure"}, variable_formats={"label": "A24"}, file_label="large"
    )
    korvel.write_sav(table, path, meta, compression=request.param)
    return path


def test_large_file_splits_into_row_ranges_read_by_worker_processes(process_client, large):
    # 8 bytes for id and x, 24 for label: 40 bytes a row, 1,000 rows a partition.
    frame = korvel.dask.read_sav(large, blocksize=40_000)
    assert frame.npartitions == ROWS // 1000
    result = process_client.compute(frame).result(timeout=180)
    expected = _whole(large)
    assert_same(result, expected)
    assert result.attrs["spss_metadata"] == korvel.read_sav_meta(large)
    assert frame._meta.attrs["spss_metadata"] == korvel.read_sav_meta(large)


@pytest.mark.parametrize("blocksize", ["7KB", 123_457, None])
def test_partitions_of_any_size_with_a_projection(process_client, large, blocksize):
    frame = korvel.dask.read_sav(large, columns=["label", "id"], blocksize=blocksize)
    result = process_client.compute(frame).result(timeout=180)
    assert_same(result, _whole(large, ["label", "id"]))
    assert list(result.index) == list(range(ROWS))


def test_large_file_on_s3_read_by_worker_processes(process_client, large, s3):
    data = large.read_bytes()
    url = s3.put(f"surveys/{large.name}", data)
    frame = korvel.dask.read_sav(url, blocksize=40_000, storage_options=s3.storage_options)
    assert frame.npartitions == ROWS // 1000
    # The graph carries the URL and the options, never the file's bytes: each worker opens it.
    graph = pickle.dumps(dict(frame.__dask_graph__()))
    assert url.encode() in graph and len(graph) < len(data) / 4
    result = process_client.compute(frame).result(timeout=180)
    assert_same(result, _whole(large))
    assert result.attrs["spss_metadata"] == korvel.read_sav_meta(large)
    # A glob of URLs is expanded on the client, each file split as a local one.
    s3.put("surveys/copy.sav", data)
    both = korvel.dask.read_sav(s3.url("surveys/*.sav"), columns=["id"], blocksize=None,
                                storage_options=s3.storage_options)
    assert both.npartitions == 2
    assert len(process_client.compute(both).result(timeout=180)) == 2 * ROWS


def test_partitions_of_several_files(process_client, large, tmp_path):
    copy = tmp_path / "copy.sav"
    shutil.copy(large, copy)
    frame = korvel.dask.read_sav([large, copy], blocksize="400KB")
    assert frame.npartitions == 6
    result = process_client.compute(frame).result(timeout=180)
    assert_same(result, pd.concat([_whole(large), _whole(copy)]))


@pytest.mark.parametrize(
    "kwargs, error",
    [({"blocksize": 0}, ValueError), ({"storage_options": {"anon": True}}, ValueError)],
)
def test_bad_arguments(large, kwargs, error):
    with pytest.raises(error):
        korvel.dask.read_sav(large, **kwargs)


@pytest.mark.parametrize("source", [b"$FL2\0", bytearray(b"$FL2"), "file object"])
def test_only_paths_and_urls_travel_to_the_workers(large, source):
    with open(large, "rb") as file:
        with pytest.raises(TypeError, match="reads paths and URLs, which its workers open"):
            korvel.dask.read_sav(file if source == "file object" else source)
