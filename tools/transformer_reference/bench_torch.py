#!/usr/bin/python3
"""PyTorch eager timing of the shapes bench/transformer/transformer_bench.cpp runs, for a
side-by-side comparison: bert-base and deberta-v3-base shapes, random float32 weights,
sequence length 128, batch 1, at 1, 2 and all threads (torch.set_num_threads).

    /usr/bin/python3 tools/transformer_reference/bench_torch.py

The forward pass is the reference of make_goldens.py (plain tensor operations, the same as
the models' eager code) run in float32 under torch.inference_mode(). Debian's torch sends
matrix products to the system OpenBLAS, which torch.set_num_threads does not limit, so each
thread count runs in a child process with OPENBLAS_NUM_THREADS and OMP_NUM_THREADS set.
"""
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


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "--child":
        return child(int(sys.argv[2]))
    cores = os.cpu_count() or 1
    print("torch", torch.__version__, "eager float32, sequence length 128, batch 1", flush=True)
    for threads in sorted({1, 2, cores}):
        env = dict(os.environ, OPENBLAS_NUM_THREADS=str(threads), OMP_NUM_THREADS=str(threads))
        subprocess.run([sys.executable, os.path.abspath(__file__), "--child", str(threads)], env=env, check=True)


if __name__ == "__main__":
    sys.exit(main())
