"""llm_metrics.Client against `llm-metrics serve` started on a free loopback port: its results
are the command line's per-record results for the same records (with "scorer"), and every
refusal comes back as ServerError with the server's status and message."""

from __future__ import annotations

import csv
import json
import os
import re
import signal
import subprocess
import threading
import time
import urllib.request
from collections.abc import Iterator
from pathlib import Path
from typing import Any, Optional

import pytest

import llm_metrics
from llm_metrics import Client, ServerError

BINARY_DIR = Path(os.environ.get("LLM_METRICS_BINARY_DIR", "build"))
TOOL = BINARY_DIR / "bin" / "llm-metrics"
SOURCE = Path(__file__).resolve().parents[2]
RAG = SOURCE / "examples" / "rag.csv"
SUMMARIES = SOURCE / "examples" / "summaries.csv"


class Server:
    def __init__(self, tmp: Path, *args: str) -> None:
        self.log = tmp / "server.log"
        self._err = self.log.open("wb")
        self.proc = subprocess.Popen([str(TOOL), "serve", "--port", "0", *args],
                                     stdout=subprocess.DEVNULL, stderr=self._err)
        deadline = time.monotonic() + 60
        self.port = 0
        while time.monotonic() < deadline:
            text = self.log.read_text(errors="replace")
            m = re.search(r'"event":"listening".*?"port":(\d+)', text)
            if m:
                self.port = int(m.group(1))
            if '"event":"ready"' in text:
                return
            if self.proc.poll() is not None:
                break
            time.sleep(0.02)
        raise AssertionError(f"server not ready:\n{self.log.read_text(errors='replace')}")

    @property
    def url(self) -> str:
        return f"http://127.0.0.1:{self.port}"

    def stop(self) -> int:
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self._err.close()
        return self.proc.returncode


@pytest.fixture(scope="module")
def server(tmp_path_factory: pytest.TempPathFactory) -> Iterator[Server]:
    s = Server(tmp_path_factory.mktemp("serve"))
    yield s
    assert s.stop() == 0


def cli_lines(*args: str) -> list[dict[str, Any]]:
    out = subprocess.run([str(TOOL), *args, "--format", "jsonl"], check=True, capture_output=True, text=True)
    return [json.loads(line) for line in out.stdout.splitlines()]


def rag_rows() -> list[dict[str, str]]:
    with RAG.open(newline="") as f:
        return list(csv.DictReader(f))


def blank_is_none(text: str) -> Optional[str]:
    return text if text != "" else None


def without_scorer(result: dict[str, Any]) -> dict[str, Any]:
    return {k: v for k, v in result.items() if k != "scorer"}


def test_faithfulness_is_the_command_lines(server: Server) -> None:
    client = Client(server.url, timeout=30)
    expected = cli_lines("faithfulness", "--input", str(RAG), "--context-column", "retrieved",
                         "--context-column", "wiki", "--question-column", "question", "--mode", "row")
    rows = rag_rows()
    assert len(expected) == len(rows)
    records = [{"id": r["id"], "question": blank_is_none(r["question"]),
                "contexts": {"retrieved": blank_is_none(r["retrieved"]), "wiki": blank_is_none(r["wiki"])},
                "response": r["response"]} for r in rows]
    for record, line in zip(records, expected):
        got = client.faithfulness(record["response"], record["contexts"], question=record["question"],
                                  id=record["id"], mode="row")
        assert without_scorer(got) == line
        assert list(got)[-1] == "scorer"
        assert got["scorer"]["name"].startswith("builtin")
    batch = client.faithfulness_batch(records, mode="row")
    assert batch["results"] == expected
    assert batch["scorer"] == got["scorer"]


def test_blanc_models_health(server: Server) -> None:
    client = Client(server.url)
    expected = cli_lines("blanc", "--input", str(SUMMARIES), "--document-column", "document",
                         "--summary-column", "summary")
    with SUMMARIES.open(newline="") as f:
        rows = list(csv.DictReader(f))
    for row, line in zip(rows, expected):
        assert without_scorer(client.blanc(row["document"], row["summary"], id=row["id"])) == line
    models = client.models()
    assert models["faithfulness"]["nli_model"] == "builtin"
    assert models["blanc"]["mlm"] == "builtin"
    assert client.health() == {"status": "ok"}
    assert llm_metrics.Client is Client


@pytest.mark.parametrize("call, status, words", [
    (lambda c: c.faithfulness("a", []), 400, "'contexts' is empty"),
    (lambda c: c.faithfulness("a", ["b"], mode="fast"), 400, "mode must be 'record' or 'row'"),
    (lambda c: c.faithfulness_batch([]), 400, "'records' is empty"),
    (lambda c: c.blanc("", "b", id=1.5), 400, "'id' must be a string or an integer"),
])
def test_refusals_are_server_errors(server: Server, call: Any, status: int, words: str) -> None:
    with pytest.raises(ServerError) as e:
        call(Client(server.url))
    assert e.value.status == status
    assert words in e.value.message


def test_arguments_checked_before_sending() -> None:
    with pytest.raises(ValueError, match="http://"):
        Client("127.0.0.1:8080")
    with pytest.raises(TypeError, match="not a str"):
        Client("http://127.0.0.1:9").faithfulness("a", "a single string")  # type: ignore[arg-type]


def test_api_key_and_unreachable(tmp_path: Path) -> None:
    key = tmp_path / "key"
    key.write_text("s3cret\n")
    keyed = Server(tmp_path, "--api-key-file", str(key))
    try:
        with pytest.raises(ServerError) as e:
            Client(keyed.url).models()
        assert e.value.status == 401
        assert Client(keyed.url, api_key="s3cret").models()["blanc"]["mlm"] == "builtin"
        assert "s3cret" not in repr(Client(keyed.url, api_key="s3cret"))
        port = keyed.port
    finally:
        assert keyed.stop() == 0
    with pytest.raises(ConnectionError):
        Client(f"http://127.0.0.1:{port}", timeout=2).health()


def metrics(s: Server) -> str:
    with urllib.request.urlopen(s.url + "/metrics", timeout=10) as r:
        text: str = r.read().decode()
        return text


def test_busy_server_gives_retry_after(tmp_path: Path) -> None:
    # One job, no queue: a request while another is scoring is refused with Retry-After.
    s = Server(tmp_path, "--jobs", "1", "--max-queue", "0", "--max-sentences", "1000")
    try:
        words = ["alpha", "beta", "gamma", "delta", "epsilon", "zeta", "eta", "theta"]
        text = " ".join(f"The {words[i % 8]} river runs past {words[i * 7 % 8]} hill number {i}." for i in range(400))
        slow = threading.Thread(target=lambda: Client(s.url, timeout=60).faithfulness(text, [text + " More."], mode="row"))
        slow.start()
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and "\nllm_metrics_requests_in_flight 1\n" not in metrics(s):
            time.sleep(0.005)
        refused: Optional[ServerError] = None
        try:
            Client(s.url).faithfulness("Paris.", ["Paris is in France."])
        except ServerError as e:
            refused = e
        slow.join()
        assert refused is not None, "no request was refused while the one job was taken"
        assert refused.status == 503
        assert refused.retry_after == 1
        assert "--max-queue=0" in refused.message
    finally:
        assert s.stop() == 0


def test_frame_is_the_command_lines(server: Server) -> None:
    import pandas as pd

    client = Client(server.url, timeout=30)
    table = pd.read_csv(RAG, keep_default_na=False).replace("", None)
    expected = cli_lines("faithfulness", "--input", str(RAG), "--context-column", "retrieved",
                         "--context-column", "wiki", "--question-column", "question", "--mode", "row")
    # Batches smaller than the table: the frame is the batches' results in order.
    frame = client.faithfulness_frame(table, context_columns=["retrieved", "wiki"], question_column="question",
                                      id_column="id", mode="row", batch_size=3)
    assert list(frame.index) == list(table.index)
    assert list(frame["record_id"]) == [line["record_id"] for line in expected]
    assert frame["faithfulness"].tolist() == pytest.approx([line["faithfulness"] for line in expected], nan_ok=True)
    assert frame.attrs["scorer"]["name"].startswith("builtin")
    by_index = client.faithfulness_frame(table.set_index(table.index + 10), context_columns=["retrieved"],
                                         question_column="question")
    assert list(by_index["record_id"]) == [i + 10 for i in table.index]
    with pytest.raises(KeyError, match="'contexts'"):
        client.faithfulness_frame(table, context_columns=["contexts"])
