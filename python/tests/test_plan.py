"""The partition planner, and the delimiter rule as Reader.read_lines
applies it, against Dask's own rule (fsspec's read_block) on the decoded
data."""

from __future__ import annotations

import io
import random

import pytest
from fsspec.utils import read_block

import kav1x
from kav1x import _core, _plan

B = 262144


@pytest.mark.parametrize(
    "lens, blocksize, expected",
    [
        ([], 100, []),
        ([B], 1, [(0, 1)]),  # a block is never cut
        ([B] * 4, None, [(0, 4)]),  # None: one partition per file
        ([B] * 4, 0, [(0, 4)]),
        ([B] * 8, 2 * B, [(0, 2), (2, 4), (4, 6), (6, 8)]),
        ([B] * 8, B, [(i, i + 1) for i in range(8)]),
        ([B] * 3 + [100], B, [(0, 1), (1, 2), (2, 4)]),  # a short last block joins the one before
        ([B] * 10, 3 * B, [(0, 3), (3, 7), (7, 10)]),  # 10 // 3 = 3 parts, cut near 3.33 B and 6.67 B
        ([B] * 11, 2 * B, [(0, 2), (2, 4), (4, 7), (7, 9), (9, 11)]),  # 5 parts of 2.2 B
        ([B] * 5, 100 * B, [(0, 5)]),  # blocksize above the size: one partition
        ([B, 10, 10, 10, B], B, [(0, 2), (2, 5)]),  # the cut nearest to the middle, among small blocks
    ],
)
def test_cuts(lens, blocksize, expected):
    assert _plan.plan_cuts(lens, blocksize) == expected


def test_cuts_cover_every_block_once_and_stay_near_blocksize():
    r = random.Random(7)
    for _ in range(200):
        lens = [r.choice([B, B, B, r.randrange(1, B)]) for _ in range(r.randrange(1, 60))]
        blocksize = r.randrange(1, 12) * B // 2
        cuts = _plan.plan_cuts(lens, blocksize)
        assert cuts[0][0] == 0 and cuts[-1][1] == len(lens)
        for (a, b), (c, _) in zip(cuts, cuts[1:]):
            assert a < b == c
        total = sum(lens)
        expected_parts = max(1, total // blocksize)
        assert len(cuts) <= expected_parts
        if all(n == B for n in lens):
            # Whole blocks: every part within one block of the even share.
            share = total / expected_parts
            for a, b in cuts:
                assert abs(sum(lens[a:b]) - share) <= B


def partitions_by_rule(data: bytes, bounds, **settings):
    """Each partition's lines as Reader.read_lines gives them, the reader
    placed at the partition's start by decoding up to it."""
    packed = kav1x.compress(data, **settings)
    out = []
    for s, e in bounds:
        r = _core.Reader()
        r.set_source(io.BytesIO(packed).readinto)
        r.prime()
        assert r.skip(s) == s
        out.append(r.read_lines(e - s, s == 0))
    return out


def cases():
    r = random.Random(11)
    text = b"".join(b"x" * r.randrange(0, 30) + b"\n" for _ in range(400))
    n = len(text)
    yield "even", text, [(i, min(i + 97, n)) for i in range(0, n, 97)]
    # Bounds right after a newline, right on one, and inside a line.
    nl = [i for i, c in enumerate(text) if c == 10]
    on_end = [nl[50] + 1, nl[120], nl[200] + 5]
    bounds = [0] + on_end + [n]
    yield "edges", text, list(zip(bounds, bounds[1:]))
    # A line longer than several partitions, and data without a last newline.
    long_line = text[:300] + b"y" * 1000 + text[300:] + b"tail without newline"
    m = len(long_line)
    yield "long", long_line, [(i, min(i + 128, m)) for i in range(0, m, 128)]
    yield "one", b"no newline at all", [(0, 5), (5, 17)]
    # Lines that run over block boundaries, a partition ending on a newline at a block's end.
    big = bytearray(b"z" * (3 * B))
    big[B - 1] = big[2 * B + 7] = 10
    yield "blocks", bytes(big), [(0, 10), (10, B - 1), (B - 1, B), (B, 2 * B + 7), (2 * B + 7, 3 * B)]


@pytest.mark.parametrize("name, data, bounds", list(cases()), ids=[c[0] for c in cases()])
def test_read_lines_is_dasks_rule(name, data, bounds):
    got = partitions_by_rule(data, bounds)
    want = [read_block(io.BytesIO(data), s, e - s, delimiter=b"\n") for s, e in bounds]
    assert got == want
    assert b"".join(got) == data


def test_read_lines_random_bounds():
    r = random.Random(5)
    for _ in range(200):
        data = bytes(r.choice(b"ab\n") for _ in range(r.randrange(1, 200)))
        cuts = sorted(set(r.randrange(1, len(data)) for _ in range(r.randrange(0, 6)) if len(data) > 1))
        bounds = list(zip([0] + cuts, cuts + [len(data)]))
        got = partitions_by_rule(data, bounds, level=1)
        assert got == [read_block(io.BytesIO(data), s, e - s, delimiter=b"\n") for s, e in bounds]
        assert b"".join(got) == data


def test_read_lines_refuses_data_shorter_than_promised():
    r = _core.Reader()
    r.set_source(io.BytesIO(kav1x.compress(b"abc\ndef\n")).readinto)
    r.prime()
    with pytest.raises(kav1x.KavError) as e:
        r.read_lines(100, True)
    assert e.value.status == _core.S_TRUNCATED
