"""bench/compare/compare.py's table and differences, on made-up engine results."""

from __future__ import annotations

import importlib.util
import json
import os
from pathlib import Path
from typing import Any

import pytest

SOURCE = Path(os.environ.get("LLM_METRICS_SOURCE_DIR", Path(__file__).resolve().parents[2]))
_found = importlib.util.spec_from_file_location("compare", SOURCE / "bench" / "compare" / "compare.py")
assert _found is not None and _found.loader is not None
compare: Any = importlib.util.module_from_spec(_found)
_found.loader.exec_module(compare)

AVX2_ONLY = {"model_name": "AMD EPYC", "cores": 15, "avx2": True, "fma": True, "avx512f": False,
             "avx512_vnni": False, "avx_vnni": False}


def test_slices_are_put_back_in_input_order() -> None:
    parts = [{"index": [0, 2, 4], "scores": [0.0, 0.2, 0.4]}, {"index": [1, 3], "scores": [0.1, 0.3]}]
    assert compare.merge(parts, 5, ["scores"]) == {"scores": [0.0, 0.1, 0.2, 0.3, 0.4]}


def test_sample_spreads_over_the_inputs() -> None:
    lines = [str(i) for i in range(10)]
    assert compare.sample(lines, 5) == ["0", "2", "4", "6", "8"]
    assert compare.sample(lines, 0) == lines and compare.sample(lines, 50) == lines


@pytest.mark.parametrize("top1,prob,differs,largest,mean", [
    ([[5, 6], [7]], [[0.5, 0.25], [0.9]], 0, 0.0, 0.0),
    ([[5, 9], [7]], [[0.5, 0.20], [0.8]], 1, 0.1, 0.05),  # a changed token counts; each engine's own top-1 probability
    ([[1, 2], [3]], None, 3, None, None),                  # no probabilities: only the tokens compared
])
def test_masked_lm_difference(top1: Any, prob: Any, differs: int, largest: Any, mean: Any) -> None:
    got = compare.mlm_difference(top1, prob, [[5, 6], [7]], [[0.5, 0.25], [0.9]])
    assert got["masked_positions"] == 3 and got["top1_differs"] == differs
    assert (got["max_abs_diff"], got["mean_abs_diff"]) == (
        (pytest.approx(largest), pytest.approx(mean)) if largest is not None else (None, None))


def test_processor_line_names_what_the_processor_lacks() -> None:
    assert compare.processor_line(AVX2_ONLY) == (
        "AMD EPYC, 15 cores: AVX2, FMA; no AVX-512, no AVX-512 VNNI, no AVX-VNNI")
    vnni = dict(AVX2_ONLY, model_name="Xeon", avx512f=True, avx512_vnni=True)
    assert compare.processor_line(vnni) == "Xeon, 15 cores: AVX2, FMA, AVX-512, AVX-512 VNNI; no AVX-VNNI"


def test_table_rows(tmp_path: Path) -> None:
    base = {"model": "m", "threads": 2, "layout": "process", "layout_text": "1 process x 2 threads", "cpu_seconds": 10.4,
            "peak_rss_gb": 1.234, "load": 3.0, "inputs_per_second": 12.345}
    result = {
        "processor": AVX2_ONLY, "versions": {"torch": "2.16.0"}, "inputs_note": "m: 4 pairs", "load_at_start": 2.5,
        "rows": [
            dict(base, engine="torch", precision="fp32", max_abs_diff=0.0),
            dict(base, engine="ours", precision="int8", max_abs_diff=0.00123, mean_abs_diff=0.0002),
            dict(base, engine="ort", precision="fp32", max_abs_diff=2e-7, top1_differs=1, masked_positions=40),
            dict(base, engine="ours", precision="int8", skipped="the engine's masked LM runs fp32 only"),
        ]}
    path = tmp_path / "compare.md"
    compare.write_table(result, path)
    lines = path.read_text().splitlines()
    assert lines[0] == "Processor: AMD EPYC, 15 cores: AVX2, FMA; no AVX-512, no AVX-512 VNNI, no AVX-VNNI."
    rows = [line for line in lines if line.startswith("| m |") and "x 2 threads" in line]
    assert rows == [
        "| m | PyTorch | fp32 | 2 | 1 process x 2 threads | 12.35 | 10 | 1.23 GB | 0.0e+00 | 3.0 |",
        "| m | llm-metrics | int8 | 2 | 1 process x 2 threads | 12.35 | 10 | 1.23 GB | 1.2e-03, mean 2.0e-04 | 3.0 |",
        "| m | ONNX Runtime | fp32 | 2 | 1 process x 2 threads | 12.35 | 10 | 1.23 GB | 2.0e-07 (top-1 differs at 1 of 40) | 3.0 |",
        "| m | llm-metrics | int8 | 2 | 1 process x 2 threads | skipped: the engine's masked LM runs fp32 only | | | | |",
    ]
    assert lines[lines.index(rows[-1]) + 4:lines.index(rows[-1]) + 7] == [
        "| model | precision | threads | llm-metrics | PyTorch | ONNX Runtime | llm-metrics / best other |",
        "|---|---|---|---|---|---|---|",
        "| m | fp32 | 2 | - | 12.35 (1 process, 1.23 GB, diff 0.0e+00) | 12.35 (1 process, 1.23 GB, diff 2.0e-07) | - |",
    ]
    json.dumps(result)  # what compare.json holds


def test_summary_takes_each_engines_faster_layout() -> None:
    def row(engine: str, layout: str, rate: float) -> dict[str, Any]:
        return {"model": "m", "precision": "int8", "threads": 4, "engine": engine, "layout": layout,
                "inputs_per_second": rate, "peak_rss_gb": 1.0, "max_abs_diff": 0.01}
    table = compare.summary_table([row("ours", "process", 20.0), row("ours", "split", 30.0),
                                   row("torch", "process", 10.0), row("torch", "split", 12.0),
                                   row("ort", "process", 15.0),
                                   {"model": "m", "precision": "int8", "threads": 4, "engine": "ort",
                                    "layout": "split", "skipped": "memory"}])
    assert table[2] == ("| m | int8 | 4 | 30.00 (4 processes, 1.00 GB, diff 1.0e-02) | "
                        "12.00 (4 processes, 1.00 GB, diff 1.0e-02) | 15.00 (1 process, 1.00 GB, diff 1.0e-02) | 2.00x |")
