// Every dependent launcher of the stream, norm, glue, routing and feed-forward kernels waits for
// its predecessor before reading what it wrote.
#include "tests/models_ernie55_kernels/early_start.h"
#include "tests/models_ernie55_kernels/util.h"

namespace trevik::models::ernie55::test {
namespace {

template <class T>
Span span(const Dev<T>& d) {
  return {d.get(), d.size() * sizeof(T)};
}

TEST(ErnieEarlyStart, OpsWaitBeforeReading) {
  const int rows = 2, width = 1024, K = 4 * width;
  // Late-written inputs: the streams (x), a row buffer (f) and logits; their sources.
  const auto xs = random_floats(size_t(rows) * K, 300), fs = random_floats(size_t(rows) * width, 301);
  Dev<float> x_src(xs), x(xs.size()), f_src(fs), f(fs.size());
  const auto mw = random_floats(size_t(24) * K, 302, -0.05f, 0.05f), nw = random_floats(width, 303, 0.5f, 1.5f);
  const auto coefs = random_floats(rows * 24, 304, 0, 1), small = random_floats(64, 305, 0.5f, 1.0f);
  Dev<float> w(mw), norm_w(nw), coef(coefs), params(small), ws(mhc_workspace_bytes(rows) / 4);
  Dev<float> out_c(rows * 24), out_row(size_t(rows) * width), out_streams(size_t(rows) * K);
  Dev<uint32_t> counters(rows);
  Dev<Q81> out_q(size_t(rows) * width / 32);
  const std::vector<float> wts = {0.5f, 1.5f, -1.0f, 0.25f};
  Dev<float> wt(wts);
  std::vector<const float*> ptr_list = {f.get(), f.get() + width, f.get() + width, f.get()};
  Dev<const float*> ptrs(ptr_list);
  Dev<int32_t> ids(rows * 8);
  Dev<float> weights(rows * 8);
  const float* p = params.get();
  const std::vector<float> bounds = {-0.5f, 0.5f, -0.8f, 0.8f, 0.3f, 0.2f, 0.1f, 0.4f};
  Dev<float> mm(bounds);

  const Span X = span(x), F = span(f);
  auto on_x = [&](std::string name, std::vector<Span> outs, std::function<void(cudaStream_t)> fn) {
    return EarlyCase{std::move(name), X, x_src.get(), std::move(outs), std::move(fn)};
  };
  auto on_f = [&](std::string name, std::vector<Span> outs, std::function<void(cudaStream_t)> fn) {
    return EarlyCase{std::move(name), F, f_src.get(), std::move(outs), std::move(fn)};
  };
  std::vector<EarlyCase> cases = {
      on_x("mhc_mixes", {span(out_c)},
           [&](cudaStream_t s) {
             mhc_mixes(x.get(), w.get(), p, p, rows, width, 1e-6f, 1e-6f, 2, ws.get(), out_c.get(), s);
           }),
      on_x("mhc_pre_norm", {span(out_c), span(out_row), span(out_q)},
           [&](cudaStream_t s) {
             mhc_pre_norm(x.get(), w.get(), p, p, rows, width, 1e-6f, 1e-6f, 2, norm_w.get(), 1e-5f, ws.get(),
                          counters.get(), out_c.get(), out_row.get(), out_q.get(), s);
           }),
      on_x("mhc_contract", {span(out_c), span(out_row)},
           [&](cudaStream_t s) {
             mhc_contract(x.get(), w.get(), p, p, rows, width, 1e-6f, 1e-6f, ws.get(), out_c.get(), out_row.get(),
                          s);
           }),
      on_x("mhc_pre", {span(out_row)},
           [&](cudaStream_t s) { mhc_pre(x.get(), coef.get(), 24, rows, width, out_row.get(), s); }),
      on_x("mhc_post", {span(out_streams)},
           [&](cudaStream_t s) {
             mhc_post(x.get(), x.get() + K, coef.get(), 24, 1, width, out_streams.get(), s);
           }),
      on_f("broadcast_streams", {span(out_streams)},
           [&](cudaStream_t s) { broadcast_streams(f.get(), rows, width, out_streams.get(), s); }),
      on_f("rms_norm_q8", {span(out_row), span(out_q)},
           [&](cudaStream_t s) {
             rms_norm_q8(f.get(), norm_w.get(), rows, width, 1e-5f, out_row.get(), out_q.get(), s);
           }),
      on_x("rms_norm_q8 weighted", {span(out_row)},
           [&](cudaStream_t s) {
             rms_norm_q8(x.get(), norm_w.get(), rows, width, 1e-5f, out_row.get(), nullptr, s, wt.get(), 2);
           }),
      on_f("rms_norm_q8_ptrs", {span(out_row)},
           [&](cudaStream_t s) {
             rms_norm_q8_ptrs(ptrs.get(), norm_w.get(), rows, width, 1e-5f, out_row.get(), nullptr, s, wt.get(), 2);
           }),
      on_f("vha_postmix", {span(out_row)},
           [&](cudaStream_t s) { vha_postmix(f.get(), p, rows, 4, width / 4, out_row.get(), s); }),
      on_f("merge_gate_q8", {span(out_q)},
           [&](cudaStream_t s) { merge_gate_q8(f.get(), x.get(), rows, 4, width / 4, out_q.get(), s); }),
      on_f("hadamard_128", {F}, [&](cudaStream_t s) { hadamard_128(f.get(), rows * width / 128, s); }),
      on_f("layernorm", {span(out_row)},
           [&](cudaStream_t s) { layernorm(f.get(), norm_w.get(), norm_w.get(), rows, width, 1e-5f, out_row.get(), s); }),
      on_f("split_sigmoid_route sort", {span(ids), span(weights)},
           [&](cudaStream_t s) {
             split_sigmoid_route(f.get(), p, p, rows, 32, 8, true, ids.get(), weights.get(), s);
           }),
      on_x("split_sigmoid_route rounds", {span(ids), span(weights)},
           [&](cudaStream_t s) {
             split_sigmoid_route(x.get(), x.get(), x.get(), rows, 600, 8, true, ids.get(), weights.get(), s);
           }),
      on_f("situ_glu", {span(out_row)},
           [&](cudaStream_t s) { situ_glu(f.get(), f.get(), rows, width, 5.0f, 3.0f, out_row.get(), s); }),
      on_f("situ_glu_q8", {span(out_q)},
           [&](cudaStream_t s) { situ_glu_q8(f.get(), f.get(), rows, width, 5.0f, 3.0f, out_q.get(), s); }),
      on_f("weighted_sum", {span(out_row)},
           [&](cudaStream_t s) { weighted_sum(f.get(), wt.get(), 1, 2, width, out_row.get(), s); }),
      on_f("add_f32", {F}, [&](cudaStream_t s) { add_f32(f.get(), x.get(), rows * width, s); }),
      on_f("sigmoid_gate_mul", {F}, [&](cudaStream_t s) { sigmoid_gate_mul(f.get(), x.get(), rows * width, s); }),
      on_f("multimax", {F}, [&](cudaStream_t s) { multimax(f.get(), mm.get(), mm.get() + 4, rows, width, s); }),
  };
  // The inputs the cases read besides the late one are written before the table runs.
  cudaMemcpy(x.get(), xs.data(), xs.size() * 4, cudaMemcpyHostToDevice);
  expect_waits(cases);
}

}  // namespace
}  // namespace trevik::models::ernie55::test
