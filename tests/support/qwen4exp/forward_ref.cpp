// The reference forward's heavy parts, built optimised: the matrix decode and products (over
// 2048-wide rows, most of a pass's time), the pass itself and its layer steps (reads, GDN and
// attention mixers, MoE block, per-layer embeddings).
#include "tests/support/qwen4exp/forward_ref.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "kernels/cpu/activation_format.h"
#include "kernels/cpu/block_format.h"
#include "kernels/cpu/reference.h"
#include "tools/packgen/packgen.h"

namespace trevik::test::qwen4exp_ref {

namespace {

// Whether a rounding taken the other way, which moves a row by `move`, brings it toward the
// engine's, `apart` (the engine's row less this pass's) away: its part along `apart` within a half
// and one and a half of its own length. Where it does, `apart` loses the move.
bool take_toward(const std::vector<double>& move, std::vector<double>& apart) {
  // The two sums give the share of `move` present in `apart`: along / length is the projection's
  // coefficient. With move {2, 0} and apart {1.5, 7}, along is 3 and length 4, so 3 lies between 2
  // and 6 and the move is taken, leaving {-0.5, 7}. The 7, which the move cannot explain, has no
  // say. With apart {0.9, 7}, along is 1.8 and the move is refused. `apart` must hold at least as
  // many values as `move`.
  double along = 0, length = 0;
  for (size_t r = 0; r < move.size(); ++r) {
    along += move[r] * apart[r];
    length += move[r] * move[r];
  }
  // Written as a negated conjunction so that a zero move, or a NaN in either sum, fails the
  // comparisons and leaves `apart` as it was. A caller adds the move to its own row after a true
  // return, which keeps `apart` equal to the engine's row less that row.
  if (!(length > 0 && along > 0.5 * length && along < 1.5 * length)) return false;
  for (size_t r = 0; r < move.size(); ++r) apart[r] -= move[r];
  return true;
}

}  // namespace

// Decodes weight row r into in_ floats at `out`, whatever the stored type. apply() and the
// row-by-row users (token embeddings, the per-layer table) come through here, so a change to a
// decoding changes all of them together.
void Matrix::row(int64_t r, float* out) const {
  if (zero_row(r)) {
    std::fill(out, out + in_, 0.0f);
    return;
  }
  // Stored rows lie in two runs: the first first_rows_ at bytes_ and the last end_rows_ at
  // end_bytes_. A tail row is counted from where the tail starts: with out_ 100 and end_rows_ 10,
  // row 93 is the tail's row 3. The offset has no meaning for a row between the two runs, so
  // zero_row must have caught such a row above.
  const uint8_t* p = r < first_rows_ ? bytes_ + static_cast<uint64_t>(r) * row_bytes_
                                     : end_bytes_ + static_cast<uint64_t>(r - (out_ - end_rows_)) * row_bytes_;
  // Type 0 holds plain 32-bit floats. They are copied by bytes because `p` points into a byte
  // buffer that need not be aligned for float.
  if (type_ == 0) {
    std::memcpy(out, p, static_cast<size_t>(in_) * 4);
  } else if (type_ == 30) {
    for (int64_t i = 0; i < in_; ++i) {
      // Type 30 is BF16: the two little-endian bytes are the upper half of a 32-bit float whose
      // lower half is zero. Bytes 0x80 0x3F make 0x3F80, then 0x3F800000, which is 1.0.
      const uint32_t u = static_cast<uint32_t>(p[2 * i] | (p[2 * i + 1] << 8)) << 16;
      std::memcpy(out + i, &u, 4);
    }
  } else {
    kernels::cpu::block_format(static_cast<int32_t>(type_))->to_float(p, out, in_);
  }
  // With half_ set, the decoded values are rounded to fp16 after whichever branch ran, so the
  // products see the same narrowed weights for every stored type. A zero row has already returned,
  // and rounding would not change it.
  if (half_)
    for (int64_t i = 0; i < in_; ++i) out[i] = static_cast<float>(half_round(out[i]));
}

// Multiplies `rows` rows of x (in_ values each) by the matrix, giving `rows` rows of out_ values.
// The outer loop runs over weight rows, so a weight row is decoded once and then used for every
// row of x. Taking rows in fours and pairs is a matter of grouping: each sum still starts at 0 and
// adds its own products in order of i, so a regrouping must keep that order to keep the results.
std::vector<double> Matrix::apply(const std::vector<double>& x, int64_t rows) const {
  std::vector<double> y(static_cast<size_t>(rows * out_));
  // Room for two decoded weight rows side by side, for the paired path. The single-row path uses
  // the first half.
  std::vector<double> w(static_cast<size_t>(2 * in_));
  std::vector<float> wf(static_cast<size_t>(in_));
  const auto decode = [&](int64_t r, double* into) {
    row(r, wf.data());
    for (int64_t i = 0; i < in_; ++i) into[i] = static_cast<double>(wf[static_cast<size_t>(i)]);
  };
  // One weight row's sums over the rows of x from `t`.
  const auto one = [&](int64_t r, const double* wr, int64_t t) {
    for (; t + 4 <= rows; t += 4) {
      const double *x0 = x.data() + t * in_, *x1 = x0 + in_, *x2 = x1 + in_, *x3 = x2 + in_;
      double s0 = 0, s1 = 0, s2 = 0, s3 = 0;
      for (int64_t i = 0; i < in_; ++i) {
        const double wi = wr[i];
        s0 += wi * x0[i];
        s1 += wi * x1[i];
        s2 += wi * x2[i];
        s3 += wi * x3[i];
      }
      y[static_cast<size_t>(t * out_ + r)] = s0;
      y[static_cast<size_t>((t + 1) * out_ + r)] = s1;
      y[static_cast<size_t>((t + 2) * out_ + r)] = s2;
      y[static_cast<size_t>((t + 3) * out_ + r)] = s3;
    }
    for (; t < rows; ++t) {
      const double* xt = x.data() + t * in_;
      double s = 0;
      for (int64_t i = 0; i < in_; ++i) s += wr[i] * xt[i];
      y[static_cast<size_t>(t * out_ + r)] = s;
    }
  };
  int64_t r = 0;
  // Three cases: a zero row is passed over, a row without a non-zero neighbour after it goes
  // through `one`, and otherwise rows r and r + 1 are done together. With out_ 5 and row 1 zero,
  // row 0 goes alone, row 1 is skipped, rows 2 and 3 pair and row 4 goes alone.
  while (r < out_) {
    // A zero row's products are exactly 0 whatever x holds (x is finite): y stays 0.
    if (zero_row(r)) {
      ++r;
      continue;
    }
    if (r + 1 >= out_ || zero_row(r + 1)) {
      decode(r, w.data());
      one(r, w.data(), 0);
      ++r;
      continue;
    }
    double* wa = w.data();
    double* wb = w.data() + in_;
    decode(r, wa);
    decode(r + 1, wb);
    int64_t t = 0;
    for (; t + 4 <= rows; t += 4) {
      const double *x0 = x.data() + t * in_, *x1 = x0 + in_, *x2 = x1 + in_, *x3 = x2 + in_;
      double a0 = 0, a1 = 0, a2 = 0, a3 = 0, b0 = 0, b1 = 0, b2 = 0, b3 = 0;
      for (int64_t i = 0; i < in_; ++i) {
        const double ai = wa[i], bi = wb[i];
        a0 += ai * x0[i];
        a1 += ai * x1[i];
        a2 += ai * x2[i];
        a3 += ai * x3[i];
        b0 += bi * x0[i];
        b1 += bi * x1[i];
        b2 += bi * x2[i];
        b3 += bi * x3[i];
      }
      y[static_cast<size_t>(t * out_ + r)] = a0;
      y[static_cast<size_t>((t + 1) * out_ + r)] = a1;
      y[static_cast<size_t>((t + 2) * out_ + r)] = a2;
      y[static_cast<size_t>((t + 3) * out_ + r)] = a3;
      y[static_cast<size_t>(t * out_ + r + 1)] = b0;
      y[static_cast<size_t>((t + 1) * out_ + r + 1)] = b1;
      y[static_cast<size_t>((t + 2) * out_ + r + 1)] = b2;
      y[static_cast<size_t>((t + 3) * out_ + r + 1)] = b3;
    }
    // The last rows of x (fewer than four): both weight rows' sums in one pass.
    const int64_t m = rows - t;
    if (m > 0) {
      const double* x0 = x.data() + t * in_;
      // A missing row is replaced by the one before it, so the pointers stay inside x and one loop
      // serves one, two or three rows. With m 2, x2 equals x1 and a2 and b2 are copies that the
      // store loop, which stops at m, leaves out.
      const double* x1 = m > 1 ? x0 + in_ : x0;
      const double* x2 = m > 2 ? x1 + in_ : x1;
      double a0 = 0, a1 = 0, a2 = 0, b0 = 0, b1 = 0, b2 = 0;
      for (int64_t i = 0; i < in_; ++i) {
        const double ai = wa[i], bi = wb[i];
        a0 += ai * x0[i];
        a1 += ai * x1[i];
        a2 += ai * x2[i];
        b0 += bi * x0[i];
        b1 += bi * x1[i];
        b2 += bi * x2[i];
      }
      const double a[3] = {a0, a1, a2}, b[3] = {b0, b1, b2};
      for (int64_t j = 0; j < m; ++j) {
        y[static_cast<size_t>((t + j) * out_ + r)] = a[j];
        y[static_cast<size_t>((t + j) * out_ + r + 1)] = b[j];
      }
    }
    r += 2;
  }
  return y;
}


// Runs the layers over all cells of `ids` and returns T rows of vocabulary scores. The
// feed-forward output of a layer is not added to the streams at once: it waits in ffn_out with its
// gates in post_b, and the next layer's first read, or the output read, folds it in. The mixer's
// output waits in the same way for the feed-forward read of its own layer. Each read therefore
// sees the streams with the preceding write included.
std::vector<double> Forward::logits(const std::vector<int32_t>& ids, std::vector<double>* last_streams,
                                    const Pictures* pictures) const {
  const int64_t T = static_cast<int64_t>(ids.size()), E = s_.hidden, H = s_.hc;
  if (T + 0 > s_.top_k + 3) throw std::runtime_error("qwen4exp reference: more cells than the indexer keeps");
  tapped_cells_ = false;
  side_counts_ = {};
  // Per cell, side_next_ is the index of the engine read that read() takes next and side_last_ the
  // one it took last. They advance as the pass goes, so they start afresh here, and the reads must
  // be made in the order in which the engine's side lists them. side_attention_ counts attention
  // calls in the same spirit.
  side_next_.assign(static_cast<size_t>(T), 0);
  side_last_.assign(static_cast<size_t>(T), nullptr);
  side_attention_ = 0;
  // The reader's positions: all of them with its rounding on, unless a mixed pass names fewer.
  const bool reader_mode = prompt_;
  // The first P cells get the reader's rounding. With the reader off P is 0. With 40 cells,
  // prompt_rows_ 24 gives P 24 and a mixed pass, while prompt_rows_ 0, or 40 and above, gives P 40
  // and a pass that is the reader's throughout.
  const int64_t P = !prompt_ ? 0 : prompt_rows_ > 0 && prompt_rows_ < T ? prompt_rows_ : T;
  const bool mixed = P > 0 && P < T;
  if (mixed && (independent_ || s_.ple || !s_.control.empty() || pictures != nullptr))
    throw std::runtime_error("qwen4exp reference: a mixed pass reads one plain conversation");
  // Nothing may be carried over from a former pass: carry_ is filled by the reader's half of a
  // sublayer and read by the windows' half that follows it. reader_rows_ is non-zero in a mixed
  // pass alone, and marks the cells for which read() and q8_side expect no engine read.
  carry_ = {};
  reader_rows_ = mixed ? P : 0;
  const Matrix embd = matrix("token_embd.weight");
  std::vector<std::vector<double>> streams(static_cast<size_t>(T), std::vector<double>(static_cast<size_t>(H * E)));
  std::vector<float> row(static_cast<size_t>(E));
  for (int64_t t = 0; t < T; ++t) {
    const bool picture = pictures != nullptr && t < static_cast<int64_t>(pictures->rows.size()) &&
                         !pictures->rows[static_cast<size_t>(t)].empty();
    // A non-empty picture row stands in for the token's embedding, and the id at that cell is then
    // not looked at, so it may lie outside the vocabulary. An empty row means an ordinary token.
    if (picture) {
      if (static_cast<int64_t>(pictures->rows[static_cast<size_t>(t)].size()) != E)
        throw std::runtime_error("qwen4exp reference: a picture row of another width");
      row = pictures->rows[static_cast<size_t>(t)];
    } else {
      if (ids[static_cast<size_t>(t)] < 0 || ids[static_cast<size_t>(t)] >= embd.out())
        throw std::runtime_error("qwen4exp reference: id outside the vocabulary");
      embd.row(ids[static_cast<size_t>(t)], row.data());
    }
    // Each of the H streams starts as a copy of the same embedding row. With E 4 and H 2, index 5
    // is value 1 of stream 1 and takes row[1]. Cells below P start from BF16 values.
    for (int64_t i = 0; i < H * E; ++i)
      streams[static_cast<size_t>(t)][static_cast<size_t>(i)] =
          t < P ? bf16_round(row[static_cast<size_t>(i % E)]) : row[static_cast<size_t>(i % E)];
  }
  // A sublayer over every row: in a mixed pass the reader's call over its rows, then the
  // windows' call over all of them, whose first rows' outputs are the reader's.
  const auto sublayer = [&](const std::vector<double>& in, const std::function<std::vector<double>(
                                                                const std::vector<double>&, int64_t)>& run) {
    // Outside a mixed pass a sublayer is one call over all cells, under whatever prompt_ the pass
    // began with.
    if (!mixed) return run(in, T);
    prompt_ = true;
    carry_out_ = true;
    // The same layer runs twice, and attention() advances side_attention_ at each call. Without
    // putting it back the second run would compare with the cells of the next attention layer.
    // tapped_cells_ goes back too, so that the taps end up with all T cells from the second run
    // and not the reader's P.
    const int64_t attention_at = side_attention_;
    const bool tapped = tapped_cells_;
    const std::vector<double> own = run(std::vector<double>(in.begin(), in.begin() + P * E), P);
    side_attention_ = attention_at;
    tapped_cells_ = tapped;
    carry_out_ = false;
    prompt_ = false;
    // While carry_rows_ is P, gdn() and attention() replace their first P rows of projections,
    // state or cells with those in carry_. The later cells thus read the history the reader left.
    // The outputs this run makes for the first P rows are overwritten with `own` below.
    carry_rows_ = quiet_rows_ = P;
    std::vector<double> out = run(in, T);
    carry_rows_ = quiet_rows_ = 0;
    prompt_ = reader_mode;
    std::copy(own.begin(), own.end(), out.begin());
    return out;
  };
  // The pending feed-forward writes and their gates, one entry per cell. An empty ffn_out entry
  // means that nothing is left to fold. Whoever makes a write early, as ple() and the steering do,
  // must clear the entry or the next read would make it a second time.
  std::vector<std::vector<double>> ffn_out(static_cast<size_t>(T)), post_b(static_cast<size_t>(T));
  for (int64_t l = 0; l < s_.layers; ++l) {
    const std::string b = "blk." + std::to_string(l) + ".";
    layer_ = l;
    // The per-layer embeddings come in once, before layer 1. ple() folds layer 0's pending write
    // itself, so the attention read below finds ffn_out empty and passes no write.
    if (l == 1 && s_.ple) ple(ids, streams, ffn_out, post_b);
    const Read attn_read = read_weights(b + "hc_attn_", true);
    std::vector<double> mix(static_cast<size_t>(T * E));
    std::vector<std::vector<double>> post_a(static_cast<size_t>(T));
    for (int64_t t = 0; t < T; ++t) {
      // False in layer 0, where nothing has been written yet, and wherever the pending write was
      // already made by ple() or by a steered layer.
      const bool fold_in = l > 0 && !ffn_out[static_cast<size_t>(t)].empty();
      // The previous layer's feed-forward write, whose streams the reader's side may hold.
      half_ = 0;
      // The reads are made cell by cell, so the rounding mode is switched per cell: the reader's
      // below P, the windows' from P on. It is set back after the loop because the sublayer call
      // depends on the pass's own mode.
      prompt_ = t < P;
      const std::vector<float>* written = reader_entry(&ReaderRows::streams);
      // Points the fold inside this read at the reader's H * E stream values for this cell, and is
      // cleared straight after, so that no other write is compared with this cell's streams.
      fold_engine_ = written != nullptr ? written->data() + t * H * E : nullptr;
      const ReadOut r = read(attn_read, streams[static_cast<size_t>(t)], fold_in ? &ffn_out[static_cast<size_t>(t)] : nullptr,
                             fold_in ? &post_b[static_cast<size_t>(t)] : nullptr, t);
      fold_engine_ = nullptr;
      streams[static_cast<size_t>(t)] = r.streams;
      std::copy(r.layer_in.begin(), r.layer_in.end(), mix.begin() + t * E);
      post_a[static_cast<size_t>(t)] = r.post;
    }
    prompt_ = reader_mode;
    if (taps_.mixer_inputs != nullptr) {
      taps_.mixer_inputs->resize(static_cast<size_t>(s_.layers));
      (*taps_.mixer_inputs)[static_cast<size_t>(l)] = mix;
    }
    half_ = 0;
    // The mixer works on all cells at once, since it looks back over earlier ones. By now each
    // cell's side_last_ is the attention read just made, whose 8-bit blocks the mixer's input
    // quantization uses.
    const std::vector<double> mixed_rows = sublayer(mix, [&](const std::vector<double>& in, int64_t rows) {
      return s_.attention(l) ? attention(b, in, rows, pictures) : gdn(b, in, rows);
    });
    const Read ffn_read = read_weights(b + "hc_ffn_", true);
    std::vector<double> ffn_in(static_cast<size_t>(T * E));
    for (int64_t t = 0; t < T; ++t) {
      const std::vector<double> prev(mixed_rows.begin() + t * E, mixed_rows.begin() + (t + 1) * E);
      // This half_ is the Forward member that tells the two halves of a layer apart, 0 around the
      // mixer and 1 around the feed-forward. It has nothing to do with Matrix::half_, which asks
      // for fp16 rounding of weights.
      half_ = 1;
      prompt_ = t < P;
      const std::vector<float>* written = reader_entry(&ReaderRows::streams);
      fold_engine_ = written != nullptr ? written->data() + t * H * E : nullptr;
      // Folds the mixer's output into the streams with the gates its own attention read produced,
      // then reads the feed-forward input from the result. The new gates go to post_b and are used
      // when this layer's feed-forward output is folded.
      const ReadOut r = read(ffn_read, streams[static_cast<size_t>(t)], &prev, &post_a[static_cast<size_t>(t)], t);
      fold_engine_ = nullptr;
      streams[static_cast<size_t>(t)] = r.streams;
      std::copy(r.layer_in.begin(), r.layer_in.end(), ffn_in.begin() + t * E);
      post_b[static_cast<size_t>(t)] = r.post;
    }
    prompt_ = reader_mode;
    half_ = 1;
    const std::vector<double> y = sublayer(ffn_in, [&](const std::vector<double>& in, int64_t rows) {
      return s_.experts > 0 ? moe(l, in, rows) : dense_ffn(b, in, rows);
    });
    for (int64_t t = 0; t < T; ++t) ffn_out[static_cast<size_t>(t)].assign(y.begin() + t * E, y.begin() + (t + 1) * E);
    // A layer past the end of the control list, or with an empty entry, is left unsteered.
    // Otherwise the order matters: the steering has to act on streams that already contain this
    // layer's write, so the write is made first and its entry cleared.
    if (l < static_cast<int64_t>(s_.control.size()) && !s_.control[static_cast<size_t>(l)].empty())
      for (int64_t t = 0; t < T; ++t) {
        // The write is made here, before the steering, and the next read takes none.
        fold(streams[static_cast<size_t>(t)], ffn_out[static_cast<size_t>(t)], post_b[static_cast<size_t>(t)]);
        steer(streams[static_cast<size_t>(t)], s_.control[static_cast<size_t>(l)]);
        ffn_out[static_cast<size_t>(t)].clear();
      }
  }
  const Read out_read = read_weights("output_hc_", false);
  std::vector<double> head_in(static_cast<size_t>(T * E));
  // The prompt reader writes the last block output into its BF16 streams; the session's head
  // reads them as the windows do.
  const bool reader = prompt_;
  const std::vector<float>* written = reader && reader_side_ != nullptr && !reader_side_->last_streams.empty()
                                          ? &reader_side_->last_streams
                                          : nullptr;
  // These folds run before prompt_ is dropped, so the last write is made under the reader's mode.
  // In a mixed pass the cells from P on keep their entry, and the output read below folds it.
  if (reader)
    for (int64_t t = 0; t < P; ++t) {
      fold_engine_ = written != nullptr ? written->data() + t * H * E : nullptr;
      if (!ffn_out[static_cast<size_t>(t)].empty())
        fold(streams[static_cast<size_t>(t)], ffn_out[static_cast<size_t>(t)],
             post_b[static_cast<size_t>(t)]);
      ffn_out[static_cast<size_t>(t)].clear();
    }
  fold_engine_ = nullptr;
  prompt_ = false;
  for (int64_t t = 0; t < T; ++t) {
    // This local hides the member function of the same name inside the loop. It says whether the
    // output read still has a write to make, which is false for the reader's cells, for a steered
    // last layer and for a model without layers.
    const bool fold = s_.layers > 0 && !ffn_out[static_cast<size_t>(t)].empty();
    const ReadOut r = read(out_read, streams[static_cast<size_t>(t)], fold ? &ffn_out[static_cast<size_t>(t)] : nullptr,
                           fold ? &post_b[static_cast<size_t>(t)] : nullptr, t);
    std::copy(r.layer_in.begin(), r.layer_in.end(), head_in.begin() + t * E);
    // The streams as the output read returns them, with the last write folded in. mtp_logits takes
    // rows of this H * E shape, one for each token.
    if (last_streams != nullptr && t + 1 == T) *last_streams = r.streams;
    // Collects T * H * E values in cell order. The clear sits at t 0 because the same vector may
    // still hold a former pass's rows.
    if (taps_.streams != nullptr) {
      if (t == 0) taps_.streams->clear();
      taps_.streams->insert(taps_.streams->end(), r.streams.begin(), r.streams.end());
    }
  }
  prompt_ = reader;
  std::vector<double> lg =
      matrix("output.weight").apply(q8_side(head_in, T, side_ != nullptr ? &side_last_ : nullptr, nullptr), T);
  // Cleared after the head's product and not before: q8_side still needs the count there to accept
  // the reader's cells, whose side_last_ entry is null.
  reader_rows_ = 0;
  return lg;
}

// The block's output is the gated shared expert plus the weighted picks of each row. Router and
// shared gate read the float row while the experts read 8-bit rows. The picks are chosen per row,
// then the work is turned round and done per expert over the rows that chose it. With the engine's
// side, `out` is corrected at the end, first for the pool's picks and then for the other products.
std::vector<double> Forward::moe(int64_t l, const std::vector<double>& x, int64_t T) const {
  const int64_t E = s_.hidden, X = s_.experts, K = s_.experts_used;
  const std::string b = "blk." + std::to_string(l) + ".";
  // The router and the shared expert's gate read the float row, or the prompt reader's BF16 one.
  std::vector<double> xf(x.size());
  const std::vector<float>* engine_in = reader_entry(&ReaderRows::input);
  if (prompt_)
    xf = reader_grid(x, engine_in, false);
  else
    for (size_t i = 0; i < x.size(); ++i) xf[i] = static_cast<float>(x[i]);
  // side_last_ holds each cell's feed-forward read at this point, so the 8-bit codes of x are
  // settled against the blocks the engine made of this very input.
  const std::vector<double> xq = q8_side(x, T, side_ != nullptr ? &side_last_ : nullptr, nullptr);
  // The prompt reader's experts read the float row on their own grid.
  const std::vector<double> xq_experts = prompt_ ? q8_float_scales(x, engine_in) : xq;
  const std::vector<double> logits = matrix(b + "ffn_gate_inp.weight").apply(xf, T);
  const std::vector<double> gate = matrix(b + "ffn_gate_inp_shexp.weight").apply(xf, T);
  // With the engine's side the near codes of each down product's input are listed (per row),
  // and the block output's row settles them against the engine's.
  std::vector<std::vector<Move>> shared_moves;
  std::vector<double> out =
      swiglu(b + "ffn_", "_shexp", prompt_ ? prompt_half(x, engine_in) : xq, T,
             side_ != nullptr ? &shared_moves : nullptr, reader_entry(&ReaderRows::shared));
  // The shared gate is a single number per row. It scales the shared expert before any routed
  // expert is added, so `out` starts as that part of the block alone.
  for (int64_t t = 0; t < T; ++t)
    for (int64_t i = 0; i < E; ++i) out[static_cast<size_t>(t * E + i)] *= sigmoid(gate[static_cast<size_t>(t)]);
  // The picks and their weights per row.
  std::vector<std::vector<int64_t>> rows_of(static_cast<size_t>(X));
  // Both tables are dense, a slot for each row and expert. An expert a row did not pick keeps
  // weight 0 and rank -1.
  std::vector<double> weight(static_cast<size_t>(T * X), 0.0);
  std::vector<int64_t> rank(static_cast<size_t>(T * X), -1);
  for (int64_t t = 0; t < T; ++t) {
    const double* lg = logits.data() + t * X;
    std::vector<int64_t> order(static_cast<size_t>(X));
    for (int64_t e = 0; e < X; ++e) order[static_cast<size_t>(e)] = e;
    // The sort is stable, so experts with equal scores keep the order of their ids and the lower
    // id is picked first.
    std::stable_sort(order.begin(), order.end(), [&](int64_t a, int64_t c) { return lg[a] > lg[c]; });
    if (K < X) {
      // The last pick and the first left out within the router's window: taken swapped.
      const double last = lg[order[static_cast<size_t>(K - 1)]], next = lg[order[static_cast<size_t>(K)]];
      // The gap is measured against |last| when that exceeds 1 and as it stands otherwise. Scores
      // 8 and 7.992 give 0.001, and so do 0.5 and 0.499. A swap changes which expert is in the
      // set, and the weights below follow the swapped order.
      if (tie((last - next) / std::max(std::fabs(last), 1.0), kRouteWindow, t))
        std::swap(order[static_cast<size_t>(K - 1)], order[static_cast<size_t>(K)]);
    }
    // Subtracting the leading score keeps the exponentials in range without changing the ratios,
    // because `all` is taken over the same shifted values.
    const double top = lg[order[0]];
    double all = 0, picked = 0;
    for (int64_t e = 0; e < X; ++e) all += std::exp(lg[e] - top);
    for (int64_t j = 0; j < K; ++j) picked += std::exp(lg[order[static_cast<size_t>(j)]] - top) / all;
    // With probabilities 0.5, 0.25, 0.15 and 0.1 and K 2, `picked` is 0.75, so the weights become
    // 0.667 and 0.333 when they are normed and stay 0.5 and 0.25 when not. The floor of 2^-14
    // bounds the divisor when the picks hold next to no probability.
    const double norm = s_.expert_weights_norm ? std::max(picked, std::ldexp(1.0, -14)) : 1.0;
    for (int64_t j = 0; j < K; ++j) {
      const int64_t id = order[static_cast<size_t>(j)];
      weight[static_cast<size_t>(t * X + id)] = std::exp(lg[id] - top) / all / norm;
      rank[static_cast<size_t>(t * X + id)] = j;
      rows_of[static_cast<size_t>(id)].push_back(t);
    }
    // Keeps the smallest gap met between the last pick and the first expert left out. The absolute
    // value is needed because a swap above turns the difference negative. With K equal to X
    // nothing is left out and there is no gap.
    if (K < X)
      route_margin_ = std::min(route_margin_, std::fabs(lg[order[static_cast<size_t>(K - 1)]] - lg[order[static_cast<size_t>(K)]]));
  }
  // Each expert over the rows that picked it.
  std::map<int64_t, Expert> used;
  std::map<int64_t, std::vector<std::vector<Move>>> moves;  // per expert, per row of its rows
  std::map<const Matrix*, std::vector<float>> pool_decoded;
  struct PoolPick {
    const Expert* w = nullptr;
    int64_t t = 0, rank = 0;
    double weight = 0;
    std::vector<double> y;
  };
  std::vector<PoolPick> pool_picks;
  // The engine's row of row t's pick of rank j and weight wt: its part of that rank, or the one
  // of that weight (null without the engine's parts there).
  const auto engine_part = [&](int64_t t, int64_t j, double wt) -> const std::vector<double>* {
    // Looks at the read that will fold this block in, without taking it. No such read, or one
    // without parts, gives null, and the caller then works from the whole block output.
    const EngineRead* next = next_read(t);
    if (next == nullptr || next->parts.empty()) return nullptr;
    const std::vector<double>& w = next->part_weights;
    if (w.size() != next->parts.size())
      throw std::runtime_error("qwen4exp reference: the engine's parts and their weights do not pair");
    // The part at the pick's own rank is tried first and kept if its weight agrees within 1e-4.
    // Otherwise the weights are searched: with weights {0.40, 0.35, 0.25}, rank 1 and weight 0.25,
    // slot 1 is off by 0.10 and slot 2 is found. Near-equal picks can be ranked the other way
    // round by the engine, and this pairs them by weight. If nothing agrees the pass stops rather
    // than settle against another expert.
    size_t at = static_cast<size_t>(j);
    if (at >= w.size() || std::fabs(w[at] - wt) > 1e-4)
      for (size_t k = 0; k < w.size(); ++k)
        if (std::fabs(w[k] - wt) <= 1e-4) at = k;
    if (at >= w.size() || std::fabs(w[at] - wt) > 1e-4)
      throw std::runtime_error("qwen4exp reference: no part of the engine's carries the weight of a pick");
    return &next->parts[at];
  };
  // Gathers the rows that picked this expert into one dense batch, so its matrices run over n rows
  // and not T. Index r in the batch stands for cell rows[r] from here on, in `moves` as well.
  for (int64_t id = 0; id < X; ++id) {
    const std::vector<int64_t>& rows = rows_of[static_cast<size_t>(id)];
    if (rows.empty()) continue;
    const int64_t n = static_cast<int64_t>(rows.size());
    std::vector<double> in(static_cast<size_t>(n * E));
    const std::vector<double>& xe = prompt_ ? xq_experts : xq;
    for (int64_t r = 0; r < n; ++r)
      std::copy(xe.begin() + rows[static_cast<size_t>(r)] * E,
                xe.begin() + (rows[static_cast<size_t>(r)] + 1) * E, in.begin() + r * E);
    const Expert& w = used.emplace(id, expert(l, id)).first->second;
    // A pool expert gives each row a list of moves too, left empty, because the settling below
    // indexes moves[id] for every used expert. The unsettled result is added to `out` now and kept
    // in p.y, so that the later correction can add the difference alone.
    if (pool_ && pool_(l, id)) {
      // On the CPU pool: each row on the pool's grid (settled below); the block's settle leaves
      // its codes alone.
      moves[id].assign(static_cast<size_t>(n), {});
      for (int64_t r = 0; r < n; ++r) {
        const int64_t t = rows[static_cast<size_t>(r)];
        const double wt = weight[static_cast<size_t>(t * X + id)];
        PoolPick& p = pool_picks.emplace_back();
        p.w = &w;
        p.t = t;
        p.weight = wt;
        p.rank = rank[static_cast<size_t>(t * X + id)];
        p.y = pool_pick(w, x.data() + t * E, side_ != nullptr ? side_last_[static_cast<size_t>(t)] : nullptr, nullptr,
                        pool_decoded);
        for (int64_t i = 0; i < E; ++i) out[static_cast<size_t>(t * E + i)] += wt * p.y[static_cast<size_t>(i)];
      }
      continue;
    }
    // The expert's SwiGLU: silu(gate) times up, elementwise, then the down product. `h` is
    // quantized again before the down product, and outside the reader's mode its near codes go to
    // moves[id], one list for each batch row.
    const std::vector<double> g = w.gate.apply(in, n), u = w.up.apply(in, n);
    std::vector<double> h(g.size());
    for (size_t i = 0; i < h.size(); ++i) h[i] = silu(g[i]) * u[i];
    const std::vector<double> y = w.down.apply(
        prompt_ ? q8_float_scales(h) : q8_side(h, n, nullptr, side_ != nullptr ? &moves[id] : nullptr), n);
    for (int64_t r = 0; r < n; ++r) {
      const int64_t t = rows[static_cast<size_t>(r)];
      const double wt = weight[static_cast<size_t>(t * X + id)];
      for (int64_t i = 0; i < E; ++i) out[static_cast<size_t>(t * E + i)] += wt * y[static_cast<size_t>(r * E + i)];
    }
  }
  // The pool's picks settled against the engine's row of each: its part where the read that
  // folds the block in keeps them, else what the engine's block output leaves for it once the
  // block's other rows (as this pass has them) are taken away.
  if (side_ != nullptr)
    for (const PoolPick& p : pool_picks) {
      const EngineRead* next = next_read(p.t);
      if (next == nullptr) continue;
      const std::vector<double>* part = engine_part(p.t, p.rank, p.weight);
      std::vector<double> left;
      // Without a part of its own, the pick's row is worked back from the block: the engine's
      // output less this pass's, over the pick's weight, plus what the pick gave. Engine 10, `out`
      // 9.4, weight 0.5 and y 3 make 0.6 / 0.5 + 3 = 4.2. Corrections of earlier picks are already
      // in `out`, so the order of pool_picks enters the result.
      if (part == nullptr) {
        left.resize(static_cast<size_t>(E));
        for (int64_t i = 0; i < E; ++i)
          left[static_cast<size_t>(i)] = (next->previous[static_cast<size_t>(i)] - out[static_cast<size_t>(p.t * E + i)]) / p.weight +
                                         p.y[static_cast<size_t>(i)];
        part = &left;
      }
      // The second run of the same pick, now with an engine row to settle against. The card's read
      // is passed as null because the first run has already counted the codes that differ from the
      // card's.
      const std::vector<double> y =
          pool_pick(*p.w, x.data() + p.t * E, nullptr, part, pool_decoded);
      for (int64_t i = 0; i < E; ++i)
        out[static_cast<size_t>(p.t * E + i)] += p.weight * (y[static_cast<size_t>(i)] - p.y[static_cast<size_t>(i)]);
    }
  // The remaining products are settled against the block as a whole, after the pool's corrections
  // have gone into `out`. Settling earlier would leave the pool's differences in the distance and
  // let unrelated codes absorb them.
  if (side_ != nullptr) {
    const Matrix shared_down = matrix(b + "ffn_down_shexp.weight");
    std::map<const Matrix*, std::vector<float>> decoded;
    for (int64_t t = 0; t < T; ++t) {
      const EngineRead* next = next_read(t);
      if (next == nullptr) continue;
      // Each product's gain is what its down output is multiplied by on the way into the block:
      // the shared gate, or the pick's weight. A change of a code then moves `out` by the gain
      // times the change times the weight column.
      std::vector<Product> products = {{&shared_down, sigmoid(gate[static_cast<size_t>(t)]), &shared_moves[static_cast<size_t>(t)]}};
      for (const auto& [id, w] : used) {
        const std::vector<int64_t>& rows = rows_of[static_cast<size_t>(id)];
        const auto r = std::find(rows.begin(), rows.end(), t);
        if (r != rows.end())
          products.push_back({&w.down, weight[static_cast<size_t>(t * X + id)], &moves[id][static_cast<size_t>(r - rows.begin())]});
      }
      settle(out.data() + t * E, next->previous, products, decoded);
    }
  }
  if (prompt_) {
    // The reader's rounding of the block output comes last, over the finished sum. An engine row
    // of another size is treated as absent.
    const std::vector<float>* engine = reader_entry(&ReaderRows::output);
    reader_round(out.data(), out.size(), engine != nullptr && engine->size() == out.size() ? engine->data() : nullptr);
  }
  return out;
}

// Adds the per-layer embeddings to the streams of each cell. Sixteen table rows picked by the last
// three tokens form one embedding, from which key and value rows are made. Each stream's likeness
// to its key gates the value, and the gated value plus a convolution over earlier cells is added
// in place. It also makes layer 0's pending write, because the query must be the streams after
// that layer.
void Forward::ple(const std::vector<int32_t>& ids, std::vector<std::vector<double>>& streams,
                  std::vector<std::vector<double>>& ffn_out, const std::vector<std::vector<double>>& post_b) const {
  const int64_t T = static_cast<int64_t>(ids.size()), E = s_.hidden, H = s_.hc, C = H * E;
  const Matrix table = matrix("per_layer_token_embd.weight");
  const Matrix key = matrix("blk.1.ple_key.weight"), value = matrix("blk.1.ple_value.weight");
  const std::vector<float> nk = vec("blk.1.ple_norm_key.weight"), nq = vec("blk.1.ple_norm_query.weight"),
                           nc = vec("blk.1.ple_norm_conv.weight");
  // Four convolution weights per stream value, read as little-endian fp16 from the pack's dense
  // entry of that name. A short entry throws through at(), and without the entry the weights stay
  // 0.
  std::vector<double> taps(static_cast<size_t>(C * 4));
  for (const tools::packgen::DenseSpec& d : pack_.dense)
    if (d.name == "blk.1.ple_conv1d.weight")
      for (size_t i = 0; i < taps.size(); ++i)
        taps[i] = half_value(static_cast<uint16_t>(d.bytes.at(2 * i) | (d.bytes.at(2 * i + 1) << 8)));
  std::vector<double> e(static_cast<size_t>(T * E));
  std::vector<float> r(static_cast<size_t>(table.in()));
  for (int64_t t = 0; t < T; ++t) {
    // The keys depend on the token and its two predecessors. A missing predecessor is passed as
    // -1, as at the start, and for all cells when they are read independently.
    const bool p1 = t >= 1 && !independent_, p2 = t >= 2 && !independent_;
    const std::vector<uint32_t> keys = ple_keys(ids[static_cast<size_t>(t)], p1 ? ids[static_cast<size_t>(t - 1)] : -1,
                                                p2 ? ids[static_cast<size_t>(t - 2)] : -1);
    // The sixteen rows are laid one after another in the cell's part of `e`, so 16 * table.in()
    // has to come to E. With E 2048 a table row holds 128 values.
    for (int64_t k = 0; k < 16; ++k) {
      table.row(keys[static_cast<size_t>(k)], r.data());
      for (int64_t i = 0; i < table.in(); ++i) e[static_cast<size_t>(t * E + k * table.in() + i)] = r[static_cast<size_t>(i)];
    }
  }
  const std::vector<double> kk = key.apply(e, T), vv = value.apply(e, T);
  // Returns the reciprocal of the root mean square, so callers multiply by it. The 1e-6 inside the
  // root keeps it finite for a row of zeros, where it is 1000.
  const auto rms = [&](const double* x) {
    double ss = 0;
    for (int64_t i = 0; i < E; ++i) ss += x[i] * x[i];
    return 1.0 / std::sqrt(ss / static_cast<double>(E) + 1e-6);
  };
  std::vector<double> u(static_cast<size_t>(T * C));
  for (int64_t t = 0; t < T; ++t) {
    std::vector<double>& x = streams[static_cast<size_t>(t)];
    // The pending write goes in before the streams are used as queries, and the entry is cleared
    // so that layer 1's attention read does not repeat it.
    if (!ffn_out[static_cast<size_t>(t)].empty()) fold(x, ffn_out[static_cast<size_t>(t)], post_b[static_cast<size_t>(t)]);
    ffn_out[static_cast<size_t>(t)].clear();
    std::vector<double> gated(static_cast<size_t>(C));
    for (int64_t st = 0; st < H; ++st) {
      const double* ks = kk.data() + t * C + st * E;
      const double* hs = x.data() + st * E;
      const double rk = rms(ks), rq = rms(hs);
      double dot = 0;
      for (int64_t i = 0; i < E; ++i)
        dot += ks[i] * rk * nk[static_cast<size_t>(st * E + i)] * hs[i] * rq * nq[static_cast<size_t>(st * E + i)];
      const double xg = dot / std::sqrt(static_cast<double>(E));
      // The gate is a sigmoid of the signed square root of the scaled likeness. A value of 4 gives
      // sigmoid(2), about 0.88, -4 gives about 0.12, and exactly 0 gives 0.5 because the sign
      // factor is 0. The floor under the root matters for tiny non-zero values.
      const double g = sigmoid((xg > 0 ? 1.0 : xg < 0 ? -1.0 : 0.0) * std::sqrt(std::max(std::fabs(xg), 1e-6)));
      // The value row is shared by the H streams, while each stream has its own key, query, gate
      // and norm weights. The gated row is kept apart from its normed copy in `u`, since both are
      // used below.
      for (int64_t i = 0; i < E; ++i) gated[static_cast<size_t>(st * E + i)] = g * vv[static_cast<size_t>(t * E + i)];
      const double rg = rms(gated.data() + st * E);
      for (int64_t i = 0; i < E; ++i)
        u[static_cast<size_t>(t * C + st * E + i)] = gated[static_cast<size_t>(st * E + i)] * rg * nc[static_cast<size_t>(st * E + i)];
    }
    for (int64_t c = 0; c < C; ++c) {
      // Four taps three cells apart: t - 9, t - 6, t - 3 and t. For t 7 the first is missing and
      // counts as 0, and cells 1, 4 and 7 are read. `u` for this cell was filled just above and
      // the earlier cells' in former rounds, so cells must be taken in ascending order.
      // Independent cells see their own row alone.
      const auto back = [&](int64_t k) {
        return t - k >= 0 && (k == 0 || !independent_) ? u[static_cast<size_t>((t - k) * C + c)] : 0.0;
      };
      const double* w = taps.data() + c * 4;
      const double conv = silu(w[0] * back(9) + w[1] * back(6) + w[2] * back(3) + w[3] * back(0));
      x[static_cast<size_t>(c)] += gated[static_cast<size_t>(c)] + conv;
    }
  }
}

// One read of a cell's H streams: fold the write before it, norm each stream, pass all of them
// through a low-rank pair of products to get one gate per stream value, and average the gated
// streams into a layer input of E values. `inject` adds H gates for the write to come. `x` is
// taken by value because the folded streams are returned, and the caller must store them back.
Forward::ReadOut Forward::read(const Read& w, std::vector<double> x, const std::vector<double>* prev,
                               const std::vector<double>* prev_post, int64_t position) const {
  const int64_t E = s_.hidden, H = s_.hc, R = s_.rank, K = H * E;
  if (prev != nullptr) fold(x, *prev, *prev_post);
  // Both rounding branches depend on the weights being FP8. For other weights the three copies of
  // n below stay as they are, unrounded, and no engine read is taken.
  const bool reader = prompt_ && w.fp8;
  std::vector<double> n(static_cast<size_t>(K));
  // Each stream is normed on its own, over its E values, with its own weights at the same index. A
  // stream of zeros stays zero thanks to the 1e-6 under the root.
  for (int64_t st = 0; st < H; ++st) {
    double ss = 0;
    for (int64_t j = 0; j < E; ++j) ss += x[static_cast<size_t>(st * E + j)] * x[static_cast<size_t>(st * E + j)];
    const double r = 1.0 / std::sqrt(ss / static_cast<double>(E) + 1e-6);
    for (int64_t j = 0; j < E; ++j) {
      const size_t at = static_cast<size_t>(st * E + j);
      n[at] = x[at] * r * w.norm[at];
    }
  }
  // The down product's, the layer input's and the inject product's n: the FP8 read's roundings.
  std::vector<double> nd = n, nm = n, ni = n;
  // The engine's side of this read, when given.
  const EngineRead* e = nullptr;
  // (The reader's rows of a mixed pass have no window reads.)
  if (w.fp8 && side_ != nullptr && position >= reader_rows_) {
    // Takes the cell's next engine read and advances its counter. After this, next_read sees the
    // following one, which is how a block finds the read that folds its output in. An extra or
    // missing FP8 read call for a cell would shift all its later comparisons, so running out is an
    // error.
    const size_t p = static_cast<size_t>(position);
    if (p >= side_->positions.size() || side_next_.at(p) >= side_->positions[p].size())
      throw std::runtime_error("qwen4exp reference: the engine's side lacks a read of row " + std::to_string(position));
    e = &side_->positions[p][side_next_[p]++];
    side_last_[p] = e;
    if (static_cast<int64_t>(e->bf16_n.size()) != K || static_cast<int64_t>(e->low_rank.size()) != R)
      throw std::runtime_error("qwen4exp reference: an engine read of another shape at row " + std::to_string(position));
  }
  // Near codes of n's E4M3 rounding (with the engine's side): the column and the change to the
  // other neighbour.
  struct NearCode {
    int64_t k = 0;
    double change = 0, margin = 0;
  };
  std::vector<NearCode> near_codes;
  if (reader) {
    // The reader's float n: n's E4M3 codes over one scale for the row, n itself elsewhere.
    float amax = 0;
    for (const double v : n) amax = std::max(amax, std::fabs(static_cast<float>(v)));
    // One scale for the whole row puts its largest magnitude on 448. With a largest value of 4.48
    // the scale is 0.01 and the value 2.24 becomes code value 224. For a row of zeros both factors
    // are 0 and the result stays 0.
    const float scale = amax / 448.0f, f = scale > 0 ? 1.0f / scale : 0.0f;
    for (size_t k = 0; k < n.size(); ++k) nd[k] = e4m3_near(static_cast<float>(n[k]) * f, position) * scale;
  } else if (w.fp8) {
    // The engine's float n: (x w) k, k the stream's float norm factor.
    for (int64_t st = 0; st < H; ++st) {
      double ss = 0;
      for (int64_t j = 0; j < E; ++j) ss += x[static_cast<size_t>(st * E + j)] * x[static_cast<size_t>(st * E + j)];
      const float k = static_cast<float>(1.0 / std::sqrt(ss / static_cast<double>(E) + 1e-6));
      for (int64_t j = 0; j < E; ++j) {
        const size_t at = static_cast<size_t>(st * E + j);
        // Each product is rounded to float in turn, in this order, and the result replaces the n
        // worked out in double above. Multiplying by k before the weight could give another last
        // bit and so another code near a midpoint.
        n[at] = static_cast<float>(static_cast<float>(x[at]) * w.norm[at]) * k;
      }
    }
    nd = nm = ni = n;
    constexpr int64_t kSegment = 512;
    // Each run of 512 values has its own scale, so a large value in one run does not coarsen the
    // others. K 4096 gives 8 runs. The layout counts on K being a multiple of 512.
    for (int64_t seg = 0; seg < K / kSegment; ++seg) {
      float amax = 0;
      for (int64_t k = seg * kSegment; k < (seg + 1) * kSegment; ++k)
        amax = std::max(amax, std::fabs(static_cast<float>(n[static_cast<size_t>(k)])));
      const float f = amax > 0 ? 448.0f / amax : 0.0f, scale = amax / 448.0f;
      for (int64_t k = seg * kSegment; k < (seg + 1) * kSegment; ++k) {
        const float v = static_cast<float>(n[static_cast<size_t>(k)]) * f;
        // Without the engine's side a near code is decided by tie() at once. With it the nearest
        // code is used for now and the candidate noted, because the engine hands over its low-rank
        // vector and not these codes.
        if (e == nullptr) {
          nd[static_cast<size_t>(k)] = e4m3_near(v, position) * scale;
          continue;
        }
        const GridPoint g = grid_point(v, 3, -6, 448.0);
        nd[static_cast<size_t>(k)] = g.near * scale;
        if (g.margin < kSideWindow) near_codes.push_back({k, (g.other - g.near) * scale, g.margin});
      }
    }
    // n's BF16 codes with the engine's: its code is taken where it lies within kSideWindow of the
    // stream's largest value past the half step around this pass's value (n's float error is one
    // of the stream's scale, which the float sums of the writes that made the stream carry,
    // whatever a value's own size: a small value's code may lie more than one step off).
    std::vector<double> stream_top(static_cast<size_t>(H), 0.0);
    for (size_t k = 0; k < n.size(); ++k)
      stream_top[k / static_cast<size_t>(E)] =
          std::max(stream_top[k / static_cast<size_t>(E)], std::fabs(static_cast<double>(static_cast<float>(n[k]))));
    for (size_t k = 0; k < n.size(); ++k) {
      if (e == nullptr) {
        nm[k] = bf16_near(n[k], position);
      } else {
        nm[k] = stream_code(static_cast<float>(n[k]), bf16_value(e->bf16_n[k]), stream_top[k / static_cast<size_t>(E)]);
      }
      // The inject product reads n as two BF16 terms, the rounded value and the rounded remainder.
      // For 1.005 the first term is 1.0078125, the remainder about -0.0028 falls on a much finer
      // grid, and their sum is again very near 1.005. The remainder is taken from whichever code
      // nm ended with, so nm must be settled first.
      ni[k] = nm[k] + bf16_near(static_cast<float>(n[k]) - static_cast<float>(nm[k]), position);
    }
  }
  // The down product's sums (over hc): each runs over its index in order; four of them share a
  // pass (the same bits as one at a time).
  const auto down_sums = [&](const std::vector<double>& nv) {
    std::vector<double> a(static_cast<size_t>(R));
    int64_t r = 0;
    for (; r + 4 <= R; r += 4) {
      const float *d0 = w.down.data() + r * K, *d1 = d0 + K, *d2 = d1 + K, *d3 = d2 + K;
      double s0 = 0, s1 = 0, s2 = 0, s3 = 0;
      for (int64_t k = 0; k < K; ++k) {
        const double nk = nv[static_cast<size_t>(k)];
        s0 += static_cast<double>(d0[k]) * nk;
        s1 += static_cast<double>(d1[k]) * nk;
        s2 += static_cast<double>(d2[k]) * nk;
        s3 += static_cast<double>(d3[k]) * nk;
      }
      a[static_cast<size_t>(r)] = s0 / static_cast<double>(H);
      a[static_cast<size_t>(r + 1)] = s1 / static_cast<double>(H);
      a[static_cast<size_t>(r + 2)] = s2 / static_cast<double>(H);
      a[static_cast<size_t>(r + 3)] = s3 / static_cast<double>(H);
    }
    for (; r < R; ++r) {
      double d = 0;
      for (int64_t k = 0; k < K; ++k) d += static_cast<double>(w.down[static_cast<size_t>(r * K + k)]) * nv[static_cast<size_t>(k)];
      a[static_cast<size_t>(r)] = d / static_cast<double>(H);
    }
    return a;
  };
  // The low-rank vector: R sums over all K normed values, divided by H, then SiLU. It is made from
  // the nearest codes first and made again below if a code changes.
  std::vector<double> a = down_sums(nd);
  std::vector<double> z(static_cast<size_t>(R));
  for (int64_t r = 0; r < R; ++r) z[static_cast<size_t>(r)] = silu(a[static_cast<size_t>(r)]);
  if (e != nullptr && !near_codes.empty()) {
    // n's near E4M3 codes from the engine's low-rank vector: each code's change moves the vector
    // by (silu'(a) x the code's down column x its change / hc); a change is taken where the
    // vector's difference from the engine's holds between half and one and a half of it.
    std::vector<double> apart(static_cast<size_t>(R)), slope(static_cast<size_t>(R));
    for (int64_t r = 0; r < R; ++r) {
      const double ar = a[static_cast<size_t>(r)], sg = sigmoid(ar);
      apart[static_cast<size_t>(r)] = e->low_rank[static_cast<size_t>(r)] - z[static_cast<size_t>(r)];
      // The derivative of SiLU at a, sg * (1 + a * (1 - sg)), which is 0.5 at a 0. It turns a
      // small change of the down sum into a change of z to first order.
      slope[static_cast<size_t>(r)] = sg * (1.0 + ar * (1.0 - sg));
    }
    bool changed = false;
    // The candidates are tried in order of position, not of margin. Each one taken shrinks
    // `apart`, so the later ones are judged against what is still unexplained.
    for (const auto& [k, change, margin] : near_codes) {
      ++side_counts_.reads.met;
      std::vector<double> move(static_cast<size_t>(R));
      for (int64_t r = 0; r < R; ++r)
        move[static_cast<size_t>(r)] = slope[static_cast<size_t>(r)] *
                                       static_cast<double>(w.down[static_cast<size_t>(r * K + k)]) * change /
                                       static_cast<double>(H);
      if (take_toward(move, apart)) {
        ++side_counts_.reads.taken;
        side_counts_.reads.widest = std::max(side_counts_.reads.widest, margin);
        nd[static_cast<size_t>(k)] += change;
        changed = true;
      }
    }
    // The estimates served to choose the codes. The sums are then run again from the changed nd,
    // so z carries no error of the linear step.
    if (changed) {
      a = down_sums(nd);
      for (int64_t r = 0; r < R; ++r) z[static_cast<size_t>(r)] = silu(a[static_cast<size_t>(r)]);
    }
  }
  if (w.fp8) {
    // z in E4M3 codes of one group scaled by its largest magnitude.
    float amax = 0;
    for (const double v : z) amax = std::max(amax, std::fabs(static_cast<float>(v)));
    const float f = amax > 0 ? 448.0f / amax : 0.0f, scale = amax / 448.0f;
    // The engine's codes of its own low-rank vector, for the near ones.
    float engine_amax = 0;
    if (e != nullptr)
      for (const float v : e->low_rank) engine_amax = std::max(engine_amax, std::fabs(v));
    // The engine's codes are worked out from its own vector with its own scale, and not by
    // dividing by this pass's. Their code values are compared, and the result is multiplied by
    // this pass's scale, so a slight difference in the largest magnitude does not disturb the
    // comparison.
    const float engine_f = engine_amax > 0 ? 448.0f / engine_amax : 0.0f;
    for (size_t j = 0; j < z.size(); ++j) {
      const float v = static_cast<float>(z[j]) * f;
      if (e == nullptr) {
        z[j] = e4m3_near(v, position) * scale;
        continue;
      }
      const GridPoint g = grid_point(v, 3, -6, 448.0);
      const GridPoint engine = grid_point(e->low_rank[j] * engine_f, 3, -6, 448.0);
      z[j] = side_code(g, engine.near, side_counts_.reads) * scale;
    }
  }
  ReadOut out;
  // Each of the K values has a gate, the sigmoid of its row of `up` times z, and value k lands in
  // the layer input at k % E. With E 4, index 6 is value 2 of stream 1 and adds to layer_in[2].
  // The division by H makes this a mean over the streams: gates all at 0.5 give half their plain
  // mean.
  out.layer_in.assign(static_cast<size_t>(E), 0.0);
  // The gates of four k at a time, added to the layer input in order of k.
  int64_t k = 0;
  for (; k + 4 <= K; k += 4) {
    const float *u0 = w.up.data() + k * R, *u1 = u0 + R, *u2 = u1 + R, *u3 = u2 + R;
    double g0 = 0, g1 = 0, g2 = 0, g3 = 0;
    for (int64_t j = 0; j < R; ++j) {
      const double zj = z[static_cast<size_t>(j)];
      g0 += static_cast<double>(u0[j]) * zj;
      g1 += static_cast<double>(u1[j]) * zj;
      g2 += static_cast<double>(u2[j]) * zj;
      g3 += static_cast<double>(u3[j]) * zj;
    }
    const double g[4] = {g0, g1, g2, g3};
    for (int64_t q = 0; q < 4; ++q)
      out.layer_in[static_cast<size_t>((k + q) % E)] += nm[static_cast<size_t>(k + q)] * sigmoid(g[q]) / static_cast<double>(H);
  }
  for (; k < K; ++k) {
    double g = 0;
    for (int64_t j = 0; j < R; ++j) g += static_cast<double>(w.up[static_cast<size_t>(k * R + j)]) * z[static_cast<size_t>(j)];
    out.layer_in[static_cast<size_t>(k % E)] += nm[static_cast<size_t>(k)] * sigmoid(g) / static_cast<double>(H);
  }
  // The reads before the head have no inject weights, and their `post` stays empty. Elsewhere it
  // holds one raw sum per stream, which the caller keeps until it folds the block's output.
  if (!w.inject.empty()) {
    out.post.assign(static_cast<size_t>(H), 0.0);
    int64_t h = 0;
    for (; h + 4 <= H; h += 4) {
      const float *i0 = w.inject.data() + h * K, *i1 = i0 + K, *i2 = i1 + K, *i3 = i2 + K;
      double p0 = 0, p1 = 0, p2 = 0, p3 = 0;
      for (int64_t c = 0; c < K; ++c) {
        const double nc = ni[static_cast<size_t>(c)];
        p0 += static_cast<double>(i0[c]) * nc;
        p1 += static_cast<double>(i1[c]) * nc;
        p2 += static_cast<double>(i2[c]) * nc;
        p3 += static_cast<double>(i3[c]) * nc;
      }
      out.post[static_cast<size_t>(h)] = p0;
      out.post[static_cast<size_t>(h + 1)] = p1;
      out.post[static_cast<size_t>(h + 2)] = p2;
      out.post[static_cast<size_t>(h + 3)] = p3;
    }
    for (; h < H; ++h)
      for (int64_t c = 0; c < K; ++c)
        out.post[static_cast<size_t>(h)] += static_cast<double>(w.inject[static_cast<size_t>(h * K + c)]) * ni[static_cast<size_t>(c)];
  }
  out.streams = std::move(x);
  return out;
}

// The linear-attention mixer. One projection gives queries, keys and values, a short causal
// convolution mixes them over cells, and a state matrix per value head is decayed, written and
// read cell by cell. The output is normed, gated by a second projection and projected back to E.
// The reader's mode does the state part in chunks through gdn_chunks, and the windows' mode does
// it a cell at a time here.
std::vector<double> Forward::gdn(const std::string& b, const std::vector<double>& mix, int64_t T) const {
  const int64_t D = s_.state, KH = s_.groups, V = s_.value_heads, C = (2 * KH + V) * D;
  const std::vector<float>* engine_in = reader_entry(&ReaderRows::input);
  const std::vector<double> mq = prompt_ ? prompt_half(mix, engine_in)
                                         : q8_side(mix, T, side_ != nullptr ? &side_last_ : nullptr, nullptr);
  // Each row holds KH queries, then KH keys, then V values, each D wide, which is the C above. The
  // offsets used further down follow from this layout.
  std::vector<double> qkv = product(matrix(b + "attn_qkv.weight"), mq, T, reader_entry(&ReaderRows::qkv));
  // A mixed pass: the reader's BF16 projection rows are the convolution history the windows after
  // it read.
  if (carry_out_) carry_.qkv = qkv;
  if (carry_rows_ > 0) {
    if (carry_.qkv.size() != static_cast<size_t>(carry_rows_ * C))
      throw std::runtime_error("qwen4exp reference: the reader's projection rows of another shape");
    // The reader's rows replace this run's before the convolution, because the first cells after
    // them still reach back into them.
    std::copy(carry_.qkv.begin(), carry_.qkv.end(), qkv.begin());
  }
  const std::vector<double> z = product(matrix(b + "attn_gate.weight"), mq, T, reader_entry(&ReaderRows::z));
  // The decay and write strength from the unrounded rows (the reader's BF16 rows; BF16 weights).
  std::vector<double> mf(mix.size());
  if (prompt_)
    mf = reader_grid(mix, engine_in, false);
  else
    for (size_t i = 0; i < mix.size(); ++i) mf[i] = static_cast<float>(mix[i]);
  const std::vector<double> a = matrix(b + "ssm_alpha.weight").apply(mf, T);
  const std::vector<double> be = matrix(b + "ssm_beta.weight").apply(mf, T);
  const std::vector<float> dt = vec(b + "ssm_dt.bias"), A = vec(b + "ssm_a"), conv_w = vec(b + "ssm_conv1d.weight"),
                           norm_w = vec(b + "ssm_norm.weight");
  // Convolution over the row and its three predecessors (zeros before the first row), SiLU.
  std::vector<double> cv(static_cast<size_t>(T * C));
  for (int64_t t = 0; t < T; ++t)
    for (int64_t c = 0; c < C; ++c) {
      double m = 0;
      for (int64_t k = 0; k < s_.conv_kernel; ++k) {
        // Weight k of a channel goes with the cell kernel - 1 - k back, so the last weight is for
        // the current cell. With a kernel of 4 and t 1, k 0 and 1 point before the start and are
        // left out, and k 2 and 3 read cells 0 and 1. Independent cells keep the last term alone.
        const int64_t src = t - (s_.conv_kernel - 1) + k;
        if (src >= 0 && (src == t || !independent_)) m += static_cast<double>(conv_w[static_cast<size_t>(c * s_.conv_kernel + k)]) * qkv[static_cast<size_t>(src * C + c)];
      }
      cv[static_cast<size_t>(t * C + c)] = silu(m);
    }
  // L2 norm of each query and key head.
  for (int64_t t = 0; t < T; ++t)
    for (int64_t h = 0; h < 2 * KH; ++h) {
      double ss = 0;
      double* p = cv.data() + t * C + h * D;
      for (int64_t i = 0; i < D; ++i) ss += p[i] * p[i];
      const double f = 1.0 / std::sqrt(ss + 1e-6);
      for (int64_t i = 0; i < D; ++i) p[i] *= f;
    }
  // The reader's BF16 queries and keys as its chunks hold them (the engine's codes where near).
  if (prompt_) {
    const std::vector<float>* engine = reader_entry(&ReaderRows::queries_keys);
    // The reader's side is laid out in chunks of 16 rows, the last one filled up: 17 cells make 2
    // chunks. The expected size counts the filled-up rows too.
    const int64_t chunks = (T + 15) / 16;
    if (engine != nullptr && engine->size() != static_cast<size_t>(chunks * KH * 2 * 16 * D))
      throw std::runtime_error("qwen4exp reference: the reader's queries and keys of another shape");
    std::vector<float> row(static_cast<size_t>(D));
    for (int64_t t = 0; t < T; ++t)
      for (int64_t h = 0; h < 2 * KH; ++h) {
        const int64_t kh = h % KH, r = t % 16;
        const float* tile =
            engine != nullptr ? engine->data() + (kh * chunks + t / 16) * 2 * 16 * D + (h >= KH ? 16 * D : 0)
                              : nullptr;
        for (int64_t i = 0; tile != nullptr && i < D; ++i)
          row[static_cast<size_t>(i)] = tile[D * r + 8 * ((i / 8) ^ r) + i % 8];
        reader_round(cv.data() + t * C + h * D, static_cast<size_t>(D), tile != nullptr ? row.data() : nullptr);
      }
  }
  // The log decay and the write strength of row t's value head h.
  const auto log_decay = [&](int64_t t, int64_t h) {
    // softplus is positive, so the sign of the log decay is that of A, and a negative A gives a
    // decay below 1. The value stays a logarithm because gdn_chunks adds these up over a chunk
    // before taking exponentials.
    return A[static_cast<size_t>(h)] *
           softplus(dt[static_cast<size_t>(h)] + a[static_cast<size_t>(t * V + h)]);
  };
  const auto strength = [&](int64_t t, int64_t h) { return sigmoid(be[static_cast<size_t>(t * V + h)]); };
  // Every row's output before the gated norm (T x V x D).
  std::vector<double> o = prompt_ ? gdn_chunks(cv, T, log_decay, strength) : [&] {
    // From a zero state, or in a mixed pass from the state the reader's chunks left (the rows
    // before are the reader's: their outputs stay zeros here).
    std::vector<double> S(static_cast<size_t>(V * D * D), 0.0);  // [head][i][j]
    if (carry_rows_ > 0) {
      if (carry_.state.size() != S.size()) throw std::runtime_error("qwen4exp reference: the reader left no GDN state");
      S = carry_.state;
    }
    std::vector<double> rows(static_cast<size_t>(T * V * D));
    // Starts after the carried cells: their effect is already in the state copied above, and
    // running them again would write them twice.
    for (int64_t t = carry_rows_; t < T; ++t)
      for (int64_t h = 0; h < V; ++h) {
        // For independent cells the whole state, all heads of it, is cleared once per cell, as its
        // first head comes up.
        if (independent_ && h == 0) std::fill(S.begin(), S.end(), 0.0);
        const int64_t kh = h % KH;
        const double* q = cv.data() + t * C + kh * D;
        const double* k = cv.data() + t * C + (KH + kh) * D;
        const double* v = cv.data() + t * C + 2 * KH * D + h * D;
        const double decay = std::exp(log_decay(t, h)), beta = strength(t, h);
        double* Sh = S.data() + h * D * D;
        // The state maps keys to values, one column for each value index j. What the decayed state
        // already returns for this key is taken from v, and the rest, times the strength, is
        // written along the key. With a unit key along the first axis, a state entry of 4, decay
        // 0.5, strength 1 and v 3, u is 3 - 2 = 1 and the entry becomes 2 + 1 = 3, exactly v. kv
        // must be summed over the whole column before any of it changes.
        for (int64_t j = 0; j < D; ++j) {
          double kv = 0;
          for (int64_t i = 0; i < D; ++i) kv += Sh[i * D + j] * k[i];
          const double u = beta * (v[j] - decay * kv);
          double acc = 0;
          for (int64_t i = 0; i < D; ++i) {
            Sh[i * D + j] = decay * Sh[i * D + j] + k[i] * u;
            // The query reads the state after this cell's own write, so a cell can see itself.
            // gdn_chunks does the same by including j equal to i in its `m` table.
            acc += Sh[i * D + j] * q[i];
          }
          rows[static_cast<size_t>((t * V + h) * D + j)] = acc / std::sqrt(static_cast<double>(D));
        }
      }
    return rows;
  }();
  // The reader's BF16 output before the norm, rounded from the chunks' unrounded sums (a code
  // rounded there would leave this rounding no value near its midpoint to take the engine's code
  // for): the engine's code where near.
  if (prompt_) {
    const std::vector<float>* engine = reader_entry(&ReaderRows::o);
    reader_round(o.data(), o.size(), engine != nullptr && engine->size() == o.size() ? engine->data() : nullptr, false,
                 &side_counts_.gdn_out);
  }
  const std::vector<float>* engine_normed = reader_entry(&ReaderRows::normed);
  std::vector<double> out(static_cast<size_t>(T * V * D));
  for (int64_t t = 0; t < T; ++t)
    for (int64_t h = 0; h < V; ++h) {
      const double* oh = o.data() + (t * V + h) * D;
      double ss = 0;
      for (int64_t j = 0; j < D; ++j) ss += oh[j] * oh[j];
      const double rr = 1.0 / std::sqrt(ss / static_cast<double>(D) + 1e-6);
      for (int64_t j = 0; j < D; ++j) {
        const double zz = z[static_cast<size_t>(t * V * D + h * D + j)];
        const double gate = s_.gate_silu ? silu(zz) : sigmoid(zz);
        // Each value head is normed by its own root mean square, while the D norm weights are
        // shared by all heads. The gate comes from the second projection at the same place,
        // through SiLU or sigmoid as the model says.
        const double y = norm_w[static_cast<size_t>(j)] * oh[j] * rr * gate;
        out[static_cast<size_t>(t * V * D + h * D + j)] = y;
      }
    }
  // The reader's BF16 output after the norm: the engine's code where near.
  if (prompt_)
    reader_round(out.data(), out.size(),
                 engine_normed != nullptr && engine_normed->size() == out.size() ? engine_normed->data() : nullptr);
  if (prompt_)
    return product(matrix(b + "ssm_out.weight"), prompt_half(out), T, reader_entry(&ReaderRows::output));
  return block_output(matrix(b + "ssm_out.weight"), out, T);
}

// Gives the same recurrence as the loop in gdn(), solved for 16 rows at once. Written out, a row's
// correction depends on the state at the chunk's start and on the corrections of earlier rows in
// the chunk, which is a unit lower triangular system. Its inverse is formed once per chunk and
// head and applied to each value column. The roundings at the steps between are part of the
// result, so the steps cannot be merged or reordered freely.
std::vector<double> Forward::gdn_chunks(const std::vector<double>& cv, int64_t T,
                                        const std::function<double(int64_t, int64_t)>& log_decay,
                                        const std::function<double(int64_t, int64_t)>& strength) const {
  if (independent_)
    throw std::runtime_error("qwen4exp reference: the prompt reader's chunks read one conversation");
  const int64_t D = s_.state, KH = s_.groups, V = s_.value_heads, C = (2 * KH + V) * D;
  constexpr int64_t kRows = 16;
  const double scale = 1.0 / std::sqrt(static_cast<double>(D));
  std::vector<double> o(static_cast<size_t>(T * V * D));
  std::vector<double> S(static_cast<size_t>(D * D));  // [i][j]: key index i, value index j
  std::vector<double> G(kRows), beta(kRows), eg(kRows), et(kRows), kk(kRows * kRows), qk(kRows * kRows);
  std::vector<double> tb(kRows * kRows), m(kRows * kRows), lower(kRows * kRows),
      sb(static_cast<size_t>(D * D));
  std::vector<double> u(kRows), delta(kRows), pq(kRows);
  const std::vector<double> zeros(static_cast<size_t>(D), 0.0);
  // The reader's state after its chunk, on its side (null: none).
  const std::vector<float>* engine_state = reader_entry(&ReaderRows::state);
  if (engine_state != nullptr && engine_state->size() != static_cast<size_t>(V * D * D))
    throw std::runtime_error("qwen4exp reference: the reader's GDN state of another shape");
  std::vector<GridPoint> written(kRows);
  std::vector<double> sizes(kRows);
  std::vector<double> apart(static_cast<size_t>(D)), move(static_cast<size_t>(D));
  for (int64_t h = 0; h < V; ++h) {
    // One state matrix is reused from head to head, so it is cleared for each head and then
    // carried from chunk to chunk within it.
    std::fill(S.begin(), S.end(), 0.0);
    const int64_t kh = h % KH;
    for (int64_t c0 = 0; c0 < T; c0 += kRows) {
      // A row past the prompt holds zeros and neither decays nor writes.
      const auto row_of = [&](int64_t r, int64_t offset) {
        return c0 + r < T ? cv.data() + (c0 + r) * C + offset : zeros.data();
      };
      double sum = 0;
      for (int64_t r = 0; r < kRows; ++r) {
        const bool live = c0 + r < T;
        // G is the running sum of log decays from the chunk's start, so exp(G[i] - G[j]) is the
        // decay from row j to row i. Rows past the prompt add 0 and have strength 0: with T 20 the
        // second chunk has 4 live rows, and G[15] equals G[3]. Their corrections come out as 0 and
        // leave the state alone.
        G[static_cast<size_t>(r)] = sum += live ? log_decay(c0 + r, h) : 0.0;
        beta[static_cast<size_t>(r)] = live ? strength(c0 + r, h) : 0.0;
      }
      for (int64_t i = 0; i < kRows; ++i)
        for (int64_t j = 0; j < kRows; ++j) {
          const double *ki = row_of(i, (KH + kh) * D), *qi = row_of(i, kh * D),
                       *kj = row_of(j, (KH + kh) * D);
          double a = 0, b = 0;
          for (int64_t d = 0; d < D; ++d) {
            a += ki[d] * kj[d];
            b += qi[d] * kj[d];
          }
          // With log decays of -0.1 a row, a write two rows back is seen at exp(-0.2), about 0.82.
          // Rows after i give 0, which keeps both tables triangular.
          const double ex = j <= i ? std::exp(G[static_cast<size_t>(i)] - G[static_cast<size_t>(j)]) : 0.0;
          // `lower` holds how much row j's correction is already found by row i's key, scaled by
          // row i's strength. It leaves out the diagonal, while `m`, the part of a row's output
          // that comes from corrections in the chunk, includes it.
          lower[static_cast<size_t>(i * kRows + j)] = j < i ? ex * a * beta[static_cast<size_t>(i)] : 0.0;
          m[static_cast<size_t>(i * kRows + j)] = tf32_round(j <= i ? ex * b : 0.0);
        }
      for (int64_t r = 0; r < kRows; ++r) {
        // eg is the decay from the chunk's start through row r and applies to the old state. et is
        // the decay from row r to the chunk's end and applies to what row r writes into the state
        // that is handed on.
        eg[static_cast<size_t>(r)] = std::exp(G[static_cast<size_t>(r)]);
        et[static_cast<size_t>(r)] = std::exp(G[kRows - 1] - G[static_cast<size_t>(r)]);
      }
      // T = (I + lower)^-1 by forward substitution, a column at a time, times the strengths.
      for (int64_t j = 0; j < kRows; ++j) {
        std::vector<double> col(kRows);
        for (int64_t i = 0; i < kRows; ++i) {
          col[static_cast<size_t>(i)] = i == j ? 1.0 : 0.0;
          for (int64_t k = 0; k < i; ++k)
            col[static_cast<size_t>(i)] -=
                lower[static_cast<size_t>(i * kRows + k)] * col[static_cast<size_t>(k)];
        }
        for (int64_t i = 0; i < kRows; ++i)
          tb[static_cast<size_t>(i * kRows + j)] =
              tf32_round(col[static_cast<size_t>(i)] * beta[static_cast<size_t>(j)]);
      }
      // The state's BF16 rounding is what the chunk's products read.
      for (size_t i = 0; i < S.size(); ++i) sb[i] = bf16_round(S[i]);
      for (int64_t e = 0; e < D; ++e) {
        for (int64_t r = 0; r < kRows; ++r) {
          const double *kr = row_of(r, (KH + kh) * D), *qr = row_of(r, kh * D);
          double pk = 0, p = 0;
          for (int64_t d = 0; d < D; ++d) {
            pk += kr[d] * sb[static_cast<size_t>(d * D + e)];
            p += qr[d] * sb[static_cast<size_t>(d * D + e)];
          }
          // For each row, pq is what its query finds in the old state and `u` the value less what
          // its key finds there after decay. `u` knows nothing yet of the other rows of the chunk,
          // and the product with `tb` puts that in.
          pq[static_cast<size_t>(r)] = p;
          u[static_cast<size_t>(r)] =
              tf32_round(row_of(r, (2 * KH + h) * D)[e] - eg[static_cast<size_t>(r)] * pk);
        }
        for (int64_t i = 0; i < kRows; ++i) {
          double d = 0;
          for (int64_t j = 0; j < kRows; ++j)
            d += tb[static_cast<size_t>(i * kRows + j)] * u[static_cast<size_t>(j)];
          delta[static_cast<size_t>(i)] = d;
        }
        // Outputs are stored for the live rows alone, because `o` has no room for the filled-up
        // ones. Each is the decayed old state's part plus the corrections up to and including the
        // row's own.
        for (int64_t r = 0; r < kRows && c0 + r < T; ++r) {
          double acc = eg[static_cast<size_t>(r)] * pq[static_cast<size_t>(r)];
          for (int64_t j = 0; j < kRows; ++j)
            acc += m[static_cast<size_t>(r * kRows + j)] * tf32_round(delta[static_cast<size_t>(j)]);
          o[static_cast<size_t>(((c0 + r) * V + h) * D + e)] = scale * acc;
        }
        // The BF16 rows written into the state, and the codes near their midpoints.
        double top = 0;
        for (int64_t r = 0; r < kRows; ++r) {
          // What row r adds to the state at the chunk's end, rounded to float and then to BF16.
          // The largest size in the column is kept to judge how near a midpoint a code is.
          const double x = static_cast<float>(et[static_cast<size_t>(r)] * delta[static_cast<size_t>(r)]);
          written[static_cast<size_t>(r)] = grid_point(x, 7, -126, 3.4e38);
          sizes[static_cast<size_t>(r)] = std::fabs(x);
          top = std::max(top, std::fabs(x));
        }
        for (int64_t d = 0; d < D; ++d) {
          double w = 0;
          for (int64_t r = 0; r < kRows; ++r)
            w += row_of(r, (KH + kh) * D)[d] * written[static_cast<size_t>(r)].near;
          S[static_cast<size_t>(d * D + e)] = eg[kRows - 1] * S[static_cast<size_t>(d * D + e)] + w;
        }
        // The engine's side gives the state after the last chunk, so earlier chunks have nothing
        // to be compared with and keep their nearest codes.
        if (engine_state == nullptr || c0 + kRows < T) continue;
        // The last chunk's near codes, nearest first, against the engine's state column.
        std::vector<std::pair<double, int64_t>> near;
        for (int64_t r = 0; r < kRows && c0 + r < T; ++r) {
          const GridPoint& g = written[static_cast<size_t>(r)];
          // The margin is turned from a share of the value into a share of the column's largest. A
          // margin of 0.01 on a value of 0.2 with a top of 2 becomes 0.001, so small values count
          // as near more readily.
          const double margin =
              g.margin < 1 && top > 0 ? g.margin * sizes[static_cast<size_t>(r)] / top : 1.0;
          if (margin < kReaderWindow) near.push_back({margin, r});
        }
        std::sort(near.begin(), near.end());
        // The engine's state is laid out by key index, then head, then value index, unlike the
        // per-head matrix here. The distance is taken along the key index for this one value
        // column.
        for (int64_t d = 0; d < D; ++d)
          apart[static_cast<size_t>(d)] =
              (*engine_state)[static_cast<size_t>((d * V + h) * D + e)] - S[static_cast<size_t>(d * D + e)];
        for (const auto& [margin, r] : near) {
          ++side_counts_.gdn_state.met;
          const GridPoint& g = written[static_cast<size_t>(r)];
          const double* kr = row_of(r, (KH + kh) * D);
          // Taking the other code of row r changes the state column by that row's key times the
          // step. No decay has to be applied, because the rounded value already includes et up to
          // the chunk's end.
          for (int64_t d = 0; d < D; ++d) move[static_cast<size_t>(d)] = kr[d] * (g.other - g.near);
          if (!take_toward(move, apart)) continue;
          ++side_counts_.gdn_state.taken;
          side_counts_.gdn_state.widest = std::max(side_counts_.gdn_state.widest, margin);
          for (int64_t d = 0; d < D; ++d) S[static_cast<size_t>(d * D + e)] += move[static_cast<size_t>(d)];
        }
      }
    }
    // The state after the last chunk, for the windows of a mixed pass.
    if (carry_out_) {
      carry_.state.resize(static_cast<size_t>(V * D * D));
      std::copy(S.begin(), S.end(), carry_.state.begin() + h * D * D);
    }
  }
  return o;
}

// Gated attention over the cells. Keys and values are made for all cells, rounded to fp16 as a
// cache would store them, and settled against the engine's cells or replaced by carried ones.
// After that each query is scored against the cells up to its own. The result is gated by the
// second half of the query projection and projected back to E.
std::vector<double> Forward::attention(const std::string& b, const std::vector<double>& mix, int64_t T,
                                       const Pictures* pictures) const {
  const auto at = [this, pictures](int64_t t) -> std::array<int64_t, 3> {
    // The position has three axes. Independent cells sit at 0, a picture pass takes its axes from
    // the list as far as it goes, and plain text repeats the index on all three.
    if (independent_) return {0, 0, 0};
    if (pictures != nullptr && t < static_cast<int64_t>(pictures->axes.size())) return pictures->axes[static_cast<size_t>(t)];
    return {t, t, t};
  };
  const int64_t D = s_.head_dim, NH = s_.heads, KV = s_.kv_heads, group = NH / KV;
  const std::vector<double> mq = prompt_ ? prompt_half(mix, reader_entry(&ReaderRows::input))
                                         : q8_side(mix, T, side_ != nullptr ? &side_last_ : nullptr, nullptr);
  const size_t cell_row = static_cast<size_t>(KV * D);
  // The engine's stored cells of this attention layer, when given.
  const size_t layer = static_cast<size_t>(side_attention_++);
  const bool sided = side_ != nullptr && layer < side_->keys.size() && !side_->keys[layer].empty();
  if (sided && (side_->keys[layer].size() < static_cast<size_t>(T) * cell_row ||
                side_->values.at(layer).size() < static_cast<size_t>(T) * cell_row))
    throw std::runtime_error("qwen4exp reference: the engine's side lacks cells of attention layer " + std::to_string(layer));
  // The reader's cells are the fp16 values of its BF16 keys and values, so they are the engine's
  // side of those BF16 codes (the reader's window, counted as `reader`).
  std::vector<float> engine_keys, engine_values;
  if (prompt_ && sided) {
    engine_keys.assign(side_->keys[layer].begin(),
                       side_->keys[layer].begin() + T * static_cast<int64_t>(cell_row));
    engine_values.assign(side_->values[layer].begin(),
                         side_->values[layer].begin() + T * static_cast<int64_t>(cell_row));
  }
  const std::vector<double> qg = product(matrix(b + "attn_q.weight"), mq, T);
  std::vector<double> kk = product(matrix(b + "attn_k.weight"), mq, T);
  std::vector<double> vv = product(matrix(b + "attn_v.weight"), mq, T, sided ? &engine_values : nullptr);
  const std::vector<float> qn = vec(b + "attn_q_norm.weight"), kn = vec(b + "attn_k_norm.weight");
  // Keys are normed and turned by their position before they are rounded and stored. Values are
  // stored without either step.
  for (int64_t t = 0; t < T; ++t)
    for (int64_t h = 0; h < KV; ++h) norm_rope(kk.data() + (t * KV + h) * D, kn, D, at(t));
  // The reader's normed and turned keys are BF16 rows (its cells their fp16 values below).
  if (prompt_) reader_round(kk.data(), kk.size(), engine_keys.empty() ? nullptr : engine_keys.data());
  if (sided && !prompt_) {
    const std::vector<double>&ek = side_->keys[layer], &ev = side_->values.at(layer);
    // A cell's distance from the midpoint over its head row's largest value: the engine's float
    // products carry errors of the row's size, not of the value's.
    // (In a mixed pass the reader's rows are its own, carried below.)
    const auto settle_cells = [&](std::vector<double>& x, const std::vector<double>& engine) {
      // Settles cell by cell from the first one that is not the reader's, in rows of D values. The
      // margin is rescaled by the value over the row's top, so a value a tenth of the top with
      // margin 0.01 counts as 0.001.
      for (size_t row = static_cast<size_t>(carry_rows_) * cell_row / static_cast<size_t>(D);
           row < x.size() / static_cast<size_t>(D); ++row) {
        double top = 0;
        for (int64_t i = 0; i < D; ++i) top = std::max(top, std::fabs(static_cast<double>(static_cast<float>(x[row * D + i]))));
        for (size_t i = row * D; i < (row + 1) * D; ++i) {
          GridPoint g = grid_point(static_cast<float>(x[i]), 10, -14, 65504.0);
          if (g.margin < 1) g.margin *= std::fabs(static_cast<double>(static_cast<float>(x[i]))) / top;
          x[i] = side_code(g, engine[i], side_counts_.cells);
        }
      }
    };
    settle_cells(kk, ek);
    settle_cells(vv, ev);
  } else {
    for (size_t i = 0; i < kk.size(); ++i) kk[i] = half_near(kk[i], static_cast<int64_t>(i / cell_row));
    for (size_t i = 0; i < vv.size(); ++i) vv[i] = half_near(vv[i], static_cast<int64_t>(i / cell_row));
  }
  // A mixed pass: the reader's cells kept for the windows after it, which read them.
  if (carry_out_) {
    carry_.keys = kk;
    carry_.values = vv;
  }
  if (carry_rows_ > 0) {
    if (carry_.keys.size() != static_cast<size_t>(carry_rows_) * cell_row || carry_.values.size() != carry_.keys.size())
      throw std::runtime_error("qwen4exp reference: the reader's cells of another shape");
    // The windows score against exactly the cells the reader ended with. This comes before the
    // taps and the scoring, so both see the replaced rows.
    std::copy(carry_.keys.begin(), carry_.keys.end(), kk.begin());
    std::copy(carry_.values.begin(), carry_.values.end(), vv.begin());
  }
  // The flag lets the taps take the first attention layer of a pass and keeps later layers from
  // overwriting them.
  if (!tapped_cells_) {
    tapped_cells_ = true;
    if (taps_.keys != nullptr) *taps_.keys = kk;
    if (taps_.values != nullptr) *taps_.values = vv;
  }
  const double scale = 1.0 / std::sqrt(static_cast<double>(D));
  std::vector<double> gated(static_cast<size_t>(T * NH * D));
  for (int64_t t = 0; t < T; ++t)
    for (int64_t h = 0; h < NH; ++h) {
      // The query projection is 2 * D wide per head: the first D values are the query and the next
      // D the gate used at the end.
      const double* row = qg.data() + (t * NH + h) * 2 * D;
      std::vector<double> q(row, row + D);
      norm_rope(q.data(), qn, D, at(t));
      if (prompt_)
        for (double& v : q) v = bf16_round(v);
      // Several query heads share one key and value head. With 8 heads and 2 key heads the group
      // is 4, and head 5 reads key head 1.
      const int64_t kv = h / group;
      // The cells the row sees: every earlier one, or on its own only its own.
      const int64_t from = independent_ ? t : 0;
      std::vector<double> sc(static_cast<size_t>(t + 1 - from));
      double top = -1e300;
      for (int64_t c = from; c <= t; ++c) {
        double d = 0;
        for (int64_t i = 0; i < D; ++i) d += q[static_cast<size_t>(i)] * kk[static_cast<size_t>((c * KV + kv) * D + i)];
        sc[static_cast<size_t>(c - from)] = d * scale;
        top = std::max(top, sc[static_cast<size_t>(c - from)]);
      }
      double sum = 0;
      // Softmax with the largest score taken off first, so the largest weight is exp(0) = 1 and
      // nothing overflows. The division by the sum is left to the final line, after the weights
      // may have been rounded.
      for (double& x : sc) sum += (x = std::exp(x - top));
      // The reader weighs the values by fp16 weights, over the sum of the unrounded ones.
      if (prompt_)
        for (double& x : sc) x = half_round(x);
      for (int64_t i = 0; i < D; ++i) {
        double acc = 0;
        for (int64_t c = from; c <= t; ++c)
          acc += sc[static_cast<size_t>(c - from)] * vv[static_cast<size_t>((c * KV + kv) * D + i)];
        gated[static_cast<size_t>((t * NH + h) * D + i)] = acc / sum * sigmoid(row[D + i]);
      }
    }
  if (prompt_)
    return product(matrix(b + "attn_output.weight"), prompt_half(gated, reader_entry(&ReaderRows::attended)),
                   T, reader_entry(&ReaderRows::output));
  return block_output(matrix(b + "attn_output.weight"), gated, T);
}

// Quantizes blocks of 32 to codes from -127 to 127 with a float scale, where q8 uses an fp16 one,
// and returns the values the codes stand for. Halves round away from zero here. With a largest
// value of 2.54 the factor is about 50, so 1.25 becomes 62.5, code 63, and comes back as about
// 1.26.
std::vector<double> Forward::q8_float_scales(const std::vector<double>& x,
                                             const std::vector<float>* engine) const {
  std::vector<double> q(x.size());
  const bool sided = engine != nullptr && engine->size() == x.size();
  for (size_t b = 0; b < x.size() / 32; ++b) {
    float amax = 0, engine_amax = 0;
    for (int i = 0; i < 32; ++i) {
      amax = std::max(amax, std::fabs(static_cast<float>(x[b * 32 + i])));
      if (sided) engine_amax = std::max(engine_amax, std::fabs((*engine)[b * 32 + i]));
    }
    // A block of zeros is passed over because its factor would divide by zero. `q` starts as
    // zeros, so the block is already right.
    if (amax == 0) continue;
    // The scale is the reciprocal of the float factor and not amax / 127 worked out afresh,
    // because the two can differ in the last bit. The engine's row has a factor of its own, so its
    // codes are those it would make itself.
    const float inv = 127.0f / amax, d = 1.0f / inv,
                engine_inv = engine_amax > 0 ? 127.0f / engine_amax : 0.0f;
    for (int i = 0; i < 32; ++i) {
      const double v = static_cast<double>(static_cast<float>(x[b * 32 + i])) * inv, f = std::fabs(v);
      GridPoint c;
      c.near = std::clamp(std::round(v), -127.0, 127.0);
      c.other = v > c.near ? c.near + 1 : c.near - 1;
      // The distance from the midpoint between two codes, over 127. For 61.4 the fraction is 0.4,
      // 0.1 away from a half, which gives about 0.0008. A value of 0 gets 1.
      c.margin = f > 0 ? std::fabs(f - std::floor(f) - 0.5) / 127.0 : 1.0;
      const double code =
          sided ? reader_side_code(
                      c, std::clamp(std::round((*engine)[b * 32 + i] * engine_inv), -127.0f, 127.0f))
                : c.near;
      q[b * 32 + i] = static_cast<double>(d) * code;
    }
  }
  return q;
}

// 8-bit rounding with an fp16 scale, with the near codes offered to tie() one by one. Without a
// tie list it is plain rounding. `rows` serves to tell which row a block belongs to, and x has to
// be made up of whole blocks of 32.
std::vector<double> Forward::q8(const std::vector<double>& x, int64_t rows) const {
  if (ties_ == nullptr) return q8_round(x);
  const size_t width = x.size() / static_cast<size_t>(std::max<int64_t>(rows, 1));
  std::vector<double> q(x.size());
  for (size_t b = 0; b < x.size() / 32; ++b) {
    const int64_t position = static_cast<int64_t>(b * 32 / width);
    double amax = 0;
    for (int i = 0; i < 32; ++i) amax = std::max(amax, std::fabs(x[b * 32 + i]));
    const float d = static_cast<float>(amax / 127.0);
    if (d == 0) continue;
    // The codes are found by dividing by the float scale d, but the values are rebuilt with its
    // fp16 rounding dh. Using dh for both would move codes that lie near a midpoint.
    const double dh = half_near(d, position);
    for (int i = 0; i < 32; ++i) {
      const double t = x[b * 32 + i] / d, f = std::fabs(t);
      double c = std::nearbyint(t);
      // The distance from the midpoint in units of the block's largest code: the engine's
      // sums carry errors of the row's size, not of the value's.
      if (f > 0 && tie(std::fabs(f - std::floor(f) - 0.5) / 127.0, kTieWindow, position)) c = t > c ? c + 1 : c - 1;
      q[b * 32 + i] = dh * c;
    }
  }
  return q;
}

namespace {

// x on a floating grid of `mantissa` stored bits with `min_exp` the smallest normal exponent:
// the nearest grid value (ties to even) and the grid's step at x.
double grid_round(double x, int mantissa, int min_exp, double& step) {
  // The step is the value's power of two divided by 2^mantissa. For 1.3 with 3 stored bits it is
  // 1/8, and 10.4 steps round to 10, giving 1.25. Below min_exp the step stops shrinking, which
  // gives the format's subnormal range.
  step = std::ldexp(1.0, std::max(std::ilogb(x), min_exp) - mantissa);
  return std::nearbyint(x / step) * step;
}

}  // namespace

// Finds the nearest value of a small float format, the neighbour on the other side of x, and how
// near x is to the midpoint between them, as a share of |x|. For 1.3 with 3 stored bits that is
// 1.25, 1.375 and |0.05 - 0.0625| / 1.3, about 0.0096. Zero returns the default point, since
// neither an exponent nor a share can be had for it.
Forward::GridPoint Forward::grid_point(double x, int mantissa, int min_exp, double most) {
  GridPoint g;
  if (x == 0) return g;
  if (std::fabs(x) >= most) {
    // At or past the largest value: saturated, no midpoint near.
    g.near = g.other = x > 0 ? most : -most;
    return g;
  }
  double step = 0;
  g.near = grid_round(x, mantissa, min_exp, step);
  g.other = x > g.near ? g.near + step : g.near - step;
  g.near = std::clamp(g.near, -most, most);
  g.margin = std::fabs(std::fabs(x - g.near) - step / 2) / std::fabs(x);
  return g;
}

// Chooses between this pass's BF16 code and the engine's. Unlike side_code it can take an engine
// value that is not the direct neighbour, as long as it is near on the scale of the stream's
// largest value.
double Forward::stream_code(double x, double engine, double top) const {
  SideCount& count = side_counts_.reads;
  const GridPoint g = grid_point(x, 7, -126, 3.4e38);
  if (x == 0 || top <= 0) return engine == g.near ? g.near : side_code(g, engine, count);
  // `past` is how far the engine's value lies beyond the half step around x, over the stream's
  // top. For x 1.003 the step is 1/128, and an engine value of 1.0078125 is 0.0048 away, so with a
  // top of 10 it is (0.0048 - 0.0039) / 10, about 0.00009. A value inside the half step gives a
  // negative number and is taken, counted as 0.
  const double step = std::fabs(g.other - g.near), past = (std::fabs(engine - x) - step / 2) / top,
               margin = std::fabs(std::fabs(x - g.near) - step / 2) / top;
  if (engine == g.near) {
    if (margin < kSideWindow) ++count.met;
    return g.near;
  }
  if (past < kSideWindow) {
    ++count.met;
    ++count.taken;
    count.widest = std::max(count.widest, std::max(past, 0.0));
    return engine;
  }
  // The engine's value is too far off to be a rounding difference. This pass keeps its own code
  // and records the closest such refusal, which shows how near it came to the window.
  ++count.apart;
  count.nearest_apart = std::min(count.nearest_apart, past);
  return g.near;
}

// The engine's code wins in one case: x is within the window of a midpoint and the engine holds
// the code on the other side of it. Two codes away, or a clear value with another code, counts as
// `apart` and the nearest code stays. `met` counts the near values whether or not the engine
// agrees with them.
double Forward::side_code(const GridPoint& g, double engine, SideCount& count, double window) {
  if (engine != g.near) {
    if (g.margin < window && engine == g.other) {
      ++count.taken;
      count.widest = std::max(count.widest, g.margin);
    } else {
      ++count.apart;
      count.nearest_apart = std::min(count.nearest_apart, g.margin);
    }
  }
  if (g.margin < window) ++count.met;
  return g.margin < window && engine == g.other ? g.other : g.near;
}

// 8-bit rounding in one of two ways. With `engine`, each code and scale is settled at once against
// the blocks the engine read. With `moves`, the nearest codes are used and each near one is listed
// with the change its neighbour would make, for settle() to decide from the product's output. With
// neither it is q8.
std::vector<double> Forward::q8_side(const std::vector<double>& x, int64_t rows,
                                     const std::vector<const EngineRead*>* engine,
                                     std::vector<std::vector<Move>>* moves) const {
  if (engine == nullptr && moves == nullptr) return q8(x, rows);
  // Reads that hand no q8_1 blocks of the layer input (a dense pack's windows read row by row and
  // quantize the input in the product that takes it): the pass rounds those rows itself, their
  // near codes numbered for the follow search.
  // (A mixed pass's reader rows carry no engine read: their rows are the reader's.)
  const auto reader_row = [this](size_t t, const EngineRead* e) {
    return e == nullptr && static_cast<int64_t>(t) < reader_rows_;
  };
  if (engine != nullptr && moves == nullptr && rows >= 1 && engine->size() >= static_cast<size_t>(rows)) {
    bool blockless = true;
    for (size_t t = 0; t < static_cast<size_t>(rows) && blockless; ++t)
      blockless = reader_row(t, (*engine)[t]) || ((*engine)[t] != nullptr && (*engine)[t]->q8.empty());
    if (blockless) return q8(x, rows);
  }
  const size_t width = x.size() / static_cast<size_t>(std::max<int64_t>(rows, 1)), per_row = width / 32;
  if (moves != nullptr) moves->assign(static_cast<size_t>(rows), {});
  std::vector<double> q(x.size());
  for (size_t b = 0; b < x.size() / 32; ++b) {
    const size_t t = b / per_row;
    const uint8_t* blocks = nullptr;
    if (engine != nullptr) {
      const EngineRead* e = t < engine->size() ? (*engine)[t] : nullptr;
      if (!reader_row(t, e)) {
        // Each 32 values take 36 bytes here: the fp16 scale in the first two and the codes from
        // byte 4 on. With a width of 2048 a row has 64 blocks, so block 70 is block 6 of row 1 and
        // starts at byte 216. Another size means the read belongs to something else, and the pass
        // stops.
        if (e == nullptr || e->q8.size() != per_row * 36)
          throw std::runtime_error("qwen4exp reference: the engine's side lacks the q8_1 rows of row " + std::to_string(t));
        blocks = e->q8.data() + (b % per_row) * 36;
      }
    }
    double amax = 0;
    for (int i = 0; i < 32; ++i) amax = std::max(amax, std::fabs(x[b * 32 + i]));
    const float d = static_cast<float>(amax / 127.0);
    if (d == 0) continue;
    // The block's fp16 scale.
    const GridPoint scale = grid_point(d, 10, -14, 65504.0);
    const double dh = blocks != nullptr
                          ? side_code(scale, half_value(static_cast<uint16_t>(blocks[0] | (blocks[1] << 8))), side_counts_.inputs)
                          : scale.near;
    std::vector<double> codes(32);
    for (int i = 0; i < 32; ++i) {
      const double v = x[b * 32 + i] / d, f = std::fabs(v);
      GridPoint c;
      c.near = std::nearbyint(v);
      c.other = v > c.near ? c.near + 1 : c.near - 1;
      // The distance from the midpoint in units of the block's largest code (as a near tie's).
      c.margin = f > 0 ? std::fabs(f - std::floor(f) - 0.5) / 127.0 : 1.0;
      if (blocks != nullptr) {
        codes[static_cast<size_t>(i)] = side_code(c, static_cast<int8_t>(blocks[4 + i]), side_counts_.inputs);
      } else {
        codes[static_cast<size_t>(i)] = c.near;
        // The column is the place within the row, not within x, because settle() works on one
        // row's product at a time. The change is one code step times the scale in use.
        if (moves != nullptr && c.margin < kSideWindow)
          (*moves)[t].push_back({c.margin, {{static_cast<int64_t>(b * 32 % width) + i, (c.other - c.near) * dh}}});
      }
      q[b * 32 + i] = dh * codes[static_cast<size_t>(i)];
    }
    // The fp16 scale may itself be near a midpoint. Taking its neighbour moves every non-zero code
    // of the block together, so it is one move with many columns. It is listed after the block's
    // codes are known, because each column's change is its code times the difference between the
    // scales.
    if (blocks == nullptr && moves != nullptr && scale.margin < kSideWindow) {
      Move m;
      m.margin = scale.margin;
      for (int i = 0; i < 32; ++i)
        if (codes[static_cast<size_t>(i)] != 0)
          m.columns.emplace_back(static_cast<int64_t>(b * 32 % width) + i, (scale.other - scale.near) * codes[static_cast<size_t>(i)]);
      (*moves)[t].push_back(std::move(m));
    }
  }
  return q;
}

// Corrects one output row in place. Each near code of the products' inputs would shift the row in
// a known direction, and it is taken where the engine's row shows that shift. The candidates of
// all products compete together, and each one taken changes what is left for the next.
void Forward::settle(double* out, const std::vector<double>& engine, const std::vector<Product>& products,
                     std::map<const Matrix*, std::vector<float>>& decoded, SideCount* count) const {
  SideCount& counted = count != nullptr ? *count : side_counts_.outputs;
  const int64_t E = s_.hidden;
  if (static_cast<int64_t>(engine.size()) != E)
    throw std::runtime_error("qwen4exp reference: an engine block output of another width");
  struct Near {
    double margin;
    const Product* p;
    const Move* m;
  };
  std::vector<Near> near;
  for (const Product& p : products)
    for (const Move& m : *p.moves) near.push_back({m.margin, &p, &m});
  if (near.empty()) return;
  // Nearest to the midpoint first, since the rounding of those is the least certain. Candidates
  // with equal margins keep the order in which the products and their moves were given, so the
  // result does not vary from run to run.
  std::stable_sort(near.begin(), near.end(), [](const Near& a, const Near& b) { return a.margin < b.margin; });
  std::vector<double> apart(static_cast<size_t>(E)), move(static_cast<size_t>(E));
  for (int64_t i = 0; i < E; ++i) apart[static_cast<size_t>(i)] = engine[static_cast<size_t>(i)] - out[i];
  for (const Near& n : near) {
    ++counted.met;
    auto w = decoded.find(n.p->m);
    // A matrix is decoded when its first near code comes up and then kept under its address. The
    // matrices must therefore stay where they are for as long as the caller keeps the map.
    if (w == decoded.end()) w = decoded.emplace(n.p->m, n.p->m->all()).first;
    const int64_t in = n.p->m->in();
    std::fill(move.begin(), move.end(), 0.0);
    for (const auto& [column, change] : n.m->columns)
      for (int64_t r = 0; r < E; ++r)
        move[static_cast<size_t>(r)] += n.p->gain * change * static_cast<double>(w->second[static_cast<size_t>(r * in + column)]);
    if (take_toward(move, apart)) {
      ++counted.taken;
      counted.widest = std::max(counted.widest, n.margin);
      for (int64_t r = 0; r < E; ++r) out[r] += move[static_cast<size_t>(r)];
    }
  }
}

// Looks at the cell's next engine read without taking it. Called between the read that made a
// block's input and the one that folds its output, it yields the read whose `previous` is the
// engine's version of that output. A read without `previous` counts as none.
const EngineRead* Forward::next_read(int64_t t) const {
  if (side_ == nullptr) return nullptr;
  const size_t p = static_cast<size_t>(t);
  if (p >= side_->positions.size() || side_next_.at(p) >= side_->positions[p].size()) return nullptr;
  const EngineRead& r = side_->positions[p][side_next_[p]];
  return r.previous.empty() ? nullptr : &r;
}

std::vector<double> Forward::dense_ffn(const std::string& b, const std::vector<double>& x, int64_t T) const {
  // The prompt reader's FFN takes fp16 rows and hands its BF16 output over through its own side.
  if (prompt_)
    return swiglu(b + "ffn_", "", prompt_half(x, reader_entry(&ReaderRows::input)), T, nullptr,
                  reader_entry(&ReaderRows::output));
  // Without an engine side the input gets plain 8-bit rounding through q8_round, with no tie
  // handling at this point.
  if (side_ == nullptr) return swiglu(b + "ffn_", "", q8_round(x), T);
  const std::vector<double> xq = q8_side(x, T, &side_last_, nullptr);
  // A steered layer's end makes its write itself, so the next read hands no block output: the down
  // product's near codes are then the follow search's.
  bool handed = false;
  // One cell with an engine output is enough to list the moves for all. settle_rows then passes
  // over the cells that have none, and these keep their nearest codes.
  for (int64_t t = 0; t < T && !handed; ++t) handed = next_read(t) != nullptr;
  if (!handed) return swiglu(b + "ffn_", "", xq, T);
  std::vector<std::vector<Move>> moves;
  std::vector<double> y = swiglu(b + "ffn_", "", xq, T, &moves);
  settle_rows(y, matrix(b + "ffn_down.weight"), moves, T);
  return y;
}

// The closing product of a mixer. The engine hands no codes for this input, so the near ones are
// listed by q8_side and judged afterwards by their effect on the output row.
std::vector<double> Forward::block_output(const Matrix& m, const std::vector<double>& x, int64_t T) const {
  if (side_ == nullptr) return m.apply(q8(x, T), T);
  std::vector<std::vector<Move>> moves;
  std::vector<double> y = m.apply(q8_side(x, T, nullptr, &moves), T);
  settle_rows(y, m, moves, T);
  return y;
}

void Forward::settle_rows(std::vector<double>& y, const Matrix& m, const std::vector<std::vector<Move>>& moves,
                          int64_t T) const {
  // One cache for all cells, so the matrix is decoded at most once, and not at all when no cell
  // has a near code to settle. The gain is 1 because the product is the block's output as it
  // stands.
  std::map<const Matrix*, std::vector<float>> decoded;
  for (int64_t t = 0; t < T; ++t)
    if (const EngineRead* next = next_read(t))
      settle(y.data() + t * s_.hidden, next->previous, {{&m, 1.0, &moves[static_cast<size_t>(t)]}}, decoded);
}

double Forward::grid_near(double x, int mantissa, int min_exp, int64_t position) const {
  // The upper bound is infinite, so this does not saturate. Formats with a largest value have to
  // clamp around the call, as e4m3_near does.
  const GridPoint g = grid_point(x, mantissa, min_exp, std::numeric_limits<double>::infinity());
  return tie(g.margin, kTieWindow, position) ? g.other : g.near;
}

double Forward::half_near(double x, int64_t position) const {
  // Without a tie list this rounds the double directly. The other path rounds to float first and
  // then to fp16, as an engine that holds floats would.
  if (ties_ == nullptr) return half_round(x);
  return grid_near(static_cast<float>(x), 10, -14, position);
}

double Forward::bf16_near(double x, int64_t position) const { return grid_near(static_cast<float>(x), 7, -126, position); }

double Forward::e4m3_near(double x, int64_t position) const {
  const double f = static_cast<float>(x);
  // The next step above 448 would be 480, so 464 is the midpoint, and from there on the result is
  // fixed without consulting tie().
  if (std::fabs(f) >= 464.0) return f > 0 ? 448.0 : -448.0;  // past 448's half step: saturated
  const double r = grid_near(f, 3, -6, position);
  // For 460 the nearest value is 448 and the neighbour 480. If tie() picks the neighbour, the
  // clamp brings it back to 448.
  return std::clamp(r, -448.0, 448.0);
}

// Quantizes a row with the CPU kernels' own converter and reads the blocks back, so the codes are
// those the pool works with. It then works out which codes and scales lay near a midpoint and what
// their neighbours would change. `down` picks the grid of the SwiGLU row in place of the expert's
// input row.
Forward::PoolRow Forward::pool_grid(const std::vector<double>& x, bool down) const {
  const tools::packgen::ExpertsSpec& e = *pack_.experts;
  kernels::cpu::ActivationFormat f{};
  std::string error;
  if (!kernels::cpu::check_native_experts(e.gate_type, e.down_type, e.hidden, e.feed_forward, &f, &error, 0.0f,
                                          e.up_type))
    throw std::runtime_error("qwen4exp reference: " + error);
  const int32_t type = down ? f.down_act_type : f.gate_act_type;
  const int64_t n = down ? f.n_ff : f.n_in;
  if (type != 8 || static_cast<int64_t>(x.size()) != n || (down && f.n_ff_padded != f.n_ff))
    throw std::runtime_error("qwen4exp reference: the pool's grid is modelled for unpadded Q8_0 rows only");
  std::vector<float> xf(x.begin(), x.end());
  // A Q8_0 block is 34 bytes: an fp16 scale and 32 codes. This differs from the 36-byte blocks in
  // the engine's reads, whose codes start at byte 4 and not 2.
  std::vector<uint8_t> blocks(static_cast<size_t>(n / 32 * 34));
  if (down)
    f.convert_padded(xf.data(), blocks.data());
  else
    f.convert(xf.data(), blocks.data());
  PoolRow row;
  row.values.resize(static_cast<size_t>(n));
  row.codes.resize(static_cast<size_t>(n));
  for (int64_t b = 0; b < n / 32; ++b) {
    const uint8_t* q = blocks.data() + b * 34;
    const double dh = half_value(static_cast<uint16_t>(q[0] | (q[1] << 8)));
    row.scales.push_back(dh);
    float amax = 0;
    for (int i = 0; i < 32; ++i) amax = std::max(amax, std::fabs(xf[static_cast<size_t>(b * 32 + i)]));
    // The pool's codes are x times the float 127 / amax, rounded to even; a code's distance from
    // its midpoint is that product's, exact, in units of the block's largest code.
    const float id = amax != 0 ? 127.0f / amax : 0.0f;
    for (int i = 0; i < 32; ++i) {
      const size_t at = static_cast<size_t>(b * 32 + i);
      const int8_t c = static_cast<int8_t>(q[2 + i]);
      row.codes[at] = c;
      row.values[at] = dh * c;
      const double v = static_cast<double>(xf[at]) * id, a = std::fabs(v);
      const double margin = a > 0 ? std::fabs(a - std::floor(a) - 0.5) / 127.0 : 1.0;
      // The change is measured from the code the converter chose, towards the side on which the
      // unrounded value lies. For a value of 61.49 stored as 61 it is one step up, times the
      // scale.
      if (margin < kSideWindow)
        row.moves.push_back({margin, {{static_cast<int64_t>(at), ((v > c ? c + 1.0 : c - 1.0) - c) * dh}}});
    }
    const GridPoint scale = grid_point(amax / 127.0f, 10, -14, 65504.0);
    if (scale.margin < kSideWindow) {
      Move m;
      m.margin = scale.margin;
      // The converter may have ended on either side of a near midpoint, so the other scale is
      // whichever of the two neighbours it did not store.
      const double other = scale.near == dh ? scale.other : scale.near;
      for (int i = 0; i < 32; ++i)
        if (q[2 + i] != 0)
          m.columns.emplace_back(b * 32 + i, (other - dh) * static_cast<int8_t>(q[2 + i]));
      row.moves.push_back(std::move(m));
    }
  }
  // pool_pick walks the moves in this order, so the ones nearest a midpoint are tried first.
  std::stable_sort(row.moves.begin(), row.moves.end(), [](const Move& a, const Move& b) { return a.margin < b.margin; });
  return row;
}

// One expert over one row on the pool's grids. Without `engine` it returns the plain result. With
// it, the near codes of the input row are tried first and then those of the SwiGLU row, each kept
// if it brings the output toward the engine's row. x must hold E values.
std::vector<double> Forward::pool_pick(const Expert& w, const double* x, const EngineRead* card,
                                       const std::vector<double>* engine,
                                       std::map<const Matrix*, std::vector<float>>& decoded) const {
  const int64_t E = s_.hidden;
  const PoolRow in = pool_grid(std::vector<double>(x, x + E), false);
  // Counts the input codes in which the pool's grid and the card's differ, and how far from a
  // midpoint the widest of them was. It changes nothing in the result, so a caller can leave it
  // out by passing null.
  if (card != nullptr && card->q8.size() == static_cast<size_t>(E / 32 * 36))
    for (int64_t b = 0; b < E / 32; ++b) {
      const uint8_t* q = card->q8.data() + b * 36;
      float amax = 0;
      for (int i = 0; i < 32; ++i) amax = std::max(amax, std::fabs(static_cast<float>(x[b * 32 + i])));
      for (int i = 0; i < 32; ++i) {
        const size_t at = static_cast<size_t>(b * 32 + i);
        if (in.codes[at] == static_cast<int8_t>(q[4 + i])) continue;
        const double v = std::fabs(static_cast<double>(static_cast<float>(x[at])) * (127.0f / amax));
        ++side_counts_.pool_off_card;
        side_counts_.pool_off_widest = std::max(side_counts_.pool_off_widest, std::fabs(v - std::floor(v) - 0.5) / 127.0);
      }
    }
  const auto columns_of = [&decoded](const Matrix& m) -> const std::vector<float>& {
    auto at = decoded.find(&m);
    if (at == decoded.end()) at = decoded.emplace(&m, m.all()).first;
    return at->second;
  };
  std::vector<double> g = w.gate.apply(in.values, 1), u = w.up.apply(in.values, 1);
  const auto swiglu_row = [](const std::vector<double>& gg, const std::vector<double>& uu) {
    std::vector<double> h(gg.size());
    for (size_t i = 0; i < h.size(); ++i) h[i] = silu(gg[i]) * uu[i];
    return h;
  };
  PoolRow h = pool_grid(swiglu_row(g, u), true);
  std::vector<double> y = w.down.apply(h.values, 1);
  if (engine == nullptr) return y;
  if (static_cast<int64_t>(engine->size()) != E)
    throw std::runtime_error("qwen4exp reference: an engine expert row of another width");
  // The input row's near codes: each one's change moves the gate and up sums along its columns,
  // and the pick's row through the SwiGLU row's grid and the down product.
  const std::vector<float>& wg = columns_of(w.gate);
  const std::vector<float>& wu = columns_of(w.up);
  const std::vector<float>& wd = columns_of(w.down);
  const int64_t F = w.gate.out();
  std::vector<double> apart(static_cast<size_t>(E)), move(static_cast<size_t>(E));
  for (int64_t i = 0; i < E; ++i) apart[static_cast<size_t>(i)] = (*engine)[static_cast<size_t>(i)] - y[static_cast<size_t>(i)];
  // A changed input code goes through the SwiGLU and a second quantization, so its effect is not
  // simply a weight column. Each trial updates the gate and up sums along the changed columns,
  // makes the whole grid row again and takes the difference in the down product.
  for (const Move& m : in.moves) {
    ++side_counts_.pool.met;
    std::vector<double> g2 = g, u2 = u;
    for (const auto& [column, change] : m.columns)
      for (int64_t r = 0; r < F; ++r) {
        g2[static_cast<size_t>(r)] += change * static_cast<double>(wg[static_cast<size_t>(r * E + column)]);
        u2[static_cast<size_t>(r)] += change * static_cast<double>(wu[static_cast<size_t>(r * E + column)]);
      }
    PoolRow h2 = pool_grid(swiglu_row(g2, u2), true);
    std::fill(move.begin(), move.end(), 0.0);
    for (int64_t j = 0; j < F; ++j) {
      const double dv = h2.values[static_cast<size_t>(j)] - h.values[static_cast<size_t>(j)];
      // Most trials can leave many grid values unchanged, and those add nothing to the move, so
      // their columns are passed over.
      if (dv != 0)
        for (int64_t r = 0; r < E; ++r) move[static_cast<size_t>(r)] += dv * static_cast<double>(wd[static_cast<size_t>(r * F + j)]);
    }
    if (take_toward(move, apart)) {
      ++side_counts_.pool.taken;
      side_counts_.pool.widest = std::max(side_counts_.pool.widest, m.margin);
      // A trial that is taken becomes the starting point of the next. `h` must follow too: the
      // last settling step uses its near codes, and those of the old row would no longer fit y.
      g = std::move(g2);
      u = std::move(u2);
      h = std::move(h2);
      for (int64_t r = 0; r < E; ++r) y[static_cast<size_t>(r)] += move[static_cast<size_t>(r)];
    }
  }
  // Then the SwiGLU row's near codes, as a block output's.
  settle(y.data(), *engine, {{&w.down, 1.0, &h.moves}}, decoded, &side_counts_.pool);
  return y;
}

// Runs the draft layer of the pack's mtp sections over T tokens, each with one row of streams, and
// returns their vocabulary scores. The rows may form a tree: `parents` names each row's
// predecessor, and attention follows that path. The order is attention read, attention, MLP read,
// MoE, mixer read, head, with each block's output folded in by the read after it, as in logits().
std::vector<double> Forward::mtp_logits(const std::vector<float>& rows, const std::vector<int32_t>& next,
                                        int64_t picks, std::vector<double>* final_rows,
                                        const std::vector<int64_t>* parents, std::vector<double>* out_streams) const {
  const int64_t E = s_.hidden, H = s_.hc, D = s_.head_dim, NH = s_.heads, KV = s_.kv_heads, group = NH / KV;
  const int64_t T = static_cast<int64_t>(next.size());
  if (static_cast<int64_t>(rows.size()) != T * H * E)
    throw std::runtime_error("qwen4exp reference: the MTP rows are not one row of streams a token");
  if (parents != nullptr && static_cast<int64_t>(parents->size()) != T)
    throw std::runtime_error("qwen4exp reference: the MTP rows' parents are not one a row");
  // Each row's position and the rows its attention reads (its ancestors, then itself).
  std::vector<int64_t> at(static_cast<size_t>(T));
  std::vector<std::vector<int64_t>> seen(static_cast<size_t>(T));
  for (int64_t t = 0; t < T; ++t) {
    // Without parents the rows form a chain. With parents {-1, 0, 0, 1}, row 3 is at position 2
    // and sees rows 0, 1 and 3, while row 2 is at position 1 and sees 0 and 2. A parent has to
    // come earlier, so that its own list is complete when it is copied.
    const int64_t up = parents != nullptr ? (*parents)[static_cast<size_t>(t)] : t - 1;
    if (up >= t || up < -1) throw std::runtime_error("qwen4exp reference: an MTP row's parent is not an earlier row");
    at[static_cast<size_t>(t)] = up < 0 ? 0 : at[static_cast<size_t>(up)] + 1;
    if (up >= 0) seen[static_cast<size_t>(t)] = seen[static_cast<size_t>(up)];
    seen[static_cast<size_t>(t)].push_back(t);
  }
  side_counts_ = {};
  // The draft layer's dense section through its index: name, type, dim0, dim1, offset, bytes.
  const std::vector<uint8_t>* dense = nullptr;
  const std::vector<uint8_t>* index = nullptr;
  const std::vector<uint8_t>* experts = nullptr;
  for (const auto& [name, bytes] : pack_.sections) {
    if (name == "mtp/dense") dense = &bytes;
    if (name == "mtp/dense.index") index = &bytes;
    if (name == "mtp/experts") experts = &bytes;
  }
  if (dense == nullptr || index == nullptr || experts == nullptr)
    throw std::runtime_error("qwen4exp reference: the pack has no MTP draft layer");
  struct Entry {
    std::string type;
    int64_t d0 = 0, d1 = 0;
    uint64_t offset = 0, bytes = 0;
  };
  std::map<std::string, Entry> entries;
  {
    const std::string text(index->begin(), index->end());
    size_t at = 0;
    while (at < text.size()) {
      // A last line without a newline still ends at the text's size, because find's "not found"
      // value is larger than any size. `at` then passes the end and the loop stops.
      const size_t eol = std::min(text.find('\n', at), text.size());
      const std::string line = text.substr(at, eol - at);
      at = eol + 1;
      if (line.empty() || line[0] == '#') continue;
      char name[256] = {0}, type[16] = {0};
      long long d0 = 0, d1 = 0;
      unsigned long long off = 0, n = 0;
      // The field widths leave room for the terminating zero in the two buffers. A name of more
      // than 255 characters would be split, so the line would not yield its six fields in the
      // right form.
      if (std::sscanf(line.c_str(), "%255s %15s %lld %lld %llu %llu", name, type, &d0, &d1, &off, &n) != 6)
        throw std::runtime_error("qwen4exp reference: an MTP index line of another form");
      if (off + n > dense->size())
        throw std::runtime_error("qwen4exp reference: an MTP tensor past its section");
      entries[name] = {type, d0, d1, off, n};
    }
  }
  const auto entry = [&](const std::string& name, const char* type) -> const Entry& {
    const auto it = entries.find(name);
    // The stored type must match the one asked for, because the caller goes on to read the bytes
    // as that type. The offset itself was checked against the section when the line was read.
    if (it == entries.end() || it->second.type != type)
      throw std::runtime_error("qwen4exp reference: no MTP tensor " + name + " (" + type + ")");
    return it->second;
  };
  // Q8_0 matrices of dim0 inputs and dim1 outputs; BF16 ones of dim0 rows of dim1 values.
  const auto q8m = [&](const std::string& name) {
    const Entry& e = entry(name, "q8_0");
    // The two matrix helpers read the dimensions in opposite order: Q8_0 entries give inputs first
    // and BF16 entries give rows first. Swapping them would transpose the walk through the bytes
    // without any error showing.
    return Matrix(dense->data() + e.offset, 8, e.d0, e.d1);
  };
  const auto bf16m = [&](const std::string& name) {
    const Entry& e = entry(name, "bf16");
    return Matrix(dense->data() + e.offset, 30, e.d1, e.d0);
  };
  const auto f32v = [&](const std::string& name) {
    const Entry& e = entry(name, "f32");
    std::vector<float> v(static_cast<size_t>(e.d0));
    std::memcpy(v.data(), dense->data() + e.offset, v.size() * 4);
    return v;
  };
  const auto mtp_read = [&](const std::string& pre, bool inject) {
    Read r;
    r.norm = f32v(pre + "hc_norm.weight");
    r.down = vec("mtp." + pre + "input_mix_weight_down.weight");
    r.up = vec("mtp." + pre + "input_mix_weight_up.weight");
    if (inject) r.inject = bf16m(pre + "block_inject_weight.weight").all();
    // The read counts as FP8 when its down matrix is listed among the pack's FP8 tensors. That
    // flag decides whether read() rounds at all and whether it takes an engine read.
    for (const tools::packgen::HcFp8Spec& e : pack_.hc_fp8)
      r.fp8 = r.fp8 || e.name == "mtp." + pre + "input_mix_weight_down.weight";
    return r;
  };
  // An RMS norm of each `width` values of x with its weight (epsilon 1e-6).
  const auto rms = [](const std::vector<double>& x, const std::vector<float>& w, int64_t width) {
    std::vector<double> y(x.size());
    for (size_t r = 0; r < x.size() / static_cast<size_t>(width); ++r) {
      double ss = 0;
      for (int64_t i = 0; i < width; ++i) ss += x[r * width + i] * x[r * width + i];
      const double inv = 1.0 / std::sqrt(ss / static_cast<double>(width) + 1e-6);
      // Returns the normed values themselves, unlike the helper of the same name in ple(), which
      // returns a factor. The weights are indexed within a row, so all rows share them.
      for (int64_t i = 0; i < width; ++i)
        y[r * width + i] = x[r * width + i] * inv * w[static_cast<size_t>(i)];
    }
    return y;
  };
  // The experts' 8-bit rows: blocks of 32, a float scale amax / 127, codes x times its float
  // reciprocal rounded half away; each code's rounding a near tie as q8's.
  const auto q8_scaled = [&](const std::vector<double>& x, int64_t width, std::vector<Move>* moves = nullptr) {
    std::vector<double> q(x.size());
    for (size_t b = 0; b < x.size() / 32; ++b) {
      const int64_t position = static_cast<int64_t>(b * 32 / static_cast<size_t>(width));
      double amax = 0;
      for (int i = 0; i < 32; ++i)
        amax = std::max(amax, std::fabs(static_cast<double>(static_cast<float>(x[b * 32 + i]))));
      const float d = static_cast<float>(amax) / 127.0f;
      if (d == 0) continue;
      const float inv = 1.0f / d;
      for (int i = 0; i < 32; ++i) {
        const double t = static_cast<double>(static_cast<float>(x[b * 32 + i])) * inv, f = std::fabs(t);
        double c = std::round(t);
        const double margin = std::fabs(f - std::floor(f) - 0.5) / 127.0;
        // Two ways to treat a near code: with a move list it is noted and the nearest code stays,
        // for settle_block to judge, and without one tie() decides on the spot. Passing a list
        // therefore also keeps these codes from being offered to tie().
        if (moves != nullptr) {
          if (f > 0 && margin < kSideWindow)
            moves->push_back({margin, {{static_cast<int64_t>(b * 32 % static_cast<size_t>(width)) + i,
                                        static_cast<double>(d) * ((t > c ? c + 1 : c - 1) - c)}}});
        } else if (f > 0 && tie(margin, kTieWindow, position)) {
          c = t > c ? c + 1 : c - 1;
        }
        q[b * 32 + i] = static_cast<double>(d) * c;
      }
    }
    return q;
  };

  // With the engine's side, the block outputs the engine's reads of row t fold in (the attention
  // output the MLP read takes, the MoE output the mixer read takes: its read `read` of the row)
  // decide the near 8-bit codes of the products that end those blocks, as Forward::settle does;
  // null where the row has no such read.
  const EngineSide* const side = side_;
  const auto block_of = [&](int64_t t, size_t read) -> const std::vector<double>* {
    // The index says which engine read is meant: 0 is the attention read, 1 the MLP read, which
    // holds the attention output, and 2 the mixer read, which holds the MoE output. A `previous`
    // of another width counts as absent.
    if (side == nullptr || static_cast<size_t>(t) >= side->positions.size()) return nullptr;
    const std::vector<EngineRead>& reads = side->positions[static_cast<size_t>(t)];
    return read < reads.size() && static_cast<int64_t>(reads[read].previous.size()) == E ? &reads[read].previous
                                                                                        : nullptr;
  };
  // A product's 8-bit input rows (`width` values each) for the rows `settled` names: each code and
  // fp16 scale the nearest, those within kSideWindow of a midpoint listed in `moves` (q8_side);
  // the other rows as q8 (near ties numbered).
  const auto q8_settled = [&](const std::vector<double>& x, int64_t width, const std::vector<bool>& settled,
                              std::vector<std::vector<Move>>& moves) {
    std::vector<double> rest = x;
    moves.assign(static_cast<size_t>(T), {});
    // Settled rows are blanked before q8 sees them. A block of zeros is skipped there, so their
    // near codes are not offered to tie(). Their real values are then quantized row by row, with
    // the moves listed.
    for (int64_t t = 0; t < T; ++t)
      if (settled[static_cast<size_t>(t)]) std::fill(rest.begin() + t * width, rest.begin() + (t + 1) * width, 0.0);
    std::vector<double> q = q8(rest, T);
    for (int64_t t = 0; t < T; ++t) {
      if (!settled[static_cast<size_t>(t)]) continue;
      std::vector<std::vector<Move>> own;
      const std::vector<double> r =
          q8_side(std::vector<double>(x.begin() + t * width, x.begin() + (t + 1) * width), 1, nullptr, &own);
      std::copy(r.begin(), r.end(), q.begin() + t * width);
      moves[static_cast<size_t>(t)] = std::move(own.front());
    }
    return q;
  };
  // One product's near codes in a block output: its moves, its gain (an expert's weight, the
  // shared expert's gate) and its decoded weights (E rows of `in` values).
  struct Settled {
    const std::vector<Move>* moves;
    double gain;
    const std::vector<double>* w;
    int64_t in;
  };
  // Forward::settle over such products: margin by margin, a near code's move taken where the
  // engine's block output row holds it.
  const auto settle_block = [&](double* out, const std::vector<double>& engine, const std::vector<Settled>& products) {
    struct Near {
      double margin;
      const Settled* p;
      const Move* m;
    };
    std::vector<Near> near;
    for (const Settled& p : products)
      for (const Move& m : *p.moves) near.push_back({m.margin, &p, &m});
    std::stable_sort(near.begin(), near.end(), [](const Near& a, const Near& c) { return a.margin < c.margin; });
    std::vector<double> apart(static_cast<size_t>(E)), move(static_cast<size_t>(E));
    for (int64_t i = 0; i < E; ++i) apart[static_cast<size_t>(i)] = engine[static_cast<size_t>(i)] - out[i];
    SideCount& counted = side_counts_.outputs;
    for (const Near& n : near) {
      ++counted.met;
      std::fill(move.begin(), move.end(), 0.0);
      // The same steps as Forward::settle, but with weights the caller has already decoded,
      // because the routed experts here are not Matrix objects.
      for (const auto& [column, change] : n.m->columns)
        for (int64_t r = 0; r < E; ++r)
          move[static_cast<size_t>(r)] += n.p->gain * change * (*n.p->w)[static_cast<size_t>(r * n.p->in + column)];
      if (take_toward(move, apart)) {
        ++counted.taken;
        counted.widest = std::max(counted.widest, n.margin);
        for (int64_t r = 0; r < E; ++r) out[r] += move[static_cast<size_t>(r)];
      }
    }
  };
  const auto decoded = [](const Matrix& m) {
    const std::vector<float> w = m.all();
    return std::vector<double>(w.begin(), w.end());
  };

  // The streams: fc_hidden of each normed stream plus fc_embedding of the next token's normed row.
  const Matrix embd = matrix("token_embd.weight");
  std::vector<double> emb(static_cast<size_t>(T * E)), hid(rows.begin(), rows.end());
  std::vector<float> erow(static_cast<size_t>(E));
  for (int64_t t = 0; t < T; ++t) {
    if (next[static_cast<size_t>(t)] < 0 || next[static_cast<size_t>(t)] >= embd.out())
      throw std::runtime_error("qwen4exp reference: id outside the vocabulary");
    embd.row(next[static_cast<size_t>(t)], erow.data());
    for (int64_t i = 0; i < E; ++i) emb[static_cast<size_t>(t * E + i)] = erow[static_cast<size_t>(i)];
  }
  const std::vector<double> ef =
      q8m("fc_embedding.weight").apply(q8(rms(emb, f32v("pre_fc_norm_embedding.weight"), E), T), T);
  // The given streams are normed and projected one by one, as T * H rows of E values, while the
  // token embeddings give one row per token. The sum below adds the token's row to each of its H
  // streams.
  const std::vector<double> hf =
      q8m("fc_hidden.weight").apply(q8(rms(hid, f32v("pre_fc_norm_hidden.weight"), E), T * H), T * H);
  std::vector<std::vector<double>> streams(static_cast<size_t>(T),
                                           std::vector<double>(static_cast<size_t>(H * E)));
  for (int64_t t = 0; t < T; ++t)
    for (int64_t i = 0; i < H * E; ++i)
      streams[static_cast<size_t>(t)][static_cast<size_t>(i)] =
          static_cast<float>(hf[static_cast<size_t>(t * H * E + i)] + ef[static_cast<size_t>(t * E + i % E)]);

  // With the engine's side, each position's draft-layer reads in the order the layer takes them;
  // a position the engine ran through its prompt pass only (its attention read) reads the rest
  // without it.
  side_next_.assign(static_cast<size_t>(T), 0);
  side_last_.assign(static_cast<size_t>(T), nullptr);
  const auto sided = [&](int64_t t) {
    const size_t p = static_cast<size_t>(t);
    // Turns the engine's side off for a single read when it has no further read for this cell.
    // read() would otherwise stop with an error. The caller puts side_ back right after the read,
    // so the next cell is judged afresh.
    side_ = side != nullptr && p < side->positions.size() && side_next_[p] < side->positions[p].size()
                ? side
                : nullptr;
  };
  // The attention read, then the attention over the layer's own cells.
  const Read attn_read = mtp_read("attn_hyper_connection.", true);
  std::vector<double> x(static_cast<size_t>(T * E));
  std::vector<std::vector<double>> post_a(static_cast<size_t>(T)), post_b(static_cast<size_t>(T));
  for (int64_t t = 0; t < T; ++t) {
    sided(t);
    const ReadOut r = read(attn_read, streams[static_cast<size_t>(t)], nullptr, nullptr, t);
    side_ = side;
    streams[static_cast<size_t>(t)] = r.streams;
    std::copy(r.layer_in.begin(), r.layer_in.end(), x.begin() + t * E);
    post_a[static_cast<size_t>(t)] = r.post;
  }
  const std::vector<double> xq = q8(x, T);
  const std::vector<double> qg = q8m("self_attn.q_proj.weight").apply(xq, T);
  std::vector<double> kk = q8m("self_attn.k_proj.weight").apply(xq, T);
  std::vector<double> vv = q8m("self_attn.v_proj.weight").apply(xq, T);
  const std::vector<float> qn = f32v("self_attn.q_norm.weight"), kn = f32v("self_attn.k_norm.weight");
  for (int64_t t = 0; t < T; ++t) {
    const int64_t p = at[static_cast<size_t>(t)];
    // The position is the depth in the tree and not the row's index, so siblings share one. It is
    // given on all three axes, as for plain text.
    for (int64_t h = 0; h < KV; ++h) norm_rope(kk.data() + (t * KV + h) * D, kn, D, {p, p, p});
  }
  const size_t cell_row = static_cast<size_t>(KV * D);
  for (size_t i = 0; i < kk.size(); ++i) kk[i] = half_near(kk[i], static_cast<int64_t>(i / cell_row));
  for (size_t i = 0; i < vv.size(); ++i) vv[i] = half_near(vv[i], static_cast<int64_t>(i / cell_row));
  const double scale = 1.0 / std::sqrt(static_cast<double>(D));
  std::vector<double> gated(static_cast<size_t>(T * NH * D));
  for (int64_t t = 0; t < T; ++t)
    for (int64_t h = 0; h < NH; ++h) {
      const double* row = qg.data() + (t * NH + h) * 2 * D;
      std::vector<double> q(row, row + D);
      const int64_t p = at[static_cast<size_t>(t)];
      norm_rope(q.data(), qn, D, {p, p, p});
      const int64_t kv = h / group;
      // The cells a row attends to are its ancestors and itself, in that order. Rows on other
      // branches of the tree stay out of both the scores and the sum.
      const std::vector<int64_t>& cells = seen[static_cast<size_t>(t)];
      std::vector<double> sc(cells.size());
      double top = -1e300;
      for (size_t j = 0; j < cells.size(); ++j) {
        double d = 0;
        for (int64_t i = 0; i < D; ++i)
          d += q[static_cast<size_t>(i)] * kk[static_cast<size_t>((cells[j] * KV + kv) * D + i)];
        sc[j] = d * scale;
        top = std::max(top, sc[j]);
      }
      double sum = 0;
      for (double& v : sc) sum += (v = std::exp(v - top));
      for (int64_t i = 0; i < D; ++i) {
        double acc = 0;
        for (size_t j = 0; j < cells.size(); ++j)
          acc += sc[j] * vv[static_cast<size_t>((cells[j] * KV + kv) * D + i)];
        gated[static_cast<size_t>((t * NH + h) * D + i)] = acc / sum * sigmoid(row[D + i]);
      }
    }
  const Matrix o_proj = q8m("self_attn.o_proj.weight");
  std::vector<bool> attn_settled(static_cast<size_t>(T)), moe_settled(static_cast<size_t>(T));
  for (int64_t t = 0; t < T; ++t) {
    // Decided before the products are made, because the quantization of their inputs already
    // differs between rows that will be settled and rows that will not.
    attn_settled[static_cast<size_t>(t)] = block_of(t, 1) != nullptr;
    moe_settled[static_cast<size_t>(t)] = block_of(t, 2) != nullptr;
  }
  std::vector<std::vector<Move>> gated_moves;
  std::vector<double> attn_out = o_proj.apply(q8_settled(gated, NH * D, attn_settled, gated_moves), T);
  if (std::find(attn_settled.begin(), attn_settled.end(), true) != attn_settled.end()) {
    // The decoded copy of the matrix is made once, and not at all when no row has an engine output
    // to settle against.
    const std::vector<double> w = decoded(o_proj);
    for (int64_t t = 0; t < T; ++t)
      if (const std::vector<double>* engine = block_of(t, 1))
        settle_block(attn_out.data() + t * E, *engine, {{&gated_moves[static_cast<size_t>(t)], 1.0, &w, NH * D}});
  }

  // The attention write and the MLP read.
  const Read mlp_read = mtp_read("mlp_hyper_connection.", true);
  std::vector<double> y(static_cast<size_t>(T * E));
  for (int64_t t = 0; t < T; ++t) {
    const std::vector<double> prev(attn_out.begin() + t * E, attn_out.begin() + (t + 1) * E);
    sided(t);
    const ReadOut r =
        read(mlp_read, streams[static_cast<size_t>(t)], &prev, &post_a[static_cast<size_t>(t)], t);
    side_ = side;
    streams[static_cast<size_t>(t)] = r.streams;
    std::copy(r.layer_in.begin(), r.layer_in.end(), y.begin() + t * E);
    post_b[static_cast<size_t>(t)] = r.post;
  }

  // The router and its picks.
  const Matrix router = bf16m("mlp.gate.weight");
  // The number of experts comes from the router's own shape, and the experts section is checked
  // against it below.
  const int64_t X = router.out();
  const std::vector<double> rl = router.apply(y, T);
  std::vector<std::vector<std::pair<int64_t, double>>> chosen(static_cast<size_t>(T));
  for (int64_t t = 0; t < T; ++t) {
    const double* l = rl.data() + t * X;
    const double top = *std::max_element(l, l + X);
    std::vector<double> p(static_cast<size_t>(X));
    double sum = 0;
    for (int64_t e = 0; e < X; ++e) sum += (p[static_cast<size_t>(e)] = std::exp(l[e] - top));
    std::vector<int64_t> order(static_cast<size_t>(X));
    for (int64_t e = 0; e < X; ++e) order[static_cast<size_t>(e)] = e;
    std::stable_sort(order.begin(), order.end(), [&](int64_t a, int64_t b) { return l[a] > l[b]; });
    // A request for more picks than there are experts takes them all. The margin is then not
    // updated, as nothing is left out. The gap is taken relative to the last pick's score when
    // that exceeds 1.
    const int64_t k = std::min(picks, X);
    if (k < X)
      route_margin_ =
          std::min(route_margin_, (l[order[static_cast<size_t>(k - 1)]] - l[order[static_cast<size_t>(k)]]) /
                                      std::max(1.0, std::fabs(l[order[static_cast<size_t>(k - 1)]])));
    double kept = 0;
    for (int64_t j = 0; j < k; ++j) kept += p[static_cast<size_t>(order[static_cast<size_t>(j)])];
    for (int64_t j = 0; j < k; ++j) {
      const int64_t e = order[static_cast<size_t>(j)];
      chosen[static_cast<size_t>(t)].push_back(
          {e, p[static_cast<size_t>(e)] / (s_.expert_weights_norm ? kept : sum)});
    }
  }

  // The routed experts: Q2_0 blobs (gate and up rows interleaved, the down rows, then their fp16
  // scales, one a 64 weights) over the input's 8-bit rows.
  const Entry& sg = entry("mlp.shared_expert.gate_proj.weight", "q8_0");
  const int64_t F = sg.d1;
  // Sixty-four 2-bit weights take 16 bytes and their scale 2, hence 18 per 64. With E and F both
  // 64 a blob is 3456 bytes: gate and up codes from 0, down codes from 2048, gate and up scales
  // from 3072 and down scales from 3328. E and F must be multiples of 64 for the parts to meet
  // exactly.
  const uint64_t blob = static_cast<uint64_t>(3 * E * F * 18 / 64);
  if (static_cast<uint64_t>(X) * blob > experts->size())
    throw std::runtime_error("qwen4exp reference: the MTP experts section is short of its experts");
  const uint64_t down_codes = static_cast<uint64_t>(2 * F * (E / 4)),
                 gu_scales = down_codes + static_cast<uint64_t>(E * (F / 4)),
                 down_scales = gu_scales + static_cast<uint64_t>(2 * F * (E / 64) * 2);
  const auto s2_row = [](const uint8_t* codes, const uint8_t* scales, int64_t in, double* out) {
    for (int64_t v = 0; v < in; ++v) {
      // Four weights to a byte, the lowest bits first, and codes 0 to 3 stand for -1 to 2 times
      // the scale. Weight 70 is in byte 17, shifted by 4, and uses scale 1.
      const int code = (codes[8 * (v / 32) + (v % 32) / 4] >> (2 * (v % 4))) & 3;
      uint16_t h = 0;
      std::memcpy(&h, scales + 2 * (v / 64), 2);
      out[v] = half_value(h) * static_cast<double>(code - 1);
    }
  };
  const std::vector<double> yq = q8_scaled(y, E);
  std::vector<double> moe_out(static_cast<size_t>(T * E), 0.0);
  // With the engine's MoE output of a row: each pick's near codes, weight and expert (its down
  // rows kept decoded).
  struct PickMoves {
    int64_t t;
    double weight;
    std::vector<Move> moves;
    const std::vector<double>* w;
  };
  std::vector<PickMoves> pick_moves;
  std::map<int64_t, std::vector<double>> kept_down;
  // Work space that is overwritten for each expert, so anything needed after the loop must be
  // copied out of it.
  std::vector<double> gate_w(static_cast<size_t>(2 * F * E)), down_w(static_cast<size_t>(E * F));
  for (int64_t e = 0; e < X; ++e) {
    bool used = false;
    for (const auto& c : chosen)
      for (const auto& [id, w] : c) used = used || id == e;
    // An expert no row picked is not decoded. The rest of the loop decodes one expert and serves
    // all rows that picked it before the next replaces it.
    if (!used) continue;
    const uint8_t* b = experts->data() + static_cast<uint64_t>(e) * blob;
    for (int64_t r = 0; r < 2 * F; ++r)
      s2_row(b + static_cast<uint64_t>(r * (E / 4)), b + gu_scales + static_cast<uint64_t>(r * (E / 64) * 2),
             E, gate_w.data() + r * E);
    for (int64_t r = 0; r < E; ++r)
      s2_row(b + down_codes + static_cast<uint64_t>(r * (F / 4)),
             b + down_scales + static_cast<uint64_t>(r * (F / 64) * 2), F, down_w.data() + r * F);
    for (int64_t t = 0; t < T; ++t) {
      double weight = 0;
      bool picked = false;
      for (const auto& [id, w] : chosen[static_cast<size_t>(t)])
        if (id == e) {
          weight = w;
          picked = true;
        }
      if (!picked) continue;
      const double* xr = yq.data() + t * E;
      std::vector<double> h(static_cast<size_t>(F));
      for (int64_t j = 0; j < F; ++j) {
        double g = 0, u = 0;
        for (int64_t v = 0; v < E; ++v) {
          // Gate and up rows alternate in the blob, so feature j's gate is row 2j and its up row
          // 2j + 1. Both are read in one walk over the input row.
          g += gate_w[static_cast<size_t>(2 * j * E + v)] * xr[v];
          u += gate_w[static_cast<size_t>((2 * j + 1) * E + v)] * xr[v];
        }
        h[static_cast<size_t>(j)] = silu(g) * u;
      }
      std::vector<Move>* moves = nullptr;
      if (moe_settled[static_cast<size_t>(t)]) {
        auto kept = kept_down.find(e);
        // Copied once per expert, since down_w is about to be reused. The pointer stored with the
        // pick stays valid because a std::map keeps its elements in place.
        if (kept == kept_down.end()) kept = kept_down.emplace(e, down_w).first;
        pick_moves.push_back({t, weight, {}, &kept->second});
        // Points into the last element of a vector that may still grow. It is used by the
        // q8_scaled call just below, before another pick is added. The pointers for the settling
        // are taken later, when the vector is complete.
        moves = &pick_moves.back().moves;
      }
      std::vector<double> hq = q8_scaled(h, F, moves);
      for (int64_t r = 0; r < E; ++r) {
        double acc = 0;
        for (int64_t j = 0; j < F; ++j)
          acc += down_w[static_cast<size_t>(r * F + j)] * hq[static_cast<size_t>(j)];
        moe_out[static_cast<size_t>(t * E + r)] += weight * acc;
      }
    }
  }
  // The shared expert with its sigmoid gate.
  const std::vector<double> yq1 = q8(y, T);
  const std::vector<double> g = q8m("mlp.shared_expert.gate_proj.weight").apply(yq1, T);
  const std::vector<double> u = q8m("mlp.shared_expert.up_proj.weight").apply(yq1, T);
  std::vector<double> h(g.size());
  for (size_t i = 0; i < h.size(); ++i) h[i] = silu(g[i]) * u[i];
  const Matrix shared_down = q8m("mlp.shared_expert.down_proj.weight");
  std::vector<std::vector<Move>> shared_moves;
  const std::vector<double> shared = shared_down.apply(q8_settled(h, F, moe_settled, shared_moves), T);
  const std::vector<double> sgate = bf16m("mlp.shared_expert_gate.weight").apply(y, T);
  for (int64_t t = 0; t < T; ++t)
    for (int64_t i = 0; i < E; ++i)
      moe_out[static_cast<size_t>(t * E + i)] +=
          sigmoid(sgate[static_cast<size_t>(t)]) * shared[static_cast<size_t>(t * E + i)];
  // Done after the shared expert has been added: the engine's row is the whole block, so an
  // incomplete sum would leave a distance that no rounding explains.
  if (std::find(moe_settled.begin(), moe_settled.end(), true) != moe_settled.end()) {
    const std::vector<double> w = decoded(shared_down);
    for (int64_t t = 0; t < T; ++t)
      if (const std::vector<double>* engine = block_of(t, 2)) {
        std::vector<Settled> products = {
            {&shared_moves[static_cast<size_t>(t)], sigmoid(sgate[static_cast<size_t>(t)]), &w, F}};
        // The row's routed picks join the shared expert in one list, each with its own weight as
        // gain, so that their near codes are tried together in order of margin.
        for (const PickMoves& p : pick_moves)
          if (p.t == t) products.push_back({&p.moves, p.weight, p.w, F});
        settle_block(moe_out.data() + t * E, *engine, products);
      }
  }

  // The MoE write, the mixer read and the head.
  const Read mix_read = mtp_read("hyper_connection_mixer.", false);
  std::vector<double> fin(static_cast<size_t>(T * E));
  if (out_streams != nullptr) out_streams->clear();
  for (int64_t t = 0; t < T; ++t) {
    const std::vector<double> prev(moe_out.begin() + t * E, moe_out.begin() + (t + 1) * E);
    sided(t);
    // This read has no inject weights, so it returns no gates, as nothing is written after it. It
    // folds the MoE output in, which completes the streams handed out below.
    const ReadOut r =
        read(mix_read, streams[static_cast<size_t>(t)], &prev, &post_b[static_cast<size_t>(t)], t);
    side_ = side;
    std::copy(r.layer_in.begin(), r.layer_in.end(), fin.begin() + t * E);
    // The rows come out in the H * E shape in which this function takes them, so a caller can feed
    // them in again with the next tokens.
    if (out_streams != nullptr) out_streams->insert(out_streams->end(), r.streams.begin(), r.streams.end());
  }
  if (final_rows != nullptr) *final_rows = fin;
  // The head is the main model's output matrix, applied to the 8-bit rows. final_rows above gets
  // the rows before that rounding.
  return matrix("output.weight").apply(q8(fin, T), T);
}

}  // namespace trevik::test::qwen4exp_ref
