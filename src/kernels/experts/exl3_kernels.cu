// The EXL3 experts: the checks, the per-card state and the launches; the kernels build in
// exl3_builds/.
#include <trevik/kernels/launch.h>
#include <trevik/kernels/launch_dependent.h>
#include <trevik/kernels/pdl.h>


#include "kernels/experts/exl3_builds/exl3_builds.h"
#include "kernels/experts/exl3_kernels.h"
#include "kernels/experts/q8_1_rows.h"
#include "platform/gpu/smem_raise.h"

namespace trevik::kernels {
namespace {

using exl3_build::RowsArgs;
using exl3_build::RowsKernel;
using exl3_build::DequantKernel;
using exl3_build::DecodeKernel;

constexpr int kDequantSmem = 128 * 129 * 4;  // one 128 x 128 block, row pitch 129 floats

int64_t align256(int64_t x) {
  return (x + 255) & ~int64_t{255};
}

constexpr int kBitrates[11] = {2, 3, 4, 5, 6, 7, 8, 10, 12, 14, 16};

int bitrate_slot(int t) {
  for (int i = 0; i < 11; ++i)
    if (kBitrates[i] == t) return i;
  return -1;
}

// Restores the calling thread's launch state on every way out.
struct LaunchStateGuard {
  PdlSaved saved = pdl_save();
  ~LaunchStateGuard() { pdl_restore(saved); }
};

bool width_ok(int64_t w) {
  return w > 0 && w % 128 == 0 && w < (int64_t{1} << 23);
}

}  // namespace

int32_t exl3_half_bits(int32_t type) {
  return is_exl3_type(type) ? type - 160 : 0;
}

bool exl3_types_ok(int32_t gate_up_type, int32_t down_type, int64_t n_embd, int64_t n_ff) {
  return is_exl3_type(gate_up_type) && is_exl3_type(down_type) && width_ok(n_embd) && width_ok(n_ff);
}

void exl3_copy_rows(const float* src, float* dst, int64_t count, cudaStream_t stream) {
  if (count <= 0) return;
  LaunchShape shape;
  shape.grid = dim3(static_cast<unsigned>((count + 255) / 256));
  shape.block = dim3(256);
  shape.stream = stream;
  launch(shape, exl3_build::entry_kernels().copy, src, dst, count);
  exit_on_stage_error("exl3_copy_rows");
}

void exl3_decode_tiles(int32_t type, const uint8_t* tiles, int tiles_count, __half* out,
                       cudaStream_t stream) {
  const DecodeKernel k = exl3_build::decode(exl3_half_bits(type));
  if (!k) experts_fatal("exl3 decoder: type %d", type);
  LaunchShape shape;
  shape.grid = dim3(2);
  shape.block = dim3(64);
  shape.stream = stream;
  launch(shape, k, tiles, tiles_count, out);
  exit_on_stage_error("exl3 decoder");
}

void exl3_dequantize(int32_t type, DqArgs& args, int count, cudaStream_t stream) {
  count = count < 0 ? 0 : (count > 8 ? 8 : count);
  int32_t total = 0;
  for (int i = 0; i < count; ++i) {
    DqEntry& e = args.entries[i];
    e.blocks_k = e.k / 128;
    e.blocks_total = (e.k / 128) * (e.n / 128);
    e.first_block = total;
    total += e.blocks_total;
  }
  args.count = count;
  if (total <= 0) return;
  const int t = exl3_half_bits(type);
  const int slot = bitrate_slot(t);
  if (slot < 0) experts_fatal("exl3 dequantizer: type %d", type);
  const DequantKernel k = exl3_build::dequant(t);
  if (const cudaError_t e = core::raise_smem_once(k, kDequantSmem); e != cudaSuccess) {
    cudaGetLastError();
    experts_fatal("%s: %s", "exl3 dequantizer shared memory", cudaGetErrorString(e));
  }
  LaunchShape shape;
  shape.grid = dim3(static_cast<unsigned>(total));
  shape.block = dim3(512);
  shape.smem = kDequantSmem;
  shape.stream = stream;
  launch(shape, k, args);
  exit_on_stage_error("exl3 dequantizer");
}

void exl3_dequant_gu(const NativeExpertLayout& l, const uint8_t* const* blobs, __half* const* dst, int count,
                     cudaStream_t stream) {
  if (count <= 0) return;
  const int n = count > 4 ? 4 : count;
  const auto E = static_cast<int32_t>(l.n_embd), F = static_cast<int32_t>(l.n_ff);
  DqArgs args{};
  for (int j = 0; j < n; ++j) {
    const auto* tail = reinterpret_cast<const __half*>(blobs[j] + l.blob_bytes - 6 * (l.n_embd + l.n_ff));
    args.entries[2 * j] = DqEntry{blobs[j], tail, tail + E, dst[j], E, F, 2, 0, 0, 0, 0};
    args.entries[2 * j + 1] =
        DqEntry{blobs[j] + l.up_offset, tail + (E + F), tail + (2 * E + F), dst[j], E, F, 2, 1, 0, 0, 0};
  }
  exl3_dequantize(l.gate_type, args, 2 * n, stream);
}

void exl3_dequant_down(const NativeExpertLayout& l, const uint8_t* const* blobs, __half* const* dst,
                       int count, cudaStream_t stream) {
  if (count <= 0) return;
  const int n = count > 4 ? 4 : count;
  const auto E = static_cast<int32_t>(l.n_embd), F = static_cast<int32_t>(l.n_ff);
  DqArgs args{};
  for (int j = 0; j < n; ++j) {
    const auto* tail = reinterpret_cast<const __half*>(blobs[j] + l.blob_bytes - 6 * (l.n_embd + l.n_ff));
    args.entries[j] = DqEntry{
        blobs[j] + l.down_offset, tail + 2 * (E + F), tail + 2 * (E + F) + F, dst[j], F, E, 1, 0, 0, 0, 0};
  }
  exl3_dequantize(l.down_type, args, n, stream);
}

void exl3_expert_grouped(const NativeExpertLayout& l, const uint64_t* expert_blobs,
                         const int32_t* group_starts, const int32_t* group_count, const int32_t* entry_rows,
                         const int32_t* input_rows, int64_t groups, int64_t entries, const float* x,
                         void* scratch, float* y, cudaStream_t stream, int64_t max_groups) {
  if (groups < 1 || entries < 1) return;
  if (!exl3_types_ok(l.gate_type, l.down_type, l.n_embd, l.n_ff))
    experts_fatal("exl3_expert_grouped: types %d / %d at %lld x %lld", l.gate_type, l.down_type,
                  static_cast<long long>(l.n_embd), static_cast<long long>(l.n_ff));
  if (entries > 65535 || groups > 65535)
    experts_fatal("exl3_expert_grouped: %lld entries, %lld groups", static_cast<long long>(entries),
                  static_cast<long long>(groups));
  const int tg = exl3_half_bits(l.gate_type), td = exl3_half_bits(l.down_type);
  const int64_t R = entries, E = l.n_embd, F = l.n_ff;
  auto* p = static_cast<char*>(scratch);
  auto take = [&p](int64_t bytes) {
    char* at = p;
    p += align256(bytes);
    return at;
  };
  const ActRef gu_act{reinterpret_cast<__half*>(take(4 * R * E)), reinterpret_cast<__half*>(take(4 * R * E)),
                      reinterpret_cast<float*>(take(8 * R * (E / 128)))};
  auto* gu_out = reinterpret_cast<float*>(take(8 * R * F));
  const ActRef down_act{reinterpret_cast<__half*>(take(2 * R * F)),
                        reinterpret_cast<__half*>(take(2 * R * F)),
                        reinterpret_cast<float*>(take(4 * R * (F / 128)))};
  auto* down_out = reinterpret_cast<float*>(take(4 * R * E));
  const uint64_t tail = static_cast<uint64_t>(l.blob_bytes - 6 * (E + F));
  const auto gy = static_cast<unsigned>(max_groups >= 1 && max_groups <= groups ? max_groups : groups);
  const auto e32 = static_cast<int32_t>(E), f32 = static_cast<int32_t>(F), r32 = static_cast<int32_t>(R);

  LaunchShape in_shape;
  in_shape.grid = dim3(static_cast<unsigned>(E / 64), static_cast<unsigned>(R));
  in_shape.block = dim3(128);
  in_shape.stream = stream;
  const exl3_build::EntryKernels& ek = exl3_build::entry_kernels();
  launch(in_shape, ek.in, expert_blobs, group_starts, group_count, input_rows, x, gu_act, tail, e32, f32, r32);

  const LaunchStateGuard guard;
  pdl_state().allowed = true;
  pdl_state().plain_left = 0;
  const RowsKernel gu = exl3_build::rows(tg, (E / 128) % 5 == 0 ? 5 : 8);
  const RowsKernel dn = exl3_build::rows(td, (F / 128) % 5 == 0 ? 5 : 8);
  if (!gu) experts_fatal("exl3_expert_grouped: bitrate %d/2", tg);
  if (!dn) experts_fatal("exl3_expert_grouped: bitrate %d/2", td);
  const RowsArgs gu_args{
      expert_blobs, group_starts, group_count, gu_act, gu_out, 0, static_cast<uint64_t>(l.up_offset), R, 2,
      e32,          f32};
  launch_dependent(dim3(static_cast<unsigned>(2 * F / 16), gy), dim3((E / 128) % 5 == 0 ? 160 : 256), 0,
                   stream, gu, gu_args);
  launch_dependent(dim3(static_cast<unsigned>(F / 128), static_cast<unsigned>(R)), dim3(128), 0, stream,
                   ek.mid, expert_blobs, group_starts, group_count, gu_out, down_act, tail, e32, f32, r32);
  const RowsArgs dn_args{expert_blobs,
                         group_starts,
                         group_count,
                         down_act,
                         down_out,
                         static_cast<uint64_t>(l.down_offset),
                         0,
                         R,
                         1,
                         f32,
                         e32};
  launch_dependent(dim3(static_cast<unsigned>(E / 16), gy), dim3((F / 128) % 5 == 0 ? 160 : 256), 0, stream,
                   dn, dn_args);
  launch_dependent(dim3(static_cast<unsigned>(E / 128), static_cast<unsigned>(R)), dim3(128), 0, stream,
                   ek.out, expert_blobs, group_starts, group_count, entry_rows, down_out, y, tail, e32, f32);
  exit_on_stage_error("exl3_expert_grouped");
}

}  // namespace trevik::kernels
