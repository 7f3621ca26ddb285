#!/usr/bin/env python3
"""Runs every shell and Python example of README.md as written, in order, in a scratch folder
that holds the repository's examples/ and data/ (linked, read only), so that an example
naming a file the repository does not have fails here.

    run_readme_examples.py --readme README.md --tool-dir build/bin --python-path build/python

Shell blocks (```sh) run with bash -e and the tool first on PATH; lines that start with
`make ` and the pip/venv lines (building and installing the project itself) are left out, and so are blocks that begin with
"# On a machine with a network" (they fetch models and run elsewhere). Python blocks (```python) run with
PYTHONPATH set to the built package; a block that imports dask is skipped where dask is not
installed. Blocks of other languages (text, json, cpp, cmake) are not programs of their own.
"""

import argparse
import os
import re
import subprocess
import sys
import tempfile
from pathlib import Path

NOT_HERE = "# On a machine with a network"
BLOCK = re.compile(r"^```(\w+)\n(.*?)^```$", re.M | re.S)


def blocks(readme):
    text = readme.read_text(encoding="utf-8")
    for match in BLOCK.finditer(text):
        line = text.count("\n", 0, match.start()) + 1
        yield match.group(1), match.group(2), line


def shell_script(code):
    # Building and installing the project itself is what `make test` and the package test do.
    kept = [l for l in code.splitlines()
            if not l.lstrip().startswith("make ") and "pip install" not in l
            and "-m venv" not in l]
    return "\n".join(kept).strip()


def has_module(name):
    import importlib.util

    return importlib.util.find_spec(name) is not None


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--readme", type=Path, required=True)
    parser.add_argument("--tool-dir", type=Path, required=True)
    parser.add_argument("--python-path", type=Path, required=True)
    args = parser.parse_args()
    source = args.readme.resolve().parent

    env = dict(os.environ)
    env["PATH"] = f"{args.tool_dir.resolve()}{os.pathsep}{env.get('PATH', '')}"
    env["PYTHONPATH"] = str(args.python_path.resolve())
    failures, ran = [], 0
    with tempfile.TemporaryDirectory(prefix="llm-metrics-readme-") as scratch:
        for folder in ("examples", "data"):
            os.symlink(source / folder, Path(scratch) / folder)
        for language, code, line in blocks(args.readme):
            # Steps for another machine (fetching a model where there is a network) are shown,
            # not run: this one reaches no model hub.
            if code.lstrip().startswith(NOT_HERE):
                continue
            if language == "sh":
                script = shell_script(code)
                if not script:
                    continue
                command = ["bash", "-e", "-o", "pipefail", "-c", script]
            elif language == "python":
                if "dask" in code and not (has_module("dask") and has_module("distributed")):
                    print(f"README.md:{line}: skipped (no dask)")
                    continue
                command = [sys.executable, "-c", code]
            else:
                continue
            ran += 1
            done = subprocess.run(command, cwd=scratch, env=env, capture_output=True, text=True,
                                  stdin=subprocess.DEVNULL, timeout=600, check=False)
            status = "ok" if done.returncode == 0 else f"exit {done.returncode}"
            print(f"README.md:{line}: {language} block: {status}")
            if done.returncode != 0:
                failures.append(f"README.md:{line} ({language}) exit {done.returncode}:\n"
                                f"{done.stderr[-3000:]}")
    if failures:
        print("\n\n".join(failures), file=sys.stderr)
        return 1
    if ran == 0:
        print("no example found", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
