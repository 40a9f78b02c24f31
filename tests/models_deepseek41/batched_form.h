// A reference of one row of the batched attention (the prompt path's form) from the engine's
// capture of its piece: the query path on the MMQ grid from the row's input, the attention in the
// tensor-core form's own arithmetic over the window stage and the compressed rows the engine read
// (f16 cells, so the engine's), the output projections on the MMQ grid; on the engine's side of
// each near tie of its grids and f16 queries (within TieBook::kWindow of the row's largest
// value), counted. And the rows of a whole batched read that a ForwardRef pass in the batched
// form follows (read_stages).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "models/deepseek41/attn_batch_capture.h"
#include "models/deepseek41/kernels/latent_rows.h"
#include "models/deepseek41/layer_ops.h"
#include "tests/support/deepseek41/forward.h"
#include "tests/support/deepseek41/reference.h"

namespace trevik::models::deepseek41::batched_form {

namespace ref = testing_support::deepseek41;

// A layer's weights as the reference reads them: Q8_0 matrices, the latent's norm, the sinks,
// the turn's frequencies and scale of the layer's table.
struct Weights {
  std::vector<uint8_t> q_a, q_b, o_a, o_b;
  std::vector<float> q_a_norm, sinks, rope;
  double eps = 1e-6, mscale = 1.0;
};

// The ties met: grid codes and f16 queries taken to the engine's side, and differences kept.
struct Ties {
  int64_t grid_taken = 0, grid_kept = 0, queries_taken = 0, queries_kept = 0;
  double widest = 0;  // the largest margin of a grid code taken
};

// Each step's largest difference from the engine's row, over the reference's largest value.
struct Off {
  double latent = 0, queries = 0, attention = 0, grouped = 0, output = 0;
};

// Where the reference's code and the engine's (the grid of the engine's own row) differ by one
// and the reference's value lies within the window of the half step between them, the engine's.
inline void follow_grid(ref::Q81Row& own, const ref::Q81Row& engine, const ref::Vec& x, Ties& t) {
  const double largest = ref::largest_of(x);
  for (size_t i = 0; i < own.q.size(); ++i) {
    if (own.q[i] == engine.q[i]) continue;
    const double step = own.d[i / 32], v = step == 0 ? 0 : std::fabs(x[i]) / step;
    const double margin = std::fabs(v - std::floor(v) - 0.5) * step / largest;
    if (std::abs(own.q[i] - engine.q[i]) == 1 && margin <= ref::TieBook::kWindow) {
      own.q[i] = engine.q[i];
      ++t.grid_taken;
      t.widest = std::max(t.widest, margin);
    } else {
      ++t.grid_kept;
    }
  }
}

// m (rows of k values from row `first`) times the grid row's values from `at`.
inline ref::Vec product(const std::vector<uint8_t>& m, const ref::Q81Row& v, size_t at, int k, int rows,
                        int first = 0) {
  ref::Vec y(static_cast<size_t>(rows));
  const size_t rb = static_cast<size_t>(k) / 32 * 34;
  for (int o = 0; o < rows; ++o)
    y[static_cast<size_t>(o)] = ref::q8_0_dot(m.data() + rb * static_cast<size_t>(first + o), v, at, k);
  return y;
}

inline double off_of(const ref::Vec& want, const float* got) {
  double worst = 0;
  for (size_t i = 0; i < want.size(); ++i) worst = std::max(worst, std::fabs(want[i] - got[i]));
  return worst / ref::largest_of(want);
}

// Row j (position p) of capture c of a 16-bit cache: `cmp` the decoded compressed rows of the
// layer's group, `cmp_valid` how many of them position p sees (0 on a layer without them).
inline Off row(const Weights& w, const AttnBatchCapture& c, size_t j, int64_t p, const std::vector<ref::Vec>& cmp,
               int64_t cmp_valid, Ties& t) {
  constexpr float kScale = 0.044194173f;
  Off off;
  const int32_t pos = static_cast<int32_t>(p);
  const float* x = c.x.data() + j * 5120;
  const ref::Vec latent =
      ref::rms_norm(product(w.q_a, ref::mmq_q8_1_row(ref::Vec(x, x + 5120)), 0, 5120, 1280).data(), 1280,
                    w.q_a_norm.data(), w.eps);
  const float* e_lat = c.latent.data() + j * 1280;
  off.latent = off_of(latent, e_lat);
  ref::Q81Row lat8 = ref::mmq_q8_1_row(latent);
  follow_grid(lat8, ref::mmq_q8_1_row(ref::Vec(e_lat, e_lat + 1280)), latent, t);
  ref::Vec q = product(w.q_b, lat8, 0, 1280, 32768);
  for (int h = 0; h < 64; ++h) ref::rope_turn(q.data() + h * 512, 512, w.rope.data(), pos, w.mscale);
  const float* e_q = c.q.data() + j * 32768;
  off.queries = off_of(q, e_q);
  // The f16 queries: the engine's cell where the reference's value lies within the window of an
  // f16 midpoint (over the row's largest).
  std::vector<float> qf(q.begin(), q.end());
  double largest = 0;
  for (float v : qf) largest = std::max(largest, std::fabs(static_cast<double>(v * kScale)));
  for (size_t i = 0; i < qf.size(); ++i) {
    const double v = qf[i] * kScale, own = ref::f16_round(v), theirs = ref::f16_round(e_q[i] * kScale);
    if (own == theirs) continue;
    if (std::fabs(std::fabs(v - own) - std::fabs(own - theirs) / 2) / largest <= ref::TieBook::kWindow) {
      qf[i] = e_q[i];
      ++t.queries_taken;
    } else {
      ++t.queries_kept;
    }
  }
  // The window's rows from the stage, then the selection's, in tiles of 32.
  std::vector<std::array<const double*, 32>> tiles;
  std::vector<ref::Vec> win;
  for (int64_t r = std::max<int64_t>(p - 127, 0); r <= p; ++r) {
    const auto* cells = reinterpret_cast<const uint16_t*>(c.stage.data()) + (r % 1152) * 512;
    ref::Vec v(512);
    for (size_t i = 0; i < 512; ++i) v[i] = f16_decode(cells[i]);
    win.push_back(v);
  }
  for (size_t k = 0; k < (win.size() + 31) / 32; ++k) {
    std::array<const double*, 32> tile{};
    for (size_t r = 0; r < 32 && 32 * k + r < win.size(); ++r) tile[r] = win[32 * k + r].data();
    tiles.push_back(tile);
  }
  if (!c.sel.empty()) {
    const int32_t* sel = c.sel.data() + j * 512;
    for (size_t k = 0; k < 16; ++k) {
      std::array<const double*, 32> tile{};
      for (size_t r = 0; r < 32; ++r) {
        const int32_t id = sel[32 * k + r];
        if (id >= 0 && id < cmp_valid) tile[r] = cmp[static_cast<size_t>(id)].data();
      }
      tiles.push_back(tile);
    }
  }
  const std::vector<ref::Vec> heads =
      ref::tc_attention(qf.data(), 64, kScale, tiles, w.sinks.data(), w.rope.data(), pos, w.mscale);
  ref::Vec attn;
  for (const ref::Vec& h : heads) attn.insert(attn.end(), h.begin(), h.end());
  const float* e_attn = c.attn.data() + j * 32768;
  off.attention = off_of(attn, e_attn);
  ref::Q81Row a8 = ref::mmq_q8_1_row(attn);
  follow_grid(a8, ref::mmq_q8_1_row(ref::Vec(e_attn, e_attn + 32768)), attn, t);
  ref::Vec mid(8192);
  for (int g = 0; g < 8; ++g) {
    const ref::Vec y = product(w.o_a, a8, static_cast<size_t>(g) * 4096, 4096, 1024, g * 1024);
    std::copy(y.begin(), y.end(), mid.begin() + g * 1024);
  }
  const float* e_mid = c.grouped.data() + j * 8192;
  off.grouped = off_of(mid, e_mid);
  ref::Q81Row m8 = ref::mmq_q8_1_row(mid);
  follow_grid(m8, ref::mmq_q8_1_row(ref::Vec(e_mid, e_mid + 8192)), mid, t);
  off.output = off_of(product(w.o_b, m8, 0, 8192, 5120), c.out.data() + j * 5120);
  return off;
}

}  // namespace trevik::models::deepseek41::batched_form

namespace trevik::models::deepseek41::batched_form {

// The decoded compressed row r of a capture's 16-bit cells.
inline ref::Vec captured_cmp_row(const AttnBatchCapture& c, size_t r) {
  const auto* cells = reinterpret_cast<const uint16_t*>(c.cmp.data()) + r * 512;
  ref::Vec v(512);
  for (size_t i = 0; i < 512; ++i) v[i] = f16_decode(cells[i]);
  return v;
}

// The stages of positions from .. to - 1 of a prompt read whose attention ran batched, for a
// ForwardRef follow of the batched form with `ties_only`: per position and layer every stage's
// name in the order a step makes them, with the engine's row where the read gives one (from the
// captures of a 16-bit cache: the input row "in_norm", the window cell "kv_row", a finished
// compressed row "cmp_row", "tc_lat", "tc_q", "tc_attn", "tc_mid" and the output row "attn_out";
// from `dumped`, dumped_layer_rows of the read's dump: "ffn_out" and "x") and an empty row,
// which a follow passes over, for the rest. `ratios` the layers' compress ratios.
inline ref::ForwardRef::Stages read_stages(const std::vector<AttnBatchCapture>& captured,
                                           const ref::ForwardRef::Stages& dumped, const std::vector<int32_t>& ratios,
                                           int64_t from, int64_t to) {
  ref::ForwardRef::Stages out;
  const int32_t layers = static_cast<int32_t>(ratios.size());
  const auto rows = [](const std::vector<float>& v, size_t j, size_t width) {
    return ref::Vec(v.begin() + static_cast<std::ptrdiff_t>(j * width),
                    v.begin() + static_cast<std::ptrdiff_t>((j + 1) * width));
  };
  for (int64_t p = from; p < to; ++p) {
    for (int32_t l = 0; l < layers; ++l) {
      const std::string at = "layer " + std::to_string(l) + " ";
      const AttnBatchCapture* c = nullptr;
      for (const AttnBatchCapture& k : captured)
        if (k.layer == l && p >= k.start && p < k.start + k.rows) c = &k;
      EXPECT_NE(c, nullptr) << "no capture of layer " << l << " at position " << p;
      if (c == nullptr) return out;
      const size_t j = static_cast<size_t>(p - c->start);
      const int32_t ratio = ratios[static_cast<size_t>(l)];
      out.emplace_back(at + "in", ref::Vec{});
      out.emplace_back(at + "in_norm", rows(c->x, j, 5120));
      out.emplace_back(at + "attn_coef", ref::Vec{});
      {
        const auto* cells = reinterpret_cast<const uint16_t*>(c->stage.data()) + (p % 1152) * 512;
        ref::Vec v(512);
        for (size_t i = 0; i < 512; ++i) v[i] = f16_decode(cells[i]);
        out.emplace_back(at + "kv_row", std::move(v));
      }
      if (ratio != 0 && compressor_group(l) == l && (p + 1) % ratio == 0)
        out.emplace_back(at + "cmp_row", captured_cmp_row(*c, static_cast<size_t>(p / ratio)));
      out.emplace_back(at + "tc_lat", rows(c->latent, j, 1280));
      out.emplace_back(at + "tc_q", rows(c->q, j, 32768));
      out.emplace_back(at + "tc_attn", rows(c->attn, j, 32768));
      out.emplace_back(at + "tc_mid", rows(c->grouped, j, 8192));
      out.emplace_back(at + "attn_out", rows(c->out, j, 5120));
      for (const char* name : {"hc_mid", "ffn_coef", "ffn_in_norm", "route_ids", "route_w", "shexp_act"})
        out.emplace_back(at + name, ref::Vec{});
      const size_t d = 2 * static_cast<size_t>((p - from) * layers + l);
      EXPECT_LT(d + 1, dumped.size());
      if (d + 1 >= dumped.size()) return out;
      out.push_back(dumped[d]);
      out.push_back(dumped[d + 1]);
    }
    out.emplace_back("hc_out", ref::Vec{});
    out.emplace_back("result_norm", ref::Vec{});
  }
  return out;
}

}  // namespace trevik::models::deepseek41::batched_form
