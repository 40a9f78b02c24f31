"""What the server reads from a .trevik pack itself: its metadata, its vocabulary (to turn the
ids the engine draws back into text) and whether it carries the tables text prompts need."""
import json
import struct

_MAGIC = b"TREVIKMF"
_HEADER = 64
_ENTRY = 128
_NAME = 64


class PackError(Exception):
    pass


def _byte_decoder():
    # The byte-level vocabularies write each byte as one printable character: the printable
    # Latin-1 bytes stand for themselves, the others for 256 + their rank among them.
    kept = list(range(ord("!"), ord("~") + 1)) + list(range(0xA1, 0xAD)) + list(range(0xAE, 0x100))
    chars = kept[:]
    n = 0
    for b in range(256):
        if b not in kept:
            kept.append(b)
            chars.append(256 + n)
            n += 1
    return {chr(c): b for b, c in zip(kept, chars)}


_BYTES = _byte_decoder()


class Pack:
    def __init__(self, path):
        self.path = path
        self.sections = {}
        try:
            with open(path, "rb") as f:
                head = f.read(65536)
                if head[:8] != _MAGIC:
                    raise PackError(f"{path} is not a trevik pack")
                _version, count = struct.unpack_from("<II", head, 8)
                for i in range(count):
                    e = _HEADER + i * _ENTRY
                    if e + _ENTRY > len(head):
                        raise PackError(f"{path}: the section table is cut short")
                    name = head[e:e + _NAME].split(b"\0")[0].decode("utf-8", "replace")
                    offset, size = struct.unpack_from("<QQ", head, e + _NAME)
                    self.sections[name] = (offset, size)
        except OSError as e:
            raise PackError(f"cannot open {path}: {e.strerror}") from e
        try:
            self.meta = json.loads(self.read("meta") or b"{}")
        except ValueError as e:
            raise PackError(f"{path}: meta: {e}") from e
        self.kv = self.meta.get("gguf_kv", {}) if isinstance(self.meta, dict) else {}

    def read(self, name):
        """The bytes of a section, or None when the pack has no such section."""
        if name not in self.sections:
            return None
        offset, size = self.sections[name]
        with open(self.path, "rb") as f:
            f.seek(offset)
            return f.read(size) if size else f.read()

    @property
    def architecture(self):
        return str(self.kv.get("general.architecture", ""))

    @property
    def name(self):
        return str(self.kv.get("general.name", "")) or self.architecture

    @property
    def chat_template(self):
        t = self.kv.get("tokenizer.chat_template")
        return t if isinstance(t, str) else ""

    def has_grammar_tables(self):
        return "tokenizer/vocab.json" in self.sections and "tokenizer/token_type.json" in self.sections


class Vocab:
    """Id to text. Byte-level tokens become their bytes; control tokens keep their text unless
    they are end-of-turn ids (those end the reply and are not part of it)."""

    def __init__(self, pack):
        pieces = None
        self.table = None  # token text -> id, in the pack's order
        raw = pack.read("tokenizer/vocab.json")
        if raw is not None:
            table = self.table = json.loads(raw)
            pieces = [""] * (max(table.values()) + 1 if table else 0)
            for text, i in table.items():
                pieces[i] = text
        elif isinstance(pack.kv.get("tokenizer.ggml.tokens"), list):
            pieces = [str(t) for t in pack.kv["tokenizer.ggml.tokens"]]
        self.pieces = pieces or []
        types = pack.read("tokenizer/token_type.json")
        self.types = json.loads(types) if types is not None else []
        self.hidden = set()

    def __len__(self):
        return len(self.pieces)

    def token_bytes(self, i):
        if i < 0 or i >= len(self.pieces) or i in self.hidden:
            return b""
        text = self.pieces[i]
        kind = self.types[i] if i < len(self.types) else 1
        if kind in (3, 4):  # control and user-defined tokens
            return text.encode("utf-8")
        if kind == 6 and len(text) == 6 and text.startswith("<0x") and text.endswith(">"):
            return bytes([int(text[3:5], 16)])  # a SentencePiece byte token
        if all(c in _BYTES for c in text):
            return bytes(_BYTES[c] for c in text)
        return text.replace("\u2581", " ").encode("utf-8")

    def decode(self, ids):
        return b"".join(self.token_bytes(i) for i in ids).decode("utf-8", "replace")


class TextStream:
    """Turns ids into text as they come, holding back the bytes of an unfinished UTF-8 character."""

    def __init__(self, vocab):
        self.vocab = vocab
        self.pending = b""

    def push(self, i):
        self.pending += self.vocab.token_bytes(i)
        cut = len(self.pending)
        # Hold back a trailing incomplete sequence (at most 3 bytes of a 4-byte character).
        for back in range(1, min(4, len(self.pending)) + 1):
            b = self.pending[-back]
            if b & 0xC0 == 0x80:
                continue
            need = 2 if b & 0xE0 == 0xC0 else 3 if b & 0xF0 == 0xE0 else 4 if b & 0xF8 == 0xF0 else 1
            if need > back:
                cut = len(self.pending) - back
            break
        out, self.pending = self.pending[:cut], self.pending[cut:]
        return out.decode("utf-8", "replace")

    def flush(self):
        out, self.pending = self.pending, b""
        return out.decode("utf-8", "replace")
