"""Single KAV1X streams, without a container (as ``lz4.block`` offers for lz4).

A stream holds no length of its own: keep the decoded length beside it and
give it to :func:`decompress`.
"""

from __future__ import annotations

from typing import Union

from . import _core

__all__ = ["compress", "decompress"]

Buffer = Union[bytes, bytearray, memoryview]


def compress(data: Buffer, *, level: int = 0) -> bytes:
    """Return one KAV1X stream of ``data`` (less than 4 GiB).

    ``level`` chooses the compressor as the program's levels do: 1 the fast
    one with the larger dictionary, 2 to 6 (and 0) the fast default, 7 to 9
    the thorough one at that level, its output optimized.
    """
    if not 0 <= level <= 9:
        raise ValueError("level must be 0 to 9")
    return _core.block_compress(data, level)


def decompress(data: Buffer, uncompressed_size: int) -> bytes:
    """Decode one KAV1X stream of at most ``uncompressed_size`` bytes.

    Returns the decoded bytes (as many as the stream holds). A damaged
    stream, one that needs more room, or bytes after its end marker raise
    :class:`kav1x.KavError` ("Compressed data violation"), whose ``code``
    is the decoder's result. The checking decoder is used: no input makes it
    read or write out of bounds.
    """
    if uncompressed_size < 0:
        raise ValueError("uncompressed_size must be 0 or more")
    return _core.block_decompress(data, uncompressed_size)
