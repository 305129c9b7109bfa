"""kav1x: .kav containers and KAV1X streams for Python.

One-shot calls (:func:`compress`, :func:`decompress`), file objects shaped
like :func:`gzip.open` (:func:`open`, :class:`KavFile`), single streams
(:mod:`kav1x.block`), the block records of a container (:func:`blocks`), and
for Dask, files split over workers at block boundaries (:mod:`kav1x.dask`).

Importing the package registers the compression ``"kav"`` (extension
``.kav``) with fsspec, when fsspec is installed.

Every call takes ``threads`` (default 1): the library's worker threads for
one call or file. The GIL is released while data are coded.
"""

from __future__ import annotations

import os
from typing import Any, BinaryIO, Iterable, List, NamedTuple, Optional, Union

from . import _core
from ._core import KavError, Header
from ._file import KavFile, open

__all__ = [
    "compress",
    "decompress",
    "open",
    "KavFile",
    "KavError",
    "Header",
    "BlockRecord",
    "blocks",
    "CHECK_NONE",
    "CHECK_DATA",
    "CHECK_PACKED",
    "BLOCK_SIZE",
]

CHECK_NONE: int = _core.CHECK_NONE
CHECK_DATA: int = _core.CHECK_DATA
CHECK_PACKED: int = _core.CHECK_PACKED
BLOCK_SIZE: int = _core.BLOCK_SIZE

Buffer = Union[bytes, bytearray, memoryview]


def _check_settings(level: int, filter: int, checksum: int, threads: int) -> None:
    if not 0 <= level <= 9:
        raise ValueError("level must be 0 to 9 (0 is the default, 3)")
    if not 0 <= filter <= 16:
        raise ValueError("filter must be 0 (none) to 16")
    if checksum not in (CHECK_NONE, CHECK_DATA, CHECK_PACKED):
        raise ValueError("checksum must be CHECK_NONE, CHECK_DATA or CHECK_PACKED")
    _check_threads(threads)


def _check_threads(threads: int) -> None:
    if not isinstance(threads, int) or threads < 1:
        raise ValueError("threads must be an integer of 1 or more")


def compress(
    data: Buffer,
    *,
    level: int = 0,
    filter: int = 0,
    checksum: int = CHECK_DATA,
    crc32: bool = False,
    threads: int = 1,
) -> bytes:
    """Return a whole .kav file (one member, no name) holding ``data``.

    ``level`` 1 to 9 chooses the method as the program's ``-1`` to ``-9`` do
    (0 is the default, 3); ``filter`` 1 to 16 is a delta filter of that
    distance (``--filter``); ``checksum`` is CHECK_NONE (``-F``), CHECK_DATA
    (the default) or CHECK_PACKED (``-C -C``); ``crc32`` uses CRC-32 in
    place of Adler-32 (``--crc32``); ``threads`` compresses blocks in
    parallel, with the same output for every count.
    """
    _check_settings(level, filter, checksum, threads)
    return _core.compress(data, level, filter, checksum, bool(crc32), threads)


def decompress(data: Buffer, *, threads: int = 1) -> bytes:
    """Return the data of every member of a .kav file, one after the other.

    As :func:`gzip.decompress`: zero bytes after the last member are
    ignored; anything else after it raises. Damaged, cut and foreign input
    raises :class:`KavError` with the program's message for the fault.
    """
    _check_threads(threads)
    return _core.decompress(data, threads)


class BlockRecord(NamedTuple):
    """One block of a container, as its block record tells it."""

    member: int  #: number of the member, from 0
    offset: int  #: offset of the block record in the file
    data_offset: int  #: offset of the block's data in the file
    plain_offset: int  #: decoded offset of the block in its member
    plain_len: int  #: decoded length
    packed_len: int  #: stored length (plain_len for a stored block)
    checksums: int  #: header flags of the checksums the record carries
    header: Header  #: the member's header


def blocks(file: Union[str, os.PathLike, Buffer, BinaryIO]) -> List[BlockRecord]:
    """List the block records of a container without decoding it.

    ``file`` is a path, the container's bytes, or a binary file object
    (read from its current position by seeking, and left there). Reads
    only signatures, headers and block records. Damage in the records, a
    cut file or bytes after the last member that are not one raise
    :class:`KavError`; damage inside block data is not seen.
    """
    entries = _walk(file)
    return _block_records(entries)


def _walk(file: Any) -> list:
    if isinstance(file, (str, os.PathLike)):
        fd = os.open(file, os.O_RDONLY | getattr(os, "O_CLOEXEC", 0))
        try:
            entries = _core.walk(fd)
        finally:
            os.close(fd)
    elif isinstance(file, (bytes, bytearray, memoryview)):
        entries = _core.walk(file)
    else:
        entries = _walk_fileobj(file)
    return entries


def _walk_fileobj(f: Any) -> list:
    origin = f.tell()

    def read_at(offset: int, n: int) -> bytes:
        f.seek(origin + offset)
        return f.read(n)

    try:
        return _core.walk(read_at)
    finally:
        f.seek(origin)


def _block_records(entries: Iterable[tuple]) -> List[BlockRecord]:
    headers = {}
    out = []
    for kind, member, offset, data_offset, plain_offset, plain_len, packed_len, sums, header in entries:
        if kind == _core.S_HEADER:
            headers[member] = header
        elif kind == _core.S_BLOCK:
            out.append(BlockRecord(member, offset, data_offset, plain_offset, plain_len, packed_len, sums, headers[member]))
        elif kind == _core.S_END_TRAILING_GARBAGE:
            _raise_status(kind)
    return out


def _raise_status(status: int) -> None:
    err = KavError(_core.status_message(status))
    err.status = status
    raise err


def _register_fsspec() -> None:
    try:
        from . import _fsspec
    except ImportError:  # fsspec is optional
        return
    _fsspec.register()


_register_fsspec()
