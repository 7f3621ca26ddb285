#!/usr/bin/python3
"""Random-weight models of base size in Hugging Face layout, for the benchmarks only:

    /usr/bin/python3 tools/transformer_reference/make_base_models.py <out dir>

writes <out dir>/<name>/{config.json, model.safetensors, tokenizer.json} for distilbert-base,
electra-base, albert-base, modernbert-base and bart-base (the published dimensions: hidden 768,
12 heads, feed-forward 3072, 12 layers; DistilBERT 6; BART 6 + 6; ALBERT embeddings 128 and
one shared layer; ModernBERT 22 layers of gated 1152, local window 128, a global layer every
third).
About 1.5 GB in all, so it belongs in a build tree, never in the repository. A directory
already written is left as it is. The weights are those of make_goldens.py's builders (the
same names and shapes), scaled by 1/sqrt(fan-in) so activations stay of order one over
twelve layers, all stored as F32.
"""
import json
import os
import shutil
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import make_goldens as ref  # noqa: E402

# A tokenizer file for each directory, so the model loads through the public classes; the
# benchmarks feed token ids, so its vocabulary need not match the model's.
TOKENIZER = os.path.join(ref.ROOT, "tests", "data", "tokenizers", "bert-base-uncased", "tokenizer.json")


def base_models():
    """(name, builder) of each model; builders return make_goldens' (config, tensors, dtypes)."""
    return [
        ("distilbert-base", lambda: ref.make_distilbert(1, "cls", 30522, h=768, layers=6, nh=12, inter=3072,
                                                        positions=512)),
        ("electra-base", lambda: ref.make_electra(2, 30522, h=768, e=768, layers=12, nh=12, inter=3072,
                                                  positions=512)),
        ("albert-base", lambda: ref.make_albert(3, 30000, h=768, e=128, layers=12, groups=1, inner=1, nh=12,
                                                inter=3072, positions=512)),
        ("modernbert-base", lambda: modernbert()),
        ("bart-base", lambda: ref.make_bart(5, 50265, ref.BART_EMBEDDING_NAMES[0], False, h=768, enc_layers=6,
                                            dec_layers=6, nh=12, enc_ffn=3072, dec_ffn=3072, positions=1024)),
    ]


def modernbert():
    cfg, t, dtypes = ref.make_modernbert(4, "cls", 50368, h=768, layers=22, nh=12, inter=1152, positions=8192,
                                         window=128)
    cfg["global_attn_every_n_layers"] = 3
    return cfg, t, dtypes


def scale(t):
    for name, a in t.items():
        if a.ndim == 2:
            t[name] = a * np.float32(1.0 / (0.2 * np.sqrt(a.shape[1])))
    return t


def main():
    if len(sys.argv) != 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    out = sys.argv[1]
    for name, build in base_models():
        d = os.path.join(out, name)
        if os.path.exists(os.path.join(d, "model.safetensors")):
            continue
        cfg, t, _ = build()
        os.makedirs(d, exist_ok=True)
        tmp = os.path.join(d, "model.safetensors.tmp")
        ref.write_safetensors(tmp, scale(t), {})
        with open(os.path.join(d, "config.json"), "w") as f:
            json.dump(cfg, f, indent=2)
        shutil.copyfile(TOKENIZER, os.path.join(d, "tokenizer.json"))
        os.replace(tmp, os.path.join(d, "model.safetensors"))  # last: a half-written directory is redone
        print("wrote", d, flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
