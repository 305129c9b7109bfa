"""A .kav on an HTTP server that honours ranges: Dask splits it, planning
reads only headers and block records, and every partition fetches a range."""

from __future__ import annotations

import io

import dask
import pandas as pd
import pytest

import kav1x
import kav1x.dask
from conftest import csv_data
from rangeserver import RangeServer
from test_split import designed_text

B = kav1x.BLOCK_SIZE


@pytest.fixture(scope="module")
def server():
    with RangeServer() as s:
        text = designed_text()
        s.files["lines.kav"] = kav1x.compress(text)
        table = csv_data(40000, 3)
        s.files["table.csv.kav"] = kav1x.compress(table, level=9)
        s.text, s.table = text, table
        yield s


def data_spans(packed: bytes):
    return [(r.data_offset, r.data_offset + r.packed_len) for r in kav1x.blocks(packed)]


def test_planning_reads_records_only(server):
    packed = server.files["lines.kav"]
    server.take_log()
    parts = kav1x.dask.plan(server.url("lines.kav"), blocksize=B)[0]
    log = server.take_log()
    assert len(parts) == 11
    gets = [e for e in log if e.method == "GET"]
    assert gets and all(e.status == 206 and e.range for e in gets)
    read = sum(e.length for e in gets)
    assert read * 100 < len(packed), (read, len(packed))
    # Not a byte of block data among them.
    for e in gets:
        for a, b in data_spans(packed):
            assert e.first + e.length <= a or e.first >= b, (e, a, b)


def test_partitions_fetch_ranges(server):
    packed = server.files["lines.kav"]
    bag = kav1x.dask.read_text(server.url("lines.kav"), blocksize=B)
    server.take_log()
    with dask.config.set(scheduler="threads", num_workers=4):
        assert bag.compute() == server.text.decode().splitlines(keepends=True)
    gets = [e for e in server.take_log() if e.method == "GET"]
    assert len(gets) >= bag.npartitions
    assert all(e.status == 206 and e.range and e.length < len(packed) for e in gets)
    # Each partition reads its own range and a little past it: about the file once.
    assert len(packed) <= sum(e.length for e in gets) < 1.5 * len(packed)


def test_dataframe_over_http(server):
    df = kav1x.dask.read_csv(server.url("table.csv.kav"), blocksize=B)
    assert df.npartitions >= 4
    with dask.config.set(scheduler="sync"):
        got = df.compute()
    pd.testing.assert_frame_equal(got.reset_index(drop=True), pd.read_csv(io.BytesIO(server.table)))


def test_a_server_that_ignores_ranges_is_refused(server):
    server.honour_ranges = False
    try:
        with pytest.raises(OSError) as e:
            kav1x.dask.plan(server.url("lines.kav"), blocksize=B)
        assert not isinstance(e.value, kav1x.KavError) and "got" in str(e.value)
    finally:
        server.honour_ranges = True
    bag = kav1x.dask.read_text(server.url("lines.kav"), blocksize=B)
    server.honour_ranges = False
    try:
        with pytest.raises(OSError) as e, dask.config.set(scheduler="sync"):
            bag.compute()
        assert not isinstance(e.value, kav1x.KavError)
    finally:
        server.honour_ranges = True
