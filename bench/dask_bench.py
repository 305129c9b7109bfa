#!/usr/bin/python3
"""Dask benchmark: one CSV of about 1 GiB (numbers and text), rows counted
and a column summed by a distributed LocalCluster of 4 and of 8 worker
processes, read as

  kav    .csv.kav split at block boundaries (kav1x.dask.read_csv),
  plain  .csv split by Dask (dask.dataframe.read_csv),
  gz     .csv.gz and
  zst    .csv.zst, one partition each (Dask cannot split them),

in alternating rounds, reporting medians and the ratios against the split
.kav. Then, in memory, kav1x.decompress of a corpus file's .kav with
threads=8 against the container library's own one-shot call with 8 workers
(through ctypes, in this process, into a fresh buffer each time), and
KavFile.read in 1 MiB pieces against the same.

Run from the source tree after `cmake --workflow --preset release`, with
Debian's interpreter (it has Dask, pandas, numpy and zstandard):

  PYTHONPATH=build/release/python /usr/bin/python3 bench/dask_bench.py

PYTHONPATH is how the worker processes find kav1x: they are spawned, and a
path added to sys.path inside this process does not reach them. The data
go to --work (build/dask-bench by default) and are kept for later runs.
"""

from __future__ import annotations

import argparse
import ctypes
import gc
import io
import os
import shutil
import statistics
import subprocess
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent


def log(*args: object) -> None:
    print(*args, file=sys.stderr, flush=True)


def make_csv(path: Path, size: int) -> None:
    """Rows of integers, a float and text, to about `size` bytes."""
    import numpy as np
    import pandas as pd

    rng = np.random.default_rng(20)
    words = np.array(
        "alpha beta gamma delta epsilon zeta eta theta iota kappa lambda mu nu xi omicron pi rho sigma tau".split()
    )
    tmp = path.with_suffix(".tmp")
    written = 0
    first = 0
    with open(tmp, "wb") as f:
        while written < size:
            n = 200_000
            note = words[rng.integers(0, len(words), n)]
            for _ in range(int(rng.integers(1, 5))):
                note = np.char.add(np.char.add(note, " "), words[rng.integers(0, len(words), n)])
            df = pd.DataFrame(
                {
                    "id": np.arange(first, first + n),
                    "count": rng.integers(-1_000_000, 1_000_000, n),
                    "price": np.round(rng.random(n) * 10_000, 2),
                    "ratio": rng.random(n),
                    "label": words[rng.integers(0, len(words), n)],
                    "note": note,
                }
            )
            data = df.to_csv(index=False, header=first == 0).encode()
            f.write(data)
            written += len(data)
            first += n
    tmp.rename(path)


def prepare(work: Path, size: int, kavp: str) -> dict:
    work.mkdir(parents=True, exist_ok=True)
    csv = work / "table.csv"
    if not csv.exists() or abs(csv.stat().st_size - size) > size // 10:
        log("generating", csv)
        make_csv(csv, size)
    files = {"plain": csv}
    for key, suffix, cmd in [
        ("kav", ".kav", [kavp, "-q", "-f", "-k", "-T8"]),
        ("gz", ".gz", ["pigz", "-k", "-f", "-6", "-p", "8"] if shutil.which("pigz") else ["gzip", "-k", "-f", "-6"]),
        ("zst", ".zst", ["zstd", "-q", "-f", "-k", "-3", "-T8"]),
    ]:
        out = Path(str(csv) + suffix)
        if not out.exists() or out.stat().st_mtime < csv.stat().st_mtime:
            log("packing", out)
            subprocess.run(cmd + [str(csv)], check=True)
        files[key] = out
    return files


def frame(kind: str, path: Path, blocksize: str):
    import dask.dataframe as dd

    import kav1x.dask

    if kind == "kav":
        return kav1x.dask.read_csv(str(path), blocksize=blocksize)
    if kind == "plain":
        return dd.read_csv(str(path), blocksize=blocksize)
    return dd.read_csv(str(path), blocksize=None)  # compressed: one partition per file, as Dask must


def run_cluster(workers: int, files: dict, rounds: int, blocksize: str, memory: str) -> dict:
    import dask
    from distributed import Client, LocalCluster

    import kav1x.dask

    times = {k: [] for k in ("kav", "plain", "gz", "zst")}
    expected = None
    with LocalCluster(
        n_workers=workers,
        threads_per_worker=1,
        processes=True,
        memory_limit=memory,
        dashboard_address=None,
        silence_logs=40,
    ) as cluster, Client(cluster) as client:
        kav1x.dask.register(client)
        order = list(times)
        for r in range(rounds + 1):  # round 0 warms the workers and the page cache
            for kind in order[r % 4 :] + order[: r % 4]:
                df = frame(kind, files[kind], blocksize)
                t = time.perf_counter()
                rows, total = dask.compute(df["count"].count(), df["count"].sum())
                dt = time.perf_counter() - t
                if expected is None:
                    expected = (int(rows), int(total))
                assert (int(rows), int(total)) == expected, (kind, rows, total, expected)
                if r > 0:
                    times[kind].append(dt)
                log("  %d workers round %d %-5s %7.3f s  (%d partitions)" % (workers, r, kind, dt, df.npartitions))
    return {k: statistics.median(v) for k, v in times.items()}


def in_memory(corpus: Path, kavp: str, libpath: str, rounds: int) -> dict:
    import numpy as np

    import kav1x

    packed = subprocess.run([kavp, "-c", "-q", "-T8", str(corpus)], check=True, capture_output=True).stdout
    plain_len = corpus.stat().st_size
    lib = ctypes.CDLL(libpath)
    lib.kav_decompress.argtypes = [
        ctypes.c_void_p,
        ctypes.c_size_t,
        ctypes.c_void_p,
        ctypes.c_size_t,
        ctypes.POINTER(ctypes.c_size_t),
        ctypes.c_int,
    ]
    lib.kav_decompress.restype = ctypes.c_int
    src = ctypes.c_char_p(packed)

    def one_shot() -> None:
        dst = np.empty(plain_len, dtype=np.uint8)  # fresh, untouched memory, as bytes() gives
        written = ctypes.c_size_t(0)
        st = lib.kav_decompress(src, len(packed), dst.ctypes.data, plain_len, ctypes.byref(written), 8)
        assert st in (4, 5) and written.value == plain_len, st

    def module() -> None:
        assert len(kav1x.decompress(packed, threads=8)) == plain_len

    def file_pieces() -> None:
        n = 0
        with kav1x.open(io.BytesIO(packed), threads=8) as f:
            while True:
                b = f.read(1 << 20)
                if not b:
                    break
                n += len(b)
        assert n == plain_len

    times = {"c": [], "decompress": [], "read": []}
    calls = {"c": one_shot, "decompress": module, "read": file_pieces}
    order = list(times)
    for r in range(rounds + 1):
        for kind in order[r % 3 :] + order[: r % 3]:
            gc.collect()
            t = time.perf_counter()
            calls[kind]()
            dt = time.perf_counter() - t
            if r > 0:
                times[kind].append(dt)
    return {"packed": len(packed), "plain": plain_len, **{k: statistics.median(v) for k, v in times.items()}}


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--work", type=Path, default=ROOT / "build" / "dask-bench")
    ap.add_argument("--size-mib", type=int, default=1024)
    ap.add_argument("--rounds", type=int, default=5, help="rounds of the Dask runs")
    ap.add_argument("--memory-rounds", type=int, default=30, help="rounds of the in-memory runs")
    ap.add_argument("--workers", default="4,8")
    ap.add_argument("--blocksize", default="64 MiB")
    ap.add_argument("--memory", default="6GiB", help="memory limit per worker")
    ap.add_argument("--build", type=Path, default=ROOT / "build" / "release")
    ap.add_argument("--corpus", type=Path, default=Path("/work/corpus/linux.tar"))
    ap.add_argument("--skip-dask", action="store_true")
    args = ap.parse_args()
    kavp = str(args.build / "kavp")
    lib = str(args.build / "libkav1x.so")

    if not args.skip_dask:
        files = prepare(args.work, args.size_mib << 20, kavp)
        sizes = {k: p.stat().st_size for k, p in files.items()}
        print("CSV %.0f MiB; .kav %.0f MiB, .gz %.0f MiB, .zst %.0f MiB" % tuple(
            sizes[k] / 2**20 for k in ("plain", "kav", "gz", "zst")))
        for w in (int(x) for x in args.workers.split(",")):
            m = run_cluster(w, files, args.rounds, args.blocksize, args.memory)
            print(
                "%d workers: kav split %.3f s, plain split %.3f s, gz %.3f s, zst %.3f s;"
                " gz/kav %.2fx, zst/kav %.2fx, kav/plain %.2fx"
                % (w, m["kav"], m["plain"], m["gz"], m["zst"], m["gz"] / m["kav"], m["zst"] / m["kav"],
                   m["kav"] / m["plain"])
            )
    if args.corpus.exists():
        m = in_memory(args.corpus, kavp, lib, args.memory_rounds)
        print(
            "in memory, %s (%.0f MiB, .kav %.0f MiB), 8 threads: library one-shot %.1f ms, "
            "kav1x.decompress %.1f ms (%.3fx), KavFile.read 1 MiB pieces %.1f ms (%.3fx)"
            % (args.corpus.name, m["plain"] / 2**20, m["packed"] / 2**20, m["c"] * 1e3, m["decompress"] * 1e3,
               m["decompress"] / m["c"], m["read"] * 1e3, m["read"] / m["c"])
        )
    return 0


if __name__ == "__main__":
    sys.exit(main())
