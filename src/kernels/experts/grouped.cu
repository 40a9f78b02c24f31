// The grouped expert feed-forward: picks the kernels of each stage from the layout, the entry
// count and the group count, and enqueues gate/up, activation and down on one stream.
#include <trevik/kernels/launch.h>
#include <trevik/kernels/launch_dependent.h>

#include <cmath>

#include "kernels/experts/exl3_kernels.h"
#include "kernels/experts/expert_kernels.h"
#include "kernels/experts/q8_1_rows.h"
#include "platform/trace_settings.h"

namespace trevik::kernels {
namespace {

int64_t align256(int64_t x) {
  return (x + 255) & ~int64_t{255};
}

bool above_zero(float v) {
  return v > 0.0f;
}  // NaN is not above 0

enum class Variant { plain, limit, softcap, gelu };

bool four_aligned(const NativeExpertLayout& l) {
  return l.n_ff % 2 == 0 && l.gate_row_bytes % 4 == 0 && l.up_row_bytes % 4 == 0 && l.up_offset % 4 == 0;
}

bool has_lattice_stage(int32_t t) {
  return t == 16 || t == 17 || t == 18 || t == 19 || t == 22 || t == 29;
}

// The gate/up instance of a layer (the tensor-core stream rows are served by the rows below).
void launch_gate_up(const NativeExpertLayout& l, const GateUpArgs& a, int64_t groups, int64_t entries,
                    unsigned slots, cudaStream_t stream) {
  const int32_t t = l.gate_type;
  if (l.up_type != t) {
    if (l.n_embd != 2560 || !four_aligned(l))
      experts_fatal("native_expert_grouped: gate %d / up %d rows need the default kernels", t, l.up_type);
    if (t != 22 || l.up_type != 16) experts_fatal("native_expert_grouped: gate %d / up %d", t, l.up_type);
    launch_gu2(22, 16, 80, l, a, slots, stream);
    return;
  }
  if (groups <= 256 && l.n_embd == 2304 && l.n_ff % 16 == 0) {
    if (t == 40 && entries >= 160) {
      launch_gu_stream(40, 2, l, a, stream);
      return;
    }
    if (t == 46) {
      launch_gu_stream(46, entries >= 160 ? 2 : 1, l, a, stream);
      return;
    }
  }
  const bool pairs = t == 16 || t == 17 || t == 18 || t == 19 || t == 21 || t == 22 || t == 42;
  if (pairs && (l.n_embd == 2560 || l.n_embd == 5120) && four_aligned(l)) {
    launch_gu2(t, t, l.n_embd == 2560 ? 80 : 160, l, a, slots, stream);
    return;
  }
  if (t == 40 && l.n_embd == 2048 && gu_rows2_enabled() && entries <= 16 && l.n_ff % 2 == 0) {
    launch_gu_rows2(l, a, slots, stream);
    return;
  }
  int units = 0;
  if ((t == 8 || t == 46) && l.n_embd == 2304) units = 288;
  if (t == 40 && l.n_embd == 2304) units = 144;
  if ((t == 40 || t == 39) && l.n_embd == 2048) units = 128;
  const bool stage = has_lattice_stage(t);
  if (!gu_multi_instance(t, stage, units)) experts_fatal("native_expert_grouped: gate/up type %d", t);
  launch_gu_multi(t, stage, units, l, a, slots, stream);
}

void launch_down(const NativeExpertLayout& l, const DownArgs& a, int64_t groups, int64_t entries,
                 unsigned slots, cudaStream_t stream) {
  const int32_t t = l.down_type;
  const bool iq = t == 16 || t == 17 || t == 18 || t == 19 || t == 21 || t == 22 || t == 23 || t == 29;
  const bool stream_shape =
      l.n_ff == 1152 && groups <= 256 && ((t == 40 && l.n_embd % 32 == 0) || (t == 46 && l.n_embd % 16 == 0));
  if (stream_shape) {
    launch_down_stream(t, entries >= 160 ? 2 : 1, l, a, stream);
    return;
  }
  int sub8_units = -1;
  if ((t == 8 || t == 46) && l.n_ff == 1152 && l.n_embd == 2304) sub8_units = 144;
  if (iq && l.n_ff == 2304) sub8_units = 0;
  if (t == 39 && l.n_ff == 1152) sub8_units = 0;
  if (t == 40 && l.n_ff == 512) sub8_units = 32;
  if (t == 40 && l.n_ff == 1152) sub8_units = 72;
  if (sub8_units >= 0) {
    launch_down_sub8(t, sub8_units, l, a, slots, stream);
    return;
  }
  const int units = t == 39 && l.n_ff == 2048 ? 128 : 0;
  if (!down_multi_instance(t, units)) experts_fatal("native_expert_grouped: down type %d", t);
  launch_down_multi(t, units, l, a, slots, stream);
}

void run_grouped(Variant variant, float limit, const NativeExpertLayout& l, const uint64_t* expert_blobs,
                 const int32_t* group_starts, const int32_t* group_count, const int32_t* entry_rows,
                 const int32_t* input_rows, int64_t groups, int64_t entries, const void* x, void* scratch,
                 float* y, cudaStream_t stream, int64_t max_groups) {
  if (groups < 1 || entries < 1) return;
  if (is_exl3_type(l.gate_type))
    experts_fatal("native_expert_grouped: EXL3 type %d has no clamped or softcap variant", l.gate_type);
  if (l.n_ff % 32 != 0) experts_fatal("native_expert_grouped: n_ff %lld", static_cast<long long>(l.n_ff));

  const int64_t f = align256(entries * l.n_ff * 4);
  float* gate = static_cast<float*>(scratch);
  float* up = reinterpret_cast<float*>(static_cast<char*>(scratch) + f);
  auto* hidden = reinterpret_cast<block_q8_1*>(static_cast<char*>(scratch) + 3 * f);
  const unsigned g = static_cast<unsigned>(native_group_slots(groups, max_groups));

  launch_gate_up(l,
                 GateUpArgs{expert_blobs, group_starts, group_count, input_rows,
                            static_cast<const block_q8_1*>(x), gate, up},
                 groups, entries, g, stream);
  exit_on_stage_error("native_expert_grouped/gu");

  const bool mxfp8_partial = l.down_type == 46 && l.n_ff % 128 != 0;
  if (variant != Variant::gelu && mxfp8_partial)
    experts_fatal("native_expert_grouped: an MXFP8 down at n_ff %lld needs the GELU gate",
                  static_cast<long long>(l.n_ff));
  const int64_t width = variant == Variant::gelu && mxfp8_partial ? (l.n_ff + 127) / 128 * 128 : l.n_ff;
  const EntriesGate gates[] = {EntriesGate::swiglu, EntriesGate::clamp, EntriesGate::softcap,
                               EntriesGate::gelu};
  const EntriesArgs args{gate,
                         up,
                         group_starts,
                         group_count,
                         static_cast<int32_t>(l.n_ff),
                         static_cast<int32_t>(width),
                         limit,
                         l.gate_softcap,
                         l.up_softcap,
                         hidden};
  launch_activation_entries(gates[static_cast<int>(variant)], true,
                            static_cast<unsigned>((width * entries + 255) / 256), args, stream);
  exit_on_stage_error("native_expert_grouped/swiglu");

  launch_down(l, DownArgs{expert_blobs, group_starts, group_count, entry_rows, hidden, y}, groups, entries, g,
              stream);
  exit_on_stage_error("native_expert_grouped/down");
}

}  // namespace

int64_t native_group_slots(int64_t groups, int64_t max_groups) {
  if (max_groups >= 1 && max_groups <= groups) return max_groups;
  if (max_groups > groups) return groups;
  return groups < 24 ? groups : 24;
}

bool gu_rows2_enabled() {
  static const bool enabled = [] {
    const auto& exp = platform::trace_settings().exp;
    const auto it = exp.find("gu_rows2");
    return it != exp.end() && it->second != 0.0;
  }();
  return enabled;
}

void native_expert_grouped(const NativeExpertLayout& l, const uint64_t* expert_blobs,
                           const int32_t* group_starts, const int32_t* group_count, const int32_t* entry_rows,
                           const int32_t* input_rows, int64_t groups, int64_t entries, const void* x,
                           void* scratch, float* y, cudaStream_t stream, int64_t max_groups) {
  if (is_exl3_type(l.gate_type)) {
    if (l.gelu_gate || above_zero(l.gate_softcap) || above_zero(l.up_softcap) || above_zero(l.swiglu_limit))
      experts_fatal("native_expert_grouped: EXL3 type %d has no GELU gate, clamp or softcap", l.gate_type);
    exl3_expert_grouped(l, expert_blobs, group_starts, group_count, entry_rows, input_rows, groups, entries,
                        static_cast<const float*>(x), scratch, y, stream, max_groups);
    return;
  }
  Variant v = Variant::plain;
  if (l.gelu_gate)
    v = Variant::gelu;
  else if (above_zero(l.gate_softcap) || above_zero(l.up_softcap))
    v = Variant::softcap;
  else if (above_zero(l.swiglu_limit))
    v = Variant::limit;
  run_grouped(v, l.swiglu_limit, l, expert_blobs, group_starts, group_count, entry_rows, input_rows, groups,
              entries, x, scratch, y, stream, max_groups);
}

void native_expert_grouped_limit(const NativeExpertLayout& l, float limit, const uint64_t* expert_blobs,
                                 const int32_t* group_starts, const int32_t* group_count,
                                 const int32_t* entry_rows, const int32_t* input_rows, int64_t groups,
                                 int64_t entries, const void* x, void* scratch, float* y, cudaStream_t stream,
                                 int64_t max_groups) {
  run_grouped(Variant::limit, limit, l, expert_blobs, group_starts, group_count, entry_rows, input_rows,
              groups, entries, x, scratch, y, stream, max_groups);
}

void quantize_expert_inputs(const cpu::ActivationFormat& row, const float* x, int64_t rows, void* out,
                            cudaStream_t stream) {
  const int64_t n = rows * row.n_in;
  if (row.gate_act_type == 0) {
    exl3_copy_rows(x, static_cast<float*>(out), n, stream);  // EXL3 layers take fp32 rows
    return;
  }
  if (n <= 0) return;
  quantize_q8_1_rows(x, rows, row.n_in, static_cast<block_q8_1*>(out), stream);
}

}  // namespace trevik::kernels
