"""Python and the program read each other's files exactly, for every method
(levels 1, 3 and 9) and every filter, and write the same blocks."""

from __future__ import annotations

import io
import os
import time

import pytest

import kav1x
from conftest import kavp, mixed_data, program_pack

LEVELS = [1, 3, 9]
METHODS = {1: "KAV1X-1(15)", 3: "KAV1X-1", 9: "KAV1X-999/9"}
FILTERS = list(range(17))
# Two blocks and a short third: 2 * 262144 + 12345 bytes.
SIZE = 2 * kav1x.BLOCK_SIZE + 12345


@pytest.fixture(scope="module")
def data():
    return mixed_data(SIZE, 3)


def block_stream(container: bytes) -> bytes:
    """The container after its (first) header: block records and end marker."""
    first = kav1x.blocks(container)[0]
    return container[first.header.header_size :]


@pytest.mark.parametrize("level", LEVELS)
@pytest.mark.parametrize("filter", FILTERS)
def test_program_restores_what_python_wrote(program, tmp_path, data, level, filter):
    packed = kav1x.compress(data, level=level, filter=filter)
    f = tmp_path / "p.kav"
    f.write_bytes(packed)
    r = kavp("-d", "-c", str(f))
    assert r.returncode == 0, r.stderr
    assert r.stdout == data
    # The member says what was asked for.
    # The member says what was asked for: the method of the level (2 to 6 store the level byte 5).
    h = kav1x.blocks(packed)[0].header
    assert (h.method_text, h.level, h.filter) == (METHODS[level], 5 if level == 3 else level, filter)


@pytest.mark.parametrize("level", LEVELS)
@pytest.mark.parametrize("filter", FILTERS)
def test_python_reads_what_the_program_wrote(program, tmp_path, data, level, filter):
    src = tmp_path / "input.bin"
    src.write_bytes(data)
    os.chmod(src, 0o640)
    os.utime(src, (1_600_000_000, 1_500_000_123))
    packed = program_pack(src, "-%d" % level, "--filter=%d" % filter).read_bytes()
    assert kav1x.decompress(packed) == data
    with kav1x.open(io.BytesIO(packed)) as f:
        assert (f.name, f.mtime, f.mode & 0o7777) == ("input.bin", 1_500_000_123, 0o640)
        assert f.read() == data
    # The same settings in Python give the program's blocks, byte for byte.
    assert block_stream(kav1x.compress(data, level=level, filter=filter)) == block_stream(packed)


@pytest.mark.parametrize(
    "settings, options",
    [
        ({"checksum": kav1x.CHECK_NONE}, ["-F"]),
        ({"checksum": kav1x.CHECK_PACKED}, ["-C", "-C"]),
        ({"crc32": True}, ["--crc32"]),
        ({"crc32": True, "checksum": kav1x.CHECK_PACKED, "filter": 2}, ["--crc32", "-C", "-C", "--filter=2"]),
        ({"checksum": kav1x.CHECK_NONE, "level": 9}, ["-F", "-9"]),  # the thorough method keeps its checksum
    ],
)
def test_checksum_settings_match_the_options(program, tmp_path, data, settings, options):
    src = tmp_path / "c.bin"
    src.write_bytes(data)
    theirs = program_pack(src, *options).read_bytes()
    ours = kav1x.compress(data, **settings)
    assert block_stream(ours) == block_stream(theirs)
    assert kav1x.decompress(theirs) == data
    f = tmp_path / "ours.kav"
    f.write_bytes(ours)
    r = kavp("-t", str(f))
    assert r.returncode == 0, r.stderr


def test_threads_change_nothing(data):
    one = kav1x.compress(data, level=3, threads=1)
    assert kav1x.compress(data, level=3, threads=4) == one
    assert kav1x.decompress(one, threads=4) == data
    with kav1x.open(io.BytesIO(one), threads=3) as f:
        assert f.read() == data


def test_program_reads_members_python_appended(program, tmp_path):
    a, b = mixed_data(300000, 8), mixed_data(1000, 9)
    f = tmp_path / "two.kav"
    with kav1x.open(f, "wb", level=9) as out:
        out.write(a)
    with kav1x.open(f, "ab", filter=4) as out:
        out.write(b)
    r = kavp("-d", "-c", str(f))
    # Several named members to one output: the program warns, and restores them all.
    assert r.returncode == 2 and r.stderr.count(b"warning: this is a multipart archive") == 1, r.stderr
    assert r.stdout == a + b
    # Both members carry the file's base name and the time of writing, no mode.
    headers = {rec.member: rec.header for rec in kav1x.blocks(f)}
    assert sorted(headers) == [0, 1]
    for h in headers.values():
        assert (h.name, h.mode) == (b"two.kav", 0)
        assert abs(h.mtime - time.time()) < 60


def test_empty_data(program, tmp_path):
    packed = kav1x.compress(b"")
    assert kav1x.decompress(packed) == b""
    f = tmp_path / "e.kav"
    f.write_bytes(packed)
    r = kavp("-d", "-c", str(f))
    assert (r.returncode, r.stdout) == (0, b"")
    empty = tmp_path / "empty"
    empty.write_bytes(b"")
    assert kav1x.decompress(program_pack(empty).read_bytes()) == b""
