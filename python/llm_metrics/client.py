"""A client of `llm-metrics serve`, on the standard library alone (urllib): the server's
per-record results, the same as `llm-metrics faithfulness --format jsonl` gives for the same
records, with "scorer" after the metric's own keys.

    client = llm_metrics.Client("http://127.0.0.1:8080", api_key=None, timeout=10)
    result = client.faithfulness("Paris is in France.", ["Paris is the capital of France."])
    result["faithfulness"], result["faithfulness_attributions"], result["scorer"]

A refusal or failure raises ServerError with the server's status and message (and, for 503,
the seconds its Retry-After asks to wait); a server that cannot be reached, or does not
answer within `timeout`, raises ConnectionError / TimeoutError.
"""

from __future__ import annotations

# collections.abc as a module, not its classes by name: a class imported by name is checked
# as part of this module's API (stubtest).
import collections.abc
import json
import socket
import urllib.error
import urllib.request
from typing import Any, Literal, Optional, Union

Contexts = Union[collections.abc.Sequence[Optional[str]], collections.abc.Mapping[str, Optional[str]]]
RecordId = Union[str, int]

__all__ = ["Client", "ServerError"]


class ServerError(RuntimeError):
    """An answer other than 200: its status, the server's message, and for a 503 the seconds
    its Retry-After header asks to wait (None when it sent none)."""

    def __init__(self, status: int, message: str, retry_after: Optional[float] = None) -> None:
        super().__init__(f"{status}: {message}")
        self.status = status
        self.message = message
        self.retry_after = retry_after


def _record(response: str, contexts: Contexts, question: Optional[str],
            id: Optional[RecordId]) -> dict[str, Any]:
    if isinstance(contexts, str):
        # A string is a sequence too: taken as one context per character, it would be a
        # puzzling result rather than an error.
        raise TypeError("contexts must be a list of strings or a dict of column name to string, not a str")
    record: dict[str, Any] = {}
    if id is not None:
        record["id"] = id
    if question is not None:
        record["question"] = question
    record["contexts"] = dict(contexts) if isinstance(contexts, collections.abc.Mapping) else list(contexts)
    record["response"] = response
    return record


def _settings(mode: Optional[Literal["record", "row"]], ngrams: Optional[int], nskip: Optional[int],
              attributions_count: Optional[int]) -> dict[str, Any]:
    given = {"mode": mode, "ngrams": ngrams, "nskip": nskip, "attributions_count": attributions_count}
    return {k: v for k, v in given.items() if v is not None}


class Client:
    """Talks to a running `llm-metrics serve` at `url` (such as "http://127.0.0.1:8080").

    api_key: sent as "Authorization: Bearer <key>" (the server's --api-key-file).
    timeout: seconds to wait for each answer; the server's own --request-timeout bounds how
    long it scores a request.
    """

    def __init__(self, url: str, api_key: Optional[str] = None, timeout: float = 30.0) -> None:
        if not url.startswith(("http://", "https://")):
            raise ValueError(f"url must start with http:// or https://, got {url!r}")
        if timeout <= 0:
            raise ValueError(f"timeout must be positive, got {timeout}")
        self.url = url.rstrip("/")
        self.timeout = timeout
        self._api_key = api_key

    def __repr__(self) -> str:  # the key stays out of logs and tracebacks
        return f"Client({self.url!r}, timeout={self.timeout})"

    def faithfulness(self, response: str, contexts: Contexts, *, question: Optional[str] = None,
                     id: Optional[RecordId] = None, mode: Optional[Literal["record", "row"]] = None,
                     ngrams: Optional[int] = None, nskip: Optional[int] = None,
                     attributions_count: Optional[int] = None) -> dict[str, Any]:
        """The faithfulness of one response to its contexts (POST /v1/faithfulness): contexts
        as a list (named "contexts[0]", ...) or a dict of column name to text; None is a
        missing passage. The record's result, "scorer" included."""
        body = _record(response, contexts, question, id)
        body.update(_settings(mode, ngrams, nskip, attributions_count))
        result: dict[str, Any] = self._post("/v1/faithfulness", body)
        return result

    def faithfulness_batch(self, records: collections.abc.Iterable[collections.abc.Mapping[str, Any]], *,
                           mode: Optional[Literal["record", "row"]] = None, ngrams: Optional[int] = None,
                           nskip: Optional[int] = None,
                           attributions_count: Optional[int] = None) -> dict[str, Any]:
        """Many records scored as one table (POST /v1/faithfulness/batch): each a dict with
        "response" and "contexts", and optionally "question" and "id" (every record or none).
        {"results": [one result per record, in order], "scorer": ...}."""
        batch = [_record(r["response"], r["contexts"], r.get("question"), r.get("id")) for r in records]
        body: dict[str, Any] = {"records": batch}
        body.update(_settings(mode, ngrams, nskip, attributions_count))
        result: dict[str, Any] = self._post("/v1/faithfulness/batch", body)
        return result

    def faithfulness_frame(self, table: Any, *, context_columns: collections.abc.Sequence[str],
                           response_column: str = "response", question_column: Optional[str] = None,
                           id_column: Optional[str] = None, batch_size: int = 64,
                           mode: Optional[Literal["record", "row"]] = None, ngrams: Optional[int] = None,
                           nskip: Optional[int] = None,
                           attributions_count: Optional[int] = None) -> Any:
        """The per-record results of a pandas DataFrame's rows, scored by the server in
        batches of `batch_size` records (POST /v1/faithfulness/batch), as a DataFrame with the
        table's index: one column per result key ("record_id", the metric's keys; nested
        values such as attributions stay Python objects), the rows in the table's order, and
        frame.attrs["scorer"] naming what scored. A missing cell (None or NaN) is a missing
        passage or question; without `id_column` the index gives the record ids."""
        import pandas as pd

        if batch_size <= 0:
            raise ValueError(f"batch_size must be positive, got {batch_size}")
        if not context_columns:
            raise ValueError("context_columns must name at least one column")
        wanted = [response_column, *context_columns]
        wanted += [c for c in (question_column, id_column) if c is not None]
        missing = [c for c in wanted if c not in table.columns]
        if missing:
            raise KeyError(f"no column {missing[0]!r} in the table (columns: {list(table.columns)})")

        def cell(value: Any) -> Any:
            if hasattr(value, "item") and not isinstance(value, (str, bytes)):
                value = value.item()  # a numpy scalar, which json cannot write
            return None if value is None or (isinstance(value, float) and value != value) else value

        records: list[dict[str, Any]] = []
        for index, row in table.iterrows():
            record: dict[str, Any] = {
                "id": cell(row[id_column] if id_column is not None else index),
                "response": row[response_column],
                "contexts": {c: cell(row[c]) for c in context_columns},
            }
            if question_column is not None:
                record["question"] = cell(row[question_column])
            records.append(record)
        results: list[dict[str, Any]] = []
        scorer: Any = None
        for start in range(0, len(records), batch_size):
            answer = self.faithfulness_batch(records[start:start + batch_size], mode=mode,
                                             ngrams=ngrams, nskip=nskip,
                                             attributions_count=attributions_count)
            results.extend(answer["results"])
            scorer = answer.get("scorer", scorer)
        frame = pd.DataFrame(results, index=table.index)
        frame.attrs["scorer"] = scorer
        return frame

    def blanc(self, document: str, summary: str, *, id: Optional[RecordId] = None) -> dict[str, Any]:
        """BLANC-help of a summary of its document (POST /v1/blanc): {"record_id", "blanc",
        "scorer"}."""
        body: dict[str, Any] = {} if id is None else {"id": id}
        body.update({"document": document, "summary": summary})
        result: dict[str, Any] = self._post("/v1/blanc", body)
        return result

    def models(self) -> dict[str, Any]:
        """What scores each metric (GET /v1/models), as results name it."""
        result: dict[str, Any] = self._request("GET", "/v1/models", None)
        return result

    def health(self) -> dict[str, Any]:
        """GET /health: {"status": "ok"} once the models are loaded, "loading" or "draining"
        otherwise (a 503, returned here rather than raised: it is an answer to the question)."""
        try:
            result: dict[str, Any] = self._request("GET", "/health", None)
        except ServerError as e:
            if e.status == 503:
                try:
                    status = json.loads(e.message)
                except ValueError:
                    status = None
                if isinstance(status, dict):
                    return status
            raise
        return result

    def _post(self, path: str, body: dict[str, Any]) -> Any:
        return self._request("POST", path, json.dumps(body, ensure_ascii=False).encode("utf-8"))

    def _request(self, method: str, path: str, data: Optional[bytes]) -> Any:
        headers = {"Accept": "application/json"}
        if data is not None:
            headers["Content-Type"] = "application/json"
        if self._api_key is not None:
            headers["Authorization"] = f"Bearer {self._api_key}"
        request = urllib.request.Request(self.url + path, data=data, headers=headers, method=method)
        try:
            with urllib.request.urlopen(request, timeout=self.timeout) as answer:
                return json.loads(answer.read().decode("utf-8"))
        except urllib.error.HTTPError as e:
            text = e.read().decode("utf-8", errors="replace")
            message = text
            try:
                parsed = json.loads(text)
                if isinstance(parsed, dict) and isinstance(parsed.get("error"), str):
                    message = parsed["error"]
            except ValueError:
                pass
            retry = e.headers.get("Retry-After") if e.headers is not None else None
            try:
                retry_after = float(retry) if retry is not None else None
            except ValueError:
                retry_after = None
            raise ServerError(e.code, message, retry_after) from None
        except (socket.timeout, TimeoutError) as e:
            raise TimeoutError(f"{method} {self.url}{path}: no answer within {self.timeout} s") from e
        except urllib.error.URLError as e:
            if isinstance(e.reason, (socket.timeout, TimeoutError)):
                raise TimeoutError(f"{method} {self.url}{path}: no answer within {self.timeout} s") from e
            raise ConnectionError(f"{method} {self.url}{path}: {e.reason}") from e
