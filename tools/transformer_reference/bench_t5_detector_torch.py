#!/usr/bin/env python3
"""PyTorch's inputs/s on the seq2seq detector's inputs, beside bench/transformer/t5_detector_bench.

    t5_detector_bench --dump-inputs /tmp/t5-inputs.json
    VENV/bin/python tools/transformer_reference/bench_t5_detector_torch.py /tmp/t5-inputs.json

(bench/transformer/t5_detector_vs_torch.sh does both.) Needs torch and transformers (PyPI) in a
virtual environment. The same model inputs (the engine's ids) through transformers'
T5ForConditionalGeneration in float32 under torch.inference_mode(): one decoder step from the
start token, the two answer tokens' logits read, on 2 threads and on all cores, in every layout
tried (batch 1, and batches of 4 and 16 inputs sorted by length and padded with an attention
mask); the best layout's inputs/s is the figure to compare.
"""
import json
import os
import sys
import time

import torch
from transformers import T5ForConditionalGeneration


def run(model, inputs, batch):
    order = sorted(range(len(inputs)), key=lambda i: -len(inputs[i]))
    for at in range(0, len(order), batch):
        chunk = [inputs[i] for i in order[at:at + batch]]
        n = max(len(x) for x in chunk)
        ids = torch.zeros(len(chunk), n, dtype=torch.long)
        mask = torch.zeros(len(chunk), n, dtype=torch.long)
        for r, x in enumerate(chunk):
            ids[r, :len(x)] = torch.tensor(x)
            mask[r, :len(x)] = 1
        out = model(input_ids=ids, attention_mask=mask, decoder_input_ids=torch.zeros(len(chunk), 1, dtype=torch.long))
        out.logits[:, 0, [3, 209]].softmax(-1)


def main():
    job = json.load(open(sys.argv[1]))
    inputs = job["inputs"]
    model = T5ForConditionalGeneration.from_pretrained(job["model"], torch_dtype=torch.float32).eval()
    print("torch %s float32 eager, %s, %d inputs" % (torch.__version__, os.path.basename(os.path.dirname(
        os.path.dirname(job["model"]))), len(inputs)))
    for threads in (2, os.cpu_count()):
        torch.set_num_threads(threads)
        best = (0.0, None)
        for batch in (1, 4, 16):
            with torch.inference_mode():
                run(model, inputs[:4], batch)  # warm-up
                start = time.perf_counter()
                run(model, inputs, batch)
                rate = len(inputs) / (time.perf_counter() - start)
            print("  threads %2d  batch %2d  %8.2f inputs/s" % (threads, batch, rate), flush=True)
            best = max(best, (rate, batch))
        print("threads %2d  best %8.2f inputs/s (batch %d)" % (threads, best[0], best[1]), flush=True)


if __name__ == "__main__":
    sys.exit(main())
