"""KavFile and open(): .kav files as binary file objects, shaped like gzip's."""

from __future__ import annotations

import bisect
import builtins
import io
import os
import time
from typing import Any, BinaryIO, List, Optional, Tuple, Union

from . import _core

_LINE_PIECE = 1 << 16  # decoded bytes read ahead for readline() and peek()
_READ1_PIECE = _core.BLOCK_SIZE
_ALL_PIECE = 1 << 24  # read() of everything goes in pieces of this size

_MODES = {"r": "r", "rb": "r", "w": "w", "wb": "w", "x": "x", "xb": "x", "a": "a", "ab": "a"}


def _source_of(fp: Any):
    """A readinto-like callable over a binary file object."""
    readinto = getattr(fp, "readinto", None)
    if readinto is not None:
        return readinto

    def source(view: memoryview) -> int:
        data = fp.read(len(view))
        view[: len(data)] = data
        return len(data)

    return source


class KavFile(io.BufferedIOBase):
    """A .kav file read or written as a binary stream.

    ``file`` is a path (opened and closed here) or a binary file object
    (used from its current position and left open). ``mode`` is ``"rb"``
    (``"r"``), ``"wb"`` (``"w"``), ``"xb"`` (``"x"``) or ``"ab"`` (``"a"``,
    which adds a member after what the file holds).

    Reading gives the data of every member, one after the other; damage
    raises :class:`kav1x.KavError` once the data before it have been given
    out. ``seek`` goes forward by decoding and backward through the block
    records (the file object must then be seekable). The attributes
    ``name``, ``mode`` and ``mtime`` are those stored in the header of the
    member being read: its name (``""`` when none), its mode word (0 when
    none) and its time in seconds since 1970 (0 when none). Note that
    ``mode`` is that number, not the mode the file was opened with.

    Writing makes one member, coded in blocks of 256 KiB as data come in;
    ``close()`` writes the last block and the end marker. Written to a path,
    the member stores the path's base name and the time of writing (its
    mode is not known: 0); written to a file object, no name. ``level``,
    ``filter``, ``checksum``, ``crc32`` and ``threads`` are those of
    :func:`kav1x.compress`; ``threads`` also serves reading.

    One thread at a time may use a KavFile.
    """

    def __init__(
        self,
        file: Union[str, bytes, os.PathLike, BinaryIO],
        mode: str = "rb",
        *,
        level: int = 0,
        filter: int = 0,
        checksum: int = _core.CHECK_DATA,
        crc32: bool = False,
        threads: int = 1,
    ) -> None:
        self._fp: Any = None
        self._owns = False
        self._reader: Optional[_core.Reader] = None
        self._writer: Optional[_core.Writer] = None
        self._failed = False
        if mode not in _MODES:
            raise ValueError("invalid mode: %r" % (mode,))
        kind = _MODES[mode]
        from . import _check_settings

        _check_settings(level, filter, checksum, threads)
        path = None
        if isinstance(file, (str, bytes, os.PathLike)):
            path = file
            # Reading unbuffered: the reader takes a megabyte at a time anyway.
            self._fp = builtins.open(file, kind + "b", buffering=0 if kind == "r" else -1)
            self._owns = True
        elif hasattr(file, "read" if kind == "r" else "write"):
            self._fp = file
        else:
            raise TypeError("file must be a path or a binary file object")
        self.name = ""
        self.mode = 0
        self.mtime = 0
        self._pos = 0
        self._buf = b""
        self._bufpos = 0
        try:
            if kind == "r":
                self._open_reader(threads)
            else:
                self._open_writer(path, level, filter, checksum, crc32, threads)
        except BaseException:
            self._close_fp()
            raise

    # ---- set-up and state

    def _open_reader(self, threads: int) -> None:
        self._reader = _core.Reader(threads)
        self._reader.set_source(_source_of(self._fp))
        self._origin: Optional[int] = None
        try:
            if self._fp.seekable():
                self._origin = self._fp.tell()
        except (AttributeError, OSError):
            self._origin = None
        self._index: Optional[Tuple[List[int], list, int]] = None
        self._members_seen = 0
        # The first header now: a file that is no container fails at open, and
        # the attributes are there before the first read.
        self._reader.prime()
        self._note_member()

    def _open_writer(self, path: Any, level: int, filter: int, checksum: int, crc32: bool, threads: int) -> None:
        name = None
        if path is not None:
            base = os.path.basename(os.fsencode(path))
            if 0 < len(base) <= _core.NAME_MAX:
                name = base
        self.name = os.fsdecode(name) if name else ""
        self.mtime = int(time.time())
        self._writer = _core.Writer(level, filter, checksum, bool(crc32), threads)
        self._writer.begin(name, 0, self.mtime, 0)

    def _note_member(self) -> None:
        r = self._reader
        if r.members != self._members_seen:
            self._members_seen = r.members
            self._set_member(r.header)

    def _set_member(self, h: Optional[_core.Header]) -> None:
        if h is not None:
            self.name = os.fsdecode(h.name)
            self.mode = h.mode
            self.mtime = h.mtime

    def _check_open(self) -> None:
        if self.closed:
            raise ValueError("I/O operation on closed file")

    def _check_reading(self) -> _core.Reader:
        self._check_open()
        if self._reader is None:
            raise io.UnsupportedOperation("not open for reading")
        return self._reader

    def _check_writing(self) -> _core.Writer:
        self._check_open()
        if self._writer is None:
            raise io.UnsupportedOperation("not open for writing")
        if self._failed:
            raise ValueError("an earlier write failed; the member is incomplete")
        return self._writer

    def readable(self) -> bool:
        self._check_open()
        return self._reader is not None

    def writable(self) -> bool:
        self._check_open()
        return self._writer is not None

    def seekable(self) -> bool:
        self._check_open()
        return self._reader is not None and self._origin is not None

    def fileno(self) -> int:
        """The descriptor of the underlying file (as gzip gives it)."""
        self._check_open()
        return self._fp.fileno()

    def __repr__(self) -> str:
        state = "closed" if self.closed else ("reading" if self._reader is not None else "writing")
        return "<kav1x.KavFile %s name=%r>" % (state, self.name)

    # ---- reading

    def _buffered(self) -> int:
        return len(self._buf) - self._bufpos

    def _take(self, n: int) -> bytes:
        """Up to n bytes of the read-ahead buffer."""
        start = self._bufpos
        piece = self._buf[start : start + n]
        self._bufpos = start + len(piece)
        if self._bufpos == len(self._buf):
            self._buf, self._bufpos = b"", 0
        return piece

    def _decode(self, n: int) -> bytes:
        r = self._reader
        try:
            return r.read(n)
        finally:
            self._note_member()

    def read(self, size: Optional[int] = -1) -> bytes:
        """Read up to ``size`` bytes (all that remain when negative or None);
        fewer only at the end of the data."""
        self._check_reading()
        if size is None or size < 0:
            return self._read_all()
        if size == 0:
            return b""
        if self._buffered() == 0:
            data = self._decode(size)
        else:
            data = self._take(size)
            if len(data) < size:
                data += self._decode_after(data, size - len(data))
        self._pos += len(data)
        return data

    def _decode_after(self, taken: bytes, n: int) -> bytes:
        """Decode n bytes after `taken`, which emptied the read-ahead buffer:
        on failure `taken` goes back to it, so that nothing is lost."""
        try:
            return self._decode(n)
        except BaseException:
            self._buf, self._bufpos = taken, 0
            raise

    def _read_all(self) -> bytes:
        pieces = [self._take(self._buffered())] if self._buffered() else []
        while True:
            try:
                piece = self._decode(_ALL_PIECE)
            except BaseException:
                self._buf, self._bufpos = b"".join(pieces), 0
                raise
            if not piece:
                break
            pieces.append(piece)
        data = b"".join(pieces)
        self._pos += len(data)
        return data

    def read1(self, size: int = -1) -> bytes:
        """Read up to ``size`` bytes with at most one decoding call."""
        self._check_reading()
        if size == 0:
            return b""
        if size is None or size < 0:
            size = _READ1_PIECE
        data = self._take(size) if self._buffered() else self._decode(size)
        self._pos += len(data)
        return data

    def readinto(self, b: Any) -> int:
        """Read into a writable buffer until it is full or the data end."""
        r = self._check_reading()
        with memoryview(b) as view, view.cast("B") as out:
            n = 0
            if self._buffered():
                piece = self._take(len(out))
                n = len(piece)
                out[:n] = piece
            if n < len(out):
                try:
                    n += r.readinto(out[n:])
                except BaseException:
                    # The reader keeps its own failures for the next call;
                    # bytes already given from the buffer are not taken back.
                    if n == 0:
                        raise
                finally:
                    self._note_member()
        self._pos += n
        return n

    def readinto1(self, b: Any) -> int:
        return self.readinto(b)

    def peek(self, size: int = 0) -> bytes:
        """The next bytes without consuming them (at least one unless at the end)."""
        self._check_reading()
        if self._buffered() == 0:
            self._buf, self._bufpos = self._decode(max(size, _LINE_PIECE)), 0
        return self._buf[self._bufpos :]

    def readline(self, size: Optional[int] = -1) -> bytes:
        """Read one line, its newline included (at most ``size`` bytes)."""
        self._check_reading()
        limit = -1 if size is None or size < 0 else size
        pieces = []
        got = 0
        while limit < 0 or got < limit:
            if self._buffered() == 0:
                self._buf, self._bufpos = self._decode_after(b"".join(pieces), _LINE_PIECE), 0
                if not self._buf:
                    break
            end = self._buf.find(b"\n", self._bufpos)
            want = self._buffered() if end < 0 else end + 1 - self._bufpos
            if limit >= 0:
                want = min(want, limit - got)
            piece = self._take(want)
            pieces.append(piece)
            got += len(piece)
            if end >= 0 and piece.endswith(b"\n"):
                break
        line = b"".join(pieces)
        self._pos += len(line)
        return line

    def tell(self) -> int:
        """The position in the decoded data of all members."""
        self._check_open()
        return self._pos

    def seek(self, offset: int, whence: int = io.SEEK_SET) -> int:
        """Move to a position in the decoded data: forward by decoding,
        backward from the block that holds it; SEEK_END through the block
        records. A position past the end stops at the end."""
        r = self._check_reading()
        if whence == io.SEEK_SET:
            target = offset
        elif whence == io.SEEK_CUR:
            target = self._pos + offset
        elif whence == io.SEEK_END:
            target = self._block_index()[2] + offset
        else:
            raise ValueError("invalid whence (%r, should be 0, 1 or 2)" % (whence,))
        if target < 0:
            raise ValueError("negative seek position %d" % (target,))
        buf_start = self._pos - self._bufpos
        if buf_start <= target <= self._pos + self._buffered() and self._buf:
            # Inside what was read ahead.
            self._bufpos = target - buf_start
            self._pos = target
            return target
        if target < self._pos:
            self._seek_back(target)
            return self._pos
        skip = target - self._pos
        self._pos += len(self._take(skip))
        self._skip_to(target)
        return self._pos

    def _skip_to(self, target: int) -> None:
        """Decode forward to `target`, or to the end of the data; a fault on
        the way is raised, the position left after the bytes before it."""
        r = self._reader
        try:
            self._pos += r.skip(target - self._pos)
            if self._pos < target and not r.done:
                r.read(0)  # raises what stopped the skip
        finally:
            self._note_member()

    def _block_index(self) -> Tuple[List[int], list, int]:
        """Decoded start of every block, the blocks, and the decoded size."""
        if self._index is None:
            from . import _block_records, _walk_fileobj

            if self._origin is None:
                raise io.UnsupportedOperation("the underlying file cannot seek")
            if self._owns:
                records = _block_records(_core.walk(self._fp.fileno()))
            else:
                # The walk moves the file: the reader's next bytes are where it was.
                here = self._fp.tell()
                try:
                    records = _block_records(_walk_fileobj(_AtOrigin(self._fp, self._origin)))
                finally:
                    self._fp.seek(here)
            starts = []
            total = 0
            for rec in records:
                starts.append(total)
                total += rec.plain_len
            self._index = (starts, records, total)
        return self._index

    def _seek_back(self, target: int) -> None:
        if self._origin is None:
            raise io.UnsupportedOperation("seeking backward needs a file that can seek")
        starts, records, total = self._block_index()
        r = self._reader
        self._buf, self._bufpos = b"", 0
        r.reset()
        if not records:
            self._fp.seek(self._origin)
            self._members_seen = 0
            self._pos = 0
            r.prime()
            self._note_member()
            self._skip_to(target)
            return
        i = max(bisect.bisect_right(starts, target) - 1, 0)
        rec = records[i]
        self._fp.seek(self._origin + rec.offset)
        r.begin_blocks(rec.header)
        self._members_seen = r.members
        self._set_member(rec.header)
        self._pos = starts[i]
        self._skip_to(target)

    # ---- writing

    def _sink(self, piece: bytes) -> None:
        self._fp.write(piece)

    def write(self, data: Any) -> int:
        """Code ``data`` (any bytes-like object); returns its length."""
        w = self._check_writing()
        with memoryview(data) as view:
            n = view.nbytes
            try:
                w.write(view, self._sink)
            except BaseException:
                self._failed = True
                raise
        self._pos += n
        return n

    def flush(self) -> None:
        """Flush the underlying file. The member's data reach it in whole
        blocks: what is short of a block goes out with close()."""
        self._check_open()
        if self._writer is not None and hasattr(self._fp, "flush"):
            self._fp.flush()

    # ---- closing

    def _close_fp(self) -> None:
        fp, self._fp = self._fp, None
        if fp is not None and self._owns:
            fp.close()

    def close(self) -> None:
        """End the member when writing, and close the file when it was
        opened from a path. The library's threads end here."""
        if self.closed:
            return
        try:
            if self._writer is not None and not self._failed and self._fp is not None:
                self._writer.end(self._sink)
                if hasattr(self._fp, "flush"):
                    self._fp.flush()
        finally:
            self._reader = None
            self._writer = None
            self._buf = b""
            try:
                self._close_fp()
            finally:
                super().close()


class _AtOrigin:
    """A file object seen from a fixed origin, for walking its container."""

    def __init__(self, fp: Any, origin: int) -> None:
        self._fp = fp
        self._origin = origin

    def tell(self) -> int:
        return 0

    def seek(self, offset: int) -> None:
        self._fp.seek(self._origin + offset)

    def read(self, n: int) -> bytes:
        return self._fp.read(n)


def open(
    file: Union[str, bytes, os.PathLike, BinaryIO],
    mode: str = "rb",
    *,
    level: int = 0,
    filter: int = 0,
    checksum: int = _core.CHECK_DATA,
    crc32: bool = False,
    threads: int = 1,
    encoding: Optional[str] = None,
    errors: Optional[str] = None,
    newline: Optional[str] = None,
) -> Union[KavFile, io.TextIOWrapper]:
    """Open a .kav file in binary or text mode, as :func:`gzip.open` does.

    ``mode`` is ``"rb"``, ``"wb"``, ``"xb"`` or ``"ab"`` for a
    :class:`KavFile` (``"r"``, ``"w"``, ``"x"``, ``"a"`` are the same), or
    ``"rt"``, ``"wt"``, ``"xt"``, ``"at"`` for an :class:`io.TextIOWrapper`
    over one with ``encoding``, ``errors`` and ``newline``. The other
    arguments are those of :class:`KavFile`.
    """
    if "t" in mode:
        if "b" in mode:
            raise ValueError("invalid mode: %r" % (mode,))
    else:
        if encoding is not None:
            raise ValueError("Argument 'encoding' not supported in binary mode")
        if errors is not None:
            raise ValueError("Argument 'errors' not supported in binary mode")
        if newline is not None:
            raise ValueError("Argument 'newline' not supported in binary mode")
    binary = KavFile(
        file, mode.replace("t", ""), level=level, filter=filter, checksum=checksum, crc32=crc32, threads=threads
    )
    if "t" in mode:
        return io.TextIOWrapper(binary, io.text_encoding(encoding), errors, newline)
    return binary
