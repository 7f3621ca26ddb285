#!/usr/bin/env python3
"""The engine against Hugging Face transformers on one NLI checkpoint, label by label.

    parity.py --tool-dir build/bin --model cross-encoder/nli-deberta-v3-xsmall [--pairs 300]
              [--int8] [--check 1e-4] [--json report.json]

The pairs: summary sentences against windows of their articles (FRANK validation, shipped in
data/eval), WiCE claims against evidence, texts with accents, curly quotes, CJK, emoji and odd
white space, and pairs cut to fill the model's whole input. Each is run through transformers
(PyTorch, float32, eager) and through the engine (tools/transformer_parity/nli_probe); the
token ids are compared, then every label probability. With --int8 the engine's int8 run is
compared with its fp32 run (largest and mean absolute difference of the entailment
probability, Spearman rank correlation). --check fails (exit 1) when an fp32 probability
differs by more than the bound or a token id differs.

Needs torch and transformers (PyPI; `make reference-venv` makes build/reference-venv); the
checkpoint is fetched into the hub cache by the tool itself (`llm-metrics models download`).
"""

from __future__ import annotations

import argparse
import csv
import json
import math
import re
import subprocess
import sys
from pathlib import Path

SOURCE = Path(__file__).resolve().parents[2]
EVAL = SOURCE / "data" / "eval"

ODD_TEXTS = [
    ("Café au lait costs €3.50 in Zürich.", "The coffee in Zurich is cheap."),
    ("“It’s finished,” she said — quietly.", "She said it was finished."),
    ("東京は日本の首都です。", "東京は首都です。"),
    ("北京是中国的首都。人口超过两千万。", "北京是首都。"),
    ("서울은 한국의 수도이다.", "서울은 수도이다."),
    ("The rocket 🚀 launched at dawn.", "A rocket launched in the morning."),
    ("Naïve résumé façade coöperate.", "The word résumé has accents."),
    ("Tabs\tand\nnewlines   and  spaces.", "There are tabs."),
    ("ÀÉÎÕÜ àéîõü ßẞ ŁłŒœ", "Letters with diacritics."),
    ("Dr. Smith’s patients — 42% of them — improved.", "Most of Dr Smith's patients improved."),
    ("The price rose from $1,000 to $1,250 (25%).", "The price rose by a quarter."),
    ("Москва — столица России.", "Москва является столицей."),
    ("L'école est fermée aujourd'hui.", "The school is closed."),
    ("Die Straße ist ­lang.", "Die Strasse ist lang."),  # a soft hyphen
    ("Zero\u200bwidth space and\u00a0no-break space.", "There are spaces."),
    ("ＦＵＬＬＷＩＤＴＨ ｌｅｔｔｅｒｓ １２３", "Fullwidth letters and digits."),
    ("", "An empty premise."),
    ("A premise with an ending…", "…and a hypothesis that starts with one."),
    ("Ｃａｆé ｶﾀｶﾅ ﾊﾝｶｸ", "Katakana."),
    ("I ❤️ NY 👩‍👩‍👧‍👦", "Someone loves New York."),
]


def sentences(text: str) -> list[str]:
    return [s for s in re.split(r"(?<=[.!?])\s+", text.strip()) if s]


def labelled_pairs(n: int) -> list[tuple[str, str]]:
    pairs: list[tuple[str, str]] = []
    with open(EVAL / "frank_valid.csv", newline="", encoding="utf-8") as f:
        for row in csv.DictReader(f):
            art, summ = sentences(row["context"]), sentences(row["response"])
            for j, hyp in enumerate(summ[:2]):
                start = (3 * j) % max(1, len(art))
                pairs.append((" ".join(art[start:start + 3]), hyp))
            if len(pairs) >= n * 2 // 3:
                break
    with open(EVAL / "wice_dev.jsonl", encoding="utf-8") as f:
        for line in f:
            rec = json.loads(line)
            ctx = rec.get("context") or rec.get("evidence") or ""
            if isinstance(ctx, list):
                ctx = " ".join(ctx)
            claim = rec.get("response") or rec.get("claim") or ""
            if ctx and claim:
                pairs.append((" ".join(sentences(ctx)[:4]), claim))
            if len(pairs) >= n:
                break
    return pairs[:n]


def full_length_pairs(tokenizer, max_length: int, count: int) -> list[tuple[str, str]]:
    """Pairs whose input is exactly max_length tokens, the premise cut word by word."""
    with open(EVAL / "frank_valid.csv", newline="", encoding="utf-8") as f:
        rows = [r for _, r in zip(range(200), csv.DictReader(f))]
    out = []
    for row in rows:
        words = row["context"].split()
        hyp = sentences(row["response"])[0]
        length = lambda k: len(tokenizer(" ".join(words[:k]), hyp)["input_ids"])  # noqa: E731
        if length(len(words)) < max_length:
            continue
        lo, hi = 1, len(words)
        while lo < hi:  # the most words that still fit
            mid = (lo + hi + 1) // 2
            if length(mid) <= max_length:
                lo = mid
            else:
                hi = mid - 1
        out.append((" ".join(words[:lo]), hyp))
        if len(out) >= count:
            break
    return out


def spearman(a: list[float], b: list[float]) -> float:
    def ranks(v):
        order = sorted(range(len(v)), key=lambda i: v[i])
        r = [0.0] * len(v)
        i = 0
        while i < len(order):
            j = i
            while j + 1 < len(order) and v[order[j + 1]] == v[order[i]]:
                j += 1
            for k in range(i, j + 1):
                r[order[k]] = (i + j) / 2
            i = j + 1
        return r
    ra, rb = ranks(a), ranks(b)
    ma, mb = sum(ra) / len(ra), sum(rb) / len(rb)
    cov = sum((x - ma) * (y - mb) for x, y in zip(ra, rb))
    return cov / math.sqrt(sum((x - ma) ** 2 for x in ra) * sum((y - mb) ** 2 for y in rb))


def probe(tool_dir: Path, model: str, pairs, precision: str):
    lines = "".join(json.dumps({"premise": p, "hypothesis": h}) + "\n" for p, h in pairs)
    r = subprocess.run([str(tool_dir / "nli_probe"), "--model", model, "--precision", precision],
                       input=lines, capture_output=True, text=True)
    if r.returncode != 0:
        sys.exit(f"nli_probe failed: {r.stderr}")
    out = [json.loads(l) for l in r.stdout.splitlines()]
    return out[0], out[1:]


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--tool-dir", type=Path, required=True)
    ap.add_argument("--model", required=True)
    ap.add_argument("--pairs", type=int, default=300)
    ap.add_argument("--int8", action="store_true")
    ap.add_argument("--check", type=float, default=None)
    ap.add_argument("--json", type=Path, default=None)
    ap.add_argument("--skip-exit", type=int, default=None,
                    help="exit with this code (a test's 'skipped') where torch, transformers or the hub are missing")
    args = ap.parse_args()

    try:
        import torch
        from transformers import AutoModelForSequenceClassification, AutoTokenizer
    except ImportError as e:
        if args.skip_exit is None:
            raise
        print(f"SKIPPED: {e} (make reference-venv installs torch and transformers)")
        sys.exit(args.skip_exit)

    # Few threads: a shared machine makes a large team spin rather than work.
    torch.set_num_threads(4)
    r = subprocess.run([str(args.tool_dir / "llm-metrics"), "models", "download", args.model, "--progress", "never"],
                       capture_output=True, text=True)
    if r.returncode != 0:
        if args.skip_exit is not None and r.returncode == 1:  # a network failure, not a refusal
            print(f"SKIPPED: could not fetch {args.model}: {r.stderr.strip()}")
            sys.exit(args.skip_exit)
        sys.exit(f"could not fetch {args.model}: {r.stderr}")
    folder = r.stdout.strip()
    tokenizer = AutoTokenizer.from_pretrained(folder)
    model = AutoModelForSequenceClassification.from_pretrained(folder, torch_dtype=torch.float32).eval()
    max_length = min(512, int(getattr(model.config, "max_position_embeddings", 512)))

    pairs = labelled_pairs(args.pairs - len(ODD_TEXTS) - 20) + ODD_TEXTS + full_length_pairs(tokenizer, max_length, 20)
    meta, engine = probe(args.tool_dir, folder, pairs, "fp32")

    worst, worst_pair, id_mismatch, compared, full = 0.0, None, [], 0, 0
    hf_entail, eng_entail = [], []
    hf_labels = [model.config.id2label[i] for i in range(model.config.num_labels)]
    if hf_labels != meta["labels"]:
        sys.exit(f"labels differ: transformers {hf_labels}, engine {meta['labels']}")
    with torch.no_grad():
        for (p, h), e in zip(pairs, engine):
            enc = tokenizer(p, h, return_tensors="pt")
            ids = enc["input_ids"][0].tolist()
            if e["windows"] != 1:
                continue  # longer than the model: the engine's windows have no counterpart
            compared += 1
            full += len(ids) == max_length
            if ids != e["ids"]:
                id_mismatch.append({"premise": p, "hypothesis": h, "transformers": ids, "engine": e["ids"]})
            probs = torch.softmax(model(**enc).logits[0].double(), dim=-1).tolist()
            d = max(abs(a - b) for a, b in zip(probs, e["probabilities"]))
            if d > worst:
                worst, worst_pair = d, (p[:80], h[:80])
            hf_entail.append(probs[meta["entailment_index"]])
            eng_entail.append(e["entailment"])
    report = {"model": args.model, "dir": folder, "labels": meta["labels"], "pairs": compared,
              "full_length_pairs": full, "token_id_mismatches": len(id_mismatch),
              "fp32_max_abs_prob_diff": worst, "fp32_worst_pair": worst_pair,
              "fp32_mean_abs_entail_diff": sum(abs(a - b) for a, b in zip(hf_entail, eng_entail)) / max(1, compared)}
    if args.int8:
        _, int8 = probe(args.tool_dir, folder, pairs, "int8")
        q = [x["entailment"] for x, e in zip(int8, engine) if e["windows"] == 1]
        diffs = [abs(a - b) for a, b in zip(q, eng_entail)]
        report.update({"int8_max_abs_entail_diff": max(diffs), "int8_mean_abs_entail_diff": sum(diffs) / len(diffs),
                       "int8_spearman_with_fp32": spearman(q, eng_entail)})
    print(json.dumps(report, indent=2, ensure_ascii=False))
    for m in id_mismatch[:5]:
        print("token ids differ:", json.dumps(m, ensure_ascii=False)[:600], file=sys.stderr)
    if args.json:
        args.json.write_text(json.dumps(report, indent=2, ensure_ascii=False) + "\n")
    if args.check is not None and (worst > args.check or id_mismatch):
        sys.exit(1)


if __name__ == "__main__":
    main()
