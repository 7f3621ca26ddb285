#!/usr/bin/python3
"""Reference outputs for the transformer engine's tests, computed in float64 with PyTorch.

Run from the repository root with Debian's python3-torch:

    /usr/bin/python3 tools/transformer_reference/make_goldens.py

It writes, under tests/data/transformer/:
  - small random-weight models in Hugging Face layout (config.json, model.safetensors and,
    for the BERT ones, the tiny-bert tokenizer.json): BERT masked-LM and classifier,
    RoBERTa classifier and masked-LM, DeBERTa-v3 classifier (shared keys, log buckets) and a
    DeBERTa-v2-style classifier (separate position projections, clipped relative distances,
    absolute positions, an embedding projection). Some tensors are stored as F16 or BF16;
    the reference reads them back from the file, so both sides see the same numbers.
  - goldens.json: for each model and each input, the input ids, the last hidden states and
    the head's output (classification logits, or vocabulary logits at masked positions),
    also for the tiny-bert model of tests/data/models, which has no reference outputs of
    its own.

The forward passes below are written from the published model definitions with plain
tensor operations (no transformers library); DeBERTa's disentangled attention uses the
gather formulation of the reference code so that the engine's index reduction is checked,
not restated. Deterministic: seeded generators, so re-running reproduces the files.
"""
import json
import math
import os
import shutil
import struct
import sys

import numpy as np
import torch

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
OUT = os.path.join(ROOT, "tests", "data", "transformer")
TINY_BERT = os.path.join(ROOT, "tests", "data", "models", "tiny-bert")

torch.set_default_dtype(torch.float64)

# ---- safetensors ------------------------------------------------------------------------------

DTYPES = {"F32": (np.float32, 4), "F16": (np.float16, 2), "BF16": (None, 2)}


def read_safetensors(path):
    with open(path, "rb") as f:
        blob = f.read()
    n = struct.unpack("<Q", blob[:8])[0]
    header = json.loads(blob[8:8 + n])
    data = blob[8 + n:]
    out = {}
    for name, e in header.items():
        if name == "__metadata__":
            continue
        b, en = e["data_offsets"]
        raw = data[b:en]
        if e["dtype"] == "BF16":
            u = np.frombuffer(raw, dtype="<u2").astype(np.uint32) << 16
            arr = u.view(np.float32)
        else:
            arr = np.frombuffer(raw, dtype=DTYPES[e["dtype"]][0]).astype(np.float32)
        out[name] = torch.tensor(arr.astype(np.float64)).reshape(e["shape"])
    return out


def to_bf16_bytes(a):
    u = np.ascontiguousarray(a, dtype=np.float32).view(np.uint32).astype(np.uint64)
    u = (u + 0x7FFF + ((u >> 16) & 1)) >> 16  # round to nearest even
    return u.astype("<u2").tobytes()


def write_safetensors(path, tensors, dtypes):
    header = {}
    chunks = []
    offset = 0
    for name in sorted(tensors):
        a = tensors[name]
        dt = dtypes.get(name, "F32")
        if dt == "F32":
            raw = np.ascontiguousarray(a, dtype="<f4").tobytes()
        elif dt == "F16":
            raw = np.ascontiguousarray(a, dtype="<f2").tobytes()
        else:
            raw = to_bf16_bytes(a)
        header[name] = {"dtype": dt, "shape": list(a.shape), "data_offsets": [offset, offset + len(raw)]}
        chunks.append(raw)
        offset += len(raw)
    header["__metadata__"] = {"format": "pt", "generated_by": "tools/transformer_reference/make_goldens.py"}
    h = json.dumps(header, separators=(",", ":")).encode()
    h += b" " * ((8 - len(h) % 8) % 8)  # keep the data 8-byte aligned, as the writers do
    with open(path, "wb") as f:
        f.write(struct.pack("<Q", len(h)))
        f.write(h)
        for c in chunks:
            f.write(c)


# ---- random weights ---------------------------------------------------------------------------


class Weights:
    def __init__(self, seed):
        self.rng = np.random.default_rng(seed)
        self.t = {}

    def mat(self, name, out, inp, scale=0.2):
        self.t[name + ".weight"] = self.rng.standard_normal((out, inp)).astype(np.float32) * scale

    def linear(self, name, out, inp, bias=True):
        self.mat(name, out, inp)
        if bias:
            self.t[name + ".bias"] = self.rng.standard_normal(out).astype(np.float32) * 0.1

    def emb(self, name, rows, cols):
        self.t[name] = self.rng.standard_normal((rows, cols)).astype(np.float32) * 0.5

    def norm(self, name, n):
        self.t[name + ".weight"] = (1.0 + 0.1 * self.rng.standard_normal(n)).astype(np.float32)
        self.t[name + ".bias"] = (0.1 * self.rng.standard_normal(n)).astype(np.float32)


def layer_weights(w, p, h, inter, deberta=False, separate_pos=False):
    s = p + "attention.self."
    for n in ("query", "key", "value"):
        w.linear(s + (n + "_proj" if deberta else n), h, h)
    if separate_pos:
        w.linear(s + "pos_key_proj", h, h)
        w.linear(s + "pos_query_proj", h, h)
    w.linear(p + "attention.output.dense", h, h)
    w.norm(p + "attention.output.LayerNorm", h)
    w.linear(p + "intermediate.dense", inter, h)
    w.linear(p + "output.dense", h, inter)
    w.norm(p + "output.LayerNorm", h)


# ---- reference forward passes -----------------------------------------------------------------


def gelu(x):
    return 0.5 * x * (1.0 + torch.erf(x / math.sqrt(2.0)))


ACT = {"gelu": gelu, "tanh": torch.tanh, "relu": torch.relu}


def ln(x, w, b, eps):
    mu = x.mean(-1, keepdim=True)
    var = ((x - mu) ** 2).mean(-1, keepdim=True)
    return (x - mu) / torch.sqrt(var + eps) * w + b


def lin(t, name, x):
    name = get(t, name + ".weight")[: -len(".weight")]
    y = x @ t[name + ".weight"].T
    if name + ".bias" in t:
        y = y + t[name + ".bias"]
    return y


def get(t, name):
    for p in ("", "bert.", "roberta.", "deberta."):
        if p + name in t:
            return p + name
    raise KeyError(name)


def heads_split(x, nh):
    n, h = x.shape
    return x.reshape(n, nh, h // nh).permute(1, 0, 2)  # [heads, n, dh]


def log_bucket(rel, bucket_size, max_position):
    # As the reference code computes it: in single precision.
    rel = rel.to(torch.int64)
    sign = torch.sign(rel)
    mid = bucket_size // 2
    abs_pos = torch.where((rel < mid) & (rel > -mid), torch.tensor(mid - 1), torch.abs(rel))
    log_pos = torch.ceil(torch.log(abs_pos.to(torch.float32) / mid)
                         / torch.log(torch.tensor((max_position - 1) / mid, dtype=torch.float32))
                         * (mid - 1)) + mid
    return torch.where(abs_pos <= mid, rel, (log_pos * sign).to(torch.int64))


def encoder(t, cfg, ids, type_ids):
    arch = cfg["model_type"]
    h = cfg["hidden_size"]
    nh = cfg["num_attention_heads"]
    eps = cfg["layer_norm_eps"]
    act = ACT[cfg.get("hidden_act", "gelu")]
    ids_t = torch.tensor(ids)
    n = len(ids)
    x = t[get(t, "embeddings.word_embeddings.weight")][ids_t]
    if arch == "bert":
        x = x + t[get(t, "embeddings.position_embeddings.weight")][torch.arange(n)]
        x = x + t[get(t, "embeddings.token_type_embeddings.weight")][torch.tensor(type_ids)]
    elif arch == "roberta":
        pad = cfg["pad_token_id"]
        mask = (ids_t != pad).to(torch.int64)
        pos = torch.cumsum(mask, 0) * mask + pad
        x = x + t[get(t, "embeddings.position_embeddings.weight")][pos]
        x = x + t[get(t, "embeddings.token_type_embeddings.weight")][torch.zeros(n, dtype=torch.int64)]
    else:
        if cfg.get("position_biased_input", True):
            x = x + t[get(t, "embeddings.position_embeddings.weight")][torch.arange(n)]
        if cfg.get("type_vocab_size", 0) > 0:
            x = x + t[get(t, "embeddings.token_type_embeddings.weight")][torch.tensor(type_ids)]
        if cfg.get("embedding_size", h) != h:
            x = x @ t[get(t, "embeddings.embed_proj.weight")].T
    x = ln(x, t[get(t, "embeddings.LayerNorm.weight")], t[get(t, "embeddings.LayerNorm.bias")], eps)

    deberta = arch == "deberta-v2"
    if deberta:
        types = cfg.get("pos_att_type", [])
        if isinstance(types, str):
            types = [s.strip() for s in types.lower().split("|")]
        buckets = cfg.get("position_buckets", -1)
        max_rel = cfg.get("max_relative_positions", -1)
        if max_rel < 1:
            max_rel = cfg["max_position_embeddings"]
        span = buckets if buckets > 0 else max_rel
        rel_table = t[get(t, "encoder.rel_embeddings.weight")]
        if "layer_norm" in cfg.get("norm_rel_ebd", "none"):
            rel_table = ln(rel_table, t[get(t, "encoder.LayerNorm.weight")], t[get(t, "encoder.LayerNorm.bias")], eps)
        rel_table = rel_table[: 2 * span]
        q_ids = torch.arange(n)
        rel = q_ids[:, None] - q_ids[None, :]
        if buckets > 0:
            rel = log_bucket(rel, buckets, max_rel)
        scale_factor = 1 + ("c2p" in types) + ("p2c" in types)

    for i in range(cfg["num_hidden_layers"]):
        p = "encoder.layer.%d." % i
        s = p + "attention.self."
        names = ("query_proj", "key_proj", "value_proj") if deberta else ("query", "key", "value")
        q, k, v = (heads_split(lin(t, s + m, x), nh) for m in names)
        dh = h // nh
        if deberta:
            sc = math.sqrt(dh * scale_factor)
            scores = q @ k.transpose(-1, -2) / sc
            share = cfg.get("share_att_key", False)
            if "c2p" in types:
                pk = heads_split(lin(t, s + ("key_proj" if share else "pos_key_proj"), rel_table), nh)
                c2p = q @ pk.transpose(-1, -2)  # [heads, n, 2span]
                c2p_pos = torch.clamp(rel + span, 0, 2 * span - 1)
                scores = scores + torch.gather(c2p, -1, c2p_pos.expand(nh, n, n)) / sc
            if "p2c" in types:
                pq = heads_split(lin(t, s + ("query_proj" if share else "pos_query_proj"), rel_table), nh)
                p2c = k @ pq.transpose(-1, -2)  # [heads, n(key), 2span]
                p2c_pos = torch.clamp(-rel + span, 0, 2 * span - 1)
                scores = scores + torch.gather(p2c, -1, p2c_pos.expand(nh, n, n)).transpose(-1, -2) / sc
        else:
            scores = q @ k.transpose(-1, -2) / math.sqrt(dh)
        probs = torch.softmax(scores, -1)
        ctx = (probs @ v).permute(1, 0, 2).reshape(n, h)
        a = lin(t, p + "attention.output.dense", ctx)
        x = ln(a + x, t[get(t, p + "attention.output.LayerNorm.weight")], t[get(t, p + "attention.output.LayerNorm.bias")], eps)
        inter = act(lin(t, p + "intermediate.dense", x))
        o = lin(t, p + "output.dense", inter)
        x = ln(o + x, t[get(t, p + "output.LayerNorm.weight")], t[get(t, p + "output.LayerNorm.bias")], eps)
    return x


def classify(t, cfg, hidden):
    arch = cfg["model_type"]
    cls = hidden[0]
    if arch == "bert":
        pooled = torch.tanh(lin(t, "pooler.dense", cls))
        return lin(t, "classifier", pooled)
    if arch == "roberta":
        return lin(t, "classifier.out_proj", torch.tanh(lin(t, "classifier.dense", cls)))
    pooled = ACT[cfg.get("pooler_hidden_act", "gelu")](lin(t, "pooler.dense", cls))
    return lin(t, "classifier", pooled)


def mlm(t, cfg, hidden, positions):
    x = hidden[torch.tensor(positions)]
    eps = cfg["layer_norm_eps"]
    if "lm_head.dense.weight" in t:
        y = gelu(lin(t, "lm_head.dense", x))
        y = ln(y, t["lm_head.layer_norm.weight"], t["lm_head.layer_norm.bias"], eps)
        dec = t.get("lm_head.decoder.weight", t[get(t, "embeddings.word_embeddings.weight")])
        return y @ dec.T + t["lm_head.bias"]
    y = ACT[cfg.get("hidden_act", "gelu")](lin(t, "cls.predictions.transform.dense", x))
    y = ln(y, t["cls.predictions.transform.LayerNorm.weight"], t["cls.predictions.transform.LayerNorm.bias"], eps)
    dec = t.get("cls.predictions.decoder.weight", t[get(t, "embeddings.word_embeddings.weight")])
    return y @ dec.T + t["cls.predictions.bias"]


# ---- the models -------------------------------------------------------------------------------


def tiny_vocab():
    with open(os.path.join(TINY_BERT, "tokenizer.json")) as f:
        return json.load(f)["model"]["vocab"]


def tiny_ids(text, vocab, pair=None):
    """[CLS] a [SEP] (b [SEP]) for texts made only of tiny-bert vocabulary words."""
    def words(s):
        out = []
        for w in s.lower().replace(".", " . ").split():
            if w not in vocab:
                raise SystemExit("word %r not in the tiny-bert vocabulary" % w)
            out.append(vocab[w])
        return out
    a = words(text)
    ids = [vocab["[CLS]"]] + a + [vocab["[SEP]"]]
    types = [0] * len(ids)
    if pair is not None:
        b = words(pair) + [vocab["[SEP]"]]
        ids += b
        types += [1] * len(b)
    return ids, types


def make_bert(seed, head, prefix, dtypes_for):
    h, layers, nh, inter, vocab_size = 32, 2, 4, 64, 256
    w = Weights(seed)
    base = prefix
    w.emb(base + "embeddings.word_embeddings.weight", vocab_size, h)
    w.emb(base + "embeddings.position_embeddings.weight", 64, h)
    w.emb(base + "embeddings.token_type_embeddings.weight", 2, h)
    w.norm(base + "embeddings.LayerNorm", h)
    for i in range(layers):
        layer_weights(w, base + "encoder.layer.%d." % i, h, inter)
    cfg = {"model_type": "bert", "hidden_size": h, "num_hidden_layers": layers, "num_attention_heads": nh,
           "intermediate_size": inter, "vocab_size": vocab_size, "max_position_embeddings": 64,
           "type_vocab_size": 2, "hidden_act": "gelu", "layer_norm_eps": 1e-12, "pad_token_id": 0}
    if head == "cls":
        w.linear(base + "pooler.dense", h, h)
        w.linear("classifier", 3, h)
        cfg["architectures"] = ["BertForSequenceClassification"]
        cfg["id2label"] = {"0": "CONTRADICTION", "1": "NEUTRAL", "2": "ENTAILMENT"}
        cfg["label2id"] = {"CONTRADICTION": 0, "NEUTRAL": 1, "ENTAILMENT": 2}
    else:
        w.linear("cls.predictions.transform.dense", h, h)
        w.norm("cls.predictions.transform.LayerNorm", h)
        w.t["cls.predictions.bias"] = w.rng.standard_normal(vocab_size).astype(np.float32) * 0.1
        cfg["architectures"] = ["BertForMaskedLM"]  # decoder tied to the word embeddings
    dtypes = {k: dtypes_for(k) for k in w.t}
    return cfg, w.t, dtypes


def make_roberta(seed, head):
    h, layers, nh, inter, vocab_size, pad = 32, 2, 2, 48, 300, 1
    w = Weights(seed)
    b = "roberta."
    w.emb(b + "embeddings.word_embeddings.weight", vocab_size, h)
    w.emb(b + "embeddings.position_embeddings.weight", 66, h)
    w.emb(b + "embeddings.token_type_embeddings.weight", 1, h)
    w.norm(b + "embeddings.LayerNorm", h)
    for i in range(layers):
        layer_weights(w, b + "encoder.layer.%d." % i, h, inter)
    cfg = {"model_type": "roberta", "hidden_size": h, "num_hidden_layers": layers, "num_attention_heads": nh,
           "intermediate_size": inter, "vocab_size": vocab_size, "max_position_embeddings": 66,
           "type_vocab_size": 1, "hidden_act": "gelu", "layer_norm_eps": 1e-5, "pad_token_id": pad,
           "bos_token_id": 0, "eos_token_id": 2}
    if head == "cls":
        w.linear("classifier.dense", h, h)
        w.linear("classifier.out_proj", 2, h)
        cfg["architectures"] = ["RobertaForSequenceClassification"]
        cfg["id2label"] = {"0": "not_entailment", "1": "entailment"}
    else:
        w.linear("lm_head.dense", h, h)
        w.norm("lm_head.layer_norm", h)
        w.mat("lm_head.decoder", vocab_size, h)
        w.t["lm_head.bias"] = w.rng.standard_normal(vocab_size).astype(np.float32) * 0.1
        cfg["architectures"] = ["RobertaForMaskedLM"]
    dtypes = {k: ("F16" if "intermediate" in k else "F32") for k in w.t}
    return cfg, w.t, dtypes


def make_deberta(seed, v3):
    h, layers, nh, inter, vocab_size = 32, 2, 4, 64, 200
    w = Weights(seed)
    b = "deberta."
    if v3:
        emb, buckets, max_rel, span, share, biased, types = h, 8, -1, 8, True, False, 0
    else:
        emb, buckets, max_rel, span, share, biased, types = 24, -1, 6, 6, False, True, 2
    w.emb(b + "embeddings.word_embeddings.weight", vocab_size, emb)
    if biased:
        w.emb(b + "embeddings.position_embeddings.weight", 64, emb)
    if types:
        w.emb(b + "embeddings.token_type_embeddings.weight", types, emb)
    if emb != h:
        w.mat(b + "embeddings.embed_proj", h, emb)
    w.norm(b + "embeddings.LayerNorm", h)
    w.emb(b + "encoder.rel_embeddings.weight", 2 * span, h)
    if v3:
        w.norm(b + "encoder.LayerNorm", h)
    for i in range(layers):
        layer_weights(w, b + "encoder.layer.%d." % i, h, inter, deberta=True, separate_pos=not share)
    w.linear("pooler.dense", h, h)
    w.linear("classifier", 3, h)
    cfg = {"model_type": "deberta-v2", "architectures": ["DebertaV2ForSequenceClassification"],
           "hidden_size": h, "num_hidden_layers": layers, "num_attention_heads": nh, "intermediate_size": inter,
           "vocab_size": vocab_size, "max_position_embeddings": 64, "type_vocab_size": types,
           "hidden_act": "gelu", "layer_norm_eps": 1e-7, "relative_attention": True,
           "position_buckets": buckets, "max_relative_positions": max_rel,
           "pos_att_type": "p2c|c2p" if v3 else ["c2p", "p2c"], "share_att_key": share,
           "position_biased_input": biased, "norm_rel_ebd": "layer_norm" if v3 else "none",
           "pooler_hidden_act": "gelu", "pooler_hidden_size": h, "pooler_dropout": 0, "pad_token_id": 0,
           "id2label": {"0": "entailment", "1": "neutral", "2": "contradiction"}}
    if emb != h:
        cfg["embedding_size"] = emb
    dtypes = {k: ("BF16" if "output.dense" in k else "F32") for k in w.t}
    return cfg, w.t, dtypes


def save_model(name, cfg, tensors, dtypes, tokenizer=None):
    d = os.path.join(OUT, name)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, "config.json"), "w") as f:
        json.dump(cfg, f, indent=2)
    write_safetensors(os.path.join(d, "model.safetensors"), tensors, dtypes)
    if tokenizer:
        shutil.copyfile(tokenizer, os.path.join(d, "tokenizer.json"))
    return read_safetensors(os.path.join(d, "model.safetensors"))


def rounded(x):
    return [float("%.9g" % v) for v in x.reshape(-1).tolist()]


def main():
    rng = np.random.default_rng(7)
    goldens = {"generated_by": "tools/transformer_reference/make_goldens.py (float64 PyTorch "
                               + torch.__version__ + ", plain tensor ops)", "models": []}
    vocab = tiny_vocab()
    tiny_tok = os.path.join(TINY_BERT, "tokenizer.json")

    def record(name, path, cfg, t, cases, head):
        entry = {"name": name, "dir": path, "head": head, "cases": []}
        for c in cases:
            hidden = encoder(t, cfg, c["ids"], c["type_ids"])
            out = {"ids": c["ids"], "type_ids": c["type_ids"], "hidden": rounded(hidden)}
            for k in ("text", "text_pair"):
                if k in c:
                    out[k] = c[k]
            if head == "cls":
                logits = classify(t, cfg, hidden)
                out["logits"] = rounded(logits)
                out["probabilities"] = rounded(torch.softmax(logits, -1))
            elif head == "mlm":
                out["positions"] = c["positions"]
                out["logits"] = rounded(mlm(t, cfg, hidden, c["positions"]))
            entry["cases"].append(out)
        goldens["models"].append(entry)

    def random_case(vocab_size, n, specials, types=False):
        cls, sep = specials
        body = rng.integers(5, vocab_size, size=n - 2).tolist()
        ids = [cls] + body + [sep]
        type_ids = [0] * n
        if types:
            cut = n // 2
            type_ids = [0] * cut + [1] * (n - cut)
        return {"ids": ids, "type_ids": type_ids}

    # The third-party tiny-bert: no head.
    t = read_safetensors(os.path.join(TINY_BERT, "model.safetensors"))
    with open(os.path.join(TINY_BERT, "config.json")) as f:
        cfg = json.load(f)
    cases = []
    for text, pair in (("the model is a neural network", None), ("we use quantum data", "the test has an error."),
                       ("how can the approach be more novel?", None)):
        ids, types = tiny_ids(text.replace("?", " ?"), vocab, pair)
        c = {"ids": ids, "type_ids": types, "text": text}
        if pair:
            c["text_pair"] = pair
        cases.append(c)
    cases.append(random_case(256, 100, (2, 3), types=True))
    record("tiny-bert", "../models/tiny-bert", cfg, t, cases, "none")

    # BERT masked LM (tied decoder, some BF16/F16 tensors, names without prefix).
    cfg, w, dt = make_bert(11, "mlm", "bert.", lambda k: "BF16" if "intermediate" in k else ("F16" if "value" in k else "F32"))
    t = save_model("bert-mlm", cfg, w, dt, tiny_tok)
    cases = []
    for n in (6, 33, 64):
        c = random_case(256, n, (2, 3))
        c["positions"] = sorted(rng.choice(np.arange(1, n - 1), size=min(3, n - 2), replace=False).tolist())
        for p in c["positions"]:
            c["ids"][p] = 4  # [MASK]
        cases.append(c)
    record("bert-mlm", "bert-mlm", cfg, t, cases, "mlm")

    # BERT classifier with the tiny-bert tokenizer, for end-to-end pairs.
    cfg, w, dt = make_bert(12, "cls", "bert.", lambda k: "F32")
    t = save_model("bert-nli", cfg, w, dt, tiny_tok)
    cases = []
    for prem, hyp in (("the neural network model was based on new data", "the model is new"),
                      ("we present a novel approach to quantum learning", "this is not about learning")):
        ids, types = tiny_ids(prem, vocab, hyp)
        cases.append({"ids": ids, "type_ids": types, "text": prem, "text_pair": hyp})
    record("bert-nli", "bert-nli", cfg, t, cases, "cls")

    cfg, w, dt = make_roberta(21, "cls")
    t = save_model("roberta-nli", cfg, w, dt)
    cases = [random_case(300, n, (0, 2)) for n in (5, 40, 64)]
    cases[1]["ids"][20:23] = [1, 1, 1]  # padding tokens inside: their positions stay at padding_idx
    record("roberta-nli", "roberta-nli", cfg, t, cases, "cls")

    cfg, w, dt = make_roberta(22, "mlm")
    t = save_model("roberta-mlm", cfg, w, dt)
    cases = []
    for n in (9, 50):
        c = random_case(300, n, (0, 2))
        c["positions"] = [1, n // 2, n - 2]
        cases.append(c)
    record("roberta-mlm", "roberta-mlm", cfg, t, cases, "mlm")

    cfg, w, dt = make_deberta(31, v3=True)
    t = save_model("deberta-v3-nli", cfg, w, dt)
    cases = [random_case(200, n, (1, 2)) for n in (3, 17, 64)]
    record("deberta-v3-nli", "deberta-v3-nli", cfg, t, cases, "cls")

    cfg, w, dt = make_deberta(32, v3=False)
    t = save_model("deberta-v2-nli", cfg, w, dt)
    cases = [random_case(200, n, (1, 2), types=True) for n in (4, 30)]
    record("deberta-v2-nli", "deberta-v2-nli", cfg, t, cases, "cls")

    with open(os.path.join(OUT, "goldens.json"), "w") as f:
        json.dump(goldens, f, separators=(",", ":"))
        f.write("\n")
    print("wrote", os.path.join(OUT, "goldens.json"))


if __name__ == "__main__":
    sys.exit(main())
