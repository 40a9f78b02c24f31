// NVFP4 expert products (inline, batched and layer forms) against a double model over the
// dequantised weights and the activations as the quantizers coded them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "fp4_experts.h"
#include "fp4_support.h"

namespace {

using namespace fp4_test;
struct Batched {
  std::vector<float> mid, out;
  std::vector<uint8_t> mid_q;
  std::vector<float> mid_scales;
  std::vector<int> padded;
  int batches;
};

// The batched path over one group of experts, with the given row budget.
Batched run_group(const Experts& x, Dev<uint8_t>& blobs, const std::vector<int>& off, Dev<int>& d_off,
                  Dev<int>& d_tokens, Dev<uint8_t>& tq, Dev<float>& ts, int64_t tokens, int64_t budget) {
  const int64_t rows = off.back();
  const int64_t capacity = std::max(budget, tokens);  // a single expert's rows always fit
  Dev<float> mid(capacity * x.I), out(rows * x.H, -7.0f), mid_scales(fp4::padded_rows(capacity, 16));
  Dev<uint8_t> mid_q(fp4::token_tile_bytes(capacity, x.I, 16));
  Dev<int> padded(17), rebased(17);
  fp4::Group g;
  g.experts = static_cast<int>(x.E);
  for (int64_t e = 0; e < x.E; ++e) g.weights[e] = reinterpret_cast<int64_t>(blobs.p + e * x.stride);
  g.host_offsets = off.data();
  g.row_offsets = d_off.p;
  g.token_rows = d_tokens.p;
  g.a = tq.p;
  g.a_row_scales = ts.p;
  g.a_rows = tokens;
  g.down_offset = x.down_offset;
  g.tail_offset = x.tail_offset;
  g.mid = mid.p;
  g.out = out.p;
  g.mid_q = mid_q.p;
  g.mid_scales = mid_scales.p;
  g.padded_offsets = padded.p;
  g.rebased_offsets = rebased.p;
  g.hidden = static_cast<int>(x.H);
  g.width = static_cast<int>(x.I);
  Batched b;
  b.batches = fp4::count_batches(g, budget, nullptr);
  b.mid = mid.get();
  b.out = out.get();
  b.mid_q = mid_q.get();
  b.mid_scales = mid_scales.get();
  b.padded = padded.get();
  return b;
}

// One batch over every expert: gate/up, the intermediate's coding and down each match the model;
// cutting the group into more batches gives the same bits.
TEST(Fp4Gemm, BatchedPathMatchesTheModel) {
  const Experts x(512, 512, 3, 11);
  const std::vector<int> off = {0, 5, 5, 135};  // 5, 0 and 130 rows
  const int64_t tokens = 140, rows = off.back();
  const std::vector<int> token_rows = pick_tokens(off, tokens, 5);
  const std::vector<float> src = make_rows(tokens, x.H, 9);
  Dev<uint8_t> blobs(x.bytes), tq(fp4::quantized_bytes(tokens, x.H));
  Dev<float> d_src(src), ts(tokens);
  Dev<int> d_off(off), d_tokens(token_rows);
  fp4::quantize_tokens(d_src.p, tokens, x.H, x.H, tq.p, ts.p, nullptr, false);
  const std::vector<uint8_t> h_tq = tq.get();
  const std::vector<float> h_ts = ts.get();

  const Batched one = run_group(x, blobs, off, d_off, d_tokens, tq, ts, tokens, 1024);
  EXPECT_EQ(1, one.batches);
  const std::vector<double> mid = gate_up_ref(x, off, token_rows, h_tq, h_ts, tokens, false, Act{}, true);
  expect_rows_close(mid, std::vector<float>(one.mid.begin(), one.mid.begin() + rows * x.I), rows, x.I, 1e-3,
                    "gate/up");
  const std::vector<double> out = down_ref(x, off, one.padded, one.mid_q, one.mid_scales, false, false);
  expect_rows_close(out, one.out, rows, x.H, 1e-3, "down");

  expect_cpu_pool_close(x, off, token_rows, src, one.out);

  const Batched three = run_group(x, blobs, off, d_off, d_tokens, tq, ts, tokens, 1);
  EXPECT_EQ(3, three.batches);
  EXPECT_EQ(one.out, three.out);
}

TEST(Fp4Gemm, BatchesCutByTheRowBudget) {
  const Experts x(512, 512, 3, 12);
  const std::vector<int> off = {0, 100, 200, 300};
  const int64_t tokens = 100;
  std::vector<int> token_rows(300);
  for (int i = 0; i < 300; ++i) token_rows[i] = i % 100;
  Dev<uint8_t> blobs(x.bytes), tq(fp4::quantized_bytes(tokens, x.H), 0);
  Dev<float> ts(tokens, 0.0f);
  Dev<int> d_off(off), d_tokens(token_rows);
  const std::pair<int64_t, int> cases[] = {{250, 2}, {50, 3}, {300, 1}};
  for (const auto& [budget, batches] : cases)
    EXPECT_EQ(batches, run_group(x, blobs, off, d_off, d_tokens, tq, ts, tokens, budget).batches)
        << "budget " << budget;
}

// The layer form over all experts: blobs by table or by base and stride, SiLU, GELU and the
// softcaps, down rows to their destinations in fp16 or float, one and two terms.
TEST(Fp4Gemm, LayerFormMatchesTheModel) {
  struct Case {
    int64_t H, I;
    bool two_terms, table, f16;
    Act act;
  };
  const Case cases[] = {
      {512, 512, false, true, false, Act{}},
      {512, 512, false, false, true, Act{true, {0, 0}}},
      {512, 512, false, true, false, Act{false, {8.0f, 4.0f}}},
      {2048, 704, true, false, false, Act{}},  // gate: 1408 rows on 128-row tiles; down: 256-row tiles
  };
  const std::vector<int> off = {0, 3, 3, 133};
  for (const Case& c : cases) {
    const Experts x(c.H, c.I, 3, 21);
    const int64_t tokens = 70, rows = off.back();
    const std::vector<int> token_rows = pick_tokens(off, tokens, 3);
    Dev<uint8_t> blobs(x.bytes), tq(fp4::quantized_bytes(tokens, fp4::positions(x.H, c.two_terms)));
    std::vector<float> src = make_rows(tokens, x.H, 4);
    if (c.f16)
      for (float& v : src) v /= 64;  // keeps the outputs in fp16 range
    Dev<float> d_src(src), ts(tokens);
    Dev<int> d_off(off), d_tokens(token_rows), padded(4), blk(4);
    std::vector<const void*> table;
    for (int64_t e = 0; e < x.E; ++e) table.push_back(blobs.p + e * x.stride);
    Dev<const void*> d_table(table);
    fp4::plan_blocks(d_off.p, 3, padded.p, blk.p, nullptr);
    fp4::quantize_tokens(d_src.p, tokens, x.H, x.H, tq.p, ts.p, nullptr, c.two_terms);
    const int64_t blocks = (rows + 127) / 128 + x.E;

    fp4::GemmDesc up;
    up.n = 2 * x.I;
    up.k = x.H;
    up.experts = 3;
    up.a = tq.p;
    up.a_row_scales = ts.p;
    up.a_rows = tokens;
    up.row_offsets = d_off.p;
    up.token_rows = d_tokens.p;
    up.gate = true;
    up.tail_offset = x.tail_offset;
    if (c.table) up.expert_table = d_table.p;
    else up.expert_base = blobs.p, up.expert_stride = x.stride;
    up.blk_off = blk.p;
    up.blocks = blocks;
    up.act_params[0] = c.act.caps[0];
    up.act_params[1] = c.act.caps[1];
    up.gelu = c.act.gelu;
    up.two_terms = c.two_terms;
    Dev<float> mid(rows * x.I);
    up.out = mid.p;
    up.ldo = x.I;
    fp4::gemm(up, nullptr);
    const std::vector<float> h_mid = mid.get();
    expect_rows_close(gate_up_ref(x, off, token_rows, tq.get(), ts.get(), tokens, c.two_terms, c.act, false), h_mid,
                      rows, x.I, 1e-3, "layer gate/up");

    Dev<uint8_t> mq(fp4::token_tile_bytes(rows, fp4::positions(x.I, c.two_terms), 3));
    Dev<float> ms(fp4::padded_rows(rows, 3));
    fp4::quantize(mid.p, nullptr, d_off.p, padded.p, 3, mq.p, ms.p, x.I, x.I, rows, nullptr, c.two_terms);
    std::vector<int> dst(rows);
    for (int64_t i = 0; i < rows; ++i) dst[i] = static_cast<int>((i * 11) % rows);  // a permutation (11 and 133 coprime)
    Dev<int> d_dst(dst);
    fp4::GemmDesc down = up;
    down.matrix_offset = x.down_offset;
    down.n = x.H;
    down.k = x.I;
    down.a = mq.p;
    down.a_row_scales = ms.p;
    down.padded_offsets = padded.p;
    down.token_rows = nullptr;
    down.gate = false;
    down.dst_rows = d_dst.p;
    down.ldo = x.H;
    Dev<float> out(rows * x.H);
    Dev<uint16_t> out16(rows * x.H);
    down.out = c.f16 ? nullptr : out.p;
    down.out_f16 = c.f16 ? out16.p : nullptr;
    fp4::gemm(down, nullptr);
    const std::vector<double> want = down_ref(x, off, padded.get(), mq.get(), ms.get(), c.two_terms, true);
    std::vector<float> got(rows * x.H);
    const std::vector<float> h_out = out.get();
    const std::vector<uint16_t> h_out16 = out16.get();
    for (int64_t i = 0; i < rows; ++i)
      for (int64_t o = 0; o < x.H; ++o)
        got[i * x.H + o] = c.f16 ? trevik::hostcuda::half_to_float(h_out16[dst[i] * x.H + o]) : h_out[dst[i] * x.H + o];
    expect_rows_close(want, got, rows, x.H, c.f16 ? 1e-3 + 1.0 / 1024 : 1e-3, "layer down",
                      c.f16 ? std::ldexp(1.0, -25) : 1e-30);  // fp16: relative rounding, half a subnormal step
  }
}

TEST(Fp4Gemm, NothingToDoLaunchesNothing) {
  fp4::GemmDesc inline_form;
  inline_form.n = 1024;
  inline_form.k = 512;
  inline_form.experts = 2;
  inline_form.rows = 0;
  fp4::gemm(inline_form, nullptr);
  fp4::GemmDesc layer;
  layer.n = 1024;
  layer.k = 512;
  layer.experts = 0;
  layer.blocks = 4;
  layer.expert_base = &layer;
  fp4::gemm(layer, nullptr);
  layer.experts = 3;
  layer.blocks = 0;
  fp4::gemm(layer, nullptr);
  EXPECT_EQ(cudaSuccess, cudaDeviceSynchronize());
}

TEST(Fp4Gemm, Refusals) {
  static int rows_stub[4] = {};
  auto layer = [](int64_t k, int64_t n, bool two, bool gate, bool blk) {
    fp4::GemmDesc d;
    d.n = n;
    d.k = k;
    d.experts = 1;
    d.blocks = 1;
    d.expert_base = rows_stub;
    d.two_terms = two;
    d.gate = gate;
    d.token_rows = gate ? rows_stub : nullptr;
    d.blk_off = blk ? rows_stub : nullptr;
    fp4::gemm(d, nullptr);
  };
  auto inline_form = [](int64_t k, bool gelu, int experts, bool token_rows) {
    fp4::GemmDesc d;
    d.n = 256;
    d.k = k;
    d.experts = experts;
    d.rows = 1;
    d.gate = true;
    d.gelu = gelu;
    d.token_rows = token_rows ? rows_stub : nullptr;
    fp4::gemm(d, nullptr);
  };
  const std::string cols = "prefill fp4: %lld weight columns \\(whole 64-value blocks; the 128-row tiles take 8-byte rows\\)";
  auto with = [](std::string s, const char* v) { return s.replace(s.find("%lld"), 4, v); };
  const std::string layer_text = "prefill fp4: a layer's experts need blk_off and token rows with the gate";
  const std::string inline_text = "prefill fp4: token rows go with the SwiGLU output only \\(whole k-tiles, no GELU\\)";
  const std::pair<std::function<void()>, std::string> cases[] = {
      {[&] { layer(512, 256, false, true, false); }, layer_text},
      {[&] { layer(512, 256, false, false, true); fp4::GemmDesc d; d.n = 256; d.k = 512; d.experts = 1;
             d.blocks = 1; d.expert_base = rows_stub; d.gate = true; d.blk_off = rows_stub; fp4::gemm(d, nullptr); },
       layer_text},
      {[&] { layer(2112, 2048, false, false, true); }, with(cols, "2112")},
      {[&] { layer(2080, 4096, true, false, true); }, with(cols, "2080")},
      {[&] { inline_form(512, true, 1, true); }, inline_text},
      {[&] { inline_form(2112, false, 1, true); }, inline_text},
      {[&] { inline_form(512, false, 1, false); }, inline_text},
      {[&] { inline_form(512, false, 17, true); }, "prefill fp4: 17 experts in one inline product \\(at most 16\\)"},
      {[&] { layer(512, 1000, false, false, true); }, "prefill fp4: 1000 weight rows \\(whole 128-row tiles\\)"},
  };
  for (const auto& [call, text] : cases) EXPECT_EXIT(call(), testing::ExitedWithCode(1), text);
}

TEST(Fp4Gemm, BatchWithoutWidthsIsRefused) {
  const int off[2] = {0, 1};
  fp4::Group g;
  g.experts = 1;
  g.host_offsets = off;
  EXPECT_EXIT(fp4::count_batches(g, 8, nullptr), testing::ExitedWithCode(1),
              "prefill fp4: the group names no expert widths");
}

// Scale code 0x7f (and 0xff: the sign bit is not read) is E4M3's NaN; the blocks' other readers
// (the decode products, the CPU decoders) take it as zero, and so must the prompt products, or a
// single such byte turns every output of its row into NaN.
TEST(Fp4Gemm, NanScaleCodesOfTheWeightsReadAsZero) {
  Experts x(512, 512, 2, 41);
  for (int64_t e = 0; e < x.E; ++e) {
    uint8_t* blob = x.bytes.data() + e * x.stride;
    const int64_t row = x.H / 64 * 36;
    for (int64_t r = 0; r < x.I; r += 3) blob[r * row + (r % 8) * 36 + r % 4] = r % 2 ? 0xff : 0x7f;
    for (int64_t r = 1; r < x.I; r += 5) blob[x.up_offset + r * row + r % 4] = 0x7f;
    ref::nvfp4_to_float(blob, x.gate[e].data(), x.I * x.H);
    ref::nvfp4_to_float(blob + x.up_offset, x.up[e].data(), x.I * x.H);
  }
  ASSERT_EQ(x.gate[0][0], 0.0f);  // the reference decoder reads the code as zero
  const std::vector<int> off = {0, 40, 70};
  const int64_t tokens = 50, rows = off.back();
  const std::vector<int> token_rows = pick_tokens(off, tokens, 6);
  Dev<uint8_t> blobs(x.bytes), tq(fp4::quantized_bytes(tokens, x.H));
  Dev<float> d_src(make_rows(tokens, x.H, 8)), ts(tokens), mid(rows * x.I);
  Dev<int> d_off(off), d_tokens(token_rows), padded(3), blk(3);
  fp4::plan_blocks(d_off.p, 2, padded.p, blk.p, nullptr);
  fp4::quantize_tokens(d_src.p, tokens, x.H, x.H, tq.p, ts.p, nullptr, false);
  fp4::GemmDesc up;
  up.n = 2 * x.I;
  up.k = x.H;
  up.experts = 2;
  up.a = tq.p;
  up.a_row_scales = ts.p;
  up.a_rows = tokens;
  up.row_offsets = d_off.p;
  up.token_rows = d_tokens.p;
  up.gate = true;
  up.tail_offset = x.tail_offset;
  up.expert_base = blobs.p;
  up.expert_stride = x.stride;
  up.blk_off = blk.p;
  up.blocks = (rows + 127) / 128 + 2;
  up.out = mid.p;
  up.ldo = x.I;
  fp4::gemm(up, nullptr);
  expect_rows_close(gate_up_ref(x, off, token_rows, tq.get(), ts.get(), tokens, false, Act{}, false), mid.get(), rows,
                    x.I, 1e-3, "gate/up over NaN scale codes");
}

}  // namespace
