// libFuzzer target for the pack readers: the meta JSON parser, the GGUF
// reader, and a pack (container, meta, GGUF view, hc tables, dense index,
// expert layout, model identity) assembled from the input.
//
// The first input byte picks the reader; the rest is its input.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "pack/dense_index.h"
#include "pack/expert_layout.h"
#include "pack/gguf.h"
#include "pack/gguf_view.h"
#include "pack/hc_tables.h"
#include "pack/json.h"
#include "pack/model_identity.h"
#include "pack/pack_file.h"
#include "pack/tensor_bytes.h"
#include "pack/tensor_info.h"
#include "platform/file.h"

namespace {

namespace tp = trevik::pack;
namespace pf = trevik::platform;

// Section names that fuzz_pack picks by index modulo 10, so the list length and that modulus have
// to change together. The longest name has 20 characters and fits the 64 bytes before an entry's
// offset field.
const char* const kNames[] = {"meta", "gguf", "dense", "dense.index", "experts", "experts.layout",
                              "hc8",  "hc_fp8", "aux", "tokenizer/vocab.json"};

// The process id in the name keeps fuzzing processes that run side by side from overwriting each
// other's pack. The path is built once and reused for later inputs.
const std::string& scratch_path() {
  static const std::string path = [] {
    std::string p = "/tmp/trevik-fuzz-pack-" + std::to_string(getpid()) + ".trevik";
    // atexit takes a plain function pointer, so the lambda cannot capture p and builds the same
    // path again.
    std::atexit([] { pf::file_remove("/tmp/trevik-fuzz-pack-" + std::to_string(getpid()) + ".trevik"); });
    return p;
  }();
  return path;
}

// memcpy stores the value in host byte order and puts no alignment demand on p.
void put_u32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }
void put_u64(uint8_t* p, uint64_t v) { std::memcpy(p, &v, 8); }

void fuzz_json(const uint8_t* data, size_t size) {
  tp::JsonValue v;
  std::string error;
  const char* text = reinterpret_cast<const char*>(data);
  if (tp::parse_json(text, size, v, error)) {
    (void)tp::json_int_or(v, "a", 0);
    (void)tp::json_int_array(v.member("a"));
    (void)tp::json_bool_array(v.member("a"));
    (void)tp::model_shape_key(v);
    (void)tp::identify_model(v, "");
    (void)tp::gguf_value_from_json(v);
  }
  // Runs on the raw text even when the parser above refused it, so malformed JSON reaches this
  // function too.
  std::vector<int> out;
  (void)tp::json_text_int_array(std::string(text, size), "a", out);
}

void fuzz_gguf(const uint8_t* data, size_t size) {
  // A std::runtime_error counts as an ordinary refusal of the input; an exception of another type
  // leaves the target and ends the run.
  try {
    auto f = tp::GgufFile::from_memory(data, size, "fuzz.gguf");
    for (const tp::GgufTensor& t : f->tensors) {
      (void)tp::layer_of_tensor_name(t.name);
      const uint64_t bytes = tp::tensor_bytes(t.type, t.dims);
      // The reader promises every sized tensor lies inside the data: touch its ends.
      if (bytes != 0) {
        // The volatile reads stay in the optimized build, so a tensor reaching past the input
        // shows up as a bad access. A size of 0 is left out because bytes - 1 would wrap around.
        volatile uint8_t first = *f->tensor_data(t);
        volatile uint8_t last = f->tensor_data(t)[bytes - 1];
        (void)first;
        (void)last;
      }
    }
  } catch (const std::runtime_error&) {
  }
}

void fuzz_text(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::string error;
  (void)tp::load_expert_layout(text, 3, 4, error, 256, 256, 0);
  (void)tp::dominant_layout_type(text);
  tp::DenseIndexRow row;
  for (const std::string& line : tp::dense_index_lines(std::vector<uint8_t>(data, data + size)))
    (void)tp::parse_dense_index_row(line, row, 19);
}

// Input: a section count, then per section a name index and a 16-bit size,
// then the sections' bytes one after another. The pack around them is valid.
void fuzz_pack(const uint8_t* data, size_t size) {
  if (size < 1) return;
  // Gives 0 to 8 sections. The table then ends at 64 + 8 * 128 = 1088 at most, well inside the
  // 65536-byte head.
  const size_t count = data[0] % 9;
  size_t at = 1;
  struct Sec {
    std::string name;
    size_t size;
  };
  std::vector<Sec> secs;
  // Each record takes three bytes: name index, then size with the low byte first, so 2, 0x10, 0x02
  // asks for 528 bytes of "dense". The loop stops early when the input runs out, which is why the
  // header stores secs.size() and not count. Names may repeat.
  for (size_t i = 0; i < count && at + 3 <= size; ++i, at += 3)
    secs.push_back({kNames[data[at] % 10], static_cast<size_t>(data[at + 1] | (data[at + 2] << 8))});
  std::vector<uint8_t> head(65536, 0);
  std::memcpy(head.data(), "TREVIKMF", 8);
  put_u32(head.data() + 8, 2);
  put_u32(head.data() + 12, static_cast<uint32_t>(secs.size()));
  // Sections start at 2 MiB and lie 2 MiB apart. A size is at most 65535, so they cannot overlap
  // each other or the head.
  uint64_t offset = 2097152, end = 65536;
  const std::string& path = scratch_path();
  int fd = pf::file_create(path);
  if (fd < 0) return;
  for (size_t i = 0; i < secs.size(); ++i) {
    // A section asking for more than the input still holds gets what is left, possibly nothing; at
    // therefore never passes size.
    size_t n = std::min(secs[i].size, size - at);
    uint8_t* e = head.data() + 64 + i * 128;
    std::memcpy(e, secs[i].name.data(), secs[i].name.size());
    put_u64(e + 64, offset);
    put_u64(e + 72, n);
    if (n != 0) pf::file_write_all_at(fd, data + at, n, offset);
    at += n;
    end = offset + n;
    offset += 2097152;
  }
  const uint8_t zero = 0;
  if (end <= 65536 || end < offset - 2097152) {
    end = std::max<uint64_t>(end, offset - 2097152);
    pf::file_write_all_at(fd, &zero, 1, end - 1);
  }
  // The end is known only after the sections are placed, so this field is filled in last and the
  // head written after it.
  put_u64(head.data() + 16, end);
  pf::file_write_all_at(fd, head.data(), head.size(), 0);
  pf::file_close(fd);

  tp::PackFile pack;
  std::string error;
  if (!pack.open(path, error)) return;
  if (!pack.load_meta(error)) return;
  (void)tp::read_model_facts(pack);
  (void)tp::model_shape_key(pack.meta());
  if (tp::register_virtual_gguf(pack, error)) {
    // The view lives inside the try block, so it is destroyed before the path is unregistered
    // below.
    try {
      tp::GgufFile view(path);
      for (const tp::GgufTensor& t : view.tensors) {
        const uint64_t bytes = tp::tensor_bytes(t.type, t.dims);
        if (bytes != 0) {
          volatile uint8_t last = view.tensor_data(t)[bytes - 1];
          (void)last;
        }
      }
    } catch (const std::runtime_error&) {
    }
    // Reached after a caught exception as well: the next input uses the same path and must not
    // meet this pack's registration.
    tp::unregister_virtual_gguf_path(path);
  }
  (void)tp::HcFp8Table::read(pack, error);
  tp::Hc8Table::Map hc8;
  if (!pack.section("hc8").empty()) (void)tp::Hc8Table::read(pack.section("hc8"), hc8, error);
  tp::DenseIndexSources sources;
  sources.index = pack.section("dense.index");
  sources.sources[0] = pack.section("dense");
  sources.sources[1] = pack.section("aux");
  tp::DenseTensors tensors;
  trevik::core::LoadPlan plan;
  // The second load below repeats the first with this set, into the same tensors and plan, so the
  // skipping path also runs over tables that are already filled.
  tp::SkipSet skip{"a"};
  (void)tp::DenseIndex::load(tensors, sources, 0x100000, 1ull << 30, error, nullptr, true, &plan);
  (void)tp::DenseIndex::load(tensors, sources, 0x100000, 1ull << 30, error, &skip, true, &plan);
  uint64_t total = 0, other = 0;
  std::vector<uint64_t> layers;
  int32_t bits = 0;
  (void)tp::DenseIndex::total_bytes(sources.index, total, error, &skip);
  (void)tp::DenseIndex::layer_rows(sources.index, 4, layers, other, error, nullptr);
  (void)tp::DenseIndex::find_row(sources.index, "a", bits, error);
  std::vector<uint8_t> layout;
  if (pack.find_entry("experts.layout") != nullptr && pack.read_section("experts.layout", layout, error))
    (void)tp::load_expert_layout(std::string(layout.begin(), layout.end()), 2, 4, error, 256, 256, 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The remainder picks the reader: a first byte of 7 gives 3 and goes to fuzz_pack. The byte is
  // then dropped, so a reader can be handed a size of 0.
  const uint8_t mode = data[0] % 4;
  ++data;
  --size;
  switch (mode) {
    case 0: fuzz_json(data, size); break;
    case 1: fuzz_gguf(data, size); break;
    case 2: fuzz_text(data, size); break;
    default: fuzz_pack(data, size); break;
  }
  return 0;
}
