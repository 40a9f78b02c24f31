// KV block streaming: a streamed layer keeps its whole KV in the pinned host copy and holds a
// bounded number of blocks in VRAM slots. Once per window, after the rows' positions are
// selected and before the attention reads them, kv_stream_copy resolves every block those
// positions touch to a slot by a clock sweep and copies the missing blocks in. A ring layer keeps
// block b in slot b mod m (the newest m blocks) and copies block ranges between ring and host.
//
// Block-mover kinds (qsa_kv_format): 0 fp16 (k16, v16), 1 int8 (k8, v8, k8_scale, v8_scale),
// 2 q4_0 / nvfp4 (k4, v4), 3 k8v5 (k8v5_k, k8v5_v). Every failure logs under the tag "trevik" and
// ends the process with status 1; a resolve that cannot place every miss is not one (the blocks
// stay absent and the state's shortfall word stays set).
#pragma once

#include <cuda_runtime.h>

#include <cstdint>

#include "kernels/qsa/qsa_records.h"

namespace trevik::kernels {

// The copy plan of one kind: per plane the host source, the VRAM destination and the bytes of one
// block; entries past `count` are zero.
struct Runs {
  const void* src[4] = {};
  void* dst[4] = {};
  int32_t bytes[4] = {};
  int32_t count = 0;
};

// Fills the copy plan of a kind from the device planes (destinations) and host planes (sources).
__host__ __device__ inline Runs kv_stream_runs(const QsaAttnPools& pools, const KvHostPools& host, int kind,
                                               const QsaShapes& shapes) {
  const int64_t a = shapes.kv_block * shapes.n_head_kv, hd = shapes.head_dim;
  Runs r;
  auto add = [&r](const void* s, void* d, int64_t bytes) {
    r.src[r.count] = s;
    r.dst[r.count] = d;
    r.bytes[r.count] = static_cast<int32_t>(bytes);
    ++r.count;
  };
  switch (kind) {
    case 1:
      add(host.k8, pools.k8, a * hd);
      add(host.v8, pools.v8, a * hd);
      add(host.k8_scale, pools.k8_scale, a * (hd / 64) * 2);
      add(host.v8_scale, pools.v8_scale, a * (hd / 64) * 2);
      break;
    case 2:
      add(host.k4, pools.k4, a * (hd / 32) * 18);
      add(host.v4, pools.v4, a * (hd / 32) * 18);
      break;
    case 3:
      add(host.k8v5_k, pools.k8v5_k, a * (hd / 32) * 34);
      add(host.k8v5_v, pools.k8v5_v, a * (hd / 32) * 24);
      break;
    default:
      add(host.k16, pools.k16, a * hd * 2);
      add(host.v16, pools.v16, a * hd * 2);
      break;
  }
  return r;
}

// Bytes of one block of all planes of a kind.
int64_t kv_stream_block_bytes(const QsaShapes& shapes, int kind);

// Every block absent, every slot free, epoch, hand and counters 0.
void kv_stream_reset(const KvStreamMap& map, cudaStream_t stream);

// block_table[i] = i mod m for i < n.
void kv_stream_ring_table(int32_t* block_table, int64_t n, int64_t m, cudaStream_t stream);

// Resolves the blocks of `rows` rows' position lists (row r's at positions + r * stride, `budget`
// of its step entries long) and copies the missing ones from the host copy. n_slots >= 1024.
void kv_stream_copy(const KvStreamMap& map, const QsaAttnPools& pools, const KvHostPools& host, int kind,
                    const int32_t* positions, const QsaStep* steps, int64_t rows, int32_t stride,
                    const QsaShapes& shapes, cudaStream_t stream);

// The same for the slots of a batched window (int8 and k8v5 slots), one map per slot.
void kv_stream_copy_seg(const QsaSegTable& table, const int32_t* positions, const QsaStep* steps,
                        int32_t stride, const QsaShapes& shapes, cudaStream_t stream);

// Copies host blocks 0 .. n-1 into VRAM slots 0 .. n-1.
void kv_stream_stage(const QsaAttnPools& pools, const KvHostPools& host, int kind, int64_t n,
                     const QsaShapes& shapes, cudaStream_t stream);

// Blocks b0 .. b1-1 between their ring slots (b mod m) and the host copy.
void kv_stream_ring_save(const QsaAttnPools& pools, const KvHostPools& host, int kind, int64_t b0, int64_t b1,
                         int64_t m, const QsaShapes& shapes, cudaStream_t stream);
void kv_stream_ring_restore(const QsaAttnPools& pools, const KvHostPools& host, int kind, int64_t b0,
                            int64_t b1, int64_t m, const QsaShapes& shapes, cudaStream_t stream);

}  // namespace trevik::kernels
