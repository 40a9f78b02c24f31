#pragma once

// A small expert layer for the pool tests: a layer record, a few random
// expert blobs, token activations in the layer's formats, jobs over them, and
// the serial reference: the same row functions over each expert's whole row
// ranges on one thread.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "../kernels_cpu/expert_blob.h"
#include "kernels/cpu/activation_format.h"
#include "kernels/cpu/cpu_features.h"
#include "kernels/cpu/expert_job.h"
#include "kernels/cpu/expert_pool.h"
#include "kernels/cpu/int8_blocks.h"
#include "kernels/cpu/scalar_numbers.h"
#include "kernels/cpu/step_plan.h"
#include "platform/cpu_topology.h"

namespace trevik::kernels::cpu::pooltest {

struct Layer {
  ActivationFormat f{};
  std::vector<std::vector<std::uint8_t>> blobs;
  std::vector<std::vector<float>> x;                      // fp32 tokens
  std::vector<std::vector<std::uint8_t>> xa;              // tokens in the gate/up format
  std::vector<std::unique_ptr<Int8ActivationBlocks>> xb;  // tokens as int8 blocks (Q2_0)
};

inline Layer make_layer(ggml_type gate, ggml_type down, int n_in, int n_ff, int blobs, int tokens,
                        unsigned seed, float limit = 0.0f) {
  Layer l;
  std::string err;
  EXPECT_TRUE(check_native_experts(gate, down, n_in, n_ff, &l.f, &err, limit)) << err;
  l.f.activation.gelu = 0;
  std::mt19937 rng(seed);
  for (int b = 0; b < blobs; ++b) l.blobs.push_back(test::make_blob(l.f, rng));
  std::normal_distribution<float> d(0.0f, 1.0f);
  for (int t = 0; t < tokens; ++t) {
    std::vector<float> x(static_cast<std::size_t>(n_in));
    for (float& v : x) v = d(rng);
    std::vector<std::uint8_t> xa(l.f.gate_act_bytes);
    l.f.convert(x.data(), xa.data());
    auto xb = std::make_unique<Int8ActivationBlocks>();
    if (cpu_has_avx2() && n_in <= Int8ActivationBlocks::max_values)
      quantize_activation_blocks(x.data(), n_in, xb.get());
    l.x.push_back(std::move(x));
    l.xa.push_back(std::move(xa));
    l.xb.push_back(std::move(xb));
  }
  return l;
}

// Jobs of `rows` rows each over `experts` experts (blobs reused in turn);
// job x row r reads token (x + r) mod tokens and writes its own output row.
struct Jobs {
  std::vector<CpuJob> jobs;
  std::vector<float> out;  // one row of n_in floats per job row
};

inline Jobs make_jobs(const Layer& l, int experts, int rows, bool aux) {
  Jobs j;
  const std::size_t w = static_cast<std::size_t>(l.f.n_in);
  j.out.assign(static_cast<std::size_t>(experts) * rows * w, std::nanf(""));
  j.jobs.resize(static_cast<std::size_t>(experts));
  const std::size_t tokens = l.x.size();
  for (int x = 0; x < experts; ++x) {
    CpuJob& job = j.jobs[static_cast<std::size_t>(x)];
    job.blob = l.blobs[static_cast<std::size_t>(x) % l.blobs.size()].data();
    job.rows = rows;
    for (int r = 0; r < rows; ++r) {
      const std::size_t t = (static_cast<std::size_t>(x) + static_cast<std::size_t>(r)) % tokens;
      job.in[r] = l.xa[t].data();
      job.aux[r] = aux ? l.xb[t].get() : nullptr;
      job.out[r] = j.out.data() + (static_cast<std::size_t>(x) * rows + r) * w;
    }
  }
  return j;
}

// The serial reference of one job into `out` rows (n_in floats each).
inline void reference_job(const ActivationFormat& f, const CpuJob& job, float* const* out) {
  const int F = static_cast<int>(f.n_ff), W = static_cast<int>(f.n_in);
  std::vector<std::vector<float>> gate(8, std::vector<float>(2304)), up(8, std::vector<float>(2304));
  float* gp[8];
  float* uq[8];
  for (int r = 0; r < 8; ++r) {
    gp[r] = gate[r].data();
    uq[r] = up[r].data();
  }
  bool q2_gu = f.gate_type == type_id::Q2_0 && cpu_has_avx2() && f.n_in <= 2560;
  for (int r = 0; r < job.rows; ++r) q2_gu = q2_gu && job.aux[r] != nullptr;
  const auto* blob = static_cast<const std::uint8_t*>(job.blob);
  if (q2_gu) {
    const auto* const* acts = reinterpret_cast<const Int8ActivationBlocks* const*>(job.aux);
    q2_0_rows_dot(blob, f.gate_row_bytes, W / 64, acts, job.rows, gp, 0, F);
    q2_0_rows_dot(blob + f.up_offset, f.up_row_bytes, W / 64, acts, job.rows, uq, 0, F);
    for (int r = 0; r < job.rows; ++r)
      for (int i = 0; i < F; ++i) gp[r][i] = gate_activation(gp[r][i], uq[r][i], f.activation);
  } else {
    native_gu_rows(f, job.blob, job.in, job.rows, gp, 0, F);
  }
  const bool q2_down = f.down_type == type_id::Q2_0 && cpu_has_avx2();
  std::vector<std::vector<std::uint8_t>> conv(8,
                                              std::vector<std::uint8_t>(sizeof(Int8ActivationBlocks) + 4096));
  const void* cp[8];
  for (int r = 0; r < job.rows; ++r) {
    if (q2_down) {
      quantize_activation_blocks(gp[r], F, reinterpret_cast<Int8ActivationBlocks*>(conv[r].data()));
    } else {
      f.convert_padded(gp[r], conv[r].data());
    }
    cp[r] = conv[r].data();
  }
  if (q2_down) {
    q2_0_rows_dot(blob + f.down_offset, f.down_row_bytes, F / 64,
                  reinterpret_cast<const Int8ActivationBlocks* const*>(cp), job.rows, out, 0, W);
  } else {
    native_job_rows(f, job.blob, cp, job.rows, out, 0, W);
  }
}

inline std::vector<float> serial_reference(const Layer& l, const Jobs& j) {
  std::vector<float> out(j.out.size(), std::nanf(""));
  const std::size_t w = static_cast<std::size_t>(l.f.n_in);
  for (std::size_t x = 0; x < j.jobs.size(); ++x) {
    const CpuJob& job = j.jobs[x];
    float* rows[8];
    for (int r = 0; r < job.rows; ++r) rows[r] = out.data() + (x * job.rows + r) * w;
    reference_job(l.f, job, rows);
  }
  return out;
}

// Index of the first value whose bits differ, or -1.
inline long first_difference(const std::vector<float>& a, const std::vector<float>& b) {
  if (a.size() != b.size()) return 0;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (float_bits(a[i]) != float_bits(b[i])) return static_cast<long>(i);
  return -1;
}

// The processors given, dealt round-robin into g groups; with fewer processors than groups (a
// two-core mask) they are dealt again from the first, so that no group is empty. A worker is
// pinned within one processor group of 64, so only the processors of the first one's group are
// dealt: on a machine of more than 64 the groups would mix two otherwise.
inline platform::CpuGroups processor_groups(int g, const std::vector<std::int32_t>& processors) {
  std::vector<std::int32_t> one_group;
  for (const std::int32_t p : processors)
    if (p / 64 == processors.front() / 64) one_group.push_back(p);
  platform::CpuGroups groups(static_cast<std::size_t>(g));
  const std::size_t n = one_group.size();
  for (std::size_t i = 0; i < std::max(n, static_cast<std::size_t>(g)) && n > 0; ++i)
    groups[i % static_cast<std::size_t>(g)].push_back(one_group[i % n]);
  return groups;
}

// The same over the processors this process may run on.
inline platform::CpuGroups processor_groups(int g) {
  return processor_groups(g, platform::cpu_topology(false, platform::CpuSelection::every_core).processors);
}

// The state report of a pool, or of the live pool through the stall report's entry.
inline std::string dump_text(const ExpertPool* pool) {
  char* text = nullptr;
  std::size_t size = 0;
  std::FILE* f = open_memstream(&text, &size);
  if (pool != nullptr) {
    pool->dump(f);
  } else {
    expert_pool_dump(f);
  }
  std::fclose(f);
  std::string s(text, size);
  std::free(text);
  return s;
}

}  // namespace trevik::kernels::cpu::pooltest
