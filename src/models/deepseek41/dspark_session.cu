// The session's side of DSpark drafting: the drafter made by the first session and a window
// claimed by each, the features of every window's rows at the target layers, their hand-off to
// the drafter once the next window knows how many rows were accepted, and the draft blocks.
#include <algorithm>
#include <cstring>

#include "model/session_args.h"
#include "models/deepseek41/model.h"
#include "models/deepseek41/session.h"
#include "platform/gpu/device_scope.h"
#include "platform/gpu/window_sync.h"
#include "platform/log.h"

namespace trevik::models::deepseek41 {

namespace {

constexpr const char* kDraftTag = "trevik deepseek41";
constexpr int32_t kFeatureRows = 128;  // feature rows a session keeps per card
constexpr int32_t kBlockDrafts = 5;    // the most drafts of one block
constexpr int32_t kCutRows = 8;        // rows of one copy of feature rows across the cut

}  // namespace

int32_t Session::window_rows() { return std::clamp(model_.request.spec, 1, 8); }

bool Session::setup_drafter(std::string& error) {
  const model::LoadRequest& r = model_.request;
  if (!r.use_drafter || model_.pack.drafter_section.empty()) return true;
  const int32_t card = cards() == 2 ? (model_.drafter_card == 1 ? 1 : 0) : 0;
  drafter_card_ = card;
  const int32_t device = model_.card_device(card);
  core::DeviceScope scope(device);
  drafter_ = model_.drafter.lock();
  if (!drafter_) {
    std::string profile;
    if (!r.profile_dir.empty())
      profile = r.profile_dir + "/deepseek41-" + std::to_string(model_.pack.layers) + "x" +
                std::to_string(model_.pack.experts) + "-dspark.prof";
    std::unique_ptr<DsparkDrafter> made =
        DsparkDrafter::create(model_, device, profile, r.draft_experts, std::max(1, r.slots), error);
    if (!made) return false;
    drafter_ = std::shared_ptr<DsparkDrafter>(std::move(made));
    model_.drafter = drafter_;
    platform::log_info(kDraftTag, "drafter on GPU %d: %.2f GiB, %s, windows of at most %d tokens (--spec 0: off)",
                       device, static_cast<double>(drafter_->device_bytes()) / static_cast<double>(1ull << 30),
                       drafter_->settings_text().c_str(), std::min(window_rows(), 6));
  }
  drafter_slot_ = drafter_->claim_window();
  if (drafter_slot_ < 0) {
    error = "deepseek41: more sessions than the drafter has windows";
    return false;
  }
  target_of_layer_.assign(static_cast<size_t>(std::max(model_.pack.layers, 0)), -1);
  for (int32_t l = 0; l < model_.pack.layers; ++l) {
    const int32_t t = drafter_->target_index(l);
    if (t < 0) continue;
    target_of_layer_[static_cast<size_t>(l)] = t;
    last_target_ = l;
    int32_t& first = first_target_[card_of(l)];
    if (first < 0) first = l;
  }
  const size_t F = static_cast<size_t>(drafter_->feature_floats());
  for (int32_t c = 0; c < cards(); ++c) {
    core::DeviceScope on(ops_of(c).device());
    cudaEvent_t& ev = c == 0 ? feat_ev_ : feat_ev1_;
    // The copy events start recorded: a first window waits for no copy.
    if (cudaMalloc(&feat_rows_[c], sizeof(float) * F * kFeatureRows) != cudaSuccess ||
        cudaMemset(feat_rows_[c], 0, sizeof(float) * F * kFeatureRows) != cudaSuccess ||
        cudaEventCreateWithFlags(&ev, cudaEventDisableTiming) != cudaSuccess ||
        (cards() == 2 && (cudaEventCreateWithFlags(&feat_xfer_ev_[c], cudaEventDisableTiming) != cudaSuccess ||
                          cudaEventRecord(feat_xfer_ev_[c], stream_of(c)) != cudaSuccess))) {
      cudaGetLastError();
      error = "deepseek41: out of memory for the drafter's feature rows";
      return false;
    }
  }
  if (cards() == 2 && cudaHostAlloc(&feat_cut_host_, sizeof(float) * F * kCutRows, cudaHostAllocPortable) !=
                          cudaSuccess) {
    cudaGetLastError();
    feat_cut_host_ = nullptr;
    error = "deepseek41: out of memory for the drafter's feature rows";
    return false;
  }
  if (cudaHostAlloc(&feat_host_, sizeof(float) * F * kFeatureRows, cudaHostAllocPortable) != cudaSuccess) {
    cudaGetLastError();
    feat_host_ = nullptr;
    error = "deepseek41: out of memory for the drafter's feature rows";
    return false;
  }
  return true;
}

void Session::free_drafter() {
  if (!drafter_) return;
  {
    core::DeviceScope scope(drafter_->card());
    drafter_->wait_ready(stream_);
  }
  for (int32_t c = 0; c < 2; ++c) {
    if (feat_rows_[c] == nullptr) continue;
    core::DeviceScope on(ops_of(c).device());
    cudaStreamSynchronize(stream_of(c));
    cudaFree(feat_rows_[c]);
    feat_rows_[c] = nullptr;
  }
  if (feat_ev_) cudaEventDestroy(feat_ev_);
  feat_ev_ = nullptr;
  if (feat_ev1_) cudaEventDestroy(feat_ev1_);
  feat_ev1_ = nullptr;
  for (cudaEvent_t& e : feat_xfer_ev_) {
    if (e) cudaEventDestroy(e);
    e = nullptr;
  }
  if (feat_cut_host_) cudaFreeHost(feat_cut_host_);
  feat_cut_host_ = nullptr;
  if (feat_host_) cudaFreeHost(feat_host_);
  feat_host_ = nullptr;
  drafter_.reset();
}

bool Session::wait_for_feature_readers(Session& owner, int32_t card, cudaStream_t stream, std::string& error) {
  if (card == owner.drafter_card_) {
    owner.drafter_->wait_ready(stream);
    return true;
  }
  if (owner.cards() != 2 || owner.feat_xfer_ev_[owner.drafter_card_] == nullptr) return true;
  if (cudaStreamWaitEvent(stream, owner.feat_xfer_ev_[owner.drafter_card_], 0) != cudaSuccess) {
    error = std::string("cudaStreamWaitEvent(stream_, feat_xfer_ev_on(drafter_card_), 0): ") +
            cudaGetErrorString(cudaGetLastError());
    return false;
  }
  return true;
}

bool Session::tap_features(int32_t layer, int32_t T, int64_t pos, int32_t card, const float* x, cudaStream_t stream) {
  if (!drafter_ || layer < 0 || static_cast<size_t>(layer) >= target_of_layer_.size()) return true;
  const int32_t t = target_of_layer_[static_cast<size_t>(layer)];
  if (t < 0) return true;
  const int32_t F = drafter_->feature_floats();
  // The previous window's rows may still be read: by the drafter's staging on its own card, by
  // the copy across the cut on the other.
  if (layer == first_target_[card] && !wait_for_feature_readers(*this, card, stream, error_)) return false;
  try {
    dspark_hc_mean(x, T, kDsparkWidth, feat_rows_[card] + static_cast<size_t>(t) * kDsparkWidth, F, stream);
  } catch (const std::exception& e) {
    error_ = std::string("deepseek41: ") + e.what();
    return false;
  }
  if (layer != last_target_) return true;
  drafter_pos_ = pos;
  drafter_rows_ = T;
  staged_ = false;
  // The drafter stages the rows on its card while the window goes on: card 1's rows cross to
  // a drafter on card 0 first. A drafter on card 1 after a last target on card 0 reads them back
  // when they are accepted.
  bool stage = card == drafter_card_;
  if (card == 1 && drafter_card_ == 0) {
    {
      core::DeviceScope on(ops_of(0).device());
      drafter_->wait_ready(stream_of(0));
    }
    if (!copy_features_across_cut(*this, T, 1, 0)) return false;
    stage = true;
  }
  if (!stage) return true;
  core::DeviceScope on(ops_of(drafter_card_).device());
  cudaStream_t ds = stream_of(drafter_card_);
  cudaEvent_t ev = drafter_card_ == 1 ? feat_ev1_ : feat_ev_;
  if (cudaEventRecord(ev, ds) != cudaSuccess) {
    error_ = std::string("cudaEventRecord(feat_ev_, stream_): ") + cudaGetErrorString(cudaGetLastError());
    return false;
  }
  std::string err;
  staged_ = drafter_->stage(drafter_slot_, pos, T, feat_rows_[drafter_card_], ev, err);
  if (!staged_ && !err.empty()) {
    error_ = err;
    return false;
  }
  return true;
}

bool Session::features_across_cut(int32_t T) {
  if (!drafter_ || drafter_card_ != 1 || cards() != 2) return true;
  {
    core::DeviceScope card1(ops_of(1).device());
    drafter_->wait_ready(stream_of(1));
  }
  return copy_features_across_cut(*this, T, 0, 1);
}

bool Session::copy_features_across_cut(Session& owner, int32_t rows, int32_t from, int32_t to) {
  if (cards() != 2 || !drafter_ || from == to) return true;
  std::vector<int32_t> targets;
  for (size_t l = 0; l < target_of_layer_.size(); ++l)
    if (target_of_layer_[l] >= 0 && card_of(static_cast<int32_t>(l)) == from) targets.push_back(target_of_layer_[l]);
  if (targets.empty()) return true;
  if (rows < 1 || rows > kCutRows || owner.feat_rows_[from] == nullptr || owner.feat_rows_[to] == nullptr) {
    error_ = "the feature rows' copy across the cut failed";
    return false;
  }
  const size_t F = static_cast<size_t>(drafter_->feature_floats());
  const size_t bytes = sizeof(float) * kDsparkWidth;
  const int32_t d_from = ops_of(from).device(), d_to = ops_of(to).device();
  cudaStream_t s_from = stream_of(from), s_to = stream_of(to);
  const auto at = [&](int32_t t, int32_t r) { return static_cast<size_t>(r) * F + static_cast<size_t>(t) * kDsparkWidth; };
  const char* unordered = "cannot order the feature rows across the cut";
  if (peer_access_ || d_from == d_to) {
    {
      core::DeviceScope on(d_from);
      if (cudaEventRecord(feat_xfer_ev_[from], s_from) != cudaSuccess) {
        cudaGetLastError();
        error_ = unordered;
        return false;
      }
    }
    core::DeviceScope on(d_to);
    if (cudaStreamWaitEvent(s_to, feat_xfer_ev_[from], 0) != cudaSuccess) {
      cudaGetLastError();
      error_ = unordered;
      return false;
    }
    for (int32_t t : targets)
      for (int32_t r = 0; r < rows; ++r) {
        float* dst = owner.feat_rows_[to] + at(t, r);
        const float* src = owner.feat_rows_[from] + at(t, r);
        const cudaError_t e = peer_access_ ? cudaMemcpyPeerAsync(dst, d_to, src, d_from, bytes, s_to)
                                           : cudaMemcpyAsync(dst, src, bytes, cudaMemcpyDeviceToDevice, s_to);
        if (e != cudaSuccess) {
          cudaGetLastError();
          error_ = "the feature rows' copy across the cut failed";
          return false;
        }
      }
    if (cudaEventRecord(feat_xfer_ev_[to], s_to) != cudaSuccess) {
      cudaGetLastError();
      error_ = unordered;
      return false;
    }
    return true;
  }
  // Through the pinned staging: slot t x 8 + r holds target t's columns of row r.
  const auto slot = [&](size_t i, int32_t r) { return feat_cut_host_ + (i * kCutRows + static_cast<size_t>(r)) * kDsparkWidth; };
  {
    core::DeviceScope on(d_from);
    for (size_t i = 0; i < targets.size(); ++i)
      for (int32_t r = 0; r < rows; ++r)
        if (cudaMemcpyAsync(slot(i, r), owner.feat_rows_[from] + at(targets[i], r), bytes, cudaMemcpyDeviceToHost,
                            s_from) != cudaSuccess) {
          cudaGetLastError();
          error_ = "cannot read the feature rows across the cut";
          return false;
        }
    if (core::window_sync::host_sync(s_from) != cudaSuccess) {
      cudaGetLastError();
      error_ = "cannot read the feature rows across the cut";
      return false;
    }
  }
  core::DeviceScope on(d_to);
  for (size_t i = 0; i < targets.size(); ++i)
    for (int32_t r = 0; r < rows; ++r)
      if (cudaMemcpyAsync(owner.feat_rows_[to] + at(targets[i], r), slot(i, r), bytes, cudaMemcpyHostToDevice, s_to) !=
          cudaSuccess) {
        cudaGetLastError();
        error_ = "cannot write the feature rows across the cut";
        return false;
      }
  if (core::window_sync::host_sync(s_to) != cudaSuccess) {
    cudaGetLastError();
    error_ = "cannot write the feature rows across the cut";
    return false;
  }
  return true;
}

void Session::tap_features() {
  if (!prefill_) return;
  feat_count_ = 0;
  if (!drafter_) {
    prefill_->on_layer = nullptr;
    prefill_->on_chunk_end = nullptr;
    return;
  }
  prefill_->on_layer = [this](int32_t layer, const float* x, int32_t rows, cudaStream_t stream, std::string& error) {
    return tap_prompt_rows(layer, x, rows, stream, error);
  };
  prefill_->on_chunk_end = [this](int32_t rows, int64_t start, std::string& error) {
    return end_prompt_chunk(rows, start, error);
  };
}

bool Session::tap_prompt_rows(int32_t layer, const float* x, int32_t rows, cudaStream_t stream, std::string& error) {
  if (!drafter_ || rows < 1 || layer < 0 || static_cast<size_t>(layer) >= target_of_layer_.size()) return true;
  const int32_t t = target_of_layer_[static_cast<size_t>(layer)];
  if (t < 0) return true;
  const int32_t card = card_of(layer);
  // A decode window's rows may still be read: by the drafter's staging on its card, by their
  // copy across the cut on the other.
  if (layer == first_target_[card] && !wait_for_feature_readers(*this, card, stream, error)) return false;
  feat_count_ = std::min(rows, kFeatureRows);
  const float* last = x + static_cast<size_t>(rows - feat_count_) * kHcMult * kDsparkWidth;
  try {
    dspark_hc_mean(last, feat_count_, kDsparkWidth, feat_rows_[card] + static_cast<size_t>(t) * kDsparkWidth,
                   drafter_->feature_floats(), stream);
  } catch (const std::exception& e) {
    error = std::string("deepseek41: ") + e.what();
    return false;
  }
  return true;
}

bool Session::end_prompt_chunk(int32_t rows, int64_t start, std::string& error) {
  if (!drafter_) return true;
  // The chunk's last rows become the pending window, every one of them accepted.
  staged_ = false;
  drafter_pos_ = start + rows - feat_count_;
  drafter_rows_ = feat_count_;
  feat_count_ = 0;
  return flush_drafter_features(start + rows, error);
}

bool Session::batch_features(const model::BatchWindowArgs& args, int32_t layer, int32_t card, const float* x,
                             cudaStream_t stream, std::string& error) {
  const int32_t t = target_of_layer_[static_cast<size_t>(layer)];
  if (t < 0) return true;
  const model::BatchWindowTable& table = *args.table;
  if (layer == first_target_[card])
    for (int32_t k = 0; k < args.count; ++k) {
      Session& member = *static_cast<Session*>(args.sessions[k]);
      if (member.drafter_ && !wait_for_feature_readers(member, card, stream, error)) return false;
    }
  for (int32_t k = 0; k < args.count; ++k) {
    Session& member = *static_cast<Session*>(args.sessions[k]);
    if (!member.drafter_ || member.feat_rows_[card] == nullptr) continue;
    const model::BatchRowEntry& e = table.entries[static_cast<size_t>(k)];
    try {
      dspark_hc_mean(x + static_cast<size_t>(e.row_offset) * kHcMult * kDsparkWidth, e.rows, kDsparkWidth,
                     member.feat_rows_[card] + static_cast<size_t>(t) * kDsparkWidth, drafter_->feature_floats(),
                     stream);
    } catch (const std::exception& ex) {
      error = std::string("deepseek41: ") + ex.what();
      return false;
    }
  }
  return true;
}

bool Session::flush_drafter_features(int64_t p, std::string& error) {
  if (!drafter_ || drafter_rows_ == 0) return true;
  const int32_t accepted = static_cast<int32_t>(std::clamp<int64_t>(p - drafter_pos_, 0, drafter_rows_));
  drafter_rows_ = 0;
  if (staged_) {
    staged_ = false;
    std::string err;
    if (drafter_->commit(drafter_slot_, drafter_pos_, accepted, err)) return true;
    if (!err.empty()) {
      error = err;
      return false;
    }
  }
  if (accepted == 0) return true;
  const int32_t F = drafter_->feature_floats();
  const char* failed = "deepseek41: cannot read the drafter's features";
  if (cards() == 1) {
    core::DeviceScope on(ops_->device());
    if (cudaMemcpyAsync(feat_host_, feat_rows_[0], sizeof(float) * F * static_cast<size_t>(accepted),
                        cudaMemcpyDeviceToHost, stream_) != cudaSuccess ||
        cudaStreamSynchronize(stream_) != cudaSuccess) {
      cudaGetLastError();
      error = failed;
      return false;
    }
  } else {
    for (int32_t c = 0; c < cards(); ++c) {
      core::DeviceScope on(ops_of(c).device());
      cudaStream_t st = stream_of(c);
      for (size_t l = 0; l < target_of_layer_.size(); ++l) {
        const int32_t t = target_of_layer_[l];
        if (t < 0 || card_of(static_cast<int32_t>(l)) != c) continue;
        for (int32_t r = 0; r < accepted; ++r) {
          const size_t at = static_cast<size_t>(r) * F + static_cast<size_t>(t) * kDsparkWidth;
          if (cudaMemcpyAsync(feat_host_ + at, feat_rows_[c] + at, sizeof(float) * kDsparkWidth,
                              cudaMemcpyDeviceToHost, st) != cudaSuccess) {
            cudaGetLastError();
            error = failed;
            return false;
          }
        }
      }
      if (cudaStreamSynchronize(st) != cudaSuccess) {
        cudaGetLastError();
        error = failed;
        return false;
      }
    }
  }
  return drafter_->take_features(drafter_slot_, drafter_pos_, accepted, feat_host_, error);
}

void Session::forget_drafted_from(int64_t pos) {
  last_draft_.sampled = 0;
  if (!drafter_) return;
  drafter_rows_ = 0;
  staged_ = false;
  if (pos <= 0)
    drafter_->clear_session(drafter_slot_);
  else
    drafter_->truncate_session(drafter_slot_, pos);
}

model::Result Session::draft(const model::DraftRequest& request) {
  if (!drafter_) return {model::Result::kRefused, "deepseek41: no drafter is loaded"};
  const int32_t most = std::min(window_rows() - 1, kBlockDrafts);
  if (most < 1) return {model::Result::kFailed, "deepseek41: drafting requires a decode window of at least 2"};
  ahead_ready_ = false;
  last_draft_.sampled = 0;
  const int64_t p = request.position;
  // A sampled block draws with the session's settings when they admit it: a draw of at most 64
  // candidates with a temperature, drafting allowed.
  DsparkDrawMeta meta;
  bool sampled = false;
  if (draw_->params_ready()) {
    const kernels::SamplerParams& q = draw_->params();
    const int32_t vocab = std::max(model_.pack.vocab, 1);
    const int32_t top_k = q.top_k >= 1 && q.top_k <= vocab - 1 ? q.top_k : vocab;
    if (top_k <= kDsparkCandidates && !q.greedy && q.temperature > 0.0f && q.in_window != 0) {
      sampled = true;
      meta.counter_base = p;
      meta.seed = q.seed;
      meta.top_k = q.top_k;
      meta.min_keep = q.min_keep;
      meta.temperature = q.temperature;
      meta.top_p = q.top_p;
      meta.min_p = q.min_p;
    }
  }
  std::string error;
  if (!flush_drafter_features(p, error)) return {model::Result::kFailed, error};
  const int32_t drafts = request.most < 1 ? 1 : std::min(request.most, most);
  if (!drafter_->draft_begin(drafter_slot_, request.last_token, p, drafts, error, sampled ? &meta : nullptr))
    return {model::Result::kFailed, error};
  for (int32_t c = 0; c < cards(); ++c) {
    core::DeviceScope on(ops_of(c).device());
    ops_of(c).commit_window(p, stream_of(c));
    ops_of(c).land_all();
  }
  core::DeviceScope on(ops_->device());
  prefetch_next_row(request.last_token, p);
  return {};
}

model::Result Session::draft_batch(model::ModelSession* const* sessions, const model::DraftRequest* const* requests,
                                   int32_t count) {
  if (count == 1) return static_cast<model::ModelSession*>(sessions[0])->draft(*requests[0]);
  for (int32_t i = 0; i < count; ++i) {
    auto* s = dynamic_cast<Session*>(sessions[i]);
    if (s == nullptr) return {model::Result::kFailed, "deepseek41: a draft batch of sessions of another model"};
    const model::Result r = s->draft(*requests[i]);
    if (!r.ok()) return r;
    std::string error;
    s->ahead_draft_ = DsparkDraft{};
    if (!s->drafter_->draft_end(s->ahead_draft_, error)) return {model::Result::kFailed, error};
    s->ahead_ready_ = true;
  }
  return {};
}

model::Result Session::draft_end(int32_t* ids, float* probs, int32_t capacity, int32_t* count) {
  if (!drafter_) return {model::Result::kRefused, "deepseek41: no drafter is loaded"};
  DsparkDraft block;
  if (ahead_ready_) {
    block = ahead_draft_;
    ahead_ready_ = false;
  } else {
    std::string error;
    if (!drafter_->draft_end(block, error)) return {model::Result::kFailed, error};
  }
  last_draft_ = block;
  const int32_t n = std::max(0, std::min(block.drafts, capacity));
  if (count != nullptr) *count = n;
  for (int32_t i = 0; i < n; ++i) {
    if (ids != nullptr) ids[i] = block.ids[i];
    if (probs != nullptr) probs[i] = block.conf[i];
  }
  return {};
}

model::Result Session::copy_logits(int32_t row, float* destination) {
  WindowRows& wh = rows_of(head_card());
  if (row < 0 || row >= kWindowRows || destination == nullptr || wh.logits == nullptr)
    return {model::Result::kFailed, "deepseek41: no logits row " + std::to_string(row)};
  core::DeviceScope on(ops_of(head_card()).device());
  const size_t V = static_cast<size_t>(wh.vocab);
  if (cudaStreamSynchronize(stream_of(head_card())) != cudaSuccess ||
      cudaMemcpy(destination, wh.logits + static_cast<size_t>(row) * V, sizeof(float) * V, cudaMemcpyDeviceToHost) !=
          cudaSuccess) {
    cudaGetLastError();
    return {model::Result::kFailed, "the head logits copy failed"};
  }
  return {};
}

}  // namespace trevik::models::deepseek41
