#!/usr/bin/python3
"""Reference outputs for the transformer engine's tests, computed in float64 with PyTorch.

Run from the repository root with Debian's python3-torch and python3-sentencepiece:

    /usr/bin/python3 tools/transformer_reference/make_goldens.py

It writes, under tests/data/transformer/:
  - small random-weight models in Hugging Face layout (config.json, model.safetensors and,
    for the BERT ones, the tiny-bert tokenizer.json): BERT masked-LM and classifier,
    RoBERTa classifier and masked-LM, DeBERTa-v3 classifier (shared keys, log buckets) and a
    DeBERTa-v2-style classifier (separate position projections, clipped relative distances,
    absolute positions, an embedding projection); DistilBERT (classifier, masked LM), ELECTRA,
    ALBERT, XLM-RoBERTa (with a SentencePiece tokenizer trained here), ModernBERT (classifier,
    masked LM) and BART (its embeddings stored under each of three names), and an ALBERT
    spiece.model with test vectors. Some tensors are stored as F16 or BF16;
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


def embedding_weights(w, b, vocab_size, positions, types, width):
    """BERT's embedding tables under b + "embeddings.", `width` wide; no token types when types is 0."""
    w.emb(b + "embeddings.word_embeddings.weight", vocab_size, width)
    w.emb(b + "embeddings.position_embeddings.weight", positions, width)
    if types:
        w.emb(b + "embeddings.token_type_embeddings.weight", types, width)
    w.norm(b + "embeddings.LayerNorm", width)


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
    embedding_weights(w, base, vocab_size, 64, 2, h)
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
    embedding_weights(w, b, vocab_size, 66, 1, h)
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


def model_dir(name):
    d = os.path.join(OUT, name)
    os.makedirs(d, exist_ok=True)
    return d


def save_model(name, cfg, tensors, dtypes, tokenizer=None):
    d = model_dir(name)
    with open(os.path.join(d, "config.json"), "w") as f:
        json.dump(cfg, f, indent=2)
    write_safetensors(os.path.join(d, "model.safetensors"), tensors, dtypes)
    if tokenizer:
        shutil.copyfile(tokenizer, os.path.join(d, "tokenizer.json"))
    return read_safetensors(os.path.join(d, "model.safetensors"))


def rounded(x):
    return [float("%.9g" % v) for v in x.reshape(-1).tolist()]


# ---- DistilBERT, ELECTRA, ALBERT, XLM-RoBERTa -------------------------------------------------
#
# Written from the Hugging Face modeling_distilbert / modeling_electra / modeling_albert
# definitions; the forward pass of each is its own function so that the older goldens above
# stay byte for byte what they were.

def gelu_tanh(x):
    return 0.5 * x * (1.0 + torch.tanh(math.sqrt(2.0 / math.pi) * (x + 0.044715 * x ** 3)))


ACT["gelu_new"] = gelu_tanh


def attention(x, q, k, v, nh):
    n, h = x.shape
    q, k, v = (heads_split(m, nh) for m in (q, k, v))
    probs = torch.softmax(q @ k.transpose(-1, -2) / math.sqrt(h // nh), -1)
    return (probs @ v).permute(1, 0, 2).reshape(n, h)


def post_ln_block(t, x, nh, eps, act, names):
    """names: query, key, value, attention output, its norm, intermediate, output, its norm."""
    q, k, v, ao, an, fi, fo, on = names
    ctx = attention(x, lin(t, q, x), lin(t, k, x), lin(t, v, x), nh)
    a = ln(lin(t, ao, ctx) + x, t[an + ".weight"], t[an + ".bias"], eps)
    o = lin(t, fo, act(lin(t, fi, a)))
    return ln(o + a, t[on + ".weight"], t[on + ".bias"], eps)


# The post-LN blocks' tensors in post_ln_block's order, under each family's names.
def distilbert_layer_names(p):
    return (p + "attention.q_lin", p + "attention.k_lin", p + "attention.v_lin", p + "attention.out_lin",
            p + "sa_layer_norm", p + "ffn.lin1", p + "ffn.lin2", p + "output_layer_norm")


def electra_layer_names(p):
    s = p + "attention.self."
    return (s + "query", s + "key", s + "value", p + "attention.output.dense", p + "attention.output.LayerNorm",
            p + "intermediate.dense", p + "output.dense", p + "output.LayerNorm")


def albert_layer_names(p):
    return (p + "attention.query", p + "attention.key", p + "attention.value", p + "attention.dense",
            p + "attention.LayerNorm", p + "ffn", p + "ffn_output", p + "full_layer_layer_norm")


def post_ln_weights(w, names, h, inter):
    q, k, v, ao, an, fi, fo, on = names
    for name in (q, k, v, ao):
        w.linear(name, h, h)
    w.norm(an, h)
    w.linear(fi, inter, h)
    w.linear(fo, h, inter)
    w.norm(on, h)


def distilbert_encoder(t, cfg, ids):
    b = "distilbert."
    eps = 1e-12
    n = len(ids)
    x = t[b + "embeddings.word_embeddings.weight"][torch.tensor(ids)]
    x = x + t[b + "embeddings.position_embeddings.weight"][torch.arange(n)]
    x = ln(x, t[b + "embeddings.LayerNorm.weight"], t[b + "embeddings.LayerNorm.bias"], eps)
    for i in range(cfg["n_layers"]):
        p = b + "transformer.layer.%d." % i
        # DistilBERT scales the queries before the product; the same numbers as scaling scores.
        x = post_ln_block(t, x, cfg["n_heads"], eps, ACT[cfg["activation"]], distilbert_layer_names(p))
    return x


def projected_embeddings(t, b, ids, type_ids, eps):
    n = len(ids)
    x = t[b + "embeddings.word_embeddings.weight"][torch.tensor(ids)]
    x = x + t[b + "embeddings.position_embeddings.weight"][torch.arange(n)]
    x = x + t[b + "embeddings.token_type_embeddings.weight"][torch.tensor(type_ids)]
    return ln(x, t[b + "embeddings.LayerNorm.weight"], t[b + "embeddings.LayerNorm.bias"], eps)


def electra_encoder(t, cfg, ids, type_ids):
    b = "electra."
    eps = cfg["layer_norm_eps"]
    x = projected_embeddings(t, b, ids, type_ids, eps)
    if cfg.get("embedding_size", cfg["hidden_size"]) != cfg["hidden_size"]:
        x = lin(t, b + "embeddings_project", x)
    for i in range(cfg["num_hidden_layers"]):
        x = post_ln_block(t, x, cfg["num_attention_heads"], eps, ACT[cfg["hidden_act"]],
                          electra_layer_names(b + "encoder.layer.%d." % i))
    return x


def albert_encoder(t, cfg, ids, type_ids):
    b = "albert."
    eps = cfg["layer_norm_eps"]
    x = lin(t, b + "encoder.embedding_hidden_mapping_in", projected_embeddings(t, b, ids, type_ids, eps))
    layers, groups = cfg["num_hidden_layers"], cfg["num_hidden_groups"]
    for i in range(layers):
        g = int(i / (layers / groups))
        for j in range(cfg["inner_group_num"]):
            p = b + "encoder.albert_layer_groups.%d.albert_layers.%d." % (g, j)
            x = post_ln_block(t, x, cfg["num_attention_heads"], eps, ACT[cfg["hidden_act"]], albert_layer_names(p))
    return x


def new_encoder(t, cfg, ids, type_ids):
    arch = cfg["model_type"]
    if arch == "distilbert":
        return distilbert_encoder(t, cfg, ids)
    if arch == "electra":
        return electra_encoder(t, cfg, ids, type_ids)
    if arch == "albert":
        return albert_encoder(t, cfg, ids, type_ids)
    if arch == "modernbert":
        return modernbert_encoder(t, cfg, ids)
    return encoder(t, dict(cfg, model_type="roberta"), ids, type_ids)  # xlm-roberta


def new_classify(t, cfg, hidden):
    arch = cfg["model_type"]
    cls = hidden[0]
    if arch == "distilbert":
        return lin(t, "classifier", torch.relu(lin(t, "pre_classifier", cls)))
    if arch == "electra":
        return lin(t, "classifier.out_proj", gelu(lin(t, "classifier.dense", cls)))
    if arch == "albert":
        return lin(t, "classifier", torch.tanh(lin(t, "albert.pooler", cls)))
    if arch == "modernbert":
        pooled = hidden.mean(0) if cfg["classifier_pooling"] == "mean" else cls
        return lin(t, "classifier", modernbert_head(t, cfg, pooled))
    return lin(t, "classifier.out_proj", torch.tanh(lin(t, "classifier.dense", cls)))


def new_mlm(t, cfg, hidden, positions):
    x = hidden[torch.tensor(positions)]
    if cfg["model_type"] == "distilbert":
        y = ACT[cfg["activation"]](lin(t, "vocab_transform", x))
        y = ln(y, t["vocab_layer_norm.weight"], t["vocab_layer_norm.bias"], 1e-12)
        dec = t.get("vocab_projector.weight", t["distilbert.embeddings.word_embeddings.weight"])
        return y @ dec.T + t["vocab_projector.bias"]
    if cfg["model_type"] == "modernbert":
        dec = t.get("decoder.weight", t["model.embeddings.tok_embeddings.weight"])
        return modernbert_head(t, cfg, x) @ dec.T + t["decoder.bias"]
    return mlm(t, cfg, hidden, positions)


# Pairs with accents, curly quotes and a dash: the uncased WordPiece pipeline strips the
# accents and isolates the punctuation; the Unigram one keeps both.
PAIRS = [
    ("The caf\u00e9\u2019s \u201cna\u00efve\u201d owner said it\u2019s fine.", "The owner of the caf\u00e9 is na\u00efve."),
    ("Zo\u00eb bought a cr\u00e8me br\u00fbl\u00e9e \u2014 \u201cdelicious,\u201d she said.",
     "Zo\u00eb didn\u2019t eat the dessert."),
]
WORDPIECE_WORDS = ["the", "cafe", "\u2019", "s", "\u201c", "naive", "\u201d", "own", "##er", "said", "it", "fine", ".",
                   "of", "is", "zo", "##e", "bought", "a", "creme", "brulee", "\u2014", ",", "she", "didn", "t",
                   "eat", "des", "##sert"]


def added_token(i, content, lstrip=False):
    return {"id": i, "content": content, "single_word": False, "lstrip": lstrip, "rstrip": False,
            "normalized": False, "special": True}


def template_processing(cls, cls_id, sep, sep_id, pair_separators, second_type):
    """A TemplateProcessing post-processor: cls A sep for one text; for a pair cls A sep, then
    pair_separators - 1 more seps, B sep, the last two of type second_type."""
    def special(token, type_id=0):
        return {"SpecialToken": {"id": token, "type_id": type_id}}

    def sequence(name, type_id=0):
        return {"Sequence": {"id": name, "type_id": type_id}}

    single = [special(cls), sequence("A"), special(sep)]
    return {"type": "TemplateProcessing", "single": single,
            "pair": single + [special(sep)] * (pair_separators - 1) + [sequence("B", second_type),
                                                                       special(sep, second_type)],
            "special_tokens": {cls: {"id": cls, "ids": [cls_id], "tokens": [cls]},
                               sep: {"id": sep, "ids": [sep_id], "tokens": [sep]}}}


def write_wordpiece_tokenizer(path, vocab_size):
    """A BERT-uncased tokenizer.json over a vocabulary of the words above (and fillers)."""
    tokens = ["[PAD]", "[UNK]", "[CLS]", "[SEP]", "[MASK]"] + WORDPIECE_WORDS
    tokens += ["[unused%d]" % i for i in range(vocab_size - len(tokens))]
    vocab = {tok: i for i, tok in enumerate(tokens)}
    j = {"version": "1.0", "truncation": None, "padding": None,
         "added_tokens": [added_token(i, s) for i, s in enumerate(tokens[:5])],
         "normalizer": {"type": "BertNormalizer", "clean_text": True, "handle_chinese_chars": True,
                        "strip_accents": None, "lowercase": True},
         "pre_tokenizer": {"type": "BertPreTokenizer"},
         "post_processor": template_processing("[CLS]", 2, "[SEP]", 3, pair_separators=1, second_type=1),
         "decoder": {"type": "WordPiece", "prefix": "##", "cleanup": True},
         "model": {"type": "WordPiece", "unk_token": "[UNK]", "continuing_subword_prefix": "##",
                   "max_input_chars_per_word": 100, "vocab": vocab}}
    with open(path, "w", encoding="utf-8") as f:
        json.dump(j, f, ensure_ascii=False, indent=1)
    return vocab


def wordpiece_pair(vocab, a, b):
    """[CLS] a [SEP] b [SEP] as BertNormalizer (uncased), BertPreTokenizer and WordPiece give it."""
    import unicodedata

    def words(text):
        text = "".join(ch for ch in unicodedata.normalize("NFD", text.lower()) if unicodedata.category(ch) != "Mn")
        out = []
        for w in text.split():
            cur = ""
            for ch in w:
                if unicodedata.category(ch).startswith("P") or (ch.isascii() and not ch.isalnum()):
                    if cur:
                        out.append(cur)
                    out.append(ch)
                    cur = ""
                else:
                    cur += ch
            if cur:
                out.append(cur)
        return out

    def pieces(word):
        ids, start = [], 0
        while start < len(word):
            end = len(word)
            while end > start:
                sub = ("##" if start else "") + word[start:end]
                if sub in vocab:
                    ids.append(vocab[sub])
                    break
                end -= 1
            if end == start:
                return [vocab["[UNK]"]]
            start = end
        return ids

    ia = [i for w in words(a) for i in pieces(w)]
    ib = [i for w in words(b) for i in pieces(w)]
    ids = [vocab["[CLS]"]] + ia + [vocab["[SEP]"]] + ib + [vocab["[SEP]"]]
    return ids, [0] * (len(ia) + 2) + [1] * (len(ib) + 1)


NLI_LABELS = {"0": "ENTAILMENT", "1": "NEUTRAL", "2": "CONTRADICTION"}


def make_distilbert(seed, head, vocab_size, h=32, layers=2, nh=4, inter=64, positions=64):
    w = Weights(seed)
    b = "distilbert."
    embedding_weights(w, b, vocab_size, positions, 0, h)
    for i in range(layers):
        post_ln_weights(w, distilbert_layer_names(b + "transformer.layer.%d." % i), h, inter)
    cfg = {"model_type": "distilbert", "dim": h, "n_layers": layers, "n_heads": nh, "hidden_dim": inter,
           "vocab_size": vocab_size, "max_position_embeddings": positions, "activation": "gelu",
           "sinusoidal_pos_embds": False, "pad_token_id": 0}
    if head == "cls":
        w.linear("pre_classifier", h, h)
        w.linear("classifier", 3, h)
        cfg["architectures"] = ["DistilBertForSequenceClassification"]
        cfg["id2label"] = NLI_LABELS
    else:
        w.linear("vocab_transform", h, h)
        w.norm("vocab_layer_norm", h)
        w.t["vocab_projector.bias"] = w.rng.standard_normal(vocab_size).astype(np.float32) * 0.1
        cfg["architectures"] = ["DistilBertForMaskedLM"]  # projector tied to the word embeddings
    dtypes = {k: ("BF16" if "lin1" in k else "F16" if "v_lin" in k else "F32") for k in w.t}
    return cfg, w.t, dtypes


def make_electra(seed, vocab_size, h=32, e=16, layers=2, nh=4, inter=64, positions=64):
    w = Weights(seed)
    b = "electra."
    embedding_weights(w, b, vocab_size, positions, 2, e)
    if e != h:
        w.linear(b + "embeddings_project", h, e)
    for i in range(layers):
        layer_weights(w, b + "encoder.layer.%d." % i, h, inter)
    w.linear("classifier.dense", h, h)
    w.linear("classifier.out_proj", 2, h)
    cfg = {"model_type": "electra", "architectures": ["ElectraForSequenceClassification"], "hidden_size": h,
           "embedding_size": e, "num_hidden_layers": layers, "num_attention_heads": nh, "intermediate_size": inter,
           "vocab_size": vocab_size, "max_position_embeddings": positions, "type_vocab_size": 2, "hidden_act": "gelu",
           "layer_norm_eps": 1e-12, "pad_token_id": 0,
           "id2label": {"0": "entailment", "1": "not_entailment"}}
    dtypes = {k: ("F16" if "output.dense" in k else "BF16" if "embeddings_project" in k else "F32") for k in w.t}
    return cfg, w.t, dtypes


def make_albert(seed, vocab_size, h=32, e=16, layers=4, groups=2, inner=2, nh=4, inter=64, positions=64):
    w = Weights(seed)
    b = "albert."
    embedding_weights(w, b, vocab_size, positions, 2, e)
    w.linear(b + "encoder.embedding_hidden_mapping_in", h, e)
    for g in range(groups):
        for j in range(inner):
            post_ln_weights(w, albert_layer_names(b + "encoder.albert_layer_groups.%d.albert_layers.%d." % (g, j)),
                            h, inter)
    w.linear(b + "pooler", h, h)
    w.linear("classifier", 3, h)
    cfg = {"model_type": "albert", "architectures": ["AlbertForSequenceClassification"], "hidden_size": h,
           "embedding_size": e, "num_hidden_layers": layers, "num_hidden_groups": groups, "inner_group_num": inner,
           "num_attention_heads": nh, "intermediate_size": inter, "vocab_size": vocab_size,
           "max_position_embeddings": positions, "type_vocab_size": 2, "hidden_act": "gelu_new", "layer_norm_eps": 1e-12,
           "pad_token_id": 0, "id2label": {"0": "contradiction", "1": "neutral", "2": "entailment"}}
    dtypes = {k: ("BF16" if k.endswith("ffn.weight") else "F16" if "query" in k else "F32") for k in w.t}
    return cfg, w.t, dtypes


def protobuf_fields(blob):
    """(field number, wire type, value) of a serialised protobuf message (no protobuf module)."""
    i = 0

    def varint():
        nonlocal i
        v, shift = 0, 0
        while True:
            b = blob[i]
            i += 1
            v |= (b & 0x7F) << shift
            shift += 7
            if b < 0x80:
                return v

    while i < len(blob):
        key = varint()
        field, wire = key >> 3, key & 7
        if wire == 0:
            yield field, wire, varint()
        elif wire == 1:
            yield field, wire, blob[i:i + 8]
            i += 8
        elif wire == 2:
            n = varint()
            yield field, wire, blob[i:i + n]
            i += n
        elif wire == 5:
            yield field, wire, blob[i:i + 4]
            i += 4
        else:
            raise ValueError("unexpected protobuf wire type %d" % wire)


def precompiled_charsmap(model_proto):
    # ModelProto.normalizer_spec (3) -> NormalizerSpec.precompiled_charsmap (2)
    for field, wire, value in protobuf_fields(model_proto):
        if field == 3 and wire == 2:
            for f2, w2, v2 in protobuf_fields(value):
                if f2 == 2 and w2 == 2:
                    return v2
    raise ValueError("SentencePiece model has no precompiled character map")


def make_xlmr_tokenizer(d):
    """A tiny SentencePiece Unigram model trained here (sentencepiece.bpe.model, as XLM-R names
    it) and the tokenizer.json Hugging Face converts it to: fairseq ids <s> <pad> </s> <unk>,
    the model's pieces shifted by one, <mask> last. Returns an encoder of pairs computed by the
    sentencepiece library itself."""
    import sentencepiece as spm
    corpus = [a for pair in PAIRS for a in pair] + [
        "The owner said the caf\u00e9 was fine.", "She bought a cr\u00e8me br\u00fbl\u00e9e.",
        "It\u2019s a \u201cnaive\u201d idea \u2014 or is it?", "Zo\u00eb said the dessert was delicious.",
        "\u00c9l\u00e8ve na\u00efve, caf\u00e9 cr\u00e8me; d\u00e9j\u00e0 vu.", "A man is sleeping. A person rests.",
        "The model was trained on new data.", "Nothing here is about learning."]
    import io
    model = io.BytesIO()
    spm.SentencePieceTrainer.train(sentence_iterator=iter(corpus * 4), model_writer=model, vocab_size=120,
                                   model_type="unigram", character_coverage=1.0, normalization_rule_name="nmt_nfkc",
                                   hard_vocab_limit=False, seed_sentencepiece_size=1000, num_threads=1,
                                   bos_id=1, eos_id=2, unk_id=0, pad_id=-1, minloglevel=2)
    with open(os.path.join(d, "sentencepiece.bpe.model"), "wb") as f:
        f.write(model.getvalue())
    sp = spm.SentencePieceProcessor(model_proto=model.getvalue())
    import base64
    charsmap = base64.b64encode(precompiled_charsmap(model.getvalue())).decode()
    n = sp.get_piece_size()
    vocab = [["<s>", 0.0], ["<pad>", 0.0], ["</s>", 0.0], ["<unk>", 0.0]]
    vocab += [[sp.id_to_piece(i), sp.get_score(i)] for i in range(3, n)] + [["<mask>", 0.0]]

    j = {"version": "1.0", "truncation": None, "padding": None,
         "added_tokens": [added_token(0, "<s>"), added_token(1, "<pad>"), added_token(2, "</s>"),
                          added_token(3, "<unk>"), added_token(n + 1, "<mask>", lstrip=True)],
         "normalizer": {"type": "Sequence", "normalizers": [
             {"type": "Precompiled", "precompiled_charsmap": charsmap},
             {"type": "Replace", "pattern": {"Regex": " {2,}"}, "content": " "}]},
         "pre_tokenizer": {"type": "Metaspace", "replacement": "\u2581", "prepend_scheme": "always", "split": True},
         "post_processor": template_processing("<s>", 0, "</s>", 2, pair_separators=2, second_type=0),
         "decoder": {"type": "Metaspace", "replacement": "\u2581", "prepend_scheme": "always", "split": True},
         "model": {"type": "Unigram", "unk_id": 3, "vocab": vocab, "byte_fallback": False}}
    with open(os.path.join(d, "tokenizer.json"), "w", encoding="utf-8") as f:
        json.dump(j, f, ensure_ascii=False, indent=1)

    def fairseq(text):
        return [3 if i == 0 else i + 1 for i in sp.encode(text)]

    def pair(a, b):
        return [0] + fairseq(a) + [2, 2] + fairseq(b) + [2]

    return n + 2, pair


def make_xlmr(seed, vocab_size):
    cfg, w, _ = make_roberta(seed, "cls")
    h = cfg["hidden_size"]
    rng = np.random.default_rng(seed + 1000)
    w["roberta.embeddings.word_embeddings.weight"] = rng.standard_normal((vocab_size, h)).astype(np.float32) * 0.5
    cfg.update({"model_type": "xlm-roberta", "architectures": ["XLMRobertaForSequenceClassification"],
                "vocab_size": vocab_size, "id2label": {"0": "entailment", "1": "neutral", "2": "contradiction"}})
    w["classifier.out_proj.weight"] = rng.standard_normal((3, h)).astype(np.float32) * 0.2
    w["classifier.out_proj.bias"] = rng.standard_normal(3).astype(np.float32) * 0.1
    dtypes = {k: ("BF16" if "intermediate" in k else "F16" if "key" in k else "F32") for k in w}
    return cfg, w, dtypes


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

    add_architectures(goldens)

    with open(os.path.join(OUT, "goldens.json"), "w") as f:
        json.dump(goldens, f, separators=(",", ":"))
        f.write("\n")
    print("wrote", os.path.join(OUT, "goldens.json"))


# ---- ModernBERT (modeling_modernbert) -------------------------------------------------------


def rotary(x, theta):
    """x [heads, n, dh] rotated by position, the two halves of dh as the pairs (GPT-NeoX)."""
    n, dh = x.shape[1], x.shape[2]
    inv_freq = 1.0 / (theta ** (torch.arange(0, dh, 2) / dh))
    freqs = torch.arange(n)[:, None] * inv_freq[None, :]
    emb = torch.cat((freqs, freqs), -1)
    x1, x2 = x[..., : dh // 2], x[..., dh // 2:]
    return x * emb.cos() + torch.cat((-x2, x1), -1) * emb.sin()


def ln_opt(t, name, x, eps):
    b = t.get(name + ".bias", torch.zeros(x.shape[-1]))
    return ln(x, t[name + ".weight"], b, eps)


def modernbert_encoder(t, cfg, ids):
    h, nh = cfg["hidden_size"], cfg["num_attention_heads"]
    eps = cfg["norm_eps"]
    act = ACT[cfg["hidden_activation"]]
    n = len(ids)
    x = ln_opt(t, "model.embeddings.norm", t["model.embeddings.tok_embeddings.weight"][torch.tensor(ids)], eps)
    rows = torch.arange(n)
    window = (rows[:, None] - rows[None, :]).abs() <= cfg["local_attention"] // 2
    for i in range(cfg["num_hidden_layers"]):
        p = "model.layers.%d." % i
        local = i % cfg["global_attn_every_n_layers"] != 0
        theta = cfg["local_rope_theta"] if local else cfg["global_rope_theta"]
        y = x if i == 0 else ln_opt(t, p + "attn_norm", x, eps)
        qkv = lin(t, p + "attn.Wqkv", y).reshape(n, 3, nh, h // nh)
        q, k, v = (qkv[:, j].permute(1, 0, 2) for j in range(3))
        q, k = rotary(q, theta), rotary(k, theta)
        scores = q @ k.transpose(-1, -2) / math.sqrt(h // nh)
        if local:
            scores = scores.masked_fill(~window, float("-inf"))
        ctx = (torch.softmax(scores, -1) @ v).permute(1, 0, 2).reshape(n, h)
        x = x + lin(t, p + "attn.Wo", ctx)
        inp, gate = lin(t, p + "mlp.Wi", ln_opt(t, p + "mlp_norm", x, eps)).chunk(2, dim=-1)
        x = x + lin(t, p + "mlp.Wo", act(inp) * gate)
    return ln_opt(t, "model.final_norm", x, eps)


def modernbert_head(t, cfg, x):
    return ln_opt(t, "head.norm", ACT[cfg["classifier_activation"]](lin(t, "head.dense", x)), cfg["norm_eps"])


def make_modernbert(seed, head, vocab_size, h=32, layers=3, nh=4, inter=40, positions=128, window=8):
    w = Weights(seed)
    biases = head == "mlm"  # the classifier has Hugging Face's defaults: no biases but the classifier's
    w.emb("model.embeddings.tok_embeddings.weight", vocab_size, h)

    def norm(name):
        w.norm(name, h)
        if not biases:
            del w.t[name + ".bias"]

    norm("model.embeddings.norm")
    for i in range(layers):
        p = "model.layers.%d." % i
        if i > 0:
            norm(p + "attn_norm")
        w.linear(p + "attn.Wqkv", 3 * h, h, bias=biases)
        w.linear(p + "attn.Wo", h, h, bias=biases)
        norm(p + "mlp_norm")
        w.linear(p + "mlp.Wi", 2 * inter, h, bias=biases)
        w.linear(p + "mlp.Wo", h, inter, bias=biases)
    norm("model.final_norm")
    w.linear("head.dense", h, h, bias=biases)
    norm("head.norm")
    cfg = {"model_type": "modernbert", "hidden_size": h, "num_hidden_layers": layers, "num_attention_heads": nh,
           "intermediate_size": inter, "vocab_size": vocab_size, "max_position_embeddings": positions,
           "hidden_activation": "gelu", "norm_eps": 1e-5, "norm_bias": biases, "attention_bias": biases,
           "mlp_bias": biases, "classifier_bias": biases, "decoder_bias": True, "global_rope_theta": 160000.0,
           "local_rope_theta": 10000.0, "global_attn_every_n_layers": 2, "local_attention": window,
           "classifier_activation": "gelu", "pad_token_id": 0, "cls_token_id": 2, "sep_token_id": 3}
    if head == "cls":
        w.linear("classifier", 3, h)
        cfg["architectures"] = ["ModernBertForSequenceClassification"]
        cfg["classifier_pooling"] = "mean"
        cfg["id2label"] = {"0": "entailment", "1": "neutral", "2": "contradiction"}
    else:
        w.t["decoder.bias"] = w.rng.standard_normal(vocab_size).astype(np.float32) * 0.1
        cfg["architectures"] = ["ModernBertForMaskedLM"]  # decoder tied to the token embeddings
        cfg["classifier_pooling"] = "cls"
    dtypes = {k: ("BF16" if "Wi" in k else "F16" if "Wqkv" in k else "F32") for k in w.t}
    return cfg, w.t, dtypes


# ---- BART (modeling_bart) -------------------------------------------------------------------

BART_EMBEDDING_NAMES = ("model.shared.weight", "model.encoder.embed_tokens.weight", "model.decoder.embed_tokens.weight")


def bart_attention(t, name, x, memory, nh, causal):
    n, h = x.shape
    q = heads_split(lin(t, name + ".q_proj", x) * (h // nh) ** -0.5, nh)
    k = heads_split(lin(t, name + ".k_proj", memory), nh)
    v = heads_split(lin(t, name + ".v_proj", memory), nh)
    scores = q @ k.transpose(-1, -2)
    if causal:
        scores = scores.masked_fill(torch.ones(n, n).triu(1).bool(), float("-inf"))
    ctx = (torch.softmax(scores, -1) @ v).permute(1, 0, 2).reshape(n, h)
    return lin(t, name + ".out_proj", ctx)


def bart_forward(t, cfg, ids):
    """The decoder's last hidden states and the classification logits."""
    h, eps = cfg["d_model"], 1e-5
    act = ACT[cfg["activation_function"]]
    word = next(t[n] for n in BART_EMBEDDING_NAMES if n in t)
    scale = math.sqrt(h) if cfg["scale_embedding"] else 1.0
    n = len(ids)

    def embed(stack, tokens):
        x = word[torch.tensor(tokens)] * scale + t["model.%s.embed_positions.weight" % stack][torch.arange(n) + 2]
        return ln(x, t["model.%s.layernorm_embedding.weight" % stack], t["model.%s.layernorm_embedding.bias" % stack], eps)

    def norm(name, x):
        return ln(x, t[name + ".weight"], t[name + ".bias"], eps)

    x = embed("encoder", ids)
    for i in range(cfg["encoder_layers"]):
        p = "model.encoder.layers.%d." % i
        x = norm(p + "self_attn_layer_norm", x + bart_attention(t, p + "self_attn", x, x, cfg["encoder_attention_heads"], False))
        x = norm(p + "final_layer_norm", x + lin(t, p + "fc2", act(lin(t, p + "fc1", x))))
    memory = x
    shifted = [cfg["decoder_start_token_id"]] + ids[:-1]
    y = embed("decoder", shifted)
    nh = cfg["decoder_attention_heads"]
    for i in range(cfg["decoder_layers"]):
        p = "model.decoder.layers.%d." % i
        y = norm(p + "self_attn_layer_norm", y + bart_attention(t, p + "self_attn", y, y, nh, True))
        y = norm(p + "encoder_attn_layer_norm", y + bart_attention(t, p + "encoder_attn", y, memory, nh, False))
        y = norm(p + "final_layer_norm", y + lin(t, p + "fc2", act(lin(t, p + "fc1", y))))
    last_eos = max(i for i, tok in enumerate(ids) if tok == cfg["eos_token_id"])
    logits = lin(t, "classification_head.out_proj", torch.tanh(lin(t, "classification_head.dense", y[last_eos])))
    return y, logits


def make_bart(seed, vocab_size, embedding_name, scale_embedding, h=32, enc_layers=2, dec_layers=2, nh=4, enc_ffn=48,
              dec_ffn=40, positions=64):
    w = Weights(seed)
    w.emb(embedding_name, vocab_size, h)
    for stack, layers, ffn in (("encoder", enc_layers, enc_ffn), ("decoder", dec_layers, dec_ffn)):
        w.emb("model.%s.embed_positions.weight" % stack, positions + 2, h)
        w.norm("model.%s.layernorm_embedding" % stack, h)
        for i in range(layers):
            p = "model.%s.layers.%d." % (stack, i)
            for a in ("self_attn",) + (("encoder_attn",) if stack == "decoder" else ()):
                for m in ("q_proj", "k_proj", "v_proj", "out_proj"):
                    w.linear(p + a + "." + m, h, h)
                w.norm(p + a + "_layer_norm", h)
            w.linear(p + "fc1", ffn, h)
            w.linear(p + "fc2", h, ffn)
            w.norm(p + "final_layer_norm", h)
    w.linear("classification_head.dense", h, h)
    w.linear("classification_head.out_proj", 3, h)
    cfg = {"model_type": "bart", "architectures": ["BartForSequenceClassification"], "d_model": h,
           "encoder_layers": enc_layers, "decoder_layers": dec_layers, "encoder_attention_heads": nh,
           "decoder_attention_heads": nh, "encoder_ffn_dim": enc_ffn, "decoder_ffn_dim": dec_ffn,
           "num_hidden_layers": enc_layers, "vocab_size": vocab_size, "max_position_embeddings": positions,
           "activation_function": "gelu", "scale_embedding": scale_embedding, "normalize_before": False,
           "add_final_layer_norm": False, "pad_token_id": 1, "bos_token_id": 0, "eos_token_id": 2,
           "decoder_start_token_id": 2, "forced_bos_token_id": 0,
           "id2label": {"0": "contradiction", "1": "neutral", "2": "entailment"}}
    dtypes = {k: ("BF16" if "fc1" in k else "F16" if "encoder_attn.v_proj" in k else "F32") for k in w.t}
    return cfg, w.t, dtypes


def make_albert_spiece(d):
    """ALBERT's tokenizer as its checkpoints ship it: a SentencePiece Unigram spiece.model
    (<pad> <unk> [CLS] [SEP] [MASK] first) and test vectors of pairs, the ids those of
    AlbertTokenizer's own steps: spaces collapsed, `` and '' as ", NFKD with the combining marks
    dropped, lowercased, then the sentencepiece library; [CLS] A [SEP] B [SEP]."""
    import io
    import unicodedata
    import sentencepiece as spm
    corpus = [a for pair in PAIRS for a in pair] + [
        "The owner said the cafe was fine.", "She bought a creme brulee.", "It's a ``naive'' idea, or is it?",
        "Zoe said the dessert was delicious.", "Eleve naive, cafe creme; deja vu.", "A man is sleeping."]
    model = io.BytesIO()
    spm.SentencePieceTrainer.train(sentence_iterator=iter([c.lower() for c in corpus] * 4), model_writer=model,
                                   vocab_size=90, model_type="unigram", character_coverage=1.0,
                                   normalization_rule_name="nmt_nfkc", hard_vocab_limit=False, num_threads=1,
                                   pad_id=0, unk_id=1, bos_id=-1, eos_id=-1, control_symbols=["[CLS]", "[SEP]", "[MASK]"],
                                   minloglevel=2)
    with open(os.path.join(d, "spiece.model"), "wb") as f:
        f.write(model.getvalue())
    with open(os.path.join(d, "tokenizer_config.json"), "w") as f:
        json.dump({"tokenizer_class": "AlbertTokenizer", "do_lower_case": True, "keep_accents": False,
                   "remove_space": True}, f, indent=2)
    sp = spm.SentencePieceProcessor(model_proto=model.getvalue())

    def ids(text):
        t = " ".join(text.strip().split()).replace("``", '"').replace("''", '"')
        t = "".join(c for c in unicodedata.normalize("NFKD", t) if not unicodedata.combining(c))
        return sp.encode(t.lower())

    cases = []
    for a, b in PAIRS + [("  ``Na\u00efve''   caf\u00e9 \u2014 D\u00c9J\u00c0 vu!", "It\u2019s a man.")]:
        ia, ib = ids(a), ids(b)
        cases.append({"text": a, "text_pair": b, "ids": [2] + ia + [3] + ib + [3],
                      "type_ids": [0] * (len(ia) + 2) + [1] * (len(ib) + 1)})
    with open(os.path.join(d, "test_vectors.json"), "w", encoding="utf-8") as f:
        json.dump({"generated_by": "tools/transformer_reference/make_goldens.py (sentencepiece "
                                   + spm.__version__ + ")", "cases": cases}, f, ensure_ascii=False, indent=1)


def add_architectures(goldens):
    rng = np.random.default_rng(8)

    def record(name, cfg, t, cases, head):
        entry = {"name": name, "dir": name, "head": head, "cases": []}
        for c in cases:
            if cfg["model_type"] == "bart":
                hidden, logits = bart_forward(t, cfg, c["ids"])
            else:
                hidden = new_encoder(t, cfg, c["ids"], c["type_ids"])
            out = {k: c[k] for k in ("ids", "type_ids", "text", "text_pair") if k in c}
            out["hidden"] = rounded(hidden)
            if head == "cls":
                if cfg["model_type"] != "bart":
                    logits = new_classify(t, cfg, hidden)
                out["logits"] = rounded(logits)
                out["probabilities"] = rounded(torch.softmax(logits, -1))
            else:
                out["positions"] = c["positions"]
                out["logits"] = rounded(new_mlm(t, cfg, hidden, c["positions"]))
            entry["cases"].append(out)
        goldens["models"].append(entry)

    def random_cases(vocab_size, lengths, specials, types):
        cases = []
        for n in lengths:
            ids = [specials[0]] + rng.integers(5, vocab_size, size=n - 2).tolist() + [specials[1]]
            cut = n // 2
            cases.append({"ids": ids, "type_ids": [0] * cut + [1] * (n - cut) if types else [0] * n})
        return cases

    def text_cases(vocab):
        cases = []
        for a, b in PAIRS:
            ids, types = wordpiece_pair(vocab, a, b)
            cases.append({"ids": ids, "type_ids": types, "text": a, "text_pair": b})
        return cases

    wp_vocab_size = 64

    def wordpiece_nli(name, model, types):
        """A classifier with a WordPiece tokenizer of its own: the text pairs, then random inputs."""
        cfg, w, dt = model
        vocab = write_wordpiece_tokenizer(os.path.join(model_dir(name), "tokenizer.json"), wp_vocab_size)
        t = save_model(name, cfg, w, dt)
        record(name, cfg, t, text_cases(vocab) + random_cases(wp_vocab_size, (3, 29, 64), (2, 3), types), "cls")

    def masked_lm(name, model, lengths):
        """A masked LM over random inputs, three positions of each masked."""
        cfg, w, dt = model
        t = save_model(name, cfg, w, dt)
        cases = random_cases(wp_vocab_size, lengths, (2, 3), False)
        for c in cases:
            c["positions"] = [1, len(c["ids"]) // 2, len(c["ids"]) - 2]
            for p in c["positions"]:
                c["ids"][p] = 4  # [MASK]
        record(name, cfg, t, cases, "mlm")

    wordpiece_nli("distilbert-nli", make_distilbert(41, "cls", wp_vocab_size), types=False)
    wordpiece_nli("electra-nli", make_electra(42, wp_vocab_size), types=True)
    wordpiece_nli("albert-nli", make_albert(43, wp_vocab_size), types=True)
    masked_lm("distilbert-mlm", make_distilbert(44, "mlm", wp_vocab_size), (7, 40))
    make_albert_spiece(model_dir("albert-spiece"))
    # ModernBERT: windows of 4 tokens either side on its local layer, so every case but the
    # shortest is longer than the window.
    wordpiece_nli("modernbert-nli", make_modernbert(46, "cls", wp_vocab_size), types=False)
    masked_lm("modernbert-mlm", make_modernbert(47, "mlm", wp_vocab_size), (6, 45))

    d = model_dir("xlm-roberta-nli")
    vocab_size, encode_pair = make_xlmr_tokenizer(d)
    cfg, w, dt = make_xlmr(45, vocab_size)
    t = save_model("xlm-roberta-nli", cfg, w, dt)
    cases = [{"ids": encode_pair(a, b), "text": a, "text_pair": b} for a, b in PAIRS]
    for c in cases:
        c["type_ids"] = [0] * len(c["ids"])
    text = cases
    cases = text + random_cases(vocab_size, (4, 50), (0, 2), False)
    record("xlm-roberta-nli", cfg, t, cases, "cls")

    # BART over the same tokenizer (its special ids are BART's), its one embedding table stored
    # under each of the names checkpoints use; one scales the embeddings. The decoder sees the
    # last </s> of a pair template after two more inside it.
    for name, emb, scale in (("bart-nli-shared", BART_EMBEDDING_NAMES[0], True),
                             ("bart-nli-encoder", BART_EMBEDDING_NAMES[1], False),
                             ("bart-nli-decoder", BART_EMBEDDING_NAMES[2], False)):
        cfg, w, dt = make_bart(48, vocab_size, emb, scale)
        t = save_model(name, cfg, w, dt)
        if scale:  # one copy of the tokenizer is enough for the text pairs
            shutil.copyfile(os.path.join(OUT, "xlm-roberta-nli", "tokenizer.json"),
                            os.path.join(OUT, name, "tokenizer.json"))
        bart_cases = text + random_cases(vocab_size, (3, 40, 64), (0, 2), False)
        bart_cases[-2]["ids"][10] = 2  # an </s> inside: the last one is the one read
        record(name, cfg, t, bart_cases, "cls")


if __name__ == "__main__":
    sys.exit(main())
