"""Importing kav1x registers "kav" with fsspec: fsspec.open, Dask's own
per-file readers and writers take .kav files as they take .gz."""

from __future__ import annotations

import io

import dask
import dask.bag
import dask.dataframe
import fsspec
import fsspec.compression
import fsspec.utils
import pandas as pd
import pytest

import kav1x
from conftest import csv_data, kavp, text_data


def test_registered_for_the_extension():
    assert fsspec.utils.infer_compression("logs/x.log.kav") == "kav"
    assert fsspec.utils.infer_compression("X.KAV") == "kav"
    assert "kav" in fsspec.compression.compr
    import importlib

    importlib.reload(kav1x)  # a second registration is harmless
    assert fsspec.utils.infer_compression("a.kav") == "kav"


def test_fsspec_open(program, tmp_path):
    plain = text_data(300000, 3)
    p = tmp_path / "f.txt.kav"
    with fsspec.open(str(p), "wb", compression="infer") as f:
        f.write(plain)
    r = kavp("-d", "-c", str(p))
    assert r.returncode == 0 and r.stdout == plain
    with fsspec.open(str(p), "rb", compression="infer") as f:
        assert f.read() == plain
    with fsspec.open(str(p), "rt", compression="kav", encoding="utf-8") as f:
        assert f.readline() == plain.decode().splitlines(keepends=True)[0]
    with fsspec.open("memory://kav1x-fs/m.kav", "wt", compression="infer", encoding="utf-8") as f:
        f.write("in memory\n")
    with fsspec.open("memory://kav1x-fs/m.kav", "rb") as f:
        assert kav1x.decompress(f.read()) == b"in memory\n"
    fsspec.filesystem("memory").rm("kav1x-fs", recursive=True)


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    d = tmp_path_factory.mktemp("perfile")
    texts = [text_data(200000, 10 + i) for i in range(3)]
    for i, t in enumerate(texts):
        (d / ("log%d.kav" % i)).write_bytes(kav1x.compress(t))
    csvs = [csv_data(3000, 20 + i) for i in range(2)]
    for i, c in enumerate(csvs):
        (d / ("t%d.csv.kav" % i)).write_bytes(kav1x.compress(c, level=9))
    return d, texts, csvs


def test_dask_per_file_readers(files):
    d, texts, csvs = files
    with dask.config.set(scheduler="threads"):
        bag = dask.bag.read_text(str(d / "log*.kav"))
        assert bag.npartitions == 3
        assert bag.compute() == b"".join(texts).decode().splitlines(keepends=True)
        df = dask.dataframe.read_csv(str(d / "t*.csv.kav"), blocksize=None).compute()
    want = pd.concat([pd.read_csv(io.BytesIO(c)) for c in csvs])
    pd.testing.assert_frame_equal(df.reset_index(drop=True), want.reset_index(drop=True))


def test_to_textfiles(program, files, tmp_path):
    d, texts, _ = files
    text = b"".join(texts).decode()
    bag = dask.bag.from_sequence(text.splitlines(), npartitions=3)
    with dask.config.set(scheduler="sync"):
        bag.to_textfiles(str(tmp_path / "out-*.txt.kav"), compression="kav", last_endline=True)
        bag.to_textfiles(str(tmp_path / "inferred-*.kav"), last_endline=True)
    for pattern in ("out-*.txt.kav", "inferred-*.kav"):
        written = sorted(tmp_path.glob(pattern))
        assert len(written) == 3
        out = b""
        for f in written:
            r = kavp("-d", "-c", str(f))
            assert r.returncode == 0, r.stderr
            out += r.stdout
        assert out.decode() == text
