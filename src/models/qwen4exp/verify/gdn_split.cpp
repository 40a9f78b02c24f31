// The GDN mixers split by key head over the main card and the tail's peer card: the set-up that
// checks every GDN layer of the stage, cuts its weights and moves the peer's share, the peer's
// buffers and records, the moves of a session's GDN state slice to the peer and back, and the
// tear-down.
#include "models/qwen4exp/verify/gdn_split.h"

#include <cuda_runtime.h>

#include <array>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "models/qwen4exp/geometry.h"
#include "models/qwen4exp/state/card_split.h"
#include "models/qwen4exp/verify/dm_tail.h"
#include "models/qwen4exp/verify/verify_engine.h"
#include "platform/gpu/device_scope.h"
#include "platform/log.h"
#include "platform/trace_settings.h"

namespace trevik::models::qwen4exp {

namespace {

constexpr const char* kTag = "trevik verify";
constexpr const char* kNotCovered = "the GDN mixer stays whole on CUDA0: a layer the split does not cover";
constexpr const char* kNoRoom = "the GDN mixer stays whole on CUDA0: no room for the peer's share";

// Copies the GDN sizes of the state geometry into the record that `kept_key_heads` takes. Fields
// not named here keep whatever default `ModelGeometry` gives them.
ModelGeometry model_geometry(const StateGeometry& s) {
  ModelGeometry g;
  g.hidden = s.hidden;
  g.layers = s.layers;
  g.attn_interval = s.attn_interval;
  g.gdn_state = s.ssm_state;
  g.gdn_groups = s.ssm_groups;
  g.gdn_value_heads = s.ssm_heads;
  g.conv_kernel = s.conv_kernel;
  g.conv_channels = s.conv_channels;
  g.gdn_value_width = s.value_width;
  return g;
}

// Gates the three quantized matrices (attn_qkv, attn_gate, ssm_out) in `setup_gdn_split`: one
// matrix whose alternate form fails here leaves the GDN mixers of the whole stage unsplit.
bool split_type(int32_t t) { return (t >= 11 && t <= 14) || t == 23; }

// The sum of the lengths of half-open ranges, so an empty range adds nothing. It assumes end >=
// first, because the subtraction is unsigned and would wrap.
uint64_t count_of(const ByteRanges& r) {
  uint64_t n = 0;
  for (const auto& [first, end] : r) n += end - first;
  return n;
}

// The ranges scaled from units into bytes.
ByteRanges scaled(const ByteRanges& r, uint64_t unit) {
  // Both ends are scaled, so the ranges stay half-open and in order: rows [2, 4) at 100 bytes a
  // row become bytes [200, 400).
  ByteRanges out;
  out.reserve(r.size());
  for (const auto& [first, end] : r) out.emplace_back(first * unit, end * unit);
  return out;
}

// A whole tensor of the main card in host memory.
bool fetch(uint64_t address, uint64_t bytes, std::vector<uint8_t>& out) {
  // The caller passes one buffer for tensor after tensor, so each fetch overwrites the previous
  // one and every cut of a tensor has to be taken before the next fetch.
  out.resize(bytes);
  if (cudaMemcpy(out.data(), reinterpret_cast<const void*>(address), bytes, cudaMemcpyDeviceToHost) != cudaSuccess) {
    cudaGetLastError();
    return false;
  }
  return true;
}

// The ranges of `whole` gathered and uploaded to a new block on `card`; the bytes are counted.
bool upload_cut(const std::vector<uint8_t>& whole, const ByteRanges& ranges, int card, void*& out, uint64_t& counted) {
  std::vector<uint8_t> gathered;
  gathered.reserve(count_of(ranges));
  for (const auto& [first, end] : ranges) {
    // A range outside the fetched tensor fails before anything is allocated, so `out` is left as
    // the caller passed it.
    if (end > whole.size() || first > end) return false;
    gathered.insert(gathered.end(), whole.begin() + static_cast<std::ptrdiff_t>(first),
                    whole.begin() + static_cast<std::ptrdiff_t>(end));
  }
  core::DeviceScope on(card);
  // An empty cut still gets one byte, because `cudaMalloc` of zero bytes yields a null pointer,
  // which would look like a missing block.
  if (cudaMalloc(&out, gathered.empty() ? 1 : gathered.size()) != cudaSuccess) {
    cudaGetLastError();
    out = nullptr;
    return false;
  }
  // On a failed copy `out` keeps its block, uncounted. `setup_gdn_split` stores the slice record
  // even after a failure, so `drop_gdn_split` can free it.
  if (cudaMemcpy(out, gathered.data(), gathered.size(), cudaMemcpyHostToDevice) != cudaSuccess) {
    cudaGetLastError();
    return false;
  }
  counted += gathered.size();
  return true;
}

// The columns of the ranges (in values) of every one of `rows` rows of a matrix of 256-value
// blocks, `row_bytes` a row.
ByteRanges column_ranges(const ByteRanges& columns, int64_t rows, uint64_t row_bytes, uint64_t block_bytes) {
  // The column bounds have to be multiples of 256, since a block cannot be cut and the division
  // would round them down. With 576 bytes a row and 144 a block, columns [256, 512) of row 2
  // become bytes [1296, 1440): 2 x 576 + 1 x 144 up to 2 x 576 + 2 x 144.
  ByteRanges out;
  out.reserve(columns.size() * static_cast<size_t>(rows));
  for (int64_t r = 0; r < rows; ++r)
    for (const auto& [first, end] : columns)
      out.emplace_back(static_cast<uint64_t>(r) * row_bytes + first / 256 * block_bytes,
                       static_cast<uint64_t>(r) * row_bytes + end / 256 * block_bytes);
  return out;
}

// Allocates on the card that is current, so the caller must hold a `DeviceScope` for the right
// one. If only the zeroing fails, `p` still points at the block and the caller's tear-down has to
// free it.
template <class T>
bool device_zeroed(T*& p, uint64_t bytes) {
  void* v = nullptr;
  if (cudaMalloc(&v, bytes == 0 ? 1 : bytes) != cudaSuccess) {
    cudaGetLastError();
    p = nullptr;
    return false;
  }
  p = static_cast<T*>(v);
  if (cudaMemset(v, 0, bytes) != cudaSuccess) {
    cudaGetLastError();
    return false;
  }
  return true;
}

// One page-locked host block with two addresses, one for the CPU and one for kernels. Both outputs
// are set together or stay null: if the device address cannot be had, the host block is freed
// here.
bool mapped_pair(uint64_t bytes, void*& host, void*& dev) {
  host = dev = nullptr;
  void* h = nullptr;
  if (cudaHostAlloc(&h, bytes == 0 ? 1 : bytes, cudaHostAllocMapped | cudaHostAllocPortable) != cudaSuccess) {
    cudaGetLastError();
    return false;
  }
  // Cleared through the host address, which also clears what the device address shows, as both
  // name the same memory.
  std::memset(h, 0, bytes);
  void* d = nullptr;
  if (cudaHostGetDevicePointer(&d, h, 0) != cudaSuccess) {
    cudaGetLastError();
    cudaFreeHost(h);
    return false;
  }
  host = h;
  dev = d;
  return true;
}

// Page-locked host memory for copies to and from either card. Unlike `device_zeroed` and
// `mapped_pair` it does not clear the block, so the contents are undefined until something is
// copied in.
template <class T>
bool pinned(T*& p, uint64_t bytes) {
  void* h = nullptr;
  if (cudaHostAlloc(&h, bytes == 0 ? 1 : bytes, cudaHostAllocPortable) != cudaSuccess) {
    cudaGetLastError();
    p = nullptr;
    return false;
  }
  p = static_cast<T*>(h);
  return true;
}

// Nulls the pointer after the free, so a second call on the same field does nothing. The casts let
// it take typed and const pointers alike.
template <class T>
void free_on_device(T*& p) {
  if (p != nullptr) cudaFree(const_cast<void*>(static_cast<const void*>(p)));
  p = nullptr;
}

template <class T>
void free_host(T*& p) {
  if (p != nullptr) cudaFreeHost(const_cast<void*>(static_cast<const void*>(p)));
  p = nullptr;
}

uint64_t address_of(const void* p) { return reinterpret_cast<uint64_t>(p); }

}  // namespace

// Builds the share of key heads [k0, k1), which is [kept, a) for the peer and [0, kept) for the
// main card, so the two cuts together cover every row once. Take a = 4, e = 2, S = 128, kept = 3
// and the peer: qkv_rows are [384, 512), [896, 1024), [1408, 1536) and [1920, 2048), value_columns
// are [384, 512) and [896, 1024), and value_heads are [3, 4) and [7, 8).
GdnCut gdn_cut(int64_t a, int64_t e, int64_t S, int64_t kept, bool peer) {
  const auto k0 = static_cast<uint64_t>(peer ? kept : 0), k1 = static_cast<uint64_t>(peer ? a : kept);
  const auto A = static_cast<uint64_t>(a), s = static_cast<uint64_t>(S);
  GdnCut c;
  // The whole matrix holds A x S q rows, then A x S k rows, then e groups of A x S v rows, hence
  // the offsets 0, A x S and 2 x A x S.
  c.qkv_rows.emplace_back(k0 * s, k1 * s);
  c.qkv_rows.emplace_back((A + k0) * s, (A + k1) * s);
  // Value heads of one key head lie A apart, so the share is one range in each of the e groups
  // rather than a single block.
  for (uint64_t j = 0; j < static_cast<uint64_t>(e); ++j) {
    c.qkv_rows.emplace_back(2 * A * s + (j * A + k0) * s, 2 * A * s + (j * A + k1) * s);
    c.value_columns.emplace_back((j * A + k0) * s, (j * A + k1) * s);
    c.value_heads.emplace_back(j * A + k0, j * A + k1);
  }
  return c;
}

// Builds the split in one pass and publishes it through `gdn_kept_heads` only at the end. A return
// before that leaves the mixers whole on the main card. Layers are all checked before anything is
// allocated, and any failure after that goes through `drop_gdn_split`.
void VerifyEngine::setup_gdn_split() {
  const int32_t peer = tail_peer();
  if (peer < 0 || peer == device || dense == nullptr || gdn_split_declined()) return;
  const ModelGeometry mg = model_geometry(geometry);
  // A result of 0 means no split. This return comes before the drop below, so an earlier split is
  // left as it was.
  const int32_t kept = kept_key_heads(mg, device, peer);
  if (kept == 0) return;
  // Releases an earlier split before building the new one. That also brings home a session slice
  // that is still on the peer, which needs the old split's stagings and sizes.
  drop_gdn_split();
  const int64_t a = geometry.ssm_groups, b = geometry.ssm_heads, S = geometry.ssm_state, K = geometry.conv_kernel,
                C = geometry.conv_channels, I = geometry.value_width, E = geometry.hidden, e = b / a;
  // Sizes of the peer's share: V key heads, eV value heads, H channels of a q/k/v row, W values of
  // a gate or output row, F window rows. With a = 4, b = 8, S = 128 and kept = 3 this gives e = 2,
  // V = 1, eV = 2, H = 512 and W = 256.
  const int64_t V = a - kept, eV = e * V, H = (e + 2) * V * S, W = eV * S, F = capacity;
  // 1. Every GDN layer of the stage and its nine tensors.
  std::vector<int64_t> layers;
  int64_t first_gdn = 0;
  // Counts the GDN layers ahead of the stage. `move_gdn_slice` needs this ordinal because a
  // session's GDN states are stored per GDN layer, not per model layer.
  for (int64_t l = 0; l < first_layer; ++l) first_gdn += geometry.attention_layer(l) ? 0 : 1;
  for (int64_t l = first_layer; l < end_layer; ++l)
    if (!geometry.attention_layer(l)) layers.push_back(l);
  if (layers.empty() || F < 1) return;
  static const char* kNames[9] = {"attn_qkv.weight",   "attn_gate.weight", "ssm_out.weight",
                                  "ssm_alpha.weight",  "ssm_beta.weight",  "ssm_conv1d.weight",
                                  "ssm_norm.weight",   "ssm_dt.bias",      "ssm_a"};
  std::vector<std::array<const pack::DenseTensor*, 9>> tensors(layers.size());
  bool covered = true;
  bool wide_types = true;  // every matrix Q4_K, Q5_K, Q6_K or IQ4_XS
  for (size_t i = 0; i < layers.size() && covered; ++i) {
    for (int n = 0; n < 9 && covered; ++n) {
      const auto it = dense->entries.find("blk." + std::to_string(layers[i]) + "." + kNames[n]);
      tensors[i][static_cast<size_t>(n)] = it == dense->entries.end() ? nullptr : &it->second;
      covered = tensors[i][static_cast<size_t>(n)] != nullptr;
    }
    // All nine pointers have to be set before the checks below, which read through them.
    if (!covered) break;
    const auto& t = tensors[i];
    // The first three names are the quantized matrices, which are read from their alternate copy.
    // The other six are read from `address`, which is checked further down.
    for (int n = 0; n < 3; ++n) {
      covered = covered && t[static_cast<size_t>(n)]->alt_address != 0 && split_type(t[static_cast<size_t>(n)]->alt_form);
      wide_types = wide_types && t[static_cast<size_t>(n)]->alt_form != 11;
    }
    // These exact sizes fix the element widths that the cuts rely on: four bytes for the
    // convolution, ssm_norm, ssm_dt.bias and ssm_a, two for ssm_alpha and ssm_beta. A tensor
    // stored in another width would be cut at wrong offsets.
    covered = covered && t[5]->bytes == static_cast<uint64_t>(K * C * 4) &&
              t[3]->bytes == static_cast<uint64_t>(b * E * 2) && t[4]->bytes == static_cast<uint64_t>(b * E * 2) &&
              t[7]->bytes == static_cast<uint64_t>(b * 4) && t[8]->bytes == static_cast<uint64_t>(b * 4) &&
              t[6]->bytes == static_cast<uint64_t>(S * 4);
    for (int n = 3; n < 9; ++n) covered = covered && t[static_cast<size_t>(n)]->address != 0;
  }
  if (!covered) {
    platform::log_warning(kTag, "%s", kNotCovered);
    return;
  }
  auto* split = new GdnSplit();
  // The engine owns the record from here on, before it is filled, so that `drop_gdn_split` can
  // reach every block of a set-up that fails halfway.
  gdn_split = split;
  split->first_gdn = first_gdn;
  split->gdn_layers = static_cast<int64_t>(layers.size());
  const int64_t G = split->gdn_layers;
  // The cuts depend on the geometry alone, so one pair serves all layers. Only the scaling to
  // bytes differs with each layer's matrix types.
  const GdnCut peer_cut = gdn_cut(a, e, S, kept, true), main_cut = gdn_cut(a, e, S, kept, false);
  bool ok = true;
  // 2. The cuts, layer by layer.
  {
    core::DeviceScope on(device);
    std::vector<uint8_t> whole;
    for (size_t i = 0; i < layers.size() && ok; ++i) {
      const auto& t = tensors[i];
      GdnSlices s;
      s.qkv_type = t[0]->alt_form;
      s.gate_type = t[1]->alt_form;
      s.out_type = t[2]->alt_form;
      const uint64_t qkv_bytes = native_matrix_bytes(s.qkv_type, E, C);
      const uint64_t gate_bytes = native_matrix_bytes(s.gate_type, E, I);
      const uint64_t out_bytes = native_matrix_bytes(s.out_type, I, E);
      const uint64_t qkv_row = qkv_bytes / static_cast<uint64_t>(C), gate_row = gate_bytes / static_cast<uint64_t>(I);
      const uint64_t out_row = out_bytes / static_cast<uint64_t>(E), out_block = out_row / static_cast<uint64_t>(I / 256);
      // The chain stops at the first failure, and its order matters: `whole` holds only the tensor
      // fetched last, so both cards' cuts follow directly on each fetch. The three matrices are
      // cut for both cards; the convolution, ssm_alpha, ssm_beta, ssm_dt.bias and ssm_a are cut
      // for the peer only, and ssm_norm goes over whole because it has one entry per value of a
      // head and not per head.
      ok = fetch(t[0]->alt_address, qkv_bytes, whole) &&
           upload_cut(whole, scaled(peer_cut.qkv_rows, qkv_row), peer, s.peer_qkv, split->peer_bytes) &&
           upload_cut(whole, scaled(main_cut.qkv_rows, qkv_row), device, s.kept_qkv, split->main_bytes) &&
           fetch(t[1]->alt_address, gate_bytes, whole) &&
           upload_cut(whole, scaled(peer_cut.value_columns, gate_row), peer, s.peer_gate, split->peer_bytes) &&
           upload_cut(whole, scaled(main_cut.value_columns, gate_row), device, s.kept_gate, split->main_bytes) &&
           fetch(t[5]->address, t[5]->bytes, whole) &&
           upload_cut(whole, scaled(peer_cut.qkv_rows, static_cast<uint64_t>(K) * 4), peer, s.peer_conv,
                      split->peer_bytes) &&
           fetch(t[3]->address, t[3]->bytes, whole) &&
           upload_cut(whole, scaled(peer_cut.value_heads, static_cast<uint64_t>(E) * 2), peer, s.peer_alpha,
                      split->peer_bytes) &&
           fetch(t[4]->address, t[4]->bytes, whole) &&
           upload_cut(whole, scaled(peer_cut.value_heads, static_cast<uint64_t>(E) * 2), peer, s.peer_beta,
                      split->peer_bytes) &&
           fetch(t[7]->address, t[7]->bytes, whole) &&
           upload_cut(whole, scaled(peer_cut.value_heads, 4), peer, s.peer_dt, split->peer_bytes) &&
           fetch(t[8]->address, t[8]->bytes, whole) &&
           upload_cut(whole, scaled(peer_cut.value_heads, 4), peer, s.peer_a, split->peer_bytes) &&
           fetch(t[6]->address, t[6]->bytes, whole) &&
           upload_cut(whole, {{0, t[6]->bytes}}, peer, s.peer_norm, split->peer_bytes) &&
           fetch(t[2]->alt_address, out_bytes, whole) &&
           upload_cut(whole, column_ranges(peer_cut.value_columns, E, out_row, out_block), peer, s.peer_out,
                      split->peer_bytes) &&
           upload_cut(whole, column_ranges(main_cut.value_columns, E, out_row, out_block), device, s.kept_out,
                      split->main_bytes);
      // Stored even when the chain above failed, since the record may already own blocks that
      // `drop_gdn_split` has to free.
      split->slices.push_back(s);
    }
  }
  // 3. The peer's state block, window rows and layer records.
  const uint64_t slice_layer = static_cast<uint64_t>(S * S * eV + (K - 1) * H);
  // Floats of window rows per GDN layer: F x H raw, F x H convolved, then F x eV for each of the
  // two gate rows. With F = 2, H = 512 and eV = 2 that is 2056.
  const uint64_t region = static_cast<uint64_t>(2 * F * (H + eV));
  const auto* tail_record = static_cast<const DmTail*>(tail);
  const int64_t stage_layers = end_layer - first_layer;
  if (ok) {
    core::DeviceScope on(peer);
    split->peer_state_bytes = slice_layer * static_cast<uint64_t>(G) * 4;
    // In floats: one region per GDN layer, then a single shared tail of F x E input rows, F x W
    // gate projections, F x W outputs and their q8_1 form. A q8_1 block packs 32 values into 36
    // bytes, hence W x F / 32 x 9 floats.
    split->peer_rows_bytes =
        4 * (static_cast<uint64_t>(G) * region + static_cast<uint64_t>(F * (E + 2 * W) + W * F / 32 * 9));
    ok = device_zeroed(split->peer_state, split->peer_state_bytes) &&
         device_zeroed(split->peer_rows, split->peer_rows_bytes) &&
         device_zeroed(split->peer_layers, sizeof(GdnPeerLayer) * static_cast<uint64_t>(stage_layers)) &&
         device_zeroed(split->peer_flags, static_cast<uint64_t>(stage_layers)) &&
         device_zeroed(split->peer_mix, sizeof(kernels::DmMixRec) * static_cast<uint64_t>(stage_layers)) &&
         device_zeroed(split->peer_q8, static_cast<uint64_t>(F * E / 32 * 36));
  }
  if (ok) {
    float* rows = split->peer_rows;
    // The input rows, X, Y and Z exist once and every layer's record points at the same ones, so a
    // layer's values there last only until another layer writes them. The rows the commit reads
    // lie in the per-layer regions instead.
    float* shared = rows + static_cast<uint64_t>(G) * region;
    float* X = shared + F * E;
    float* Y = X + F * W;
    float* Z = Y + F * W;
    std::vector<GdnPeerLayer> records(static_cast<size_t>(stage_layers));
    std::vector<kernels::DmMixRec> shares(static_cast<size_t>(stage_layers));
    std::vector<uint8_t> flags(static_cast<size_t>(stage_layers), 0);
    // Counts GDN layers, while the records are indexed by stage layer. It picks the slice, the
    // region and the state part, so it must advance only for GDN layers.
    int64_t j = 0;
    for (int64_t l = first_layer; l < end_layer; ++l) {
      GdnPeerLayer& r = records[static_cast<size_t>(l - first_layer)];
      if (geometry.attention_layer(l)) {
        // The layer's flag stays 0 and its share stays all zero. `gdn_share_current` later tells
        // such entries apart by their zero `qkv_w`.
        r.kind = 1;
        continue;
      }
      const GdnSlices& s = split->slices[static_cast<size_t>(j)];
      float* base = rows + static_cast<uint64_t>(j) * region;
      r.qkv = address_of(s.peer_qkv);
      r.gate = address_of(s.peer_gate);
      r.out = address_of(s.peer_out);
      r.qkv_type = s.qkv_type;
      r.gate_type = s.gate_type;
      r.out_type = s.out_type;
      r.state = address_of(static_cast<float*>(split->peer_state) + static_cast<uint64_t>(j) * slice_layer);
      r.conv_rows_a = address_of(base);
      r.conv_w = address_of(s.peer_conv);
      r.input_rows = address_of(shared);
      r.alpha = address_of(s.peer_alpha);
      r.beta = address_of(s.peer_beta);
      r.dt_bias = address_of(s.peer_dt);
      r.ssm_a = address_of(s.peer_a);
      r.region_x = address_of(X);
      r.norm = address_of(s.peer_norm);
      r.conv_rows_b = address_of(base + H * F);
      r.gate_rows_c = address_of(base + 2 * H * F);
      r.gate_rows_d = address_of(base + 2 * H * F + eV * F);
      r.region_y = address_of(Y);
      r.region_z = address_of(Z);
      r.channels = static_cast<int32_t>(H);
      r.width = static_cast<int32_t>(E);
      r.key_heads = static_cast<int32_t>(V);
      r.value_heads = static_cast<int32_t>(eV);
      r.eps = 1e-6f;
      r.kind = 0;
      // The peer's kernel runs the plain recurrence over its compact slice: V key heads, eV value
      // heads (its value head i x V + k is the model's i x a + kept + k), H channels a row. Raw
      // rows go to A, convolved ones to B, the log-decays and strengths to C and D, the gate
      // projection to X, the un-normalised output to Y and its q8_1 form to Z.
      kernels::DmMixRec& m = shares[static_cast<size_t>(l - first_layer)];
      // The flag and the share restate the addresses of the layer record above, so a change to the
      // buffer layout has to be made in both and in the commit record below.
      flags[static_cast<size_t>(l - first_layer)] = 1;
      m.qkv_w = r.qkv;
      m.gate_w = r.gate;
      m.out_w = r.out;
      m.qkv_form = s.qkv_type;
      m.gate_form = s.gate_type;
      m.out_form = s.out_type;
      kernels::DecRecArgs& q = m.rec;
      q.state = reinterpret_cast<float*>(r.state);
      q.qkv = base;
      q.conv_w = static_cast<const float*>(s.peer_conv);
      q.x = shared;
      q.w_alpha = static_cast<const __nv_bfloat16*>(s.peer_alpha);
      q.w_beta = static_cast<const __nv_bfloat16*>(s.peer_beta);
      q.dt_bias = static_cast<const float*>(s.peer_dt);
      q.ssm_a = static_cast<const float*>(s.peer_a);
      q.z = X;
      q.norm_w = static_cast<const float*>(s.peer_norm);
      q.conv_out = base + H * F;
      q.g_out = base + 2 * H * F;
      q.beta_out = base + 2 * H * F + eV * F;
      q.pre_norm = Y;
      q.out_q8 = reinterpret_cast<kernels::Q81Block*>(Z);
      q.qkv_cols = static_cast<int32_t>(H);
      q.width = static_cast<int32_t>(E);
      q.k_heads = static_cast<int32_t>(V);
      q.v_heads = static_cast<int32_t>(eV);
      q.eps = 1e-6f;
      q.pdl_trigger = false;
      q.gate_silu = gate_silu ? 1 : 0;
      ++j;
    }
    core::DeviceScope on(peer);
    ok = cudaMemcpy(split->peer_layers, records.data(), sizeof(GdnPeerLayer) * records.size(),
                    cudaMemcpyHostToDevice) == cudaSuccess &&
         cudaMemcpy(split->peer_mix, shares.data(), sizeof(kernels::DmMixRec) * shares.size(),
                    cudaMemcpyHostToDevice) == cudaSuccess &&
         cudaMemcpy(split->peer_flags, flags.data(), flags.size(), cudaMemcpyHostToDevice) == cudaSuccess;
    // Moved only after the upload has read it. The host copy and the gate setting stay behind so
    // that `gdn_share_current` can patch and resend the records without a new set-up.
    split->mix_host = std::move(shares);
    split->mix_silu = gate_silu;
    // One record describes all GDN layers: the pointers name the first layer's rows, and the
    // strides, in floats, step to the next. `commit_peer_slice` adds the accepted map to a copy of
    // it.
    kernels::GdnCommitLayers& g = split->args;
    g.state = static_cast<float*>(split->peer_state);
    g.conv_rows = rows + H * F;
    g.raw_rows = rows;
    g.g_rows = rows + 2 * H * F;
    g.beta_rows = rows + 2 * H * F + eV * F;
    g.state_stride = static_cast<int64_t>(slice_layer);
    g.row_stride = static_cast<int64_t>(region);
    g.gate_stride = static_cast<int64_t>(region);
    g.channels = static_cast<int32_t>(H);
    g.key_heads = static_cast<int32_t>(V);
    g.value_heads = static_cast<int32_t>(eV);
    g.layers = static_cast<int32_t>(G);
  }
  // 4. The exchange blocks and the stagings.
  if (ok) {
    // Without a tail record these sizes are 0, and `mapped_pair` then still allocates one byte, so
    // the pointers are not null.
    const uint64_t q8 = tail_record != nullptr ? static_cast<uint64_t>(tail_record->q8_per_layer) : 0;
    const uint64_t routed = tail_record != nullptr ? static_cast<uint64_t>(tail_record->rows_per_layer) : 0;
    const auto L = static_cast<uint64_t>(stage_layers);
    split->state_floats = static_cast<uint64_t>(G * (b * S * S + (K - 1) * C));
    // Equal to G x slice_layer, the size of the peer's state block. With S = 128, K = 4, e = 2 and
    // V = 1 a layer takes 128 x (3 x 4 + 2 x 128) = 34304 floats, the same as 128 x 128 x 2 + 3 x
    // 512.
    split->slice_floats = static_cast<uint64_t>(G * S * ((K - 1) * (e + 2) * V + e * V * S));
    ok = mapped_pair(q8 * L, split->exchange_a_host, split->exchange_a_dev) &&
         mapped_pair(4 * routed * L, split->exchange_b_host, split->exchange_b_dev) &&
         mapped_pair(static_cast<uint64_t>(F * E) * 4, split->exchange_c_host, split->exchange_c_dev) &&
         pinned(split->state_staging, split->state_floats * 4) && pinned(split->slice_staging, split->slice_floats * 4);
  }
  // 5. The main card's kept row buffers, for matrices of the wide types only.
  if (ok) {
    core::DeviceScope on(device);
    const auto conv_rows = static_cast<uint64_t>(F * kept * (e + 2) * S) * 4;
    const auto value_rows = static_cast<uint64_t>(F * kept * e * S) * 4;
    ok = wide_types && device_zeroed(split->kept_conv_rows, conv_rows) &&
         device_zeroed(split->kept_value_rows, value_rows);
    if (ok) split->main_bytes += conv_rows + value_rows;
  }
  // The one exit for every failure since the first allocation. The log line comes after the drop,
  // when the engine is already back to the whole mixer.
  if (!ok) {
    cudaGetLastError();
    drop_gdn_split();
    platform::log_warning(kTag, "%s", kNoRoom);
    return;
  }
  // The uploads counted only the weight cuts. The state, rows, layer records, shares, flag bytes
  // and q8_1 room are added here for the log line.
  split->peer_bytes += split->peer_state_bytes + split->peer_rows_bytes +
                       (sizeof(GdnPeerLayer) + sizeof(kernels::DmMixRec) + 1) * static_cast<uint64_t>(stage_layers) +
                       static_cast<uint64_t>(F * E / 32 * 36);
  // Set last, because the other methods take `gdn_kept_heads` == 0 to mean that there is no split.
  gdn_kept_heads = kept;
  gdn_peer = peer;
  platform::log_info(kTag,
                     "the GDN mixer is split by key head: CUDA0 %d of %d key heads (%.0f MiB), the peer %d (%.0f MiB)",
                     kept, static_cast<int>(a), static_cast<double>(split->main_bytes) / 1048576.0,
                     static_cast<int>(a - kept), static_cast<double>(split->peer_bytes) / 1048576.0);
}

// Moves the peer's share of one session's state through the two host stagings. Both directions
// start by reading the whole state from the main card; the way out gathers the share from it, the
// way back writes the share into it and uploads the whole again. `state_on_peer` changes only on
// success.
bool VerifyEngine::move_gdn_slice(bool to_peer, std::string& error) {
  auto* split = static_cast<GdnSplit*>(gdn_split);
  // On the way back the session is the one whose slice left, which need not be the one the engine
  // holds now.
  NativeState* session = to_peer ? state : moved_state;
  if (split == nullptr || gdn_kept_heads == 0 || gdn_peer < 0) {
    error = "verify: the GDN state slice did not move: the GDN mixer is not split";
    return false;
  }
  // The stage's GDN layers have to lie inside the run of layers the session stores, or the copies
  // below would leave its block.
  if (session == nullptr || session->gdn_states == nullptr || split->first_gdn < session->gdn_first ||
      split->first_gdn + split->gdn_layers > session->gdn_first + session->gdn_count) {
    error = "verify: the GDN state slice did not move: the session holds no GDN state of the stage";
    return false;
  }
  const auto start = std::chrono::steady_clock::now();
  const int64_t a = geometry.ssm_groups, b = geometry.ssm_heads, S = geometry.ssm_state, K = geometry.conv_kernel,
                C = geometry.conv_channels, e = b / a, kept = gdn_kept_heads, V = a - kept, eV = e * V,
                H = (e + 2) * V * S;
  // The whole layer and its slice differ only in width: b against eV value heads, C against H
  // channels. With b = 8, C = 1280 and the sizes above, that is 134912 floats against 34304.
  const int64_t layer_floats = b * S * S + (K - 1) * C, slice_layer = S * S * eV + (K - 1) * H;
  float* base = static_cast<float*>(session->gdn_states) + (split->first_gdn - session->gdn_first) * layer_floats;
  const GdnCut cut = gdn_cut(a, e, S, kept, true);
  auto failed = [&](cudaError_t rc) {
    cudaGetLastError();
    error = std::string("verify: the GDN state slice did not move: ") + cudaGetErrorString(rc);
    return false;
  };
  // The peer's part of one layer: its value columns of each of the S state rows, then the
  // convolution history of its channels; `gather` copies it out of the whole state, else back in.
  auto walk = [&](float* whole, float* slice, bool gather) {
    // The order in which this cursor advances is the compact layout the peer's kernels work on.
    // Gathering and scattering share the loop, so the two directions cannot drift apart, and a
    // full pass covers exactly slice_layer floats.
    float* at = slice;
    for (int64_t r = 0; r < S; ++r)
      for (const auto& [first, end] : cut.value_columns) {
        // A state row holds b x S values. With b = 8 and S = 128, the range starting at 384 in row
        // 1 begins at float 1408.
        float* row = whole + r * b * S + static_cast<int64_t>(first);
        const size_t n = static_cast<size_t>(end - first);
        if (gather)
          std::memcpy(at, row, n * 4);
        else
          std::memcpy(row, at, n * 4);
        at += n;
      }
    // The history follows the S x S x b state values and keeps the K - 1 values of a channel
    // together, so a channel range scales by K - 1: with K = 4, channels [384, 512) are floats
    // [1152, 1536).
    float* history = whole + b * S * S;
    for (const auto& [first, end] : cut.qkv_rows) {
      float* channels = history + static_cast<int64_t>(first) * (K - 1);
      const size_t n = static_cast<size_t>(end - first) * static_cast<size_t>(K - 1);
      if (gather)
        std::memcpy(at, channels, n * 4);
      else
        std::memcpy(channels, at, n * 4);
      at += n;
    }
  };
  {
    core::DeviceScope on(device);
    // Work still queued on either stream could write the state while it is being read, so both are
    // drained first. A stream that was not created is skipped.
    for (cudaStream_t s : {stream, commit_stream})
      if (s != nullptr)
        if (const cudaError_t rc = cudaStreamSynchronize(s); rc != cudaSuccess) return failed(rc);
    if (const cudaError_t rc = cudaMemcpy(split->state_staging, base, split->state_floats * 4, cudaMemcpyDeviceToHost);
        rc != cudaSuccess)
      return failed(rc);
  }
  cudaStream_t peer_stream = tail_peer_stream();
  if (to_peer) {
    for (int64_t j = 0; j < split->gdn_layers; ++j)
      walk(split->state_staging + j * layer_floats, split->slice_staging + j * slice_layer, true);
    core::DeviceScope on(gdn_peer);
    // The peer may still be running kernels over this block, so its stream is drained before the
    // block is overwritten.
    if (peer_stream != nullptr)
      if (const cudaError_t rc = cudaStreamSynchronize(peer_stream); rc != cudaSuccess) return failed(rc);
    if (const cudaError_t rc =
            cudaMemcpy(split->peer_state, split->slice_staging, split->slice_floats * 4, cudaMemcpyHostToDevice);
        rc != cudaSuccess)
      return failed(rc);
    // Remembered so that the way back finds this session even after the engine has switched to
    // another one.
    moved_state = session;
  } else {
    {
      core::DeviceScope on(gdn_peer);
      if (peer_stream != nullptr)
        if (const cudaError_t rc = cudaStreamSynchronize(peer_stream); rc != cudaSuccess) return failed(rc);
      if (const cudaError_t rc =
              cudaMemcpy(split->slice_staging, split->peer_state, split->slice_floats * 4, cudaMemcpyDeviceToHost);
          rc != cudaSuccess)
        return failed(rc);
    }
    // The scatter goes into the state just read from the main card, so the heads kept there hold
    // their latest values and only the peer's part is replaced.
    for (int64_t j = 0; j < split->gdn_layers; ++j)
      walk(split->state_staging + j * layer_floats, split->slice_staging + j * slice_layer, false);
    core::DeviceScope on(device);
    if (const cudaError_t rc = cudaMemcpy(base, split->state_staging, split->state_floats * 4, cudaMemcpyHostToDevice);
        rc != cudaSuccess)
      return failed(rc);
  }
  // Reached only when every copy succeeded. After an error the flag still names the place that
  // held the slice before the call.
  state_on_peer = to_peer;
  const platform::TraceSettings& trace = platform::trace_settings();
  if (trace.profile || trace.decode_timing) {
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    platform::log_info(kTag, "the GDN state slice moved %s in %.1f ms (%.0f MiB)", to_peer ? "to the peer" : "back",
                       ms, static_cast<double>((split->state_floats + split->slice_floats) * 4) / 1048576.0);
  }
  return true;
}

// Puts the slice where the coming window needs it. Consecutive split windows of one session find
// it on the peer already and copy nothing; a window that is not split brings it home first,
// because the main card's copy of those heads is out of date while the peer advances them.
bool VerifyEngine::gdn_split_for_window(bool single_with_tail, std::string& error) {
  if (gdn_split == nullptr || gdn_kept_heads == 0) {
    split_window = false;
    return true;
  }
  if (single_with_tail) {
    // A slice moved for another session goes home before this session's slice leaves.
    if (state_on_peer && moved_state != state && !move_gdn_slice(false, error)) return false;
    if (!state_on_peer && !move_gdn_slice(true, error)) return false;
    split_window = true;
    return true;
  }
  split_window = false;
  return !state_on_peer || move_gdn_slice(false, error);
}

// Brings the peer's shares in line with the engine's output gate. Nothing is sent while the
// setting is unchanged, so the call costs one comparison.
bool VerifyEngine::gdn_share_current(std::string& error) {
  auto* split = static_cast<GdnSplit*>(gdn_split);
  if (split == nullptr || gdn_kept_heads == 0 || split->mix_silu == gate_silu) return true;
  for (kernels::DmMixRec& m : split->mix_host)
    if (m.qkv_w != 0) m.rec.gate_silu = gate_silu ? 1 : 0;
  core::DeviceScope on(gdn_peer);
  const cudaError_t rc = cudaMemcpy(split->peer_mix, split->mix_host.data(),
                                    sizeof(kernels::DmMixRec) * split->mix_host.size(), cudaMemcpyHostToDevice);
  if (rc != cudaSuccess) {
    cudaGetLastError();
    error = std::string("verify: the peer window did not launch: ") + cudaGetErrorString(rc);
    return false;
  }
  // Updated only after the upload, so a failed one is tried again on the next call.
  split->mix_silu = gate_silu;
  return true;
}

// Queues the commit of the peer's slice behind the work already on the peer stream and returns
// without waiting for it; `wait_peer_commit` does that. Outside a split window, or with the slice
// at home, there is nothing to commit.
bool VerifyEngine::commit_peer_slice(std::string& error) {
  auto* split = static_cast<GdnSplit*>(gdn_split);
  if (split == nullptr || !split_window || !state_on_peer) return true;
  cudaStream_t peer_stream = tail_peer_stream();
  core::DeviceScope on(gdn_peer);
  // A copy, so the stored record keeps no pointer to the accepted map.
  kernels::GdnCommitLayers rec = split->args;
  rec.accepted = static_cast<const int32_t*>(gdn_map.dev);
  try {
    kernels::gdn_commit_layers(rec, peer_stream, 32, 8);
  } catch (const std::exception& ex) {
    cudaGetLastError();
    error = std::string("verify: peer commit: ") + ex.what();
    return false;
  }
  // An event recorded for an earlier commit says nothing about this one. Until `defer_peer_commit`
  // records it anew, a wait has to drain the whole stream.
  split->commit_event_live = false;
  peer_commit_pending = true;
  return true;
}

// Marks the point on the peer stream just behind the pending commit, so that a later wait need not
// include work queued after it. Without a pending commit it does nothing.
bool VerifyEngine::defer_peer_commit(std::string& error) {
  auto* split = static_cast<GdnSplit*>(gdn_split);
  if (!peer_commit_pending || split == nullptr) return true;
  core::DeviceScope on(gdn_peer);
  cudaStream_t peer_stream = tail_peer_stream();
  cudaError_t rc = cudaSuccess;
  // Created once and recorded again for each deferred commit; `drop_gdn_split` destroys it.
  if (split->commit_event == nullptr) rc = cudaEventCreateWithFlags(&split->commit_event, cudaEventDisableTiming);
  if (rc == cudaSuccess) rc = cudaEventRecord(split->commit_event, peer_stream);
  if (rc != cudaSuccess) {
    cudaGetLastError();
    error = std::string("verify: peer commit event: ") + cudaGetErrorString(rc);
    return false;
  }
  split->commit_event_live = true;
  // The query returns at once, and its status is not used: a stream that is still busy is no error
  // here.
  cudaStreamQuery(peer_stream);
  return true;
}

bool VerifyEngine::wait_peer_commit(std::string& error) {
  auto* split = static_cast<GdnSplit*>(gdn_split);
  if (!peer_commit_pending) return true;
  // Cleared before the wait, so a failed wait is reported once and not repeated by the next call.
  peer_commit_pending = false;
  if (split == nullptr) return true;
  core::DeviceScope on(gdn_peer);
  // Waits on the event if it covers the pending commit, else on everything queued on the peer
  // stream.
  const bool by_event = split->commit_event_live && split->commit_event != nullptr;
  split->commit_event_live = false;
  const cudaError_t rc =
      by_event ? cudaEventSynchronize(split->commit_event) : cudaStreamSynchronize(tail_peer_stream());
  if (rc != cudaSuccess) {
    cudaGetLastError();
    error = std::string("verify: peer commit: ") + cudaGetErrorString(rc);
    return false;
  }
  return true;
}

// Also valid with no split, when it just resets the fields, and with a half-built one, whose unset
// blocks are null and are skipped. The slice must come home first, since that move uses the peer
// block and the stagings freed below.
void VerifyEngine::drop_gdn_split() {
  auto* split = static_cast<GdnSplit*>(gdn_split);
  // A session whose slice is on the peer would lose it with the peer's blocks: it comes home.
  if (split != nullptr && state_on_peer && moved_state != nullptr) {
    std::string error;
    if (!move_gdn_slice(false, error))
      platform::log_warning(kTag, "the GDN state slice stays behind on the peer: %s", error.c_str());
  }
  if (split != nullptr) {
    // During a set-up `gdn_peer` is still -1 and the tail names the card; once the tail names
    // none, the stored number serves.
    const int32_t peer = tail_peer() >= 0 ? tail_peer() : gdn_peer;
    if (peer >= 0) {
      core::DeviceScope on(peer);
      // Kernels still queued there may use these blocks, so the stream is drained before the
      // frees.
      if (cudaStream_t s = tail_peer_stream(); s != nullptr) cudaStreamSynchronize(s);
      for (GdnSlices& s : split->slices)
        for (void** p : {&s.peer_qkv, &s.peer_gate, &s.peer_out, &s.peer_conv, &s.peer_dt, &s.peer_a, &s.peer_norm,
                         &s.peer_alpha, &s.peer_beta})
          free_on_device(*p);
      free_on_device(split->peer_state);
      free_on_device(split->peer_rows);
      free_on_device(split->peer_layers);
      free_on_device(split->peer_flags);
      free_on_device(split->peer_mix);
      free_on_device(split->peer_q8);
      if (split->commit_event != nullptr) cudaEventDestroy(split->commit_event);
    }
    {
      core::DeviceScope on(device);
      if (stream != nullptr) cudaStreamSynchronize(stream);
      for (GdnSlices& s : split->slices)
        for (void** p : {&s.kept_qkv, &s.kept_gate, &s.kept_out}) free_on_device(*p);
      free_on_device(split->kept_conv_rows);
      free_on_device(split->kept_value_rows);
    }
    // Only the host addresses are freed, as the device addresses are views of the same blocks.
    for (void** h : {&split->exchange_a_host, &split->exchange_b_host, &split->exchange_c_host}) free_host(*h);
    free_host(split->state_staging);
    free_host(split->slice_staging);
    delete split;
  }
  // Returns every field to the no-split state, so the window and commit methods turn into no-ops.
  gdn_split = nullptr;
  peer_commit_pending = false;
  gdn_kept_heads = 0;
  gdn_peer = -1;
  state_on_peer = false;
  split_window = false;
  moved_state = nullptr;
}

}  // namespace trevik::models::qwen4exp
