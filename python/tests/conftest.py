"""Shared fixtures: the program, seeded test data, and the damaged inputs."""

from __future__ import annotations

import os
import random
import subprocess
from pathlib import Path
from typing import List, Optional

import pytest

KAVP = os.environ.get("KAVP_BIN", "")
SOURCE_DIR = Path(os.environ.get("KAVP_SOURCE_DIR", Path(__file__).resolve().parents[2]))
SANITIZED = os.environ.get("KAV1X_TEST_SANITIZED") == "1"

WORDS = [b"alpha", b"beta", b"gamma", b"delta", b"kav", b"block", b"line", b"data", b"\xc3\xa9t\xc3\xa9", b"0"]


def kavp(*args: str, input: Optional[bytes] = None, cwd: Optional[Path] = None) -> subprocess.CompletedProcess:
    """Runs the program; its output and errors as bytes."""
    assert KAVP, "KAVP_BIN names the program (CTest sets it)"
    return subprocess.run([KAVP, *args], input=input, capture_output=True, cwd=cwd, timeout=120)


def text_data(size: int, seed: int, *, long_lines: bool = False) -> bytes:
    """Lines of words of varied length (some empty), about `size` bytes,
    ending with a newline."""
    r = random.Random(seed)
    out: List[bytes] = []
    n = 0
    while n < size:
        count = r.randrange(0, 400 if long_lines and r.random() < 0.05 else 14)
        line = b" ".join(r.choice(WORDS) + str(r.randrange(1000)).encode() for _ in range(count)) + b"\n"
        out.append(line)
        n += len(line)
    return b"".join(out)


def mixed_data(size: int, seed: int) -> bytes:
    """Text, a table of 16-bit samples (what the delta filters are for) and
    random bytes (stored blocks), in turn."""
    r = random.Random(seed)
    out = bytearray()
    while len(out) < size:
        kind = len(out) // 40000 % 3
        if kind == 0:
            out += text_data(40000, r.randrange(1 << 30))[:40000]
        elif kind == 1:
            v = 0
            for _ in range(20000):
                v = (v + r.randrange(-300, 300)) & 0xFFFF
                out += v.to_bytes(2, "little")
        else:
            out += r.randbytes(40000)
    return bytes(out[:size])


def csv_data(rows: int, seed: int) -> bytes:
    """A CSV file with a header: integers, floats and text."""
    r = random.Random(seed)
    lines = [b"id,count,price,label,note"]
    for i in range(rows):
        note = b" ".join(r.choice(WORDS) for _ in range(r.randrange(0, 6)))
        lines.append(b"%d,%d,%.3f,%s,%s" % (i, r.randrange(-5000, 5000), r.random() * 1000, r.choice(WORDS), note))
    return b"\n".join(lines) + b"\n"


def csv_of_size(size: int, seed: int) -> bytes:
    """csv_data cut to whole rows and padded in its last row to exactly
    `size` bytes, so that Dask's cuts of the plain file fall on block
    boundaries."""
    data = csv_data(size // 20, seed)
    assert len(data) > size
    data = data[: data.rindex(b"\n", 0, size - 40) + 1]
    last = b"%d,1,1.000,pad," % (10**9)
    return data + last + b"p" * (size - len(data) - len(last) - 1) + b"\n"


@pytest.fixture(scope="session")
def program() -> str:
    assert KAVP and os.access(KAVP, os.X_OK), "the program is built (KAVP_BIN=%r)" % KAVP
    return KAVP


def program_pack(path: Path, *options: str) -> Path:
    """Packs `path` with the program into path.kav; returns its name."""
    r = kavp("-f", "-q", *options, str(path))
    assert r.returncode == 0, r.stderr
    return Path(str(path) + ".kav")


def program_message(container: bytes, tmp: Path) -> str:
    """What the program reports testing these bytes (its diagnostic lines)."""
    f = tmp / "probe.kav"
    f.write_bytes(container)
    r = kavp("-t", str(f))  # not -q: it would silence the trailing-garbage warning
    return r.stderr.decode("utf-8", "replace")


def program_errors(stderr: bytes) -> list:
    """The program's diagnostics that are errors (or that Python treats as
    errors: bytes after the last member that are not one)."""
    out = []
    for line in stderr.decode("utf-8", "replace").splitlines():
        if not line.startswith("kavp: "):
            continue
        if "warning: " in line and "trailing garbage" not in line:
            continue
        out.append(line)
    return out


def corpus_files(target: str) -> List[Path]:
    d = SOURCE_DIR / "fuzz" / "corpus" / target
    return sorted(p for p in d.iterdir() if p.is_file())
