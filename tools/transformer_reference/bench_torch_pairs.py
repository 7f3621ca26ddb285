#!/usr/bin/python3
"""PyTorch eager on the pairs the faithfulness benchmark scores, for a side-by-side figure.

    build/bin/transformer_e2e_bench --dump-inputs build/bench-inputs
    /usr/bin/python3 tools/transformer_reference/bench_torch_pairs.py build/bench-inputs/deberta-v3-base-record.json
    ... bench_torch_pairs.py --batched-only --batched-sample 480 build/bench-inputs/deberta-v3-base-record.json

The inputs file lists the model directory (random weights, made by the benchmark) and the
token ids of every model input (pairs, and windows of long premises). Two layouts, float32
under torch.inference_mode():
  processes: one single-threaded process per core, each running its share of the inputs one
             at a time (the reference forward pass of make_goldens.py);
  batched:   one process with a thread per core, inputs sorted by length and run in batches
             of 8, padded to the longest of the batch, attention masked per input.
Debian's torch sends products to OpenBLAS, which torch.set_num_threads does not limit, so the
thread count goes through OPENBLAS_NUM_THREADS and OMP_NUM_THREADS of each child process.
"""
import json
import math
import os
import struct
import warnings
import subprocess
import sys
import time

import numpy as np
import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import make_goldens as ref  # noqa: E402

torch.set_default_dtype(torch.float32)
warnings.filterwarnings("ignore", message="The given NumPy array is not writable")


def load(model_dir):
    """config.json and the F32 tensors of model.safetensors as views of the mapped file (the
    processes then share one copy in the page cache)."""
    with open(os.path.join(model_dir, "config.json")) as f:
        cfg = json.load(f)
    path = os.path.join(model_dir, "model.safetensors")
    with open(path, "rb") as f:
        n = struct.unpack("<Q", f.read(8))[0]
        header = json.loads(f.read(n))
    mm = np.memmap(path, dtype=np.uint8, mode="r")
    t = {}
    for name, e in header.items():
        if name == "__metadata__":
            continue
        b, en = e["data_offsets"]
        arr = np.frombuffer(mm, dtype="<f4", count=(en - b) // 4, offset=8 + n + b).reshape(e["shape"])
        t[name] = torch.from_numpy(arr)
    return cfg, t


def batched_encoder(t, cfg, ids, types, lengths):
    """ref.encoder over a [B, L] batch with a key mask; BERT and DeBERTa-v3 as benchmarked."""
    h, nh, eps = cfg["hidden_size"], cfg["num_attention_heads"], cfg.get("layer_norm_eps", 1e-12)
    B, L = ids.shape
    dh = h // nh
    mask = torch.arange(L)[None, :] < lengths[:, None]  # [B, L]
    x = t["embeddings.word_embeddings.weight"][ids]
    deberta = cfg["model_type"] == "deberta-v2"
    if not deberta:
        x = x + t["embeddings.position_embeddings.weight"][torch.arange(L)][None]
        x = x + t["embeddings.token_type_embeddings.weight"][types]
    x = ref.ln(x, t["embeddings.LayerNorm.weight"], t["embeddings.LayerNorm.bias"], eps)
    if deberta:
        span = cfg["position_buckets"]
        rel_table = ref.ln(t["encoder.rel_embeddings.weight"], t["encoder.LayerNorm.weight"], t["encoder.LayerNorm.bias"], eps)
        q_ids = torch.arange(L)
        rel = ref.log_bucket(q_ids[:, None] - q_ids[None, :], span, cfg["max_position_embeddings"])
        c2p_pos = torch.clamp(rel + span, 0, 2 * span - 1)
        p2c_pos = torch.clamp(-rel + span, 0, 2 * span - 1)

    def split(y):
        return y.reshape(B, L, nh, dh).permute(0, 2, 1, 3)  # [B, heads, L, dh]

    neg = torch.finfo(torch.float32).min
    for i in range(cfg["num_hidden_layers"]):
        p = "encoder.layer.%d." % i
        s = p + "attention.self."
        names = ("query_proj", "key_proj", "value_proj") if deberta else ("query", "key", "value")
        q, k, v = (split(ref.lin(t, s + m, x)) for m in names)
        if deberta:
            sc = math.sqrt(dh * 3)
            scores = q @ k.transpose(-1, -2) / sc
            pk = ref.heads_split(ref.lin(t, s + "key_proj", rel_table), nh)  # [heads, 2span, dh]
            pq = ref.heads_split(ref.lin(t, s + "query_proj", rel_table), nh)
            c2p = q @ pk.transpose(-1, -2)[None]  # [B, heads, L, 2span]
            scores = scores + torch.gather(c2p, -1, c2p_pos.expand(B, nh, L, L)) / sc
            p2c = k @ pq.transpose(-1, -2)[None]
            scores = scores + torch.gather(p2c, -1, p2c_pos.expand(B, nh, L, L)).transpose(-1, -2) / sc
        else:
            scores = q @ k.transpose(-1, -2) / math.sqrt(dh)
        scores = scores.masked_fill(~mask[:, None, None, :], neg)
        ctx = (torch.softmax(scores, -1) @ v).permute(0, 2, 1, 3).reshape(B, L, h)
        a = ref.lin(t, p + "attention.output.dense", ctx)
        x = ref.ln(a + x, t[p + "attention.output.LayerNorm.weight"], t[p + "attention.output.LayerNorm.bias"], eps)
        inter = ref.gelu(ref.lin(t, p + "intermediate.dense", x))
        x = ref.ln(ref.lin(t, p + "output.dense", inter) + x, t[p + "output.LayerNorm.weight"], t[p + "output.LayerNorm.bias"], eps)
    return x


def run_processes(path, part, parts):
    with open(path) as f:
        data = json.load(f)
    cfg, t = load(data["model"])
    inputs = data["inputs"][part::parts]
    start = time.time()
    with torch.inference_mode():
        for inp in inputs:
            types = inp["type_ids"] or [0] * len(inp["ids"])
            ref.classify(t, cfg, ref.encoder(t, cfg, inp["ids"], types))
    print("%.6f %.6f" % (start, time.time()))


def sample(inputs, limit):
    """Every k-th input, so that a sample keeps the lengths' spread."""
    if not limit or limit >= len(inputs):
        return inputs
    step = len(inputs) / limit
    return [inputs[int(i * step)] for i in range(limit)]


def run_batched(path, batch, limit):
    with open(path) as f:
        data = json.load(f)
    cfg, t = load(data["model"])
    inputs = sorted(sample(data["inputs"], limit), key=lambda i: len(i["ids"]))
    start = time.perf_counter()
    with torch.inference_mode():
        for at in range(0, len(inputs), batch):
            group = inputs[at:at + batch]
            L = max(len(i["ids"]) for i in group)
            ids = torch.zeros(len(group), L, dtype=torch.int64)
            types = torch.zeros(len(group), L, dtype=torch.int64)
            for b, inp in enumerate(group):
                ids[b, : len(inp["ids"])] = torch.tensor(inp["ids"])
                if inp["type_ids"]:
                    types[b, : len(inp["ids"])] = torch.tensor(inp["type_ids"])
            lengths = torch.tensor([len(i["ids"]) for i in group])
            hidden = batched_encoder(t, cfg, ids, types, lengths)
            for b in range(len(group)):
                ref.classify(t, cfg, hidden[b])
    return time.perf_counter() - start


def main():
    if sys.argv[1] == "--part":
        return run_processes(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]))
    if sys.argv[1] == "--batched":
        print("%.3f" % run_batched(sys.argv[2], 8, int(sys.argv[3])))
        return 0
    args = sys.argv[1:]
    # --batched-sample N: the batched layout times N of the inputs (spread over all lengths),
    # for when the whole set would take too long in it; --batched-only skips the processes.
    limit = 0
    if "--batched-sample" in args:
        at = args.index("--batched-sample")
        limit = int(args[at + 1])
        del args[at:at + 2]
    batched_only = "--batched-only" in args
    if batched_only:
        args.remove("--batched-only")
    path = args[0]
    cores = os.cpu_count() or 1
    with open(path) as f:
        n = len(json.load(f)["inputs"])
    print("torch %s, %s: %d inputs" % (torch.__version__, os.path.basename(path), n), flush=True)
    if not batched_only:
        run_process_layout(path, n, cores)
    many = dict(os.environ, OPENBLAS_NUM_THREADS=str(cores), OMP_NUM_THREADS=str(cores))
    out = subprocess.run([sys.executable, __file__, "--batched", path, str(limit)], env=many, check=True,
                         capture_output=True, text=True)
    wall = float(out.stdout.strip().splitlines()[-1])
    m = min(limit, n) if limit else n
    print("  one %d-thread process, batches of 8:   %7.1f s  %6.2f inputs/s (%d inputs)" % (cores, wall, m / wall, m),
          flush=True)
    return 0


def run_process_layout(path, n, cores):
    one = dict(os.environ, OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1")
    # Each child times its own share after loading; the layout's time runs from the first
    # start to the last end.
    procs = [subprocess.Popen([sys.executable, __file__, "--part", path, str(p), str(cores)], env=one,
                              stdout=subprocess.PIPE, text=True) for p in range(cores)]
    spans = [tuple(map(float, pr.communicate()[0].split())) for pr in procs]
    wall = max(e for _, e in spans) - min(s for s, _ in spans)
    print("  %2d single-threaded processes, batch 1: %7.1f s  %6.2f inputs/s" % (cores, wall, n / wall), flush=True)


if __name__ == "__main__":
    sys.exit(main())
