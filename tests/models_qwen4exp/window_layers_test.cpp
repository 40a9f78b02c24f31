// The window builder's layer steps against plain CPU computations of the same steps: the GDN
// mixer of one layer (projections, convolution, gates, recurrence with the gated norm, output
// projection) on its fused, side-gate and per-step paths, the inputs, hyper-connection reads,
// dense FFN, head, MoE and attention layers, and their refusals; whole windows and runs of
// windows with their commits against forward passes in double.
#include <cuda_fp16.h>
#include <gtest/gtest.h>
#include <hostcuda/testing.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "core/expert_source.h"
#include "kernels/cpu/block_format.h"
#include "kernels/cpu/expert_pool.h"
#include "kernels/dense/cvec.h"
#include "kernels/experts/native_expert_layout.h"
#include "kernels/gdn/window_helpers.h"
#include "kernels/decode_moe/combine.h"
#include "kernels/decode_moe/forms.h"
#include "kernels/decode_moe/peer.h"
#include "kernels/decode_moe/s2_experts.h"
#include "kernels/heads/q80_vhead.h"
#include "kernels/hyper/fused_gr.h"
#include "kernels/hyper/hc8_store.h"
#include "kernels/qsa/qsa_decode_attn.h"
#include "kernels/qsa/qsa_kv_read.h"
#include "kernels/qsa/qsa_records.h"
#include "kernels/sampler/token_logprobs.h"
#include "models/qwen4exp/engine_settings.h"
#include "models/qwen4exp/geometry.h"
#include "models/qwen4exp/serve/pool_window.h"
#include "models/qwen4exp/state/native_state.h"
#include "models/qwen4exp/state/qsa_layer.h"
#include "models/qwen4exp/draft/window_drafter.h"
#include "models/qwen4exp/verify/dm_tail.h"
#include "models/qwen4exp/verify/verify_engine.h"
#include "models/qwen4exp/verify/window_builder.h"
#include "models/qwen4exp/verify/window_timing.h"
#include "ngram/ple_table.h"
#include "pack/expert_layout.h"
#include "pack/hc_tables.h"
#include "pack/weight_loader.h"
#include "platform/device_caches.h"
#include "platform/gpu/abort_word.h"
#include "platform/trace_settings.h"
#include "tests/kernels_gdn/gdn_reference.h"
#include "tests/kernels_hyper/hyper_model.h"
#include "tests/kernels_ple/ple_model.h"
#include "tests/ngram_ple/ple_fixture.h"
#include "tests/models_qwen4exp/dflash_pack.h"
#include "tests/models_qwen4exp/hc_read_kept.h"
#include "tests/support/emulated_cards.h"
#include "tests/support/temp_tree.h"
#include "tests/support/quiet_expert_source.h"

namespace trevik::test {
namespace window_layers {

namespace q4 = models::qwen4exp;
using gdn_test::D;
using gdn_test::Dev;

// Q8_0 rows (type 8): n_out rows of n_in / 32 blocks, each an fp16 scale and 32 int8 codes.
struct Q80 {
  int n_in = 0, n_out = 0;
  std::vector<uint8_t> bytes;
  std::vector<double> values;  // the dequantized matrix, row-major
  Q80(int in, int out, uint32_t seed) : n_in(in), n_out(out) {
    std::mt19937 g(seed);
    const int blocks = n_in / 32;
    bytes.resize(static_cast<size_t>(blocks) * n_out * 34);
    values.resize(static_cast<size_t>(n_in) * n_out);
    const float base = 1.0f / (127.0f * std::sqrt(static_cast<float>(n_in)));
    for (int r = 0; r < n_out; ++r)
      for (int b = 0; b < blocks; ++b) {
        uint8_t* blk = &bytes[(static_cast<size_t>(r) * blocks + b) * 34];
        const __half d = __float2half(base * (0.5f + static_cast<float>(g() % 1000) / 1000.0f));
        std::memcpy(blk, &d, 2);
        for (int i = 0; i < 32; ++i) {
          const auto q = static_cast<int8_t>(static_cast<int>(g() % 255) - 127);
          blk[2 + i] = static_cast<uint8_t>(q);
          values[static_cast<size_t>(r) * n_in + b * 32 + i] = static_cast<double>(__half2float(d)) * q;
        }
      }
  }
  // A seeded Q4_K matrix (144-byte blocks of 256 values): random scale bytes and codes under
  // fp16 scales that keep the values within about 1 / sqrt(n_in), centred near 0; the values
  // by the reference decoder.
  Q80(int in, int out, uint32_t seed, int32_t form) : n_in(in), n_out(out) {
    EXPECT_EQ(form, 12);
    std::mt19937 g(seed);
    const int blocks = n_in / 256;
    bytes.resize(static_cast<size_t>(blocks) * n_out * 144);
    const float base = 1.0f / (945.0f * std::sqrt(static_cast<float>(n_in)));
    for (size_t b = 0; b < bytes.size() / 144; ++b) {
      uint8_t* blk = &bytes[b * 144];
      const float d = base * (0.5f + static_cast<float>(g() % 1000) / 1000.0f);
      const __half dh = __float2half(d), mh = __float2half(7.5f * d);
      std::memcpy(blk, &dh, 2);
      std::memcpy(blk + 2, &mh, 2);
      for (int i = 4; i < 144; ++i) blk[i] = static_cast<uint8_t>(g());
    }
    values.resize(static_cast<size_t>(n_in) * n_out);
    std::vector<float> row(static_cast<size_t>(n_in));
    for (int r = 0; r < n_out; ++r) {
      kernels::cpu::block_format(form)->to_float(&bytes[static_cast<size_t>(r) * blocks * 144], row.data(), n_in);
      for (int i = 0; i < n_in; ++i) values[static_cast<size_t>(r) * n_in + i] = row[static_cast<size_t>(i)];
    }
  }
  // y = W x over `rows` rows of x, and the sum of |w x| of each output (the rounding scale).
  void apply(const std::vector<double>& x, int rows, std::vector<double>& y, std::vector<double>& mag) const {
    y.assign(static_cast<size_t>(rows) * n_out, 0.0);
    mag.assign(y.size(), 0.0);
    for (int t = 0; t < rows; ++t)
      for (int r = 0; r < n_out; ++r) {
        double s = 0, m = 0;
        for (int i = 0; i < n_in; ++i) {
          const double v = values[static_cast<size_t>(r) * n_in + i] * x[static_cast<size_t>(t) * n_in + i];
          s += v;
          m += std::fabs(v);
        }
        y[static_cast<size_t>(t) * n_out + r] = s;
        mag[static_cast<size_t>(t) * n_out + r] = m;
      }
  }
};

// The values of q8_1 blocks (36 bytes: fp16 scale, fp16 sum, 32 codes) and each block's scale.
void dequantize_q81(const std::vector<uint8_t>& q, int width, int rows, std::vector<double>& x,
                    std::vector<double>& scale) {
  x.resize(static_cast<size_t>(width) * rows);
  scale.resize(x.size());
  for (size_t b = 0; b < x.size() / 32; ++b) {
    __half d;
    std::memcpy(&d, &q[b * 36], 2);
    for (int i = 0; i < 32; ++i) {
      x[b * 32 + i] = static_cast<double>(__half2float(d)) * static_cast<int8_t>(q[b * 36 + 4 + i]);
      scale[b * 32 + i] = __half2float(d);
    }
  }
}

// A 4-layer stage of width 2048 (or another) with one key head and two value heads per GDN layer (512
// projected channels, 256 gate values), a window capacity of 9 rows and the GDN states of the
// three GDN layers; the layer under test is layer 1 (GDN ordinal 1).
struct GdnRig {
  static constexpr int kChannels = 512, kGates = 256, kCapacity = 9;
  const int kWidth;
  q4::StateGeometry g;
  q4::NativeState state;
  pack::DenseTensors dense;
  q4::VerifyEngine engine;
  gdn_test::Layer layer;
  Q80 qkv, gate, out;
  Dev<uint8_t> qkv_d, gate_d, out_d;
  Dev<float> conv_w, dt_bias, ssm_a, norm_w;
  Dev<__nv_bfloat16> w_alpha, w_beta;
  Dev<float> states, mix, ffn, conv_in, conv_in_b, gdn_dt, gdn_dt_b, gdn_out, gdn_out_b, gdn_gates;
  Dev<uint8_t> act;
  std::vector<float> states_before;
  int64_t state_floats = 0;

  explicit GdnRig(int width = 2048)
      : kWidth(width),
        layer(1, 2, width, 7),
        qkv(width, kChannels, 11),
        gate(width, kGates, 12),
        out(kGates, width, 13) {
    g.hidden = kWidth;
    g.layers = 4;
    g.ssm_groups = 1;
    g.ssm_heads = 2;
    g.conv_channels = kChannels;
    g.value_width = kGates;
    qkv_d = Dev<uint8_t>(qkv.bytes);
    gate_d = Dev<uint8_t>(gate.bytes);
    out_d = Dev<uint8_t>(out.bytes);
    conv_w = Dev<float>(layer.conv_w);
    dt_bias = Dev<float>(layer.dt_bias);
    ssm_a = Dev<float>(layer.ssm_a);
    norm_w = Dev<float>(layer.norm_w);
    w_alpha = Dev<__nv_bfloat16>(layer.w_alpha);
    w_beta = Dev<__nv_bfloat16>(layer.w_beta);
    auto add = [&](const char* suffix, const void* p, int32_t form) {
      pack::DenseTensor t;
      t.address = reinterpret_cast<uint64_t>(p);
      if (form >= 0) {
        t.alt_form = form;
        t.alt_address = t.address;
      }
      dense.entries[std::string("blk.1.") + suffix] = t;
    };
    add("attn_qkv.weight", qkv_d.p, 8);
    add("attn_gate.weight", gate_d.p, 8);
    add("ssm_out.weight", out_d.p, 8);
    add("ssm_alpha.weight", w_alpha.p, -1);
    add("ssm_beta.weight", w_beta.p, -1);
    add("ssm_conv1d.weight", conv_w.p, -1);
    add("ssm_norm.weight", norm_w.p, -1);
    add("ssm_dt.bias", dt_bias.p, -1);
    add("ssm_a", ssm_a.p, -1);
    // Three GDN layers' states: layer 1's is the reference layer's, the others a marker.
    state_floats = static_cast<int64_t>(layer.state_floats());
    states_before.assign(static_cast<size_t>(3 * state_floats), 99.0f);
    std::copy(layer.state.begin(), layer.state.end(), states_before.begin() + state_floats);
    states = Dev<float>(states_before);
    state.gdn_states = states.p;
    state.gdn_first = 0;
    state.gdn_count = 3;
    const size_t C = kCapacity;
    mix = Dev<float>(C * kWidth);
    ffn = Dev<float>(C * kWidth);
    conv_in = Dev<float>(std::vector<float>(3 * C * kChannels, -7.0f));
    conv_in_b = Dev<float>(std::vector<float>(3 * C * kChannels, -7.0f));
    gdn_dt = Dev<float>(3 * C * 2);
    gdn_dt_b = Dev<float>(3 * C * 2);
    gdn_out = Dev<float>(C * kGates);
    gdn_out_b = Dev<float>(C * kGates);
    gdn_gates = Dev<float>(2 * C * 2);
    act = Dev<uint8_t>(C * kWidth / 32 * 36);
    engine.geometry = g;
    engine.dense = &dense;
    engine.state = &state;
    engine.capacity = kCapacity;
    engine.first_layer = 0;
    engine.end_layer = 4;
    auto& p = engine.pieces;
    p.mix_rows = mix.p;
    p.ffn_rows = ffn.p;
    p.conv_in = conv_in.p;
    p.conv_in_b = conv_in_b.p;
    p.gdn_dt = gdn_dt.p;
    p.gdn_dt_b = gdn_dt_b.p;
    p.gdn_out = gdn_out.p;
    p.gdn_out_b = gdn_out_b.p;
    p.gdn_gates = gdn_gates.p;
    p.act_q8 = act.p;
  }
  ~GdnRig() {
    cudaDeviceSynchronize();
    if (engine.mix_stream != nullptr) cudaStreamDestroy(engine.mix_stream);
    if (engine.fork_event != nullptr) cudaEventDestroy(engine.fork_event);
    if (engine.join_event != nullptr) cudaEventDestroy(engine.join_event);
    engine.mix_stream = nullptr;
    engine.fork_event = engine.join_event = nullptr;
    engine.state = nullptr;
    engine.dense = nullptr;
    engine.pieces = {};
  }
  // Mixer input rows the q8_1 quantizer takes exactly: every block's largest magnitude is
  // 127 / 128 and every value a multiple of 1 / 128, so each block's scale is 1 / 128.
  std::vector<double> put_rows(int rows, uint32_t seed) {
    std::mt19937 r(seed);
    std::vector<float> x(static_cast<size_t>(rows) * kWidth);
    for (size_t i = 0; i < x.size(); ++i)
      x[i] =
          static_cast<float>((i % 32 == 5) ? ((r() & 1) ? 127 : -127) : static_cast<int>(r() % 255) - 127) /
          128.0f;
    mix.put(x);
    return std::vector<double>(x.begin(), x.end());
  }
};

template <class T>
std::vector<T> slice(const std::vector<T>& v, size_t first, size_t count) {
  return std::vector<T>(v.begin() + static_cast<std::ptrdiff_t>(first),
                        v.begin() + static_cast<std::ptrdiff_t>(first + count));
}

struct GdnCase {
  int width;
  int rows;
  bool side_gate;  // the engine has its mixer side stream and events
  bool silu;
  const char* path;
};

class GdnLayer : public ::testing::TestWithParam<GdnCase> {};

TEST_P(GdnLayer, EveryStepEqualsThePlainComputation) {
  const GdnCase c = GetParam();
  GdnRig rig(c.width);
  const int T = c.rows, C = GdnRig::kChannels, V = GdnRig::kGates, E = rig.kWidth;
  if (c.side_gate) {
    ASSERT_EQ(cudaStreamCreate(&rig.engine.mix_stream), cudaSuccess);
    ASSERT_EQ(cudaEventCreateWithFlags(&rig.engine.fork_event, cudaEventDisableTiming), cudaSuccess);
    ASSERT_EQ(cudaEventCreateWithFlags(&rig.engine.join_event, cudaEventDisableTiming), cudaSuccess);
  }
  rig.engine.gate_silu = c.silu;
  const std::vector<double> x = rig.put_rows(T, 40 + T);
  cudaStream_t stream = nullptr;
  ASSERT_EQ(cudaStreamCreate(&stream), cudaSuccess);
  std::string error;
  q4::WindowBuilder b(rig.engine, T, stream, error);
  ASSERT_TRUE(b.gdn_layer(1, false, false)) << error;
  ASSERT_EQ(cudaStreamSynchronize(stream), cudaSuccess);
  cudaStreamDestroy(stream);

  const size_t slot = GdnRig::kCapacity;  // the layer's slices start at ordinal 1 x capacity rows
  const std::vector<float> conv_in = rig.conv_in.get(), conv_in_b = rig.conv_in_b.get();
  const std::vector<float> qkv_rows = slice(conv_in, slot * C, static_cast<size_t>(T) * C);
  const std::vector<float> z_rows = slice(rig.gdn_out.get(), 0, static_cast<size_t>(T) * V);

  // Projections of the exactly quantized input: int8 block products summed in fp32 over 64
  // (or 8) blocks, so each output is within a few float roundings of sum |w x|; 1e-5 of it
  // leaves room for the order of the sums and nothing more.
  std::vector<double> y, mag;
  rig.qkv.apply(x, T, y, mag);
  for (size_t i = 0; i < y.size(); ++i) ASSERT_NEAR(qkv_rows[i], y[i], 1e-5 * mag[i] + 1e-12) << "qkv " << i;
  rig.gate.apply(x, T, y, mag);
  for (size_t i = 0; i < y.size(); ++i) ASSERT_NEAR(z_rows[i], y[i], 1e-5 * mag[i] + 1e-12) << "gate " << i;

  // The GDN steps from those rows, in double: the kernels compute in float (1e-5 relative, as
  // the kernels' own tests).
  gdn_test::Rows R(rig.layer, T, 1);
  R.qkv.assign(qkv_rows.begin(), qkv_rows.end());
  R.x.assign(x.begin(), x.end());
  R.z.assign(z_rows.begin(), z_rows.end());
  const gdn_test::Ref ref = gdn_test::reference(rig.layer, R, {}, 1e-6f, c.silu ? 1 : 0);
  EXPECT_LT(gdn_test::max_rel(slice(conv_in_b, slot * C, static_cast<size_t>(T) * C), ref.conv), 1e-5);
  EXPECT_LT(gdn_test::max_rel(slice(rig.gdn_dt.get(), slot * 2, static_cast<size_t>(T) * 2), ref.g), 1e-5);
  EXPECT_LT(gdn_test::max_rel(slice(rig.gdn_dt_b.get(), slot * 2, static_cast<size_t>(T) * 2), ref.beta),
            1e-5);
  const std::vector<float> gated = slice(rig.gdn_out_b.get(), 0, static_cast<size_t>(T) * V);
  EXPECT_LT(gdn_test::max_rel(gated, c.side_gate ? ref.pre_norm : ref.out), 1e-5) << c.path;

  // The output projection's input: the gated rows in q8_1, each value within half a step of
  // its block (plus the fp16 rounding of the step, at most 127 x 2^-11 steps).
  std::vector<double> q, step;
  dequantize_q81(slice(rig.act.get(), 0, static_cast<size_t>(T) * V / 32 * 36), V, T, q, step);
  for (size_t i = 0; i < q.size(); ++i)
    ASSERT_NEAR(q[i], ref.out[i], 0.57 * step[i] + 1e-5 * std::max(1.0, std::fabs(ref.out[i]))) << i;
  // ffn_rows = ssm_out times exactly those values.
  rig.out.apply(q, T, y, mag);
  const std::vector<float> ffn = slice(rig.ffn.get(), 0, static_cast<size_t>(T) * E);
  for (size_t i = 0; i < y.size(); ++i) ASSERT_NEAR(ffn[i], y[i], 1e-5 * mag[i] + 1e-12) << "ssm_out " << i;

  // The window never writes a state (the commit does) nor another layer's slices.
  EXPECT_EQ(rig.states.get(), rig.states_before);
  for (size_t i = 0; i < conv_in.size(); ++i) {
    if (i >= slot * C && i < slot * C + static_cast<size_t>(T) * C) continue;
    ASSERT_EQ(conv_in[i], -7.0f) << i;
    ASSERT_EQ(conv_in_b[i], -7.0f) << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Paths, GdnLayer,
                         ::testing::Values(GdnCase{2048, 3, false, false, "fused"},
                                           GdnCase{2048, 8, true, true, "side gate"},
                                           GdnCase{1024, 5, false, true, "per step"}),
                         [](const ::testing::TestParamInfo<GdnCase>& i) {
                           return "W" + std::to_string(i.param.width) + "T" + std::to_string(i.param.rows) +
                                  (i.param.side_gate ? "SideGate" : "") + (i.param.silu ? "Silu" : "Sigmoid");
                         });

// A batch window of two slots (3 rows, then 2) over their own states: every slot's rows give
// the bits its own solo window gives over the same state and rows, at width 1024 (one kernel per
// step) and 2048 (the segment recurrence after the gates), and no state is written.
TEST(GdnLayerBatch, EachSlotsRowsAreItsSoloWindowsBits) {
  for (const int width : {1024, 2048}) {
    SCOPED_TRACE("width " + std::to_string(width));
    const int counts[2] = {3, 2};
    const int C = GdnRig::kChannels, E = width;
    const size_t slot_at = GdnRig::kCapacity;  // layer 1's slices
    struct Solo {
      std::vector<float> x, ffn, conv, g, beta, states;
    } solo[2];
    for (int s = 0; s < 2; ++s) {
      GdnRig rig(width);
      if (s == 1) {
        // The second slot's own state: the reference state turned around and halved.
        std::vector<float> st = rig.states_before;
        for (float& v : st) v = -0.5f * v;
        rig.states.put(st);
        rig.states_before = st;
      }
      const int T = counts[s];
      const std::vector<double> x = rig.put_rows(T, 70 + s);
      cudaStream_t stream = nullptr;
      ASSERT_EQ(cudaStreamCreate(&stream), cudaSuccess);
      std::string error;
      q4::WindowBuilder b(rig.engine, T, stream, error);
      ASSERT_TRUE(b.gdn_layer(1, false, false)) << error;
      ASSERT_EQ(cudaStreamSynchronize(stream), cudaSuccess);
      cudaStreamDestroy(stream);
      solo[s].x.assign(x.begin(), x.end());
      solo[s].ffn = slice(rig.ffn.get(), 0, static_cast<size_t>(T) * E);
      solo[s].conv = slice(rig.conv_in_b.get(), slot_at * C, static_cast<size_t>(T) * C);
      solo[s].g = slice(rig.gdn_dt.get(), slot_at * 2, static_cast<size_t>(T) * 2);
      solo[s].beta = slice(rig.gdn_dt_b.get(), slot_at * 2, static_cast<size_t>(T) * 2);
      solo[s].states = rig.states_before;
    }
    GdnRig rig(width);
    const int T = counts[0] + counts[1];
    Dev<float> slot_states[2] = {Dev<float>(solo[0].states), Dev<float>(solo[1].states)};
    std::vector<kernels::SegRow> rows_table(static_cast<size_t>(T)), heads_table(2);
    for (int s = 0, m = 0; s < 2; ++s) {
      for (int a = 0; a < counts[s]; ++a, ++m) {
        kernels::SegRow& row = rows_table[static_cast<size_t>(m)];
        row.state = slot_states[s].p;
        row.first_row = m - a, row.pos = a, row.rows = counts[s], row.accepted = counts[s], row.slot = s;
        if (a == 0) heads_table[static_cast<size_t>(s)] = row;
      }
    }
    Dev<kernels::SegRow> rows_dev(rows_table), heads_dev(heads_table);
    rig.engine.batch_seg_table = rows_dev.p;
    rig.engine.batch_seg_heads = heads_dev.p;
    rig.engine.seg_heads = 2;
    rig.engine.batch_recording = true;
    std::vector<float> x = solo[0].x;
    x.insert(x.end(), solo[1].x.begin(), solo[1].x.end());
    rig.mix.put(x);
    cudaStream_t stream = nullptr;
    ASSERT_EQ(cudaStreamCreate(&stream), cudaSuccess);
    std::string error;
    {
      q4::WindowBuilder b(rig.engine, T, stream, error);
      ASSERT_TRUE(b.gdn_layer(1, false, false)) << error;
    }
    ASSERT_EQ(cudaStreamSynchronize(stream), cudaSuccess);
    cudaStreamDestroy(stream);
    rig.engine.batch_recording = false;
    rig.engine.batch_seg_table = rig.engine.batch_seg_heads = nullptr;
    const std::vector<float> ffn = rig.ffn.get(), conv = rig.conv_in_b.get(), g = rig.gdn_dt.get(),
                             beta = rig.gdn_dt_b.get();
    for (int s = 0, m = 0; s < 2; m += counts[s], ++s) {
      const size_t n = static_cast<size_t>(counts[s]);
      EXPECT_EQ(slice(ffn, static_cast<size_t>(m) * E, n * E), solo[s].ffn) << "slot " << s << "'s output rows";
      EXPECT_EQ(slice(conv, slot_at * C + static_cast<size_t>(m) * C, n * C), solo[s].conv)
          << "slot " << s << "'s convolved rows";
      EXPECT_EQ(slice(g, slot_at * 2 + static_cast<size_t>(m) * 2, n * 2), solo[s].g) << "slot " << s << "'s decays";
      EXPECT_EQ(slice(beta, slot_at * 2 + static_cast<size_t>(m) * 2, n * 2), solo[s].beta)
          << "slot " << s << "'s write strengths";
      EXPECT_EQ(slot_states[s].get(), solo[s].states) << "slot " << s << "'s state was written";
    }
  }
}

TEST(GdnLayerRefusals, MissingAndNonNativeWeights) {
  struct Case {
    const char* drop;
    bool plain;  // keep the tensor but without its native form
    const char* text;
  };
  const Case cases[] = {
      {"blk.1.ssm_a", false, "blk.1.ssm_a is missing"},
      {"blk.1.ssm_out.weight", false, "blk.1.ssm_out.weight is missing"},
      {"blk.1.attn_qkv.weight", true, "verify: blk.1.attn_qkv.weight is not served natively"}};
  GdnRig rig;
  for (const Case& c : cases) {
    pack::DenseTensors kept = rig.dense;
    if (c.plain) {
      rig.dense.entries[c.drop].alt_form = -1;
    } else {
      rig.dense.entries.erase(c.drop);
    }
    std::string error;
    q4::WindowBuilder b(rig.engine, 2, nullptr, error);
    EXPECT_FALSE(b.gdn_layer(1, false, false)) << c.drop;
    EXPECT_EQ(error, c.text);
    rig.dense = kept;
  }
  // More rows than the GDN steps take, then a layer outside the session's GDN states.
  std::string error;
  q4::WindowBuilder nine(rig.engine, 9, nullptr, error);
  EXPECT_FALSE(nine.gdn_layer(1, false, false));
  EXPECT_EQ(error, "verify layer 1: the GDN steps take at most 8 rows");
  error.clear();
  q4::WindowBuilder b(rig.engine, 2, nullptr, error);
  rig.state.gdn_count = 1;
  EXPECT_FALSE(b.gdn_layer(1, false, false));
  EXPECT_EQ(error, "verify layer 1: the session holds no GDN state of the layer");
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

// The recorded window and the commit of its accepted rows together, on an engine set up over a
// carved session: after a 5-row window of which 3 rows are kept, layer 1's running state (the
// recurrent state and the rolled convolution history) is the reference's after those 3 rows,
// and a GDN layer the window left at zero rows keeps its recurrent state.
TEST(GdnLayerCommit, TheKeptRowsAdvanceTheLayersState) {
  kernels::gr_check_tokens_for_test(1);
  hc_read_kept::take_kept_variants();  // card 0's check, kept for the build
  // The 2048-wide native geometry with 128-wide indexer keys ("a3b", index 2) for the set-up's
  // checks; the flash one after.
  kernels::set_native_geometry(2);
  q4::set_fused_hc_read(true);
  platform::trace_settings().force_zero_doorbell = false;
  q4::set_lazy_commit(false);
  GdnRig rig;
  q4::StateGeometry g = rig.g;
  g.experts = 16;
  g.experts_used = 4;
  g.hc_rank = 256;
  const int64_t cells = 64;
  const uint64_t bytes = q4::native_session_bytes(g, cells, 4, 0, 4);
  Dev<uint8_t> block(bytes);
  q4::NativeState state;
  ASSERT_GT(q4::NativeState::carve(g, cells, 4, block.p, state, 0, 4), 0u);
  pack::DenseTensors dense = rig.dense;
  std::vector<float> ones(static_cast<size_t>(g.idx_dim), 1.0f);
  Dev<float> k_norm(ones);
  dense.entries["blk.3.indexer.k_norm.weight"].address = reinterpret_cast<uint64_t>(k_norm.p);
  dense.entries["blk.3.indexer.k_norm.weight"].ne0 = g.idx_dim;
  pack::DenseTensor head;
  head.ne0 = g.hidden;
  head.ne1 = 4096;
  dense.entries["output.weight"] = head;
  std::vector<int32_t> table(static_cast<size_t>(g.layers * g.experts));
  for (size_t i = 0; i < table.size(); ++i) table[i] = static_cast<int32_t>(i);
  Dev<int32_t> table_dev(table);
  q4::TierView tier;
  tier.vram_table_dev = table_dev.p;
  tier.vram_table = table.data();
  tier.slot_base = 0x10000;
  tier.slot_bytes = 4096;
  std::vector<float> before;
  {
    q4::VerifyEngine e;
    std::string error;
    ASSERT_TRUE(e.setup(dense, g, state, tier, nullptr, 8, error)) << error;
    e.gate_silu = true;
    const int64_t W = rig.state_floats;
    auto* states = static_cast<float*>(state.gdn_states);
    before.assign(static_cast<size_t>(W * state.gdn_count), 0.25f);
    std::copy(rig.layer.state.begin(), rig.layer.state.end(), before.begin() + W);
    ASSERT_EQ(cudaMemcpy(states, before.data(), before.size() * 4, cudaMemcpyHostToDevice), cudaSuccess);
    const size_t rows_bytes = static_cast<size_t>(e.capacity) * g.conv_channels * g.gdn_layers() * 4;
    cudaMemset(e.pieces.conv_in, 0, rows_bytes);
    cudaMemset(e.pieces.conv_in_b, 0, rows_bytes);
    cudaMemset(e.pieces.gdn_dt, 0, static_cast<size_t>(e.capacity) * g.ssm_heads * g.gdn_layers() * 4);
    cudaMemset(e.pieces.gdn_dt_b, 0, static_cast<size_t>(e.capacity) * g.ssm_heads * g.gdn_layers() * 4);
    e.window_body = [](q4::VerifyEngine& v, int32_t tokens, cudaStream_t on, std::string& text) {
      q4::WindowBuilder b(v, tokens, on, text);
      return b.gdn_layer(1, false, false);
    };
    const int T = 5, kept = 3;
    std::mt19937 r(3);
    std::vector<float> x(static_cast<size_t>(T) * g.hidden);
    for (size_t i = 0; i < x.size(); ++i)
      x[i] = static_cast<float>((i % 32 == 9) ? 127 : static_cast<int>(r() % 255) - 127) / 128.0f;
    ASSERT_EQ(cudaMemcpy(e.pieces.mix_rows, x.data(), x.size() * 4, cudaMemcpyHostToDevice), cudaSuccess);
    const int32_t ids[T] = {1, 2, 3, 4, 5};
    int32_t out[T] = {};
    ASSERT_TRUE(e.run_window(T, ids, 9, nullptr, nullptr, out, error)) << error;
    // The window's own rows of layer 1, then the commit of the kept ones.
    std::vector<float> qkv(static_cast<size_t>(T) * g.conv_channels),
        z(static_cast<size_t>(T) * g.value_width);
    cudaMemcpy(qkv.data(), static_cast<float*>(e.pieces.conv_in) + e.capacity * g.conv_channels,
               qkv.size() * 4, cudaMemcpyDeviceToHost);
    cudaMemcpy(z.data(), e.pieces.gdn_out, z.size() * 4, cudaMemcpyDeviceToHost);
    ASSERT_TRUE(e.commit_rows(kept, error, 3)) << error;
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    std::vector<float> after(before.size());
    cudaMemcpy(after.data(), states, after.size() * 4, cudaMemcpyDeviceToHost);
    gdn_test::Rows R(rig.layer, kept, 1);
    R.qkv.assign(qkv.begin(), qkv.begin() + static_cast<std::ptrdiff_t>(kept) * g.conv_channels);
    R.x.assign(x.begin(), x.begin() + static_cast<std::ptrdiff_t>(kept) * g.hidden);
    R.z.assign(z.begin(), z.begin() + static_cast<std::ptrdiff_t>(kept) * g.value_width);
    const gdn_test::Ref ref = gdn_test::reference(rig.layer, R, {}, 1e-6f, 1);
    // Float recurrence over 3 rows against double: 1e-5 relative, as the kernels' own tests.
    EXPECT_LT(
        gdn_test::max_rel(slice(after, static_cast<size_t>(W), static_cast<size_t>(W)), ref.state_after),
        1e-5);
    // Layer 0's window rows are zero: no decay, no write, so its recurrent state stays and its
    // convolution history rolls to the three zero rows.
    const size_t SS = static_cast<size_t>(g.ssm_state * g.ssm_state * g.ssm_heads);
    EXPECT_EQ(slice(after, 0, SS), slice(before, 0, SS));
    EXPECT_EQ(slice(after, SS, static_cast<size_t>(W) - SS),
              std::vector<float>(static_cast<size_t>(W) - SS, 0.0f));
    e.shutdown();
  }
  state.release_layers();
  kernels::set_native_geometry(0);
}

// A stage's inputs on the default geometry: mapped input blocks, the arena pieces the opening
// writes, and the hand-off blocks of a chain.
// The BF16 bits of `f`, rounded as the card rounds.
uint16_t bf16_of(float f) {
  const __nv_bfloat16 b = __float2bfloat16_rn(f);
  uint16_t v;
  std::memcpy(&v, &b, 2);
  return v;
}

// A hyper-connection block's weights drawn from `r`: the norm near 1, then the BF16 down and up
// matrices (K = streams x width values a row of down, R rows).
struct HcBlockWeights {
  std::vector<float> norm;
  std::vector<uint16_t> down, up;
};
HcBlockWeights random_hc_weights(std::mt19937& r, size_t K, size_t R) {
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  HcBlockWeights w{std::vector<float>(K), std::vector<uint16_t>(R * K), std::vector<uint16_t>(K * R)};
  for (auto& v : w.norm) v = 1.0f + 0.2f * u(r);
  for (auto& v : w.down) v = bf16_of(u(r) * 0.02f);
  for (auto& v : w.up) v = bf16_of(u(r) * 0.1f);
  return w;
}

struct InputRig {
  static constexpr int kCapacity = 8;
  q4::StateGeometry g;
  pack::DenseTensors dense;
  q4::VerifyEngine engine;
  Dev<int32_t> token_ids, row_info, head_rows;
  Dev<float> embed_rows, hc_rows, ffn_rows, hc_mix_b;

  InputRig() {
    const size_t C = kCapacity, E = static_cast<size_t>(g.hidden), H = static_cast<size_t>(g.hc_count);
    token_ids = Dev<int32_t>(C);
    row_info = Dev<int32_t>(4 * C);
    head_rows = Dev<int32_t>(C * static_cast<size_t>(g.heads + g.kv_heads + g.idx_heads));
    embed_rows = Dev<float>(C * E);
    hc_rows = Dev<float>(C * E * H);
    ffn_rows = Dev<float>(C * E);
    hc_mix_b = Dev<float>(C * H);
    engine.geometry = g;
    engine.dense = &dense;
    engine.capacity = kCapacity;
    engine.first_layer = 0;
    engine.end_layer = g.layers;
    auto& p = engine.pieces;
    p.token_ids = token_ids.p;
    p.row_info = row_info.p;
    p.head_rows = head_rows.p;
    p.embed_rows = embed_rows.p;
    p.hc_rows = hc_rows.p;
    p.ffn_rows = ffn_rows.p;
    p.hc_mix_b = hc_mix_b.p;
    for (q4::MappedBlock* b :
         {&engine.tokens_map, &engine.rows16_map, &engine.heads_map, &engine.served_word}) {
      b->bytes = 4096;
      EXPECT_TRUE(q4::host_alloc_mapped(b->bytes, b->host, b->dev));
    }
  }
  ~InputRig() {
    cudaDeviceSynchronize();
    engine.pieces = {};
  }
  int32_t* map(q4::MappedBlock& b) { return static_cast<int32_t*>(b.host); }
};

// An S-form embedding table of 16 rows: codes (least significant first), group scales and,
// when asked, group minimums; each value is (code + bias) x scale (+ minimum).
struct SFormTable {
  std::vector<uint8_t> bytes;
  std::vector<float> values;  // rows x width
  pack::DenseTensor t;
  SFormTable(int64_t width, int bits, int bias, bool offsets, uint32_t seed, int64_t rows = 16) {
    std::mt19937 r(seed);
    const int64_t group = 64, per_byte = 8 / bits, groups = width / group;
    const uint64_t cb = static_cast<uint64_t>(rows * width / per_byte),
                   sb = static_cast<uint64_t>(rows * groups) * 4;
    bytes.assign(cb + sb * (offsets ? 2 : 1), 0);
    std::vector<float> scale(static_cast<size_t>(rows * groups)), minimum(scale.size(), 0.0f);
    for (auto& v : scale) v = 0.01f + static_cast<float>(r() % 1000) * 1e-5f;
    if (offsets)
      for (auto& v : minimum) v = static_cast<float>(static_cast<int>(r() % 200) - 100) * 1e-3f;
    std::memcpy(&bytes[cb], scale.data(), sb);
    if (offsets) std::memcpy(&bytes[cb + sb], minimum.data(), sb);
    values.resize(static_cast<size_t>(rows * width));
    for (int64_t i = 0; i < rows * width; ++i) {
      const uint32_t code = r() % (1u << bits);
      bytes[static_cast<size_t>(i / per_byte)] |= static_cast<uint8_t>(code << ((i % per_byte) * bits));
      const size_t gi = static_cast<size_t>((i / width) * groups + (i % width) / group);
      values[static_cast<size_t>(i)] =
          static_cast<float>(static_cast<int>(code) + bias) * scale[gi] + minimum[gi];
    }
    t.ne0 = width;
    t.ne1 = rows;
    t.bytes = bytes.size();
    t.code_bits = bits;
    t.bias = bias;
    t.group = static_cast<int32_t>(group);
    t.has_offset = offsets;
    t.code_plane_bytes = cb;
    t.scale_plane_bytes = sb;
    t.offset_plane_bytes = offsets ? sb : 0;
  }
};

TEST(WindowInputs, TheMappedInputsAndTheEmbeddedRowsInEveryHyperConnectionRow) {
  struct Case {
    int bits, bias;
    bool offsets;
  };
  for (const Case c : {Case{8, -128, true}, Case{4, -8, false}, Case{2, -2, true}}) {
    InputRig rig;
    const q4::StateGeometry& g = rig.g;
    SFormTable table(g.hidden, c.bits, c.bias, c.offsets, 20 + c.bits);
    Dev<uint8_t> planes(table.bytes);
    table.t.address = reinterpret_cast<uint64_t>(planes.p);
    rig.dense.entries["token_embd.weight"] = table.t;
    const int T = 3, C = InputRig::kCapacity;
    const int32_t ids[T] = {7, 0, 15};
    const int64_t head_words = C * (g.heads + g.kv_heads + g.idx_heads);
    for (int i = 0; i < T; ++i) rig.map(rig.engine.tokens_map)[i] = ids[i];
    for (int i = 0; i < 4 * T; ++i) rig.map(rig.engine.rows16_map)[i] = 1000 + i;
    for (int64_t i = 0; i < head_words; ++i)
      rig.map(rig.engine.heads_map)[i] = static_cast<int32_t>(5000 + i);
    std::string error;
    q4::WindowBuilder b(rig.engine, T, nullptr, error);
    ASSERT_TRUE(b.side_inputs()) << error;
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    EXPECT_EQ(slice(rig.token_ids.get(), 0, T), std::vector<int32_t>(ids, ids + T));
    const std::vector<int32_t> info = rig.row_info.get();
    for (int i = 0; i < 4 * T; ++i) EXPECT_EQ(info[static_cast<size_t>(i)], 1000 + i);
    // Each of the three head blocks: its first T rows copied, the rest untouched (zero).
    const std::vector<int32_t> heads = rig.head_rows.get();
    int64_t start = 0;
    for (int64_t width : {g.heads, g.kv_heads, g.idx_heads}) {
      for (int64_t i = 0; i < C * width; ++i)
        ASSERT_EQ(heads[static_cast<size_t>(start + i)], i < T * width ? 5000 + start + i : 0)
            << start << " " << i;
      start += C * width;
    }
    // The dequantized rows: one product and one sum in float, perhaps contracted into one fused
    // multiply-add, so within one rounding of the product (2^-23 of the value's scale).
    const std::vector<float> hc = rig.hc_rows.get();
    const size_t E = static_cast<size_t>(g.hidden), H = static_cast<size_t>(g.hc_count);
    for (int t = 0; t < T; ++t)
      for (size_t s = 0; s < H; ++s)
        for (size_t i = 0; i < E; ++i) {
          const float want = table.values[static_cast<size_t>(ids[t]) * E + i];
          ASSERT_NEAR(hc[(t * H + s) * E + i], want, 2.5e-7f * (std::fabs(want) + 1.0f))
              << c.bits << " row " << t << " stream " << s << " " << i;
        }
  }
}

TEST(WindowInputs, AStageHandsItsRowsToTheNextStage) {
  InputRig first, second;
  const q4::StateGeometry& g = first.g;
  const int T = 2;
  const size_t E = static_cast<size_t>(g.hidden), H = static_cast<size_t>(g.hc_count);
  const size_t block = static_cast<size_t>(T) * (H + 1) * E + static_cast<size_t>(T) * H;
  void *host = nullptr, *dev = nullptr;
  ASSERT_TRUE(q4::host_alloc_mapped(block * 4, host, dev));
  first.engine.end_layer = 2;
  first.engine.handoff_out = dev;
  first.engine.next_stage = &second.engine;
  second.engine.first_layer = 2;
  second.engine.handoff_in = dev;
  std::vector<float> rows(static_cast<size_t>(InputRig::kCapacity) * H * E), out(InputRig::kCapacity * E),
      mix(InputRig::kCapacity * H);
  for (size_t i = 0; i < rows.size(); ++i) rows[i] = static_cast<float>(i) * 0.5f;
  for (size_t i = 0; i < out.size(); ++i) out[i] = -static_cast<float>(i);
  for (size_t i = 0; i < mix.size(); ++i) mix[i] = 3.0f + static_cast<float>(i);
  first.hc_rows.put(rows);
  first.ffn_rows.put(out);
  first.hc_mix_b.put(mix);
  std::string error;
  cudaStream_t s1 = nullptr, s2 = nullptr;
  ASSERT_EQ(cudaStreamCreate(&s1), cudaSuccess);
  ASSERT_EQ(cudaStreamCreate(&s2), cudaSuccess);
  // The second stage waits for its hand-off word first: its copies start only after the
  // first stage's.
  q4::WindowBuilder later(second.engine, T, s2, error);
  ASSERT_TRUE(later.side_inputs()) << error;
  EXPECT_EQ(second.map(second.engine.served_word)[12], 0);
  q4::WindowBuilder earlier(first.engine, T, s1, error);
  ASSERT_TRUE(earlier.hand_on()) << error;
  ASSERT_EQ(cudaStreamSynchronize(s1), cudaSuccess);
  ASSERT_EQ(cudaStreamSynchronize(s2), cudaSuccess);
  EXPECT_EQ(second.map(second.engine.served_word)[12], 1);
  EXPECT_EQ(slice(second.hc_rows.get(), 0, T * H * E), slice(rows, 0, T * H * E));
  EXPECT_EQ(slice(second.ffn_rows.get(), 0, T * E), slice(out, 0, T * E));
  EXPECT_EQ(slice(second.hc_mix_b.get(), 0, T * H), slice(mix, 0, T * H));
  cudaStreamDestroy(s1);
  cudaStreamDestroy(s2);
  cudaFreeHost(host);
  // A stage starting later without its block, and a first stage without an embedding.
  second.engine.handoff_in = nullptr;
  q4::WindowBuilder no_block(second.engine, T, nullptr, error);
  EXPECT_FALSE(no_block.side_inputs());
  EXPECT_EQ(error, "verify: the stage has no hand-off block");
  error.clear();
  q4::WindowBuilder no_table(first.engine, T, nullptr, error);
  EXPECT_FALSE(no_table.side_inputs());
  EXPECT_EQ(error, "verify: token_embd.weight is missing or not an S2/S4/S8 tensor");
}

// The per-row hyper-connection read of a 3-row window on the flash shape against the read's
// formulas in double: the previous block's output folded into each row's residual streams
// with that row's coefficients, the mixer input rows and the next write's coefficients.
TEST(WindowHcRead, EachRowReadsItsOwnStreamsAndCoefficients) {
  kernels::set_native_geometry(0);
  hostcuda::set_device_clock_slowdown(
      20.0);  // the read's blocks wait on each other under a device-time limit
  InputRig rig;
  const q4::StateGeometry& g = rig.g;
  const int T = 3, E = static_cast<int>(g.hidden), H = static_cast<int>(g.hc_count),
            R = static_cast<int>(g.hc_rank);
  const size_t K = static_cast<size_t>(H) * E, C = InputRig::kCapacity;
  auto value = [](uint16_t u) {
    __nv_bfloat16 b;
    std::memcpy(&b, &u, 2);
    return static_cast<double>(__bfloat162float(b));
  };
  std::mt19937 r(5);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  auto [norm, down, up] = random_hc_weights(r, K, static_cast<size_t>(R));
  std::vector<uint16_t> inject(static_cast<size_t>(H) * K);
  for (auto& v : inject) v = bf16_of(u(r) * 0.01f);
  Dev<float> norm_d(norm);
  Dev<uint16_t> down_d(down), up_d(up), inject_d(inject);
  const char* names[] = {"hc_ffn_norm.weight", "hc_ffn_down.weight", "hc_ffn_up.weight",
                         "hc_ffn_inject.weight"};
  const void* data[] = {norm_d.p, down_d.p, up_d.p, inject_d.p};
  for (int i = 0; i < 4; ++i)
    rig.dense.entries[std::string("blk.2.") + names[i]].address = reinterpret_cast<uint64_t>(data[i]);
  Dev<float> mix_rows(C * E), hc_low(C * R), hc_mix_c(C * H), hc_mix_a(std::vector<float>(C * H, -5.0f)),
      rows_out(C * K);
  auto& p = rig.engine.pieces;
  p.mix_rows = mix_rows.p;
  p.hc_low = hc_low.p;
  p.hc_mix_c = hc_mix_c.p;
  p.hc_mix_a = hc_mix_a.p;
  p.hc_rows_out = rows_out.p;
  std::vector<float> streams(C * K), prev(C * E), coef(C * H);
  for (auto& v : streams) v = u(r);
  for (auto& v : prev) v = 0.5f * u(r);
  for (auto& v : coef) v = 2.0f * u(r);
  rig.hc_rows.put(streams);
  rig.ffn_rows.put(prev);
  rig.hc_mix_b.put(coef);
  std::string error;
  q4::WindowBuilder b(rig.engine, T, nullptr, error);
  ASSERT_TRUE(b.hc_read_rows(2, 1, true, rig.hc_mix_b.p, hc_mix_a.p)) << error;
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  hostcuda::set_device_clock_slowdown(1.0);
  kernels::hyper_test::ReadMatrices m;
  for (uint16_t v : down) m.down.push_back(value(v));
  for (uint16_t v : up) m.up.push_back(value(v));
  for (uint16_t v : inject) m.inject.push_back(value(v));
  const std::vector<float> mixed = mix_rows.get(), post = hc_mix_a.get(), after = rig.hc_rows.get();
  for (int t = 0; t < T; ++t) {
    std::vector<double> x(streams.begin() + static_cast<std::ptrdiff_t>(t * K),
                          streams.begin() + static_cast<std::ptrdiff_t>((t + 1) * K));
    const auto want = kernels::hyper_test::read_model(
        x, norm, m, E, H, R, 1e-6, &prev[static_cast<size_t>(t) * E], &coef[static_cast<size_t>(t) * H]);
    // The kernels' fast logistic and exponent: 1e-4 absolute, as the read's own tests.
    for (int j = 0; j < E; ++j)
      ASSERT_NEAR(mixed[static_cast<size_t>(t) * E + j], want.layer_in[j], 1e-4) << t << " " << j;
    for (int h = 0; h < H; ++h)
      ASSERT_NEAR(post[static_cast<size_t>(t) * H + h], want.post[h], 1e-4) << t << " " << h;
    for (size_t i = 0; i < K; ++i) ASSERT_NEAR(after[t * K + i], want.streams[i], 1e-4) << t << " " << i;
  }
  // Rows past the window are left alone.
  EXPECT_EQ(slice(after, T * K, (C - T) * K), slice(streams, T * K, (C - T) * K));
  EXPECT_EQ(slice(post, static_cast<size_t>(T) * H, (C - T) * H), std::vector<float>((C - T) * H, -5.0f));
  // The attention-side read of the same layer has no weights here.
  error.clear();
  EXPECT_FALSE(b.hc_read_rows(2, 0, true, hc_mix_a.p, rig.hc_mix_b.p));
  EXPECT_EQ(error, "blk.2.hc_attn_norm.weight is missing");
}

// The dense feed-forward of a model without experts (width 2048, FFN width 512, 4 rows):
// the gate and up products of the exactly quantized input, the SwiGLU rows the kernels
// quantize for the down product, and the down product of exactly those values.
TEST(WindowDenseFfn, SwigluOfTheMixerRowsThroughTheThreeMatrices) {
  GdnRig rig;
  const int T = 4, E = rig.kWidth, F = 512;
  rig.g.experts = 0;
  rig.g.expert_ffn = F;
  rig.engine.geometry = rig.g;
  Q80 gate(E, F, 31), up(E, F, 32), down(F, E, 33);
  Dev<uint8_t> gate_d(gate.bytes), up_d(up.bytes), down_d(down.bytes);
  const void* data[] = {gate_d.p, up_d.p, down_d.p};
  const char* names[] = {"ffn_gate.weight", "ffn_up.weight", "ffn_down.weight"};
  for (int i = 0; i < 3; ++i) {
    pack::DenseTensor& t = rig.dense.entries[std::string("blk.0.") + names[i]];
    t.address = t.alt_address = reinterpret_cast<uint64_t>(data[i]);
    t.alt_form = 8;
  }
  Dev<float> shared_gate(static_cast<size_t>(GdnRig::kCapacity) * F),
      shared_up(static_cast<size_t>(GdnRig::kCapacity) * F);
  rig.engine.pieces.shared_gate = shared_gate.p;
  rig.engine.pieces.shared_up = shared_up.p;
  const std::vector<double> x = rig.put_rows(T, 77);
  cudaStream_t stream = nullptr;
  ASSERT_EQ(cudaStreamCreate(&stream), cudaSuccess);
  std::string error;
  q4::WindowBuilder b(rig.engine, T, stream, error);
  ASSERT_TRUE(b.dense_ffn(0)) << error;
  ASSERT_EQ(cudaStreamSynchronize(stream), cudaSuccess);
  cudaStreamDestroy(stream);
  // Products: as in the GDN test, 1e-5 of sum |w x| covers the fp32 sums of exact block products.
  std::vector<double> y, mag;
  const std::vector<float> g_rows = slice(shared_gate.get(), 0, static_cast<size_t>(T) * F),
                           u_rows = slice(shared_up.get(), 0, static_cast<size_t>(T) * F);
  gate.apply(x, T, y, mag);
  for (size_t i = 0; i < y.size(); ++i) ASSERT_NEAR(g_rows[i], y[i], 1e-5 * mag[i] + 1e-12) << "gate " << i;
  up.apply(x, T, y, mag);
  for (size_t i = 0; i < y.size(); ++i) ASSERT_NEAR(u_rows[i], y[i], 1e-5 * mag[i] + 1e-12) << "up " << i;
  // SwiGLU in q8_1: within half a step of its block plus the fp16 rounding of the step.
  std::vector<double> q, step;
  dequantize_q81(slice(rig.act.get(), 0, static_cast<size_t>(T) * F / 32 * 36), F, T, q, step);
  for (size_t i = 0; i < q.size(); ++i) {
    const double gv = g_rows[i], h = gv / (1.0 + std::exp(-gv)) * u_rows[i];
    ASSERT_NEAR(q[i], h, 0.57 * step[i] + 1e-6 * std::max(1.0, std::fabs(h))) << i;
  }
  down.apply(q, T, y, mag);
  const std::vector<float> out = slice(rig.ffn.get(), 0, static_cast<size_t>(T) * E);
  for (size_t i = 0; i < y.size(); ++i) ASSERT_NEAR(out[i], y[i], 1e-5 * mag[i] + 1e-12) << "down " << i;
  // A matrix without its native form.
  rig.dense.entries["blk.0.ffn_up.weight"].alt_form = -1;
  error.clear();
  q4::WindowBuilder plain(rig.engine, T, nullptr, error);
  EXPECT_FALSE(plain.dense_ffn(0));
  EXPECT_EQ(error, "verify: blk.0.ffn_up.weight is not served natively");
}

// The window head on the flash shape with a 256-row Q8_0 head: every row's head input is the
// output read of its residual streams (with or without the last layer's write folded in), the
// logits are the head rows times exactly the quantized head input, and each row's sampled id is
// its largest logit.
TEST(WindowHead, TheOutputReadTheHeadRowsAndOneGreedyDrawPerRow) {
  kernels::set_native_geometry(0);
  for (const bool fused : {false, true}) {
    hostcuda::set_device_clock_slowdown(
        20.0);  // the read's blocks wait on each other under a device-time limit
    InputRig rig;
    const q4::StateGeometry& g = rig.g;
    const int T = 3, E = static_cast<int>(g.hidden), H = static_cast<int>(g.hc_count),
              R = static_cast<int>(g.hc_rank);
    const int V = 256;
    const size_t K = static_cast<size_t>(H) * E, C = InputRig::kCapacity;
    std::mt19937 r(fused ? 9 : 8);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    auto [norm, down, up] = random_hc_weights(r, K, static_cast<size_t>(R));
    Dev<float> norm_d(norm);
    Dev<uint16_t> down_d(down), up_d(up);
    Q80 rows_q(E, V, 55);
    Dev<uint8_t> head_d(rows_q.bytes);
    rig.dense.entries["output_hc_norm.weight"].address = reinterpret_cast<uint64_t>(norm_d.p);
    rig.dense.entries["output_hc_down.weight"].address = reinterpret_cast<uint64_t>(down_d.p);
    rig.dense.entries["output_hc_up.weight"].address = reinterpret_cast<uint64_t>(up_d.p);
    pack::DenseTensor& head = rig.dense.entries["output.weight"];
    head.address = head.alt_address = reinterpret_cast<uint64_t>(head_d.p);
    head.alt_form = 8;
    Dev<float> head_in(C * E), logits(C * V), hc_low(C * R), hc_mix_c(C * H), hc_weights(C * H),
        rows_out(C * K);
    Dev<uint8_t> act(C * K / 32 * 36);
    auto& p = rig.engine.pieces;
    p.head_in = head_in.p;
    p.logits = logits.p;
    p.hc_low = hc_low.p;
    p.hc_mix_c = hc_mix_c.p;
    p.hc_weights = hc_weights.p;
    p.hc_rows_out = rows_out.p;
    p.act_q8 = act.p;
    rig.engine.vocab_rows = V;
    rig.engine.row_words_a.bytes = 4096;
    ASSERT_TRUE(q4::host_alloc_mapped(4096, rig.engine.row_words_a.host, rig.engine.row_words_a.dev));
    std::vector<float> streams(C * K), prev(C * E), coef(C * H);
    for (auto& v : streams) v = u(r);
    for (auto& v : prev) v = 0.5f * u(r);
    for (auto& v : coef) v = 2.0f * u(r);
    rig.hc_rows.put(streams);
    rig.ffn_rows.put(prev);
    rig.hc_mix_b.put(coef);
    std::string error;
    cudaStream_t stream = nullptr;
    ASSERT_EQ(cudaStreamCreate(&stream), cudaSuccess);
    q4::WindowBuilder b(rig.engine, T, stream, error);
    b.head_fuses_write = fused;
    ASSERT_TRUE(b.head()) << error;
    ASSERT_EQ(cudaStreamSynchronize(stream), cudaSuccess);
    cudaStreamDestroy(stream);
    hostcuda::set_device_clock_slowdown(1.0);
    kernels::hyper_test::ReadMatrices m;
    auto value = [](uint16_t v) {
      __nv_bfloat16 b16;
      std::memcpy(&b16, &v, 2);
      return static_cast<double>(__bfloat162float(b16));
    };
    for (uint16_t v : down) m.down.push_back(value(v));
    for (uint16_t v : up) m.up.push_back(value(v));
    const std::vector<float> in = head_in.get();
    for (int t = 0; t < T; ++t) {
      std::vector<double> x(streams.begin() + static_cast<std::ptrdiff_t>(t * K),
                            streams.begin() + static_cast<std::ptrdiff_t>((t + 1) * K));
      const auto want = kernels::hyper_test::read_model(x, norm, m, E, H, R, 1e-6,
                                                        fused ? &prev[static_cast<size_t>(t) * E] : nullptr,
                                                        fused ? &coef[static_cast<size_t>(t) * H] : nullptr);
      // The read's fast logistic and exponent: 1e-4 absolute, as the read's own tests.
      for (int j = 0; j < E; ++j)
        ASSERT_NEAR(in[static_cast<size_t>(t) * E + j], want.layer_in[j], 1e-4) << fused << t;
    }
    // Logits: the head rows times the q8_1 head input the window left (1e-5 of sum |w x| for
    // the fp32 sums of exact block products).
    std::vector<double> q, step, y, mag;
    dequantize_q81(slice(act.get(), 0, static_cast<size_t>(T) * E / 32 * 36), E, T, q, step);
    for (size_t i = 0; i < q.size(); ++i) ASSERT_NEAR(q[i], in[i], 0.57 * step[i]) << i;
    rows_q.apply(q, T, y, mag);
    const std::vector<float> l = logits.get();
    const auto* ids = static_cast<const int32_t*>(rig.engine.row_words_a.host);
    for (int t = 0; t < T; ++t) {
      int best = 0;
      for (int v = 0; v < V; ++v) {
        const size_t at = static_cast<size_t>(t) * V + v;
        ASSERT_NEAR(l[at], y[at], 1e-5 * mag[at] + 1e-12) << t << " " << v;
        if (l[at] > l[static_cast<size_t>(t) * V + best]) best = v;
      }
      EXPECT_EQ(ids[t], best) << "row " << t;
    }
    if (fused) {
      rig.dense.entries.erase("output_hc_up.weight");
      error.clear();
      q4::WindowBuilder missing(rig.engine, T, nullptr, error);
      EXPECT_FALSE(missing.head());
      EXPECT_EQ(error, "verify: an output_hc_* weight is missing");
    }
  }
}

// Two emulated cards with the bus width and memory clock the split rules read (bandwidths b0 and
// bp in GB/s as whole multiples of 0.016), for the life of the object.
struct TwoCards {
  std::string path;
  std::unique_ptr<testing_support::ScopedCards> cards;
  TwoCards(int clock0_mhz, int clock1_mhz, const char* name) {
    path = ::testing::TempDir() + "/b71a_cards_" + name + ".json";
    std::FILE* f = std::fopen(path.c_str(), "w");
    std::fprintf(f,
                 "[{\"model\": \"5090\", \"bus_width\": 128, \"mem_clock_mhz\": %d},"
                 " {\"model\": \"5090\", \"bus_width\": 128, \"mem_clock_mhz\": %d}]",
                 clock0_mhz, clock1_mhz);
    std::fclose(f);
    cards = std::make_unique<testing_support::ScopedCards>(path);
  }
  ~TwoCards() {
    cards.reset();
    std::remove(path.c_str());
  }
};

// The window head's inputs over InputRig: the output hyper-connection weights, the head's
// buffers and rows of residual streams to read; the head rows are the caller's.
struct HeadRig : InputRig {
  const int vocab;
  Dev<float> norm_d, head_in, logits, hc_low, hc_mix_c, hc_weights, rows_out;
  Dev<uint16_t> down_d, up_d;
  Dev<uint8_t> act;
  explicit HeadRig(int vocab_rows = 512) : vocab(vocab_rows) {
    const size_t E = static_cast<size_t>(g.hidden), H = static_cast<size_t>(g.hc_count),
                 R = static_cast<size_t>(g.hc_rank), K = H * E, C = kCapacity;
    std::mt19937 r(17);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    auto [norm, down, up] = random_hc_weights(r, K, R);
    norm_d = Dev<float>(norm);
    down_d = Dev<uint16_t>(down);
    up_d = Dev<uint16_t>(up);
    dense.entries["output_hc_norm.weight"].address = reinterpret_cast<uint64_t>(norm_d.p);
    dense.entries["output_hc_down.weight"].address = reinterpret_cast<uint64_t>(down_d.p);
    dense.entries["output_hc_up.weight"].address = reinterpret_cast<uint64_t>(up_d.p);
    head_in = Dev<float>(C * E);
    logits = Dev<float>(C * static_cast<size_t>(vocab));
    hc_low = Dev<float>(C * R);
    hc_mix_c = Dev<float>(C * H);
    hc_weights = Dev<float>(C * H);
    rows_out = Dev<float>(C * K);
    act = Dev<uint8_t>(C * K / 32 * 36);
    auto& p = engine.pieces;
    p.head_in = head_in.p;
    p.logits = logits.p;
    p.hc_low = hc_low.p;
    p.hc_mix_c = hc_mix_c.p;
    p.hc_weights = hc_weights.p;
    p.hc_rows_out = rows_out.p;
    p.act_q8 = act.p;
    engine.vocab_rows = vocab;
    engine.row_words_a.bytes = 4096;
    EXPECT_TRUE(q4::host_alloc_mapped(4096, engine.row_words_a.host, engine.row_words_a.dev));
    std::vector<float> streams(C * K);
    for (auto& v : streams) v = u(r);
    hc_rows.put(streams);
  }
  ~HeadRig() {
    cudaDeviceSynchronize();
    engine.drop_tail();
    engine.pieces = {};
  }
  // The head of T rows recorded straight onto a stream, or captured into a graph and launched;
  // answers the logits (and the greedy ids in `ids`) or fails the test with the error.
  std::vector<float> run(int T, bool graph, std::vector<int32_t>& ids) {
    cudaMemset(logits.p, 0, logits.n * sizeof(float));
    std::string error;
    cudaStream_t stream = nullptr;
    EXPECT_EQ(cudaStreamCreateWithFlags(&stream, cudaStreamNonBlocking), cudaSuccess);
    if (graph) {
      EXPECT_EQ(cudaStreamBeginCapture(stream, cudaStreamCaptureModeThreadLocal), cudaSuccess);
    }
    q4::WindowBuilder b(engine, T, stream, error);
    const bool ok = b.head();
    EXPECT_TRUE(ok) << error;
    if (graph) {
      cudaGraph_t g0 = nullptr;
      cudaGraphExec_t x = nullptr;
      EXPECT_EQ(cudaStreamEndCapture(stream, &g0), cudaSuccess);
      EXPECT_EQ(cudaGraphInstantiate(&x, g0, 0), cudaSuccess);
      EXPECT_EQ(cudaGraphLaunch(x, stream), cudaSuccess);
      EXPECT_EQ(cudaStreamSynchronize(stream), cudaSuccess);
      cudaGraphExecDestroy(x);
      cudaGraphDestroy(g0);
    }
    EXPECT_EQ(cudaStreamSynchronize(stream), cudaSuccess);
    cudaStreamDestroy(stream);
    const auto* words = static_cast<const int32_t*>(engine.row_words_a.host);
    ids.assign(words, words + T);
    return logits.get();
  }
  // A tail whose peer card is device 1.
  void tail_with_peer() {
    std::string error;
    q4::TailPeerView view;
    view.device = 1;
    ASSERT_TRUE(engine.create_tail_tables(8, 1, &view, {}, error)) << error;
  }
};

// Head rows of `type` (Q8_0 or Q5_K) of random codes with small scales.
std::vector<uint8_t> head_rows_of(int32_t type, int n_in, int rows, uint32_t seed) {
  const int block = type == 8 ? 34 : 176, per = type == 8 ? 32 : 256;
  std::vector<uint8_t> out(static_cast<size_t>(rows) * (n_in / per) * block);
  std::mt19937 g(seed);
  for (auto& b : out) b = static_cast<uint8_t>(g());
  for (size_t at = 0; at < out.size(); at += static_cast<size_t>(block)) {
    const __half d = __float2half(0.0005f + static_cast<float>(g() % 100) * 1e-5f);
    std::memcpy(&out[at], &d, 2);
    if (type == 13) std::memcpy(&out[at + 2], &d, 2);  // dmin
  }
  return out;
}

// The rows of a head held only as the 8-bit copy: V rows of E random int8 codes, then each row's
// fp32 scale at the next 16 bytes; `scales` gets the row scales.
std::vector<uint8_t> w8a8_head_bytes(int E, int V, std::mt19937& r, std::vector<float>& scales) {
  const size_t codes = static_cast<size_t>(V) * E, at_scales = (codes + 15) / 16 * 16;
  std::vector<uint8_t> bytes(at_scales + 4 * static_cast<size_t>(V));
  scales.assign(static_cast<size_t>(V), 0.f);
  for (size_t i = 0; i < codes; ++i) bytes[i] = static_cast<uint8_t>(static_cast<int8_t>(static_cast<int>(r() % 255) - 127));
  for (int v = 0; v < V; ++v) {
    scales[static_cast<size_t>(v)] = 1e-4f * static_cast<float>(1 + r() % 50);
    std::memcpy(&bytes[at_scales + 4 * static_cast<size_t>(v)], &scales[static_cast<size_t>(v)], 4);
  }
  return bytes;
}

// The logits the 8-bit head gives one row x of head input: x quantized once (its largest
// magnitude / 127, ties to even, within +-127), each head row's exact integer product with those
// codes times both scales.
std::vector<double> w8a8_head_model(const float* x, int E, int V, const std::vector<uint8_t>& bytes,
                                    const std::vector<float>& scales) {
  float m = 0.f;
  for (int j = 0; j < E; ++j) m = std::max(m, std::fabs(x[j]));
  EXPECT_GT(m, 0.f);
  const float s = m / 127.f, inv = 1.f / s;
  std::vector<int32_t> q(static_cast<size_t>(E));
  for (int j = 0; j < E; ++j)
    q[static_cast<size_t>(j)] = static_cast<int32_t>(std::clamp(std::nearbyint(x[j] * inv), -127.f, 127.f));
  std::vector<double> logits(static_cast<size_t>(V));
  for (int v = 0; v < V; ++v) {
    int64_t dot = 0;
    for (int j = 0; j < E; ++j)
      dot += static_cast<int64_t>(static_cast<int8_t>(bytes[static_cast<size_t>(v) * E + j])) * q[static_cast<size_t>(j)];
    logits[static_cast<size_t>(v)] = static_cast<double>(dot) * scales[static_cast<size_t>(v)] * s;
  }
  return logits;
}

// A stage whose head is only the 8-bit copy (int8 rows, then row scales at the next 16 bytes):
// the window quantizes each row's head input once (max |v| / 127, ties to even within +-127) and
// every logit is that row's integer product with the head row times both scales. Recorded
// straight and inside a graph (the activation plane is first made during the capture), and for
// one row and three.
TEST(WindowHead, AnEightBitHeadGivesEachRowsIntegerProductsAndItsGreedyDraw) {
  kernels::set_native_geometry(0);
  HeadRig rig(256);
  const int E = static_cast<int>(rig.g.hidden), V = rig.vocab;
  std::mt19937 r(23);
  std::vector<float> scales;
  const std::vector<uint8_t> bytes = w8a8_head_bytes(E, V, r, scales);
  Dev<uint8_t> head_d(bytes);
  q4::NativeHead head;
  head.w8a8 = head_d.p;
  head.n_embd = E;
  head.n_vocab = V;
  rig.engine.head = &head;
  for (const auto& [T, graph] : {std::pair{3, false}, std::pair{1, true}, std::pair{3, true}}) {
    std::vector<int32_t> ids;
    const std::vector<float> l = rig.run(T, graph, ids);
    const std::vector<float> in = rig.head_in.get();
    for (int t = 0; t < T; ++t) {
      const std::vector<double> want = w8a8_head_model(&in[static_cast<size_t>(t) * E], E, V, bytes, scales);
      int best = 0;
      for (int v = 0; v < V; ++v) {
        // The integer sum is exact; its conversion to float and the two scale products round
        // in fp32 (3 x 6e-8 of the value).
        const double w = want[static_cast<size_t>(v)];
        ASSERT_NEAR(l[static_cast<size_t>(t) * V + v], w, 2e-7 * std::fabs(w) + 1e-12)
            << "T " << T << " graph " << graph << " row " << t << " logit " << v;
        if (w > want[static_cast<size_t>(best)]) best = v;
      }
      EXPECT_EQ(ids[static_cast<size_t>(t)], best) << "row " << t;
    }
  }
  rig.engine.head = nullptr;
}

TEST(WindowHeadSplit, APlainSplitGivesTheWholeHeadsLogitsBitForBitInAGraphOverBothCards) {
  kernels::set_native_geometry(0);
  // Equal cards: the main card keeps half of the 512 rows (whole units of 256).
  TwoCards cards(1000, 1000, "plain");
  for (const int32_t type : {8, 13}) {
    SCOPED_TRACE("head type " + std::to_string(type));
    hostcuda::set_device_clock_slowdown(20.0);  // the read's blocks wait on each other under a device-time limit
    HeadRig rig;
    const int T = 3, E = static_cast<int>(rig.g.hidden), V = rig.vocab;
    const std::vector<uint8_t> rows = head_rows_of(type, E, V, 40 + static_cast<uint32_t>(type));
    Dev<uint8_t> rows_d(rows);
    q4::NativeHead head;
    head.weights = rows_d.p;
    head.bytes = rows.size();
    head.n_embd = E;
    head.n_vocab = V;
    head.type = static_cast<uint32_t>(type);
    rig.engine.head = &head;
    std::vector<int32_t> whole_ids, ids;
    const std::vector<float> whole = rig.run(T, false, whole_ids);

    rig.tail_with_peer();
    ::testing::internal::CaptureStderr();
    rig.engine.setup_head_split();
    const std::string text = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(text.find("trevik verify: the head is split by vocabulary: CUDA0 256 rows, the peer 256 rows"),
              std::string::npos)
        << text;
    ASSERT_EQ(rig.engine.head_split_rows, 256);
    ASSERT_EQ(rig.engine.head_peer, 1);
    EXPECT_FALSE(rig.engine.screened_split);
    // The peer's rows live on the peer card.
    cudaPointerAttributes at{};
    ASSERT_EQ(cudaPointerGetAttributes(&at, rig.engine.peer_head_rows), cudaSuccess);
    EXPECT_EQ(at.device, 1);
    for (const bool graph : {false, true}) {
      const std::vector<float> split = rig.run(T, graph, ids);
      ASSERT_EQ(split.size(), whole.size());
      EXPECT_EQ(std::memcmp(split.data(), whole.data(), static_cast<size_t>(T) * V * 4), 0) << "graph " << graph;
      EXPECT_EQ(ids, whole_ids) << "graph " << graph;
    }
    // The tail's tear-down takes the split with it.
    rig.engine.drop_tail();
    EXPECT_EQ(rig.engine.head_split_rows, 0);
    EXPECT_EQ(rig.engine.head_peer, -1);
    EXPECT_EQ(rig.engine.peer_head_rows, nullptr);
    hostcuda::set_device_clock_slowdown(1.0);
  }
}

TEST(WindowHeadSplit, AScreenedSplitGivesTheWholeHeadsIdsWithThePeersShareRunBesideTheWindow) {
  kernels::set_native_geometry(0);
  // A main card a little faster than the peer: of 8448 rows it screens 4096, the peer 4352.
  TwoCards cards(100, 99, "screened");
  hostcuda::set_device_clock_slowdown(20.0);
  HeadRig rig(8448);
  const int T = 3, E = static_cast<int>(rig.g.hidden), V = rig.vocab;
  std::vector<uint8_t> rows = head_rows_of(8, E, V, 3);
  // A few rows past the main card's share stand out, so that the peer's candidates win some rows.
  for (int r : {5000, 7001, 8447})
    for (size_t b = 0; b < static_cast<size_t>(E / 32); ++b) {
      const __half d = __float2half(0.01f);
      std::memcpy(&rows[(static_cast<size_t>(r) * (E / 32) + b) * 34], &d, 2);
    }
  Dev<uint8_t> rows_d(rows);
  kernels::q80p_pack(rows_d.p, E, V, nullptr);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  q4::NativeHead head;
  head.weights = rows_d.p;
  head.bytes = rows.size();
  head.n_embd = E;
  head.n_vocab = V;
  head.type = 8;
  head.panels = 1;
  rig.engine.head = &head;
  Dev<uint8_t> words(256), scratch(kernels::vscratch_bytes());
  rig.engine.pieces.head_words_b = words.p;
  rig.engine.pieces.head_scratch = scratch.p;
  std::vector<int32_t> whole_ids, ids;
  rig.run(T, false, whole_ids);

  rig.tail_with_peer();
  ::testing::internal::CaptureStderr();
  rig.engine.setup_head_split();
  const std::string text = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(text.find("trevik verify: the head is split by vocabulary: CUDA0 screens 4096 rows, the peer 4352"),
            std::string::npos)
      << text;
  ASSERT_TRUE(rig.engine.screened_split);
  ASSERT_EQ(rig.engine.head_split_rows, 4096);
  std::string error;
  // Each window: its sequence number, the peer's three steps on the tail's peer stream, then the
  // window's head; -1 steps to 1.
  const int32_t seq_before[2] = {0, -1}, seq_after[2] = {1, 1};
  for (int w = 0; w < 2; ++w) {
    SCOPED_TRACE("window " + std::to_string(w));
    rig.engine.peer_head_seq = seq_before[w];
    rig.engine.set_head_topk(1);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    ASSERT_TRUE(rig.engine.launch_head_share(T, error)) << error;
    EXPECT_TRUE(rig.engine.head_share_on);
    EXPECT_EQ(rig.engine.peer_head_seq, seq_after[w]);
    EXPECT_EQ(static_cast<const uint32_t*>(rig.engine.head_seq_map.host)[0], static_cast<uint32_t>(seq_after[w]));
    rig.run(T, false, ids);
    cudaSetDevice(1);
    ASSERT_EQ(cudaStreamSynchronize(rig.engine.tail_peer_stream()), cudaSuccess);
    cudaSetDevice(0);
    EXPECT_EQ(ids, whole_ids);
    EXPECT_FALSE(kernels::head_peer_share_pending(static_cast<const uint32_t*>(rig.engine.head_seq_map.host)));
  }
  bool peer_won = false;
  for (int32_t id : whole_ids) peer_won = peer_won || id >= 4096;
  EXPECT_TRUE(peer_won) << "no row's best token lies in the peer's share";
  // Without the exact pass pending nothing is launched.
  rig.engine.set_head_topk(0);
  ASSERT_TRUE(rig.engine.launch_head_share(T, error)) << error;
  EXPECT_FALSE(rig.engine.head_share_on);
  // A trial run that does not finish leaves the head whole: the window then screens every row.
  // (The set-up waits for the tail's peer stream, then for the peer card after the row copy; the
  // third wait is the trial's.)
  rig.engine.drop_tail();
  rig.tail_with_peer();
  hostcuda::inject_fault(hostcuda::FaultSite::wait, 3);
  ::testing::internal::CaptureStderr();
  rig.engine.setup_head_split();
  const std::string refused = ::testing::internal::GetCapturedStderr();
  hostcuda::clear_faults();
  EXPECT_NE(refused.find("trevik verify: warning: the head stays whole on CUDA0: the peer's share did not run"),
            std::string::npos)
      << refused;
  EXPECT_FALSE(rig.engine.screened_split);
  EXPECT_EQ(rig.engine.head_split_rows, 0);
  EXPECT_EQ(rig.engine.peer_vscratch, nullptr);
  EXPECT_EQ(rig.engine.head_seq_map.host, nullptr);
  cudaGetLastError();
  rig.engine.set_head_topk(1);
  ASSERT_TRUE(rig.engine.launch_head_share(T, error)) << error;
  EXPECT_FALSE(rig.engine.head_share_on);
  rig.run(T, false, ids);
  EXPECT_EQ(ids, whole_ids);
  hostcuda::set_device_clock_slowdown(1.0);
}

TEST(WindowHeadSplit, AWindowWhosePeersShareOfTheHeadNeverAnsweredIsDiscarded) {
  q4::VerifyEngine e;
  ASSERT_EQ(cudaStreamCreate(&e.stream), cudaSuccess);
  e.end_layer = 1;  // a stage before the last: the finish ends after its checks
  e.geometry.layers = 2;
  ASSERT_TRUE(q4::host_alloc_mapped(256, e.head_seq_map.host, e.head_seq_map.dev));
  auto* mailbox = static_cast<uint32_t*>(e.head_seq_map.host);
  struct Case {
    bool share_on;
    uint32_t window, failed;
    bool finishes;
  };
  // The merge records a window whose list never came in word 56; only the current window counts.
  const Case cases[] = {{true, 5, 5, false}, {true, 5, 4, true}, {true, 5, 0, true}, {false, 5, 5, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.window) + " " + std::to_string(c.failed) + (c.share_on ? " on" : " off"));
    e.head_share_on = c.share_on;
    mailbox[0] = c.window;
    mailbox[56] = c.failed;
    std::string error;
    EXPECT_EQ(e.finish_window(nullptr, error), c.finishes) << error;
    if (!c.finishes) {
      EXPECT_EQ(error,
                "verify: the peer's share of the head did not answer; the window is discarded; restart the engine");
    }
  }
  cudaFreeHost(e.head_seq_map.host);
  e.head_seq_map = {};
  e.head_share_on = false;
}

TEST(WindowHeadSplit, ASetUpThatFindsNoRoomLeavesTheHeadWholeWithItsWarning) {
  kernels::set_native_geometry(0);
  TwoCards cards(1000, 1000, "noroom");
  hostcuda::set_device_clock_slowdown(20.0);
  HeadRig rig;
  const int T = 2, E = static_cast<int>(rig.g.hidden), V = rig.vocab;
  const std::vector<uint8_t> rows = head_rows_of(8, E, V, 5);
  Dev<uint8_t> rows_d(rows);
  q4::NativeHead head;
  head.weights = rows_d.p;
  head.bytes = rows.size();
  head.n_embd = E;
  head.n_vocab = V;
  head.type = 8;
  rig.engine.head = &head;
  std::vector<int32_t> whole_ids, ids;
  const std::vector<float> whole = rig.run(T, false, whole_ids);
  rig.tail_with_peer();
  // The first, second and fourth allocations of the set-up refused in turn.
  for (const int nth : {1, 2, 4}) {
    SCOPED_TRACE("allocation " + std::to_string(nth));
    hostcuda::inject_fault(hostcuda::FaultSite::device_alloc, nth);
    ::testing::internal::CaptureStderr();
    rig.engine.setup_head_split();
    const std::string text = ::testing::internal::GetCapturedStderr();
    hostcuda::clear_faults();
    EXPECT_NE(text.find("trevik verify: warning: the head stays whole on CUDA0: no room for the peer's share"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("is split"), std::string::npos) << text;
    EXPECT_EQ(rig.engine.head_split_rows, 0);
    EXPECT_EQ(rig.engine.head_peer, -1);
    EXPECT_EQ(rig.engine.peer_head_rows, nullptr);
    EXPECT_EQ(rig.engine.peer_head_stream, nullptr);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    const std::vector<float> again = rig.run(T, false, ids);
    EXPECT_EQ(std::memcmp(again.data(), whole.data(), static_cast<size_t>(T) * V * 4), 0);
    EXPECT_EQ(ids, whole_ids);
  }
  // A Q6_K head, and a head without a peer card, never split.
  head.type = 14;
  rig.engine.setup_head_split();
  EXPECT_EQ(rig.engine.head_split_rows, 0);
  head.type = 8;
  rig.engine.drop_tail();
  rig.engine.setup_head_split();
  EXPECT_EQ(rig.engine.head_split_rows, 0);
  hostcuda::set_device_clock_slowdown(1.0);
}

// The q8_1 form of rows in double: per block of 32 the scale max |x| / 127 (stored in fp16)
// and codes rounded to nearest.
std::vector<double> q81_model(const std::vector<double>& x) {
  std::vector<double> q(x.size());
  for (size_t b = 0; b < x.size() / 32; ++b) {
    double amax = 0;
    for (int i = 0; i < 32; ++i) amax = std::max(amax, std::fabs(x[b * 32 + i]));
    const float d = static_cast<float>(amax / 127.0);
    const double dh = __half2float(__float2half(d));
    for (int i = 0; i < 32; ++i) q[b * 32 + i] = d == 0 ? 0.0 : dh * std::round(x[b * 32 + i] / d);
  }
  return q;
}

// One hyper-connection read's weights on the card and in double.
struct HcWeights {
  std::vector<float> norm;
  std::vector<uint16_t> down, up, inject;
  Dev<float> norm_d;
  Dev<uint16_t> down_d, up_d, inject_d;
  kernels::hyper_test::ReadMatrices m;
  int E_, H_, R_;
  // With `exact` every matrix value is a code of -127 .. 127 times a power of two (down 2^-13, up
  // 2^-10, inject 2^-14, about the ranges of the plain draw), so that the 8-bit copies `copies`
  // makes hold the BF16 matrices' values exactly.
  HcWeights(int E, int H, int R, bool with_inject, uint32_t seed, bool exact = false) : E_(E), H_(H), R_(R) {
    std::mt19937 r(seed);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    auto bf16 = [&](float f, std::vector<double>& into, int step) {
      const __nv_bfloat16 b = __float2bfloat16_rn(exact ? exact_value(f, step) : f);
      uint16_t v;
      std::memcpy(&v, &b, 2);
      into.push_back(__bfloat162float(b));
      return v;
    };
    const size_t K = static_cast<size_t>(H) * E;
    for (size_t i = 0; i < K; ++i) norm.push_back(1.0f + 0.2f * u(r));
    for (size_t i = 0; i < static_cast<size_t>(R) * K; ++i) down.push_back(bf16(u(r) * 0.02f, m.down, kSteps[0]));
    for (size_t i = 0; i < K * R; ++i) up.push_back(bf16(u(r) * 0.1f, m.up, kSteps[1]));
    if (with_inject)
      for (size_t i = 0; i < static_cast<size_t>(H) * K; ++i) inject.push_back(bf16(u(r) * 0.01f, m.inject, kSteps[2]));
    norm_d = Dev<float>(norm);
    down_d = Dev<uint16_t>(down);
    up_d = Dev<uint16_t>(up);
    if (with_inject) inject_d = Dev<uint16_t>(inject);
  }
  static constexpr int kSteps[3] = {-13, -10, -14};  // down, up, inject: the exact draw's steps
  // The nearest code of -127 .. 127 times 2^e to f.
  static float exact_value(float f, int e) {
    const float step = std::ldexp(1.0f, e);
    return std::clamp(std::nearbyint(f / step), -127.0f, 127.0f) * step;
  }
  // The 8-bit copies of the matrices (codes under their matrix's power-of-two step); false when
  // the store refused one.
  bool copies() const {
    const std::vector<uint16_t>* mats[3] = {&down, &up, &inject};
    const void* keys[3] = {down_d.p, up_d.p, inject_d.p};
    const int K = H_ * E_;
    const int shapes[3][2] = {{R_, K}, {K, R_}, {H_, K}};
    for (int i = 0; i < 3; ++i) {
      if (mats[i]->empty()) continue;
      const int rows = shapes[i][0], cols = shapes[i][1], stride = kernels::hc8_scale_stride(cols);
      const float step = std::ldexp(1.0f, kSteps[i]);
      const __half h = __float2half(step);
      uint16_t bits;
      std::memcpy(&bits, &h, 2);
      std::vector<int8_t> codes(static_cast<size_t>(rows) * cols);
      std::vector<uint16_t> scales(static_cast<size_t>(rows) * stride, 0);
      for (int row = 0; row < rows; ++row)
        for (int c = 0; c < cols; ++c) {
          if (c % 32 == 0) scales[static_cast<size_t>(row) * stride + c / 32] = bits;
          codes[static_cast<size_t>(row) * cols + c] =
              static_cast<int8_t>(std::nearbyint(bf16_value((*mats[i])[static_cast<size_t>(row) * cols + c]) / step));
        }
      int8_t* cd = nullptr;
      uint16_t* sd = nullptr;
      if (kernels::hc8_prepare(keys[i], rows, cols, &cd, &sd) != keys[i] || cd == nullptr) return false;
      if (cudaMemcpy(cd, codes.data(), codes.size(), cudaMemcpyHostToDevice) != cudaSuccess ||
          cudaMemcpy(sd, scales.data(), scales.size() * 2, cudaMemcpyHostToDevice) != cudaSuccess)
        return false;
    }
    return true;
  }
  static float bf16_value(uint16_t bits) {
    __nv_bfloat16 b;
    std::memcpy(&b, &bits, 2);
    return __bfloat162float(b);
  }
  void enter(pack::DenseTensors& dense, const std::string& prefix) const {
    dense.entries[prefix + "norm.weight"].address = reinterpret_cast<uint64_t>(norm_d.p);
    dense.entries[prefix + "down.weight"].address = reinterpret_cast<uint64_t>(down_d.p);
    dense.entries[prefix + "up.weight"].address = reinterpret_cast<uint64_t>(up_d.p);
    if (!inject.empty())
      dense.entries[prefix + "inject.weight"].address = reinterpret_cast<uint64_t>(inject_d.p);
  }
};

// The weights of one attention layer on the card (Q8_0 projections, BF16 indexer projections,
// float norms) and the layer's computation in double: the mixer rows' 8-bit rounding, the query,
// key and value heads with their RMS norms and rotary, the fp16 rounding of the stored keys and
// values, causal softmax attention over every earlier cell (the windows here hold fewer cells
// than the indexer keeps, so every cell is chosen), the sigmoid gate and the output projection.
struct AttnLayer {
  static constexpr int kHeads = 8, kKvHeads = 1, kDim = 256, kIdxHeads = 4, kIdxDim = 128, kRot = 64;
  int E;
  Q80 q, k, v, o;
  std::vector<float> q_norm, k_norm, iq_norm, ik_norm;
  std::vector<__nv_bfloat16> idx_q, idx_k;
  Dev<uint8_t> q_d, k_d, v_d, o_d;
  Dev<float> q_norm_d, k_norm_d, iq_norm_d, ik_norm_d;
  Dev<__nv_bfloat16> idx_q_d, idx_k_d;
  // The stored keys and values of every cell so far, per cell kKvHeads x kDim.
  std::vector<std::vector<double>> keys, values;
  // The engine's stored cells (fp16 K and V rows, cell p at p * kKvHeads * kDim): when set, the
  // attention reads them in place of its own fp16 rounding, and `kv_worst` keeps how far they
  // lie from the reference's values.
  std::vector<float> stored_k, stored_v;
  double kv_worst = 0;  // the largest |stored - reference| in units of the value's fp16 spacing
  bool settle = true;  // settle the mixer rows' rounding boundaries by the stored value rows
  // The indexer: its top-k cells, every cell's key rounded to fp16, the cells each row of the
  // last forward read, and the smallest relative score gap at a selection's cut.
  int64_t top_cells = 64;
  bool half_operands = false;
  // The engine's query rows of the next forward (rows x heads x 256, after their norm and
  // rotary): a query value next to a half-precision boundary rounds either way, and the rounded
  // queries move the weights, so the half-operand attention reads the engine's; `q_worst` keeps
  // how far they lie from the reference's (relative to each head's largest value).
  std::vector<float> given_q;
  double q_worst = 0;
  std::vector<std::vector<double>> idx_raw;
  std::vector<std::vector<int>> chosen;
  double min_gap = 1e300;
  // Every cell's key (after its norm and rotary) and value row as computed, before storage.
  std::vector<std::vector<double>> ref_k, ref_v;

  AttnLayer(int width, uint32_t seed)
      : E(width),
        q(width, 2 * kHeads * kDim, seed),
        k(width, kKvHeads * kDim, seed + 1),
        v(width, kKvHeads * kDim, seed + 2),
        o(kHeads * kDim, width, seed + 3) {
    std::mt19937 r(seed + 4);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    for (int i = 0; i < kDim; ++i) q_norm.push_back(1.0f + 0.3f * u(r)), k_norm.push_back(1.0f + 0.3f * u(r));
    for (int i = 0; i < kIdxDim; ++i) iq_norm.push_back(1.0f + 0.3f * u(r)), ik_norm.push_back(1.0f + 0.3f * u(r));
    const float scale = 1.0f / std::sqrt(static_cast<float>(width));
    for (int i = 0; i < kIdxHeads * kIdxDim * width; ++i) idx_q.push_back(__float2bfloat16_rn(scale * u(r)));
    for (int i = 0; i < kIdxDim * width; ++i) idx_k.push_back(__float2bfloat16_rn(scale * u(r)));
    q_d = Dev<uint8_t>(q.bytes), k_d = Dev<uint8_t>(k.bytes), v_d = Dev<uint8_t>(v.bytes), o_d = Dev<uint8_t>(o.bytes);
    q_norm_d = Dev<float>(q_norm), k_norm_d = Dev<float>(k_norm);
    iq_norm_d = Dev<float>(iq_norm), ik_norm_d = Dev<float>(ik_norm);
    idx_q_d = Dev<__nv_bfloat16>(idx_q), idx_k_d = Dev<__nv_bfloat16>(idx_k);
  }
  void enter(pack::DenseTensors& dense, int layer) const {
    const std::string b = "blk." + std::to_string(layer) + ".";
    auto native = [&](const char* name, const void* p) {
      pack::DenseTensor& t = dense.entries[b + name];
      t.address = t.alt_address = reinterpret_cast<uint64_t>(p);
      t.alt_form = 8;
    };
    native("attn_q.weight", q_d.p);
    native("attn_k.weight", k_d.p);
    native("attn_v.weight", v_d.p);
    native("attn_output.weight", o_d.p);
    dense.entries[b + "indexer.q_proj.weight"].address = reinterpret_cast<uint64_t>(idx_q_d.p);
    dense.entries[b + "indexer.k_proj.weight"].address = reinterpret_cast<uint64_t>(idx_k_d.p);
    dense.entries[b + "attn_q_norm.weight"].address = reinterpret_cast<uint64_t>(q_norm_d.p);
    dense.entries[b + "attn_k_norm.weight"].address = reinterpret_cast<uint64_t>(k_norm_d.p);
    dense.entries[b + "indexer.q_norm.weight"].address = reinterpret_cast<uint64_t>(iq_norm_d.p);
    dense.entries[b + "indexer.k_norm.weight"].address = reinterpret_cast<uint64_t>(ik_norm_d.p);
  }
  // RMS norm with its weight (epsilon 1e-6), then the rotary turn of the first 64 values
  // (pairs i, i + 32; angle p * 1e7^(-2i/64)).
  static void norm_rope(double* x, const std::vector<float>& w, int width, int pos) {
    double ss = 0;
    for (int i = 0; i < width; ++i) ss += x[i] * x[i];
    const double inv = 1.0 / std::sqrt(ss / width + 1e-6);
    for (int i = 0; i < width; ++i) x[i] *= inv * w[static_cast<size_t>(i)];
    for (int i = 0; i < kRot / 2; ++i) {
      const double a = pos * std::pow(1e7, -2.0 * i / kRot);
      const double x0 = x[i], x1 = x[i + kRot / 2];
      x[i] = x0 * std::cos(a) - x1 * std::sin(a);
      x[i + kRot / 2] = x0 * std::sin(a) + x1 * std::cos(a);
    }
  }
  static double half(double x) { return __half2float(__float2half(static_cast<float>(x))); }
  // The fp16 spacing at x (2^-24 among the subnormals).
  static double spacing(double x) { return std::ldexp(1.0, std::max(std::ilogb(std::fabs(x) + 1e-30), -14) - 10); }
  // The fp16 K and V rows of cells 0 .. cells-1 of a whole layer: with one KV head the first
  // block's 4 cells are its first 4 rows (an identity block table).
  void read_stored(const q4::QsaLayerState& layer, int cells) {
    const size_t n = static_cast<size_t>(cells) * kKvHeads * kDim;
    std::vector<__half> k(n), v(n);
    cudaMemcpy(k.data(), layer.k_half, n * 2, cudaMemcpyDeviceToHost);
    cudaMemcpy(v.data(), layer.v_half, n * 2, cudaMemcpyDeviceToHost);
    stored_k.resize(n);
    stored_v.resize(n);
    for (size_t i = 0; i < n; ++i) stored_k[i] = __half2float(k[i]), stored_v[i] = __half2float(v[i]);
  }
  // A mixer value within 1e-4 of a code step's midpoint rounds either way in the engine's fp32
  // (its mixer rows differ from these by about 1e-7): such a value takes the rounding that
  // brings the value rows nearer the stored ones (a code step moves them by some 1e-4, the
  // fp16 storage by at most half a step of 1e-3 relative, so the nearer choice is the one
  // taken). Every other value keeps the plain rounding.
  void settle_boundaries(const std::vector<double>& mix, int rows, std::vector<double>& mq) const {
    const int D = kDim, first = static_cast<int>(keys.size());
    for (int t = 0; t < rows; ++t) {
      const size_t cell = static_cast<size_t>(first + t) * kKvHeads * D;
      if (stored_v.size() < cell + kKvHeads * D) return;
      const double* x = mix.data() + static_cast<size_t>(t) * E;
      double* qx = mq.data() + static_cast<size_t>(t) * E;
      auto distance = [&]() {
        double worst = 0;
        for (int r = 0; r < kKvHeads * D; ++r) {
          double a = 0;
          for (int i = 0; i < E; ++i) a += v.values[static_cast<size_t>(r) * E + i] * qx[i];
          worst = std::max(worst, std::fabs(a - stored_v[cell + r]));
        }
        return worst;
      };
      for (int b = 0; b < E / 32; ++b) {
        double amax = 0;
        for (int i = 0; i < 32; ++i) amax = std::max(amax, std::fabs(x[b * 32 + i]));
        const double d = static_cast<float>(amax / 127.0);
        const double dh = __half2float(__float2half(static_cast<float>(d)));
        for (int i = b * 32; i < b * 32 + 32 && d > 0; ++i) {
          const double c = x[i] / d;
          if (std::fabs(c - std::floor(c) - 0.5) >= 1e-4) continue;
          const double plain = qx[i], other = dh * (std::round(c) == std::floor(c) ? std::ceil(c) : std::floor(c));
          const double keep = distance();
          qx[i] = other;
          if (distance() >= keep) qx[i] = plain;
        }
      }
    }
  }
  // The indexer's choice for the row at `pos` with mixer row x: its key (BF16 weights, rounded
  // to fp16) joins the cells; with more cells than the top-k cells and the open block's room
  // (top-k + 3) the open block's cells, then the whole blocks by score (the sum over the indexer
  // heads of max(0, q . k), k the block's mean key normed and turned at its first cell), each
  // whole, the cut one by its first cells; else every cell. Ascending. `min_gap` keeps the
  // smallest relative gap between neighbouring block scores of a choice.
  std::vector<int> select(const double* x, int pos) {
    auto project = [&](const std::vector<__nv_bfloat16>& w, int outs) {
      std::vector<double> y(static_cast<size_t>(outs));
      for (int r = 0; r < outs; ++r) {
        double a = 0;
        for (int i = 0; i < E; ++i)
          a += static_cast<double>(__bfloat162float(w[static_cast<size_t>(r) * E + i])) *
               static_cast<float>(x[i]);
        y[static_cast<size_t>(r)] = a;
      }
      return y;
    };
    std::vector<double> key = project(idx_k, kIdxDim);
    for (double& v : key) v = half(v);
    idx_raw.push_back(key);
    const int cells = pos + 1;
    const int64_t cap = top_cells + 3;
    std::vector<int> out;
    if (cells <= cap) {
      for (int c = 0; c < cells; ++c) out.push_back(c);
      return out;
    }
    std::vector<double> q = project(idx_q, kIdxHeads * kIdxDim);
    for (int h = 0; h < kIdxHeads; ++h) norm_rope(q.data() + h * kIdxDim, iq_norm, kIdxDim, pos);
    const int whole = cells / 4;
    for (int c = whole * 4; c < cells; ++c) out.push_back(c);
    std::vector<std::pair<double, int>> scores;
    for (int b = 0; b < whole; ++b) {
      std::vector<double> k(kIdxDim);
      for (int i = 0; i < kIdxDim; ++i)
        for (int c = 0; c < 4; ++c) k[static_cast<size_t>(i)] += 0.25 * idx_raw[static_cast<size_t>(4 * b + c)][i];
      norm_rope(k.data(), ik_norm, kIdxDim, 4 * b);
      double score = 0;
      for (int h = 0; h < kIdxHeads; ++h) {
        double d = 0;
        for (int i = 0; i < kIdxDim; ++i) d += q[static_cast<size_t>(h) * kIdxDim + i] * k[static_cast<size_t>(i)];
        score += std::max(0.0, d);
      }
      scores.emplace_back(score, b);
    }
    std::sort(scores.begin(), scores.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    int64_t left = cap - static_cast<int64_t>(out.size());
    size_t i = 0;
    for (; i < scores.size() && left > 0; ++i) {
      const int64_t take = std::min<int64_t>(4, left);
      for (int64_t c = 0; c < take; ++c) out.push_back(4 * scores[i].second + static_cast<int>(c));
      left -= take;
    }
    for (size_t j = 1; j < scores.size(); ++j)
      min_gap = std::min(min_gap, (scores[j - 1].first - scores[j].first) / std::max(scores[j - 1].first, 1e-30));
    std::sort(out.begin(), out.end());
    return out;
  }
  // The layer's output rows for `rows` new mixer rows at the next positions.
  // `quantized`: the mixer rows' 8-bit values as the engine's quantizer gave them (else modelled).
  std::vector<double> forward(const std::vector<double>& mix, int rows, const std::vector<double>* quantized = nullptr) {
    std::vector<double> mq = quantized != nullptr ? *quantized : q81_model(mix);
    if (quantized == nullptr && !stored_v.empty() && settle) settle_boundaries(mix, rows, mq);
    std::vector<double> qg, kk, vv, mag;
    q.apply(mq, rows, qg, mag);
    k.apply(mq, rows, kk, mag);
    v.apply(mq, rows, vv, mag);
    const int D = kDim, group = kHeads / kKvHeads;
    std::vector<double> gated(static_cast<size_t>(rows) * kHeads * D);
    chosen.clear();
    for (int t = 0; t < rows; ++t) {
      const int pos = static_cast<int>(keys.size());
      const std::vector<int> sel = select(mix.data() + static_cast<size_t>(t) * E, pos);
      chosen.push_back(sel);
      std::vector<double> kr(kk.begin() + static_cast<std::ptrdiff_t>(t) * kKvHeads * D,
                             kk.begin() + static_cast<std::ptrdiff_t>(t + 1) * kKvHeads * D);
      std::vector<double> vr(vv.begin() + static_cast<std::ptrdiff_t>(t) * kKvHeads * D,
                             vv.begin() + static_cast<std::ptrdiff_t>(t + 1) * kKvHeads * D);
      for (int h = 0; h < kKvHeads; ++h) norm_rope(kr.data() + h * D, k_norm, D, pos);
      ref_k.push_back(kr);
      ref_v.push_back(vr);
      if (stored_k.size() >= static_cast<size_t>(pos + 1) * kKvHeads * D) {
        // fp16 values near a rounding boundary round either way in the engine's fp32: the
        // stored values stand in for the reference's own rounding, within one fp16 step.
        for (size_t i = 0; i < kr.size(); ++i) {
          const size_t at = static_cast<size_t>(pos) * kKvHeads * D + i;
          kv_worst = std::max(kv_worst, std::fabs(stored_k[at] - kr[i]) - 0.5 * spacing(kr[i]));
          kv_worst = std::max(kv_worst, std::fabs(stored_v[at] - vr[i]) - 0.5 * spacing(vr[i]));
          kr[i] = stored_k[at];
          vr[i] = stored_v[at];
        }
      } else {
        for (double& x : kr) x = half(x);
        for (double& x : vr) x = half(x);
      }
      keys.push_back(kr);
      values.push_back(vr);
      for (int h = 0; h < kHeads; ++h) {
        const double* row = qg.data() + (static_cast<size_t>(t) * kHeads + h) * 2 * D;
        std::vector<double> qh(row, row + D);
        norm_rope(qh.data(), q_norm, D, pos);
        if (!given_q.empty()) {
          // The engine's query rows stand in for these once within 1e-6 of their largest value.
          const float* g = given_q.data() + (static_cast<size_t>(t) * kHeads + h) * D;
          double top = 0;
          for (int i = 0; i < D; ++i) top = std::max(top, std::fabs(qh[static_cast<size_t>(i)]));
          for (int i = 0; i < D; ++i) {
            q_worst = std::max(q_worst, std::fabs(g[i] - qh[static_cast<size_t>(i)]) / top);
            qh[static_cast<size_t>(i)] = g[i];
          }
        }
        const int kv = h / group;
        // The int8 format's tensor-core attention takes half-precision queries, keys, values
        // and weights (with fp32 sums).
        auto op = [&](double x) { return half_operands ? half(x) : x; };
        std::vector<double> s(sel.size());
        double top = -1e300;
        for (size_t j = 0; j < sel.size(); ++j) {
          double d = 0;
          for (int i = 0; i < D; ++i)
            d += op(qh[static_cast<size_t>(i)]) * op(keys[static_cast<size_t>(sel[j])][kv * D + i]);
          s[j] = d / 16.0;
          top = std::max(top, s[j]);
        }
        double sum = 0;
        for (double& x : s) sum += (x = op(std::exp(x - top)));
        for (int i = 0; i < D; ++i) {
          double a = 0;
          for (size_t j = 0; j < sel.size(); ++j) a += s[j] * op(values[static_cast<size_t>(sel[j])][kv * D + i]);
          gated[(static_cast<size_t>(t) * kHeads + h) * D + i] = a / sum / (1.0 + std::exp(-row[D + i]));
        }
      }
    }
    std::vector<double> out;
    o.apply(q81_model(gated), rows, out, mag);
    return out;
  }
};

// Geometry 2's attention shape (8 query heads on one KV head, 128-wide indexer keys) in a
// 4-layer stage whose layer 3 is the attention layer, with fp16 KV pools of 64 cells.
q4::StateGeometry attn_geometry(int layers) {
  q4::StateGeometry g;
  g.hidden = 2048;
  g.layers = layers;
  g.attn_interval = 4;
  g.ssm_groups = 1;
  g.ssm_heads = 2;
  g.conv_channels = 512;
  g.value_width = 256;
  g.hc_rank = 256;
  g.experts = 0;
  g.expert_ffn = 512;
  g.experts_used = 4;
  g.heads = AttnLayer::kHeads;
  g.kv_heads = AttnLayer::kKvHeads;
  g.head_dim = AttnLayer::kDim;
  g.idx_heads = AttnLayer::kIdxHeads;
  g.idx_dim = AttnLayer::kIdxDim;
  g.idx_top_k = 64;
  g.rope_dim = AttnLayer::kRot;
  return g;
}

// A test model's dense tensors on the card: each put makes a device copy, enters its address
// (and a bf16 tensor's bytes) under the tensor's name in `dense`, and keeps the copy alive.
struct CardWeights {
  pack::DenseTensors dense;
  std::vector<std::unique_ptr<Q80>> mats;
  std::vector<std::unique_ptr<Dev<uint8_t>>> mats_d;
  std::vector<std::unique_ptr<Dev<float>>> floats_d;
  std::vector<std::unique_ptr<Dev<__nv_bfloat16>>> bf_d;

  // A seeded native 8-bit matrix of `in` columns and `out` rows.
  const Q80& native(const std::string& name, int in, int out, uint32_t seed) {
    mats.push_back(std::make_unique<Q80>(in, out, seed));
    mats_d.push_back(std::make_unique<Dev<uint8_t>>(mats.back()->bytes));
    pack::DenseTensor& t = dense.entries[name];
    t.address = t.alt_address = reinterpret_cast<uint64_t>(mats_d.back()->p);
    t.alt_form = 8;
    t.ne0 = in;
    t.ne1 = out;
    return *mats.back();
  }
  // The same in another native form (Q4_K).
  const Q80& native_form(const std::string& name, int in, int out, uint32_t seed, int32_t form) {
    mats.push_back(std::make_unique<Q80>(in, out, seed, form));
    mats_d.push_back(std::make_unique<Dev<uint8_t>>(mats.back()->bytes));
    pack::DenseTensor& t = dense.entries[name];
    t.address = t.alt_address = reinterpret_cast<uint64_t>(mats_d.back()->p);
    t.alt_form = form;
    t.ne0 = in;
    t.ne1 = out;
    t.bytes = mats.back()->bytes.size();
    return *mats.back();
  }
  void put(const std::string& name, const std::vector<float>& v) {
    floats_d.push_back(std::make_unique<Dev<float>>(v));
    dense.entries[name].address = reinterpret_cast<uint64_t>(floats_d.back()->p);
  }
  void put(const std::string& name, const std::vector<__nv_bfloat16>& v) {
    bf_d.push_back(std::make_unique<Dev<__nv_bfloat16>>(v));
    dense.entries[name].address = reinterpret_cast<uint64_t>(bf_d.back()->p);
    dense.entries[name].bytes = v.size() * 2;
  }
};

// The dense model of the recorded-window tests (width 2048, the "a3b" read shape): `n_layers`
// layers (3: GDN layers only; 4: layer 3 an attention layer), every matrix native.
struct DenseWindowModel {
  static constexpr int E = 2048, H = 4, R = 256, C = 512, Vg = 256, F = 512, V = 512;
  struct LayerMats {
    const Q80 *qkv, *gate, *out, *ffn_gate, *ffn_up, *ffn_down;
  };
  q4::StateGeometry g;
  CardWeights weights;
  std::vector<std::unique_ptr<HcWeights>> hc;
  std::vector<std::unique_ptr<gdn_test::Layer>> layers;
  std::vector<LayerMats> lm;
  std::vector<std::unique_ptr<AttnLayer>> attn;
  const Q80* head_w = nullptr;
  SFormTable table;
  Dev<uint8_t> table_d;
  explicit DenseWindowModel(int n_layers)
      : g(attn_geometry(n_layers)), attn(static_cast<size_t>(n_layers)), table(E, 8, -128, true, 41),
        table_d(table.bytes) {
    if (n_layers < 4) g.attn_interval = 8;  // no attention layer among the three
    pack::DenseTensors& dense = weights.dense;
    for (int l = 0; l < n_layers; ++l) {
      const std::string b = "blk." + std::to_string(l) + ".";
      hc.push_back(std::make_unique<HcWeights>(E, H, R, true, 100 + 2 * l));
      hc.back()->enter(dense, b + "hc_attn_");
      hc.push_back(std::make_unique<HcWeights>(E, H, R, true, 101 + 2 * l));
      hc.back()->enter(dense, b + "hc_ffn_");
      LayerMats m{};
      m.ffn_gate = &weights.native(b + "ffn_gate.weight", E, F, 330 + l);
      m.ffn_up = &weights.native(b + "ffn_up.weight", E, F, 340 + l);
      m.ffn_down = &weights.native(b + "ffn_down.weight", F, E, 350 + l);
      if (g.attention_layer(l)) {
        attn[static_cast<size_t>(l)] = std::make_unique<AttnLayer>(E, 600 + 10 * l);
        attn[static_cast<size_t>(l)]->enter(dense, l);
        lm.push_back(m);
        continue;
      }
      layers.push_back(std::make_unique<gdn_test::Layer>(1, 2, E, 200 + l));
      const gdn_test::Layer& L = *layers.back();
      weights.put(b + "ssm_alpha.weight", L.w_alpha);
      weights.put(b + "ssm_beta.weight", L.w_beta);
      weights.put(b + "ssm_conv1d.weight", L.conv_w);
      weights.put(b + "ssm_norm.weight", L.norm_w);
      weights.put(b + "ssm_dt.bias", L.dt_bias);
      weights.put(b + "ssm_a", L.ssm_a);
      m.qkv = &weights.native(b + "attn_qkv.weight", E, C, 300 + l);
      m.gate = &weights.native(b + "attn_gate.weight", E, Vg, 310 + l);
      m.out = &weights.native(b + "ssm_out.weight", Vg, E, 320 + l);
      lm.push_back(m);
    }
    hc.push_back(std::make_unique<HcWeights>(E, H, R, false, 120));
    hc.back()->enter(dense, "output_hc_");
    head_w = &weights.native("output.weight", E, V, 400);
    table.t.address = reinterpret_cast<uint64_t>(table_d.p);
    dense.entries["token_embd.weight"] = table.t;
  }
};

// A whole recorded window of a dense model (width 2048, the "a3b" read shape) of `n_layers`
// layers (3: GDN layers only; 4: layer 3 an attention layer) run by the engine, against a forward
// pass in double that applies the same steps and models the 8-bit activation rounding: the
// greedy id of every row, the logits, and the attention layer's stored keys and values. `runs`
// picks the runs (1: the plain run, 2: the early-start steered run, 3: both).
void dense_window_case(int n_layers, int runs) {
  kernels::gr_check_tokens_for_test(1);
  hc_read_kept::take_kept_variants();  // card 0's check, kept for the build
  kernels::set_native_geometry(2);
  q4::set_fused_hc_read(true);
  platform::trace_settings().force_zero_doorbell = false;
  q4::set_lazy_commit(false);
  DenseWindowModel model(n_layers);
  q4::StateGeometry& g = model.g;
  constexpr int E = DenseWindowModel::E, H = DenseWindowModel::H, R = DenseWindowModel::R, V = DenseWindowModel::V,
                T = 4;
  pack::DenseTensors& dense = model.weights.dense;
  auto& hc = model.hc;
  auto& layers = model.layers;
  auto& lm = model.lm;
  auto& attn = model.attn;
  const Q80& head = *model.head_w;
  SFormTable& table = model.table;
  using LayerMats = DenseWindowModel::LayerMats;
  const size_t K = static_cast<size_t>(H) * E;

  const uint64_t bytes = q4::native_session_bytes(g, 64, 4, 0, n_layers);
  Dev<uint8_t> block(bytes);
  q4::NativeState state;
  ASSERT_GT(q4::NativeState::carve(g, 64, 4, block.p, state, 0, n_layers), 0u);
  for (q4::QsaLayerState& layer : state.qsa_layers) layer.reset_ring(g, nullptr);
  const int64_t W = static_cast<int64_t>(layers[0]->state_floats());
  ASSERT_EQ(state.gdn_count, 3);
  for (int l = 0; l < 3; ++l)
    ASSERT_EQ(cudaMemcpy(static_cast<float*>(state.gdn_states) + l * W,
                         layers[static_cast<size_t>(l)]->state.data(), W * 4, cudaMemcpyHostToDevice),
              cudaSuccess);
  const int32_t ids[T] = {3, 11, 0, 7};
  // A control vector (added rows) on layers 0 and 2 for the second run.
  std::vector<float> cvec_rows(static_cast<size_t>(3) * E);
  for (size_t i = 0; i < cvec_rows.size(); ++i)
    cvec_rows[i] = 0.05f * static_cast<float>(static_cast<int>(i % 7) - 3);
  // Two runs: dependent launches serialised without a control vector, then with the stand-in
  // starting each dependent kernel early (a kernel reading its predecessor's rows before its
  // wait would read stale rows) and the control vector on.
  for (const bool second : {false, true}) {
    if ((runs & (second ? 2 : 1)) == 0) continue;
    for (auto& a : attn)
      if (a) a->keys.clear(), a->values.clear(), a->stored_k.clear(), a->stored_v.clear(), a->kv_worst = 0;
    // Each run starts from an empty attention state.
    for (q4::QsaLayerState& layer : state.qsa_layers) layer.reset_ring(g, nullptr);
    std::string error;
    ASSERT_TRUE(kernels::cvec_set(cvec_rows, {second ? 1.0f : 0.0f, 0.0f, second ? 1.0f : 0.0f}, 1, 0, 2, E,
                                  H, error))
        << error;
    int32_t got[T] = {};
    std::vector<float> engine_logits(static_cast<size_t>(T) * V);
    {
      q4::VerifyEngine e;
      q4::TierView tier;
      ASSERT_TRUE(e.setup(dense, g, state, tier, nullptr, 8, error)) << error;
      e.gate_silu = true;
      hostcuda::set_device_clock_slowdown(
          20.0);  // the reads' blocks wait on each other under a device-time limit
      hostcuda::set_programmatic_launch(second ? hostcuda::ProgrammaticLaunch::early_start
                                               : hostcuda::ProgrammaticLaunch::serial);
      const bool ran = e.run_window(T, ids, 0, nullptr, nullptr, got, error);
      hostcuda::set_programmatic_launch(hostcuda::ProgrammaticLaunch::serial);
      hostcuda::set_device_clock_slowdown(1.0);
      ASSERT_TRUE(ran) << error;
      ASSERT_EQ(
          cudaMemcpy(engine_logits.data(), e.pieces.logits, engine_logits.size() * 4, cudaMemcpyDeviceToHost),
          cudaSuccess);
      // The attention layer's stored keys and values of the window's cells.
      for (size_t l = 0; l < attn.size(); ++l)
        if (attn[l]) attn[l]->read_stored(state.qsa_layers[0], T);
      e.shutdown();
    }
    const bool steer = second;
    auto steered = [&](int l) { return steer && (l == 0 || l == 2); };
    // The forward pass in double.
    std::vector<std::vector<double>> streams(T), ffn_out(T), post_b(T);
    for (int t = 0; t < T; ++t) {
      streams[t].resize(K);
      for (size_t i = 0; i < K; ++i) streams[t][i] = table.values[static_cast<size_t>(ids[t]) * E + i % E];
    }
    for (int l = 0, gdn = 0; l < n_layers; ++l) {
      const LayerMats& m = lm[static_cast<size_t>(l)];
      std::vector<double> mix(static_cast<size_t>(T) * E), post_a(static_cast<size_t>(T) * H);
      for (int t = 0; t < T; ++t) {
        std::vector<float> prev(ffn_out[t].begin(), ffn_out[t].end()),
            post(post_b[t].begin(), post_b[t].end());
        const bool fold = l > 0 && !steered(l - 1);  // a steered layer's end wrote its rows
        const auto r =
            kernels::hyper_test::read_model(streams[t], hc[2 * l]->norm, hc[2 * l]->m, E, H, R, 1e-6,
                                            fold ? prev.data() : nullptr, fold ? post.data() : nullptr);
        streams[t] = r.streams;
        std::copy(r.layer_in.begin(), r.layer_in.end(), mix.begin() + static_cast<std::ptrdiff_t>(t) * E);
        std::copy(r.post.begin(), r.post.end(), post_a.begin() + static_cast<std::ptrdiff_t>(t) * H);
      }
      std::vector<double> y, mag, gdn_out;
      if (attn[static_cast<size_t>(l)]) {
        gdn_out = attn[static_cast<size_t>(l)]->forward(mix, T);
      } else {
        const std::vector<double> mq = q81_model(mix);
        std::vector<double> qkv, z;
        m.qkv->apply(mq, T, qkv, mag);
        m.gate->apply(mq, T, z, mag);
        const gdn_test::Layer& layer = *layers[static_cast<size_t>(gdn++)];
        gdn_test::Rows rows(layer, T, 1);
        rows.qkv.assign(qkv.begin(), qkv.end());
        rows.x.assign(mix.begin(), mix.end());
        rows.z.assign(z.begin(), z.end());
        const gdn_test::Ref ref = gdn_test::reference(layer, rows, {}, 1e-6f, 1);
        m.out->apply(q81_model(ref.out), T, gdn_out, mag);
      }
      std::vector<double> ffn_in(static_cast<size_t>(T) * E);
      for (int t = 0; t < T; ++t) {
        std::vector<float> prev(gdn_out.begin() + static_cast<std::ptrdiff_t>(t) * E,
                                gdn_out.begin() + static_cast<std::ptrdiff_t>(t + 1) * E);
        std::vector<float> post(post_a.begin() + static_cast<std::ptrdiff_t>(t) * H,
                                post_a.begin() + static_cast<std::ptrdiff_t>(t + 1) * H);
        const auto r = kernels::hyper_test::read_model(streams[t], hc[2 * l + 1]->norm, hc[2 * l + 1]->m, E,
                                                       H, R, 1e-6, prev.data(), post.data());
        streams[t] = r.streams;
        std::copy(r.layer_in.begin(), r.layer_in.end(), ffn_in.begin() + static_cast<std::ptrdiff_t>(t) * E);
        post_b[t] = r.post;
      }
      const std::vector<double> fq = q81_model(ffn_in);
      std::vector<double> gv, uv;
      m.ffn_gate->apply(fq, T, gv, mag);
      m.ffn_up->apply(fq, T, uv, mag);
      std::vector<double> h(gv.size());
      for (size_t i = 0; i < h.size(); ++i) h[i] = gv[i] / (1.0 + std::exp(-gv[i])) * uv[i];
      m.ffn_down->apply(q81_model(h), T, y, mag);
      for (int t = 0; t < T; ++t)
        ffn_out[t].assign(y.begin() + static_cast<std::ptrdiff_t>(t) * E,
                          y.begin() + static_cast<std::ptrdiff_t>(t + 1) * E);
      // A steered layer: its write, then its control-vector row added to every stream.
      if (steered(l))
        for (int t = 0; t < T; ++t)
          for (int k = 0; k < H; ++k) {
            const double gate = 2.0 / (1.0 + std::exp(-post_b[t][k] / H));
            for (int j = 0; j < E; ++j)
              streams[t][static_cast<size_t>(k) * E + j] +=
                  gate * ffn_out[t][j] + cvec_rows[static_cast<size_t>(l) * E + j];
          }
    }
    std::vector<double> head_in(static_cast<size_t>(T) * E);
    for (int t = 0; t < T; ++t) {
      std::vector<float> prev(ffn_out[t].begin(), ffn_out[t].end()), post(post_b[t].begin(), post_b[t].end());
      const auto r =
          kernels::hyper_test::read_model(streams[t], hc[2 * static_cast<size_t>(n_layers)]->norm,
                                          hc[2 * static_cast<size_t>(n_layers)]->m, E, H, R, 1e-6,
                                          steered(n_layers - 1) ? nullptr : prev.data(),
                                          steered(n_layers - 1) ? nullptr : post.data());
      std::copy(r.layer_in.begin(), r.layer_in.end(), head_in.begin() + static_cast<std::ptrdiff_t>(t) * E);
    }
    std::vector<double> logits, mag;
    head.apply(q81_model(head_in), T, logits, mag);
    double worst = 0;
    for (size_t i = 0; i < logits.size(); ++i)
      worst = std::max(worst, std::fabs(engine_logits[i] - logits[i]));
    for (int t = 0; t < T; ++t) {
      int best = 0, second = -1;
      for (int v = 1; v < V; ++v) {
        const double x = logits[static_cast<size_t>(t) * V + v];
        if (x > logits[static_cast<size_t>(t) * V + best]) {
          second = best;
          best = v;
        } else if (second < 0 || x > logits[static_cast<size_t>(t) * V + second]) {
          second = v;
        }
      }
      const double gap =
          logits[static_cast<size_t>(t) * V + best] - logits[static_cast<size_t>(t) * V + second];
      // A top-2 gap under 1e-3 (or under twice the largest logit difference) is a tie the two
      // computations may break either way.
      if (gap >= std::max(1e-3, 2 * worst)) {
        EXPECT_EQ(got[t], best) << "row " << t << " gap " << gap;
      }
    }
    // With the 8-bit rounding modelled, what remains are fp32 sums and the reads' fast logistic
    // and exponent (1e-4, as the reads' own tests), and the odd activation that lies on a rounding
    // boundary of the 8-bit quantization and rounds the other way in float: one code step of one
    // value moves a row's logits by up to max |x| / 127 times the largest head weight, about 5e-4
    // here. 1e-3 allows one such step and nothing like a misplaced row or weight.
    EXPECT_LT(worst, 1e-3) << (steer ? "steered" : "plain");
    // The stored keys and values are the reference's rounded to fp16: half a step, or one step
    // for a value the two computations put on either side of a rounding boundary.
    for (auto& a : attn) {
      if (a) {
        EXPECT_LE(a->kv_worst, 1.0) << (steer ? "steered" : "plain");
      }
    }
  }
  std::string error;
  ASSERT_TRUE(kernels::cvec_set(cvec_rows, {0.0f, 0.0f, 0.0f}, 1, 0, 2, E, H, error))
      << error;  // steers nothing
  state.release_layers();
  kernels::set_native_geometry(0);
}

TEST(WindowRecord, ADenseGdnWindowGivesTheReferenceGreedyIds) { dense_window_case(3, 3); }

// Layer 3 an attention layer reading the window's own rows; the early-start steered run only
// (the steered layer 2 before it leaves its write to its own end).
TEST(WindowRecord, AnAttentionLayerAfterGdnLayersGivesTheReferenceGreedyIds) { dense_window_case(4, 2); }

// Two slot sessions in one batch window (3 rows of the first, 2 of the second, each slot with its
// own GDN states and tokens) against each slot's solo window over the same state: every row's id
// and logits are the solo window's bits.
// What a commit advances in a session: its GDN states, and each attention layer's pooled indexer
// keys, open block, key ring and committed count.
std::vector<float> committed_state(const q4::NativeState& s, const q4::StateGeometry& g, int64_t state_floats) {
  std::vector<float> out(static_cast<size_t>(s.gdn_count * state_floats));
  cudaMemcpy(out.data(), s.gdn_states, out.size() * 4, cudaMemcpyDeviceToHost);
  for (const q4::QsaLayerState& q : s.qsa_layers) {
    const int64_t sizes[3] = {(q.cells / g.compress + 2) * q.pooled_stride, g.idx_dim, (g.compress - 1) * g.idx_dim};
    const float* from[3] = {q.pooled_keys, q.pool_sum, q.pool_carry};
    for (int i = 0; i < 3; ++i) {
      std::vector<float> part(static_cast<size_t>(sizes[i]));
      cudaMemcpy(part.data(), from[i], part.size() * 4, cudaMemcpyDeviceToHost);
      out.insert(out.end(), part.begin(), part.end());
    }
    int32_t word = 0;
    cudaMemcpy(&word, q.pool_word, 4, cudaMemcpyDeviceToHost);
    out.push_back(static_cast<float>(word));
  }
  return out;
}

// A batch window of one segment per slot (`counts` rows each, at position 0 of its own session):
// each slot's ids and logits are its solo window's bits, and each slot's kept rows (all but one,
// at least one) commit its solo commit's states.
void batch_window_case(int n_layers, const std::vector<int>& counts) {
  kernels::gr_check_tokens_for_test(1);
  hc_read_kept::take_kept_variants();  // card 0's check, kept for the build
  kernels::set_native_geometry(2);
  q4::set_fused_hc_read(true);
  platform::trace_settings().force_zero_doorbell = false;
  q4::set_lazy_commit(false);
  DenseWindowModel model(n_layers);
  const q4::StateGeometry& g = model.g;
  pack::DenseTensors& dense = model.weights.dense;
  constexpr int V = DenseWindowModel::V;
  const int n = static_cast<int>(counts.size());
  ASSERT_GE(n, 1);
  // Slot s reads tokens 3 + s, 11 - s, 0 (as many as its count).
  std::vector<std::vector<int32_t>> ids(static_cast<size_t>(n));
  for (int s = 0; s < n; ++s) {
    const int32_t all[3] = {3 + s, 11 - s, 0};
    ASSERT_LE(counts[static_cast<size_t>(s)], 3);
    ids[static_cast<size_t>(s)].assign(all, all + counts[static_cast<size_t>(s)]);
  }
  const uint64_t bytes = q4::native_session_bytes(g, 64, 4, 0, n_layers);
  const int64_t W = static_cast<int64_t>(model.layers[0]->state_floats());
  // A session of slot s: the layers' reference states, those of slot s > 0 scaled by
  // (-1)^s / (1 + s), so that no two slots start alike.
  auto carve = [&](Dev<uint8_t>& block, q4::NativeState& state, int s) {
    block = Dev<uint8_t>(bytes);
    ASSERT_GT(q4::NativeState::carve(g, 64, 4, block.p, state, 0, n_layers), 0u);
    for (q4::QsaLayerState& layer : state.qsa_layers) layer.reset_ring(g, nullptr);
    const float factor = (s % 2 != 0 ? -1.0f : 1.0f) / static_cast<float>(1 + s);
    for (int l = 0; l < static_cast<int>(state.gdn_count); ++l) {
      std::vector<float> st = model.layers[static_cast<size_t>(l)]->state;
      if (s > 0)
        for (float& v : st) v *= factor;
      ASSERT_EQ(cudaMemcpy(static_cast<float*>(state.gdn_states) + l * W, st.data(), W * 4, cudaMemcpyHostToDevice),
                cudaSuccess);
    }
  };
  std::string error;
  q4::TierView tier;
  std::vector<std::vector<int32_t>> solo_ids(static_cast<size_t>(n));
  std::vector<std::vector<float>> solo_logits(static_cast<size_t>(n)), solo_state(static_cast<size_t>(n));
  // The rows each slot keeps of its window.
  std::vector<int32_t> kept(static_cast<size_t>(n));
  for (int s = 0; s < n; ++s) kept[static_cast<size_t>(s)] = std::max(1, counts[static_cast<size_t>(s)] - 1);
  for (int s = 0; s < n; ++s) {
    const size_t u = static_cast<size_t>(s);
    Dev<uint8_t> block;
    q4::NativeState state;
    carve(block, state, s);
    q4::VerifyEngine e;
    ASSERT_TRUE(e.setup(dense, g, state, tier, nullptr, 8, error)) << error;
    e.gate_silu = true;
    solo_ids[u].resize(static_cast<size_t>(counts[u]));
    ASSERT_TRUE(e.run_window(counts[u], ids[u].data(), 0, nullptr, nullptr, solo_ids[u].data(), error)) << error;
    solo_logits[u].resize(static_cast<size_t>(counts[u]) * V);
    ASSERT_EQ(cudaMemcpy(solo_logits[u].data(), e.pieces.logits, solo_logits[u].size() * 4, cudaMemcpyDeviceToHost),
              cudaSuccess);
    ASSERT_TRUE(e.commit_rows(kept[u], error, 3)) << error;
    ASSERT_TRUE(e.commit(error)) << error;
    solo_state[u] = committed_state(state, g, W);
    e.shutdown();
    state.release_layers();
  }
  Dev<uint8_t> stage_block;
  std::vector<Dev<uint8_t>> slot_blocks(static_cast<size_t>(n));
  q4::NativeState stage;
  std::vector<q4::NativeState> slots(static_cast<size_t>(n));
  carve(stage_block, stage, 0);
  std::vector<q4::NativeState*> sessions;
  for (int s = 0; s < n; ++s) {
    carve(slot_blocks[static_cast<size_t>(s)], slots[static_cast<size_t>(s)], s);
    sessions.push_back(&slots[static_cast<size_t>(s)]);
  }
  {
    q4::VerifyEngine e;
    ASSERT_TRUE(e.setup(dense, g, stage, tier, nullptr, 8, error)) << error;
    e.gate_silu = true;
    ASSERT_TRUE(e.init_slots(sessions, error)) << error;
    for (kernels::SamplerParams& p : e.slot_windows) p.greedy = true, p.temperature = 0.0f;
    std::vector<int32_t> slot_ids(static_cast<size_t>(n)), rows;
    const std::vector<int64_t> positions(static_cast<size_t>(n), 0);
    for (int s = 0; s < n; ++s) {
      slot_ids[static_cast<size_t>(s)] = s;
      rows.insert(rows.end(), ids[static_cast<size_t>(s)].begin(), ids[static_cast<size_t>(s)].end());
    }
    const int R = static_cast<int>(rows.size());
    std::vector<int32_t> got(static_cast<size_t>(R), -1);
    ASSERT_TRUE(e.run_batch(slot_ids.data(), counts.data(), n, rows.data(), positions.data(), nullptr, nullptr,
                            got.data(), error))
        << error;
    std::vector<float> logits(static_cast<size_t>(R) * V);
    ASSERT_EQ(cudaMemcpy(logits.data(), e.pieces.logits, logits.size() * 4, cudaMemcpyDeviceToHost), cudaSuccess);
    for (int s = 0, m = 0; s < n; m += counts[static_cast<size_t>(s)], ++s) {
      const size_t u = static_cast<size_t>(s);
      EXPECT_EQ(std::vector<int32_t>(got.begin() + m, got.begin() + m + counts[u]), solo_ids[u]) << "slot " << s << "'s ids";
      EXPECT_EQ(slice(logits, static_cast<size_t>(m) * V, static_cast<size_t>(counts[u]) * V), solo_logits[u])
          << "slot " << s << "'s logits";
    }
    // The second slot's rows differ from what the first slot's state would give them.
    if (n >= 2) {
      EXPECT_NE(slice(logits, static_cast<size_t>(counts[0]) * V, V), slice(solo_logits[0], 0, V));
    }
    // Each slot keeps its own count of rows: the solo commit's states, bit for bit.
    const std::vector<float> before = committed_state(slots[0], g, W);
    ASSERT_TRUE(e.accept_and_commit(kept.data(), error)) << error;
    for (int s = 0; s < n; ++s)
      EXPECT_EQ(committed_state(slots[static_cast<size_t>(s)], g, W), solo_state[static_cast<size_t>(s)])
          << "slot " << s << "'s committed state";
    EXPECT_NE(committed_state(slots[0], g, W), before);
    EXPECT_EQ(e.kept_counts, kept);
    std::vector<int32_t> too_many = kept;
    too_many[0] = counts[0] + 1;
    EXPECT_FALSE(e.commit_slots(too_many.data(), error));
    EXPECT_EQ(error, "verify: commit count out of range");
    e.shutdown();
  }
  stage.release_layers();
  for (q4::NativeState& s : slots) s.release_layers();
  kernels::set_native_geometry(0);
}

TEST(WindowBatch, TwoSlotsOfGdnAndAttentionLayersGiveEachSlotsSoloWindowBits) { batch_window_case(4, {3, 2}); }
// One slot alone, and eight slots of one row each (the window's whole capacity), over the GDN
// layers of a 2-layer model.
TEST(WindowBatch, OneSlotAndEightSlotsGiveEachSlotsSoloWindowBits) {
  batch_window_case(2, {2});
  batch_window_case(2, std::vector<int>(8, 1));
}

// ---- Routed experts ----

// The per-layer embeddings of a window model of width 2048: a Q8_0 table of 16 rows of 128
// values a token (the rows of each head's small vocabulary one after the other), read by the
// keys of each token's n-gram with the two tokens before it; the key (4 x 2048) and value (2048)
// weights in BF16, the three norms and the convolution (F16); on the card and in the PLE
// kernels' model.
struct WindowPle {
  static constexpr int kWidth = 2048;
  ngram::PleHash hash;
  ple_test::GgufWriter writer;
  ngram::PleTable table;
  std::string error;      // why the table did not open
  ple_model::Inputs pin;  // the block's weights and starting history in the kernels' model
  std::vector<__nv_bfloat16> key, value;
  Dev<__nv_bfloat16> key_d, value_d;
  Dev<float> nk_d, nq_d, nc_d, row_d, work_d;
  Dev<uint16_t> conv_d;

  static std::vector<__nv_bfloat16> bf16_rows(size_t n, float scale, uint32_t seed) {
    std::mt19937 r(seed);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::vector<__nv_bfloat16> v(n);
    for (auto& x : v) x = __float2bfloat16_rn(scale * u(r));
    return v;
  }
  WindowPle() {
    const size_t E = kWidth;
    hash.multipliers[0] = 0x9E3779B97F4A7C15ull;
    hash.multipliers[1] = 0xC2B2AE3D27D4EB4Full;
    hash.multipliers[2] = 0x165667B19E3779F9ull;
    uint64_t table_rows = 0;
    for (int h = 0; h < 16; ++h) {
      hash.head_vocab_sizes[h] = 17 + 3 * h;
      hash.head_offsets[h] = table_rows;
      table_rows += hash.head_vocab_sizes[h];
    }
    hash.eos_token_id = 2;
    ple_test::Tensor rows_t{"per_layer_token_embd.weight", {128, table_rows}, 8,
                            std::vector<uint8_t>(table_rows * 136)};
    std::mt19937 pr(80);
    for (size_t b = 0; b < rows_t.bytes.size(); ++b) rows_t.bytes[b] = static_cast<uint8_t>(pr());
    for (size_t b = 0; b < rows_t.bytes.size(); b += 34) rows_t.bytes[b + 1] = static_cast<uint8_t>(0x20 + pr() % 4);
    ngram::PleOpenOptions o;
    o.hash = hash;
    if (!table.open(writer.write("ple.gguf", {}, {rows_t}), error, o) && error.empty()) error = "the table did not open";
    key = bf16_rows(4 * E * E, 0.02f, 90);
    value = bf16_rows(E * E, 0.02f, 91);
    std::mt19937 mr(92);
    const ple_model::Inputs made = ple_model::make(1, 1, mr);
    pin.nk = made.nk, pin.nq = made.nq, pin.nc = made.nc, pin.conv = made.conv, pin.convf = made.convf;
    pin.history = made.history;
    for (float& v : pin.nk) v += 1.0f;
    for (float& v : pin.nq) v += 1.0f;
    for (float& v : pin.nc) v += 1.0f;
    key_d = Dev<__nv_bfloat16>(key);
    value_d = Dev<__nv_bfloat16>(value);
    nk_d = Dev<float>(pin.nk), nq_d = Dev<float>(pin.nq), nc_d = Dev<float>(pin.nc);
    row_d = Dev<float>(E), work_d = Dev<float>(static_cast<size_t>(1024));
    conv_d = Dev<uint16_t>(pin.conv);
  }
  bool opened() const { return error.empty() && table.ready(); }
  // The session's PLE pointers: the table, its hash, the block's weights and work rows.
  void bind(q4::NativeState& state) {
    state.ple_table = &table;
    state.ple_params = hash;
    state.ple_state_view = state.ple_state;
    state.ple_row = row_d.p;
    state.ple_source = &table;
    state.ple_work = work_d.p;
    state.hist_word_ptr = &state.hist_word;
    state.token_hist_ptr = state.token_hist.data();
    state.ple_key = key_d.p;
    state.ple_key_type = 30;
    state.ple_value = value_d.p;
    state.ple_norm_key = nk_d.p;
    state.ple_norm_query = nq_d.p;
    state.ple_norm_conv = nc_d.p;
    state.ple_conv1d = conv_d.p;
  }
  // The block on T rows of tokens `ids` after the two tokens `before`: each token's 16 rows by
  // its n-gram keys, their key and value products, then the window step on each row's streams
  // with the previous layer's write (its `out` rows and `post` coefficients) folded in. The
  // block's `history` (9 values a channel) advances; `snapshots`, when given, take it after
  // every row.
  void step(const int32_t* ids, int T, const std::array<int32_t, 2>& before,
            std::vector<std::vector<double>>& streams, const std::vector<std::vector<double>>& out,
            const std::vector<std::vector<double>>& post, std::vector<double>& history,
            std::vector<double>* snapshots) {
    const size_t E = kWidth;
    std::vector<ngram::PleRowKey> keys(static_cast<size_t>(T));
    int32_t pair[2] = {before[0], before[1]};
    for (int t = 0; t < T; ++t) {
      ngram::ple_hash_rows(ids + t, pair, 1, hash, &keys[static_cast<size_t>(t)]);
      pair[0] = pair[1], pair[1] = ids[t];
    }
    std::vector<float> vec(static_cast<size_t>(T) * E);
    std::string why;
    EXPECT_TRUE(table.gather_batch(keys.data(), T, vec.data(), why)) << why;
    pin.prev_out.clear(), pin.prev_post.clear(), pin.keys.clear(), pin.values.clear();
    std::vector<double> hidden;
    for (int t = 0; t < T; ++t) {
      hidden.insert(hidden.end(), streams[t].begin(), streams[t].end());
      pin.prev_out.insert(pin.prev_out.end(), out[t].begin(), out[t].end());
      pin.prev_post.insert(pin.prev_post.end(), post[t].begin(), post[t].end());
      const float* v = vec.data() + static_cast<size_t>(t) * E;
      for (size_t r = 0; r < 5 * E; ++r) {
        const __nv_bfloat16* w = r < 4 * E ? &key[r * E] : &value[(r - 4 * E) * E];
        double a = 0;
        for (size_t i = 0; i < E; ++i) a += static_cast<double>(__bfloat162float(w[i])) * v[i];
        (r < 4 * E ? pin.keys : pin.values).push_back(static_cast<float>(a));
      }
    }
    ple_model::model_rows(pin, hidden, history, 0, T, true, snapshots);
    const size_t row = hidden.size() / static_cast<size_t>(T);
    for (int t = 0; t < T; ++t)
      streams[t].assign(hidden.begin() + static_cast<std::ptrdiff_t>(t * row),
                        hidden.begin() + static_cast<std::ptrdiff_t>((t + 1) * row));
  }
};

// Host blobs of the experts: the ones marked mapped the card may read in place (over PCIe).
class WindowExpertSource : public test::QuietExpertSource {
 public:
  std::vector<const uint8_t*> blobs;  // layer x experts + expert
  std::vector<uint8_t> mapped;
  int64_t experts = 0;
  const void* blob(int64_t l, int64_t e) override { return blobs[static_cast<size_t>(l * experts + e)]; }
  const void* peek(int64_t l, int64_t e) const override { return blobs[static_cast<size_t>(l * experts + e)]; }
  bool is_mapped(int64_t l, int64_t e) const override { return mapped[static_cast<size_t>(l * experts + e)] != 0; }
  uint64_t device_view(int64_t l, int64_t e, uint64_t) const override {
    return is_mapped(l, e) ? reinterpret_cast<uint64_t>(peek(l, e)) : 0;
  }
  bool device_readable(int64_t, uint64_t) const override { return true; }
};

// The engine's layer callback as the staged start registers it: the layer and the engine's host
// plan into the context, then the layer served.
struct LayerServe {
  q4::PoolWindow* window = nullptr;
  q4::VerifyEngine* engine = nullptr;
  int calls = 0;
  static void serve(void* c, const float* rows, const int32_t* ids, int32_t tokens, int64_t k, float* cpu_rows,
                    int64_t layer) {
    auto* s = static_cast<LayerServe*>(c);
    s->window->layer = layer;
    s->window->plan = &s->engine->host_plan;
    q4::expert_pool_window_layer(*s->window, rows, ids, tokens, k, cpu_rows);
    ++s->calls;
  }
};

// A 2-layer MoE model of GDN layers (width 2048, 8 experts of width 64, 2 picks, a shared expert
// of the same width, Q8_0 experts and matrices, per-layer embeddings at layer 1 from a Q8_0 table
// after a two-token history) against a forward pass in double with the 8-bit activation roundings
// modelled: zero-doorbell windows of 3 rows and of 1 row (its combine runs
// per row, its PLE products on their side branch), then windows that hand every layer to the
// host: the model split over two cards with all experts served from VRAM through the host's plan
// (bit for bit the zero-doorbell window's logits, with dependent kernels started early), and a
// 2-row window over a mixed residency of VRAM slots, blobs the card reads in place from host
// memory and the CPU expert pool. With `tail`, instead: a window that plans its experts on the
// card (the device-planned MoE tail) over VRAM and CPU experts, bit for bit the host-planned
// window's logits, route-tail skip on a tail window, and a batch window of two slots through
// the tail with per-layer embeddings and the staged share.
// `split`: the peer card also takes half the key heads of every GDN layer (4 key heads, 8 value
// heads, Q4_K projections) and the windows run the split mixer; a batch window of the session
// whose slice is on the peer and a second session then runs the mixers whole.
enum class MoeCase { host, tail, peer, split };

void moe_window_case(MoeCase mode) {
  const bool tail = mode != MoeCase::host;
  // The peer windows' cards: the main card, a peer card of one multiprocessor (six co-resident
  // blocks of the persistent kernel) and two further peers of two multiprocessors each.
  std::unique_ptr<testing_support::ScopedCards> peer_cards;
  const bool gdn_split = mode == MoeCase::split;
  if (mode == MoeCase::peer || gdn_split)
    peer_cards = std::make_unique<testing_support::ScopedCards>("5090,5090:sm1,5090:sm1,5090:sm1");
  kernels::gr_check_tokens_for_test(1);
  hc_read_kept::take_kept_variants();  // card 0's check, kept for the build
  kernels::set_native_geometry(2);
  q4::set_fused_hc_read(true);
  platform::trace_settings().force_zero_doorbell = false;
  q4::set_lazy_commit(false);
  constexpr int L = 2, X = 8, K = 2, T = 3;
  // The peer card's kernel serves experts of width 640.
  const int E = 2048, H = 4, R = 256, C = gdn_split ? 2048 : 512, Vg = gdn_split ? 1024 : 256,
            F = mode == MoeCase::peer || gdn_split ? 640 : 64, V = 512;
  const int key_heads = gdn_split ? 4 : 1, value_heads = gdn_split ? 8 : 2;
  q4::StateGeometry g = attn_geometry(L);
  g.ssm_groups = key_heads;
  g.ssm_heads = value_heads;
  g.conv_channels = C;
  g.value_width = Vg;
  g.attn_interval = 8;
  g.experts = X;
  g.experts_used = K;
  g.expert_ffn = F;
  const size_t HE = static_cast<size_t>(H) * E;
  CardWeights weights;
  pack::DenseTensors& dense = weights.dense;
  std::vector<std::unique_ptr<HcWeights>> hc;
  // The tail case also runs its window with every hyper-connection read fused, over 8-bit
  // copies that hold the matrices' values exactly.
  const bool exact_hc = mode == MoeCase::tail;
  std::vector<std::unique_ptr<gdn_test::Layer>> layers;
  auto bf16_rows = [](size_t n, float scale, uint32_t seed) {
    std::mt19937 r(seed);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::vector<__nv_bfloat16> v(n);
    for (auto& x : v) x = __float2bfloat16_rn(scale * u(r));
    return v;
  };
  struct LayerMats {
    const Q80 *qkv, *gate, *out, *sh_gate, *sh_up, *sh_down;
    std::vector<__nv_bfloat16> router, sh_vec;
  };
  std::vector<LayerMats> lm(L);
  for (int l = 0; l < L; ++l) {
    const std::string b = "blk." + std::to_string(l) + ".";
    hc.push_back(std::make_unique<HcWeights>(E, H, R, true, 100 + 2 * l, exact_hc));
    hc.back()->enter(dense, b + "hc_attn_");
    hc.push_back(std::make_unique<HcWeights>(E, H, R, true, 101 + 2 * l, exact_hc));
    hc.back()->enter(dense, b + "hc_ffn_");
    layers.push_back(std::make_unique<gdn_test::Layer>(key_heads, value_heads, E, 200 + l));
    const gdn_test::Layer& G = *layers.back();
    weights.put(b + "ssm_alpha.weight", G.w_alpha);
    weights.put(b + "ssm_beta.weight", G.w_beta);
    weights.put(b + "ssm_conv1d.weight", G.conv_w);
    weights.put(b + "ssm_norm.weight", G.norm_w);
    weights.put(b + "ssm_dt.bias", G.dt_bias);
    weights.put(b + "ssm_a", G.ssm_a);
    if (gdn_split)  // the split's set-up checks the sizes of the mixer's small tensors
      for (const char* n : {"ssm_conv1d.weight", "ssm_norm.weight", "ssm_dt.bias", "ssm_a"}) {
        pack::DenseTensor& t = dense.entries[b + n];
        t.bytes = (n[4] == 'c' ? G.conv_w.size() : n[4] == 'n' ? G.norm_w.size() : G.ssm_a.size()) * 4;
      }
    LayerMats& m = lm[static_cast<size_t>(l)];
    if (gdn_split) {
      m.qkv = &weights.native_form(b + "attn_qkv.weight", E, C, 300 + l, 12);
      m.gate = &weights.native_form(b + "attn_gate.weight", E, Vg, 310 + l, 12);
      m.out = &weights.native_form(b + "ssm_out.weight", Vg, E, 320 + l, 12);
    } else {
      m.qkv = &weights.native(b + "attn_qkv.weight", E, C, 300 + l);
      m.gate = &weights.native(b + "attn_gate.weight", E, Vg, 310 + l);
      m.out = &weights.native(b + "ssm_out.weight", Vg, E, 320 + l);
    }
    m.sh_gate = &weights.native(b + "ffn_gate_shexp.weight", E, F, 330 + l);
    m.sh_up = &weights.native(b + "ffn_up_shexp.weight", E, F, 340 + l);
    m.sh_down = &weights.native(b + "ffn_down_shexp.weight", F, E, 350 + l);
    m.router = bf16_rows(static_cast<size_t>(X) * E, 0.06f, 360 + l);
    m.sh_vec = bf16_rows(E, 0.05f, 370 + l);
    weights.put(b + "ffn_gate_inp.weight", m.router);
    weights.put(b + "ffn_gate_inp_shexp.weight", m.sh_vec);
  }
  hc.push_back(std::make_unique<HcWeights>(E, H, R, false, 120, exact_hc));
  hc.back()->enter(dense, "output_hc_");
  const Q80& head = weights.native("output.weight", E, V, 400);
  SFormTable table(E, 8, -128, true, 41);
  Dev<uint8_t> table_d(table.bytes);
  table.t.address = reinterpret_cast<uint64_t>(table_d.p);
  dense.entries["token_embd.weight"] = table.t;

  // The experts: Q8_0 gate, up and down matrices in one blob each, all of them in VRAM slots
  // (slot l x X + e) and in host memory, and the process-wide layout that describes them.
  kernels::NativeExpertLayout nl;
  kernels::native_expert_layout(nl, 8, 8, E, F, 0.0f);
  const uint64_t B = static_cast<uint64_t>(nl.blob_bytes);
  std::vector<std::unique_ptr<Q80>> expert_m;  // (l x X + e) x 3 + {gate, up, down}
  std::vector<uint8_t> blobs(B * L * X);
  for (int s = 0; s < L * X; ++s) {
    const Q80* part[3];
    for (int j = 0; j < 3; ++j) {
      expert_m.push_back(std::make_unique<Q80>(j < 2 ? E : F, j < 2 ? F : E, 500 + 3 * s + j));
      part[j] = expert_m.back().get();
    }
    ASSERT_EQ(static_cast<uint64_t>(nl.up_offset), part[0]->bytes.size());
    ASSERT_EQ(static_cast<uint64_t>(nl.down_offset), 2 * part[0]->bytes.size());
    ASSERT_EQ(B, nl.down_offset + part[2]->bytes.size());
    for (int j = 0; j < 3; ++j)
      std::memcpy(&blobs[s * B + (j == 0 ? 0 : j == 1 ? nl.up_offset : nl.down_offset)], part[j]->bytes.data(),
                  part[j]->bytes.size());
  }
  Dev<uint8_t> slots(blobs);
  std::string text = "# experts v6 (n_expert " + std::to_string(X) + ")\n";
  for (int l = 0; l < L; ++l)
    text += std::to_string(l) + " 8 8 " + std::to_string(l * X * B) + " " + std::to_string(B) + "\n";
  std::string error;
  ASSERT_TRUE(pack::load_expert_layout(text, L, X, error, E, F, 0)) << error;

  const uint64_t bytes = q4::native_session_bytes(g, 64, K, 0, L);
  Dev<uint8_t> block(bytes);
  q4::NativeState state;
  ASSERT_GT(q4::NativeState::carve(g, 64, K, block.p, state, 0, L), 0u);
  const int64_t W = static_cast<int64_t>(layers[0]->state_floats());
  ASSERT_EQ(state.gdn_count, L);
  const int32_t ids[T] = {3, 11, 0};

  // The per-layer embeddings at layer 1.
  WindowPle ple_rig;
  ASSERT_TRUE(ple_rig.opened()) << ple_rig.error;
  const ple_model::Inputs& pin = ple_rig.pin;
  ple_rig.bind(state);
  const std::array<int32_t, 2> history = {5, 9};  // the two tokens before the window
  ASSERT_NE(state.ple_state, nullptr);
  ASSERT_TRUE(state.ple_bound());

  // The forward pass in double; also the margin of every row's router between its last pick and
  // the first expert left out (the engine's float logits must pick the same experts).
  std::vector<std::vector<double>> streams(T), ffn_out(T), post_b(T);
  for (int t = 0; t < T; ++t) {
    streams[t].resize(HE);
    for (size_t i = 0; i < HE; ++i) streams[t][i] = table.values[static_cast<size_t>(ids[t]) * E + i % E];
  }
  double route_margin = 1e300;
  std::vector<std::vector<int>> routed(L);  // each layer's distinct routed experts, first use first
  std::vector<double> ple_snapshots(static_cast<size_t>(T) * 9 * HE), tapped;
  std::vector<std::vector<double>> kept_states(L);  // each GDN layer's state after two rows
  for (int l = 0; l < L; ++l) {
    const LayerMats& m = lm[static_cast<size_t>(l)];
    if (l == 1) {
      // The per-layer embeddings: each token's 16 rows by the keys of its n-gram with the two
      // tokens before it, their key (4 x 2048) and value (2048) products, then the PLE window
      // step with layer 0's write folded in.
      std::vector<double> hist(pin.history.begin(), pin.history.end());
      ple_rig.step(ids, T, history, streams, ffn_out, post_b, hist, &ple_snapshots);
    }
    if (l == 1) tapped.clear();
    std::vector<double> mix(static_cast<size_t>(T) * E), post_a(static_cast<size_t>(T) * H);
    for (int t = 0; t < T; ++t) {
      std::vector<float> prev(ffn_out[t].begin(), ffn_out[t].end()), post(post_b[t].begin(), post_b[t].end());
      // Layer 0 folds nothing; layer 1's PLE step folded layer 0's write.
      const auto r = kernels::hyper_test::read_model(streams[t], hc[2 * l]->norm, hc[2 * l]->m, E, H, R, 1e-6,
                                                     nullptr, nullptr);
      streams[t] = r.streams;
      std::copy(r.layer_in.begin(), r.layer_in.end(), mix.begin() + static_cast<std::ptrdiff_t>(t) * E);
      std::copy(r.post.begin(), r.post.end(), post_a.begin() + static_cast<std::ptrdiff_t>(t) * H);
    }
    if (l == 1) tapped = mix;  // the hidden state after layer 0
    std::vector<double> mag, gdn_out, qkv, z;
    const std::vector<double> mq = q81_model(mix);
    m.qkv->apply(mq, T, qkv, mag);
    m.gate->apply(mq, T, z, mag);
    gdn_test::Rows rows(*layers[static_cast<size_t>(l)], T, 1);
    rows.qkv.assign(qkv.begin(), qkv.end());
    rows.x.assign(mix.begin(), mix.end());
    rows.z.assign(z.begin(), z.end());
    const gdn_test::Ref ref = gdn_test::reference(*layers[static_cast<size_t>(l)], rows, {}, 1e-6f, 1);
    {
      gdn_test::Rows two(*layers[static_cast<size_t>(l)], 2, 1);
      two.qkv.assign(rows.qkv.begin(), rows.qkv.begin() + 2 * C);
      two.x.assign(rows.x.begin(), rows.x.begin() + 2 * E);
      two.z.assign(rows.z.begin(), rows.z.begin() + 2 * Vg);
      kept_states[static_cast<size_t>(l)] =
          gdn_test::reference(*layers[static_cast<size_t>(l)], two, {}, 1e-6f, 1).state_after;
    }
    m.out->apply(q81_model(ref.out), T, gdn_out, mag);
    std::vector<double> ffn_in(static_cast<size_t>(T) * E);
    for (int t = 0; t < T; ++t) {
      std::vector<float> prev(gdn_out.begin() + static_cast<std::ptrdiff_t>(t) * E,
                              gdn_out.begin() + static_cast<std::ptrdiff_t>(t + 1) * E);
      std::vector<float> post(post_a.begin() + static_cast<std::ptrdiff_t>(t) * H,
                              post_a.begin() + static_cast<std::ptrdiff_t>(t + 1) * H);
      const auto r = kernels::hyper_test::read_model(streams[t], hc[2 * l + 1]->norm, hc[2 * l + 1]->m, E, H, R,
                                                     1e-6, prev.data(), post.data());
      streams[t] = r.streams;
      std::copy(r.layer_in.begin(), r.layer_in.end(), ffn_in.begin() + static_cast<std::ptrdiff_t>(t) * E);
      post_b[t] = r.post;
    }
    // The shared expert (SwiGLU of the 8-bit rows, scaled by the sigmoid of its gate vector's
    // dot with the float rows) and the two routed experts weighted by their renormalised
    // router probabilities.
    auto swiglu = [&](const Q80& gm, const Q80& um, const Q80& dm, const std::vector<double>& xq) {
      std::vector<double> gv, uv, y, mg;
      gm.apply(xq, 1, gv, mg);
      um.apply(xq, 1, uv, mg);
      std::vector<double> h(gv.size());
      for (size_t i = 0; i < h.size(); ++i) h[i] = gv[i] / (1.0 + std::exp(-gv[i])) * uv[i];
      dm.apply(q81_model(h), 1, y, mg);
      return y;
    };
    for (int t = 0; t < T; ++t) {
      const std::vector<double> x(ffn_in.begin() + static_cast<std::ptrdiff_t>(t) * E,
                                  ffn_in.begin() + static_cast<std::ptrdiff_t>(t + 1) * E);
      const std::vector<double> xq = q81_model(x);
      std::vector<double> out = swiglu(*m.sh_gate, *m.sh_up, *m.sh_down, xq);
      double gl = 0;
      for (int i = 0; i < E; ++i) gl += static_cast<double>(__bfloat162float(m.sh_vec[static_cast<size_t>(i)])) * x[i];
      for (double& v : out) v /= 1.0 + std::exp(-gl);
      std::vector<std::pair<double, int>> logit(X);
      for (int e = 0; e < X; ++e) {
        double s = 0;
        for (int i = 0; i < E; ++i)
          s += static_cast<double>(__bfloat162float(m.router[static_cast<size_t>(e) * E + i])) * x[i];
        logit[static_cast<size_t>(e)] = {s, e};
      }
      std::sort(logit.begin(), logit.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
      route_margin = std::min(route_margin, logit[K - 1].first - logit[K].first);
      for (int j = 0; j < K; ++j) {
        std::vector<int>& d = routed[static_cast<size_t>(l)];
        if (std::find(d.begin(), d.end(), logit[static_cast<size_t>(j)].second) == d.end())
          d.push_back(logit[static_cast<size_t>(j)].second);
      }
      double norm = 0;
      for (int j = 0; j < K; ++j) norm += std::exp(logit[static_cast<size_t>(j)].first - logit[0].first);
      for (int j = 0; j < K; ++j) {
        const int s = l * X + logit[static_cast<size_t>(j)].second;
        const std::vector<double> y = swiglu(*expert_m[3 * s], *expert_m[3 * s + 1], *expert_m[3 * s + 2], xq);
        const double w = std::exp(logit[static_cast<size_t>(j)].first - logit[0].first) / norm;
        for (int i = 0; i < E; ++i) out[static_cast<size_t>(i)] += w * y[static_cast<size_t>(i)];
      }
      ffn_out[t] = out;
    }
  }
  std::vector<double> head_in(static_cast<size_t>(T) * E);
  for (int t = 0; t < T; ++t) {
    std::vector<float> prev(ffn_out[t].begin(), ffn_out[t].end()), post(post_b[t].begin(), post_b[t].end());
    const auto r = kernels::hyper_test::read_model(streams[t], hc[2 * L]->norm, hc[2 * L]->m, E, H, R, 1e-6,
                                                   prev.data(), post.data());
    std::copy(r.layer_in.begin(), r.layer_in.end(), head_in.begin() + static_cast<std::ptrdiff_t>(t) * E);
  }
  std::vector<double> logits, mag;
  head.apply(q81_model(head_in), T, logits, mag);
  // The engine's router logits lie within about 1e-6 of these: a margin well above it keeps
  // the picks the same.
  ASSERT_GT(route_margin, 1e-3);

  // One window of `rows` tokens from the first position on fresh engines over the tier's
  // residency table: one stage, or with `split` two stages on two cards (layers before `split`,
  // then the rest); `serve` answers the doorbells, `early` has the stand-in start each dependent
  // kernel early (one that read its predecessor's rows before its wait would read stale rows),
  // `keep` rows are committed after it. The logits come back.
  Dev<int32_t> table_dev(static_cast<size_t>(L * X));
  struct Run {
    int rows = T;
    const std::vector<int32_t>* residency = nullptr;
    LayerServe* serve = nullptr;
    bool force_doorbell = false;
    bool early = false;
    int keep = 0;
    int split = 0;
    float* taps = nullptr;  // the tap buffer of layers {1, 0}: two blocks and 16 floats a row
    bool ple_side = false;  // the PLE products on their side branch ("ple_side_ar")
    // Through the decode loop's step: ids[0], its drafts ids[1 ..] and then an id past the
    // vocabulary the step cuts; `got` takes the greedy ids of the rows it kept, `kept` their count.
    bool drafted = false;
    int* kept = nullptr;
    // The engines keep the host-side plan of every MoE layer (else they plan the MoE tail on the
    // device when some expert is out of VRAM); `tail` takes whether the first stage planned it.
    bool host_plan = false;
    bool* tail = nullptr;
    // The CPU pool and expert source the engines are given (the tail's warm job), and the layer
    // the first stage's warm record was last asked to predict (-1: no record).
    kernels::cpu::ExpertPool* pool = nullptr;
    const core::ExpertSource* source = nullptr;
    int* warm_layer = nullptr;
    // Route-tail skip R for the engines, and the first stage's route statistics lines.
    int32_t tail_skip = 0;
    std::vector<std::string>* route_lines = nullptr;
    // The peer cards the first stage's tail serves; what it made of them: the co-resident
    // blocks of each peer's kernel and the entries each peer's published plans gave it.
    const q4::TailPeerView* peer = nullptr;
    std::vector<const q4::TailPeerView*> further = {};
    std::vector<int>* peer_blocks = nullptr;
    std::vector<int>* peer_entries = nullptr;
    // The key heads the first stage keeps of a GDN split (0: none); after the `keep` rows, a
    // second window of one row (the next id) whose logits and id come back, then the settling
    // commit.
    int* kept_heads = nullptr;
    // The head the engines are set up with (null: "output.weight" of the dense tensors), and
    // the rows of it the first stage keeps of a vocabulary split (0: none).
    q4::NativeHead* head = nullptr;
    int* head_rows = nullptr;
    std::vector<float>* next_logits = nullptr;
    int32_t* next_got = nullptr;
    // With --wait-stats: the layers the first stage's device waits counted (-1: no block) and
    // the per-layer counts of the model's first 64 layers.
    int* wait_layers = nullptr;
    std::vector<uint64_t>* wait_per_layer = nullptr;
    // The first stage runs without its route stream (the tail's route then runs whole on the
    // compute stream); `side_routes` takes the layers its tail recorded with the route
    // published on the route stream.
    bool no_route_stream = false;
    int64_t* side_routes = nullptr;
    // The first stage runs without its side-branch fork event (router and shared expert then
    // run on the compute stream); `side_branches` takes the MoE layers it recorded with them
    // on the side branch.
    bool no_side_branch = false;
    int64_t* side_branches = nullptr;
    // The hyper-connection reads the first stage recorded as fused reads.
    int64_t* fused_reads = nullptr;
    // The one-row MoE layers whose combine the first stage left to the next layer's front, and
    // those of them its next fused read took.
    int64_t* deferred = nullptr;
    int64_t* in_reads = nullptr;
    // The last stage's head input rows after the window.
    std::vector<float>* head_input = nullptr;
    // The engines run under the lazy commit switch as the staged start sets it, with the early
    // commit of one-row windows ("commit_early") when `commit_early`. With `next_logits`: the
    // GDN-layer commits the first window's commit left to the next window (`lazy_left`), whether
    // the one-row window committed early (`early_taken`), whether the peer slice's commit was
    // still deferred after the second commit (`peer_deferred`), and the session's GDN states
    // and PLE history after the settle (`settled`).
    bool lazy = false;
    bool commit_early = false;
    int* lazy_left = nullptr;
    bool* early_taken = nullptr;
    bool* peer_deferred = nullptr;
    std::vector<float>* settled = nullptr;
    // Before the settle, a third window of three rows (ids 0, 3, 11 at the next position, one
    // kept) with the tail's row limit cut to one (a model whose routed experts per token leave
    // the tail fewer rows): its logits, and whether it was launched with GDN layers left by the
    // last commit and no lazy branch of its own.
    std::vector<float>* third_logits = nullptr;
    bool* third_unbranched = nullptr;
  };
  auto run = [&](const Run& c, std::vector<float>& out_logits, int32_t* got) {
    state.token_hist = history;
    ASSERT_EQ(cudaMemcpy(state.ple_state, pin.history.data(), pin.history.size() * 4, cudaMemcpyHostToDevice),
              cudaSuccess);
    for (int l = 0; l < L; ++l)
      ASSERT_EQ(cudaMemcpy(static_cast<float*>(state.gdn_states) + l * W, layers[static_cast<size_t>(l)]->state.data(),
                           W * 4, cudaMemcpyHostToDevice),
                cudaSuccess);
    const std::vector<int32_t>& residency = *c.residency;
    ASSERT_EQ(cudaMemcpy(table_dev.p, residency.data(), residency.size() * 4, cudaMemcpyHostToDevice), cudaSuccess);
    q4::TierView tier;
    tier.vram_table_dev = table_dev.p;
    tier.vram_table = residency.data();
    tier.slot_base = reinterpret_cast<uint64_t>(slots.p);
    tier.slot_bytes = static_cast<int64_t>(B);
    std::unique_ptr<testing_support::ScopedCards> cards;
    if (c.split > 0) cards = std::make_unique<testing_support::ScopedCards>("5090,5090");
    // The hand-off block between the stages: the rows, block outputs and coefficients of 8 rows.
    q4::MappedBlock handoff;
    if (c.split > 0) {
      handoff.bytes = 8 * ((H + 1) * static_cast<uint64_t>(E) + H) * 4;
      ASSERT_TRUE(q4::host_alloc_mapped(handoff.bytes, handoff.host, handoff.dev));
    }
    std::string why;
    q4::set_lazy_commit(c.lazy);
    if (c.commit_early) platform::trace_settings().exp["commit_early"] = 1;
    {
      q4::VerifyEngine stages[2];
      const int count = c.split > 0 ? 2 : 1;
      for (int i = 0; i < count; ++i) {
        q4::VerifyEngine& e = stages[i];
        e.layout_blob_bytes = static_cast<int64_t>(B);
        e.layout_input_row_bytes = E / 32 * 36;
        e.device_tail = !c.host_plan;
        e.pool = c.pool;
        e.source = c.source;
        e.tail_skip = c.tail_skip;
        if (i == 0) {
          e.peer = c.peer;
          e.further_peers = c.further;
        }
        if (count == 2) {
          (i == 0 ? e.end_layer : e.first_layer) = c.split;
          (i == 0 ? e.handoff_out : e.handoff_in) = handoff.dev;
        }
        cudaSetDevice(i);
        ASSERT_TRUE(e.setup(dense, g, state, tier, c.head, 8, why)) << why;
        ASSERT_EQ(e.device, i);
        e.gate_silu = true;
        if (i == 0 && c.kept_heads != nullptr) *c.kept_heads = e.gdn_kept_heads;
        if (i == 0 && c.head_rows != nullptr) *c.head_rows = e.head_split_rows;
        if (c.taps != nullptr) {
          e.tap_buffer = c.taps;
          e.tap_stride = 2 * E + 16;
          e.tap_layers = {1, 0};
        }
        if (c.force_doorbell) e.zero_doorbell_ok = false;
        ASSERT_EQ(e.zero_doorbell(), c.serve == nullptr);
      }
      cudaSetDevice(0);
      cudaStream_t route_stream = stages[0].route_stream;
      if (c.no_route_stream) stages[0].route_stream = nullptr;
      cudaEvent_t fork_event = stages[0].fork_event;
      if (c.no_side_branch) stages[0].fork_event = nullptr;
      if (c.tail != nullptr) *c.tail = stages[0].tail != nullptr;
      if (count == 2) stages[0].next_stage = &stages[1];
      // The second stage's layers go to the same host context through its own wrapper.
      LayerServe second{c.serve != nullptr ? c.serve->window : nullptr, &stages[1]};
      if (c.serve != nullptr) {
        c.serve->engine = &stages[0];
        stages[0].next_context = &second;
      }
      hostcuda::set_device_clock_slowdown(20.0);
      if (c.early) hostcuda::set_programmatic_launch(hostcuda::ProgrammaticLaunch::early_start);
      if (c.ple_side) platform::trace_settings().exp["ple_side_ar"] = 1;
      const q4::VerifyEngine::LayerCallback callback = c.serve != nullptr ? &LayerServe::serve : nullptr;
      bool ran = false;
      if (c.drafted) {
        q4::DraftedDecode step;
        step.next = ids[0];
        step.drafts.assign(ids + 1, ids + c.rows);
        step.drafts.push_back(V + 5);
        std::vector<int32_t> produced;
        ran = q4::drafted_window(stages[0], nullptr, step, produced, why, callback, c.serve);
        std::copy(produced.begin(), produced.end(), got);
        *c.kept = static_cast<int>(produced.size());
        EXPECT_EQ(step.position, static_cast<int64_t>(produced.size()));
        EXPECT_TRUE(step.drafts.empty());  // no drafter: no drafts for the next window
      } else {
        ran = stages[0].run_window(c.rows, ids, 0, callback, c.serve, got, why);
      }
      platform::trace_settings().exp.erase("ple_side_ar");
      hostcuda::set_programmatic_launch(hostcuda::ProgrammaticLaunch::serial);
      hostcuda::set_device_clock_slowdown(1.0);
      ASSERT_TRUE(ran) << why;
      if (c.route_lines != nullptr) *c.route_lines = stages[0].route_stats();
      if (c.peer_blocks != nullptr || c.peer_entries != nullptr) {
        const auto* t = static_cast<const q4::DmTail*>(stages[0].tail);
        ASSERT_NE(t, nullptr);
        std::vector<const q4::TailPeerTables*> served;
        if (t->peer.view.device >= 0) served.push_back(&t->peer);
        for (const q4::TailPeerTables& f : t->further) served.push_back(&f);
        for (const q4::TailPeerTables* p : served) {
          if (c.peer_blocks != nullptr) c.peer_blocks->push_back(p->blocks);
          // Word 3 of each layer's published plan: the peer's entries.
          const void* plans = p == &t->peer ? t->plans_host : p->plans_host;
          int n = 0;
          for (int64_t l = 0; l < t->stage_layers; ++l) n += static_cast<const int32_t*>(plans)[l * 264 + 3];
          if (c.peer_entries != nullptr) c.peer_entries->push_back(n);
        }
      }
      if (c.wait_layers != nullptr) {
        const auto* t = static_cast<const q4::DmTail*>(stages[0].tail);
        *c.wait_layers = -1;
        if (t != nullptr && t->wait_stats != nullptr) {
          kernels::DmWaitStats stats{};
          ASSERT_EQ(cudaMemcpy(&stats, t->wait_stats, sizeof stats, cudaMemcpyDeviceToHost), cudaSuccess);
          *c.wait_layers = 0;
          for (int n = 0; n < 16; ++n) *c.wait_layers += static_cast<int>(stats.w[8 + 8 * n]);
          c.wait_per_layer->clear();
          for (int l = 0; l < 64; ++l) c.wait_per_layer->push_back(stats.w[136 + 8 * l + 1]);
        }
      }
      if (c.side_routes != nullptr) {
        const auto* t = static_cast<const q4::DmTail*>(stages[0].tail);
        ASSERT_NE(t, nullptr);
        *c.side_routes = t->side_routes;
      }
      stages[0].route_stream = route_stream;
      stages[0].fork_event = fork_event;
      if (c.side_branches != nullptr) *c.side_branches = stages[0].side_branches;
      if (c.fused_reads != nullptr) *c.fused_reads = stages[0].fused_hc_reads;
      if (c.deferred != nullptr) *c.deferred = stages[0].deferred_combines;
      if (c.in_reads != nullptr) *c.in_reads = stages[0].combines_in_reads;
      if (c.warm_layer != nullptr) {
        const auto* t = static_cast<const q4::DmTail*>(stages[0].tail);
        *c.warm_layer = t != nullptr && t->warm != nullptr ? t->warm->layer : -1;
      }
      q4::VerifyEngine& last = stages[count - 1];
      cudaSetDevice(count - 1);
      out_logits.resize(static_cast<size_t>(c.rows) * V);
      ASSERT_EQ(cudaMemcpy(out_logits.data(), last.pieces.logits, out_logits.size() * 4, cudaMemcpyDeviceToHost),
                cudaSuccess);
      if (c.head_input != nullptr) {
        c.head_input->resize(static_cast<size_t>(c.rows) * E);
        ASSERT_EQ(cudaMemcpy(c.head_input->data(), last.pieces.head_in, c.head_input->size() * 4,
                             cudaMemcpyDeviceToHost),
                  cudaSuccess);
      }
      cudaSetDevice(0);
      if (c.keep > 0) {
        ASSERT_TRUE(stages[0].commit_rows(c.keep, why, 3)) << why;
        if (c.lazy_left != nullptr) *c.lazy_left = stages[0].lazy_gdn_pending;
        // (Under the lazy switch the settle alone waits for the commit.)
        if (!c.lazy) {
          ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
        }
      }
      if (c.next_logits != nullptr) {
        hostcuda::set_device_clock_slowdown(20.0);
        const bool again = stages[0].run_window(1, ids + c.keep, c.keep, callback, c.serve, c.next_got, why);
        hostcuda::set_device_clock_slowdown(1.0);
        ASSERT_TRUE(again) << why;
        if (c.early_taken != nullptr) *c.early_taken = stages[0].early_mismatch != 0;
        c.next_logits->resize(V);
        ASSERT_EQ(cudaMemcpy(c.next_logits->data(), last.pieces.logits, V * 4, cudaMemcpyDeviceToHost), cudaSuccess);
        ASSERT_TRUE(stages[0].commit_rows(1, why, 3)) << why;
        if (c.peer_deferred != nullptr) *c.peer_deferred = stages[0].peer_commit_pending;
        if (c.third_logits != nullptr) {
          if (stages[0].tail != nullptr) stages[0].tail_tokens = 1;
          *c.third_unbranched = stages[0].lazy_gdn_pending != 0 && !stages[0].lazy_branch(3);
          const int32_t third[3] = {ids[2], ids[0], ids[1]};
          int32_t third_got[3] = {};
          hostcuda::set_device_clock_slowdown(20.0);
          const bool ran3 = stages[0].run_window(3, third, c.keep + 1, callback, c.serve, third_got, why);
          hostcuda::set_device_clock_slowdown(1.0);
          ASSERT_TRUE(ran3) << why;
          c.third_logits->resize(static_cast<size_t>(3) * V);
          ASSERT_EQ(cudaMemcpy(c.third_logits->data(), last.pieces.logits, c.third_logits->size() * 4,
                               cudaMemcpyDeviceToHost),
                    cudaSuccess);
          ASSERT_TRUE(stages[0].commit_rows(1, why, 3)) << why;
        }
        ASSERT_TRUE(stages[0].commit(why)) << why;
        EXPECT_FALSE(stages[0].state_on_peer) << "the settling commit brings the GDN slice home";
        if (c.settled != nullptr) {
          // No synchronisation here: the settle must have waited for every commit itself.
          c.settled->resize(static_cast<size_t>(L * W) + pin.history.size());
          ASSERT_EQ(cudaMemcpy(c.settled->data(), state.gdn_states, L * W * 4, cudaMemcpyDeviceToHost), cudaSuccess);
          ASSERT_EQ(cudaMemcpy(c.settled->data() + L * W, state.ple_state, pin.history.size() * 4,
                               cudaMemcpyDeviceToHost),
                    cudaSuccess);
        }
      }
      for (int i = count - 1; i >= 0; --i) stages[i].shutdown();
    }
    if (handoff.host != nullptr) cudaFreeHost(handoff.host);
    q4::set_lazy_commit(false);
    platform::trace_settings().exp.erase("commit_early");
  };
  // Logits within 1e-3 of the reference (as the dense windows: fp32 sums, the reads' fast
  // logistic, and an activation on an 8-bit rounding boundary that rounds the other way; 1e-7
  // measured on the card's experts, 2e-4 with the CPU pool's rows, whose 8-bit activations the
  // CPU forms), and the reference's greedy id wherever its top-2 gap is no tie. One expert row
  // lost or misplaced moves the logits by some 2e-2.
  auto check = [&](const std::vector<float>& got_logits, const int32_t* got, int rows, const char* what) {
    double worst = 0;
    for (size_t i = 0; i < got_logits.size(); ++i) worst = std::max(worst, std::fabs(got_logits[i] - logits[i]));
    EXPECT_LT(worst, 1e-3) << what;
    for (int t = 0; t < rows; ++t) {
      const double* row = logits.data() + static_cast<size_t>(t) * V;
      const int best = static_cast<int>(std::max_element(row, row + V) - row);
      double second = -1e300;
      for (int v = 0; v < V; ++v)
        if (v != best) second = std::max(second, row[v]);
      if (row[best] - second >= std::max(1e-3, 2 * worst)) {
        EXPECT_EQ(got[t], best) << what << " row " << t;
      }
    }
  };
  std::vector<int32_t> resident(static_cast<size_t>(L * X));
  for (int s = 0; s < L * X; ++s) resident[static_cast<size_t>(s)] = s;
  std::vector<float> zero_logits;
  int32_t got[T] = {};
  Dev<float> taps(static_cast<size_t>(T) * (2 * E + 16), -7.0f);
  if (!tail) {
  Run zero_run{T, &resident, nullptr, false, false, 2, 0, taps.p};
  int64_t zero_branches = -1;
  zero_run.side_branches = &zero_branches;
  run(zero_run, zero_logits, got);
  check(zero_logits, got, T, "zero-doorbell, 3 rows");
  // The tap of layer 0 holds the reference's hidden state after it (1e-4 relative: the reads'
  // fast logistic and exponent, as their own tests); layer 1's block and the padding stay
  // untouched (the model has no layer 2).
  {
    const std::vector<float> rows = taps.get();
    for (int t = 0; t < T; ++t)
      for (int i = 0; i < 2 * E + 16; ++i) {
        const float v = rows[static_cast<size_t>(t) * (2 * E + 16) + i];
        if (i >= E && i < 2 * E) {
          const double want = tapped[static_cast<size_t>(t) * E + (i - E)];
          ASSERT_NEAR(v, want, 1e-4 * (1 + std::fabs(want))) << "row " << t << " value " << i - E;
        } else {
          ASSERT_EQ(v, -7.0f) << "row " << t << " at " << i;
        }
      }
  }
  // Two rows kept: the session's PLE history is the one after the second row (1e-4 relative, as
  // the PLE kernels' own tests: their fast exponent and square roots) and its token history
  // ends in the two kept tokens.
  {
    std::vector<float> kept(pin.history.size());
    ASSERT_EQ(cudaMemcpy(kept.data(), state.ple_state, kept.size() * 4, cudaMemcpyDeviceToHost), cudaSuccess);
    const std::vector<double> want(ple_snapshots.begin() + static_cast<std::ptrdiff_t>(9 * HE),
                                   ple_snapshots.begin() + static_cast<std::ptrdiff_t>(18 * HE));
    ple_model::expect_close(kept, want, 1e-4, "kept PLE history");
    EXPECT_EQ(state.token_hist[0], ids[0]);
    EXPECT_EQ(state.token_hist[1], ids[1]);
    // The GDN states advanced by the two kept rows: within 1e-5 (relative above 1) of the
    // reference's, the float recurrence's bound in the kernels' own tests (1e-7 measured: no
    // mixer value of this model sits on an 8-bit rounding boundary, as the logits show); the
    // states before the window lie some 1.8 away.
    for (int l = 0; l < L; ++l) {
      std::vector<float> got_state(static_cast<size_t>(W));
      ASSERT_EQ(cudaMemcpy(got_state.data(), static_cast<float*>(state.gdn_states) + l * W, W * 4,
                           cudaMemcpyDeviceToHost),
                cudaSuccess);
      EXPECT_LT(gdn_test::max_rel(got_state, kept_states[static_cast<size_t>(l)]), 1e-5) << "layer " << l;
    }
  }
  // Each MoE layer's router and shared expert ran on the side branch; an engine without the
  // branch's fork event runs the same products on the compute stream: the same logits bit for
  // bit and the same ids (picks taken before the router wrote them, or a shared row added
  // before it was complete, move them).
  {
    std::vector<float> plain_logits;
    int32_t got_plain[T] = {};
    Run plain_run{T, &resident};
    int64_t plain_branches = -1;
    plain_run.no_side_branch = true;
    plain_run.side_branches = &plain_branches;
    run(plain_run, plain_logits, got_plain);
    EXPECT_GE(zero_branches, L);
    EXPECT_EQ(zero_branches % L, 0);
    EXPECT_EQ(plain_branches, 0);
    ASSERT_EQ(plain_logits.size(), zero_logits.size());
    EXPECT_EQ(std::memcmp(plain_logits.data(), zero_logits.data(), zero_logits.size() * 4), 0);
    EXPECT_EQ(std::vector<int32_t>(got_plain, got_plain + T), std::vector<int32_t>(got, got + T));
  }
  // One row: the combine of one token, with the PLE products on their side branch; the first
  // row of the window sees only itself.
  std::vector<float> one;
  int32_t got_one[1] = {};
  Run single{1, &resident};
  single.ple_side = true;  // forked after layer 0's mixer
  int64_t deferred = -1;
  single.deferred = &deferred;
  run(single, one, got_one);
  check(one, got_one, 1, "zero-doorbell, 1 row");
  EXPECT_EQ(deferred, 0);  // without the fused reads every layer combines its own row
  // The stage's head as its 8-bit copy alone (int8 rows, then row scales at the next 16 bytes):
  // the window's head input is the reference's (1e-4 relative, as the taps: the reads' fast
  // logistic), each logit the int8 product of that row quantized once (max |v| / 127, ties to
  // even) times both scales (fp32 rounding of the exact integer sum and two products), and each
  // id the row's largest logit.
  {
    std::mt19937 hr(61);
    std::vector<float> row_scales;
    const std::vector<uint8_t> bytes = w8a8_head_bytes(E, V, hr, row_scales);
    Dev<uint8_t> i8_rows(bytes);
    q4::NativeHead i8_head;
    i8_head.w8a8 = i8_rows.p;
    i8_head.n_embd = E;
    i8_head.n_vocab = V;
    std::vector<float> i8_logits, i8_in;
    int32_t got_i8[T] = {};
    Run i8_run{T, &resident};
    i8_run.head = &i8_head;
    i8_run.head_input = &i8_in;
    run(i8_run, i8_logits, got_i8);
    for (int t = 0; t < T; ++t) {
      const float* x = &i8_in[static_cast<size_t>(t) * E];
      for (int j = 0; j < E; ++j) {
        const double want = head_in[static_cast<size_t>(t) * E + j];
        ASSERT_NEAR(x[j], want, 1e-4 * (1 + std::fabs(want))) << "row " << t << " head input " << j;
      }
      const std::vector<double> want = w8a8_head_model(x, E, V, bytes, row_scales);
      int best = 0;
      for (int v = 0; v < V; ++v) {
        const double w = want[static_cast<size_t>(v)];
        ASSERT_NEAR(i8_logits[static_cast<size_t>(t) * V + v], w, 2e-7 * std::fabs(w) + 1e-12)
            << "row " << t << " logit " << v;
        if (w > want[static_cast<size_t>(best)]) best = v;
      }
      EXPECT_EQ(got_i8[t], best) << "row " << t;
    }
  }
  }
  {
    WindowExpertSource source;
    source.experts = X;
    source.mapped.assign(static_cast<size_t>(L * X), 0);
    for (int s = 0; s < L * X; ++s) source.blobs.push_back(&blobs[s * B]);
    kernels::cpu::ExpertPool pool(2, 0);
    auto window = [&](const std::vector<int32_t>& residency) {
      auto w = std::make_unique<q4::PoolWindow>();
      w->pool = &pool;
      w->source = &source;
      w->experts = X;
      w->vram_base = slots.p;
      w->slot_bytes = static_cast<int64_t>(B);
      w->vram_table = residency.data();
      w->pcie_share = 256;
      return w;
    };
    // Experts 0-2 of each layer in VRAM, 3-5 read in place from host memory, 6-7 on the CPU.
    std::vector<int32_t> mixed = resident;
    for (int s = 0; s < L * X; ++s) {
      if (s % X >= 3) mixed[static_cast<size_t>(s)] = -1;
      source.mapped[static_cast<size_t>(s)] = s % X >= 3 && s % X <= 5;
    }
    // The peer windows over three rows: per layer the first expert the rows route to sits in
    // VRAM, the next ones on peer cards (the second and third on one peer card, or one on each
    // of three), the rest on the CPU. A peer card keeps its experts'
    // blobs in slots of its own memory; the tail's view reads the slot of each (layer, expert).
    struct PeerCard {
      int device = -1;
      std::vector<int32_t> slot_of;
      uint8_t* base = nullptr;
      q4::TailPeerView view;
    };
    auto peer_card = [&](int device, const std::vector<std::pair<int, int>>& held) {
      auto c = std::make_unique<PeerCard>();
      c->device = device;
      c->slot_of.assign(static_cast<size_t>(L * X), -1);
      cudaSetDevice(device);
      EXPECT_EQ(cudaMalloc(reinterpret_cast<void**>(&c->base), std::max<size_t>(1, held.size()) * B), cudaSuccess);
      for (size_t j = 0; j < held.size(); ++j) {
        const int s = held[j].first * X + held[j].second;
        c->slot_of[static_cast<size_t>(s)] = static_cast<int32_t>(j);
        EXPECT_EQ(cudaMemcpy(c->base + j * B, &blobs[s * B], B, cudaMemcpyHostToDevice), cudaSuccess);
      }
      cudaSetDevice(0);
      c->view.device = device;
      c->view.residency = c->slot_of.data();
      uint8_t* base = c->base;
      const uint64_t bytes = B;
      c->view.slot_address = [base, bytes](int32_t slot) { return reinterpret_cast<uint64_t>(base) + slot * bytes; };
      return c;
    };
    auto free_card = [](PeerCard& c) {
      cudaSetDevice(c.device);
      cudaFree(c.base);
      cudaSetDevice(0);
    };
    // The GDN mixers split by key head and the head by vocabulary with the peer card: the
    // host-planned window runs them whole, the tail's window with the peer card split, for a window of three rows, two kept,
    // then a window of one row over the committed states (a wrong commit of the peer's slice
    // shows there), and the settling commit.
    auto split_windows = [&]() {
      for (int s = 0; s < L * X; ++s) source.mapped[static_cast<size_t>(s)] = 0;
      std::vector<int32_t> vram(static_cast<size_t>(L * X), -1);
      std::vector<std::pair<int, int>> held;
      for (int l = 0; l < L; ++l) {
        const std::vector<int>& d = routed[static_cast<size_t>(l)];
        ASSERT_GE(d.size(), 3u) << "layer " << l;
        vram[static_cast<size_t>(l * X + d[0])] = l * X + d[0];
        held.push_back({l, d[1]});
        held.push_back({l, d[2]});
      }
      // The 8-bit head through the native head, split by vocabulary with the peer as well.
      q4::NativeHead native_head;
      native_head.weights = reinterpret_cast<void*>(dense.entries.at("output.weight").alt_address);
      native_head.bytes = head.bytes.size();
      native_head.n_embd = E;
      native_head.n_vocab = V;
      native_head.type = 8;
      std::unique_ptr<q4::PoolWindow> planned = window(vram);
      LayerServe serve_planned{planned.get()};
      std::vector<float> planned_logits, planned_next;
      int32_t got_planned[T] = {}, next_planned[1] = {};
      int whole_heads = -1, whole_rows = -1, split_rows = -1;
      Run host_run{T, &vram, &serve_planned};
      host_run.host_plan = true;
      host_run.keep = 2;
      host_run.kept_heads = &whole_heads;
      host_run.head = &native_head;
      host_run.head_rows = &whole_rows;
      host_run.next_logits = &planned_next;
      host_run.next_got = next_planned;
      run(host_run, planned_logits, got_planned);
      EXPECT_FALSE(planned->failed) << planned->failure;
      EXPECT_EQ(whole_heads, 0) << "no tail, no split";
      EXPECT_EQ(whole_rows, 0);
      check(planned_logits, got_planned, T, "host-planned, the GDN mixers whole");
      std::unique_ptr<PeerCard> card = peer_card(1, held);
      std::unique_ptr<q4::PoolWindow> served = window(vram);
      LayerServe serve_split{served.get()};
      std::vector<float> split_logits, split_next;
      int32_t got_split[T] = {}, next_split[1] = {};
      int split_heads = -1;
      Run split_run{T, &vram, &serve_split};
      split_run.peer = &card->view;
      split_run.keep = 2;
      split_run.kept_heads = &split_heads;
      split_run.head = &native_head;
      split_run.head_rows = &split_rows;
      split_run.next_logits = &split_next;
      split_run.next_got = next_split;
      // Under the lazy switch, as the staged start sets it, the commit of the peer's slice is
      // deferred through its event and waited for at the next full commit and the settle.
      std::vector<float> split_settled;
      bool peer_deferred = false;
      split_run.lazy = true;
      split_run.peer_deferred = &peer_deferred;
      split_run.settled = &split_settled;
      run(split_run, split_logits, got_split);
      EXPECT_FALSE(served->failed) << served->failure;
      EXPECT_TRUE(peer_deferred) << "the one-row window's commit left the peer's slice to its event";
      EXPECT_EQ(split_heads, 2) << "the equal cards split the 4 key heads 2 and 2";
      EXPECT_EQ(split_rows, 256) << "and the head's 512 rows 256 and 256";
      // The split mixer's logits against the whole one's: the peer's heads sum their products
      // in their own order (the mixer rows of the layer test agree within 1.5e-7 of their size),
      // the peer's experts too; 1e-3 as the other peer windows, where one head's or one expert
      // row's share lost moves the logits by some 2e-2. The same greedy ids.
      auto worst = [](const std::vector<float>& a, const std::vector<float>& b) {
        double w = 0;
        for (size_t i = 0; i < a.size(); ++i) w = std::max(w, static_cast<double>(std::fabs(a[i] - b[i])));
        return w;
      };
      ASSERT_EQ(split_logits.size(), planned_logits.size());
      EXPECT_LT(worst(split_logits, planned_logits), 1e-3) << "first window";
      EXPECT_EQ(std::vector<int32_t>(got_split, got_split + T), std::vector<int32_t>(got_planned, got_planned + T));
      check(split_logits, got_split, T, "the split GDN mixers");
      ASSERT_EQ(split_next.size(), planned_next.size());
      EXPECT_LT(worst(split_next, planned_next), 1e-3) << "the window after the commit";
      EXPECT_EQ(next_split[0], next_planned[0]);
      // The same windows with every commit waited for (the lazy switch off): the same ids,
      // logits, settled GDN states and PLE history bit for bit. A window that read the peer's
      // slice before its deferred commit, or a settle that moved the slice home before it, would
      // move them.
      {
        std::unique_ptr<q4::PoolWindow> waited_pool = window(vram);
        LayerServe serve_waited{waited_pool.get()};
        std::vector<float> waited_logits, waited_next, waited_settled;
        int32_t got_waited[T] = {}, next_waited[1] = {};
        bool waited_deferred = true;
        Run waited = split_run;
        waited.serve = &serve_waited;
        waited.lazy = false;
        waited.next_logits = &waited_next;
        waited.next_got = next_waited;
        waited.peer_deferred = &waited_deferred;
        waited.settled = &waited_settled;
        run(waited, waited_logits, got_waited);
        EXPECT_FALSE(waited_pool->failed) << waited_pool->failure;
        EXPECT_FALSE(waited_deferred);
        ASSERT_EQ(waited_logits.size(), split_logits.size());
        EXPECT_EQ(std::memcmp(waited_logits.data(), split_logits.data(), split_logits.size() * 4), 0);
        EXPECT_EQ(std::vector<int32_t>(got_waited, got_waited + T), std::vector<int32_t>(got_split, got_split + T));
        ASSERT_EQ(waited_next.size(), split_next.size());
        EXPECT_EQ(std::memcmp(waited_next.data(), split_next.data(), split_next.size() * 4), 0) << "the next window";
        EXPECT_EQ(next_waited[0], next_split[0]);
        ASSERT_EQ(waited_settled.size(), split_settled.size());
        size_t differ = 0;
        for (size_t i = 0; i < split_settled.size(); ++i)
          differ += std::memcmp(&split_settled[i], &waited_settled[i], 4) != 0;
        EXPECT_EQ(differ, 0u) << "settled GDN state and PLE history floats that differ";
      }
      // A batch window beside the split: the engine, set up with the peer card (both splits and
      // the peer's experts; the staged share stays off beside a peer card although the source's
      // blobs are readable in place), runs a 3-row window of the bound session through the
      // split, keeps 2 rows (the session's GDN slice now on the peer), then one batch window of
      // that session's next row and a second session's first two rows. The batch runs the GDN
      // mixers whole, so the slice must come home first: had the main card's copy of the
      // session's state kept the peer's heads from before the commit, its row would drift by
      // far more than 1e-3. Each slot's ids are its solo window's (the split windows' above).
      {
        std::vector<int32_t> batch_vram = vram;
        ASSERT_EQ(cudaMemcpy(table_dev.p, batch_vram.data(), batch_vram.size() * 4, cudaMemcpyHostToDevice),
                  cudaSuccess);
        q4::TierView tier;
        tier.vram_table_dev = table_dev.p;
        tier.vram_table = batch_vram.data();
        tier.slot_base = reinterpret_cast<uint64_t>(slots.p);
        tier.slot_bytes = static_cast<int64_t>(B);
        auto fresh = [&](q4::NativeState& s) {
          s.token_hist = history;
          ASSERT_EQ(cudaMemcpy(s.ple_state, pin.history.data(), pin.history.size() * 4, cudaMemcpyHostToDevice),
                    cudaSuccess);
          for (int l = 0; l < L; ++l)
            ASSERT_EQ(cudaMemcpy(static_cast<float*>(s.gdn_states) + l * W,
                                 layers[static_cast<size_t>(l)]->state.data(), W * 4, cudaMemcpyHostToDevice),
                      cudaSuccess);
        };
        fresh(state);
        Dev<uint8_t> other_block(bytes);
        q4::NativeState other;
        ASSERT_GT(q4::NativeState::carve(g, 64, K, other_block.p, other, 0, L), 0u);
        ple_rig.bind(other);
        fresh(other);
        std::unique_ptr<q4::PoolWindow> batch_pool = window(batch_vram);
        LayerServe serve_batch{batch_pool.get()};
        q4::VerifyEngine e;
        e.layout_blob_bytes = static_cast<int64_t>(B);
        e.layout_input_row_bytes = E / 32 * 36;
        e.peer = &card->view;
        e.source = &source;
        std::string why;
        ASSERT_TRUE(e.setup(dense, g, state, tier, &native_head, 8, why)) << why;
        e.gate_silu = true;
        serve_batch.engine = &e;
        const auto* t = static_cast<const q4::DmTail*>(e.tail);
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(t->staged_dev, nullptr) << "no staged share beside a peer card";
        EXPECT_EQ(e.gdn_kept_heads, 2);
        EXPECT_EQ(e.head_split_rows, 256);
        ASSERT_TRUE(e.init_slots({&state, &other}, why)) << why;
        for (kernels::SamplerParams& p : e.slot_windows) p.greedy = true, p.temperature = 0.0f;
        int32_t got_solo[T] = {};
        hostcuda::set_device_clock_slowdown(20.0);
        const bool solo = e.run_window(T, ids, 0, &LayerServe::serve, &serve_batch, got_solo, why);
        hostcuda::set_device_clock_slowdown(1.0);
        ASSERT_TRUE(solo) << why;
        EXPECT_EQ(std::vector<int32_t>(got_solo, got_solo + T), std::vector<int32_t>(got_planned, got_planned + T));
        ASSERT_TRUE(e.commit_rows(2, why, 3)) << why;
        ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
        ASSERT_TRUE(e.state_on_peer) << "the single window moved the session's GDN slice to the peer";
        EXPECT_TRUE(e.batch_tail_window(3));
        const int32_t slot_ids[2] = {0, 1}, counts[2] = {1, 2};
        const int64_t positions[2] = {2, 0};
        const int32_t batch_rows[3] = {ids[2], ids[0], ids[1]};
        int32_t got_batch[3] = {-1, -1, -1};
        hostcuda::set_device_clock_slowdown(20.0);
        const bool batched = e.run_batch(slot_ids, counts, 2, batch_rows, positions, &LayerServe::serve,
                                         &serve_batch, got_batch, why);
        hostcuda::set_device_clock_slowdown(1.0);
        ASSERT_TRUE(batched) << why;
        EXPECT_FALSE(e.state_on_peer) << "a batch window brings the slice home";
        EXPECT_FALSE(batch_pool->failed) << batch_pool->failure;
        // The peer card computed its experts' share of the batch rows.
        int peer_entries = 0;
        for (int64_t l = 0; l < t->stage_layers; ++l)
          peer_entries += static_cast<const int32_t*>(t->plans_host)[l * 264 + 3];
        EXPECT_GT(peer_entries, 0);
        std::vector<float> batch_logits(static_cast<size_t>(3) * V);
        ASSERT_EQ(cudaMemcpy(batch_logits.data(), e.pieces.logits, batch_logits.size() * 4, cudaMemcpyDeviceToHost),
                  cudaSuccess);
        // Within 1e-3 of each slot's solo window as the split windows above; the batch head runs
        // whole (k = 0) but sums each row as the split head does, row for row.
        const std::vector<float>* solo_rows[3] = {&planned_next, &planned_logits, &planned_logits};
        const int solo_row[3] = {0, 0, 1};
        const int32_t solo_ids[3] = {next_planned[0], got_planned[0], got_planned[1]};
        for (int m = 0; m < 3; ++m) {
          const float* want = solo_rows[m]->data() + static_cast<size_t>(solo_row[m]) * V;
          double w = 0;
          for (int v = 0; v < V; ++v)
            w = std::max(w, static_cast<double>(std::fabs(batch_logits[static_cast<size_t>(m) * V + v] - want[v])));
          EXPECT_LT(w, 1e-3) << "batch row " << m;
          EXPECT_EQ(got_batch[m], solo_ids[m]) << "batch row " << m;
        }
        // Both slots' rows kept: the second session's GDN states are the reference's after its
        // two rows (1e-5 relative, as the kept states of the zero-doorbell windows).
        const int32_t keep[2] = {1, 2};
        ASSERT_TRUE(e.accept_and_commit(keep, why)) << why;
        ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
        for (int l = 0; l < L; ++l) {
          std::vector<float> got_state(static_cast<size_t>(W));
          ASSERT_EQ(cudaMemcpy(got_state.data(), static_cast<float*>(other.gdn_states) + l * W, W * 4,
                               cudaMemcpyDeviceToHost),
                    cudaSuccess);
          EXPECT_LT(gdn_test::max_rel(got_state, kept_states[static_cast<size_t>(l)]), 1e-5) << "layer " << l;
        }
        EXPECT_EQ(other.token_hist, (std::array<int32_t, 2>{ids[0], ids[1]}));
        EXPECT_EQ(state.token_hist, (std::array<int32_t, 2>{ids[1], ids[2]}));
        e.shutdown();
        other.release_layers();
      }
      free_card(*card);
    };
    auto peer_windows = [&]() {
      for (int s = 0; s < L * X; ++s) source.mapped[static_cast<size_t>(s)] = 0;
      std::vector<int32_t> vram(static_cast<size_t>(L * X), -1);
      std::vector<std::pair<int, int>> one, first, second, third;  // (layer, expert)
      for (int l = 0; l < L; ++l) {
        const std::vector<int>& d = routed[static_cast<size_t>(l)];
        // The fixture's rows route to at least four experts in each layer.
        ASSERT_GE(d.size(), 4u) << "layer " << l;
        vram[static_cast<size_t>(l * X + d[0])] = l * X + d[0];
        one.push_back({l, d[1]});
        one.push_back({l, d[2]});
        first.push_back({l, d[1]});
        second.push_back({l, d[2]});
        third.push_back({l, d[3]});
      }
      // The host-planned window: every expert out of VRAM runs on the CPU.
      std::unique_ptr<q4::PoolWindow> planned = window(vram);
      LayerServe serve_planned{planned.get()};
      std::vector<float> planned_logits;
      int32_t got_planned[T] = {};
      Run host_run{T, &vram, &serve_planned};
      host_run.host_plan = true;
      run(host_run, planned_logits, got_planned);
      EXPECT_FALSE(planned->failed) << planned->failure;
      check(planned_logits, got_planned, T, "host-planned, VRAM and CPU experts");
      // The peer card's experts against the host-planned window's: the same ids and rows within
      // 1e-3 (the peer kernel sums each product's blocks in its own order; one of its rows lost
      // or misplaced moves the logits by some 2e-2), and the reference's.
      auto against_planned = [&](const std::vector<float>& got_logits, const int32_t* got, const char* what) {
        ASSERT_EQ(got_logits.size(), planned_logits.size());
        double worst = 0;
        for (size_t i = 0; i < got_logits.size(); ++i)
          worst = std::max(worst, static_cast<double>(std::fabs(got_logits[i] - planned_logits[i])));
        EXPECT_LT(worst, 1e-3) << what;
        EXPECT_EQ(std::vector<int32_t>(got, got + T), std::vector<int32_t>(got_planned, got_planned + T)) << what;
        check(got_logits, got, T, what);
      };
      {
        std::unique_ptr<PeerCard> card = peer_card(1, one);
        std::unique_ptr<q4::PoolWindow> served = window(vram);
        LayerServe serve_peer{served.get()};
        std::vector<float> peer_logits;
        int32_t got_peer[T] = {};
        bool planned_tail = false;
        std::vector<int> blocks, entries;
        Run peer_run{T, &vram, &serve_peer};
        peer_run.tail = &planned_tail;
        peer_run.peer = &card->view;
        peer_run.peer_blocks = &blocks;
        peer_run.peer_entries = &entries;
        // With --wait-stats the device wait also waits for the peer's rows of each layer.
        int wait_layers = -1;
        std::vector<uint64_t> wait_per_layer;
        peer_run.wait_layers = &wait_layers;
        peer_run.wait_per_layer = &wait_per_layer;
        platform::trace_settings().wait_stats = true;
        run(peer_run, peer_logits, got_peer);
        platform::trace_settings().wait_stats = false;
        EXPECT_EQ(wait_layers, L);
        EXPECT_TRUE(planned_tail);
        EXPECT_FALSE(served->failed) << served->failure;
        EXPECT_EQ(blocks, std::vector<int>{6});  // the 1-SM card: 1536 threads of 256-thread blocks
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_GT(entries[0], 0);
        // The host computed only what neither card holds.
        EXPECT_EQ(served->cpu_entries + entries[0], planned->cpu_entries);
        against_planned(peer_logits, got_peer, "a peer card");
        free_card(*card);
      }
      {
        std::unique_ptr<PeerCard> a = peer_card(1, first), b = peer_card(2, second), c = peer_card(3, third);
        std::unique_ptr<q4::PoolWindow> served = window(vram);
        LayerServe serve_peers{served.get()};
        std::vector<float> peers_logits;
        int32_t got_peers[T] = {};
        std::vector<int> blocks, entries;
        Run peers_run{T, &vram, &serve_peers};
        peers_run.peer = &a->view;
        peers_run.further = {&b->view, &c->view};
        peers_run.peer_blocks = &blocks;
        peers_run.peer_entries = &entries;
        run(peers_run, peers_logits, got_peers);
        EXPECT_FALSE(served->failed) << served->failure;
        EXPECT_EQ(blocks, (std::vector<int>{6, 6, 6}));
        ASSERT_EQ(entries.size(), 3u);
        for (int j = 0; j < 3; ++j) EXPECT_GT(entries[static_cast<size_t>(j)], 0) << "peer " << j;
        EXPECT_EQ(served->cpu_entries + entries[0] + entries[1] + entries[2], planned->cpu_entries);
        against_planned(peers_logits, got_peers, "a peer card and two further peers");
        for (PeerCard* p : {a.get(), b.get(), c.get()}) free_card(*p);
      }
      // An engine set up over `vram` with the peer card `view`, not run.
      q4::TierView tier;
      tier.vram_table_dev = table_dev.p;
      tier.vram_table = vram.data();
      tier.slot_base = reinterpret_cast<uint64_t>(slots.p);
      tier.slot_bytes = static_cast<int64_t>(B);
      ASSERT_EQ(cudaMemcpy(table_dev.p, vram.data(), vram.size() * 4, cudaMemcpyHostToDevice), cudaSuccess);
      auto set_up = [&](q4::VerifyEngine& e, const q4::TailPeerView* view, std::string& why) {
        e.layout_blob_bytes = static_cast<int64_t>(B);
        e.layout_input_row_bytes = E / 32 * 36;
        e.peer = view;
        state.token_hist = history;
        return e.setup(dense, g, state, tier, nullptr, 8, why);
      };
      // A release raises every card's wait abort word: put back for later windows.
      auto clear_abort_words = [] {
        for (int d = 0; d < 4; ++d) {
          cudaSetDevice(d);
          cudaMemset(core::abort_word_current(), 0, sizeof(unsigned long long));
          cudaDeviceSynchronize();
        }
        cudaSetDevice(0);
      };
      std::unique_ptr<PeerCard> card = peer_card(1, one);
      {
        // A peer card without the persistent kernel's image has no co-resident blocks for it:
        // set-up fails with its text and leaves no tail and no CUDA error behind.
        hostcuda::set_kernel_architectures(kernels::dm_peer_kernel<false, false>, {89});
        q4::VerifyEngine e;
        std::string why;
        EXPECT_FALSE(set_up(e, &card->view, why));
        EXPECT_EQ(why, "verify: device-planned MoE peer buffers");
        EXPECT_EQ(e.tail, nullptr);
        EXPECT_EQ(cudaGetLastError(), cudaSuccess);
        hostcuda::set_kernel_architectures(kernels::dm_peer_kernel<false, false>, {120, 89});
        e.shutdown();
      }
      {
        // The stall texts: a launched peer kernel waits for its first doorbell (running); once
        // released it ends; relaunched behind a stream that never drains it still runs.
        q4::VerifyEngine e;
        std::string why;
        ASSERT_TRUE(set_up(e, &card->view, why)) << why;
        auto* t = static_cast<q4::DmTail*>(e.tail);
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(e.stall_dump(std::string()), "");  // nothing launched
        // With the host phases timed, the time since the last host stamp (a minute ago) goes
        // to the table uploads, the rest of the launch to the peer launch. A minute, so that a
        // launch slowed by a loaded machine still takes less.
        q4::WindowTiming& timing = q4::window_timing();
        const q4::WindowTiming saved = timing;
        timing.host_on = 1;
        timing.host_ms = {};
        timing.last_host_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                  std::chrono::steady_clock::now().time_since_epoch())
                                  .count() -
                              int64_t{60} * 1000000000;
        ASSERT_TRUE(e.launch_peer_windows(why)) << why;
        EXPECT_GE(timing.host_ms[q4::kHostTableUploads], 60000.0);
        EXPECT_LT(timing.host_ms[q4::kHostPeerLaunch], timing.host_ms[q4::kHostTableUploads]);
        EXPECT_GT(timing.host_ms[q4::kHostPeerLaunch], 0.0);
        timing = saved;
        EXPECT_NE(e.device_plan_text(std::string()).find("; peer card: rung for ring 0, finished ring 0, its kernel running"),
                  std::string::npos)
            << e.device_plan_text(std::string());
        EXPECT_TRUE(e.release_waits(5000));
        EXPECT_EQ(e.stall_dump(std::string()), "; the peer kernel finished once released");
        EXPECT_NE(e.device_plan_text(std::string()).find("its kernel not launched"), std::string::npos)
            << e.device_plan_text(std::string());
        EXPECT_TRUE(e.finish_peer_windows(why)) << why;  // nothing marked launched: nothing to wait for
        // The next launch after a release fills the partial rows with the pattern again.
        static_cast<uint32_t*>(t->peer_rows_host)[5] = 0;
        ASSERT_TRUE(e.launch_peer_windows(why)) << why;
        EXPECT_EQ(static_cast<uint32_t*>(t->peer_rows_host)[5], kernels::kDmPeerSentinel);
        std::atomic<int> hold{1};
        ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
        ASSERT_EQ(cudaLaunchHostFunc(
                      t->peer.stream,
                      [](void* h) {
                        while (static_cast<std::atomic<int>*>(h)->load() != 0)
                          std::this_thread::sleep_for(std::chrono::milliseconds(1));
                      },
                      &hold),
                  cudaSuccess);
        ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
        EXPECT_TRUE(e.release_waits(5000));
        EXPECT_EQ(e.stall_dump(std::string()), "; the peer kernel still runs after the release");
        hold.store(0);
        EXPECT_TRUE(e.finish_peer_windows(why)) << why;
        e.shutdown();
        clear_abort_words();
      }
      {
        // A window whose graph does not launch stops the peer kernel launched for it (else it
        // would wait for the window's doorbells for ever and hold its card's stream).
        q4::VerifyEngine e;
        std::string why;
        ASSERT_TRUE(set_up(e, &card->view, why)) << why;
        std::unique_ptr<q4::PoolWindow> served = window(vram);
        LayerServe serve_none{served.get(), &e};
        int32_t got_none[T] = {};
        hostcuda::inject_fault(hostcuda::FaultSite::graph_launch, 1);
        EXPECT_FALSE(e.run_window(T, ids, 0, &LayerServe::serve, &serve_none, got_none, why));
        hostcuda::clear_faults();
        EXPECT_EQ(why.rfind("verify: launch: ", 0), 0u) << why;
        const auto* t = static_cast<const q4::DmTail*>(e.tail);
        EXPECT_FALSE(t->peer.launched);
        ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
        EXPECT_EQ(cudaStreamQuery(t->peer.stream), cudaSuccess);
        ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
        EXPECT_EQ(serve_none.calls, 0);
        e.shutdown();
      }
      {
        // A further peer whose kernel does not launch after the peer card's did: the window's
        // waits are released (the running kernel ends) and the text names the further peer.
        std::unique_ptr<PeerCard> further = peer_card(2, second);
        q4::VerifyEngine e;
        e.further_peers = {&further->view};
        std::string why;
        ASSERT_TRUE(set_up(e, &card->view, why)) << why;
        ASSERT_TRUE(e.upload_moe_tables(why)) << why;  // the next launch sends no table puts
        // The peer card's word clear and kernel, then the further peer's word clear.
        hostcuda::inject_fault(hostcuda::FaultSite::kernel_launch, 3);
        EXPECT_FALSE(e.launch_peer_windows(why));
        hostcuda::clear_faults();
        EXPECT_EQ(why, "verify: a further peer's window did not launch; the peer kernel finished once released");
        EXPECT_EQ(cudaGetLastError(), cudaSuccess);
        e.shutdown();
        free_card(*further);
      }
      free_card(*card);
      clear_abort_words();
    };

    if (!tail) {
    // Two stages on two cards (layer 0, then layer 1 with its per-layer embeddings, gathered at
    // the second stage's launch), each handing its layer to the host, which serves every expert
    // from VRAM, with dependent kernels started early: the hand-off carries the rows exactly.
    std::unique_ptr<q4::PoolWindow> all = window(resident);
    LayerServe serve_all{all.get()};
    std::vector<float> door_logits;
    int32_t got_door[T] = {};
    run({T, &resident, &serve_all, true, true, 0, 1}, door_logits, got_door);
    EXPECT_FALSE(all->failed) << all->failure;
    EXPECT_EQ(serve_all.calls, 1);  // one layer on each stage
    EXPECT_EQ(all->vram_hits, L * T * K);
    ASSERT_EQ(door_logits.size(), zero_logits.size());
    EXPECT_EQ(std::memcmp(door_logits.data(), zero_logits.data(), zero_logits.size() * 4), 0);
    EXPECT_EQ(std::vector<int32_t>(got_door, got_door + T), std::vector<int32_t>(got, got + T));
    std::unique_ptr<q4::PoolWindow> some = window(mixed);
    LayerServe serve_some{some.get()};
    // Two rows (the first two of the reference's window) keep the run cheap.
    std::vector<float> mixed_logits;
    int32_t got_mixed[T] = {};
    Run host_mixed{2, &mixed, &serve_some};
    host_mixed.host_plan = true;
    run(host_mixed, mixed_logits, got_mixed);
    EXPECT_FALSE(some->failed) << some->failure;
    // The routing reaches all three places.
    EXPECT_GT(some->vram_hits, 0);
    EXPECT_GT(some->pcie_experts, 0);
    EXPECT_GT(some->cpu_entries, 0);
    EXPECT_EQ(some->vram_hits + some->offload_entries + some->cpu_entries, L * 2 * K);
    check(mixed_logits, got_mixed, 2, "doorbell, VRAM, PCIe and CPU experts");
    // The same window through the decode loop's step, the drafts cut before the id past the
    // vocabulary: the same logits bit for bit, and the rows whose drafts the greedy ids confirm.
    std::unique_ptr<q4::PoolWindow> again = window(mixed);
    LayerServe serve_again{again.get()};
    std::vector<float> step_logits;
    int32_t got_step[T] = {};
    int kept = 0;
    Run step{2, &mixed, &serve_again};
    step.drafted = true;
    step.kept = &kept;
    step.host_plan = true;
    run(step, step_logits, got_step);
    EXPECT_FALSE(again->failed) << again->failure;
    ASSERT_EQ(step_logits.size(), mixed_logits.size());
    EXPECT_EQ(std::memcmp(step_logits.data(), mixed_logits.data(), mixed_logits.size() * 4), 0);
    EXPECT_EQ(kept, got_mixed[0] == ids[1] ? 2 : 1);
    for (int t = 0; t < kept; ++t) EXPECT_EQ(got_step[t], got_mixed[t]) << t;
    } else if (mode == MoeCase::tail) {
    // The device-planned MoE tail: the window plans each layer's experts on the card and the
    // host computes the CPU entries of the published plan. Against the host-planned window over
    // the same VRAM and CPU experts (nothing read over PCIe, which the tail leaves to the CPU):
    // the same logits bit for bit, so the same ids and the reference's.
    for (int s = 0; s < L * X; ++s) source.mapped[static_cast<size_t>(s)] = 0;
    std::unique_ptr<q4::PoolWindow> planned = window(mixed), on_card = window(mixed);
    LayerServe serve_planned{planned.get()}, serve_card{on_card.get()};
    std::vector<float> planned_logits, card_logits;
    int32_t got_planned[T] = {}, got_card[T] = {};
    bool tail_planned = true, tail_card = false;
    Run host_run{2, &mixed, &serve_planned};
    host_run.host_plan = true;
    host_run.tail = &tail_planned;
    run(host_run, planned_logits, got_planned);
    Run tail_run{2, &mixed, &serve_card};
    tail_run.tail = &tail_card;
    // With the pool and the source the tail keeps a warm record: after layer 0 the pool
    // predicts layer 1 (it only reads blobs, so the bits stay the host-planned window's).
    int warm_layer = -1;
    tail_run.pool = &pool;
    tail_run.source = &source;
    tail_run.warm_layer = &warm_layer;
    // With --wait-stats the combine leaves the host's rows to a device wait of its own, which
    // counts each layer of the window once: still the host-planned bits.
    int wait_layers = -1;
    std::vector<uint64_t> wait_per_layer;
    tail_run.wait_layers = &wait_layers;
    tail_run.wait_per_layer = &wait_per_layer;
    int64_t side_routes = -1, compute_routes = -1;
    tail_run.side_routes = &side_routes;
    int64_t tail_branches = -1;
    tail_run.side_branches = &tail_branches;
    platform::trace_settings().wait_stats = true;
    run(tail_run, card_logits, got_card);
    platform::trace_settings().wait_stats = false;
    EXPECT_EQ(wait_layers, L);
    ASSERT_EQ(wait_per_layer.size(), 64u);
    for (int l = 0; l < 64; ++l) EXPECT_EQ(wait_per_layer[static_cast<size_t>(l)], l < L ? 1u : 0u) << "layer " << l;
    EXPECT_FALSE(tail_planned);
    EXPECT_TRUE(tail_card);
    EXPECT_EQ(warm_layer, 1);
    EXPECT_FALSE(planned->failed) << planned->failure;
    EXPECT_FALSE(on_card->failed) << on_card->failure;
    // Both layers went through the host, which found the card's and its own entries in the plan.
    EXPECT_EQ(serve_card.calls, L);
    EXPECT_GT(on_card->vram_hits, 0);
    EXPECT_GT(on_card->cpu_entries, 0);
    EXPECT_EQ(on_card->vram_hits, planned->vram_hits);
    EXPECT_EQ(on_card->cpu_entries, planned->cpu_entries);
    ASSERT_EQ(card_logits.size(), planned_logits.size());
    EXPECT_EQ(std::memcmp(card_logits.data(), planned_logits.data(), planned_logits.size() * 4), 0);
    EXPECT_EQ(std::vector<int32_t>(got_card, got_card + 2), std::vector<int32_t>(got_planned, got_planned + 2));
    check(card_logits, got_card, 2, "the device-planned MoE tail");
    // The tail window above published each layer's route on the route stream (the compute
    // stream only planned it) and joined that stream before the combine; an engine without its
    // route stream routes, plans and publishes on the compute stream. The same VRAM and CPU
    // entries, the same logits bit for bit and the same ids: a publication made from rows or
    // picks the copy read too early, or CPU rows the host took from a wrong copy, move them.
    {
      std::unique_ptr<q4::PoolWindow> compute_pool = window(mixed);
      LayerServe serve_compute{compute_pool.get()};
      std::vector<float> compute_logits;
      int32_t got_compute[T] = {};
      Run compute_run{2, &mixed, &serve_compute};
      compute_run.no_route_stream = true;
      compute_run.side_routes = &compute_routes;
      run(compute_run, compute_logits, got_compute);
      // Every layer of every recording of the window, and none without the stream.
      EXPECT_GE(side_routes, L);
      EXPECT_EQ(side_routes % L, 0);
      EXPECT_EQ(compute_routes, 0);
      EXPECT_EQ(tail_branches, side_routes);
      EXPECT_FALSE(compute_pool->failed) << compute_pool->failure;
      EXPECT_EQ(serve_compute.calls, L);
      EXPECT_EQ(compute_pool->vram_hits, on_card->vram_hits);
      EXPECT_EQ(compute_pool->cpu_entries, on_card->cpu_entries);
      ASSERT_EQ(compute_logits.size(), card_logits.size());
      EXPECT_EQ(std::memcmp(compute_logits.data(), card_logits.data(), card_logits.size() * 4), 0);
      EXPECT_EQ(std::vector<int32_t>(got_compute, got_compute + 2), std::vector<int32_t>(got_card, got_card + 2));
    }
    // Without the side branch (no fork event: router, shared expert and the route's publication
    // all on the compute stream) the tail window gives the side-branch window's bits and ids.
    {
      std::unique_ptr<q4::PoolWindow> plain_pool = window(mixed);
      LayerServe serve_plain{plain_pool.get()};
      std::vector<float> plain_logits;
      int32_t got_plain[T] = {};
      int64_t plain_branches = -1, plain_routes = -1;
      Run plain_run{2, &mixed, &serve_plain};
      plain_run.no_side_branch = true;
      plain_run.side_branches = &plain_branches;
      plain_run.side_routes = &plain_routes;
      run(plain_run, plain_logits, got_plain);
      EXPECT_EQ(plain_branches, 0);
      EXPECT_EQ(plain_routes, 0);
      EXPECT_FALSE(plain_pool->failed) << plain_pool->failure;
      EXPECT_EQ(plain_pool->vram_hits, on_card->vram_hits);
      EXPECT_EQ(plain_pool->cpu_entries, on_card->cpu_entries);
      ASSERT_EQ(plain_logits.size(), card_logits.size());
      EXPECT_EQ(std::memcmp(plain_logits.data(), card_logits.data(), card_logits.size() * 4), 0);
      EXPECT_EQ(std::vector<int32_t>(got_plain, got_plain + 2), std::vector<int32_t>(got_card, got_card + 2));
    }
    // Under the lazy commit switch, as the staged start sets it: two rows, then a one-row window
    // of the next id and a three-row window, one row of each kept, and the settle. The host-planned windows
    // commit every GDN layer in the commit graph; the tail's commit graph commits layer 0 only,
    // the next window's lazy branch commits layer 1 before its own layer 1 reads it, and with
    // "commit_early" the one-row window commits early, leaving layer 1 to be flushed before a
    // third window that plans its experts on the host (no branch), whose commit leaves layer 1
    // to the settle's flush.
    // The same ids, logits, GDN states and PLE history bit for bit: a layer committed late, twice
    // or never (a window reading layer 1 before its branch, a settle without the flush) moves
    // them.
    {
      std::unique_ptr<q4::PoolWindow> eager_pool = window(mixed), lazy_pool = window(mixed);
      LayerServe serve_eager{eager_pool.get()}, serve_lazy{lazy_pool.get()};
      std::vector<float> eager_logits, lazy_logits, eager_next, lazy_next, eager_state, lazy_state;
      int32_t got_eager[T] = {}, got_lazy[T] = {}, next_eager[1] = {}, next_lazy[1] = {};
      int eager_left = -1, lazy_left = -1;
      bool eager_early = true, lazy_early = false;
      Run eager{2, &mixed, &serve_eager};
      eager.host_plan = true;
      Run lazy{2, &mixed, &serve_lazy};
      lazy.commit_early = true;
      for (Run* r : {&eager, &lazy}) {
        r->lazy = true;
        r->keep = 1;
      }
      eager.next_logits = &eager_next, eager.next_got = next_eager, eager.settled = &eager_state;
      eager.lazy_left = &eager_left, eager.early_taken = &eager_early;
      lazy.next_logits = &lazy_next, lazy.next_got = next_lazy, lazy.settled = &lazy_state;
      lazy.lazy_left = &lazy_left, lazy.early_taken = &lazy_early;
      std::vector<float> eager_third, lazy_third;
      bool eager_unbranched = true, lazy_unbranched = false;
      eager.third_logits = &eager_third, eager.third_unbranched = &eager_unbranched;
      lazy.third_logits = &lazy_third, lazy.third_unbranched = &lazy_unbranched;
      run(eager, eager_logits, got_eager);
      run(lazy, lazy_logits, got_lazy);
      EXPECT_FALSE(eager_pool->failed) << eager_pool->failure;
      EXPECT_FALSE(lazy_pool->failed) << lazy_pool->failure;
      EXPECT_EQ(eager_left, 0) << "no tail: the commit graph commits every GDN layer";
      EXPECT_EQ(lazy_left, 1) << "the tail's commit leaves layer 1 to the next window";
      EXPECT_FALSE(eager_early);
      EXPECT_TRUE(lazy_early) << "the one-row window committed early";
      ASSERT_EQ(lazy_logits.size(), eager_logits.size());
      EXPECT_EQ(std::memcmp(lazy_logits.data(), eager_logits.data(), eager_logits.size() * 4), 0);
      EXPECT_EQ(std::vector<int32_t>(got_lazy, got_lazy + 2), std::vector<int32_t>(got_eager, got_eager + 2));
      EXPECT_EQ(std::vector<int32_t>(got_eager, got_eager + 2), std::vector<int32_t>(got_planned, got_planned + 2));
      ASSERT_EQ(lazy_next.size(), eager_next.size());
      EXPECT_EQ(std::memcmp(lazy_next.data(), eager_next.data(), eager_next.size() * 4), 0) << "the next window";
      EXPECT_EQ(next_lazy[0], next_eager[0]);
      // The third window runs the host-side plan: before it the engine commits what the one-row
      // window's early commit left, which no branch of its graph would.
      EXPECT_FALSE(eager_unbranched);
      EXPECT_TRUE(lazy_unbranched);
      ASSERT_EQ(lazy_third.size(), eager_third.size());
      EXPECT_EQ(std::memcmp(lazy_third.data(), eager_third.data(), eager_third.size() * 4), 0) << "the third window";
      ASSERT_EQ(lazy_state.size(), eager_state.size());
      size_t differ = 0;
      for (size_t i = 0; i < lazy_state.size(); ++i) differ += std::memcmp(&lazy_state[i], &eager_state[i], 4) != 0;
      EXPECT_EQ(differ, 0u) << "settled GDN state and PLE history floats that differ";
    }
    // Route-tail skip 1 on a one-row window with only expert 0 of each layer in VRAM: a second
    // pick that no card holds is dropped (its id -1 reaches the host, which computes nothing for
    // it), and the statistics count every routed entry of both layers.
    {
      std::vector<int32_t> few = resident;
      for (int s = 0; s < L * X; ++s)
        if (s % X != 0) few[static_cast<size_t>(s)] = -1;
      std::unique_ptr<q4::PoolWindow> skipped = window(few);
      LayerServe serve_skipped{skipped.get()};
      std::vector<float> skip_logits;
      int32_t got_skip[T] = {};
      std::vector<std::string> lines;
      Run skip_run{1, &few, &serve_skipped};
      skip_run.tail_skip = 1;
      skip_run.route_lines = &lines;
      run(skip_run, skip_logits, got_skip);
      EXPECT_FALSE(skipped->failed) << skipped->failure;
      ASSERT_EQ(lines.size(), 1u);
      unsigned long long dropped = 0, missing = 0, seen = 0;
      int r = 0;
      ASSERT_EQ(std::sscanf(lines[0].c_str(), "route-tail-skip %d: %llu of %llu routed entries no GPU held dropped (%*f%%); "
                                              "%*f%% of all %llu entries",
                            &r, &dropped, &missing, &seen),
                4)
          << lines[0];
      EXPECT_EQ(r, 1);
      EXPECT_EQ(seen, static_cast<unsigned long long>(L * K));
      EXPECT_GE(dropped, 1u);
      EXPECT_LE(dropped, missing);
      EXPECT_EQ(static_cast<unsigned long long>(skipped->cpu_entries + skipped->vram_hits) + dropped, seen);
      for (float v : skip_logits) ASSERT_TRUE(std::isfinite(v));
    }
    // A batch window through the tail with per-layer embeddings: slot 0 reads the window's first
    // two tokens, slot 1 its first one, each at position 0 of its own session (the reference's
    // rows 0, 1 and 0; each slot's ids its solo tail window's). The commit keeps both of slot 0's
    // rows and slot 1's one: each slot's PLE history is the reference's after its last kept row
    // and its token history ends in its kept tokens.
    {
      Dev<uint8_t> slot_blocks[2] = {Dev<uint8_t>(bytes), Dev<uint8_t>(bytes)};
      q4::NativeState sessions[2];
      for (int s = 0; s < 2; ++s) {
        q4::NativeState* slots = sessions;
        ASSERT_GT(q4::NativeState::carve(g, 64, K, slot_blocks[s].p, slots[s], 0, L), 0u);
        ple_rig.bind(slots[s]);
        slots[s].token_hist = history;
        ASSERT_EQ(cudaMemcpy(slots[s].ple_state, pin.history.data(), pin.history.size() * 4, cudaMemcpyHostToDevice),
                  cudaSuccess);
        for (int l = 0; l < L; ++l)
          ASSERT_EQ(cudaMemcpy(static_cast<float*>(slots[s].gdn_states) + l * W,
                               layers[static_cast<size_t>(l)]->state.data(), W * 4, cudaMemcpyHostToDevice),
                    cudaSuccess);
      }
      ASSERT_EQ(cudaMemcpy(table_dev.p, mixed.data(), mixed.size() * 4, cudaMemcpyHostToDevice), cudaSuccess);
      q4::TierView tier;
      tier.vram_table_dev = table_dev.p;
      tier.vram_table = mixed.data();
      tier.slot_base = reinterpret_cast<uint64_t>(slots.p);
      tier.slot_bytes = static_cast<int64_t>(B);
      // Experts 3-5 readable in place again: the batch window's staged share copies them into
      // its stage table (a split table that sends every miss) and runs them on the card.
      for (int s = 0; s < L * X; ++s) source.mapped[static_cast<size_t>(s)] = s % X >= 3 && s % X <= 5;
      std::unique_ptr<q4::PoolWindow> batch_pool = window(mixed);
      LayerServe serve_batch{batch_pool.get()};
      std::string why;
      q4::VerifyEngine e;
      e.layout_blob_bytes = static_cast<int64_t>(B);
      e.layout_input_row_bytes = E / 32 * 36;
      e.source = &source;
      state.token_hist = history;
      ASSERT_TRUE(e.setup(dense, g, state, tier, nullptr, 8, why)) << why;
      e.gate_silu = true;
      serve_batch.engine = &e;
      {
        const auto* t = static_cast<const q4::DmTail*>(e.tail);
        ASSERT_NE(t, nullptr);
        ASSERT_NE(t->staged_dev, nullptr);
        std::array<int32_t, 129> every{};
        for (int n = 0; n <= 128; ++n) every[static_cast<size_t>(n)] = n;
        ASSERT_EQ(cudaMemcpy(t->split_table_dev, every.data(), sizeof every, cudaMemcpyHostToDevice), cudaSuccess);
      }
      ASSERT_TRUE(e.init_slots({&sessions[0], &sessions[1]}, why)) << why;
      for (kernels::SamplerParams& p : e.slot_windows) p.greedy = true, p.temperature = 0.0f;
      EXPECT_TRUE(e.batch_tail_window(3));
      const int32_t slot_ids[2] = {0, 1}, counts[2] = {2, 1};
      const int64_t positions[2] = {0, 0};
      const int32_t batch_rows[3] = {ids[0], ids[1], ids[0]};
      int32_t got_batch[3] = {-1, -1, -1};
      ASSERT_TRUE(e.run_batch(slot_ids, counts, 2, batch_rows, positions, &LayerServe::serve, &serve_batch, got_batch,
                              why))
          << why;
      EXPECT_FALSE(batch_pool->failed) << batch_pool->failure;
      EXPECT_EQ(serve_batch.calls, L);
      EXPECT_GT(batch_pool->cpu_entries, 0);
      EXPECT_GT(batch_pool->offload_entries, 0);  // the staged entries, which the host leaves
      std::vector<float> batch_logits(static_cast<size_t>(3) * V);
      ASSERT_EQ(cudaMemcpy(batch_logits.data(), e.pieces.logits, batch_logits.size() * 4, cudaMemcpyDeviceToHost),
                cudaSuccess);
      // Within 1e-3 of the reference, as the solo windows (the batch reads its PLE key rows on
      // the compute stream, the solo tail window on its side branch).
      const int reference_row[3] = {0, 1, 0};
      for (int m = 0; m < 3; ++m) {
        const double* want = logits.data() + static_cast<size_t>(reference_row[m]) * V;
        double worst = 0;
        for (int v = 0; v < V; ++v)
          worst = std::max(worst, std::fabs(batch_logits[static_cast<size_t>(m) * V + v] - want[v]));
        EXPECT_LT(worst, 1e-3) << "batch row " << m;
        EXPECT_EQ(got_batch[m], got_card[reference_row[m]]) << "batch row " << m;
      }
      const int32_t keep[2] = {2, 1};
      ASSERT_TRUE(e.accept_and_commit(keep, why)) << why;
      ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
      for (int s = 0; s < 2; ++s) {
        std::vector<float> got_history(pin.history.size());
        ASSERT_EQ(cudaMemcpy(got_history.data(), sessions[s].ple_state, got_history.size() * 4, cudaMemcpyDeviceToHost),
                  cudaSuccess);
        const size_t after = static_cast<size_t>(keep[s] - 1) * 9 * HE;
        const std::vector<double> want(ple_snapshots.begin() + static_cast<std::ptrdiff_t>(after),
                                       ple_snapshots.begin() + static_cast<std::ptrdiff_t>(after + 9 * HE));
        ple_model::expect_close(got_history, want, 1e-4, s == 0 ? "slot 0's PLE history" : "slot 1's PLE history");
      }
      EXPECT_EQ(sessions[0].token_hist, (std::array<int32_t, 2>{ids[0], ids[1]}));
      EXPECT_EQ(sessions[1].token_hist, (std::array<int32_t, 2>{history[1], ids[0]}));
      e.shutdown();
      for (q4::NativeState& st : sessions) st.release_layers();
    }
    // The tail window with both reads of every layer and the head's read fused, over 8-bit
    // copies holding the matrices' values: the unfused tail window's ids.
    {
      for (const auto& w : hc) ASSERT_TRUE(w->copies());
      std::unique_ptr<q4::PoolWindow> fused_pool = window(mixed);
      LayerServe serve_fused{fused_pool.get()};
      std::vector<float> fused_logits;
      int32_t got_fused[T] = {};
      int64_t fused_reads = -1;
      Run fused_run{2, &mixed, &serve_fused};
      fused_run.fused_reads = &fused_reads;
      run(fused_run, fused_logits, got_fused);
      EXPECT_FALSE(fused_pool->failed) << fused_pool->failure;
      // Every read of every recording of the window.
      EXPECT_GE(fused_reads, 2 * L + 1);
      EXPECT_EQ(fused_reads % (2 * L + 1), 0);
      EXPECT_EQ(fused_pool->vram_hits, on_card->vram_hits);
      EXPECT_EQ(fused_pool->cpu_entries, on_card->cpu_entries);
      ASSERT_EQ(fused_logits.size(), card_logits.size());
      double worst = 0;
      for (size_t i = 0; i < card_logits.size(); ++i)
        worst = std::max(worst, static_cast<double>(std::fabs(fused_logits[i] - card_logits[i])));
      // The reads' outputs differ from the per-row reads' in their last bits (sums in other
      // orders); the q8_1 rounding of the mixer and head inputs absorbs most of it (0 seen
      // here), and a flipped code moves a logit far less than the case's 1e-3.
      EXPECT_LT(worst, 1e-3);
      EXPECT_EQ(std::vector<int32_t>(got_fused, got_fused + 2), std::vector<int32_t>(got_card, got_card + 2));
      check(fused_logits, got_fused, 2, "the fused reads");
      // One row through the host hand-off with the fused reads: layer 0's combine is left to
      // layer 1's front, which records it before its per-layer embedding step reads the rows
      // (so no fused read takes it). The reference's first row (a lost or doubled combine
      // moves the logits by far more than 1e-3).
      std::unique_ptr<q4::PoolWindow> one_pool = window(mixed);
      LayerServe serve_one{one_pool.get()};
      std::vector<float> one_logits;
      int32_t got_one[1] = {};
      int64_t deferred = -1, in_reads = -1;
      Run one_run{1, &mixed, &serve_one};
      one_run.host_plan = true;
      one_run.deferred = &deferred;
      one_run.in_reads = &in_reads;
      run(one_run, one_logits, got_one);
      EXPECT_FALSE(one_pool->failed) << one_pool->failure;
      EXPECT_GE(deferred, 1);
      EXPECT_EQ(in_reads, 0);
      check(one_logits, got_one, 1, "one row, its combine deferred");
    }
    } else if (gdn_split) {
      split_windows();
    } else {
      peer_windows();
    }
  }
  state.release_layers();
  pack::clear_expert_layout(0);
  kernels::set_native_geometry(0);
}

TEST(WindowMoe, ZeroDoorbellAndDoorbellWindowsGiveTheReferenceGreedyIds) { moe_window_case(MoeCase::host); }
TEST(WindowMoe, DevicePlannedTailWindowsGiveTheHostPlannedBitsAndBatchesTheReferences) {
  moe_window_case(MoeCase::tail);
}
TEST(WindowMoe, PeerWindowsThroughTheTailGiveTheHostPlannedIdsAndTheReferences) { moe_window_case(MoeCase::peer); }
TEST(WindowMoe, SplitGdnMixersAndHeadThroughThePeerWindowsGiveTheWholeIdsOverACommit) {
  moe_window_case(MoeCase::split);
}

// The built router shapes (256 experts, 8 picks) route all rows of a window at once: in a window
// without the host hand-off the router also plans the VRAM experts (the plan the separate planner
// makes of the same picks, word for word), and a pick out of VRAM there leaves no plan and is
// reported; in a doorbell window the picks and, with a pick out of VRAM, the rows are published
// and the ring word raised.
TEST(WindowMoe, BuiltRouterShapesRouteAndPlanAllRowsAtOnce) {
  kernels::gr_check_tokens_for_test(1);
  hc_read_kept::take_kept_variants();  // card 0's check, kept for the build
  kernels::set_native_geometry(2);
  q4::set_fused_hc_read(true);
  platform::trace_settings().force_zero_doorbell = false;
  constexpr int X = 256, K = 8, T = 3, E = 2048, F = 64;
  q4::StateGeometry g = attn_geometry(1);
  g.attn_interval = 8;
  g.experts = X;
  g.experts_used = K;
  g.expert_ffn = F;
  pack::DenseTensors dense;
  std::mt19937 r(31);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  std::vector<__nv_bfloat16> router(static_cast<size_t>(X) * E), gate_vec(E);
  for (auto& v : router) v = __float2bfloat16_rn(0.05f * u(r));
  for (auto& v : gate_vec) v = __float2bfloat16_rn(0.05f * u(r));
  Dev<__nv_bfloat16> router_d(router), gate_vec_d(gate_vec);
  dense.entries["blk.0.ffn_gate_inp.weight"].address = reinterpret_cast<uint64_t>(router_d.p);
  dense.entries["blk.0.ffn_gate_inp_shexp.weight"].address = reinterpret_cast<uint64_t>(gate_vec_d.p);
  const Q80 sh_gate(E, F, 41), sh_up(E, F, 42), sh_down(F, E, 43), head(E, 64, 44);
  Dev<uint8_t> sh_gate_d(sh_gate.bytes), sh_up_d(sh_up.bytes), sh_down_d(sh_down.bytes), head_d(head.bytes);
  for (const auto& [name, m] : {std::pair<const char*, const Dev<uint8_t>*>{"blk.0.ffn_gate_shexp.weight", &sh_gate_d},
                                {"blk.0.ffn_up_shexp.weight", &sh_up_d},
                                {"blk.0.ffn_down_shexp.weight", &sh_down_d},
                                {"output.weight", &head_d}}) {
    pack::DenseTensor& t = dense.entries[name];
    t.address = t.alt_address = reinterpret_cast<uint64_t>(m->p);
    t.alt_form = 8;
  }
  dense.entries["output.weight"].ne1 = 64;
  kernels::NativeExpertLayout nl;
  kernels::native_expert_layout(nl, 8, 8, E, F, 0.0f);
  std::string error;
  ASSERT_TRUE(pack::load_expert_layout("# experts v6 (n_expert 256)\n0 8 8 0 " + std::to_string(nl.blob_bytes) + "\n",
                                       1, X, error, E, F, 0))
      << error;
  const uint64_t bytes = q4::native_session_bytes(g, 64, K, 0, 1);
  Dev<uint8_t> block(bytes);
  q4::NativeState state;
  ASSERT_GT(q4::NativeState::carve(g, 64, K, block.p, state, 0, 1), 0u);
  // Every expert in one of 16 slots (no product reads them here).
  std::vector<int32_t> table(X);
  for (int e = 0; e < X; ++e) table[static_cast<size_t>(e)] = (e * 37) % 16;
  Dev<int32_t> table_d(table);
  q4::TierView tier;
  tier.vram_table_dev = table_d.p;
  tier.vram_table = table.data();
  tier.slot_base = 0x40000000;
  tier.slot_bytes = nl.blob_bytes;
  q4::VerifyEngine e;
  e.layout_blob_bytes = nl.blob_bytes;
  e.layout_input_row_bytes = E / 32 * 36;
  ASSERT_TRUE(e.setup(dense, g, state, tier, nullptr, 8, error)) << error;
  ASSERT_TRUE(e.zero_doorbell());
  std::vector<float> x(static_cast<size_t>(T) * E);
  for (float& v : x) v = u(r);
  ASSERT_EQ(cudaMemcpy(e.pieces.mix_rows, x.data(), x.size() * 4, cudaMemcpyHostToDevice), cudaSuccess);
  {
    q4::WindowBuilder b(e, T, e.stream, error);
    ASSERT_TRUE(b.moe_front(0)) << error;
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  }
  std::vector<int32_t> ids(static_cast<size_t>(T) * K);
  std::vector<float> weights(ids.size());
  ASSERT_EQ(cudaMemcpy(ids.data(), e.pieces.route_ids, ids.size() * 4, cudaMemcpyDeviceToHost), cudaSuccess);
  ASSERT_EQ(cudaMemcpy(weights.data(), e.pieces.route_weights, weights.size() * 4, cudaMemcpyDeviceToHost),
            cudaSuccess);
  // The picks and their renormalised probabilities against double sums of the BF16 router
  // (weights within 1e-5: float logits and the router's exponent); the margin below the last
  // pick keeps the float picks the same.
  for (int t = 0; t < T; ++t) {
    std::vector<std::pair<double, int>> l(X);
    for (int ex = 0; ex < X; ++ex) {
      double s = 0;
      for (int i = 0; i < E; ++i)
        s += static_cast<double>(__bfloat162float(router[static_cast<size_t>(ex) * E + i])) * x[static_cast<size_t>(t) * E + i];
      l[static_cast<size_t>(ex)] = {s, ex};
    }
    std::sort(l.begin(), l.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    ASSERT_GT(l[K - 1].first - l[K].first, 1e-4) << "row " << t;
    double norm = 0;
    for (int j = 0; j < K; ++j) norm += std::exp(l[static_cast<size_t>(j)].first - l[0].first);
    for (int j = 0; j < K; ++j) {
      EXPECT_EQ(ids[static_cast<size_t>(t) * K + j], l[static_cast<size_t>(j)].second) << "row " << t;
      EXPECT_NEAR(weights[static_cast<size_t>(t) * K + j], std::exp(l[static_cast<size_t>(j)].first - l[0].first) / norm,
                  1e-5);
    }
  }
  // The plan: the planner's of the same picks, word for word.
  const size_t words = static_cast<size_t>(e.plan_words);
  std::vector<int32_t> plan(words);
  ASSERT_EQ(cudaMemcpy(plan.data(), e.pieces.plan_dev, words * 4, cudaMemcpyDeviceToHost), cudaSuccess);
  Dev<int32_t> ids_d(ids), want_d(words);
  kernels::resident_plan(ids_d.p, T * K, K, table_d.p, X, reinterpret_cast<const uint8_t*>(tier.slot_base), nullptr,
                         tier.slot_bytes, want_d.p, e.plan_rows, nullptr, 0, nullptr, nullptr);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  EXPECT_EQ(plan, want_d.get());
  EXPECT_GT(plan[0], 0);
  EXPECT_EQ(plan[1], T * K);
  EXPECT_EQ(*static_cast<const uint32_t*>(e.resident_flag.host), 0u);
  // The first row's last pick leaves VRAM: a window without the host hand-off plans nothing,
  // raises the resident flag and its finish reports it.
  const int32_t out = ids[K - 1];
  table[static_cast<size_t>(out)] = -1;
  ASSERT_EQ(cudaMemcpy(table_d.p, table.data(), table.size() * 4, cudaMemcpyHostToDevice), cudaSuccess);
  {
    q4::WindowBuilder b(e, T, e.stream, error);
    ASSERT_TRUE(b.moe_front(0)) << error;
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  }
  ASSERT_EQ(cudaMemcpy(plan.data(), e.pieces.plan_dev, 3 * 4, cudaMemcpyDeviceToHost), cudaSuccess);
  EXPECT_EQ(std::vector<int32_t>(plan.begin(), plan.begin() + 3), std::vector<int32_t>(3, 0));
  EXPECT_FALSE(e.check_zero_doorbell(error));
  EXPECT_EQ(error,
            "verify: the zero-doorbell plan met an expert that is not in VRAM (the residency table changed during the "
            "window)");
  EXPECT_EQ(*static_cast<const uint32_t*>(e.resident_flag.host), 0u);  // taken by the report
  // A doorbell window publishes the picks and, as one is out of VRAM, the rows.
  e.zero_doorbell_ok = false;
  ASSERT_FALSE(e.zero_doorbell());
  *static_cast<uint32_t*>(e.ring_word.host) = 0;
  {
    q4::WindowBuilder b(e, T, e.stream, error);
    ASSERT_TRUE(b.moe_front(0)) << error;
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  }
  EXPECT_EQ(std::vector<int32_t>(static_cast<const int32_t*>(e.expert_ids_map.host),
                                 static_cast<const int32_t*>(e.expert_ids_map.host) + T * K),
            ids);
  EXPECT_EQ(std::vector<float>(static_cast<const float*>(e.hidden_map.host),
                               static_cast<const float*>(e.hidden_map.host) + T * E),
            x);
  EXPECT_EQ(*static_cast<const uint32_t*>(e.ring_word.host), 1u);
  // A batch window's rows are routed and published the same way.
  *static_cast<uint32_t*>(e.ring_word.host) = 0;
  std::fill_n(static_cast<int32_t*>(e.expert_ids_map.host), T * K, -3);
  std::fill_n(static_cast<float*>(e.hidden_map.host), T * E, -3.0f);
  e.batch_recording = true;
  {
    q4::WindowBuilder b(e, T, e.stream, error);
    ASSERT_TRUE(b.moe_front(0)) << error;
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  }
  e.batch_recording = false;
  EXPECT_EQ(std::vector<int32_t>(static_cast<const int32_t*>(e.expert_ids_map.host),
                                 static_cast<const int32_t*>(e.expert_ids_map.host) + T * K),
            ids);
  EXPECT_EQ(std::vector<float>(static_cast<const float*>(e.hidden_map.host),
                               static_cast<const float*>(e.hidden_map.host) + T * E),
            x);
  EXPECT_EQ(*static_cast<const uint32_t*>(e.ring_word.host), 1u);
  e.shutdown();
  state.release_layers();
  pack::clear_expert_layout(0);
  kernels::set_native_geometry(0);
}

// The FFN half of a tail layer at the 512-expert, 10-pick shape (width 2560, 2 rows, Q8_0 experts
// in VRAM slots, the stage's second layer) three ways: the per-row read and the router on the compute stream; the fused
// read, which routes the rows itself, with the plain route and grouped experts; the fused read on
// the packed route, where the read writes the expert inputs and raises the layer's readiness word
// and the glue kernels route, publish and compute the layer.
TEST(WindowMoe, TheFusedFfnReadRoutesTheBuiltShapeAndThePackedRouteGivesThePlainRoutesRows) {
  const kernels::hyper_test::SlowDeviceClock slow;
  kernels::gr_check_tokens_for_test(1);
  hc_read_kept::take_kept_variants();  // card 0's check, kept for the build
  kernels::set_native_geometry(0);
  q4::set_fused_hc_read(true);
  platform::trace_settings().force_zero_doorbell = false;
  constexpr int L = 2, X = 512, K = 10, T = 2, E = 2560, H = 4, R = 320, F = 640, HE = H * E, S = 2;
  q4::StateGeometry g = attn_geometry(L);
  g.hidden = E;
  g.hc_count = H;
  g.hc_rank = R;
  g.attn_interval = 8;
  g.experts = X;
  g.experts_used = K;
  g.expert_ffn = F;
  g.expert_weights_norm = 1;
  CardWeights weights;
  pack::DenseTensors& dense = weights.dense;
  std::mt19937 r(711);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  // The FFN-side read's matrices: codes under power-of-two scales, so that their BF16 form (what
  // the per-row read takes) and their 8-bit copies (what the fused read takes) hold the same
  // values.
  struct Matrix {
    std::vector<__nv_bfloat16> bf16;
    std::vector<int8_t> codes;
    std::vector<uint16_t> scales;
  };
  std::vector<Matrix> mats;
  auto exact = [&](int rows, int cols, int exponent) {
    Matrix m;
    const int stride = kernels::hc8_scale_stride(cols);
    m.scales.assign(static_cast<size_t>(rows) * stride, 0);
    const __half scale = __float2half(std::ldexp(1.0f, exponent));
    uint16_t bits;
    std::memcpy(&bits, &scale, 2);
    std::uniform_int_distribution<int> code(-127, 127);
    for (int i = 0; i < rows; ++i) {
      for (int c = 0; c < cols / 32; ++c) m.scales[static_cast<size_t>(i) * stride + c] = bits;
      for (int c = 0; c < cols; ++c) {
        const auto q = static_cast<int8_t>(code(r));
        m.codes.push_back(q);
        m.bf16.push_back(__float2bfloat16_rn(std::ldexp(static_cast<float>(q), exponent)));
      }
    }
    return m;
  };
  mats.push_back(exact(R, HE, -13));   // down
  mats.push_back(exact(HE, R, -10));   // up
  mats.push_back(exact(H, HE, -13));   // inject
  std::vector<float> norm(HE);
  for (float& v : norm) v = 1.0f + 0.2f * u(r);
  weights.put("blk.1.hc_ffn_norm.weight", norm);
  const char* names[3] = {"blk.1.hc_ffn_down.weight", "blk.1.hc_ffn_up.weight", "blk.1.hc_ffn_inject.weight"};
  const int shapes[3][2] = {{R, HE}, {HE, R}, {H, HE}};
  for (int i = 0; i < 3; ++i) {
    weights.put(names[i], mats[static_cast<size_t>(i)].bf16);
    const void* key = reinterpret_cast<const void*>(dense.entries[names[i]].address);
    int8_t* codes = nullptr;
    uint16_t* scales = nullptr;
    ASSERT_EQ(kernels::hc8_prepare(key, shapes[i][0], shapes[i][1], &codes, &scales), key) << names[i];
    ASSERT_NE(codes, nullptr);
    const Matrix& m = mats[static_cast<size_t>(i)];
    ASSERT_EQ(cudaMemcpy(codes, m.codes.data(), m.codes.size(), cudaMemcpyHostToDevice), cudaSuccess);
    ASSERT_EQ(cudaMemcpy(scales, m.scales.data(), m.scales.size() * 2, cudaMemcpyHostToDevice), cudaSuccess);
  }
  std::vector<__nv_bfloat16> router(static_cast<size_t>(X) * E), gate_vec(E);
  for (auto& v : router) v = __float2bfloat16_rn(0.05f * u(r));
  for (auto& v : gate_vec) v = __float2bfloat16_rn(0.05f * u(r));
  weights.put("blk.1.ffn_gate_inp.weight", router);
  weights.put("blk.1.ffn_gate_inp_shexp.weight", gate_vec);
  weights.native("blk.1.ffn_gate_shexp.weight", E, F, 41);
  weights.native("blk.1.ffn_up_shexp.weight", E, F, 42);
  weights.native("blk.1.ffn_down_shexp.weight", F, E, 43);
  weights.native("output.weight", E, 64, 44);
  dense.entries["output.weight"].ne1 = 64;

  // Two VRAM slots of Q8_0 experts (of the glue kernels' width 640), shared by the experts.
  // Layer 1, the layer run here (the stage's second step: its own readiness word, plan slice and
  // sequence number), has all of its experts in them; one of layer 0's is out of VRAM (the tail
  // is planned only when some expert is).
  kernels::NativeExpertLayout nl;
  kernels::native_expert_layout(nl, 8, 8, E, F, 0.0f);
  ASSERT_TRUE(kernels::pk_moe_eligible(nl));
  const uint64_t B = static_cast<uint64_t>(nl.blob_bytes);
  std::vector<uint8_t> slot_bytes;
  for (int s = 0; s < S; ++s) {
    const Q80 gate(E, F, 600 + 3 * s), up(E, F, 601 + 3 * s), down(F, E, 602 + 3 * s);
    for (const Q80* m : {&gate, &up, &down}) slot_bytes.insert(slot_bytes.end(), m->bytes.begin(), m->bytes.end());
  }
  ASSERT_EQ(slot_bytes.size(), S * B);
  Dev<uint8_t> slots(slot_bytes);
  std::string error;
  ASSERT_TRUE(pack::load_expert_layout("# experts v6 (n_expert 512)\n0 8 8 0 " + std::to_string(B) + "\n1 8 8 " +
                                           std::to_string(X * B) + " " + std::to_string(B) + "\n",
                                       L, X, error, E, F, 0))
      << error;
  std::vector<int32_t> vram(static_cast<size_t>(L) * X);
  for (int i = 0; i < L * X; ++i) vram[static_cast<size_t>(i)] = (i * 37) % S;
  vram[0] = -1;
  Dev<int32_t> vram_d(vram);
  q4::TierView tier;
  tier.vram_table_dev = vram_d.p;
  tier.vram_table = vram.data();
  tier.slot_base = reinterpret_cast<uint64_t>(slots.p);
  tier.slot_bytes = static_cast<int64_t>(B);
  const uint64_t bytes = q4::native_session_bytes(g, 16, K, 0, 1);
  Dev<uint8_t> block(bytes);
  q4::NativeState state;
  ASSERT_GT(q4::NativeState::carve(g, 16, K, block.p, state, 0, 1), 0u);
  q4::VerifyEngine e;
  e.layout_blob_bytes = static_cast<int64_t>(B);
  e.layout_input_row_bytes = E / 32 * 36;
  ASSERT_TRUE(e.setup(dense, g, state, tier, nullptr, 2, error)) << error;
  ASSERT_FALSE(e.zero_doorbell());
  ASSERT_TRUE(e.tail_window(T));
  auto* t = static_cast<q4::DmTail*>(e.tail);
  ASSERT_NE(t, nullptr);
  ASSERT_TRUE(e.upload_moe_tables(error)) << error;
  ASSERT_NE(t->entry_words, nullptr);

  // The layer's inputs: the residual rows, the mixer output and the coefficients that fold it in.
  std::vector<float> hc_in(static_cast<size_t>(T) * HE), ffn_in(static_cast<size_t>(T) * E), mix_in(T * H);
  for (float& v : hc_in) v = u(r);
  for (float& v : ffn_in) v = 0.5f * u(r);
  for (float& v : mix_in) v = 2.0f * u(r);
  struct Out {
    std::vector<float> hc, mix, coeff, weights, logits, ffn;
    std::vector<int32_t> ids;
    std::vector<uint8_t> q8, host_plan;
    std::vector<uint32_t> layer_word;
    uint32_t ring = 0;
    int64_t side_routes = 0, packed_layers = 0, side_branches = 0, shexp_routes = 0;
    float gate = 0.0f;  // the shared expert's gate word of row 0 (a logit, or the read's sigmoid)
  };
  enum class Way { rows, fused, packed };
  auto put = [](void* dst, const std::vector<float>& v) {
    cudaMemcpy(dst, v.data(), v.size() * 4, cudaMemcpyHostToDevice);
  };
  auto run = [&](Way way) {
    Out o;
    put(e.pieces.hc_rows, hc_in);
    put(e.pieces.ffn_rows, ffn_in);
    put(e.pieces.hc_mix_a, mix_in);
    cudaMemset(e.pieces.expert_scratch, 0x7f, static_cast<size_t>(T) * E / 32 * 36);
    // The shared expert's input rows and gate word too: each way must write its own.
    cudaMemset(e.pieces.act_q8_b, 0x7f, static_cast<size_t>(T) * E / 32 * 36);
    cudaMemset(e.pieces.shared_out, 0x7f, T * 4);
    cudaMemset(e.pieces.route_ids, 0xff, T * K * 4);
    *static_cast<uint32_t*>(e.ring_word.host) = 0;
    std::memset(t->plans_host, 0, 2 * q4::kTailPlanBytes);
    uint64_t* glue = t->entry_words;
    if (way == Way::fused) t->entry_words = nullptr;  // no glue table: the plain route
    const int64_t sides = t->side_routes, packs = t->packed_layers, branches = e.side_branches,
                  shexps = e.shexp_routes;
    {
      q4::WindowBuilder b(e, T, e.stream, error);
      EXPECT_TRUE(b.fused_hc);
      if (way == Way::rows) b.fused_hc = false;
      EXPECT_TRUE(b.ffn_read(1)) << error;
      EXPECT_EQ(b.route_fused, way != Way::rows);
      EXPECT_EQ(b.packed, way == Way::packed);
      EXPECT_TRUE(b.moe_front(1)) << error;
      EXPECT_TRUE(b.moe_back(1)) << error;
      EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    }
    t->entry_words = glue;
    auto get = [](const void* p, size_t n, auto& into) {
      into.resize(n);
      cudaMemcpy(into.data(), p, n * sizeof(into[0]), cudaMemcpyDeviceToHost);
    };
    get(e.pieces.hc_rows, hc_in.size(), o.hc);
    get(e.pieces.mix_rows, static_cast<size_t>(T) * E, o.mix);
    get(e.pieces.hc_mix_b, T * H, o.coeff);
    get(e.pieces.route_ids, T * K, o.ids);
    get(e.pieces.route_weights, T * K, o.weights);
    get(e.pieces.router_logits, T * X, o.logits);
    get(e.pieces.ffn_rows, static_cast<size_t>(T) * E, o.ffn);
    get(e.pieces.expert_scratch, static_cast<size_t>(T) * E / 32 * 36, o.q8);
    get(t->layer_words, 8, o.layer_word);
    const auto* plan = static_cast<const uint8_t*>(t->plans_host) + q4::kTailPlanBytes;
    o.host_plan.assign(plan, plan + q4::kTailPlanBytes);
    o.ring = *static_cast<const uint32_t*>(e.ring_word.host);
    o.side_routes = t->side_routes - sides;
    o.packed_layers = t->packed_layers - packs;
    o.side_branches = e.side_branches - branches;
    o.shexp_routes = e.shexp_routes - shexps;
    cudaMemcpy(&o.gate, e.pieces.shared_out, 4, cudaMemcpyDeviceToHost);
    return o;
  };
  {
    // The packed read alone raises the step's readiness word (the router items, one top-10, one
    // finished layer input) and no other step's; the glue kernels clear it. Checked first: glue
    // kernels behind a read that raises the wrong word would wait for ever.
    put(e.pieces.hc_rows, hc_in);
    put(e.pieces.ffn_rows, ffn_in);
    put(e.pieces.hc_mix_a, mix_in);
    q4::WindowBuilder b(e, T, e.stream, error);
    ASSERT_TRUE(b.ffn_read(1)) << error;
    ASSERT_TRUE(b.packed);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    std::vector<uint32_t> words(8);
    ASSERT_EQ(cudaMemcpy(words.data(), t->layer_words, 32, cudaMemcpyDeviceToHost), cudaSuccess);
    const auto ready = static_cast<uint32_t>(q4::kPackedReadyCount);
    ASSERT_EQ(words, (std::vector<uint32_t>{0, 0, 0, 0, ready, 1, 1, 0}));
    ASSERT_EQ(cudaMemset(t->layer_words, 0, 32), cudaSuccess);
  }
  const Out rows = run(Way::rows), fused = run(Way::fused), packed = run(Way::packed);

  auto row_max = [](const std::vector<float>& v, size_t at, size_t n) {
    float m = 0.0f;
    for (size_t i = 0; i < n; ++i) m = std::max(m, std::fabs(v[at + i]));
    return m;
  };
  // The fused read against the per-row read over the same matrix values: the folded residual
  // rows within 1e-6 of each row's largest magnitude (the same gate and one rounding of the same
  // sum), the mixer input and the written coefficients within 4e-6 (a few float roundings: sums of
  // 10,240 products taken in other orders, then the sigmoid gates).
  for (int tk = 0; tk < T; ++tk) {
    const float hm = row_max(rows.hc, static_cast<size_t>(tk) * HE, HE);
    for (int i = 0; i < HE; ++i)
      ASSERT_NEAR(fused.hc[static_cast<size_t>(tk) * HE + i], rows.hc[static_cast<size_t>(tk) * HE + i], 1e-6f * hm)
          << "row " << tk << " stream value " << i;
    const float mm = row_max(rows.mix, static_cast<size_t>(tk) * E, E);
    ASSERT_GT(mm, 0.0f);
    for (int i = 0; i < E; ++i)
      ASSERT_NEAR(fused.mix[static_cast<size_t>(tk) * E + i], rows.mix[static_cast<size_t>(tk) * E + i], 4e-6f * mm)
          << "row " << tk << " input " << i;
    for (int h = 0; h < H; ++h)
      EXPECT_NEAR(fused.coeff[tk * H + h], rows.coeff[tk * H + h], 4e-6f * std::max(1.0f, std::fabs(rows.coeff[tk * H + h])))
          << "row " << tk;
  }
  // The picks: the router's of the per-row window (its last pick clears the next logit by more
  // than the inputs' difference moves a logit), their weights within 1e-6 (the same few
  // roundings through the softmax of the 10).
  for (int tk = 0; tk < T; ++tk) {
    std::vector<float> l(rows.logits.begin() + tk * X, rows.logits.begin() + (tk + 1) * X);
    std::sort(l.begin(), l.end(), std::greater<float>());
    ASSERT_GT(l[K - 1] - l[K], 1e-3f) << "row " << tk;
  }
  EXPECT_EQ(fused.ids, rows.ids);
  for (size_t i = 0; i < rows.weights.size(); ++i) EXPECT_NEAR(fused.weights[i], rows.weights[i], 1e-6f) << i;
  for (const Out* o : {&rows, &fused, &packed}) {
    for (int32_t id : o->ids) ASSERT_TRUE(id >= 0 && id < X);
  }
  // The plain route published the layer on the route stream; the packed one recorded no route.
  EXPECT_EQ(rows.side_routes, 1);
  EXPECT_EQ(fused.side_routes, 1);
  EXPECT_EQ(packed.side_routes, 0);
  EXPECT_EQ(rows.packed_layers + fused.packed_layers, 0);
  EXPECT_EQ(packed.packed_layers, 1);
  // Every way ran its router (or its read's route) and shared expert on the side branch; only
  // the packed layer took the shared gate from the read, whose sigmoid is the shared expert's own
  // gate logit's within 1e-6 (2560 products summed in another order: a few float roundings of a
  // logit below 1 in magnitude, the sigmoid's slope at most 1/4; equal on the stand-in).
  EXPECT_EQ(rows.side_branches, 1);
  EXPECT_EQ(fused.side_branches, 1);
  EXPECT_EQ(packed.side_branches, 1);
  EXPECT_EQ(rows.shexp_routes + fused.shexp_routes, 0);
  EXPECT_EQ(packed.shexp_routes, 1);
  EXPECT_NEAR(packed.gate, 1.0f / (1.0f + std::exp(-fused.gate)), 1e-6f);

  // The packed route against the plain route after the same read: the read's outputs bit for
  // bit, the expert inputs the read wrote equal to the layer's own quantisation of its rows, the
  // same publication (plan, kinds, sequence word), the layer word clear for the next window.
  EXPECT_EQ(packed.hc, fused.hc);
  EXPECT_EQ(packed.mix, fused.mix);
  EXPECT_EQ(packed.ids, fused.ids);
  EXPECT_EQ(packed.weights, fused.weights);
  EXPECT_EQ(packed.q8, fused.q8);
  EXPECT_EQ(packed.host_plan, fused.host_plan);
  EXPECT_EQ(packed.ring, fused.ring);
  EXPECT_EQ(fused.ring, 2u);
  EXPECT_EQ(packed.layer_word, std::vector<uint32_t>(8, 0u));
  EXPECT_NE(packed.host_plan, std::vector<uint8_t>(q4::kTailPlanBytes, 0));
  // The block output: the glue kernels against the grouped experts over the same expert inputs
  // within 1e-6 of each row's largest magnitude (on the stand-in both take the products in the
  // same order; the bound leaves one rounding of the combine), and the plain routes of both reads
  // within 1e-4 (their mixer inputs differ by a few roundings, which can move one q8_1 code of an
  // expert's or the shared expert's input by 1/127 of its block's largest value).
  for (int tk = 0; tk < T; ++tk) {
    const float m = row_max(fused.ffn, static_cast<size_t>(tk) * E, E);
    ASSERT_GT(m, 0.0f);
    for (int i = 0; i < E; ++i) {
      const size_t at = static_cast<size_t>(tk) * E + i;
      ASSERT_NEAR(packed.ffn[at], fused.ffn[at], 1e-6f * m) << "row " << tk << " value " << i;
      ASSERT_NEAR(fused.ffn[at], rows.ffn[at], 1e-4f * m) << "row " << tk << " value " << i;
    }
  }
  e.shutdown();
  state.release_layers();
  pack::clear_expert_layout(0);
  kernels::set_native_geometry(0);
}

// What the routed-expert layer refuses before it records anything, one change from a layer that
// would record at a time.
// The attention-side read of a layer and the head's read (width 2048, 2 rows) with the matrices'
// 8-bit copies: the fused read against the per-row read over the same matrix values, and the
// q8_1 rows it leaves for the mixer and the head against the rows' own quantization.
TEST(WindowReads, TheFusedAttentionSideAndHeadReadsGiveThePerRowReadsRows) {
  kernels::gr_check_tokens_for_test(1);
  hc_read_kept::take_kept_variants();  // card 0's check, kept for the build
  kernels::set_native_geometry(2);
  q4::set_fused_hc_read(true);
  platform::trace_settings().force_zero_doorbell = false;
  constexpr int X = 256, K = 8, T = 2, E = 2048, H = 4, R = 256, F = 64, HE = H * E;
  q4::StateGeometry g = attn_geometry(2);
  g.attn_interval = 8;
  g.experts = X;
  g.experts_used = K;
  g.expert_ffn = F;
  CardWeights weights;
  pack::DenseTensors& dense = weights.dense;
  const HcWeights attn(E, H, R, true, 130, true), out_hc(E, H, R, false, 131, true);
  attn.enter(dense, "blk.1.hc_attn_");
  out_hc.enter(dense, "output_hc_");
  // The FFN-side norm the attention-side read prefetches.
  weights.put("blk.1.hc_ffn_norm.weight", attn.norm);
  weights.native("output.weight", E, 64, 44);
  dense.entries["output.weight"].ne1 = 64;
  kernels::NativeExpertLayout nl;
  kernels::native_expert_layout(nl, 8, 8, E, F, 0.0f);
  std::string error;
  ASSERT_TRUE(pack::load_expert_layout("# experts v6 (n_expert 256)\n0 8 8 0 " + std::to_string(nl.blob_bytes) +
                                           "\n1 8 8 " + std::to_string(X * nl.blob_bytes) + " " +
                                           std::to_string(nl.blob_bytes) + "\n",
                                       2, X, error, E, F, 0))
      << error;
  const uint64_t bytes = q4::native_session_bytes(g, 16, K, 0, 2);
  Dev<uint8_t> block(bytes);
  q4::NativeState state;
  ASSERT_GT(q4::NativeState::carve(g, 16, K, block.p, state, 0, 2), 0u);
  std::vector<int32_t> table(2 * X, 0);
  Dev<int32_t> table_d(table);
  q4::TierView tier;
  tier.vram_table_dev = table_d.p;
  tier.vram_table = table.data();
  tier.slot_base = 0x40000000;
  tier.slot_bytes = nl.blob_bytes;
  // Per-row reads first: the copies (made next) turn on the engine's fused reads at set-up.
  q4::VerifyEngine e;
  e.layout_blob_bytes = nl.blob_bytes;
  e.layout_input_row_bytes = E / 32 * 36;
  ASSERT_TRUE(attn.copies() && out_hc.copies());
  ASSERT_TRUE(e.setup(dense, g, state, tier, nullptr, 8, error)) << error;
  ASSERT_TRUE(e.fused_reads);

  std::mt19937 r(132);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  std::vector<float> hc_in(static_cast<size_t>(T) * HE), ffn_in(static_cast<size_t>(T) * E), mix_in(T * H);
  for (float& v : hc_in) v = u(r);
  for (float& v : ffn_in) v = 0.5f * u(r);
  for (float& v : mix_in) v = 2.0f * u(r);
  struct Out {
    std::vector<float> hc, in, coeff;
    std::vector<uint8_t> q8, own_q8;
    bool q8_ready = false;
    int64_t fused = 0;
  };
  auto get = [](const void* p, size_t n, auto& into) {
    into.resize(n);
    cudaMemcpy(into.data(), p, n * sizeof(into[0]), cudaMemcpyDeviceToHost);
  };
  const size_t q8_bytes = static_cast<size_t>(T) * E / 32 * 36;
  Dev<uint8_t> own_q8(q8_bytes);
  // One read: the attention side's of layer 1 (`head` false) or the head's with the last
  // layer's write folded in, on the per-row path or the fused one.
  auto run = [&](bool head, bool fused) {
    Out o;
    cudaMemcpy(e.pieces.hc_rows, hc_in.data(), hc_in.size() * 4, cudaMemcpyHostToDevice);
    cudaMemcpy(e.pieces.ffn_rows, ffn_in.data(), ffn_in.size() * 4, cudaMemcpyHostToDevice);
    cudaMemcpy(e.pieces.hc_mix_b, mix_in.data(), mix_in.size() * 4, cudaMemcpyHostToDevice);
    cudaMemset(e.pieces.act_q8, 0x7f, q8_bytes);
    cudaMemset(e.pieces.hc_mix_a, 0x7f, T * H * 4);
    const int64_t before = e.fused_hc_reads;
    {
      q4::WindowBuilder b(e, T, e.stream, error);
      EXPECT_TRUE(b.fused_hc);
      b.fused_hc = fused;
      if (head) {
        const pack::DenseTensor* hc[3] = {dense.find("output_hc_norm.weight"), dense.find("output_hc_down.weight"),
                                          dense.find("output_hc_up.weight")};
        b.head_fuses_write = true;
        EXPECT_TRUE(b.head_read(hc, o.q8_ready)) << error;
      } else {
        EXPECT_TRUE(b.attn_read(1, true, o.q8_ready)) << error;
      }
      EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    }
    o.fused = e.fused_hc_reads - before;
    const void* in = head ? e.pieces.head_in : e.pieces.mix_rows;
    get(e.pieces.hc_rows, hc_in.size(), o.hc);
    get(in, static_cast<size_t>(T) * E, o.in);
    get(e.pieces.hc_mix_a, T * H, o.coeff);
    get(e.pieces.act_q8, q8_bytes, o.q8);
    q4::quantize_rows_q8_1(static_cast<const float*>(in), own_q8.p, E, T, e.stream);
    cudaDeviceSynchronize();
    o.own_q8 = own_q8.get();
    return o;
  };
  auto row_max = [](const std::vector<float>& v, size_t at, size_t n) {
    float m = 0.0f;
    for (size_t i = 0; i < n; ++i) m = std::max(m, std::fabs(v[at + i]));
    return m;
  };
  for (const bool head : {false, true}) {
    SCOPED_TRACE(head ? "the head's read" : "the attention-side read");
    const Out rows = run(head, false), fused = run(head, true);
    EXPECT_FALSE(rows.q8_ready);
    EXPECT_EQ(rows.fused, 0);
    EXPECT_TRUE(fused.q8_ready);
    EXPECT_EQ(fused.fused, 1);
    // As for the FFN-side read: the folded residual rows within 1e-6 of each row's largest
    // magnitude (the same gates, one rounding of the same sum), the read's output rows and the
    // next write's coefficients within 4e-6 (sums of 8,192 products in other orders, then the
    // sigmoid gates).
    for (int t = 0; t < T; ++t) {
      const float hm = row_max(rows.hc, static_cast<size_t>(t) * HE, HE);
      for (int i = 0; i < HE; ++i)
        ASSERT_NEAR(fused.hc[static_cast<size_t>(t) * HE + i], rows.hc[static_cast<size_t>(t) * HE + i], 1e-6f * hm)
            << "row " << t << " stream value " << i;
      const float mm = row_max(rows.in, static_cast<size_t>(t) * E, E);
      ASSERT_GT(mm, 0.0f);
      for (int i = 0; i < E; ++i)
        ASSERT_NEAR(fused.in[static_cast<size_t>(t) * E + i], rows.in[static_cast<size_t>(t) * E + i], 4e-6f * mm)
            << "row " << t << " input " << i;
      if (!head) {
        for (int h = 0; h < H; ++h)
          EXPECT_NEAR(fused.coeff[t * H + h], rows.coeff[t * H + h],
                      4e-6f * std::max(1.0f, std::fabs(rows.coeff[t * H + h])))
              << "row " << t;
      }
    }
    // The q8_1 rows the fused read leaves are its own output rows' quantization, bit for bit.
    EXPECT_EQ(fused.q8, fused.own_q8);
  }
  // The previous layer's combine left to this read: its K weighted expert rows and the shared
  // expert's row. The fused read that sums them itself, and the per-row read after the combine
  // recorded on its own, give what the combine followed by the read gives, bit for bit (the
  // same products summed in the same order; the block output they replace is poisoned).
  {
    std::vector<float> parts(static_cast<size_t>(T) * K * E), pick(static_cast<size_t>(T) * K),
        shared(static_cast<size_t>(T) * E);
    for (float& v : parts) v = u(r);
    for (float& v : pick) v = 0.25f * (1.0f + u(r));
    for (float& v : shared) v = 0.5f * u(r);
    auto deferred = [&](bool fused, bool first) {
      cudaMemcpy(e.pieces.expert_rows, parts.data(), parts.size() * 4, cudaMemcpyHostToDevice);
      cudaMemcpy(e.pieces.route_weights, pick.data(), pick.size() * 4, cudaMemcpyHostToDevice);
      cudaMemcpy(e.pieces.moe_in, shared.data(), shared.size() * 4, cudaMemcpyHostToDevice);
      cudaMemcpy(e.pieces.hc_rows, hc_in.data(), hc_in.size() * 4, cudaMemcpyHostToDevice);
      cudaMemcpy(e.pieces.hc_mix_b, mix_in.data(), mix_in.size() * 4, cudaMemcpyHostToDevice);
      cudaMemset(e.pieces.ffn_rows, 0x7f, static_cast<size_t>(T) * E * 4);
      Out o;
      const int64_t before = e.combines_in_reads;
      {
        q4::WindowBuilder b(e, T, e.stream, error);
        b.fused_hc = fused;
        b.combine_due = true;
        if (first) {
          EXPECT_TRUE(b.combine_deferred()) << error;
          EXPECT_FALSE(b.combine_due);
        }
        EXPECT_TRUE(b.attn_read(1, true, o.q8_ready)) << error;
        EXPECT_FALSE(b.combine_due);
        EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
      }
      o.fused = e.combines_in_reads - before;
      if (first) {
        // The combine on its own: each row's sum within fp32 rounding of its terms (K + 1 of
        // them, 1e-6 of their magnitude).
        std::vector<float> combined;
        get(e.pieces.ffn_rows, static_cast<size_t>(T) * E, combined);
        int off = 0;
        for (int t = 0; t < T; ++t)
          for (int i = 0; i < E; ++i) {
            const size_t at = static_cast<size_t>(t) * E + i;
            double want = shared[at], mag = std::fabs(shared[at]);
            for (int j = 0; j < K; ++j) {
              const double term = static_cast<double>(parts[(static_cast<size_t>(t) * K + j) * E + i]) * pick[t * K + j];
              want += term;
              mag += std::fabs(term);
            }
            off += std::fabs(combined[at] - want) > 1e-6 * mag;
          }
        EXPECT_EQ(off, 0) << "combined values off their sums";
      }
      get(e.pieces.hc_rows, hc_in.size(), o.hc);
      get(e.pieces.mix_rows, static_cast<size_t>(T) * E, o.in);
      get(e.pieces.hc_mix_a, T * H, o.coeff);
      get(e.pieces.act_q8, q8_bytes, o.q8);
      return o;
    };
    for (const bool fused : {true, false}) {
      SCOPED_TRACE(fused ? "the fused read" : "the per-row read");
      const Out separate = deferred(fused, true), folded = deferred(fused, false);
      EXPECT_EQ(separate.fused, 0);
      EXPECT_EQ(folded.fused, fused ? 1 : 0);
      EXPECT_EQ(folded.hc, separate.hc);
      EXPECT_EQ(folded.in, separate.in);
      EXPECT_EQ(folded.coeff, separate.coeff);
      if (fused) {
        EXPECT_EQ(folded.q8, separate.q8);
      }
    }
  }
  e.shutdown();
  state.release_layers();
  pack::clear_expert_layout(0);
  kernels::set_native_geometry(0);
}

// The next read's int8 copies as prefetch ranges: only with "hc_pf_next", and only for copies
// whose row scales lie right behind their codes as one block.
TEST(WindowReads, ThePrefetchOfTheNextReadsCopiesNeedsTheSettingAndWholeBlocks) {
  auto tensor = [](uint64_t at, int64_t cols, int64_t rows, uint64_t bytes) {
    pack::DenseTensor t;
    t.ne0 = cols;
    t.ne1 = rows;
    t.i8_address = at;
    t.i8_bytes = bytes;
    return t;
  };
  const pack::DenseTensor down = tensor(0x10000, 16384, 256, 16384 * 256 + 4 * 256),
                          up = tensor(0x900000, 256, 16384, 256 * 16384 + 4 * 16384),
                          padded = tensor(0x900000, 250, 16, 4096 + 4 * 16), none = tensor(0, 256, 16384, 0);
  struct Case {
    double setting;
    const pack::DenseTensor* up;
    bool set;
  };
  const Case cases[] = {{0, &up, false}, {1, &up, true}, {1, &padded, false}, {1, &none, false}, {1, nullptr, false}};
  auto& exp = platform::trace_settings().exp;
  for (const Case& c : cases) {
    exp["hc_pf_next"] = c.setting;
    kernels::HcFusedArgs a;
    a.prefetch_ptr[0] = &exp;
    a.prefetch_bytes[0] = 64;
    EXPECT_EQ(q4::hc_prefetch_next(a, &down, c.up), c.set);
    EXPECT_EQ(a.prefetch_ptr[0], static_cast<const void*>(&exp));  // the norm's range stays
    EXPECT_EQ(a.prefetch_bytes[0], 64u);
    if (c.set) {
      EXPECT_EQ(a.prefetch_ptr[1], reinterpret_cast<const void*>(down.i8_address));
      EXPECT_EQ(a.prefetch_bytes[1], down.i8_bytes);
      EXPECT_EQ(a.prefetch_ptr[2], reinterpret_cast<const void*>(up.i8_address));
      EXPECT_EQ(a.prefetch_bytes[2], up.i8_bytes);
    } else {
      for (int i = 1; i < 4; ++i) {
        EXPECT_EQ(a.prefetch_ptr[i], nullptr);
        EXPECT_EQ(a.prefetch_bytes[i], 0u);
      }
    }
  }
  exp.erase("hc_pf_next");
}

TEST(WindowMoe, RefusesWhatTheLayerCannotRecord) {
  q4::StateGeometry g = attn_geometry(2);
  g.attn_interval = 8;
  g.experts = 8;
  g.experts_used = 2;
  g.expert_ffn = 64;
  struct Case {
    const char* what;
    std::function<void(q4::VerifyEngine&, pack::DenseTensors&, q4::NativeState&)> change;
    std::string text;
  };
  const Case cases[] = {
      {"no picks", [](q4::VerifyEngine&, pack::DenseTensors&, q4::NativeState& s) { s.routed_k = 0; },
       "verify layer 0: the session routes no experts"},
      {"a small plan", [](q4::VerifyEngine& e, pack::DenseTensors&, q4::NativeState&) { e.plan_rows = 7; },
       "verify layer 0: the session routes no experts"},
      {"no residency", [](q4::VerifyEngine& e, pack::DenseTensors&, q4::NativeState&) { e.tier.vram_table_dev = nullptr; },
       "verify layer 0: the window has no residency table"},
      {"no router", [](q4::VerifyEngine&, pack::DenseTensors& d, q4::NativeState&) { d.entries.erase("blk.0.ffn_gate_inp.weight"); },
       "blk.0.ffn_gate_inp.weight is missing"},
      {"no shared gate", [](q4::VerifyEngine&, pack::DenseTensors& d, q4::NativeState&) { d.entries.erase("blk.0.ffn_gate_inp_shexp.weight"); },
       "blk.0.ffn_gate_inp_shexp.weight is missing"},
      {"a plain shared matrix",
       [](q4::VerifyEngine&, pack::DenseTensors& d, q4::NativeState&) { d.entries["blk.0.ffn_up_shexp.weight"].alt_form = -1; },
       "verify: blk.0.ffn_up_shexp.weight is not served natively"},
      {"no expert layout", [](q4::VerifyEngine&, pack::DenseTensors&, q4::NativeState&) {},
       "verify layer 0: the expert layout does not cover the layer"},
  };
  pack::clear_expert_layout(2);
  int target = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    pack::DenseTensors dense;
    for (const char* n : {"ffn_gate_inp.weight", "ffn_gate_inp_shexp.weight"})
      dense.entries[std::string("blk.0.") + n].address = reinterpret_cast<uint64_t>(&target);
    for (const char* n : {"ffn_gate_shexp.weight", "ffn_up_shexp.weight", "ffn_down_shexp.weight"}) {
      pack::DenseTensor& t = dense.entries[std::string("blk.0.") + n];
      t.address = t.alt_address = reinterpret_cast<uint64_t>(&target);
      t.alt_form = 8;
    }
    q4::NativeState state;
    state.routed_k = 2;
    q4::VerifyEngine e;
    e.geometry = g;
    e.dense = &dense;
    e.state = &state;
    e.capacity = 8;
    e.end_layer = 2;
    e.plan_rows = 16;
    e.zero_doorbell_ok = true;
    e.tier.vram_table_dev = &target;
    e.tier.slot_base = 1;
    c.change(e, dense, state);
    std::string error;
    q4::WindowBuilder b(e, 4, nullptr, error);
    EXPECT_FALSE(b.moe_front(0));
    EXPECT_EQ(error, c.text);
    e.tail = nullptr;
    e.state = nullptr;
    e.dense = nullptr;
  }
}


TEST(WindowRecord, RefusesWhatItCannotRecordBeforeRecordingAnything) {
  InputRig rig;
  // A stage without layers.
  rig.engine.first_layer = rig.engine.end_layer = 2;
  std::string error;
  q4::WindowBuilder empty(rig.engine, 2, nullptr, error);
  EXPECT_FALSE(empty.record());
  EXPECT_EQ(error, "verify: the stage holds no layers");
  EXPECT_EQ(rig.token_ids.get(), std::vector<int32_t>(InputRig::kCapacity, 0));  // nothing was copied
}


// The Hadamard turn of the rotated formats (the 256-point transform over 16: its own inverse).
std::vector<double> hadamard(const double* x) {
  std::vector<double> out(256);
  for (int i = 0; i < 256; ++i) {
    double a = 0;
    for (int k = 0; k < 256; ++k) a += (__builtin_popcount(i & k) & 1 ? -1.0 : 1.0) * x[k];
    out[static_cast<size_t>(i)] = a / 16;
  }
  return out;
}

// A layer's stored K and V rows of cells 0 .. cells-1 read back from its planes (through its
// block table) in their stored (for rotated planes, turned) form, cell p at p * kv_heads * 256.
struct StoredCells {
  int code = 0;  // the attention kernels' storage code: 0 fp16, 1 int8, 2 q4_0, 3 K8V4, 4 nvfp4, 7 K8V5
  bool k_turned = false, v_turned = false;
  std::vector<double> k, v;
  std::vector<std::vector<uint8_t>> bytes;  // every plane's bytes, in carve order
};

StoredCells read_cells(const q4::QsaLayerState& layer, const q4::StateGeometry& g, int cells) {
  namespace qd = kernels::qsa_device;
  StoredCells out;
  out.code = layer.is_k8v5 ? 7 : layer.is_k8v4 ? 3 : layer.is_q4 ? (layer.is_nvfp4 ? 4 : 2) : layer.is_int8 ? 1 : 0;
  out.k_turned = out.code == 2 || out.code == 4 || out.code == 7;
  out.v_turned = out.k_turned || out.code == 3;
  q4::QsaLayerState host = layer;
  for (const q4::KvPlane& plane : q4::kv_planes(layer, g)) {
    out.bytes.emplace_back(plane.block_bytes * static_cast<uint64_t>(layer.blocks));
    cudaMemcpy(out.bytes.back().data(), layer.*plane.device, out.bytes.back().size(), cudaMemcpyDeviceToHost);
    host.*plane.device = out.bytes.back().data();
  }
  std::vector<int32_t> table(static_cast<size_t>(layer.blocks));
  cudaMemcpy(table.data(), layer.ring_table, table.size() * 4, cudaMemcpyDeviceToHost);
  host.ring_table = table.data();
  const qd::KvPlanes planes = qd::kv_planes(host.attn_pools());
  const int Hk = static_cast<int>(g.kv_heads);
  out.k.resize(static_cast<size_t>(cells) * Hk * 256);
  out.v.resize(out.k.size());
  for (int p = 0; p < cells; ++p)
    for (int h = 0; h < Hk; ++h) {
      const int64_t row = qd::pool_row(table.data(), p, h, Hk, 4);
      for (int d = 0; d < 256; ++d) {
        const size_t at = (static_cast<size_t>(p) * Hk + h) * 256 + d;
        switch (out.code) {
          case 0: out.k[at] = qd::kv_value<0, false>(planes, row, d), out.v[at] = qd::kv_value<0, true>(planes, row, d); break;
          case 1: out.k[at] = qd::kv_value<1, false>(planes, row, d), out.v[at] = qd::kv_value<1, true>(planes, row, d); break;
          case 2: out.k[at] = qd::kv_value<2, false>(planes, row, d), out.v[at] = qd::kv_value<2, true>(planes, row, d); break;
          case 3: out.k[at] = qd::kv_value<3, false>(planes, row, d), out.v[at] = qd::kv_value<3, true>(planes, row, d); break;
          case 4: out.k[at] = qd::kv_value<4, false>(planes, row, d), out.v[at] = qd::kv_value<4, true>(planes, row, d); break;
          default: out.k[at] = qd::kv_value<7, false>(planes, row, d), out.v[at] = qd::kv_value<7, true>(planes, row, d);
        }
      }
    }
  return out;
}

// How far a stored value may lie from the computed one (x, in the stored form; `row` its 256
// values): rounding to nearest on the format's grid (half a step; fp16 half its spacing), with
// the fp16 or E4M3 rounding of the group's scale on top, one step for q4_0's clamped code 8 and
// half nvfp4's widest gap (one scale, between 4 and 6); 1e-5 of the group's largest value for
// the fp32 sums that put the engine's row next to the computed one (fp16: 2e-6 of the row's).
double kv_bound(int code, bool is_v, const double* row, int d) {
  auto group = [&](int n, double& amax, double& lo, double& hi) {
    amax = 0, lo = 1e300, hi = -1e300;
    for (int i = d / n * n; i < d / n * n + n; ++i)
      amax = std::max(amax, std::fabs(row[i])), lo = std::min(lo, row[i]), hi = std::max(hi, row[i]);
  };
  double amax, lo, hi;
  const int kind = code == 3 ? (is_v ? 2 : 1) : code == 7 ? (is_v ? 6 : 5) : code;
  switch (kind) {
    case 0: {
      double top = 0;
      for (int i = 0; i < 256; ++i) top = std::max(top, std::fabs(row[i]));
      return 0.5 * AttnLayer::spacing(row[d]) * (1 + 1e-3) + 2e-6 * top;
    }
    case 1: group(64, amax, lo, hi); return (0.5 / 127 * (1 + 1e-3) + 1e-5) * amax;
    case 2: group(32, amax, lo, hi); return (1.0 / 8 * (1 + 1e-3) + 1e-5) * amax;
    case 4: group(16, amax, lo, hi); return (1.0 / 6 * (1 + 1.0 / 16) + 1e-5) * amax;
    case 5: group(32, amax, lo, hi); return (0.5 / 127 * (1 + 1e-3) + 1e-5) * amax;
    default: group(32, amax, lo, hi); return 0.5 * (hi - lo) / 31 * (1 + 1e-3) + 1e-3 * std::fabs(lo) + 1e-5 * amax;
  }
}

struct QsaForm {
  bool streams;     // the engine has its three attention streams (the three-stream form where it applies)
  bool kv_after_q;  // the "qsa_kv_after_q" setting
  bool early = false;  // dependent launches allowed, the stand-in starting each one early
};
struct QsaCase {
  const char* name;
  const char* kv;              // the --kv format
  int hidden;                  // the mixer width; 2560: the query projection in halves
  int top_k;                   // the indexer's top-k cells
  bool host_k4;                // a pinned host copy of a 4-bit layer's planes
  std::vector<int> windows;    // rows of each window in turn
  std::vector<QsaForm> forms;  // the first checked against the reference, the others give its bits
  double tolerance;
};

class QsaLayer : public ::testing::TestWithParam<QsaCase> {};

// Windows of the case's row counts through one attention layer in each form, against a double
// computation with the 8-bit activation rounding modelled and reading the cells the engine
// stored (checked first against the computed keys and values within the format's rounding):
// the output rows, the cells each row's selection lists, and every later form's bits.
TEST_P(QsaLayer, WindowsEqualThePlainComputationAndEveryFormTheFirstsBits) {
  const QsaCase& c = GetParam();
  kernels::set_native_geometry(2);
  q4::set_kv_format(c.kv);
  if (c.hidden == 2560) {
    hostcuda::configure_cards("5090:sm128");
    platform::reset_device_caches();
  }
  q4::StateGeometry g = attn_geometry(4);
  g.hidden = c.hidden;
  g.idx_top_k = c.top_k;
  const int E = c.hidden, C = 8, D = AttnLayer::kDim, Hq = AttnLayer::kHeads, Hk = AttnLayer::kKvHeads,
            Hi = AttnLayer::kIdxHeads, Di = AttnLayer::kIdxDim;
  AttnLayer attn(E, 500);
  attn.top_cells = c.top_k;
  attn.half_operands = std::string(c.kv) == "int8";
  pack::DenseTensors dense;
  attn.enter(dense, 3);
  const uint64_t bytes = q4::native_session_bytes(g, 64, 4, 0, 4);
  Dev<uint8_t> block(bytes);
  q4::NativeState state;
  ASSERT_GT(q4::NativeState::carve(g, 64, 4, block.p, state, 0, 4), 0u);
  ASSERT_EQ(state.qsa_layers.size(), 1u);
  q4::QsaLayerState& layer = state.qsa_layers[0];
  std::vector<void*> pinned;
  if (c.host_k4) {
    for (void** plane : {&layer.host_planes.k4, &layer.host_planes.v4}) {
      ASSERT_EQ(cudaMallocHost(plane, static_cast<size_t>(layer.blocks) * 4 * Hk * 144), cudaSuccess);
      pinned.push_back(*plane);
    }
  }
  q4::VerifyEngine engine;
  engine.geometry = g;
  engine.dense = &dense;
  engine.state = &state;
  engine.capacity = C;
  engine.first_layer = 0;
  engine.end_layer = 4;
  const kernels::QsaShapes shapes = q4::qsa_shape_from_geometry(g);
  engine.qsa_candidates = g.idx_top_k + g.compress - 1;
  engine.qsa_pooled_rows = 64 / g.compress + 2;
  engine.qsa_partials = kernels::qsa_attn_partials_size(engine.qsa_candidates, shapes);
  Dev<float> mix(C * E), ffn(C * E), q_half(C * 2 * Hq * D), q_rows(C * Hq * D), k_rows(C * Hk * D),
      v_rows(C * Hk * D), index_keys(C * Di), index_q(C * Hi * Di), scores(C * engine.qsa_pooled_rows),
      attn_a(C * Hq * D), attn_b(C * Hq * D), partials(C * engine.qsa_partials), carry(3 * Di);
  Dev<int32_t> candidates(C * engine.qsa_candidates), positions(C * (Hq + Hk + Hi));
  Dev<kernels::QsaStep> steps(C);
  Dev<uint8_t> act(C * std::max(Hq * D, E) / 32 * 36), mix_q8(C * E / 32 * 36);
  auto& p = engine.pieces;
  p.mix_rows = mix.p, p.ffn_rows = ffn.p, p.q_half = q_half.p, p.q_rows = q_rows.p, p.k_rows = k_rows.p;
  p.v_rows = v_rows.p, p.index_keys = index_keys.p, p.index_q = index_q.p, p.block_scores = scores.p;
  p.attn_a = attn_a.p, p.attn_b = attn_b.p, p.attn_partials = partials.p, p.window_carry = carry.p;
  p.candidates = candidates.p, p.head_rows = positions.p, p.row_info = steps.p, p.act_q8 = act.p;
  cudaStream_t stream = nullptr;
  ASSERT_EQ(cudaStreamCreate(&stream), cudaSuccess);
  std::map<std::string, double>& exp = platform::trace_settings().exp;
  const std::map<std::string, double> saved_exp = exp;
  // The first form's outputs of every window and its planes after the last.
  std::vector<std::vector<float>> first_out;
  std::vector<uint8_t> first_planes;
  for (size_t f = 0; f < c.forms.size(); ++f) {
    const QsaForm& form = c.forms[f];
    SCOPED_TRACE(::testing::Message() << "form " << f);
    if (form.streams) {
      for (cudaStream_t& s : engine.qsa_streams) ASSERT_EQ(cudaStreamCreate(&s), cudaSuccess);
      for (cudaEvent_t& ev : engine.qsa_events)
        ASSERT_EQ(cudaEventCreateWithFlags(&ev, cudaEventDisableTiming), cudaSuccess);
    }
    exp["qsa_kv_after_q"] = form.kv_after_q ? 1 : 0;
    // Early-started kernels read their predecessors' rows before their waits unless the layer
    // orders them: a missing wait or event shows as other bits.
    engine.pdl_live = form.early;
    hostcuda::set_programmatic_launch(form.early ? hostcuda::ProgrammaticLaunch::early_start
                                                 : hostcuda::ProgrammaticLaunch::serial);
    layer.reset_ring(g, nullptr);
    AttnLayer& ref = attn;
    ref.keys.clear(), ref.values.clear(), ref.idx_raw.clear(), ref.ref_k.clear(), ref.ref_v.clear();
    int first = 0;
    std::mt19937 r(77);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    for (size_t w = 0; w < c.windows.size(); ++w) {
      const int T = c.windows[w];
      SCOPED_TRACE(::testing::Message() << T << " rows from position " << first);
      std::vector<kernels::QsaStep> st(C);
      std::vector<int32_t> pos(static_cast<size_t>(C) * (Hq + Hk + Hi), 0);
      for (int t = 0; t < T; ++t) {
        kernels::qsa_step_fill(&st[static_cast<size_t>(t)], first + t, shapes);
        for (int h = 0; h < Hq; ++h) pos[static_cast<size_t>(t) * Hq + h] = first + t;
        for (int h = 0; h < Hk; ++h) pos[static_cast<size_t>(C) * Hq + t * Hk + h] = first + t;
        for (int h = 0; h < Hi; ++h) pos[static_cast<size_t>(C) * (Hq + Hk) + t * Hi + h] = first + t;
      }
      steps.put(st);
      positions.put(pos);
      std::vector<float> x(static_cast<size_t>(T) * E);
      for (float& v : x) v = u(r);
      mix.put(x);
      std::string error;
      q4::WindowBuilder b(engine, T, stream, error);
      const bool recorded = b.qsa_layer(3, false);
      const bool synchronised = cudaStreamSynchronize(stream) == cudaSuccess;
      hostcuda::set_programmatic_launch(hostcuda::ProgrammaticLaunch::serial);
      ASSERT_TRUE(recorded) << error;
      ASSERT_TRUE(synchronised);
      hostcuda::set_programmatic_launch(form.early ? hostcuda::ProgrammaticLaunch::early_start
                                                   : hostcuda::ProgrammaticLaunch::serial);
      const std::vector<float> got = ffn.get();
      first += T;
      if (f > 0) {
        // The same computation in another form: the same bits.
        EXPECT_EQ(std::vector<float>(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(T) * E),
                  first_out[w]);
        continue;
      }
      first_out.emplace_back(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(T) * E);
      // The stored cells, turned back where the planes are turned, stand in for the reference's
      // own storage rounding once they are checked against its rows below.
      const StoredCells cells = read_cells(layer, g, first);
      attn.stored_k.assign(cells.k.size(), 0.0f);
      attn.stored_v.assign(cells.v.size(), 0.0f);
      for (int q = 0; q < first * Hk; ++q) {
        const double* k = cells.k.data() + static_cast<size_t>(q) * D;
        const double* v = cells.v.data() + static_cast<size_t>(q) * D;
        const std::vector<double> kp = cells.k_turned ? hadamard(k) : std::vector<double>(k, k + D);
        const std::vector<double> vp = cells.v_turned ? hadamard(v) : std::vector<double>(v, v + D);
        std::copy(kp.begin(), kp.end(), attn.stored_k.begin() + static_cast<std::ptrdiff_t>(q) * D);
        std::copy(vp.begin(), vp.end(), attn.stored_v.begin() + static_cast<std::ptrdiff_t>(q) * D);
      }
      // The reference reads the mixer rows' 8-bit values from the engine's own quantizer: a value on
      // a code boundary rounds either way in float and double, and the quantizer has its own tests.
      q4::quantize_rows_q8_1(mix.p, mix_q8.p, E, T, stream);
      ASSERT_EQ(cudaStreamSynchronize(stream), cudaSuccess);
      std::vector<double> mq, mq_scale;
      std::vector<uint8_t> q8 = mix_q8.get();
      q8.resize(static_cast<size_t>(T) * E / 32 * 36);
      dequantize_q81(q8, E, T, mq, mq_scale);
      if (attn.half_operands) attn.given_q = q_rows.get(), attn.given_q.resize(static_cast<size_t>(T) * Hq * D);
      attn.q_worst = 0;
      const std::vector<double> want = attn.forward(std::vector<double>(x.begin(), x.end()), T, &mq);
      EXPECT_LT(attn.q_worst, 1e-6) << "the engine's query rows";
      double kv_worst = 0;
      for (int t = first - T; t < first; ++t)
        for (int h = 0; h < Hk; ++h) {
          const double* kr = attn.ref_k[static_cast<size_t>(t)].data() + h * D;
          const double* vr = attn.ref_v[static_cast<size_t>(t)].data() + h * D;
          const std::vector<double> ks = cells.k_turned ? hadamard(kr) : std::vector<double>(kr, kr + D);
          const std::vector<double> vs = cells.v_turned ? hadamard(vr) : std::vector<double>(vr, vr + D);
          for (int d = 0; d < D; ++d) {
            const size_t at = (static_cast<size_t>(t) * Hk + h) * D + d;
            kv_worst = std::max(kv_worst, std::fabs(cells.k[at] - ks[d]) / kv_bound(cells.code, false, ks.data(), d));
            kv_worst = std::max(kv_worst, std::fabs(cells.v[at] - vs[d]) / kv_bound(cells.code, true, vs.data(), d));
          }
        }
      EXPECT_LE(kv_worst, 1.0) << "stored cells against the computed rows";
      // The cells each row's attention read: the engine's lists against the reference's choice.
      const std::vector<int32_t> lists = candidates.get();
      for (int t = 0; t < T; ++t) {
        const std::vector<int>& want_cells = attn.chosen[static_cast<size_t>(t)];
        const std::vector<int32_t> got_cells(lists.begin() + static_cast<std::ptrdiff_t>(t) * engine.qsa_candidates,
                                             lists.begin() + static_cast<std::ptrdiff_t>(t) * engine.qsa_candidates +
                                                 static_cast<std::ptrdiff_t>(want_cells.size()));
        EXPECT_EQ(got_cells, std::vector<int32_t>(want_cells.begin(), want_cells.end())) << "row " << t;
      }
      double worst = 0, top = 0;
      for (size_t i = 0; i < want.size(); ++i) {
        worst = std::max(worst, std::fabs(got[i] - want[i]));
        top = std::max(top, std::fabs(want[i]));
      }
      EXPECT_LT(worst, c.tolerance) << "largest output " << top;
    }
    std::vector<uint8_t> planes;
    for (const auto& plane : read_cells(layer, g, first).bytes) planes.insert(planes.end(), plane.begin(), plane.end());
    if (f == 0) {
      first_planes = planes;
    } else {
      EXPECT_EQ(planes, first_planes) << "the stored cells";
    }
    hostcuda::set_programmatic_launch(hostcuda::ProgrammaticLaunch::serial);
    engine.pdl_live = false;
    if (form.streams) {
      for (cudaStream_t& s : engine.qsa_streams) cudaStreamDestroy(s), s = nullptr;
      for (cudaEvent_t& ev : engine.qsa_events) cudaEventDestroy(ev), ev = nullptr;
    }
  }
  // The selection cases hold more cells than the indexer keeps: their cut must be clear.
  if (c.top_k < 64) {
    EXPECT_LT(attn.min_gap, 1e300) << "no row chose among its blocks";
    EXPECT_GT(attn.min_gap, 1e-4) << "the fixture's block scores come close to a tie";
  }
  exp = saved_exp;
  cudaStreamDestroy(stream);
  engine.pieces = {};
  engine.state = nullptr;
  engine.dense = nullptr;
  for (void* h : pinned) cudaFreeHost(h);
  layer.host_planes.k4 = layer.host_planes.v4 = nullptr;
  state.release_layers();
  q4::set_kv_format("fp16");
  if (c.hidden == 2560) {
    hostcuda::configure_cards("");
    platform::reset_device_caches();
  }
  kernels::set_native_geometry(0);
}

// The 8-bit, storage and half-operand roundings are modelled; what remains is fp32 arithmetic on
// outputs below 0.4 (sums of 512 to 2560 products, a few 1e-8; 4e-8 the largest seen at 2048)
// and the rotary's fast exponent and logarithm: 1e-6. A wrong cell, head, position, norm, turn
// or rounding step moves the outputs by 1e-4 or more. Width 512 keeps the products cheap; the
// layer's steps do not depend on it.
INSTANTIATE_TEST_SUITE_P(
    FormsAndFormats, QsaLayer,
    ::testing::Values(
        // fp16: the per-step forms (5 rows multi-row, 1 row per row, 2 rows reading earlier cells).
        QsaCase{"fp16", "fp16", 512, 64, false, {5, 1, 2}, {{false, false}}, 1e-6},
        // int8: the fused posts over three streams, on the compute stream alone, with the K/V
        // work after the query projection, and both forms with early-started kernels: one
        // computation.
        QsaCase{"int8", "int8", 512, 64, false, {3, 1},
                {{true, false}, {false, false}, {true, true}, {true, false, true}, {false, false, true}}, 1e-6},
        // A rotated 4-bit layer held whole takes the 4-bit post; with a pinned host copy of its
        // planes the per-step path.
        QsaCase{"q4_0", "q4_0", 512, 64, false, {3, 1}, {{true, false}, {false, false}, {true, false, true}}, 1e-6},
        QsaCase{"q4_0_host", "q4_0", 512, 64, true, {3}, {{true, false}}, 1e-6},
        QsaCase{"nvfp4", "nvfp4", 512, 64, false, {2}, {{false, false}}, 1e-6},
        QsaCase{"k8v4", "k8v4", 512, 64, false, {2}, {{true, false}}, 1e-6},
        QsaCase{"k8v5", "k8v5", 512, 64, false, {2}, {{true, false}}, 1e-6},
        // Width 2560 on a card of 128 multiprocessors: the query projection in halves.
        QsaCase{"half_q", "int8", 2560, 64, false, {2}, {{true, false}}, 1e-6},
        // More cells than the indexer keeps (4 + 3): the block choice decides what is read, the cut
        // block giving its first cells (the batch test below chooses on the compute stream).
        QsaCase{"past_top_k", "int8", 512, 4, false, {6, 4}, {{true, false}}, 1e-6}),
    [](const ::testing::TestParamInfo<QsaCase>& info) { return std::string(info.param.name); });

// A batch window of two int8 slots through the slot tables, on the compute stream alone and over
// the three streams: every row reads its own slot's cells and writes its slot's planes, against
// each slot's own double computation (1e-6 as the table above).
TEST(QsaLayer, ABatchWindowReadsAndWritesEachSlotsOwnCells) {
  kernels::set_native_geometry(2);
  q4::set_kv_format("int8");
  q4::StateGeometry g = attn_geometry(4);
  g.idx_top_k = 4;  // a row at cell 7 or later chooses among its blocks
  g.hidden = 512;
  const int E = 512, C = 8, D = AttnLayer::kDim, Hq = AttnLayer::kHeads, Hk = AttnLayer::kKvHeads,
            Hi = AttnLayer::kIdxHeads, Di = AttnLayer::kIdxDim;
  std::vector<std::unique_ptr<AttnLayer>> refs;
  for (int i = 0; i < 2; ++i) {
    refs.push_back(std::make_unique<AttnLayer>(E, 500));
    refs.back()->half_operands = true;
    refs.back()->top_cells = g.idx_top_k;
  }
  pack::DenseTensors dense;
  refs[0]->enter(dense, 3);
  const uint64_t bytes = q4::native_session_bytes(g, 64, 4, 0, 4);
  Dev<uint8_t> block_a(bytes), block_b(bytes);
  q4::NativeState slots[2];
  ASSERT_GT(q4::NativeState::carve(g, 64, 4, block_a.p, slots[0], 0, 4), 0u);
  ASSERT_GT(q4::NativeState::carve(g, 64, 4, block_b.p, slots[1], 0, 4), 0u);
  q4::VerifyEngine engine;
  engine.geometry = g;
  engine.dense = &dense;
  engine.state = &slots[0];
  engine.capacity = C;
  engine.first_layer = 0;
  engine.end_layer = 4;
  engine.batch_recording = true;
  engine.batch_sessions = {&slots[0], &slots[1]};
  const kernels::QsaShapes shapes = q4::qsa_shape_from_geometry(g);
  engine.qsa_candidates = g.idx_top_k + g.compress - 1;
  engine.qsa_pooled_rows = 64 / g.compress + 2;
  engine.qsa_partials = kernels::qsa_attn_partials_size(engine.qsa_candidates, shapes);
  Dev<float> mix(C * E), ffn(C * E), q_half(C * 2 * Hq * D), q_rows(C * Hq * D), k_rows(C * Hk * D),
      v_rows(C * Hk * D), index_keys(C * Di), index_q(C * Hi * Di), scores(C * engine.qsa_pooled_rows),
      attn_a(C * Hq * D), attn_b(C * Hq * D), partials(C * engine.qsa_partials), carry(3 * Di),
      slot_carry(2 * 3 * Di);
  Dev<int32_t> candidates(C * engine.qsa_candidates), positions(C * (Hq + Hk + Hi));
  Dev<kernels::QsaStep> steps(C);
  Dev<uint8_t> act(C * (Hq * D) / 32 * 36), mix_q8(C * E / 32 * 36), records(2 * sizeof(q4::SlotKvRecord));
  Dev<kernels::QsaSegRun> runs(2 * kernels::kQsaSegEntries);
  auto& p = engine.pieces;
  p.mix_rows = mix.p, p.ffn_rows = ffn.p, p.q_half = q_half.p, p.q_rows = q_rows.p, p.k_rows = k_rows.p;
  p.v_rows = v_rows.p, p.index_keys = index_keys.p, p.index_q = index_q.p, p.block_scores = scores.p;
  p.attn_a = attn_a.p, p.attn_b = attn_b.p, p.attn_partials = partials.p, p.window_carry = carry.p;
  p.candidates = candidates.p, p.head_rows = positions.p, p.row_info = steps.p, p.act_q8 = act.p;
  engine.slot_kv_tables = {reinterpret_cast<uint64_t>(records.p)};
  engine.batch_qsa_table = runs.p;
  engine.batch_qsa_table_half = runs.p + kernels::kQsaSegEntries;
  cudaStream_t stream = nullptr;
  ASSERT_EQ(cudaStreamCreate(&stream), cudaSuccess);
  std::vector<float> first_out;
  for (const bool streams : {false, true}) {
    SCOPED_TRACE(streams ? "three streams" : "one stream");
    if (streams) {
      for (cudaStream_t& st : engine.qsa_streams) ASSERT_EQ(cudaStreamCreate(&st), cudaSuccess);
      for (cudaEvent_t& ev : engine.qsa_events)
        ASSERT_EQ(cudaEventCreateWithFlags(&ev, cudaEventDisableTiming), cudaSuccess);
    }
    std::vector<q4::SlotKvRecord> table(2);
    for (int i = 0; i < 2; ++i) {
      q4::QsaLayerState& q = slots[i].qsa_layers[0];
      q.reset_ring(g, nullptr);
      q4::SlotKvRecord& r = table[static_cast<size_t>(i)];
      std::memset(&r, 0, sizeof(r));
      r.k_int8 = q.k_int8, r.v_int8 = q.v_int8, r.k_int8_scales = q.k_int8_scales, r.v_int8_scales = q.v_int8_scales;
      r.ring_table = q.ring_table;
      r.pool_carry = q.pool_carry, r.pool_sum = q.pool_sum, r.pooled_keys = q.pooled_keys;
      r.carry = slot_carry.p + i * 3 * Di;
      r.pool_word = q.pool_word;
      r.cells = static_cast<int32_t>(q.cells);
      r.pooled_stride = static_cast<int32_t>(q.pooled_stride);
      refs[static_cast<size_t>(i)]->keys.clear(), refs[static_cast<size_t>(i)]->values.clear();
      refs[static_cast<size_t>(i)]->idx_raw.clear(), refs[static_cast<size_t>(i)]->ref_k.clear();
      refs[static_cast<size_t>(i)]->ref_v.clear();
    }
    ASSERT_EQ(cudaMemcpy(records.p, table.data(), 2 * sizeof(q4::SlotKvRecord), cudaMemcpyHostToDevice), cudaSuccess);
    std::mt19937 r(91);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    int next[2] = {0, 0};
    std::vector<float> outs;
    // Two windows of four rows of each slot: both slots' last rows choose among their blocks.
    for (const std::array<int, 2> counts : {std::array<int, 2>{4, 4}, std::array<int, 2>{4, 4}}) {
      const int T = counts[0] + counts[1];
      std::vector<kernels::QsaStep> st(C);
      std::vector<int32_t> pos(static_cast<size_t>(C) * (Hq + Hk + Hi), 0);
      std::vector<kernels::QsaSegRun> seg(2 * kernels::kQsaSegEntries);
      for (int m = 0, slot = 0; slot < 2; ++slot) {
        seg[kernels::kQsaSegEntries + static_cast<size_t>(slot)] = {slot, m, counts[static_cast<size_t>(slot)], 0};
        for (int a = 0; a < counts[static_cast<size_t>(slot)]; ++a, ++m) {
          const int at = next[slot] + a;
          seg[static_cast<size_t>(m)] = {slot, m - a, counts[static_cast<size_t>(slot)], 0};
          kernels::qsa_step_fill(&st[static_cast<size_t>(m)], at, shapes);
          for (int h = 0; h < Hq; ++h) pos[static_cast<size_t>(m) * Hq + h] = at;
          for (int h = 0; h < Hk; ++h) pos[static_cast<size_t>(C) * Hq + m * Hk + h] = at;
          for (int h = 0; h < Hi; ++h) pos[static_cast<size_t>(C) * (Hq + Hk) + m * Hi + h] = at;
        }
      }
      steps.put(st);
      positions.put(pos);
      runs.put(seg);
      std::vector<float> x(static_cast<size_t>(T) * E);
      for (float& v : x) v = u(r);
      mix.put(x);
      std::string error;
      q4::WindowBuilder b(engine, T, stream, error);
      ASSERT_TRUE(b.qsa_layer(3, false)) << error;
      ASSERT_EQ(cudaStreamSynchronize(stream), cudaSuccess);
      const std::vector<float> got = ffn.get();
      outs.insert(outs.end(), got.begin(), got.begin() + static_cast<std::ptrdiff_t>(T) * E);
      q4::quantize_rows_q8_1(mix.p, mix_q8.p, E, T, stream);
      ASSERT_EQ(cudaStreamSynchronize(stream), cudaSuccess);
      std::vector<double> mq, mq_scale;
      std::vector<uint8_t> q8 = mix_q8.get();
      q8.resize(static_cast<size_t>(T) * E / 32 * 36);
      dequantize_q81(q8, E, T, mq, mq_scale);
      for (int m = 0, slot = 0; slot < 2; ++slot) {
        const int n = counts[static_cast<size_t>(slot)];
        next[slot] += n;
        AttnLayer& ref = *refs[static_cast<size_t>(slot)];
        const StoredCells cells = read_cells(slots[slot].qsa_layers[0], g, next[slot]);
        ref.stored_k.assign(cells.k.begin(), cells.k.end());
        ref.stored_v.assign(cells.v.begin(), cells.v.end());
        const std::vector<double> rows_x(x.begin() + static_cast<std::ptrdiff_t>(m) * E,
                                         x.begin() + static_cast<std::ptrdiff_t>(m + n) * E);
        const std::vector<double> rows_q(mq.begin() + static_cast<std::ptrdiff_t>(m) * E,
                                         mq.begin() + static_cast<std::ptrdiff_t>(m + n) * E);
        const std::vector<float> all_q = q_rows.get();
        ref.given_q.assign(all_q.begin() + static_cast<std::ptrdiff_t>(m) * Hq * D,
                           all_q.begin() + static_cast<std::ptrdiff_t>(m + n) * Hq * D);
        ref.q_worst = 0;
        const std::vector<double> want = ref.forward(rows_x, n, &rows_q);
        EXPECT_LT(ref.q_worst, 1e-6) << "slot " << slot << "'s query rows";
        double worst = 0, kv_worst = 0;
        for (size_t i = 0; i < want.size(); ++i)
          worst = std::max(worst, std::fabs(got[static_cast<size_t>(m) * E + i] - want[i]));
        for (int t = next[slot] - n; t < next[slot]; ++t)
          for (int d = 0; d < Hk * D; ++d) {
            const size_t at = static_cast<size_t>(t) * Hk * D + d;
            kv_worst = std::max(kv_worst, std::fabs(cells.k[at] - ref.ref_k[static_cast<size_t>(t)][d]) /
                                              kv_bound(1, false, ref.ref_k[static_cast<size_t>(t)].data() + d / D * D, d % D));
            kv_worst = std::max(kv_worst, std::fabs(cells.v[at] - ref.ref_v[static_cast<size_t>(t)][d]) /
                                              kv_bound(1, true, ref.ref_v[static_cast<size_t>(t)].data() + d / D * D, d % D));
          }
        EXPECT_LT(worst, 1e-6) << "slot " << slot << " after " << next[slot] << " cells";
        const std::vector<int32_t> lists = candidates.get();
        for (int i = 0; i < n; ++i) {
          const std::vector<int>& want_cells = ref.chosen[static_cast<size_t>(i)];
          const auto from = lists.begin() + static_cast<std::ptrdiff_t>(m + i) * engine.qsa_candidates;
          EXPECT_EQ(std::vector<int32_t>(from, from + static_cast<std::ptrdiff_t>(want_cells.size())),
                    std::vector<int32_t>(want_cells.begin(), want_cells.end()))
              << "slot " << slot << " row " << i;
        }
        EXPECT_LE(kv_worst, 1.0) << "slot " << slot << "'s stored cells";
        m += n;
      }
    }
    if (!streams) {
      first_out = outs;
    } else {
      EXPECT_EQ(outs, first_out) << "the three streams give the one stream's bits";
      for (cudaStream_t& st : engine.qsa_streams) cudaStreamDestroy(st), st = nullptr;
      for (cudaEvent_t& ev : engine.qsa_events) cudaEventDestroy(ev), ev = nullptr;
    }
  }
  for (const auto& ref : refs) {
    EXPECT_LT(ref->min_gap, 1e300) << "no row chose among its blocks";
    EXPECT_GT(ref->min_gap, 1e-4) << "the fixture's block scores come close to a tie";
  }
  cudaStreamDestroy(stream);
  engine.pieces = {};
  engine.state = nullptr;
  engine.dense = nullptr;
  engine.batch_sessions.clear();
  engine.slot_kv_tables.clear();
  engine.batch_qsa_table = engine.batch_qsa_table_half = nullptr;
  for (q4::NativeState& s : slots) s.release_layers();
  q4::set_kv_format("fp16");
  kernels::set_native_geometry(0);
}

TEST(QsaLayer, RefusesMissingWeightsStateAndBatchWindowsItCannotReadBeforeRecording) {
  const q4::StateGeometry g = attn_geometry(4);
  AttnLayer attn(2048, 510);
  q4::NativeState state;
  state.qsa_layers.resize(1);
  float marker = 0;
  state.qsa_layers[0].pooled_keys = &marker;
  struct Case {
    const char* drop;       // a weight taken out ("" none)
    bool plain_q;           // attn_q without its native form
    int layer;              // the layer recorded
    bool no_state, batch;
    const char* text;
    bool four_bit = false;  // the layer holds 4-bit K/V
  };
  const Case cases[] = {
      {"blk.3.indexer.k_proj.weight", false, 3, false, false, "blk.3.indexer.k_proj.weight is missing"},
      {"blk.3.attn_v.weight", false, 3, false, false, "blk.3.attn_v.weight is missing"},
      {"blk.3.indexer.k_norm.weight", false, 3, false, false, "blk.3.indexer.k_norm.weight is missing"},
      {"", true, 3, false, false, "verify: blk.3.attn_q.weight is not served natively"},
      {"", false, 2, false, false, "verify layer 2: not an attention layer"},
      {"", false, 3, true, false, "verify layer 3: the session holds no attention state of the layer"},
      {"", false, 3, false, true, "verify layer 3: the batch holds no slot table of the layer"},
      {"", false, 3, false, true,
       "verify layer 3: batch windows need INT8, K8V5 or resident FP16 K/V and the native attention kernels", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    pack::DenseTensors dense;
    attn.enter(dense, c.layer);
    if (*c.drop != 0) dense.entries.erase(c.drop);
    if (c.plain_q) dense.entries["blk.3.attn_q.weight"].alt_form = -1;
    q4::VerifyEngine engine;
    engine.geometry = g;
    engine.dense = &dense;
    engine.state = c.no_state ? nullptr : &state;
    engine.capacity = 8;
    engine.batch_recording = c.batch;
    state.qsa_layers[0].is_q4 = state.qsa_layers[0].rotated = c.four_bit ? 1 : 0;
    std::string error;
    q4::WindowBuilder b(engine, 2, nullptr, error);
    EXPECT_FALSE(b.qsa_layer(c.layer, false));
    EXPECT_EQ(error, c.text);
    engine.state = nullptr;
    engine.dense = nullptr;
  }
}

// ---- Window sequences ----

// How a window's rows are kept after it ran.
enum class CommitMode {
  plain,     // commit_rows, synchronised
  deferred,  // commit_event: the device commit at the next launch or the settle
  lazy,      // the lazy commit switch: the commit stream's event joined by the next window
  early,     // lazy, and a one-token window commits on the card before the session keeps it
  lent,      // plain, on graphs another session captured and lent to this one (updated in place)
  drafted,   // the decode loop's step: a drafter proposes each window's drafts (the first mode's,
             // then ids outside the vocabulary the step must cut), the step keeps and commits
  dflash,    // the decode loop's step with a DFlash 2 drafter reading the window's taps: other
             // windows, the first mode's greedy tokens
  dflash_corrupted,  // the same with each window's second draft moved to another id, each
                     // window's rows committed early (while its head runs)
  dflash_late,       // the same committed after each window: the same drafts as early
  mtp,       // the decode loop's step with the MTP draft layer reading the last stage's rows
};

// A DFlash 2 drafter over the sequence model's width and vocabulary, bound to its head, with a
// Q8_0 embedding table of its own. The windows read their S-form table: the drafter's table is
// the process-wide one only while the drafter runs (the window graphs record the table in force
// when they are captured).
struct WindowDflash {
  dflash2_pack::Pack pack;
  TempTree tree;
  pack::PackSection section;
  std::unique_ptr<Dev<uint8_t>> table;
  q4::NativeEmbedding embedding;
  q4::NativeHead head;
  q4::Dflash2Drafter drafter;
  std::string error;
  static dflash2_pack::PackShape shape(int64_t E, int64_t V) {
    dflash2_pack::PackShape s;
    s.E = E, s.V = V, s.targets = {0};
    return s;
  }
  WindowDflash(int64_t E, int64_t V, int64_t layers, uint64_t head_rows) : pack(shape(E, V)) {
    tree.write("dflash2.bin", std::string(pack.section.begin(), pack.section.end()));
    section = {tree.path("dflash2.bin"), 0, pack.section.size()};
    std::mt19937 r(17);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::vector<float> rows(static_cast<size_t>(V * E)), values;
    for (float& x : rows) x = u(r);
    std::vector<uint8_t> bytes;
    dflash2_pack::q8_0(rows, bytes, values);
    table = std::make_unique<Dev<uint8_t>>(bytes);
    embedding.table_dev = table->p;
    embedding.row_bytes = static_cast<uint64_t>(E / 32 * 34);
    embedding.rows = static_cast<uint64_t>(V);
    embedding.n_embd = static_cast<uint64_t>(E);
    embedding.type = 8;
    embedding.bytes = bytes.size();
    head.weights = reinterpret_cast<void*>(head_rows);
    head.type = 8;
    head.n_embd = static_cast<int32_t>(E);
    head.n_vocab = static_cast<int32_t>(V);
    q4::set_native_embedding(&embedding);
    const bool ok = drafter.load(section, {}, pack.meta(), q4::Dflash2Geometry{E, layers}, 1, error) &&
                    drafter.ensure_rings(0, error) && drafter.bind_target(&head, V, error);
    q4::set_native_embedding(nullptr);
    if (!ok && error.empty()) error = "the drafter did not load";
  }
  ~WindowDflash() {
    head.weights = nullptr;  // the sequence model's
    embedding.table_dev = nullptr;
  }
};

// An MTP draft layer of the sequence model's shape (its attention heads, hyper-connection streams
// and rank, 4 routed experts of 2-bit codes and a shared expert, random weights), set up against
// the session, its head over the model's head rows, with a Q8_0 embedding table of its own.
struct WindowMtp {
  TempTree tree;
  q4::MtpSections sections;
  q4::StateGeometry g;
  std::string index, dense;
  std::mt19937 rng{72};
  std::vector<std::unique_ptr<Q80>> q8;
  std::unique_ptr<Dev<uint8_t>> table;
  q4::NativeEmbedding embedding;
  q4::NativeHead head;
  pack::TensorMap tensors;
  q4::MtpDrafter drafter;
  std::string error;

  void put(const std::string& name, const std::string& type, int64_t d0, int64_t d1, const std::string& bytes) {
    index += name + " " + type + " " + std::to_string(d0) + " " + std::to_string(d1) + " " +
             std::to_string(dense.size()) + " " + std::to_string(bytes.size()) + "\n";
    dense += bytes;
  }
  void add_q8(const std::string& name, int in, int out) {
    q8.push_back(std::make_unique<Q80>(in, out, static_cast<uint32_t>(rng())));
    put(name, "q8_0", in, out, std::string(q8.back()->bytes.begin(), q8.back()->bytes.end()));
  }
  void add_f32(const std::string& name, int64_t count) {
    std::vector<float> v(static_cast<size_t>(count));
    for (float& f : v) f = 1.0f + 0.3f * (static_cast<float>(rng() % 2001) / 1000.0f - 1.0f);
    put(name, "f32", count, 1, std::string(reinterpret_cast<const char*>(v.data()), v.size() * 4));
  }
  // BF16 values code x scale (7-bit codes, a power-of-two scale), and the same codes as the 8-bit
  // copy the hc8 table hands out when `hc8` is given.
  void add_bf16(const std::string& name, int rows, int cols, double scale, pack::Hc8Table::Map* hc8) {
    std::string bytes;
    std::vector<uint8_t> data;
    const int stride = kernels::hc8_scale_stride(cols);
    if (hc8) data.resize(static_cast<size_t>(rows) * cols + static_cast<size_t>(rows) * stride * 2);
    for (int64_t i = 0; i < static_cast<int64_t>(rows) * cols; ++i) {
      const int code = static_cast<int>(rng() % 255) - 127;
      const float f = static_cast<float>(code * scale);
      uint32_t b;
      std::memcpy(&b, &f, 4);
      const auto top = static_cast<uint16_t>(b >> 16);
      bytes.append(reinterpret_cast<const char*>(&top), 2);
      if (hc8) data[static_cast<size_t>(i)] = static_cast<uint8_t>(static_cast<int8_t>(code));
    }
    if (hc8) {
      const uint16_t hs = __half_as_ushort(__float2half(static_cast<float>(scale)));
      for (int64_t i = 0; i < static_cast<int64_t>(rows) * stride; ++i)
        std::memcpy(&data[static_cast<size_t>(rows) * cols + 2 * static_cast<size_t>(i)], &hs, 2);
      (*hc8)["mtp." + name] = pack::Hc8Entry{"mtp." + name, static_cast<uint32_t>(rows), static_cast<uint32_t>(cols),
                                             static_cast<uint32_t>(stride), data};
    }
    put(name, "bf16", rows, cols, bytes);
  }

  WindowMtp(const q4::StateGeometry& target, q4::NativeState& state, int64_t V, uint64_t head_rows) {
    const int E = static_cast<int>(target.hidden), H = static_cast<int>(target.hc_count),
              M = static_cast<int>(target.hc_rank), Hq = static_cast<int>(target.heads),
              Hkv = static_cast<int>(target.kv_heads), D = static_cast<int>(target.head_dim),
              F = static_cast<int>(target.expert_ffn), X = 4;
    add_q8("fc_embedding.weight", E, E);
    add_q8("fc_hidden.weight", E, E);
    add_q8("self_attn.q_proj.weight", E, 2 * Hq * D);
    add_q8("self_attn.k_proj.weight", E, Hkv * D);
    add_q8("self_attn.v_proj.weight", E, Hkv * D);
    add_q8("self_attn.o_proj.weight", Hq * D, E);
    add_q8("mlp.shared_expert.gate_proj.weight", E, F);
    add_q8("mlp.shared_expert.up_proj.weight", E, F);
    add_q8("mlp.shared_expert.down_proj.weight", F, E);
    for (const char* n : {"pre_fc_norm_embedding.weight", "pre_fc_norm_hidden.weight"}) add_f32(n, E);
    for (const char* n : {"attn_hyper_connection.hc_norm.weight", "mlp_hyper_connection.hc_norm.weight",
                          "hyper_connection_mixer.hc_norm.weight"})
      add_f32(n, static_cast<int64_t>(H) * E);
    add_f32("self_attn.k_norm.weight", D);
    add_f32("self_attn.q_norm.weight", D);
    pack::Hc8Table::Map hc8;
    for (const std::string pre : {"attn_hyper_connection.", "mlp_hyper_connection.", "hyper_connection_mixer."}) {
      add_bf16(pre + "input_mix_weight_down.weight", M, H * E, 1.0 / 8192, &hc8);
      add_bf16(pre + "input_mix_weight_up.weight", H * E, M, 1.0 / 1024, &hc8);
      if (pre != "hyper_connection_mixer.") add_bf16(pre + "block_inject_weight.weight", H, H * E, 1.0 / 8192, &hc8);
    }
    add_bf16("mlp.gate.weight", X, E, 1.0 / 2048, nullptr);
    add_bf16("mlp.shared_expert_gate.weight", 1, E, 1.0 / 4096, nullptr);
    // Experts: random 2-bit codes, half scales in [0.01, 0.05].
    const int64_t blob = kernels::s2_blob_bytes(E, F);
    const int64_t scales_at = 2LL * F * (E / 4) + static_cast<int64_t>(E) * (F / 4);
    std::string experts(static_cast<size_t>(X * blob), '\0');
    for (int e = 0; e < X; ++e)
      for (int64_t i = 0; i < blob; ++i) {
        char* b = experts.data() + e * blob;
        if (i < scales_at) {
          b[i] = static_cast<char>(rng());
        } else if ((i - scales_at) % 2 == 0) {
          const uint16_t h = __half_as_ushort(__float2half(0.01f + 0.04f * static_cast<float>(rng() % 1000) / 1000.0f));
          std::memcpy(b + i, &h, 2);
        }
      }
    tree.write("dense", dense);
    tree.write("dense.index", index);
    tree.write("experts", experts);
    sections.dense = {tree.path("dense"), 0, 0};
    sections.dense_index = {tree.path("dense.index"), 0, 0};
    sections.experts = {tree.path("experts"), 0, 0};
    q4::mtp_geometry(g, sections, target);
    pack::Hc8Table::install(std::move(hc8));
    core::LoadPlan plan;
    const bool set_up = drafter.init(sections, g, state, 8, plan, error) &&
                        pack::WeightLoader::create(2)->execute(plan, error) && cudaDeviceSynchronize() == cudaSuccess;
    pack::Hc8Table::install({});
    if (!set_up) {
      if (error.empty()) error = "the draft layer did not set up";
      return;
    }
    std::vector<float> rows(static_cast<size_t>(V * E)), values;
    for (float& x : rows) x = static_cast<float>(rng() % 2001) / 1000.0f - 1.0f;
    std::vector<uint8_t> bytes;
    dflash2_pack::q8_0(rows, bytes, values);
    table = std::make_unique<Dev<uint8_t>>(bytes);
    embedding.table_dev = table->p;
    embedding.row_bytes = static_cast<uint64_t>(E / 32 * 34);
    embedding.rows = static_cast<uint64_t>(V);
    embedding.n_embd = static_cast<uint64_t>(E);
    embedding.type = 8;
    embedding.bytes = bytes.size();
    drafter.embedding = &embedding;
    head.weights = reinterpret_cast<void*>(head_rows);
    head.bytes = static_cast<uint64_t>(V) * (E / 32) * 34;
    head.type = 8;
    head.n_embd = E;
    head.n_vocab = static_cast<int32_t>(V);
    tensors.emplace("output.weight", pack::TensorInfo{"output.weight", 8, {static_cast<uint64_t>(E), static_cast<uint64_t>(V)}, 0, 0});
    if (!drafter.load_head(tensors, head, nullptr, error) && error.empty()) error = "the draft head did not load";
  }
  ~WindowMtp() {
    drafter.release();
    head.weights = nullptr;  // the sequence model's
    embedding.table_dev = nullptr;
  }
};

// Runs another drafter with the DFlash table in force; `corrupt` moves every second draft to
// another id.
struct TableDrafter : q4::WindowDrafter {
  q4::WindowDrafter& inner;
  q4::NativeEmbedding& table;
  bool corrupt = false;
  int32_t vocab = 0;
  int64_t drafted = 0;  // drafts proposed
  std::vector<int32_t> proposed;  // the drafts as the drafter made them
  TableDrafter(q4::WindowDrafter& d, q4::NativeEmbedding& t) : inner(d), table(t) {}
  bool attach(q4::VerifyEngine& e, std::string& error) override { return inner.attach(e, error); }
  void during_window(int32_t rows, int64_t position) override {
    q4::set_native_embedding(&table);
    inner.during_window(rows, position);
    q4::set_native_embedding(nullptr);
  }
  bool take_rows(const q4::WindowResult& w, std::string& error) override {
    q4::set_native_embedding(&table);
    const bool ok = inner.keep(w, error);
    q4::set_native_embedding(nullptr);
    return ok;
  }
  bool propose(const q4::WindowResult& w, int32_t most, int32_t* drafts, int32_t& count, std::string& error) override {
    q4::set_native_embedding(&table);
    const bool ok = inner.after_window(w, most, drafts, count, error);
    q4::set_native_embedding(nullptr);
    proposed.insert(proposed.end(), drafts, drafts + count);
    if (corrupt && count > 1) drafts[1] = (drafts[1] + 1) % vocab;
    drafted += count;
    return ok;
  }
};

// A drafter that proposes what it is told and notes every window it is handed.
struct ScriptedDrafter : q4::WindowDrafter {
  std::vector<std::vector<int32_t>> script;  // the drafts after window w
  struct Seen {
    std::vector<int32_t> ids, next;
    int32_t kept;
    int64_t position;
  };
  std::vector<Seen> seen;
  bool attach(q4::VerifyEngine&, std::string&) override { return true; }
  bool take_rows(const q4::WindowResult& w, std::string&) override {
    seen.push_back({{w.ids, w.ids + w.rows}, {w.next, w.next + w.rows}, w.kept, w.position});
    return true;
  }
  bool propose(const q4::WindowResult& w, int32_t most, int32_t* drafts, int32_t& count, std::string& error) override {
    take_rows(w, error);
    const std::vector<int32_t>& s = script[seen.size() - 1];
    count = std::min(most, static_cast<int32_t>(s.size()));
    std::copy(s.begin(), s.begin() + count, drafts);
    return true;
  }
};
struct SeqWindow {
  int rows;      // 1: no drafts
  int wrong_at;  // the first wrong draft (1 .. rows - 1), or 0: every draft the reference's greedy id
};
// One KV format's run of windows.
struct SeqRun {
  const char* kv;  // the --kv format
  std::vector<SeqWindow> windows;
};
struct SeqCase {
  const char* name;
  std::vector<SeqRun> runs;  // one after the other over the same model
  bool split;      // layer 0 on one card, layer 1 and the head on a second (the hand-off block between)
  bool early_launch;  // the stand-in starts every dependent kernel early
  bool ple;           // per-layer embeddings at layer 1
  std::vector<CommitMode> modes;  // the first checked against the reference, the others give its bits
};

class WindowSequence : public ::testing::TestWithParam<SeqCase> {};

// A 2-layer dense model (width 2048, layer 0 a GDN layer, layer 1 an attention layer with the
// case's KV format, dense FFNs, a 64-row vocabulary) decodes a run of windows with right, wrong
// and no drafts: each window's first row is the id the last one kept, its drafts the reference's
// greedy continuation (one made wrong where the case says); the rows kept are those whose drafts
// the engine's own greedy ids confirm, committed in the case's way. Every window is checked
// against a forward pass in double teacher-forced by the same ids (logits, greedy ids, the
// log-probability records against `token_logprobs` of the reference's logits, the cells it
// stored), and the session's GDN state and committed K/V cells at the end; every further commit
// mode gives the first one's bits.
TEST_P(WindowSequence, WindowsWithRightWrongAndNoDraftsFollowTheReference) {
  const SeqCase& c = GetParam();
  kernels::gr_check_tokens_for_test(1);
  hc_read_kept::take_kept_variants();  // card 0's check, kept for the build
  kernels::set_native_geometry(2);
  q4::set_fused_hc_read(true);
  platform::trace_settings().force_zero_doorbell = false;
  q4::set_lazy_commit(false);
  constexpr int L = 2;
  const int E = 2048, H = 4, R = 256, C = 512, Vg = 256, F = 512, V = 64;
  const size_t HE = static_cast<size_t>(H) * E;
  q4::StateGeometry g = attn_geometry(L);
  g.attn_interval = 2;  // layer 1 the attention layer
  CardWeights weights;
  pack::DenseTensors& dense = weights.dense;
  std::vector<std::unique_ptr<HcWeights>> hc;
  for (int l = 0; l < L; ++l) {
    const std::string b = "blk." + std::to_string(l) + ".";
    hc.push_back(std::make_unique<HcWeights>(E, H, R, true, 100 + 2 * l));
    hc.back()->enter(dense, b + "hc_attn_");
    hc.push_back(std::make_unique<HcWeights>(E, H, R, true, 101 + 2 * l));
    hc.back()->enter(dense, b + "hc_ffn_");
  }
  hc.push_back(std::make_unique<HcWeights>(E, H, R, false, 120));
  hc.back()->enter(dense, "output_hc_");
  gdn_test::Layer gdn(1, 2, E, 200);
  weights.put("blk.0.ssm_alpha.weight", gdn.w_alpha);
  weights.put("blk.0.ssm_beta.weight", gdn.w_beta);
  weights.put("blk.0.ssm_conv1d.weight", gdn.conv_w);
  weights.put("blk.0.ssm_norm.weight", gdn.norm_w);
  weights.put("blk.0.ssm_dt.bias", gdn.dt_bias);
  weights.put("blk.0.ssm_a", gdn.ssm_a);
  const Q80& qkv_m = weights.native("blk.0.attn_qkv.weight", E, C, 300);
  const Q80& gate_m = weights.native("blk.0.attn_gate.weight", E, Vg, 310);
  const Q80& out_m = weights.native("blk.0.ssm_out.weight", Vg, E, 320);
  AttnLayer attn(E, 610);
  attn.enter(dense, 1);
  const Q80* ffn[L][3];
  for (int l = 0; l < L; ++l) {
    const std::string b = "blk." + std::to_string(l) + ".";
    ffn[l][0] = &weights.native(b + "ffn_gate.weight", E, F, 330 + l);
    ffn[l][1] = &weights.native(b + "ffn_up.weight", E, F, 340 + l);
    ffn[l][2] = &weights.native(b + "ffn_down.weight", F, E, 350 + l);
  }
  const Q80& head = weights.native("output.weight", E, V, 400);
  SFormTable table(E, 8, -128, true, 41, V);
  Dev<uint8_t> table_d(table.bytes);
  table.t.address = reinterpret_cast<uint64_t>(table_d.p);
  dense.entries["token_embd.weight"] = table.t;
  const std::vector<float> gdn_start = gdn.state;

  // The per-layer embeddings at layer 1, for the cases that take them.
  std::unique_ptr<WindowPle> ple_rig;
  if (c.ple) {
    ple_rig = std::make_unique<WindowPle>();
    ASSERT_TRUE(ple_rig->opened()) << ple_rig->error;
  }
  const ple_model::Inputs no_ple;
  const ple_model::Inputs& pin = c.ple ? ple_rig->pin : no_ple;
  const std::array<int32_t, 2> tokens_before = {5, 9};
  std::vector<double> ple_hist(pin.history.begin(), pin.history.end());
  std::array<int32_t, 2> tok_hist = tokens_before;

  // The forward pass in double of `ids` after the rows already in the reference's state (the GDN
  // state, the attention layer's cells, the PLE and token histories), which it advances.
  auto forward = [&](const std::vector<int32_t>& ids) {
    const int T = static_cast<int>(ids.size());
    std::vector<std::vector<double>> streams(T), ffn_out(T), post_b(T);
    for (int t = 0; t < T; ++t) {
      streams[t].resize(HE);
      for (size_t i = 0; i < HE; ++i) streams[t][i] = table.values[static_cast<size_t>(ids[t]) * E + i % E];
    }
    for (int l = 0; l < L; ++l) {
      std::vector<double> mix(static_cast<size_t>(T) * E), post_a(static_cast<size_t>(T) * H), y, mag, mixed;
      if (l == 1 && c.ple) {
        // The PLE step with layer 0's write folded in.
        ple_rig->step(ids.data(), T, tok_hist, streams, ffn_out, post_b, ple_hist, nullptr);
      }
      const bool fold = l > 0 && !(l == 1 && c.ple);  // the PLE step folded layer 0's write
      for (int t = 0; t < T; ++t) {
        std::vector<float> prev(ffn_out[t].begin(), ffn_out[t].end()), post(post_b[t].begin(), post_b[t].end());
        const auto r = kernels::hyper_test::read_model(streams[t], hc[2 * l]->norm, hc[2 * l]->m, E, H, R, 1e-6,
                                                       fold ? prev.data() : nullptr, fold ? post.data() : nullptr);
        streams[t] = r.streams;
        std::copy(r.layer_in.begin(), r.layer_in.end(), mix.begin() + static_cast<std::ptrdiff_t>(t) * E);
        std::copy(r.post.begin(), r.post.end(), post_a.begin() + static_cast<std::ptrdiff_t>(t) * H);
      }
      if (l == 1) {
        mixed = attn.forward(mix, T);
      } else {
        const std::vector<double> mq = q81_model(mix);
        std::vector<double> qkv, z;
        qkv_m.apply(mq, T, qkv, mag);
        gate_m.apply(mq, T, z, mag);
        gdn_test::Rows rows(gdn, T, 1);
        rows.qkv.assign(qkv.begin(), qkv.end());
        rows.x.assign(mix.begin(), mix.end());
        rows.z.assign(z.begin(), z.end());
        const gdn_test::Ref ref = gdn_test::reference(gdn, rows, {}, 1e-6f, 1);
        gdn.state.assign(ref.state_after.begin(), ref.state_after.end());
        out_m.apply(q81_model(ref.out), T, mixed, mag);
      }
      std::vector<double> ffn_in(static_cast<size_t>(T) * E);
      for (int t = 0; t < T; ++t) {
        std::vector<float> prev(mixed.begin() + static_cast<std::ptrdiff_t>(t) * E,
                                mixed.begin() + static_cast<std::ptrdiff_t>(t + 1) * E);
        std::vector<float> post(post_a.begin() + static_cast<std::ptrdiff_t>(t) * H,
                                post_a.begin() + static_cast<std::ptrdiff_t>(t + 1) * H);
        const auto r = kernels::hyper_test::read_model(streams[t], hc[2 * l + 1]->norm, hc[2 * l + 1]->m, E, H, R,
                                                       1e-6, prev.data(), post.data());
        streams[t] = r.streams;
        std::copy(r.layer_in.begin(), r.layer_in.end(), ffn_in.begin() + static_cast<std::ptrdiff_t>(t) * E);
        post_b[t] = r.post;
      }
      const std::vector<double> fq = q81_model(ffn_in);
      std::vector<double> gv, uv;
      ffn[l][0]->apply(fq, T, gv, mag);
      ffn[l][1]->apply(fq, T, uv, mag);
      std::vector<double> h(gv.size());
      for (size_t i = 0; i < h.size(); ++i) h[i] = gv[i] / (1.0 + std::exp(-gv[i])) * uv[i];
      ffn[l][2]->apply(q81_model(h), T, y, mag);
      for (int t = 0; t < T; ++t)
        ffn_out[t].assign(y.begin() + static_cast<std::ptrdiff_t>(t) * E,
                          y.begin() + static_cast<std::ptrdiff_t>(t + 1) * E);
    }
    std::vector<double> head_in(static_cast<size_t>(T) * E), logits, mag;
    for (int t = 0; t < T; ++t) {
      std::vector<float> prev(ffn_out[t].begin(), ffn_out[t].end()), post(post_b[t].begin(), post_b[t].end());
      const auto r = kernels::hyper_test::read_model(streams[t], hc[2 * L]->norm, hc[2 * L]->m, E, H, R, 1e-6,
                                                     prev.data(), post.data());
      std::copy(r.layer_in.begin(), r.layer_in.end(), head_in.begin() + static_cast<std::ptrdiff_t>(t) * E);
    }
    head.apply(q81_model(head_in), T, logits, mag);
    for (int32_t id : ids) tok_hist = {tok_hist[1], id};
    return logits;
  };
  // The reference's state, to run a window on and put back.
  struct Saved {
    std::vector<float> gdn;
    std::vector<std::vector<double>> keys, values, idx_raw, ref_k, ref_v;
    std::vector<double> ple_hist;
    std::array<int32_t, 2> tok_hist;
  };
  auto save = [&]() {
    return Saved{gdn.state, attn.keys, attn.values, attn.idx_raw, attn.ref_k, attn.ref_v, ple_hist, tok_hist};
  };
  auto restore = [&](const Saved& s) {
    gdn.state = s.gdn, attn.keys = s.keys, attn.values = s.values, attn.idx_raw = s.idx_raw;
    attn.ref_k = s.ref_k, attn.ref_v = s.ref_v, ple_hist = s.ple_hist, tok_hist = s.tok_hist;
  };
  // The best and second-best entries of row t.
  auto top2 = [&](const std::vector<double>& l, int t, int& best, double& gap) {
    const double* row = l.data() + static_cast<size_t>(t) * V;
    best = static_cast<int>(std::max_element(row, row + V) - row);
    double second = -1e300;
    for (int v = 0; v < V; ++v)
      if (v != best) second = std::max(second, row[v]);
    gap = row[best] - second;
  };

  for (const SeqRun& run : c.runs) {
    const char* kv = run.kv;
    const std::vector<SeqWindow>& windows = run.windows;
    SCOPED_TRACE(kv);
    q4::set_kv_format(kv);
    attn.half_operands = std::string(kv) == "int8";
    // Only fp16 cells lie close enough to the computed rows to tell which way a mixer value on a
    // code boundary rounded; the other formats take the plain rounding.
    attn.settle = std::string(kv) == "fp16";
    const uint64_t bytes = q4::native_session_bytes(g, 64, 4, 0, L);
    Dev<uint8_t> block(bytes);
    q4::NativeState state;
    ASSERT_GT(q4::NativeState::carve(g, 64, 4, block.p, state, 0, L), 0u);
    ASSERT_EQ(state.gdn_count, 1);
    ASSERT_EQ(state.qsa_layers.size(), 1u);
    // The engine's own session and another one whose graphs are lent, for the lent mode.
    Dev<uint8_t> own_block(bytes), other_block(bytes);
    q4::NativeState own, other;
    ASSERT_GT(q4::NativeState::carve(g, 64, 4, own_block.p, own, 0, L), 0u);
    ASSERT_GT(q4::NativeState::carve(g, 64, 4, other_block.p, other, 0, L), 0u);
    const int64_t W = static_cast<int64_t>(gdn.state_floats());
    if (c.ple) {
      ple_rig->bind(state);
      ASSERT_NE(state.ple_state, nullptr);
      ASSERT_TRUE(state.ple_bound());
    }
    // What the first mode gave: each window's ids and logits, the rows kept, and the session's
    // GDN state and KV planes at the end.
    std::vector<std::vector<int32_t>> first_ids, first_got;
    std::vector<int32_t> dflash_proposed;  // every draft of the first DFlash 2 run
    std::vector<std::vector<float>> first_logits;
    std::vector<int> first_kept;
    std::vector<float> first_gdn;
    std::vector<uint8_t> first_planes;
    for (size_t mode = 0; mode < c.modes.size(); ++mode) {
      const CommitMode how = c.modes[mode];
      SCOPED_TRACE(::testing::Message() << "commit mode " << static_cast<int>(how));
      ASSERT_EQ(cudaMemcpy(state.gdn_states, gdn_start.data(), W * 4, cudaMemcpyHostToDevice), cudaSuccess);
      state.qsa_layers[0].reset_ring(g, nullptr);
      state.token_hist = tokens_before;
      if (c.ple) {
        ASSERT_EQ(cudaMemcpy(state.ple_state, pin.history.data(), pin.history.size() * 4, cudaMemcpyHostToDevice),
                  cudaSuccess);
      }
      q4::set_lazy_commit(how == CommitMode::lazy || how == CommitMode::early);
      std::unique_ptr<testing_support::ScopedCards> cards;
      q4::MappedBlock handoff;
      if (c.split) {
        cards = std::make_unique<testing_support::ScopedCards>("5090,5090");
        handoff.bytes = 8 * ((H + 1) * static_cast<uint64_t>(E) + H) * 4;
        ASSERT_TRUE(q4::host_alloc_mapped(handoff.bytes, handoff.host, handoff.dev));
      }
      std::string why;
      q4::VerifyEngine stages[2];
      const int count = c.split ? 2 : 1;
      for (int i = 0; i < count; ++i) {
        q4::VerifyEngine& e = stages[i];
        if (count == 2) {
          (i == 0 ? e.end_layer : e.first_layer) = 1;
          (i == 0 ? e.handoff_out : e.handoff_in) = handoff.dev;
        }
        cudaSetDevice(i);
        ASSERT_TRUE(e.setup(dense, g, how == CommitMode::lent ? own : state, q4::TierView{}, nullptr, 8, why)) << why;
        e.gate_silu = true;
        e.early_setting = how == CommitMode::early ? 1 : 0;
      }
      cudaSetDevice(0);
      if (count == 2) stages[0].next_stage = &stages[1];
      q4::VerifyEngine& e = stages[0];
      q4::VerifyEngine& last = stages[count - 1];
      // Lent graphs: the other session's windows of every row count the case runs, then this
      // session bound, taking that set with every graph stale.
      std::map<int, cudaGraphExec_t> lent;
      if (how == CommitMode::lent) {
        for (q4::NativeState* s : {&own, &other}) s->qsa_layers[0].reset_ring(g, nullptr);
        ASSERT_TRUE(e.bind_session(&other, why, true)) << why;
        for (const SeqWindow& sw : windows) {
          const std::vector<int32_t> any(static_cast<size_t>(sw.rows), 5);
          std::vector<int32_t> out(static_cast<size_t>(sw.rows));
          ASSERT_TRUE(e.run_window(sw.rows, any.data(), 0, nullptr, nullptr, out.data(), why)) << why;
          lent[sw.rows] = e.zero_bank[static_cast<size_t>(sw.rows)];
          ASSERT_NE(lent[sw.rows], nullptr);
        }
        ASSERT_TRUE(e.bind_session(&state, why, false)) << why;
        for (const auto& [rows, graph] : lent) {
          EXPECT_EQ(e.zero_bank[static_cast<size_t>(rows)], graph);
          EXPECT_TRUE(e.zero_stale[static_cast<size_t>(rows)]);
        }
      }
      if (how == CommitMode::mtp) {
        // Windows of the next token and the draft layer's draft (one a window: a pass of the draft
        // layer takes some 0.5 s on the stand-in) until they have produced the first mode's first
        // three tokens.
        std::vector<int32_t> want;
        for (size_t w = 0; w < first_got.size(); ++w)
          want.insert(want.end(), first_got[w].begin(), first_got[w].begin() + first_kept[w]);
        want.resize(std::min<size_t>(want.size(), 3));
        const pack::DenseTensor& out = dense.entries.at("output.weight");
        WindowMtp mtp(g, state, V, out.alt_address);
        ASSERT_TRUE(mtp.error.empty()) << mtp.error;
        mtp.drafter.threshold = 0.0f;
        q4::MtpWindowDrafter drafter(mtp.drafter);
        ASSERT_TRUE(drafter.attach(e, why)) << why;
        drafter.start(0);
        q4::DraftedDecode decode;
        decode.next = 3;
        decode.most = 1;
        std::vector<int32_t> produced;
        int windows_run = 0;
        int64_t drafted = 0;
        while (produced.size() < want.size() && windows_run < 16) {
          const bool ran = q4::drafted_window(e, &drafter, decode, produced, why);
          ASSERT_TRUE(ran) << why;
          drafted += static_cast<int64_t>(decode.drafts.size());
          ++windows_run;
        }
        ASSERT_GE(produced.size(), want.size());
        produced.resize(want.size());
        EXPECT_EQ(produced, want) << "the greedy tokens of windows drafted by the MTP draft layer";
        EXPECT_GT(drafted, 0);
        EXPECT_EQ(mtp.drafter.drafts, windows_run);
        for (int i = count - 1; i >= 0; --i) stages[i].shutdown();
        if (handoff.host != nullptr) cudaFreeHost(handoff.host);
        continue;
      }
      if (how == CommitMode::dflash || how == CommitMode::dflash_corrupted || how == CommitMode::dflash_late) {
        // Windows of the next token and the drafter's drafts (three a window) until they have
        // produced the first mode's first three tokens: the same greedy tokens whatever was
        // drafted. The drafts are all cut, so that is three windows: the first (no drafts), one
        // carrying the drafts made after it, and one after a window whose drafts were cut (a DFlash
        // 2 window takes some 1.3 s on the stand-in; further windows take the third's path again).
        std::vector<int32_t> want;
        for (size_t w = 0; w < first_got.size(); ++w)
          want.insert(want.end(), first_got[w].begin(), first_got[w].begin() + first_kept[w]);
        want.resize(std::min<size_t>(want.size(), 3));
        const pack::DenseTensor& out = dense.entries.at("output.weight");
        WindowDflash df(E, V, L, out.alt_address);
        ASSERT_TRUE(df.error.empty()) << df.error;
        const bool early = how == CommitMode::dflash_corrupted;
        q4::Dflash2WindowDrafter inner(df.drafter, 0, early);
        TableDrafter drafter(inner, df.embedding);
        drafter.corrupt = how != CommitMode::dflash;
        drafter.vocab = V;
        ASSERT_TRUE(drafter.attach(e, why)) << why;
        inner.start(0);
        q4::DraftedDecode decode;
        decode.next = 3;
        std::vector<int32_t> produced;
        int windows_run = 0;
        while (produced.size() < want.size() && windows_run < 16) {
          const bool ran = q4::drafted_window(e, &drafter, decode, produced, why);
          ASSERT_TRUE(ran) << why;
          ++windows_run;
        }
        ASSERT_GE(produced.size(), want.size());
        produced.resize(want.size());
        EXPECT_EQ(produced, want) << "the greedy tokens of windows drafted by DFlash 2";
        EXPECT_GT(drafter.drafted, 0);
        EXPECT_EQ(df.drafter.drafts, static_cast<uint64_t>(windows_run));
        EXPECT_EQ(inner.early_commits(), early ? windows_run : 0);
        if (dflash_proposed.empty()) {
          dflash_proposed = drafter.proposed;
        } else {
          EXPECT_EQ(drafter.proposed, dflash_proposed) << "the drafts after early and late commits";
        }
        for (int i = count - 1; i >= 0; --i) stages[i].shutdown();
        if (handoff.host != nullptr) cudaFreeHost(handoff.host);
        continue;
      }
      gdn.state = gdn_start;
      ple_hist.assign(pin.history.begin(), pin.history.end());
      tok_hist = tokens_before;
      attn.keys.clear(), attn.values.clear(), attn.idx_raw.clear(), attn.ref_k.clear(), attn.ref_v.clear();
      int32_t next = 3;  // the id the prompt ended with
      int64_t pos = 0;
      // The drafted mode: each window's drafts as the first mode ran them, then ids no window may
      // carry (past the vocabulary, negative), which the step cuts.
      ScriptedDrafter scripted;
      q4::DraftedDecode decode;
      const bool drafted = how == CommitMode::drafted;
      if (drafted) {
        const auto drafts_of = [&](size_t w) {
          std::vector<int32_t> d;
          if (w < first_ids.size()) d.assign(first_ids[w].begin() + 1, first_ids[w].end());
          d.insert(d.end(), {V + 7, -1, 2});
          return d;
        };
        for (size_t w = 0; w < windows.size(); ++w) scripted.script.push_back(drafts_of(w + 1));
        decode.next = next;
        decode.position = pos;
        decode.drafts = drafts_of(0);
        scripted.start(pos);
        // A window that would start with an id past the vocabulary is refused before it runs.
        q4::DraftedDecode bad = decode;
        bad.next = V;
        std::vector<int32_t> none;
        EXPECT_FALSE(q4::drafted_window(e, &scripted, bad, none, why));
        EXPECT_EQ(why, "qwen4exp: the window's token 64 is outside the vocabulary");
        EXPECT_TRUE(scripted.seen.empty());
        EXPECT_TRUE(none.empty());
      }
      int full_right = 0, wrong_cut = 0;  // windows of drafts all kept; cut at their wrong draft
      bool any_wrong = false, any_right = false;
      for (size_t w = 0; w < windows.size(); ++w) {
        const SeqWindow& sw = windows[w];
        const int n = sw.rows;
        any_wrong = any_wrong || sw.wrong_at > 0;
      any_right = any_right || (sw.wrong_at == 0 && n > 1);
        SCOPED_TRACE(::testing::Message() << "window " << w << ": " << n << " rows from " << pos);
        std::vector<int32_t> ids;
        if (mode == 0) {
          // The drafts: the reference's greedy continuation one row at a time (the cells it has not
          // stored yet rounded to fp16), the one at wrong_at moved to the next id.
          const Saved before = save();
          ids.push_back(next);
          for (int j = 1; j < n; ++j) {
            int best;
            double gap;
            top2(forward({ids.back()}), 0, best, gap);
            ids.push_back(j == sw.wrong_at ? (best + 1) % V : best);
          }
          restore(before);
        } else {
          ids = first_ids[w];
        }
        std::vector<int32_t> got(static_cast<size_t>(n), -1);
        // An early commit waits at most 0.5 ms for the last commit to show: settled first, it does.
        const bool early_one = how == CommitMode::early && n == 1 && e.commit_graph != nullptr;
        if (early_one) {
          ASSERT_TRUE(e.commit(why)) << why;
        }
        hostcuda::set_device_clock_slowdown(20.0);
        if (c.early_launch) hostcuda::set_programmatic_launch(hostcuda::ProgrammaticLaunch::early_start);
        std::vector<int32_t> produced;
        const bool ran = drafted ? q4::drafted_window(e, &scripted, decode, produced, why)
                                 : e.run_window(n, ids.data(), pos, nullptr, nullptr, got.data(), why);
        hostcuda::set_programmatic_launch(hostcuda::ProgrammaticLaunch::serial);
        hostcuda::set_device_clock_slowdown(1.0);
        ASSERT_TRUE(ran) << why;
        if (drafted) {
          // The step ran the first mode's window, handed the drafter all its greedy ids, and moved
          // past the rows it kept.
          ASSERT_EQ(scripted.seen.size(), w + 1);
          const ScriptedDrafter::Seen& seen = scripted.seen.back();
          EXPECT_EQ(seen.ids, ids);
          EXPECT_EQ(seen.position, pos);
          got = seen.next;
          ASSERT_EQ(got.size(), static_cast<size_t>(n));
          EXPECT_EQ(seen.kept, first_kept[w]);
          EXPECT_EQ(produced, std::vector<int32_t>(got.begin(), got.begin() + seen.kept));
          EXPECT_EQ(decode.position, pos + seen.kept);
          EXPECT_EQ(decode.next, got[static_cast<size_t>(seen.kept - 1)]);
          EXPECT_EQ(scripted.kept_end(), pos + seen.kept);
        }
        if (early_one) {
          EXPECT_EQ(e.early_mismatch, 1) << "the one-token window committed on the card";
        }
        std::vector<float> logits(static_cast<size_t>(n) * V);
        cudaSetDevice(count - 1);
        ASSERT_EQ(cudaMemcpy(logits.data(), last.pieces.logits, logits.size() * 4, cudaMemcpyDeviceToHost), cudaSuccess);
        cudaSetDevice(0);
        // The engine's greedy ids decide what is kept (the reference is teacher-forced by them).
        int kept = 1;
        while (kept < n && ids[static_cast<size_t>(kept)] == got[static_cast<size_t>(kept - 1)]) ++kept;
        if (mode > 0) {
          EXPECT_EQ(got, first_got[w]) << "greedy ids";
          EXPECT_EQ(std::memcmp(logits.data(), first_logits[w].data(), logits.size() * 4), 0) << "logits";
        } else {
          first_ids.push_back(ids);
          first_logits.push_back(logits);
          first_kept.push_back(kept);
          // The stored cells of every row so far (checked below against the rows the reference
          // computes) stand in for the reference's own storage rounding.
          const StoredCells cells = read_cells(state.qsa_layers[0], g, static_cast<int>(pos) + n);
          const int D = AttnLayer::kDim;
          attn.stored_k.assign(cells.k.size(), 0.0f);
          attn.stored_v.assign(cells.v.size(), 0.0f);
          for (size_t q = 0; q < cells.k.size() / D; ++q) {
            const std::vector<double> kp =
                cells.k_turned ? hadamard(cells.k.data() + q * D) : std::vector<double>(cells.k.data() + q * D, cells.k.data() + (q + 1) * D);
            const std::vector<double> vp =
                cells.v_turned ? hadamard(cells.v.data() + q * D) : std::vector<double>(cells.v.data() + q * D, cells.v.data() + (q + 1) * D);
            std::copy(kp.begin(), kp.end(), attn.stored_k.begin() + static_cast<std::ptrdiff_t>(q * D));
            std::copy(vp.begin(), vp.end(), attn.stored_v.begin() + static_cast<std::ptrdiff_t>(q * D));
          }
          // The reference runs the kept rows on its own state (which they advance) and the rest on
          // a copy it then drops.
          std::vector<double> want = forward(std::vector<int32_t>(ids.begin(), ids.begin() + kept));
          const Saved before = save();
          if (kept < n) {
            const std::vector<double> rest = forward(std::vector<int32_t>(ids.begin() + kept, ids.end()));
            want.insert(want.end(), rest.begin(), rest.end());
          }
          // The window's cells against the rows the reference computed: within 1e-3 past the
          // format's rounding (kv_bound: half a grid step with the scale's rounding, 1e-5 of the
          // group's largest value for fp32 sums); 0 measured past it for fp16, 2e-4 where a mixer
          // value on an 8-bit code boundary rounds the other way. A wrong cell is off by some 0.1.
          double kv_worst = 0;
          for (int t = 0; t < n; ++t) {
            const size_t cell = static_cast<size_t>(pos + t);
            const std::vector<double>& kr = attn.ref_k[cell];
            const std::vector<double>& vr = attn.ref_v[cell];
            const std::vector<double> ks = cells.k_turned ? hadamard(kr.data()) : kr;
            const std::vector<double> vs = cells.v_turned ? hadamard(vr.data()) : vr;
            for (int d = 0; d < D; ++d) {
              kv_worst = std::max(kv_worst, std::fabs(cells.k[cell * D + d] - ks[d]) - kv_bound(cells.code, false, ks.data(), d));
              kv_worst = std::max(kv_worst, std::fabs(cells.v[cell * D + d] - vs[d]) - kv_bound(cells.code, true, vs.data(), d));
            }
          }
          EXPECT_LE(kv_worst, 1e-3) << "the window's stored cells";
          restore(before);
          // Logits within 1e-3 (the dense windows' bound: fp32 sums, the reads' fast logistic and
          // exponent, and one 8-bit activation on a rounding boundary rounding the other way: 1e-7
          // measured without one, 5.7e-4 in the k8v4 window with one; a misplaced cell or state
          // row moves them by some 3e-2); the reference's greedy id wherever its top-2 gap is no
          // tie (under 1e-3 or twice the largest logit difference).
          double worst = 0;
          for (size_t i = 0; i < want.size(); ++i) worst = std::max(worst, std::fabs(logits[i] - want[i]));
          EXPECT_LT(worst, 1e-3);
          // The rows the reference keeps: those whose drafts its own greedy ids confirm. Where no
          // row deciding them is a tie, the engine keeps as many.
          int want_kept = 1;
          bool tie = false;
          for (int t = 0; t < n; ++t) {
            int best;
            double gap;
            top2(want, t, best, gap);
            if (gap >= std::max(1e-3, 2 * worst)) {
              EXPECT_EQ(got[static_cast<size_t>(t)], best) << "row " << t << " gap " << gap;
            } else if (t < want_kept) {
              tie = true;
            }
            if (t + 1 == want_kept && want_kept < n && best == ids[static_cast<size_t>(want_kept)]) ++want_kept;
          }
          if (!tie) {
            EXPECT_EQ(kept, want_kept);
          }
          if (sw.wrong_at == 0 && n > 1 && kept == n) ++full_right;
          if (sw.wrong_at > 0 && kept == sw.wrong_at) ++wrong_cut;
          // The log-probability records of the window's ids: `token_logprobs` of the reference's
          // logits (as float), within 2e-3 (a log-sum-exp and a logit, each within 1e-3), and the
          // same best id where the row's gap is no tie.
          std::vector<kernels::LogprobRecord> records(static_cast<size_t>(n)), want_records(static_cast<size_t>(n));
          ASSERT_TRUE(e.read_logits_rows(0, n, ids.data(), 2, records.data(), true));
          {
            const std::vector<float> want_f(want.begin(), want.end());
            Dev<float> want_d(want_f);
            Dev<int32_t> ids_d(ids);
            Dev<uint8_t> work(static_cast<size_t>(kernels::token_logprobs_buffer_bytes(n, V)));
            const size_t chunk = static_cast<size_t>((V + kernels::kLogprobChunk - 1) / kernels::kLogprobChunk) *
                                 kernels::kLogprobChunkBytes * n;
            auto* out = reinterpret_cast<kernels::LogprobRecord*>(work.p + chunk);
            kernels::token_logprobs(want_d.p, n, V, ids_d.p, 2, out,
                                    reinterpret_cast<kernels::LogprobChunk*>(work.p), nullptr);
            ASSERT_EQ(cudaMemcpy(want_records.data(), out, want_records.size() * sizeof(kernels::LogprobRecord),
                                 cudaMemcpyDeviceToHost),
                      cudaSuccess);
          }
          for (int t = 0; t < n; ++t) {
            const kernels::LogprobRecord &a = records[static_cast<size_t>(t)], &b = want_records[static_cast<size_t>(t)];
            EXPECT_NEAR(a.lse, b.lse, 1e-3) << "row " << t;
            EXPECT_NEAR(a.logprob, b.logprob, 2e-3) << "row " << t;
            EXPECT_NEAR(a.top[0].logprob, b.top[0].logprob, 2e-3) << "row " << t;
            int best;
            double gap;
            top2(want, t, best, gap);
            if (gap >= std::max(1e-3, 2 * worst)) {
              EXPECT_EQ(a.top[0].id, b.top[0].id) << "row " << t;
            }
          }
        }
        if (mode > 0) {
          EXPECT_EQ(kept, first_kept[w]);
        }
        switch (how) {
          case CommitMode::drafted: break;  // the step committed
          case CommitMode::deferred: ASSERT_TRUE(e.commit_event(kept, why)) << why; break;
          default: ASSERT_TRUE(e.commit_rows(kept, why, 3)) << why;
        }
        if (mode == 0) first_got.push_back(got);
        next = got[static_cast<size_t>(kept - 1)];
        pos += kept;
      }
      ASSERT_TRUE(e.commit(why)) << why;
      // The lent graphs ran, updated in place.
      for (const auto& [rows, graph] : lent) {
        EXPECT_EQ(e.zero_bank[static_cast<size_t>(rows)], graph);
        EXPECT_FALSE(e.zero_stale[static_cast<size_t>(rows)]);
      }
      for (int i = 0; i < count; ++i) {
        cudaSetDevice(i);
        ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
      }
      cudaSetDevice(0);
      std::vector<float> gdn_now(static_cast<size_t>(W));
      ASSERT_EQ(cudaMemcpy(gdn_now.data(), state.gdn_states, W * 4, cudaMemcpyDeviceToHost), cudaSuccess);
      const StoredCells cells = read_cells(state.qsa_layers[0], g, static_cast<int>(pos));
      std::vector<uint8_t> planes;
      for (const auto& plane : cells.bytes) planes.insert(planes.end(), plane.begin(), plane.end());
      if (mode == 0) {
        // The GDN state after every kept row within 1e-3 of the reference's (relative above 1;
        // the float recurrence gives some 1e-7, an 8-bit mixer code rounding the other way some
        // 1e-4); the state the windows started from lies some 1.8 away.
        EXPECT_LT(gdn_test::max_rel(gdn_now, gdn.state), 1e-3);
        EXPECT_GT(gdn_test::max_rel(gdn_now, gdn_start), 0.1);
        // Every committed cell is the reference's row of the kept token at that position (a
        // rejected row's cell was written again by the next window).
        ASSERT_EQ(attn.ref_k.size(), static_cast<size_t>(pos));
        double kv_worst = 0;
        const int D = AttnLayer::kDim;
        for (size_t cell = 0; cell < static_cast<size_t>(pos); ++cell) {
          const std::vector<double> ks = cells.k_turned ? hadamard(attn.ref_k[cell].data()) : attn.ref_k[cell];
          const std::vector<double> vs = cells.v_turned ? hadamard(attn.ref_v[cell].data()) : attn.ref_v[cell];
          for (int d = 0; d < D; ++d) {
            kv_worst = std::max(kv_worst, std::fabs(cells.k[cell * D + d] - ks[d]) - kv_bound(cells.code, false, ks.data(), d));
            kv_worst = std::max(kv_worst, std::fabs(cells.v[cell * D + d] - vs[d]) - kv_bound(cells.code, true, vs.data(), d));
          }
        }
        EXPECT_LE(kv_worst, 1e-3) << "the committed cells";
        // The session's token history ends in the last two kept ids; its PLE history is the one
        // after the last kept row (1e-4 relative, as the PLE kernels' own tests: their fast
        // exponent and square roots).
        EXPECT_EQ(state.token_hist, tok_hist);
        if (c.ple) {
          std::vector<float> kept(pin.history.size());
          ASSERT_EQ(cudaMemcpy(kept.data(), state.ple_state, kept.size() * 4, cudaMemcpyDeviceToHost), cudaSuccess);
          ple_model::expect_close(kept, ple_hist, 1e-4, "kept PLE history");
        }
        // Some window of drafts was kept whole, and some cut at its wrong draft.
        if (any_right) {
        EXPECT_GT(full_right, 0);
      }
        if (any_wrong) {
          EXPECT_GT(wrong_cut, 0);
        }
        first_gdn = gdn_now;
        first_planes = planes;
      } else {
        EXPECT_EQ(std::memcmp(gdn_now.data(), first_gdn.data(), gdn_now.size() * 4), 0) << "GDN state";
        EXPECT_EQ(planes, first_planes) << "KV planes";
      }
      for (int i = count - 1; i >= 0; --i) stages[i].shutdown();
      if (handoff.host != nullptr) cudaFreeHost(handoff.host);
    }
    own.release_layers();
    other.release_layers();
    state.release_layers();
  }
  q4::set_lazy_commit(false);
  q4::set_kv_format("fp16");
  kernels::set_native_geometry(0);
}

// The commits-and-drafters case keeps its rows plainly, lazily and early and once more on lent
// graphs, then runs them through the decode loop's drafted step (scripted drafts, DFlash 2 drafts
// with some corrupted, committed early and late, MTP drafts); the two-card case keeps them plainly
// and deferred. About 8 s each on the stand-in (the weights about 1 s, a window 0.25 to 0.6 s),
// the commits-and-drafters case some 20 s (a DFlash 2 window some 1.3 s, an MTP one some 2.4 s).
INSTANTIATE_TEST_SUITE_P(
    KvFormatsAndChains, WindowSequence,
    ::testing::Values(
        // Every format over one model (its weights made once), the window lengths 1 to 8 among them.
        SeqCase{"formats",
                {{"fp16", {{8, 0}}},
                 {"int8", {{5, 0}, {1, 0}}},
                 {"q4_0", {{6, 0}, {2, 1}}},
                 {"k8v4", {{7, 3}}},
                 {"k8v5", {{4, 0}, {2, 1}}},
                 {"nvfp4", {{3, 1}}}},
                false, false, false, {CommitMode::plain}},
        // The windows' rows kept plainly, lazily, early and on lent graphs, then the same windows
        // through the decode loop's step: scripted drafts, then the drafters'.
        SeqCase{"commits_and_drafters", {{"fp16", {{2, 0}, {1, 0}, {3, 2}}}}, false, false, false,
                {CommitMode::plain, CommitMode::lazy, CommitMode::early, CommitMode::lent, CommitMode::drafted,
                 CommitMode::dflash_corrupted, CommitMode::dflash_late, CommitMode::mtp}},
        // Two cards, dependent kernels started early, per-layer embeddings at layer 1 (gathered at
        // the second card's launch, their history kept by the commits): the hand-off carries the
        // rows.
        SeqCase{"two_cards_ple", {{"fp16", {{3, 0}, {1, 0}, {2, 1}}}}, true, true, true,
                {CommitMode::plain, CommitMode::deferred}}),
    [](const ::testing::TestParamInfo<SeqCase>& info) { return std::string(info.param.name); });

}  // namespace window_layers
}  // namespace trevik::test
