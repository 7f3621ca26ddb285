"""A loopback HTTP server that answers like the Hugging Face Hub, with faults on request.

It serves the endpoints the hub client uses, with the hub's headers:

- GET /api/models/<id>/revision/<rev>: {"id", "sha", "siblings": [{"rfilename"}]}
- HEAD|GET /<id>/resolve/<rev>/<file>: ETag (the git blob hash), X-Repo-Commit; for an LFS
  file (weights) a 302 to a download host (/_cdn/<sha256>, on "localhost" rather than
  "127.0.0.1", so that it is another host) with X-Linked-Etag (the SHA-256) and X-Linked-Size.
- GET /_cdn/<sha256>: the bytes, with Range requests.

Errors carry X-Error-Code as the hub sends it (RepoNotFound, RevisionNotFound, GatedRepo).
Every request is logged (method, path, headers) for the tests to inspect.
"""

from __future__ import annotations

import hashlib
import http.server
import threading
import time
from dataclasses import dataclass, field
from pathlib import Path


def git_blob_sha1(data: bytes) -> str:
    return hashlib.sha1(b"blob %d\0" % len(data) + data).hexdigest()


@dataclass
class Repo:
    commit: str
    files: dict[str, bytes]
    lfs: set[str] = field(default_factory=set)
    tags: dict[str, str] = field(default_factory=dict)


@dataclass
class Faults:
    api_status: dict[str, tuple[int, str]] = field(default_factory=dict)  # id -> (status, X-Error-Code)
    fail_next: list[int] = field(default_factory=list)  # statuses for the next requests, in order
    cut_once: dict[str, int] = field(default_factory=dict)  # file -> bytes sent before the first GET is cut
    corrupt: set[str] = field(default_factory=set)  # files served with one byte changed
    stall_seconds: float = 0.0  # before the body of a download
    chunk_delay: float = 0.0  # between 64 kB pieces of a download
    token: str | None = None  # the token every hub request must carry
    ignore_range: bool = False


class FakeHub:
    def __init__(self) -> None:
        self.repos: dict[str, Repo] = {}
        self.faults = Faults()
        self.log: list[tuple[str, str, dict[str, str]]] = []
        self._lock = threading.Lock()
        hub = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args: object) -> None:  # quiet
                pass

            def do_HEAD(self) -> None:
                hub._handle(self, head=True)

            def do_GET(self) -> None:
                hub._handle(self, head=False)

        self._server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self._server.daemon_threads = True
        self.port = self._server.server_address[1]
        self.url = f"http://127.0.0.1:{self.port}"
        self._thread = threading.Thread(target=self._server.serve_forever, daemon=True)
        self._thread.start()

    def close(self) -> None:
        self._server.shutdown()
        self._server.server_close()

    def add_model(self, repo_id: str, folder: Path, names: list[str], commit: str = "a" * 40,
                  extra: dict[str, bytes] | None = None) -> Repo:
        files = {n: (folder / n).read_bytes() for n in names}
        files.update(extra or {})
        repo = Repo(commit=commit, files=files,
                    lfs={n for n in files if n.endswith(".safetensors") or n.endswith(".bin")})
        self.repos[repo_id] = repo
        return repo

    def requests(self, prefix: str = "") -> list[tuple[str, str, dict[str, str]]]:
        with self._lock:
            return [r for r in self.log if r[1].startswith(prefix)]

    # ------------------------------------------------------------------ handling

    def _send(self, h: http.server.BaseHTTPRequestHandler, status: int, headers: dict[str, str],
              body: bytes = b"", head: bool = False) -> None:
        h.send_response(status)
        for k, v in headers.items():
            h.send_header(k, v)
        if "Content-Length" not in headers:
            h.send_header("Content-Length", str(len(body)))
        h.end_headers()
        if not head and body:
            h.wfile.write(body)

    def _error(self, h: http.server.BaseHTTPRequestHandler, status: int, code: str = "", head: bool = False) -> None:
        headers = {"Content-Type": "application/json"}
        if code:
            headers["X-Error-Code"] = code
            headers["X-Error-Message"] = f"{code} (fake hub)"
        self._send(h, status, headers, b'{"error": "fake hub error"}', head)

    def _handle(self, h: http.server.BaseHTTPRequestHandler, head: bool) -> None:
        path = h.path
        with self._lock:
            self.log.append(("HEAD" if head else "GET", path, {k.lower(): v for k, v in h.headers.items()}))
            forced = self.faults.fail_next.pop(0) if self.faults.fail_next else None
        if forced is not None:
            self._error(h, forced, head=head)
            return
        if path.startswith("/_cdn/"):
            self._cdn(h, path[len("/_cdn/"):], head)
            return
        if self.faults.token is not None and h.headers.get("Authorization") != f"Bearer {self.faults.token}":
            self._error(h, 401, head=head)
            return
        if path.startswith("/api/models/"):
            self._model_info(h, path[len("/api/models/"):], head)
            return
        if "/resolve/" in path:
            repo_id, rest = path[1:].split("/resolve/", 1)
            rev, _, name = rest.partition("/")
            self._resolve(h, repo_id, rev, name, head)
            return
        self._error(h, 404, head=head)

    def _repo(self, h: http.server.BaseHTTPRequestHandler, repo_id: str, rev: str, head: bool) -> tuple[Repo | None, str]:
        if repo_id in self.faults.api_status:
            status, code = self.faults.api_status[repo_id]
            self._error(h, status, code, head)
            return None, ""
        repo = self.repos.get(repo_id)
        if repo is None:
            self._error(h, 401, "RepoNotFound", head)  # as the hub answers without a token
            return None, ""
        commit = repo.commit if rev in ("main", repo.commit) else repo.tags.get(rev)
        if commit is None:
            self._error(h, 404, "RevisionNotFound", head)
            return None, ""
        return repo, commit

    def _model_info(self, h: http.server.BaseHTTPRequestHandler, rest: str, head: bool) -> None:
        import json
        import urllib.parse

        repo_id, _, rev = rest.partition("/revision/")
        repo, commit = self._repo(h, repo_id, urllib.parse.unquote(rev or "main"), head)
        if repo is None:
            return
        body = json.dumps({"id": repo_id, "sha": commit,
                           "siblings": [{"rfilename": n} for n in sorted(repo.files)]}).encode()
        self._send(h, 200, {"Content-Type": "application/json"}, body, head)

    def _resolve(self, h: http.server.BaseHTTPRequestHandler, repo_id: str, rev: str, name: str, head: bool) -> None:
        repo, commit = self._repo(h, repo_id, rev, head)
        if repo is None:
            return
        data = repo.files.get(name)
        if data is None:
            self._error(h, 404, "EntryNotFound", head)
            return
        headers = {"X-Repo-Commit": commit, "ETag": f'"{git_blob_sha1(data)}"', "Accept-Ranges": "bytes"}
        if name in repo.lfs:
            sha = hashlib.sha256(data).hexdigest()
            headers.update({"X-Linked-Etag": f'"{sha}"', "X-Linked-Size": str(len(data)),
                            "Location": f"http://localhost:{self.port}/_cdn/{sha}"})
            self._send(h, 302, headers, b"", head)
            return
        self._send(h, 200, {**headers, "Content-Type": "application/octet-stream"}, data, head)

    def _cdn(self, h: http.server.BaseHTTPRequestHandler, sha: str, head: bool) -> None:
        for repo in self.repos.values():
            for name, data in repo.files.items():
                if hashlib.sha256(data).hexdigest() == sha:
                    self._serve_bytes(h, name, data, head)
                    return
        self._error(h, 404, head=head)

    def _serve_bytes(self, h: http.server.BaseHTTPRequestHandler, name: str, data: bytes, head: bool) -> None:
        if name in self.faults.corrupt:
            data = data[:100] + bytes([data[100] ^ 1]) + data[101:]
        start = 0
        rng = h.headers.get("Range")
        if rng and rng.startswith("bytes=") and not self.faults.ignore_range:
            start = int(rng[len("bytes="):].split("-")[0])
        part = data[start:]
        h.send_response(206 if start else 200)
        h.send_header("Content-Length", str(len(part)))
        h.send_header("Accept-Ranges", "bytes")
        if start:
            h.send_header("Content-Range", f"bytes {start}-{len(data) - 1}/{len(data)}")
        h.end_headers()
        if head:
            return
        if self.faults.stall_seconds:
            time.sleep(self.faults.stall_seconds)
        with self._lock:
            cut = self.faults.cut_once.pop(name, None)
        if cut is not None:
            h.wfile.write(part[:cut])
            h.wfile.flush()
            h.close_connection = True
            h.connection.shutdown(2)
            return
        for i in range(0, len(part), 65536):
            h.wfile.write(part[i:i + 65536])
            if self.faults.chunk_delay:
                time.sleep(self.faults.chunk_delay)
