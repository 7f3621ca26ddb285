#!/usr/bin/env python3
"""transformers' outputs on google-t5/t5-small and google/flan-t5-small, for the engine's tests.

Needs torch, transformers, sentencepiece and huggingface_hub (PyPI) in a virtual environment:

    python3 -m venv /tmp/t5-ref && /tmp/t5-ref/bin/pip install torch transformers sentencepiece huggingface_hub
    /tmp/t5-ref/bin/python tools/transformer_reference/t5_hub_reference.py

It downloads the two checkpoints into the Hugging Face cache (where the tests find them) and
writes tests/data/transformer/t5_hub_reference.json: for each model and text, the fast
tokenizer's ids, a decoder input (the start token and transformers' own greedy tokens), the
float32 logits of T5ForConditionalGeneration at every decoder position at its ten best tokens
and a fixed sample, and the greedy decoding; for each text pair, the ids of the seq2seq
detector's prompt ("predict: " premise </s> hypothesis </s>) and the probability of the first
token of "1" against that of "0" after one decoder step.
"""
import json
import os
import sys

import torch
from huggingface_hub import snapshot_download
from tokenizers import Tokenizer
from transformers import T5ForConditionalGeneration

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
OUT = os.path.join(ROOT, "tests", "data", "transformer", "t5_hub_reference.json")
MODELS = ["google-t5/t5-small", "google/flan-t5-small"]
FILES = ["config.json", "model.safetensors", "tokenizer.json", "tokenizer_config.json", "spiece.model",
         "special_tokens_map.json", "generation_config.json"]

TEXTS = [
    "translate English to German: The house is wonderful.",
    "summarize: The caf\u00e9\u2019s owner,  Zo\u00eb, said on Monday that the   \u201cna\u00efve\u201d plan\n"
    "would cost 12,500 euros \u2014 more than expected.",
    "The <extra_id_0> walks in <extra_id_1> park.",
    "Is the sky blue? Answer yes or no.",
]
PAIRS = [
    ("The cat sat on the mat in the kitchen all afternoon.", "A cat was on a mat."),
    ("The cat sat on the mat in the kitchen all afternoon.", "The dog slept in the garden."),
    ("Shares of the company rose 5% on Tuesday after it reported record profits.", "The company's shares fell."),
    ("Marie Curie won the Nobel Prize in Physics in 1903 and in Chemistry in 1911.",
     "Marie Curie won two Nobel Prizes."),
]


def main():
    torch.set_num_threads(4)
    out = {"generated_by": "tools/transformer_reference/t5_hub_reference.py (transformers %s, torch %s, float32)"
                           % (__import__("transformers").__version__, torch.__version__), "models": {}}
    sample = list(range(0, 32100, 157))
    for model_id in MODELS:
        d = snapshot_download(model_id, allow_patterns=FILES)
        # The ids of the checkpoint's tokenizer.json as the tokenizers library reads it (as
        # transformers 4 did); transformers 5 rebuilds T5's tokenizer from its own definition,
        # which for flan-t5's file drops the "\u2581" before a special token written after a space.
        fast = Tokenizer.from_file(os.path.join(d, "tokenizer.json"))
        model = T5ForConditionalGeneration.from_pretrained(d, torch_dtype=torch.float32).eval()
        entry = {"revision": os.path.basename(d), "cases": [], "pairs": []}
        with torch.no_grad():
            for text in TEXTS:
                ids = fast.encode(text).ids
                x = torch.tensor([ids])
                gen = model.generate(x, max_new_tokens=8, num_beams=1, do_sample=False)[0].tolist()
                decoder = gen[:5] if len(gen) >= 5 else gen
                logits = model(input_ids=x, decoder_input_ids=torch.tensor([decoder])).logits[0]
                top = set()
                for row in logits:
                    top.update(torch.topk(row, 10).indices.tolist())
                tokens = sorted(top | set(sample))
                entry["cases"].append({"text": text, "ids": ids, "decoder_ids": decoder, "tokens": tokens,
                                       "logits": [[float(row[t]) for t in tokens] for row in logits],
                                       "generated": gen[1:]})
            labels = [fast.encode("0", add_special_tokens=False).ids[0], fast.encode("1", add_special_tokens=False).ids[0]]
            entry["label_tokens"] = labels
            for premise, hypothesis in PAIRS:
                ids = fast.encode("predict: " + "</s>".join([premise, hypothesis])).ids
                logits = model(input_ids=torch.tensor([ids]), decoder_input_ids=torch.tensor([[0]])).logits[0, -1]
                p = torch.softmax(logits[labels].double(), -1)
                entry["pairs"].append({"premise": premise, "hypothesis": hypothesis, "ids": ids,
                                       "supported": float(p[1])})
        out["models"][model_id] = entry
        print(model_id, labels, [c["generated"] for c in entry["cases"]], [p["supported"] for p in entry["pairs"]])
    with open(OUT, "w", encoding="utf-8") as f:
        json.dump(out, f, ensure_ascii=False)


if __name__ == "__main__":
    sys.exit(main())
