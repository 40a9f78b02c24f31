// Writes the seed corpora of the fuzz targets with the project's own writers: grammar and
// request texts, schemas, small tokenizer tables, a conversation file, a GPU trace and a GGUF
// file. Run once by hand (`make_fuzz_seeds DIR`, DIR being this folder's seeds/); the seeds are
// kept in the repository.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/conv_file.h"
#include "core/conv_format.h"
#include "core/expert_profile.h"
#include "model/self_checks.h"
#include "tools/packgen/packgen.h"
#include "vision/input/sve1.h"

namespace fs = std::filesystem;

namespace {

// Builds sample inputs in the layouts the fuzz targets read and stores them through put, which
// creates the target's directory first. Text formats are spelled out as literals, while binary
// ones come from the project's writers or from a header struct's raw bytes. Writers that need a
// path go through a temporary file, which file_bytes reads back before it is removed. main gives
// each seed function its own subdirectory of DIR. When such a writer fails, its function prints
// the error and returns without a seed, and main carries on with the rest and still returns 0.
void put(const fs::path& dir, const std::string& name, const std::string& bytes) {
  fs::create_directories(dir);
  std::ofstream(dir / name, std::ios::binary) << bytes;
}

// Binary mode keeps the bytes as they are on disk; a file that cannot be opened gives an empty
// string.
std::string file_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void grammar_seeds(const fs::path& dir) {
  // The first byte picks the reader: even for grammar text, odd for a request object.
  const char* texts[] = {
      "root ::= \"a\" | \"b\"+ [c-e]* item\nitem ::= (\"x\" \"y\"?){2,5}\n",
      "root ::= obj\nobj ::= \"{\" ws (pair (\",\" ws pair)*)? \"}\"\npair ::= [a-z]+ \":\" ws [0-9]+\nws "
      "::= [ \\t\\n]*\n",
      "root ::= [^\"\\\\\\x00-\\x1F]{1,8} <[151643]> .\n",
  };
  int n = 0;
  // The explicit length of 1 is what keeps the zero byte: built from the literal alone, the string
  // would end at that byte and be empty, and the grammar's own first character would be taken as
  // the selector.
  for (const char* t : texts) put(dir, "text" + std::to_string(n++), std::string("\x00", 1) + t);
  const char* requests[] = {"{\"kind\":\"text\"}", "{\"kind\":\"json_object\"}",
                            "{\"kind\":\"gbnf\",\"bnf\":\"root ::= \\\"a\\\" [0-9]+\"}",
                            "{\"kind\":\"json_schema\",\"schema\":{\"type\":\"object\",\"properties\":{\"a\":"
                            "{\"type\":\"integer\",\"minimum\":3}},\"required\":[\"a\"]}}"};
  n = 0;
  // A plain literal is enough here, because 0x01 does not end a C string.
  for (const char* r : requests) put(dir, "request" + std::to_string(n++), std::string("\x01") + r);
}

void schema_seeds(const fs::path& dir) {
  const char* schemas[] = {
      R"({"type":"object","properties":{"name":{"type":"string","minLength":2,"maxLength":5},"n":{"type":"integer","minimum":-5,"maximum":120}},"required":["name"]})",
      R"({"type":"array","items":{"anyOf":[{"type":"number"},{"type":"boolean"},{"type":"null"}]},"minItems":1,"maxItems":3})",
      R"({"type":"string","pattern":"^[a-f0-9]{4}-(x|y)+\\.[^\\n]$"})",
      R"({"$defs":{"node":{"type":"object","properties":{"next":{"$ref":"#/$defs/node"}}}},"$ref":"#/$defs/node"})",
      R"({"enum":["a",1,null,{"b":[true]}],"additionalProperties":false})",
      R"({"type":"string","format":"date-time"})",
  };
  int n = 0;
  for (const char* s : schemas) put(dir, "schema" + std::to_string(n++), s);
}

void tokenizer_seeds(const fs::path& dir) {
  // Vocabulary JSON, merges, token types and text, separated by 0xFF bytes.
  std::string vocab = "{";
  // One entry per byte value, with the byte itself as its id, so ids 0 to 255 are taken before the
  // merged tokens start at 256.
  for (int b = 0; b < 256; ++b) {
    char name[16];
    std::snprintf(name, sizeof name, "\\u%04x", b < 33 || b > 126 || b == '"' || b == '\\' ? 256 + b : b);
    vocab += std::string(b ? "," : "") + "\"" + name + "\":" + std::to_string(b);
  }
  // Ids 256 and 257 are the results of the two merges below, "a b" and then "ab c"; 258 is the
  // special token.
  vocab += ",\"ab\":256,\"abc\":257,\"<|im_end|>\":258}";
  std::string types = "[";
  // One type per id: 258 ones for ids 0 to 257, then the 3 for id 258, which makes 259 entries
  // like the vocabulary. A token added above needs an entry here too.
  for (int i = 0; i < 258; ++i) types += "1,";
  types += "3]";
  // 0xFF does not occur in valid UTF-8, so it cannot be mistaken for part of a section.
  const std::string sep("\xFF");
  // The text has words that both merges apply to, the special token directly after a letter, and a
  // two-byte UTF-8 character at the end.
  put(dir, "tables0", vocab + sep + "a b\nab c\n" + sep + types + sep + "abc ab a<|im_end|>\xC3\xA9");
  // Same tables, but the merges start with a version line, and the text is made of whitespace
  // runs, digits and a repeated word.
  put(dir, "tables1", vocab + sep + "#version: 0.2\na b\n" + sep + types + sep + "   \n\t1234 abcabc");
}

void conv_seed(const fs::path& dir) {
  using namespace trevik::core;
  std::vector<std::uint8_t> a(5000), b(17, 3);
  // The cast keeps the low eight bits, so the pattern wraps: index 36 gives 252 and index 37 gives
  // 259 - 256 = 3.
  for (std::size_t i = 0; i < a.size(); ++i) a[i] = static_cast<std::uint8_t>(i * 7);
  SrcList list;
  for (auto* v : {&a, &b}) {
    // The lambda copies the pointer v, not a reference to the loop variable, so each section reads
    // its own vector. Both vectors must outlive the write below, which is when the callbacks can
    // run.
    add_section(list, kSecKv0, 0, v->size(), [v](std::uint64_t off, void* dst, std::uint64_t n) {
      std::memcpy(dst, v->data() + off, n);
      return true;
    });
  }
  ConversationFileHeader h;
  h.file_kind = kBlockFile;
  PageBlock buffer(kWriteBufferBytes);
  std::uint64_t size = 0;
  std::string error;
  const fs::path tmp = fs::temp_directory_path() / "trevik-seed-conv";
  if (!write_conversation_file(tmp.string(), h, list, nullptr, buffer.data(), size, error)) {
    std::fprintf(stderr, "conversation seed: %s\n", error.c_str());
    return;
  }
  put(dir, "blocks", file_bytes(tmp));
  fs::remove(tmp);
}

void trace_seed(const fs::path& dir) {
  trevik::model::GpuTrace t;
  t.vocab = 7;
  t.ids = {1, 4, 2};
  // 21 values are three ids times a vocabulary of 7, one row per id. They cycle through -0.5,
  // -0.25, 0, 0.25 and 0.5; as 7 is not a multiple of 5, the three rows start at different points
  // of the cycle and differ.
  for (int i = 0; i < 21; ++i) t.logits.push_back(0.25f * static_cast<float>(i % 5) - 0.5f);
  const fs::path tmp = fs::temp_directory_path() / "trevik-seed-trace";
  std::string error;
  if (!trevik::model::write_gpu_trace(tmp.string(), t, error)) {
    std::fprintf(stderr, "trace seed: %s\n", error.c_str());
    return;
  }
  put(dir, "trace", file_bytes(tmp));
  fs::remove(tmp);
}

void gguf_seed(const fs::path& dir) {
  namespace pg = trevik::tools::packgen;
  pg::GgufSpec spec;
  trevik::pack::GgufValue arch;
  arch.type = trevik::pack::gguf_type::STRING;
  arch.text = "qwen35";
  spec.kv.push_back({"general.architecture", arch});
  trevik::pack::GgufValue n;
  n.integer = 4;
  spec.kv.push_back({"qwen35.block_count", n});
  pg::TensorSpec q, e;
  q.name = "blk.0.attn_q.weight";
  q.type = 8;  // Q8_0
  // The first dimension is a whole number of Q8_0 blocks of 32 values: 64 is two blocks, so the
  // tensor has four.
  q.shape = {64, 2};
  e.name = "token_embd.weight";
  e.type = 0;  // F32
  e.shape = {16, 3};
  spec.tensors = {q, e};
  const std::vector<uint8_t> bytes = pg::gguf_bytes(spec);
  put(dir, "small.gguf", std::string(bytes.begin(), bytes.end()));
}

void request_seeds(const fs::path& dir) {
  // The last two entries hold several requests joined by newlines, so that one input drives a
  // sequence of them.
  const char* lines[] = {
      "GEN 4 1,2,3",
      "GEN 8 5 6 7 temp=0.7 top_p=0.9 top_k=20 seed=3 min_p=0.05 rep=1.1 bias=3:-100,4:2.5",
      "GEN 2 1,2 slot=0 logprobs=3 grammar={\"kind\":\"json_object\"}",
      "GENI 4 /nonexistent.emb 1,2",
      "PROMPTI 1 2 3\nPMATCH 1 2\nPFREE 1",
      "GEN 1 @1\nGEN 1 #0+4,5",
  };
  int n = 0;
  for (const char* l : lines) put(dir, "lines" + std::to_string(n++), l);
}

void profile_seed(const fs::path& dir) {
  const fs::path tmp = fs::temp_directory_path() / "trevik-seed-profile";
  std::string error;
  // The first numbers stay below the 2 and the second ones below the 8 passed to the writer, with
  // {1, 7} at the upper end of both. The order is the ranking, not sorted by index.
  const std::vector<trevik::core::ExpertPair> ranked = {{0, 3}, {1, 7}, {0, 0}, {1, 1}};
  if (!trevik::core::write_expert_profile(tmp.string(), 2, 8, ranked, error)) {
    std::fprintf(stderr, "profile seed: %s\n", error.c_str());
    return;
  }
  put(dir, "profile", file_bytes(tmp));
  fs::remove(tmp);
}

void projector_seed(const fs::path& dir) {
  namespace pg = trevik::tools::packgen;
  pg::GgufSpec s;
  const auto text = pg::kv_string;
  const auto u32 = pg::kv_u32;
  s.kv = {{"general.architecture", text("clip")},      {"clip.projector_type", text("qwen3vl_merger")},
          {"clip.vision.image_size", u32(768)},        {"clip.vision.patch_size", u32(16)},
          {"clip.vision.embedding_length", u32(1152)}, {"clip.vision.feed_forward_length", u32(4304)},
          {"clip.vision.block_count", u32(2)},         {"clip.vision.attention.head_count", u32(16)},
          {"clip.vision.projection_dim", u32(64)}};
  pg::TensorSpec a, b;
  a.name = "v.a";
  a.type = 0;
  a.shape = {8, 3};
  b.name = "v.b";
  b.type = 30;
  b.shape = {5};
  s.tensors = {a, b};
  const std::vector<uint8_t> bytes = pg::gguf_bytes(s);
  put(dir, "small.gguf", std::string(bytes.begin(), bytes.end()));
}

// The first byte picks the request's image runs (see fuzz_embeddings.cpp); the rest is the file.
void embeddings_seeds(const fs::path& dir) {
  // Returns the header's raw bytes followed by tokens x width floats in the host's byte order.
  // record(4, 2, 2, 8) carries 32 floats, or 128 bytes, after the header.
  auto record = [](int32_t tokens, int32_t cols, int32_t rows, int32_t width) {
    trevik::vision::Sve1Header h;
    h.tokens = tokens;
    h.cols = cols;
    h.rows = rows;
    h.width = width;
    std::string out(reinterpret_cast<const char*>(&h), sizeof h);
    for (int32_t i = 0; i < tokens * width; ++i) {
      const float v = 0.25f * static_cast<float>(i % 7) - 0.5f;
      out.append(reinterpret_cast<const char*>(&v), sizeof v);
    }
    return out;
  };
  put(dir, "one", std::string(1, '\0') + record(4, 2, 2, 8));
  // Two records back to back, the second with no grid (0 columns and 0 rows) but the same width.
  put(dir, "two", std::string(1, '\1') + record(4, 2, 2, 8) + record(2, 0, 0, 8));
  // Cut to 60 bytes, header included, while the floats alone would take 6 x 8 x 4 = 192, so the
  // record ends early.
  put(dir, "short", std::string(1, '\2') + record(6, 3, 2, 8).substr(0, 60));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_fuzz_seeds DIR\n");
    return 2;
  }
  const fs::path root = argv[1];
  grammar_seeds(root / "grammar");
  schema_seeds(root / "schema");
  tokenizer_seeds(root / "tokenizer");
  conv_seed(root / "conv");
  trace_seed(root / "trace");
  gguf_seed(root / "gguf_file");
  request_seeds(root / "request");
  embeddings_seeds(root / "embeddings");
  profile_seed(root / "expert_profile");
  projector_seed(root / "projector");
  return 0;
}
