"""A distributed LocalCluster of four worker processes reads one .kav split
into partitions: exactly the lines and the dataframe of the uncompressed
file. The workers find kav1x through PYTHONPATH, as any spawned process
does; after kav1x.dask.register() they also know the compression "kav"."""

from __future__ import annotations

import io
import os
import sys

import cloudpickle
import dask.bag
import dask.dataframe
import fsspec.utils
import pandas as pd
import pytest
from distributed import Client, LocalCluster

import kav1x
import kav1x.dask
from conftest import csv_of_size, program_message
from test_split import designed_text

B = kav1x.BLOCK_SIZE

# Functions of this module run on the workers, which cannot import it.
cloudpickle.register_pickle_by_value(sys.modules[__name__])


def cluster(workers: int) -> LocalCluster:
    return LocalCluster(
        n_workers=workers,
        threads_per_worker=1,
        processes=True,
        dashboard_address=None,
        memory_limit="2GiB",
        silence_logs=40,
    )


@pytest.fixture(scope="module")
def client():
    with cluster(4) as c, Client(c) as cl:
        kav1x.dask.register(cl)
        yield cl


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    d = tmp_path_factory.mktemp("cluster")
    text = designed_text()
    (d / "lines.txt").write_bytes(text)
    (d / "lines.kav").write_bytes(kav1x.compress(text))
    table = csv_of_size(10 * B, 77)
    (d / "table.csv").write_bytes(table)
    (d / "table.csv.kav").write_bytes(kav1x.compress(table, level=1))
    return d, text, table


def tag_worker(lines):
    return [(os.getpid(), len(lines))]


def test_lines_split_over_four_processes(client, files):
    d, text, _ = files
    bag = kav1x.dask.read_text(str(d / "lines.kav"), blocksize=B)
    assert bag.npartitions >= 8
    assert bag.compute() == text.decode().splitlines(keepends=True)
    plain = dask.bag.read_text(str(d / "lines.txt"), blocksize=B)
    assert [p.result() for p in client.compute(bag.to_delayed())] == [
        p.result() for p in client.compute(plain.to_delayed())
    ]
    # The partitions were decoded by more than one worker process.
    pids = {pid for pid, _ in bag.map_partitions(tag_worker).compute()}
    assert len(pids) > 1 and os.getpid() not in pids


def test_dataframe_split_over_four_processes(client, files):
    d, _, table = files
    ours = kav1x.dask.read_csv(str(d / "table.csv.kav"), blocksize=B)
    assert ours.npartitions >= 8
    theirs = dask.dataframe.read_csv(str(d / "table.csv"), blocksize=B)
    pd.testing.assert_frame_equal(ours.compute(), theirs.compute())
    pd.testing.assert_frame_equal(ours.compute().reset_index(drop=True), pd.read_csv(io.BytesIO(table)))
    assert int(ours["count"].sum().compute()) == int(pd.read_csv(io.BytesIO(table))["count"].sum())


def test_a_damaged_block_fails_its_task_on_a_worker(client, files, tmp_path):
    d, text, _ = files
    packed = bytearray((d / "lines.kav").read_bytes())
    rec = kav1x.blocks(bytes(packed))[2]
    packed[rec.data_offset + 50] ^= 0x01
    bad = tmp_path / "bad.kav"
    bad.write_bytes(bytes(packed))
    said = program_message(bytes(packed), tmp_path)
    parts = kav1x.dask.read_text(str(bad), blocksize=B).to_delayed()
    with pytest.raises(kav1x.KavError) as e:
        client.compute(parts[2]).result()
    assert str(e.value) in said and e.value.status < 0
    assert client.compute(parts[9]).result() == parts[9].compute(scheduler="sync")


def test_register_makes_workers_know_kav(files):
    d, text, _ = files
    with cluster(1) as c, Client(c) as cl:
        # A fresh worker has not imported kav1x.
        assert cl.submit(fsspec.utils.infer_compression, "x.kav", pure=False).result() is None
        kav1x.dask.register(cl)
        assert cl.submit(fsspec.utils.infer_compression, "x.kav", pure=False).result() == "kav"
        bag = dask.bag.read_text(str(d / "lines.kav"))  # Dask's own reader: one partition per file
        assert bag.npartitions == 1
        assert bag.compute() == text.decode().splitlines(keepends=True)
