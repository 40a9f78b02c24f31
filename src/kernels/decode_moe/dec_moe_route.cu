// Device routing and the decode MoE plan: classification of the entries, the peer cap, staging,
// the groups of VRAM-resident experts, the published plans, the q8_1 rows and the doorbells.
#include <trevik/kernels/launch.h>
#include <trevik/kernels/pdl.h>
#include <trevik/kernels/sync.h>

#include <cstdlib>

#include "kernels/decode_moe/dec_moe.h"
#include "kernels/decode_moe/dec_moe_classify.h"
#include "kernels/decode_moe/dec_moe_internal.h"
#include "kernels/experts/q8_1_rows.h"

namespace trevik::kernels {

__global__ void __launch_bounds__(256) dm_route_kernel(DmRouteArgs a) {
  if (a.gate_inp) launch_dependents();
  grid_dependency_wait();
  __shared__ DmShared s;
  const int t = static_cast<int>(threadIdx.x);
  const int n = a.tokens * a.picks;
  if (t < n) s.ids[t] = a.ids[t];
  __syncthreads();
  dm_classify_route(s, a, n);
  dm_count_kinds(s, n);
  const int n_peer = s.n_peer1 + s.n_further[0] + s.n_further[1];
  const bool plans = a.mode != 2, publish = a.mode != 1;

  if (blockIdx.x == 0) {
    if (plans) {
      dm_group(s, n, kDmVram);
      DmPlan* p = a.plan;
      if (t < n) {
        p->kind[t] = s.kind[t];
        if (s.leader[t] >= 0) {
          const int pos = dm_position(s, t);
          p->ent[pos] = t;
          p->tok[pos] = t / a.picks;
        }
        if (s.leader[t] == t) {
          const int g = s.gidx[t];
          const int slot = a.res[s.ids[t]];
          p->gstart[g] = s.gst[t];
          const uint64_t off = a.slot_offsets ? a.slot_offsets[slot]
                                              : static_cast<uint64_t>(slot) * static_cast<uint64_t>(a.slot_bytes);
          p->blob[g] = a.arena + off;
        }
      }
      if (t == 0) {
        p->n_groups = s.n_groups;
        p->n_entries = s.n_grouped;
        p->gstart[s.n_groups] = s.n_grouped;
        p->n_peer = n_peer;
        p->n_cpu = s.n_cpu;
        if (!a.stage_src) p->staged.n_groups = p->staged.n_entries = 0;
      }
    }
    if (publish) {
      dm_write_host_plan(s, a.host_plan, a, n, kDmPeer, s.n_peer1, s.n_gpu);
      for (int j = 0; j < a.n_further; ++j)
        dm_write_host_plan(s, a.further_plan[j], a, n, kDmFurther + j, s.n_further[j], s.n_gpu);
      if (a.mode == 2 && a.plan_kinds) {
        if (t < n) a.plan->kind[t] = s.kind[t];
        if (t == 0) {
          a.plan->n_peer = n_peer;
          a.plan->n_cpu = s.n_cpu;
        }
      }
    }
  } else {
    const int64_t i = static_cast<int64_t>(blockIdx.x - 1) * 256 + t;
    const float v = a.x[i];
    const bool rows_out = n_peer > 0 || a.publish_rows;
    if (a.mode != 2 || rows_out) {
      block_q8_1* q = (a.mode == 2 ? a.q8_publish : a.q8) + i / 32;
      quantize_q8_1_lane(v, q, static_cast<unsigned>(t % 32));
      if (a.mode != 1 && rows_out) {
        // The mirror gets the same bits as the local rows (lane 0 wrote d and s).
        block_q8_1* m = a.q8_mirror + i / 32;
        m->qs[t % 32] = q->qs[t % 32];
        if (t % 32 == 0) {
          m->d = q->d;
          m->s = q->s;
        }
      }
    }
    if (publish && s.n_cpu > 0) a.cpu_rows[i] = v;
    if (plans && a.gate_inp) {
      float prod = v * __bfloat162float(a.gate_inp[i % a.n_embd]);
      for (int d = 16; d > 0; d >>= 1) prod += __shfl_xor_sync(0xffffffffu, prod, d);
      __shared__ float warp_sum[8];
      if (t % 32 == 0) warp_sum[t / 32] = prod;
      __syncthreads();
      if (t == 0) {
        float sum = warp_sum[0];
        for (int w = 1; w < 8; ++w) sum += warp_sum[w];
        a.gate_part[blockIdx.x - 1] = sum;
      }
    }
  }
  if (!publish) return;
  __threadfence_system();
  __syncthreads();
  if (t == 0) {
    const unsigned done = atomicAdd(a.grid_counter, 1u) + 1u;
    if (done == gridDim.x) {
      *a.grid_counter = 0;
      dm_ring(s, a);
    }
  }
}

__global__ void __launch_bounds__(256) dm_stage_kernel(DmRouteArgs a, uint8_t* stage, int64_t stride, int64_t blob) {
  __shared__ DmShared s;
  const int t = static_cast<int>(threadIdx.x);
  const int n = a.tokens * a.picks;
  if (t < n) s.ids[t] = __ldcg(a.ids + t);
  __syncthreads();
  dm_classify_valid(s, n, a.picks, a.n_expert);
  if (t < n) s.kind[t] = s.valid[t] && a.res[s.ids[t]] >= 0 ? kDmVram : kDmCpu;
  __syncthreads();
  dm_choose_staged(s, n, a.picks, a.stage_src, a.stage_budget);
  dm_group(s, n, kDmStaged);
  const int groups = s.n_groups < kDmStageSlots ? s.n_groups : kDmStageSlots;
  __shared__ uint64_t src[kDmStageSlots];
  if (t < n && s.leader[t] == t && s.gidx[t] < groups) src[s.gidx[t]] = a.stage_src[s.ids[t]];
  __syncthreads();
  if (blockIdx.x == 0) {
    DmStagedPart& p = a.plan->staged;
    if (t < n && s.leader[t] >= 0) {
      const int pos = dm_position(s, t);
      p.ent[pos] = t;
      p.tok[pos] = t / a.picks;
    }
    if (t < n && s.leader[t] == t && s.gidx[t] <= groups) p.gstart[s.gidx[t]] = s.gst[t];
    if (t < groups) p.blob[t] = reinterpret_cast<uint64_t>(stage) + static_cast<uint64_t>(t) * stride + src[t] % 128;
    if (t == 0) {
      if (s.n_groups <= kDmStageSlots) p.gstart[groups] = s.n_grouped;
      p.n_groups = groups;
      p.n_entries = s.n_grouped;
    }
  }
  const int64_t threads = static_cast<int64_t>(gridDim.x) * blockDim.x;
  const int64_t me = static_cast<int64_t>(blockIdx.x) * blockDim.x + t;
  for (int g = 0; g < groups; ++g) {
    const uint64_t from = src[g] / 128 * 128;
    const int64_t pieces = static_cast<int64_t>((src[g] % 128 + static_cast<uint64_t>(blob) + 127) / 128 * 8);
    const uint4* in = reinterpret_cast<const uint4*>(from);
    uint4* out = reinterpret_cast<uint4*>(stage + g * stride);
    for (int64_t base = me * 4; base < pieces; base += threads * 4) {
      uint4 v[4];
      for (int k = 0; k < 4; ++k)
        if (base + k < pieces) v[k] = __ldcv(in + base + k);
      for (int k = 0; k < 4; ++k)
        if (base + k < pieces) out[base + k] = v[k];
    }
  }
}

void dec_moe_route(const DmRouteArgs& a, cudaStream_t stream) {
  const int entries = a.tokens * a.picks;
  if (a.tokens < 1 || a.picks < 1 || entries > kDmMaxEntries || a.n_embd <= 0 || a.n_embd % 256 != 0)
    experts_fatal("dec_moe_route: %d entries / n_embd %d", entries, a.n_embd);
  if (a.mode < 0 || a.mode > 2 || a.n_further < 0 || a.n_further > 2)
    experts_fatal("dec_moe_route: mode %d with %d further peers (modes 0 to 2, at most 2 further peers)", a.mode,
             a.n_further);
  LaunchShape shape;
  shape.grid = dim3(static_cast<unsigned>((static_cast<int64_t>(a.tokens) * a.n_embd + 255) / 256 + 1));
  shape.block = dim3(256);
  shape.stream = stream;
  dm_check_launch("dec_moe_route", launch(shape, dm_route_kernel, a));
}

void dec_moe_stage(const DmRouteArgs& a, uint8_t* stage, int64_t stride, int64_t blob, int blocks,
                   cudaStream_t stream) {
  const int entries = a.tokens * a.picks;
  if (a.tokens < 1 || a.picks < 1 || entries > kDmMaxEntries || !a.stage_src || !a.stage_budget || blob <= 0 ||
      blob % 16 != 0 || stride % 128 != 0 || stride < (blob + 254) / 128 * 128 || blocks <= 0)
    experts_fatal("dec_moe_stage: %d entries, blob %lld, stride %lld", entries, static_cast<long long>(blob),
             static_cast<long long>(stride));
  LaunchShape shape;
  shape.grid = dim3(static_cast<unsigned>(blocks));
  shape.block = dim3(256);
  shape.stream = stream;
  dm_check_launch("dec_moe_stage", launch(shape, dm_stage_kernel, a, stage, stride, blob));
}

int64_t dm_entry_scratch_bytes(int width) {
  return static_cast<int64_t>(width) * 1024 + static_cast<int64_t>(width) / 32 * 4608 + 256;
}

}  // namespace trevik::kernels
