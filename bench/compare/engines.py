#!/usr/bin/env python3
"""PyTorch and ONNX Runtime on the inputs compare_engines collected: the other side of
`make bench-compare` (compare.py runs it in the virtual environment the target makes).

    engines.py export --task nli|mlm --model ID --out DIR
        DIR/fp32.onnx (torch.onnx.export of the checkpoint, float32) and DIR/int8.onnx
        (onnxruntime.quantization.quantize_dynamic: int8 weights, inputs quantized as they run).
    engines.py run --engine torch|ort --task nli|mlm --model ID --precision fp32|int8
                   --threads T --inputs F [--slice I/N] [--onnx DIR] [--batch-tokens K] --out R

run: lines I, I+N, ... of F, tokenized (nli: premise and hypothesis as the checkpoint's own
tokenizer pairs them; mlm: the token ids as given), sorted by length and cut into batches of at
most K tokens (padded to the longest of the batch, masked), one warm-up batch, then timed.
PyTorch: the checkpoint through transformers under torch.inference_mode() with T intra-op
threads; int8 is torch.ao.quantization.quantize_dynamic over every nn.Linear. ONNX Runtime: a
session with T intra-op threads, one inter-op thread, every graph optimization. For the masked
LM both engines run the encoder over the whole input and the prediction head only at the masked
positions (as the engine does). R is the JSON object compare_engines writes.
"""

from __future__ import annotations

import argparse
import json
import os
import resource
import sys
import time
import warnings
from pathlib import Path
from typing import Any


def entailment_index(config: Any) -> int:
    for i, name in sorted(config.id2label.items()):
        if str(name).lower().startswith("entail"):
            return int(i)
    raise SystemExit("engines.py: no entailment label in %s" % config.id2label)


def read_slice(path: str, slice_: str) -> tuple[list[int], list[dict[str, Any]]]:
    part, parts = (int(x) for x in slice_.split("/"))
    with open(path, encoding="utf-8") as f:
        rows = [json.loads(line) for line in f if line.strip()]
    index = list(range(part, len(rows), parts))
    return index, [rows[i] for i in index]


def batches(lengths: list[int], batch_tokens: int) -> list[list[int]]:
    """Indices sorted by length (longest first), cut so that rows x padded length <= batch_tokens
    (an input longer than that alone)."""
    order = sorted(range(len(lengths)), key=lambda i: -lengths[i])
    out: list[list[int]] = []
    for i in order:
        if out and (len(out[-1]) + 1) * lengths[out[-1][0]] <= batch_tokens:
            out[-1].append(i)
        else:
            out.append([i])
    return out


class MaskedHead:
    """The encoder, then the prediction head at the masked positions only."""

    @staticmethod
    def module(model: Any) -> Any:
        import torch

        class Wrapped(torch.nn.Module):
            def __init__(self) -> None:
                super().__init__()
                self.encoder = model.base_model
                self.head = model.cls

            def forward(self, input_ids: Any, attention_mask: Any, positions: Any) -> Any:
                hidden = self.encoder(input_ids=input_ids, attention_mask=attention_mask).last_hidden_state
                flat = hidden.reshape(-1, hidden.shape[-1]).index_select(0, positions)
                return self.head(flat)

        return Wrapped().eval()


def load_torch(task: str, model_id: str) -> Any:
    import torch
    from transformers import AutoModelForMaskedLM, AutoModelForSequenceClassification

    cls = AutoModelForSequenceClassification if task == "nli" else AutoModelForMaskedLM
    model = cls.from_pretrained(model_id, dtype=torch.float32).eval()
    return model


def export(args: argparse.Namespace) -> int:
    import logging

    import torch
    from onnxruntime.quantization import QuantType, quantize_dynamic

    out = Path(args.out)
    out.mkdir(parents=True, exist_ok=True)
    fp32, int8 = out / "fp32.onnx", out / "int8.onnx"
    model = load_torch(args.task, args.model)
    if args.task == "nli":

        class Logits(torch.nn.Module):
            def __init__(self) -> None:
                super().__init__()
                self.model = model

            def forward(self, input_ids: Any, attention_mask: Any) -> Any:
                return self.model(input_ids=input_ids, attention_mask=attention_mask).logits

        module: Any = Logits().eval()
        ids = torch.tensor([[0, 100, 200, 300, 2, 2, 400, 500, 2]] * 2)
        sample: tuple[Any, ...] = (ids, torch.ones_like(ids))
        names = ["input_ids", "attention_mask"]
        axes = {"input_ids": {0: "batch", 1: "length"}, "attention_mask": {0: "batch", 1: "length"},
                "logits": {0: "batch"}}
    else:
        module = MaskedHead.module(model)
        ids = torch.tensor([[101, 2023, 103, 2003, 103, 102]] * 2)
        sample = (ids, torch.ones_like(ids), torch.tensor([2, 4, 8]))
        names = ["input_ids", "attention_mask", "positions"]
        axes = {"input_ids": {0: "batch", 1: "length"}, "attention_mask": {0: "batch", 1: "length"},
                "positions": {0: "masked"}, "logits": {0: "masked"}}
    with torch.inference_mode():
        torch.onnx.export(module, sample, str(fp32), input_names=names, output_names=["logits"],
                          dynamic_axes=axes, opset_version=17, dynamo=False)
    logging.getLogger().setLevel(logging.ERROR)  # the quantizer's advice to pre-process first
    quantize_dynamic(str(fp32), str(int8), weight_type=QuantType.QInt8)
    print("engines.py: exported %s to %s" % (args.model, out), file=sys.stderr)
    return 0


def run(args: argparse.Namespace) -> int:
    threads = args.threads
    import numpy as np

    index, rows = read_slice(args.inputs, args.slice)
    import torch

    torch.set_num_threads(threads)
    torch.set_num_interop_threads(1)

    model_id, nli = args.model, args.task == "nli"
    if nli:
        from transformers import AutoConfig, AutoTokenizer

        config = AutoConfig.from_pretrained(model_id)
        entail = entailment_index(config)
        tokenizer = AutoTokenizer.from_pretrained(model_id)
        pad_id = tokenizer.pad_token_id if tokenizer.pad_token_id is not None else 0
    session = None
    model: Any = None
    if args.engine == "torch":
        model = load_torch(args.task, model_id)
        if args.precision == "int8":
            model = torch.ao.quantization.quantize_dynamic(model, {torch.nn.Linear}, dtype=torch.qint8)
        if not nli:
            model = MaskedHead.module(model)
    else:
        import onnxruntime as ort

        so = ort.SessionOptions()
        so.intra_op_num_threads = threads
        so.inter_op_num_threads = 1
        so.execution_mode = ort.ExecutionMode.ORT_SEQUENTIAL
        so.graph_optimization_level = ort.GraphOptimizationLevel.ORT_ENABLE_ALL
        session = ort.InferenceSession(str(Path(args.onnx) / ("%s.onnx" % args.precision)), so,
                                       providers=["CPUExecutionProvider"])

    def forward(ids: Any, mask: Any, positions: Any) -> Any:
        if session is not None:
            feed = {"input_ids": ids.astype(np.int64), "attention_mask": mask.astype(np.int64)}
            if positions is not None:
                feed["positions"] = positions.astype(np.int64)
            return session.run(["logits"], feed)[0]
        with torch.inference_mode():
            t_ids, t_mask = torch.from_numpy(ids), torch.from_numpy(mask)
            if positions is not None:
                return model(t_ids, t_mask, torch.from_numpy(positions)).numpy()
            return model(input_ids=t_ids, attention_mask=t_mask).logits.numpy()

    def pad(seqs: list[list[int]], pad_id: int) -> tuple[Any, Any]:
        width = max(len(s) for s in seqs)
        ids = np.full((len(seqs), width), pad_id, dtype=np.int64)
        mask = np.zeros((len(seqs), width), dtype=np.int64)
        for b, s in enumerate(seqs):
            ids[b, : len(s)] = s
            mask[b, : len(s)] = 1
        return ids, mask

    def score(work: list[dict[str, Any]]) -> dict[str, Any]:
        if nli:
            seqs = tokenizer([r["premise"] for r in work], [r["hypothesis"] for r in work],
                             truncation=False)["input_ids"]
        else:
            seqs = [r["ids"] for r in work]
        out_scores: list[Any] = [None] * len(work)
        for group in batches([len(s) for s in seqs], args.batch_tokens):
            ids, mask = pad([seqs[i] for i in group], pad_id if nli else 0)
            if nli:
                logits = forward(ids, mask, None).astype(np.float64)
                p = np.exp(logits - logits.max(-1, keepdims=True))
                p /= p.sum(-1, keepdims=True)
                for b, i in enumerate(group):
                    out_scores[i] = float(p[b, entail])
            else:
                width = ids.shape[1]
                flat = np.array([b * width + m for b, i in enumerate(group) for m in work[i]["masked"]], dtype=np.int64)
                logits = forward(ids, mask, flat).astype(np.float64)
                top = logits.argmax(-1)
                prob = 1.0 / np.exp(logits - logits.max(-1, keepdims=True)).sum(-1)
                at = 0
                for i in group:
                    k = len(work[i]["masked"])
                    out_scores[i] = (top[at:at + k].tolist(), prob[at:at + k].tolist())
                    at += k
        if nli:
            return {"scores": out_scores}
        return {"top1": [s[0] for s in out_scores], "top1_probability": [s[1] for s in out_scores]}

    if rows:
        score(rows[:1])  # warm-up: the tokenizer, allocations, the session's first run
    go = os.environ.get("COMPARE_GO")
    if go:  # the layout's processes start their clocks together (compare.py)
        Path(args.out + ".ready").write_text("ready\n")
        while not os.path.exists(go):
            time.sleep(0.005)
    c0, t0 = time.process_time(), time.time()
    result = score(rows)
    t1, c1 = time.time(), time.process_time()
    result.update({"start": t0, "end": t1, "cpu_seconds": c1 - c0, "index": index,
                   "max_rss_kb": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss})
    with open(args.out, "w", encoding="utf-8") as f:
        json.dump(result, f)
    return 0


def main() -> int:
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = p.add_subparsers(dest="command", required=True)
    e = sub.add_parser("export")
    e.add_argument("--task", choices=["nli", "mlm"], required=True)
    e.add_argument("--model", required=True)
    e.add_argument("--out", required=True)
    r = sub.add_parser("run")
    r.add_argument("--engine", choices=["torch", "ort"], required=True)
    r.add_argument("--task", choices=["nli", "mlm"], required=True)
    r.add_argument("--model", required=True)
    r.add_argument("--precision", choices=["fp32", "int8"], default="fp32")
    r.add_argument("--threads", type=int, required=True)
    r.add_argument("--inputs", required=True)
    r.add_argument("--slice", default="0/1")
    r.add_argument("--onnx", help="the folder of engines.py export (ort)")
    r.add_argument("--batch-tokens", type=int, default=2048)
    r.add_argument("--out", required=True)
    args = p.parse_args()
    os.environ.setdefault("TOKENIZERS_PARALLELISM", "false")
    os.environ.setdefault("HF_HUB_DISABLE_PROGRESS_BARS", "1")
    os.environ.setdefault("TRANSFORMERS_VERBOSITY", "error")
    # torch.ao's deprecation notices and the exporter's tracer warnings: not this run's news.
    warnings.filterwarnings("ignore")
    return export(args) if args.command == "export" else run(args)


if __name__ == "__main__":
    sys.exit(main())
