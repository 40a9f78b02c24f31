// A plain ernie55 DSpark drafter, written from the drafter's formulas with the products in
// double: the context rows of fed feature rows (projection, norm, each stage's key row with its
// norm and rotation, kept as fp16 rows by position), and a block's draft: the embedded rows in
// four streams, every stage's mixes, attention over the held context window and the block's own
// rows with the sink, the grouped gated output, the shared expert and four routed MXFP4 experts
// a row in the latent width, then the heads (contraction, the hidden confidence, the base logits
// over the main model's Q8_0 head) and the Markov draft end row by row. It rounds where the
// drafter rounds by design: the q8_1 inputs of every Q8_0 and expert product, the fp16 context
// rows and the main head's Q8_0 form made at load; everything else stays unrounded. Beside the
// tokens it reports the margins that decide them (the routing's fourth against fifth selection
// score, each row's best two transformed logits), so a test can tell a decided pick from a
// near tie. No engine code runs but the pack reader (tensor offsets) and the MXFP4 block decoder.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <numeric>
#include <string>
#include <vector>

#include "models/ernie55/config.h"
#include "tests/support/ernie55/ref_math.h"

namespace trevik::testing_support::ernie55 {

class DsparkRef : public RefMath {
 public:
  struct Block {
    int32_t count = 0;
    std::vector<int32_t> tokens;
    std::vector<double> conf, conf_h;
    std::vector<Vec> base;        // each row's base logits
    std::vector<double> margin;   // each row's best transformed logit minus its second
    double route_margin = 1e300;  // the smallest fourth-minus-fifth selection score of any row and stage
  };

  bool open(const std::string& path, std::string& error) {
    models::ernie55::ErnieConfig c;
    if (!models::ernie55::read_pack(path, c, error)) return false;
    if (!c.dspark.present) {
      error = "the pack has no drafter";
      return false;
    }
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) {
      error = "cannot open " + path;
      return false;
    }
    bool ok = true;
    const auto bytes = [&](const models::ernie55::PackTensorMap& map, const std::string& name,
                           uint32_t want_type) {
      std::vector<uint8_t> out;
      if (!ok) return out;
      auto it = map.find(name);
      if (it == map.end() || !read_at(fd, it->second.offset, it->second.bytes, out)) {
        error = "the pack lacks " + name;
        ok = false;
      } else if (it->second.type != want_type) {
        error = name + " of another type";
        ok = false;
      }
      return out;
    };
    const auto floats = [&](const models::ernie55::PackTensorMap& map, const std::string& name) {
      const std::vector<uint8_t> b = bytes(map, name, 0);
      std::vector<float> f(b.size() / 4);
      if (!f.empty()) std::memcpy(f.data(), b.data(), f.size() * 4);
      return f;
    };
    const auto& ds = c.dspark.tensors;
    E_ = c.n_embd;
    eps_ = c.rms_eps;
    hc_eps_ = c.hc_eps;
    iters_ = c.hc_sinkhorn_iterations;
    gcap_ = c.expert_gate_softcap;
    ucap_ = c.expert_up_softcap;
    V_ = c.n_vocab;
    H_ = c.n_head;
    D_ = c.key_length;
    G_ = std::max(c.output_group_count, 1);
    R_ = c.output_lora_rank;
    Q_ = c.q_lora_rank;
    X_ = c.dspark.n_expert;
    F_ = c.expert_ff_length;
    LAT_ = c.expert_latent_length;
    norm_w_ = c.expert_weights_norm;
    block_ = c.dspark.block_size;
    noise_ = c.dspark.noise_token_id;
    rank_ = c.dspark.markov_rank;
    window_ = c.dspark.window;
    targets_ = static_cast<int>(c.dspark.target_layers.size());
    rope_ = rope_ref(c.dspark.rope_theta, 1.0f, 0.0f, 1.0f, 0.0f, 0.0f, 0);
    embd_ = bytes(c.tensors, "token_embd.weight", 30);
    head_ = q8_0_of_bf16(bytes(c.tensors, "output.weight", 30));
    mm_ranges_ = floats(c.tensors, "output_multimax_ranges");
    mm_ts_ = floats(c.tensors, "output_multimax_ts");
    feat_proj_ = bytes(ds, "feature_proj.weight", 8);
    feat_norm_ = floats(ds, "feature_norm.weight");
    head_fn_ = floats(ds, "hc_head_fn.weight");
    head_scale_ = floats(ds, "hc_head_scale.weight");
    head_base_ = floats(ds, "hc_head_base.weight");
    out_norm_ = floats(ds, "output_norm.weight");
    const std::vector<float> conf = floats(ds, "conf_proj.weight");
    if (ok && conf.size() < static_cast<size_t>(E_ + rank_)) {
      error = "conf_proj.weight too short";
      ok = false;
    }
    if (ok) {
      conf_w_.assign(conf.begin(), conf.begin() + E_);
      conf_tail_.assign(conf.end() - rank_, conf.end());
    }
    markov_w1_ = bytes(ds, "markov_w1.weight", 30);
    markov_w2_ = bytes(ds, "markov_w2.weight", 8);
    stages_.resize(static_cast<size_t>(c.dspark.layers));
    for (int s = 0; s < c.dspark.layers && ok; ++s) {
      Stage& y = stages_[static_cast<size_t>(s)];
      const std::string b = "blk." + std::to_string(s) + ".";
      for (int h = 0; h < 2; ++h) {
        const std::string p = b + (h == 0 ? "hc_attn_" : "hc_ffn_");
        y.hc_fn[h] = floats(ds, p + "fn.weight");
        y.hc_scale[h] = floats(ds, p + "scale.weight");
        y.hc_base[h] = floats(ds, p + "base.weight");
      }
      y.attn_norm = floats(ds, b + "attn_norm.weight");
      y.q_a = bytes(ds, b + "attn_q_a.weight", 8);
      y.q_a_norm = floats(ds, b + "attn_q_a_norm.weight");
      y.q_b = bytes(ds, b + "attn_q_b.weight", 8);
      y.kv = bytes(ds, b + "attn_kv.weight", 8);
      y.kv_norm = floats(ds, b + "attn_kv_a_norm.weight");
      y.sinks = floats(ds, b + "attn_sinks.weight");
      y.vha = floats(ds, b + "attn_vha_mix.weight");
      y.gate = bytes(ds, b + "attn_gate.weight", 8);
      y.o_a = bytes(ds, b + "attn_output_a.weight", 8);
      y.o_b = bytes(ds, b + "attn_output_b.weight", 8);
      y.ffn_norm = floats(ds, b + "ffn_norm.weight");
      y.router = floats(ds, b + "ffn_gate_inp.weight");
      y.bias = floats(ds, b + "exp_probs_b.bias");
      y.exp_scale = floats(ds, b + "exp_probs_scale.weight");
      y.lat_down = bytes(ds, b + "ffn_routed_down.weight", 8);
      y.lat_norm = floats(ds, b + "ffn_latent_norm.weight");
      y.lat_up = bytes(ds, b + "ffn_routed_up.weight", 8);
      y.ff_g = bytes(ds, b + "ffn_gate_shexp.weight", 8);
      y.ff_u = bytes(ds, b + "ffn_up_shexp.weight", 8);
      y.ff_d = bytes(ds, b + "ffn_down_shexp.weight", 8);
      y.experts_at = c.dspark.experts_offset + static_cast<uint64_t>(s) * c.dspark.stage_stride;
    }
    blob_bytes_ = c.dspark.blob_bytes;
    fd_ = ok ? fd : -1;
    if (!ok) ::close(fd);
    return ok;
  }

  ~DsparkRef() {
    if (fd_ >= 0) ::close(fd_);
  }

  int feature_width() const { return targets_ * E_; }
  int vocab() const { return V_; }

  // The context rows of positions start .. start + rows - 1 from their feature rows, and the
  // held range as the drafter keeps it (a gap or an empty range restarts it; 256 rows at most).
  void feed(int64_t start, int32_t rows, const float* features) {
    if (rows < 1) return;
    const int fw = feature_width();
    for (int32_t r = 0; r < rows; ++r) {
      const Vec x(features + static_cast<int64_t>(r) * fw, features + static_cast<int64_t>(r + 1) * fw);
      const Vec y = rms(q8_0(feat_proj_, q81(x), E_), feat_norm_.data());
      const Vec yq = q81(y);
      for (Stage& st : stages_) {
        Vec kv = rms(q8_0(st.kv, yq, D_), st.kv_norm.data());
        rotate(kv.data() + D_ - 64, rope_, start + r, false);
        st.ring[start + r] = f16_row(kv);
      }
    }
    if ((hi_ == 0 && start > 0) || (hi_ != 0 && hi_ < start)) lo_ = start;
    hi_ = start + rows;
    if (hi_ - lo_ > 256) lo_ = hi_ - 256;
  }

  // Takes the drafter's own fp16 context row of `stage` at position p in place of this one's
  // when the two differ only by fp16 rounding (`f16_row_gap` at most 1). False (nothing taken)
  // when a value lies further off or the position is not held.
  bool take_ring_row(int stage, int64_t p, const uint16_t* bits) {
    auto& ring = stages_[static_cast<size_t>(stage)].ring;
    auto it = ring.find(p);
    if (it == ring.end() || !(f16_row_gap(it->second, bits) <= 1.0)) return false;
    it->second = f16_values(bits, it->second.size());
    return true;
  }

  void rewind(int64_t p) {
    if (p <= lo_) {
      lo_ = hi_ = p;
    } else if (p < hi_) {
      hi_ = p;
    }
  }

  // The block of min(max(n, 1), block size) rows after `token` at `position`, drafted to its end.
  Block draft(int32_t token, int64_t position, int32_t n) {
    const int L = n < 1 ? 1 : std::min(n, block_);
    Block out;
    std::vector<Vec> res(static_cast<size_t>(L));
    for (int i = 0; i < L; ++i) {
      const int32_t t = i == 0 ? token : noise_;
      res[static_cast<size_t>(i)].resize(static_cast<size_t>(4 * E_));
      for (int k = 0; k < E_; ++k) {
        const double v = bf16(embd_.data() + 2 * (static_cast<size_t>(t) * E_ + k));
        for (int s = 0; s < 4; ++s) res[static_cast<size_t>(i)][static_cast<size_t>(s * E_ + k)] = v;
      }
    }
    const int64_t ctx_end = std::min(hi_, position);
    for (Stage& st : stages_) {
      // Attention: every row's query against the context window and all the block's key rows.
      std::vector<Vec> ca(static_cast<size_t>(L)), q(static_cast<size_t>(L)), kv(static_cast<size_t>(L)),
          gate(static_cast<size_t>(L));
      for (int i = 0; i < L; ++i) {
        const int64_t p = position + i;
        ca[static_cast<size_t>(i)] =
            coefficients(res[static_cast<size_t>(i)], st.hc_fn[0], st.hc_scale[0], st.hc_base[0]);
        const Vec xq =
            q81(rms(pre(res[static_cast<size_t>(i)], ca[static_cast<size_t>(i)]), st.attn_norm.data()));
        const Vec qn = q81(rms(q8_0(st.q_a, xq, Q_), st.q_a_norm.data()));
        Vec& qi = q[static_cast<size_t>(i)];
        qi = q8_0(st.q_b, qn, H_ * D_);
        gate[static_cast<size_t>(i)] = q8_0(st.gate, qn, R_ * G_);
        for (int h = 0; h < H_; ++h) {
          Vec row(qi.begin() + h * D_, qi.begin() + (h + 1) * D_);
          row = rms(row, nullptr);
          rotate(row.data() + D_ - 64, rope_, p, false);
          std::copy(row.begin(), row.end(), qi.begin() + h * D_);
        }
        Vec& k = kv[static_cast<size_t>(i)];
        k = rms(q8_0(st.kv, xq, D_), st.kv_norm.data());
        rotate(k.data() + D_ - 64, rope_, p, false);
      }
      std::vector<const float*> ctx;
      for (int64_t p = std::max<int64_t>(std::max<int64_t>(ctx_end - window_, lo_), 0); p < ctx_end; ++p)
        ctx.push_back(st.ring.at(p).data());
      for (int i = 0; i < L; ++i) {
        const int64_t p = position + i;
        Vec o(static_cast<size_t>(H_ * D_), 0.0);
        for (int h = 0; h < H_; ++h) {
          const double* qh = q[static_cast<size_t>(i)].data() + h * D_;
          const size_t n_keys = ctx.size() + static_cast<size_t>(L);
          const auto key = [&](size_t j, int c) {
            return j < ctx.size() ? static_cast<double>(ctx[j][c])
                                  : kv[j - ctx.size()][static_cast<size_t>(c)];
          };
          std::vector<double> sc(n_keys);
          double m = st.sinks[static_cast<size_t>(h)];
          for (size_t j = 0; j < n_keys; ++j) {
            double d = 0;
            for (int c = 0; c < D_; ++c) d += qh[c] * key(j, c);
            sc[j] = d / std::sqrt(static_cast<double>(D_));
            m = std::max(m, sc[j]);
          }
          double den = std::exp(st.sinks[static_cast<size_t>(h)] - m);
          for (double s : sc) den += std::exp(s - m);
          for (size_t j = 0; j < n_keys; ++j) {
            const double pj = std::exp(sc[j] - m) / den;
            for (int c = 0; c < D_; ++c) o[static_cast<size_t>(h * D_ + c)] += pj * key(j, c);
          }
        }
        // Head mix, inverse rotation, the grouped output projection, the gate.
        const int U = H_ / G_;
        Vec z(static_cast<size_t>(R_ * G_));
        for (int g = 0; g < G_; ++g) {
          Vec cat(static_cast<size_t>(U * D_));
          for (int j = 0; j < U; ++j) {
            const int hd = g * U + j;
            Vec row(static_cast<size_t>(D_), 0.0);
            for (int k = 0; k < H_; ++k)
              for (int c = 0; c < D_; ++c)
                row[static_cast<size_t>(c)] +=
                    st.vha[static_cast<size_t>(hd * H_ + k)] * o[static_cast<size_t>(k * D_ + c)];
            rotate(row.data() + D_ - 64, rope_, p, true);
            std::copy(row.begin(), row.end(), cat.begin() + j * D_);
          }
          const Vec zg = q8_0(st.o_a, q81(cat), R_, static_cast<size_t>(g) * R_);
          std::copy(zg.begin(), zg.end(), z.begin() + g * R_);
        }
        for (size_t k = 0; k < z.size(); ++k) z[k] *= sig(gate[static_cast<size_t>(i)][k]);
        const Vec att = q8_0(st.o_b, q81(z), E_);
        res[static_cast<size_t>(i)] = post(att, res[static_cast<size_t>(i)], ca[static_cast<size_t>(i)]);
      }
      // Feed-forward: the shared expert and four routed experts a row.
      for (int i = 0; i < L; ++i) {
        Vec& r = res[static_cast<size_t>(i)];
        const Vec cf = coefficients(r, st.hc_fn[1], st.hc_scale[1], st.hc_base[1]);
        const Vec xf = rms(pre(r, cf), st.ffn_norm.data());
        const Vec xq = q81(xf);
        Vec f = glu(st.ff_g, st.ff_u, st.ff_d, xq, F_, E_);
        std::vector<double> s(static_cast<size_t>(X_)), sel(static_cast<size_t>(X_));
        for (int e = 0; e < X_; ++e) {
          double l1 = 0, l2 = 0;
          for (int k = 0; k < E_; ++k) {
            l1 += st.router[static_cast<size_t>(e) * E_ + k] * xf[static_cast<size_t>(k)];
            l2 += st.router[static_cast<size_t>(e + X_) * E_ + k] * xf[static_cast<size_t>(k)];
          }
          s[static_cast<size_t>(e)] = sig(l1) + sig(l2);
          sel[static_cast<size_t>(e)] = s[static_cast<size_t>(e)] + st.bias[static_cast<size_t>(e)];
        }
        std::vector<int> order(static_cast<size_t>(X_));
        std::iota(order.begin(), order.end(), 0);
        std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
          return sel[static_cast<size_t>(a)] > sel[static_cast<size_t>(b)];
        });
        out.route_margin = std::min(out.route_margin,
                                    sel[static_cast<size_t>(order[3])] - sel[static_cast<size_t>(order[4])]);
        double denom = 0;
        for (int j = 0; j < 4; ++j) denom += s[static_cast<size_t>(order[static_cast<size_t>(j)])];
        denom = std::max(denom, 1e-20);
        const Vec xl = q81(q8_0(st.lat_down, xq, LAT_));
        Vec sum(static_cast<size_t>(LAT_), 0.0);
        std::vector<uint8_t> blob;
        const size_t grow = static_cast<size_t>(LAT_ / 32) * 17;
        for (int j = 0; j < 4; ++j) {
          const int e = order[static_cast<size_t>(j)];
          const double w = (norm_w_ ? s[static_cast<size_t>(e)] / denom : s[static_cast<size_t>(e)]) *
                           st.exp_scale[static_cast<size_t>(e)];
          read_at(fd_, st.experts_at + static_cast<uint64_t>(e) * blob_bytes_, blob_bytes_, blob);
          const Vec g = mxfp4(blob.data(), xl, F_), u = mxfp4(blob.data() + F_ * grow, xl, F_);
          Vec hv(static_cast<size_t>(F_));
          for (int k = 0; k < F_; ++k)
            hv[static_cast<size_t>(k)] = situ(g[static_cast<size_t>(k)], u[static_cast<size_t>(k)]);
          const Vec d = mxfp4(blob.data() + 2 * F_ * grow, q81(hv), LAT_);
          for (int k = 0; k < LAT_; ++k) sum[static_cast<size_t>(k)] += w * d[static_cast<size_t>(k)];
        }
        const Vec routed = q8_0(st.lat_up, q81(rms(sum, st.lat_norm.data())), E_);
        for (int k = 0; k < E_; ++k) f[static_cast<size_t>(k)] += routed[static_cast<size_t>(k)];
        r = post(f, r, cf);
      }
    }
    // Heads, then the Markov draft end: each row's token follows the one chosen before it.
    int32_t prev = token;
    for (int i = 0; i < L; ++i) {
      const Vec hx = contract(res[static_cast<size_t>(i)], head_fn_, head_scale_, head_base_);
      double ch = 0;
      for (int k = 0; k < E_; ++k) ch += conf_w_[static_cast<size_t>(k)] * hx[static_cast<size_t>(k)];
      out.conf_h.push_back(ch);
      out.base.push_back(q8_0(head_, q81(rms(hx, out_norm_.data())), V_));
    }
    for (int i = 0; i < L; ++i) {
      Vec me(static_cast<size_t>(rank_));
      for (int k = 0; k < rank_; ++k)
        me[static_cast<size_t>(k)] = bf16(markov_w1_.data() + 2 * (static_cast<size_t>(prev) * rank_ + k));
      double z = out.conf_h[static_cast<size_t>(i)];
      for (int k = 0; k < rank_; ++k) z += me[static_cast<size_t>(k)] * conf_tail_[static_cast<size_t>(k)];
      out.conf.push_back(1.0 / (1.0 + std::exp(-z)));
      const Vec bias = q8_0(markov_w2_, me, V_);
      double best = -INFINITY, second = -INFINITY;
      int32_t pick = 0;
      for (int v = 0; v < V_; ++v) {
        const double y =
            multimax(out.base[static_cast<size_t>(i)][static_cast<size_t>(v)] + bias[static_cast<size_t>(v)],
                     mm_ranges_, mm_ts_);
        if (y > best) {
          second = best;
          best = y;
          pick = v;
        } else if (y > second) {
          second = y;
        }
      }
      out.tokens.push_back(pick);
      out.margin.push_back(best - second);
      out.count += 1;
      prev = pick;
    }
    return out;
  }

  // The block `draft` gives, read as the drafter read it: `engine` holds the drafter's base
  // logits of the block's rows (rows x vocabulary). Where a row lies further than `tolerance` of
  // its largest |logit| from them, the block is read again with one of its q8_1 decisions near a
  // midpoint (`kNoise`) turned the other way, the nearest first, and a turn is kept where it
  // brings the rows to at most half their distance; where no one turn is kept, the pairs of the
  // `kPairsOf` nearest on the same terms (`follow_search`, the forward's search too); up to
  // `max_turns` turns and `max_trials` readings. `turned` receives the turns kept; `apart` the
  // distance of the reading returned.
  Block draft_as(int32_t token, int64_t position, int32_t n, const std::vector<float>& engine, double tolerance,
                 int max_turns, int max_trials, std::vector<Decision>* turned, double* apart) {
    const auto distance = [&](const Block& b) {
      const size_t V = static_cast<size_t>(V_);
      if (engine.size() != b.base.size() * V) return double(INFINITY);
      double worst = 0;
      for (size_t i = 0; i < b.base.size(); ++i) {
        double scale = 0, d = 0;
        for (size_t v = 0; v < V; ++v) {
          scale = std::max(scale, std::fabs(b.base[i][v]));
          d = std::max(d, std::isfinite(engine[i * V + v]) ? std::fabs(b.base[i][v] - engine[i * V + v]) : INFINITY);
        }
        worst = std::max(worst, scale > 0 ? d / scale : d);
      }
      return worst;
    };
    struct Reading {
      Block block;
      double apart = INFINITY;
    };
    const auto read = [&](const std::vector<int64_t>& turns) {
      start_decisions();
      turn_next(turns);
      Reading r;
      r.block = draft(token, position, n);
      turns_.clear();
      r.apart = distance(r.block);
      return r;
    };
    const auto done = [&](const Reading& r) { return r.apart <= tolerance; };
    const auto better = [](const Reading& r, const Reading& best) { return r.apart <= 0.5 * best.apart; };
    const auto order = [](std::vector<Decision>& near, const Reading&) {
      std::stable_sort(near.begin(), near.end(),
                       [](const Decision& a, const Decision& b) { return a.margin / a.step < b.margin / b.step; });
    };
    std::vector<Decision> kept;
    std::vector<int64_t> turns;
    int trials = 0;
    Reading got = follow_search(read, done, better, order, max_turns, max_trials, turns, kept, trials);
    Block best = std::move(got.block);
    const double best_d = got.apart;
    noting_ = false;
    if (turned) *turned = std::move(kept);
    if (apart) *apart = best_d;
    return best;
  }

 private:
  struct Stage {
    std::vector<float> hc_fn[2], hc_scale[2], hc_base[2];
    std::vector<float> attn_norm, q_a_norm, kv_norm, sinks, vha, ffn_norm, router, bias, exp_scale, lat_norm;
    std::vector<uint8_t> q_a, q_b, kv, gate, o_a, o_b, lat_down, lat_up, ff_g, ff_u, ff_d;
    uint64_t experts_at = 0;
    std::map<int64_t, std::vector<float>> ring;  // the fp16 context rows by position
  };

  int V_ = 0, H_ = 0, D_ = 512, G_ = 1, R_ = 0, Q_ = 0, X_ = 0, F_ = 0, LAT_ = 0, block_ = 7, noise_ = 0,
      rank_ = 256, window_ = 128, targets_ = 0;
  bool norm_w_ = true;
  uint64_t blob_bytes_ = 0;
  RopeRef rope_{};
  std::vector<uint8_t> embd_, head_, feat_proj_, markov_w1_, markov_w2_;
  std::vector<float> mm_ranges_, mm_ts_, feat_norm_, head_fn_, head_scale_, head_base_, out_norm_, conf_w_,
      conf_tail_;
  std::vector<Stage> stages_;
  int64_t lo_ = 0, hi_ = 0;
  int fd_ = -1;
};

}  // namespace trevik::testing_support::ernie55
