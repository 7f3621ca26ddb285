#!/usr/bin/python3
"""Float64 references for the engine's T5: tiny random-weight T5 models and their outputs.

Run from the repository root with Debian's python3-torch (or any torch):

    /usr/bin/python3 tools/transformer_reference/make_t5_goldens.py

It writes, under tests/data/transformer/:
  - t5-v1_0-tiny: T5 v1.0's shape (ReLU feed-forward, output layer tied to the embeddings and
    the decoder's states scaled by d_model^-0.5), heads as wide as d_model;
  - t5-v1_1-tiny: v1.1 / Flan-T5's (gated-GELU feed-forward, untied lm_head), heads narrower
    in total than d_model (3 x 12 against 32), as flan-t5-small's are (6 x 64 against 512);
  - t5-encoder-cls-tiny: an encoder-only T5ForTokenClassification (weights under
    transformer., a two-label classifier read at the first token), the shape HHEM builds on;
  - t5_goldens.json: for every model and input, the encoder's final states, the decoder's
    states and output-layer logits at every position of a decoder input (or the classifier's
    logits at the first token).
Bucket counts and distances are small, so that the log-spaced buckets are reached by inputs of
a few dozen tokens. The forward pass is written from transformers' modeling_t5 with plain
tensor operations (no transformers library); the relative position buckets are computed in
float32 as modeling_t5 computes them, the rest in float64. Deterministic: seeded generators.
"""
import json
import math
import os
import sys

import numpy as np
import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from make_goldens import OUT, Weights, gelu_tanh, read_safetensors, rounded, save_model  # noqa: E402

torch.set_default_dtype(torch.float64)


def relative_bucket(relative, bidirectional, num_buckets, max_distance):
    """modeling_t5.T5Attention._relative_position_bucket, on an int64 tensor."""
    buckets = torch.zeros_like(relative)
    if bidirectional:
        num_buckets //= 2
        buckets += (relative > 0).to(torch.long) * num_buckets
        relative = torch.abs(relative)
    else:
        relative = -torch.min(relative, torch.zeros_like(relative))
    max_exact = num_buckets // 2
    is_small = relative < max_exact
    large = max_exact + (torch.log(relative.float() / max_exact) / math.log(max_distance / max_exact)
                         * (num_buckets - max_exact)).to(torch.long)
    large = torch.min(large, torch.full_like(large, num_buckets - 1))
    return buckets + torch.where(is_small, relative, large)


def position_bias(table, n, m, bidirectional, cfg):
    q = torch.arange(n)[:, None]
    k = torch.arange(m)[None, :]
    b = relative_bucket(k - q, bidirectional, cfg["relative_attention_num_buckets"],
                        cfg["relative_attention_max_distance"])
    return table[b].permute(2, 0, 1)  # [heads, n, m]


def rms(x, w, eps):
    return w * (x / torch.sqrt((x * x).mean(-1, keepdim=True) + eps))


def attention(t, p, x, memory, cfg, bias, causal):
    nh, dk = cfg["num_heads"], cfg["d_kv"]
    n, m = x.shape[0], memory.shape[0]
    q = (x @ t[p + ".q.weight"].T).view(n, nh, dk).transpose(0, 1)
    k = (memory @ t[p + ".k.weight"].T).view(m, nh, dk).transpose(0, 1)
    v = (memory @ t[p + ".v.weight"].T).view(m, nh, dk).transpose(0, 1)
    scores = q @ k.transpose(-1, -2)  # T5 does not scale
    if bias is not None:
        scores = scores + bias
    if causal:
        scores = scores.masked_fill(torch.ones(n, m).triu(1).bool(), float("-inf"))
    ctx = (torch.softmax(scores, -1) @ v).transpose(0, 1).reshape(n, nh * dk)
    return ctx @ t[p + ".o.weight"].T


def feed_forward(t, p, x, cfg):
    d = p + ".DenseReluDense."
    if cfg["feed_forward_proj"] == "gated-gelu":
        y = gelu_tanh(x @ t[d + "wi_0.weight"].T) * (x @ t[d + "wi_1.weight"].T)
    else:
        y = torch.relu(x @ t[d + "wi.weight"].T)
    return y @ t[d + "wo.weight"].T


def t5_forward(t, cfg, ids, decoder_ids, top=""):
    """The encoder's final states, and with decoder_ids the decoder's states and logits."""
    eps = cfg["layer_norm_epsilon"]
    word = t[top + "shared.weight"]
    x = word[torch.tensor(ids)]
    n = len(ids)
    e = top + "encoder."
    bias = position_bias(t[e + "block.0.layer.0.SelfAttention.relative_attention_bias.weight"], n, n, True, cfg)
    for i in range(cfg["num_layers"]):
        p = e + "block.%d.layer." % i
        x = x + attention(t, p + "0.SelfAttention", rms(x, t[p + "0.layer_norm.weight"], eps),
                          rms(x, t[p + "0.layer_norm.weight"], eps), cfg, bias, False)
        x = x + feed_forward(t, p + "1", rms(x, t[p + "1.layer_norm.weight"], eps), cfg)
    memory = rms(x, t[e + "final_layer_norm.weight"], eps)
    if decoder_ids is None:
        return memory, None, None
    y = word[torch.tensor(decoder_ids)]
    s = len(decoder_ids)
    dbias = position_bias(t["decoder.block.0.layer.0.SelfAttention.relative_attention_bias.weight"], s, s, False, cfg)
    for i in range(cfg["num_decoder_layers"]):
        p = "decoder.block.%d.layer." % i
        h = rms(y, t[p + "0.layer_norm.weight"], eps)
        y = y + attention(t, p + "0.SelfAttention", h, h, cfg, dbias, True)
        y = y + attention(t, p + "1.EncDecAttention", rms(y, t[p + "1.layer_norm.weight"], eps), memory, cfg, None,
                          False)
        y = y + feed_forward(t, p + "2", rms(y, t[p + "2.layer_norm.weight"], eps), cfg)
    y = rms(y, t["decoder.final_layer_norm.weight"], eps)
    if cfg.get("tie_word_embeddings", True):
        logits = (y * cfg["d_model"] ** -0.5) @ word.T
    else:
        logits = y @ t["lm_head.weight"].T
    return memory, y, logits


def make_t5(seed, name, vocab, d_model, heads, d_kv, d_ff, layers, decoder_layers, buckets, distance, gated, tied,
            encoder_only=False):
    w = Weights(seed)
    top = "transformer." if encoder_only else ""
    w.emb(top + "shared.weight", vocab, d_model)
    inner = heads * d_kv

    def norm(n):
        w.t[n + ".weight"] = (1.0 + 0.1 * w.rng.standard_normal(d_model)).astype(np.float32)

    def block(p, cross):
        for a in ("0.SelfAttention",) + (("1.EncDecAttention",) if cross else ()):
            # Queries and keys small enough that the unscaled scores stay a few units wide, as
            # trained T5's do; larger ones saturate the softmax and test only fp32's rounding.
            for m in "qk":
                w.mat(p + a + "." + m, inner, d_model, 0.08)
            w.mat(p + a + ".v", inner, d_model, 0.3)
            w.mat(p + a + ".o", d_model, inner, 0.3)
        for i in range(3 if cross else 2):
            norm(p + "%d.layer_norm" % i)
        d = p + ("2" if cross else "1") + ".DenseReluDense."
        for m in (("wi_0", "wi_1") if gated else ("wi",)):
            w.mat(d + m, d_ff, d_model, 0.3)
        w.mat(d + "wo", d_model, d_ff, 0.3)

    for stack, count in (("encoder", layers),) + ((() if encoder_only else (("decoder", decoder_layers),))):
        for i in range(count):
            block(top + "%s.block.%d.layer." % (stack, i), stack == "decoder")
        w.emb(top + "%s.block.0.layer.0.SelfAttention.relative_attention_bias.weight" % stack, buckets, heads)
        norm(top + "%s.final_layer_norm" % stack)
    if not tied and not encoder_only:
        w.mat("lm_head", vocab, d_model, 0.3)
    if encoder_only:
        w.linear("classifier", 2, d_model)
    cfg = {"model_type": "t5", "d_model": d_model, "d_kv": d_kv, "d_ff": d_ff, "num_layers": layers,
           "num_decoder_layers": decoder_layers, "num_heads": heads, "vocab_size": vocab,
           "relative_attention_num_buckets": buckets, "relative_attention_max_distance": distance,
           "feed_forward_proj": "gated-gelu" if gated else "relu", "layer_norm_epsilon": 1e-6,
           "tie_word_embeddings": tied, "pad_token_id": 0, "eos_token_id": 1, "decoder_start_token_id": 0,
           "is_encoder_decoder": not encoder_only}
    if encoder_only:
        cfg["architectures"] = ["T5ForTokenClassification"]
        cfg["id2label"] = {"0": "hallucinated", "1": "consistent"}
    else:
        cfg["architectures"] = ["T5ForConditionalGeneration"]
    # Some tensors as F16 and BF16, as checkpoints store them; the reference reads them back.
    dtypes = {k: ("BF16" if k.endswith("wo.weight") else "F16" if ".k.weight" in k else "F32") for k in w.t}
    t = save_model(name, cfg, w.t, dtypes)
    return cfg, t


def main():
    rng = np.random.default_rng(27)
    vocab = 64
    goldens = {"generated_by": "tools/transformer_reference/make_t5_goldens.py (float64 PyTorch %s, plain tensor ops)"
                               % torch.__version__, "models": []}

    def case(n, steps):
        ids = rng.integers(3, vocab, size=n - 1).tolist() + [1]
        decoder = [0] + rng.integers(3, vocab, size=steps - 1).tolist()
        return ids, decoder

    models = [
        # name, seed, d_model, heads, d_kv, d_ff, layers, decoder layers, buckets, distance, gated, tied
        ("t5-v1_0-tiny", 51, 32, 4, 8, 48, 2, 2, 8, 20, False, True),
        ("t5-v1_1-tiny", 52, 32, 3, 12, 40, 3, 2, 16, 32, True, False),
    ]
    for name, seed, d, nh, dk, ff, layers, dec, buckets, distance, gated, tied in models:
        cfg, t = make_t5(seed, name, vocab, d, nh, dk, ff, layers, dec, buckets, distance, gated, tied)
        entry = {"name": name, "dir": name, "head": "seq2seq", "cases": []}
        for n, steps in ((1, 1), (9, 1), (40, 5), (70, 24)):
            ids, decoder = case(n, steps)
            memory, y, logits = t5_forward(t, cfg, ids, decoder)
            entry["cases"].append({"ids": ids, "decoder_ids": decoder, "encoder_hidden": rounded(memory),
                                   "decoder_hidden": rounded(y), "logits": rounded(logits)})
        goldens["models"].append(entry)
    name = "t5-encoder-cls-tiny"
    cfg, t = make_t5(53, name, vocab, 32, 4, 8, 48, 2, 0, 8, 20, True, True, encoder_only=True)
    entry = {"name": name, "dir": name, "head": "cls", "cases": []}
    for n in (2, 17, 45):
        ids, _ = case(n, 1)
        memory, _, _ = t5_forward(t, cfg, ids, None, top="transformer.")
        logits = memory[0] @ t["classifier.weight"].T + t["classifier.bias"]
        entry["cases"].append({"ids": ids, "type_ids": [0] * n, "hidden": rounded(memory), "logits": rounded(logits),
                               "probabilities": rounded(torch.softmax(logits, -1))})
    goldens["models"].append(entry)
    with open(os.path.join(OUT, "t5_goldens.json"), "w") as f:
        json.dump(goldens, f)


if __name__ == "__main__":
    sys.exit(main())
