// Plain double-precision references of the deepseek41 kernels, written from the formulas their
// launchers state: BF16 products, RMS norms, the rotary turn, window rows, compressed rows with
// their state, and index keys; and checks that an encoded row is the rounding of a reference row.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "models/deepseek41/kernels/latent_rows.h"
#include "tests/support/follow_engine.h"

namespace trevik::testing_support::deepseek41 {

using Vec = std::vector<double>;

float bf16_float(uint16_t b);
uint16_t bf16_bits(float f);  // nearest even
// BF16 matrix rows (m x k) times float rows (n x k); with round_x the inputs are first rounded to
// BF16 as the tensor-core product does.
Vec bf16_product(const std::vector<uint16_t>& w, const std::vector<float>& x, int n, int k, int m,
                 bool round_x = false);

Vec rms_norm(const double* v, int n, const float* w, double eps);
// Turns the 32 pairs of the last 64 values of a row of `width` by pos (the angle taken as the
// kernels take it, float(inv_freq x float(pos))).
void rope_turn(double* row, int width, const float* inv_freq, int32_t pos, double mscale = 1.0,
               bool inverse = false);

// A window row: RMS norm then the turn by pos.
Vec window_row(const float* kv, const float* norm_w, double eps, const float* rope, int32_t pos);

// The heads of one token of the prompt form's attention, in its tensor-core arithmetic: the
// queries (heads x 512) times `scale` on f16, each row's values on f16, a score the f16 sums of
// 32 products (16 at a time, each sum in float in ascending order from the f16 before it, as the
// f16 tensor-core product adds) added in float, 256 values after 256; rows in tiles of 32
// (`tiles`: 32 rows a tile of 512 values each, null for an absent row; a tile of none is passed
// over) under an online softmax from each head's sink (exponentials in double rounded to float,
// the probabilities on f16, a tile's value sums the f16 sums of its probabilities times the
// rows, 16 rows at a time, added to the rescaled float sums); then the division by the float
// denominator and the inverse turn of the last 64 values by pos. 512 values a head.
std::vector<Vec> tc_attention(const float* q, int heads, float scale,
                              const std::vector<std::array<const double*, 32>>& tiles, const float* sinks,
                              const float* inv_freq, int32_t pos, double mscale);

// A compressor layer run token by token (the state is ratio x 512 KV and gate rows).
struct CompressRef {
  int ratio = 1;
  double eps = 1e-6;
  std::vector<float> norm, rope;
  Vec state_a, state_b;
  // Token at position p with projected rows a (and g); returns true and the finished row (row
  // number p / ratio) when p completes a group.
  bool step(int32_t p, const double* a, const double* g, Vec& row);
};

// The index key of a finished row: projection, RMS norm, turn of its last 64 values.
Vec index_key(const Vec& row, const std::vector<uint16_t>& w, const std::vector<float>& knorm, double eps,
              const float* rope, int32_t rot_pos);

// The indexer's top-k: the k highest of values[i] where eligible[i], equal values taken by the
// lower index; the kept indexes in increasing order.
std::vector<int32_t> top_k(const std::vector<float>& values, const std::vector<bool>& eligible, int k);
// The indexer score of one row: scale x sum over 32 heads of w[h] x max(0, q_h . key).
double index_score(const float* q, const float* w, const double* key, double scale);

// Empty when the encoded values are the nearest codes of ref (within slack x the group's scale
// for float-versus-double differences); else a description of the first fault.
std::string check_fp8_row(const models::deepseek41::RowFp8& row, const double* ref, double slack);
std::string check_fp4_values(const uint8_t* values, const uint8_t* scales, int count, const double* ref,
                             double slack);
std::string check_f16_values(const uint16_t* values, int count, const double* ref, double slack);

// The near ties a reference meets where it rounds as the engine does: the engine's float rows lie
// a few float roundings from the reference's double ones (~1e-7 of a row's largest value), so a
// value that close to a rounding midpoint may land on the other side in the engine. `take`
// counts each decision whose margin (the distance from the midpoint over the row's largest
// value, or over the value itself when that is larger; over the score for a router) is within
// `window`, and says whether that one is to be taken to its other side (`flips`, which a replay
// of the same steps sets).
struct TieBook {
  // About 16 roundings of a float: an 8-bit code, an f16 cache cell or a q8_1 block's f16 scale
  // this close to a midpoint may round either way.
  static constexpr double kWindow = 2e-6;
  // A router's selection scores are float sums of 5,120 products (~1e-6 of their size apart
  // from the double ones): the last pick and the first expert left out this close (over the
  // score) may swap.
  static constexpr double kRouteWindow = 2e-5;
  // The ties met at the latest position (a tie of a new position clears those of the last, so
  // that a long run keeps only its step's), and the count of every tie met.
  std::vector<test::NearTie> met;
  int64_t counted = 0;
  std::vector<int64_t> flips;  // sorted
  int64_t position = 0;
  // A tie's number names its place, so that a replay with other ties taken names the same
  // decision alike: the position, the rounding row within the position's step (`row` starts
  // the next) and the element within the row.
  int64_t rows = 0;
  void row() { ++rows; }
  bool take(double margin, int64_t element, double window = kWindow);
  void flip(int64_t index);
  bool flipped(int64_t index) const;
};

// Nearest-even rounding to f16 (saturating at 65504) and to a q8_1 block's grid (per 32 values:
// d = amax / 127, quants rounded half away from zero, read back through the f16 of d). With a
// tie book, a value near an f16 midpoint (or an x / d near a half step, or a d near an f16
// midpoint) is counted and taken to the other side when the book says so.
double f16_round(double v);
// (`size`: the row's largest magnitude, over which a cell's margin is taken when above the
// cell's own.)
double f16_round(double v, TieBook* ties, int64_t element, double size);
Vec q8_1_round(const Vec& x);
// A row on the q8_1 grid as its quants and its blocks' scales (the f16 of d; 0 for a block of
// zeros): value i is q[i] x d[i / 32], the value q8_1_round gives.
struct Q81Row {
  std::vector<int8_t> q;
  std::vector<double> d;
};
Q81Row q8_1_row(const Vec& x, TieBook* ties = nullptr);
// A row on the grid of the prompt path's MMQ activations: per 32 values a float scale d, the
// float reciprocal of inv = 127 / (the block's float largest), and codes rounded half away from
// zero from the float products x inv (each division and product rounded to float, as the
// quantizer makes them); no f16 step. Near ties as for q8_1_row (the codes' half steps).
Q81Row mmq_q8_1_row(const Vec& x, TieBook* ties = nullptr);
// The largest magnitude of a row.
double largest_of(const Vec& v);
// The values of a grid row.
Vec q8_1_values(const Q81Row& r);
// A Q8_0 row of k values (34-byte blocks: f16 scale, 32 int8) times x.
double q8_0_dot(const uint8_t* row, const double* x, int k);
// The same for the values of a q8_1-grid row from `at` (a multiple of 32), by integer block
// sums, and the same bits: a block's 32 products are its d times integers, so their sum in
// double is d times the block's integer dot (below 2^19) exactly, and so is its scaled sum,
// f16 scale x d x dot (11 + 11 + 19 significant bits); the blocks go into the row's sum in the
// same order.
double q8_0_dot(const uint8_t* row, const Q81Row& x, size_t at, int k);
// A Q8_0 row of k values times a row on the q8_1 grid (int8 quants q, their blocks' scales d):
// block after block, the f16 scale (as float) times d[b] times the blocks' integer dot.
double q8_0_q8_dot(const uint8_t* row, const int8_t* q, const double* d, int k);
// An MXFP4 row of k values (17-byte blocks: scale byte e for 2^(e - 128), then 16 bytes of
// E2M1 codes, value j in the low and j + 16 in the high nibble) times a q8_1-grid row likewise.
double mxfp4_q8_dot(const uint8_t* row, const int8_t* q, const double* d, int k);

// The sparse indexer of one layer for a decode token: the queries (BF16 4096 x 1280 rows times the
// float query latent, each 128-value head turned by the position), the 32 head weights (BF16
// 32 x 5120 rows times the float attention input), each visible row's score scale x sum over the
// heads of w[h] x max(0, q_h . key) with scale 1/64, and the 512 best (lower row on equal
// scores). Level 1 also keeps the 2048 best blocks of 8 rows (a block ranked by its best visible
// row); level 2 scores only the rows of the blocks the level-1 layer kept. A token with at most
// 512 visible rows keeps them all (at most 64 blocks: every block is a candidate).
struct IndexerRef {
  std::vector<uint16_t> q_b, proj;
  std::vector<float> rope;  // the scaled table
  int level = 0;
  // The selected rows (increasing) of a token at `pos` with `visible` rows whose index keys are
  // `keys` (f16 values); `blocks` receives (level 1) or gives (level 2) the candidate blocks.
  std::vector<int32_t> select(const float* x, const Vec& latent, int32_t pos, int32_t visible,
                              const std::vector<Vec>& keys, std::vector<int32_t>& blocks) const;
};

// One layer's attention for decode rows, fed token by token in position order: the KV row and
// the query from the hidden row's q8_1 grid, the window of the last 128 rows and, with a ratio, the
// compressed rows so far (its own or its group's compressor layer's; every one, or the rows of
// `selection` when set), each head's softmax with its sink, and the grouped output projection. Cache rows are kept as their f16 codes (the 16-bit
// cache form); every product runs in double from the engine's rounded inputs.
struct AttentionRef {
  // Q8_0 matrices (row-major, rows of their input width).
  std::vector<uint8_t> kv, q_a, q_b, o_a, o_b;
  std::vector<float> kv_norm, q_a_norm, sinks;
  double eps = 1e-6;
  std::vector<float> rope;  // 32 inverse frequencies
  double mscale = 1.0;
  // With a ratio: the compressor (BF16 512 x 5120) and its state.
  std::vector<uint16_t> c_kv, c_gate;
  CompressRef compress;
  bool compressed = false;

  // Cache rows as f16 codes (the 16-bit form); off, rows stay exact and the caller may replace
  // them with the engine's decoded 8-bit rows (after checking that they are the nearest codes).
  bool f16_rows = true;
  // The 8-bit form (before f16_rows): window rows on FP8 codes, compressed rows on FP4 codes,
  // as the engine stores them (fp8_cache_round, fp4_cache_round).
  bool fp8_rows = false;

  std::vector<Vec> window, rows;
  // A compressor with index-key weights (BF16 128 x 512) also keeps each finished row's index
  // key, from the row before its cache rounding, turned by the row's first position and kept as
  // its f16 codes.
  std::vector<uint16_t> key_w;
  std::vector<float> key_norm;
  std::vector<Vec> keys;
  // A layer with a ratio that is not a compressor reads these rows (its group's compressor's).
  const std::vector<Vec>* group_rows = nullptr;
  // When set, only these compressed rows are attended (the indexer's selection).
  const std::vector<int32_t>* selection = nullptr;
  // When set, called in `attend` with the token's float input row and its query latent (the RMS
  // norm, before its q8_1 rounding) before the compressed rows are read: the indexer's inputs.
  std::function<void(const float* x, const Vec& latent)> on_latent;
  // When set, called with each inner row as it is made, which it may replace: the window row
  // ("kv_row", as cached; in the 8-bit form first "kv_exact", the row before its rounding), any
  // finished compressed row ("cmp_row", as cached; in the 8-bit form first "cmp_exact"), the query latent on its q8_1 grid ("lat"), the turned heads ("q"),
  // the attention rows ("attn") and the grouped projection's rows ("mid"), the last two before
  // their q8_1 rounding. The third argument is the row before its rounding where the row given
  // is rounded: the f16 cells' values of "kv_row" and "cmp_row" in the 16-bit form, the latent
  // before its grid for "lat"; null for the rest (and for the 8-bit form's cells).
  std::function<void(const std::string&, Vec&, const Vec* unrounded)> on_stage;
  // When set, the near ties of the layer's roundings (q8_1 inputs, f16 cache cells and keys).
  TieBook* ties = nullptr;
  // The prompt path's batched form of the 16-bit cache: the KV, query and output products on
  // the MMQ activations' grid (mmq_q8_1_row; the input row's grid shared by the KV and query
  // products), the compressor's products from the input row rounded to BF16 (its tensor-core
  // form), and the heads in tc_attention's arithmetic over the window rows in tiles of 32 from
  // the window's first position, then the compressed rows it reads, 32 a tile in the order of the
  // selection (or of the rows). Its stages: "kv_row" and "cmp_row" as above, the normed query
  // latent before its grid ("tc_lat"), the turned heads before their f16 rounding ("tc_q"), the
  // attention rows ("tc_attn") and the grouped projection's rows ("tc_mid") before their grids.
  bool batched = false;
  // Appends the token at the next position and returns the layer's output row (5120 values).
  Vec step(const float* x) {
    append(x);
    return attend();
  }
  // The window row (and any finished compressed row) of the token at the next position.
  void append(const float* x);
  // The output row of the last appended token.
  Vec attend();

 private:
  Vec attend_batched();
  // The grouped output projection of the attention rows (on the MMQ grid in the batched form).
  Vec grouped_output(const Vec& attn, bool mmq);
  Q81Row x_;  // the input row's q8_1 grid (the MMQ grid in the batched form)
  std::vector<float> xf_;
};

// The hyper-connection pieces of one row of 4 streams of n values, in double from the formulas:
// the 24 coefficients of a half (logits of the streams' RMS-scaled products with the half's
// 24 x 4n matrix, times the half's three scales, plus its bias; 4 pre weights sigmoid + eps, 4
// post weights 2 sigmoid, the 4 x 4 residual mix a row softmax + eps and then `iterations` rounds
// of Sinkhorn normalisation, columns last), the pre-mix and the write-back.
Vec hc_coefficients(const float* streams, int n, const float* matrix, const float* scales, const float* bias,
                    double norm_eps, double eps, int iterations);
Vec hc_pre_mix(const float* streams, int n, const double* coef);
Vec hc_post_mix(const float* y, const float* streams, int n, const double* coef);

// The router of one row: logits of F32 rows (experts x n), selection scores sqrt(softplus) plus
// the bias, the k best (lower id on ties) and their weights scale x score / the picks' sum. `gap`
// receives the selection score of the k-th pick less that of the best one left out; with a tie
// book, a gap within its route window is a near tie, which swaps the two when taken.
void route_row(const float* x, int n, const float* w, const float* bias, int experts, int k, double scale,
               std::vector<int32_t>& ids, Vec& weights, Vec& logits, double& gap, TieBook* ties = nullptr);

// The values of 8-bit window rows and 4-bit compressed rows, decoded from their bytes.
Vec decode_fp8_row(const models::deepseek41::RowFp8& row);
Vec decode_fp4_row(const models::deepseek41::RowFp4& row);

// The values of a 512-value row as the 8-bit cache form stores it: a window row on FP8 E4M3
// codes under a power-of-two scale per 32 values (the smallest with the group's largest over it
// at most 448), a compressed row on FP4 E2M1 codes under an E4M3 scale per 16 values (the nearest
// code of the group's largest / 6); codes nearest, ties to the even code.
Vec fp8_cache_round(const Vec& row);
Vec fp4_cache_round(const Vec& row);

}  // namespace trevik::testing_support::deepseek41
