"""A .kav on an HTTP server that honours ranges: Dask splits it, planning
reads only headers, block records and the last byte of each block's data, in
one small read per block, and every partition fetches a range."""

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


def record_offsets(packed: bytes):
    """Where the walk may read: signatures, headers, block records, end markers, the end."""
    at = {len(packed)}
    for k, _member, offset, data_offset, _p, _l, packed_len, _s, _h in kav1x._core.walk(packed):
        at.add(offset)
        if k == kav1x._core.S_HEADER:
            at.add(offset + 9)  # the header after the signature
        if k == kav1x._core.S_BLOCK:
            at.add(data_offset + packed_len - 1)  # the walk sees that the file holds the block's last byte
    return at


def test_planning_reads_records_only(server):
    packed = server.files["lines.kav"]
    server.take_log()
    parts = kav1x.dask.plan(server.url("lines.kav"), blocksize=B)[0]
    log = server.take_log()
    assert len(parts) == 11
    gets = [e for e in log if e.method == "GET"]
    assert gets and all(e.status == 206 and e.range for e in gets)
    # Small reads, each at a header, a record or the last byte of a block, one per block.
    allowed = record_offsets(packed)
    assert all(e.first in allowed and e.length <= 4096 for e in gets), gets
    assert len(gets) <= len(kav1x.blocks(packed)) + 3
    read = sum(e.length for e in gets)
    assert read * 100 < len(packed), (read, len(packed))


def test_partitions_fetch_ranges(server):
    packed = server.files["lines.kav"]
    bag = kav1x.dask.read_text(server.url("lines.kav"), blocksize=B)
    parts = kav1x.dask.plan(server.url("lines.kav"), blocksize=B)[0]
    server.take_log()
    with dask.config.set(scheduler="threads", num_workers=4):
        assert bag.compute() == server.text.decode().splitlines(keepends=True)
    gets = [e for e in server.take_log() if e.method == "GET"]
    assert all(e.status == 206 and e.range and e.length < len(packed) for e in gets)
    # Every partition fetched its own range in one piece, and the next block with it.
    fetched = {(e.first, e.length) for e in gets}
    for p in parts:
        assert (p.start, p.stop - p.start) in fetched, p
        if p.tail_stop > p.stop:
            assert (p.stop, p.tail_stop - p.stop) in fetched, p
    # Beyond that only the partition whose line runs through the next block reads on.
    extra = sum(e.length for e in gets) - sum(p.tail_stop - p.start for p in parts)
    assert 0 <= extra < len(packed) / 2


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
