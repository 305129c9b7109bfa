"""Type hints for the extension kav1x._core (the library's calls)."""

from typing import Callable, List, Optional, Tuple, Union

Buffer = Union[bytes, bytearray, memoryview]

BLOCK_SIZE: int
MAX_PACKED_BLOCK: int
NAME_MAX: int
CHECK_NONE: int
CHECK_DATA: int
CHECK_PACKED: int
F_SRC_STDIN: int
F_DST_STDOUT: int
F_PARTS: int
F_NAME_PATH: int
S_OK: int
S_SIGNATURE: int
S_HEADER: int
S_MEMBER_END: int
S_END: int
S_END_TRAILING_ZEROS: int
S_END_TRAILING_GARBAGE: int
S_BLOCK: int
S_NOT_KAV: int
S_CORRUPTED: int
S_CHECKSUM: int
S_PACKED_CHECKSUM: int
S_DATA_VIOLATION: int
S_TRUNCATED: int
S_READ_FAILED: int
LIBRARY_VERSION: str

class KavError(OSError):
    """A damaged, cut or foreign container or stream."""

    status: int
    code: int

class Header:
    writer_version: int
    library_version: int
    needed_version: int
    method: int
    level: int
    flags: int
    filter: int
    mode: int
    notes: int
    mtime: int
    header_size: int
    name: bytes
    method_text: str
    raw: bytes
    @staticmethod
    def from_raw(raw: Buffer) -> Header: ...

class Reader:
    header: Optional[Header]
    members: int
    done: bool
    position: int
    def __init__(self, threads: int = 1, verify: bool = True, chunk: int = 0) -> None: ...
    def set_source(self, source: Optional[Callable[[memoryview], int]]) -> None: ...
    def reset(self) -> None: ...
    def begin_blocks(self, header: Header) -> None: ...
    def readinto(self, buffer: Union[bytearray, memoryview]) -> int: ...
    def read(self, n: int) -> bytes: ...
    def skip(self, n: int) -> int: ...
    def read_lines(self, n: int, from_start: bool) -> bytes: ...
    def prime(self) -> bool: ...

class Writer:
    header: Optional[Header]
    def __init__(
        self, level: int = 0, filter: int = 0, checksum: int = 1, crc32: bool = False, threads: int = 1
    ) -> None: ...
    def begin(self, name: Optional[bytes] = None, mode: int = 0, mtime: int = 0, flags: int = 0) -> None: ...
    def write(self, data: Buffer, sink: Callable[[bytes], object]) -> None: ...
    def end(self, sink: Callable[[bytes], object]) -> None: ...
    def reset(self) -> None: ...

WalkEntry = Tuple[int, int, int, int, int, int, int, int, Optional[Header]]

def compress(
    data: Buffer,
    level: int = 0,
    filter: int = 0,
    checksum: int = 1,
    crc32: bool = False,
    threads: int = 1,
    name: Optional[bytes] = None,
    mode: int = 0,
    mtime: int = 0,
    flags: int = 0,
) -> bytes: ...
def decompress(data: Buffer, threads: int = 1) -> bytes: ...
def block_compress(data: Buffer, level: int = 0) -> bytes: ...
def block_decompress(data: Buffer, capacity: int) -> bytes: ...
def status_message(status: int) -> str: ...
def walk(source: Union[Buffer, int, Callable[[int, int], bytes]]) -> List[WalkEntry]: ...
