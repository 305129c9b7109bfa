"""Dask readers that split .kav files over workers at block boundaries.

Every block of a container is coded from a cleared dictionary and every
block record carries its lengths, so a file can be cut into partitions from
its block records alone, and each worker decodes its own byte range.

:func:`read_text` gives a :class:`dask.bag.Bag` of lines and
:func:`read_csv` a :class:`dask.dataframe.DataFrame`. Planning reads only
the headers and block records of each file (one small read per block: its
record, and the last byte of its data, which the walk checks is there);
each partition then reads its byte range through fsspec (local files,
``memory://``, HTTP and the other fsspec file systems), and on past its end
to the next newline. Every line lands in exactly one partition, in order:
a partition starts after the first newline at or after its start and ends
after the first newline at or after its end, as Dask's own readers cut.

For the per-file readers of Dask (``dask.bag.read_text("*.kav")`` and the
like) on a distributed cluster, call :func:`register` once: it makes every
worker import kav1x, which registers the compression "kav" there.
"""

from __future__ import annotations

import io
import os
from dataclasses import dataclass
from typing import Any, Dict, List, Optional, Sequence, Union

import dask
import fsspec
from fsspec.core import get_fs_token_paths
from fsspec.implementations.local import LocalFileSystem

from . import _core, _plan

try:
    from distributed.diagnostics.plugin import WorkerPlugin
except ImportError:  # distributed is optional: register() needs it
    WorkerPlugin = object  # type: ignore[misc,assignment]

__all__ = ["read_text", "read_csv", "register", "plan", "Partition"]

_RANGE_PIECE = 4 << 20  # container bytes per read inside a partition's range
_TAIL_PIECE = 1 << 18  # reads past the next block (doubled each time), looking for a newline
_PARTITION_INPUT = 4 << 20  # the partition reader's input buffer
_WALK_PIECE = 32  # the smallest read of a remote walk: a block's last byte and the next record


@dataclass(frozen=True)
class Partition:
    """One partition: a range of a container's blocks, and how to read it."""

    fs: Any  #: the fsspec file system
    path: str  #: the file's path in it
    size: int  #: the file's size in bytes
    number: int  #: the partition's number within its file, from 0
    start: int  #: container offset of its first block record (0: read from the start)
    stop: int  #: container offset where its last block's data end
    header: Optional[bytes]  #: Header.raw of the member of its first block (None from the start)
    plain_start: int  #: decoded offset of its first block in the whole file
    plain_len: int  #: decoded bytes of its own blocks
    tail_stop: int  #: where the next block's data end: read with it, for the line that runs on

    def __dask_tokenize__(self) -> Any:
        return (self.fs.protocol, self.path, self.size, self.number, self.start, self.stop, self.plain_len)


class _RangeSource:
    """Container bytes from `start` on: the partition's range in large
    reads, the next block in one more, then on in growing reads up to the
    end of the file."""

    def __init__(self, fs: Any, path: str, start: int, stop: int, tail_stop: int, size: int) -> None:
        self._fs = fs
        self._path = path
        self._pos = start
        self._stop = stop
        self._tail_stop = max(tail_stop, stop)
        self._size = size
        self._tail = _TAIL_PIECE
        self._local = None
        if isinstance(fs, LocalFileSystem):
            self._local = open(fs._strip_protocol(path), "rb", buffering=0)

    def close(self) -> None:
        if self._local is not None:
            self._local.close()
            self._local = None

    def _fetch(self, view: memoryview) -> int:
        n = len(view)
        if self._local is not None:
            self._local.seek(self._pos)
            return self._local.readinto(view)
        data = self._fs.cat_file(self._path, start=self._pos, end=self._pos + n)
        if len(data) > n:
            # A server that ignores the range sends the whole file: never take it for the range.
            raise OSError("%s: asked for %d bytes at %d, got %d" % (self._path, n, self._pos, len(data)))
        view[: len(data)] = data
        return len(data)

    def __call__(self, view: memoryview) -> int:
        if self._pos >= self._size:
            return 0
        if self._pos < self._stop:
            n = min(len(view), self._stop - self._pos)
        elif self._pos < self._tail_stop:
            n = min(len(view), self._tail_stop - self._pos)
        else:
            n = min(len(view), self._tail)
            self._tail *= 2
        n = min(n, self._size - self._pos)
        got = self._fetch(view[:n])
        self._pos += got
        return got


def _partition_bytes(part: Partition) -> bytes:
    """The decoded lines of one partition (run on its worker)."""
    src = _RangeSource(part.fs, part.path, part.start, part.stop, part.tail_stop, part.size)
    try:
        reader = _core.Reader(1, True, _PARTITION_INPUT)
        reader.set_source(src)
        if part.header is None:
            reader.prime()
        else:
            reader.begin_blocks(_core.Header.from_raw(part.header))
        # The delimiter rule (see kav1x._plan), decoded straight into the result.
        return reader.read_lines(part.plain_len, part.plain_start == 0)
    finally:
        src.close()


def _partition_lines(part: Partition, encoding: str, errors: str) -> List[str]:
    text = _partition_bytes(part).decode(encoding, errors)
    # As Dask's read_text: universal newlines.
    return list(io.StringIO(text, newline=None))


def _raise(status: int) -> None:
    err = _core.KavError(_core.status_message(status))
    err.status = status
    raise err


def _walk(fs: Any, path: str, size: int) -> list:
    if isinstance(fs, LocalFileSystem):
        fd = os.open(fs._strip_protocol(path), os.O_RDONLY | getattr(os, "O_CLOEXEC", 0))
        try:
            return _core.walk(fd)
        finally:
            os.close(fd)

    # The walk reads each block record, and the last byte of each block's data
    # (to see that the file holds it) just before the next record: a read of at
    # least _WALK_PIECE bytes, kept for the reads that follow inside it, makes
    # that one request per block.
    cache = [0, b""]

    def read_at(offset: int, n: int) -> bytes:
        n = min(n, size - offset)
        if n <= 0:
            return b""
        start, data = cache
        if start <= offset and offset + n <= start + len(data):
            return data[offset - start : offset - start + n]
        want = min(max(n, _WALK_PIECE), size - offset)
        data = fs.cat_file(path, start=offset, end=offset + want)
        if len(data) > want:
            raise OSError("%s: asked for %d bytes at %d, got %d" % (path, want, offset, len(data)))
        cache[0], cache[1] = offset, data
        return data[:n]

    return _core.walk(read_at)


def _parse_blocksize(blocksize: Union[int, str, None]) -> Optional[int]:
    if blocksize is None:
        return None
    if isinstance(blocksize, str):
        blocksize = dask.utils.parse_bytes(blocksize)
    if blocksize <= 0:
        raise ValueError("blocksize must be positive (or None for one partition per file)")
    return int(blocksize)


def _files(urlpath: Union[str, Sequence[str]], storage_options: Optional[Dict[str, Any]]):
    fs, _, paths = get_fs_token_paths(urlpath, mode="rb", storage_options=storage_options)
    if not paths:
        raise OSError("%s resolved to no files" % (urlpath,))
    return fs, sorted(paths) if isinstance(urlpath, str) else paths


def plan(
    urlpath: Union[str, Sequence[str]],
    blocksize: Union[int, str, None] = "128 MiB",
    storage_options: Optional[Dict[str, Any]] = None,
) -> List[List[Partition]]:
    """The partitions of every file (a list per file, files in name order
    for a glob pattern), from their block records alone.

    Damage in headers or block records, a cut file, or bytes after the last
    member that are not one raise :class:`kav1x.KavError` here.
    """
    size_limit = _parse_blocksize(blocksize)
    fs, paths = _files(urlpath, storage_options)
    out = []
    for path in paths:
        size = fs.size(path)
        headers: Dict[int, Any] = {}
        blocks = []
        for kind, member, offset, data_offset, _po, plain_len, packed_len, _s, header in _walk(fs, path, size):
            if kind == _core.S_HEADER:
                headers[member] = header
            elif kind == _core.S_BLOCK:
                blocks.append((offset, data_offset + packed_len, plain_len, headers[member]))
            elif kind == _core.S_END_TRAILING_GARBAGE:
                _raise(kind)
        parts = []
        plain = 0
        starts = []
        for b in blocks:
            starts.append(plain)
            plain += b[2]
        for number, (first, end) in enumerate(_plan.plan_cuts([b[2] for b in blocks], size_limit)):
            head = blocks[first]
            own = starts[end - 1] + blocks[end - 1][2] - starts[first]
            from_start = first == 0
            tail_stop = blocks[end][1] if end < len(blocks) else size
            parts.append(
                Partition(
                    fs,
                    path,
                    size,
                    number,
                    0 if from_start else head[0],
                    blocks[end - 1][1],
                    None if from_start else head[3].raw,
                    starts[first],
                    own,
                    tail_stop,
                )
            )
        if not parts:
            # No blocks at all: one partition reads the (empty) members.
            parts.append(Partition(fs, path, size, 0, 0, size, None, 0, 0, size))
        out.append(parts)
    return out


def read_text(
    urlpath: Union[str, Sequence[str]],
    blocksize: Union[int, str, None] = "128 MiB",
    *,
    encoding: str = "utf-8",
    errors: str = "strict",
    storage_options: Optional[Dict[str, Any]] = None,
):
    """A :class:`dask.bag.Bag` of the lines of one or more .kav files.

    Each file is cut into partitions of about ``blocksize`` decoded bytes
    (a number, or a string such as ``"64 MiB"``; None for one partition per
    file). Lines keep their newline, which is read as universal newlines, as
    :func:`dask.bag.read_text` reads them.
    """
    from dask.bag.core import Bag
    from dask.base import tokenize
    from dask.highlevelgraph import HighLevelGraph

    parts = [p for file_parts in plan(urlpath, blocksize, storage_options) for p in file_parts]
    name = "read-text-kav-" + tokenize(parts, encoding, errors)
    dsk = {(name, i): (_partition_lines, p, encoding, errors) for i, p in enumerate(parts)}
    return Bag(HighLevelGraph.from_collections(name, dsk, dependencies=[]), name, len(parts))


def _sample(fs: Any, path: str, size: int, sample: int) -> bytes:
    """The first `sample` decoded bytes of a file and on to a newline, as
    Dask samples a file."""
    src = _RangeSource(fs, path, 0, 0, 0, size)
    try:
        reader = _core.Reader(1, True, 1 << 20)
        reader.set_source(src)
        reader.prime()
        head = reader.read(sample)
        if len(head) < sample:
            return head
        while True:
            more = reader.read(sample)
            if not more:
                return head
            i = more.find(b"\n")
            if i >= 0:
                return head + more[: i + 1]
            head += more
    finally:
        src.close()


def read_csv(
    urlpath: Union[str, Sequence[str]],
    blocksize: Union[int, str, None] = "128 MiB",
    *,
    sample: int = 256000,
    sample_rows: int = 10,
    enforce: bool = False,
    assume_missing: bool = False,
    storage_options: Optional[Dict[str, Any]] = None,
    **pandas_options: Any,
):
    """A :class:`dask.dataframe.DataFrame` of one or more CSV files in .kav
    containers, split as :func:`read_text` splits them.

    As :func:`dask.dataframe.read_csv`: the header line is read once (from
    the first file's sample) and given to every partition that does not
    start a file; column types come from the first ``sample_rows`` rows of
    a ``sample`` of the first file; ``pandas_options`` go to
    :func:`pandas.read_csv` for every partition. Records must not hold
    newlines inside quotes, as with Dask's own splitting.
    """
    import pandas as pd
    from dask.dataframe.io.csv import text_blocks_to_pandas
    from pandas.api.types import is_integer_dtype

    kwargs = dict(pandas_options)
    for kw in ("index", "index_col"):
        if kw in kwargs:
            raise ValueError("Keywords 'index' and 'index_col' not supported. Use .set_index() on the result.")
    for kw in ("iterator", "chunksize", "nrows", "compression"):
        if kwargs.get(kw) is not None:
            raise ValueError("%s is not supported by kav1x.dask.read_csv" % kw)
    if kwargs.get("lineterminator") not in (None, "\n"):
        raise ValueError("only newline-terminated records are split")
    if isinstance(kwargs.get("header"), list):
        raise TypeError("a list of header rows is not supported")
    skiprows = kwargs.get("skiprows")
    if isinstance(skiprows, int):
        lastskiprow = firstrow = skiprows
    elif skiprows is None:
        lastskiprow = firstrow = 0
    else:
        skipped = set(skiprows)
        lastskiprow = max(skipped)
        firstrow = min(set(range(len(skipped) + 1)) - skipped)

    file_parts = plan(urlpath, blocksize, storage_options)
    first = file_parts[0][0]
    b_sample = _sample(first.fs, first.path, first.size, sample)

    names = kwargs.get("names", None)
    header = kwargs.get("header", "infer" if names is None else None)
    need = 1 if header is None else 2
    lines = b_sample.split(b"\n", lastskiprow + need)
    nlines = 0 if not lines else len(lines) - int(not lines[-1])
    if nlines < lastskiprow + need and len(b_sample) >= sample:
        raise ValueError("Sample is not large enough to include at least one row of data. Please increase `sample`.")
    if isinstance(header, int):
        firstrow += header
    header_line = b"" if header is None else lines[firstrow] + b"\n"

    head_kwargs = kwargs.copy()
    head_kwargs.pop("skipfooter", None)
    head = pd.read_csv(io.BytesIO(b_sample), nrows=sample_rows, **head_kwargs)
    specified_dtypes = kwargs.get("dtype", {})
    if specified_dtypes is None:
        specified_dtypes = {}
    if assume_missing and isinstance(specified_dtypes, dict):
        for c in head.columns:
            if is_integer_dtype(head[c].dtype) and c not in specified_dtypes:
                head[c] = head[c].astype(float)

    # Each partition's bytes come from a task of its own, run on its worker.
    block_lists = [[(_partition_bytes, p) for p in parts] for parts in file_parts]
    return text_blocks_to_pandas(
        pd.read_csv,
        block_lists,
        header_line,
        head,
        kwargs,
        enforce=enforce,
        specified_dtypes=specified_dtypes,
        path=None,
        blocksize=_parse_blocksize(blocksize),
        urlpath=urlpath,
    )


class KavWorkerPlugin(WorkerPlugin):
    """Imports kav1x in every worker of a distributed cluster, so that the
    compression "kav" is known there."""

    name = "kav1x"

    def setup(self, worker: Any) -> None:
        import kav1x  # noqa: F401  (importing registers "kav" with fsspec)


def register(client: Any) -> None:
    """Make every worker of ``client``'s cluster, present and future,
    import kav1x (registering "kav" with fsspec there)."""
    if WorkerPlugin is object:
        raise ImportError("kav1x.dask.register needs the distributed package")
    client.register_worker_plugin(KavWorkerPlugin(), name=KavWorkerPlugin.name)
