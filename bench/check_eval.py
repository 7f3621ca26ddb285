#!/usr/bin/python3
"""Quality harness: `llm-metrics evaluate` on the labelled sets, against committed figures.

Each bench/expected/*.json pins one evaluation: the arguments of `llm-metrics evaluate`, the
metric configuration, and the figures it gave when the file was last set, with the date,
commit and reason. A file with a "tool" key runs that program of the build's bin/ folder
instead (train_alignment's cross-validation of the builtin scorers: held-out figures of v2
beside v1 and content-word coverage on the same records, each with its 95% interval); its
figures are dotted paths into the program's JSON output ("frank_valid.v2.roc_auc"). A figure that drops by more than the tolerance (0.005) fails the check; a
rise is reported so that the expected file can be raised in the same commit.

    bench/check_eval.py --tool build/bin/llm-metrics            # check (make eval)
    bench/check_eval.py --tool build/bin/llm-metrics --update "why the quality changed"

A file with a "derived_input" key scores a table written from a bundled set first, and its
command names that table "{derived_input}" (see derive_input: WiCE's claims with their evidence
sentences as a list of passages, or joined into one text).

    bench/check_eval.py --tool build/bin/llm-metrics --only 'wice_*'   # some of the files
    bench/check_eval.py ... --threads 4    # each checkpoint's run on 4 threads, not all cores

Standard library only; with bench/expected/ the tool runs with the builtin models, so nothing
is downloaded.
"""

import argparse
import datetime
import fnmatch
import glob
import json
import os
import random
import subprocess
import sys
import tempfile
import time

# Figures of pipeline::evaluate that measure quality; best_threshold is a setting it finds,
# not a quality, and the intervals move with the figures.
QUALITY_KEYS = ["roc_auc", "balanced_accuracy", "best_balanced_accuracy", "precision",
                "recall", "f1", "spearman", "kendall"]


def run_program(tool, source_dir, pinned):
    program = os.path.join(os.path.dirname(tool), pinned["tool"])
    args = [program] + pinned["command"]
    done = subprocess.run(args, cwd=source_dir, capture_output=True, text=True)
    if done.returncode != 0:
        raise RuntimeError("`%s` exited with %d: %s" %
                           (" ".join(args), done.returncode, done.stderr.strip()))
    return json.loads(done.stdout)


def lookup(tree, dotted):
    for part in dotted.split("."):
        if not isinstance(tree, dict) or part not in tree:
            return None
        tree = tree[part]
    return tree


def interval_of(tree, dotted):
    """The 95% interval printed beside a figure: "ci95" next to it in the output."""
    head, _, key = dotted.rpartition(".")
    if key != "roc_auc":
        return None
    ci = lookup(tree, head + ".ci95") if head else None
    if isinstance(ci, list) and len(ci) == 2 and all(isinstance(x, (int, float)) for x in ci):
        return ci
    return None


def check_program(args, tool, name, pinned):
    got = run_program(tool, args.source_dir, pinned)
    if args.update:
        pinned["set_by"] = {"date": datetime.date.today().isoformat(),
                            "measured_at_commit": git_head(args.source_dir),
                            "reason": args.update}
        pinned["figures"] = {k: lookup(got, k) for k in pinned["figures"]}
        with open(os.path.join(args.expected, name), "w", encoding="utf-8") as f:
            json.dump(pinned, f, indent=2)
            f.write("\n")
        print("updated %s" % name)
        return False
    problems = []
    lines = []
    for key, want in pinned["figures"].items():
        have = lookup(got, key)
        if not isinstance(have, (int, float)):
            problems.append("%s: missing from the output" % key)
            continue
        delta = have - want
        mark = ""
        # A record count must not move; every other figure (differences between scorers
        # included) fails when it drops.
        if key.endswith(".records"):
            if have != want:
                problems.append("%s: %s, expected %s" % (key, have, want))
        elif delta < -args.tolerance:
            mark = "  DROPPED"
            problems.append("%s dropped from %.4f to %.4f" % (key, want, have))
        elif delta > args.tolerance:
            mark = "  rose: raise the expected value"
        ci = interval_of(got, key)
        ci_text = "  95%% [%.4f, %.4f]" % tuple(ci) if ci else ""
        lines.append("    %-36s %.4f%s  (expected %.4f, %+.4f)%s" %
                     (key, have, ci_text, want, delta, mark))
    print("%s %s" % ("FAIL" if problems else "ok  ", name))
    for line in lines:
        print(line)
    for p in problems:
        print("    " + p)
    return bool(problems)


def derive_input(source_dir, recipe, path):
    """Writes the table that recipe describes to path; returns its number of records.

    "wice-claims": WiCE's claim-level file (claim, evidence: a list of sentences, label) as
    JSON Lines of id, context, response and label: supported claims 1, not supported 0,
    partially supported ones left out (their label is neither). With "evidence": "passages"
    the context is the list of evidence sentences, one passage each, so that the tool splits
    each on its own; by default they are joined with newlines into one text, where a line
    without end punctuation (a heading, a menu item) runs into the next sentence. With
    "sample": {"seed": S, "size": N}, the N claims random.seed(S);
    random.sample(range(kept), N) picks, in file order.
    """
    if recipe.get("kind") != "wice-claims":
        raise ValueError("derived_input: unknown kind %r" % recipe.get("kind"))
    as_passages = recipe.get("evidence", "joined") == "passages"
    if recipe.get("evidence", "joined") not in ("joined", "passages"):
        raise ValueError("derived_input: evidence must be \"joined\" or \"passages\", got %r"
                         % recipe.get("evidence"))
    kept = []
    with open(os.path.join(source_dir, recipe["from"]), encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            row = json.loads(line)
            if row["label"] == "partially_supported":
                continue
            evidence = row["evidence"] if as_passages else "\n".join(row["evidence"])
            kept.append({"id": "wice-dev-%d" % number, "context": evidence,
                         "response": row["claim"],
                         "label": 1 if row["label"] == "supported" else 0})
    sample = recipe.get("sample")
    if sample:
        random.seed(sample["seed"])
        kept = [kept[i] for i in sorted(random.sample(range(len(kept)), sample["size"]))]
    with open(path, "w", encoding="utf-8") as f:
        for row in kept:
            f.write(json.dumps(row, ensure_ascii=False) + "\n")
    return len(kept)


def run_evaluation(tool, source_dir, pinned, jobs, threads=None):
    with tempfile.TemporaryDirectory(prefix="llm-metrics-eval-") as tmp:
        command = pinned["command"]
        if "derived_input" in pinned:
            derived = os.path.join(tmp, "input.jsonl")
            derive_input(source_dir, pinned["derived_input"], derived)
            command = [derived if a == "{derived_input}" else a for a in command]
        args = [tool] + command + ["--progress", "never", "--jobs", str(jobs)]
        if threads is not None and ("--nli-precision" in command or "--mlm" in command):
            args += ["--threads", str(threads)]
        if "config" in pinned:
            path = os.path.join(tmp, "config.json")
            with open(path, "w", encoding="utf-8") as f:
                json.dump(pinned["config"], f)
            args += ["--config", path]
        start = time.monotonic()
        done = subprocess.run(args, cwd=source_dir, capture_output=True, text=True)
        seconds = time.monotonic() - start
        if done.returncode != 0:
            raise RuntimeError("`%s` exited with %d: %s" %
                               (" ".join(args), done.returncode, done.stderr.strip()))
        got = json.loads(done.stdout)
        # Wall time of the whole command (a model's load and, the first time, its download
        # included): a figure of this machine, reported, never checked.
        got["_seconds"] = seconds
        return got


def git_head(source_dir):
    try:
        return subprocess.run(["git", "rev-parse", "HEAD"], cwd=source_dir, capture_output=True,
                              text=True, check=True).stdout.strip()
    except (OSError, subprocess.CalledProcessError):
        return "unknown"


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--tool", required=True, help="the llm-metrics executable")
    parser.add_argument("--source-dir", default=os.path.dirname(here),
                        help="project root; the commands' paths are relative to it")
    parser.add_argument("--expected", default=os.path.join(here, "expected"),
                        help="folder of the expected-figure files")
    parser.add_argument("--tolerance", type=float, default=0.005)
    parser.add_argument("--jobs", type=int, default=2)
    parser.add_argument("--threads", type=int, default=None,
                        help="threads of each transformer checkpoint's run, NLI model or masked LM (the tool's --threads; "
                             "default: all cores)")
    parser.add_argument("--only", metavar="GLOB", action="append",
                        help="only the expected files whose names match (repeatable)")
    parser.add_argument("--update", metavar="REASON",
                        help="write the measured figures into the expected files, with REASON")
    args = parser.parse_args()
    tool = os.path.abspath(args.tool)

    files = sorted(glob.glob(os.path.join(args.expected, "*.json")))
    if args.only:
        files = [p for p in files
                 if any(fnmatch.fnmatch(os.path.basename(p), g) for g in args.only)]
    if not files:
        print("check_eval: no expected files in %s" % args.expected, file=sys.stderr)
        return 2
    failures = 0
    for path in files:
        with open(path, encoding="utf-8") as f:
            pinned = json.load(f)
        name = os.path.basename(path)
        if "tool" in pinned:
            try:
                failures += check_program(args, tool, name, pinned)
            except (RuntimeError, ValueError) as e:
                print("FAIL %s: %s" % (name, e))
                failures += 1
            continue
        try:
            got = run_evaluation(tool, args.source_dir, pinned, args.jobs, args.threads)
        except (RuntimeError, ValueError) as e:
            print("FAIL %s: %s" % (name, e))
            failures += 1
            continue
        if args.update:
            pinned["set_by"] = {"date": datetime.date.today().isoformat(),
                              "measured_at_commit": git_head(args.source_dir),
                              "reason": args.update}
            pinned["records"] = got["records"]
            pinned["figures"] = {k: got[k] for k in QUALITY_KEYS if k in got}
            if isinstance(got.get("ci95"), dict) and "roc_auc" in got["ci95"]:
                pinned["roc_auc_ci95"] = got["ci95"]["roc_auc"]
            pinned["seconds"] = round(got["_seconds"], 1)
            with open(path, "w", encoding="utf-8") as f:
                json.dump(pinned, f, indent=2)
                f.write("\n")
            print("updated %s" % name)
            continue
        problems = []
        if got.get("records") != pinned["records"]:
            problems.append("records: %s, expected %s" % (got.get("records"), pinned["records"]))
        lines = []
        for key, want in pinned["figures"].items():
            have = got.get(key)
            if not isinstance(have, (int, float)):
                problems.append("%s: missing from the output" % key)
                continue
            delta = have - want
            mark = ""
            if delta < -args.tolerance:
                mark = "  DROPPED"
                problems.append("%s dropped from %.4f to %.4f" % (key, want, have))
            elif delta > args.tolerance:
                mark = "  rose: raise the expected value"
            lines.append("    %-24s %.4f  (expected %.4f, %+.4f)%s" % (key, have, want, delta, mark))
        print("%s %s (%.1f s, %.1f records/s)" % ("FAIL" if problems else "ok  ", name, got["_seconds"],
                                                  got.get("records", 0) / max(got["_seconds"], 1e-9)))
        for line in lines:
            print(line)
        for p in problems:
            print("    " + p)
        failures += bool(problems)
    if failures:
        print("check_eval: %d of %d evaluations failed (tolerance %.3f)" %
              (failures, len(files), args.tolerance))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
