// What the glue kernel's tests share: a window's device rows and the arguments of one glue launch
// over them.
#pragma once

#include <cstdint>
#include <vector>

#include "../support/device_vector.h"
#include "kernels/decode_moe/glue.h"

namespace dm_test {

// The rows a glue launch of `cap` entries (D = `n_embd`, F = `n_ff`) reads and writes: the float
// rows `x` and their q8_1 blocks, the CPU rows (-1) and q8_1 mirror the route publishes, the
// outputs (-3: an entry no product wrote keeps it), the plan, the host plan, the words (seq word
// 0, doorbell 0, ready[4] counting 81, 1, 1, 0; two spare) and the scratch.
struct GlueRows {
  template <class T>
  using Dev = trevik::testing_support::DeviceVector<T>;
  Dev<float> x, cpu_rows, out;
  Dev<trevik::kernels::block_q8_1> q8, mirror;
  Dev<trevik::kernels::DmPlan> plan;
  Dev<trevik::kernels::DmHostPlan> host;
  Dev<uint32_t> words;
  Dev<uint8_t> scratch;

  static std::vector<uint32_t> first_words() { return {0, 0, 81, 1, 1, 0, 0, 0}; }

  GlueRows(const std::vector<float>& rows, const std::vector<trevik::kernels::block_q8_1>& blocks, int cap,
           int n_embd, int n_ff)
      : x(rows),
        cpu_rows(rows.size(), -1.0f),
        out(static_cast<size_t>(cap) * static_cast<size_t>(n_embd), -3.0f),
        q8(blocks),
        mirror(blocks.size()),
        plan(1),
        host(1),
        words(first_words()),
        scratch(static_cast<size_t>(trevik::kernels::dm_glue_scratch_bytes(cap, n_ff))) {}

  // A glue launch's arguments over these rows: `tokens` x `picks` routed ids over `n_expert`
  // experts, their VRAM blob table and card and peer residency, on ring 1, the route in mode 2
  // (sequence 3, one plan kind, 81 ready) with nothing to wait for.
  trevik::kernels::DmGlueArgs args(const int32_t* ids, const uint64_t* table, const int32_t* res,
                                   const int32_t* peer_res, int tokens, int picks, int n_embd, int n_expert) const {
    trevik::kernels::DmGlueArgs a{};
    a.ids = ids;
    a.glue_table = table;
    a.tokens = tokens;
    a.picks = picks;
    a.n_expert = n_expert;
    a.plan = plan.p;
    a.q8 = q8.p;
    a.ring = 1;
    trevik::kernels::DmRouteArgs& r = a.route;
    r.ids = ids;
    r.x = x.p;
    r.tokens = tokens;
    r.picks = picks;
    r.n_embd = n_embd;
    r.n_expert = n_expert;
    r.res = res;
    r.peer_res = peer_res;
    r.plan = plan.p;
    r.host_plan = host.p;
    r.cpu_rows = cpu_rows.p;
    r.q8_mirror = mirror.p;
    r.seq_word = words.p;
    r.doorbell = words.p + 1;
    r.seq = 3;
    r.mode = 2;
    r.plan_kinds = 1;
    r.ready = words.p + 2;
    r.ready_count = 81;
    return a;
  }
};

}  // namespace dm_test
