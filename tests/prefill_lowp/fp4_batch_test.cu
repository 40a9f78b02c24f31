// The batched NVFP4 expert pass (persistent TMA kernels and plain kernels) against the double
// models over the coded activations and against the CPU pool's NVFP4 rows, on cuts of the batch,
// on cards of different sizes and from two threads at once.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "fp4_experts.h"
#include "fp4_support.h"
#include "hostcuda/testing.h"
#include "platform/device_caches.h"
#include "prefill/fused/fused.h"

namespace {

using namespace fp4_test;
namespace fused = trevik::prefill::fused;

// One layer's routed rows, their coded tokens and the scratch of a batched pass.
struct Layer {
  const Experts& x;
  std::vector<int> off;
  int64_t tokens, rows;
  std::vector<int> token_rows;
  std::vector<float> src;
  Dev<uint8_t> blobs, tq;
  Dev<float> d_src, ts;
  Dev<int> d_off, d_tokens, padded, blk, extra;
  Dev<uint16_t> mid;
  Dev<uint8_t> mid_q;
  Dev<float> mid_scales, out;

  Layer(const Experts& experts, std::vector<int> offsets, int64_t token_count, unsigned seed,
        std::vector<int> given_rows = {})
      : x(experts), off(std::move(offsets)), tokens(token_count), rows(off.back()),
        token_rows(given_rows.empty() ? pick_tokens(off, tokens, seed) : std::move(given_rows)), src(make_rows(tokens, x.H, seed + 1)), blobs(x.bytes),
        tq(fp4::quantized_bytes(tokens, x.H)), d_src(src), ts(tokens), d_off(off), d_tokens(token_rows),
        padded(off.size()), blk(off.size()), extra(off.size()), mid(rows * x.I),
        mid_q(fp4::token_tile_bytes(rows, x.I, static_cast<int>(x.E))),
        mid_scales(fp4::padded_rows(rows, static_cast<int>(x.E))), out(rows * x.H, -7.0f) {
    fp4::quantize_tokens(d_src.p, tokens, x.H, x.H, tq.p, ts.p, nullptr, false);
  }

  fp4::BatchDesc desc(int first, int count) {
    fp4::BatchDesc d;
    d.experts = count;
    for (int e = 0; e < count; ++e) d.weights[e] = reinterpret_cast<int64_t>(blobs.p + (first + e) * x.stride);
    d.row_offsets = d_off.p + first;
    d.padded_offsets = padded.p;
    d.blk_off = blk.p;
    d.plan_extra = extra.p;
    d.token_rows = d_tokens.p;
    d.a = tq.p;
    d.a_row_scales = ts.p;
    d.a_rows = tokens;
    d.rows = off[first + count] - off[first];
    d.down_offset = x.down_offset;
    d.tail_offset = x.tail_offset;
    d.mid = mid.p;
    d.mid_q = mid_q.p;
    d.mid_scales = mid_scales.p;
    d.out = out.p;
    d.hidden = static_cast<int>(x.H);
    d.width = static_cast<int>(x.I);
    return d;
  }

  // Experts first .. first + count - 1 as one batch.
  void run(int first, int count, cudaStream_t stream = nullptr) {
    fp4::plan_blocks(d_off.p + first, count, padded.p, blk.p, stream, extra.p);
    fp4::batch_gemm(desc(first, count), stream);
  }
};

std::vector<float> bf16_rows(const std::vector<uint16_t>& h) {
  std::vector<float> f(h.size());
  for (size_t i = 0; i < h.size(); ++i) f[i] = trevik::hostcuda::bf16_to_float(h[i]);
  return f;
}

// Every stage against its model: the bf16 intermediate (within 1e-3 of the row's largest value
// plus its own rounding), the token tiles it was coded into, and the down rows.
void expect_layer_matches(Layer& l, bool tma) {
  const Experts& x = l.x;
  // The plain gate/up folds the down scale into the intermediate; the TMA down applies it.
  const std::vector<double> mid = gate_up_ref(x, l.off, l.token_rows, l.tq.get(), l.ts.get(), l.tokens, false, Act{},
                                              !tma);
  expect_rows_close(mid, bf16_rows(l.mid.get()), l.rows, x.I, 1e-3 + 1.0 / 256, "gate/up");
  const std::vector<int> padded = l.padded.get();
  const std::vector<uint8_t> mq = l.mid_q.get();
  const std::vector<float> ms = l.mid_scales.get();
  const std::vector<float> got_mid = bf16_rows(l.mid.get());
  for (int64_t e = 0; e < x.E; ++e)  // the intermediate's coding, as the reference quantizer codes it
    for (int i = l.off[e]; i < l.off[e + 1]; ++i) {
      const std::vector<float> row(got_mid.begin() + i * x.I, got_mid.begin() + (i + 1) * x.I);
      const RefRow want = quantize_row(row, false);
      const int64_t pr = padded[e] + (i - l.off[e]);
      ASSERT_EQ(want.global, ms[pr]) << "row " << i;
      for (int64_t p = 0; p < x.I; ++p) {
        const uint8_t byte = mq[fp4::tile_value_offset(pr, p, x.I)];
        ASSERT_EQ(want.codes[p], p % 2 ? byte >> 4 : byte & 15) << "row " << i << " position " << p;
      }
    }
  expect_rows_close(down_ref(x, l.off, padded, mq, ms, false, tma), l.out.get(), l.rows, x.H, 1e-3, "down");
  expect_cpu_pool_close(x, l.off, l.token_rows, l.src, l.out.get());
}

// Widths that are whole 256-value boxes take the TMA kernels, others the plain ones; an empty
// expert and one spanning two 128-row blocks (the second partly filled) in each.
TEST(Fp4Batch, EachPathMatchesTheModels) {
  struct Case {
    int64_t H, I;
    bool tma;
  };
  const Case cases[] = {{512, 512, true}, {512, 640, false}, {640, 512, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE("H " + std::to_string(c.H) + ", I " + std::to_string(c.I));
    ASSERT_EQ(c.tma, fp4::whole_tiles(static_cast<int>(c.H), static_cast<int>(c.I)));
    const Experts x(c.H, c.I, 3, 31);
    Layer l(x, {0, 7, 7, 140}, 80, 3);
    l.run(0, 3);
    expect_layer_matches(l, c.tma);
  }
}

// Cutting the experts into several batches (row offsets that no longer start at 0) gives the
// same bits as one batch, on the TMA and the plain path.
TEST(Fp4Batch, BatchCutsGiveTheSameBits) {
  for (const int64_t I : {512, 640}) {
    const Experts x(512, I, 3, 41);
    Layer l(x, {0, 20, 21, 120}, 60, 5);
    l.run(0, 3);
    const std::vector<float> whole = l.out.get();
    l.run(0, 1);
    l.run(1, 2);
    EXPECT_EQ(whole, l.out.get()) << "I " << I;
  }
}

// The persistent grid: one block per tile up to the multiprocessor count; a 4-SM card walks many
// tiles per block (48 gate/up tiles here), a 170-SM card one, with the same bits. The cards are
// reconfigured after a first run on a card of their own, which the new card 0 replaces: the
// launches raise their shared memory on the new cards again, not only on the first.
TEST(Fp4Batch, PersistentGridsOnSmallAndLargeCards) {
  EXPECT_EQ(170, fp4::tma_blocks(170, 8, 3000, 512, fp4::TmaKernel::gate_up));   // (8 + 24) x 8 = 256 tiles
  EXPECT_EQ(256, fp4::tma_blocks(1000, 8, 3000, 512, fp4::TmaKernel::gate_up));
  EXPECT_EQ(64, fp4::tma_blocks(1000, 8, 3000, 256, fp4::TmaKernel::down));     // (8 + 24) x 2
  const Experts x(512, 512, 4, 51);
  trevik::hostcuda::configure_cards("5090:sm170");
  trevik::platform::reset_device_caches();
  std::vector<float> first;
  {
    Layer l(x, {0, 40, 170, 170, 200}, 120, 7);
    l.run(0, 4);
    first = l.out.get();
  }
  trevik::hostcuda::configure_cards("5090:sm4,5090:sm170");
  trevik::platform::reset_device_caches();
  std::vector<std::vector<float>> outs;
  for (int device : {0, 1}) {
    ASSERT_EQ(cudaSuccess, cudaSetDevice(device));
    Layer l(x, {0, 40, 170, 170, 200}, 120, 7);
    l.run(0, 4);
    outs.push_back(l.out.get());
    if (device == 1) expect_layer_matches(l, true);
  }
  EXPECT_EQ(outs[0], outs[1]);
  EXPECT_EQ(first, outs[1]);
  trevik::hostcuda::configure_cards("");
  trevik::platform::reset_device_caches();
}

// Two threads run TMA passes of different layers at once, each from its own map table.
TEST(Fp4Batch, TwoThreadsAtOnce) {
  const Experts a(512, 512, 3, 61), b(512, 512, 2, 62);
  Layer la(a, {0, 60, 61, 130}, 90, 9), lb(b, {0, 70, 140}, 80, 10);
  la.run(0, 3);
  lb.run(0, 2);
  const std::vector<float> want_a = la.out.get(), want_b = lb.out.get();
  {
    ASSERT_EQ(cudaSuccess, cudaMemset(la.out.p, 0, want_a.size() * sizeof(float)));
    ASSERT_EQ(cudaSuccess, cudaMemset(lb.out.p, 0, want_b.size() * sizeof(float)));
    auto pass = [](Layer* l, int experts) {
      cudaStream_t s;
      cudaStreamCreateWithFlags(&s, cudaStreamNonBlocking);
      l->run(0, experts, s);
      cudaStreamSynchronize(s);
      cudaStreamDestroy(s);
    };
    std::thread ta(pass, &la, 3), tb(pass, &lb, 2);
    ta.join();
    tb.join();
    EXPECT_EQ(want_a, la.out.get());
    EXPECT_EQ(want_b, lb.out.get());
  }
}

// The prompt pipeline's GPU-grouped path: picks grouped on the card by the fused grouping, whose
// start array and slot rows the pass takes as its row offsets and token rows.
TEST(Fp4Batch, TakesTheFusedGrouping) {
  const int32_t E = 4, k = 2;
  const int64_t tokens = 70, n = tokens * k;
  std::mt19937 rng(91);
  std::vector<int32_t> ids(n);
  for (int64_t t = 0; t < tokens; ++t) {
    ids[t * k] = static_cast<int32_t>(rng() % E);
    ids[t * k + 1] = static_cast<int32_t>((ids[t * k] + 1 + rng() % (E - 1)) % E);
  }
  Dev<int32_t> d_ids(ids), pick_to_slot(n), slot_to_row(n);
  Dev<uint8_t> workspace(fused::group_bytes(n, E));
  fused::group(d_ids.p, n, k, E, workspace.p, pick_to_slot.p, slot_to_row.p, nullptr);
  const fused::Tables tables = fused::tables_of(workspace.p, E);
  std::vector<int> start(E + 1);
  ASSERT_EQ(cudaSuccess, cudaMemcpy(start.data(), tables.start, sizeof(int) * (E + 1), cudaMemcpyDeviceToHost));
  ASSERT_EQ(n, start[E]);
  const std::vector<int32_t> rows_of_slots = slot_to_row.get();

  const Experts x(512, 512, E, 93);
  Layer l(x, start, tokens, 1, std::vector<int>(rows_of_slots.begin(), rows_of_slots.end()));
  fp4::plan_blocks(tables.start, E, l.padded.p, l.blk.p, nullptr, l.extra.p);
  fp4::BatchDesc d = l.desc(0, E);
  d.row_offsets = tables.start;
  d.token_rows = slot_to_row.p;
  fp4::batch_gemm(d, nullptr);
  expect_layer_matches(l, true);
}

TEST(Fp4Batch, NothingToDoLaunchesNothing) {
  fp4::BatchDesc d;
  d.experts = 0;
  d.rows = 10;
  fp4::batch_gemm(d, nullptr);
  d.experts = 3;
  d.rows = 0;
  fp4::batch_gemm(d, nullptr);
  EXPECT_EQ(cudaSuccess, cudaDeviceSynchronize());
}

TEST(Fp4Batch, Refusals) {
  const Experts x(512, 512, 1, 71);
  Layer l(x, {0, 10}, 10, 1);
  fp4::plan_blocks(l.d_off.p, 1, l.padded.p, l.blk.p, nullptr, l.extra.p);
  ASSERT_EQ(cudaSuccess, cudaDeviceSynchronize());
  const std::pair<std::function<void(fp4::BatchDesc&)>, std::string> cases[] = {
      {[](fp4::BatchDesc& d) { d.experts = 129; }, "prefill fp4: batch of 129 experts exceeds 128"},
      {[](fp4::BatchDesc& d) { d.hidden = 0; }, "prefill fp4: the batch names no expert widths"},
      {[](fp4::BatchDesc& d) { d.width = 0; }, "prefill fp4: the batch names no expert widths"},
      // The intermediate's quantizer covers 512 and 640 columns only.
      {[](fp4::BatchDesc& d) { d.width = 768; }, "prefill fp4: 768 columns"},
      {[](fp4::BatchDesc& d) { d.hidden = 320; }, "prefill fp4: 320 weight rows \\(whole 128-row tiles\\)"},
      {[](fp4::BatchDesc& d) { d.weights[0] += 8; }, "prefill fp4: an expert matrix is not 16-byte aligned"},
  };
  for (const auto& [change, text] : cases) {
    fp4::BatchDesc d = l.desc(0, 1);
    change(d);
    EXPECT_EXIT(fp4::batch_gemm(d, nullptr), testing::ExitedWithCode(1), text);  // refused before any launch
  }
}

// Without the driver's encoder the TMA path ends the process; the plain path does not need it.
TEST(Fp4Batch, MissingEncoder) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process: the encoder is looked up once
  EXPECT_EXIT(
      {
        trevik::hostcuda::set_entry_point_missing("cuTensorMapEncodeTiled", true);
        const Experts plain(512, 640, 1, 81);
        Layer lp(plain, {0, 10}, 10, 1);
        lp.run(0, 1);
        cudaDeviceSynchronize();
        const Experts x(512, 512, 1, 81);
        Layer l(x, {0, 10}, 10, 1);
        l.run(0, 1);
      },
      testing::ExitedWithCode(1), "prefill fp4: cuTensorMapEncodeTiled is unavailable");
}

}  // namespace
