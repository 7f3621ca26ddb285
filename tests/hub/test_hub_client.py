"""The hub client of `llm-metrics`, run as a process against a loopback server that answers
like the Hugging Face Hub (fake_hub.py): the cache it writes, resume, checksums, errors,
timeouts, two processes at once, offline mode and ids that try to leave the cache."""

from __future__ import annotations

import hashlib
import os
import resource
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent))
from fake_hub import FakeHub, git_blob_sha1  # noqa: E402

SOURCE = Path(__file__).resolve().parents[2]
TOOL = Path(os.environ.get("LLM_METRICS_BINARY_DIR", "build")) / "bin" / "llm-metrics"
MODEL = SOURCE / "tests" / "data" / "transformer" / "electra-nli"
FILES = ["config.json", "model.safetensors", "tokenizer.json"]
ID = "test-org/tiny-nli"
COMMIT = "a" * 40
SHA256 = hashlib.sha256((MODEL / "model.safetensors").read_bytes()).hexdigest()
RAG = SOURCE / "examples" / "rag.csv"


@pytest.fixture
def hub():
    server = FakeHub()
    server.add_model(ID, MODEL, FILES, commit=COMMIT, extra={"README.md": b"# A model card\n"})
    yield server
    server.close()


@pytest.fixture
def home(tmp_path):
    return tmp_path / "hf-home"


def run(args, home, hub=None, extra_env=None, timeout=120, preexec_fn=None):
    env = {k: v for k, v in os.environ.items() if not k.startswith("HF_")}
    env["HF_HOME"] = str(home)
    env["HF_ENDPOINT"] = hub.url if hub else "http://127.0.0.1:9"  # nothing listens on the discard port
    env["HF_HUB_ETAG_TIMEOUT"] = "10"
    env["HF_HUB_DOWNLOAD_TIMEOUT"] = "10"
    env.update(extra_env or {})
    return subprocess.run([str(TOOL), *args], env=env, capture_output=True, text=True, timeout=timeout,
                          preexec_fn=preexec_fn)


def repo_dir(home):
    return home / "hub" / "models--test-org--tiny-nli"


def assert_nothing_looks_complete(home):
    """After a failed fetch no file in the cache may pass for the finished download."""
    repo = repo_dir(home)
    assert not (repo / "blobs" / SHA256).exists()
    assert not (repo / "snapshots" / COMMIT / "model.safetensors").exists()


def test_fetches_only_the_engine_files_into_the_layout_huggingface_hub_writes(hub, home):
    hub.repos[ID].files["pytorch_model.bin"] = b"pickle" * 1000
    hub.repos[ID].files["modeling_custom.py"] = b"import os\n"
    r = run(["models", "download", ID, "--progress", "never"], home, hub)
    assert r.returncode == 0, r.stderr
    snapshot = repo_dir(home) / "snapshots" / COMMIT
    assert r.stdout == f"{snapshot}\n"
    assert r.stderr == ""
    assert sorted(p.name for p in snapshot.iterdir()) == sorted(FILES)
    for name in FILES:
        link = snapshot / name
        assert link.is_symlink()
        data = (MODEL / name).read_bytes()
        etag = SHA256 if name.endswith(".safetensors") else git_blob_sha1(data)
        assert os.readlink(link) == f"../../blobs/{etag}"
        assert link.read_bytes() == data
    assert (repo_dir(home) / "refs" / "main").read_text() == COMMIT
    assert not list((repo_dir(home) / "blobs").glob("*.incomplete"))
    # Neither the pickle nor the code was ever asked for.
    assert not [p for _, p, _ in hub.requests() if "pytorch_model" in p or ".py" in p]

    # Cached: the listing names the commit and its ref, and a run needs no network at all.
    before = len(hub.requests())
    listing = run(["models"], home, hub)
    assert f"{ID}\n" in listing.stdout and f"revision:     {COMMIT} (main)" in listing.stdout
    by_id = run(["faithfulness", "--input", str(RAG), "--context-column", "retrieved", "--nli-model", ID,
                 "--format", "jsonl"], home, hub)
    assert by_id.returncode == 0, by_id.stderr
    assert len(hub.requests()) == before
    by_dir = run(["faithfulness", "--input", str(RAG), "--context-column", "retrieved", "--nli-model", str(snapshot),
                  "--format", "jsonl"], home, hub)
    assert by_id.stdout == by_dir.stdout


def test_a_run_fetches_an_absent_model_once_with_a_progress_line(hub, home):
    args = ["faithfulness", "--input", str(RAG), "--context-column", "retrieved", "--nli-model", ID]
    first = run(args + ["--progress", "always"], home, hub)
    assert first.returncode == 0, first.stderr
    assert f"Fetched {ID}: " in first.stderr and " of " in first.stderr
    downloads = [p for m, p, _ in hub.requests("/_cdn/") if m == "GET"]
    assert len(downloads) == 1
    # The result says which repository and commit scored it.
    import json
    assert json.loads(first.stdout)["scorer"]["model_id"] == f"{ID}@{COMMIT}"
    second = run(args + ["--progress", "always"], home, hub)
    assert second.returncode == 0 and "Fetched" not in second.stderr
    assert len(hub.requests("/_cdn/")) == 1
    assert first.stdout == second.stdout


def test_a_cut_download_resumes_with_a_range_request(hub, home):
    hub.faults.cut_once["model.safetensors"] = 30000
    r = run(["models", "download", ID], home, hub)
    assert r.returncode == 0, r.stderr
    gets = [h for m, p, h in hub.requests("/_cdn/") if m == "GET"]
    assert len(gets) == 2
    assert "range" not in gets[0]
    assert gets[1]["range"] == "bytes=30000-"
    assert (repo_dir(home) / "blobs" / SHA256).read_bytes() == (MODEL / "model.safetensors").read_bytes()


def test_a_server_that_ignores_the_range_gets_the_file_whole(hub, home):
    hub.faults.cut_once["model.safetensors"] = 30000
    hub.faults.ignore_range = True
    r = run(["models", "download", ID], home, hub)
    assert r.returncode == 0, r.stderr
    assert (repo_dir(home) / "blobs" / SHA256).read_bytes() == (MODEL / "model.safetensors").read_bytes()


def test_a_corrupted_byte_is_refused_and_nothing_is_kept(hub, home):
    hub.faults.corrupt.add("model.safetensors")
    r = run(["models", "download", ID], home, hub)
    assert r.returncode != 0
    assert "corrupt (SHA-256 expected " + SHA256 in r.stderr
    assert_nothing_looks_complete(home)
    assert not list((repo_dir(home) / "blobs").glob("*.incomplete"))
    # The next run, with a sound server, fetches it whole.
    hub.faults.corrupt.clear()
    assert run(["models", "download", ID], home, hub).returncode == 0


@pytest.mark.parametrize("repo_id, status, code, says", [
    ("test-org/absent", None, None, "was not found on the Hugging Face Hub"),
    ("test-org/private", 404, "RepoNotFound", "for a private repository, set $HF_TOKEN"),
    ("test-org/gated", 403, "GatedRepo", "is gated"),
    ("test-org/refused", 403, "", "refused access"),
    ("test-org/no-token", 401, "", "set $HF_TOKEN"),
])
def test_hub_refusals_say_what_to_do(hub, home, repo_id, status, code, says):
    if status is not None:
        hub.faults.api_status[repo_id] = (status, code)
    r = run(["faithfulness", "--input", str(RAG), "--context-column", "retrieved", "--nli-model", repo_id], home, hub)
    assert r.returncode == 2
    assert f"'{repo_id}'" in r.stderr and says in r.stderr, r.stderr
    assert len(hub.requests()) == 1  # no retries of a refusal


def test_an_unknown_revision_and_a_tag(hub, home):
    r = run(["models", "download", ID, "--revision", "v9"], home, hub)
    assert r.returncode == 2 and "has no revision 'v9'" in r.stderr, r.stderr
    hub.repos[ID].tags["v1.0"] = COMMIT
    r = run(["models", "download", f"{ID}@v1.0"], home, hub)
    assert r.returncode == 0, r.stderr
    assert (repo_dir(home) / "refs" / "v1.0").read_text() == COMMIT


def test_server_errors_are_retried_with_back_off(hub, home):
    hub.faults.fail_next = [500, 503]
    r = run(["models", "download", ID], home, hub)
    assert r.returncode == 0, r.stderr
    assert len(hub.requests("/api/models/")) == 3
    hub.faults.fail_next = [500] * 10
    r = run(["models", "download", "test-org/other"], home, hub)
    assert r.returncode != 0 and "failed with HTTP 500" in r.stderr
    assert len(hub.requests("/api/models/test-org/other")) == 5


def test_a_stalled_server_times_out_naming_the_setting(hub, home):
    hub.faults.stall_seconds = 30
    start = time.monotonic()
    r = run(["models", "download", ID], home, hub, extra_env={"HF_HUB_DOWNLOAD_TIMEOUT": "1"}, timeout=60)
    assert time.monotonic() - start < 40
    assert r.returncode != 0
    assert "did not answer within 1 s ($HF_HUB_DOWNLOAD_TIMEOUT)" in r.stderr, r.stderr
    assert "$HF_HUB_OFFLINE" in r.stderr
    assert_nothing_looks_complete(home)


def test_no_server_names_the_offline_setting_and_the_cache(home):
    r = run(["models", "download", ID], home)
    assert r.returncode != 0
    assert "could not reach the Hugging Face Hub at http://127.0.0.1:9" in r.stderr
    assert "$HF_HUB_OFFLINE=1" in r.stderr and str(home / "hub") in r.stderr


def test_two_processes_fetching_one_model_share_one_copy(hub, home):
    hub.faults.chunk_delay = 0.2  # long enough for the second to find the first at work
    env = {k: v for k, v in os.environ.items() if not k.startswith("HF_")}
    env.update(HF_HOME=str(home), HF_ENDPOINT=hub.url)
    procs = [subprocess.Popen([str(TOOL), "models", "download", ID], env=env, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True) for _ in range(2)]
    outs = [p.communicate(timeout=120) for p in procs]
    assert [p.returncode for p in procs] == [0, 0], outs
    assert outs[0][0] == outs[1][0]
    assert len([1 for m, _, _ in hub.requests("/_cdn/") if m == "GET"]) == 1
    assert sorted(p.name for p in (repo_dir(home) / "blobs").iterdir()) == sorted(
        [SHA256] + [git_blob_sha1((MODEL / f).read_bytes()) for f in FILES if not f.endswith(".safetensors")])


def test_offline_mode_never_touches_the_network(hub, home):
    r = run(["faithfulness", "--input", str(RAG), "--context-column", "retrieved", "--nli-model", ID], home, hub,
            extra_env={"HF_HUB_OFFLINE": "1"})
    assert r.returncode == 2
    assert f"model '{ID}' is not in the Hugging Face cache" in r.stderr and "$HF_HUB_OFFLINE is set" in r.stderr
    assert hub.requests() == []
    assert run(["models", "download", ID], home, hub).returncode == 0
    r = run(["models", "download", ID], home, hub, extra_env={"HF_HUB_OFFLINE": "1"})
    assert r.returncode == 0 and r.stdout.strip().endswith(COMMIT)


@pytest.mark.parametrize("bad", ["test-org/../x", "../x", "test-org/tiny-nli@../../x", "a/b/c", "org--x/y",
                                 "test-org/tiny-nli@/etc"])
def test_ids_that_would_leave_the_cache_are_refused_before_any_request(hub, home, bad):
    r = run(["models", "download", bad], home, hub)
    assert r.returncode == 2, r.stderr
    assert hub.requests() == []


def test_a_ref_that_leads_outside_the_snapshots_is_refused(hub, home):
    assert run(["models", "download", ID], home, hub).returncode == 0
    (repo_dir(home) / "refs" / "main").write_text("../../../../outside")
    r = run(["faithfulness", "--input", str(RAG), "--context-column", "retrieved", "--nli-model", ID], home, hub)
    assert r.returncode == 2
    assert str(repo_dir(home) / "refs" / "main") in r.stderr and "commit hash" in r.stderr


def test_pickle_only_weights_are_refused_before_any_download(hub, home):
    hub.add_model("test-org/pickled", MODEL, ["config.json", "tokenizer.json"],
                  extra={"pytorch_model.bin": b"\x80\x04pickle" * 50000})
    r = run(["models", "download", "test-org/pickled"], home, hub)
    assert r.returncode == 2
    assert "convert it to model.safetensors" in r.stderr and "nothing was downloaded" in r.stderr
    assert [p for _, p, _ in hub.requests()] == ["/api/models/test-org/pickled/revision/main"]


def test_the_token_goes_to_the_hub_only_and_is_never_printed(hub, home):
    secret = "hf_secret_token_1234"
    hub.faults.token = secret
    r = run(["models", "download", ID], home, hub, extra_env={"HF_TOKEN": "hf_wrong"})
    assert r.returncode == 2 and "check the token in $HF_TOKEN" in r.stderr and "hf_wrong" not in r.stderr
    r = run(["models", "download", ID], home, hub, extra_env={"HF_TOKEN": secret})
    assert r.returncode == 0, r.stderr
    assert secret not in r.stderr + r.stdout
    hub_requests = [h for _, p, h in hub.requests() if not p.startswith("/_cdn/")]
    cdn_requests = [h for _, p, h in hub.requests("/_cdn/")]
    assert hub_requests and all(h.get("authorization") in (f"Bearer {secret}", "Bearer hf_wrong") for h in hub_requests)
    assert cdn_requests and all("authorization" not in h for h in cdn_requests)
    # The token file under $HF_HOME is read when $HF_TOKEN is not set.
    home.mkdir(exist_ok=True)
    (home / "token").write_text(secret + "\n")
    r = run(["models", "download", "test-org/tiny-nli", "--refresh"], home, hub)
    assert r.returncode == 0, r.stderr


def test_a_full_disk_leaves_nothing_that_looks_complete_and_the_next_run_resumes(hub, home):
    def small_disk():
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (40000, 40000))

    r = run(["models", "download", ID], home, hub, preexec_fn=small_disk)
    assert r.returncode != 0
    assert "no space left for 'model.safetensors'" in r.stderr and "resumed by the next run" in r.stderr, r.stderr
    assert_nothing_looks_complete(home)
    assert (repo_dir(home) / "blobs" / f"{SHA256}.incomplete").stat().st_size == 40000
    r = run(["models", "download", ID], home, hub)
    assert r.returncode == 0, r.stderr
    assert [h.get("range") for m, _, h in hub.requests("/_cdn/") if m == "GET"][-1] == "bytes=40000-"


def test_python_takes_a_model_id_and_fetches_it_like_the_command_line(hub, home):
    package = Path(os.environ.get("LLM_METRICS_BINARY_DIR", "build")) / "python"
    if not (package / "llm_metrics").is_dir():
        pytest.skip("the Python package is not built")
    code = f"""
import json, pandas as pd, llm_metrics
df = pd.read_csv({str(RAG)!r}, dtype=str, keep_default_na=False)
r = llm_metrics.faithfulness(df, context_columns=["retrieved"], id_column="id", nli_model={ID!r}, record_level=True)
print(json.dumps(r["scorer"]))
"""
    env = {k: v for k, v in os.environ.items() if not k.startswith("HF_")}
    env.update(HF_HOME=str(home), HF_ENDPOINT=hub.url, PYTHONPATH=str(package))
    r = subprocess.run(["/usr/bin/python3", "-c", code], env=env, capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stderr
    assert f"/snapshots/{COMMIT}" in r.stdout
    assert len([1 for m, _, _ in hub.requests("/_cdn/") if m == "GET"]) == 1
    # Offline and absent: a ValueError naming the model.
    env.update(HF_HOME=str(home / "other"), HF_HUB_OFFLINE="1")
    r = subprocess.run(["/usr/bin/python3", "-c", code], env=env, capture_output=True, text=True, timeout=120)
    assert r.returncode != 0 and "ValueError" in r.stderr and f"model '{ID}' is not in the Hugging Face cache" in r.stderr
