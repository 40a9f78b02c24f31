/*
 * Works out one stride that holds the largest expert blob and keeps consecutive blobs aligned to
 * the present layers' block sizes.
 */
#include "models/hy4flash/experts.h"

#include "kernels/cpu/block_format.h"
#include "pack/json.h"

namespace trevik::models::hy4flash {

uint64_t expert_blob_stride(const std::vector<Hy4ExpertLayer>& layout) {
  uint64_t unit = 16;
  uint64_t largest = 0;
  for (const Hy4ExpertLayer& l : layout) {
    if (l.blob_bytes > largest) largest = l.blob_bytes;
    if (!l.present) continue;
    for (int32_t type : {l.gate_type, l.down_type}) {
      const uint64_t b = kernels::cpu::block_bytes(type);
      // The least common multiple: 16 with a 34-byte block has gcd 2, giving 34 * 8 = 272.
      if (b != 0) unit = b * (unit / pack::gcd_u64(unit, b));
    }
  }
  if (largest == 0) return 0;
  return (largest + unit - 1) / unit * unit;
}

}  // namespace trevik::models::hy4flash
