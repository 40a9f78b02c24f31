// The W8A8 head: the column quantizer against a round-half-to-even model, the int8 products
// against an integer model, and the refusals of a missing or mismatched quantization.
#include "heads_common.h"
#include "kernels/heads/w8a8_head.h"
#include "../support/device_vector.h"

namespace tk = trevik::kernels;
using heads_test::card;
template <class T>
using Dev = trevik::testing_support::DeviceVector<T>;

namespace {

struct Int8Head {
  int n_in, n_out;
  std::vector<uint8_t> bytes;  // codes, then the scales at the next 16 bytes
  int8_t code(int r, int k) const { return static_cast<int8_t>(bytes[static_cast<size_t>(r) * n_in + k]); }
  float scale(int r) const {
    float s;
    std::memcpy(&s, &bytes[(static_cast<size_t>(n_out) * n_in + 15) / 16 * 16 + 4 * r], 4);
    return s;
  }
};

Int8Head random_int8_head(int n_in, int n_out, std::mt19937& g) {
  Int8Head h{n_in, n_out, std::vector<uint8_t>(tk::w8a8_plane_bytes(n_out, n_in))};
  for (size_t i = 0; i < static_cast<size_t>(n_out) * n_in; ++i) h.bytes[i] = static_cast<uint8_t>(g() % 255 + 129);
  for (int r = 0; r < n_out; ++r) {
    const float s = 0.001f * static_cast<float>(1 + r % 9);
    std::memcpy(&h.bytes[(static_cast<size_t>(n_out) * n_in + 15) / 16 * 16 + 4 * r], &s, 4);
  }
  return h;
}

// Codes and scales of the columns by the quantizer's rule.
void model_quantize(const std::vector<float>& a, int n_in, int ncols, std::vector<int8_t>& q, std::vector<float>& s) {
  q.assign(static_cast<size_t>(n_in) * ncols, 0);
  s.assign(ncols, 0.f);
  for (int c = 0; c < ncols; ++c) {
    float m = 0;
    for (int k = 0; k < n_in; ++k) m = std::max(m, std::fabs(a[static_cast<size_t>(c) * n_in + k]));
    s[c] = m / 127.f;
    const float inv = s[c] > 0 ? 1.f / s[c] : 0.f;
    for (int k = 0; k < n_in; ++k)
      q[static_cast<size_t>(c) * n_in + k] = static_cast<int8_t>(
          std::clamp(std::nearbyint(a[static_cast<size_t>(c) * n_in + k] * inv), -127.f, 127.f));
  }
}

}  // namespace

TEST(W8a8Head, QuantizerRoundsHalfToEvenWithinTheRange) {
  card("");
  const int n_in = 2048, ncols = 3;
  std::mt19937 g(4);
  std::normal_distribution<float> nd(0.f, 2.f);
  std::vector<float> a(static_cast<size_t>(n_in) * ncols);
  for (auto& v : a) v = nd(g);
  // Column 1: scale exactly 1 (largest magnitude 127, negative) with halfway values.
  for (int k = 0; k < n_in; ++k) a[n_in + k] = static_cast<float>(k % 7) - 3.5f + (k % 2 ? 0.f : 1.f);
  a[n_in + 9] = -127.f;
  a[n_in + 10] = 2.5f;
  a[n_in + 11] = -0.5f;
  // Column 2: zeros.
  std::fill(a.begin() + 2 * n_in, a.end(), 0.f);
  Dev<float> da(a);
  int key = 0;
  tk::w8a8_quantize(da.p, &key, n_in, ncols, nullptr);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  const void* plane = tk::w8a8_plane(&key);
  ASSERT_NE(plane, nullptr);
  std::vector<uint8_t> got(tk::w8a8_plane_bytes(ncols, n_in));
  cudaMemcpy(got.data(), plane, got.size(), cudaMemcpyDeviceToHost);
  std::vector<int8_t> q;
  std::vector<float> s;
  model_quantize(a, n_in, ncols, q, s);
  EXPECT_EQ(std::memcmp(got.data(), q.data(), q.size()), 0);
  float gs[3];
  std::memcpy(gs, got.data() + (static_cast<size_t>(ncols) * n_in + 15) / 16 * 16, sizeof gs);
  EXPECT_EQ(gs[0], s[0]);
  EXPECT_EQ(gs[1], 1.f);
  EXPECT_EQ(gs[2], 0.f);
  EXPECT_EQ(static_cast<int8_t>(got[n_in + 9]), -127);
  EXPECT_EQ(static_cast<int8_t>(got[n_in + 10]), 2);
  EXPECT_EQ(static_cast<int8_t>(got[n_in + 11]), 0);
  for (int k = 0; k < n_in; ++k) ASSERT_EQ(got[2 * n_in + k], 0) << k;
}

TEST(W8a8Head, ProductsMatchAnIntegerModel) {
  card("");
  const int n_in = 512, n_out = 256;  // the tiled product takes rows in multiples of 128
  std::mt19937 g(12);
  const Int8Head h = random_int8_head(n_in, n_out, g);
  Dev<uint8_t> head(h.bytes);
  for (const int ncols : {1, 3, 12}) {
    std::normal_distribution<float> nd(0.f, 1.f);
    std::vector<float> a(static_cast<size_t>(n_in) * ncols);
    for (auto& v : a) v = nd(g);
    std::vector<int8_t> q;
    std::vector<float> s;
    model_quantize(a, n_in, ncols, q, s);
    Dev<float> da(a), logits(static_cast<size_t>(n_out) * ncols, 0.f);
    const char key = 0;
    tk::w8a8_quantize(da.p, &key, n_in, ncols, nullptr);
    tk::w8a8_head(head.p, n_in, n_out, &key, ncols, logits.p, nullptr);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    const auto got = logits.get();
    auto model = [&](int r, int c) {
      long dot = 0;
      for (int k = 0; k < n_in; ++k) dot += h.code(r, k) * q[static_cast<size_t>(c) * n_in + k];
      return static_cast<double>(dot) * h.scale(r) * s[c];
    };
    for (int c = 0; c < ncols; ++c)
      for (int r = 0; r < n_out; ++r)
        ASSERT_NEAR(got[static_cast<size_t>(c) * n_out + r], model(r, c), 1e-5 * (1 + std::fabs(model(r, c))))
            << ncols << " columns, row " << r << " column " << c;
    if (ncols <= 8) {
      const std::vector<int32_t> list = {255, 0, 17, 17, 5};
      Dev<int32_t> dl(list);
      Dev<float> out(list.size() * ncols, 0.f);
      tk::w8a8_head_rows(head.p, n_in, n_out, dl.p, static_cast<int>(list.size()), &key, ncols, out.p, nullptr);
      ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
      const auto rows = out.get();
      for (int c = 0; c < ncols; ++c)
        for (size_t i = 0; i < list.size(); ++i)
          EXPECT_NEAR(rows[c * list.size() + i], model(list[i], c), 1e-5 * (1 + std::fabs(model(list[i], c))));
    }
  }
}

TEST(W8a8Head, MissingOrMismatchedQuantizationsAndOversizedCallsAreRefused) {
  card("");
  Dev<float> a(4096, 0.5f), logits(64, 0.f);
  Dev<uint8_t> head(tk::w8a8_plane_bytes(4, 1024), 1);
  int key = 0, other = 0;
  tk::w8a8_quantize(a.p, &key, 1024, 2, nullptr);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  EXPECT_EXIT(tk::w8a8_head(head.p, 1024, 4, &key, 3, logits.p, nullptr), testing::ExitedWithCode(1),
              "w8a8_head: no int8 plane quantized for this activation buffer \\(n_in 1024, ncols 3\\)");
  EXPECT_EXIT(tk::w8a8_head(head.p, 1024, 4, &other, 2, logits.p, nullptr), testing::ExitedWithCode(1),
              "w8a8_head: no int8 plane quantized");
  const std::vector<int32_t> list = {0};
  Dev<int32_t> dl(list);
  EXPECT_EXIT(tk::w8a8_head_rows(head.p, 512, 4, dl.p, 1, &key, 2, logits.p, nullptr), testing::ExitedWithCode(1),
              "w8a8_head_rows: no int8 plane quantized for this activation buffer \\(n_in 512, ncols 2\\)");
  EXPECT_EXIT(tk::w8a8_quantize(a.p, &key, 8196, 1, nullptr), testing::ExitedWithCode(1),
              "w8a8_quantize: 1 columns of 8196 values do not fit the activation plane \\(1024 x 8192\\)");
  EXPECT_EXIT(tk::w8a8_quantize(a.p, &key, 4, 1025, nullptr), testing::ExitedWithCode(1),
              "w8a8_quantize: 1025 columns of 4 values do not fit");
  EXPECT_EQ(tk::w8a8_plane_bytes(1024, 8192), 8u * 1024 * 1024 + 4096);
}
