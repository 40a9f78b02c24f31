// The native PLE post-ops against a double model: the window form (one sequence and segments),
// its snapshots and final history, and the batch form.
#include <cuda_fp16.h>
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "../support/device_vector.h"
#include "kernels/gdn/dec_gdn.h"
#include "kernels/ple/native_ple_postops.h"
#include "ple_model.h"


using namespace ple_model;


TEST(NativePlePostops, WindowMatchesADoubleModel) {
  cudaStream_t stream;
  cudaStreamCreate(&stream);
  struct Case {
    int T;
    std::vector<int> segments;  // row counts; empty: one sequence
  };
  for (const Case& k : {Case{12, {}}, Case{5, {2, 1, 2}}, Case{3, {1, 1, 1}}}) {
    std::mt19937 g(k.T * 10 + static_cast<int>(k.segments.size()));
    const Inputs in = make(k.T, k.segments.empty() ? 1 : k.T, g);
    Dev<float> hidden(in.hidden), prev_out(in.prev_out), prev_post(in.prev_post), keys(in.keys), values(in.values),
        history(in.history), nk(in.nk), nq(in.nq), nc(in.nc);
    Dev<uint16_t> conv(in.conv);
    Dev<float> snaps(static_cast<size_t>(k.T) * C * 9, -9.f), scratch(static_cast<size_t>(2) * k.T * C, 0.f);
    std::vector<tk::SegRow> rows;
    for (int first = 0, s = 0; s < static_cast<int>(k.segments.size()); first += k.segments[s++])
      for (int p = 0; p < k.segments[s]; ++p) {
        tk::SegRow r{};
        r.first_row = first;
        r.pos = p;
        r.rows = k.segments[s];
        rows.push_back(r);
      }
    Dev<tk::SegRow> segs(rows.empty() ? std::vector<tk::SegRow>(1) : rows);
    tk::PleWindowArgs a;
    a.hidden = hidden.p;
    a.prev_out = prev_out.p;
    a.prev_post = prev_post.p;
    a.keys = keys.p;
    a.values = values.p;
    a.history = history.p;
    a.snapshots = snaps.p;
    a.segments = rows.empty() ? nullptr : segs.p;
    a.scratch = scratch.p;
    a.count = k.T;
    tk::native_ple_window(n, a, weights(nk, nq, nc, conv), stream);
    ASSERT_EQ(cudaStreamSynchronize(stream), cudaSuccess);
    std::vector<double> mh(in.hidden.begin(), in.hidden.end()), mhist(in.history.begin(), in.history.end());
    std::vector<double> msnap(static_cast<size_t>(k.T) * C * 9);
    if (k.segments.empty()) {
      model_rows(in, mh, mhist, 0, k.T, true, &msnap);
    } else {
      for (int first = 0, s = 0; s < static_cast<int>(k.segments.size()); first += k.segments[s++]) {
        std::vector<double> h(mhist.begin() + static_cast<size_t>(first) * 9 * C, mhist.begin() + static_cast<size_t>(first + 1) * 9 * C);
        model_rows(in, mh, h, first, k.segments[s], true, &msnap);
        std::copy(h.begin(), h.end(), mhist.begin() + static_cast<size_t>(first) * 9 * C);
      }
    }
    expect_close(hidden.get(), mh, 1e-4, "hidden");
    expect_close(snaps.get(), msnap, 1e-4, "snapshots");
    expect_close(history.get(), mhist, 1e-4, "history");
    // The zero-key stream of row 0 gated its values by exactly 0.5.
    const auto gated = scratch.get();
    for (int i = 0; i < 8; ++i) EXPECT_EQ(gated[2 * n + i], in.values[i] * 0.5f);
  }
  EXPECT_THROW(tk::native_ple_window(n, tk::PleWindowArgs{}, tk::PleWeights{}, stream), std::invalid_argument);
  cudaStreamDestroy(stream);
}

TEST(NativePlePostops, BatchMatchesADoubleModel) {
  cudaStream_t stream;
  cudaStreamCreate(&stream);
  for (const int T : {1, 4}) {
    std::mt19937 g(100 + T);
    const Inputs in = make(T, 1, g);
    Dev<float> hidden(in.hidden), keys(in.keys), values(in.values), history(in.history), nk(in.nk), nq(in.nq), nc(in.nc);
    Dev<uint16_t> conv(in.conv);
    Dev<float> normed(static_cast<size_t>(T) * C, 0.f), gates(static_cast<size_t>(T) * 4, 0.f);
    tk::native_ple_postops_batch(n, keys.p, hidden.p, values.p, history.p, weights(nk, nq, nc, conv), normed.p, gates.p,
                                 T, stream);
    ASSERT_EQ(cudaStreamSynchronize(stream), cudaSuccess);
    std::vector<double> mh(in.hidden.begin(), in.hidden.end()), mhist(in.history.begin(), in.history.end());
    model_rows(in, mh, mhist, 0, T, false, nullptr);
    expect_close(hidden.get(), mh, 1e-4, "hidden");
    expect_close(history.get(), mhist, 1e-4, "history");
    EXPECT_EQ(gates.get()[2], 0.5f);
  }
  EXPECT_THROW(tk::native_ple_postops_batch(n, nullptr, nullptr, nullptr, nullptr, tk::PleWeights{}, nullptr, nullptr, 1,
                                            stream),
               std::invalid_argument);
  cudaStreamDestroy(stream);
}
