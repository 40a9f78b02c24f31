// The decode window and the forward pass of a hy4flash session (plain launches): the checks of a
// window's rows, the embedding rows into the four streams, the layers, the output head over the
// rows to be drawn, the draw of their tokens; and the prompt chunk built on the same pass.
#include <cuda_runtime.h>

#include <algorithm>
#include <functional>
#include <string>

#include "kernels/dense/dense_ops.h"
#include "kernels/dense/mhc.h"
#include "kernels/sampler/sampler.h"
#include "kernels/sampler_params.h"
#include "models/hy4flash/kernels/ops.h"
#include "models/hy4flash/model.h"
#include "platform/progress_record.h"
#include "models/hy4flash/session.h"
#include "platform/gpu/device_scope.h"
#include "platform/log.h"

namespace trevik::models::hy4flash {

bool Session::dumping() const { return !model.diag_dir.empty(); }

bool Session::run_window(const int32_t* tokens, int n, int64_t pos, int sample_rows, std::string& err) {
  if (batch_members.empty()) {
    const int64_t M = model.max_context_;
    if (pos + n > M) {
      err = "position " + std::to_string(pos + n - 1) + " is past the context of " + std::to_string(M);
      return false;
    }
    for (int i = 0; i < n; ++i) {
      // Negative ids stand for picture rows, only inside an image block.
      if ((tokens[i] < 0 && picture_rows == nullptr) || tokens[i] >= hp.n_vocab) {
        err = "token " + std::to_string(tokens[i]) + " is out of the vocabulary";
        return false;
      }
    }
    if (pos > static_cast<int64_t>(history.size())) {
      err = "position " + std::to_string(pos) + " does not follow the state's " + std::to_string(history.size());
      return false;
    }
    if (!back_kv(pos + n, err)) return false;
    history.resize(static_cast<size_t>(pos));
    history.insert(history.end(), tokens, tokens + n);
    note_rope_rows(pos, n);
    start_engram_window(pos, n);
  }
  // Every way out of the pass, a batch window's too and a launcher's throw, waits for the Engram
  // gathers still out and empties the records; the drafted positions' rows served this pass (the
  // verify window of their tokens).
  struct PassEnd {
    Session& s;
    ~PassEnd() {
      s.drop_engram_pending();
      s.wait_engram_rows();
      for (const BatchMember& m : s.batch_members) m.session->wait_engram_rows();
    }
  } end{*this};
  return forward_pass(tokens, n, pos, sample_rows, err);
}

bool Session::forward_window(const int32_t* tokens, int n, int64_t pos, int sample_rows, std::string& err) {
  bool ok = run_window(tokens, n, pos, sample_rows, err);
  ok = finish_window_job(err) && ok;
  if (!ok) cudaStreamSynchronize(live.stream);
  return ok;
}

bool Session::embed_window(const int32_t* tokens, int n, int64_t pos, std::string& err) {
  const int W = hp.n_embd;
  cudaStream_t st = live.stream;
  core::ExpertTier* tier = live.tier.get();
  if (tier != nullptr) tier->advance(in_batch() ? n : std::min(n, 8));
  if (live.handoff_tier != nullptr) live.handoff_tier->refresh_route_flags(st);
  // Embedding rows through the mapped staging rows.
  float* embed_host = F("embed_host");
  for (int i = 0; i < n; ++i) {
    if (tokens[i] < 0 && picture_rows != nullptr) {
      std::copy(picture_rows + static_cast<int64_t>(i) * W, picture_rows + static_cast<int64_t>(i + 1) * W,
                embed_host + static_cast<int64_t>(i) * W);
      continue;
    }
    if (!model.embedding_row(tokens[i], embed_host + static_cast<int64_t>(i) * W)) {
      err = "no embedding row";
      return false;
    }
  }
  float* embed_rows = F("embed_rows");
  upload_words(embed_rows, embed_host, set_alias("embed_host"), static_cast<int64_t>(n) * W);
  if (graph_mode) {
    // The graphs read the window's first position from the device.
    int32_t* pos_host = I("pos_host");
    *pos_host = static_cast<int32_t>(pos);
    cudaMemcpyAsync(I("pos_word"), pos_host, 4, cudaMemcpyHostToDevice, st);
  }
  fill(embed_rows, W, n, streams, st);
  if (dumping()) diag_dump_device("hc_init", streams, static_cast<uint64_t>(n) * W * 4);
  return true;
}

bool Session::forward_pass(const int32_t* tokens, int n, int64_t pos, int sample_rows, std::string& err) {
  // Every pass starts with the ring loaders idle and both halves of every ring unassigned: no
  // fill of an earlier pass runs beside this one's expert copies, and a half is taken for a
  // layer only once this pass has filled it.
  for (int p = 0; p < (split ? 2 : 1); ++p) {
    PartRestore restore(*this, cur_part);
    use_part(p);
    if (!live.ring) continue;
    drain_ring();
    live.ring->layer[0] = live.ring->layer[1] = -1;
  }
  if (!embed_window(tokens, n, pos, err)) return false;
  // The layers of part 0, then, on a split model, the hand-off and the layers of part 1.
  const int cut = split ? split_layer : hp.layers;
  for (int first = 0, end = cut; first < hp.layers; first = end, end = hp.layers) {
    if (first > 0 && !hand_off_rows(n, pos, err)) return false;
    if (!graph_mode) {
      if (!stage_layers(tokens, n, pos, first, end, err)) return false;
      continue;
    }
    for (int i = first; i < end; ++i) {
      if (i < hp.leading_dense) {
        if (!stage_layers(tokens, n, pos, i, i + 1, err)) return false;
        continue;
      }
      if (!engram_rows(tokens, n, pos, i, err) || !layer_graph_set(i, pos, n, err)) return false;
    }
  }
  if (!finish_window_job(err)) return false;
  // A split model's head runs on the second card's stream, and its tier lands there.
  if (core::ExpertTier* tier = live.tier.get()) tier->land(-1, 0x100000);
  return output_head(n, sample_rows, err);
}

bool Session::output_head(int n, int s, std::string& err) {
  const int W = hp.n_embd;
  cudaStream_t st = live.stream;
  if (s > 0) {
    kernels::HcPlainGeometry mix;
    mix.n = W;
    mix.eps = hp.rms_eps;
    mix.pre_eps = hp.hc_eps;
    mix.post_scale = hp.hc_magnitude;
    const float* last = streams + static_cast<int64_t>(n - s) * 4 * W;
    float* hc_mix = F("hc_mix");
    float* pre_rows = F("embed_rows");
    const auto f32 = [&](const char* name) { return static_cast<const float*>(weight(name).data); };
    kernels::hc_mixes_plain(last, f32("output_hc_fn.weight"), f32("output_hc_scale.weight"),
                            f32("output_hc_base.weight"), s, 4, &mix, F("hc_partial"), hc_mix, st);
    kernels::hc_pre(last, hc_mix, 4, s, W, pre_rows, st);
    // A batch window of more than 8 rows has the batch set's 64 head rows and logits rows.
    const bool wide = batch_mode && bound_set != nullptr && bound_set->get("batch_logits") != nullptr;
    float* head_rows = static_cast<float*>(wide ? bound_set->get("batch_head_rows") : live.head_rows);
    window_logits = wide ? bound_set->get("batch_logits") : live.logits;
    kernels::rms_norm_rows(pre_rows, f32("output_norm.weight"), head_rows, s, W, hp.rms_eps, st);
    product(weight("output.weight"), head_rows, static_cast<float*>(window_logits), W, hp.n_vocab, s);
    if (batch_members.empty()) {
      tap_rows(n - s, s, head_rows, st);
    } else {
      // A batch window draws every row: head row r is window row r.
      for (const BatchMember& m : batch_members) {
        DflyHook& h = m.session->dfly;
        if (!h.tap || h.slot_base < 0) continue;
        const int skip = m.rows - m.logit_rows;
        for (int i = 0; i < m.logit_rows; ++i)
          h.tap->put(h.slot_base + skip + i, head_rows + static_cast<int64_t>(m.first_row + skip + i) * W, st);
      }
    }
    if (dumping()) {
      diag_dump_device("result_norm", head_rows, static_cast<uint64_t>(s) * W);
      diag_dump_device("result_output", static_cast<const float*>(window_logits), static_cast<uint64_t>(s) * hp.n_vocab);
    }
    last_rows = s;
  }
  const cudaError_t e = cudaGetLastError();
  if (e != cudaSuccess) {
    err = std::string("CUDA: ") + cudaGetErrorString(e);
    return false;
  }
  return true;
}

bool Session::draw(const model::DecodeRequest& request, int first_row, int rows, cudaStream_t st, std::string& err) {
  kernels::SamplerParams block;
  if (request.sampler != nullptr) {
    block = *request.sampler;
  } else {
    block.top_k = 20;
    block.top_p = 0.95f;
    block.temperature = 0.0f;
    block.greedy = true;
    block.seed = 0;
  }
  block.seed += static_cast<uint64_t>(first_row);
  block.logit_bias = bias_on ? static_cast<const float*>(bias_buf) : nullptr;
  int hist_len = 0;
  if (request.history != nullptr && request.history_count > 0) {
    hist_len = request.history_count;
    if (history_cap < 8 * hist_len) {
      if (history_buf != nullptr) {
        cudaStreamSynchronize(st);
        cudaFree(history_buf);
        device_allocs.erase(std::remove(device_allocs.begin(), device_allocs.end(), history_buf), device_allocs.end());
        history_buf = nullptr;
        history_cap = 0;
      }
      if (cudaMalloc(&history_buf, static_cast<size_t>(32) * hist_len) != cudaSuccess) {
        cudaGetLastError();
        history_buf = nullptr;
        history_cap = 0;
        err = "out of device memory for the sampling history";
        return false;
      }
      device_allocs.push_back(history_buf);
      history_cap = 8 * hist_len;
    }
    cudaMemcpyAsync(history_buf, request.history + static_cast<int64_t>(first_row) * hist_len,
                    static_cast<size_t>(rows) * hist_len * 4, cudaMemcpyHostToDevice, st);
  }
  history_len = hist_len;
  if (!reserve_sampler(block)) {
    err = "out of device memory for the sampler";
    return false;
  }
  sampler = block;
  kernels::sample_tokens(static_cast<const float*>(live.logits), rows, hp.n_vocab,
                         hist_len > 0 ? static_cast<const int32_t*>(history_buf) : nullptr, hist_len, &block,
                         static_cast<int32_t*>(live.draw_out), st);
  if (cudaGetLastError() != cudaSuccess) {
    err = "the draw failed";
    return false;
  }
  return true;
}

model::Result Session::decode_window(const model::DecodeRequest& request) {
  core::DeviceScope scope(model.main_card);
  if (request.count <= 0) return {model::Result::kFailed, "hy4flash: an empty window"};
  close_prompt_all();
  std::string err;
  if (!drafter_init(err)) {
    use_part(0);
    return {model::Result::kFailed, "hy4flash: " + err};
  }
  const auto lossy = [](core::ExpertTier* tier) {
    return tier != nullptr && (tier->route_tail_skip > 0 || tier->route_prior > 0) ? tier : nullptr;
  };
  live.handoff_tier = lossy(live.tier.get());
  if (split) parts[1].handoff_tier = lossy(parts[1].tier.get());
  // Every exit: no lossy-routing tier left set, no graph mode, part 0 live on the main card.
  struct Clear {
    Session& s;
    ~Clear() {
      s.live.handoff_tier = nullptr;
      s.parts[0].handoff_tier = s.parts[1].handoff_tier = nullptr;
      s.graph_mode = false;
      s.dfly.slot_base = -1;
      s.use_part(0);
    }
  } clear{*this};
  // The drafter reads the rows of this window: tap slot s holds position request.position + s.
  if (dfly.tap) {
    use_part(drafter_part());
    dfly.tap->reset_to(request.position);
  }
  // The stream of the part not live, on a split model, waited for after a failure.
  const auto wait_parked = [&] {
    if (split) cudaStreamSynchronize(parts[cur_part ^ 1].stream);
  };
  for (int d = 0; d < request.count; d += 8) {
    use_part(0);
    const int n = std::min(8, request.count - d);
    const bool last = d + n == request.count;
    const int s = request.picks != nullptr ? n : last && (request.last_pick != nullptr || request.logits != nullptr) ? 1 : 0;
    // Graph pieces only at width 3072: every piece's fused post-norm is built for that width;
    // other widths run the window in plain launches.
    // A picture's rotary table is read by plain launches only.
    graph_mode = !dumping() && !has_picture && n <= 8 && n <= pass_rows && hp.n_embd == 3072;
    dfly.slot_base = d;
    bool ok = run_window(request.tokens + d, n, request.position + d, s, err);
    ok = finish_window_job(err) && ok;
    graph_mode = false;
    dfly.slot_base = -1;
    if (!ok) {
      cudaStreamSynchronize(live.stream);
      wait_parked();
      return {model::Result::kFailed, "hy4flash: " + err};
    }
    if (s > 0) {
      if (!draw(request, d, s, live.stream, err)) return {model::Result::kFailed, "hy4flash: " + err};
      picks.assign(static_cast<size_t>(s), 0);
      if (cudaMemcpyAsync(picks.data(), live.draw_out, static_cast<size_t>(s) * 4, cudaMemcpyDeviceToHost,
                          live.stream) != cudaSuccess ||
          cudaStreamSynchronize(live.stream) != cudaSuccess)
        return {model::Result::kFailed, "hy4flash: the pick failed"};
      if (request.picks != nullptr)
        for (int i = 0; i < n; ++i) request.picks[d + i] = picks[static_cast<size_t>(i)];
      if (last) {
        if (request.last_pick != nullptr) *request.last_pick = picks[static_cast<size_t>(s - 1)];
        if (request.logits != nullptr)
          cudaMemcpyAsync(request.logits, static_cast<const float*>(live.logits) + static_cast<int64_t>(s - 1) * hp.n_vocab,
                          static_cast<size_t>(hp.n_vocab) * 4, cudaMemcpyDeviceToHost, live.stream);
      }
    }
  }
  if (cudaStreamSynchronize(live.stream) != cudaSuccess) return {model::Result::kFailed, "hy4flash: the window failed"};
  if (split && cur_part == 1) cudaStreamSynchronize(parts[0].stream);
  use_part(0);
  book_tier_counters(request.count);
  return {0, ""};
}

bool balance_prompt_open(int other, const std::function<bool(int32_t, int32_t&, std::string&)>& open_first,
                         const std::function<bool(int32_t, std::string&)>& open_other,
                         const std::function<void()>& close_both, std::string& err) {
  for (int32_t cap = 0, last = 0;;) {
    int32_t g = 0;
    if (!open_first(cap, g, err)) return false;
    std::string second;
    if (open_other(g, second)) return true;
    close_both();
    // A retry that did not shrink the rows would not end.
    if (g < 9 || (last > 0 && g >= last)) {
      err = !second.empty() ? second
                            : "card " + std::to_string(other) + " cannot take the " + std::to_string(g) +
                                  "-row chunk: the split is unbalanced";
      return false;
    }
    last = g;
    cap = std::max(8, g / 2);
  }
}

bool Session::open_prompt_split(int32_t rows, std::string& err) {
  if (!split) return open_prompt(rows, err);
  // Each card's room: its free memory and the VRAM its tier could lend.
  uint64_t room[2] = {0, 0};
  for (int p = 0; p < 2; ++p) {
    use_part(p);
    size_t free = 0, total = 0;
    if (cudaMemGetInfo(&free, &total) != cudaSuccess) cudaGetLastError();
    room[p] = free;
    if (live.tier)
      for (const core::CardUsage& u : live.tier->card_usage()) room[p] += u.expert_bytes;
  }
  const int first = room[1] < room[0] ? 1 : 0, other = 1 - first;
  const auto open_first = [&](int32_t cap, int32_t& g, std::string& e) {
    use_part(first);
    if (!open_prompt(rows, e, 0, cap)) return false;
    g = set_rows;
    return true;
  };
  const auto open_other = [&](int32_t g, std::string& e) {
    use_part(other);
    return open_prompt(rows, e, g, 0);
  };
  const auto close_both = [&] {
    for (int p = 0; p < 2; ++p) {
      use_part(p);
      close_prompt();
    }
  };
  const bool ok = balance_prompt_open(other, open_first, open_other, close_both, err);
  use_part(0);
  return ok;
}

bool Session::open_prompt_all(int32_t n, int32_t& chunk_rows, std::string& err) {
  if (!open_prompt_split(n, err)) {
    use_part(0);
    return false;
  }
  use_part(0);
  chunk_rows = std::max(set_rows, 1);
  // A prompt's text and its pictures read in chunks of at most the model's setting (--diag-rows).
  if (model.chunk_setting > 0) chunk_rows = std::min(chunk_rows, model.chunk_setting);
  return true;
}

void Session::take_tier_baseline() {
  const core::ExpertTier* t = live.tier.get();
  if (t == nullptr) return;
  const uint64_t* c = t->counters;
  hit_base = c[0];
  lookup_base = c[0] + c[1] + c[4] + c[6];
}

void Session::book_tier_counters(int rows) {
  const core::ExpertTier* t = live.tier.get();
  if (t == nullptr) return;
  const uint64_t* c = t->counters;
  const uint64_t hits = c[0], lookups = c[0] + c[1] + c[4] + c[6];
  const int later = reply_rows < 32 ? 0 : 1;
  decode_hits[later] += hits - std::min(hits, hit_base);
  decode_lookups[later] += lookups - std::min(lookups, lookup_base);
  reply_rows += rows;
  hit_base = hits;
  lookup_base = lookups;
}

void Session::log_decode_hits() {
  if (decode_lookups[0] + decode_lookups[1] > 0) {
    const auto percent = [&](int i) {
      return decode_lookups[i] > 0 ? static_cast<double>(decode_hits[i]) * 100.0 / static_cast<double>(decode_lookups[i])
                                   : 0.0;
    };
    platform::log_info("trevik hy4flash", "turn decode hits: first %d tokens %.1f%% (%lld lookups), later %.1f%% (%lld lookups)", 32,
                       percent(0), static_cast<long long>(decode_lookups[0]), percent(1),
                       static_cast<long long>(decode_lookups[1]));
  }
  decode_hits[0] = decode_hits[1] = decode_lookups[0] = decode_lookups[1] = 0;
  reply_rows = 0;
}

model::Result Session::prefill_chunk(const model::PrefillRequest& request) {
  core::DeviceScope scope(model.main_card);
  std::string err;
  if (!drafter_init(err)) return {model::Result::kFailed, "hy4flash: " + err};
  clear_tap();
  use_part(0);
  live.handoff_tier = nullptr;
  if (split) parts[1].handoff_tier = nullptr;
  const int32_t count = request.count;
  const int64_t pos = request.start;
  if (live.prompt_set.rows == 0) {
    // A new prompt: the last reply's decode hits, then the tier's counts start afresh.
    log_decode_hits();
    for (int p = 0; p < (split ? 2 : 1); ++p) {
      use_part(p);
      if (live.tier) live.tier->clear_use_counts();
    }
    use_part(0);
    take_tier_baseline();
    const int64_t rows = std::max<int64_t>(request.remaining, count);
    const int64_t needed = std::min<int64_t>(model.max_context_, pos + rows);
    if (needed > kv_positions && !back_kv(needed, err))
      return {kv_short ? 3 : model::Result::kFailed, "hy4flash: " + err};
  }
  const int32_t open_rows = static_cast<int32_t>(std::max<int64_t>(std::min<int64_t>(request.remaining, 1 << 30), count));
  int32_t C = 0;
  if (!open_prompt_all(open_rows, C, err)) return {model::Result::kFailed, "hy4flash: " + err};
  take_tier_baseline();
  const auto wait_all = [&]() {
    bool ok = cudaStreamSynchronize(live.stream) == cudaSuccess;
    if (split) ok = cudaStreamSynchronize(parts[cur_part ^ 1].stream) == cudaSuccess && ok;
    return ok;
  };
  // The chunk hook is cleared on every way out of the loop.
  struct Hook {
    Session& s;
    ~Hook() {
      s.chunk_progress = nullptr;
      s.chunk_offset = 0;
      s.chunk_rows = 0;
      s.next_chunk_rows = 0;
      s.next_chunk_tokens = nullptr;
      s.drop_engram_next();
    }
  } hook{*this};
  chunk_progress = &request.on_live;
  for (int32_t g = 0; g < count; g += C) {
    if (request.stop_now && request.stop_now()) break;
    const int32_t h = std::min(count - g, C);
    chunk_offset = g;
    chunk_rows = h;
    // The chunk after this one, whose first Engram layer this one's last reads ahead.
    next_chunk_pos = pos + g + h;
    next_chunk_rows = g + h < count ? std::min(count - g - h, C) : 0;
    next_chunk_tokens = g + h < count ? request.ids + g + h : nullptr;
    use_part(0);
    if (!forward_window(request.ids + g, h, pos + g, 0, err)) {
      wait_all();
      use_part(0);
      return {kv_short ? 3 : model::Result::kFailed, "hy4flash: " + err};
    }
    platform::progress_step();  // the stall watchdog sees the read move chunk by chunk
    if (request.on_rows) {
      wait_all();
      request.on_rows(g + h);
    }
  }
  const bool ran = wait_all();
  use_part(0);
  if (!ran) return {model::Result::kFailed, "hy4flash: the prompt failed"};
  if (!request.more) close_prompt_all();
  return {0, ""};
}

}  // namespace trevik::models::hy4flash
