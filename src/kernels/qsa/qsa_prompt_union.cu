#include <cstdint>
#include <cstdlib>
#include <type_traits>

#include "kernels/qsa/prompt_builds/prompt_builds.h"
#include "kernels/qsa/qsa_prompt_union.h"

namespace trevik::kernels {

namespace {

// The cap of this process, read once per entry point.
int read_cap() {
  return qsa_union_cap_of(std::getenv("TREVIK_QSA_UNION_CAP"));
}

template <class T>
bool run_union(const T* q, const QsaAttnPools* pools, const int32_t* positions, const QsaStep* steps,
               int64_t sel_cap, const QsaShapes* shapes, float* out, const T* gate, __half* out16,
               int64_t rows, void* scratch, uint64_t scratch_bytes, cudaStream_t stream, int8_t* codes,
               float* scales, int cap) {
  if (rows < 1) return true;
  const QsaShapes& s = *shapes;
  const QsaAttnPools& p = *pools;
  if (s.head_dim != 256 || s.n_head != 8 * s.n_head_kv || s.cells_per_block != 4 || sel_cap <= 0 ||
      sel_cap > 2052 || !positions || !steps || !p.block_table || !scratch ||
      scratch_bytes < qsa_prompt_union_scratch_bytes(rows) || rows > INT32_MAX)
    return false;
  if (codes && (!gate || !scales || s.n_head_kv > 8)) return false;
  if (p.k4 || p.v4 || p.k8v5_k || p.k8v5_v) return false;
  const bool int8 = p.k8 != nullptr;
  if (int8 ? !(p.v8 && p.k8_scale && p.v8_scale) : !(p.k16 && p.v16)) return false;
  int device = 0;
  if (cudaGetDevice(&device) != cudaSuccess || device < 0 || device >= 64) {
    cudaGetLastError();
    return false;
  }
  qsa_prompt::UnionCall c{};
  c.q = q;
  c.gate = gate;
  c.f32 = std::is_same_v<T, float>;
  c.pools = pools;
  c.positions = positions;
  c.steps = steps;
  c.sel_cap = sel_cap;
  c.rows = rows;
  c.n_kv = static_cast<int32_t>(s.n_head_kv);
  c.kv_block = static_cast<int32_t>(s.kv_block);
  c.out = out;
  c.out16 = out16;
  c.scratch = scratch;
  c.codes = codes;
  c.scales = scales;
  c.cap = cap;
  c.device = device;
  c.stream = stream;
  return qsa_prompt::union_launch(c);
}

}  // namespace

bool qsa_prompt_union_probe() {
  return qsa_prompt::union_probe();
}

uint64_t qsa_prompt_union_scratch_bytes(int64_t rows) {
  return static_cast<uint64_t>((rows + 7) / 8) * sizeof(UnionTile) + static_cast<uint64_t>(rows) * 36 + 256;
}

int qsa_union_cap_of(const char* value) {
  if (!value) return kQsaUnionMax;
  char* end = nullptr;
  const long long v = std::strtoll(value, &end, 10);
  if (end == value || v <= 0) return 1;
  return v < kQsaUnionMax ? static_cast<int>(v) : kQsaUnionMax;
}

bool qsa_prompt_attn_union(const uint16_t* q, const QsaAttnPools* pools, const int32_t* positions,
                           const QsaStep* steps, int64_t sel_cap, const QsaShapes* shapes, float* out,
                           const uint16_t* gate, __half* out16, int64_t rows, void* scratch,
                           uint64_t scratch_bytes, cudaStream_t stream, int8_t* codes, float* scales) {
  static const int cap = read_cap();
  return run_union(q, pools, positions, steps, sel_cap, shapes, out, gate, out16, rows, scratch,
                   scratch_bytes, stream, codes, scales, cap);
}

bool qsa_prompt_attn_union_f32(const float* q, const QsaAttnPools* pools, const int32_t* positions,
                               const QsaStep* steps, int64_t sel_cap, const QsaShapes* shapes, float* out,
                               const float* gate, __half* out16, int64_t rows, void* scratch,
                               uint64_t scratch_bytes, cudaStream_t stream, int8_t* codes, float* scales) {
  static const int cap = read_cap();
  return run_union(q, pools, positions, steps, sel_cap, shapes, out, gate, out16, rows, scratch,
                   scratch_bytes, stream, codes, scales, cap);
}

}  // namespace trevik::kernels
