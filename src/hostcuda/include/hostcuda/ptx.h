// Host flavour: the bodies of the PTX-level operations behind the wrappers in
// include/trevik/kernels/ (tensor-core products, matrix loads, transaction barriers, bulk and
// tensor copies, cluster operations). Each has the per-thread meaning of the instruction.
#pragma once

#include <cstdint>

#include "cuda.h"
#include "vector_types.h"

namespace trevik::hostcuda {

// ---- warp-level matrix products ----------------------------------------------------------

// The mma.sync shapes and types. Float products are exact in f32; each output element is
// c + a0*b0 + a1*b1 + ... added in ascending k, every addition rounded to f32 (the f16
// accumulator is widened to f32 and rounded to f16 once at the end). tf32 operands use only
// their upper 19 bits. Integer products wrap modulo 2^32.
enum class MmaKind {
  f32_f16_k16,   // m16n8k16 f16 x f16 + f32
  f32_bf16_k16,  // m16n8k16 bf16 x bf16 + f32
  f16_f16_k16,   // m16n8k16 f16 x f16 + f16
  f32_tf32_k8,   // m16n8k8 tf32 x tf32 + f32
  s32_s8s8_k32,  // m16n8k32 s8 x s8 + s32
  s32_u8s8_k32,  // m16n8k32 u8 x s8 + s32
  s32_u8u8_k32,  // m16n8k32 u8 x u8 + s32
  s32_s8s8_k16,  // m16n8k16 s8 x s8 + s32
  f32_e4m3_k32,  // m16n8k32 e4m3 x e4m3 + f32
};

// One lane's registers: A, B and C in, D out (f32 and s32 values as their bits).
struct MmaLane {
  MmaKind kind;
  std::uint32_t a[4];
  std::uint32_t b[2];
  std::uint32_t c[4];
  std::uint32_t d[4];
};
// A warp collective over all 32 lanes.
void mma_sync(MmaLane& lane);

// ldmatrix .m8n8 .b16 with `num` matrices (1, 2 or 4): the lane supplies one row address and
// receives `num` registers.
void ldmatrix(const void* row, std::uint32_t* regs, int num, bool trans);

// ---- transaction barriers ------------------------------------------------------------------

// The 64-bit object: pending arrivals in bits 0-19, expected arrivals in bits 20-39, the
// transaction count (signed, 21 bits) in bits 40-60 and the phase parity in bit 63.
void mbarrier_init(std::uint64_t* bar, unsigned count);
std::uint64_t mbarrier_arrive(std::uint64_t* bar, unsigned count);  // the phase parity before
std::uint64_t mbarrier_arrive_expect_tx(std::uint64_t* bar, unsigned bytes);
void mbarrier_expect_tx(std::uint64_t* bar, unsigned bytes);
void mbarrier_complete_tx(std::uint64_t* bar, unsigned bytes);
bool mbarrier_test_wait_parity(const std::uint64_t* bar, unsigned parity);
// As the test, but a thread whose phase is not complete lets the others run first.
bool mbarrier_try_wait_parity(const std::uint64_t* bar, unsigned parity);
// Arrives once all of the thread's earlier cp.async copies are complete.
void cp_async_mbarrier_arrive(std::uint64_t* bar, bool noinc);

// ---- bulk and tensor copies --------------------------------------------------------------

void bulk_copy_g2s(void* dst, const void* src, unsigned bytes, std::uint64_t* bar);
// A tile-mode tensor load of the box at `coords` (innermost first). `cta_mask` (cluster
// multicast) lands the box and completes the barrier at the same offsets in every block of the
// cluster whose rank is set; 0 means the calling block only.
void tensor_load(void* dst, const CUtensorMap* map, const int* coords, int rank, std::uint64_t* bar,
                 std::uint16_t cta_mask);

// A tile-mode tensor store of the box at `coords` from shared memory: elements outside the
// tensor are not written. With `add`, each element is added to the tensor's (f32, f16 or bf16,
// rounded to nearest even; integers wrap), atomically per element.
void tensor_store(const CUtensorMap* map, const int* coords, int rank, const void* src, bool add);

// st.async: stores `bytes` at `dst` (another block's shared memory) and completes that many bytes
// of the transaction count of `bar` there.
void store_async_remote(void* dst, const void* value, unsigned bytes, std::uint64_t* bar);

// The fields of an encoded tensor map.
struct TensorMapFields {
  int dtype = 0, rank = 0, interleave = 0, swizzle = 0, l2 = 0, oob_fill = 0;
  const unsigned char* address = nullptr;
  std::uint64_t dims[5] = {};
  std::uint64_t strides[5] = {};  // bytes; strides[0] is the element size
  std::uint32_t box[5] = {};
  std::uint32_t element_strides[5] = {};
};
bool decode_tensor_map(const CUtensorMap* map, TensorMapFields* out);
unsigned tensor_element_bytes(int dtype);

CUresult tensor_map_encode_tiled(CUtensorMap* tensorMap, CUtensorMapDataType tensorDataType,
                                 cuuint32_t tensorRank, void* globalAddress, const cuuint64_t* globalDim,
                                 const cuuint64_t* globalStrides, const cuuint32_t* boxDim,
                                 const cuuint32_t* elementStrides, CUtensorMapInterleave interleave,
                                 CUtensorMapSwizzle swizzle, CUtensorMapL2promotion l2Promotion,
                                 CUtensorMapFloatOOBfill oobFill);

// ---- clusters ------------------------------------------------------------------------------

unsigned cluster_rank();  // the block's rank in its cluster
unsigned cluster_size();  // blocks per cluster (1 without clusters)
dim3 cluster_dim();
uint3 cluster_block_index();  // the block's position in its cluster
void cluster_barrier_arrive();
void cluster_barrier_wait();
// The address in block `rank`'s shared memory that corresponds to `p` in the caller's.
void* map_shared_rank(const void* p, unsigned rank);

// ---- programmatic dependent launch ---------------------------------------------------------

void grid_dependency_wait();
void launch_dependents();

}  // namespace trevik::hostcuda
