"""Damaged, cut and foreign input: KavError with the program's message, the
data before the fault and nothing else; and a short differential fuzz of
the entry points against the program."""

from __future__ import annotations

import io
import random
import struct

import pytest

import kav1x
import kav1x.block
import kav1x.dask
from conftest import corpus_files, kavp, mixed_data, program_errors, program_message

B = kav1x.BLOCK_SIZE
DATA = mixed_data(2 * B + 5000, 21)
GOOD = kav1x.compress(DATA, level=3)
GOOD_PACKED = kav1x.compress(DATA, level=3, checksum=kav1x.CHECK_PACKED)
RECORDS = kav1x.blocks(GOOD)
HEADER_SIZE = RECORDS[0].header.header_size


def flip(data: bytes, at: int, mask: int = 0x10) -> bytes:
    b = bytearray(data)
    b[at] ^= mask
    return bytes(b)


def set_u32(data: bytes, at: int, value: int) -> bytes:
    return data[:at] + struct.pack(">I", value) + data[at + 4 :]


def compressed_block(container: bytes, k: int) -> kav1x.BlockRecord:
    rec = kav1x.blocks(container)[k]
    assert rec.packed_len < rec.plain_len, "the fixture's block %d is compressed" % k
    return rec


# (case, damaged container, the message, bytes of data that come out before the fault)
CASES = [
    ("foreign", b"plain text, not a container\n", "not a kavp file", 0),
    ("empty", b"", "not a kavp file", 0),
    ("short", GOOD[:5], "not a kavp file", 0),
    ("7-bit", bytes([GOOD[0] & 0x7F]) + GOOD[1:], "header corrupted (transmitted through a 7-bit channel ?)", 0),
    ("dos-to-unix", GOOD[:5] + GOOD[6:], "header corrupted (DOS -> UNIX conversion ?)", 0),
    ("header checksum", flip(GOOD, HEADER_SIZE - 6), "header corrupted (checksum error)", 0),
    ("cut in header", GOOD[: HEADER_SIZE - 2], "unexpected end of file", 0),
    ("cut in record", GOOD[: RECORDS[1].offset + 3], "unexpected end of file", B),
    ("cut in data", GOOD[: RECORDS[2].data_offset + 7], "unexpected end of file", 2 * B),
    ("no end marker", GOOD[:-4], "unexpected end of file", len(DATA)),
    ("split marker", set_u32(GOOD, RECORDS[1].offset, 0xFFFFFFFF), "this file is a split kavp file", B),
    ("length too large", set_u32(GOOD, RECORDS[1].offset, 0x4000001), "kavp file corrupted", B),
    ("block above 256 KiB", set_u32(GOOD, RECORDS[1].offset, 0x40001), "block size too small -- recompile kavp", B),
    ("packed length 0", set_u32(GOOD, RECORDS[0].offset + 4, 0), "kavp file corrupted", 0),
    (
        "packed data",
        flip(GOOD_PACKED, compressed_block(GOOD_PACKED, 1).data_offset + 100),
        "Checksum error (kavp file corrupted)",
        B,
    ),
    ("trailing garbage", GOOD + b"\0\0\x01garbage", "ignoring trailing garbage in kavp file", len(DATA)),
    ("second member", GOOD + GOOD[: HEADER_SIZE + 3], "unexpected end of file", len(DATA)),
]


def stream(container: bytes, piece: int = 40000):
    """What KavFile gives, piece by piece, and the error that ended it."""
    got = []
    try:
        with kav1x.open(io.BytesIO(container)) as f:
            while True:
                b = f.read(piece)
                if not b:
                    return b"".join(got), None
                got.append(b)
    except kav1x.KavError as e:
        return b"".join(got), e


@pytest.mark.parametrize("case, bad, message, before", CASES, ids=[c[0] for c in CASES])
def test_damage_raises_the_programs_message(program, tmp_path, case, bad, message, before):
    assert message in program_message(bad, tmp_path)
    with pytest.raises(kav1x.KavError) as e:
        kav1x.decompress(bad)
    assert str(e.value) == message
    assert isinstance(e.value, OSError)
    assert e.value.status < 0 or e.value.status == kav1x._core.S_END_TRAILING_GARBAGE
    got, err = stream(bad)
    assert err is not None and str(err) == message
    assert got == DATA[:before]


def test_damaged_data_gives_every_block_before_it(program, tmp_path):
    rec = compressed_block(GOOD, 1)
    bad = flip(GOOD, rec.data_offset + rec.packed_len // 2)
    said = program_message(bad, tmp_path)
    for piece in (1000, B, 3 * B):
        got, err = stream(bad, piece)
        assert err is not None and str(err) in said and err.status in (kav1x._core.S_CHECKSUM, kav1x._core.S_DATA_VIOLATION)
        assert got == DATA[:B]
    # Seeking past the fault raises it, leaving the position after the bytes before it.
    with kav1x.open(io.BytesIO(bad)) as f:
        with pytest.raises(kav1x.KavError):
            f.seek(2 * B)
        assert f.tell() == B
        with pytest.raises(kav1x.KavError):
            f.read(1)
    # The walk sees only the records, which are intact.
    assert len(kav1x.blocks(bad)) == len(RECORDS)
    # After the error the file stays failed.
    with kav1x.open(io.BytesIO(bad)) as f:
        assert f.read(B) == DATA[:B]
        for _ in range(2):
            with pytest.raises(kav1x.KavError):
                f.read(10)


def test_walk_errors(tmp_path):
    for bad, message in [
        (b"", "not a kavp file"),
        (GOOD[: RECORDS[1].offset + 3], "unexpected end of file"),
        (set_u32(GOOD, RECORDS[1].offset, 0x4000001), "kavp file corrupted"),
        (GOOD + b"junk", "ignoring trailing garbage in kavp file"),
    ]:
        with pytest.raises(kav1x.KavError) as e:
            kav1x.blocks(bad)
        assert str(e.value) == message
        path = tmp_path / "w.kav"
        path.write_bytes(bad)
        with pytest.raises(kav1x.KavError) as e:
            kav1x.blocks(path)
        assert str(e.value) == message


def test_trailing_zeros_are_ignored():
    assert kav1x.decompress(GOOD + bytes(1000)) == DATA
    assert stream(GOOD + bytes(7)) == (DATA, None)


def test_block_stream_errors():
    stream_ = kav1x.block.compress(DATA[:5000])
    assert kav1x.block.decompress(stream_, 5000) == DATA[:5000]
    for bad, size in [(stream_, 4999), (stream_[:-1], 5000), (stream_ + b"\0", 5000), (b"", 10)]:
        with pytest.raises(kav1x.KavError) as e:
            kav1x.block.decompress(bad, size)
        assert str(e.value) == "Compressed data violation" and e.value.code < 0


# ---- differential fuzz against the program


def mutations(seed: bytes, r: random.Random, count: int):
    for _ in range(count):
        b = bytearray(seed)
        how = r.randrange(5)
        if how == 0 or len(b) < 2:
            b[r.randrange(len(b))] ^= 1 << r.randrange(8)
        elif how == 1:
            b[r.randrange(len(b))] = r.randrange(256)
        elif how == 2:
            del b[r.randrange(len(b)) :]
        elif how == 3:
            at = r.randrange(len(b))
            b[at:at] = r.randbytes(r.randrange(1, 9))
        else:
            at = r.randrange(len(b))
            b += b[at : at + r.randrange(1, 64)]
        yield bytes(b)


def test_entry_points_agree_with_the_program_on_damaged_files(program, tmp_path):
    r = random.Random(1234)
    path = tmp_path / "f.kav"
    checked = failed = 0
    # The reader's fuzz seeds start with a settings byte and a split byte; every sixth
    # seed covers each kind of container there.
    for seed_file in corpus_files("fuzz_container_api_read")[::6]:
        seed = seed_file.read_bytes()[2:]
        for bad in [seed, *mutations(seed, r, 14)]:
            path.write_bytes(bad)
            p = kavp("-d", "-c", str(path))
            said = p.stderr.decode("utf-8", "replace")
            try:
                out, err = kav1x.decompress(bad), None
            except kav1x.KavError as e:
                out, err = None, e
            got, stream_err = stream(bad, 333)
            if not program_errors(p.stderr):
                assert err is None and out == p.stdout, (seed_file.name, said, err)
                assert stream_err is None and got == p.stdout
            else:
                failed += 1
                assert err is not None and str(err) and str(err) in said, (seed_file.name, said, err)
                assert stream_err is not None and str(stream_err) == str(err)
                assert got == p.stdout, seed_file.name
            # The walk and the split readers never crash, and give no bytes the program would not.
            try:
                records = kav1x.blocks(bad)
            except kav1x.KavError:
                records = None
            if records is not None:
                try:
                    parts = kav1x.dask.plan(str(path), blocksize=1)[0]
                    pieces = b"".join(kav1x.dask._partition_bytes(q) for q in parts)
                except kav1x.KavError as e:
                    assert program_errors(p.stderr) and str(e) in said
                else:
                    assert pieces == p.stdout
            checked += 1
    assert checked > 100 and failed > 30


def test_block_decoder_never_fails_badly():
    r = random.Random(99)
    for seed_file in corpus_files("fuzz_decompress_safe"):
        seed = seed_file.read_bytes()
        for bad in [seed, *mutations(seed, r, 40)]:
            try:
                out = kav1x.block.decompress(bad, 1 << 16)
            except kav1x.KavError as e:
                assert e.status == kav1x._core.S_DATA_VIOLATION
            else:
                assert len(out) <= 1 << 16
                # What decodes is a stream the library reads back the same at any larger room.
                assert kav1x.block.decompress(bad, 1 << 17) == out


def test_bytes_read_ahead_before_a_fault_are_not_lost():
    plain = b"no newline here " * (2 * B // 16)
    packed = kav1x.compress(plain, level=1)
    rec = compressed_block(packed, 1)
    bad = flip(packed, rec.data_offset + rec.packed_len // 2)
    with kav1x.open(io.BytesIO(bad)) as f:
        assert f.read(B - 10) == plain[: B - 10]
        # readline reads ahead the last 10 bytes before the fault, then meets it.
        with pytest.raises(kav1x.KavError):
            f.readline()
        assert f.tell() == B - 10
        assert f.read(10) == plain[B - 10 : B]
        with pytest.raises(kav1x.KavError):
            f.read(1)


def test_walk_over_a_read_at_that_misbehaves():
    def too_much(offset, n):
        return GOOD[offset : offset + n] + b"!"

    with pytest.raises(ValueError):
        kav1x._core.walk(too_much)

    class Gone(Exception):
        pass

    def failing(offset, n):
        if offset > 0:
            raise Gone()
        return GOOD[offset : offset + n]

    with pytest.raises(Gone):
        kav1x._core.walk(failing)
    with pytest.raises(TypeError):
        kav1x._core.walk(lambda offset, n: "text")
    assert len(kav1x._block_records(kav1x._core.walk(lambda o, n: GOOD[o : o + n]))) == len(RECORDS)
