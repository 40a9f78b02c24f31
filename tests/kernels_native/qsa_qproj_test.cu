#include <gtest/gtest.h>

#include <string>

#include "kernels/native/qsa_qproj.h"
#include "native_common.h"

using namespace native_test;
namespace nat = trevik::kernels::native;

namespace {

TEST(QsaQproj, EachHalfWritesOnlyItsRows) {
  card("5090:sm128");
  const int n_in = 512, n_out = 2560;
  for (int type : {8, 11, 12, 13, 14, 23, 42, 1001}) {
    std::mt19937 g(type);
    const Matrix m = random_matrix(type, n_in, n_out, g);
    const Placed w(m.bytes, 0);
    for (int ncols : {1, 8}) {
      const Acts a = random_acts(n_in, ncols, g);
      Dev<uint8_t> x(a.bytes);
      for (int half : {0, 1}) {
        Dev<float> y(static_cast<size_t>(ncols) * n_out, -7.f);
        ASSERT_TRUE(nat::qsa_qproj_half_ok(type, w.p, n_in, n_out)) << type;
        nat::qsa_qproj_half(type, w.p, x.p, y.p, n_in, n_out, ncols, half, 0, nullptr);
        EXPECT_EQ(nat::qsa_qproj_last_grid(),
                  half == 0 ? 80 : 48);  // min(80 tiles, 128 or (3 x 128 + 4) / 8)
        const auto out = y.get();
        // Rows of this half against the reference; the other half's rows untouched.
        std::vector<float> mine(out.size(), 0.f);  // this half's rows, zero elsewhere
        for (int c = 0; c < ncols; ++c)
          for (int r = 0; r < n_out; ++r) {
            const bool ours = (r / 256) % 2 == half;
            const float v = out[static_cast<size_t>(c) * n_out + r];
            if (!ours) {
              ASSERT_EQ(v, -7.f) << type << " half " << half << " row " << r;
            }
          }
        Matrix part;
        part.values.assign(m.values.size(), 0.f);
        for (int r = 0; r < n_out; ++r)
          if ((r / 256) % 2 == half)
            std::copy_n(&m.values[static_cast<size_t>(r) * n_in], n_in,
                        &part.values[static_cast<size_t>(r) * n_in]);
        for (size_t i = 0; i < out.size(); ++i)
          mine[i] = (i % n_out / 256) % 2 == static_cast<size_t>(half) ? out[i] : 0.f;
        expect_product(mine, part, a, n_in, n_out, ncols, 1e-4, ("qproj " + std::to_string(type)).c_str());
      }
    }
  }
}

TEST(QsaQproj, CardAndShapeLimits) {
  card("5090:sm128");
  Dev<uint8_t> w(1 << 20);
  EXPECT_TRUE(nat::qsa_qproj_half_ok(8, w.p, 2560, 2560));   // 10 x 8704 = 87040 bytes of tiles
  EXPECT_FALSE(nat::qsa_qproj_half_ok(8, w.p, 3072, 2560));  // 104448 > 92160
  EXPECT_FALSE(nat::qsa_qproj_half_ok(8, w.p + 4, 512, 2560));
  EXPECT_FALSE(nat::qsa_qproj_half_ok(21, w.p, 2048, 2560));  // IQ3_S has no instance
  EXPECT_FALSE(nat::qsa_qproj_half_ok(8, w.p, 512, 2048));    // 128 SMs are not below 128 groups
  EXPECT_EXIT(nat::qsa_qproj_half(8, w.p, w.p, nullptr, 512, 2560, 9, 0, 0, nullptr),
              ::testing::ExitedWithCode(1),
              "qsa_qproj_half: type 8 n_in 512 n_out 2560 ncols 9 not supported");
  EXPECT_EXIT(nat::qsa_qproj_half(8, w.p, w.p, nullptr, 512, 2560, 1, 2, 0, nullptr),
              ::testing::ExitedWithCode(1),
              "qsa_qproj_half: type 8 n_in 512 n_out 2560 ncols 1 not supported");
  card("5090:sm127");
  EXPECT_FALSE(nat::qsa_qproj_half_ok(8, w.p, 512, 2560));
}

}  // namespace
