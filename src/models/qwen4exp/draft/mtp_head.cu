// The reduced draft head's host tables: the id table over the pack's draft vocabulary (base
// tier, context slots, added tier), the context rows of recent tokens the vocabulary lacks, and
// the bank an added token opens; and the draft loop's continuation test.
#if defined(__x86_64__) || defined(_M_X64)
#include <emmintrin.h>  // _mm_pause alone
#endif

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <thread>

#include "kernels/gdn/window_helpers.h"
#include "kernels/heads/kquant_heads.h"
#include "kernels/heads/q80_vhead.h"
#include "kernels/native/q80_screen.h"
#include "kernels/sampler/sampler.h"
#include "models/qwen4exp/draft/mtp_drafter.h"
#include "platform/gpu/device_scope.h"
#include "platform/log.h"
#include "platform/trace_settings.h"

namespace trevik::models::qwen4exp {

namespace {

constexpr int64_t kContextRows = 512;
constexpr int64_t kResetRows = 384;
constexpr int32_t kAddedTierDrafts = 32;

inline void pause_once() {
#if defined(__x86_64__) || defined(_M_X64)
  _mm_pause();
#else
  std::this_thread::yield();
#endif
}

bool in_vocab(int32_t id, int64_t vocab) { return id >= 0 && id < vocab; }

// Whether the draft head reads its rows from the main head through the id table: Q6_K and int8
// heads, and a Q8_0 head of 2560 values a row while its rows are plain blocks (the row and proxy
// products read plain Q8_0 rows; a head rewritten into bit planes has its rows gathered and
// unpacked instead).
bool head_rows_shared(int32_t type, int64_t width, bool panels) {
  return type == 14 || type == -1 ||
         (type == 8 && width == 2560 && kernels::q80p_supported(2560, 1) && !panels);
}

// Whether the head gets the packed 2-bit proxy of its first proxy_n rows (the proxy's width).
bool proxy_head_ok(int32_t type, int64_t width) {
  return ((type == 13 || type == 14) && width == 2560) ||
         (type == 8 && width == 2560 && kernels::q80p_supported(2560, 1));
}

template <typename P>
bool alloc_once(P*& p, uint64_t bytes) {
  if (p) return true;
  void* v = nullptr;
  if (cudaMalloc(&v, bytes ? bytes : 4) != cudaSuccess) {
    cudaGetLastError();
    return false;
  }
  p = static_cast<P*>(v);
  return true;
}

void draft_head_hint(int64_t rows, uint64_t bytes) {
  size_t free = 0, total = 0;
  std::string room;
  if (core::cuda_mem_get_info(free, total) == 0) {
    char text[64];
    std::snprintf(text, sizeof text, " and %.0f MiB is free", static_cast<double>(free) / 1048576.0);
    room = text;
  }
  platform::log_warning("trevik mtp", "the draft head over %lld tokens needs %.0f MiB of VRAM%s.",
                        static_cast<long long>(rows), static_cast<double>(bytes) / 1048576.0, room.c_str());
  platform::log_info("trevik mtp",
                     "hint: a smaller draft vocabulary (--draft-vocab when converting the model), a smaller "
                     "--max-context, or closing what else uses the GPU leaves it room.");
}

}  // namespace

void mtp_add_streams(const float* streams, const float* row, float* out, int64_t width, int stream_count, int tokens,
                     cudaStream_t stream) {
  kernels::add_streams_broadcast(streams, row, out, width, stream_count, tokens, stream);
}

int32_t mtp_head_type(const NativeHead& h) {
  return h.w8a8 && !h.weights ? -1 : static_cast<int32_t>(h.type);
}

void mtp_greedy_pick(const float* logits, int rows, int vocab, const int32_t* map,
                     const kernels::SamplerParams* params, int32_t* ids, float* probs, cudaStream_t stream) {
  kernels::sample_tokens(logits, rows, vocab, nullptr, 0, params, ids, stream);
  kernels::row_top_prob(logits, rows, vocab, ids, probs, stream);
  if (map) kernels::map_ids(ids, map, rows, stream);
}

void mtp_window_lists(int32_t* records, int rows, int window, int32_t* lists, int64_t stride, cudaStream_t stream) {
  kernels::window_ids(records, rows, window, lists, stride, stream);
}

void MtpDrafter::record_attention_lists(int64_t c) {
  if (ctx_limit > 0 && c > 0)
    mtp_window_lists(quads_d, static_cast<int>(c), static_cast<int>(ctx_limit), attn_index, attn_rows, stream);
}

int32_t MtpDrafter::q4head_mode() {
  if (q4head < 0) q4head = static_cast<int32_t>(platform::exp_setting("mtp_q4head", 0.0));
  return q4head;
}

int32_t MtpDrafter::spec_log_mode() {
  if (spec_log < 0) spec_log = static_cast<int32_t>(platform::exp_setting("spec_log", 0.0)) != 0 ? 1 : 0;
  return spec_log;
}

bool MtpDrafter::load_head(const pack::TensorMap& tensors, NativeHead& main_head, const float* rows,
                           std::string& error) {
  core::DeviceScope scope(device);
  model = &tensors;
  head = &main_head;
  rows_src = rows;
  relay_src = nullptr;
  const uint64_t row = row_floats() * 4;
  if (rows) {
    cudaPointerAttributes attr{};
    if (cudaPointerGetAttributes(&attr, rows) == cudaSuccess) {
      if (attr.type == cudaMemoryTypeDevice && attr.device != device) {
        if (!relay) {
          if (!alloc_once(relay, static_cast<uint64_t>(T) * row) || !alloc_once(relay2, 256 * row)) {
            error = "mtp: the row relay does not fit";
            return false;
          }
          vram_bytes += (static_cast<uint64_t>(T) + 256) * row;
        }
        relay_src = rows;
        rows_src = relay;
      }
    } else {
      cudaGetLastError();
    }
  }
  const auto out = tensors.find("output.weight");
  if (out == tensors.end()) {
    error = "mtp: output.weight is missing";
    return false;
  }
  const int64_t vocab =
      out->second.shape.size() >= 2 ? static_cast<int64_t>(out->second.shape[1]) : static_cast<int64_t>(main_head.n_vocab);
  if (!main_head.loaded()) {
    error = "mtp: the draft layer needs the native head";
    return false;
  }
  if (!alloc_once(logits, static_cast<uint64_t>(T) * static_cast<uint64_t>(vocab) * 4)) {
    error = "mtp: the draft logits do not fit";
    return false;
  }
  n_vocab = vocab;
  const int32_t type = mtp_head_type(main_head);
  const int32_t E = static_cast<int32_t>(g.hidden);
  const uint64_t row_blocks = static_cast<uint64_t>(E / 32);
  const int32_t mode = type == 8 ? q4head_mode() : 0;
  // The cheaper whole-vocabulary forms of a Q8_0 head.
  if (type == 8 && mode == 2 && !q4_head) {
    const uint64_t bytes = row_blocks * static_cast<uint64_t>(vocab) * 18;
    if (!alloc_once(q4_head, bytes)) {
      error = "mtp: the Q4 proposal head does not fit";
      return false;
    }
    if (main_head.panels) kernels::q80p_unpack(main_head.weights, E, vocab, nullptr);
    kernels::q80_to_q40(main_head.weights, q4_head, static_cast<int64_t>(row_blocks) * vocab, nullptr);
    if (main_head.panels) kernels::q80p_pack(main_head.weights, E, vocab, nullptr);
    cudaDeviceSynchronize();
    vram_bytes += bytes;
    platform::log_info("trevik mtp", "draft head: Q4_0 over the whole vocabulary (%.1f MiB)",
                       static_cast<double>(bytes) / 1048576.0);
  } else if (type == 8 && mode == 3 && kernels::q80_screen_width_ok(E) && !screen) {
    if (main_head.panels) {
      // The screen rescores its candidates from plain Q8_0 rows; the main head holds bit planes.
      platform::log_warning(
          "trevik mtp",
          "the draft head's screen reads plain Q8_0 rows, not the main head's bit planes; the "
          "draft head goes on without it");
    } else {
      const uint64_t bytes = kernels::q8_planes_bytes(E, vocab);
      const uint64_t side = static_cast<uint64_t>((vocab + 31) / 32) * 40;
      if (!alloc_once(screen, bytes) || !alloc_once(screen_scales, side)) {
        error = "mtp: the draft head's screen does not fit";
        return false;
      }
      cudaMemset(screen_scales, 0, side);
      kernels::q80_screen_pack(main_head.weights, E, vocab, screen, nullptr);
      cudaDeviceSynchronize();
      vram_bytes += bytes + side;
      platform::log_info("trevik mtp", "draft head: the whole vocabulary through its 2-bit screen (%.1f MiB)",
                         static_cast<double>(bytes + side) / 1048576.0);
    }
  }
  const bool whole_q4 = mode == 2 && q4_head != nullptr;
  if (!head_rows && !rows_from_main && !whole_q4 && !screen) {
    std::vector<uint8_t> bytes;
    std::string why;
    if (vocab_section.empty() || !vocab_section.read_all(bytes, why)) bytes.clear();
    if (!set_draft_vocab(bytes, vocab, type, error)) return false;
    if (head_n > 0) {
      rows_from_main = head_rows_shared(type, E, main_head.panels != 0);
      const bool with_proxy = proxy_head_ok(type, E);
      const uint64_t row_bytes = main_head.n_vocab > 0 ? main_head.bytes / static_cast<uint64_t>(main_head.n_vocab) : 0;
      const uint64_t n = static_cast<uint64_t>(head_n);
      const bool read_map = type == -1 && ctx_cap > 0;
      if (!alloc_once(head_ids_d, n * 4) || (!rows_from_main && !alloc_once(head_rows, n * row_bytes)) ||
          (ctx_cap > 0 && !alloc_once(ctx_ids_d, static_cast<uint64_t>(ctx_cap) * 4)) ||
          (read_map && !alloc_once(head_read_d, n * 4))) {
        error = "mtp: the draft head does not fit";
        const uint64_t proxy_rows = base_n + static_cast<uint64_t>(ctx_cap);
        draft_head_hint(head_n,
                        (n + static_cast<uint64_t>(ctx_cap)) * 4 + (rows_from_main ? 0 : n * row_bytes) +
                            (with_proxy ? kernels::q5k_proxy_bytes(static_cast<int64_t>(proxy_rows)) +
                                              kernels::q5k_proxy_aux_bytes(static_cast<int64_t>(proxy_rows))
                                        : 0));
        return false;
      }
      ctx_ids.reserve(static_cast<size_t>(ctx_cap));
      // The draft logits hold T rows of the head's rows, which may outnumber the vocabulary.
      if (head_n > vocab) {
        cudaFree(logits);
        logits = nullptr;
        if (!alloc_once(logits, static_cast<uint64_t>(T) * n * 4)) {
          error = "mtp: the draft logits do not fit";
          return false;
        }
      }
      std::vector<int32_t> filled = head_table;
      for (int32_t& id : filled)
        if (id < 0) id = head_table[0];
      if (read_map) {
        read_fill.assign(static_cast<size_t>(ctx_cap), head_table[0]);
        cudaMemcpy(head_read_d, filled.data(), n * 4, cudaMemcpyHostToDevice);
      }
      if (rows_from_main) {
        cudaMemcpy(head_ids_d, head_table.data(), n * 4, cudaMemcpyHostToDevice);
        platform::log_info("trevik mtp", "draft head over %lld tokens (rows read from the main head)",
                           static_cast<long long>(head_n));
      } else {
        cudaMemcpy(head_ids_d, filled.data(), n * 4, cudaMemcpyHostToDevice);
        kernels::gather_rows(main_head.weights, static_cast<int64_t>(row_bytes), head_ids_d, head_n, head_rows, nullptr);
        if (main_head.panels) kernels::q80p_unpack(head_rows, E, head_n, nullptr);
        cudaDeviceSynchronize();
        cudaMemcpy(head_ids_d, head_table.data(), n * 4, cudaMemcpyHostToDevice);
        vram_bytes += n * row_bytes;
        platform::log_info("trevik mtp", "draft head over %lld tokens (%.1f MiB)", static_cast<long long>(head_n),
                           static_cast<double>(n * row_bytes) / 1048576.0);
        if (type == 8 && mode >= 1) {
          const uint64_t bytes = row_blocks * n * 18;
          if (!alloc_once(q4_head, bytes)) {
            error = "mtp: the Q4 proposal head does not fit";
            return false;
          }
          kernels::q80_to_q40(head_rows, q4_head, static_cast<int64_t>(row_blocks * n), nullptr);
          vram_bytes += bytes;
          platform::log_info("trevik mtp", "draft head: its rows scored in Q4_0 (%.1f MiB)",
                             static_cast<double>(bytes) / 1048576.0);
        }
      }
      if (spec_log_mode() != 0) head_ids = head_table;
      if (with_proxy) {
        const int64_t pn = static_cast<int64_t>(proxy_n);
        const uint64_t pb = kernels::q5k_proxy_bytes(pn), sb = kernels::q5k_proxy_aux_bytes(pn);
        if (alloc_once(proxy, pb) && alloc_once(proxy_scales, sb)) {
          cudaMemset(proxy, 0, pb);
          cudaMemset(proxy_scales, 0, sb);
          // Rows read through the id table are packed where they have an id: the base rows now,
          // the context rows as they are written (an empty slot never wins).
          if (rows_from_main && type == 8)
            kernels::q80_proxy_pack(main_head.weights, 0, static_cast<int64_t>(base_n), proxy, pn, nullptr,
                                    head_ids_d);
          else if (rows_from_main)
            kernels::q6k_proxy_pack(main_head.weights, 0, static_cast<int64_t>(base_n), proxy, pn, nullptr,
                                    head_ids_d);
          else if (type == 8)
            kernels::q80_proxy_pack(head_rows, 0, pn, proxy, pn, nullptr);
          else if (type == 13)
            kernels::q5k_proxy_pack(head_rows, 0, pn, proxy, pn, nullptr);
          else
            kernels::q6k_proxy_pack(head_rows, 0, pn, proxy, pn, nullptr);
          cudaDeviceSynchronize();
          vram_bytes += pb + sb;
        } else {
          cudaGetLastError();
          if (proxy) cudaFree(proxy);
          proxy = nullptr;
        }
      }
      if (cudaGetLastError() != cudaSuccess) {
        error = "mtp: the draft head does not fit";
        return false;
      }
    }
  }
  if (spec_log_mode() != 0 && !spec_log_rows) {
    spec_log_n = head_ids_d ? head_n : vocab;
    void* host = nullptr;
    if (cudaMallocHost(&host, static_cast<size_t>(spec_log_n) * static_cast<size_t>(T) * 4) == cudaSuccess)
      spec_log_rows = static_cast<float*>(host);
    else
      cudaGetLastError();
  }
  if (!argmax) {
    if (!alloc_once(argmax, 49408)) {
      error = "mtp: the draft head's argmax scratch does not fit";
      return false;
    }
    cudaMemset(argmax, 0, 49408);
  }
  return true;
}

int64_t MtpDrafter::head_bytes(uint64_t row_bytes, int32_t head_type, int64_t rows) const {
  int64_t result = logits ? 0 : rows * T * 4;
  const int32_t mode =
      head_type == 8 ? (q4head >= 0 ? q4head : static_cast<int32_t>(platform::exp_setting("mtp_q4head", 0.0)))
                     : 0;
  const int64_t blocks = g.hidden / 32;
  bool q4_rows = false;
  if (mode == 2) return result + (q4_head ? 0 : rows * blocks * 18);
  if (mode == 3 && kernels::q80_screen_width_ok(static_cast<int>(g.hidden)))
    return result +
           (screen ? 0
                   : static_cast<int64_t>(kernels::q8_planes_bytes(static_cast<int32_t>(g.hidden), rows)) +
                         (rows + 31) / 32 * 40);
  if (mode >= 1) q4_rows = true;
  if (head_rows || rows_from_main || vocab_section.empty() || !vocab_section.valid()) return result;
  const uint64_t size = vocab_section.size();
  if (size < 4 || size % 4 != 0) return result;
  const int64_t count = static_cast<int64_t>(size / 4);
  // Before the head is bound: a Q8_0 head that the load rewrites into bit planes (2560 values a
  // row) has its rows gathered.
  const bool panels =
      head ? head->panels != 0 : head_type == 8 && kernels::q80p_supported(static_cast<int>(g.hidden), 1);
  const bool shared = head_rows_shared(head_type, g.hidden, panels);
  if (!shared) result += static_cast<int64_t>(row_bytes) * (count + kContextRows);
  if (q4_rows && !shared) result += (count + kContextRows) * blocks * 18;
  result += static_cast<int64_t>(size) + 4096;
  if (proxy_head_ok(head_type, g.hidden)) {
    // The base rows are the leading non-decreasing run of the section's ids.
    std::vector<uint8_t> bytes;
    std::string why;
    if (vocab_section.read_all(bytes, why) && bytes.size() == size) {
      std::vector<int32_t> ids(static_cast<size_t>(count));
      std::memcpy(ids.data(), bytes.data(), bytes.size());
      int64_t base = 1;
      while (base < count && ids[static_cast<size_t>(base)] >= ids[static_cast<size_t>(base - 1)]) ++base;
      result += static_cast<int64_t>(kernels::q5k_proxy_bytes(base + kContextRows) +
                                     kernels::q5k_proxy_aux_bytes(base + kContextRows));
    }
  }
  return result;
}

void MtpDrafter::flush_context_rows(cudaStream_t s) {
  if (ctx_cap <= 0 || ctx_pending.empty() || !head_ids_d) {
    take_context_rows();
    return;
  }
  const size_t q = ctx_pending.size();
  const size_t first = ctx_ids.size();
  const int64_t at = static_cast<int64_t>(base_n) + ctx_n;
  take_context_rows();
  // ctx_ids keeps its capacity of ctx_cap ids, so the uploads read stable host memory.
  const int32_t* src = ctx_ids.data() + first;
  const int64_t pn = static_cast<int64_t>(proxy_n);
  cudaMemcpyAsync(ctx_ids_d, src, q * 4, cudaMemcpyHostToDevice, s);
  if (rows_from_main) {
    cudaMemcpyAsync(head_ids_d + at, src, q * 4, cudaMemcpyHostToDevice, s);
    if (head_read_d) cudaMemcpyAsync(head_read_d + at, src, q * 4, cudaMemcpyHostToDevice, s);
    if (proxy && head && head->type == 8)
      kernels::q80_proxy_pack(head->weights, at, static_cast<int64_t>(q), proxy, pn, s, head_ids_d);
  } else if (head_rows && head) {
    const uint64_t row_bytes = head->n_vocab > 0 ? head->bytes / static_cast<uint64_t>(head->n_vocab) : 0;
    const int32_t E = static_cast<int32_t>(g.hidden);
    uint8_t* dst = static_cast<uint8_t*>(head_rows) + static_cast<uint64_t>(at) * row_bytes;
    kernels::gather_rows(head->weights, static_cast<int64_t>(row_bytes), ctx_ids_d, static_cast<int64_t>(q), dst, s);
    if (head->panels) kernels::q80p_unpack(dst, E, static_cast<int64_t>(q), s);
    const int64_t blocks = E / 32;
    if (q4_head)
      kernels::q80_to_q40(dst, static_cast<uint8_t*>(q4_head) + static_cast<uint64_t>(at * blocks) * 18,
                          static_cast<int64_t>(q) * blocks, s);
    if (proxy) {
      if (head->type == 13)
        kernels::q5k_proxy_pack(head_rows, at, static_cast<int64_t>(q), proxy, pn, s);
      else
        kernels::q80_proxy_pack(head_rows, at, static_cast<int64_t>(q), proxy, pn, s);
    }
    cudaMemcpyAsync(head_ids_d + at, src, q * 4, cudaMemcpyHostToDevice, s);
  }
  if (!head_ids.empty()) std::copy(src, src + q, head_ids.begin() + at);
}

bool MtpDrafter::set_draft_vocab(const std::vector<uint8_t>& bytes, int64_t vocab, int32_t head_type,
                                 std::string& error) {
  n_vocab = vocab;
  head_table.clear();
  added_marks.clear();
  in_head.clear();
  ctx_pending.clear();
  ctx_ids.clear();
  head_n = 0;
  base_n = 0;
  proxy_n = 0;
  ctx_cap = 0;
  ctx_n = 0;
  bank = 0;
  tier_countdown = 0;
  // A missing or malformed vocabulary leaves the head over the whole vocabulary.
  if (bytes.size() < 4 || bytes.size() % 4 != 0) return true;
  const size_t count = bytes.size() / 4;
  std::vector<int32_t> ids(count);
  std::memcpy(ids.data(), bytes.data(), count * 4);
  for (int32_t id : ids)
    if (!in_vocab(id, vocab)) {
      error = "mtp: the draft vocabulary holds a token id outside the vocabulary";
      return false;
    }
  size_t base = 1;
  while (base < count && ids[base] >= ids[base - 1]) ++base;
  base_n = base;
  ctx_cap = head_type == 8 || head_type == 13 || head_type == -1 ? kContextRows : 0;
  head_n = static_cast<int64_t>(count) + ctx_cap;
  head_table.reserve(static_cast<size_t>(head_n));
  head_table.insert(head_table.end(), ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(base));
  head_table.insert(head_table.end(), static_cast<size_t>(ctx_cap), -1);
  head_table.insert(head_table.end(), ids.begin() + static_cast<std::ptrdiff_t>(base), ids.end());
  proxy_n = base_n + static_cast<uint64_t>(ctx_cap);
  if (ctx_cap > 0) {
    in_head.assign(static_cast<size_t>(vocab), 0);
    for (int32_t id : ids) in_head[static_cast<size_t>(id)] = 1;
    platform::log_info("trevik mtp", "draft head context rows: %lld", static_cast<long long>(ctx_cap));
  }
  if (base < count) {
    added_marks.assign(static_cast<size_t>(vocab), 0);
    for (size_t i = base; i < count; ++i) added_marks[static_cast<size_t>(ids[i])] = 1;
    for (size_t i = 0; i < base; ++i) added_marks[static_cast<size_t>(ids[i])] = 0;
    platform::log_info("trevik mtp", "draft head tiers: %lld base rows, %lld added rows read after an added token",
                       static_cast<long long>(base), static_cast<long long>(count - base));
  }
  return true;
}

void MtpDrafter::add_context_token(int32_t id) {
  if (ctx_cap <= 0 || !in_vocab(id, n_vocab) || in_head.size() != static_cast<size_t>(n_vocab)) return;
  if (in_head[static_cast<size_t>(id)] != 0) return;
  if (static_cast<int64_t>(ctx_pending.size() + ctx_ids.size()) >= ctx_cap) return;
  in_head[static_cast<size_t>(id)] = 1;
  ctx_pending.push_back(id);
}

void MtpDrafter::note_tokens(const int32_t* token_ids, int64_t count) {
  if (ctx_cap <= 0) return;
  for (int64_t i = 0; i < count; ++i) {
    if (static_cast<int64_t>(ctx_pending.size() + ctx_ids.size()) >= ctx_cap - 64) break;
    if (token_ids[i] >= 0) add_context_token(token_ids[i]);
  }
}

void MtpDrafter::take_context_rows() {
  if (ctx_pending.empty()) return;
  const size_t at = static_cast<size_t>(base_n) + static_cast<size_t>(ctx_n);
  for (size_t i = 0; i < ctx_pending.size() && at + i < head_table.size(); ++i) head_table[at + i] = ctx_pending[i];
  ctx_ids.insert(ctx_ids.end(), ctx_pending.begin(), ctx_pending.end());
  ctx_n += static_cast<int64_t>(ctx_pending.size());
  ctx_pending.clear();
}

void MtpDrafter::reset_context_rows(const int32_t* history, int64_t end) {
  if (ctx_cap <= 0 || in_head.size() != static_cast<size_t>(n_vocab)) return;
  core::DeviceScope scope(device);
  if (head_ids_d && ctx_n > 0) {
    // Earlier context uploads read ctx_ids, which is rewritten below.
    cudaStreamSynchronize(stream);
    cudaMemsetAsync(head_ids_d + base_n, 0xFF, static_cast<size_t>(ctx_n) * 4, stream);
    if (head_read_d)
      cudaMemcpyAsync(head_read_d + base_n, read_fill.data(), static_cast<size_t>(ctx_n) * 4,
                      cudaMemcpyHostToDevice, stream);
  }
  if (!head_ids.empty())
    std::fill(head_ids.begin() + static_cast<std::ptrdiff_t>(base_n),
              head_ids.begin() + static_cast<std::ptrdiff_t>(base_n) + ctx_cap, -1);
  for (int32_t id : ctx_ids) in_head[static_cast<size_t>(id)] = 0;
  for (int32_t id : ctx_pending) in_head[static_cast<size_t>(id)] = 0;
  for (int64_t i = 0; i < ctx_cap; ++i) head_table[static_cast<size_t>(base_n) + static_cast<size_t>(i)] = -1;
  ctx_ids.clear();
  ctx_pending.clear();
  ctx_n = 0;
  const int64_t cap = std::min(ctx_cap, kResetRows);
  int64_t counted = 0, from = end;
  for (int64_t i = end - 1; i >= 0; --i) {
    const int32_t id = history[i];
    if (!in_vocab(id, n_vocab) || in_head[static_cast<size_t>(id)] != 0) {
      from = i;
      continue;
    }
    if (counted == cap) break;
    in_head[static_cast<size_t>(id)] = 2;
    ++counted;
    from = i;
  }
  for (int64_t i = from; i < end; ++i) {
    const int32_t id = history[i];
    if (in_vocab(id, n_vocab) && in_head[static_cast<size_t>(id)] == 2) {
      in_head[static_cast<size_t>(id)] = 0;
      add_context_token(id);
    }
  }
}

void MtpDrafter::choose_bank(const int32_t* window_ids, int64_t n) {
  if (!added_marks.empty())
    for (int64_t i = 0; i < n; ++i)
      if (in_vocab(window_ids[i], n_vocab) && added_marks[static_cast<size_t>(window_ids[i])]) tier_countdown = kAddedTierDrafts;
  bank = tier_countdown > 0 ? 1 : 0;
  if (tier_countdown > 0) --tier_countdown;
}

// The continuation test.

namespace {

float table_chance(float p) {
  if (p < 0.3f) return 0.12f;
  if (p < 0.5f) return 0.26f;
  if (p < 0.7f) return 0.43f;
  if (p < 0.8f) return 0.51f;
  if (p < 0.9f) return 0.59f;
  if (p < 0.95f) return 0.66f;
  if (p < 0.99f) return 0.79f;
  return 0.96f;
}

float blended_chance(float p, float rate) {
  const float c = std::min(std::max(p, 0.01f), 0.99f);
  const float logit = 0.35f * std::log(rate / (1.0f - rate)) + 0.65f * std::log(c / (1.0f - c));
  return 1.0f / (1.0f + std::exp(-logit));
}

}  // namespace

bool MtpDrafter::draft_arguments_ok(int64_t n, int64_t a, std::string& error) const {
  if (n < 1 || n > std::min<int64_t>(T, 8) || a < 0 || a >= n) {
    error = "mtp: draft arguments out of range";
    return false;
  }
  return true;
}

void MtpDrafter::stage_draft_words(int64_t n, const int32_t* window_ids, int64_t p, int64_t a, int64_t m) {
  const int64_t hq = g.heads;
  const int32_t offset =
      live_store >= 0 && static_cast<size_t>(live_store) < store_offset.size() ? store_offset[static_cast<size_t>(live_store)] : 0;
  const auto put = [&](int64_t slot, int64_t q) {
    int32_t* w = quads + 4 * slot;
    w[0] = static_cast<int32_t>(q);
    w[1] = static_cast<int32_t>(q + 1);
    w[2] = static_cast<int32_t>((q + 1) / 4);
    w[3] = static_cast<int32_t>(q + 1);
    for (int64_t h = 0; h < hq; ++h) rope_pos[slot * hq + h] = static_cast<int32_t>(q) + offset;
  };
  for (int64_t r = 0; r < n; ++r) {
    ids[r] = window_ids[r];
    put(r, p + r);
  }
  put(2 * T - 1, p + a);
  for (int64_t i = 1; i < m; ++i) put(T + i - 1, p + a + i);
  for (int64_t i = 0; i < m; ++i) out_ids[i] = -1;
  const int32_t head_words[2] = {static_cast<int32_t>(a), 0};
  std::memcpy(ctl, head_words, 8);
  const float th = derived_threshold();
  std::memcpy(ctl + 12, &th, 4);
  std::memcpy(ctl + 16, calibration.data(), sizeof(float) * kMtpCalibrationWords);
}

void MtpDrafter::wait_draft_word(int64_t step) const {
  const volatile int32_t* word = out_ids + step;
  if (*word >= 0) return;
  const auto start = std::chrono::steady_clock::now();
  bool yielding = false;
  for (uint64_t round = 1; *word < 0; ++round) {
    if (yielding)
      std::this_thread::yield();
    else
      pause_once();
    if (!yielding && round % 64 == 0 &&
        std::chrono::steady_clock::now() - start >= std::chrono::microseconds(50))
      yielding = true;
    if (round % (yielding ? 64 : 1024) == 0 && cudaStreamQuery(stream) != cudaErrorNotReady) {
      cudaGetLastError();
      return;
    }
  }
}

void MtpDrafter::set_calibration(const float* words) {
  std::copy(words, words + kMtpCalibrationWords, calibration.begin());
}

float MtpDrafter::derived_threshold() const {
  if (threshold >= 0) return threshold;
  float s = (ram_expert_mb() - 1.1f) / 2.4f;
  s = s < 0 ? 0.0f : std::min(s, 1.0f);
  return static_cast<float>(platform::exp_setting("cum_scale", 1.0)) * (0.5f * s + 1.0f) * 0.35f;
}

bool MtpDrafter::keep_drafting(const float* probs, int j) const {
  if (j < 0) return false;
  if (calibration[0] > 0.5f) {
    if (j + 2 > 17) return false;
    const float* V = calibration.data() + 2;
    const float* R = calibration.data() + 19;
    float A = 1.0f, B = 1.0f;
    for (int i = 0; i < j; ++i) {
      A *= blended_chance(probs[i], R[i]);
      B += A;
    }
    const float c = blended_chance(probs[j], R[j]);
    return c * A * V[j] >= (V[j + 1] - V[j]) * B;
  }
  float q = 1.0f;
  for (int i = 0; i <= j; ++i) q *= table_chance(probs[i]);
  return q >= (host_threshold >= 0 ? host_threshold : derived_threshold());
}

}  // namespace trevik::models::qwen4exp
