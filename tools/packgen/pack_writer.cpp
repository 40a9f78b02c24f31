/*
 * Builds a pack file: a header with a section table, then the sections at aligned offsets.
 * write_pack first turns each part of the spec into a SectionPlan, whose size is final but whose
 * bytes are mostly produced later by its write function. Once all plans exist it places them,
 * fills in the table and lets each plan write itself through one SparseFile. Spec errors are thus
 * reported before the output is created. Contents are seeded by name, and ranges that nobody
 * writes read as zeros.
 */
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>

#include "kernels/cpu/block_format.h"
#include "pack/model_identity.h"
#include "kernels/cpu/activation_format.h"
#include "pack/pack_file.h"
#include "pack/tensor_bytes.h"
#include "tools/packgen/packgen.h"
#include "tools/packgen/packgen_internal.h"

namespace trevik::tools::packgen {

namespace {

namespace t = trevik::kernels::cpu::type_id;

// Holds for offsets inside a section; sections themselves are placed on the much larger
// kPackSectionAlign.
constexpr uint64_t kTensorAlign = 32;

// Needs a to be nonzero; align_up(33, 32) is 64 and align_up(64, 32) stays 64.
uint64_t align_up(uint64_t v, uint64_t a) { return (v + a - 1) / a * a; }

// Stores into memory that already exists, low byte first; the caller guarantees the room.
void put_u32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void put_u64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// One section to write: its name, size and a writer of its bytes at a base.
struct SectionPlan {
  std::string name;
  // Must be final before placement, since the offsets of later sections follow from it; a size of
  // 0 means write is never called.
  uint64_t size = 0;
  // Gets the section's absolute file offset as its base and must stay within size bytes from
  // there, or it would run into the next section.
  std::function<void(SparseFile&, uint64_t)> write;
};

// The lambda shares ownership of the bytes, so they live as long as the plan does, even after the
// caller's pointer is gone.
SectionPlan bytes_section(const std::string& name, std::shared_ptr<std::vector<uint8_t>> bytes) {
  SectionPlan s;
  s.name = name;
  s.size = bytes->size();
  s.write = [bytes](SparseFile& f, uint64_t base) { f.write(base, bytes->data(), bytes->size()); };
  return s;
}

std::shared_ptr<std::vector<uint8_t>> text_bytes(const std::string& text) {
  return std::make_shared<std::vector<uint8_t>>(text.begin(), text.end());
}

// Refers to the caller's TensorSpec without copying it, so the spec must outlive every plan that
// holds one.
struct PlacedTensor {
  const TensorSpec* tensor;
  uint64_t offset;  // inside its section
  uint64_t bytes;
};

// One dense tensor has two sizes and two offsets: the source pair describes its bytes in this
// file, the arena pair its place in the pool described by the index. They differ when the arena
// form is narrower or wider than the source.
struct DenseRow {
  const DenseSpec* spec;
  uint64_t source_offset, source_bytes, arena_offset, bytes;
};

std::string shape_json(const std::vector<uint64_t>& shape) {
  std::string s = "[";
  for (size_t i = 0; i < shape.size(); ++i) {
    if (i != 0) s += ',';
    s += std::to_string(shape[i]);
  }
  s += ']';
  return s;
}

// Generates at most cap bytes, with 0 for no limit, and leaves the remainder of the region
// unwritten. The buffer holds the whole generated part in memory.
void fill_region(SparseFile& f, uint64_t at, uint32_t type, uint64_t seed, uint64_t bytes, uint64_t cap) {
  uint64_t n = cap != 0 && cap < bytes ? cap : bytes;
  if (n == 0) return;
  std::vector<uint8_t> buffer(static_cast<size_t>(n));
  fill_tensor(type, seed, buffer.data(), n);
  f.write(at, buffer.data(), n);
}

}  // namespace

// Repeats the placement loop of write_pack, so a change to alignment or order there has to be made
// here too. Offsets count from the start of each tensor's own section: sizes 10 and 5 in one
// section give 0 and 32, and a tensor in another section starts at 0 again. If a name occurs
// twice, the later offset wins.
std::map<std::string, uint64_t> tensor_offsets(const PackSpec& spec) {
  std::map<std::string, uint64_t> fill, out;
  for (const TensorSpec& ts : spec.tensors) {
    uint64_t& at = fill[ts.section];
    at = align_up(at, kTensorAlign);
    out[ts.name] = at;
    at += tensor_spec_bytes(ts);
  }
  return out;
}

// Returns false with error set on failure. The order inside matters: the meta text records offsets
// and sizes, so the tensors and the hc_fp8 table are laid out before it is closed, and the file is
// opened only after every section is planned.
bool write_pack(const PackSpec& spec, const std::string& path, std::string& error, WriteResult* result) {
  std::vector<SectionPlan> plans;

  // Tensors, grouped by their section in order of first appearance.
  std::vector<std::string> tensor_sections;
  std::map<std::string, uint64_t> section_fill;
  std::vector<PlacedTensor> placed;
  for (const TensorSpec& ts : spec.tensors) {
    if (!ends_fit(ts, error)) return false;
    if (std::find(tensor_sections.begin(), tensor_sections.end(), ts.section) == tensor_sections.end())
      tensor_sections.push_back(ts.section);
    // A reference into the map, so raising it below also moves the section's running end, which
    // later becomes the section's size.
    uint64_t& at = section_fill[ts.section];
    at = align_up(at, kTensorAlign);
    uint64_t bytes = tensor_spec_bytes(ts);
    placed.push_back({&ts, at, bytes});
    at += bytes;
  }

  // The meta.
  std::string meta = "{\"gguf_kv\":{";
  {
    bool first = true;
    for (const auto& [key, value] : spec.gguf_kv) {
      meta += (first ? "" : ",") + json_string(key) + ":" + json_of_value(value);
      first = false;
    }
  }
  meta += "},\"tensors\":{";
  bool first_listed = true;
  for (size_t i = 0; i < placed.size(); ++i) {
    const PlacedTensor& p = placed[i];
    // An unlisted section is left out of the directory only; its tensors keep their offsets and
    // are still written.
    if (std::find(spec.unlisted_sections.begin(), spec.unlisted_sections.end(), p.tensor->section) !=
        spec.unlisted_sections.end())
      continue;
    meta += (first_listed ? "" : ",") + json_string(p.tensor->name) + ":{\"type_id\":" + std::to_string(p.tensor->type) +
            ",\"type\":" + json_string(pack::tensor_type_name(p.tensor->type)) +
            ",\"shape\":" + shape_json(p.tensor->shape) + ",\"offset\":" + std::to_string(p.offset) +
            ",\"bytes\":" + std::to_string(p.bytes);
    // A tensor without this member belongs to the section named gguf.
    if (p.tensor->section != "gguf") meta += ",\"section\":" + json_string(p.tensor->section);
    meta += "}";
    first_listed = false;
  }
  meta += "}";

  // The hc_fp8 table: per tensor the codes, then the scales.
  std::shared_ptr<std::vector<uint8_t>> hc_fp8_bytes;
  if (!spec.hc_fp8.empty()) {
    hc_fp8_bytes = std::make_shared<std::vector<uint8_t>>();
    meta += ",\"hc_fp8\":{\"tensors\":{";
    for (size_t i = 0; i < spec.hc_fp8.size(); ++i) {
      const HcFp8Spec& h = spec.hc_fp8[i];
      uint64_t codes = hc_fp8_bytes->size();
      // Widened before multiplying, so a large table doesn't overflow 32 bits.
      uint64_t n = uint64_t{h.rows} * h.cols;
      hc_fp8_bytes->resize(codes + n);
      Rng rng{tensor_seed(spec.seed, h.name)};
      // Given codes count only when there are exactly rows * cols of them; any other number,
      // including none, selects random ones. Scales follow the same rule with one per row.
      if (h.codes.size() == n)
        std::memcpy(hc_fp8_bytes->data() + codes, h.codes.data(), n);
      else
        rng.bytes(hc_fp8_bytes->data() + codes, n);
      // Offsets are relative to the hc_fp8 section and tables follow each other without padding: 2
      // rows of 3 columns put codes at 0 and scales at 6, and the next table starts at 10.
      uint64_t scales = hc_fp8_bytes->size();
      for (uint32_t r = 0; r < h.rows; ++r) {
        uint16_t s = h.scales.size() == h.rows ? h.scales[r] : half_of(0.01f + 0.005f * (rng.uniform() + 1.0f));
        hc_fp8_bytes->push_back(static_cast<uint8_t>(s));
        hc_fp8_bytes->push_back(static_cast<uint8_t>(s >> 8));
      }
      meta += (i ? "," : "") + json_string(h.name) + ":{\"rows\":" + std::to_string(h.rows) +
              ",\"cols\":" + std::to_string(h.cols) + ",\"codes\":" + std::to_string(codes) +
              ",\"scales\":" + std::to_string(scales) + "}";
    }
    meta += "}}";
  }
  // The value is inserted as it stands, so it has to be valid JSON already; only the name is
  // escaped.
  for (const auto& [name, json] : spec.meta_members) meta += "," + json_string(name) + ":" + json;
  meta += "}";
  // Replaces the whole text, while the sections it would have described are still laid out and
  // written as planned.
  if (spec.faults.meta_text) meta = *spec.faults.meta_text;
  plans.push_back(bytes_section("meta", text_bytes(meta)));

  for (const std::string& name : tensor_sections) {
    SectionPlan s;
    s.name = name;
    s.size = section_fill[name];
    std::vector<PlacedTensor> mine;
    for (const PlacedTensor& p : placed)
      if (p.tensor->section == name) mine.push_back(p);
    const uint64_t seed = spec.seed, cap = spec.random_cap;
    // The tensor list is captured by value because mine ends with this loop pass, long before the
    // function runs.
    s.write = [mine, seed, cap](SparseFile& f, uint64_t base) {
      for (const PlacedTensor& p : mine) {
        if (p.tensor->fill == Fill::ends) {
          const std::vector<uint8_t>& first = p.tensor->bytes;
          const std::vector<uint8_t>& last = p.tensor->end_bytes;
          f.write(base + p.offset, first.data(), first.size());
          // The ends_fit check at the start of write_pack keeps this offset from falling before
          // the tensor's start.
          f.write(base + p.offset + p.bytes - last.size(), last.data(), last.size());
        } else if (!p.tensor->bytes.empty()) {
          f.write(base + p.offset, p.tensor->bytes.data(), p.tensor->bytes.size());
        } else if (p.tensor->fill == Fill::random) {
          fill_region(f, base + p.offset, p.tensor->type, tensor_seed(seed, p.tensor->name), p.bytes, cap);
        }
      }
    };
    plans.push_back(std::move(s));
  }

  // Dense arena sources and their index.
  if (!spec.dense.empty()) {
    std::vector<DenseRow> rows;
    uint64_t source_at = 0, arena_at = 0;
    const uint64_t align = spec.dense_align < 1 ? 256 : static_cast<uint64_t>(spec.dense_align);
    for (const DenseSpec& d : spec.dense) {
      // A second dimension below 1 counts as 1, so a plain vector doesn't come out with zero
      // elements.
      const uint64_t elements = static_cast<uint64_t>(d.ne0) * static_cast<uint64_t>(d.ne1 < 1 ? 1 : d.ne1);
      DenseRow r{&d, 0, 0, 0, 0};
      if (d.code_plane_bytes != 0) {
        r.bytes = d.code_plane_bytes + d.scale_plane_bytes + d.offset_plane_bytes;
        // Half-width scales take half the room in the file but their full size in the arena:
        // planes of 1000 code and 400 scale bytes need 1200 bytes here and 1400 there.
        r.source_bytes = d.code_plane_bytes + (d.fp16_scales ? d.scale_plane_bytes / 2 : d.scale_plane_bytes) +
                         d.offset_plane_bytes;
      } else if (d.form == 1 || d.form == 3) {
        // These forms are stored as 4-byte floats and take 2 bytes per element in the arena.
        r.source_bytes = elements * 4;
        r.bytes = elements * 2;
      } else if (d.form == 4 || d.form == 5) {
        r.source_bytes = r.bytes = elements * 2;
      } else {
        r.source_bytes = r.bytes =
            pack::tensor_bytes(d.type, {static_cast<uint64_t>(d.ne0), static_cast<uint64_t>(d.ne1 < 1 ? 1 : d.ne1)});
      }
      // Two cursors advance side by side with their own alignments. Two form 1 tensors of 100
      // elements get source offsets 0 and 416 but, with an arena alignment of 256, arena offsets 0
      // and 256 and a pool of 512.
      source_at = align_up(source_at, kTensorAlign);
      r.source_offset = source_at;
      source_at += r.source_bytes;
      arena_at = align_up(arena_at, align);
      r.arena_offset = arena_at;
      arena_at += r.bytes;
      rows.push_back(r);
    }
    const uint64_t pool = align_up(arena_at, align);
    std::string index = "# align " + std::to_string(spec.dense_align) + " pool " + std::to_string(pool) +
                        " tensors " + std::to_string(rows.size()) + "\n";
    for (const DenseRow& r : rows) {
      const DenseSpec& d = *r.spec;
      char line[1024];
      // The columns have no labels, so their order is the format: adding or moving one changes
      // what a reader of the index sees.
      std::snprintf(line, sizeof line, "%s %d %d %llu %llu %llu %llu %lld %lld %d %d %d %d %d %llu %llu %llu %d %d\n",
                    d.name.c_str(), 0, d.form, static_cast<unsigned long long>(r.source_offset),
                    static_cast<unsigned long long>(r.source_bytes), static_cast<unsigned long long>(r.arena_offset),
                    static_cast<unsigned long long>(r.bytes), static_cast<long long>(d.ne0),
                    static_cast<long long>(d.ne1), d.code_bits, d.bias, d.group, d.nonlinear_codes, d.has_offset,
                    static_cast<unsigned long long>(d.code_plane_bytes),
                    static_cast<unsigned long long>(d.scale_plane_bytes),
                    static_cast<unsigned long long>(d.offset_plane_bytes), d.fp16_scales, d.activation_form);
      index += line;
    }
    SectionPlan s;
    s.name = "dense";
    // Only the source bytes are in the file; the arena size appears in the index alone.
    s.size = source_at;
    const uint64_t seed = spec.seed;
    // The rows are copied because the local vector is gone when this runs; their spec pointers
    // still lead into the caller's list.
    s.write = [rows, seed](SparseFile& f, uint64_t base) {
      for (const DenseRow& r : rows) {
        const DenseSpec& d = *r.spec;
        uint64_t tseed = tensor_seed(seed, d.name);
        // The index line and the reserved range remain, so a hole reads as zeros.
        if (d.hole) continue;
        if (!d.bytes.empty()) {
          // Surplus given bytes are cut off so that they can't reach the next tensor; missing ones
          // leave the rest unwritten.
          f.write(base + r.source_offset, d.bytes.data(), std::min<uint64_t>(d.bytes.size(), r.source_bytes));
          continue;
        }
        if (d.code_plane_bytes != 0) {
          fill_region(f, base + r.source_offset, t::I8, tseed, r.source_bytes, 0);
          // Goes over the scale part of the plane fill just above, so it has to come second. The
          // seed differs by one to give the scales their own random sequence.
          if (d.fp16_scales && d.scale_plane_bytes != 0)
            fill_region(f, base + r.source_offset + d.code_plane_bytes, t::F16, tseed + 1, d.scale_plane_bytes / 2, 0);
        } else if (d.form == 1 || d.form == 3) {
          fill_region(f, base + r.source_offset, t::F32, tseed, r.source_bytes, 0);
        } else if (d.form == 4 || d.form == 5) {
          fill_region(f, base + r.source_offset, d.form == 4 ? t::BF16 : t::F16, tseed, r.source_bytes, 0);
        } else {
          fill_region(f, base + r.source_offset, d.type, tseed, r.source_bytes, 0);
        }
      }
    };
    plans.push_back(std::move(s));
    plans.push_back(bytes_section("dense.index", text_bytes(index)));
  }

  // Routed experts: one blob per (layer, expert) and the layout text.
  if (spec.experts) {
    const ExpertsSpec& e = *spec.experts;
    kernels::cpu::ActivationFormat row{};
    std::string check_error;
    // Besides rejecting unsupported combinations, this fills row with the offsets and sizes inside
    // a blob, on which everything below relies.
    if (!kernels::cpu::check_native_experts(e.gate_type, e.down_type, e.hidden, e.feed_forward, &row, &check_error, 0.0f,
                                            e.up_type)) {
      error = "packgen: " + check_error;
      return false;
    }
    // Padding goes after the blob, so offsets within it don't change: 5000 bytes with an alignment
    // of 4096 take 8192. Without an alignment the blobs are packed back to back.
    const uint64_t blob = e.align > 0 ? (row.blob_bytes + e.align - 1) / e.align * e.align : row.blob_bytes;
    std::string layout = "# experts v" + std::to_string(e.version);
    if (e.state_count) layout += " (n_expert " + std::to_string(e.experts) + ")";
    layout += "\n";
    // Each line gives the offset of a layer's first expert within the section. With first_layer 3,
    // 8 experts and blobs of 4096 bytes, layer 4 starts at 32768.
    for (int64_t l = e.first_layer; l < e.layers; ++l) {
      layout += std::to_string(l) + " " + std::to_string(e.gate_type) + " " + std::to_string(e.down_type) + " " +
                std::to_string(static_cast<uint64_t>(l - e.first_layer) * static_cast<uint64_t>(e.experts) * blob) + " " +
                std::to_string(blob);
      if (e.version >= 7) layout += " " + std::to_string(e.up_type);
      layout += "\n";
    }
    SectionPlan s;
    s.name = "experts";
    s.size = static_cast<uint64_t>(e.layers - e.first_layer) * static_cast<uint64_t>(e.experts) * blob;
    // Ready-made bytes are written in one piece, so they must match the section's size exactly and
    // can't be combined with an alignment setting.
    if (!e.bytes.empty() && (e.align != 0 || e.bytes.size() != s.size)) {
      error = "packgen: the given expert bytes are not the section's " + std::to_string(s.size) + " bytes";
      return false;
    }
    const uint64_t blobs = static_cast<uint64_t>(e.layers - e.first_layer) * static_cast<uint64_t>(e.experts);
    // The flags are looked up by blob index during the write, so a shorter list would be read past
    // its end.
    if (!e.hole_blobs.empty() && e.hole_blobs.size() != blobs) {
      error = "packgen: " + std::to_string(e.hole_blobs.size()) + " hole flags for " + std::to_string(blobs) +
              " expert blobs";
      return false;
    }
    const uint64_t seed = spec.seed;
    // The given bytes are read from the caller's description, which outlives the write.
    const std::vector<uint8_t>* given = &spec.experts->bytes;
    // The copy keeps the settings only; the writer reaches the bytes through given.
    ExpertsSpec shape = e;
    shape.bytes.clear();
    s.write = [e = std::move(shape), row, blob, seed, given](SparseFile& f, uint64_t base) {
      if (!given->empty()) {
        f.write(base, given->data(), given->size());
        return;
      }
      std::vector<uint8_t> buffer;
      for (int64_t l = e.first_layer; l < e.layers; ++l) {
        for (int64_t x = 0; x < e.experts; ++x) {
          // Blobs run layer by layer: with first_layer 3 and 8 experts, expert 2 of layer 4 is
          // number 10.
          const uint64_t index = static_cast<uint64_t>(l - e.first_layer) * static_cast<uint64_t>(e.experts) +
                                 static_cast<uint64_t>(x);
          if (!e.hole_blobs.empty() && e.hole_blobs[index] != 0) continue;
          const uint64_t at = base + index * blob;
          // Seeded by layer and expert number, not by the index, so an expert keeps its seed when
          // first_layer changes.
          const uint64_t bseed = tensor_seed(seed, "experts." + std::to_string(l) + "." + std::to_string(x));
          if (e.random_bytes_per_blob != 0) {
            fill_region(f, at, t::I8, bseed, blob, e.random_bytes_per_blob);
            continue;
          }
          // Clears what the previous blob left behind, so gaps between the parts and the padding
          // at the end are zeros.
          buffer.assign(static_cast<size_t>(blob), 0);
          // Counted from the unpadded size: alignment padding comes after the tail.
          const uint64_t tail_at = row.blob_bytes - row.tail_bytes;
          const uint64_t nff = static_cast<uint64_t>(row.n_ff), nin = static_cast<uint64_t>(row.n_in);
          fill_tensor(static_cast<uint32_t>(row.gate_type), bseed, buffer.data(), nff * row.gate_row_bytes);
          // Each part gets a neighbouring seed, so that gate, up and down don't repeat the same
          // values.
          fill_tensor(static_cast<uint32_t>(row.up_type), bseed + 1, buffer.data() + row.up_offset,
                      nff * row.up_row_bytes);
          fill_tensor(static_cast<uint32_t>(row.down_type), bseed + 2, buffer.data() + row.down_offset,
                      nin * row.down_row_bytes);
          // The conditioning steps work on the filled buffer and must follow the random fill,
          // which would otherwise overwrite them. They run only when all three matrices share a
          // type that the step accepts.
          if (e.conditioned_fp8_fp4 && row.gate_type == t::MXFP8 && row.up_type == t::MXFP8 && row.down_type == t::MXFP8)
            condition_mxfp8_blob(e.hidden, e.feed_forward, static_cast<uint64_t>(row.up_offset),
                                 static_cast<uint64_t>(row.down_offset), bseed, buffer.data());
          if (e.conditioned && row.gate_type == row.up_type && row.gate_type == row.down_type)
            condition_expert_blob(static_cast<uint32_t>(row.gate_type), e.hidden, e.feed_forward,
                                  static_cast<uint64_t>(row.up_offset), static_cast<uint64_t>(row.down_offset), bseed,
                                  buffer.data());
          if (row.tail_bytes != 0) {
            uint8_t* tail = buffer.data() + tail_at;
            if (row.gate_type == t::NVFP4) {
              const float scales[4] = {1.0f, 1.0f, 1.0f, 0.0f};
              // Sets the four floats before the conditioning call below, which receives the tail's
              // offset and so finds them in place.
              std::memcpy(tail, scales, 16);
              if (e.conditioned_fp8_fp4 && row.up_type == t::NVFP4 && row.down_type == t::NVFP4)
                condition_nvfp4_blob(e.hidden, e.feed_forward, static_cast<uint64_t>(tail_at), bseed, buffer.data());
            } else {
              fill_tensor(t::F16, bseed + 3, tail, row.tail_bytes);
            }
          }
          f.write(at, buffer.data(), blob);
        }
      }
    };
    plans.push_back(std::move(s));
    plans.push_back(bytes_section("experts.layout", text_bytes(layout)));
  }

  // The hc8 table.
  if (!spec.hc8.empty()) {
    // A 16-byte header and 160 bytes per entry come first, with the data appended behind them. All
    // of it starts as zeros, which also pads the names.
    auto bytes = std::make_shared<std::vector<uint8_t>>(16 + spec.hc8.size() * 160, 0);
    std::memcpy(bytes->data(), "TREVIKH8", 8);
    put_u32(bytes->data() + 8, 1);
    put_u32(bytes->data() + 12, static_cast<uint32_t>(spec.hc8.size()));
    for (size_t i = 0; i < spec.hc8.size(); ++i) {
      const Hc8Spec& h = spec.hc8[i];
      // Without an explicit group count there is one group per 32 columns, so 64 columns make 2.
      const uint32_t groups = h.groups != 0 ? h.groups : h.cols / 32;
      const uint64_t codes = uint64_t{h.rows} * h.cols, scales = 2 * uint64_t{h.rows} * groups;
      // Offsets count from the start of the section. One table of 4 rows and 64 columns begins at
      // 176 and takes 256 code bytes plus 16 scale bytes.
      const uint64_t at = bytes->size();
      bytes->resize(at + codes + scales);
      Rng rng{tensor_seed(spec.seed, h.name)};
      rng.bytes(bytes->data() + at, codes);
      for (uint64_t k = 0; k < scales / 2; ++k) {
        uint16_t s = half_of(0.01f + 0.005f * (rng.uniform() + 1.0f));
        (*bytes)[at + codes + 2 * k] = static_cast<uint8_t>(s);
        (*bytes)[at + codes + 2 * k + 1] = static_cast<uint8_t>(s >> 8);
      }
      // Taken only after the resize, which may move the storage and would leave an earlier pointer
      // dangling.
      uint8_t* e = bytes->data() + 16 + i * 160;
      // Longer names are cut at 128 bytes, and a name of exactly that length has no zero after it.
      std::memcpy(e, h.name.data(), std::min<size_t>(h.name.size(), 128));
      put_u32(e + 128, h.rows);
      put_u32(e + 132, h.cols);
      put_u32(e + 136, groups);
      put_u64(e + 144, at);
      put_u64(e + 152, codes + scales);
    }
    plans.push_back(bytes_section("hc8", bytes));
  }
  // Built earlier because the meta text needs its offsets, but placed here: the order of plans is
  // the order in the file.
  if (hc_fp8_bytes) plans.push_back(bytes_section("hc_fp8", hc_fp8_bytes));

  for (const auto& [name, content] : spec.sections)
    plans.push_back(bytes_section(name, std::make_shared<std::vector<uint8_t>>(content)));
  for (const auto& [name, gguf] : spec.gguf_sections) {
    for (const TensorSpec& t : gguf.tensors)
      if (!ends_fit(t, error)) return false;
    SectionPlan s;
    s.name = name;
    // Measured without writing, and must equal what write_gguf_at will cover, since the next
    // section's place depends on it.
    s.size = gguf_file_bytes(gguf);
    // The spec is the caller's, which outlives the write.
    const GgufSpec* g = &gguf;
    s.write = [g](SparseFile& f, uint64_t base) { write_gguf_at(*g, f, base); };
    plans.push_back(std::move(s));
  }

  // Placement: 2 MiB boundaries from 2 MiB on.
  std::vector<WrittenSection> table;
  uint64_t at = pack::kPackSectionAlign;
  // Even a pack without section data is at least this long.
  uint64_t end = pack::kPackTableRead;
  for (const SectionPlan& p : plans) {
    table.push_back({p.name, at, p.size});
    if (p.size != 0) {
      end = at + p.size;
      // Sections of 3 MiB and 10 bytes start at 2 MiB and 6 MiB, and the file ends at 6 MiB + 10,
      // without padding after the last one. An empty section doesn't advance the position, so it
      // shares its offset with the section after it.
      at = align_up(end, pack::kPackSectionAlign);
    } else {
      end = std::max(end, at);  // an empty section's offset still lies inside the file
    }
  }
  // An overridden section count lifts this limit; the table itself is then capped at
  // kPackMaxSections entries, so the head can't grow past its room.
  if (table.size() > pack::kPackMaxSections && !spec.faults.section_count) {
    error = "packgen: more than 511 sections";
    return false;
  }

  // Header and section table.
  const PackFaults& faults = spec.faults;
  const uint64_t file_size = end;
  // A negative delta works through unsigned wraparound: -1 records one byte less than the real
  // size.
  const uint64_t recorded = file_size + static_cast<uint64_t>(faults.recorded_size_delta.value_or(0));
  const size_t table_entries = std::min<size_t>(table.size(), pack::kPackMaxSections);
  std::vector<uint8_t> head(pack::kPackHeaderBytes + table_entries * pack::kPackEntryBytes, 0);
  const std::string magic = faults.magic.value_or(pack::kPackMagic);
  std::memcpy(head.data(), magic.data(), std::min<size_t>(magic.size(), 8));
  put_u32(head.data() + 8, faults.version.value_or(pack::kPackVersion));
  put_u32(head.data() + 12, faults.section_count.value_or(static_cast<uint32_t>(table.size())));
  put_u64(head.data() + 16, recorded);
  for (size_t i = 0; i < table_entries; ++i) {
    uint8_t* e = head.data() + pack::kPackHeaderBytes + i * pack::kPackEntryBytes;
    const WrittenSection& w = table[i];
    // Names longer than the field are cut; shorter ones are followed by the zeros the head was
    // created with.
    std::memcpy(e, w.name.data(), std::min<size_t>(w.name.size(), pack::kPackNameBytes));
    auto off = faults.section_offset.find(w.name);
    auto size = faults.section_size.find(w.name);
    // Overrides are looked up by section name and change the table only. The data still goes to
    // the planned offset, and the result reports the planned values as well.
    put_u64(e + 64, off != faults.section_offset.end() ? off->second : w.offset);
    put_u64(e + 72, size != faults.section_size.end() ? size->second : w.size);
  }

  SparseFile file;
  if (!file.open(path, error)) return false;
  // Has to come before the first write, as bytes already written are not taken back.
  if (faults.truncate_to) file.cut_at(*faults.truncate_to);
  file.write(0, head.data(), head.size());
  for (size_t i = 0; i < plans.size(); ++i)
    if (plans[i].size != 0) plans[i].write(file, table[i].offset);
  // Failures of all writes above surface here, which is why their return values are not checked
  // one by one.
  if (!file.close(file_size, error)) return false;
  // Filled in only on success; after a failure the caller's result is unchanged.
  if (result != nullptr) {
    result->sections = table;
    result->file_size = faults.truncate_to ? std::min(file_size, *faults.truncate_to) : file_size;
    result->meta_text = meta;
  }
  return true;
}

}  // namespace trevik::tools::packgen
