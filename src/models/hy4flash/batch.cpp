// Batch windows of a hy4flash session: the rows of several slots of one model in one decode
// window. Each member prepares its caches (`batch_window`); the leader binds the card's 64-row
// batch set when the window has more than 8 rows, lists the members so that every layer block
// finds each row's session, position and caches, and runs the forward pass once with logits for
// every row (`batch_run`); each member then takes its own logit rows and draws from them
// (`batch_pick`, `batch_picks`), and the leader ends the window (`batch_end`).
#include <cuda_runtime.h>

#include <algorithm>
#include <string>

#include "models/hy4flash/model.h"
#include "models/hy4flash/session.h"
#include "platform/gpu/device_scope.h"
#include "platform/log.h"

namespace trevik::models::hy4flash {

namespace {

constexpr const char* kBatchLogTag = "trevik hy4flash";

// The rows of a window that get logits: every row with picks, else the last one when its pick or
// its logits are asked for.
int32_t logit_rows_of(const model::DecodeRequest& r) {
  if (r.picks != nullptr) return r.count;
  return r.last_pick != nullptr || r.logits != nullptr ? 1 : 0;
}

}  // namespace

core::ExpertTier* lossy_tier(core::ExpertTier* tier) {
  return tier != nullptr && (tier->route_tail_skip > 0 || tier->route_prior > 0) ? tier : nullptr;
}

int32_t Session::window_rows() { return std::clamp(model.draft_length, 1, 8); }

// A session with picture rows reads its own rotary table: it runs its windows alone.
bool Session::batch_ready() { return model.diag_dir.empty() && !has_picture; }

cudaStream_t Session::stream() {
  if (!split) return live.stream;
  return cur_part == 1 ? live.stream : parts[1].stream;
}

void Session::close_prompt_all() {
  for (int p = 0; p < (split ? 2 : 1); ++p) {
    use_part(p);
    close_prompt();
  }
  use_part(0);
}

bool Session::batch_window(const model::DecodeRequest& request, std::string& error) {
  core::DeviceScope scope(model.main_card);
  close_prompt_all();
  const int32_t c = logit_rows_of(request);
  if (c > 8) {
    // A member's logit rows land in its own 8-row logits, draw and history buffers.
    error = "a batch member of " + std::to_string(c) + " logit rows (at most 8)";
    return false;
  }
  if (!drafter_init(error)) {
    use_part(0);
    return false;
  }
  const int64_t P = request.position, N = static_cast<int64_t>(history.size());
  if (P > N) {
    error = "position " + std::to_string(P) + " does not follow the state's " + std::to_string(N);
    return false;
  }
  const bool ok = back_kv(P + request.count, error);
  use_part(0);
  return ok;
}

bool Session::make_batch_set(int part, std::string& error) {
  Scratch& sc = *live.scratch;
  core::ExpertTier* tier = live.tier.get();
  const bool head = part == last_part();
  bool lent = false;
  for (int attempt = 0; attempt < 3; ++attempt) {
    std::string why;
    bool ok = ForwardSet::allocate(*this, sc.batch_set, kBatchSetRows, why);
    if (ok && head) {
      void* rows = nullptr;
      void* logits = nullptr;
      const bool got_rows =
          cudaMalloc(&rows, static_cast<size_t>(kBatchSetRows) * static_cast<size_t>(hp.n_embd) * 4) == cudaSuccess;
      const bool got_logits =
          got_rows &&
          cudaMalloc(&logits, static_cast<size_t>(kBatchSetRows) * static_cast<size_t>(hp.n_vocab) * 4) == cudaSuccess;
      if (!got_rows || !got_logits) {
        if (rows != nullptr) cudaFree(rows);
        if (logits != nullptr) cudaFree(logits);
        cudaGetLastError();
        sc.batch_set.release();
        why = "out of device memory for a batch window's logits";
        ok = false;
      } else {
        sc.batch_set.device_allocs.push_back(rows);
        sc.batch_set.device_allocs.push_back(logits);
        sc.batch_set.buffers.emplace_back("batch_head_rows", rows);
        sc.batch_set.buffers.emplace_back("batch_logits", logits);
      }
    }
    if (ok) {
      // Rows past a window's own are read by no product, but the set starts from zeros so that
      // nothing reads memory no window wrote.
      const uint64_t stream_bytes = static_cast<uint64_t>(kBatchSetRows) * 4 * static_cast<uint64_t>(hp.n_embd) * 4;
      const uint64_t latent_bytes = static_cast<uint64_t>(kBatchSetRows) * static_cast<uint64_t>(hp.expert_latent) * 4;
      const uint64_t attn_bytes = static_cast<uint64_t>(kBatchSetRows) * static_cast<uint64_t>(max_heads) * 512 * 4;
      const struct {
        const char* name;
        uint64_t bytes;
      } zeroed[] = {{"streams", stream_bytes},
                    {"streams_next", stream_bytes},
                    {"moe_latent_out", latent_bytes},
                    {"attn_latent", attn_bytes}};
      for (const auto& z : zeroed)
        if (void* p = sc.batch_set.get(z.name)) cudaMemset(p, 0, z.bytes);
      cudaDeviceSynchronize();
      cudaGetLastError();
      if (lent && tier != nullptr) {
        std::string back;
        if (!tier->take_back(back, true))
          platform::log_warning(kBatchLogTag, "the batch window's buffers took expert slots: %s", back.c_str());
        tier->add_side_slots();
      }
      return true;
    }
    if (tier == nullptr || attempt == 2) {
      if (lent && tier != nullptr) {
        std::string ignored;
        tier->take_back(ignored, true);
        tier->add_side_slots();
      }
      error = why;
      return false;
    }
    cudaStreamSynchronize(live.stream);
    if (attempt == 0) {
      tier->drop_side_slots();
    } else {
      tier->lend_all_slots();
      lent = true;
    }
  }
  return false;
}

bool Session::bind_batch_set(int32_t rows, std::string& error) {
  if (rows <= 8) return true;
  const int entry = cur_part;
  for (int p = 0; p < (split ? 2 : 1); ++p) {
    use_part(p);
    cudaSetDevice(part_card(p));
    if (live.scratch->batch_set.rows == 0 && !make_batch_set(p, error)) {
      use_part(entry);
      return false;
    }
  }
  batch_mode = true;
  for (int p = 0; p < (split ? 2 : 1); ++p) {
    use_part(p);
    if (live.prompt_set.rows == 0) bind_forward_set(live.scratch->batch_set);
  }
  use_part(entry);
  cudaSetDevice(part_card(entry));
  return true;
}

bool Session::list_members(const model::BatchWindowArgs& args, std::string& error) {
  const model::BatchWindowTable& t = *args.table;
  batch_members.clear();
  for (int32_t i = 0; i < args.count; ++i) {
    Session* m = dynamic_cast<Session*>(args.sessions[i]);
    if (m == nullptr) {
      error = "a batch member that is not a hy4flash session";
      batch_members.clear();
      return false;
    }
    const model::BatchRowEntry& e = t.entries[static_cast<size_t>(i)];
    const model::DecodeRequest& w = args.windows[i];
    batch_members.push_back({m, e.row_offset, e.rows, e.position, args.picked_rows[i]});
    m->history.resize(static_cast<size_t>(e.position), 0);
    m->history.insert(m->history.end(), w.tokens, w.tokens + w.count);
    m->note_rope_rows(e.position, e.rows);
    // The member's drafter reads this window's rows: tap slot s holds position e.position + s.
    if (m->dfly.tap) {
      m->dfly.tap->reset_to(e.position);
      m->dfly.slot_base = 0;
    }
  }
  return true;
}

bool Session::batch_run(const model::BatchWindowArgs& args, std::string& error) {
  core::DeviceScope scope(model.main_card);
  use_part(0);
  const model::BatchWindowTable& t = *args.table;
  if (!bind_batch_set(t.total_rows, error) || !list_members(args, error)) return false;
  live.handoff_tier = lossy_tier(live.tier.get());
  if (split) parts[1].handoff_tier = lossy_tier(parts[1].tier.get());
  // At width 3072 the routed layers replay the card's batch pieces around the live attention
  // and the expert window (the fused post-norm of every piece is built for that width only).
  graph_mode = !dumping() && hp.n_embd == 3072;
  const bool ok = forward_window(t.tokens.data(), t.total_rows, t.entries.front().position, t.total_rows, error);
  graph_mode = false;
  for (const BatchMember& m : batch_members) m.session->dfly.slot_base = -1;
  batch_members.clear();
  live.handoff_tier = nullptr;
  parts[0].handoff_tier = parts[1].handoff_tier = nullptr;
  use_part(0);
  return ok;
}

void Session::batch_pick(const model::BatchWindowArgs& args, int32_t k) {
  auto* leader = dynamic_cast<Session*>(args.sessions[0]);
  const int head = last_part();
  core::DeviceScope scope(part_card(head));
  const model::BatchRowEntry& e = args.table->entries[static_cast<size_t>(k)];
  // A pipelined window's stage 0 has booked the members' tier counters already.
  if (leader == nullptr || !leader->stage0_done) book_tier_counters(e.rows);
  PartRestore restore(*this, cur_part);
  use_part(head);
  const int32_t c = args.picked_rows[k];
  last_rows = c;
  if (c <= 0 || leader == nullptr || leader->window_logits == nullptr) return;
  const int64_t V = hp.n_vocab;
  const float* src = static_cast<const float*>(leader->window_logits) + (e.row_offset + e.rows - c) * V;
  if (src != live.logits)
    cudaMemcpyAsync(live.logits, src, static_cast<size_t>(c) * V * 4, cudaMemcpyDeviceToDevice, args.stream);
  if (float* host = args.windows[k].logits)
    cudaMemcpyAsync(host, src + (c - 1) * V, static_cast<size_t>(V) * 4, cudaMemcpyDeviceToHost, args.stream);
}

const int32_t* Session::batch_picks(const model::BatchWindowArgs& args, int32_t k, std::string& error) {
  const int head = last_part();
  core::DeviceScope scope(part_card(head));
  PartRestore restore(*this, cur_part);
  use_part(head);
  const model::DecodeRequest& w = args.windows[k];
  const int32_t c = args.picked_rows[k];
  // The draw's first row as a window of the member alone would give it: its sub-window of 8.
  const int first = c == w.count ? 0 : (w.count - 1) / 8 * 8;
  if (!draw(w, first, c, args.stream, error)) return nullptr;
  if (cudaMemcpyAsync(live.draw_host, live.draw_out, static_cast<size_t>(c) * 4, cudaMemcpyDeviceToHost,
                      args.stream) != cudaSuccess) {
    cudaGetLastError();
    error = "the pick failed";
    return nullptr;
  }
  return static_cast<const int32_t*>(live.draw_host);
}

bool Session::batch_end(std::optional<int32_t> status) {
  stage0_done = false;
  batch_members.clear();
  if (batch_mode) {
    batch_mode = false;
    for (int p = 0; p < (split ? 2 : 1); ++p) {
      use_part(p);
      cudaSetDevice(part_card(p));
      if (live.prompt_set.rows == 0 && live.scratch) bind_forward_set(live.scratch->decode_set);
    }
  }
  graph_mode = false;
  live.handoff_tier = nullptr;
  parts[0].handoff_tier = parts[1].handoff_tier = nullptr;
  use_part(0);
  const bool current = cudaSetDevice(model.main_card) == cudaSuccess;
  return current && status.has_value() && *status == 0;
}

}  // namespace trevik::models::hy4flash
