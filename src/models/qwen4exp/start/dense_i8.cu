#include "models/qwen4exp/start/dense_i8.h"

#include <vector>

#include "kernels/mmvq/native_mmvq.h"
#include "models/qwen4exp/serve/native_dense.h"

namespace trevik::models::qwen4exp {

namespace {

uint64_t align256(uint64_t v) {
  return (v + 255) / 256 * 256;
}

bool listed(const Int8TensorMap::Entry& e, int64_t first, int64_t end, bool include_unlayered) {
  return e.layer < 0 ? include_unlayered : e.layer >= first && e.layer < end;
}

// [offset, offset + bytes) within a section of `size` bytes, without overflow.
bool inside(int64_t offset, uint64_t bytes, uint64_t size) {
  return offset >= 0 && static_cast<uint64_t>(offset) <= size && bytes <= size - static_cast<uint64_t>(offset);
}

}  // namespace

uint64_t dense_i8_entry_bytes(int64_t in, int64_t out) {
  return align256(4 * static_cast<uint64_t>(out)) + align256(static_cast<uint64_t>(out) * static_cast<uint64_t>(in));
}

uint64_t dense_i8_block_bytes(const Int8TensorMap& map, int64_t first, int64_t end, bool include_unlayered) {
  uint64_t total = 0;
  for (const Int8TensorMap::Entry& e : map.entries())
    if (listed(e, first, end, include_unlayered)) total += dense_i8_entry_bytes(e.in, e.out);
  return total;
}

bool load_dense_i8(const Int8TensorMap& map, const pack::PackFile& pack, pack::DenseTensors& tensors, uint64_t block,
                   int64_t first, int64_t end, bool include_unlayered, int32_t device, uint64_t scratch,
                   core::LoadPlan& plan, std::string& error) {
  const pack::PackSection section = pack.section(map.section());
  const uint64_t size = section.empty() ? 0 : section.size();
  if (size == 0) {
    error = "dense_i8: the pack has no " + map.section() + " section";
    return false;
  }
  const int32_t file = plan.file_index(section.path);
  uint64_t at = 0;
  for (const Int8TensorMap::Entry& e : map.entries()) {
    if (!listed(e, first, end, include_unlayered)) continue;
    const uint64_t offset = at;
    at += dense_i8_entry_bytes(e.in, e.out);
    const pack::DenseTensor* t = tensors.find(e.name);
    if (t == nullptr) {
      error = "dense_i8: " + e.name + " is in the dense index but not in the weight table";
      return false;
    }
    if (e.in != t->ne0 || e.out != t->ne1 || e.in <= 0 || e.out <= 0 || e.in % 128 != 0 || e.out % 128 != 0) {
      error = "dense_i8: " + e.name + " is " + std::to_string(e.in) + " x " + std::to_string(e.out) + " in the index, " +
              std::to_string(t->ne0) + " x " + std::to_string(t->ne1) + " in the model";
      return false;
    }
    const uint64_t rows = static_cast<uint64_t>(e.in) * static_cast<uint64_t>(e.out);
    const uint64_t scales = 4 * static_cast<uint64_t>(e.out);
    // A meta that points past its section would read other sections or past the file.
    if (!inside(e.offset, rows, size) || !inside(e.scales_offset, scales, size)) {
      error = "dense_i8: " + e.name + " lies outside the " + map.section() + " section";
      return false;
    }
    const uint64_t codes = block + offset;
    core::CopyItem item;
    item.file = file;
    item.source_offset = section.offset + static_cast<uint64_t>(e.offset);
    item.length = rows;
    item.device_destination = codes;
    item.destination_device = device;
    item.output_bytes = core::kDeriveOutputBytes;
    plan.add_item(item);
    item.source_offset = section.offset + static_cast<uint64_t>(e.scales_offset);
    item.length = scales;
    item.device_destination = codes + align256(rows);
    item.output_bytes = core::kDeriveOutputBytes;
    plan.add_item(item);
    tensors.set_i8_copy(e.name, codes, dense_i8_entry_bytes(e.in, e.out));
    if (scratch != 0 && is_dense_matrix_name(e.name) && e.name != "blk.1.ple_key.weight" &&
        !tensors.set_alt_form(e.name, codes, kernels::kInt8RowType, scratch)) {
      error = "dense_i8: " + e.name + " also has GGUF blocks loaded";
      return false;
    }
  }
  return true;
}

}  // namespace trevik::models::qwen4exp
