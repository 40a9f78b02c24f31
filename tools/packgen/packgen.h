// packgen: writes small synthetic .trevik packs and GGUF v3 files from a short
// description, with seeded random weights in the engine's block formats, and
// the faulty forms that tests of the readers need.
//
// Sections are placed at 2 MiB boundaries and written sparse: bytes that are
// zero are never written, so a pack of a few GiB whose big tensors are zero
// (or random only in a prefix) is written in seconds.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "pack/gguf.h"

namespace trevik::tools::packgen {

using pack::GgufValue;

// GGUF metadata values, as the pack's meta carries them.
GgufValue kv_string(const std::string& s);
GgufValue kv_u64(uint64_t v);
GgufValue kv_i64(int64_t v);
GgufValue kv_f64(double v);
GgufValue kv_bool(bool v);
GgufValue kv_u32(uint32_t v);
GgufValue kv_i32(int32_t v);
GgufValue kv_f32(float v);
GgufValue kv_array(uint32_t element_type, std::vector<GgufValue> elements);

// How a tensor's bytes are made.
enum class Fill {
  random,  // seeded random weights in the tensor's format (see fill_tensor)
  zero,    // nothing is written: a hole of the sparse file
  ends,    // `bytes` are the tensor's first bytes and `end_bytes` its last, the rest a hole: a
           // tensor of many rows whose rows are given only at its two ends is written without
           // holding the rows between
};

struct TensorSpec {
  std::string name;
  uint32_t type = 0;            // ggml_type id
  std::vector<uint64_t> shape;  // row length first
  std::string section = "gguf";
  Fill fill = Fill::random;
  std::vector<uint8_t> bytes;   // explicit contents (take precedence when not empty)
  std::vector<uint8_t> end_bytes;  // Fill::ends: the tensor's last bytes as given
  // Size override for types without a fixed size (EXL3 rows); 0: from the type.
  uint64_t byte_size = 0;
};

// One tensor of the dense arena and its row in "dense.index".
struct DenseSpec {
  std::string name;
  uint32_t type = 0;  // ggml_type of the stored bytes (forms 0, 4, 5); ignored for promoted forms
  int64_t ne0 = 0;
  int64_t ne1 = 1;
  int32_t form = 0;   // 1 and 3: fp32 source promoted to 2 bytes; 4 and 5: already 2 bytes
  int32_t code_bits = 0;
  int32_t bias = 0;
  int32_t group = 0;
  int32_t nonlinear_codes = 0;
  int32_t has_offset = 0;
  // Bit-plane storage (code plane non-zero): the planes' bytes in the arena.
  uint64_t code_plane_bytes = 0;
  uint64_t scale_plane_bytes = 0;
  uint64_t offset_plane_bytes = 0;
  int32_t fp16_scales = 0;
  int32_t activation_form = 0;
  // The source bytes as given (their length the row's source size) instead of the seeded fill.
  std::vector<uint8_t> bytes = {};
  // No source bytes written: the row's place stays a hole (a tensor served from elsewhere).
  bool hole = false;
};

struct ExpertsSpec {
  int64_t layers = 0;
  int64_t first_layer = 0;  // layers below it are dense: no blobs and no layout line
  int64_t experts = 0;
  int64_t hidden = 0;
  int64_t feed_forward = 0;
  int32_t gate_type = 0;
  int32_t down_type = 0;
  int32_t up_type = -1;  // -1: the gate type
  int32_t version = 7;
  bool state_count = true;  // write the "(n_expert N)" comment
  // Random bytes per blob; the rest of each blob stays a hole. 0: whole blobs.
  uint64_t random_bytes_per_blob = 0;
  // Whole Q8_0 or MXFP4 blobs conditioned like a trained model's (see condition_expert_blob).
  bool conditioned = false;
  // Whole MXFP8 and NVFP4 blobs conditioned the same way (condition_mxfp8_blob,
  // condition_nvfp4_blob); apart from `conditioned`, whose packs keep such blobs as filled.
  bool conditioned_fp8_fp4 = false;
  // Blobs lie this many bytes apart rounded up to a multiple of `align` (0: back to back).
  uint64_t align = 0;
  // The blobs as given (layer by layer, expert by expert, back to back, `align` 0) instead of
  // the seeded fill; empty: the fill.
  std::vector<uint8_t> bytes = {};
  // Blobs left a hole (zeros) whatever the fill: a flag a blob, layer by layer and expert by
  // expert (1: a hole); empty: none. A filled blob holds the bytes it holds without them.
  std::vector<uint8_t> hole_blobs = {};
};

struct Hc8Spec {
  std::string name;
  uint32_t rows = 0;
  uint32_t cols = 0;
  uint32_t groups = 0;  // 0: cols / 32
};

struct HcFp8Spec {
  std::string name;
  uint32_t rows = 0;
  uint32_t cols = 0;
  // The E4M3 codes (rows x cols) and the fp16 row scales as given instead of the seeded fill.
  std::vector<uint8_t> codes = {};
  std::vector<uint16_t> scales = {};
};

// Deliberate damage for tests of the readers.
struct PackFaults {
  std::optional<std::string> magic;               // 8 bytes
  std::optional<uint32_t> version;
  std::optional<uint32_t> section_count;          // the header's count, whatever the table holds
  std::optional<int64_t> recorded_size_delta;     // added to the recorded file size
  std::optional<uint64_t> truncate_to;            // the file ends here
  std::map<std::string, uint64_t> section_offset; // table offset of a section
  std::map<std::string, uint64_t> section_size;   // table size of a section
  std::optional<std::string> meta_text;           // the meta section's bytes
};

// GGUF v3 output.
struct GgufFaults {
  std::optional<std::string> magic;  // 4 bytes
  std::optional<uint32_t> version;
  std::optional<uint64_t> tensor_count;
  std::optional<uint64_t> kv_count;
  std::optional<uint64_t> truncate_to;
};

struct GgufSpec {
  uint64_t seed = 1;
  uint64_t alignment = 32;  // padding of the tensor data (general.alignment is written only when set in kv)
  std::vector<std::pair<std::string, GgufValue>> kv;
  std::vector<TensorSpec> tensors;  // written in name order
  uint64_t random_cap = 0;
  GgufFaults faults;
};

struct PackSpec {
  uint64_t seed = 1;
  std::vector<std::pair<std::string, GgufValue>> gguf_kv;
  std::vector<TensorSpec> tensors;
  std::vector<DenseSpec> dense;
  int32_t dense_align = 256;
  std::optional<ExpertsSpec> experts;
  std::vector<Hc8Spec> hc8;
  std::vector<HcFp8Spec> hc_fp8;
  // Raw sections in the order given (tokenizer tables, family sections ...).
  std::vector<std::pair<std::string, std::vector<uint8_t>>> sections;
  // Whole GGUF files as sections, after the raw ones, written sparse like write_gguf writes
  // them (each its own seed, fills and random_cap): a GGUF of many GiB whose tensors are holes or
  // random only in a prefix costs only the bytes really written.
  std::vector<std::pair<std::string, GgufSpec>> gguf_sections;
  // Further top-level meta members as JSON text, keyed by member name.
  std::vector<std::pair<std::string, std::string>> meta_members;
  // Sections whose tensors are written but left out of meta "tensors" (a family lists them in
  // a meta member of its own; tensor_offsets gives where they lie).
  std::vector<std::string> unlisted_sections;
  // Random bytes per tensor at most; the rest stays a hole. 0: no limit.
  uint64_t random_cap = 0;
  PackFaults faults;
};

// Where the writer put one section.
struct WrittenSection {
  std::string name;
  uint64_t offset = 0;
  uint64_t size = 0;
};

struct WriteResult {
  std::vector<WrittenSection> sections;
  uint64_t file_size = 0;
  std::string meta_text;
};

// Fills `out` (the tensor's bytes) with seeded random weights in its format:
// random values for F32, F16 and BF16; blocks quantized from random values
// when the block-format table has a quantizer for the type; random bytes of
// the right size per block otherwise.
void fill_tensor(uint32_t type, uint64_t seed, uint8_t* out, uint64_t bytes);

// Weights conditioned like a trained model's, for packs whose outputs a reference follows to
// rounding: a layer keeps its rows' size, so that a rounding difference does not grow from
// layer to layer, and no value is NaN or Inf.
// Already filled Q8_0 blocks (an fp16 scale, then 32 int8 codes): every block's scale times
// `gain` and a seeded factor in [0.5, 1.5], so that the scales vary within a tensor.
void condition_q8_0(uint64_t seed, float gain, uint8_t* blocks, uint64_t bytes);
// Gives a randomly filled tensor conditioned bytes by its name and shape: fp32 "...norm.weight"
// rows (and numbered ones, "...norm_2.weight") 1 +- 0.1, fp32 ".bias" rows +- 0.1, fp32
// "...layer_scalar" rows 0.6 +- 0.4 (a trained model's scalars of a layer's output are positive),
// fp32 and Q8_0 matrices (two dimensions or more) a gain of 1 / sqrt(row length), other fp32 rows
// +- 1. False (the tensor untouched) for other types and for tensors not filled at random.
bool condition_tensor(TensorSpec& t, uint64_t seed);
// Gives a randomly filled fp32 norm weight rows of `gain` times 1 +- 0.1 (the rows condition_tensor
// gives a norm for a gain of 1): a model that scales its attention scores by one rather than by
// 1 / sqrt(head width) keeps its scores of order one through query and key norms of a smaller
// gain. False (the tensor untouched) for other types and for tensors not filled at random.
bool condition_norm(TensorSpec& t, uint64_t seed, float gain);
// Gives a randomly filled F16 or BF16 table (a token embedding) its fill times `gain`, rounded to
// the format (exact for a power of two), so that rows a model scales up on reading (an embedding
// times the model's embedding scale) come out of a trained model's size. False (the tensor
// untouched) for other types and for tensors not filled at random.
bool condition_table(TensorSpec& t, uint64_t seed, float gain);
// Already filled MXFP4 blocks (an E8M0 scale, then 32 fp4 codes): every block's scale times a
// power of two, log2(gain) rounded down or up at random, so that the scales vary within a
// tensor around `gain` (a gain that is a power of two: every block's scale times it).
void condition_mxfp4(uint64_t seed, float gain, uint8_t* blocks, uint64_t bytes);
// Already filled MXFP8 blocks (four E8M0 scales, then 128 E4M3 codes): every scale times a
// power of two, log2(gain) rounded down or up at random, as condition_mxfp4 does.
void condition_mxfp8(uint64_t seed, float gain, uint8_t* blocks, uint64_t bytes);
// One MXFP8 expert blob (gate, up and down as fill_tensor fills them) conditioned as
// condition_expert_blob conditions a Q8_0 one.
void condition_mxfp8_blob(int64_t hidden, int64_t feed_forward, uint64_t up_offset, uint64_t down_offset,
                          uint64_t seed, uint8_t* blob);
// One NVFP4 expert blob (as fill_tensor fills its matrices, its tail of float scales written
// at `tail_at`) conditioned: every block's four E4M3 scales halved or kept at random, so that
// the scales vary within a matrix, and the tail's gate and up scales 3 / sqrt(hidden), its down
// scale 1 / sqrt(feed_forward).
void condition_nvfp4_blob(int64_t hidden, int64_t feed_forward, uint64_t tail_at, uint64_t seed, uint8_t* blob);
// One Q8_0 or MXFP4 expert blob filled from random values (gate, up and down as fill_tensor
// fills them) conditioned: gate and up rows a gain of 3 / sqrt(hidden), so that a SwiGLU clamp
// is reached, down rows 1 / sqrt(feed_forward). Other types are left as filled.
void condition_expert_blob(uint32_t type, int64_t hidden, int64_t feed_forward, uint64_t up_offset,
                           uint64_t down_offset, uint64_t seed, uint8_t* blob);

// The tensor's seed: the same name gives the same bytes in every file.
uint64_t tensor_seed(uint64_t seed, const std::string& name);

// The bytes of a TensorSpec (explicit contents or size, or from type and shape; a Fill::ends
// tensor's from its size or type and shape).
uint64_t tensor_spec_bytes(const TensorSpec& t);

// Where write_pack puts each tensor: its offset inside its section, by name.
std::map<std::string, uint64_t> tensor_offsets(const PackSpec& spec);

bool write_pack(const PackSpec& spec, const std::string& path, std::string& error, WriteResult* result = nullptr);

// The GGUF bytes of a GgufSpec (small files, tests).
std::vector<uint8_t> gguf_bytes(const GgufSpec& spec);
bool write_gguf(const GgufSpec& spec, const std::string& path, std::string& error);
// The length of the file write_gguf makes of `spec` (before any truncation fault).
uint64_t gguf_file_bytes(const GgufSpec& spec);
// The GGUF form of a PackSpec: its gguf_kv and its tensors.
GgufSpec gguf_of_pack(const PackSpec& spec);

// The expert profile of the description's routed experts (the format core/expert_profile.h reads): every
// (layer, expert) of the layers from `first_layer` on ranked in flat order, as a start that places
// its experts from a profile wants one before any request has been routed. Empty (with the
// reason) when the description has no experts or its geometry does not fit the format.
std::vector<uint8_t> expert_profile_bytes(const PackSpec& spec, std::string& error);

// Reads a description text (see the command's help) into a spec. False with a
// message naming the line.
bool parse_description(const std::string& text, PackSpec& spec, std::string& error);

// The text a byte-level BPE vocabulary gives byte b (UTF-8): the printable bytes stand for
// themselves, the others take the code points from 256 on. The `tokenizer` line's byte tokens.
std::string byte_token(int b);

// Type id of a name ("Q4_K", "F16", or a number); false when unknown.
bool type_from_name(const std::string& name, uint32_t& type);

// JSON text of a metadata value (the pack meta's gguf_kv form).
std::string json_of_value(const GgufValue& value);
std::string json_string(const std::string& s);

}  // namespace trevik::tools::packgen
