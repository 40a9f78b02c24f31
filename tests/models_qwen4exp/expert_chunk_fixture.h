// What the tests of a MoE layer's experts on one chunk share: NVFP4 expert blobs with their
// decoded rows, and a chunk's device rows laid out as the prompt reader lays them out, entered
// into the chunk they feed.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "kernels/cpu/activation_format.h"
#include "kernels/cpu/reference.h"
#include "models/qwen4exp/prefill/experts.h"
#include "prefill/mmq/mmq.h"
#include "prefill/mmq/mmq_bytes.h"
#include "prefill/peer_share.h"
#include "tests/support/device_vector.h"

namespace trevik::models::qwen4exp::testing_support {

// NVFP4 experts in one blob layout: gate, up and down rows of NVFP4 blocks from normal values
// (kept decoded: F x D, F x D, D x F), then the tail's (gate, up, down) factors.
struct Nvfp4Experts {
  std::vector<std::vector<uint8_t>> blobs;
  std::vector<std::vector<float>> gate, up, down;
  std::vector<float> tails;  // 3 an expert

  // The next expert of layout `f` (D wide, F the ffn), its rows drawn through `rng`.
  void add(const kernels::cpu::ActivationFormat& f, int64_t D, int64_t F, const float (&tail)[3], std::mt19937& rng,
           std::normal_distribution<float>& n) {
    std::vector<uint8_t> b(f.blob_bytes, 0);
    auto make = [&](int64_t rows, int64_t cols, uint64_t at) {
      std::vector<float> w(static_cast<size_t>(rows * cols));
      for (float& v : w) v = n(rng);
      kernels::cpu::reference::nvfp4_from_float(w.data(), b.data() + at, rows * cols);
      kernels::cpu::reference::nvfp4_to_float(b.data() + at, w.data(), rows * cols);
      return w;
    };
    gate.push_back(make(F, D, 0));
    up.push_back(make(F, D, f.up_offset));
    down.push_back(make(D, F, f.down_offset));
    std::memcpy(b.data() + (f.blob_bytes - f.tail_bytes), tail, 12);
    tails.insert(tails.end(), tail, tail + 3);
    blobs.push_back(std::move(b));
  }
};

// A chunk's rows on the card for `ids.size()` pairs over `tokens` tokens, D wide, F the ffn: the
// pair lists, an offset table of `table_entries` (-7 each), the token rows (f32 and f16), the
// outputs (NaN: a row no product wrote stays NaN), the SwiGLU rows (`swiglu_fill`), and the
// shared expert's rows, gate (0) and the sublayer's output.
struct ChunkRows {
  template <class T>
  using Dev = trevik::testing_support::DeviceVector<T>;
  int64_t tokens, width, ffn;
  Dev<int32_t> ids, pair_position, position_row, table;
  Dev<float> weights, x, outputs, swiglu32, gate;
  Dev<uint16_t> x16, shared, sublayer;

  ChunkRows(const std::vector<int32_t>& pair_ids, const std::vector<float>& pair_weights,
            const std::vector<float>& rows, int64_t T, int64_t D, int64_t F, size_t table_entries, float swiglu_fill)
      : tokens(T),
        width(D),
        ffn(F),
        ids(pair_ids),
        pair_position(pair_ids.size()),
        position_row(pair_ids.size()),
        table(table_entries, -7),
        weights(pair_weights),
        x(rows),
        outputs(pair_ids.size() * static_cast<size_t>(D), std::nanf("")),
        swiglu32(pair_ids.size() * static_cast<size_t>(F), swiglu_fill),
        gate(static_cast<size_t>(T), 0.0f),
        x16(static_cast<size_t>(T * D)),
        shared(static_cast<size_t>(T * D)),
        sublayer(static_cast<size_t>(T * D)) {}

  // The chunk's sizes and these rows entered into `c`.
  void enter(ExpertsChunk& c) const {
    c.tokens = tokens;
    c.top_k = static_cast<int32_t>(static_cast<int64_t>(ids.n) / tokens);
    c.width = width;
    c.ffn = ffn;
    c.ids = ids.p;
    c.weights = weights.p;
    c.pair_position = pair_position.p;
    c.position_row = position_row.p;
    c.offset_table = table.p;
    c.rows_f16 = x16.p;
    c.f32_rows = [p = static_cast<const float*>(x.p)] { return p; };
    c.rows.outputs = outputs.p;
    c.rows.swiglu_f32 = swiglu32.p;
    c.shared_out = shared.p;
    c.shared_gate = gate.p;
    c.sublayer_out = sublayer.p;
  }
};

// The MMQ products' rows beside a chunk's of `pairs` pairs in layer `layer`: the gate/up rows,
// the q8_1 rows of both products, the gate/up and down areas (the down area's region holds the
// scale records behind its 16 parts and 4096 zeroed bytes), the identity row map and a context.
struct MmqRows {
  template <class T>
  using Dev = trevik::testing_support::DeviceVector<T>;
  Dev<float> gate_up;
  Dev<uint8_t> q8, sq8, gate_up_area, down_area;
  Dev<int32_t> row_map;
  prefill::mmq::ContextHolder context = prefill::mmq::make_context();

  static std::vector<int32_t> identity(int64_t n) {
    std::vector<int32_t> map(static_cast<size_t>(n));
    for (int64_t i = 0; i < n; ++i) map[static_cast<size_t>(i)] = static_cast<int32_t>(i);
    return map;
  }
  MmqRows(int64_t pairs, int64_t D, int64_t F, const MmqLayer& layer)
      : gate_up(static_cast<size_t>(pairs * 2 * F)),
        q8(static_cast<size_t>(prefill::mmq::q8_1_bytes(static_cast<uint64_t>(pairs), D))),
        sq8(static_cast<size_t>(prefill::mmq::q8_1_bytes(static_cast<uint64_t>(pairs), F))),
        gate_up_area(static_cast<size_t>(16 * (layer.pair_bytes + 256))),
        down_area(static_cast<size_t>(16 * (layer.down_bytes + 272))),
        row_map(identity(pairs)) {}

  // These rows entered into `c`, with the chunk's on the MMQ products of `layer`.
  void enter(ExpertsChunk& c) {
    c.rows.gate_up = gate_up.p;
    c.rows.sorted_q8 = q8.p;
    c.rows.swiglu_q8 = sq8.p;
    c.rows.gate_up_area = gate_up_area.p;
    c.rows.down_area = down_area.p;
    c.rows.row_map = row_map.p;
    c.rows.mmq = &context;
  }
};

// A peer share for chunks of up to `tokens` tokens and `rows` pairs (D wide, F the ffn) over
// `experts` experts, 16 to a launch group, launches of up to `tokens` rows, each staging buffer
// of `staging_bytes`.
inline prefill::PeerShare::Config chunk_share_config(int64_t D, int64_t F, uint64_t staging_bytes, int64_t tokens,
                                                    int64_t rows, int32_t experts) {
  prefill::PeerShare::Config config;
  config.width = static_cast<uint64_t>(D);
  config.expert_width = static_cast<uint64_t>(F);
  config.staging_bytes = staging_bytes;
  config.activation_bytes = prefill::mmq::q8_1_bytes(static_cast<uint64_t>(tokens), static_cast<uint64_t>(D));
  config.tokens = static_cast<uint64_t>(tokens);
  config.rows = static_cast<uint64_t>(rows);
  config.experts = experts;
  config.experts_per_group = 16;
  config.launch_rows = static_cast<uint64_t>(tokens);
  return config;
}

}  // namespace trevik::models::qwen4exp::testing_support
