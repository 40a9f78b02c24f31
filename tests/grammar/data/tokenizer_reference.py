#!/usr/bin/env python3
"""An independent byte-pair tokenizer to check the engine's tokenizer against.

Usage: tokenizer_reference.py CORPUS OUTDIR

For each configuration (qwen35, glm4, qwen35 with whole-piece lookup, and
sentencepiece mode) this script
  - learns a small BPE vocabulary and merge list over the corpus (a plain
    trainer: count adjacent pairs inside pre-tokenized words, merge the most
    frequent one, repeat), adds special tokens, and writes vocab.json,
    merges.txt and token_type.json in OUTDIR/<configuration>/;
  - encodes a set of cases (the corpus lines, white-space runs, control
    characters, special tokens, plain ranges and cuts) with the published
    algorithm: special tokens split the text (longest first), cuts split the
    rest, a regular expression splits each segment into pieces, and the
    byte-level symbols of each piece are merged pair by pair, the pair of the
    lowest rank first (all its occurrences, left to right), until no pair has
    a merge;
  - writes OUTDIR/<configuration>/cases.txt, one case per line:
    hex(text) TAB all_specials TAB plain ranges "a:b,..." TAB cuts "c,..." TAB ids.

Exits with 77 when the regex module is missing.
"""
import json
import os
import random
import sys

try:
    import regex
except ImportError:
    print("the regex module is not installed")
    sys.exit(77)

WS = r"\p{White_Space}"
NOT_WS = r"\P{White_Space}"
CONTRACTIONS = r"'[sS]|'[tT]|'[rR][eE]|'[vV][eE]|'[mM]|'[lL][lL]|'[dD]"
PATTERNS = {
    "qwen35": CONTRACTIONS + r"|[^\r\n\p{L}\p{N}]?[\p{L}\p{M}]+|\p{N}| ?[^" + WS + r"\p{L}\p{M}\p{N}]+[\r\n]*"
              r"|" + WS + r"*[\r\n]+|" + WS + r"+(?!" + NOT_WS + r")|" + WS + r"+",
    "glm4": CONTRACTIONS + r"|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}{1,3}| ?[^" + WS + r"\p{L}\p{N}]+[\r\n]*"
            r"|" + WS + r"*[\r\n]+|" + WS + r"+(?!" + NOT_WS + r")|" + WS + r"+",
}


def bytes_to_unicode():
    """The GPT-2 byte-to-character map."""
    bs = list(range(ord("!"), ord("~") + 1)) + list(range(0xA1, 0xAC + 1)) + list(range(0xAE, 0xFF + 1))
    cs = bs[:]
    n = 0
    for b in range(256):
        if b not in bs:
            bs.append(b)
            cs.append(256 + n)
            n += 1
    return {b: chr(c) for b, c in zip(bs, cs)}


B2U = bytes_to_unicode()


def to_byte_level(data: bytes) -> str:
    return "".join(B2U[b] for b in data)


SPECIALS = [  # text, type (3 control, 4 user-defined)
    ("<|endoftext|>", 3),
    ("<|im_start|>", 3),
    ("<|im_end|>", 3),
    ("<|im", 4),
    ("<tool>", 4),
    ("</tool>", 4),
    ("[MASK]", 4),  # a second first byte: the scan cannot jump to one byte
]

WHOLE_WORDS = [" tokenizer", "Hello", " corpus", "\u00fcber", " 123"]


def split_pieces(config, text):
    if config == "sentencepiece":
        return [text] if text else []
    pattern = PATTERNS["glm4" if config == "glm4" else "qwen35"]
    return regex.findall(pattern, text)


def learn(config, corpus_lines, merges_wanted):
    """Returns (tokens in id order as byte strings, merges as (left, right) byte pairs)."""
    words = {}
    for line in corpus_lines:
        text = line.replace(" ", "\u2581") if config == "sentencepiece" else line
        for piece in split_pieces(config, text):
            if config == "sentencepiece":
                syms = tuple((" " if ch == "\u2581" else ch).encode("utf-8") for ch in piece)
            else:
                syms = tuple(bytes([b]) for b in piece.encode("utf-8"))
            words[syms] = words.get(syms, 0) + 1
    merges = []
    for _ in range(merges_wanted):
        counts = {}
        for w, c in words.items():
            for a, b in zip(w, w[1:]):
                counts[(a, b)] = counts.get((a, b), 0) + c
        if not counts:
            break
        best = max(counts.items(), key=lambda kv: (kv[1], kv[0]))[0]
        if counts[best] < 2:
            break
        merges.append(best)
        merged = {}
        for w, c in words.items():
            out = []
            i = 0
            while i < len(w):
                if i + 1 < len(w) and (w[i], w[i + 1]) == best:
                    out.append(w[i] + w[i + 1])
                    i += 2
                else:
                    out.append(w[i])
                    i += 1
            merged[tuple(out)] = merged.get(tuple(out), 0) + c
        words = merged
    return merges


def build(config, corpus_lines):
    tokens = []  # (byte-level text, bytes, type)
    if config == "sentencepiece":
        for b in range(256):
            tokens.append((f"<0x{b:02X}>", None, 6))
        chars = {}
        for line in corpus_lines:
            for ch in line:
                chars[ch] = chars.get(ch, 0) + 1
        # Characters seen once stay out, so their bytes fall back to byte tokens.
        for ch in sorted(c for c, n in chars.items() if n > 1 and c != "\u2581"):
            data = ch.encode("utf-8")
            tokens.append((to_byte_level(data), data, 1))
    else:
        for b in range(256):
            tokens.append((to_byte_level(bytes([b])), bytes([b]), 1))
    merges = learn(config, corpus_lines, 400)
    known = {t[1] for t in tokens if t[1] is not None}
    for a, b in merges:
        for part in (a, b):
            if part not in known:
                tokens.append((to_byte_level(part), part, 1))
                known.add(part)
        if a + b not in known:
            tokens.append((to_byte_level(a + b), a + b, 1))
            known.add(a + b)
    if config == "qwen35_whole":
        for w in WHOLE_WORDS:
            data = w.encode("utf-8")
            if data not in known:
                tokens.append((to_byte_level(data), data, 1))
                known.add(data)
    for text, t in SPECIALS:
        tokens.append((text, text.encode("utf-8"), t))
    return tokens, merges


class Reference:
    def __init__(self, config, tokens, merges):
        self.config = config
        self.ids = {}
        self.specials = []  # (bytes, id, control)
        self.byte_ids = {}
        self.char_ids = {}
        for i, (text, data, t) in enumerate(tokens):
            if t == 6:
                self.byte_ids[int(text[3:5], 16)] = i
            elif t in (3, 4):
                self.specials.append((text.encode("utf-8"), i, t == 3))
            else:
                self.ids.setdefault(data, i)
                if config == "sentencepiece" and len(data.decode("utf-8", errors="ignore")) == 1 \
                        and len(data.decode("utf-8", errors="ignore").encode("utf-8")) == len(data):
                    self.char_ids[data] = i
        if config != "sentencepiece":
            for b in range(256):
                self.byte_ids[b] = self.ids[bytes([b])]
        self.ranks = {(self.ids[a], self.ids[b]): (r, self.ids[a + b]) for r, (a, b) in enumerate(merges)}
        self.whole = set(WHOLE_WORDS) if config == "qwen35_whole" else set()

    def bpe(self, symbols):
        while len(symbols) > 1:
            best = None
            for pair in zip(symbols, symbols[1:]):
                if pair in self.ranks and (best is None or self.ranks[pair][0] < self.ranks[best][0]):
                    best = pair
            if best is None:
                break
            merged_id = self.ranks[best][1]
            out = []
            i = 0
            while i < len(symbols):
                if i + 1 < len(symbols) and (symbols[i], symbols[i + 1]) == best:
                    out.append(merged_id)
                    i += 2
                else:
                    out.append(symbols[i])
                    i += 1
            symbols = out
        return symbols

    def encode_piece(self, piece: bytes):
        if self.whole and piece in self.ids and piece.decode("utf-8", errors="replace") in self.whole:
            return [self.ids[piece]]
        if self.config == "sentencepiece":
            symbols = []
            for ch in piece.decode("utf-8"):
                data = b" " if ch == "\u2581" else ch.encode("utf-8")
                if data in self.char_ids:
                    symbols.append(self.char_ids[data])
                else:
                    symbols.extend(self.byte_ids[b] for b in ch.encode("utf-8"))
            return self.bpe(symbols)
        return self.bpe([self.byte_ids[b] for b in piece])

    def encode_segment(self, data: bytes):
        ids = []
        for piece in split_pieces(self.config, data.decode("utf-8")):
            ids += self.encode_piece(piece.encode("utf-8"))
        return ids

    def encode(self, text: str, all_specials: bool, plain, cuts):
        data = text.encode("utf-8")
        specials = sorted([s for s in self.specials if all_specials or not s[2]], key=lambda s: -len(s[0]))
        spans = []  # (start, end, id) of recognised special tokens
        p = 0
        while p < len(data):
            hit = next((s for s in specials if data.startswith(s[0], p)), None)
            if hit is None:
                p += 1
                continue
            if not any(a <= p < b for a, b in plain):
                spans.append((p, p + len(hit[0]), hit[1]))
            p += len(hit[0])
        ids = []
        f = 0

        def plain_text(a, b):
            inner = [c for c in cuts if a < c < b]
            bounds = [a] + inner + [b]
            for x, y in zip(bounds, bounds[1:]):
                ids.extend(self.encode_segment(data[x:y]))

        for a, b, i in spans:
            plain_text(f, a)
            ids.append(i)
            f = b
        plain_text(f, len(data))
        return ids


def cases(corpus_lines, config, rng):
    sp = config == "sentencepiece"
    texts = list(corpus_lines)
    texts += [
        "Hello world", "I'm", "don'LL", "123", "  word", "a\n\nb", "wow!!\n", "12345", "e\u0301x\u0308y",
        "a  b", "   ", "\n\n\n", "x \n \n y", " \t\t  z", "end   ", "\r\n\r\n", "\u3000\u00a0x \u2003y",
        "\x00\x01abc\x1b[0m", "\x7f\x08\x0b\x0c", "a" * 100, "abcdefghij" * 10, "9" * 70,
        "Supercalifragilisticexpialidocious" * 3, "x" * 64, "y" * 65, " tokenizer corpus Hello über 123",
        "<|im_start|>user\nHello<|im_end|>\n<|im_start|>assistant\n", "<|im", "<|im_st", "<tool>x</tool><tool>",
        "a<|endoftext|>b<|im_start|>", "<|endoftext|><|endoftext|>", "text with <tool> inside and <|im_end|>",
        "the the the the the the", "'s's'S", "fill [MASK] and <tool>[MASK]</tool> [MASK", "\u2581\u2581a\u2581b", "ÿþý",
    ]
    if sp:
        texts = [t.replace(" ", "\u2581") if i % 2 == 0 else t for i, t in enumerate(texts)]
    out = []
    for t in texts:
        if not t:
            continue
        n = len(t.encode("utf-8"))
        out.append((t, True, [], []))
        out.append((t, False, [], []))
        if "<" in t:
            a = rng.randrange(n)
            out.append((t, True, [(a, min(n, a + rng.randrange(1, 20)))], []))
            out.append((t, True, [(0, n)], []))
        # Cuts at character boundaries (the reference works on characters).
        starts = [len(t[:i].encode("utf-8")) for i in range(len(t) + 1)]
        cuts = sorted(set(rng.choice(starts) for _ in range(rng.randrange(1, 4))))
        out.append((t, True, [], cuts))
    return out


def main():
    corpus_path, outdir = sys.argv[1], sys.argv[2]
    with open(corpus_path, encoding="utf-8") as f:
        corpus_lines = [line.rstrip("\n") for line in f]
    corpus_lines = [line.replace("\\u0301", "\u0301").replace("\\u0308", "\u0308").replace("\\u0303", "\u0303")
                    for line in corpus_lines]
    for config in ("qwen35", "glm4", "qwen35_whole", "sentencepiece"):
        rng = random.Random(7)
        tokens, merges = build(config, corpus_lines)
        d = os.path.join(outdir, config)
        os.makedirs(d, exist_ok=True)
        with open(os.path.join(d, "vocab.json"), "w", encoding="utf-8") as f:
            json.dump({text: i for i, (text, _, _) in enumerate(tokens)}, f, ensure_ascii=False)
        with open(os.path.join(d, "token_type.json"), "w", encoding="utf-8") as f:
            json.dump([t for _, _, t in tokens], f)
        with open(os.path.join(d, "merges.txt"), "w", encoding="utf-8") as f:
            for a, b in merges:
                f.write(to_byte_level(a) + " " + to_byte_level(b) + "\n")
        ref = Reference(config, tokens, merges)
        with open(os.path.join(d, "cases.txt"), "w", encoding="utf-8") as f:
            for text, all_specials, plain, cuts in cases(corpus_lines, config, rng):
                ids = ref.encode(text, all_specials, plain, cuts)
                f.write("\t".join([
                    text.encode("utf-8").hex(), "1" if all_specials else "0",
                    ",".join(f"{a}:{b}" for a, b in plain), ",".join(str(c) for c in cuts),
                    " ".join(str(i) for i in ids)]) + "\n")


if __name__ == "__main__":
    main()
