#include "tests/support/deepseek41/forward.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <type_traits>

#include "models/deepseek41/pack_reader.h"

namespace trevik::testing_support::deepseek41 {

namespace {

bool read_at(int fd, uint64_t offset, uint64_t bytes, std::vector<uint8_t>& out) {
  out.resize(static_cast<size_t>(bytes));
  uint64_t done = 0;
  while (done < bytes) {
    const ssize_t n = pread(fd, out.data() + done, static_cast<size_t>(bytes - done), static_cast<off_t>(offset + done));
    if (n <= 0) return false;
    done += static_cast<uint64_t>(n);
  }
  return true;
}

std::vector<float> as_floats(const std::vector<uint8_t>& b, uint32_t type) {
  std::vector<float> f;
  if (type == 0) {
    f.resize(b.size() / 4);
    std::memcpy(f.data(), b.data(), f.size() * 4);
  } else {  // BF16
    f.resize(b.size() / 2);
    for (size_t i = 0; i < f.size(); ++i) f[i] = bf16_float(static_cast<uint16_t>(b[2 * i] | (b[2 * i + 1] << 8)));
  }
  return f;
}

double half_value(const uint8_t* p) {
  const uint16_t h = static_cast<uint16_t>(p[0] | (p[1] << 8));
  const int e = (h >> 10) & 31, m = h & 1023;
  const double v = e == 0 ? std::ldexp(m, -24) : std::ldexp(1024 + m, e - 25);
  return (h & 0x8000) ? -v : v;
}

std::vector<float> to_floats(const Vec& v) { return std::vector<float>(v.begin(), v.end()); }

// The f16 value next to the f16 value c on the side of dir's sign.
double f16_next(double c, double dir) {
  if (c == 0) return std::copysign(std::ldexp(1.0, -24), dir);
  int e = 0;
  std::frexp(std::fabs(c), &e);  // |c| in [2^(e-1), 2^e)
  double step = std::ldexp(1.0, std::max(e - 11, -24));
  // Toward zero from a power of two, the step of the binade below.
  if ((dir < 0) == (c > 0) && std::fabs(c) == std::ldexp(1.0, e - 1))
    step = std::ldexp(1.0, std::max(e - 12, -24));
  return c + (dir > 0 ? step : -step);
}

// A feed-forward of Q8_0 matrices: gate and up rows (ffn x n), down rows (n x ffn) from the
// q8_1 grid of x; gate clamped above at the limit, up to +-limit, SwiGLU, the product's input
// on the q8_1 grid again (the MMQ activations' grid with `mmq`).
Vec feed_forward(const uint8_t* gate, const uint8_t* up, const uint8_t* down, const Q81Row& xq, int n, int ffn,
                 double limit, TieBook* ties, const std::function<void(Vec&)>& on_act = nullptr, bool mmq = false) {
  const size_t row_in = static_cast<size_t>(n / 32) * 34, row_ffn = static_cast<size_t>(ffn / 32) * 34;
  Vec act(static_cast<size_t>(ffn));
  for (int j = 0; j < ffn; ++j) {
    double g = q8_0_dot(gate + static_cast<size_t>(j) * row_in, xq, 0, n);
    double u = q8_0_dot(up + static_cast<size_t>(j) * row_in, xq, 0, n);
    if (limit > 0) {
      g = std::min(g, limit);
      u = std::clamp(u, -limit, limit);
    }
    act[static_cast<size_t>(j)] = u * g / (1 + std::exp(-g));
  }
  if (on_act) on_act(act);
  const Q81Row aq = mmq ? mmq_q8_1_row(act, ties) : q8_1_row(act, ties);
  Vec y(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) y[static_cast<size_t>(i)] = q8_0_dot(down + static_cast<size_t>(i) * row_ffn, aq, 0, ffn);
  return y;
}

// A layer's 32 rotary frequencies in float, as the model defines them: g = base^(-1/32) and
// g^i, scaled by YaRN when `mix` is not 0 (s the interpolation factor, the ramp between the
// pairs that turn `beta_fast` and `beta_slow` times over the base context).
std::vector<float> rope_freqs(float base, float s, float mix, float beta_fast, float beta_slow, int32_t context) {
  std::vector<float> f(32);
  const float g = std::pow(base, -1.0f / 32.0f);
  for (int i = 0; i < 32; ++i) f[static_cast<size_t>(i)] = std::pow(g, static_cast<float>(i));
  if (mix == 0.0f) return f;
  const float pi = 3.1415927f, L = static_cast<float>(context), two_ln_base = 2.0f * std::log(base);
  const float low = std::max(0.0f, std::floor(64.0f * std::log(L / (2.0f * pi * beta_fast)) / two_ln_base));
  const float high = std::min(63.0f, std::ceil(64.0f * std::log(L / (2.0f * pi * beta_slow)) / two_ln_base));
  for (int i = 0; i < 32; ++i) {
    const float u = std::clamp((static_cast<float>(i) - low) / std::max(high - low, 0.001f), 0.0f, 1.0f);
    const float r = (1.0f - u) * mix;
    f[static_cast<size_t>(i)] *= (1.0f - r) * s + r;
  }
  return f;
}

std::vector<uint16_t> as_bf16(const std::vector<uint8_t>& b) {
  std::vector<uint16_t> v(b.size() / 2);
  std::memcpy(v.data(), b.data(), v.size() * 2);
  return v;
}

}  // namespace

bool ForwardRef::open(const std::string& path, std::string& error) {
  models::deepseek41::DsPack p;
  if (!models::deepseek41::DsPack::read(path, p, error)) return false;
  const int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) {
    error = "cannot open " + path;
    return false;
  }
  bool ok = true;
  const auto bytes = [&](const std::string& name, std::vector<uint8_t>& out, uint32_t* type = nullptr) {
    const pack::TensorInfo* t = p.find_tensor(name);
    if (!ok) return;
    if (t == nullptr || !read_at(fd, t->offset, t->bytes, out)) {
      error = "the pack lacks " + name;
      ok = false;
      return;
    }
    if (type) *type = t->type;
  };
  const auto floats = [&](const std::string& name) {
    std::vector<uint8_t> b;
    uint32_t type = 0;
    bytes(name, b, &type);
    return as_floats(b, type);
  };
  vocab_ = p.vocab;
  experts_ = p.experts;
  k_ = p.experts_used;
  ffn_ = p.expert_ffn;
  shared_ffn_ = p.expert_ffn * std::max(p.shared_experts, 1);
  eps_ = p.rms_eps;
  hc_eps_ = p.hc_eps;
  iterations_ = static_cast<int>(p.sinkhorn_iters);
  scale_ = p.expert_weights_scale;
  bytes("token_embd.weight", embedding_, &embedding_type_);
  bytes("output.weight", head_);
  out_norm_ = floats("output_norm.weight");
  layers_.resize(static_cast<size_t>(p.layers));
  const std::vector<float> plain = rope_freqs(10000.0f, 1.0f, 0.0f, 0.0f, 0.0f, 0);
  const float factor = p.rope_scale > 0.0f ? p.rope_scale : 1.0f;
  const float s = 1.0f / factor;
  const std::vector<float> scaled =
      rope_freqs(p.compress_rope_freq_base, s, 1.0f, p.beta_fast, p.beta_slow, p.rope_train_context);
  const double scaled_mscale = static_cast<double>((1.0f / (0.1f * std::log(factor) + 1.0f)) * (0.1f * std::log(1.0f / s) + 1.0f));
  for (int32_t l = 0; l < p.layers && ok; ++l) {
    const int32_t ratio =
        static_cast<size_t>(l) < p.compress_ratios.size() ? static_cast<int32_t>(p.compress_ratios[static_cast<size_t>(l)]) : 0;
    if (ratio != 0 && ratio != 1 && ratio != 2) {
      error = "layer " + std::to_string(l) + " has a compress ratio other than 1 or 2";
      ok = false;
      break;
    }
    Layer& L = layers_[static_cast<size_t>(l)];
    const std::string b = "blk." + std::to_string(l) + ".";
    AttentionRef& a = L.attention;
    bytes(b + "attn_kv.weight", a.kv);
    bytes(b + "attn_q_a.weight", a.q_a);
    bytes(b + "attn_q_b.weight", a.q_b);
    bytes(b + "attn_output_a.weight", a.o_a);
    bytes(b + "attn_output_b.weight", a.o_b);
    a.kv_norm = floats(b + "attn_kv_a_norm.weight");
    a.q_a_norm = floats(b + "attn_q_a_norm.weight");
    a.sinks = floats(b + "attn_sinks.weight");
    a.eps = eps_;
    a.ties = &ties_;
    a.rope = ratio == 0 ? plain : scaled;
    a.mscale = ratio == 0 ? 1.0 : scaled_mscale;
    // A layer with a ratio reads the compressed rows of its group's compressor layer (the
    // largest of 2, 8, 14 and 20 not above it); an indexer layer selects 512 of them.
    int32_t group = -1;
    for (int32_t g : {2, 8, 14, 20})
      if (g <= l) group = g;
    if (ratio != 0 && group < 0) {
      error = "layer " + std::to_string(l) + " has a compress ratio but no compressor layer";
      ok = false;
      break;
    }
    if (ratio != 0) {
      for (int32_t i : {2, 8, 14, 20, 24, 28, 32, 36})
        L.indexes = L.indexes || i == l;
      if (L.indexes) {
        std::vector<uint8_t> w;
        bytes(b + "indexer.attn_q_b.weight", w);
        L.indexer.q_b = as_bf16(w);
        bytes(b + "indexer.proj.weight", w);
        L.indexer.proj = as_bf16(w);
        L.indexer.rope = scaled;
        L.indexer.level = l < 20 ? 0 : l == 20 ? 1 : 2;
        if (ok && (L.indexer.q_b.size() != 4096u * 1280u || L.indexer.proj.size() != 32u * 5120u)) {
          error = "layer " + std::to_string(l) + ": indexer weights other than BF16 rows of 1280 and 5120";
          ok = false;
        }
      }
    }
    L.group = ratio != 0 ? group : -1;
    if (ratio != 0 && group != l) {
      a.group_rows = &layers_[static_cast<size_t>(group)].attention.rows;
    } else if (ratio != 0) {
      // The layer's own compressor, with its rows' index keys.
      std::vector<uint8_t> w;
      uint32_t type = 0;
      bytes(b + "attn_compressor_kv.weight", w, &type);
      a.c_kv = as_bf16(w);
      if (ratio == 2) {
        bytes(b + "attn_compressor_gate.weight", w, &type);
        a.c_gate = as_bf16(w);
      }
      a.compressed = true;
      a.compress.ratio = ratio;
      a.compress.eps = eps_;
      a.compress.norm = floats(b + "attn_compressor_norm.weight");
      a.compress.rope = scaled;
      a.compress.state_a.assign(static_cast<size_t>(ratio) * 512, 0.0);
      a.compress.state_b.assign(static_cast<size_t>(ratio) * 512, 0.0);
      if (ok && (type != 30 || a.c_kv.size() != 512u * 5120u)) {
        error = "layer " + std::to_string(l) + ": a compressor other than BF16 rows of 5120";
        ok = false;
      }
      bytes(b + "indexer.attn_k.weight", w);
      a.key_w = as_bf16(w);
      a.key_norm = floats(b + "indexer.k_norm.weight");
    }
    const char* halves[2] = {"attn", "ffn"};
    for (int h = 0; h < 2; ++h) {
      L.hc_fn[h] = floats(b + "hc_" + halves[h] + "_fn.weight");
      L.hc_scale[h] = floats(b + "hc_" + halves[h] + "_scale.weight");
      L.hc_base[h] = floats(b + "hc_" + halves[h] + "_base.weight");
    }
    L.attn_norm = floats(b + "attn_norm.weight");
    L.ffn_norm = floats(b + "ffn_norm.weight");
    L.router = floats(b + "ffn_gate_inp.weight");
    L.bias = floats(b + "exp_probs_b.bias");
    bytes(b + "ffn_gate_shexp.weight", L.sh_gate);
    bytes(b + "ffn_up_shexp.weight", L.sh_up);
    bytes(b + "ffn_down_shexp.weight", L.sh_down);
    const auto limit = [&](const std::vector<float>& v) {
      return static_cast<size_t>(l) < v.size() ? static_cast<double>(v[static_cast<size_t>(l)]) : 0.0;
    };
    L.limit = limit(p.swiglu_clamp_exp);
    L.shared_limit = limit(p.swiglu_clamp_shexp);
    const models::deepseek41::LayerExperts& e = p.layer_experts[static_cast<size_t>(l)];
    const uint64_t want = 2 * static_cast<uint64_t>(ffn_) * (n_ / 32) * 34 + static_cast<uint64_t>(n_) * (ffn_ / 32) * 34;
    if (e.gate_up_type != 8 || e.down_type != 8 || static_cast<uint64_t>(e.blob_bytes) != want) {
      error = "layer " + std::to_string(l) + ": experts other than Q8_0 blobs of gate, up and down";
      ok = false;
      break;
    }
    L.experts.resize(static_cast<size_t>(experts_));
    for (int32_t x = 0; x < experts_ && ok; ++x)
      if (!read_at(fd, p.experts_section.offset + e.offset + static_cast<uint64_t>(x) * want, want,
                   L.experts[static_cast<size_t>(x)])) {
        error = "cannot read the experts of layer " + std::to_string(l);
        ok = false;
      }
  }
  // The Engram table and its layers.
  engram_.clear();
  const models::deepseek41::EngramSpec& g = p.engram;
  if (ok && g.present && !g.engram_layers.empty()) {
    if (g.type != 20 || g.row_bytes != 144) {
      error = "an Engram table other than IQ4_NL rows of 256 values";
      ok = false;
    }
    ngram_ = g.ngram_size;
    heads_ = g.heads_per_ngram;
    pad_ = g.pad_token;
    token_map_ = g.token_map;
    multipliers_.assign(g.layer_multipliers.begin(), g.layer_multipliers.end());
    head_sizes_.assign(g.head_vocab_sizes.begin(), g.head_vocab_sizes.end());
    head_offsets_ = g.head_offsets;
    table_rows_ = g.rows;
    if (ok && !read_at(fd, g.offset, g.rows * 144, table_)) {
      error = "cannot read the Engram table";
      ok = false;
    }
    for (int32_t l : g.engram_layers) {
      EngramLayer e;
      e.layer = l;
      const std::string b = "blk." + std::to_string(l) + ".";
      bytes(b + "engram_kv.weight", e.kv);
      e.gate = floats(b + "engram_gate.weight");
      engram_.push_back(std::move(e));
    }
  }
  ::close(fd);
  if (ok && embedding_type_ != 8) {
    error = "an embedding table other than Q8_0";
    ok = false;
  }
  return ok;
}

Vec ForwardRef::step(int32_t token, const float* row) {
  const int n = n_;
  const size_t row_bytes = static_cast<size_t>(n / 32) * 34;
  // Each stage's row is noted in the trace and, when following another run, replaced by that
  // run's row of the same name (the next one in its order).
  // (`unrounded`: a rounded row's values before their rounding, which a follow of the engine's
  // side of near ties reads; see AttentionRef::on_stage.)
  const auto stage = [&](const std::string& name, auto& v, const Vec* unrounded = nullptr) {
    if (trace) trace->emplace_back(name, Vec(v.begin(), v.end()));
    if (!follow || (name.size() > 5 && name.compare(name.size() - 5, 5, "exact") == 0)) return;
    const std::string kind = name.substr(name.rfind(' ') + 1);
    const bool listed =
        follow_only != nullptr && std::find(follow_only->begin(), follow_only->end(), kind) != follow_only->end();
    if (follow_only && !listed && !ties_only) return;
    while (follow_at_ < follow->size() && (*follow)[follow_at_].first != name) ++follow_at_;
    if (follow_at_ == follow->size()) return;
    const Vec& f = (*follow)[follow_at_++].second;
    if (f.size() != v.size()) return;
    if (ties_only && !listed) {
      take_ties(kind, f, v, unrounded);
      return;
    }
    for (size_t i = 0; i < f.size(); ++i) v[i] = static_cast<std::decay_t<decltype(v[i])>>(f[i]);
  };
  // The embedding row (or the given row) in each of the four streams.
  std::vector<float> x(static_cast<size_t>(4 * n));
  if (row != nullptr) {
    for (int s = 0; s < 4; ++s) std::copy(row, row + n, x.begin() + static_cast<std::ptrdiff_t>(s) * n);
  } else {
    const uint8_t* er = embedding_.data() + static_cast<size_t>(token) * row_bytes;
    for (int b = 0; b < n / 32; ++b) {
      const double d = half_value(er + 34 * b);
      for (int i = 0; i < 32; ++i)
        for (int s = 0; s < 4; ++s)
          x[static_cast<size_t>(s * n + 32 * b + i)] = static_cast<float>(d * static_cast<int8_t>(er[34 * b + 2 + i]));
    }
  }
  fed_.push_back(row != nullptr ? -1 : token);
  ties_.position = static_cast<int64_t>(fed_.size()) - 1;
  ties_.rows = 0;
  selected_ = false;
  Vec ffn_coef;
  for (size_t l = 0; l < layers_.size(); ++l) {
    Layer& L = layers_[l];
    const std::string at = "layer " + std::to_string(l) + " ";
    for (size_t k = 0; k < engram_.size(); ++k)
      if (engram_[k].layer == static_cast<int>(l))
        engram_add(static_cast<int>(k), x, [&](const std::string& name, Vec& v) { stage(at + name, v); });
    Vec h = l == 0 ? Vec(x.begin(), x.begin() + n) : hc_pre_mix(x.data(), n, ffn_coef.data());
    stage(at + "in", h);
    std::vector<float> in_norm = to_floats(rms_norm(h.data(), n, L.attn_norm.data(), eps_));
    stage(at + "in_norm", in_norm);
    Vec attn_coef = hc_coefficients(x.data(), n, L.hc_fn[0].data(), L.hc_scale[0].data(), L.hc_base[0].data(), 1e-20,
                                    hc_eps_, iterations_);
    stage(at + "attn_coef", attn_coef);
    if (trace || follow)
      L.attention.on_stage = [&](const std::string& name, Vec& v, const Vec* unrounded) {
        stage(at + name, v, unrounded);
      };
    AttentionRef& A = L.attention;
    if (L.indexes) {
      A.on_latent = [&](const float* xin, const Vec& latent) {
        const AttentionRef& G = layers_[static_cast<size_t>(L.group)].attention;
        const auto visible = static_cast<int32_t>(A.group_rows ? A.group_rows->size() : A.rows.size());
        const auto pos = static_cast<int32_t>(A.window.size()) - 1;
        selection_ = L.indexer.select(xin, latent, pos, visible, G.keys, blocks_);
        if (visible > 512 && on_select) on_select(static_cast<int>(l), selection_);
        selected_ = true;
      };
    }
    A.selection = L.indexes || (A.group_rows && selected_) ? &selection_ : nullptr;
    A.batched = batched_attention;
    std::vector<float> attn = to_floats(A.step(in_norm.data()));
    A.on_stage = nullptr;
    A.on_latent = nullptr;
    stage(at + "attn_out", attn);
    std::vector<float> mid = to_floats(hc_post_mix(attn.data(), x.data(), n, attn_coef.data()));
    stage(at + "hc_mid", mid);
    ffn_coef = hc_coefficients(mid.data(), n, L.hc_fn[1].data(), L.hc_scale[1].data(), L.hc_base[1].data(), 1e-20,
                               hc_eps_, iterations_);
    stage(at + "ffn_coef", ffn_coef);
    const Vec fin = hc_pre_mix(mid.data(), n, attn_coef.data());
    std::vector<float> fn = to_floats(rms_norm(fin.data(), n, L.ffn_norm.data(), eps_));
    stage(at + "ffn_in_norm", fn);
    std::vector<int32_t> ids;
    Vec weights, logits;
    double gap = 0;
    route_row(fn.data(), n, L.router.data(), L.bias.data(), experts_, k_, scale_, ids, weights, logits, gap, &ties_);
    if (trace) trace->emplace_back(at + "route_gap", Vec{gap});
    route_gap_ = gap;
    if (tail_skip > 0 && held) {
      // Lossy routing: a pick ranked `tail_skip` or lower by weight (ties to the earlier pick)
      // whose expert no card holds is left out, its weight 0 (the others keep theirs).
      const std::vector<int32_t> before = ids;
      const Vec w0 = weights;
      for (size_t j = 0; j < before.size(); ++j) {
        int rank = 0;
        for (size_t i = 0; i < before.size(); ++i) rank += w0[i] > w0[j] || (w0[i] == w0[j] && i < j);
        if (rank >= tail_skip && before[j] >= 0 && !held(static_cast<int>(l), before[j])) {
          ids[j] = -1;
          weights[j] = 0;
          ++dropped;
        }
      }
    }
    stage(at + "route_ids", ids);
    stage(at + "route_w", weights);
    // One grid row of the expert input for the shared and the routed experts, as the engine
    // quantizes it once.
    // (With `follow_ffn_ties`, the search below begins here: its candidates are every near code
    // of the FFN half.)
    const bool whole = follow && ties_only && follow_ffn_ties;
    if (whole && !ties_.met.empty() && ties_.met.back().position != ties_.position) ties_.met.clear();
    const int64_t rows_ffn = ties_.rows;
    const size_t met_ffn = ties_.met.size();
    Q81Row fnq = q8_1_row(Vec(fn.begin(), fn.end()), &ties_);
    Vec out = feed_forward(L.sh_gate.data(), L.sh_up.data(), L.sh_down.data(), fnq, n, shared_ffn_, L.shared_limit, &ties_,
                           [&](Vec& act) { stage(at + "shexp_act", act); });
    if (trace) trace->emplace_back(at + "shexp_out", out);
    const size_t up_at = static_cast<size_t>(ffn_) * row_bytes, down_at = 2 * up_at;
    Vec shared = out;
    // Each pick's input on a grid of its own when the engine's side of the routed experts' ties
    // is searched for (a pick run on the CPU makes its own grid of the row there): the same grid
    // but for the ties it takes.
    // The MMQ launches read one grid of the row, their own, for every pick.
    const auto routed = [&] {
      Vec sum = shared;
      const Q81Row mmq = mmq_experts ? mmq_q8_1_row(Vec(fn.begin(), fn.end()), &ties_) : Q81Row{};
      for (size_t j = 0; j < ids.size(); ++j) {
        if (ids[j] < 0 || ids[j] >= experts_) continue;
        const uint8_t* blob = L.experts[static_cast<size_t>(ids[j])].data();
        const bool launched = mmq_experts && !(mmq_cpu && mmq_cpu(static_cast<int>(l), ids[j]));
        const Q81Row own = follow && !launched ? q8_1_row(Vec(fn.begin(), fn.end()), &ties_) : Q81Row{};
        const Vec y = feed_forward(blob, blob + up_at, blob + down_at, launched ? mmq : follow ? own : fnq, n, ffn_,
                                   L.limit, &ties_, nullptr, launched);
        for (int i = 0; i < n; ++i) sum[static_cast<size_t>(i)] += weights[j] * y[static_cast<size_t>(i)];
      }
      return sum;
    };
    // (The ties of the last position go with the first of this one: the routed experts' are
    // those met from here on.)
    if (!ties_.met.empty() && ties_.met.back().position != ties_.position) ties_.met.clear();
    const int64_t rows_before = ties_.rows;
    const size_t met_before = ties_.met.size();
    out = routed();
    if (whole) {
      const auto ffn_half = [&] {
        fnq = q8_1_row(Vec(fn.begin(), fn.end()), &ties_);
        shared = feed_forward(L.sh_gate.data(), L.sh_up.data(), L.sh_down.data(), fnq, n, shared_ffn_, L.shared_limit,
                              &ties_);
        return routed();
      };
      follow_routed_ties(at + "ffn_out", out, ffn_half, rows_ffn, met_ffn);
    } else if (follow && (ties_only || follow_only == nullptr)) {
      follow_routed_ties(at + "ffn_out", out, routed, rows_before, met_before);
    }
    std::vector<float> ffn_out = to_floats(out);
    stage(at + "ffn_out", ffn_out);
    x = to_floats(hc_post_mix(ffn_out.data(), mid.data(), n, ffn_coef.data()));
    stage(at + "x", x);
  }
  Vec h = hc_pre_mix(x.data(), n, ffn_coef.data());
  stage("hc_out", h);
  std::vector<float> hn = to_floats(rms_norm(h.data(), n, out_norm_.data(), eps_));
  stage("result_norm", hn);
  const Q81Row hq = q8_1_row(Vec(hn.begin(), hn.end()), &ties_);
  Vec logits(static_cast<size_t>(vocab_));
  for (int v = 0; v < vocab_; ++v) logits[static_cast<size_t>(v)] = q8_0_dot(head_.data() + static_cast<size_t>(v) * row_bytes, hq, 0, n);
  if (trace) trace->emplace_back("logits", logits);
  return logits;
}

std::vector<uint64_t> ForwardRef::engram_ids(int k) const {
  const int N = ngram_, H = heads_;
  const int64_t pos = static_cast<int64_t>(fed_.size()) - 1;
  const auto map = [&](int64_t t) -> int64_t {
    return t >= 0 && t < static_cast<int64_t>(token_map_.size()) ? token_map_[static_cast<size_t>(t)] : -1;
  };
  const int64_t pad = map(pad_) >= 0 ? map(pad_) : 0;
  // The n-gram ending at the token, newest first: the mapped ids until the first unmapped token
  // or the start of the sequence, the pad id from there back.
  std::vector<uint64_t> gram(static_cast<size_t>(N));
  bool padded = false;
  for (int j = 0; j < N; ++j) {
    const int64_t id = pos - j >= 0 ? map(fed_[static_cast<size_t>(pos - j)]) : -1;
    padded = padded || id < 0;
    gram[static_cast<size_t>(j)] = static_cast<uint64_t>(padded ? pad : id);
  }
  const uint64_t* mult = multipliers_.data() + static_cast<size_t>(k) * N;
  std::vector<uint64_t> ids;
  uint64_t hash = gram[0] * mult[0];
  for (int n = 1; n < N; ++n) {
    hash ^= gram[static_cast<size_t>(n)] * mult[n];
    for (int h = 0; h < H; ++h) {
      const size_t at = static_cast<size_t>(k) * (N - 1) * H + static_cast<size_t>((n - 1) * H + h);
      const uint64_t size = head_sizes_[at];
      ids.push_back(static_cast<uint32_t>(static_cast<uint64_t>(head_offsets_[at]) + (size ? hash % size : 0)));
    }
  }
  return ids;
}

void ForwardRef::engram_add(int k, std::vector<float>& x,
                            const std::function<void(const std::string&, Vec&)>& stage) {
  static const int kIq4nl[16] = {-127, -104, -83, -65, -49, -35, -22, -10, 1, 13, 25, 38, 53, 69, 89, 113};
  const int n = n_;
  const std::vector<uint64_t> ids = engram_ids(k);
  const int K = static_cast<int>(ids.size()) * 256;
  // The table rows (a zero row past the table's end), each 8 IQ4_NL blocks of 32 values.
  Vec rows(static_cast<size_t>(K), 0.0);
  for (size_t r = 0; r < ids.size(); ++r) {
    if (ids[r] >= table_rows_) continue;
    const uint8_t* row = table_.data() + ids[r] * 144;
    for (int b = 0; b < 8; ++b) {
      const uint8_t* blk = row + 18 * b;
      const double d = half_value(blk);
      for (int i = 0; i < 16; ++i) {
        rows[r * 256 + static_cast<size_t>(32 * b + i)] = kIq4nl[blk[2 + i] & 15] * d;
        rows[r * 256 + static_cast<size_t>(32 * b + i + 16)] = kIq4nl[blk[2 + i] >> 4] * d;
      }
    }
  }
  const Q81Row rq = q8_1_row(rows, &ties_);
  const size_t row_bytes = static_cast<size_t>(K / 32) * 34;
  const EngramLayer& e = engram_[static_cast<size_t>(k)];
  std::vector<float> kv(static_cast<size_t>(5 * n));
  for (int o = 0; o < 5 * n; ++o)
    kv[static_cast<size_t>(o)] = static_cast<float>(q8_0_dot(e.kv.data() + static_cast<size_t>(o) * row_bytes, rq, 0, K));
  Vec kvd(kv.begin(), kv.end());
  stage("engram_kv", kvd);
  for (size_t i = 0; i < kv.size(); ++i) kv[i] = static_cast<float>(kvd[i]);
  const double eps = 1e-20;
  for (int s = 0; s < 4; ++s) {
    float* h = x.data() + static_cast<size_t>(s) * n;
    const float* key = kv.data() + static_cast<size_t>(1 + s) * n;
    double hh = 0, kk = 0;
    for (int i = 0; i < n; ++i) {
      hh += static_cast<double>(h[i]) * h[i];
      kk += static_cast<double>(key[i]) * key[i];
    }
    const double rh = 1 / std::sqrt(hh / n + eps), rk = 1 / std::sqrt(kk / n + eps);
    double dot = 0;
    for (int i = 0; i < n; ++i) dot += h[i] * rh * e.gate[static_cast<size_t>(i)] * (key[i] * rk);
    const double g = 1 / (1 + std::exp(-dot / std::sqrt(static_cast<double>(n))));
    for (int i = 0; i < n; ++i) h[i] = static_cast<float>(h[i] + g * kv[static_cast<size_t>(i)]);
  }
  Vec out(x.begin(), x.end());
  stage("engram_out", out);
  for (size_t i = 0; i < x.size(); ++i) x[i] = static_cast<float>(out[i]);
}

void ForwardRef::restart() {
  fed_.clear();
  ties_ = TieBook();
  for (Layer& L : layers_) {
    L.attention.window.clear();
    L.attention.rows.clear();
    L.attention.keys.clear();
    std::fill(L.attention.compress.state_a.begin(), L.attention.compress.state_a.end(), 0.0);
    std::fill(L.attention.compress.state_b.begin(), L.attention.compress.state_b.end(), 0.0);
  }
  follow_at_ = 0;
}

void ForwardRef::resume(const std::vector<int32_t>& history, const std::vector<std::vector<Vec>>& rows,
                        const std::vector<std::vector<Vec>>& keys) {
  restart();
  fed_ = history;
  for (size_t l = 0; l < layers_.size(); ++l) {
    AttentionRef& a = layers_[l].attention;
    a.window.assign(history.size(), Vec(512, 0.0));
    if (!a.compressed) continue;
    if (l < rows.size()) a.rows = rows[l];
    if (l < keys.size()) a.keys = keys[l];
  }
}

ForwardRef::State ForwardRef::save() const {
  State st;
  st.fed = fed_;
  st.ties = ties_;
  st.follow_at = follow_at_;
  for (const Layer& L : layers_) {
    const AttentionRef& a = L.attention;
    st.layers.push_back({a.window, a.rows, a.keys, a.compress.state_a, a.compress.state_b});
  }
  return st;
}

void ForwardRef::load(const State& st) {
  fed_ = st.fed;
  ties_ = st.ties;
  follow_at_ = st.follow_at;
  for (size_t l = 0; l < layers_.size() && l < st.layers.size(); ++l) {
    AttentionRef& a = layers_[l].attention;
    const State::Layer& s = st.layers[l];
    a.window = s.window;
    a.rows = s.rows;
    a.keys = s.keys;
    a.compress.state_a = s.state_a;
    a.compress.state_b = s.state_b;
  }
}

void ForwardRef::follow_routed_ties(const std::string& name, Vec& out, const std::function<Vec()>& routed,
                                    int64_t rows_before, size_t met_before) {
  // The routed experts' SwiGLU rows go into their down products on the q8_1 grid inside the
  // tier, where no stage reads them back; the engine's side of their near ties is found by the
  // layer's output row, which is: where the pass's row lies further from the engine's than the
  // float sums' rounding (1e-6 of its largest), the ties met in the routed experts are taken to
  // their other side one at a time, closest first, each kept that brings the row nearer.
  size_t at = follow_at_;
  while (at < follow->size() && (*follow)[at].first != name) ++at;
  if (at == follow->size() || (*follow)[at].second.size() != out.size()) return;
  const Vec& engine = (*follow)[at].second;
  const double bound = 1e-6 * largest_of(engine);
  const auto apart = [&](const Vec& v) {
    double worst = 0;
    for (size_t i = 0; i < v.size(); ++i) worst = std::max(worst, std::fabs(static_cast<float>(v[i]) - engine[i]));
    return worst;
  };
  double best = apart(out);
  if (best <= bound) return;
  std::vector<test::NearTie> met(ties_.met.begin() + static_cast<std::ptrdiff_t>(met_before), ties_.met.end());
  std::sort(met.begin(), met.end(), [](const auto& a, const auto& b) { return a.margin < b.margin; });
  const int64_t rows_after = ties_.rows, counted = ties_.counted;
  const std::vector<test::NearTie> kept_met = ties_.met;
  constexpr size_t kTries = 64;  // a layer's routed experts meet a few dozen ties at most
  for (size_t k = 0; k < met.size() && k < kTries && best > bound; ++k) {
    if (ties_.flipped(met[k].index)) continue;
    const TieBook before = ties_;
    ties_.flip(met[k].index);
    ties_.rows = rows_before;
    ties_.met.resize(met_before);
    const Vec again = routed();
    const double d = apart(again);
    if (d < best) {
      best = d;
      out = again;
      ++ties_taken_;
      ++taken_kinds_["ffn_out"];
    } else {
      ties_ = before;
    }
  }
  // The book as the pass's first run of the experts left it (the replays meet the same ties).
  ties_.rows = rows_after;
  ties_.counted = counted;
  ties_.met = kept_met;
}

template <class Row>
void ForwardRef::take_ties(const std::string& kind, const Vec& engine, Row& v, const Vec* unrounded) {
  using T = std::decay_t<decltype(v[0])>;
  Vec own(v.begin(), v.end());
  const double tol = TieBook::kWindow * std::max(largest_of(own), largest_of(engine));
  const int64_t taken_before = ties_taken_;
  const Vec e(engine.begin(), engine.end());
  // A float row that the next products read on a grid of 32-value blocks (q8_1's, or the MMQ
  // activations'): where the engine's value lies within the window of the pass's own and its
  // grid value differs, the engine's value is taken. A block's codes are its values over the
  // float d = largest / 127 (the f16 of d is only what q8_1 stores), so first, in each block
  // whose grid values differ anywhere, its largest value is the engine's: a largest a float
  // rounding apart moves every code at a half step though the f16 scale is the same (values at
  // half the largest, as an 8-bit cache's codes give after one window row, lie on such a step).
  const auto grid_ties = [&](Q81Row (*grid)(const Vec&, TieBook*)) {
    {
      const Q81Row a = grid(own, nullptr), b = grid(e, nullptr);
      for (size_t blk = 0; blk < a.d.size(); ++blk) {
        bool apart = a.d[blk] != b.d[blk];
        for (size_t i = blk * 32; i < blk * 32 + 32 && !apart; ++i) apart = a.q[i] != b.q[i];
        if (!apart) continue;
        // The engine's largest, and the pass's own where another value leads it.
        size_t j = blk * 32, k = blk * 32;
        for (size_t i = blk * 32; i < blk * 32 + 32; ++i) {
          if (std::fabs(static_cast<float>(e[i])) > std::fabs(static_cast<float>(e[j]))) j = i;
          if (std::fabs(static_cast<float>(own[i])) > std::fabs(static_cast<float>(own[k]))) k = i;
        }
        for (const size_t i : {j, k}) {
          if (own[i] == e[i] || std::fabs(own[i] - e[i]) > tol) continue;
          own[i] = e[i];
          ++ties_taken_;
        }
      }
    }
    const Q81Row a = grid(own, nullptr), b = grid(e, nullptr);
    for (size_t i = 0; i < a.q.size(); ++i) {
      if (a.q[i] * a.d[i / 32] == b.q[i] * b.d[i / 32] || own[i] == e[i] || std::fabs(own[i] - e[i]) > tol) continue;
      own[i] = e[i];
      ++ties_taken_;
    }
  };
  if (kind == "in_norm" && batched_attention) {
    // The batched attention reads its input row on the MMQ grid, and a compressor layer's
    // products read it rounded to BF16.
    grid_ties(mmq_q8_1_row);
    for (size_t i = 0; i < own.size(); ++i) {
      const float a = static_cast<float>(own[i]), b = static_cast<float>(e[i]);
      if (a == b || bf16_bits(a) == bf16_bits(b) || std::fabs(own[i] - e[i]) > tol) continue;
      own[i] = e[i];
      ++ties_taken_;
    }
  } else if (kind == "tc_lat" || kind == "tc_attn" || kind == "tc_mid") {
    grid_ties(mmq_q8_1_row);
  } else if (kind == "tc_q") {
    // The turned heads go into the tensor-core attention as f16 values of their float times the
    // scale: where the pass's value lies within the window (over the row's largest) of the f16
    // midpoint between its own cell and the engine's, the engine's.
    constexpr float kScale = 0.044194173f;
    double size = 0;
    for (double v : own) size = std::max(size, std::fabs(static_cast<double>(static_cast<float>(v) * kScale)));
    for (size_t i = 0; i < own.size(); ++i) {
      const double v = static_cast<float>(own[i]) * kScale, mine = f16_round(v);
      const double theirs = f16_round(static_cast<float>(e[i]) * kScale);
      if (mine == theirs || std::fabs(std::fabs(v - mine) - std::fabs(mine - theirs) / 2) > TieBook::kWindow * size)
        continue;
      own[i] = e[i];
      ++ties_taken_;
    }
  } else if (kind == "in_norm" || kind == "attn" || kind == "mid" || kind == "ffn_in_norm" || kind == "shexp_act" ||
             kind == "result_norm") {
    grid_ties(q8_1_row);
  } else if (kind == "kv_row" || kind == "cmp_row") {
    // f16 cells: where the pass's value before its rounding lies within the window of the
    // midpoint next to the engine's cell on the pass's side (over the row's largest, or over the
    // value when that is larger: the margin the tie book takes), the engine's cell. (A row given
    // without its unrounded values, the 8-bit form's, keeps the pass's own.)
    if (unrounded == nullptr || unrounded->size() != own.size()) return;
    const Vec& x = *unrounded;
    const double size = largest_of(x);
    for (size_t i = 0; i < own.size(); ++i) {
      if (own[i] == e[i]) continue;
      const double mid = (e[i] + f16_next(e[i], own[i] - e[i])) / 2;
      if (std::fabs(x[i] - mid) > TieBook::kWindow * std::max(std::fabs(x[i]), size)) continue;
      own[i] = e[i];
      ++ties_taken_;
    }
  } else if (kind == "lat") {
    // The query latent on its q8_1 grid. A block's codes are its float values over the float
    // step s = largest / 127, its scale the f16 of s; the engine's scale and codes are read from
    // its grid values (the block's largest code is 127). The engine's scale is taken where s
    // lies within the window (over s) of the f16 midpoint between the pass's scale and the
    // engine's, and a code of the engine's where the value over s lies within the window (over
    // the row's largest, in steps of s) of the half step next to that code on the pass's side:
    // the margins the tie book takes.
    if (unrounded == nullptr || unrounded->size() != own.size()) return;
    const Vec& x = *unrounded;
    const double largest = largest_of(x);
    for (size_t b = 0; b + 32 <= own.size(); b += 32) {
      float amax = 0;
      double mine = 0, theirs = 0;
      for (size_t i = b; i < b + 32; ++i) {
        amax = std::max(amax, std::fabs(static_cast<float>(x[i])));
        mine = std::max(mine, std::fabs(own[i]));
        theirs = std::max(theirs, std::fabs(e[i]));
      }
      if (amax == 0 || mine == 0 || theirs == 0) continue;
      const float s = amax / 127.0f;
      const double d_own = mine / 127, d_eng = theirs / 127;
      double d = d_own;
      if (d_eng != d_own && std::fabs(s - (d_own + d_eng) / 2) <= TieBook::kWindow * s) {
        d = d_eng;
        ++ties_taken_;
      }
      for (size_t i = b; i < b + 32; ++i) {
        const double q_own = std::nearbyint(own[i] / d_own), q_eng = std::nearbyint(e[i] / d_eng);
        double q = q_own;
        const double r = static_cast<float>(x[i]) / s;
        if (q_eng != q_own &&
            std::fabs(r - (q_eng - std::copysign(0.5, q_eng - q_own))) * s <= TieBook::kWindow * largest) {
          q = q_eng;
          ++ties_taken_;
        }
        own[i] = q * d;
      }
    }
  } else if (kind == "route_ids" || kind == "route_w") {
    // The picks of a router whose last pick leads the first left out by less than a float sum's
    // rounding of the scores may be the engine's: its ids and weights are taken.
    if (kind == "route_ids") take_route_ = route_gap_ <= 1e-4 && own != engine;
    if (!take_route_) return;
    own = engine;
    if (kind == "route_ids") ++ties_taken_;
  } else {
    return;
  }
  if (ties_taken_ > taken_before) taken_kinds_[kind] += ties_taken_ - taken_before;
  for (size_t i = 0; i < own.size(); ++i) v[i] = static_cast<T>(own[i]);
}

Vec ForwardRef::step_near(const std::function<Vec(ForwardRef&)>& run, const float* got, double bound) {
  // Each near tie met in the steps is a candidate, closest first; a replay with one more taken
  // is kept when it brings the logits nearer the engine's (by the sum of squares: a tie the
  // engine took the pass's way adds a difference of its own), until the largest difference is
  // within `bound` or no candidate brings them nearer.
  constexpr size_t kTries = 32;
  constexpr int kRounds = 12;
  const auto apart = [&](const Vec& l, bool largest) {
    double worst = 0, sum = 0;
    for (size_t v = 0; v < l.size(); ++v) {
      const double d = std::fabs(l[v] - got[v]);
      worst = std::max(worst, d);
      sum += d * d;
    }
    return largest ? worst : sum;
  };
  const State start = save();
  const int64_t first = static_cast<int64_t>(fed_.size());  // the position of the steps' first tie
  Vec logits = run(*this);
  State best = save();
  double sum = apart(logits, false);
  for (int round = 0; round < kRounds && apart(logits, true) > bound; ++round) {
    std::vector<test::NearTie> met;
    for (const test::NearTie& t : best.ties.met)
      if (t.position >= first) met.push_back(t);
    std::sort(met.begin(), met.end(), [](const auto& a, const auto& b) { return a.margin < b.margin; });
    bool nearer = false;
    size_t tries = 0;
    for (const test::NearTie& tie : met) {
      if (best.ties.flipped(tie.index)) continue;
      if (tries++ == kTries) break;
      State trial = start;
      trial.ties.flips = best.ties.flips;
      trial.ties.flip(tie.index);
      load(trial);
      Vec l = run(*this);
      const double s = apart(l, false);
      if (s < 0.9 * sum) {
        sum = s;
        logits = std::move(l);
        best = save();
        ++ties_taken_;
        ++taken_kinds_["logits"];
        nearer = true;
        break;
      }
    }
    if (!nearer) break;
  }
  load(best);
  return logits;
}

Vec ForwardRef::feed_near(int32_t token, const float* got, double bound) {
  return step_near([token](ForwardRef& f) { return f.feed(token); }, got, bound);
}

void ForwardRef::set_fp8_cache(bool fp8) {
  for (Layer& L : layers_) L.attention.fp8_rows = fp8;
  restart();
}

std::vector<int32_t> ForwardRef::generate(const std::vector<int32_t>& prompt, int new_tokens, std::vector<Vec>* logits) {
  std::vector<int32_t> out;
  if (prompt.empty() || new_tokens <= 0) return out;
  Vec last;
  for (int32_t t : prompt) last = step(t);
  for (int i = 0; i < new_tokens; ++i) {
    const int32_t next = static_cast<int32_t>(std::max_element(last.begin(), last.end()) - last.begin());
    out.push_back(next);
    if (logits) logits->push_back(last);
    if (i + 1 < new_tokens) last = step(next);
  }
  return out;
}

}  // namespace trevik::testing_support::deepseek41
