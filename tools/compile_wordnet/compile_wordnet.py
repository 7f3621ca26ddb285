#!/usr/bin/python3
"""Compiles WordNet (Debian's wordnet-base) into the lexicon table of the builtin scorer.

    tools/compile_wordnet/compile_wordnet.py [--wordnet /usr/share/wordnet] \
        [--output data/lexicon/wordnet.bin]

The table keeps what a lexical aligner asks of WordNet, for single-word lemmas only (a
token never is a collocation):
  - each word's parts of speech and its most frequent senses (index files' sense order,
    at most SENSES per part of speech), so that synonyms are words sharing a sense;
  - each sense's broader senses: hypernyms and instance hypernyms, verb entailments, and a
    satellite adjective's head ("scorching" -> "hot"), so that a specific premise word
    entails a more general hypothesis word;
  - antonyms and derivationally related forms, word to word;
  - the morphological exception lists (irregular inflections -> base forms); the regular
    detachment rules are code, in the reader.

File layout (little-endian), read by models/src/lexical/wordnet_lexicon.cpp:
  "LMWNLEX1" magic, u32 format version,
  str source (package and version), u32 words, then per word: str lemma, u8 POS mask
  (1 noun, 2 verb, 4 adjective, 8 adverb); sorted by lemma bytes;
  csr word -> senses, u32 senses, csr sense -> broader senses,
  csr word -> antonym words, csr word -> derivation words,
  u32 exceptions, then per exception: str inflected form, u8 POS, u32 base word;
  u64 FNV-1a of every byte before it.
where str is u16 length + bytes and csr is u32 rows, u32 offsets[rows + 1], u32 values[].
Output is a pure function of the input files: the same package gives the same bytes.
"""

import argparse
import os
import struct
import subprocess
import sys

MAGIC = b"LMWNLEX1"
VERSION = 1
SENSES = 1
POS_BITS = {"n": 1, "v": 2, "a": 4, "s": 4, "r": 8}
FILES = {"n": "noun", "v": "verb", "a": "adj", "r": "adv"}


def fnv1a64(data):
    h = 0xcbf29ce484222325
    for b in data:
        h ^= b
        h = (h * 0x100000001b3) & 0xFFFFFFFFFFFFFFFF
    return h


def clean_lemma(word):
    # Adjective positions ("(a)", "(p)", "(ip)") are not part of the word.
    if word.endswith(")") and "(" in word:
        word = word[:word.index("(")]
    return word.lower()


def single_word(lemma):
    return lemma and "_" not in lemma and " " not in lemma


def read_data(path, pos):
    """synset key -> (type, [lemmas], [(symbol, target key, source no, target no)])"""
    synsets = {}
    with open(path, encoding="latin-1") as f:
        for line in f:
            if line.startswith("  "):
                continue
            fields = line.split(" | ")[0].split()
            offset, ss_type = fields[0], fields[2]
            count = int(fields[3], 16)
            lemmas = [clean_lemma(fields[4 + 2 * i]) for i in range(count)]
            k = 4 + 2 * count
            pointers = []
            for _ in range(int(fields[k])):
                symbol, target, tpos, st = fields[k + 1:k + 5]
                tpos = "a" if tpos == "s" else tpos
                pointers.append((symbol, (tpos, target), int(st[:2], 16), int(st[2:], 16)))
                k += 4
            synsets[(pos, offset)] = (ss_type, lemmas, pointers)
    return synsets


def read_index(path):
    """lemma -> [synset offsets] in sense-frequency order"""
    out = {}
    with open(path, encoding="latin-1") as f:
        for line in f:
            if line.startswith("  "):
                continue
            fields = line.split()
            lemma = fields[0]
            synset_count = int(fields[2])
            out[lemma] = fields[-synset_count:]
    return out


def package_version(name):
    try:
        return subprocess.run(["dpkg-query", "-W", "-f=${Version}", name], capture_output=True,
                              text=True, check=True).stdout.strip()
    except (OSError, subprocess.CalledProcessError):
        return "unknown"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--wordnet", default="/usr/share/wordnet",
                        help="folder of WordNet's database files (data.*, index.*, *.exc)")
    parser.add_argument("--output", default="data/lexicon/wordnet.bin")
    args = parser.parse_args()

    synsets = {}
    for pos, name in FILES.items():
        synsets.update(read_data(os.path.join(args.wordnet, "data." + name), pos))

    # Senses a word keeps: its most frequent ones per part of speech.
    word_pos = {}
    word_senses = {}
    for pos, name in FILES.items():
        for lemma, offsets in read_index(os.path.join(args.wordnet, "index." + name)).items():
            lemma = clean_lemma(lemma)
            if not single_word(lemma):
                continue
            word_pos[lemma] = word_pos.get(lemma, 0) | POS_BITS[pos]
            word_senses.setdefault(lemma, []).extend((pos, o) for o in offsets[:SENSES])

    # Senses reached as broader senses are kept too, so that "poodle" reaches "dog" through
    # senses no kept word names first.
    broader = {}
    for key, (ss_type, _, pointers) in synsets.items():
        up = []
        for symbol, target, _, _ in pointers:
            if symbol in ("@", "@i") or (symbol == "*" and key[0] == "v") or \
                    (symbol == "&" and ss_type == "s"):
                up.append(target)
        broader[key] = up

    antonyms = {}
    derivations = {}
    for key, (_, lemmas, pointers) in synsets.items():
        for symbol, target, src, dst in pointers:
            if symbol not in ("!", "+"):
                continue
            sources = lemmas if src == 0 else [lemmas[src - 1]]
            target_lemmas = synsets[target][1]
            targets = target_lemmas if dst == 0 else [target_lemmas[dst - 1]]
            table = antonyms if symbol == "!" else derivations
            for s in sources:
                for t in targets:
                    if single_word(s) and single_word(t) and s != t:
                        table.setdefault(s, set()).add(t)

    words = sorted(word_pos, key=lambda w: w.encode("utf-8"))
    word_id = {w: i for i, w in enumerate(words)}

    # Every sense reachable from a kept sense, numbered in sorted key order.
    reachable = set()
    stack = [s for w in words for s in word_senses[w]]
    while stack:
        key = stack.pop()
        if key in reachable:
            continue
        reachable.add(key)
        stack.extend(broader.get(key, []))
    sense_keys = sorted(reachable)
    sense_id = {k: i for i, k in enumerate(sense_keys)}

    exceptions = []
    for pos, name in FILES.items():
        with open(os.path.join(args.wordnet, name + ".exc"), encoding="latin-1") as f:
            for line in f:
                fields = line.split()
                inflected = clean_lemma(fields[0])
                for base in fields[1:]:
                    base = clean_lemma(base)
                    if single_word(inflected) and base in word_id:
                        exceptions.append((inflected, POS_BITS[pos], word_id[base]))
    exceptions = sorted(set(exceptions), key=lambda e: (e[0].encode("utf-8"), e[1], e[2]))

    out = bytearray(MAGIC)
    out += struct.pack("<I", VERSION)

    def put_str(s):
        b = s.encode("utf-8")
        out.extend(struct.pack("<H", len(b)))
        out.extend(b)

    def put_csr(rows):
        out.extend(struct.pack("<I", len(rows)))
        total = 0
        offsets = [0]
        for r in rows:
            total += len(r)
            offsets.append(total)
        out.extend(struct.pack("<%dI" % len(offsets), *offsets))
        flat = [v for r in rows for v in r]
        out.extend(struct.pack("<%dI" % len(flat), *flat))

    put_str("wordnet-base " + package_version("wordnet-base"))
    out += struct.pack("<I", len(words))
    for w in words:
        put_str(w)
        out += struct.pack("<B", word_pos[w])

    def unique(seq):
        seen = []
        for x in seq:
            if x not in seen:
                seen.append(x)
        return seen

    put_csr([unique(sense_id[s] for s in word_senses[w]) for w in words])
    out += struct.pack("<I", len(sense_keys))
    put_csr([unique(sense_id[t] for t in broader.get(k, []) if t in sense_id) for k in sense_keys])
    put_csr([sorted(word_id[t] for t in antonyms.get(w, ()) if t in word_id) for w in words])
    put_csr([sorted(word_id[t] for t in derivations.get(w, ()) if t in word_id) for w in words])
    out += struct.pack("<I", len(exceptions))
    for inflected, pos, base in exceptions:
        put_str(inflected)
        out += struct.pack("<BI", pos, base)
    out += struct.pack("<Q", fnv1a64(bytes(out)))

    with open(args.output, "wb") as f:
        f.write(out)
    print("%s: %d words, %d senses, %d exceptions, %d bytes" %
          (args.output, len(words), len(sense_keys), len(exceptions), len(out)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
