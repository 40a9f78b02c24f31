// Draft paths, trees, tree verification and compaction against a CPU model with the same
// counter hash and float steps.
#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "../support/device_vector.h"
#include "kernels/draft_tree/draft_tree.h"

using trevik::kernels::CandidateDraw;
using trevik::kernels::DraftTree;
using trevik::kernels::KvCompactPlan;
using trevik::kernels::TreePath;
using trevik::kernels::TreeVerifyOut;

namespace {

template <class T>
using Dev = trevik::testing_support::DeviceVector<T>;
using trevik::testing_support::bf16_rn;

// ---- The model.

float H(uint64_t c, uint64_t seed, uint32_t w) {
  uint32_t x[4] = {static_cast<uint32_t>(c), static_cast<uint32_t>(c >> 32), static_cast<uint32_t>(seed),
                   static_cast<uint32_t>(seed >> 32)};
  for (uint32_t r = 0; r < 10; ++r) {
    const uint64_t p0 = 0x9E3779B9ull * x[0], p1 = 0xBB67AE85ull * x[2];
    const uint32_t n0 = static_cast<uint32_t>(p1 >> 32) ^ x[1] ^ r,
                   n2 = static_cast<uint32_t>(p0 >> 32) ^ x[3] ^ w;
    x[1] = static_cast<uint32_t>(p1);
    x[3] = static_cast<uint32_t>(p0);
    x[0] = n0;
    x[2] = n2;
  }
  return std::ldexp(static_cast<float>(x[0] >> 8), -24);
}

struct Drafter {
  int vocab = 60, rank = 64, steps = 5, k = 6, stride = 2 + 2 * 6;
  std::vector<uint16_t> u, v;
  std::vector<float> h, cand, a, b;
  explicit Drafter(uint32_t seed, int steps_ = 5, int k_ = 6) : steps(steps_), k(k_), stride(2 + 2 * k_) {
    std::mt19937 g(seed);
    std::normal_distribution<float> d(0.0f, 0.5f);
    u.resize(static_cast<size_t>(vocab) * rank);
    v.resize(u.size());
    for (auto& x : u) x = bf16_rn(d(g));
    for (auto& x : v) x = bf16_rn(d(g));
    h.resize(static_cast<size_t>(steps) * rank);
    for (auto& x : h) x = d(g);
    cand.assign(static_cast<size_t>(steps) * stride, 0.0f);
    for (int s = 0; s < steps; ++s)
      for (int j = 0; j < k; ++j) {
        int tok = static_cast<int>(g() % vocab);
        if (g() % 7 == 0) tok = -1;
        if (s == 2) tok = -1;  // a position without candidates
        std::memcpy(&cand[s * stride + 2 * j + 2], &tok, 4);
        cand[s * stride + 2 * j + 3] = d(g) * 4.0f;
      }
    for (int s = 0; s < steps; ++s) a.push_back(0.8f + 0.1f * s), b.push_back(0.5f + 0.05f * s);
  }
  int tok(int s, int j) const {
    int t;
    std::memcpy(&t, &cand[s * stride + 2 * j + 2], 4);
    return t;
  }
  float score(int s, int j) const { return cand[s * stride + 2 * j + 3]; }
  float pair(int s, int from, int to) const {
    float lanes[32] = {};
    for (int l = 0; l < 32; ++l)
      for (int r = l; r < rank; r += 32)
        lanes[l] =
            std::fma(trevik::testing_support::bf16_value(u[static_cast<size_t>(from) * rank + r]) *
                         h[static_cast<size_t>(s) * rank + r],
                     trevik::testing_support::bf16_value(v[static_cast<size_t>(to) * rank + r]), lanes[l]);
    for (int o = 16; o > 0; o >>= 1) {
      float next[32];
      for (int l = 0; l < 32; ++l) next[l] = lanes[l] + lanes[l ^ o];
      std::memcpy(lanes, next, sizeof lanes);
    }
    return lanes[0];
  }
  float step(int s, int prev, int j, bool weights) const {
    const int t = tok(s, j);
    if (t < 0) return -INFINITY;
    const float p = prev >= 0 ? pair(s, prev, t) : 0.0f;
    return std::fma(weights ? a[s] : 1.0f, score(s, j), (weights ? b[s] : 1.0f) * p);
  }
};

struct PathOut {
  std::vector<int32_t> ids, cand_ids;
  std::vector<float> conf, probs;
};

PathOut model_path(const Drafter& d, int root, float temperature, uint64_t seed, uint64_t offset,
                   bool weights) {
  PathOut o;
  o.ids.assign(d.steps, 0);
  o.conf.assign(d.steps, 0);
  o.cand_ids.assign(static_cast<size_t>(d.steps) * d.k, 0);
  o.probs.assign(static_cast<size_t>(d.steps) * d.k, 0);
  int prev = root;
  for (int s = 0; s < d.steps; ++s) {
    std::vector<float> sc(d.k);
    int best = -1;
    for (int j = 0; j < d.k; ++j) {
      sc[j] = d.step(s, prev, j, weights);
      o.cand_ids[s * d.k + j] = d.tok(s, j);
      if (std::isfinite(sc[j]) && (best < 0 || sc[j] > sc[best])) best = j;
    }
    if (best < 0) {
      prev = -1;
      continue;
    }
    const float m = sc[best];
    float sum = 0;
    for (int j = 0; j < d.k; ++j)
      if (d.tok(s, j) >= 0 && sc[j] > -INFINITY) sum += std::exp(sc[j] - m);
    o.conf[s] = 1.0f / sum;
    int chosen = best;
    if (temperature <= 0) {
      o.probs[s * d.k + best] = 1.0f;
    } else {
      std::vector<float> w(d.k);
      float total = 0;
      for (int j = 0; j < d.k; ++j) {
        w[j] = d.tok(s, j) < 0 || !(sc[j] > -INFINITY) ? 0.0f
               : sc[j] == m                            ? 1.0f
                                                       : std::exp((sc[j] - m) / temperature);
        total += w[j];
      }
      for (int j = 0; j < d.k; ++j) o.probs[s * d.k + j] = w[j] / total;
      const float th = total * H(offset + s, seed, 1);
      float run = 0;
      for (int j = 0; j < d.k; ++j) {
        if (!(w[j] > 0)) continue;
        run += w[j];
        if (run > th) {
          chosen = j;
          break;
        }
      }
    }
    o.ids[s] = d.tok(s, chosen);
    prev = d.tok(s, chosen);
  }
  return o;
}

struct Dev_drafter {
  Dev<uint16_t> u, v;
  Dev<float> h, cand, a, b;
  explicit Dev_drafter(const Drafter& d) : u(d.u), v(d.v), h(d.h), cand(d.cand), a(d.a), b(d.b) {}
  const __nv_bfloat16* U() const { return reinterpret_cast<const __nv_bfloat16*>(u.p); }
  const __nv_bfloat16* V() const { return reinterpret_cast<const __nv_bfloat16*>(v.p); }
};

TEST(DraftPath, BothRoutesMatchTheModel) {
  const Drafter d(3);
  Dev_drafter dd(d);
  Dev<int32_t> root(std::vector<int32_t>{7});
  for (float temperature : {0.0f, 0.7f, 1.5f})
    for (bool use_scratch : {true, false})
      for (uint64_t offset : {0ull, 100ull}) {
        Dev<int32_t> ids(static_cast<size_t>(d.steps), -9), cand_ids(static_cast<size_t>(d.steps * d.k));
        Dev<float> conf(static_cast<size_t>(d.steps)), probs(static_cast<size_t>(d.steps * d.k), -1.0f);
        Dev<float> scratch(static_cast<size_t>(trevik::kernels::candidate_pairs_size(d.k, d.steps)));
        CandidateDraw draw;
        draw.temperature = temperature;
        draw.seed = 42;
        draw.offset = offset;
        draw.ids_out = cand_ids.p;
        draw.probs_out = probs.p;
        trevik::kernels::candidate_path(dd.cand.p, d.stride, d.k, dd.h.p, dd.U(), dd.V(), d.rank, root.p,
                                        d.steps, ids.p, conf.p, &draw, nullptr, dd.a.p, dd.b.p,
                                        use_scratch ? scratch.p : nullptr);
        const PathOut want = model_path(d, 7, temperature, 42, offset, true);
        const std::string what =
            "temperature " + std::to_string(temperature) + (use_scratch ? " pairs" : " block");
        EXPECT_EQ(want.ids, ids.get()) << what;
        EXPECT_EQ(want.conf, conf.get()) << what;
        EXPECT_EQ(want.cand_ids, cand_ids.get()) << what;
        EXPECT_EQ(want.probs, probs.get()) << what;
        EXPECT_EQ(0, want.ids[2]) << "a position without candidates";
      }
}

TEST(DraftPath, SlotsAreIndependentGreedyPaths) {
  const int slots = 3;
  std::vector<Drafter> ds;
  std::vector<float> cand, h;
  for (int s = 0; s < slots; ++s) {
    ds.emplace_back(10 + s);
    cand.insert(cand.end(), ds[s].cand.begin(), ds[s].cand.end());
    h.insert(h.end(), ds[s].h.begin(), ds[s].h.end());
  }
  // The U and V tables of slot 0 serve every slot.
  for (int s = 1; s < slots; ++s) ds[s].u = ds[0].u, ds[s].v = ds[0].v;
  Dev_drafter dd(ds[0]);
  Dev<float> dc(cand), dh(h);
  Dev<int32_t> roots(std::vector<int32_t>{3, 0, 9, 0, 20, 0});
  const int steps = ds[0].steps, out_stride = 8;
  Dev<int32_t> ids(static_cast<size_t>(slots * out_stride), -9);
  Dev<float> conf(static_cast<size_t>(slots * out_stride));
  trevik::kernels::candidate_path_slots(dc.p, ds[0].stride, ds[0].k, dh.p, dd.U(), dd.V(), ds[0].rank,
                                        roots.p, steps, ids.p, conf.p, nullptr, nullptr, nullptr, slots,
                                        static_cast<int64_t>(ds[0].cand.size()),
                                        static_cast<int64_t>(ds[0].h.size()), 2, out_stride);
  const auto got = ids.get();
  const auto got_conf = conf.get();
  const int roots_host[] = {3, 9, 20};
  for (int s = 0; s < slots; ++s) {
    const PathOut want = model_path(ds[s], roots_host[s], 0.0f, 0, 0, false);
    for (int i = 0; i < steps; ++i) {
      EXPECT_EQ(want.ids[i], got[s * out_stride + i]) << s << " " << i;
      EXPECT_EQ(want.conf[i], got_conf[s * out_stride + i]) << s << " " << i;
    }
    EXPECT_EQ(-9, got[s * out_stride + steps]);
  }
}

struct TreeModel {
  int tok[32], parent[32], depth[32];
  uint32_t mask[32];
  float edge[32];
};

TreeModel model_tree(const Drafter& d, int root, int top, int steps, int n_nodes) {
  TreeModel t{};
  std::vector<int> pool_tok(32 * top);
  std::vector<float> pool_score(32 * top, -INFINITY);
  std::vector<bool> on(32 * top, false);
  std::vector<float> score(32, 0.0f);
  t.tok[0] = root, t.parent[0] = -1, t.depth[0] = 0, t.edge[0] = 1.0f;
  auto expand = [&](int i) {
    const int dp = t.depth[i];
    if (dp >= steps) return;
    std::vector<float> e(top);
    float m = -INFINITY;
    bool any = false;
    for (int j = 0; j < top; ++j) {
      const int c = d.tok(dp, j);
      e[j] = c < 0 ? -INFINITY
                   : std::fma(d.a[dp], d.score(dp, j),
                              d.b[dp] * (t.tok[i] < 0 ? 0.0f : d.pair(dp, t.tok[i], c)));
      if (c >= 0 && std::isfinite(e[j])) m = any ? std::fmax(m, e[j]) : e[j], any = true;
    }
    float sum = 0;
    for (int j = 0; j < top; ++j)
      if (d.tok(dp, j) >= 0 && std::isfinite(e[j])) sum += std::exp(e[j] - m);
    const float lse = m + std::log(sum);
    for (int j = 0; j < top; ++j) {
      const int q = i * top + j;
      on[q] = any && d.tok(dp, j) >= 0 && std::isfinite(e[j]);
      pool_tok[q] = d.tok(dp, j);
      pool_score[q] = on[q] ? (score[i] + e[j]) - lse : -INFINITY;
    }
  };
  const bool grow = steps >= 1 && n_nodes >= 2;
  bool dry = false;
  if (grow) expand(0);
  for (int i = 1; grow && i < n_nodes; ++i) {
    int best = -1;
    for (int q = 0; !dry && q < 32 * top; ++q)
      if (on[q] && pool_score[q] > -INFINITY && (best < 0 || pool_score[q] > pool_score[best])) best = q;
    if (best < 0) {
      dry = true;
      t.tok[i] = 0, t.parent[i] = 0, t.depth[i] = 1, score[i] = -INFINITY, t.edge[i] = 0;
      continue;
    }
    on[best] = false;
    const int p = best / top;
    t.tok[i] = pool_tok[best], t.parent[i] = p, t.depth[i] = t.depth[p] + 1, score[i] = pool_score[best];
    t.edge[i] = std::exp(pool_score[best] - score[p]);
    expand(i);
  }
  for (int i = 0; i < n_nodes; ++i) {
    if (!grow && i > 0) t.tok[i] = 0, t.parent[i] = 0, t.depth[i] = 1, t.edge[i] = 0;
    t.mask[i] = (i == 0 ? 0u : t.mask[t.parent[i]]) | (1u << i);
  }
  return t;
}

void expect_tree(const TreeModel& want, const DraftTree& got, int n_nodes, const char* what) {
  EXPECT_EQ(n_nodes, got.n_nodes) << what;
  for (int i = 0; i < n_nodes; ++i) {
    EXPECT_EQ(want.tok[i], got.tok[i]) << what << " node " << i;
    EXPECT_EQ(want.parent[i], got.parent[i]) << what << " node " << i;
    EXPECT_EQ(want.depth[i], got.depth[i]) << what << " node " << i;
    EXPECT_EQ(want.mask[i], got.mask[i]) << what << " node " << i;
    EXPECT_EQ(want.edge[i], got.edge_p[i]) << what << " node " << i;
  }
}

TEST(DraftTreeGrowth, BestFirstTreesMatchTheModel) {
  const Drafter d(5, 4, 8);
  Dev_drafter dd(d);
  Dev<int32_t> root(std::vector<int32_t>{11});
  struct Case {
    int top, steps, n_nodes;
    const char* what;
  };
  for (const Case& c : {Case{4, 4, 16, "wide"}, Case{8, 2, 32, "deep pool"}, Case{1, 4, 6, "chain"},
                        Case{2, 1, 8, "runs dry"}, Case{4, 4, 1, "root only"}, Case{4, 0, 5, "no steps"}}) {
    Dev<DraftTree> tree(1);
    trevik::kernels::candidate_tree(dd.cand.p, d.stride, c.top, dd.h.p, dd.U(), dd.V(), d.rank, root.p,
                                    c.steps, c.n_nodes, tree.p, nullptr, dd.a.p, dd.b.p);
    expect_tree(model_tree(d, 11, c.top, c.steps, c.n_nodes), tree.get()[0], c.n_nodes, c.what);
  }
  // Running dry: two candidates at position 0 (step 1 only) leave placeholders under the root.
  Dev<DraftTree> tree(1);
  trevik::kernels::candidate_tree(dd.cand.p, d.stride, 2, dd.h.p, dd.U(), dd.V(), d.rank, root.p, 1, 8,
                                  tree.p, nullptr, dd.a.p, dd.b.p);
  const DraftTree t = tree.get()[0];
  EXPECT_EQ(0.0f, t.edge_p[7]);
  EXPECT_EQ(0, t.parent[7]);
}

struct VerifyModel {
  std::vector<int> node, tok;
  int count = 0;
};

VerifyModel model_verify(const std::vector<float>& logits, int vocab, const DraftTree& t, int n_nodes,
                         const std::vector<int>& node_tok, float temperature, uint64_t seed,
                         uint64_t offset) {
  VerifyModel o;
  int cur = 0;
  for (int step = 0; step < 32; ++step) {
    const float* row = &logits[static_cast<size_t>(cur) * vocab];
    o.node.push_back(cur);
    std::vector<int> kids;
    for (int c = cur + 1; c < n_nodes; ++c)
      if (t.parent[c] == cur) kids.push_back(c);
    if (kids.empty()) {
      o.tok.push_back(node_tok[cur]);
      o.count = step + 1;
      return o;
    }
    float m = -INFINITY;
    int arg = 0;
    for (int v = 0; v < vocab; ++v)
      if (row[v] > m) m = row[v], arg = v;
    float part[256] = {};
    if (temperature > 0)
      for (int v = 0; v < vocab; ++v) part[v % 256] += std::exp((row[v] - m) / temperature);
    float total = 0;
    for (float x : part) total += x;
    const float inv = 1.0f / total;
    auto p = [&](int v) { return std::exp((row[v] - m) / temperature) * inv; };
    int accepted = -1;
    for (size_t n = 0; n < kids.size() && accepted < 0; ++n) {
      const int c = kids[n];
      if (temperature <= 0) {
        if (t.tok[c] == arg) accepted = c;
        continue;
      }
      const float q = t.edge_p[c];
      if (!(q > 0)) continue;
      const float pv = p(t.tok[c]);
      if (pv >= q || H(offset + t.depth[cur], seed, static_cast<uint32_t>(n + 2)) * q < pv) accepted = c;
    }
    if (accepted >= 0) {
      o.tok.push_back(t.tok[accepted]);
      cur = accepted;
      continue;
    }
    if (temperature <= 0) {
      o.tok.push_back(arg);
      o.count = step + 1;
      return o;
    }
    auto r = [&](int v) {
      float q = 0;
      for (int c : kids)
        if (t.tok[c] == v) q += t.edge_p[c];
      return std::fmax(p(v) - q, 0.0f);
    };
    float rp[256] = {};
    for (int v = 0; v < vocab; ++v) rp[v % 256] += r(v);
    float rt = 0;
    for (float x : rp) rt += x;
    int token = -1;
    if (rt > 0) {
      const float th = H(offset + t.depth[cur], seed, 0) * rt;
      float run = 0;
      for (int th_i = 0; th_i < 256 && token < 0; ++th_i) {
        if (!(rp[th_i] > 0)) continue;
        if (run + rp[th_i] < th) {
          run += rp[th_i];
          continue;
        }
        for (int v = th_i; v < vocab; v += 256) {
          if (!(r(v) > 0)) continue;
          run += r(v);
          if (run >= th) {
            token = v;
            break;
          }
        }
      }
    }
    o.tok.push_back(token >= 0 ? token : node_tok[cur]);
    o.count = step + 1;
    return o;
  }
  return o;
}

TEST(TreeVerify, AcceptsAndRedrawsAsTheModel) {
  const Drafter d(8, 4, 6);
  Dev_drafter dd(d);
  Dev<int32_t> root(std::vector<int32_t>{2});
  const int n_nodes = 14, vocab = d.vocab;
  Dev<DraftTree> dtree(1);
  trevik::kernels::candidate_tree(dd.cand.p, d.stride, 4, dd.h.p, dd.U(), dd.V(), d.rank, root.p, 4, n_nodes,
                                  dtree.p, nullptr, dd.a.p, dd.b.p);
  const DraftTree tree = dtree.get()[0];
  std::mt19937 g(1);
  std::normal_distribution<float> nd(0.0f, 2.0f);
  std::vector<int> node_tok(n_nodes);
  for (int& x : node_tok) x = static_cast<int>(g() % vocab);
  Dev<int32_t> dnt(node_tok);
  int accepted_total = 0, longest = 0;
  int redrawn = 0;
  for (int trial = 0; trial < 24; ++trial) {
    // Logits that favour each node's children now and then.
    std::vector<float> logits(static_cast<size_t>(n_nodes) * vocab);
    for (float& x : logits) x = nd(g);
    for (int c = 1; c < n_nodes; ++c)
      if ((c + trial) % 3 && trial % 3 != 2)
        logits[static_cast<size_t>(tree.parent[c]) * vocab + tree.tok[c]] += 4.0f;
    Dev<float> dl(logits);
    const float temperature = trial % 4 == 3 ? 0.0f : 0.6f + 0.1f * trial;
    Dev<TreeVerifyOut> out(1);
    trevik::kernels::tree_verify_sample(dl.p, vocab, n_nodes, dtree.p, dnt.p, temperature, 77, trial * 5,
                                        out.p, nullptr);
    const TreeVerifyOut got = out.get()[0];
    const VerifyModel want = model_verify(logits, vocab, tree, n_nodes, node_tok, temperature, 77, trial * 5);
    ASSERT_EQ(want.count, got.count) << "trial " << trial;
    for (int i = 0; i < want.count; ++i) {
      EXPECT_EQ(want.node[i], got.node[i]) << "trial " << trial << " step " << i;
      EXPECT_EQ(want.tok[i], got.tok[i]) << "trial " << trial << " step " << i;
    }
    accepted_total += want.count - 1;
    const int last = want.node[want.count - 1];
    bool has_children = false;
    for (int c = last + 1; c < n_nodes; ++c) has_children = has_children || tree.parent[c] == last;
    redrawn += has_children && temperature > 0.0f;
    longest = std::max(longest, want.count);
  }
  EXPECT_GT(accepted_total, 0) << "some drafts were accepted";
  EXPECT_GT(longest, 2);
  EXPECT_GT(redrawn, 3) << "some steps ended in the residual draw";
  // A root without children emits its own target token after one step.
  Dev<float> dl(static_cast<size_t>(vocab), 0.0f);
  Dev<TreeVerifyOut> out(1);
  trevik::kernels::tree_verify_sample(dl.p, vocab, 1, dtree.p, dnt.p, 1.0f, 1, 1, out.p, nullptr);
  const TreeVerifyOut one = out.get()[0];
  EXPECT_EQ(1, one.count);
  EXPECT_EQ(node_tok[0], one.tok[0]);
}

TEST(TreeCompaction, MovesTheAcceptedPath) {
  // Two K/V arrays: one of 12-byte rows (words), one of 6-byte rows (bytes).
  std::vector<uint8_t> kv_a(16 * 12), kv_b(16 * 6);
  for (size_t i = 0; i < kv_a.size(); ++i) kv_a[i] = static_cast<uint8_t>(i);
  for (size_t i = 0; i < kv_b.size(); ++i) kv_b[i] = static_cast<uint8_t>(200 - i);
  Dev<uint8_t> da(kv_a), db(kv_b);
  KvCompactPlan plan{};
  plan.base[0] = reinterpret_cast<uint64_t>(da.p);
  plan.stride[0] = 12;
  plan.row_bytes[0] = 12;
  plan.base[1] = reinterpret_cast<uint64_t>(db.p);
  plan.stride[1] = 6;
  plan.row_bytes[1] = 5;
  plan.count = 2;
  TreePath path{};
  path.node[0] = 0, path.node[1] = 2, path.node[2] = 5;
  path.len = 3;
  plan.compact_tree_kv(4, path, nullptr);
  auto want_a = kv_a, want_b = kv_b;
  std::memcpy(&want_a[5 * 12], &kv_a[6 * 12], 12);
  std::memcpy(&want_a[6 * 12], &kv_a[9 * 12], 12);
  std::memcpy(&want_b[5 * 6], &kv_b[6 * 6], 5);
  std::memcpy(&want_b[6 * 6], &kv_b[9 * 6], 5);
  EXPECT_EQ(want_a, da.get());
  EXPECT_EQ(want_b, db.get());
  path.len = 1;  // a path of length 1 moves nothing
  plan.compact_tree_kv(0, path, nullptr);
  EXPECT_EQ(want_a, da.get());
  // Recurrent rows: 2 layers of 6 node slots, w1 = 3, w2 = 2, per-node rows of width 4.
  std::vector<float> s1(12 * 3), s2(12 * 3), s3(12 * 2), s4(12 * 2), rows(6 * 4);
  for (size_t i = 0; i < s1.size(); ++i) s1[i] = i, s2[i] = 100 + i;
  for (size_t i = 0; i < s3.size(); ++i) s3[i] = 200 + i, s4[i] = 300 + i;
  for (size_t i = 0; i < rows.size(); ++i) rows[i] = 400 + i;
  Dev<float> d1(s1), d2(s2), d3(s3), d4(s4), dr(rows);
  TreePath rec{};
  rec.node[0] = 0, rec.node[1] = 2, rec.node[2] = 5;
  rec.len = 3;
  Dev<TreePath> dpath(std::vector<TreePath>{rec});
  trevik::kernels::compact_tree_rec(dr.p, 4, d1.p, d2.p, d3.p, d4.p, 2, 6, 3, 2, dpath.p, nullptr);
  auto move = [](std::vector<float> v, int w, int from, int to) {
    for (int i = 0; i < w; ++i) v[to * w + i] = v[from * w + i];
    return v;
  };
  auto both = [&](std::vector<float> v, int w) {
    for (int L = 0; L < 2; ++L) v = move(move(v, w, L * 6 + 2, L * 6 + 1), w, L * 6 + 5, L * 6 + 2);
    return v;
  };
  EXPECT_EQ(both(s1, 3), d1.get());
  EXPECT_EQ(both(s2, 3), d2.get());
  EXPECT_EQ(both(s3, 2), d3.get());
  EXPECT_EQ(both(s4, 2), d4.get());
  EXPECT_EQ(move(move(rows, 4, 2, 1), 4, 5, 2), dr.get());
}

TEST(DraftRefusals, BadCountsAndRanks) {
  CandidateDraw draw;
  EXPECT_EXIT(trevik::kernels::candidate_path(nullptr, 0, 65, nullptr, nullptr, nullptr, 64, nullptr, 1,
                                              nullptr, nullptr, &draw, nullptr),
              ::testing::ExitedWithCode(1), "candidate_path: 65 candidates of rank 64");
  EXPECT_EXIT(trevik::kernels::candidate_path(nullptr, 0, 4, nullptr, nullptr, nullptr, 48, nullptr, 1,
                                              nullptr, nullptr, &draw, nullptr),
              ::testing::ExitedWithCode(1), "candidate_path: 4 candidates of rank 48");
  EXPECT_EXIT(trevik::kernels::candidate_tree(nullptr, 0, 4, nullptr, nullptr, nullptr, 64, nullptr, 1, 33,
                                              nullptr, nullptr),
              ::testing::ExitedWithCode(1), "candidate_tree: invalid n_nodes=33 top=4 rank=64");
  // k = 64 and R = 1024 are accepted (no steps: nothing runs).
  trevik::kernels::candidate_path(nullptr, 0, 64, nullptr, nullptr, nullptr, 1024, nullptr, 0, nullptr,
                                  nullptr, &draw, nullptr);
}

}  // namespace
