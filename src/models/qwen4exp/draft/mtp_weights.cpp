// The draft layer's dense index, its geometry and VRAM estimate, the weight lookups and the
// weight part of the drafter's set-up.
#include <cuda_runtime.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <type_traits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "models/qwen4exp/draft/mtp_drafter.h"
#include "models/qwen4exp/serve/hc_copies.h"
#include "pack/hc_tables.h"
#include "platform/gpu/device_scope.h"
#include "platform/log.h"
#include "platform/trace_settings.h"

namespace trevik::models::qwen4exp {

namespace {

// Rounds up to a multiple of 256: 0 stays 0, 256 stays 256 and 300 becomes 512.
uint64_t up256(uint64_t v) { return (v + 255) / 256 * 256; }

std::atomic<float> g_ram_expert_mb{0.0f};

// Whether [offset, offset + bytes) lies inside a section of `size` bytes, without overflow.
bool inside(const DenseEntry& e, uint64_t size) { return e.offset <= size && e.bytes <= size - e.offset; }

// The result is false in every case, so that a caller can fill in the error and leave in one
// statement.
bool past_section(const DenseEntry& e, std::string& error) {
  error = "mtp: the dense index names bytes past the dense section: " + e.name;
  return false;
}

// Accepts a decimal number only if it takes up the whole string; empty text, trailing characters
// and values out of range are refused, and out is then left alone.
bool parse_i64(const std::string& s, int64_t& out) {
  if (s.empty()) return false;
  char* end = nullptr;
  // strtoll sets errno on overflow but does not clear it, so an old value would look like a
  // failure.
  errno = 0;
  const long long v = std::strtoll(s.c_str(), &end, 10);
  if (errno != 0 || *end != '\0') return false;
  out = v;
  return true;
}

bool parse_u64(const std::string& s, uint64_t& out) {
  // The sign has to be refused by hand: strtoull takes "-1" and returns 18446744073709551615.
  if (s.empty() || s[0] == '-' || s[0] == '+') return false;
  char* end = nullptr;
  errno = 0;
  const unsigned long long v = std::strtoull(s.c_str(), &end, 10);
  if (errno != 0 || *end != '\0') return false;
  out = v;
  return true;
}

}  // namespace

void set_ram_expert_mb(float mb) { g_ram_expert_mb.store(mb); }
float ram_expert_mb() { return g_ram_expert_mb.load(); }

// Recognises the mixing matrices that can be replaced by 8-bit copies. The byte count must match
// two bytes per value, so 8 by 1024 needs exactly 16384. Both vram_bytes and init rely on this
// test to leave the same entries out.
bool DenseEntry::is_hc_matrix() const {
  return type == "bf16" && name.find("hyper_connection") != std::string::npos &&
         name.find("input_mix_weight_") != std::string::npos && dim0 > 0 && dim1 > 0 &&
         bytes == static_cast<uint64_t>(dim0) * static_cast<uint64_t>(dim1) * 2;
}

// Reads one tensor per line as six fields split at white space: name, type, two dimensions, offset
// and byte count. Blank lines and lines starting with # are skipped, and text after the sixth
// field is ignored. One bad line empties the whole result, so callers never see half an index.
bool parse_dense_index(const std::string& text, std::vector<DenseEntry>& out, std::string& error) {
  out.clear();
  size_t at = 0;
  // With <= the last line counts even without a line break. After the end of the text is reached,
  // at becomes size + 1 and the loop stops; empty text gives an empty index and succeeds.
  while (at <= text.size()) {
    size_t nl = text.find('\n', at);
    if (nl == std::string::npos) nl = text.size();
    std::string line = text.substr(at, nl - at);
    at = nl + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    std::istringstream in(line);
    std::string f[6];
    // Fields that are not there stay empty, and the checks on type and numbers below refuse them.
    for (std::string& s : f) in >> s;
    DenseEntry e;
    e.name = f[0];
    e.type = f[1];
    if (e.type.empty() || !parse_i64(f[2], e.dim0) || !parse_i64(f[3], e.dim1) || !parse_u64(f[4], e.offset) ||
        !parse_u64(f[5], e.bytes)) {
      out.clear();
      error = "mtp: malformed dense index line: " + line;
      return false;
    }
    out.push_back(std::move(e));
  }
  return true;
}

// An absent section and a failed read give the same error, which names the path; the reader's own
// reason is not passed on.
bool read_dense_index(const pack::PackSection& section, std::vector<DenseEntry>& out, std::string& error) {
  std::vector<uint8_t> bytes;
  std::string why;
  if (section.empty() || !section.read_all(bytes, why)) {
    error = "mtp: cannot open " + section.path;
    return false;
  }
  return parse_dense_index(std::string(bytes.begin(), bytes.end()), out, error);
}

// Bytes of one expert's three matrices at 18 bytes per 64 values. The multiplication comes first
// so that no fraction is lost early: with expert_ffn 1024 and hidden 2048 it is 6291456 * 18 / 64
// = 1769472.
uint64_t mtp_expert_bytes(const StateGeometry& g) {
  return 3 * static_cast<uint64_t>(g.expert_ffn) * static_cast<uint64_t>(g.hidden) * 18 / 64;
}

// Takes over the target's geometry but counts the draft layer's own experts from the size of their
// section; a remainder shorter than one expert is ignored. If not even one fits, the target's
// count stays, and init then rejects the section as too short.
StateGeometry& mtp_geometry(StateGeometry& dst, const MtpSections& sections, const StateGeometry& target) {
  dst = target;
  const uint64_t one = mtp_expert_bytes(target);
  const uint64_t size = sections.experts.size();
  if (one > 0 && size >= one) dst.experts = static_cast<int64_t>(size / one);
  return dst;
}

// Adds up the dense weights, their FP8 copies if there are any, and the experts. K/V, stores and
// the working arena are not included. It follows the layout rules of init, so a change to the
// packing there has to be made here too.
bool MtpWeights::vram_bytes(const MtpSections& sections, const StateGeometry& g, uint64_t& bytes,
                            std::string& error) {
  bytes = 0;
  std::vector<DenseEntry> index;
  if (!read_dense_index(sections.dense_index, index, error)) return false;
  const uint64_t section_size = sections.dense.size();
  // Every entry must lie inside the dense section, whichever form the weights are loaded in.
  for (const DenseEntry& e : index)
    if (!inside(e, section_size)) return past_section(e, error);
  if (!pack::HcFp8Table::entries().empty()) {
    bytes = section_size;
    // FP8 copies come on top of the full section. Each takes two bytes per row plus one byte per
    // value, both rounded up: 100 rows by 300 columns give 256 + 30208 bytes.
    for (const auto& [name, e] : pack::HcFp8Table::entries())
      if (name.rfind("mtp.", 0) == 0)
        bytes += up256(static_cast<uint64_t>(e.rows) * 2) + up256(static_cast<uint64_t>(e.rows) * e.cols);
  } else {
    // The same packing as in init: every entry that stays starts at a multiple of 256, and the
    // mixing matrices take no dense space.
    uint64_t size = 0;
    for (const DenseEntry& e : index)
      if (!e.is_hc_matrix()) size = up256(size) + e.bytes;
    bytes = size;
  }
  bytes += mtp_expert_bytes(g) * static_cast<uint64_t>(g.experts < 0 ? 0 : g.experts);
  return true;
}

// Returns the first entry of that name whatever its type. The pointer leads into dense_index, so
// it is invalid once entries are added or the index is cleared.
const DenseEntry* MtpDrafter::tensor_info(const std::string& name) const {
  for (const DenseEntry& e : dense_index)
    if (e.name == name) return &e;
  return nullptr;
}

namespace {

// The type has to match as well, because init_hc_copies can add an fp8 entry under the name of a
// bf16 one.
const DenseEntry* find_typed(const std::vector<DenseEntry>& index, const std::string& name, const char* type) {
  for (const DenseEntry& e : index)
    if (e.name == name && e.type == type) return &e;
  return nullptr;
}

}  // namespace

// Entries with a device pointer of their own were left out of the dense block, so that pointer
// goes first; their offset does not lead into the block. Null means that there is no such tensor
// or no dense block yet.
const void* MtpDrafter::lookup_tensor(const std::string& name) const {
  const DenseEntry* e = find_typed(dense_index, name, "bf16");
  if (!e) return nullptr;
  if (e->device) return e->device;
  return dense ? dense + e->offset : nullptr;
}

const float* MtpDrafter::lookup_f32(const std::string& name) const {
  const DenseEntry* e = find_typed(dense_index, name, "f32");
  return e && dense ? reinterpret_cast<const float*>(dense + e->offset) : nullptr;
}

// Prefers the FP8 copy that init_hc_copies registered and otherwise falls back to what
// lookup_tensor finds.
const void* MtpDrafter::lookup_mix(const std::string& name) const {
  const DenseEntry* e = find_typed(dense_index, name, "fp8");
  if (e && e->device) return e->device;
  return lookup_tensor(name);
}

const void* MtpDrafter::lookup_q8(const std::string& name) const {
  const DenseEntry* e = find_typed(dense_index, name, "q8_0");
  return e && dense ? dense + e->offset : nullptr;
}

// Sets the drafter up in a fixed order, since later steps use what earlier ones leave in the
// members. Weights are not read here but handed to the plan as copy items, so the device buffers
// must stay in place until it has run. After a failure, what was allocated so far stays in the
// members for release().
bool MtpDrafter::init(const MtpSections& sections, const StateGeometry& geometry, NativeState& bound,
                      int64_t max_t, core::LoadPlan& plan, std::string& error, int64_t context_limit) {
  cudaGetDevice(&device);
  core::DeviceScope scope(device);
  g = geometry;
  state = &bound;
  // A solo state that bind_solo has already set is kept.
  if (!solo_state) solo_state = &bound;
  T = max_t;
  vocab_section = sections.draft_vocab;
  if (T < 1 || T > 16) {
    error = "mtp: max_t out of range";
    return false;
  }
  const auto started = std::chrono::steady_clock::now();

  // The dense weights.
  if (!read_dense_index(sections.dense_index, dense_index, error)) return false;
  if (sections.dense.empty() || !sections.dense.valid()) {
    error = "mtp: cannot read " + sections.dense.path;
    return false;
  }
  const uint64_t section_size = sections.dense.size();
  // This check has to come before the packing below, which replaces the file offsets with offsets
  // in the device block.
  for (const DenseEntry& e : dense_index)
    if (!inside(e, section_size)) return past_section(e, error);
  const bool fp8 = !pack::HcFp8Table::entries().empty();
  // Keeps the file offsets, which the copy items still need after e.offset has been rewritten.
  std::vector<uint64_t> source_offset(dense_index.size(), 0);
  uint64_t size = 0;
  if (fp8) {
    size = section_size;
  } else {
    uint64_t left_out = 0;
    for (size_t i = 0; i < dense_index.size(); ++i) {
      DenseEntry& e = dense_index[i];
      source_offset[i] = e.offset;
      // Such a matrix goes to the card as an 8-bit copy only. Its device pointer then tells the
      // copy loop and the lookups that the dense block does not hold it.
      if (e.is_hc_matrix()) {
        e.device = Hc8Source::copy_to_device("mtp." + e.name, nullptr, static_cast<int32_t>(e.dim0),
                                             static_cast<int32_t>(e.dim1), plan);
        if (!e.device) {
          error = "mtp: no 8-bit copy of " + e.name;
          return false;
        }
        left_out += e.bytes;
        continue;
      }
      // An entry of 1000 bytes at offset 0 puts the next one at 1024.
      e.offset = up256(size);
      size = e.offset + e.bytes;
    }
    platform::log_info("trevik hc8", "the draft layer's hyper-connection matrices as 8-bit copies only (%.1f MiB of bf16 left out)",
                       static_cast<double>(left_out) / 1048576.0);
  }
  // An empty size still asks for 256 bytes, so dense is not null after success; the lookups take a
  // null dense as not loaded.
  if (cudaMalloc(reinterpret_cast<void**>(&dense), size ? size : 256) != cudaSuccess) {
    const std::string why = cudaGetErrorString(cudaGetLastError());
    dense = nullptr;
    size_t free = 0, total = 0;
    const bool known = core::cuda_mem_get_info(free, total) == 0;
    error = "mtp: dense weights allocation failed (" + why + "), requested " + std::to_string(size >> 20) +
            " MiB, CUDA0 free " + (known ? std::to_string(free >> 20) + " MiB" : std::string("unknown"));
    return false;
  }
  const int32_t file = plan.file_index(sections.dense.path);
  const auto item = [&](uint64_t from, uint64_t bytes, void* to) {
    core::CopyItem c;
    c.file = file;
    c.source_offset = from;
    c.length = bytes;
    c.device_destination = reinterpret_cast<uint64_t>(to);
    c.destination_device = device;
    c.output_bytes = bytes;
    plan.add_item(c);
  };
  // With FP8 tables the section is copied in one piece and the index offsets hold unchanged.
  // Otherwise each remaining entry gets its own item, from its old file offset to its new place.
  if (fp8) {
    if (size) item(sections.dense.offset, size, dense);
  } else {
    // The padding between packed entries is covered by no copy item, so it is cleared here.
    cudaMemset(dense, 0, size ? size : 256);
    for (size_t i = 0; i < dense_index.size(); ++i) {
      const DenseEntry& e = dense_index[i];
      if (e.device || e.bytes == 0) continue;
      item(sections.dense.offset + source_offset[i], e.bytes, dense + e.offset);
    }
  }
  dense_bytes = size;
  vram_bytes += size;

  // The routed experts.
  const uint64_t need = mtp_expert_bytes(g) * static_cast<uint64_t>(g.experts < 0 ? 0 : g.experts);
  if (sections.experts.empty() || !sections.experts.valid() || sections.experts.size() < need || need == 0) {
    error = "mtp: " + sections.experts.path + " is missing or shorter than the draft layer's experts";
    return false;
  }
  // The router picks the session's routed count among the layer's experts.
  if (state != nullptr && state->routed_k > g.experts) {
    error = "mtp: a token routes to " + std::to_string(state->routed_k) + " experts and the draft layer holds " +
            std::to_string(g.experts);
    return false;
  }
  if (cudaMalloc(reinterpret_cast<void**>(&experts), need) != cudaSuccess) {
    cudaGetLastError();
    experts = nullptr;
    error = "mtp: the draft layer's experts do not fit in VRAM";
    return false;
  }
  {
    core::CopyItem c;
    c.file = plan.file_index(sections.experts.path);
    c.source_offset = sections.experts.offset;
    c.length = need;
    c.device_destination = reinterpret_cast<uint64_t>(experts);
    c.destination_device = device;
    c.output_bytes = need;
    plan.add_item(c);
  }
  expert_bytes = need;
  vram_bytes += need;

  // Checked before the K/V and the working buffers are allocated, so that an incomplete pack fails
  // early with the name of the tensor.
  for (const char* name : {"fc_embedding.weight", "fc_hidden.weight", "self_attn.q_proj.weight",
                           "self_attn.k_proj.weight", "self_attn.v_proj.weight", "self_attn.o_proj.weight",
                           "mlp.shared_expert.gate_proj.weight", "mlp.shared_expert.up_proj.weight",
                           "mlp.shared_expert.down_proj.weight"})
    if (!lookup_q8(name)) {
      error = std::string("mtp: ") + name + " is missing (q8_0)";
      return false;
    }

  // The stores are laid out from the finished live K/V. init_stores may also set slots to 0, so
  // the kept-row buffers further down have to come after it.
  if (!init_kv(context_limit, error)) return false;
  if (!init_stores(error)) return false;

  // Mapped words.
  const auto mapped = [&](auto*& word, uint64_t bytes) {
    void* p = nullptr;
    if (cudaHostAlloc(&p, bytes, cudaHostAllocMapped) != cudaSuccess) {
      cudaGetLastError();
      return false;
    }
    std::memset(p, 0, bytes);
    word = static_cast<std::remove_reference_t<decltype(word)>>(p);
    return true;
  };
  const uint64_t hq = static_cast<uint64_t>(g.heads), t = static_cast<uint64_t>(T);
  // A quad is four 32-bit values, hence the 16: T = 4 gives room for 12 quads, 192 bytes.
  if (!mapped(ids, 4 * t + 64) || !mapped(quads, (2 * t + 4) * 16) || !mapped(rope_pos, 2 * t * hq * 4 + 64) ||
      !mapped(ctl, 256) || !mapped(out_ids, 4 * t + 64) || !mapped(out_probs, 4 * t + 64)) {
    error = "mtp: mapped staging failed";
    return false;
  }

  // The arena.
  arena_bytes = carve_arena(nullptr);
  if (cudaMalloc(reinterpret_cast<void**>(&arena), arena_bytes) != cudaSuccess) {
    cudaGetLastError();
    arena = nullptr;
    error = "mtp: buffers do not fit";
    return false;
  }
  cudaMemset(arena, 0, arena_bytes);
  // The earlier call with a null base gave the size to allocate; this one goes over the real
  // block. Both must see the same T, slots and attention sizes, so nothing that affects the layout
  // may change in between.
  carve_arena(arena);
  vram_bytes += arena_bytes;

  // Kept-row buffers of the batch stores.
  if (slots > 0) {
    const uint64_t row = row_floats() * 4;
    const auto alloc = [&](float*& p, uint64_t rows, const char* what) {
      if (cudaMalloc(reinterpret_cast<void**>(&p), rows * row) != cudaSuccess) {
        cudaGetLastError();
        p = nullptr;
        error = what;
        return false;
      }
      vram_bytes += rows * row;
      return true;
    };
    // The 256 rows here and the 32 per store below are the limits that keep_rows_from and
    // keep_rows test against. They have to be changed together.
    if (!alloc(row_staging, t, "mtp: row staging") || !alloc(row_copy, 256, "mtp: row copy")) return false;
    for (float*& k : kept_rows)
      if (!alloc(k, 32, "mtp: row staging")) return false;
  }

  // Every attention row list starts as 0, 1, ..., attn_rows - 1.
  {
    // One list per row of a batch, laid end to end: with attn_rows 64, entry 63 is 63 and entry 64
    // is 0 again.
    std::vector<int32_t> table(static_cast<size_t>(attn_rows * T));
    for (int64_t r = 0; r < T; ++r)
      for (int64_t i = 0; i < attn_rows; ++i) table[static_cast<size_t>(r * attn_rows + i)] = static_cast<int32_t>(i);
    if (!table.empty()) cudaMemcpy(attn_index, table.data(), table.size() * 4, cudaMemcpyHostToDevice);
  }

  if (cudaStreamCreateWithPriority(&stream, cudaStreamNonBlocking, 0) != cudaSuccess) {
    cudaGetLastError();
    stream = nullptr;
    error = "mtp: stream";
    return false;
  }
  // Makes a stream and its two events. If one fails, those already made stay in the members, and
  // release() destroys whatever is not null.
  const auto stream_pair = [&](cudaStream_t& s, std::array<cudaEvent_t, 2>& ev, const char* what) {
    if (cudaStreamCreateWithFlags(&s, cudaStreamNonBlocking) != cudaSuccess ||
        cudaEventCreateWithFlags(&ev[0], cudaEventDisableTiming) != cudaSuccess ||
        cudaEventCreateWithFlags(&ev[1], cudaEventDisableTiming) != cudaSuccess) {
      cudaGetLastError();
      error = what;
      return false;
    }
    return true;
  };
  if (!stream_pair(side_stream, side_events, "mtp: second stream") ||
      !stream_pair(prefetch_stream, prefetch_events, "mtp: prefetch stream"))
    return false;

  // This needs the dense block in place, as lookup_tensor gives addresses inside it.
  if (!init_hc_copies(plan, error)) return false;
  // Timestamps are optional, so a failed allocation leaves stamps null and does not stop the load.
  if (platform::trace_settings().profile && !stamps) {
    if (cudaMalloc(reinterpret_cast<void**>(&stamps), 16) == cudaSuccess)
      cudaMemset(stamps, 0, 16);
    else {
      cudaGetLastError();
      stamps = nullptr;  // the drafts keep no timestamps
    }
  }

  // prefill calls this for each chunk of n rows. Graphs are indexed by row count, and
  // capture_prefill has to succeed before the one for n is launched. The launch only queues work.
  // The closure holds this, so the drafter must not move while it is set.
  layer_pass = [this](int64_t n, std::string& e) {
    if (!capture_prefill(n, e)) return false;
    if (cudaGraphLaunch(prefill_graphs[static_cast<size_t>(n)], stream) != cudaSuccess) {
      e = std::string("mtp prefill: ") + cudaGetErrorString(cudaGetLastError());
      return false;
    }
    return true;
  };

  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const double mib = static_cast<double>(expert_bytes + dense_bytes) / 1048576.0;
  platform::log_info("trevik mtp", "draft layer loaded, %.0f MiB of VRAM (experts %.0f, dense %.0f), files read in %.2f s (%.0f MiB/s)",
                     static_cast<double>(vram_bytes) / 1048576.0, static_cast<double>(expert_bytes) / 1048576.0,
                     static_cast<double>(dense_bytes) / 1048576.0, seconds, seconds > 0 ? mib / seconds : 0.0);
  return true;
}

// Provides the 8-bit forms of the hyper-connection matrices. With FP8 tables all six mixing
// matrices must have a copy, or the load fails; without them, tensors that the index lacks are
// passed over.
bool MtpDrafter::init_hc_copies(core::LoadPlan& plan, std::string& error) {
  const int32_t E = static_cast<int32_t>(g.hidden), H = static_cast<int32_t>(g.hc_count),
                M = static_cast<int32_t>(g.hc_rank);
  const char* prefixes[] = {"attn_hyper_connection.", "mlp_hyper_connection.", "hyper_connection_mixer."};
  if (!pack::HcFp8Table::entries().empty()) {
    struct Mix {
      const char* name;
      int32_t rows, cols;
    };
    for (const char* prefix : prefixes)
      for (const Mix& m : {Mix{"input_mix_weight_down.weight", M, H * E}, Mix{"input_mix_weight_up.weight", H * E, M}}) {
        // The down matrix is M by H * E and the up matrix the reverse: with H = 4, E = 2048 and M
        // = 32 they are 32 by 8192 and 8192 by 32.
        const std::string name = std::string(prefix) + m.name;
        void* copy = Hc8Source::copy_f16("mtp." + name, m.rows, m.cols, plan);
        if (!copy) {
          error = "mtp: no FP8 copy of " + name + " (the pack's hc_fp8 section)";
          return false;
        }
        hc_fp8_copies.push_back(copy);
        // The copy is entered in the index under the plain name with type fp8, which is how
        // lookup_mix finds it. Adding entries can move the vector, so older pointers into it no
        // longer hold.
        DenseEntry e;
        e.name = name;
        e.type = "fp8";
        e.dim0 = m.rows;
        e.dim1 = m.cols;
        e.device = copy;
        dense_index.push_back(std::move(e));
      }
    return true;
  }
  struct Mix {
    const char* name;
    int32_t rows, cols;
  };
  for (const char* prefix : prefixes)
    for (const Mix& m : {Mix{"input_mix_weight_down.weight", M, H * E}, Mix{"input_mix_weight_up.weight", H * E, M},
                         Mix{"block_inject_weight.weight", H, H * E}}) {
      const std::string name = std::string(prefix) + m.name;
      const void* at = lookup_tensor(name);
      // A tensor that is absent from the index is no error in this branch; only a failed copy is.
      if (!at) continue;
      if (!Hc8Source::copy_to_device("mtp." + name, at, m.rows, m.cols, plan)) {
        error = "mtp: no 8-bit copy of " + name;
        return false;
      }
    }
  return true;
}

// Gives back everything the drafter holds, also after an init that stopped halfway, as each step
// skips what is null. Pointers are cleared once freed, so a second call finds nothing left to
// free.
void MtpDrafter::release() {
  core::DeviceScope scope(device);
  // Queued work may still use the graphs and buffers, so all three streams are drained before
  // anything is destroyed.
  for (cudaStream_t s : {stream, side_stream, prefetch_stream})
    if (s) cudaStreamSynchronize(s);
  const auto destroy = [](cudaGraphExec_t& graph) {
    if (graph) cudaGraphExecDestroy(graph);
    graph = nullptr;
  };
  for (cudaGraphExec_t& graph : prefill_graphs) destroy(graph);
  for (auto& bank_graphs : round_graphs)
    for (cudaGraphExec_t& graph : bank_graphs) destroy(graph);
  for (auto& bank_graphs : step_graphs)
    for (cudaGraphExec_t& graph : bank_graphs) destroy(graph);
  for (auto& bank_graphs : cond_graphs)
    for (cudaGraphExec_t& graph : bank_graphs) destroy(graph);
  cond_steps = {};
  // Dropped along with the graphs it launches; prefill reports an error if it is called without
  // it.
  layer_pass = nullptr;
  for (cudaStream_t* s : {&stream, &side_stream, &prefetch_stream})
    if (*s) {
      cudaStreamDestroy(*s);
      *s = nullptr;
    }
  for (auto* ev : {&side_events, &prefetch_events})
    for (cudaEvent_t& e : *ev)
      if (e) {
        cudaEventDestroy(e);
        e = nullptr;
      }
  const auto free_dev = [](auto*& p) {
    // The casts let the same helper free pointers to const data, which cudaFree does not accept.
    if (p) cudaFree(const_cast<void*>(static_cast<const void*>(p)));
    p = nullptr;
  };
  // Memory from cudaHostAlloc has to go back through cudaFreeHost, so host words have a helper of
  // their own.
  const auto free_host = [](auto*& p) {
    if (p) cudaFreeHost(p);
    p = nullptr;
  };
  free_dev(dense);
  free_dev(experts);
  if (kv_built) {
    // The layer's own pool was listed among the bound state's pools.
    if (state && kv_state.own_arena)
      state->arenas.erase(std::remove(state->arenas.begin(), state->arenas.end(), kv_state.own_arena),
                          state->arenas.end());
    // Comes after the bound state's list has dropped the arena, which would otherwise be left
    // dangling there, and before kv is freed, since kv_state was set up on that block. The bound
    // state must therefore still exist when release() runs.
    kv_state.release();
    kv_built = false;
  }
  free_dev(kv);
  free_dev(arena);
  free_dev(prefill_inputs);
  free_dev(stamps);
  hc_fp8_copies.clear();  // registered with the FP8 read for the process's life
  free_dev(relay);
  free_dev(relay2);
  free_dev(logits);
  free_dev(head_rows);
  free_dev(head_ids_d);
  free_dev(ctx_ids_d);
  free_dev(argmax);
  free_dev(q4_head);
  free_dev(screen);
  free_dev(screen_scales);
  free_dev(proxy);
  free_dev(proxy_scales);
  free_dev(head_read_d);
  free_host(spec_log_rows);
  free_dev(capture_steps);
  prefill_values = 0;
  // Only cleared, not freed, because init makes no allocation of their own for them.
  ids_d = quads_d = rope_d = nullptr;
  ctl_d = nullptr;
  rows_d = nullptr;
  free_dev(row_staging);
  free_dev(row_copy);
  // The buffers are freed one by one first, as clearing the vector would only drop the pointers.
  for (float*& k : kept_rows) free_dev(k);
  kept_rows.clear();
  // The vector owns its arenas, so clearing it destroys them. The streams that copied to and from
  // them are already gone.
  stores.clear();
  free_host(ids);
  free_host(quads);
  free_host(rope_pos);
  free_host(ctl);
  free_host(out_ids);
  free_host(out_probs);
  dense_index.clear();
  attn_index = nullptr;
}

}  // namespace trevik::models::qwen4exp
