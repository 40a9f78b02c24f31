#pragma once

// The CPU expert pool's row functions: gate/up rows with the gate activation
// and down (job) rows of one expert, for a group of activations and a row
// range, each choosing its kernel by weight type, activation count and CPU
// level.

#include <cstdint>
#include <string>
#include <vector>

#include "kernels/cpu/activation_format.h"

namespace trevik::kernels::cpu {

// outs[j][i] = act(gate row i . x_j, up row i . x_j) for rows [start, end) of
// the n_ff gate/up rows; acts are rows converted by ActivationFormat::convert.
void native_gu_rows(const ActivationFormat& format, const void* blob, const void* const* acts, int n_act,
                    float* const* outs, int start, int end);
// outs[j][i] = down row i . h_j (times the down scale of an NVFP4 tail) for
// rows [start, end) of the n_in down rows; acts come from convert_padded.
void native_job_rows(const ActivationFormat& format, const void* blob, const void* const* acts, int n_act,
                     float* const* outs, int start, int end);

// The gate activation act(g, u) of a layer.
float gate_activation(float g, float u, const GateActivation& a);
// out[i] = gate_activation(g[i], u[i], a) for i < n, bit for bit; out may be
// g. For the SiLU gate the exponentials of a piece come first, then the
// divisions and products, so that no value waits on the one before it.
void gate_activation_rows(const GateActivation& a, const float* g, const float* u, float* out, int n);

// Refuses, after the caller has written the layer's softcaps and GELU flag,
// an EXL3 layer whose gate is not plain SiLU. Other layers pass.
bool check_native_gate_activation(const ActivationFormat& format, std::string* error);

// ---------------------------------------------------------------- route choice

// The CPU levels a choice is made for.
struct CpuLevels {
  bool avx512;
  bool avx2;
  bool avx_vnni;
};
// This processor's levels (after any test cap).
CpuLevels current_cpu_levels();

enum class ExpertRoute : int {
  // shared
  exl3,
  per_row,         // job rows: the type-traits dot product per row and activation
  traits_gu_rows,  // gate/up: the same per row, then act(g, u)
  quant_rows,
  quant_gu_rows,
  mxfp8,
  mxfp8_gu_rows,
  iq4nl256,
  nvfp4_avx512,
  nvfp4_avx2,
  mxfp4_avx512,
  mxfp4_avx2,
  iq1s512,        // job rows: IQ1_S on AVX-512
  iq512_rows,     // job rows: the other AVX-512 IQ types
  iq1_rows,       // job rows: IQ1_S / IQ1_M on AVX2
  iq256_rows,     // job rows: AVX2 IQ
  iq512_gu_fused,   // plain SiLU, AVX-512
  iq256_gu_fused,   // plain SiLU, AVX2
  iq256_gu_split,   // AVX2: gate and up rows in 64-row chunks, groups of 4, then act(g, u)
  iq512_swiglu,     // AVX-512 with scales and limit
  iq1s512_swiglu,   // IQ1_S on AVX-512 with scales and limit
  mixed_iq512,      // different gate and up types, plain, AVX-512
  mixed_iq256,      // different gate and up types, plain, AVX2
  exl3_refused,     // an EXL3 gate/up layer with a GELU gate, softcap or limit
};
const char* expert_route_name(ExpertRoute r);

ExpertRoute native_job_route(const ActivationFormat& format, int n_act, CpuLevels levels);
ExpertRoute native_gu_route(const ActivationFormat& format, int n_act, CpuLevels levels);

// ---------------------------------------------------------------- kernels of a route

// A row function of the same form as native_job_rows / native_gu_rows.
using ExpertRowsFn = void (*)(const ActivationFormat& format, const void* blob, const void* const* acts, int n_act,
                              float* const* outs, int start, int end);
struct ExpertKernel {
  const char* name;
  ExpertRowsFn rows;
};
// The library's kernels that this processor runs for the layer's down rows
// (or gate/up rows) at n_act activations and that give the bits of
// native_job_rows (native_gu_rows) on every row range, the route itself
// first ("route"). The benchmarks time them side by side.
std::vector<ExpertKernel> job_kernels(const ActivationFormat& format, int n_act);
std::vector<ExpertKernel> gu_kernels(const ActivationFormat& format, int n_act);

}  // namespace trevik::kernels::cpu
