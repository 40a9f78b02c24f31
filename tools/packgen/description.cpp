/*
 * Turns the text of a description into a PackSpec and builds the expert profile from such a spec.
 * The parser reads one entry per line and adds what it finds to the spec, refusing a bad line with
 * its number. Values that depend on the seed are only noted while reading and are filled in after
 * the last line, so a seed line may stand anywhere. Conditioning comes last and takes only tensors
 * that still have no bytes, which leaves given and ranged values alone.
 */
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "kernels/cpu/block_format.h"
#include "kernels/cpu/iq_tables.h"
#include "kernels/cpu/reference.h"
#include "pack/model_identity.h"
#include "pack/tensor_bytes.h"
#include "platform/file.h"
#include "tools/packgen/packgen.h"
#include "tools/packgen/packgen_internal.h"

namespace trevik::tools::packgen {

namespace gt = pack::gguf_type;

// Spells a byte as the byte-level BPE vocabularies do: a printable byte is its own code point, and
// the others are numbered from 256 in byte order. For a space, the 32 bytes below it are all
// unprintable, so it becomes 256 + 32 = 288, written C4 A0 in UTF-8.
std::string byte_token(int b) {
  auto self = [](int k) { return (k >= 33 && k <= 126) || (k >= 161 && k <= 172) || k >= 174; };
  uint32_t cp = static_cast<uint32_t>(b);
  if (!self(b)) {
    int n = 0;
    for (int k = 0; k < b; ++k) n += !self(k);
    cp = 256 + static_cast<uint32_t>(n);
  }
  if (cp < 0x80) return std::string(1, static_cast<char>(cp));
  std::string s;
  // Two bytes are enough: 68 bytes are remapped, so the highest code point is 256 + 67 = 323,
  // below the 0x800 limit.
  s.push_back(static_cast<char>(0xC0 | (cp >> 6)));
  s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  return s;
}

// Accepts a plain type number or a name from the pack's type table. The number is tried first and
// taken as it is, without a look at the table.
bool type_from_name(const std::string& name, uint32_t& type) {
  uint32_t v = 0;
  auto r = std::from_chars(name.data(), name.data() + name.size(), v);
  if (r.ec == std::errc() && r.ptr == name.data() + name.size()) {
    type = v;
    return true;
  }
  for (uint32_t id = 0; id < 256; ++id) {
    if (name == pack::tensor_type_name(id)) {
      type = id;
      return true;
    }
  }
  return false;
}

namespace {

// Succeeds only when the whole text is the number: empty text, a sign, spaces, trailing letters
// and values beyond 64 bits all fail.
bool to_u64(const std::string& s, uint64_t& v) {
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

bool to_i64(const std::string& s, int64_t& v) {
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

// from_chars reads "inf" and "nan" as well, so callers that need an ordered or positive value test
// for it themselves.
bool to_f64(const std::string& s, double& v) {
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

// A branch is taken only if both the type name matches and the text parses within range, so
// 4294967296 as u32 reaches the last branch and returns false. out is set only on success.
bool scalar_value(const std::string& type, const std::string& text, GgufValue& out) {
  uint64_t u = 0;
  int64_t i = 0;
  double d = 0;
  if (type == "str") {
    out = kv_string(text);
  } else if (type == "u64" && to_u64(text, u)) {
    out = kv_u64(u);
  } else if (type == "u32" && to_u64(text, u) && u <= UINT32_MAX) {
    out = kv_u32(static_cast<uint32_t>(u));
  } else if (type == "i64" && to_i64(text, i)) {
    out = kv_i64(i);
  } else if (type == "i32" && to_i64(text, i) && i >= INT32_MIN && i <= INT32_MAX) {
    out = kv_i32(static_cast<int32_t>(i));
  } else if (type == "f64" && to_f64(text, d)) {
    out = kv_f64(d);
  } else if (type == "f32" && to_f64(text, d)) {
    out = kv_f32(static_cast<float>(d));
  } else if (type == "bool" && (text == "true" || text == "false")) {
    out = kv_bool(text == "true");
  } else {
    return false;
  }
  return true;
}

// Splits "a=b" options off the end of a word list.
std::map<std::string, std::string> take_options(std::vector<std::string>& words) {
  // Words are taken from the back until one without '=' turns up, so options must follow the
  // positional words. When a key is repeated, the leftmost word is stored last and wins. The
  // caller's list is shortened to the positional words.
  std::map<std::string, std::string> options;
  while (!words.empty()) {
    const std::string& w = words.back();
    size_t eq = w.find('=');
    if (eq == std::string::npos) break;
    options[w.substr(0, eq)] = w.substr(eq + 1);
    words.pop_back();
  }
  return options;
}

std::vector<uint8_t> text_section(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// Seeded values in [lo, hi) stored in the tensor's type; false when the type has no encoder.
bool ranged_bytes(TensorSpec& t, uint64_t seed, float lo, float hi) {
  namespace id = kernels::cpu::type_id;
  const auto type = static_cast<kernels::cpu::ggml_type>(t.type);
  uint64_t n = 1;
  for (uint64_t d : t.shape) n *= d;
  Rng rng{tensor_seed(seed, t.name)};
  std::vector<float> v(static_cast<size_t>(n));
  // Maps a draw from [-1, 1) to [lo, hi): with a range of 2 to 6, a draw of 0 gives 2 + 4 * 0.5 *
  // 1 = 4.
  for (float& x : v) x = lo + (hi - lo) * 0.5f * (rng.uniform() + 1.0f);
  if (type == id::F32) {
    t.bytes.resize(n * 4);
    std::memcpy(t.bytes.data(), v.data(), t.bytes.size());
  } else if (type == id::F16 || type == id::BF16) {
    t.bytes.resize(n * 2);
    for (uint64_t i = 0; i < n; ++i) {
      uint32_t x;
      std::memcpy(&x, &v[i], 4);
      // BF16 takes the upper 16 bits and drops the rest, which rounds toward zero.
      const uint16_t h = type == id::F16 ? half_of(v[i]) : static_cast<uint16_t>(x >> 16);
      std::memcpy(t.bytes.data() + 2 * i, &h, 2);
    }
  } else if (type == id::F8_E4M3) {
    t.bytes.resize(n);
    kernels::cpu::reference::f8_e4m3_from_float(v.data(), t.bytes.data(), static_cast<int64_t>(n));
  } else if (type == id::IQ4_NL && n % 32 == 0) {
    // Each block's scale its largest magnitude over the table's 127, each value the nearest entry.
    t.bytes.assign(n / 32 * 18, 0);
    // A block is 18 bytes: the fp16 scale, then 16 bytes with two 4-bit codes each.
    for (uint64_t b = 0; b < n / 32; ++b) {
      const float* x = v.data() + b * 32;
      float top = 0.0f;
      for (int j = 0; j < 32; ++j) top = std::max(top, std::fabs(x[j]));
      const float d = top / 127.0f;
      const uint16_t h = half_of(d);
      uint8_t* out = t.bytes.data() + b * 18;
      std::memcpy(out, &h, 2);
      for (int j = 0; j < 32; ++j) {
        int best = 0;
        // The strict comparison keeps the lower index on a tie, and a block of zeros gets code 0
        // throughout.
        for (int k = 1; k < 16; ++k)
          if (std::fabs(d * kernels::cpu::kvalues_iq4nl[k] - x[j]) <
              std::fabs(d * kernels::cpu::kvalues_iq4nl[best] - x[j]))
            best = k;
        // Value j and value j + 16 share a byte, low and high half: values 3 and 19 both land in
        // out[5]. The |= relies on the zeros that assign wrote.
        out[2 + (j & 15)] |= static_cast<uint8_t>(j < 16 ? best : best << 4);
      }
    }
  } else if (const kernels::cpu::BlockFormat* f = kernels::cpu::block_format(type);
             f != nullptr && f->from_float != nullptr && n % f->values_per_block == 0) {
    t.bytes.resize(n / f->values_per_block * f->bytes_per_block);
    f->from_float(v.data(), t.bytes.data(), static_cast<int64_t>(n));
  } else {
    return false;
  }
  return true;
}

// "LO,HI" with LO below HI.
std::optional<std::pair<float, float>> range_option(const std::string& r) {
  const size_t comma = r.find(',');
  double lo = 0, hi = 0;
  // The negated comparison also refuses NaN bounds, and a second comma makes the upper bound fail
  // to parse.
  if (comma == std::string::npos || !to_f64(r.substr(0, comma), lo) || !to_f64(r.substr(comma + 1), hi) || !(lo < hi))
    return std::nullopt;
  return std::make_pair(static_cast<float>(lo), static_cast<float>(hi));
}

// A dense row's source bytes of seeded values in [lo, hi): fp32 for the forms promoted from an
// fp32 source (1, 3), BF16 and F16 for the 2-byte forms (4, 5), else the row's own type.
bool ranged_dense_bytes(DenseSpec& d, uint64_t seed, float lo, float hi) {
  namespace id = kernels::cpu::type_id;
  // A temporary tensor of the row's name, source type and shape lets ranged_bytes do the encoding;
  // the row gets the bytes only on success.
  TensorSpec t;
  t.name = d.name;
  t.type = d.form == 1 || d.form == 3   ? static_cast<uint32_t>(id::F32)
           : d.form == 4                ? static_cast<uint32_t>(id::BF16)
           : d.form == 5                ? static_cast<uint32_t>(id::F16)
                                        : d.type;
  t.shape = {static_cast<uint64_t>(d.ne0), static_cast<uint64_t>(d.ne1 < 1 ? 1 : d.ne1)};
  if (!ranged_bytes(t, seed, lo, hi)) return false;
  d.bytes = std::move(t.bytes);
  return true;
}

// An FP8 table of finite E4M3 codes of magnitude 1/8 up to 3.75 with seeded signs and mantissas,
// and BF16 row scales of scale / 4 within 10%: rows whose products stay near `scale` times those
// of a matrix of entries about 1.
void scaled_fp8_table(HcFp8Spec& h, uint64_t seed, float scale) {
  Rng rng{tensor_seed(seed, h.name)};
  // The product is formed in 64 bits, as rows times cols may pass 32 bits.
  h.codes.resize(static_cast<size_t>(uint64_t{h.rows} * h.cols));
  for (uint8_t& c : h.codes) {
    const uint64_t r = rng.next();
    // With the E4M3 bias of 7, exponents 4 to 8 give 2^-3 to 2^1, and the largest mantissa, 7/8,
    // gives 2 * 1.875 = 3.75. Sign, mantissa and exponent come from separate bits of r.
    const uint8_t exponent = static_cast<uint8_t>(4 + (r >> 8) % 5), mantissa = static_cast<uint8_t>(r & 7u);
    c = static_cast<uint8_t>(((r >> 4) & 1u) << 7 | exponent << 3 | mantissa);
  }
  h.scales.resize(h.rows);
  for (uint16_t& s : h.scales) {
    const float v = scale / 4.0f * (1.0f + 0.1f * rng.uniform());
    uint32_t x;
    std::memcpy(&x, &v, 4);
    // Rounds to the nearest BF16, ties to even: a remainder of exactly 0x8000 carries only when
    // the lowest kept bit is 1.
    s = static_cast<uint16_t>((x + 0x7FFFu + ((x >> 16) & 1u)) >> 16);
  }
}

// Replaces every "{L}" with the layer number.
std::string with_layer(const std::string& name, int64_t layer) {
  // Searching again from the start ends because the digits put in cannot form another "{L}". A
  // name without the mark comes back unchanged, so its layers all share one name.
  std::string out = name;
  for (size_t at = out.find("{L}"); at != std::string::npos; at = out.find("{L}"))
    out.replace(at, 3, std::to_string(layer));
  return out;
}

}  // namespace

// Writes the profile with every expert ranked in layer order. An empty result means failure, with
// the reason in error.
std::vector<uint8_t> expert_profile_bytes(const PackSpec& spec, std::string& error) {
  if (!spec.experts) {
    error = "packgen: the description has no experts line: no expert profile";
    return {};
  }
  const ExpertsSpec& e = *spec.experts;
  // Layers and experts are stored as 16-bit numbers in the pairs, hence the limit.
  if (e.layers < 1 || e.experts < 1 || e.layers > 65535 || e.experts > 65535) {
    error = "packgen: the experts' geometry does not fit an expert profile";
    return {};
  }
  std::vector<uint8_t> out;
  // Emits the low 32 bits, lowest byte first, whatever the host's byte order.
  const auto u32 = [&out](uint64_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  const uint64_t layers = static_cast<uint64_t>(e.layers), experts = static_cast<uint64_t>(e.experts);
  // Needs first_layer to lie below layers, which parse_description checks. With 3 layers, first 1
  // and 4 experts there are 8 pairs, and the file takes 20 + 32 + 48 = 100 bytes.
  const uint64_t first = static_cast<uint64_t>(e.first_layer), pairs = (layers - first) * experts;
  // Version 1, layers, experts, slots, pairs; the ranked (u16 layer, u16 expert) pairs; the rank
  // of every (layer, expert), 0xFFFFFFFF for the dense layers' none.
  for (uint64_t v : {uint64_t{1}, layers, experts, pairs, pairs}) u32(v);
  for (uint64_t l = first; l < layers; ++l)
    for (uint64_t x = 0; x < experts; ++x)
      for (uint64_t v : {l, x}) {
        out.push_back(static_cast<uint8_t>(v));
        out.push_back(static_cast<uint8_t>(v >> 8));
      }
  // The rank repeats the order of the pairs above and must change with it: in that example layer
  // 2, expert 3 has rank (2 - 1) * 4 + 3 = 7, the last of 8.
  for (uint64_t l = 0; l < layers; ++l)
    for (uint64_t x = 0; x < experts; ++x) u32(l < first ? 0xFFFFFFFFull : (l - first) * experts + x);
  return out;
}

// Returns false at the first bad line with its number in error; the spec then holds the entries
// read before it. Tensors, sections and other lists are added to what the spec already holds.
bool parse_description(const std::string& text, PackSpec& spec, std::string& error) {
  // Tensors and dense rows of given ranges, and FP8 tables of given scales, filled once the seed
  // is known.
  std::vector<std::pair<size_t, std::pair<float, float>>> ranged, dense_ranged;
  std::vector<std::pair<size_t, float>> scaled_fp8;
  bool conditioned = false;  // a `condition` line
  std::istringstream lines(text);
  std::string line;
  int number = 0;
  while (std::getline(lines, line)) {
    ++number;
    auto bad = [&](const std::string& why) {
      error = "packgen: line " + std::to_string(number) + ": " + why;
      return false;
    };
    std::istringstream in(line);
    std::vector<std::string> words;
    std::string w;
    while (in >> w) words.push_back(w);
    // A '#' opens a comment only at the start of the first word; later in a line it is part of the
    // entry.
    if (words.empty() || words[0][0] == '#') continue;
    const std::string what = words[0];
    if (what == "condition") {
      if (words.size() != 1) return bad("condition takes no values");
      // Only noted here, since tensors may still follow and the seed may change.
      conditioned = true;
    } else if (what == "seed" || what == "random_cap" || what == "dense_align") {
      int64_t v = 0;
      // Parsed as signed, so a seed runs from 0 to 2^63 - 1.
      if (words.size() != 2 || !to_i64(words[1], v) || v < 0) return bad("expected one number");
      if (what == "seed") spec.seed = static_cast<uint64_t>(v);
      if (what == "random_cap") spec.random_cap = static_cast<uint64_t>(v);
      if (what == "dense_align") spec.dense_align = static_cast<int32_t>(v);
    } else if (what == "kv") {
      // kv KEY TYPE VALUE | kv KEY arr:TYPE V1 V2 ... ; a str value is the rest of the line
      if (words.size() < 4) return bad("kv KEY TYPE VALUE");
      const std::string& type = words[2];
      GgufValue value;
      if (type.rfind("arr:", 0) == 0) {
        std::vector<GgufValue> elements;
        for (size_t i = 3; i < words.size(); ++i) {
          GgufValue e;
          if (!scalar_value(type.substr(4), words[i], e)) return bad("bad array element " + words[i]);
          elements.push_back(e);
        }
        // The word count checked above guarantees an element. Its type is copied out before the
        // vector is moved from.
        const uint32_t element_type = elements.front().type;
        value = kv_array(element_type, std::move(elements));
      } else if (type == "str") {
        size_t at = line.find(words[2]);
        at = line.find_first_not_of(" \t", at + 3);
        value = kv_string(at == std::string::npos ? "" : line.substr(at));
      } else if (words.size() != 4 || !scalar_value(type, words[3], value)) {
        return bad("bad value for " + type);
      }
      spec.gguf_kv.emplace_back(words[1], value);
    } else if (what == "tensor") {
      // tensor NAME TYPE DIM... [section=S] [fill=zero|random] [layers=N]
      auto options = take_options(words);
      if (words.size() < 4) return bad("tensor NAME TYPE DIM...");
      TensorSpec t;
      if (!type_from_name(words[2], t.type)) return bad("unknown type " + words[2]);
      for (size_t i = 3; i < words.size(); ++i) {
        uint64_t d = 0;
        if (!to_u64(words[i], d)) return bad("bad dimension " + words[i]);
        t.shape.push_back(d);
      }
      if (options.count("section")) t.section = options["section"];
      if (options.count("fill")) {
        if (options["fill"] != "zero" && options["fill"] != "random") return bad("fill is zero or random");
        t.fill = options["fill"] == "zero" ? Fill::zero : Fill::random;
      }
      if (options.count("bytes") && !to_u64(options["bytes"], t.byte_size)) return bad("bad bytes");
      std::optional<std::pair<float, float>> range;
      if (options.count("range") && !(range = range_option(options["range"])))
        return bad("range is LO,HI with LO below HI");
      // -1 marks a line without layers=, which adds one tensor under its plain name.
      int64_t layers = -1;
      if (options.count("layers") && (!to_i64(options["layers"], layers) || layers < 0)) return bad("bad layers");
      if (options.count("values")) {
        // values=V1,V2,...: an F32 tensor's values as given.
        if (t.type != 0) return bad("values= takes an F32 tensor");
        std::vector<float> v;
        std::istringstream list(options["values"]);
        std::string item;
        while (std::getline(list, item, ',')) {
          double d = 0;
          if (!to_f64(item, d)) return bad("bad value " + item);
          v.push_back(static_cast<float>(d));
        }
        uint64_t n = 1;
        for (uint64_t d : t.shape) n *= d;
        // The count must match the product of the dimensions: a shape of 2 by 3 needs six values.
        if (v.size() != n) return bad("values= gives " + std::to_string(v.size()) + " of " + std::to_string(n) + " values");
        t.bytes.resize(n * 4);
        std::memcpy(t.bytes.data(), v.data(), t.bytes.size());
      }
      // A tensor of no bytes would be written as an entry that no reader takes.
      if (t.bytes.empty() && t.byte_size == 0 && pack::tensor_bytes(t.type, t.shape) == 0)
        return bad("tensor " + words[1] + " holds no bytes: a zero dimension, a first dimension that is not whole " +
                   words[2] + " blocks, more than 2^64 values, or a type whose size needs bytes=N");
      const size_t first = spec.tensors.size();
      if (layers < 0) {
        t.name = words[1];
        spec.tensors.push_back(t);
      } else {
        for (int64_t l = 0; l < layers; ++l) {
          t.name = with_layer(words[1], l);
          spec.tensors.push_back(t);
        }
      }
      if (range) {
        // Indices are kept and not pointers, as later lines may reallocate the vector.
        for (size_t i = first; i < spec.tensors.size(); ++i) ranged.emplace_back(i, *range);
        if (!ranged_bytes(spec.tensors[first], 0, 0.0f, 1.0f))
          return bad("range= takes F32, F16, BF16, F8_E4M3, IQ4_NL or a block format with a quantizer");
        // The trial above only showed that the type has an encoder; its bytes used seed 0 and are
        // dropped until the real seed is known.
        spec.tensors[first].bytes.clear();
      }
    } else if (what == "tokenizer") {
      // tokenizer VOCAB PRE [SPECIAL ...]. PRE gemma4 names a SentencePiece vocabulary: the 256
      // byte tokens are "<0xNN>" (type 6) and the printable ASCII characters get tokens of their
      // own after the two merged ones, which the encoder spells a text with.
      const bool sentencepiece = words.size() >= 3 && words[2] == "gemma4";
      // 256 byte tokens and two merged ones, and for SentencePiece the 95 printable characters
      // from space to '~' as well, 353 in all.
      const uint64_t plain = sentencepiece ? 258 + 95 : 258;
      uint64_t vocab = 0;
      if (words.size() < 3 || !to_u64(words[1], vocab) || vocab < plain + (words.size() - 3))
        return bad("tokenizer VOCAB PRE [SPECIAL ...] (VOCAB at least " + std::to_string(plain) +
                   " and the specials)");
      const std::vector<std::string> specials(words.begin() + 3, words.end());
      // Specials take the last ids: in a byte-level vocabulary of 300 with two specials, 258 to
      // 297 are reserved and 298 and 299 are the specials.
      const uint64_t first_special = vocab - specials.size();
      std::vector<GgufValue> tokens;
      std::string json = "{", types = "[";
      for (uint64_t i = 0; i < vocab; ++i) {
        std::string text;
        // Token types follow the GGUF convention: 1 normal, 3 control, 6 byte.
        const char* type = i < plain ? "1" : "3";
        if (i < 256 && sentencepiece) {
          char name[8];
          std::snprintf(name, sizeof name, "<0x%02X>", static_cast<unsigned>(i));
          text = name;
          type = "6";
        } else if (i < 256) {
          text = byte_token(static_cast<int>(i));
        } else if (i == 256) {
          text = "ab";
        } else if (i == 257) {
          // The space in its byte-level form followed by t, the result of the second merge below.
          text = "\xC4\xA0t";
        } else if (i < plain) {
          text = byte_token(static_cast<int>(i - 258 + 32));  // space (as its byte-level form) to '~'
        } else if (i < first_special) {
          text = "<|reserved_" + std::to_string(i) + "|>";
        } else {
          text = specials[i - first_special];
        }
        tokens.push_back(kv_string(text));
        json += (i ? "," : "") + json_string(text) + ":" + std::to_string(i);
        types += std::string(i ? "," : "") + type;
      }
      // Drops the values of earlier lines so that each of the three keys stands once after this
      // entry.
      std::erase_if(spec.gguf_kv, [](const auto& kv) {
        return kv.first == "tokenizer.ggml.tokens" || kv.first == "tokenizer.ggml.model" ||
               kv.first == "tokenizer.ggml.pre";
      });
      spec.gguf_kv.emplace_back("tokenizer.ggml.model", kv_string(sentencepiece ? "llama" : "gpt2"));
      spec.gguf_kv.emplace_back("tokenizer.ggml.pre", kv_string(words[2]));
      spec.gguf_kv.emplace_back("tokenizer.ggml.tokens", kv_array(pack::gguf_type::STRING, std::move(tokens)));
      spec.sections.emplace_back("tokenizer/vocab.json", text_section(json + "}"));
      // The two merges must produce tokens 256 and 257, "ab" and the space form with t; change
      // them together.
      spec.sections.emplace_back("tokenizer/merges.txt", text_section("a b\n\xC4\xA0 t\n"));
      spec.sections.emplace_back("tokenizer/token_type.json", text_section(types + "]"));
      spec.sections.emplace_back("tokenizer/tokenizer.json",
                                 text_section("{\"pre_tokenizer\": {\"pre\": " + json_string(words[2]) + "}}"));
    } else if (what == "unlisted") {
      if (words.size() != 2) return bad("unlisted SECTION");
      spec.unlisted_sections.push_back(words[1]);
    } else if (what == "dense") {
      // dense NAME TYPE NE0 NE1 [form=F] [layers=N]
      auto options = take_options(words);
      if (words.size() != 5) return bad("dense NAME TYPE NE0 NE1");
      DenseSpec d;
      if (!type_from_name(words[2], d.type)) return bad("unknown type " + words[2]);
      if (!to_i64(words[3], d.ne0) || !to_i64(words[4], d.ne1)) return bad("bad dimensions");
      int64_t form = 0, layers = -1;
      if (options.count("form") && !to_i64(options["form"], form)) return bad("bad form");
      int64_t code_bits = 0;
      if (options.count("code_bits") && (!to_i64(options["code_bits"], code_bits) || code_bits < 0 || code_bits > 8))
        return bad("bad code_bits");
      d.code_bits = static_cast<int32_t>(code_bits);
      d.form = static_cast<int32_t>(form);
      if (options.count("fill")) {
        if (options["fill"] != "zero" && options["fill"] != "random") return bad("fill is zero or random");
        d.hole = options["fill"] == "zero";
      }
      if (options.count("layers") && (!to_i64(options["layers"], layers) || layers < 0)) return bad("bad layers");
      std::optional<std::pair<float, float>> range;
      if (options.count("range") && !(range = range_option(options["range"])))
        return bad("range is LO,HI with LO below HI");
      // A hole has no source bytes, so a range would have nowhere to put its values.
      if (range && d.hole) return bad("range= and fill=zero exclude each other");
      const size_t first = spec.dense.size();
      if (layers < 0) {
        d.name = words[1];
        spec.dense.push_back(d);
      } else {
        for (int64_t l = 0; l < layers; ++l) {
          d.name = with_layer(words[1], l);
          spec.dense.push_back(d);
        }
      }
      if (range) {
        for (size_t i = first; i < spec.dense.size(); ++i) dense_ranged.emplace_back(i, *range);
        // Tries the encoder on the first row so that an unsuitable type is reported with its line
        // number. layers=0 adds no row, hence the index checks.
        if (first < spec.dense.size() && !ranged_dense_bytes(spec.dense[first], 0, 0.0f, 1.0f))
          return bad("range= takes a dense row of F32, F16, BF16 or a block format with a quantizer");
        if (first < spec.dense.size()) spec.dense[first].bytes.clear();
      }
    } else if (what == "experts") {
      auto options = take_options(words);
      ExpertsSpec e;
      int64_t v = 0;
      uint32_t type = 0;
      // The map yields keys in sorted order, so the order of different options on the line has no
      // effect.
      for (const auto& [key, value] : options) {
        if (key == "gate" || key == "down" || key == "up") {
          if (!type_from_name(value, type)) return bad("unknown type " + value);
          (key == "gate" ? e.gate_type : key == "down" ? e.down_type : e.up_type) = static_cast<int32_t>(type);
          continue;
        }
        if (!to_i64(value, v)) return bad("bad number for " + key);
        // A value outside its key's range, such as align=-1 or conditioned=2, fails its own test
        // and ends up as an unknown option.
        if (key == "layers") e.layers = v;
        else if (key == "experts") e.experts = v;
        else if (key == "first") e.first_layer = v;
        else if (key == "hidden") e.hidden = v;
        else if (key == "ff") e.feed_forward = v;
        else if (key == "version") e.version = static_cast<int32_t>(v);
        else if (key == "random_bytes") e.random_bytes_per_blob = static_cast<uint64_t>(v);
        else if (key == "align" && v >= 0) e.align = static_cast<uint64_t>(v);
        else if (key == "conditioned" && (v == 0 || v == 1)) e.conditioned = v == 1;
        else if (key == "conditioned_fp8_fp4" && (v == 0 || v == 1)) e.conditioned_fp8_fp4 = v == 1;
        else return bad("unknown option " + key);
      }
      if (e.layers < 1 || e.experts < 1) return bad("experts needs layers= and experts=");
      // expert_profile_bytes subtracts first from layers as unsigned numbers, so first must stay
      // below layers.
      if (e.first_layer < 0 || e.first_layer >= e.layers) return bad("experts first= must lie below layers=");
      // A later experts line replaces an earlier one as a whole.
      spec.experts = e;
    } else if (what == "hc8" || what == "hcfp8") {
      auto options = take_options(words);
      uint64_t rows = 0, cols = 0, groups = 0;
      // The limit keeps the later casts to 32 bits from cutting the numbers.
      if (words.size() != 4 || !to_u64(words[2], rows) || !to_u64(words[3], cols) || rows > UINT32_MAX ||
          cols > UINT32_MAX)
        return bad(what + " NAME ROWS COLS");
      if (options.count("groups") && (!to_u64(options["groups"], groups) || groups > UINT32_MAX))
        return bad("bad groups");
      double scale = 0;
      // The negated test refuses NaN too; scale stays 0 without the option, which the loop below
      // reads as none.
      if (options.count("scale") && (what != "hcfp8" || !to_f64(options["scale"], scale) || !(scale > 0)))
        return bad("scale= takes an hcfp8 table and a positive number");
      int64_t layers = -1;
      if (options.count("layers") && (!to_i64(options["layers"], layers) || layers < 0)) return bad("bad layers");
      // One loop serves both forms: without layers= it runs once with l = -1 and the plain name,
      // with layers=3 it runs for 0, 1 and 2, and with layers=0 not at all.
      for (int64_t l = layers < 0 ? -1 : 0; l < (layers < 0 ? 0 : layers); ++l) {
        const std::string name = l < 0 ? words[1] : with_layer(words[1], l);
        if (what == "hc8") {
          spec.hc8.push_back({name, static_cast<uint32_t>(rows), static_cast<uint32_t>(cols),
                              static_cast<uint32_t>(groups)});
        } else {
          spec.hc_fp8.push_back({name, static_cast<uint32_t>(rows), static_cast<uint32_t>(cols)});
          if (scale > 0) scaled_fp8.emplace_back(spec.hc_fp8.size() - 1, static_cast<float>(scale));
        }
      }
    } else if (what == "section") {
      // section NAME text=REST OF LINE | section NAME file=PATH
      if (words.size() < 3) return bad("section NAME text=... | file=PATH");
      size_t at = line.find(words[2]);
      std::string rest = line.substr(at);
      std::vector<uint8_t> content;
      // rest comes from the raw line and not from words, so spaces inside the text are kept.
      if (rest.rfind("text=", 0) == 0) {
        // "\n" in the text stands for a line break.
        for (size_t i = 5; i < rest.size(); ++i) {
          // text=a\nb yields three bytes: a, a line break, b. A backslash before another character
          // is kept as it is.
          if (rest[i] == '\\' && i + 1 < rest.size() && rest[i + 1] == 'n') {
            content.push_back('\n');
            ++i;
          } else {
            content.push_back(static_cast<uint8_t>(rest[i]));
          }
        }
      } else if (rest.rfind("file=", 0) == 0) {
        const std::string file = rest.substr(5);
        uint64_t size = 0;
        int fd = platform::file_open_read(file);
        if (fd < 0 || !platform::file_size(file, size)) {
          if (fd >= 0) platform::file_close(fd);
          return bad("cannot read " + file);
        }
        content.resize(static_cast<size_t>(size));
        bool ok = platform::file_read_exact_at(fd, content.data(), size, 0);
        platform::file_close(fd);
        if (!ok) return bad("cannot read " + file);
      } else {
        return bad("section NAME text=... | file=PATH");
      }
      spec.sections.emplace_back(words[1], std::move(content));
    } else if (what == "meta") {
      if (words.size() < 3) return bad("meta NAME JSON");
      size_t at = line.find(words[2], line.find(words[1]) + words[1].size());
      // The JSON is kept as written, without being parsed here.
      spec.meta_members.emplace_back(words[1], line.substr(at));
    } else {
      return bad("unknown entry " + what);
    }
  }
  // The trials while reading settled that these types can be encoded, so the results are not
  // checked; layers of one line share type and shape. These fills must come before conditioning,
  // which skips tensors that have bytes.
  for (const auto& [index, range] : ranged) ranged_bytes(spec.tensors[index], spec.seed, range.first, range.second);
  for (const auto& [index, range] : dense_ranged)
    ranged_dense_bytes(spec.dense[index], spec.seed, range.first, range.second);
  for (const auto& [index, scale] : scaled_fp8) scaled_fp8_table(spec.hc_fp8[index], spec.seed, scale);
  // Conditioned weights for the randomly filled tensors but the embedding table and the head,
  // which keep their fill so that the logits stay sharp.
  if (conditioned)
    for (TensorSpec& t : spec.tensors)
      if (t.bytes.empty() && t.name != "token_embd.weight" && t.name != "output.weight") condition_tensor(t, spec.seed);
  return true;
}

}  // namespace trevik::tools::packgen
