/*
 * Computes reference logits in double precision, one token per step, with the inputs of its Q8_0
 * products rounded to 8 bits. open loads the weights and calls reset; step sends a token through
 * the main blocks, keeps the hidden state and returns logits; draft runs the next-n block on the
 * last kept state. Recurrent states, conv windows and latent caches carry over between steps, so
 * tokens must come in sequence. Roundings close to a tie are numbered in call order, and a flip
 * entered after reset makes a replay take that one the other way.
 */
#include "tests/support/glm5next/oracle.h"

#include <algorithm>
#include <functional>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <type_traits>

#include "hostcuda/fp_bits.h"
#include "models/glm5next/pack.h"

namespace trevik::test {

namespace {

// Tensors of this type take the quantized path in product; tensors of another type are read there
// as 32-bit floats.
constexpr int32_t kQ8 = 8;

double half(const uint8_t* p) {
  uint16_t h;
  std::memcpy(&h, p, 2);
  return hostcuda::half_to_float(h);
}

// Q8_0 values of a row of n.
void q8_0_row(const uint8_t* blocks, int64_t n, double* out) {
  // A block is 34 bytes: an fp16 scale, then 32 signed codes. n must be a multiple of 32, since a
  // remainder would be left unwritten; a row of 256 values is 8 blocks, 272 bytes.
  for (int64_t b = 0; b < n / 32; ++b) {
    const uint8_t* blk = blocks + b * 34;
    const double d = half(blk);
    for (int i = 0; i < 32; ++i) out[b * 32 + i] = d * static_cast<int8_t>(blk[2 + i]);
  }
}

// A very negative z makes the exponential infinite and the result 0, so no clamp is needed for
// finite input.
double sigmoid(double z) {
  return 1.0 / (1.0 + std::exp(-z));
}

double silu(double z) {
  return z * sigmoid(z);
}

// w[j] * x[j] / rms(x).
std::vector<double> rms_norm(const std::vector<double>& x, const std::vector<double>& w, double eps, size_t at = 0,
                             size_t n = 0) {
  // n = 0 stands for the whole of x, so a caller that gives a nonzero at must give n too. w is
  // indexed from 0 whatever at is.
  if (n == 0) n = x.size();
  double ss = 0;
  for (size_t j = 0; j < n; ++j) ss += x[at + j] * x[at + j];
  // eps sits inside the root, so a zero row gives zeros and not a division by zero. For x = {3, 4}
  // the mean square is 12.5 and r about 0.283, which gives about 0.85 and 1.13 before the weights.
  const double r = 1.0 / std::sqrt(eps + ss / static_cast<double>(n));
  std::vector<double> y(n);
  for (size_t j = 0; j < n; ++j) y[j] = w[j] * x[at + j] * r;
  return y;
}

std::vector<uint8_t> read_range(const std::string& path, uint64_t offset, uint64_t bytes) {
  std::vector<uint8_t> out(bytes);
  std::ifstream in(path, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(offset));
  in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(bytes));
  return out;
}

}  // namespace

// Copies the geometry into g_, then gathers tensors and expert blobs in a local Weights that
// becomes w_ at the very end. A false return can leave g_ already changed, so only a successful
// open readies the object for step.
bool GlmOracle::open(const std::string& path, std::string& error) {
  models::glm5next::GlmPack pack;
  if (!models::glm5next::GlmPack::read(path, pack, error)) return false;
  const auto& g = pack.geometry;
  g_.blocks = g.block_count;
  g_.nextn = g.nextn_predict_layers;
  g_.dense = g.leading_dense_block_count;
  g_.E = g.embedding_length;
  g_.V = g.vocab_size;
  g_.H = g.head_count;
  g_.kl = g.key_length;
  g_.vl = g.value_length;
  g_.Qr = g.q_lora_rank;
  g_.R = g.kv_lora_rank;
  g_.dk = g.kda_head_dim;
  g_.K = g.conv_kernel;
  g_.X = g.expert_count;
  g_.U = g.expert_used_count;
  g_.F = g.expert_ff;
  g_.ff = g.ff;
  g_.shared = g.expert_shared_count;
  g_.sinkhorn = g.sinkhorn_iterations;
  g_.scale = g.expert_weights_scale;
  g_.hc_eps = g.hc_epsilon;
  g_.rms_eps = g.rms_epsilon;
  g_.kinds = g.layer_kinds;
  using Info = std::decay_t<decltype(pack.tensors.begin()->second)>;
  // The drafter's pool tensors join the main ones in one list, so that tensor() finds both kinds
  // by name.
  std::vector<std::pair<std::string, Info>> all(pack.tensors.begin(), pack.tensors.end());
  all.insert(all.end(), pack.pool.begin(), pack.pool.end());
  auto w = std::make_shared<Weights>();
  for (const auto& [name, t] : all) {
    Tensor x;
    x.type = static_cast<int32_t>(t.type);
    x.shape = t.shape;
    x.bytes = read_range(path, t.offset, t.bytes);
    w->tensors.emplace_back(name, std::move(x));
  }
  // tensor() does a binary search by name and depends on this order.
  std::sort(w->tensors.begin(), w->tensors.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  // Q8_0 expert blobs: n_ff gate rows, n_ff up rows, n_embd down rows.
  const int64_t gate_row = g_.E / 32 * 34, down_row = g_.F / 32 * 34;
  // For n_embd 256 and n_ff 64 a gate row is 272 bytes, so the up rows start at 64 x 272 = 17408
  // and the down rows at 34816. The 256 down rows of 68 bytes end at 52224, the least size a blob
  // may have.
  up_offset_ = g_.F * gate_row;
  down_offset_ = 2 * g_.F * gate_row;
  const int32_t L = g_.blocks - g_.nextn;
  // One entry for each main block and a last one, at index L, for the drafter, so ffn can index by
  // block number in both cases.
  w->experts.assign(static_cast<size_t>(L + 1), {});
  for (int32_t i = 0; i <= L; ++i) {
    const bool drafter = i == L;
    if (drafter && (g_.nextn < 1 || static_cast<size_t>(L) >= pack.drafter_layout.size())) continue;
    const models::glm5next::GlmExpertLayer e = drafter ? pack.drafter_layout[static_cast<size_t>(L)] : pack.main_layer(i);
    // A layer without expert blobs keeps an empty entry; ffn must not take its routed path for
    // such a block.
    if (e.blob_bytes == 0) continue;
    if (e.gate_up_type != kQ8 || e.down_type != kQ8) {
      error = "the oracle computes Q8_0 experts only";
      return false;
    }
    // One stride serves all layers, so blobs are expected to have the same size in each; padding
    // after the down rows is allowed.
    blob_ = e.blob_bytes;
    if (static_cast<int64_t>(blob_) < down_offset_ + g_.E * down_row) {
      error = "an expert blob shorter than its matrices";
      return false;
    }
    const auto& section = drafter ? pack.mtp_experts : pack.experts;
    // A layer's blobs lie back to back from e.offset within the section, so one read takes them
    // all and expert e starts at e x blob_.
    w->experts[static_cast<size_t>(i)] =
        read_range(section.path, section.offset + e.offset, e.blob_bytes * static_cast<uint64_t>(g_.X));
  }
  w_ = std::move(w);
  // The state sizes are derived from g_, so this has to follow the geometry.
  reset();
  return true;
}

// Forgets the sequence and keeps the weights. It also empties flips_, so the flips for a replay
// have to be entered after this call and before the first step.
void GlmOracle::reset() {
  position_ = 0;
  tie_ = Tie{};
  ties_ = 0;
  near_.clear();
  flips_.clear();
  hidden_.clear();
  // The drafter block first runs at position 1 and attends only to earlier rows, so row 0 is never
  // written by it. This zero row gives that first softmax one entry; without it the sum would be
  // 0.
  drafter_latent_.assign(1, std::vector<double>(static_cast<size_t>(g_.R), 0.0));
  state_.clear();
  conv_.clear();
  latent_.clear();
  const int64_t HD = static_cast<int64_t>(g_.H) * g_.dk;
  // Slots are handed out per kind, not per block. With kinds 0, 1, 0, 1 in the main stack, blocks
  // 0 and 2 get state slots 0 and 1, and blocks 1 and 3 get latent slots 0 and 1. The counters in
  // step must advance in the same order.
  for (int32_t i = 0; i < g_.blocks - g_.nextn; ++i) {
    const bool mla = static_cast<size_t>(i) < g_.kinds.size() && g_.kinds[static_cast<size_t>(i)] != 0;
    if (mla) {
      latent_.emplace_back();
    } else {
      // Each head has a D x D matrix: 8 heads of 16 make 8 x 16 x 16 = 2048 values. The conv
      // window beside it holds K - 1 rows, each with the q, k and v channels one after the other.
      state_.emplace_back(static_cast<size_t>(HD * g_.dk), 0.0);
      conv_.emplace_back(static_cast<size_t>(3 * HD * (g_.K - 1)), 0.0);
    }
  }
}

const GlmOracle::Tensor& GlmOracle::tensor(const std::string& name) const {
  const auto it = std::lower_bound(w_->tensors.begin(), w_->tensors.end(), name,
                                   [](const auto& a, const std::string& n) { return a.first < n; });
  // lower_bound gives the first name not below the wanted one, so equality still has to be
  // checked. The throw turns a missing tensor into an error that names it.
  if (it == w_->tensors.end() || it->first != name) throw std::runtime_error("oracle: no tensor " + name);
  return it->second;
}

const GlmOracle::Tensor& GlmOracle::layer(int32_t i, const std::string& name) const {
  return tensor("blk." + std::to_string(i) + "." + name);
}

std::vector<double> GlmOracle::f32(const Tensor& t) const {
  // The count comes from the byte size and the type is not looked at, so this is for float tensors
  // only.
  std::vector<double> out(t.bytes.size() / 4);
  for (size_t k = 0; k < out.size(); ++k) {
    float v;
    std::memcpy(&v, t.bytes.data() + 4 * k, 4);
    out[k] = v;
  }
  return out;
}

// Multiplies N rows of K Q8_0 weights by x. Each block of 32 inputs is first rounded to integer
// codes with a scale of its own; then integer dot products are scaled and summed in double. K must
// be a multiple of 32. The flag wide selects which of two input roundings is imitated, and both
// report near ties through code.
std::vector<double> GlmOracle::product(const uint8_t* w, const std::vector<double>& x, int64_t K, int64_t N,
                                       bool wide) const {
  std::vector<double> dx(static_cast<size_t>(K / 32));
  std::vector<int32_t> qx(static_cast<size_t>(K));
  for (int64_t b = 0; b < K / 32; ++b) {
    float amax = 0.0f;
    for (int i = 0; i < 32; ++i) amax = std::max(amax, std::fabs(static_cast<float>(x[static_cast<size_t>(b * 32 + i)])));
    if (wide) {
      // The wide-window product's blocks: inv = 127 / amax and d = 1 / inv, each rounded to
      // float, q = round(x inv) with x inv rounded to float, d kept in float.
      const float inv = amax > 0.0f ? static_cast<float>(127.0 / static_cast<double>(amax)) : 0.0f;
      dx[static_cast<size_t>(b)] = amax > 0.0f ? static_cast<float>(1.0 / static_cast<double>(inv)) : 0.0f;
      for (int i = 0; i < 32; ++i) {
        const float t = static_cast<float>(x[static_cast<size_t>(b * 32 + i)]) * inv;
        // The clamp holds the codes to 127 even when inv was rounded up or a near tie is taken
        // outwards. With amax = 2, inv is 63.5, so x = 1 gives t = 63.5, an exact tie: 64 by
        // default, 63 when flipped.
        qx[static_cast<size_t>(b * 32 + i)] = std::clamp(code(t), -127, 127);
      }
      continue;
    }
    // The narrow product's blocks: d = amax / 127 in float, q = round(x / d), d kept as fp16.
    const float d = amax / 127.0f;
    // The codes below are divided by the unrounded d, while the sum uses this fp16 value. The two
    // differ slightly on purpose of the format, so they must not be merged into one.
    dx[static_cast<size_t>(b)] = half_scale(d);
    for (int i = 0; i < 32; ++i) {
      // A block of zeros has d = 0; the codes are set directly because 0 / 0 would give NaN.
      if (d == 0.0f) {
        qx[static_cast<size_t>(b * 32 + i)] = 0;
        continue;
      }
      const float t = static_cast<float>(x[static_cast<size_t>(b * 32 + i)]) / d;
      qx[static_cast<size_t>(b * 32 + i)] = code(t);
    }
  }
  std::vector<double> y(static_cast<size_t>(N));
  const int64_t row = K / 32 * 34;
  for (int64_t o = 0; o < N; ++o) {
    double sum = 0;
    for (int64_t b = 0; b < K / 32; ++b) {
      const uint8_t* blk = w + o * row + b * 34;
      int32_t dot = 0;
      // 32 products of at most 128 x 128 in size stay within 524288, far inside int32_t.
      for (int i = 0; i < 32; ++i) dot += static_cast<int8_t>(blk[2 + i]) * qx[static_cast<size_t>(b * 32 + i)];
      sum += half(blk) * dx[static_cast<size_t>(b)] * dot;
    }
    y[static_cast<size_t>(o)] = sum;
  }
  return y;
}

std::vector<double> GlmOracle::product(const Tensor& w, const std::vector<double>& x, int64_t K, int64_t N,
                                       uint64_t at) const {
  // at is an offset in bytes, not elements. The quantized path follows the member wide_; the float
  // path below rounds no inputs and so adds no ties.
  if (w.type == kQ8) return product(w.bytes.data() + at, x, K, N, wide_);
  std::vector<double> y(static_cast<size_t>(N));
  for (int64_t o = 0; o < N; ++o) {
    double sum = 0;
    for (int64_t k = 0; k < K; ++k) {
      float v;
      std::memcpy(&v, w.bytes.data() + at + 4 * (o * K + k), 4);
      sum += v * x[static_cast<size_t>(k)];
    }
    y[static_cast<size_t>(o)] = sum;
  }
  return y;
}

// Linear attention with a recurrent state: each head keeps a D x D matrix that is decayed,
// corrected towards the new key and value, and read with the query. i names the block's tensors
// and j its slot in conv_ and state_. Both are changed in place, so a block must run exactly once
// per token.
void GlmOracle::kda(int32_t i, int32_t j, const std::vector<double>& x, std::vector<double>& out) {
  const int64_t E = g_.E, H = g_.H, D = g_.dk, HD = H * D, K = g_.K;
  std::vector<std::vector<double>> qkv = {product(layer(i, "attn_q.weight"), x, E, HD),
                                          product(layer(i, "attn_k.weight"), x, E, HD),
                                          product(layer(i, "attn_v.weight"), x, E, HD)};
  const std::vector<double> fa = product(layer(i, "ssm_f_a.weight"), x, E, D);
  const std::vector<double> ga = product(layer(i, "ssm_g_a.weight"), x, E, D);
  const std::vector<double> beta_in = product(layer(i, "ssm_beta.weight"), x, E, H);
  // Decay and gate are low-rank: E inputs go down to D in the f_a and g_a products, then up to one
  // value per head channel here.
  const std::vector<double> decay_in = product(layer(i, "ssm_f_b.weight"), fa, D, HD);
  const std::vector<double> gate = product(layer(i, "ssm_g_b.weight"), ga, D, HD);
  const std::vector<double> A = f32(layer(i, "ssm_a")), dt = f32(layer(i, "ssm_dt.bias"));
  const std::vector<double> norm_w = f32(layer(i, "ssm_norm.weight"));
  std::vector<double>& conv = conv_[static_cast<size_t>(j)];
  std::vector<double>& S = state_[static_cast<size_t>(j)];
  // The causal conv over the three kept rows and this one, channel-major taps; SiLU.
  std::vector<std::vector<double>> y(3, std::vector<double>(static_cast<size_t>(HD)));
  const char* names[3] = {"ssm_conv1d_q.weight", "ssm_conv1d_k.weight", "ssm_conv1d_v.weight"};
  for (int p = 0; p < 3; ++p) {
    const std::vector<double> taps = f32(layer(i, names[p]));
    for (int64_t c = 0; c < HD; ++c) {
      // The last tap belongs to the current row and the kept rows run from oldest to newest. With
      // K = 4, tap 0 meets the row three tokens back and tap 2 the previous one.
      double v = taps[static_cast<size_t>(c * K + K - 1)] * qkv[static_cast<size_t>(p)][static_cast<size_t>(c)];
      for (int64_t t = 0; t < K - 1; ++t)
        v += taps[static_cast<size_t>(c * K + t)] * conv[static_cast<size_t>(t * 3 * HD + p * HD + c)];
      y[static_cast<size_t>(p)][static_cast<size_t>(c)] = silu(v);
    }
  }
  // The window moves on by this row's pre-conv values.
  for (int64_t t = 0; t + 1 < K - 1; ++t)
    std::copy(conv.begin() + (t + 1) * 3 * HD, conv.begin() + (t + 2) * 3 * HD, conv.begin() + t * 3 * HD);
  // The new row goes into the last slot, K - 2, after the older ones have moved down and after the
  // conv above has read the old window. With K = 4, rows 1 and 2 are now 0 and 1, and this one
  // becomes 2.
  for (int p = 0; p < 3; ++p)
    std::copy(qkv[static_cast<size_t>(p)].begin(), qkv[static_cast<size_t>(p)].end(),
              conv.begin() + (K - 2) * 3 * HD + p * HD);
  std::vector<double> read(static_cast<size_t>(HD));
  for (int64_t h = 0; h < H; ++h) {
    double sq = 0, sk = 0;
    for (int64_t d = 0; d < D; ++d) {
      sq += y[0][static_cast<size_t>(h * D + d)] * y[0][static_cast<size_t>(h * D + d)];
      sk += y[1][static_cast<size_t>(h * D + d)] * y[1][static_cast<size_t>(h * D + d)];
    }
    std::vector<double> q(static_cast<size_t>(D)), k(static_cast<size_t>(D)), gd(static_cast<size_t>(D));
    for (int64_t d = 0; d < D; ++d) {
      const size_t c = static_cast<size_t>(h * D + d);
      // Query and key are scaled to about unit length, with 1e-6 guarding a zero vector. The query
      // alone is also divided by sqrt(D).
      q[static_cast<size_t>(d)] = y[0][c] / std::sqrt(sq + 1e-6) / std::sqrt(static_cast<double>(D));
      k[static_cast<size_t>(d)] = y[1][c] / std::sqrt(sk + 1e-6);
      const double a = A[static_cast<size_t>(h)] * (decay_in[c] + dt[c]);
      // The decay lies between exp(-5), about 0.007, and 1, and grows with a: a = 0 gives
      // exp(-2.5), about 0.08. A large a sends the inner exponential to infinity and the decay to
      // 1.
      gd[static_cast<size_t>(d)] = std::exp(-5.0 / (1.0 + std::exp(a)));
    }
    const double beta = sigmoid(beta_in[static_cast<size_t>(h)]);
    for (int64_t col = 0; col < D; ++col) {
      // The state is stored by value channel: s holds the D key entries that build up output
      // channel col.
      double* s = S.data() + (h * D + col) * D;
      double p = 0;
      // p is what the decayed state already returns for this key, and it needs the whole old row,
      // so it is finished before the loop below overwrites s. Only the difference from the value
      // is written: with beta = 1 and a unit key, reading with that key afterwards gives the value
      // itself.
      for (int64_t d = 0; d < D; ++d) p += gd[static_cast<size_t>(d)] * k[static_cast<size_t>(d)] * s[d];
      const double u = beta * (y[2][static_cast<size_t>(h * D + col)] - p);
      double o = 0;
      for (int64_t d = 0; d < D; ++d) {
        s[d] = gd[static_cast<size_t>(d)] * s[d] + k[static_cast<size_t>(d)] * u;
        // Uses the entry just updated, so the token's read includes its own contribution.
        o += q[static_cast<size_t>(d)] * s[d];
      }
      read[static_cast<size_t>(h * D + col)] = o;
    }
  }
  // The gated RMS norm of each head's read.
  std::vector<double> normed(static_cast<size_t>(HD));
  for (int64_t h = 0; h < H; ++h) {
    double ss = 0;
    for (int64_t d = 0; d < D; ++d) ss += read[static_cast<size_t>(h * D + d)] * read[static_cast<size_t>(h * D + d)];
    const double r = 1.0 / std::sqrt(ss / static_cast<double>(D) + g_.rms_eps);
    for (int64_t d = 0; d < D; ++d) {
      const size_t c = static_cast<size_t>(h * D + d);
      // norm_w holds D weights shared by all heads, while the gate has a value for each channel of
      // each head.
      normed[c] = read[c] * r * norm_w[static_cast<size_t>(d)] * sigmoid(gate[c]);
    }
  }
  out = product(layer(i, "attn_output.weight"), normed, HD, E);
}

// Appends at the end of the cache and attends to itself: with two rows kept, the new one goes to
// index 2 and three are attended.
void GlmOracle::mla(int32_t i, int32_t j, const std::vector<double>& x, std::vector<double>& out) {
  auto& cache = latent_[static_cast<size_t>(j)];
  mla_at(i, x, cache, static_cast<int64_t>(cache.size()), true, out);
}

// Attention over cached latents of R values; keys and values are never stored. The row for x is
// written at index at, replacing one already there, and self tells whether it is attended too. At
// least one row must be attended, or the softmax divides by 0.
void GlmOracle::mla_at(int32_t i, const std::vector<double>& x, std::vector<std::vector<double>>& cache, int64_t at,
                       bool self, std::vector<double>& out) {
  const int64_t E = g_.E, H = g_.H, R = g_.R, kl = g_.kl, vl = g_.vl, Qr = g_.Qr;
  const std::vector<double> qa = rms_norm(product(layer(i, "attn_q_a.weight"), x, E, Qr),
                                          f32(layer(i, "attn_q_a_norm.weight")), g_.rms_eps);
  const std::vector<double> q = product(layer(i, "attn_q_b.weight"), qa, Qr, H * kl);
  if (cache.size() < static_cast<size_t>(at + 1)) cache.resize(static_cast<size_t>(at + 1));
  cache[static_cast<size_t>(at)] = rms_norm(product(layer(i, "attn_kv_a_mqa.weight"), x, E, R),
                                            f32(layer(i, "attn_kv_a_norm.weight")), g_.rms_eps);
  const size_t attended = static_cast<size_t>(self ? at + 1 : at);
  const Tensor& kb = layer(i, "attn_k_b.weight");
  const Tensor& vb = layer(i, "attn_v_b.weight");
  // The head matrices lie one after the other in equal parts. They go to the pointer form of
  // product, which reads Q8_0 blocks without checking a type.
  const uint64_t kb_head = kb.bytes.size() / static_cast<uint64_t>(H);
  const uint64_t vb_head = vb.bytes.size() / static_cast<uint64_t>(H);
  std::vector<double> heads(static_cast<size_t>(H * vl));
  for (int64_t h = 0; h < H; ++h) {
    const std::vector<double> qh(q.begin() + h * kl, q.begin() + (h + 1) * kl);
    // The key matrix is applied to the query once, giving R values to compare with each latent,
    // instead of expanding every cached row into a key.
    const std::vector<double> absorbed = product(kb.bytes.data() + h * kb_head, qh, kl, R, wide_);
    // Every position up to this one: softmax over scale x (absorbed . latent).
    std::vector<double> scores(attended);
    double top = -1e300;
    for (size_t c = 0; c < attended; ++c) {
      double s = 0;
      for (int64_t r = 0; r < R; ++r) s += absorbed[static_cast<size_t>(r)] * cache[c][static_cast<size_t>(r)];
      scores[c] = s / std::sqrt(static_cast<double>(kl));
      top = std::max(top, scores[c]);
    }
    double sum = 0;
    std::vector<double> att(static_cast<size_t>(R), 0.0);
    for (size_t c = 0; c < attended; ++c) {
      // Subtracting the top score keeps each exponential at 1 or below and makes the largest
      // exactly 1, so nothing overflows and sum is at least 1.
      const double p = std::exp(scores[c] - top);
      sum += p;
      for (int64_t r = 0; r < R; ++r) att[static_cast<size_t>(r)] += p * cache[c][static_cast<size_t>(r)];
    }
    for (double& v : att) v /= sum;
    // The latents are mixed first and expanded to values after, so one product per head is enough
    // whatever the cache length.
    const std::vector<double> o = product(vb.bytes.data() + h * vb_head, att, R, vl, wide_);
    std::copy(o.begin(), o.end(), heads.begin() + h * vl);
  }
  out = product(layer(i, "attn_output.weight"), heads, H * vl, E);
}

// The first g_.dense blocks use one gated feed-forward; later ones, and the drafter's block, add
// up g_.U routed experts and the shared part.
void GlmOracle::ffn(int32_t i, const std::vector<double>& x, std::vector<double>& out) {
  const int64_t E = g_.E;
  const auto swiglu = [&](const std::vector<double>& gt, const std::vector<double>& up) {
    std::vector<double> a(gt.size());
    for (size_t k = 0; k < a.size(); ++k) a[k] = silu(gt[k]) * up[k];
    return a;
  };
  if (i < g_.dense) {
    const int64_t F = g_.ff;
    const std::vector<double> a =
        swiglu(product(layer(i, "ffn_gate.weight"), x, E, F), product(layer(i, "ffn_up.weight"), x, E, F));
    out = product(layer(i, "ffn_down.weight"), a, F, E);
    return;
  }
  // The router: sigmoid scores, the choice steered by the bias, weights normalised over the picks.
  const std::vector<double> logits = product(layer(i, "ffn_gate_inp.weight"), x, E, g_.X);
  const std::vector<double> bias = f32(layer(i, "exp_probs_b.bias"));
  std::vector<int32_t> order(static_cast<size_t>(g_.X));
  for (int32_t e = 0; e < g_.X; ++e) order[static_cast<size_t>(e)] = e;
  std::vector<double> s(static_cast<size_t>(g_.X));
  for (int32_t e = 0; e < g_.X; ++e) s[static_cast<size_t>(e)] = sigmoid(logits[static_cast<size_t>(e)]);
  // Descending by score plus bias; the stable sort leaves equal sums in index order, so the picks
  // are reproducible.
  std::stable_sort(order.begin(), order.end(), [&](int32_t a, int32_t b) {
    return s[static_cast<size_t>(a)] + bias[static_cast<size_t>(a)] > s[static_cast<size_t>(b)] + bias[static_cast<size_t>(b)];
  });
  if (g_.U < g_.X) {
    // The last pick and the first left out: a near tie of the float scores is taken either way.
    const size_t last = static_cast<size_t>(order[static_cast<size_t>(g_.U - 1)]);
    const size_t next = static_cast<size_t>(order[static_cast<size_t>(g_.U)]);
    const double a = s[last] + bias[last], b = s[next] + bias[next];
    // The margin is relative to the last pick's score and not negative, since the order is
    // descending. Only this boundary is tested because swapping two experts that are both picked
    // changes no weight.
    if (tie((a - b) / std::max(std::fabs(a), 1e-30)))
      std::swap(order[static_cast<size_t>(g_.U - 1)], order[static_cast<size_t>(g_.U)]);
  }
  double total = 0;
  // The bias steers the choice but stays out of the weights. Two picks with sigmoid scores 0.6 and
  // 0.2 get 0.75 and 0.25 of the scale.
  for (int32_t k = 0; k < g_.U; ++k) total += s[static_cast<size_t>(order[static_cast<size_t>(k)])];
  out.assign(static_cast<size_t>(E), 0.0);
  const int64_t F = g_.F, gate_row = E / 32 * 34;
  const std::vector<uint8_t>& blobs = w_->experts[static_cast<size_t>(i)];
  for (int32_t k = 0; k < g_.U; ++k) {
    const int32_t e = order[static_cast<size_t>(k)];
    const double w = g_.scale * s[static_cast<size_t>(e)] / (total + 1e-20);
    const uint8_t* blob = blobs.data() + static_cast<uint64_t>(e) * blob_;
    (void)gate_row;
    // Inside a wide window the grouped expert products quantize their inputs as the wide product.
    const bool wide = wide_ && i < g_.blocks - g_.nextn;
    const std::vector<double> a = swiglu(product(blob, x, E, F, wide), product(blob + up_offset_, x, E, F, wide));
    const std::vector<double> y = product(blob + down_offset_, a, F, E, wide);
    for (int64_t c = 0; c < E; ++c) out[static_cast<size_t>(c)] += w * y[static_cast<size_t>(c)];
  }
  if (g_.shared >= 1) {
    // The shared experts are stored as one feed-forward of their combined width. Its output is
    // added in full, outside the router's weights and scale.
    const int64_t S = static_cast<int64_t>(g_.F) * g_.shared;
    const std::vector<double> a = swiglu(product(layer(i, "ffn_gate_shexp.weight"), x, E, S),
                                         product(layer(i, "ffn_up_shexp.weight"), x, E, S));
    const std::vector<double> y = product(layer(i, "ffn_down_shexp.weight"), a, S, E);
    for (int64_t c = 0; c < E; ++c) out[static_cast<size_t>(c)] += y[static_cast<size_t>(c)];
  }
}

// One expert's output alone, without router weight or scale. e must be below g_.X. Its products go
// through tie as well, so a call made between steps shifts the numbers of the ties that follow.
std::vector<double> GlmOracle::expert(int32_t i, int32_t e, const std::vector<double>& x, bool wide) const {
  const int64_t E = g_.E, F = g_.F;
  const uint8_t* blob = w_->experts.at(static_cast<size_t>(i)).data() + static_cast<uint64_t>(e) * blob_;
  const std::vector<double> gt = product(blob, x, E, F, wide), up = product(blob + up_offset_, x, E, F, wide);
  std::vector<double> a(gt.size());
  for (size_t k = 0; k < a.size(); ++k) a[k] = silu(gt[k]) * up[k];
  return product(blob + down_offset_, a, F, E, wide);
}

std::vector<double> GlmOracle::embedding(int32_t token) const {
  const int64_t E = g_.E;
  std::vector<double> embd(static_cast<size_t>(E));
  const Tensor& table = tensor("token_embd.weight");
  // Takes the row straight from the Q8_0 table: with 256 values per row, token 3 starts at byte
  // 816. The token must be within the vocabulary.
  q8_0_row(table.bytes.data() + static_cast<uint64_t>(token) * static_cast<uint64_t>(E / 32 * 34), E, embd.data());
  return embd;
}

// Joins the hidden state of position q - 1 with the token at q and runs the next-n block with a
// single plain residual stream. It writes the drafter's latent row q, so a second call for the
// same q replaces that row.
std::vector<double> GlmOracle::drafter_block(const std::vector<double>& hidden, int32_t token, int64_t q) {
  const int32_t D = g_.blocks - g_.nextn;
  const size_t E = static_cast<size_t>(g_.E);
  const std::vector<double> en = rms_norm(embedding(token), f32(layer(D, "nextn.enorm.weight")), g_.rms_eps);
  const std::vector<double> hn = rms_norm(hidden, f32(layer(D, "nextn.hnorm.weight")), g_.rms_eps);
  // The token's half comes first and the hidden state's second; the columns of eh_proj depend on
  // this order.
  std::vector<double> merged(en);
  merged.insert(merged.end(), hn.begin(), hn.end());
  std::vector<double> h = product(layer(D, "nextn.eh_proj.weight"), merged, 2 * g_.E, g_.E);
  std::vector<double> y;
  // self is false: row q is stored for later positions, but this one attends only to rows 0 to q -
  // 1.
  mla_at(D, rms_norm(h, f32(layer(D, "attn_norm.weight")), g_.rms_eps), drafter_latent_, q, false, y);
  for (size_t c = 0; c < E; ++c) h[c] += y[c];
  ffn(D, rms_norm(h, f32(layer(D, "ffn_norm.weight")), g_.rms_eps), y);
  for (size_t c = 0; c < E; ++c) h[c] += y[c];
  return h;
}

// Rounds to the nearest integer and measures how far t is from a half. tie_ keeps the smallest
// distance in steps, while tie gets it relative to t. For t = 2.5 the distance is 0 and round
// gives 3, so a flip gives 2; zero returns early to avoid 0 / 0.
int32_t GlmOracle::code(float t) const {
  const double f = std::fabs(static_cast<double>(t));
  const double margin = std::fabs(f - std::floor(f) - 0.5);
  if (margin < tie_.margin) tie_ = {margin, position_};
  const auto q = static_cast<int32_t>(std::round(t));
  if (f == 0.0 || !tie(margin / f)) return q;
  return static_cast<double>(t) > q ? q + 1 : q - 1;
}

// Rounds d to fp16 and finds the neighbour on the other side of d by stepping the bit pattern,
// which works for positive values. d = 1 + 2^-11 is midway between 1 and 1 + 2^-10, so its margin
// is 0 and a flip returns whichever of them was not picked.
float GlmOracle::half_scale(float d) const {
  const uint16_t h = hostcuda::float_to_half(d);
  const float r = hostcuda::half_to_float(h);
  if (d <= 0.0f || r == d) return r;
  const float other = hostcuda::half_to_float(static_cast<uint16_t>(r < d ? h + 1 : h - 1));
  const double mid = (static_cast<double>(r) + other) / 2;
  return tie(std::fabs(d - mid) / d) ? other : r;
}

// Gives each near tie the next number and says whether it is to be flipped. Margins beyond the
// window get no number. The numbers hold between runs only if the same calls come in the same
// order; after a flip, later values and so later numbers may differ.
bool GlmOracle::tie(double margin) const {
  if (margin > kTieWindow) return false;
  const int64_t index = ties_++;
  near_.push_back({index, margin, position_});
  return std::binary_search(flips_.begin(), flips_.end(), index);
}

void GlmOracle::flip(int64_t index) {
  if (std::binary_search(flips_.begin(), flips_.end(), index)) return;
  // Inserted in sorted position because tie uses a binary search; a number already listed is
  // ignored above.
  flips_.insert(std::upper_bound(flips_.begin(), flips_.end(), index), index);
}

// Reports the minimum kept by code, so near ties of fp16 scales and of the router do not show
// here.
std::string GlmOracle::closest_tie() const {
  char margin[32];
  std::snprintf(margin, sizeof margin, "%.2g", tie_.margin);
  return std::string("the reference's closest 8-bit rounding to a tie: ") + margin + " of a step at position " +
         std::to_string(tie_.position);
}

std::vector<double> GlmOracle::head(const std::vector<double>& x) const {
  // The engine's head takes only a window's last row, which the narrow product serves.
  const Tensor& w = tensor("output.weight");
  // Calls the pointer form to pass false itself, as the Tensor form would follow wide_.
  if (w.type == kQ8) return product(w.bytes.data(), x, g_.E, g_.V, false);
  return product(w, x, g_.E, g_.V);
}

// Logits for what follows token, if token came next. position_ and the main caches stay as they
// are; only the drafter's row at position_ is written, and the next step writes it again with the
// token it is given.
std::vector<double> GlmOracle::draft(int32_t token) {
  const int32_t D = g_.blocks - g_.nextn;
  if (position_ < 1 || hidden_.size() < static_cast<size_t>(position_))
    throw std::runtime_error("oracle: a draft needs a step before it");
  const std::vector<double> h = drafter_block(hidden_[static_cast<size_t>(position_ - 1)], token, position_);
  const std::vector<double> x = rms_norm(h, f32(layer(D, "nextn.shared_head_norm.weight")), g_.rms_eps);
  return head(x);
}

std::vector<double> GlmOracle::step(int32_t token) {
  const int64_t E = g_.E;
  const std::vector<double> embd = embedding(token);
  // Run for its side effect: it stores the drafter's latent for this token, and the result is
  // dropped. Without it a later draft would attend to rows that were never filled.
  if (g_.nextn >= 1 && position_ >= 1) drafter_block(hidden_[static_cast<size_t>(position_ - 1)], token, position_);
  // Four residual streams, [stream][E].
  std::vector<double> streams(static_cast<size_t>(4 * E));
  for (int s = 0; s < 4; ++s) std::copy(embd.begin(), embd.end(), streams.begin() + s * E);
  // Count the blocks of each kind met so far, matching the slots that reset laid out.
  int32_t kda_j = 0, mla_j = 0;
  for (int32_t i = 0; i < g_.blocks - g_.nextn; ++i) {
    for (int side = 0; side < 2; ++side) {
      const std::string pre = side == 0 ? "hc_attn_" : "hc_ffn_";
      const std::vector<double> fn = f32(layer(i, pre + "fn.weight"));
      const std::vector<double> al = f32(layer(i, pre + "scale.weight"));
      const std::vector<double> base = f32(layer(i, pre + "base.weight"));
      // The 24 mixing coefficients of the streams.
      double ss = 0;
      for (double v : streams) ss += v * v;
      const double r = 1.0 / std::sqrt(g_.rms_eps + ss / static_cast<double>(4 * E));
      std::vector<double> logit(24);
      // Coefficients 0 to 3 weigh the streams read, 4 to 7 the streams written, and 8 to 23 form
      // the 4 x 4 mixing matrix. Each is a dot product over all 4 x E stream values.
      for (int k = 0; k < 24; ++k) {
        double dot = 0;
        for (int64_t c = 0; c < 4 * E; ++c) dot += fn[static_cast<size_t>(k * 4 * E + c)] * streams[static_cast<size_t>(c)];
        logit[static_cast<size_t>(k)] = r * dot;
      }
      double pre_w[4], post_w[4], M[4][4];
      for (int k = 0; k < 4; ++k) {
        pre_w[k] = sigmoid(al[0] * logit[static_cast<size_t>(k)] + base[static_cast<size_t>(k)]) + g_.hc_eps;
        // The factor 2 centres the write weights on 1: a zero argument gives 1 here and 0.5, plus
        // hc_eps, for the read weight.
        post_w[k] = 2.0 * sigmoid(al[1] * logit[static_cast<size_t>(4 + k)] + base[static_cast<size_t>(4 + k)]);
      }
      for (int a = 0; a < 4; ++a) {
        double row[4], top = -1e300, sum = 0;
        for (int b = 0; b < 4; ++b) {
          row[b] = al[2] * logit[static_cast<size_t>(8 + 4 * a + b)] + base[static_cast<size_t>(8 + 4 * a + b)];
          top = std::max(top, row[b]);
        }
        for (int b = 0; b < 4; ++b) sum += row[b] = std::exp(row[b] - top);
        for (int b = 0; b < 4; ++b) M[a][b] = row[b] / sum + g_.hc_eps;
      }
      // Rows and columns are normalised in turn to bring both sums close to 1. The first pass
      // skips the rows, as the softmax has just done them, and each pass ends on the columns.
      for (int it = 0; it < g_.sinkhorn; ++it) {
        if (it > 0)
          for (int a = 0; a < 4; ++a) {
            const double sum = M[a][0] + M[a][1] + M[a][2] + M[a][3];
            for (int b = 0; b < 4; ++b) M[a][b] /= g_.hc_eps + sum;
          }
        for (int b = 0; b < 4; ++b) {
          const double sum = M[0][b] + M[1][b] + M[2][b] + M[3][b];
          for (int a = 0; a < 4; ++a) M[a][b] /= g_.hc_eps + sum;
        }
      }
      std::vector<double> h(static_cast<size_t>(E), 0.0);
      for (int s = 0; s < 4; ++s)
        for (int64_t c = 0; c < E; ++c) h[static_cast<size_t>(c)] += pre_w[s] * streams[static_cast<size_t>(s * E + c)];
      const std::vector<double> x =
          rms_norm(h, f32(layer(i, side == 0 ? "attn_norm.weight" : "ffn_norm.weight")), g_.rms_eps);
      std::vector<double> y;
      if (side == 1)
        ffn(i, x, y);
      else if (static_cast<size_t>(i) < g_.kinds.size() && g_.kinds[static_cast<size_t>(i)] != 0)
        mla(i, mla_j++, x, y);
      else
        kda(i, kda_j++, x, y);
      // Every new stream needs all four old ones, so the results go to a separate buffer until the
      // loop is done.
      std::vector<double> next(streams.size());
      for (int s = 0; s < 4; ++s)
        for (int64_t c = 0; c < E; ++c) {
          double v = y[static_cast<size_t>(c)] * post_w[s];
          // a is the source stream and s the target, so the weights used for one target are a
          // column of M.
          for (int a = 0; a < 4; ++a) v += streams[static_cast<size_t>(a * E + c)] * M[a][s];
          next[static_cast<size_t>(s * E + c)] = v;
        }
      streams = std::move(next);
    }
  }
  std::vector<double> h(static_cast<size_t>(E), 0.0);
  for (int s = 0; s < 4; ++s)
    for (int64_t c = 0; c < E; ++c) h[static_cast<size_t>(c)] += 0.25 * streams[static_cast<size_t>(s * E + c)];
  // Kept before output_norm, since the drafter applies its own norm. The push comes before
  // position_ advances, so hidden_[p] belongs to the token at position p.
  hidden_.push_back(h);
  const std::vector<double> x = rms_norm(h, f32(tensor("output_norm.weight")), g_.rms_eps);
  ++position_;
  return head(x);
}

}  // namespace trevik::test
