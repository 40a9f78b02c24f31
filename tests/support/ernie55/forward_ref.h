// A plain forward pass of a whole ernie55 pack, one token at a time, written from the model's
// formulas with the products in double: the embedding in four hyper-connection streams, every
// layer's mixes, HCA attention (window rows, the block compressor and the sink) or MLA attention
// (absorbed through the key rows, every past position: the pack's indexer top-k must cover the
// context), the dense feed-forward or the routed MoE in the latent width with its shared expert,
// and the head with its logit transform. It rounds where the engine rounds by design: the head's
// Q8_0 form made at load, the q8_1 inputs of every Q8_0 and expert product and the cache rows of
// the earlier positions, as one-token decode windows read them (a window's own rows are read
// unrounded): 16-bit rows, or with `cache_fp8` the fp8 rows (E4M3 cells in blocks of 64 or 128
// values with power-of-two scales over BF16 values, the rotary part in BF16: `fp8_cells`);
// everything else stays unrounded. No engine code runs but the
// pack reader (tensor offsets) and the MXFP4 block decoder.
//
// A prompt chunk of more than 8 rows reads its positions in wide forms that round elsewhere
// (`read_as`): the products' q8_1 inputs in MMQ blocks (a float scale, quants x times
// 127 / amax), the compressor's inputs in BF16, HCA attention on fp16 tiles (queries, keys and
// softmax weights in fp16) reading the chunk's own rows in fp16 too; the routed experts in MMQ
// blocks through the prompt workspace or in the windows' blocks on the decode path.
//
// Each q8_1 rounding is a decision between two neighbouring codes (`RefMath::Decision`): the
// engine sums in float where this pass sums in double, so a value within float error of a
// midpoint may round the other way there. `next_as` follows the engine through such decisions,
// and takes the engine's rounding of a cache row the step itself reads back: fp16 values next to
// a rounding point, fp8 cells whose value lies within `kNoise` of rounding to the engine's
// (`fp8_apart`; counted, `cells_taken`).
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "models/ernie55/config.h"
#include "tests/support/ernie55/hca_model.h"
#include "tests/support/ernie55/ops_model.h"
#include "tests/support/ernie55/ref_math.h"

namespace trevik::testing_support::ernie55 {

class ForwardRef : public RefMath {
 public:
  // How the positions read next are read: as one-token decode windows, or as rows of a prompt
  // chunk of more than 8 rows read through the decode path's 128-row pieces (`wide`: the wide
  // products, the routed experts as the windows read them) or through the prompt workspace
  // (`wide_mmq`: the routed experts in MMQ launches too).
  enum class Form { windows, wide, wide_mmq };
  void read_as(Form f) {
    if (f != Form::windows && form_ == Form::windows) chunk_from_ = pos_;
    form_ = f;
  }

  // The picks (layer, expert, position) `on` names run on the CPU expert pool, as a chunk's
  // short-prompt CPU share or the decode path's pool computes them: the pick reads the latent row through the pool's own conversion
  // of the float row (`q80_pool`: a float reciprocal 127 / amax, rounded to even, an fp16 scale)
  // in place of the card's q8_1 blocks, and its gated row the same way; its codes and scales are
  // decisions the follow search may turn (`next_as`). Null: every pick is the card's.
  void pool_experts(std::function<bool(int layer, int expert, int64_t position)> on) { pool_ = std::move(on); }

  // With layers named, a step returns, in place of the logits, the stream means (the mean of
  // the four streams, E values) after each of those layers, concatenated: the rows a drafter's
  // features hold. Empty: the logits.
  void return_means(std::vector<int> layers) { means_of_ = std::move(layers); }

  bool open(const std::string& path, std::string& error) {
    models::ernie55::ErnieConfig c;
    if (!models::ernie55::read_pack(path, c, error)) return false;
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) {
      error = "cannot open " + path;
      return false;
    }
    bool ok = true;
    const auto bytes = [&](const std::string& name, uint32_t* type = nullptr) {
      std::vector<uint8_t> out;
      auto it = c.tensors.find(name);
      if (!ok) return out;
      if (it == c.tensors.end() || !read_at(fd, it->second.offset, it->second.bytes, out)) {
        error = "the pack lacks " + name;
        ok = false;
        return out;
      }
      if (type) *type = it->second.type;
      return out;
    };
    const auto floats = [&](const std::string& name) {
      const std::vector<uint8_t> b = bytes(name);
      std::vector<float> f(b.size() / 4);
      if (!f.empty()) std::memcpy(f.data(), b.data(), f.size() * 4);
      return f;
    };
    E_ = c.n_embd;
    V_ = c.n_vocab;
    eps_ = c.rms_eps;
    hc_eps_ = c.hc_eps;
    iters_ = c.hc_sinkhorn_iterations;
    window_ = c.sliding_window;
    H_ = c.n_head;
    G_ = std::max(c.output_group_count, 1);
    rank_ = c.output_lora_rank;
    Hm_ = c.mla_n_head;
    nope_ = c.mla_qk_nope_dim;
    vdim_ = c.mla_v_head_dim;
    X_ = c.n_expert;
    U_ = c.n_expert_used;
    F_ = c.expert_ff_length;
    L_ = c.expert_latent_length;
    norm_w_ = c.expert_weights_norm;
    gcap_ = c.expert_gate_softcap;
    ucap_ = c.expert_up_softcap;
    first_moe_ = c.first_k_dense_replace;
    top_k_ = c.indexer_top_k;
    const float fs = 1.0f / c.rope_scaling_factor;
    const float af = 1.0f / (0.1f * logf(1.0f / fs) + 1.0f);
    rope_c_ = rope_ref(c.compress_rope_freq_base, fs, 1.0f, af, c.rope_beta_fast, c.rope_beta_slow, c.rope_orig_ctx);
    rope_p_ = rope_ref(c.rope_freq_base, 1.0f, 0.0f, 1.0f, 0.0f, 0.0f, 0);
    uint32_t type = 0;
    embd_ = bytes("token_embd.weight", &type);
    if (ok && type != 30) {
      error = "a token table other than BF16";
      ok = false;
    }
    head_ = bytes("output.weight", &type);
    if (ok && type != 30) {
      error = "an output head other than BF16";
      ok = false;
    }
    if (ok) head_ = q8_0_of_bf16(head_);
    out_norm_ = floats("output_norm.weight");
    head_fn_ = floats("hc_head_fn.weight");
    head_scale_ = floats("hc_head_scale.weight");
    head_base_ = floats("hc_head_base.weight");
    mm_ranges_ = floats("output_multimax_ranges");
    mm_ts_ = floats("output_multimax_ts");
    layers_.resize(static_cast<size_t>(c.block_count));
    for (int l = 0; l < c.block_count && ok; ++l) {
      Layer& y = layers_[static_cast<size_t>(l)];
      const std::string b = "blk." + std::to_string(l) + ".";
      y.ratio = c.compress_ratios[static_cast<size_t>(l)];
      y.dense = l < c.first_k_dense_replace;
      for (int h = 0; h < 2; ++h) {
        const std::string p = b + (h == 0 ? "hc_attn_" : "hc_ffn_");
        y.hc_fn[h] = floats(p + "fn.weight");
        y.hc_scale[h] = floats(p + "scale.weight");
        y.hc_base[h] = floats(p + "base.weight");
      }
      y.attn_norm = floats(b + "attn_norm.weight");
      y.ffn_norm = floats(b + "ffn_norm.weight");
      y.q_a = bytes(b + "attn_q_a.weight");
      y.q_a_norm = floats(b + "attn_q_a_norm.weight");
      y.q_b = bytes(b + "attn_q_b.weight");
      y.kv_norm = floats(b + "attn_kv_a_norm.weight");
      y.gate = bytes(b + "attn_gate.weight");
      y.sinks = floats(b + "attn_sinks.weight");
      y.vha = floats(b + "attn_vha_mix.weight");
      if (y.ratio >= 1) {
        y.kv = bytes(b + "attn_kv.weight");
        y.o_a = bytes(b + "attn_output_a.weight");
        y.o_b = bytes(b + "attn_output_b.weight");
        y.c_kv = bytes(b + "attn_compressor_kv.weight");
        y.c_gate = bytes(b + "attn_compressor_gate.weight");
        y.c_ape = floats(b + "attn_compressor_ape.weight");
        y.c_norm = floats(b + "attn_compressor_norm.weight");
      } else {
        y.kv = bytes(b + "attn_kv_a_mqa.weight");
        y.kv_b = bytes(b + "attn_kv_b.weight");
        y.o_b = bytes(b + "attn_output.weight");
      }
      if (y.dense) {
        y.ff_g = bytes(b + "ffn_gate.weight");
        y.ff_u = bytes(b + "ffn_up.weight");
        y.ff_d = bytes(b + "ffn_down.weight");
        y.ff = c.n_ff;
      } else {
        uint32_t rt = 0;
        const std::vector<uint8_t> r = bytes(b + "ffn_gate_inp.weight", &rt);
        if (ok && rt != 0) {
          error = "a router other than F32";
          ok = false;
        }
        y.router.resize(r.size() / 4);
        if (!r.empty()) std::memcpy(y.router.data(), r.data(), r.size());
        y.bias = floats(b + "exp_probs_b.bias");
        y.exp_scale = floats(b + "exp_probs_scale.weight");
        y.lat_down = bytes(b + "ffn_routed_down.weight");
        y.lat_norm = floats(b + "ffn_latent_norm.weight");
        y.lat_up = bytes(b + "ffn_routed_up.weight");
        y.ff_g = bytes(b + "ffn_gate_shexp.weight");
        y.ff_u = bytes(b + "ffn_up_shexp.weight");
        y.ff_d = bytes(b + "ffn_down_shexp.weight");
        y.ff = c.expert_ff_length;
        const models::ernie55::ErnieExpertLayer& e = c.expert_layout[static_cast<size_t>(l)];
        if (!e.present || e.gate_up_type != 39 || e.down_type != 39) {
          error = "layer " + std::to_string(l) + ": experts other than MXFP4 blobs";
          ok = false;
        }
        y.experts_at = c.experts_section.offset + e.offset;
        y.expert_stride = e.stride;
      }
    }
    fd_ = ok ? fd : -1;
    if (!ok) ::close(fd);
    return ok;
  }

  ~ForwardRef() {
    if (fd_ >= 0) ::close(fd_);
  }

  // Feeds the prompt, then draws `new_tokens` greedily; the drawn ids and, per id, the logits it
  // was drawn from. Stops early (fewer ids) where an MLA layer's indexer would have to choose
  // among the past positions.
  std::vector<int32_t> generate(const std::vector<int32_t>& prompt, int new_tokens, std::vector<Vec>* logits) {
    std::vector<int32_t> out;
    Vec last;
    for (int32_t t : prompt)
      if ((last = step(t)).empty()) return out;
    for (int i = 0; i < new_tokens && !last.empty(); ++i) {
      const int32_t next = static_cast<int32_t>(std::max_element(last.begin(), last.end()) - last.begin());
      out.push_back(next);
      if (logits) logits->push_back(last);
      if (i + 1 < new_tokens) last = step(next);
    }
    return out;
  }

  // One position after those already read: the logits after `token` (empty where an MLA
  // layer's indexer would choose among the past positions).
  Vec next(int32_t token) {
    Vec out = step(token);
    clear_offers();
    return out;
  }

  // The same position as the engine read it, whose logits are `engine` (and whose rows were
  // offered by `offer_rows`). The engine sums in float, so a near decision (`near`) may have
  // gone the other way there: where a layer's rows differ from the offered ones by more than
  // fp16 roundings next to a rounding point, or the logits lie further than `tolerance` from
  // the engine's, the position is read again with one more near decision rounded to the other
  // code: one taken before the lowest differing layer's rows (those after the layer below's
  // rows first), or with the rows alike any, the nearest to a midpoint first (in parts of the
  // distance between the two codes). A turn is kept where it leaves fewer layers differing,
  // as many with their rows clearly nearer (two turned codes may feed them), or with the rows
  // alike the logits within the tolerance. Where no one turn is kept, the pairs of the
  // `kPairsOf` nearest are read on the same terms: two near codes may move the rows or logits
  // only together (seen: two MMQ codes of the HCA output projection's inputs, one in each
  // group, 2.0e-5 and 1.4e-5 of a code from their midpoints; either alone left a row's stream
  // means 0.72% and 0.77% from the engine's, both 3.5e-7, as the gated rows' own codes follow
  // them). Up to `max_turns` turns and `max_trials` readings (`follow_search`, the drafter's
  // search too). The logits of the reading kept; `turned` receives its turned decisions.
  Vec next_as(int32_t token, const std::vector<float>& engine, double tolerance, int max_turns, int max_trials,
              std::vector<Decision>* turned) {
    const int L = layer_count();
    // The lowest layer whose rows differ (L: none), and how far apart they lie there: the root
    // mean square of the differences over its rows.
    const auto apart = [&]() {
      for (int l = 0; l < L; ++l) {
        const Layer& y = layers_[static_cast<size_t>(l)];
        const bool row = offers(y.offer_row, y.own_row.size()) && cells_gap(y.own_row, y.offer_row) > 1.0;
        // A block read the engine's way leaves no difference behind it to turn (`attend_hca`).
        const bool block = !y.block_taken && !y.own_block.empty() && offers(y.offer_block, y.own_block.size()) &&
                           cells_gap(y.own_block, y.offer_block) > 1.0;
        if (!row && !block) continue;
        double ss = 0;
        size_t n = 0;
        // fp8 cells: this pass's cells against the engine's (their rounding is far coarser than
        // the differences a turn would mend).
        const auto add = [&](const std::vector<float>& own, const std::vector<uint8_t>& theirs) {
          if (own.empty() || !offers(theirs, own.size())) return;
          const std::vector<float> v = cells_of(theirs, own.size());
          const std::vector<float> o = fp8_ ? fp8_cells(Vec(own.begin(), own.end())) : own;
          for (size_t i = 0; i < v.size(); ++i) ss += (double(o[i]) - v[i]) * (double(o[i]) - v[i]);
          n += v.size();
        };
        add(y.own_row, y.offer_row);
        add(y.own_block, y.offer_block);
        return std::make_pair(l, std::sqrt(ss / static_cast<double>(std::max<size_t>(n, 1))));
      }
      return std::make_pair(L, 0.0);
    };
    struct Score {
      int layers = 0;      // layers from the lowest differing one up
      double rows = 0;     // how far apart that one's rows lie
      double logits = 0;   // the logits' distance, 0 within the tolerance
    };
    const auto score = [&](const Vec& l) {
      // No engine logits (a prompt chunk's row): the rows alone.
      double d = l.size() == engine.size() || engine.empty() ? 0.0 : INFINITY;
      for (size_t i = 0; i < l.size() && i < engine.size(); ++i)
        d = std::max(d, std::isfinite(engine[i]) ? std::fabs(l[i] - engine[i]) : INFINITY);
      const auto a = apart();
      return Score{L - a.first, a.second, d > tolerance ? d : 0.0};
    };
    // Fewer differing layers; as many with their rows clearly nearer (a second turned code
    // that the rows read may be wanting); the rows alike, the logits within the tolerance.
    const auto nearer = [](const Score& a, const Score& b) {
      if (a.layers != b.layers) return a.layers < b.layers;
      if (a.layers > 0) return a.rows < 0.7 * b.rows;
      return a.logits == 0 && b.logits > 0;
    };
    const State start = save();
    struct Reading {
      Vec out;
      Score score;
    };
    const auto read = [&](const std::vector<int64_t>& t) {
      restore(start);
      turn_next(t);
      Reading r;
      r.out = step(token);
      turns_.clear();
      r.score = score(r.out);
      return r;
    };
    const auto done = [](const Reading& r) { return r.score.layers == 0 && r.score.logits == 0; };
    const auto better = [&](const Reading& r, const Reading& best) { return nearer(r.score, best.score); };
    // Near decisions taken before the lowest differing layer's rows, those after the layer
    // below's rows first, then the nearest to a midpoint first.
    const auto order = [&](std::vector<Decision>& near, const Reading& best) {
      const int low = L - best.score.layers;
      const int64_t before = low < L ? layers_[static_cast<size_t>(low)].row_at : decisions_;
      const int64_t after = low > 0 ? layers_[static_cast<size_t>(low - 1)].row_at : 0;
      near.erase(std::remove_if(near.begin(), near.end(), [&](const Decision& d) { return d.index >= before; }),
                 near.end());
      const auto first = [&](const Decision& d) { return d.index >= after; };
      std::stable_sort(near.begin(), near.end(), [&](const Decision& a, const Decision& b) {
        return first(a) != first(b) ? first(a) : a.margin / a.step < b.margin / b.step;
      });
    };
    std::vector<Decision> kept;
    std::vector<int64_t> turns;
    int trials = 0;
    Vec out = follow_search(read, done, better, order, max_turns, max_trials, turns, kept, trials).out;
    if (trials > 0) {
      // The reading kept, read again: its state and its decisions.
      restore(start);
      turn_next(turns);
      out = step(token);
      turns_.clear();
    }
    if (turned) *turned = std::move(kept);
    clear_offers();
    return out;
  }

  // The cache rows layer `layer` kept of the last position read: the HCA window row and, when
  // that position closed a compressed block, the block's row (`block` null otherwise); the MLA
  // latent row. `row` and `block` are the engine's cache rows of the same position (fp16
  // halves, or with `cache_fp8` fp8 rows); each replaces this pass's row when it lies within
  // `gap_limit` of it (`cells_gap`: 1 is rounding alone). The largest gap found, or infinity
  // (nothing replaced) when one is past the limit or the layer kept no such row.
  double take_rows(int layer, const void* row_bytes, const void* block_bytes, double gap_limit) {
    const auto* row = static_cast<const uint8_t*>(row_bytes);
    const auto* block = static_cast<const uint8_t*>(block_bytes);
    Layer& y = layers_[static_cast<size_t>(layer)];
    const int64_t p = pos_ - 1;
    if (p < 0) return INFINITY;
    if (y.ratio >= 1) {
      if (static_cast<int64_t>(y.win.size()) <= p) return INFINITY;
      std::vector<float> own(y.win[static_cast<size_t>(p)].size() / 4);
      std::memcpy(own.data(), y.win[static_cast<size_t>(p)].data(), own.size() * 4);
      // fp8 cells against this pass's values before their rounding.
      if (fp8_) own = y.flt[static_cast<size_t>(p)];
      double gap = cells_gap(own, row);
      const bool closed = (p + 1) % y.ratio == 0;
      if (closed != (block != nullptr) || (closed && y.blocks.empty())) return INFINITY;
      // The block against this pass's own pooled row (the attention may have read the engine's).
      const std::vector<float>& own_block = y.own_block.empty() ? y.blocks.back() : y.own_block;
      const double block_gap = closed ? cells_gap(own_block, block) : 0.0;
      last_row_gap_ = gap;
      gap = std::max(gap, block_gap);
      last_gap_ = gap;
      last_block_gap_ = block_gap;
      last_apart_ = std::max(cells_apart(own, row), closed ? cells_apart(own_block, block) : 0.0);
      if (!(gap <= gap_limit)) return INFINITY;
      if (fp8_ && gap <= 1.0)
        cells_taken_ += fp8_apart(own, row).differ + (closed ? fp8_apart(own_block, block).differ : 0);
      own = cells_of(row, own.size());
      std::memcpy(y.win[static_cast<size_t>(p)].data(), own.data(), own.size() * 4);
      if (closed) y.blocks.back() = cells_of(block, y.blocks.back().size());
      return gap;
    }
    if (static_cast<int64_t>(y.lat.size()) <= p) return INFINITY;
    const std::vector<float>& own = fp8_ ? y.own_row : y.lat[static_cast<size_t>(p)];
    const double gap = cells_gap(own, row);
    last_gap_ = last_row_gap_ = gap;
    last_block_gap_ = 0;
    last_apart_ = cells_apart(own, row);
    if (!(gap <= gap_limit)) return INFINITY;
    if (fp8_ && gap <= 1.0) cells_taken_ += fp8_apart(own, row).differ;
    y.lat[static_cast<size_t>(p)] = cells_of(row, own.size());
    return gap;
  }
  // The engine's cache rows of the position the next step reads (as `take_rows` takes them):
  // a row that the step itself reads back (an MLA latent row, a compressed block's row) is
  // taken in place of this pass's rounding of it where the two differ only by roundings next
  // to a rounding point (`cells_gap` at most 1). Null: none.
  void offer_rows(int layer, const void* row, const void* block) {
    Layer& y = layers_[static_cast<size_t>(layer)];
    const size_t n = row_bytes(y.ratio >= 1 ? 512 : 576), nb = row_bytes(512);
    const auto* r = static_cast<const uint8_t*>(row);
    const auto* b = static_cast<const uint8_t*>(block);
    y.offer_row.assign(r, r ? r + n : r);
    y.offer_block.assign(b, b ? b + nb : b);
  }
  // The caches hold fp8 rows (`fp8_cells`) in place of fp16 ones: the rows this pass keeps and
  // reads, and the engine's rows offered and taken.
  void cache_fp8(bool on) { fp8_ = on; }
  bool cache_fp8() const { return fp8_; }
  // The bytes of a cache row of n values (512: HCA, 576: MLA).
  size_t row_bytes(size_t n) const { return fp8_ ? fp8_row_bytes(n) : 2 * n; }
  // The fp8 cells `take_rows` has taken the engine's way where they were not this pass's own
  // rounding, in rows within rounding of this pass's (each such cell within `kNoise` of rounding
  // to the engine's value, of the value's magnitude or its row's root mean square).
  size_t cells_taken() const { return cells_taken_; }
  // The positions from `first` on (-1: only each step's own) are one decode window's rows,
  // which read one another's rows before their rounding to cache cells.
  void window_from(int64_t first) { window_first_ = first; }
  // The engine's float query rows of the position the next step reads in a chunk's wide form,
  // HCA layer `layer` (n_head x 512 floats, after their norm and rotation): the wide attention
  // rounds these to fp16 in place of its own where they lie within float error of its own.
  void offer_queries(int layer, const float* q) {
    Layer& y = layers_[static_cast<size_t>(layer)];
    y.offer_q.assign(q, q + static_cast<size_t>(H_) * 512);
  }
  void clear_offers() {
    for (Layer& y : layers_) {
      y.offer_row.clear();
      y.offer_block.clear();
      y.offer_q.clear();
    }
  }
  // The gap the last `take_rows` found (taken or not), and the largest difference of its rows
  // relative to their largest |value|.
  double last_gap() const { return last_gap_; }
  // Its parts: the window or latent row's, and the block row's (0 when the position closed none).
  double last_row_gap() const { return last_row_gap_; }
  double last_block_gap() const { return last_block_gap_; }
  double last_apart() const { return last_apart_; }
  static double row_apart(const std::vector<float>& own, const uint16_t* bits) {
    double m = 0, d = 0;
    for (size_t c = 0; c < own.size(); ++c) {
      m = std::max(m, std::fabs(double(own[c])));
      d = std::max(d, std::fabs(double(own[c]) - __half2float(__ushort_as_half(bits[c]))));
    }
    return m > 0 ? d / m : d;
  }
  int layer_ratio(int layer) const { return layers_[static_cast<size_t>(layer)].ratio; }
  int layer_count() const { return static_cast<int>(layers_.size()); }

 private:
  struct Layer {
    int ratio = 0, ff = 0;
    bool dense = true;
    std::vector<float> hc_fn[2], hc_scale[2], hc_base[2];
    std::vector<float> attn_norm, ffn_norm, q_a_norm, kv_norm, sinks, vha, c_ape, c_norm;
    std::vector<uint8_t> q_a, q_b, kv, gate, o_a, o_b, c_kv, c_gate, kv_b, ff_g, ff_u, ff_d, lat_down, lat_up;
    std::vector<float> router, bias, exp_scale, lat_norm;
    uint64_t experts_at = 0, expert_stride = 0;
    // HCA: the window's cache rows by position, the finished block rows, the open block's stage.
    std::vector<std::vector<uint8_t>> win;
    std::vector<std::vector<float>> flt;  // the window rows before their rounding to cells
    std::vector<std::vector<float>> blocks, stage_kv, stage_logit;
    // MLA: every position's latent row (576 values after the 16-bit round trip).
    std::vector<std::vector<float>> lat;
    // The engine's rows of the next step's position (`offer_rows`), empty when not offered.
    std::vector<uint8_t> offer_row, offer_block;
    std::vector<float> offer_q;
    // The last step's rows before their 16-bit rounding (the block's: empty unless it closed
    // one) and the count of decisions taken before them.
    std::vector<float> own_row, own_block;
    int64_t row_at = 0;
    bool block_taken = false;  // the engine's block read in place of the own (a chunk's wide form)
  };

  // The cache row of v: the engine's offered row where it agrees with v but for values next to
  // a rounding point, else v's own rounding.
  std::vector<float> offered(const std::vector<uint8_t>& engine, const Vec& v) const {
    if (offers(engine, v.size())) {
      const std::vector<float> own(v.begin(), v.end());
      if (cells_gap(own, engine.data()) <= 1.0) return cells_of(engine, v.size());
    }
    return own_cells(v);
  }
  // An offered row of n values (its bytes in this cache's form).
  bool offers(const std::vector<uint8_t>& bytes, size_t n) const { return n > 0 && bytes.size() == row_bytes(n); }
  std::vector<float> cells_of(const std::vector<uint8_t>& bytes, size_t n) const { return cells_of(bytes.data(), n); }
  std::vector<float> cells_of(const uint8_t* bytes, size_t n) const {
    if (fp8_) return fp8_values(bytes, n);
    std::vector<uint16_t> h(n);
    std::memcpy(h.data(), bytes, 2 * n);
    return f16_values(h.data(), n);
  }
  std::vector<float> own_cells(const Vec& v) const { return fp8_ ? fp8_cells(v) : f16_row(v); }
  // How far an engine's row lies from this pass's values `own`: fp16 rows by `f16_row_gap`;
  // fp8 rows by the least move of a value that rounds it to the engine's cell (`fp8_apart`) in
  // parts of `kNoise`. At most 1: the two differ only next to rounding points.
  double cells_gap(const std::vector<float>& own, const std::vector<uint8_t>& bytes) const {
    return cells_gap(own, bytes.data());
  }
  double cells_gap(const std::vector<float>& own, const uint8_t* bytes) const {
    if (fp8_) return fp8_apart(own, bytes).base / kNoise;
    std::vector<uint16_t> h(own.size());
    std::memcpy(h.data(), bytes, 2 * own.size());
    return f16_row_gap(own, h.data());
  }
  // The largest difference relative to the row's largest |value| (fp8: the least move to the
  // engine's cells).
  double cells_apart(const std::vector<float>& own, const uint8_t* bytes) const {
    if (fp8_) return fp8_apart(own, bytes).amax;
    std::vector<uint16_t> h(own.size());
    std::memcpy(h.data(), bytes, 2 * own.size());
    return row_apart(own, h.data());
  }

  Vec attend_hca(Layer& y, const Vec& x, int64_t p) {
    const int D = 512, h = H_ / G_, Q = static_cast<int>(y.q_a_norm.size());
    const Vec xq = q81(x);
    Vec qr = q8_0(y.q_a, xq, Q), kv = q8_0(y.kv, xq, D);
    const Vec qn = q81(rms(qr, y.q_a_norm.data()));
    Vec q = q8_0(y.q_b, qn, H_ * D);
    const Vec gate = q8_0(y.gate, qn, rank_ * G_);
    for (int hd = 0; hd < H_; ++hd) {
      Vec row(q.begin() + hd * D, q.begin() + (hd + 1) * D);
      row = rms(row, nullptr);
      rotate(row.data() + D - 64, rope_c_, p, false);
      std::copy(row.begin(), row.end(), q.begin() + hd * D);
    }
    kv = rms(kv, y.kv_norm.data());
    rotate(kv.data() + D - 64, rope_c_, p, false);
    y.row_at = decisions_;
    y.own_row.assign(kv.begin(), kv.end());
    // The compressor.
    const Vec xc = form_ == Form::windows ? x : bf16_round(x);
    const Vec ckv = bf16_product(y.c_kv, xc, D), cg = bf16_product(y.c_gate, xc, D);
    const int r = y.ratio, slot = static_cast<int>(p % r);
    if (slot == 0) {
      y.stage_kv.assign(static_cast<size_t>(r), {});
      y.stage_logit.assign(static_cast<size_t>(r), {});
    }
    y.stage_kv[static_cast<size_t>(slot)].assign(ckv.begin(), ckv.end());
    std::vector<float>& lg = y.stage_logit[static_cast<size_t>(slot)];
    lg.resize(static_cast<size_t>(D));
    for (int d = 0; d < D; ++d) lg[static_cast<size_t>(d)] = static_cast<float>(cg[static_cast<size_t>(d)] + y.c_ape[static_cast<size_t>(slot * D + d)]);
    if (slot == r - 1) {
      Vec pooled(static_cast<size_t>(D));
      for (int d = 0; d < D; ++d) {
        double m = -1e300, S = 0, A = 0;
        for (int j = 0; j < r; ++j) m = std::max(m, double(y.stage_logit[static_cast<size_t>(j)][static_cast<size_t>(d)]));
        for (int j = 0; j < r; ++j) {
          const double w = std::exp(y.stage_logit[static_cast<size_t>(j)][static_cast<size_t>(d)] - m);
          S += w;
          A += w * y.stage_kv[static_cast<size_t>(j)][static_cast<size_t>(d)];
        }
        pooled[static_cast<size_t>(d)] = A / S;
      }
      pooled = rms(pooled, y.c_norm.data());
      rotate(pooled.data() + D - 64, rope_c_, p + 1 - r, false);
      y.own_block.assign(pooled.begin(), pooled.end());
      // A chunk's block pools rows whose compressor inputs were rounded to BF16 in earlier
      // steps, where a value at a midpoint cannot be turned now: the engine's block is taken
      // within 1e-3 of its largest value (one such input moves it by a few 1e-4), and
      // `take_rows` still holds it to the layer's bound.
      const bool engine_block = form_ != Form::windows && offers(y.offer_block, pooled.size()) &&
                                cells_apart(std::vector<float>(pooled.begin(), pooled.end()), y.offer_block.data()) <= 1e-3;
      y.blocks.push_back(engine_block ? cells_of(y.offer_block, pooled.size()) : offered(y.offer_block, pooled));
      y.block_taken = engine_block;
    }
    // The window row of this position (a window reads its own row unrounded, a chunk's wide
    // attention its 16-bit rounding: the engine's fp16 cells, or with fp8 caches the float row,
    // which the wide attention rounds to fp16 itself).
    std::vector<float> cur = form_ == Form::windows || fp8_ ? std::vector<float>(kv.begin(), kv.end())
                                                            : offered(y.offer_row, kv);
    if (static_cast<int64_t>(y.win.size()) <= p) y.win.resize(static_cast<size_t>(p + 1));
    if (static_cast<int64_t>(y.flt.size()) <= p) y.flt.resize(static_cast<size_t>(p + 1));
    std::vector<float> rounded = own_cells(kv);
    std::vector<uint8_t> bytes(rounded.size() * 4);
    std::memcpy(bytes.data(), rounded.data(), bytes.size());
    y.win[static_cast<size_t>(p)] = bytes;
    y.flt[static_cast<size_t>(p)].assign(kv.begin(), kv.end());
    std::vector<const float*> keys;
    const int64_t nb = (p + 1) / r;
    for (int64_t b = 0; b < nb; ++b) keys.push_back(y.blocks[static_cast<size_t>(b)].data());
    // The rows of the window or chunk this row is read in come from its float rows (a chunk's
    // wide attention rounds them to fp16; with fp16 caches those are the cache cells), the
    // earlier ones from the cache.
    const int64_t from = form_ == Form::windows ? (window_first_ >= 0 ? window_first_ : p) : fp8_ ? chunk_from_ : p;
    for (int64_t w = std::max<int64_t>(0, p - window_ + 1); w < p; ++w)
      keys.push_back(w >= from ? y.flt[static_cast<size_t>(w)].data()
                               : reinterpret_cast<const float*>(y.win[static_cast<size_t>(w)].data()));
    keys.push_back(cur.data());
    // Heads: softmax with the sink over the keys, the keys as values.
    Vec o(static_cast<size_t>(H_ * D), 0.0);
    if (form_ != Form::windows) wide_hca_heads(y, q, keys, o);
    for (int hd = 0; form_ == Form::windows && hd < H_; ++hd) {
      std::vector<double> s(keys.size());
      double m = y.sinks[static_cast<size_t>(hd)];
      for (size_t k = 0; k < keys.size(); ++k) {
        double d = 0;
        for (int i = 0; i < D; ++i) d += q[static_cast<size_t>(hd * D + i)] * keys[k][i];
        s[k] = d / std::sqrt(double(D));
        m = std::max(m, s[k]);
      }
      double l = std::exp(y.sinks[static_cast<size_t>(hd)] - m);
      for (size_t k = 0; k < keys.size(); ++k) l += std::exp(s[k] - m);
      for (size_t k = 0; k < keys.size(); ++k) {
        const double pk = std::exp(s[k] - m) / l;
        for (int i = 0; i < D; ++i) o[static_cast<size_t>(hd * D + i)] += pk * keys[k][i];
      }
    }
    // Head mix, inverse rotation, the grouped output projection, the gate.
    Vec z(static_cast<size_t>(rank_ * G_));
    for (int g = 0; g < G_; ++g) {
      Vec cat(static_cast<size_t>(h * D));
      for (int j = 0; j < h; ++j) {
        const int hd = g * h + j;
        Vec row(static_cast<size_t>(D), 0.0);
        for (int k = 0; k < H_; ++k)
          for (int i = 0; i < D; ++i) row[static_cast<size_t>(i)] += y.vha[static_cast<size_t>(hd * H_ + k)] * o[static_cast<size_t>(k * D + i)];
        rotate(row.data() + D - 64, rope_c_, p, true);
        std::copy(row.begin(), row.end(), cat.begin() + j * D);
      }
      const Vec zg = q8_0(y.o_a, q81(cat), rank_, static_cast<size_t>(g) * rank_);
      std::copy(zg.begin(), zg.end(), z.begin() + g * rank_);
    }
    for (size_t i = 0; i < z.size(); ++i) z[i] *= sig(gate[i]);
    return q8_0(y.o_b, q81(z), E_);
  }

  // How far from an fp16 midpoint the engine's float query and softmax weight may lie from
  // these (relative): a few float roundings through the norm and rotation; the exponential of a
  // float sum of 512 products.
  static constexpr double kQueryNoise = 1e-6, kWeightNoise = 4e-6;
  // A chunk's wide HCA attention on 16-bit tensor-core tiles: each head's query scaled by
  // 1 / sqrt(512) and rounded to fp16, the keys in fp16 (as the caches hold them), scores summed
  // exactly, an online softmax over tiles of 32 keys from the sink (the tile's weights
  // exp(s - running max) rounded to fp16 for the value sum, their sum unrounded), the output
  // divided by the sum at the end.
  void wide_hca_heads(const Layer& y, const Vec& q, const std::vector<const float*>& keys, Vec& o) {
    const int D = 512;
    const float scale = 0.044194173f;
    // With fp8 caches the chunk's own rows come as floats, each value a decision between its
    // two fp16 neighbours (`kQueryNoise`: the same float roundings as the queries'); cache cells
    // are fp16 values already.
    std::vector<std::vector<float>> k16(keys.size(), std::vector<float>(static_cast<size_t>(D)));
    for (size_t k = 0; k < keys.size(); ++k)
      for (int i = 0; i < D; ++i)
        k16[k][static_cast<size_t>(i)] = fp8_ ? static_cast<float>(f16_decide(keys[k][i], kQueryNoise, "an fp16 key"))
                                              : __half2float(__float2half_rn(keys[k][i]));
    std::vector<float> qh(static_cast<size_t>(D));
    // The engine's queries where offered and within float error of these (a few float roundings
    // of normed heads: 1e-5 of the row's largest value): their fp16 codes are then the engine's.
    bool engine_q = y.offer_q.size() == q.size();
    double qmax = 0, qdiff = 0;
    for (size_t i = 0; engine_q && i < q.size(); ++i) {
      qmax = std::max(qmax, std::fabs(q[i]));
      qdiff = std::max(qdiff, std::fabs(q[i] - y.offer_q[i]));
    }
    engine_q = engine_q && qdiff <= 1e-5 * qmax;
    for (int hd = 0; hd < H_; ++hd) {
      // A normed head: its values' root mean square is 1 before the scale.
      for (int i = 0; i < D; ++i) {
        const size_t at = static_cast<size_t>(hd * D + i);
        qh[static_cast<size_t>(i)] =
            engine_q ? static_cast<float>(f16_decide(static_cast<float>(y.offer_q[at] * scale), 0.0, "an fp16 query"))
                     : static_cast<float>(f16_decide(double(static_cast<float>(q[at])) * scale, kQueryNoise,
                                                     "an fp16 query", scale));
      }
      double m = y.sinks[static_cast<size_t>(hd)], l = 1;
      std::vector<double> acc(static_cast<size_t>(D), 0.0);
      for (size_t base = 0; base < keys.size(); base += 32) {
        const size_t end = std::min(keys.size(), base + 32);
        std::vector<double> s(end - base);
        double mx = -INFINITY;
        for (size_t k = base; k < end; ++k) {
          double d = 0;
          for (int i = 0; i < D; ++i) d += double(qh[static_cast<size_t>(i)]) * k16[k][static_cast<size_t>(i)];
          mx = std::max(mx, s[k - base] = static_cast<float>(d));
        }
        const double mn = std::max(m, mx), a = std::exp(m - mn);
        double sum = 0;
        for (double& acc_i : acc) acc_i *= a;
        for (size_t k = base; k < end; ++k) {
          const double pk = std::exp(s[k - base] - mn);
          sum += pk;
          const double ph = f16_decide(pk, kWeightNoise, "an fp16 attention weight");
          for (int i = 0; i < D; ++i) acc[static_cast<size_t>(i)] += ph * k16[k][static_cast<size_t>(i)];
        }
        l = l * a + sum;
        m = mn;
      }
      for (int i = 0; i < D; ++i) o[static_cast<size_t>(hd * D + i)] = acc[static_cast<size_t>(i)] / l;
    }
  }

  Vec attend_dsa(Layer& y, const Vec& x, int64_t p) {
    const int lat = 512, rope = 64, Q = static_cast<int>(y.q_a_norm.size()), qw = nope_ + rope;
    if (p + 1 > top_k_ + window_) return Vec();  // the indexer would select: not modelled
    const Vec xq = q81(x);
    const Vec qr = q8_0(y.q_a, xq, Q);
    Vec kv = q8_0(y.kv, xq, lat + rope);
    const Vec qn = q81(rms(qr, y.q_a_norm.data()));
    const Vec gate = q8_0(y.gate, qn, vdim_ * Hm_);
    Vec q = q8_0(y.q_b, qn, qw * Hm_);
    for (int hd = 0; hd < Hm_; ++hd) rotate(q.data() + hd * qw + nope_, rope_p_, p, false);
    Vec lv(kv.begin(), kv.begin() + lat);
    lv = rms(lv, y.kv_norm.data());
    std::copy(lv.begin(), lv.end(), kv.begin());
    rotate(kv.data() + lat, rope_p_, p, false);
    y.row_at = decisions_;
    y.own_row.assign(kv.begin(), kv.end());
    if (static_cast<int64_t>(y.lat.size()) <= p) y.lat.resize(static_cast<size_t>(p + 1));
    y.lat[static_cast<size_t>(p)] = offered(y.offer_row, kv);
    const size_t rb = static_cast<size_t>(lat / 32) * 34;
    const auto w = [&](int hd, int row, int c) {
      const uint8_t* r = y.kv_b.data() + (static_cast<size_t>(hd) * (nope_ + vdim_) + row) * rb + (c / 32) * 34;
      return half(r) * static_cast<int8_t>(r[2 + c % 32]);
    };
    Vec o(static_cast<size_t>(Hm_ * vdim_));
    const double scale = 1.0 / std::sqrt(double(nope_ + rope));
    for (int hd = 0; hd < Hm_; ++hd) {
      Vec qa(static_cast<size_t>(lat), 0.0);
      for (int i = 0; i < nope_; ++i)
        for (int c = 0; c < lat; ++c) qa[static_cast<size_t>(c)] += q[static_cast<size_t>(hd * qw + i)] * w(hd, i, c);
      std::vector<double> s(static_cast<size_t>(p + 1));
      double m = y.sinks[static_cast<size_t>(hd)];
      for (int64_t k = 0; k <= p; ++k) {
        const std::vector<float>& row = y.lat[static_cast<size_t>(k)];
        double d = 0;
        for (int c = 0; c < lat; ++c) d += qa[static_cast<size_t>(c)] * row[static_cast<size_t>(c)];
        for (int i = 0; i < rope; ++i) d += q[static_cast<size_t>(hd * qw + nope_ + i)] * row[static_cast<size_t>(lat + i)];
        s[static_cast<size_t>(k)] = d * scale;
        m = std::max(m, s[static_cast<size_t>(k)]);
      }
      double l = std::exp(y.sinks[static_cast<size_t>(hd)] - m);
      for (double v : s) l += std::exp(v - m);
      Vec la(static_cast<size_t>(lat), 0.0);
      for (int64_t k = 0; k <= p; ++k) {
        const double pk = std::exp(s[static_cast<size_t>(k)] - m) / l;
        for (int c = 0; c < lat; ++c) la[static_cast<size_t>(c)] += pk * y.lat[static_cast<size_t>(k)][static_cast<size_t>(c)];
      }
      for (int v = 0; v < vdim_; ++v) {
        double a = 0;
        for (int c = 0; c < lat; ++c) a += w(hd, nope_ + v, c) * la[static_cast<size_t>(c)];
        o[static_cast<size_t>(hd * vdim_ + v)] = a;
      }
    }
    Vec mixed(o.size(), 0.0);
    for (int hd = 0; hd < Hm_; ++hd)
      for (int k = 0; k < Hm_; ++k)
        for (int v = 0; v < vdim_; ++v)
          mixed[static_cast<size_t>(hd * vdim_ + v)] += y.vha[static_cast<size_t>(hd * Hm_ + k)] * o[static_cast<size_t>(k * vdim_ + v)];
    for (size_t i = 0; i < mixed.size(); ++i) mixed[i] *= sig(gate[i]);
    return q8_0(y.o_b, q81(mixed), E_);
  }

  Vec moe(Layer& y, const Vec& x) {
    const Vec xq = q81(x);
    Vec out = glu(y.ff_g, y.ff_u, y.ff_d, xq, y.ff, E_);
    std::vector<float> logits(static_cast<size_t>(2 * X_));
    for (int e = 0; e < 2 * X_; ++e) {
      double s = 0;
      for (int i = 0; i < E_; ++i) s += y.router[static_cast<size_t>(e) * E_ + i] * x[static_cast<size_t>(i)];
      logits[static_cast<size_t>(e)] = static_cast<float>(s);
    }
    const Picks picks = route_row(logits.data(), y.bias.data(), y.exp_scale.data(), X_, U_, norm_w_, {}, 0.0f);
    // The routed experts' inputs: the windows' grid unless a chunk reads them in MMQ launches.
    const Vec lat = q8_0(y.lat_down, xq, L_);
    mmq_grid_ = form_ == Form::wide_mmq;
    const Vec xl = q81(lat);
    // The pool's conversion of the latent row, made once for the row's pool picks.
    const int layer = static_cast<int>(&y - layers_.data());
    Vec xp;
    Vec sum(static_cast<size_t>(L_), 0.0);
    std::vector<uint8_t> blob;
    const size_t grow = static_cast<size_t>(L_ / 32) * 17;
    for (int j = 0; j < U_; ++j) {
      const int id = picks.ids[static_cast<size_t>(j)];
      const bool pooled = pool_ && pool_(layer, id, pos_ - 1);
      if (pooled && xp.empty()) xp = q80_pool(lat);
      const Vec& in = pooled ? xp : xl;
      read_at(fd_, y.experts_at + static_cast<uint64_t>(id) * y.expert_stride, y.expert_stride, blob);
      const Vec g = mxfp4(blob.data(), in, F_), u = mxfp4(blob.data() + F_ * grow, in, F_);
      Vec hv(static_cast<size_t>(F_));
      for (int i = 0; i < F_; ++i) hv[static_cast<size_t>(i)] = situ(g[static_cast<size_t>(i)], u[static_cast<size_t>(i)]);
      const Vec d = mxfp4(blob.data() + 2 * F_ * grow, pooled ? q80_pool(hv) : q81(hv), L_);
      for (int i = 0; i < L_; ++i) sum[static_cast<size_t>(i)] += picks.weights[static_cast<size_t>(j)] * d[static_cast<size_t>(i)];
    }
    mmq_grid_ = form_ != Form::windows;
    const Vec routed = q8_0(y.lat_up, q81(rms(sum, y.lat_norm.data())), E_);
    for (int i = 0; i < E_; ++i) out[static_cast<size_t>(i)] += routed[static_cast<size_t>(i)];
    return out;
  }

  // What a step changes: the caches and stages of every layer, the position.
  struct State {
    std::vector<std::vector<std::vector<uint8_t>>> win;
    std::vector<std::vector<std::vector<float>>> flt, blocks, stage_kv, stage_logit, lat;
    int64_t pos = 0;
  };
  State save() const {
    State s;
    for (const Layer& y : layers_) {
      s.win.push_back(y.win);
      s.flt.push_back(y.flt);
      s.blocks.push_back(y.blocks);
      s.stage_kv.push_back(y.stage_kv);
      s.stage_logit.push_back(y.stage_logit);
      s.lat.push_back(y.lat);
    }
    s.pos = pos_;
    return s;
  }
  void restore(const State& s) {
    for (size_t l = 0; l < layers_.size(); ++l) {
      Layer& y = layers_[l];
      y.win = s.win[l];
      y.flt = s.flt[l];
      y.blocks = s.blocks[l];
      y.stage_kv = s.stage_kv[l];
      y.stage_logit = s.stage_logit[l];
      y.lat = s.lat[l];
    }
    pos_ = s.pos;
  }

  Vec step(int32_t token) {
    const int64_t p = pos_++;
    start_decisions();
    mmq_grid_ = form_ != Form::windows;
    for (Layer& y : layers_) {
      y.own_block.clear();
      y.block_taken = false;
    }
    Vec res(static_cast<size_t>(4 * E_)), means;
    for (int i = 0; i < E_; ++i) {
      const double v = bf16(embd_.data() + 2 * (static_cast<size_t>(token) * E_ + i));
      for (int s = 0; s < 4; ++s) res[static_cast<size_t>(s * E_ + i)] = v;
    }
    for (Layer& y : layers_) {
      const Vec ca = coefficients(res, y.hc_fn[0], y.hc_scale[0], y.hc_base[0]);
      const Vec xa = rms(pre(res, ca), y.attn_norm.data());
      const Vec att = y.ratio >= 1 ? attend_hca(y, xa, p) : attend_dsa(y, xa, p);
      if (att.empty()) return Vec();
      const Vec mid = post(att, res, ca);
      const Vec cf = coefficients(mid, y.hc_fn[1], y.hc_scale[1], y.hc_base[1]);
      const Vec xf = rms(pre(mid, cf), y.ffn_norm.data());
      const Vec ff = y.dense ? glu(y.ff_g, y.ff_u, y.ff_d, q81(xf), y.ff, E_) : moe(y, xf);
      res = post(ff, mid, cf);
      const int l = static_cast<int>(&y - layers_.data());
      if (std::find(means_of_.begin(), means_of_.end(), l) != means_of_.end())
        for (int i = 0; i < E_; ++i)
          means.push_back(0.25 * (res[static_cast<size_t>(i)] + res[static_cast<size_t>(E_ + i)] +
                                  res[static_cast<size_t>(2 * E_ + i)] + res[static_cast<size_t>(3 * E_ + i)]));
    }
    if (!means_of_.empty()) return means;
    // The head (a window's; a chunk computes none): the 4 contraction weights, the norm, the
    // Q8_0 product, the logit transform.
    mmq_grid_ = false;
    const Vec hx = contract(res, head_fn_, head_scale_, head_base_);
    Vec logits = q8_0(head_, q81(rms(hx, out_norm_.data())), V_);
    for (double& v : logits) v = multimax(v, mm_ranges_, mm_ts_);
    return logits;
  }

  int V_ = 0, window_ = 128, H_ = 0, G_ = 1, rank_ = 0, Hm_ = 0, nope_ = 0, vdim_ = 0;
  int X_ = 0, U_ = 0, F_ = 0, L_ = 0, first_moe_ = 1, top_k_ = 0;
  bool norm_w_ = true;
  RopeRef rope_c_{}, rope_p_{};
  std::vector<uint8_t> embd_, head_;
  std::vector<float> out_norm_, head_fn_, head_scale_, head_base_, mm_ranges_, mm_ts_;
  std::vector<Layer> layers_;
  int fd_ = -1;
  int64_t pos_ = 0;
  Form form_ = Form::windows;
  std::function<bool(int, int, int64_t)> pool_;
  std::vector<int> means_of_;
  double last_gap_ = 0, last_apart_ = 0, last_row_gap_ = 0, last_block_gap_ = 0;
  bool fp8_ = false;
  size_t cells_taken_ = 0;
  int64_t window_first_ = -1, chunk_from_ = 0;

};

}  // namespace trevik::testing_support::ernie55
