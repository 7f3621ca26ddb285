#!/usr/bin/python3
"""Times NLTK's Punkt (PunktSentenceTokenizer.tokenize with data/punkt/english.json) over the
distinct `context` texts of a CSV file; prints one JSON object with the best of `repeat`
passes. bench_text runs it to compare the C++ splitter with NLTK on the same corpus.

usage: nltk_punkt_throughput.py REPO_ROOT CSV [REPEAT]; exits 3 when NLTK is not importable.
"""
import csv
import json
import os
import sys
import time

try:
    import nltk  # noqa: F401  (the golden maker needs it too)
except ImportError:
    sys.exit(3)


def main():
    root, path = sys.argv[1], sys.argv[2]
    repeat = int(sys.argv[3]) if len(sys.argv) > 3 else 3
    # The tokenizer exactly as the golden answers were made with.
    sys.path.insert(0, os.path.join(root, "tests", "data", "punkt"))
    from make_golden import make_tokenizer
    tok = make_tokenizer(os.path.join(root, "data", "punkt", "english.json"))
    texts, seen = [], set()
    with open(path, newline="", encoding="utf-8") as f:
        for row in csv.DictReader(f):
            if row["context"] not in seen:
                seen.add(row["context"])
                texts.append(row["context"])
    best, sentences = None, 0
    for _ in range(repeat):
        start = time.perf_counter()
        sentences = sum(len(tok.tokenize(t)) for t in texts)
        elapsed = time.perf_counter() - start
        best = elapsed if best is None else min(best, elapsed)
    print(json.dumps({"seconds": best, "texts": len(texts), "sentences": sentences,
                      "bytes": sum(len(t.encode("utf-8")) for t in texts), "nltk": nltk.__version__}))


if __name__ == "__main__":
    main()
