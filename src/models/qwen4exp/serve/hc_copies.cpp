/*
 * Puts low-precision copies of the hyper-connection matrices on the device and takes them down
 * with the model. The hc_fp8 table leads to FP8 copies read from the pack's files, the hc8 table
 * to 8-bit copies read from host memory. Both paths reserve device memory and queue copy items
 * into the caller's load plan, so a copy holds its values only once that plan has run.
 * Process-wide lists keep the FP8 allocations and the host scale planes until release_hc_copies
 * empties them.
 */
#include "models/qwen4exp/serve/hc_copies.h"

#include <cstdlib>
#include <cstring>
#include <list>

#include "kernels/hyper/hc8_store.h"
#include "models/qwen4exp/kernels/hc_fp8_mix.h"
#include "pack/hc_tables.h"
#include "platform/log.h"

namespace trevik::models::qwen4exp {

namespace {

// Rounds up to a multiple of 256: 0 stays 0, 1 and 256 give 256, 257 gives 512.
uint64_t round256(uint64_t x) { return (x + 255) & ~uint64_t{255}; }

bool starts_with(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

// Whether a name belongs to the FP8 layer range [first, end).
bool in_fp8_range(const std::string& name, int64_t first, int64_t end) {
  if (starts_with(name, "mtp.")) return false;
  // Names outside the blocks, such as output_hc_down.weight, count in any range, so two ranges
  // that split the layers each hold a copy of them.
  if (!starts_with(name, "blk.")) return true;
  // strtol starts after "blk." and stops at the next dot: blk.12.hc_attn_up.weight gives 12, which
  // is in [8, 13) but not in [8, 12).
  const int64_t n = std::strtol(name.c_str() + 4, nullptr, 10);
  return first <= n && n < end;
}

int current_device() {
  int device = 0;
  if (cudaGetDevice(&device) != cudaSuccess) {
    // Clears the stored CUDA error, so that a later cudaGetLastError does not report this one.
    cudaGetLastError();
    device = 0;
  }
  return device;
}

// The two file copies of an FP8 piece.
void queue_fp8(const pack::HcFp8Entry& e, uint64_t codes, uint64_t scales, core::LoadPlan& plan) {
  const int device = current_device();
  core::CopyItem c;
  c.file = plan.file_index(e.path);
  c.source_offset = e.codes_offset;
  c.length = static_cast<uint64_t>(e.rows) * e.cols;
  c.output_bytes = c.length;
  c.device_destination = codes;
  c.destination_device = device;
  plan.add_item(c);
  // Starts from the codes' item so that file and device carry over; the scales are two bytes a
  // row.
  core::CopyItem s = c;
  s.source_offset = e.scales_offset;
  s.length = 2 * static_cast<uint64_t>(e.rows);
  s.output_bytes = s.length;
  s.device_destination = scales;
  plan.add_item(s);
}

// Scale planes laid out at the store's stride, kept for as long as the plans that read them (until
// the model is released).
std::list<std::vector<uint16_t>>& restrided_scales() {
  // A list leaves its elements in place as it grows, so adding a plane does not disturb those
  // already queued.
  static std::list<std::vector<uint16_t>> planes;
  return planes;
}

// The FP8 blocks and pieces allocated here and their cards, freed when the model is released.
struct Fp8Block {
  void* memory;
  int device;
};
std::vector<Fp8Block>& fp8_blocks() {
  static std::vector<Fp8Block> blocks;
  return blocks;
}

// The two host-to-device copies of a new 8-bit copy. The store keeps hc8_scale_stride(cols)
// scales a row; an entry with fewer groups a row has its scales spread out to that stride first
// (the gaps zero), so that every row's scales land where the kernels read them.
void queue_hc8(const pack::Hc8Entry& e, int8_t* codes, uint16_t* scales, core::LoadPlan& plan) {
  const int device = current_device();
  const uint64_t n = static_cast<uint64_t>(e.rows) * e.cols;
  core::CopyItem c;
  // The item points into the entry's own bytes, so the entry must outlive the run of the plan.
  c.source = e.data.data();
  c.length = n;
  c.output_bytes = n;
  c.device_destination = reinterpret_cast<uint64_t>(codes);
  c.destination_device = device;
  plan.add_item(c);
  core::CopyItem s = c;
  const uint32_t stride = static_cast<uint32_t>(kernels::hc8_scale_stride(static_cast<int32_t>(e.cols)));
  s.source = e.data.data() + n;
  s.length = static_cast<uint64_t>(e.rows) * e.groups * 2;
  // With 2 rows, 3 groups and a stride of 4 the plane has 8 scales: row 1 is read from byte 6 of
  // the packed scales and written at index 4, leaving indexes 3 and 7 zero. More groups than the
  // stride would overrun the row; hc8_entry rejects such entries.
  if (e.groups != stride) {
    std::vector<uint16_t>& plane = restrided_scales().emplace_back(static_cast<size_t>(e.rows) * stride, 0);
    for (uint32_t r = 0; r < e.rows; ++r)
      std::memcpy(plane.data() + static_cast<size_t>(r) * stride, e.data.data() + n + static_cast<size_t>(r) * e.groups * 2,
                  static_cast<size_t>(e.groups) * 2);
    s.source = plane.data();
    s.length = plane.size() * 2;
  }
  s.output_bytes = s.length;
  s.device_destination = reinterpret_cast<uint64_t>(scales);
  plan.add_item(s);
}

// The hc8 entry of a matrix: its bytes must hold its codes and scales, and its scales a row must
// fit the store's stride.
const pack::Hc8Entry* hc8_entry(const std::string& name, int32_t rows, int32_t cols) {
  // Tested before the casts below, which would turn -1 into 4294967295.
  if (rows <= 0 || cols <= 0) return nullptr;
  const pack::Hc8Entry* e = pack::Hc8Table::find(name, static_cast<uint32_t>(rows), static_cast<uint32_t>(cols));
  if (!e || static_cast<int32_t>(e->groups) > kernels::hc8_scale_stride(cols)) return nullptr;
  const uint64_t need = static_cast<uint64_t>(e->rows) * e->cols + static_cast<uint64_t>(e->rows) * e->groups * 2;
  return e->data.size() >= need ? e : nullptr;
}

}  // namespace

// Gives 6 entries a layer and 2 at the end, so 2 layers make 14. Shapes are rows then columns, the
// reverse of the ne0, ne1 order in matrix_rows of layer_checks.cpp.
std::vector<HcMatrix> hc_matrix_list(const StateGeometry& g) {
  const int32_t e = static_cast<int32_t>(g.hidden), h = static_cast<int32_t>(g.hc_count),
                m = static_cast<int32_t>(g.hc_rank);
  std::vector<HcMatrix> list;
  for (int64_t l = 0; l < g.layers; ++l)
    for (const char* prefix : {"hc_attn_", "hc_ffn_"}) {
      const std::string base = "blk." + std::to_string(l) + "." + prefix;
      list.push_back({base + "down.weight", m, h * e});
      list.push_back({base + "up.weight", h * e, m});
      list.push_back({base + "inject.weight", h, h * e});
    }
  list.push_back({"output_hc_down.weight", m, h * e});
  list.push_back({"output_hc_up.weight", h * e, m});
  return list;
}

// For 10 x 100 the codes take 1000 bytes, rounded to 1024, and the scales 20, rounded to 256: 1280
// in all.
uint64_t hc_fp8_piece_bytes(uint64_t rows, uint64_t cols) { return round256(rows * cols) + round256(2 * rows); }

// Uses the same range test and piece size as hc_fp8, so a caller that passes its own block there
// must give it at least this many bytes.
uint64_t hc_fp8_layer_bytes(int64_t first, int64_t end) {
  uint64_t total = 0;
  for (const auto& [name, e] : pack::hc_fp8_table())
    if (in_fp8_range(name, first, end)) total += hc_fp8_piece_bytes(e.rows, e.cols);
  return total;
}

uint64_t hc_fp8_bytes(const std::function<bool(const std::string&)>& filter, const StateGeometry& g) {
  uint64_t total = 0;
  if (pack::HcFp8Table::present()) {
    for (const auto& [name, e] : pack::hc_fp8_table())
      if (!starts_with(name, "mtp.") && filter(name)) total += hc_fp8_piece_bytes(e.rows, e.cols);
    return total;
  }
  // Without the FP8 table the figure comes from the shapes alone, at 9/8 byte an element and with
  // no rounding to 256: 4 x 64 gives 288.
  for (const HcMatrix& m : hc_matrix_list(g))
    if (filter(m.name)) total += static_cast<uint64_t>(m.rows) * static_cast<uint64_t>(m.cols) * 9 / 8;
  return total;
}

bool hc_fp8(pack::DenseTensors& dense, int64_t first, int64_t end, void* block, core::LoadPlan& plan,
            std::string& error) {
  const uint64_t total = hc_fp8_layer_bytes(first, end);
  uint8_t* cursor = static_cast<uint8_t*>(block);
  if (!block && total > 0) {
    void* p = nullptr;
    if (cudaMalloc(&p, total) != cudaSuccess) {
      cudaGetLastError();
      error = "hc_fp8: no room for " + std::to_string(total >> 20) + " MiB of FP8 hyper-connection matrices";
      return false;
    }
    // Recorded before the loop can fail, so release_hc_copies frees the block even after an error
    // return below.
    fp8_blocks().push_back(Fp8Block{p, current_device()});
    cursor = static_cast<uint8_t*>(p);
  }
  for (const auto& [name, e] : pack::hc_fp8_table()) {
    if (starts_with(name, "mtp.")) continue;
    uint64_t codes = 0, scales = 0;
    if (in_fp8_range(name, first, end)) {
      codes = reinterpret_cast<uint64_t>(cursor);
      scales = codes + round256(static_cast<uint64_t>(e.rows) * e.cols);
      queue_fp8(e, codes, scales, plan);
      // The codes' address is also the key, and the same address goes to the dense tensors below.
      hc_fp8_register(reinterpret_cast<const void*>(codes), reinterpret_cast<const uint8_t*>(codes),
                      reinterpret_cast<const uint16_t*>(scales));
      cursor += hc_fp8_piece_bytes(e.rows, e.cols);
    }
    if (!dense.add(name, e.cols, e.rows, codes, scales)) {
      error = "hc_fp8: " + name + " is in the dense pool too";
      return false;
    }
  }
  return true;
}

bool hc8_copies(const pack::DenseTensors& dense, const StateGeometry& g, core::LoadPlan& plan, std::string& error) {
  if (pack::HcFp8Table::present()) return true;
  for (const HcMatrix& m : hc_matrix_list(g)) {
    const pack::DenseTensor* t = dense.find(m.name);
    // A matrix without a device address here has nothing to key a copy by; it is passed over and
    // is not an error.
    if (!t || t->address == 0) continue;
    const pack::Hc8Entry* e = hc8_entry(m.name, m.rows, m.cols);
    int8_t* codes = nullptr;
    uint16_t* scales = nullptr;
    const void* key =
        e ? kernels::hc8_prepare(reinterpret_cast<const void*>(t->address), m.rows, m.cols, &codes, &scales) : nullptr;
    if (!key) {
      error = "hc8: no 8-bit copy of " + m.name;
      return false;
    }
    // A key without codes means there is no new memory to fill, so nothing is queued.
    if (codes) queue_hc8(*e, codes, scales, plan);
  }
  platform::log_info("trevik hc8", "8-bit hyper-connection copies, %.0f MiB of VRAM",
                     static_cast<double>(kernels::hc8_total_bytes()) / 1048576.0);
  return true;
}

// Takes the steps of hc8_copies for one matrix, but reports failure by a null return alone.
const void* Hc8Source::copy_to_device(const std::string& name, const void* source, int32_t rows, int32_t cols,
                                      core::LoadPlan& plan) {
  const pack::Hc8Entry* e = hc8_entry(name, rows, cols);
  if (!e) return nullptr;
  int8_t* codes = nullptr;
  uint16_t* scales = nullptr;
  const void* key = kernels::hc8_prepare(source, rows, cols, &codes, &scales);
  if (key && codes) queue_hc8(*e, codes, scales, plan);
  return key;
}

// Codes and scales share one allocation, so the returned pointer is the codes' address, the
// registered key and the start of the block at once. fp8_blocks keeps it for release_hc_copies;
// the caller must not free it.
void* Hc8Source::copy_f16(const std::string& name, int32_t rows, int32_t cols, core::LoadPlan& plan) {
  if (rows <= 0 || cols <= 0) return nullptr;
  const pack::HcFp8Entry* e = pack::HcFp8Table::find(name, static_cast<uint32_t>(rows), static_cast<uint32_t>(cols));
  if (!e) return nullptr;
  void* p = nullptr;
  if (cudaMalloc(&p, hc_fp8_piece_bytes(e->rows, e->cols)) != cudaSuccess) {
    cudaGetLastError();
    return nullptr;
  }
  fp8_blocks().push_back(Fp8Block{p, current_device()});
  const uint64_t codes = reinterpret_cast<uint64_t>(p);
  const uint64_t scales = codes + round256(static_cast<uint64_t>(e->rows) * e->cols);
  queue_fp8(*e, codes, scales, plan);
  hc_fp8_register(p, static_cast<const uint8_t*>(p), reinterpret_cast<const uint16_t*>(scales));
  return p;
}

void release_hc_copies() {
  // Registrations go first, so that none is left pointing at freed memory.
  hc_fp8_release_all();
  const int current = current_device();
  for (const Fp8Block& b : fp8_blocks()) {
    cudaSetDevice(b.device);  // freed on the card it was made on
    cudaFree(b.memory);
  }
  cudaSetDevice(current);
  cudaGetLastError();
  fp8_blocks().clear();
  kernels::hc8_release_all();
  // Plans that read these planes must have finished by now.
  restrided_scales().clear();
}

void GraphExecRecord::release() {
  // The reset leaves exec null, so a second call destroys nothing.
  if (exec) cudaGraphExecDestroy(exec);
  *this = GraphExecRecord{};
}

}  // namespace trevik::models::qwen4exp
