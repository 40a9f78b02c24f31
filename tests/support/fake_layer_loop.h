// A fake model layer loop over an expert tier: skewed routing of 1- and 8-token steps, each
// MoE layer driven through the tier in the order a model family calls it (lookup, miss plan,
// wait, adaptation, promotions, landing), with a check in stream order that every address the
// plan hands out (main card, second card, host) holds the routed expert's bytes.
#pragma once

#include <cuda_runtime.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/expert_tier.h"
#include "platform/gpu/device_scope.h"
#include "tests/kernels_cpu_pool/pool_fixture.h"

namespace trevik::test {

struct LoopTally {
  uint64_t lookups = 0, vram = 0, bus = 0, cpu = 0, file = 0;
  uint64_t second = 0;   // served from a second card's own slots
  uint64_t fetched = 0;  // fetched into a second card's scratch slots
  uint64_t cpu_rows = 0;   // CPU outputs checked against the serial reference
  uint64_t bad_cpu = 0;    // CPU outputs that differed
  uint64_t bad_bytes = 0;  // entries whose address did not hold the routed expert
  std::string first_fault;
};

struct LoopOptions {
  int steps = 1000;
  uint32_t seed = 11;
  double skew = 1.3;  // Zipf exponent of the routing
  int routed = 0;      // experts per layer the router picks from (the hottest); 0 for all
  int reshuffle_at = -1;  // the step at which every layer's hot experts change
  bool cpu_form = false;
  bool check_cpu = false;  // run the CPU share and compare it with the serial reference
  // Called before every step (prompt work lending VRAM, refits); false stops the loop.
  std::function<bool(int step, std::string& error)> before_step;
};

// `expected(layer, expert)` gives the pack's bytes of an expert.
inline bool run_fake_layer_loop(core::ExpertTier& tier, const LoopOptions& options,
                                const std::function<const uint8_t*(int, int)>& expected, LoopTally& tally,
                                std::string& error) {
  const int layers = tier.layers, experts = tier.experts, top_k = tier.spec.top_k;
  std::mt19937 gen(options.seed);
  // A fixed permutation per layer, so that each layer has its own hot experts.
  std::vector<std::vector<int>> perm(static_cast<size_t>(layers));
  for (auto& p : perm) {
    p.resize(static_cast<size_t>(experts));
    for (int e = 0; e < experts; ++e) p[static_cast<size_t>(e)] = e;
    std::shuffle(p.begin(), p.end(), gen);
  }
  std::vector<double> weights(static_cast<size_t>(experts));
  const int routed = options.routed > 0 ? std::min(options.routed, experts) : experts;
  for (int e = 0; e < experts; ++e)
    weights[static_cast<size_t>(e)] = e < routed ? 1.0 / std::pow(e + 1.0, options.skew) : 0.0;
  std::discrete_distribution<int> pick(weights.begin(), weights.end());
  auto plan = std::make_unique<core::StepPlan>();
  std::vector<core::RoutingRecord> routes(core::StepPlan::max_entries);
  std::vector<uint8_t> back;
  for (int step = 0; step < options.steps; ++step) {
    if (options.before_step && !options.before_step(step, error)) return false;
    if (step == options.reshuffle_at)
      for (auto& p : perm) std::shuffle(p.begin(), p.end(), gen);
    const int tokens = step % 5 == 4 ? 8 : 1;
    tier.advance(tokens);
    for (int l = 0; l < layers; ++l) {
      // Distinct experts per token; the layer's entries are the distinct experts of the step.
      std::vector<int> ids;
      std::vector<std::vector<int>> users;
      for (int t = 0; t < tokens; ++t) {
        std::vector<int> mine;
        while (static_cast<int>(mine.size()) < top_k) {
          const int e = perm[static_cast<size_t>(l)][static_cast<size_t>(pick(gen))];
          if (std::find(mine.begin(), mine.end(), e) == mine.end()) mine.push_back(e);
        }
        for (int e : mine) {
          auto at = std::find(ids.begin(), ids.end(), e);
          if (at == ids.end()) {
            ids.push_back(e);
            users.push_back({t});
          } else {
            users[static_cast<size_t>(at - ids.begin())].push_back(t);
          }
        }
      }
      const int n = static_cast<int>(ids.size());
      if (!tier.lookup(l, ids.data(), n, *plan, error)) return false;
      std::vector<int> offsets(static_cast<size_t>(n) + 1, 0);
      for (int i = 0; i < n; ++i) {
        core::RoutingRecord& r = routes[static_cast<size_t>(i)];
        r.count = static_cast<int32_t>(users[static_cast<size_t>(i)].size());
        for (int j = 0; j < r.count; ++j)
          r.token[j] = r.output_row[j] = users[static_cast<size_t>(i)][static_cast<size_t>(j)];
        offsets[static_cast<size_t>(i) + 1] = offsets[static_cast<size_t>(i)] + r.count;
        if (plan->vram_ptr[i] != nullptr) ++tally.vram;
        if (plan->peer_ptr[i] != nullptr) ++tally.second;
      }
      tally.lookups += static_cast<uint64_t>(n);
      const int bus = options.cpu_form ? tier.plan_layer_cpu(l, *plan, offsets.data())
                                       : tier.plan_layer_bus(l, *plan, routes.data());
      tally.bus += static_cast<uint64_t>(bus);
      for (int i = 0; i < n; ++i) tally.fetched += plan->peer_ptr[i] != nullptr && plan->bus[i];
      // In stream order: the bus copies of this layer are done once the fetch stream is, the
      // second card's fetches once its fetch stream is.
      cudaStreamSynchronize(tier.fetch_stream);
      core::PeerExperts* card = tier.layer_second_card(l);
      if (card != nullptr && card->fetch_stream != nullptr) {
        core::DeviceScope scope(card->device);
        cudaStreamSynchronize(card->fetch_stream);
      }
      if (!tier.finish_reads(error)) return false;
      const uint64_t bytes = tier.spec.layer_entries[static_cast<size_t>(l)].blob_bytes;
      back.resize(bytes);
      for (int i = 0; i < n; ++i) {
        const uint8_t* want = expected(l, ids[static_cast<size_t>(i)]);
        const void* have = nullptr;
        if (plan->vram_ptr[i] != nullptr) {
          if (cudaMemcpy(back.data(), plan->vram_ptr[i], bytes, cudaMemcpyDeviceToHost) != cudaSuccess) {
            error = "cannot read a slot back";
            return false;
          }
          have = back.data();
        } else if (plan->peer_ptr[i] != nullptr) {
          core::DeviceScope scope(card != nullptr ? card->device : 0);
          if (card == nullptr ||
              cudaMemcpy(back.data(), plan->peer_ptr[i], bytes, cudaMemcpyDeviceToHost) != cudaSuccess) {
            error = "cannot read a second card's slot back";
            return false;
          }
          have = back.data();
        } else {
          ++tally.cpu;
          have = reinterpret_cast<const void*>(plan->host_ptr[i]);
        }
        if (have == nullptr || std::memcmp(have, want, bytes) != 0) {
          if (tally.bad_bytes++ == 0)
            tally.first_fault = "step " + std::to_string(step) + " layer " + std::to_string(l) + " expert " +
                                std::to_string(ids[static_cast<size_t>(i)]) +
                                (plan->vram_ptr[i] != nullptr   ? " (VRAM)"
                                 : plan->peer_ptr[i] != nullptr ? " (second card)"
                                                                : " (host)");
        }
      }
      std::vector<float> out, want;
      if (options.check_cpu) {
        // Token t's activation; every (entry, token) pair writes a row of its own.
        std::vector<float> acts(static_cast<size_t>(tokens) * static_cast<size_t>(tier.spec.hidden));
        std::uniform_real_distribution<float> value(-1.0f, 1.0f);
        for (float& v : acts) v = value(gen);
        int rows = 0;
        for (int i = 0; i < n; ++i) {
          core::RoutingRecord& r = routes[static_cast<size_t>(i)];
          for (int j = 0; j < r.count; ++j) r.output_row[j] = rows++;
        }
        const size_t width = static_cast<size_t>(tier.spec.hidden);
        out.assign(static_cast<size_t>(rows) * width, 0.0f);
        want.assign(out.size(), 0.0f);
        for (int kind = 0; kind < 2; ++kind) {
          const bool ok =
              tokens == 1
                  ? tier.cpu_experts_token(l, acts.data(), *plan, out.data(), kind, &error)
                  : tier.cpu_experts_batch(l, acts.data(), *plan, routes.data(), out.data(), kind, &error);
          if (!ok) return false;
        }
        const kernels::cpu::ActivationFormat& f = tier.cpu_layouts[static_cast<size_t>(l)];
        std::vector<uint8_t> converted(f.gate_act_bytes);
        for (int i = 0; i < n; ++i) {
          if (plan->vram_ptr[i] != nullptr || plan->peer_ptr[i] != nullptr || plan->skipped[i]) continue;
          const core::RoutingRecord& r = routes[static_cast<size_t>(i)];
          for (int j = 0; j < r.count; ++j) {
            kernels::cpu::CpuJob job{};
            job.blob = reinterpret_cast<const void*>(plan->host_ptr[i]);
            f.convert(acts.data() + static_cast<size_t>(r.token[j]) * width, converted.data());
            job.in[0] = converted.data();
            job.rows = 1;
            float* row = want.data() + static_cast<size_t>(r.output_row[j]) * width;
            kernels::cpu::pooltest::reference_job(f, job, &row);
            ++tally.cpu_rows;
          }
        }
      }
      tier.adapt_bus_share();
      // The layer's next window on its second card starts with the scratch slots free.
      if (card != nullptr) {
        card->scratch_used = 0;
        std::fill(card->scratch_expert.begin(), card->scratch_expert.end(), -1);
      }
      if (options.check_cpu && kernels::cpu::pooltest::first_difference(out, want) != -1) ++tally.bad_cpu;
      tier.promote_misses(l, *plan);
      tier.record_pending(nullptr);
      tier.land(-1, 3);
    }
  }
  return true;
}

}  // namespace trevik::test
