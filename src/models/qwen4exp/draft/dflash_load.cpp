// The DFlash 2 drafter's settings, tensor directory, load with its device buffers, the
// per-session ring sets and the planning estimate.
#include <algorithm>
#include <cstring>
#include <limits>

#include "kernels/attention/gqa_window.h"
#include "kernels/decode_moe/head_topk.h"
#include "kernels/draft_tree/draft_tree.h"
#include "kernels/wgemm/wgemm_operands.h"
#include "models/qwen4exp/draft/dflash_drafter.h"
#include "platform/log.h"

namespace trevik::models::qwen4exp {

namespace {

// Checks the drafter's settings against the target model, turns its pack section into device
// tensors and allocates the buffers that commits and drafts run on. load drives the sequence:
// read_settings first, then one upload of the whole section, then load_tensors, which points
// matrices into that upload and widens vectors into separate copies, and last the rings, lanes,
// block buffers and workspaces. Failures are carried by two sticky states, alloc_failed_ and a
// non-empty error, so long runs of steps need few checks. Memory is recorded in the allocation
// lists as it is made, so a load that fails halfway leaves its release to the destructor.
constexpr const char* kTag = "trevik dflash2";

// A JSON integer of magnitude up to 2^31 - 1, with its sign; anything else clears `complete`.
int32_t read_int(const pack::JsonValue& o, const char* key, bool& complete) {
  const pack::JsonValue* v = o.member(key);
  // The bound also refuses -2147483648, whose magnitude is 2147483648, so the cast fits and the
  // negation below cannot overflow.
  if (!v || !v->is_int() || v->magnitude > 2147483647ull) {
    // The flag is cleared here and not set again, so a caller can read a run of keys and test it
    // once at the end.
    complete = false;
    return 0;
  }
  const auto m = static_cast<int32_t>(v->magnitude);
  return v->negative ? -m : m;
}

uint64_t sat_add(uint64_t a, uint64_t b) {
  // Sums and products of sizes stick at the maximum instead of wrapping. A wrapped value could
  // come out small and pass a comparison with the section's size; a saturated one fails it.
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}
uint64_t sat_mul(uint64_t a, uint64_t b) {
  // The zero test guards the division; with a equal to 0 the plain product is already right.
  if (a != 0 && b > std::numeric_limits<uint64_t>::max() / a) return std::numeric_limits<uint64_t>::max();
  return a * b;
}

bool in_range(int64_t v, int64_t lo, int64_t hi) {
  return v >= lo && v <= hi;
}

float bf16_to_float(uint16_t b) {
  // BF16 is the upper half of a 32-bit float, so shifting it up by 16 bits is an exact widening:
  // 0x3F80 becomes 0x3F800000, which is 1.0.
  const uint32_t u = static_cast<uint32_t>(b) << 16;
  float f;
  std::memcpy(&f, &u, 4);
  return f;
}

// One accepted entry of the tensor directory.
struct Entry {
  std::string type;
  uint64_t offset = 0;
  uint64_t bytes = 0;
  bool has_scale = false;
  double scale = 0;
};

// The entry when its size matches its type and element count and it lies inside the section.
bool find_entry(const pack::JsonValue& table, const std::string& name, uint64_t values, uint64_t section,
                Entry& e) {
  const pack::JsonValue* t = table.member(name);
  if (!t || !t->is_object()) return false;
  const pack::JsonValue* type = t->member("type");
  if (type && !type->is_string()) return false;
  // An entry without a type counts as BF16, while a type that is present but not a string was
  // refused above.
  e.type = type ? type->text : "BF16";
  const pack::JsonValue* off = t->member("offset");
  const pack::JsonValue* bytes = t->member("bytes");
  if (!off || !bytes || !off->is_int() || !bytes->is_int() || off->negative || bytes->negative) return false;
  e.offset = off->magnitude;
  e.bytes = bytes->magnitude;
  // The size must match exactly, not merely be large enough, so a tensor stored with another shape
  // or type is caught here.
  uint64_t want = 0;
  if (e.type == "BF16") {
    want = sat_mul(values, 2);
  } else if (e.type == "Q8_0") {
    if (values % 32 != 0) return false;
    // Each 32 values take 34 bytes, so 4096 values must occupy 4352 bytes.
    want = sat_mul(values / 32, 34);
  } else if (e.type == "NVFP4_PLANES") {
    if (values % 64 != 0) return false;
    // Each 64 values take 36 bytes: one 128 x 64 matrix holds 8192 values and must occupy 4608
    // bytes.
    want = sat_mul(values / 64, 36);
  } else {
    return false;
  }
  // The order of the last two tests matters: once the offset is known to be within the section,
  // the unsigned subtraction cannot wrap. Even offsets keep the 16-bit values aligned.
  if (e.bytes != want || e.offset % 2 != 0 || e.offset > section || e.bytes > section - e.offset) return false;
  const pack::JsonValue* s = t->member("scale");
  // A missing scale is not an error at this point; the matrix loader refuses it for the one form
  // that needs it.
  e.has_scale = s && s->is_number();
  e.scale = e.has_scale ? s->as_double() : 0.0;
  return true;
}

}  // namespace

Dflash2Drafter::~Dflash2Drafter() {
  // Copies from the pinned buffers may still be queued: they finish before anything is freed.
  if (!allocations.empty() || !host_allocations_.empty()) cudaDeviceSynchronize();
  // Streams and events go after the wait and before the memory. Session rings need no step of
  // their own, because ensure_rings records each block in allocations.
  if (side_stream) cudaStreamDestroy(side_stream);
  if (early_stream) cudaStreamDestroy(early_stream);
  if (early_event) cudaEventDestroy(early_event);
  if (upload_event) cudaEventDestroy(upload_event);
  for (void* p : host_allocations_) cudaFreeHost(p);
  for (void* p : allocations) cudaFree(p);
  // Clears whatever error the calls above left on this thread, so that later CUDA code does not
  // pick it up.
  cudaGetLastError();
}

int32_t Dflash2Drafter::batch_group(int32_t block) {
  // Aims at 320 rows per group, held between 1 and 64 slots: a block of 8 gives 40 slots, 16 gives
  // 20, and 2 would give 160 but is cut to 64. The inner max avoids a division by zero.
  return std::max(1, std::min(320 / std::max(block, 1), 64));
}

bool Dflash2Drafter::read_settings(const pack::JsonValue& meta, const Dflash2Geometry& g, uint64_t section_bytes,
                                   Dflash2Settings& s, std::string& error) {
  // The checks run from presence to shape to limits, since later ones divide and multiply by
  // values that earlier ones have bounded. On failure the settings may be partly filled, so the
  // caller must not use them.
  const pack::JsonValue* d = meta.member("dflash2");
  if (!d || !d->is_object()) {
    error = "dflash2: the pack has no meta.dflash2";
    return false;
  }
  bool complete = true;
  s.layers = read_int(*d, "layers", complete);
  s.block = read_int(*d, "block", complete);
  s.mask_token_id = read_int(*d, "mask_token_id", complete);
  s.window = read_int(*d, "window", complete);
  s.heads = read_int(*d, "heads", complete);
  s.kv_heads = read_int(*d, "kv_heads", complete);
  s.head_dim = read_int(*d, "head_dim", complete);
  s.ff = read_int(*d, "ff", complete);
  s.conv_group = read_int(*d, "conv_group", complete);
  s.rank = read_int(*d, "rank", complete);
  s.top_k = read_int(*d, "top_k", complete);
  const pack::JsonValue* theta = d->member("rope_theta");
  const pack::JsonValue* eps = d->member("eps");
  const pack::JsonValue* causal = d->member("causal");
  const pack::JsonValue* targets = d->member("target_layers");
  if (!complete || !theta || !eps || !causal || !targets || !targets->is_array()) {
    error = "dflash2: meta.dflash2 lacks a setting";
    return false;
  }
  s.rope_theta = static_cast<float>(theta->as_double());
  s.eps = static_cast<float>(eps->as_double());
  s.causal = causal->boolean != 0;
  s.target_layers.clear();
  // The JSON value can count more elements than it holds; going on would silently drop target
  // layers and change the width of the captured rows.
  if (targets->element_count > targets->elements.size()) {
    error = "dflash2: more target layers than the engine reads";
    return false;
  }
  for (const pack::JsonValue& e : targets->elements) {
    // The last layer is excluded because a captured row is the input of layer + 1, which must
    // exist. With 48 layers the highest index accepted is 46.
    if (!e.is_int() || e.negative || g.n_layer < 2 || e.magnitude >= static_cast<uint64_t>(g.n_layer - 1)) {
      error = "dflash2: a target layer outside the model";
      return false;
    }
    s.target_layers.push_back(static_cast<int32_t>(e.magnitude));
  }
  const int64_t T = static_cast<int64_t>(s.target_layers.size());
  // Each divisor is tested for being at least 1 before its remainder is taken, and the
  // short-circuit order keeps it so. Zero heads pass the remainder test and are refused by the
  // range check below.
  if (!in_range(s.block, 2, 16) || s.layers < 1 || s.head_dim != 128 || s.kv_heads < 1 || s.heads % s.kv_heads != 0 ||
      s.conv_group < 1 || g.n_embd % s.conv_group != 0 || !in_range(s.top_k, 1, 64) || s.rank < 1 || s.window < 1 ||
      T < 1) {
    error = "dflash2: a drafter shape the engine does not run";
    return false;
  }
  constexpr int64_t kWide = 16777216, kMid = 1048576;
  const int64_t G = g.n_embd / s.conv_group;
  // These bounds keep the later size arithmetic small enough for 64 bits. 4 * G is the output
  // width of a convolution's kernel projection, and n_embd * T is the width of one captured row.
  const bool fits = in_range(g.n_embd, 1, kMid) && in_range(s.heads, 1, 8192) && in_range(s.kv_heads, 1, 8192) &&
                    in_range(s.head_dim, 1, kWide) && in_range(s.ff, 1, kMid) && in_range(s.conv_group, 1, kWide) &&
                    in_range(T, 1, kWide) && in_range(s.rank, 1, kMid) && in_range(s.window, 1, kMid) &&
                    4 * G <= kMid && g.n_embd * T <= kWide;
  if (!fits) {
    error = "dflash2: a drafter shape past the engine's limits";
    return false;
  }
  const auto E = static_cast<uint64_t>(g.n_embd);
  const uint64_t qw = static_cast<uint64_t>(s.heads) * s.head_dim, kvw = static_cast<uint64_t>(s.kv_heads) * s.head_dim;
  // Matrix values of one layer divided by n_embd: q and o give 2 * qw, k and v give 2 * kvw, the
  // three feed-forward matrices 3 * ff, and the two kernel projections 4 * G each.
  const uint64_t per_layer = sat_add(sat_add(2 * qw, 2 * kvw), sat_add(3 * static_cast<uint64_t>(s.ff), 8 * G));
  const uint64_t W = sat_add(sat_mul(E * E, T), sat_mul(sat_mul(s.layers, E), per_layer));
  // This is a lower bound: 9/16 byte per value is the densest accepted form, 36 bytes for 64
  // values. 16,000,000 matrix values thus need at least 9,000,000 bytes. Norms, base kernels and
  // the selector are left out of W; load_tensors checks each by its exact size. The first test
  // keeps W * 9 from overflowing.
  if (W >= std::numeric_limits<uint64_t>::max() / 9 || section_bytes < W * 9 / 16) {
    error = "dflash2: the drafter's shapes do not fit its section";
    return false;
  }
  return true;
}

void* Dflash2Drafter::alloc(uint64_t bytes) {
  // After one failure every further request returns null at once, which lets load make a long run
  // of allocations and test alloc_failed_ afterwards.
  if (alloc_failed_) return nullptr;
  void* p = nullptr;
  // The 16-byte minimum gives a real pointer even for a request of zero bytes. The contents are
  // not initialised.
  if (cudaMalloc(&p, std::max<uint64_t>(bytes, 16)) != cudaSuccess) {
    cudaGetLastError();
    alloc_failed_ = true;
    return nullptr;
  }
  allocations.push_back(p);
  return p;
}

void* Dflash2Drafter::alloc_host(uint64_t bytes) {
  if (alloc_failed_) return nullptr;
  void* p = nullptr;
  if (cudaMallocHost(&p, std::max<uint64_t>(bytes, 16)) != cudaSuccess) {
    cudaGetLastError();
    alloc_failed_ = true;
    return nullptr;
  }
  // Unlike device blocks, pinned ones start zeroed, over the same rounded size that was allocated.
  std::memset(p, 0, std::max<uint64_t>(bytes, 16));
  host_allocations_.push_back(p);
  return p;
}

bool Dflash2Drafter::load_tensors(const pack::JsonValue& table, const std::vector<uint8_t>& bytes,
                                  std::string& error) {
  const Dflash2Settings& s = settings;
  const uint64_t size = bytes.size();
  const int64_t E = n_embd, L = hidden_width();
  void* q8_scratch = nullptr;
  uint64_t q8_capacity = 0;
  // The section exists twice during this call: `bytes` on the host, read for vectors, and
  // `weights` on the device, into which matrices and codebooks point.
  auto* base = static_cast<uint8_t*>(weights);
  auto wrong = [&](const std::string& name) {
    error = "dflash2: tensor " + name + " is missing or has the wrong size or type";
  };
  auto vector = [&](const std::string& name, int64_t values) -> float* {
    // The helpers return at once when an error is set, so the first message survives and the calls
    // below need no checks between them. This relies on error being empty on entry, which load
    // ensures.
    if (!error.empty()) return nullptr;
    Entry e;
    if (!find_entry(table, name, static_cast<uint64_t>(values), size, e)) {
      wrong(name);
      return nullptr;
    }
    if (e.type != "BF16") {
      error = "dflash2: tensor " + name + " is not BF16";
      return nullptr;
    }
    // Vectors are used as 32-bit floats, so they are widened on the host and get their own device
    // block of twice the stored size.
    std::vector<float> wide(static_cast<size_t>(values));
    for (int64_t i = 0; i < values; ++i) {
      uint16_t b;
      std::memcpy(&b, bytes.data() + e.offset + 2 * i, 2);
      wide[static_cast<size_t>(i)] = bf16_to_float(b);
    }
    auto* dev = static_cast<float*>(alloc(static_cast<uint64_t>(values) * 4));
    if (!dev || cudaMemcpy(dev, wide.data(), wide.size() * 4, cudaMemcpyHostToDevice) != cudaSuccess) {
      cudaGetLastError();
      error = "dflash2: out of device memory";
      return nullptr;
    }
    return dev;
  };
  auto codebook = [&](const std::string& name, int64_t values) -> const uint16_t* {
    if (!error.empty()) return nullptr;
    Entry e;
    if (!find_entry(table, name, static_cast<uint64_t>(values), size, e)) {
      wrong(name);
      return nullptr;
    }
    if (e.type != "BF16") {
      error = "dflash2: tensor " + name + " is not BF16";
      return nullptr;
    }
    // Codebooks stay BF16 inside the uploaded section. The pointer is borrowed from `weights` and
    // must not be freed by itself.
    return reinterpret_cast<const uint16_t*>(base + e.offset);
  };
  auto matrix = [&](const std::string& name, int64_t rows, int64_t cols, DraftWeight& w) {
    if (!error.empty()) return;
    Entry e;
    // The products read matrices in 16-byte steps: an entry off that grid is refused here
    // rather than ending the process in a launch.
    if (!find_entry(table, name, static_cast<uint64_t>(rows) * static_cast<uint64_t>(cols), size, e) ||
        e.offset % 16 != 0) {
      wrong(name);
      return;
    }
    w = DraftWeight{};
    w.data = base + e.offset;
    // A BF16 matrix is used as uploaded; the default form 2 already describes it.
    if (e.type == "BF16") return;
    if (e.type == "NVFP4_PLANES") {
      if (rows % 128 != 0 || cols % 64 != 0 || !e.has_scale) {
        error = "dflash2: NVFP4 tensor " + name + " lacks its scale or has a shape the engine does not run";
        return;
      }
      const float scale = static_cast<float>(e.scale);
      // The scale lives in device memory, in a block of its own, because DraftWeight holds a
      // pointer to it and not the value.
      auto* dev = static_cast<float*>(alloc(4));
      if (!dev || cudaMemcpy(dev, &scale, 4, cudaMemcpyHostToDevice) != cudaSuccess) {
        cudaGetLastError();
        error = "dflash2: out of device memory";
        return;
      }
      w.scale = dev;
      w.form = 1;
      return;
    }
    // Q8_0 blocks become Q8 planes in place, through a scratch copy of the blocks.
    if (e.bytes > q8_capacity) {
      if (q8_scratch) cudaFree(q8_scratch);
      q8_scratch = nullptr;
      q8_capacity = 0;
      if (cudaMalloc(&q8_scratch, e.bytes) != cudaSuccess) {
        cudaGetLastError();
        q8_scratch = nullptr;
        error = "dflash2: out of device memory";
        return;
      }
      q8_capacity = e.bytes;
    }
    if (cudaMemcpy(q8_scratch, base + e.offset, e.bytes, cudaMemcpyDeviceToDevice) != cudaSuccess) {
      cudaGetLastError();
      error = "dflash2: load failed";
      return;
    }
    // The planes are written over the blocks they are made from, so the source has to be the copy.
    kernels::wgemm::wgemm_q8_planes(q8_scratch, rows, cols, base + e.offset, nullptr);
    // The conversion must finish before the next matrix overwrites or frees the scratch.
    if (cudaDeviceSynchronize() != cudaSuccess) {
      cudaGetLastError();
      error = "dflash2: load failed";
      return;
    }
    w.form = 3;
  };
  matrix("fc.weight", E, L, fc);
  hidden_norm = vector("hidden_norm.weight", E);
  final_norm = vector("norm.weight", E);
  matrix("candidate_selector.hidden_projection.weight", s.rank, E, selector_proj);
  selector_vocab = 0;
  if (const pack::JsonValue* pc = table.member("candidate_selector.predecessor_codebook")) {
    const pack::JsonValue* b = pc->member("bytes");
    // The number of codebook rows is not a setting but follows from the size: with rank 256,
    // 512000 bytes give 1000 rows. The division drops a remainder, but the exact size check then
    // refuses such an entry, and the successor codebook must have the same row count.
    if (b && b->is_int() && !b->negative) selector_vocab = static_cast<int64_t>(b->magnitude / 2 / s.rank);
  }
  predecessor_codebook = codebook("candidate_selector.predecessor_codebook", selector_vocab * s.rank);
  successor_codebook = codebook("candidate_selector.successor_codebook", selector_vocab * s.rank);
  layer_weights.assign(static_cast<size_t>(s.layers), DraftLayerWeights{});
  for (int32_t i = 0; i < s.layers && error.empty(); ++i) {
    DraftLayerWeights& y = layer_weights[static_cast<size_t>(i)];
    const std::string p = "layers." + std::to_string(i) + ".";
    matrix(p + "self_attn.q_proj.weight", qw_, E, y.q_proj);
    matrix(p + "self_attn.k_proj.weight", kvw_, E, y.k_proj);
    matrix(p + "self_attn.v_proj.weight", kvw_, E, y.v_proj);
    matrix(p + "self_attn.o_proj.weight", E, qw_, y.o_proj);
    matrix(p + "mlp.gate_proj.weight", s.ff, E, y.gate_proj);
    matrix(p + "mlp.up_proj.weight", s.ff, E, y.up_proj);
    matrix(p + "mlp.down_proj.weight", E, s.ff, y.down_proj);
    matrix(p + "attention_conv.kernel_projection.weight", 4 * groups_, E, y.attn_conv_proj);
    matrix(p + "mlp_conv.kernel_projection.weight", 4 * groups_, E, y.mlp_conv_proj);
    // q, k and v are multiplied as one group over the same packed input, and so are gate and up,
    // so the members of a group must share a form.
    if (error.empty() && (y.q_proj.form != y.k_proj.form || y.q_proj.form != y.v_proj.form ||
                          y.gate_proj.form != y.up_proj.form))
      error = "dflash2: layer " + std::to_string(i) + "'s projections of one product are stored in different types";
    y.input_norm = vector(p + "input_layernorm.weight", E);
    y.post_attention_norm = vector(p + "post_attention_layernorm.weight", E);
    y.q_norm = vector(p + "self_attn.q_norm.weight", s.head_dim);
    y.k_norm = vector(p + "self_attn.k_norm.weight", s.head_dim);
    y.attn_conv_base = vector(p + "attention_conv.base_kernel", 4 * E);
    y.mlp_conv_base = vector(p + "mlp_conv.base_kernel", 4 * E);
  }
  // Reached after errors too, since the helpers record a failure instead of leaving the function.
  if (q8_scratch) cudaFree(q8_scratch);
  return error.empty();
}

bool Dflash2Drafter::load(const pack::PackSection& section, const pack::PackSection& vocab,
                          const pack::JsonValue& meta, const Dflash2Geometry& geometry, int64_t sessions,
                          std::string& error) {
  // load_tensors treats a non-empty error as a failure that already happened, so a message left
  // over from an earlier call must go first.
  error.clear();
  if (!read_settings(meta, geometry, section.size(), settings, error)) return false;
  draft_vocab = vocab;
  const pack::JsonValue* table = meta.member("dflash2")->member("tensors");
  if (!table || !table->is_object()) {
    error = "dflash2: meta.dflash2 has no tensor table";
    return false;
  }
  const Dflash2Settings& s = settings;
  // These widths must be set before load_tensors, which derives the tensor shapes from them and
  // from hidden_width(), and before ensure_rings, which sizes its block with kvw_.
  n_embd = geometry.n_embd;
  qw_ = static_cast<int64_t>(s.heads) * s.head_dim;
  kvw_ = static_cast<int64_t>(s.kv_heads) * s.head_dim;
  groups_ = n_embd / s.conv_group;
  {
    // The scope releases the host copy of the section before the remaining buffers are made.
    std::vector<uint8_t> bytes;
    if (!section.read_all(bytes, error)) return false;
    weights = alloc(bytes.size());
    if (!weights || cudaMemcpy(weights, bytes.data(), bytes.size(), cudaMemcpyHostToDevice) != cudaSuccess) {
      cudaGetLastError();
      error = "dflash2: the weights do not fit on the device";
      return false;
    }
    if (!load_tensors(*table, bytes, error)) return false;
    if (cudaDeviceSynchronize() != cudaSuccess) {
      cudaGetLastError();
      error = "dflash2: load failed on the device";
      return false;
    }
  }
  // A ring keeps 64 rows beyond the attention window, so a window of 1024 gives 1088 rows.
  // ensure_rings needs this value set.
  ring_rows = static_cast<uint64_t>(s.window) + 64;
  const int64_t S = std::max<int64_t>(sessions, 1);
  // Every session gets a slot with null pointers, but only session 0's rings are allocated here;
  // the others wait for ensure_rings.
  rings.assign(static_cast<size_t>(S), std::vector<RingPair>(static_cast<size_t>(s.layers)));
  if (!ensure_rings(0, error)) return false;
  // R is the largest number of block rows in one pass: 100 sessions with a block of 8 give 64 * 8
  // = 512.
  const int64_t L = hidden_width(), E = n_embd, R = std::min<int64_t>(S, 64) * s.block;
  for (Dflash2Lane& lane : lanes) {
    lane.hidden = static_cast<float*>(alloc(static_cast<uint64_t>(kDflash2LaneRows * L * 4)));
    lane.packed = static_cast<uint16_t*>(alloc(static_cast<uint64_t>(kDflash2LaneRows * L * 2)));
    lane.fc_out = static_cast<float*>(alloc(static_cast<uint64_t>(kDflash2LaneRows * E * 4)));
    lane.k_rows = static_cast<float*>(alloc(static_cast<uint64_t>(kDflash2LaneRows * kvw_ * 4)));
    lane.v_rows = static_cast<float*>(alloc(static_cast<uint64_t>(kDflash2LaneRows * kvw_ * 4)));
    // A position is a triplet of 32-bit integers, hence 12 bytes. The pinned ring holds four times
    // as many triplets as the lane has rows.
    lane.positions = static_cast<int32_t*>(alloc(kDflash2LaneRows * 12));
    lane.host_positions = static_cast<int32_t*>(alloc_host(kDflash2StagedTriplets * 12));
    lane.cursor = 0;
  }
  max_rows = static_cast<int32_t>(R);
  const auto u = [](int64_t v) { return static_cast<uint64_t>(v); };
  att_rows = ring_rows + 64;
  norm_rows = static_cast<float*>(alloc(u(R * E * 4)));
  x_rows = static_cast<float*>(alloc(u(R * E * 4)));
  conv_kernels = static_cast<float*>(alloc(u(R * 4 * groups_ * 4)));
  q_rows = static_cast<float*>(alloc(u(R * qw_ * 4)));
  attn_rows = static_cast<float*>(alloc(u(R * qw_ * 4)));
  proj_out = static_cast<float*>(alloc(u(R * E * 4)));
  gate_rows = static_cast<float*>(alloc(u(R * s.ff * 4)));
  up_rows = static_cast<float*>(alloc(u(R * s.ff * 4)));
  attn_scratch = static_cast<float*>(alloc(u(
      4 * kernels::gqa_window_attn_scratch(static_cast<int64_t>(att_rows) + s.block, static_cast<int32_t>(R),
                                           s.heads, s.head_dim))));
  selector_rows = static_cast<float*>(alloc(u(R * s.rank * 4)));
  // One row fewer than the block, since its first row is the accepted token and the rest are mask
  // tokens.
  mask_rows = static_cast<float*>(alloc(u((s.block - 1) * E * 4)));
  pairs_scratch = static_cast<float*>(alloc(u(4 * kernels::candidate_pairs_size(s.top_k, s.block - 1))));
  head_in = alloc(u(2 * R * E + 4096));
  candidates = static_cast<float*>(alloc(u(R * kDflash2CandidateEntries * 4)));
  segs = alloc(sizeof(kernels::WindowSegs));
  if (!alloc_failed_) {
    // Stream and event failures are folded into alloc_failed_, so the single check below covers
    // them along with the buffers.
    if (cudaStreamCreateWithFlags(&side_stream, cudaStreamNonBlocking) != cudaSuccess ||
        cudaStreamCreateWithFlags(&early_stream, cudaStreamNonBlocking) != cudaSuccess ||
        cudaEventCreateWithFlags(&early_event, cudaEventDisableTiming) != cudaSuccess) {
      cudaGetLastError();
      alloc_failed_ = true;
    }
  }
  mask_ready = false;
  tokens = static_cast<int32_t*>(alloc(u((4 * R + 64) * 4)));
  zero_ids = static_cast<int32_t*>(alloc(u((R + 64) * 4)));
  out_ids = static_cast<int32_t*>(alloc(u((R + 64) * 4)));
  out_probs = static_cast<float*>(alloc(u((R + 64) * 4)));
  host_tokens = static_cast<int32_t*>(alloc_host(u((4 * R + 64) * 4)));
  host_ids = static_cast<int32_t*>(alloc_host(u((R + 64) * 4)));
  host_probs = static_cast<float*>(alloc_host(u((R + 64) * 4)));
  if (alloc_failed_) {
    error = "dflash2: out of device memory for its rings and scratch";
    return false;
  }
  cudaMemset(zero_ids, 0, u((R + 64) * 4));
  // The workspace: the largest any product of the drafter asks, per lane.
  int64_t need[2] = {0, 0};
  // Sizes are asked for every weight form, whichever ones the tensors use. Passing `need` makes
  // run_products a dry run, which is why the output, the packed input and the stream may be null.
  for (int form = 1; form <= 3; ++form) {
    DraftWeight probe;
    probe.form = form;
    probe.data = weights;
    auto size = [&](std::initializer_list<int64_t> widths, int64_t k, int64_t rows, int kind) {
      std::vector<Product> p;
      for (int64_t w : widths) p.push_back({&probe, w, nullptr});
      run_products(p.data(), static_cast<int>(p.size()), k, nullptr, rows, lanes[0].workspace, kind, nullptr, need);
    };
    const int64_t lane = kDflash2LaneRows;
    // The first two cases are the commit products over a lane's 2048 rows; those after them are
    // the layer and selector products over at most R block rows.
    size({E}, L, lane, 3);
    size({kvw_, kvw_, kvw_}, E, lane, 0);
    size({4 * groups_}, E, R, 0);
    size({qw_, kvw_, kvw_}, E, R, 0);
    size({E}, qw_, R, 2);
    size({s.ff, s.ff}, E, R, 1);
    size({E}, s.ff, R, 2);
    size({s.rank}, E, R, 0);
  }
  for (Dflash2Lane& lane : lanes) {
    lane.workspace.partial_count = need[0];
    lane.workspace.counter_count = need[1];
    lane.workspace.partials = static_cast<float*>(alloc(u(need[0] * 4)));
    lane.workspace.counters = static_cast<int32_t*>(alloc(u(need[1] * 4)));
    // The floor of 4 entries is the same 16 bytes that alloc gives at least, so the clearing stays
    // in bounds when the need is zero.
    if (lane.workspace.counters) cudaMemset(lane.workspace.counters, 0, u(std::max<int64_t>(need[1], 4) * 4));
    if (lane.workspace.partials) cudaMemset(lane.workspace.partials, 0, u(std::max<int64_t>(need[0], 4) * 4));
  }
  if (alloc_failed_) {
    error = "dflash2: out of device memory for its workspace";
    return false;
  }
  std::vector<int32_t> masks(static_cast<size_t>(R), s.mask_token_id);
  // The first R tokens start as mask ids. The wait also completes the clears queued above, so load
  // returns with the buffers ready and reports a device failure here rather than in a later draft.
  if (cudaMemcpy(tokens, masks.data(), masks.size() * 4, cudaMemcpyHostToDevice) != cudaSuccess ||
      cudaDeviceSynchronize() != cudaSuccess) {
    cudaGetLastError();
    error = "dflash2: load failed on the device";
    return false;
  }
  kernels::RopeSpec r;
  r.n_rot = s.head_dim;
  r.base = s.rope_theta;
  r.scaling = kernels::RopeScaling{};
  rope_ = kernels::rope_spec_fill(r);
  return true;
}

uint64_t Dflash2Drafter::ring_bytes() const {
  // The factor 4 covers a key and a value of 2 bytes each. With 1088 rows and kvw_ of 512, one
  // layer takes 2228224 bytes.
  return ring_rows * static_cast<uint64_t>(kvw_) * static_cast<uint64_t>(settings.layers) * 4;
}

bool Dflash2Drafter::holds_session(int64_t session) const {
  // Layer 0 can stand for the whole set because ensure_rings fills in the pointers of all layers
  // together, after its last failure point.
  return session >= 0 && static_cast<uint64_t>(session) < rings.size() && !rings[static_cast<size_t>(session)].empty() &&
         rings[static_cast<size_t>(session)][0].key != nullptr;
}

bool Dflash2Drafter::ensure_rings(int64_t session, std::string& error) {
  if (session < 0 || static_cast<uint64_t>(session) >= rings.size()) {
    error = "dflash2: rings for a session the drafter does not hold";
    return false;
  }
  // Repeated calls are cheap and leave the contents of existing rings alone.
  if (holds_session(session)) return true;
  const uint64_t bytes = ring_bytes();
  void* block = nullptr;
  // Allocates directly and not through alloc, so running out of memory for one session does not
  // set alloc_failed_ and a later call can try again.
  cudaError_t e = cudaMalloc(&block, bytes);
  if (e != cudaSuccess) {
    cudaGetLastError();
    error = std::string("dflash2: a session's rings: ") + cudaGetErrorString(e);
    return false;
  }
  e = cudaMemset(block, 0, bytes);
  // The clear may still be running when cudaMemset returns; waiting for it keeps a later commit on
  // another stream from being overwritten by zeros.
  if (e == cudaSuccess) e = cudaDeviceSynchronize();
  if (e != cudaSuccess) {
    cudaGetLastError();
    cudaFree(block);
    error = std::string("dflash2: zeroing a session's rings: ") + cudaGetErrorString(e);
    return false;
  }
  // From here the destructor owns the block. The failure path above frees it by hand because it
  // was not yet listed.
  allocations.push_back(block);
  const uint64_t layer_bytes = ring_rows * static_cast<uint64_t>(kvw_) * 4;
  auto& set = rings[static_cast<size_t>(session)];
  for (size_t j = 0; j < set.size(); ++j) {
    // All layers share one block. Within a layer's share the keys fill the first half and the
    // values the second: of 2228224 bytes, the values start at 1114112.
    set[j].key = static_cast<uint8_t*>(block) + j * layer_bytes;
    set[j].value = static_cast<uint8_t*>(block) + j * layer_bytes + layer_bytes / 2;
  }
  if (session != 0)
    platform::log_info(kTag, "session %d's ring set: %.1f MiB on the device", static_cast<int>(session),
                       static_cast<double>(bytes) / 1048576.0);
  return true;
}

int64_t Dflash2Drafter::device_bytes(const Dflash2Settings& s, const Dflash2Geometry& g, int64_t slots,
                                     uint64_t section_bytes, uint64_t head_bytes) {
  // The same cap of 64 sessions as in load, so the row count here matches its R.
  const int64_t S = std::min<int64_t>(std::max<int64_t>(slots, 1), 64);
  const int64_t E = g.n_embd, T = static_cast<int64_t>(s.target_layers.size());
  // Counts one byte per head weight, which gives the vocabulary rows. The tests for zero let this
  // run on settings that have not been checked.
  const int64_t V = E > 0 ? static_cast<int64_t>(head_bytes) / E : 0;
  const int64_t qw = static_cast<int64_t>(s.heads) * s.head_dim;
  const int64_t G = s.conv_group > 0 ? E / s.conv_group : 0;
  const int64_t rows = static_cast<int64_t>(s.block) * S;
  int64_t total = E * T * 12288;
  total += kernels::head_topk::head_topk_scratch_bytes(V, rows);
  // The ring term covers a single session, in line with load; rings that ensure_rings adds later
  // come on top of the estimate.
  total += 4 * (static_cast<int64_t>(s.layers) * s.kv_heads * s.head_dim * (s.window + 64) +
                kernels::candidate_pairs_size(s.top_k, s.block - 1) + E * (s.block - 1) +
                kernels::gqa_window_attn_scratch(static_cast<int64_t>(s.window) + s.block + 64,
                                                 static_cast<int32_t>(rows), s.heads, s.head_dim));
  // The lone E is the head input at 2 bytes per value; the inner factor of 2 raises the other
  // terms to 4-byte floats.
  total += 2 * rows * (E + 2 * (3 * (qw + s.ff) + 4 * (E + G) + s.rank + 130));
  // The section counts in full because it stays on the device, and a flat 64 MiB is added for what
  // the terms above do not itemise.
  return total + static_cast<int64_t>(section_bytes) + (int64_t{64} << 20);
}

}  // namespace trevik::models::qwen4exp
