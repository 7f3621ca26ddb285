"""One cache for this tool and Python's huggingface_hub, in both directions, on the real hub.

1. `llm-metrics models download` fetches a small checkpoint into an empty $HF_HOME; then
   huggingface_hub (from PyPI, in a virtual environment made here) finds every file with
   local_files_only=True, and its scan_cache_dir() reads the folder without a complaint.
2. huggingface_hub fetches the same checkpoint into another empty $HF_HOME; then the tool,
   with $HF_HUB_OFFLINE=1 and no reachable endpoint, finds it and lists it as runnable.

Exits 77 (reported as skipped, never as passed) where the hub or PyPI cannot be reached.
The HF_HUB_* variables of the environment are passed through.
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import tempfile
import urllib.request
from pathlib import Path

MODEL = "cross-encoder/ms-marco-MiniLM-L6-v2"
ENGINE_FILES = ["config.json", "model.safetensors", "tokenizer.json", "tokenizer_config.json",
                "special_tokens_map.json", "vocab.txt"]
SKIP = 77


def skip(why: str) -> None:
    print(f"SKIPPED: {why}")
    sys.exit(SKIP)


def endpoint() -> str:
    return os.environ.get("HF_ENDPOINT", "https://huggingface.co").rstrip("/")


def reachable() -> None:
    try:
        with urllib.request.urlopen(f"{endpoint()}/api/models/{MODEL}", timeout=30) as r:
            json.load(r)
    except Exception as e:  # noqa: BLE001 - any failure means the hub is not there
        skip(f"the Hugging Face Hub at {endpoint()} does not answer ({e})")


def venv_python(work: Path) -> Path:
    venv = work / "hub-venv"
    python = venv / "bin" / "python"
    ok = python.exists() and subprocess.run([str(python), "-c", "import huggingface_hub"]).returncode == 0
    if not ok:
        subprocess.run(["/usr/bin/python3", "-m", "venv", "--clear", str(venv)], check=True)
        r = subprocess.run([str(python), "-m", "pip", "install", "-q", "huggingface_hub"], capture_output=True, text=True)
        if r.returncode != 0:
            skip(f"huggingface_hub could not be installed from PyPI: {r.stderr.strip()[-300:]}")
    return python


def env_with(home: Path, **extra: str) -> dict[str, str]:
    env = {k: v for k, v in os.environ.items() if k not in ("HF_HOME", "HF_HUB_CACHE", "HF_HUB_OFFLINE", "HF_TOKEN")}
    env["HF_HOME"] = str(home)
    env.update(extra)
    return env


def check(condition: bool, what: str) -> None:
    if not condition:
        print(f"FAILED: {what}")
        sys.exit(1)


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--tool", required=True)
    ap.add_argument("--work", required=True, help="a folder kept between runs (the virtual environment)")
    args = ap.parse_args()
    reachable()
    work = Path(args.work)
    work.mkdir(parents=True, exist_ok=True)
    python = venv_python(work)

    with tempfile.TemporaryDirectory() as tmp:
        # 1. The tool writes, huggingface_hub reads without a download.
        home = Path(tmp) / "tool-home"
        r = subprocess.run([args.tool, "models", "download", MODEL, "--progress", "never"], env=env_with(home),
                           capture_output=True, text=True, timeout=600)
        check(r.returncode == 0, f"models download: {r.stderr}")
        tool_snapshot = r.stdout.strip()
        reader = f"""
import json, huggingface_hub as h
path = h.snapshot_download({MODEL!r}, local_files_only=True, allow_patterns={ENGINE_FILES!r})
one = h.hf_hub_download({MODEL!r}, "model.safetensors", local_files_only=True)
info = h.scan_cache_dir()
repo = [r for r in info.repos if r.repo_id == {MODEL!r}][0]
print(json.dumps({{"path": path, "file": one, "warnings": [str(w) for w in info.warnings],
                  "refs": sorted(r for rev in repo.revisions for r in rev.refs), "size": repo.size_on_disk,
                  "files": sorted(f.file_name for rev in repo.revisions for f in rev.files)}}))
"""
        r = subprocess.run([str(python), "-c", reader], env=env_with(home, HF_HUB_OFFLINE="1"),
                           capture_output=True, text=True, timeout=300)
        check(r.returncode == 0, f"huggingface_hub could not read the tool's cache: {r.stderr[-2000:]}")
        seen = json.loads(r.stdout.strip().splitlines()[-1])
        check(seen["path"] == tool_snapshot, f"huggingface_hub found {seen['path']}, the tool wrote {tool_snapshot}")
        check(seen["file"] == f"{tool_snapshot}/model.safetensors", f"hf_hub_download found {seen['file']}")
        check(seen["warnings"] == [], f"scan_cache_dir complained: {seen['warnings']}")
        check(seen["refs"] == ["main"], f"refs: {seen['refs']}")
        check(set(seen["files"]) <= set(ENGINE_FILES) and "model.safetensors" in seen["files"], f"files: {seen['files']}")
        print(f"tool -> huggingface_hub: {tool_snapshot} ({seen['size'] / 1e6:.1f} MB, files {seen['files']})")

        # 2. huggingface_hub writes, the tool reads with the network off.
        home2 = Path(tmp) / "python-home"
        writer = f"""
import huggingface_hub as h
print(h.snapshot_download({MODEL!r}, allow_patterns=["*.json", "*.safetensors", "vocab.txt"]))
"""
        r = subprocess.run([str(python), "-c", writer], env=env_with(home2), capture_output=True, text=True, timeout=600)
        check(r.returncode == 0, f"huggingface_hub download: {r.stderr[-2000:]}")
        py_snapshot = r.stdout.strip().splitlines()[-1]
        offline = env_with(home2, HF_HUB_OFFLINE="1", HF_ENDPOINT="http://127.0.0.1:9")
        r = subprocess.run([args.tool, "models", "download", MODEL], env=offline, capture_output=True, text=True, timeout=60)
        check(r.returncode == 0 and r.stdout.strip() == py_snapshot,
              f"the tool did not find huggingface_hub's snapshot {py_snapshot}: {r.stdout} {r.stderr}")
        r = subprocess.run([args.tool, "models", "--json"], env=offline, capture_output=True, text=True, timeout=60)
        check(r.returncode == 0, r.stderr)
        listed = [m for m in json.loads(r.stdout) if m["id"] == MODEL]
        check(len(listed) == 1 and listed[0]["runnable"] and listed[0]["refs"] == ["main"],
              f"models --json: {listed}")
        print(f"huggingface_hub -> tool: {py_snapshot} (runnable, {listed[0]['architecture']})")


if __name__ == "__main__":
    main()
