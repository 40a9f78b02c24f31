/*
 * Validates a model's dimensions, then turns them into byte counts for kernel workspaces, decoding
 * scratch and per-session cache. check() is the gate: the sizing methods repeat few of its tests,
 * and their divisions assume whole blocks. Small helpers such as cell_bytes(), conv_channels() and
 * widest_input() feed the larger totals, and fixed_bytes() sits on top, adding decode scratch and
 * prompt workspace to its own cache terms. The sizing methods allocate nothing and depend on the
 * same fields, so changing a kernel's memory layout means changing the matching formula here.
 */
#include "dense/config.h"

#include <algorithm>

#include "dense/product_setup.h"
#include "kernels/attention/attention_bytes.h"
#include "kernels/gdn/gdn_bytes.h"
#include "prefill/mmq/mmq_bytes.h"
#include "prefill/prompt_bytes.h"

namespace trevik::dense {

namespace {

// The divisor must be nonzero. Rounding 257 to 256 gives (257 + 255) / 256 * 256 = 512, while 256
// stays 256.
uint64_t round_up(uint64_t v, uint64_t to) {
  return (v + to - 1) / to * to;
}

int64_t ceil_div(int64_t a, int64_t b) {
  return (a + b - 1) / b;
}

}  // namespace

// Returns an empty string when the configuration is accepted, otherwise the message of the first
// test that fails. Attention, expert and GDN limits are tested only when the model uses those
// parts, so unused fields may hold anything.
std::string Config::check() const {
  // Testing n_layer for a positive value first keeps a negative count from wrapping in the cast to
  // size_t.
  if (n_layer <= 0 || layer_kinds.size() != static_cast<size_t>(n_layer))
    return "the layer kinds do not cover the layers";
  if (n_embd % 256 != 0 || n_ff % 256 != 0) return "widths must be whole 256-value blocks";
  if (attention_layers() > 0) {
    if (head_dim != 256) return "attention heads must be 256 wide";
    // The sign test must come first because the next two divide by n_head_kv. With 32 heads, 8
    // key-value heads give groups of 4 and pass; 1 gives a group of 32 and is refused.
    if (n_head_kv <= 0 || n_head % n_head_kv != 0 || n_head / n_head_kv > 16)
      return "attention head grouping not supported";
    // Taken together these tests admit even widths from 2 to 128.
    if (n_rot <= 0 || n_rot > 256 || n_rot % 2 != 0 || n_rot >= 130) return "rotary width not supported";
  }
  if (n_expert > 0) {
    if (n_expert_used < 1 || n_expert_used > 16 || n_expert_used > n_expert || n_expert > 512 ||
        n_ff_exp % 64 != 0 || n_embd % 64 != 0)
      return "routed experts: used 1-16 of at most 512, widths in 64-value blocks";
  }
  if (gdn_layers() > 0) {
    // Only bit 0 of the geometry result decides here; other bits are ignored.
    if ((kernels::gdn_prompt_geometry_ok(ssm_d_state, ssm_n_group, ssm_dt_rank, ssm_d_conv) & 1u) == 0)
      return "GDN geometry not supported";
    if (!kernels::dec_gdn_width_ok(n_embd)) return "GDN window kernel not built for this width";
  }
  return {};
}

int64_t Config::attention_layers() const {
  return std::count(layer_kinds.begin(), layer_kinds.end(), 1);
}

int64_t Config::gdn_layers() const {
  return std::count(layer_kinds.begin(), layer_kinds.end(), 0);
}

// Bytes one context position takes in one attention layer. With one key-value head of width 256:
// kKvInt8 gives 2 * (256 + 8) = 528, kKvNvfp4 2 * (128 + 16) = 288, kKvK8v5 58 * 8 = 464, and
// other formats 1024. The divisions truncate, so head_dim has to be a multiple of 64 for exact
// results.
uint64_t Config::cell_bytes(int32_t format) const {
  // Clamping stops a negative field from becoming a huge unsigned size.
  const uint64_t h = static_cast<uint64_t>(std::max(head_dim, 0));
  const uint64_t k = static_cast<uint64_t>(std::max(n_head_kv, 0));
  switch (format) {
    case kKvInt8:
      return 2 * k * (h + 2 * (h / 64));
    case kKvNvfp4:
      return 2 * k * (h / 2 + h / 16);
    case kKvK8v5:
      return 58 * k * (h / 32);
    default:
      return 4 * h * k;
  }
}

int64_t Config::conv_channels() const {
  return static_cast<int64_t>(ssm_d_state) * (ssm_dt_rank + 2 * static_cast<int64_t>(ssm_n_group));
}

// The doubled n_embd covers the MTP head, whose input product is 2 * n_embd wide. The pack and Q8
// windows are both sized from this value, so a wider product added elsewhere must be added here
// too.
int64_t Config::widest_input() const {
  return std::max<int64_t>({n_embd, n_ff, static_cast<int64_t>(ssm_dt_rank) * ssm_d_state,
                            static_cast<int64_t>(head_dim) * n_head, 2 * static_cast<int64_t>(n_embd)});
}

uint64_t Config::pack_window_bytes() const {
  return round_up(2 * kernels::wgemm_pack_bytes(static_cast<uint64_t>(widest_input())), 256);
}

uint64_t Config::q8_1_window_bytes() const {
  return round_up(prefill::mmq::q8_1_bytes(kWindowRows, widest_input()), 256);
}

// Tries the listed product shapes in each kind they can run in and keeps the largest workspace.
// The two maxima are tracked separately and may come from different products; both are doubled on
// return.
void Config::window_gemm_workspace(int64_t& partial_floats, int64_t& counters) const {
  struct Product {
    // Up to three matrices share one input of width k; unused entries stay 0 and matrices says how
    // many count.
    int64_t rows[3];
    int32_t matrices;
    int64_t k;
    int32_t epilogue;
  };
  const int64_t E = n_embd, F = n_ff, V = n_vocab, H = n_head, Hk = n_head_kv, Dh = head_dim;
  const int64_t S = ssm_d_state, Vh = ssm_dt_rank, C = conv_channels();
  std::vector<Product> products = {
      {{2 * H * Dh, Hk * Dh, Hk * Dh}, 3, E, 0},
      {{2 * H * Dh, 0, 0}, 1, E, 0},
      {{Hk * Dh, 0, 0}, 1, E, 0},
      {{E, 0, 0}, 1, H * Dh, 1},
      {{F, F, 0}, 2, E, 3},
      {{F, 0, 0}, 1, E, 0},
      {{E, 0, 0}, 1, F, 1},
      {{V, 0, 0}, 1, E, 0},
      {{256, 0, 0}, 1, E, 0},
      {{262144, 0, 0}, 1, E, 0},
      {{E, 0, 0}, 1, 2 * E, 0},  // the MTP head's input product
  };
  if (gdn_layers() > 0) {
    products.push_back({{C, S * Vh, 0}, 2, E, 0});
    products.push_back({{C, 0, 0}, 1, E, 0});
    products.push_back({{S * Vh, 0, 0}, 1, E, 0});
    products.push_back({{E, 0, 0}, 1, S * Vh, 1});
  }
  int64_t most_partials = 0, most_counters = 0;
  for (const Product& p : products) {
    // Kinds 0 F8_E4M3, 1 NVFP4 planes, 3 Q8 planes (2, BF16, serves only the drafter's selector).
    for (int32_t kind : {0, 1, 3}) {
      // Shapes that cannot run are dropped instead of sized. This also removes products whose
      // dimensions are zero, such as the attention ones when the head counts are 0.
      if (p.k <= 0 || p.k % 256 != 0) continue;
      bool skip = false;
      for (int32_t m = 0; m < p.matrices; ++m) {
        if (p.rows[m] <= 0) skip = true;
        if (kind == 1 && p.rows[m] % 128 != 0) skip = true;
      }
      // Epilogue 3 is sized for kind 1 alone.
      if (p.epilogue == 3 && kind != 1) skip = true;
      if (skip) continue;
      WindowGemmShape shape;
      shape.kind = kind;
      shape.k = p.k;
      for (int32_t m = 0; m < 3; ++m) shape.rows[m] = p.rows[m];
      shape.matrices = p.matrices;
      shape.epilogue = p.epilogue;
      int64_t c = 0;
      const int64_t partials = product_setup().window_gemm_workspace(shape, c);
      most_partials = std::max(most_partials, partials);
      most_counters = std::max(most_counters, c);
    }
  }
  // The block drafter's BF16 selector: up to 1024 rows of n_embd.
  for (int64_t rank = 32; rank <= 1024 && E % 256 == 0; rank *= 2) {
    WindowGemmShape shape;
    shape.kind = 2;
    shape.k = E;
    shape.rows[0] = rank;
    int64_t c = 0;
    most_partials = std::max(most_partials, product_setup().window_gemm_workspace(shape, c));
    most_counters = std::max(most_counters, c);
  }
  partial_floats = 2 * most_partials;
  counters = 2 * most_counters;
}

// A, T, P and C count 4-byte units and are scaled together in the return; the pack windows are
// already in bytes and stay outside that factor.
uint64_t Config::decode_scratch_bytes(const BlockDrafterWeights& d, int64_t max_context) const {
  const int64_t E = n_embd, F = n_ff, V = n_vocab, H = n_head, Hk = n_head_kv, Dh = head_dim;
  const int64_t S = ssm_d_state, Vh = ssm_dt_rank;
  const int64_t W = Vh + S * (Vh + 2 * static_cast<int64_t>(ssm_n_group));
  const int64_t a = attention_layers(), g = gdn_layers();
  const int64_t A = 128 * (3 * (H * Dh + F) + 2 * (Dh * (H + Hk) + 2 * E) + S * Vh) +
                    (a > 0 ? kernels::gqa_window_attn_scratch(max_context, 128, n_head, 256) : 0) + 256 * W +
                    4352 * std::max<int64_t>(a, 1) +
                    128 * (Vh * S + V + 2 * (66 * ceil_div(V, 2048) + E + g * W));
  // Used as it stands when no drafter is present; otherwise the drafter's own dimensions replace
  // it.
  int64_t T = 16640;
  if (d.present) {
    const int64_t Hd = d.n_head, Kd = d.n_head_kv, Dd = d.head_dim;
    const int64_t conv_rows = d.layers.empty() ? 0 : d.layers[0].attn_conv.rows;
    T = 128 * (3 * Hd * Dd + 2 * Kd * Dd + conv_rows + d.selector_rank + E + 295) +
        kernels::gqa_window_attn_scratch(static_cast<int64_t>(d.sliding_window) + 256, 128, d.n_head,
                                         d.head_dim);
  }
  int64_t P = 0, C = 0;
  window_gemm_workspace(P, C);
  const int64_t q8 = static_cast<int64_t>(prefill::mmq::q8_1_bytes(kWindowRows, widest_input()));
  // The Q8 size is in bytes, so it becomes 64 units per started 256-byte block: 1000 bytes give 4
  // blocks, 256 units, and 1024 bytes after the factor of 4.
  return 2 * (pack_window_bytes() + 16778) +
         4 * static_cast<uint64_t>(A + T + P + C + 64 * ceil_div(q8, 256));
}

uint64_t Config::prompt_workspace_bytes(int64_t N) const {
  const int64_t E = n_embd, F = n_ff, H = n_head, Hk = n_head_kv, Dh = head_dim;
  const int64_t S = ssm_d_state, Vh = ssm_dt_rank, C = conv_channels();
  const int64_t w = std::max<int64_t>({E, F, S * Vh, H * Dh});
  const int64_t Pg =
      gdn_layers() > 0 ? kernels::gdn_prompt_scratch_bytes(N, ssm_dt_rank) + 4 * N * (C + 3 * S * Vh + 4 * Vh)
                       : 0;
  const int64_t Pa =
      attention_layers() > 0
          ? 4 * (N * (5 * H * Dh + 2 * Hk * Dh) + kernels::gqa_decode_attn_scratch(N, n_head, 3))
          : 0;
  const int64_t Pf = 12 * N * F;
  const uint64_t quant =
      std::max<uint64_t>(prefill::mmq::q8_1_bytes(static_cast<uint64_t>(N), w),
                         prefill::fp8::quantized_bytes(static_cast<uint64_t>(N), static_cast<uint64_t>(w)));
  // Pg, Pa and Pf enter as a maximum, not a sum, so GDN, attention and feed-forward work must not
  // need their space at the same time. Likewise quant holds the larger of two formats, while the
  // fp4_dense buffer is added on top.
  return static_cast<uint64_t>(std::max({Pg, Pa, Pf}) + (24 * E + 32) * N + 4 * E + 9472 +
                               prefill::fp4_dense::quantized_bytes(N, w)) +
         quant;
}

// Sizes the layers from first up to but excluding end; an end of 0 or less means through the last
// layer. Attention layers pay per resident cell, the others a fixed state that does not grow with
// context.
uint64_t Config::session_bytes(int64_t context, bool mtp_head, int32_t format, int64_t resident, int first,
                               int end) const {
  const uint64_t S = static_cast<uint64_t>(ssm_d_state), Vh = static_cast<uint64_t>(ssm_dt_rank);
  const uint64_t C = static_cast<uint64_t>(conv_channels());
  uint64_t bytes = 16384;
  const int last = end <= 0 ? n_layer : end;
  for (int i = std::max(first, 0); i < last && i < static_cast<int>(layer_kinds.size()); ++i) {
    if (layer_kinds[static_cast<size_t>(i)] == 1)
      bytes += static_cast<uint64_t>(resident_cells(context, resident)) * cell_bytes(format) + 1024;
    else
      bytes += 8 * (S * S * Vh + 3 * C);
  }
  // A range starting past layer 0 stops here, so when layers are split into ranges the vocabulary
  // and MTP parts are counted only with the range that holds layer 0.
  if (first > 0) return bytes;
  bytes += 128 * static_cast<uint64_t>(n_vocab);
  if (mtp_head)
    bytes +=
        (static_cast<uint64_t>(context) * n_head_kv * head_dim + 35 * static_cast<uint64_t>(n_embd)) * 4 +
        8192;
  return bytes;
}

// Covers the cells session_bytes() leaves out, over all attention layers. The resident count must
// not exceed context, or the unsigned cast wraps.
uint64_t Config::streamed_kv_bytes(int64_t context, int32_t format, int64_t resident) const {
  return static_cast<uint64_t>(context - resident_cells(context, resident)) *
         static_cast<uint64_t>(attention_layers()) * cell_bytes(format);
}

uint64_t Config::fixed_bytes(int64_t context, int32_t format, int64_t resident) const {
  uint64_t s = 0, n = 0;
  if (attention_layers() > 0) {
    // This counts the non-resident cells of a single layer, unlike streamed_kv_bytes(), which
    // multiplies by the attention layers.
    s = cell_bytes(format) * static_cast<uint64_t>(context - resident_cells(context, resident));
    if (format == kKvNvfp4) {
      const uint64_t Dh = static_cast<uint64_t>(head_dim);
      // For kKvNvfp4, adds one layer's full context at the kKvInt8 cell size.
      n = 2 * static_cast<uint64_t>(n_head_kv) * (Dh + 2 * (Dh / 64)) * static_cast<uint64_t>(context);
    }
  }
  BlockDrafterWeights none;
  // Prompt workspace is taken for 512 positions, and the last term is a flat 512 MiB.
  return s + n + decode_scratch_bytes(none, context) + prompt_workspace_bytes(512) + 536870912ull;
}

}  // namespace trevik::dense
