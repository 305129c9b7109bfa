"""An HTTP server on 127.0.0.1 that honours single byte ranges and logs what
it served. (http.server ignores Range and sends the whole file, which a
reader of ranges would take for the range.)"""

from __future__ import annotations

import http.server
import re
import threading
from dataclasses import dataclass
from typing import Dict, List, Optional, Tuple

_RANGE = re.compile(r"^bytes=(\d*)-(\d*)$")


@dataclass
class Served:
    method: str
    path: str
    range: Optional[str]  # the Range header as sent, None for none
    status: int
    first: int  # first byte sent (0 without a range)
    length: int  # bytes of body sent (HEAD: 0)


class RangeServer:
    """Serves the files put into it at http://127.0.0.1:PORT/NAME."""

    def __init__(self) -> None:
        self.files: Dict[str, bytes] = {}
        self.honour_ranges = True  # False: answer as http.server does, with the whole file
        self.log: List[Served] = []
        self._lock = threading.Lock()
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args: object) -> None:  # quiet
                pass

            def _note(self, status: int, first: int, length: int) -> None:
                with server._lock:
                    server.log.append(Served(self.command, self.path, self.headers.get("Range"), status, first, length))

            def _lookup(self) -> Optional[bytes]:
                data = server.files.get(self.path.lstrip("/"))
                if data is None:
                    self.send_response(404)
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                    self._note(404, 0, 0)
                return data

            def _span(self, size: int) -> Tuple[int, int, int]:
                """(status, first, end) for the request's Range."""
                wanted = self.headers.get("Range")
                if wanted is None or not server.honour_ranges:
                    return 200, 0, size
                m = _RANGE.match(wanted.strip())
                if m is None or (m.group(1) == "" and m.group(2) == ""):
                    return 416, 0, 0
                if m.group(1) == "":  # the last n bytes
                    n = int(m.group(2))
                    return 206, max(0, size - n), size
                first = int(m.group(1))
                last = int(m.group(2)) if m.group(2) else size - 1
                if first >= size or last < first:
                    return 416, 0, 0
                return 206, first, min(last + 1, size)

            def _answer(self, body: bool) -> None:
                data = self._lookup()
                if data is None:
                    return
                status, first, end = self._span(len(data))
                self.send_response(status)
                self.send_header("Accept-Ranges", "bytes")
                if status == 416:
                    self.send_header("Content-Range", "bytes */%d" % len(data))
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                    self._note(416, 0, 0)
                    return
                if status == 206:
                    self.send_header("Content-Range", "bytes %d-%d/%d" % (first, end - 1, len(data)))
                self.send_header("Content-Type", "application/octet-stream")
                self.send_header("Content-Length", str(end - first))
                self.end_headers()
                if body:
                    self.wfile.write(data[first:end])
                self._note(status, first, end - first if body else 0)

            def do_HEAD(self) -> None:
                self._answer(False)

            def do_GET(self) -> None:
                self._answer(True)

        self._httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self._httpd.daemon_threads = True
        self.port = self._httpd.server_address[1]
        self._thread = threading.Thread(target=self._httpd.serve_forever, daemon=True)

    def url(self, name: str) -> str:
        return "http://127.0.0.1:%d/%s" % (self.port, name)

    def take_log(self) -> List[Served]:
        with self._lock:
            log, self.log = self.log, []
        return log

    def __enter__(self) -> "RangeServer":
        self._thread.start()
        return self

    def __exit__(self, *exc: object) -> None:
        self._httpd.shutdown()
        self._httpd.server_close()
        self._thread.join(timeout=10)
