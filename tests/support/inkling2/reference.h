// A plain CPU forward of a small inkling2 pack, written from the model's formulas and nothing
// of the engine: it reads the pack's tensors itself, runs one token at a time with its own
// caches and block plan, and quantises where the engine's products do (the Q8_0 weights against
// Q8_1 activation blocks, the FP16 key and value caches, the FP16 attention queries and
// probabilities, the LM head rounded from BF16 to Q8_0), or, read as the prompt reader, where
// the reader's do (`read_as_reader`). Sums run in double precision. It also runs the pack's
// DFlash 2 drafter over a block (`dflash2_block`).
//
// Each of those roundings is a decision between two neighbouring values. The engine sums in
// float, so a value within float error of a midpoint may round the other way there, and the
// chain of 8-bit quantisers turns such a difference d into about sqrt(d x s) (s a code step,
// some 2% of a row's largest value) at the next rounding point: within a few positions the two
// stand percents apart. `step_as` follows the engine through those decisions.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace trevik::test {

class Inkling2Reference {
 public:
  // Opens the pack; null with the reason.
  static std::unique_ptr<Inkling2Reference> open(const std::string& path, std::string& error);
  ~Inkling2Reference();

  // Runs the token at the next position and returns its logits (vocabulary wide).
  std::vector<double> step(int32_t token);
  // Whether the next positions are read as the prompt reader reads them: its dense projections
  // over 8-bit planes with float scales (codes ties to even), its Q8_0 experts over MMQ blocks
  // with float scales, its MXFP8 and NVFP4 experts through their chains (E4M3 activations under
  // a power of two per 32 values, or two-term E2M1 ones under E4M3 scales per 16 and a row scale;
  // FP16 hidden values and pair rows), its chunk attention over FP16 queries, bias coefficients
  // and bias table with a running maximum over blocks of 32 keys. Off: as the windows read them
  // (MXFP8 and NVFP4 experts over Q8_1 blocks too).
  void read_as_reader(bool on);
  // State `id` of the looped forward as the last step left it (0 the embedded row), or null.
  const std::vector<double>* state(int id) const;
  // The FFN input row of visit `visit` in the last step, or null.
  const std::vector<double>* ffn_input(int visit) const;
  // The output of one routed expert of a layer for the FFN input row f.
  std::vector<double> expert_output(int layer, int expert, const std::vector<double>& f) const;
  int64_t position() const { return position_; }

  // A rounding decision of the last step: its place in the step's order, what was rounded, its
  // distance from the midpoint between the value taken and the neighbouring one and the
  // distance between the two, both relative to the largest value of its row, and the stage it
  // feeds (2v: visit v's FFN input, 2v + 1: the state visit v writes, 2 x visits: the logits).
  struct Decision {
    int64_t index = 0;
    const char* what = "";
    double margin = 1;
    double step = 0;
    int stage = 0;
  };
  // The engine sums in float where this forward sums in double: the values it rounds differ
  // from these by some units in the 7th digit of their row's largest value. A decision nearer
  // than `noise` (of that value) to its midpoint may have gone the other way there.
  void set_noise(double noise);
  // The last step's decisions nearer than the noise to their midpoints.
  const std::vector<Decision>& near() const;
  // The nearest of them, in words ("none" without one).
  std::string closest_tie() const;

  // What the engine computed at a position: by visit, the attention's output projection, the
  // FFN input and the experts' weighted sum; the states (by id); each visit cache's FP16 key and
  // value rows of the position (8 x 128 values, by cache); each empty where not seen; and the
  // logits (empty where not seen).
  // The raw key and value projections of the position (by cache, 1,024 values each, before the
  // short convolution) are read only where the reference carries on from the engine's rows.
  struct Seen {
    std::vector<std::vector<float>> projected, ffn_inputs, moe, states;
    std::vector<std::vector<uint16_t>> keys, values;
    std::vector<float> logits;
    std::vector<std::vector<float>> raw_keys, raw_values;
  };
  // The next position as the engine read it. A cache value it stored that is the FP16 rounding
  // of a value within the noise of this forward's is taken (`kv_taken`); any other difference
  // counts against the visit (`kv_apart`: the largest, in FP16 steps of its row's largest
  // value). Where a visit's cache rows differ so, or one of its rows lies further than
  // `row_bound` (of its largest value) from the engine's, or the logits further than
  // `logit_bound`, the position is read again with one more near decision turned to the other
  // value: those feeding the first row apart since the last row seen first, then earlier ones,
  // each group nearest to its midpoint (in parts of its step) first. A turn is kept where the
  // first row apart comes later, or the same row comes clearly nearer (to 0.7 of its distance);
  // up to `max_turns` turns and `max_trials` readings. Where that order finds no reading within
  // the bounds, the search starts again with the decisions nearest by their margin over their
  // row's largest value first. The logits of the reading kept; `turned`
  // receives its turned decisions.
  std::vector<double> step_as(int32_t token, const Seen& seen, double row_bound, double logit_bound, int max_turns,
                              int max_trials, std::vector<Decision>* turned);
  // Whether `step_as` carries on from the engine's rows: once a visit has computed its own
  // output projection, FFN input, experts' sum and cache rows (raw projections too: what `projected`, `ffn_input`,
  // `moe` and the cache checks report), the rows seen take their place in what follows, this
  // position's later visits and the later positions alike. Each stage then reads what the
  // engine's stage before it wrote, so a rounding taken the other way stays a difference of that
  // one stage instead of growing visit by visit. Off: the reference reads its own rows on.
  void carry_on_from_engine(bool on);
  // Carrying on from the prompt reader's rows, whether each visit's output projection follows the
  // reader's where the reader's is seen: the decisions near a midpoint that feed it (the query
  // side's 8-bit codes, the heads' FP16 query values, bias coefficients and probabilities, the
  // codes of the projection's input) are taken the reader's way where its projection says so,
  // row by row (a visit's attention read again with one turned, each kept where the projection
  // comes nearer). The last step's codes taken and heads' decisions turned so.
  void follow_projection(bool on);
  int64_t codes_taken() const;
  int64_t heads_turned() const;
  // Carrying on from the prompt reader's rows over MXFP8 or NVFP4 experts, the chain's FP16
  // values near a midpoint (hidden values and pair rows) taken the reader's way in the last step.
  int64_t experts_taken() const;
  // Carrying on, the largest difference of the engine's raw key and value projections of the
  // last step from this forward's own (relative to each row's largest value).
  double raw_apart() const;
  // The visits of a step, the cache each reads, the state id each wrote in the last step and
  // the row.
  int visit_count() const;
  int cache_of(int visit) const;
  int written_state(int visit) const;
  const std::vector<double>* output(int visit) const;
  // The state visit `visit` read in the last step (the row entering it), and the last step's
  // normed output mix (the row the head multiplies; null where the step ended before it).
  const std::vector<double>* input(int visit) const;
  const std::vector<double>* final_row() const;
  // Visit `visit`'s attention output projection and experts' weighted sum in the last step.
  const std::vector<double>* projected(int visit) const;
  const std::vector<double>* moe(int visit) const;
  int64_t kv_taken() const;
  // Carrying on from the reader, the input codes of its raw key and value projections that the
  // last step took the reader's way (near a midpoint).
  int64_t raw_codes_taken() const;
  double kv_apart() const;
  // The cache values of visit `visit` in the last step that the engine stored otherwise than as
  // the FP16 rounding of a value within the noise of this forward's (-1: no such visit).
  int kv_off(int visit) const;
  int32_t vocab() const { return vocab_; }

  // The pack's DFlash 2 drafter (one to eight layers), from its own tensors: the Q8_0 feature
  // projection and convolution weights as they stand, the block products and the target's head
  // (its Q8_0 rows) rewritten as NVFP4 values (E2M1 codes under E4M3 scales per 16 and a
  // matrix scale of its largest magnitude over 2688), the embedding, norms and bases as read.
  // It rounds where the drafter stores rounded values: BF16 activations into every product,
  // FP16 keys and values, FP16 attention queries and probabilities, the head's E2M1 activations
  // under E4M3 scales and a row scale; sums run in double.
  //
  // What the engine left of a block: each layer's FP16 key and value cells by position (1,024
  // values each, context and block rows alike; empty: none seen), the BF16 rows of the last
  // layer's attention output and SwiGLU values (8 x 4096 and 8 x ff) and the head's E2M1 codes
  // (a code a value), E4M3 scale bytes (a byte per 16) and row scales of the drafted rows. A
  // rounding the engine took the other way of a value within `noise` (of its row's largest
  // value) of the midpoint is taken as the engine took it (a BF16 value whose steps are finer than
  // the noise, where it is the rounding of a value within the noise, some steps away); any other
  // difference is counted apart. The BF16 rows the engine does not keep (the normed context rows, the block's normed rows into
  // the convolution weights and the convolutions' rows into the products) are followed through
  // the rows it does keep after them: where a position's cells, a block row's raw q, k and v rows
  // or its feed-forward convolution weights, or its SwiGLU values stand apart from the engine's,
  // the decisions of the row before them within 5e-6 (of its largest value) of a midpoint are
  // turned one at a time, nearest first, each kept where the rows come clearly nearer. So are the
  // last layer's FP16 attention queries and probabilities, which the engine does not keep either:
  // where a head of a block row's attention output stands apart from the engine's, its queries
  // within 5e-6 of a midpoint (of the head's largest query value) and its probabilities within
  // 5e-6 of one (absolute: a chunk's largest probability is 1, an FP16 step below it 2^-11).
  struct Df2Seen {
    std::vector<std::map<int64_t, std::array<std::vector<uint16_t>, 2>>> cells;
    std::vector<uint16_t> attention_bf16, swiglu_bf16;
    // The last layer's raw q, k and v rows of the block (8 x 4096, 8 x 1024 twice) and its
    // feed-forward convolution weights (8 x 576).
    std::vector<float> query, keys, values, ffn_dyn;
    std::vector<uint8_t> head_codes, head_scales;
    std::vector<float> head_row_scales;
    // The last layer's attention output rows (8 x 4096, before their BF16).
    std::vector<float> attention_out;
  };
  struct Df2Block {
    std::vector<std::vector<double>> hidden;  // the 8 residual rows after the last layer
    // The last layer's raw query rows (8 x 4096) and attention output rows (before their BF16).
    std::vector<std::vector<double>> query, attention;
    std::vector<std::vector<double>> normed;   // the drafted rows (1 ..) after the final norm
    std::vector<std::vector<double>> logits;   // their head logits (before the softcap), vocab wide
    int64_t cells_taken = 0, cells_apart = 0;  // FP16 key and value cells
    int64_t bf16_taken = 0, bf16_apart = 0;    // the BF16 rows seen
    int64_t codes_taken = 0, codes_apart = 0;  // the head's E2M1 codes and E4M3 scales
    int64_t turned = 0;      // BF16 decisions the engine does not keep, turned to follow its rows
    double widest_turn = 0;  // the largest margin of those (of its row's largest value)
    // FP16 queries and probabilities of the last layer's attention, turned to follow its output
    // rows, and the largest margin of those (of the head's largest query value or the chunk's
    // largest probability, 1).
    int64_t fp16_turned = 0;
    double widest_fp16_turn = 0;
  };
  // The block of 8 rows at `position` after `token` over the context of the positions before
  // it, whose target features (four rows of 2,304 a position, the planes the drafter reads) are
  // `features[p]`; the first `drafts` rows after the token go through the head. The window must
  // hold the whole context (else, or with fewer features than positions, the block is empty).
  // Null `seen`: the reference reads on its own.
  Df2Block dflash2_block(const std::vector<std::array<std::vector<float>, 4>>& features, int32_t token,
                         int64_t position, int drafts, const Df2Seen* seen, double noise);
  // With `keep`, dflash2_block keeps the values it makes of the drafter's weights and the head
  // (some 200 MB) for the blocks after it, which then take them as they stand (for a test that
  // follows several blocks: a block makes some 50 million of them); without, each block makes
  // them again and lets them go at its end.
  void keep_dflash2_values(bool keep);

  // The drafted rows of a block turned into draft tokens, over the whole vocabulary or the draft
  // vocabulary (set_draft_vocab): per row the 16 best of the head's logits (per part of 4,096, then the best
  // 64 of the parts' merged) rescored exactly by the target's Q8_0 head against the row's Q8_1
  // blocks (codes round(z / d) under d = largest magnitude / 127, stored as FP16), ranked by
  // that score; the rest mass {M, R} of the soft-capped logits (M their largest, R the sum of
  // exp(capped - M) less the 16 chosen ones'); the selector's rank-256 row (the BF16 draft row
  // times `dflash2.selector.hidden.weight`); then the walk: step j adds to each candidate's
  // score the bilinear term sum_k q[k] pred(prev)[k] succ(id)[k] (prev the block's token at
  // step 0, the pick before after it), picks the best (ties to the lower id) and gives it
  // exp(cap(best) - M') / Z over the 16 capped scores and the rest mass. Sums run in double and
  // the soft cap through the exact tanh.
  //
  // What the engine left of the head: the drafted rows' BF16 values (rows x 2,304) and Q8_1
  // blocks (rows x 72 x 36 bytes: FP16 d, FP16 sum, 32 codes), its candidate ids (16 a row) and
  // its picks (the kept prefix). A code, scale or BF16 value the engine rounded the other way of
  // a value within `noise` (of its row's largest value) of the midpoint is taken as the engine
  // took it (a BF16 value as for the block), any other difference counted apart. Where the
  // engine's selector rows and exact scores are seen the walk carries on from them. Decisions on
  // near-equal scores are taken the engine's way where the two stand within `window` of the
  // row's largest magnitude: a candidate at the search's cut (by the head's logits), two
  // candidates' order (by exact score) and the walk's pick (by walk score); any other difference
  // is counted apart.
  struct Df2PickSeen {
    std::vector<uint16_t> draft_bf16;
    std::vector<uint8_t> draft_q8;
    std::vector<int32_t> candidates;
    std::vector<int32_t> picks;
    // The engine's selector rows (rows x 256) and its candidates' exact scores (rows x 16): where
    // seen, the walk carries on from them (each held to this forward's own), its scores and
    // probabilities differing from the engine's by the walk's own arithmetic.
    std::vector<float> selector, scores;
  };
  struct Df2Picks {
    std::vector<std::vector<int32_t>> ids;      // the 16 candidates of each row, by exact score
    std::vector<std::vector<double>> scores;    // their exact scores
    std::vector<double> largest_score;          // the largest magnitude of a row's exact scores
    std::vector<std::array<double, 3>> rest;    // {M, R, the whole capped mass S} of each row
    std::vector<std::vector<double>> selector;  // the selector's row (256 values) of each row
    std::vector<int32_t> tokens;                // the walk's picks
    std::vector<double> probs;                  // and their probabilities
    // Of each row's largest: the best walk score's lead over the second's, and the lead of the
    // search's last member over the best logit left out.
    std::vector<double> walk_gap, cut_gap;
    std::vector<std::vector<double>> walk;  // each row's walk scores, by candidate
    int kept = 0;  // picks before the first outside the vocabulary
    // Taken the engine's way and apart: Q8_1 codes and scales, the BF16 values into the selector,
    // members at the search's cut, candidates' order, picks.
    int64_t q8_taken = 0, q8_apart = 0;
    int64_t bf16_taken = 0, bf16_apart = 0;
    int64_t members_taken = 0, members_apart = 0;
    int64_t order_taken = 0, order_apart = 0;
    int64_t picks_taken = 0, picks_apart = 0;
  };

  // The drafter's head over a draft vocabulary: `ids` (in list order) the rows it scores in place of
  // the whole vocabulary. dflash2_block's logits are then the list's, a value a listed row, through
  // the listed rows' NVFP4 values (their own matrix scale); dflash2_picks searches them in parts of
  // 4,096 list rows (ties to the lower row), merges them by logit and token id, takes the rest mass
  // over them alone and reads the selector's tables as the drafter lays them out: a listed token's
  // row of the tables cut down to the list, any other token's (the block's token) of the whole
  // ones. Empty: the whole vocabulary.
  void set_draft_vocab(std::vector<int32_t> ids);

  // The target the drafter is bound to, given in place of the pack's: its head's Q8_0 rows
  // (vocabulary x 72 blocks of 34 bytes: FP16 d, 32 codes), its BF16 embedding rows (vocabulary
  // x 2,304) and their norm's weights (2,304) with its epsilon. dflash2_block embeds the block's
  // tokens through these and scores with that head, dflash2_picks rescores with it; the target's
  // own steps read them too. False, nothing changed, where a size is not the pack's vocabulary's.
  bool set_dflash2_target(std::vector<uint8_t> head_q8, const std::vector<uint16_t>& embedding,
                          const std::vector<float>& norm, double eps);

  // `block` as dflash2_block returned it (its normed rows and logits), after `token`.
  Df2Picks dflash2_picks(const Df2Block& block, int32_t token, const Df2PickSeen* seen, double noise,
                         double window);

  struct Impl;

 private:
  Inkling2Reference() = default;
  std::unique_ptr<Impl> impl_;
  int64_t position_ = 0;
  int32_t vocab_ = 0;
};

// The index of the largest value and the gap to the second largest.
int32_t argmax(const std::vector<double>& v, double* gap = nullptr);

}  // namespace trevik::test
