"""The Python package as a user installs it: `pip install --no-build-isolation` of the
source tree into a fresh virtual environment over Debian's python3 and its system site
packages, then the package used with no PYTHONPATH, LD_LIBRARY_PATH or other environment.

    check_package.py install --python /usr/bin/python3 --source SRC --build BUILD --work DIR
    check_package.py types --work DIR --source SRC

`install` makes DIR/venv (the wheel is built from the existing CMake tree BUILD, so it only
installs what that tree built) and scores a small table with the installed package; `types`
runs mypy --strict against the installed stubs on a typed example, runs the example, checks
that mypy rejects the misuses in typed_misuse.py, and compares the stubs with the installed
package (mypy's stubtest: a public name without a stub, or a stub of nothing, fails).
"""

import argparse
import os
import shutil
import subprocess
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent

SCORE_A_TABLE = r"""
import math, pathlib, sys
import pandas as pd
import llm_metrics

venv = pathlib.Path(sys.argv[1]).resolve()
package = pathlib.Path(llm_metrics.__file__).resolve().parent
assert venv in package.parents, f"llm_metrics imported from {package}, not from {venv}"
core = pathlib.Path(llm_metrics._core.__file__).resolve()
assert core.parent == package, core

table = pd.DataFrame({
    "id": ["r1", "r2"],
    "context": ["The cat sat on the mat. It was warm.", "Dogs bark at night."],
    "question": ["Where did the cat sit?", "What do dogs do?"],
    "response": ["The cat sat on the mat.", "Dogs bark at night. Cats fly."],
})
config = {"context_columns": ["context"], "question_column": "question", "record_level": True}
record = llm_metrics.faithfulness(table, config=config)
row = llm_metrics.faithfulness(table, config={**config, "rag": {"faithfulness": {"use_nlp_model": True}}})
# builtin-v2 reads the package's own lexicon and weights (share/llm-metrics/lexicon).
v2 = llm_metrics.faithfulness(table, config=config, nli_model="builtin-v2")
assert v2["scorer"]["name"].startswith("builtin lexical alignment v2, weights "), v2["scorer"]
for result in (record, row, v2):
    assert result["total_records"] == 2, result
    scores = [r["faithfulness"] for r in result["record_level_metrics"]]
    assert all(0.0 <= s <= 1.0 for s in scores), scores
    assert scores[0] > scores[1], scores
# BLANC-help loads its plug-in modules and the shipped sentence data at run time.
blanc = llm_metrics.blanc(
    [{"document": "The cat sat on the mat. It purred all day.", "summary": "The cat sat."}],
    document_column="document", summary_column="summary")
assert "error" not in blanc and blanc["total_records"] == 1, blanc
assert math.isfinite(blanc["metric_value"]), blanc
# Every library of the project this process loaded (the extension, the shared libraries, the
# plug-in modules) is the installed package's own, none from a build tree or a prefix.
loaded = {line.split()[-1] for line in open("/proc/self/maps") if "/" in line}
ours = sorted(p for p in loaded if "llm_metrics" in p or "llm-metrics" in p or "blanc" in p
              or "veltrane" in p or "corvisk" in p)
foreign = [p for p in ours if not p.startswith(str(package) + "/")]
assert not foreign, f"libraries loaded from outside {package}: {foreign}"
assert any("/lib/llm-metrics/" in p for p in ours), ours  # a plug-in module was loaded
print("installed package at", package, "scores", record["metric_value"], row["metric_value"],
      "with", len(ours), "of its libraries loaded")
"""


def clean_env(work):
    # Nothing of the caller's environment: the package must find everything by itself.
    return {"PATH": "/usr/bin:/bin", "HOME": str(work), "LANG": "C.UTF-8"}


def run(command, *, env=None, cwd=None, expect_ok=True):
    proc = subprocess.run([str(c) for c in command], env=env, cwd=cwd, text=True,
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    if expect_ok and proc.returncode != 0:
        sys.exit(f"failed ({proc.returncode}): {' '.join(map(str, command))}\n{proc.stdout}")
    return proc


def install(args):
    work = Path(args.work).resolve()
    shutil.rmtree(work, ignore_errors=True)
    work.mkdir(parents=True)
    venv = work / "venv"
    run([args.python, "-m", "venv", "--system-site-packages", venv])
    env = {**clean_env(work), "LLM_METRICS_BUILD_DIR": str(Path(args.build).resolve())}
    run([venv / "bin" / "python", "-m", "pip", "install", "--no-build-isolation", "--no-deps",
         "--no-index", "--no-cache-dir", Path(args.source).resolve()], env=env, cwd=work)
    print(run([venv / "bin" / "python", "-c", SCORE_A_TABLE, venv], env=clean_env(work),
              cwd=work).stdout, end="")


def types(args):
    work = Path(args.work).resolve()
    python = work / "venv" / "bin" / "python"
    mypy = [python, "-m", "mypy", "--strict", "--no-incremental", "--python-executable", python,
            "--cache-dir", work / "mypy-cache"]
    print(run(mypy + [HERE / "typed_example.py"], env=clean_env(work), cwd=work).stdout, end="")
    print(run([python, HERE / "typed_example.py"], env=clean_env(work), cwd=work).stdout, end="")

    misuse = HERE / "typed_misuse.py"
    proc = run(mypy + [misuse], env=clean_env(work), cwd=work, expect_ok=False)
    expected = {i for i, line in enumerate(misuse.read_text().splitlines(), 1)
                if "# error:" in line}
    reported = {int(line.split(":")[1]) for line in proc.stdout.splitlines()
                if line.startswith(str(misuse)) and ": error:" in line}
    if proc.returncode == 0 or reported != expected:
        sys.exit(f"mypy should report lines {sorted(expected)} of {misuse.name}, "
                 f"reported {sorted(reported)}:\n{proc.stdout}")
    print(f"mypy rejects the {len(expected)} misuses")

    # Every public name of the installed package, the extension's included, has its stub, and
    # no stub names something the package lacks. pandas ships no types: its imports are Any.
    config = work / "stubtest.ini"
    config.write_text("[mypy]\nignore_missing_imports = True\n")
    print(run([python, "-m", "mypy.stubtest", "llm_metrics", "--mypy-config-file", config,
               "--allowlist", HERE / "stubtest_allowlist.txt"],
              env=clean_env(work), cwd=work).stdout, end="")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("step", choices=["install", "types"])
    parser.add_argument("--python", default=sys.executable)
    parser.add_argument("--source")
    parser.add_argument("--build")
    parser.add_argument("--work", required=True)
    args = parser.parse_args()
    install(args) if args.step == "install" else types(args)


if __name__ == "__main__":
    main()
