// The PLE block for one token (BF16, native Q8_0 and S2 keys, widths 2048 and 2560) against the
// double model, its output copies, the history advance, keys of many tokens, the refusals and the
// exits after a refused copy or launch.
#include <hostcuda/testing.h>

#include "kernels/cpu/block_format.h"
#include "kernels/ple/ple_block.h"
#include "ple_model.h"

using namespace ple_model;
namespace cpu = trevik::kernels::cpu;
namespace hc = trevik::hostcuda;
using trevik::testing_support::bf16_rn;
using trevik::testing_support::bf16_value;

namespace {

struct Matrix {
  std::vector<uint16_t> bf;  // rows x n BF16
  std::vector<float> v;      // its values
};
Matrix bf16_matrix(int rows, std::mt19937& g, float scale) {
  std::normal_distribution<float> nd(0.f, scale);
  Matrix m{std::vector<uint16_t>(static_cast<size_t>(rows) * n), std::vector<float>(static_cast<size_t>(rows) * n)};
  for (size_t i = 0; i < m.bf.size(); ++i) {
    m.bf[i] = bf16_rn(nd(g));
    m.v[i] = bf16_value(m.bf[i]);
  }
  return m;
}

// A key in S2 form: 2-bit codes (value k of a row in byte k / 4 at bits 2(k mod 4)), one float
// scale per 64 values, value = scale x (code - 1).
struct S2Key {
  std::vector<uint8_t> codes;
  std::vector<float> scales, v;
};
S2Key s2_key(int rows, std::mt19937& g) {
  std::uniform_int_distribution<int> byte(0, 255);
  std::uniform_real_distribution<float> scale(0.01f, 0.05f);
  S2Key k{std::vector<uint8_t>(static_cast<size_t>(rows) * n / 4), std::vector<float>(static_cast<size_t>(rows) * n / 64),
          std::vector<float>(static_cast<size_t>(rows) * n)};
  for (auto& c : k.codes) c = static_cast<uint8_t>(byte(g));
  for (auto& s : k.scales) s = scale(g);
  for (size_t i = 0; i < k.v.size(); ++i)
    k.v[i] = k.scales[i / 64] * static_cast<float>(((k.codes[i / 4] >> (2 * (i % 4))) & 3) - 1);
  return k;
}

std::vector<float> product(const std::vector<float>& W, int rows, const std::vector<float>& x) {
  std::vector<float> y(rows);
  for (int r = 0; r < rows; ++r) {
    double s = 0;
    for (int k = 0; k < n; ++k) s += static_cast<double>(W[static_cast<size_t>(r) * n + k]) * x[k];
    y[r] = static_cast<float>(s);
  }
  return y;
}

// The values a Q8_0 or Q8_1 product multiplies by: the vector through the Q8_0 blocks.
std::vector<float> through_q8_0(const std::vector<float>& x) {
  std::vector<uint8_t> q(x.size() / 32 * 34);
  cpu::block_format(cpu::type_id::Q8_0)->from_float(x.data(), q.data(), static_cast<int64_t>(x.size()));
  std::vector<float> y(x.size());
  cpu::block_format(cpu::type_id::Q8_0)->to_float(q.data(), y.data(), static_cast<int64_t>(y.size()));
  return y;
}

enum class KeyForm { bf16, q8_0, s2 };

}  // namespace

TEST(PleBlock, OneTokenMatchesTheModelWithEveryKeyFormAtBothWidths) {
  cudaStream_t stream;
  cudaStreamCreate(&stream);
  EXPECT_EQ(tk::ple_block_scratch_bytes(2048), 174480u);
  EXPECT_EQ(tk::ple_block_scratch_bytes(2560), 218032u);
  for (const int width : {2048, 2560}) {
    const Width scoped(width);
    std::mt19937 g(21 + width);
    Inputs in = make(1, 1, g);
    std::normal_distribution<float> nd(0.f, 1.f);
    std::vector<float> e(n);
    for (auto& x : e) x = nd(g);
    const Matrix key = bf16_matrix(4 * n, g, 0.05f), value = bf16_matrix(n, g, 0.05f);
    const S2Key s2 = s2_key(4 * n, g);
    // The Q8_0 form of the key and its values.
    std::vector<uint8_t> key_q8(static_cast<size_t>(4) * n / 32 * 34 * n);
    cpu::block_format(cpu::type_id::Q8_0)->from_float(key.v.data(), key_q8.data(), static_cast<int64_t>(4) * n * n);
    std::vector<float> key_q8v(static_cast<size_t>(4) * n * n);
    cpu::block_format(cpu::type_id::Q8_0)->to_float(key_q8.data(), key_q8v.data(),
                                                     static_cast<int64_t>(key_q8v.size()));
    Dev<float> de(e), nk(in.nk), nq(in.nq), nc(in.nc), history(in.history), s2_scales(s2.scales);
    Dev<uint16_t> conv(in.conv), dkey(key.bf), dvalue(value.bf);
    Dev<uint8_t> dkey_q8(key_q8), s2_codes(s2.codes), q81(static_cast<size_t>(n) / 32 * 36, 0),
        scratch(tk::ple_block_scratch_bytes(n), 0);
    for (const KeyForm form : {KeyForm::bf16, KeyForm::q8_0, KeyForm::s2}) {
      SCOPED_TRACE(testing::Message() << "width " << n << ", key form " << static_cast<int>(form));
      tk::PleWeights w = weights(nk, nq, nc, conv);
      w.value = dvalue.p;
      if (form == KeyForm::q8_0) {
        w.key_native = dkey_q8.p;
        w.key_native_type = cpu::type_id::Q8_0;
        w.key_native_q8_1 = q81.p;
      } else if (form == KeyForm::bf16) {
        w.key_bf16 = dkey.p;
      } else {
        w.key_s2_codes = s2_codes.p;
        w.key_s2_scales = s2_scales.p;
      }
      Dev<float> hidden(in.hidden), okey(4 * n, 0.f), ovalue(n, 0.f), ogate(4, 0.f), ogated(4 * n, 0.f),
          onorm(4 * n, 0.f), oconv(4 * n, 0.f);
      tk::PleBlockOutputs out{okey.p, ovalue.p, ogate.p, ogated.p, onorm.p, oconv.p, hidden.p};  // result in place
      tk::ple_block(n, de.p, hidden.p, history.p, w, out, scratch.p, stream);
      ASSERT_EQ(cudaStreamSynchronize(stream), cudaSuccess);
      // The model with the keys and values of the double products. The S2 key multiplies by the
      // Q8_0 blocks of the vector, modelled exactly; the native key by its Q8_1 form, which the
      // looser bound covers.
      Inputs m = in;
      m.keys = form == KeyForm::s2     ? product(s2.v, 4 * n, through_q8_0(e))
               : form == KeyForm::q8_0 ? product(key_q8v, 4 * n, e)
                                       : product(key.v, 4 * n, e);
      m.values = product(value.v, n, e);
      std::vector<double> mh(in.hidden.begin(), in.hidden.end()), mhist(in.history.begin(), in.history.end());
      model_rows(m, mh, mhist, 0, 1, false, nullptr);
      const double tol = form == KeyForm::q8_0 ? 3e-2 : 1e-3;
      expect_close(hidden.get(), mh, tol, "result");
      expect_close(ovalue.get(), m.values, 1e-3, "value");
      // The history input is the new slot 8 after the advance.
      std::vector<double> normalized(mhist.size() / 9);
      for (size_t c = 0; c < normalized.size(); ++c) normalized[c] = mhist[9 * c + 8];
      expect_close(onorm.get(), normalized, tol, "normalized");
    }
    // The history advance: slot 8 takes the value, slot 0 the old slot 1.
    Dev<float> norm(std::vector<float>(4 * n, 3.f));
    tk::ple_history_advance(n, history.p, norm.p, stream);
    ASSERT_EQ(cudaStreamSynchronize(stream), cudaSuccess);
    const auto h = history.get();
    for (int c = 0; c < 4 * n; ++c) {
      ASSERT_EQ(h[9 * c + 8], 3.f) << c;
      ASSERT_EQ(h[9 * c], in.history[9 * c + 1]) << c;
    }
  }
  cudaStreamDestroy(stream);
}

TEST(PleBlock, KeysOfManyTokensRunInSixtyFours) {
  cudaStream_t stream;
  cudaStreamCreate(&stream);
  std::mt19937 g(22);
  const Matrix key = bf16_matrix(4 * n, g, 0.05f);
  const int count = 65;
  std::normal_distribution<float> nd(0.f, 1.f);
  std::vector<float> rows(static_cast<size_t>(count) * n);
  for (auto& x : rows) x = nd(g);
  Dev<uint16_t> dkey(key.bf);
  Dev<float> drows(rows), keys(static_cast<size_t>(count) * 4 * n, 0.f);
  tk::PleWeights w;
  w.key_bf16 = dkey.p;
  tk::ple_key_rows(n, drows.p, count, w, keys.p, nullptr, stream);
  ASSERT_EQ(cudaStreamSynchronize(stream), cudaSuccess);
  const auto got = keys.get();
  for (const int t : {0, 63, 64}) {
    const auto want = product(key.v, 4 * n, std::vector<float>(rows.begin() + static_cast<size_t>(t) * n,
                                                                rows.begin() + static_cast<size_t>(t + 1) * n));
    for (int r = 0; r < 4 * n; r += 61)
      ASSERT_NEAR(got[static_cast<size_t>(t) * 4 * n + r], want[r], 1e-3 * (1 + std::fabs(want[r]))) << t << " " << r;
  }
  tk::PleWeights q4k;
  q4k.key_native = dkey.p;
  q4k.key_native_type = 12;
  Dev<uint8_t> q81(static_cast<size_t>(n) / 32 * 36, 0);
  EXPECT_THROW(tk::ple_key_rows(n, drows.p, 1, q4k, keys.p, q81.p, stream), std::invalid_argument);
  EXPECT_THROW(tk::ple_key_rows(n, drows.p, 0, w, keys.p, nullptr, stream), std::invalid_argument);
  cudaStreamDestroy(stream);
}

TEST(PleBlock, RefusalsAndSilentReturns) {
  cudaStream_t stream;
  cudaStreamCreate(&stream);
  Dev<float> buf(4 * n, 1.f), history(36 * n, 0.f);
  Dev<uint8_t> scratch(tk::ple_block_scratch_bytes(n), 0), q81(static_cast<size_t>(n) / 32 * 36, 0);
  tk::PleWeights plain;
  tk::PleBlockOutputs out;
  out.result = buf.p;
  // A null vector with a non-native key does nothing.
  tk::ple_block(n, nullptr, buf.p, history.p, plain, out, scratch.p, stream);
  ASSERT_EQ(cudaStreamSynchronize(stream), cudaSuccess);
  EXPECT_EQ(buf.get(), std::vector<float>(4 * n, 1.f));
  tk::PleWeights q4k;
  q4k.key_native = q81.p;
  q4k.key_native_type = 12;
  q4k.key_native_q8_1 = q81.p;
  try {
    tk::ple_block(n, buf.p, buf.p, history.p, q4k, out, scratch.p, stream);
    ADD_FAILURE() << "a Q4_K key was taken";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(),
                 "ple_block: native key requires Q2_0, IQ3_XXS, IQ4_XS or Q8_0 weights, input/output, private scratch "
                 "and explicit stream");
  }
  tk::PleBlockOutputs inside = out;
  inside.gate = reinterpret_cast<float*>(scratch.p) + 8;
  try {
    tk::ple_block(n, buf.p, buf.p, history.p, plain, inside, scratch.p, stream);
    ADD_FAILURE() << "an output inside the scratch was taken";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "ple_block: output gate overlaps scratch");
  }
  EXPECT_THROW(tk::ple_history_advance(n, history.p, history.p + 4, stream), std::invalid_argument);
  EXPECT_EXIT(tk::ple_block(n, buf.p, buf.p, history.p, plain, out, nullptr, stream), testing::ExitedWithCode(1),
              "ple_block: scratch is null; the caller owns it");
  cudaStreamDestroy(stream);
}

// A refused output copy names the output, a refused launch of a product or post-op is the block's
// failed launch, a refused history advance names it; each ends the process with code 1.
TEST(PleBlockDeathTest, RefusedCopiesAndLaunchesEndTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  cudaStream_t stream;
  cudaStreamCreate(&stream);
  std::mt19937 g(23);
  Inputs in = make(1, 1, g);
  // Every death test runs this body again in a fresh process: plain weights keep it short.
  const std::vector<uint16_t> key_bf(static_cast<size_t>(4) * n * n, bf16_rn(0.01f)),
      value_bf(static_cast<size_t>(n) * n, bf16_rn(-0.01f));
  Dev<float> e(std::vector<float>(n, 0.5f)), nk(in.nk), nq(in.nq), nc(in.nc), history(in.history), hidden(in.hidden),
      result(4 * n, 0.f), okey(4 * n, 0.f), ovalue(n, 0.f), ogate(4, 0.f), ogated(4 * n, 0.f), onorm(4 * n, 0.f),
      oconv(4 * n, 0.f);
  Dev<uint16_t> conv(in.conv), dkey(key_bf), dvalue(value_bf);
  Dev<uint8_t> scratch(tk::ple_block_scratch_bytes(n), 0);
  tk::PleWeights w = weights(nk, nq, nc, conv);
  w.key_bf16 = dkey.p;
  w.value = dvalue.p;
  const tk::PleBlockOutputs all{okey.p, ovalue.p, ogate.p, ogated.p, onorm.p, oconv.p, result.p};
  // The copies run in the order of the outputs, after every launch.
  const struct {
    int nth;
    const char* text;
  } copies[] = {{1, "ple_block: key: "},   {2, "ple_block: value: "}, {3, "ple_block: gate: "},
                {4, "ple_block: gated: "}, {5, "ple_block: norm: "},  {6, "ple_block: conv: "}};
  for (const auto& c : copies)
    EXPECT_EXIT(
        {
          hc::inject_fault(hc::FaultSite::async_copy, c.nth);
          tk::ple_block(n, e.p, hidden.p, history.p, w, all, scratch.p, stream);
        },
        testing::ExitedWithCode(1), c.text)
        << c.nth;
  // Launches: the key product, the value product, the first and the last post-op kernel.
  tk::PleBlockOutputs bare;
  bare.result = result.p;
  for (const int nth : {1, 2, 3, 8})
    EXPECT_EXIT(
        {
          hc::inject_fault(hc::FaultSite::kernel_launch, nth);
          tk::ple_block(n, e.p, hidden.p, history.p, w, bare, scratch.p, stream);
        },
        testing::ExitedWithCode(1), "ple_block: launch: .*too many resources")
        << nth;
  EXPECT_EXIT(
      {
        hc::inject_fault(hc::FaultSite::kernel_launch, 1);
        tk::ple_history_advance(n, history.p, onorm.p, stream);
      },
      testing::ExitedWithCode(1), "ple_block: history advance launch: ");
  // Without a fault the same calls run, and nothing was left pending by the checks above.
  tk::ple_block(n, e.p, hidden.p, history.p, w, all, scratch.p, stream);
  ASSERT_EQ(cudaStreamSynchronize(stream), cudaSuccess);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  cudaStreamDestroy(stream);
}
