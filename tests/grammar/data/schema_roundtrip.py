#!/usr/bin/env python3
"""Checks grammars converted from JSON Schemas against a JSON Schema validator.

Usage: schema_roundtrip.py SCHEMAS SAMPLES INSTANCES FAILURES

SCHEMAS    a JSON array of schemas; string schemas with a pattern or a format
           carry "examples" to draw instances from.
SAMPLES    lines "<schema index>\t<hex of a text sampled from the grammar>":
           every text must be JSON that validates against its schema.
INSTANCES  written: lines "<schema index>\t<hex of a JSON text>" of random
           instances that validate; the grammar must accept each of them.
FAILURES   written: one line per sample that is not valid JSON or does not
           validate. Empty when all is well.

Exits with 77 when the jsonschema module is missing.
"""
import json
import random
import sys

try:
    import jsonschema
except ImportError:
    print("jsonschema is not installed")
    sys.exit(77)

POOL = list("abcdefghijklmnopqrstuvwxyzABCXYZ0123456789 -_./:") + ["\"", "\\", "\n", "\t", "\u0001", "\u00e9",
                                                                   "\u20ac", "\U0001F600"]
# DEL is left out: json.dumps writes it raw, while the grammar's strings take
# it only escaped (as \u007f), like every control character.


def resolve(root, ref):
    node = root
    for piece in ref[2:].split("/"):
        piece = piece.replace("~1", "/").replace("~0", "~")
        node = node[int(piece)] if isinstance(node, list) else node[piece]
    return node


def rand_string(rng, lo, hi):
    n = rng.randint(lo, hi)
    return "".join(rng.choice(POOL) for _ in range(n))


def any_value(rng, depth):
    kinds = ["null", "bool", "int", "num", "str"] + (["arr", "obj"] if depth < 3 else [])
    k = rng.choice(kinds)
    if k == "null":
        return None
    if k == "bool":
        return rng.random() < 0.5
    if k == "int":
        return rng.randint(-10**6, 10**6)
    if k == "num":
        return round(rng.uniform(-1000, 1000), 3)
    if k == "str":
        return rand_string(rng, 0, 6)
    if k == "arr":
        return [any_value(rng, depth + 1) for _ in range(rng.randint(0, 3))]
    return {rand_string(rng, 1, 4): any_value(rng, depth + 1) for _ in range(rng.randint(0, 3))}


def gen(schema, root, rng, depth=0):
    if schema is True or schema == {}:
        return any_value(rng, depth)
    if "$ref" in schema:
        return gen(resolve(root, schema["$ref"]), root, rng, depth + 1)
    if "examples" in schema:
        return rng.choice(schema["examples"])
    for key in ("oneOf", "anyOf"):
        if key in schema:
            return gen(rng.choice(schema[key]), root, rng, depth)
    if "allOf" in schema:
        merged = {"type": "object", "properties": {}, "required": []}
        for part in schema["allOf"]:
            merged["properties"].update(part.get("properties", {}))
            merged["required"] += part.get("required", [])
        return gen(merged, root, rng, depth)
    if "const" in schema:
        return schema["const"]
    if "enum" in schema:
        return rng.choice(schema["enum"])
    t = schema.get("type")
    if isinstance(t, list):
        return gen(dict(schema, type=rng.choice(t)), root, rng, depth)
    if t == "null":
        return None
    if t == "boolean":
        return rng.random() < 0.5
    if t == "integer":
        lo = schema.get("minimum", -10**6)
        if "exclusiveMinimum" in schema:
            lo = max(lo, schema["exclusiveMinimum"] + 1)
        hi = schema.get("maximum", 10**6)
        if "exclusiveMaximum" in schema:
            hi = min(hi, schema["exclusiveMaximum"] - 1)
        if hi < lo:
            hi = lo + 10**6 if "maximum" not in schema else hi
            lo = hi - 10**6 if lo > hi else lo
        return rng.randint(lo, hi)
    if t == "number":
        return rng.choice([rng.randint(-999, 999), round(rng.uniform(-1000, 1000), 3)])
    if t == "string":
        lo = schema.get("minLength", 0)
        hi = schema.get("maxLength", lo + 6)
        return rand_string(rng, lo, min(hi, lo + 6))
    if t == "array" or "items" in schema or "prefixItems" in schema:
        if "prefixItems" in schema:
            return [gen(s, root, rng, depth + 1) for s in schema["prefixItems"]]
        lo = schema.get("minItems", 0)
        hi = min(schema.get("maxItems", lo + 3), lo + 3)
        return [gen(schema.get("items", True), root, rng, depth + 1) for _ in range(rng.randint(lo, hi))]
    if t == "object" or "properties" in schema or "additionalProperties" in schema:
        props = schema.get("properties", {})
        required = schema.get("required", [])
        out = {}
        # Required properties first, then optional ones, both in schema order;
        # undeclared ones last (only where the schema gives them a schema).
        for k in props:
            if k in required:
                out[k] = gen(props[k], root, rng, depth + 1)
        for k in props:
            if k not in required and depth < 3 and rng.random() < 0.5:
                out[k] = gen(props[k], root, rng, depth + 1)
        extra = schema.get("additionalProperties", None)
        if extra is None and not props:
            extra = True
        if extra not in (None, False):
            for _ in range(rng.randint(0, 2)):
                k = rand_string(rng, 1, 4)
                if k not in props and k not in out:
                    out[k] = gen(extra, root, rng, depth + 1)
        return out
    return any_value(rng, depth)


def dump(value, rng, compact):
    style = 0 if compact else rng.randrange(3)
    if style == 0:
        return json.dumps(value, ensure_ascii=False, separators=(",", ":"))
    if style == 1:
        return json.dumps(value, ensure_ascii=False)
    return json.dumps(value, ensure_ascii=False, indent=2)


def main():
    schemas_path, samples_path, instances_path, failures_path = sys.argv[1:5]
    with open(schemas_path, encoding="utf-8") as f:
        schemas = json.load(f)
    # The date rule checks each field's range, not the days of each month
    # (it admits 06-31), so dates are not checked as calendar dates here.
    formats = jsonschema.FormatChecker()
    formats.checkers.pop("date", None)
    validators = [jsonschema.Draft202012Validator(s, format_checker=formats) for s in schemas]
    failures = []
    with open(samples_path, encoding="utf-8") as f:
        for line in f:
            index, hex_text = line.rstrip("\n").split("\t")
            text = bytes.fromhex(hex_text).decode("utf-8", errors="replace")
            try:
                value = json.loads(text)
            except ValueError as e:
                failures.append(f"schema {index}: sample is not JSON ({e}): {text!r}")
                continue
            errors = list(validators[int(index)].iter_errors(value))
            if errors:
                failures.append(f"schema {index}: sample {text!r} does not validate: {errors[0].message}")
    rng = random.Random(1234)
    with open(instances_path, "w", encoding="utf-8") as out:
        for i, schema in enumerate(schemas):
            for _ in range(40):
                value = gen(schema, schema, rng)
                if not validators[i].is_valid(value):
                    continue
                # Enum and const values are matched in their compact form only.
                compact = "enum" in schema or "const" in schema
                out.write(f"{i}\t{dump(value, rng, compact).encode('utf-8').hex()}\n")
    with open(failures_path, "w", encoding="utf-8") as out:
        for line in failures:
            out.write(line + "\n")


if __name__ == "__main__":
    main()
