"""Cutting one container into partitions at block boundaries: pure Python
over the lengths of its blocks.

Every line then lands in exactly one partition by the delimiter rule of
Dask's readers, which Reader.read_lines applies as it decodes: a partition
starts after the first newline at or after its start (at the file's start:
at once) and ends after the first newline at or after its end, or at the end
of the file; a partition with no newline of its own holds nothing, the line
through it belonging to a partition before it."""

from __future__ import annotations

import bisect
from typing import List, Optional, Sequence, Tuple


def plan_cuts(plain_lens: Sequence[int], blocksize: Optional[int]) -> List[Tuple[int, int]]:
    """Group consecutive blocks into partitions of about ``blocksize``
    decoded bytes: ranges [first, end) of block numbers.

    As Dask cuts a plain file of T bytes: into n = T // blocksize parts (at
    least one), spreading the spare bytes, here each cut at the block
    boundary nearest to i * T / n. When T and blocksize are multiples of the
    block size, the cuts are exactly Dask's. Every block is in exactly one
    range; a file without blocks gives no range. ``blocksize`` None (or 0)
    keeps the whole file in one partition.
    """
    count = len(plain_lens)
    if count == 0:
        return []
    ends = []
    total = 0
    for n in plain_lens:
        total += n
        ends.append(total)
    parts = 1 if not blocksize else max(1, total // blocksize)
    cuts = []  # block numbers at which a new partition begins
    last = 0
    for i in range(1, parts):
        target = total * i / parts
        j = bisect.bisect_left(ends, target)
        # ends[j] >= target > ends[j - 1]: take the nearer of the two boundaries.
        if j > 0 and (j >= count or target - ends[j - 1] <= ends[j] - target):
            j -= 1
        begin = j + 1  # the partition begins after block j
        if last < begin < count:
            cuts.append(begin)
            last = begin
    bounds = [0] + cuts + [count]
    return [(bounds[k], bounds[k + 1]) for k in range(len(bounds) - 1)]
