#!/usr/bin/env python3
"""The engine against PyTorch and ONNX Runtime on the same trained checkpoints and the same
inputs: what `make bench-compare` runs (bench/compare/README.md says what it measures).

    compare.py --tool-dir build/bin --python build/bench-compare-venv/bin/python --out build/bench-compare
               [--models nli-deberta-v3-base bart-large-mnli bert-base-uncased] [--threads 15 2]
               [--pairs 300] [--engines ours torch ort] [--precisions fp32 int8]
               [--layouts process split] [--records 50] [--summaries 30]

For every model, thread count T, engine, precision and layout ("process": one process with T
threads; "split": T single-thread processes, each a slice of the inputs) it runs the inputs and
records pairs (or masked inputs) per second from the first start to the last end of the timed
parts (model loading and a warm-up left out; the processes of a layout load, then start their
clocks together), the processes' CPU time, their peak resident
memory added up, and the largest difference from PyTorch fp32 (one process, the same T). Writes
OUT/compare.json and OUT/compare.md, the table.
"""

from __future__ import annotations

import argparse
import json
import os
import platform
import subprocess
import sys
import time
from pathlib import Path
from typing import Any

HERE = Path(__file__).resolve().parent

# Short name: (hub id, task).
MODELS = {
    "nli-deberta-v3-base": ("cross-encoder/nli-deberta-v3-base", "nli"),
    "bart-large-mnli": ("facebook/bart-large-mnli", "nli"),
    "bert-base-uncased": ("google-bert/bert-base-uncased", "mlm"),
}
ENGINE_NAMES = {"ours": "llm-metrics", "torch": "PyTorch", "ort": "ONNX Runtime"}


def processor() -> dict[str, Any]:
    name = platform.processor() or "unknown"
    try:
        out = subprocess.run(["lscpu"], capture_output=True, text=True, check=True).stdout
        for line in out.splitlines():
            if line.startswith("Model name:"):
                name = line.split(":", 1)[1].strip()
    except (OSError, subprocess.CalledProcessError):
        pass
    flags: set[str] = set()
    try:
        for line in Path("/proc/cpuinfo").read_text().splitlines():
            if line.startswith("flags"):
                flags = set(line.split(":", 1)[1].split())
                break
    except OSError:
        pass
    return {"model_name": name, "cores": os.cpu_count(),
            "avx2": "avx2" in flags, "fma": "fma" in flags, "avx512f": "avx512f" in flags,
            "avx512_vnni": "avx512_vnni" in flags, "avx_vnni": "avx_vnni" in flags}


def processor_line(p: dict[str, Any]) -> str:
    names = (("AVX2", "avx2"), ("FMA", "fma"), ("AVX-512", "avx512f"), ("AVX-512 VNNI", "avx512_vnni"),
             ("AVX-VNNI", "avx_vnni"))
    has = [n for n, key in names if p.get(key)]
    lacks = [n for n, key in names[2:] if not p.get(key)]
    text = "%s, %s cores: %s" % (p["model_name"], p["cores"], ", ".join(has) or "no AVX2")
    return text + ("; no " + ", no ".join(lacks) if lacks else "")


def mem_available_kb() -> int:
    for line in Path("/proc/meminfo").read_text().splitlines():
        if line.startswith("MemAvailable:"):
            return int(line.split()[1])
    return 0


def load() -> float:
    return os.getloadavg()[0]


def thread_env(threads: int) -> dict[str, str]:
    t = str(threads)
    return dict(os.environ, OMP_NUM_THREADS=t, MKL_NUM_THREADS=t, OPENBLAS_NUM_THREADS=t,
                RAYON_NUM_THREADS=t, TOKENIZERS_PARALLELISM="false")


def run_layout(commands: list[list[str]], outs: list[Path], threads_each: int) -> list[dict[str, Any]]:
    """Starts the processes, lets them load, then starts their clocks together (COMPARE_GO)."""
    go = outs[0].with_name(outs[0].name + ".go")
    for path in [go] + [Path(str(o) + ".ready") for o in outs]:
        path.unlink(missing_ok=True)
    env = dict(thread_env(threads_each), COMPARE_GO=str(go))
    procs = [subprocess.Popen(c, env=env) for c in commands]
    while not all(Path(str(o) + ".ready").exists() for o in outs):
        if any(p.poll() is not None and p.returncode != 0 for p in procs):
            break
        time.sleep(0.01)
    go.write_text("go\n")
    failed = [c for c, p in zip(commands, procs) if p.wait() != 0]
    go.unlink(missing_ok=True)
    for o in outs:
        Path(str(o) + ".ready").unlink(missing_ok=True)
    if failed:
        raise RuntimeError("failed: " + " ".join(failed[0]))
    return [json.loads(o.read_text()) for o in outs]


def merge(parts: list[dict[str, Any]], n: int, keys: list[str]) -> dict[str, list[Any]]:
    merged: dict[str, list[Any]] = {k: [None] * n for k in keys}
    for part in parts:
        for k in keys:
            for i, v in zip(part["index"], part[k]):
                merged[k][i] = v
    return merged


def nli_difference(scores: list[float], reference: list[float]) -> dict[str, Any]:
    diffs = [abs(a - b) for a, b in zip(scores, reference)]
    return {"max_abs_diff": max(diffs) if diffs else None, "mean_abs_diff": sum(diffs) / len(diffs) if diffs else None}


def mlm_difference(top1: list[list[int]], prob: list[list[float]] | None,
                   ref_top1: list[list[int]], ref_prob: list[list[float]]) -> dict[str, Any]:
    """The largest difference of the top-1 probability at a masked position (the most likely
    token's softmax probability, each engine its own top-1) and how many positions' top-1 token
    differs from the reference's (what BLANC counts)."""
    positions = sum(len(r) for r in ref_top1)
    differ = sum(a != b for row, ref in zip(top1, ref_top1) for a, b in zip(row, ref))
    out: dict[str, Any] = {"masked_positions": positions, "top1_differs": differ, "max_abs_diff": None,
                           "mean_abs_diff": None}
    if prob is not None:
        diffs = [abs(a - b) for row, ref in zip(prob, ref_prob) for a, b in zip(row, ref)]
        if diffs:
            out["max_abs_diff"], out["mean_abs_diff"] = max(diffs), sum(diffs) / len(diffs)
    return out


def fmt(v: Any, digits: str) -> str:
    return "-" if v is None else format(v, digits)


def summary_table(rows: list[dict[str, Any]]) -> list[str]:
    """Per model, precision and thread count: each engine's faster layout (inputs/s, the layout,
    peak memory, difference from PyTorch fp32) and ours over the best of the others."""
    groups: dict[tuple[str, str, int], dict[str, dict[str, Any]]] = {}
    for r in rows:
        if r.get("skipped") or r.get("inputs_per_second") is None:
            continue
        best = groups.setdefault((r["model"], r["precision"], r["threads"]), {})
        if r["engine"] not in best or r["inputs_per_second"] > best[r["engine"]]["inputs_per_second"]:
            best[r["engine"]] = r
    out = ["| model | precision | threads | llm-metrics | PyTorch | ONNX Runtime | llm-metrics / best other |",
           "|---|---|---|---|---|---|---|"]
    for (model, precision, threads), best in groups.items():
        cells = []
        for engine in ("ours", "torch", "ort"):
            e = best.get(engine)
            cells.append("-" if e is None else "%.2f (%s, %.2f GB, diff %s)" % (
                e["inputs_per_second"], "1 process" if e["layout"] == "process" else "%d processes" % threads,
                e["peak_rss_gb"], fmt(e.get("max_abs_diff"), ".1e")))
        others = [best[e]["inputs_per_second"] for e in ("torch", "ort") if e in best]
        ratio = "%.2fx" % (best["ours"]["inputs_per_second"] / max(others)) if "ours" in best and others else "-"
        out.append("| %s | %s | %d | %s | %s |" % (model, precision, threads, " | ".join(cells), ratio))
    return out


def write_table(result: dict[str, Any], path: Path) -> None:
    """The markdown table of compare.json's rows."""
    lines = ["Processor: %s." % processor_line(result["processor"]),
             "Versions: %s." % ", ".join("%s %s" % kv for kv in result["versions"].items()),
             "Inputs: %s. Load average at the start: %.1f." % (result["inputs_note"], result["load_at_start"]),
             "",
             "| model | engine | precision | threads | layout | inputs/s | CPU s | peak memory | difference from PyTorch fp32: largest, mean | load |",
             "|---|---|---|---|---|---|---|---|---|---|"]
    for r in result["rows"]:
        if r.get("skipped"):
            lines.append("| %s | %s | %s | %d | %s | skipped: %s | | | | |" % (
                r["model"], ENGINE_NAMES[r["engine"]], r["precision"], r["threads"], r["layout_text"], r["skipped"]))
            continue
        diff = fmt(r.get("max_abs_diff"), ".1e")
        if r.get("mean_abs_diff") is not None:
            diff += ", mean " + fmt(r["mean_abs_diff"], ".1e")
        if r.get("top1_differs") is not None:
            diff += " (top-1 differs at %d of %d)" % (r["top1_differs"], r["masked_positions"])
        lines.append("| %s | %s | %s | %d | %s | %.2f | %.0f | %.2f GB | %s | %.1f |" % (
            r["model"], ENGINE_NAMES[r["engine"]], r["precision"], r["threads"], r["layout_text"],
            r["inputs_per_second"], r["cpu_seconds"], r["peak_rss_gb"], diff, r["load"]))
    lines += ["", "Each engine's best layout, and the engine's inputs per second over the better of the other two:", ""]
    lines += summary_table(result["rows"])
    lines += ["", "inputs/s: pairs per second for the NLI models, masked inputs per second for the masked LM; "
              "from the first start to the last end of the timed parts (model load and one warm-up batch left out). "
              "Peak memory: the processes' peak resident memory added up. Difference: the entailment probability (NLI) "
              "or the top-1 token's probability at each masked position (masked LM), against PyTorch fp32 in one "
              "process at the same thread count; the summary gives the largest."]
    path.write_text("\n".join(lines) + "\n")


def versions(python: str) -> dict[str, str]:
    code = ("import json, torch, transformers, onnxruntime; print(json.dumps({'torch': torch.__version__, "
            "'transformers': transformers.__version__, 'onnxruntime': onnxruntime.__version__}))")
    try:
        return json.loads(subprocess.run([python, "-c", code], capture_output=True, text=True, check=True).stdout)
    except (OSError, subprocess.CalledProcessError, json.JSONDecodeError):
        return {}


def sample(lines: list[str], limit: int) -> list[str]:
    """Every k-th input, so that a sample keeps the lengths' spread."""
    if limit <= 0 or limit >= len(lines):
        return lines
    step = len(lines) / limit
    return [lines[int(i * step)] for i in range(limit)]


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--tool-dir", required=True, help="the build's bin/ (compare_engines)")
    ap.add_argument("--python", required=True, help="the interpreter with torch, transformers, onnxruntime")
    ap.add_argument("--out", required=True)
    ap.add_argument("--models", nargs="+", default=list(MODELS), choices=list(MODELS))
    ap.add_argument("--threads", nargs="+", type=int, default=[os.cpu_count() or 1, 2])
    ap.add_argument("--pairs", type=int, default=300, help="inputs per model (0: all collected)")
    ap.add_argument("--engines", nargs="+", default=["ours", "torch", "ort"], choices=["ours", "torch", "ort"])
    ap.add_argument("--precisions", nargs="+", default=["fp32", "int8"], choices=["fp32", "int8"])
    ap.add_argument("--layouts", nargs="+", default=["process", "split"], choices=["process", "split"])
    ap.add_argument("--records", type=int, default=50, help="FRANK records whose pairs are collected")
    ap.add_argument("--summaries", type=int, default=30, help="DailyNews summaries whose masked inputs are collected")
    ap.add_argument("--batch-tokens", type=int, default=2048, help="PyTorch's and ONNX Runtime's batches")
    args = ap.parse_args()

    out = Path(args.out)
    work = out / "work"
    work.mkdir(parents=True, exist_ok=True)
    probe = str(Path(args.tool_dir) / "compare_engines")
    engines_py = str(HERE / "engines.py")
    result: dict[str, Any] = {"processor": processor(), "versions": versions(args.python), "load_at_start": load(),
                              "settings": {k: v for k, v in vars(args).items() if k not in ("tool_dir", "python", "out")},
                              "rows": []}
    notes = []
    for short in args.models:
        model_id, task = MODELS[short]
        collected = out / ("%s-pairs-%drecords.jsonl" % (short, args.records) if task == "nli"
                           else "%s-masked-%dsummaries.jsonl" % (short, args.summaries))
        if not collected.exists():
            command = ([probe, "pairs", "--model", model_id, "--records", str(args.records)] if task == "nli" else
                       [probe, "masked", "--model", model_id, "--summaries", str(args.summaries)])
            subprocess.run(command + ["--out", str(collected) + ".part"], check=True)
            os.replace(str(collected) + ".part", collected)
        inputs = work / ("%s-%d.jsonl" % (short, args.pairs))
        lines = [line for line in collected.read_text(encoding="utf-8").splitlines() if line.strip()]
        inputs.write_text("\n".join(sample(lines, args.pairs)) + "\n", encoding="utf-8")
        n = len(sample(lines, args.pairs))
        notes.append("%s: %d %s of %d collected (%s)" % (
            short, n, "pairs" if task == "nli" else "masked inputs", len(lines),
            "FRANK, first %d records, record scoring" % args.records if task == "nli"
            else "BLANC-help on DailyNews, first %d summaries" % args.summaries))
        onnx_dir = out / "onnx" / short
        if "ort" in args.engines and not (onnx_dir / "int8.onnx").exists():
            subprocess.run([args.python, engines_py, "export", "--task", task, "--model", model_id,
                            "--out", str(onnx_dir)], check=True)
        ours_prob = None
        if task == "mlm" and "ours" in args.engines:
            # The engine's top-1 probabilities once: they are the same bits in every layout.
            o = work / ("%s-ours-probabilities.json" % short)
            subprocess.run([probe, "mlm", "--model", model_id, "--threads", str(max(args.threads)),
                            "--inputs", str(inputs), "--out", str(o), "--probabilities"], check=True)
            ours_prob = merge([json.loads(o.read_text())], n, ["top1", "top1_probability"])

        for threads in args.threads:
            reference: dict[str, list[Any]] | None = None
            order = sorted(((e, p) for e in args.engines for p in args.precisions),
                           key=lambda ep: (ep != ("torch", "fp32")))  # the reference first
            for engine, precision in order:
                process_rss = None
                for layout in args.layouts:
                    row: dict[str, Any] = {"model": short, "model_id": model_id, "task": task, "engine": engine,
                                           "precision": precision, "threads": threads, "layout": layout,
                                           "layout_text": ("1 process x %d threads" % threads if layout == "process"
                                                           else "%d processes x 1 thread" % threads)}
                    if engine == "ours" and task == "mlm" and precision == "int8":
                        row["skipped"] = "the engine's masked LM runs fp32 only"
                        result["rows"].append(row)
                        continue
                    procs = 1 if layout == "process" else threads
                    if layout == "split" and process_rss is not None:
                        need = procs * process_rss
                        if need > 0.9 * mem_available_kb():
                            row["skipped"] = "%d processes would need about %.1f GB, %.1f GB available" % (
                                procs, need / 2**20, mem_available_kb() / 2**20)
                            result["rows"].append(row)
                            continue
                    each = threads if layout == "process" else 1
                    tag = "%s-%s-%s-%d-%s" % (short, engine, precision, threads, layout)
                    outs = [work / ("%s-%d.json" % (tag, i)) for i in range(procs)]
                    commands = []
                    for i in range(procs):
                        common = ["--model", model_id, "--threads", str(each), "--inputs", str(inputs),
                                  "--slice", "%d/%d" % (i, procs), "--out", str(outs[i])]
                        if engine == "ours":
                            commands.append([probe, task] + common + (["--precision", precision] if task == "nli" else []))
                        else:
                            commands.append([args.python, engines_py, "run", "--engine", engine, "--task", task,
                                             "--precision", precision, "--onnx", str(onnx_dir),
                                             "--batch-tokens", str(args.batch_tokens)] + common)
                    row["load"] = load()
                    print("bench-compare: %s (load %.1f)" % (tag, row["load"]), file=sys.stderr, flush=True)
                    parts = run_layout(commands, outs, each)
                    span = max(p["end"] for p in parts) - min(p["start"] for p in parts)
                    row["inputs"] = n
                    row["seconds"] = span
                    row["inputs_per_second"] = n / span if span > 0 else None
                    row["cpu_seconds"] = sum(p["cpu_seconds"] for p in parts)
                    rss = sum(p["max_rss_kb"] for p in parts)
                    row["peak_rss_gb"] = rss / 2**20
                    if layout == "process":
                        process_rss = rss
                    if task == "nli":
                        got = merge(parts, n, ["scores"])
                        if engine == "torch" and precision == "fp32" and layout == "process":
                            reference = got
                        if reference is not None:
                            row.update(nli_difference(got["scores"], reference["scores"]))
                    else:
                        got = merge(parts, n, ["top1"] + ([] if engine == "ours" else ["top1_probability"]))
                        if engine == "torch" and precision == "fp32" and layout == "process":
                            reference = got
                        prob = ours_prob["top1_probability"] if engine == "ours" and ours_prob else got.get("top1_probability")
                        if reference is not None:
                            row.update(mlm_difference(got["top1"], prob, reference["top1"], reference["top1_probability"]))
                    result["rows"].append(row)
                    for o in outs:
                        o.unlink()
                    result["inputs_note"] = "; ".join(notes)
                    (out / "compare.json").write_text(json.dumps(result, indent=1) + "\n")
                    write_table(result, out / "compare.md")
    result["inputs_note"] = "; ".join(notes)
    (out / "compare.json").write_text(json.dumps(result, indent=1) + "\n")
    write_table(result, out / "compare.md")
    print((out / "compare.md").read_text())
    return 0


if __name__ == "__main__":
    sys.exit(main())
