"""KavFile and kav1x.open: modes, text mode, the reading calls, seek and
tell against io.BytesIO over the same data, attributes, and closing."""

from __future__ import annotations

import array
import io
import os
import sys
import threading
import time

import pytest

import kav1x
from conftest import kavp, mixed_data, program_pack, text_data

B = kav1x.BLOCK_SIZE


def members(*parts: bytes, **settings) -> bytes:
    return b"".join(kav1x.compress(p, **settings) for p in parts)


class OneWay(io.RawIOBase):
    """A stream that cannot seek, as a pipe."""

    def __init__(self, data: bytes) -> None:
        self._f = io.BytesIO(data)

    def readable(self) -> bool:
        return True

    def readinto(self, b) -> int:
        return self._f.readinto(b)


# ---- modes


def test_write_modes(tmp_path):
    p = tmp_path / "m.kav"
    with kav1x.open(p, "xb") as f:
        assert (f.writable(), f.readable(), f.seekable()) == (True, False, False)
        f.write(b"one\n")
    with pytest.raises(FileExistsError):
        kav1x.open(p, "x")
    with kav1x.open(p, "ab") as f:
        f.write(b"two\n")
    assert kav1x.decompress(p.read_bytes()) == b"one\ntwo\n"
    with kav1x.open(p, "w") as f:  # truncates
        f.write(memoryview(b"three\n"))
    with kav1x.open(p, "r") as f:
        assert (f.writable(), f.readable(), f.seekable()) == (False, True, True)
        assert f.read() == b"three\n"
        with pytest.raises(io.UnsupportedOperation):
            f.write(b"x")
    with kav1x.open(p, "wb") as f, pytest.raises(io.UnsupportedOperation):
        f.read()


@pytest.mark.parametrize("mode", ["rw", "rb+", "r+", "br", "U", "wt+", ""])
def test_bad_modes(tmp_path, mode):
    with pytest.raises(ValueError):
        kav1x.open(tmp_path / "never.kav", mode)
    assert not (tmp_path / "never.kav").exists()


def test_binary_mode_takes_no_text_arguments(tmp_path):
    for kw in ({"encoding": "utf-8"}, {"errors": "strict"}, {"newline": ""}):
        with pytest.raises(ValueError):
            kav1x.open(tmp_path / "b.kav", "wb", **kw)


def test_bad_settings(tmp_path):
    for kw in ({"level": 10}, {"filter": 17}, {"checksum": 3}, {"threads": 0}, {"level": -1}):
        with pytest.raises(ValueError):
            kav1x.open(tmp_path / "s.kav", "wb", **kw)
        with pytest.raises(ValueError):
            kav1x.compress(b"x", **kw)
    with pytest.raises(ValueError):
        kav1x.decompress(kav1x.compress(b"x"), threads=0)


def test_text_modes(tmp_path):
    p = tmp_path / "t.kav"
    text = "première ligne\r\nzweite Zeile\nlast line without end"
    with kav1x.open(p, "wt", encoding="utf-8", newline="") as f:
        assert isinstance(f, io.TextIOWrapper)
        f.write(text)
    assert kav1x.decompress(p.read_bytes()) == text.encode("utf-8")
    with kav1x.open(p, "rt", encoding="utf-8", newline="") as f:
        assert list(f) == ["première ligne\r\n", "zweite Zeile\n", "last line without end"]
    with kav1x.open(p, "rt", encoding="utf-8") as f:  # universal newlines
        assert f.read() == text.replace("\r\n", "\n")
    with kav1x.open(p, "rt", encoding="ascii", errors="replace") as f:
        assert f.readline() == "premi\ufffd\ufffdre ligne\n"
    with kav1x.open(p, "at", encoding="utf-8") as f:
        f.write("\nappended")
    with kav1x.open(p, "rt", encoding="utf-8", newline="") as f:
        assert f.read().endswith("line without end\nappended")
    with pytest.raises(FileExistsError):
        kav1x.open(p, "xt", encoding="utf-8")


# ---- reading


@pytest.fixture(scope="module")
def three():
    """Three members: two blocks and a bit, nothing, and a few lines."""
    parts = [mixed_data(2 * B + 999, 4), b"", text_data(5000, 6)]
    return b"".join(parts), members(*parts)


def test_reading_calls(three):
    plain, packed = three
    with kav1x.open(io.BytesIO(packed)) as f:
        assert f.read(0) == b""
        assert f.read(10) == plain[:10]
        assert f.read1(5) == plain[10:15]
        buf = bytearray(B + 7)
        assert f.readinto(buf) == len(buf) and buf == plain[15 : 15 + len(buf)]
        at = 15 + len(buf)
        ints = array.array("i", bytes(1600))
        assert f.readinto(ints) == 1600 and ints.tobytes() == plain[at : at + 1600]
        at += 1600
        assert f.peek(1)[:3] == plain[at : at + 3]
        assert f.tell() == at
        line = f.readline()
        assert line == plain[at : plain.index(b"\n", at) + 1]
        at += len(line)
        assert f.readline(3) == plain[at : at + 3]
        assert f.read() == plain[at + 3 :]
        assert f.read() == b"" and f.read(5) == b"" and f.readline() == b""
        assert f.tell() == len(plain)


def test_iteration_and_readlines():
    plain = text_data(3 * B, 9, long_lines=True) + b"no newline at the end"
    packed = kav1x.compress(plain)
    with kav1x.open(io.BytesIO(packed)) as f:
        assert list(f) == plain.splitlines(keepends=True)
    with kav1x.open(io.BytesIO(packed)) as f:
        assert f.readlines() == plain.splitlines(keepends=True)


def test_read1_gives_something_until_the_end(three):
    plain, packed = three
    got = []
    with kav1x.open(io.BytesIO(packed)) as f:
        while True:
            b = f.read1()
            if not b:
                break
            got.append(b)
    assert b"".join(got) == plain and len(got) > 1


def test_read_from_an_object_without_readinto(three):
    plain, packed = three

    class ReadOnly:
        def __init__(self):
            self._f = io.BytesIO(packed)

        def read(self, n=-1):
            return self._f.read(min(n, 1000))

    with kav1x.open(ReadOnly()) as f:
        assert f.read() == plain
        assert not f.seekable()


# ---- seek and tell


SEEKS = [
    (io.SEEK_SET, 5),
    (io.SEEK_CUR, B),  # forward across a block
    (io.SEEK_SET, 3),  # back inside the first block
    (io.SEEK_END, -100),  # into the last member
    (io.SEEK_SET, 2 * B + 999),  # exactly the start of the third member's data
    (io.SEEK_CUR, -2 * B),  # back across members
    (io.SEEK_SET, 0),
    (io.SEEK_SET, B),  # exactly a block boundary
    (io.SEEK_CUR, -1),
    (io.SEEK_END, 0),
    (io.SEEK_SET, 10**9),  # past the end stops at the end
    (io.SEEK_CUR, -1000),
]


@pytest.mark.parametrize("piece", [1, 1000, B + 1])
def test_seek_against_bytesio(three, piece):
    plain, packed = three
    oracle = io.BytesIO(plain)
    with kav1x.open(io.BytesIO(packed)) as f:
        for whence, offset in SEEKS:
            target = f.seek(offset, whence)
            want = min(oracle.seek(offset, whence), len(plain))
            oracle.seek(want)
            assert target == want == f.tell()
            assert f.read(piece) == oracle.read(piece)
            assert f.tell() == oracle.tell()
            assert f.readline() == oracle.readline()


def test_seek_errors(three):
    plain, packed = three
    with kav1x.open(io.BytesIO(packed)) as f:
        with pytest.raises(ValueError):
            f.seek(-1)
        with pytest.raises(ValueError):
            f.seek(0, 3)
        assert f.tell() == 0
    with kav1x.open(OneWay(packed)) as f:
        assert not f.seekable()
        assert f.seek(1000) == 1000  # forward still decodes
        assert f.read(5) == plain[1000:1005]
        with pytest.raises(io.UnsupportedOperation):
            f.seek(10)


def test_seek_from_an_origin_inside_a_file(three):
    plain, packed = three
    raw = io.BytesIO(b"prefix that is not part of it" + packed)
    raw.seek(29)
    with kav1x.open(raw) as f:
        f.seek(-50, io.SEEK_END)
        assert f.read() == plain[-50:]
        f.seek(7)
        assert f.read(100) == plain[7:107]


def test_seek_in_text_mode(tmp_path):
    p = tmp_path / "s.kav"
    lines = ["line %d\n" % i for i in range(100000)]
    with kav1x.open(p, "wt", encoding="ascii") as f:
        f.writelines(lines)
    with kav1x.open(p, "rt", encoding="ascii") as f:
        f.readline()
        mark = f.tell()
        rest = f.readline()
        f.seek(0, io.SEEK_END)
        f.seek(mark)
        assert f.readline() == rest == lines[1]


# ---- attributes


def test_attributes_of_the_member_being_read(program, tmp_path):
    a = tmp_path / "first.txt"
    a.write_bytes(text_data(B + 10, 1)[: B + 10])
    os.chmod(a, 0o604)
    os.utime(a, (1_000_000_000, 1_234_567_890))
    b = tmp_path / "second.bin"
    b.write_bytes(b"x" * 100)
    os.chmod(b, 0o755)
    both = tmp_path / "both.kav"
    r = kavp("-q", "-o", str(both), str(a), str(b))
    assert r.returncode == 0, r.stderr
    with kav1x.open(both) as f:
        assert (f.name, f.mode & 0o777, f.mtime) == ("first.txt", 0o604, 1_234_567_890)
        f.read(B + 10)
        assert f.name == "first.txt"
        f.read(1)
        assert (f.name, f.mode & 0o777) == ("second.bin", 0o755)
        f.seek(3)
        assert f.name == "first.txt"


def test_writing_stores_base_name_and_time(program, tmp_path):
    sub = tmp_path / "dir"
    sub.mkdir()
    p = sub / "notes.txt.kav"
    before = int(time.time())
    with kav1x.open(p, "wb") as f:
        assert (f.name, f.mode) == ("notes.txt.kav", 0)
        assert before <= f.mtime <= int(time.time())
        f.write(b"hello\n")
    h = kav1x.blocks(p)[0].header
    assert (h.name, h.mode) == (b"notes.txt.kav", 0)
    assert before <= h.mtime <= int(time.time())
    # The program restores the file under that name.
    out = tmp_path / "out"
    out.mkdir()
    r = kavp("-d", "-p" + str(out), str(p))
    assert r.returncode == 0, r.stderr
    assert (out / "notes.txt.kav").read_bytes() == b"hello\n"

    buf = io.BytesIO()
    with kav1x.open(buf, "wb") as f:
        assert f.name == ""
        f.write(b"to a file object")
    assert not buf.closed  # the caller's
    h = kav1x.blocks(buf.getvalue())[0].header
    assert (h.name, h.mode) == (b"", 0)
    assert before <= h.mtime <= int(time.time())


# ---- closing


def test_closing(tmp_path):
    raw = io.BytesIO()
    f = kav1x.open(raw, "wb")
    f.write(b"data")
    f.close()
    f.close()
    assert f.closed and not raw.closed
    for call in (lambda: f.write(b"x"), f.tell, f.flush, f.writable):
        with pytest.raises(ValueError):
            call()
    with kav1x.open(io.BytesIO(raw.getvalue())) as g:
        pass
    for call in (g.read, g.readline, lambda: g.seek(0), g.readable):
        with pytest.raises(ValueError):
            call()
    p = tmp_path / "c.kav"
    with kav1x.open(p, "wb") as h:
        h.write(b"x")
    assert h.closed and h._fp is None


def test_write_accepts_buffers(tmp_path):
    p = tmp_path / "buf.kav"
    with kav1x.open(p, "wb", threads=2) as f:
        assert f.write(bytearray(b"ab")) == 2
        assert f.write(array.array("h", [1, 2, 3])) == 6
        assert f.write(memoryview(b"xyz")[1:]) == 2
        assert f.tell() == 10
    assert kav1x.decompress(p.read_bytes()) == b"ab" + array.array("h", [1, 2, 3]).tobytes() + b"yz"


def test_large_writes_in_many_pieces(program, tmp_path):
    plain = mixed_data(5 * B + 17, 12)
    p = tmp_path / "pieces.kav"
    with kav1x.open(p, "wb", level=1, threads=3) as f:
        for i in range(0, len(plain), 77777):
            f.write(plain[i : i + 77777])
    r = kavp("-d", "-c", str(p))
    assert r.returncode == 0 and r.stdout == plain
    assert p.read_bytes()[kav1x.blocks(p)[0].header.header_size :] == kav1x.compress(plain, level=1)[
        kav1x.blocks(kav1x.compress(plain, level=1))[0].header.header_size :
    ]


# ---- the GIL


def runs_beside(call) -> bool:
    """Whether another thread ran Python code while `call` was running.

    With a switch interval far longer than the call, the interpreter hands
    the GIL over only where it is released explicitly: a thread waiting for
    it gets in during the call only if the call lets go of it."""
    gate = threading.Lock()
    gate.acquire()
    state = {"finished": False, "during": None}

    def other():
        with gate:
            state["during"] = not state["finished"]

    t = threading.Thread(target=other)
    old = sys.getswitchinterval()
    sys.setswitchinterval(1000)
    try:
        t.start()
        time.sleep(0.05)  # the other thread now waits on the gate
        gate.release()
        call()
        state["finished"] = True
    finally:
        sys.setswitchinterval(old)
    t.join()
    return state["during"]


def ever_runs_beside(call, tries: int = 20) -> bool:
    """runs_beside, tried again while it says no: a loaded machine may not
    wake the other thread within one call, but a call that keeps the GIL
    never lets it in. (Each call here lets go of the GIL only to code.)"""
    return any(runs_beside(call) for _ in range(tries))


def test_the_gil_is_released_while_coding():
    plain = mixed_data(16 << 20, 2)
    packed = kav1x.compress(plain)
    assert ever_runs_beside(lambda: kav1x.compress(plain))
    assert ever_runs_beside(lambda: kav1x.decompress(packed))
    f = kav1x.open(io.BytesIO(packed))  # its header read: the read is all decoding
    assert ever_runs_beside(f.read)
    # The check itself: a call that keeps the GIL is seen as such.
    assert not ever_runs_beside(lambda: sum(range(3_000_000)), tries=3)
