"""The fsspec compression "kav" for files named *.kav."""

from __future__ import annotations

from typing import Any

import fsspec.compression
import fsspec.utils

from ._file import KavFile


def _kav_file(infile: Any, mode: str = "rb", **kwargs: Any) -> KavFile:
    # fsspec asks for "r" or "w" (or "a", "x") over a binary file it opened.
    return KavFile(infile, mode[0] + "b", **kwargs)


def register() -> None:
    """Register "kav" for the extension "kav"; once per process."""
    if fsspec.compression.compr.get("kav") is _kav_file:
        return
    fsspec.compression.register_compression("kav", _kav_file, "kav", force=True)
