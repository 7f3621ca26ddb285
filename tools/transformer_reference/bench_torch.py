#!/usr/bin/python3
"""PyTorch eager timing of the shapes bench/transformer/transformer_bench.cpp runs, for a
side-by-side comparison: bert-base and deberta-v3-base shapes, random float32 weights,
sequence length 128, batch 1, at 1, 2 and all threads (torch.set_num_threads).

    /usr/bin/python3 tools/transformer_reference/bench_torch.py

The forward pass is the reference of make_goldens.py (plain tensor operations, the same as
the models' eager code) run in float32 under torch.inference_mode(). Debian's torch sends
matrix products to the system OpenBLAS, which torch.set_num_threads does not limit, so each
thread count runs in a child process with OPENBLAS_NUM_THREADS and OMP_NUM_THREADS set.

    /usr/bin/python3 tools/transformer_reference/bench_torch.py --base-models DIR [--ours JSON]

times instead each model directory under DIR (make_base_models.py writes them) on the ids
transformer_bench's BM_Arch feeds, one thread, through make_goldens.py's forward pass of its
architecture; with --ours (transformer_bench's --benchmark_out JSON) the engine's figure is
printed beside each.
"""
import argparse
import json
import os
import subprocess
import sys
import time

import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import make_goldens as ref  # noqa: E402

torch.set_default_dtype(torch.float32)


def weights(deberta):
    h, layers, inter = 768, 12, 3072
    vocab = 128100 if deberta else 30522
    g = torch.Generator().manual_seed(1)
    t = {}

    def r(*shape):
        return (torch.rand(*shape, generator=g) - 0.5) * 0.05

    t["embeddings.word_embeddings.weight"] = r(vocab, h)
    if deberta:
        t["encoder.rel_embeddings.weight"] = r(512, h)
        t["encoder.LayerNorm.weight"] = r(h)
        t["encoder.LayerNorm.bias"] = r(h)
    else:
        t["embeddings.position_embeddings.weight"] = r(512, h)
        t["embeddings.token_type_embeddings.weight"] = r(2, h)
    t["embeddings.LayerNorm.weight"] = r(h)
    t["embeddings.LayerNorm.bias"] = r(h)
    for i in range(layers):
        p = "encoder.layer.%d." % i
        for n in ("query", "key", "value"):
            name = p + "attention.self." + n + ("_proj" if deberta else "")
            t[name + ".weight"] = r(h, h)
            t[name + ".bias"] = r(h)
        for name, shape in (("attention.output.dense", (h, h)), ("intermediate.dense", (inter, h)),
                            ("output.dense", (h, inter))):
            t[p + name + ".weight"] = r(*shape)
            t[p + name + ".bias"] = r(shape[0])
        for name in ("attention.output.LayerNorm", "output.LayerNorm"):
            t[p + name + ".weight"] = r(h)
            t[p + name + ".bias"] = r(h)
    t["pooler.dense.weight"] = r(h, h)
    t["pooler.dense.bias"] = r(h)
    t["classifier.weight"] = r(3, h)
    t["classifier.bias"] = r(3)
    cfg = {"model_type": "deberta-v2" if deberta else "bert", "hidden_size": h, "num_hidden_layers": layers,
           "num_attention_heads": 12, "intermediate_size": inter, "vocab_size": vocab,
           "max_position_embeddings": 512, "hidden_act": "gelu", "layer_norm_eps": 1e-7 if deberta else 1e-12}
    if deberta:
        cfg.update({"type_vocab_size": 0, "relative_attention": True, "position_buckets": 256,
                    "max_relative_positions": -1, "pos_att_type": "p2c|c2p", "share_att_key": True,
                    "position_biased_input": False, "norm_rel_ebd": "layer_norm"})
    else:
        cfg["type_vocab_size"] = 2
    return cfg, t


def child(threads):
    n = 128
    ids = [5 + (i * 37) % 200 for i in range(n)]
    types = [0] * n
    for deberta in (False, True):
        cfg, t = weights(deberta)
        name = "deberta-v3-base" if deberta else "bert-base"
        if True:
            torch.set_num_threads(threads)
            with torch.inference_mode():
                for _ in range(2):
                    ref.classify(t, cfg, ref.encoder(t, cfg, ids, types))
                runs = 0
                start = time.perf_counter()
                while time.perf_counter() - start < 3.0:
                    ref.classify(t, cfg, ref.encoder(t, cfg, ids, types))
                    runs += 1
                dt = (time.perf_counter() - start) / runs
            print("%-16s threads=%-3d %8.1f ms  pairs/s=%.2f" % (name, threads, dt * 1e3, 1.0 / dt))


def arch_ids(cfg, n=128):
    # The same as BM_Arch in bench/transformer/transformer_bench.cpp.
    ids = [5 + (i * 37) % 200 for i in range(n)]
    bart = cfg["model_type"] == "bart"
    ids[0], ids[-1] = (0, 2) if bart else (2, 3)
    return ids


def arch_child(d):
    torch.set_num_threads(1)
    with open(os.path.join(d, "config.json")) as f:
        cfg = json.load(f)
    t = {k: v.to(torch.float32) for k, v in ref.read_safetensors(os.path.join(d, "model.safetensors")).items()}
    ids = arch_ids(cfg)
    types = [0] * len(ids)

    def once():
        if cfg["model_type"] == "bart":
            return ref.bart_forward(t, cfg, ids)[1]
        return ref.new_classify(t, cfg, ref.new_encoder(t, cfg, ids, types))

    with torch.inference_mode():
        for _ in range(2):
            once()
        runs = 0
        start = time.perf_counter()
        while time.perf_counter() - start < 3.0:
            once()
            runs += 1
        dt = (time.perf_counter() - start) / runs
    print(json.dumps({"pairs/s": 1.0 / dt}))


def base_models(root, ours_json):
    ours = {}
    if ours_json:
        with open(ours_json) as f:
            for b in json.load(f)["benchmarks"]:
                if b["name"].startswith("BM_Arch/"):
                    ours[b["name"].split("/")[1]] = b["pairs/s"]
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1")
    print("random-weight base-size models, 128 tokens, batch 1, one thread; pairs/s (torch %s eager float32)"
          % torch.__version__)
    print("%-18s %10s %10s %8s" % ("model", "engine", "pytorch", "ratio"))
    for name in sorted(os.listdir(root)):
        d = os.path.join(root, name)
        if not os.path.exists(os.path.join(d, "model.safetensors")):
            continue
        out = subprocess.run([sys.executable, os.path.abspath(__file__), "--arch-child", d], env=env, check=True,
                             capture_output=True, text=True).stdout
        theirs = json.loads(out.strip().splitlines()[-1])["pairs/s"]
        if name in ours:
            print("%-18s %10.2f %10.2f %7.2fx" % (name, ours[name], theirs, ours[name] / theirs), flush=True)
        else:
            print("%-18s %10s %10.2f" % (name, "-", theirs), flush=True)


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "--child":
        return child(int(sys.argv[2]))
    if len(sys.argv) == 3 and sys.argv[1] == "--arch-child":
        return arch_child(sys.argv[2])
    parser = argparse.ArgumentParser(description="PyTorch eager timings beside transformer_bench's")
    parser.add_argument("--base-models", help="time each model directory under this folder instead")
    parser.add_argument("--ours", help="transformer_bench --benchmark_out JSON to print beside them")
    args = parser.parse_args()
    if args.base_models:
        return base_models(args.base_models, args.ours)
    cores = os.cpu_count() or 1
    print("torch", torch.__version__, "eager float32, sequence length 128, batch 1", flush=True)
    for threads in sorted({1, 2, cores}):
        env = dict(os.environ, OPENBLAS_NUM_THREADS=str(threads), OMP_NUM_THREADS=str(threads))
        subprocess.run([sys.executable, os.path.abspath(__file__), "--child", str(threads)], env=env, check=True)


if __name__ == "__main__":
    sys.exit(main())
