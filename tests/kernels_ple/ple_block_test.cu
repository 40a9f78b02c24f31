// The PLE block for one token (BF16 and native Q8_0 keys) against the double model, its output
// copies, the history advance, keys of many tokens and the refusals.
#include "kernels/cpu/block_format.h"
#include "kernels/ple/ple_block.h"
#include "ple_model.h"

using namespace ple_model;
namespace cpu = trevik::kernels::cpu;

namespace {

uint16_t bf16(float f) {
  uint32_t b;
  std::memcpy(&b, &f, 4);
  return static_cast<uint16_t>((b + 0x7fff + ((b >> 16) & 1)) >> 16);
}
float from_bf16(uint16_t h) {
  const uint32_t b = static_cast<uint32_t>(h) << 16;
  float f;
  std::memcpy(&f, &b, 4);
  return f;
}

struct Matrix {
  std::vector<uint16_t> bf;  // rows x n BF16
  std::vector<float> v;      // its values
};
Matrix bf16_matrix(int rows, std::mt19937& g, float scale) {
  std::normal_distribution<float> nd(0.f, scale);
  Matrix m{std::vector<uint16_t>(static_cast<size_t>(rows) * n), std::vector<float>(static_cast<size_t>(rows) * n)};
  for (size_t i = 0; i < m.bf.size(); ++i) {
    m.bf[i] = bf16(nd(g));
    m.v[i] = from_bf16(m.bf[i]);
  }
  return m;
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

}  // namespace

TEST(PleBlock, OneTokenMatchesTheModelWithEveryKeyForm) {
  cudaStream_t stream;
  cudaStreamCreate(&stream);
  EXPECT_EQ(tk::ple_block_scratch_bytes(2048), 174480u);
  EXPECT_EQ(tk::ple_block_scratch_bytes(2560), 218032u);
  std::mt19937 g(21);
  Inputs in = make(1, 1, g);
  std::normal_distribution<float> nd(0.f, 1.f);
  std::vector<float> e(n);
  for (auto& x : e) x = nd(g);
  const Matrix key = bf16_matrix(4 * n, g, 0.05f), value = bf16_matrix(n, g, 0.05f);
  // The Q8_0 form of the key and its values.
  std::vector<uint8_t> key_q8(static_cast<size_t>(4) * n / 32 * 34 * n);
  cpu::block_format(cpu::type_id::Q8_0)->from_float(key.v.data(), key_q8.data(), static_cast<int64_t>(4) * n * n);
  std::vector<float> key_q8v(static_cast<size_t>(4) * n * n);
  cpu::block_format(cpu::type_id::Q8_0)->to_float(key_q8.data(), key_q8v.data(), static_cast<int64_t>(key_q8v.size()));
  Dev<float> de(e), nk(in.nk), nq(in.nq), nc(in.nc), history(in.history);
  Dev<uint16_t> conv(in.conv), dkey(key.bf), dvalue(value.bf);
  Dev<uint8_t> dkey_q8(key_q8), q81(static_cast<size_t>(n) / 32 * 36, 0), scratch(tk::ple_block_scratch_bytes(n), 0);
  for (const bool native : {false, true}) {
    tk::PleWeights w = weights(nk, nq, nc, conv);
    w.value = dvalue.p;
    if (native) {
      w.key_native = dkey_q8.p;
      w.key_native_type = cpu::type_id::Q8_0;
      w.key_native_q8_1 = q81.p;
    } else {
      w.key_bf16 = dkey.p;
    }
    Dev<float> hidden(in.hidden), okey(4 * n, 0.f), ovalue(n, 0.f), ogate(4, 0.f), ogated(4 * n, 0.f),
        onorm(4 * n, 0.f), oconv(4 * n, 0.f);
    tk::PleBlockOutputs out{okey.p, ovalue.p, ogate.p, ogated.p, onorm.p, oconv.p, hidden.p};  // result in place
    tk::ple_block(n, de.p, hidden.p, history.p, w, out, scratch.p, stream);
    ASSERT_EQ(cudaStreamSynchronize(stream), cudaSuccess);
    // The model with the keys and values of the double products.
    Inputs m = in;
    m.keys = product(native ? key_q8v : key.v, 4 * n, e);
    m.values = product(value.v, n, e);
    std::vector<double> mh(in.hidden.begin(), in.hidden.end()), mhist(in.history.begin(), in.history.end());
    model_rows(m, mh, mhist, 0, 1, false, nullptr);
    // A native key multiplies by the q8_1 form of the vector: a looser bound than the float products.
    expect_close(hidden.get(), mh, native ? 3e-2 : 1e-3, native ? "result (Q8_0 key)" : "result (BF16 key)");
    expect_close(ovalue.get(), m.values, 1e-3, "value");
    // The history input is the new slot 8 after the advance.
    std::vector<double> normalized(mhist.size() / 9);
    for (size_t c = 0; c < normalized.size(); ++c) normalized[c] = mhist[9 * c + 8];
    expect_close(onorm.get(), normalized, native ? 3e-2 : 1e-3, "normalized");
  }
  // The history advance: slot 8 takes the value, slot 0 the old slot 1.
  Dev<float> norm(std::vector<float>(4 * n, 3.f));
  tk::ple_history_advance(n, history.p, norm.p, stream);
  ASSERT_EQ(cudaStreamSynchronize(stream), cudaSuccess);
  const auto h = history.get();
  for (int c = 0; c < 4 * n; c += 997) {
    EXPECT_EQ(h[9 * c + 8], 3.f);
    EXPECT_EQ(h[9 * c], in.history[9 * c + 1]);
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
