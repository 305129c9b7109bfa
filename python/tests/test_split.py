"""kav1x.dask splits a .kav at block boundaries: with the local scheduler,
every partition is the one Dask cuts from the uncompressed file, lines and
dataframes are exact, several members and several files split, memory://
works, and a damaged block fails only the tasks that read it."""

from __future__ import annotations

import io

import dask
import dask.bag
import dask.dataframe
import fsspec
import pandas as pd
import pytest
from fsspec.utils import read_block

import kav1x
import kav1x.dask
from conftest import csv_of_size, program_message, text_data

B = kav1x.BLOCK_SIZE


def designed_text() -> bytes:
    """Eleven whole blocks of lines whose block boundaries fall right after a
    newline (B), exactly on one (2B), inside a line (3B), and inside one line
    that runs past two boundaries (5B, 6B)."""
    data = bytearray(text_data(11 * B, 31)[: 11 * B])
    data[-1] = ord("\n")
    data[B - 1] = ord("\n")
    data[2 * B] = ord("\n")
    data[2 * B - 1] = ord("x")
    for i in (3 * B - 1, 3 * B):
        data[i] = ord("x")
    for i in range(4 * B + 100, 6 * B + 100):
        if data[i] == ord("\n"):
            data[i] = ord("y")
    return bytes(data)


@pytest.fixture(scope="module")
def designed(tmp_path_factory):
    plain = designed_text()
    d = tmp_path_factory.mktemp("split")
    (d / "plain.txt").write_bytes(plain)
    path = d / "designed.kav"
    path.write_bytes(kav1x.compress(plain))
    return plain, path


def oracle(plain: bytes, part: kav1x.dask.Partition) -> bytes:
    return read_block(io.BytesIO(plain), part.plain_start, part.plain_len, delimiter=b"\n")


def test_partitions_are_dasks_blocks_of_the_plain_file(designed):
    plain, path = designed
    assert plain[B - 1 : B + 1] != b"\n\n" and plain[B - 1] == ord("\n")
    assert plain[2 * B] == ord("\n") and plain[2 * B - 1] != ord("\n")
    parts = kav1x.dask.plan(str(path), blocksize=B)[0]
    assert [p.plain_start for p in parts] == [k * B for k in range(11)]
    assert [p.number for p in parts] == list(range(11))
    got = [kav1x.dask._partition_bytes(p) for p in parts]
    assert got == [oracle(plain, p) for p in parts]
    assert got[5] == b"" and len(got[4]) > 2 * B  # the long line belongs to the partition where it starts
    assert b"".join(got) == plain


def test_read_text_matches_dask_on_the_plain_file(designed):
    plain, path = designed
    ours = kav1x.dask.read_text(str(path), blocksize=B)
    assert ours.npartitions == 11
    theirs = dask.bag.read_text(str(path.parent / "plain.txt"), blocksize=B)
    with dask.config.set(scheduler="sync"):
        assert [d.compute() for d in ours.to_delayed()] == [d.compute() for d in theirs.to_delayed()]
        assert ours.compute() == plain.decode().splitlines(keepends=True)
    # One partition per file, and the default size.
    assert kav1x.dask.read_text(str(path), blocksize=None).npartitions == 1
    assert kav1x.dask.read_text(str(path)).npartitions == 1


@pytest.fixture(scope="module")
def csv_files(tmp_path_factory):
    d = tmp_path_factory.mktemp("csv")
    plains = [csv_of_size(10 * B, 5), csv_of_size(3 * B, 6)]
    for name, plain in zip(["a", "b"], plains):
        (d / (name + ".csv")).write_bytes(plain)
        (d / (name + ".csv.kav")).write_bytes(kav1x.compress(plain, level=1))
    return d, plains


def test_read_csv_matches_dask_on_the_plain_file(csv_files):
    d, plains = csv_files
    ours = kav1x.dask.read_csv(str(d / "a.csv.kav"), blocksize=B)
    theirs = dask.dataframe.read_csv(str(d / "a.csv"), blocksize=B)
    assert ours.npartitions == theirs.npartitions >= 8
    with dask.config.set(scheduler="sync"):
        pd.testing.assert_frame_equal(ours.compute(), theirs.compute())
        pd.testing.assert_frame_equal(
            ours.compute().reset_index(drop=True), pd.read_csv(io.BytesIO(plains[0]))
        )
    assert list(ours.dtypes) == list(pd.read_csv(io.BytesIO(plains[0])).dtypes)


def test_read_csv_glob_and_pandas_options(csv_files):
    d, plains = csv_files
    with dask.config.set(scheduler="sync"):
        df = kav1x.dask.read_csv(str(d / "*.csv.kav"), blocksize=B).compute()
        want = pd.concat([pd.read_csv(io.BytesIO(p)) for p in plains])
        pd.testing.assert_frame_equal(df.reset_index(drop=True), want.reset_index(drop=True))
        # Options reach every partition; without a header line of their own the names serve all.
        opts = dict(usecols=["id", "price"], dtype={"price": "float32"})
        df = kav1x.dask.read_csv(str(d / "b.csv.kav"), blocksize=B, **opts).compute()
        pd.testing.assert_frame_equal(df.reset_index(drop=True), pd.read_csv(io.BytesIO(plains[1]), **opts))
        names = ["i", "n", "p", "l", "t"]
        df = kav1x.dask.read_csv(str(d / "b.csv.kav"), blocksize=B, header=None, names=names, skiprows=1).compute()
        pd.testing.assert_frame_equal(
            df.reset_index(drop=True), pd.read_csv(io.BytesIO(plains[1]), header=None, names=names, skiprows=1)
        )
    with pytest.raises(ValueError):
        kav1x.dask.read_csv(str(d / "a.csv.kav"), index_col=0)


def test_several_members_split_across_their_boundaries(tmp_path):
    # A line runs from the first member into the second, whose blocks start off the block grid.
    first = text_data(2 * B + 777, 41) + b"no newline here, "
    second = text_data(3 * B, 42)
    third = b"short third member\n"
    plain = first + second + third
    path = tmp_path / "members.kav"
    path.write_bytes(kav1x.compress(first) + kav1x.compress(second, level=9, filter=1) + kav1x.compress(third))
    for blocksize in (B, 2 * B, 10**9):
        parts = kav1x.dask.plan(str(path), blocksize=blocksize)[0]
        got = [kav1x.dask._partition_bytes(p) for p in parts]
        assert got == [oracle(plain, p) for p in parts]
        assert b"".join(got) == plain
    assert len(kav1x.dask.plan(str(path), blocksize=B)[0]) == len(plain) // B
    # Partitions begin inside the second member as well as at its start.
    starts = {p.plain_start for p in kav1x.dask.plan(str(path), blocksize=B)[0]}
    assert len(first) in starts or any(len(first) < s < len(first) + len(second) for s in starts)
    with dask.config.set(scheduler="sync"):
        assert kav1x.dask.read_text(str(path), blocksize=B).compute() == plain.decode().splitlines(keepends=True)


def test_memory_file_system(designed):
    plain, path = designed
    with fsspec.open("memory://kav1x-split/x.kav", "wb") as f:
        f.write(path.read_bytes())
    try:
        bag = kav1x.dask.read_text("memory://kav1x-split/x.kav", blocksize=3 * B)
        assert bag.npartitions == 3  # 11 // 3, as Dask counts
        with dask.config.set(scheduler="sync"):
            assert bag.compute() == plain.decode().splitlines(keepends=True)
    finally:
        fsspec.filesystem("memory").rm("kav1x-split", recursive=True)


def test_files_without_data_and_missing_files(tmp_path):
    (tmp_path / "empty.kav").write_bytes(kav1x.compress(b""))
    with dask.config.set(scheduler="sync"):
        assert kav1x.dask.read_text(str(tmp_path / "empty.kav"), blocksize=B).compute() == []
    with pytest.raises(OSError):
        kav1x.dask.read_text(str(tmp_path / "none*.kav"))
    with pytest.raises(ValueError):
        kav1x.dask.read_text(str(tmp_path / "empty.kav"), blocksize=0)


def test_a_damaged_block_fails_the_tasks_that_read_it(designed, tmp_path):
    plain, path = designed
    packed = path.read_bytes()
    rec = kav1x.blocks(packed)[7]
    bad = bytearray(packed)
    bad[rec.data_offset + rec.packed_len // 2] ^= 0x40
    damaged = tmp_path / "damaged.kav"
    damaged.write_bytes(bytes(bad))
    said = program_message(bytes(bad), tmp_path)
    bag = kav1x.dask.read_text(str(damaged), blocksize=B)  # planning reads only records: it succeeds
    parts = bag.to_delayed()
    with dask.config.set(scheduler="sync"):
        with pytest.raises(kav1x.KavError) as e:
            parts[7].compute()
        assert str(e.value) in said and e.value.status < 0
        # Partitions that never reach block 7 are whole.
        for k in (0, 1, 5, 8, 10):
            want = read_block(io.BytesIO(plain), k * B, B, delimiter=b"\n")
            assert "".join(parts[k].compute()) == want.decode()
        with pytest.raises(kav1x.KavError):
            bag.compute()


def test_damaged_records_fail_planning(designed):
    plain, path = designed
    packed = path.read_bytes()
    rec = kav1x.blocks(packed)[3]
    bad = packed[: rec.offset] + b"\x04\x00\x00\x01" + packed[rec.offset + 4 :]
    with fsspec.open("memory://kav1x-bad/x.kav", "wb") as f:
        f.write(bad)
    try:
        with pytest.raises(kav1x.KavError) as e:
            kav1x.dask.read_text("memory://kav1x-bad/x.kav", blocksize=B)
        assert str(e.value) == "kavp file corrupted"
        with pytest.raises(kav1x.KavError):
            kav1x.dask.read_csv("memory://kav1x-bad/x.kav", blocksize=B)
    finally:
        fsspec.filesystem("memory").rm("kav1x-bad", recursive=True)
