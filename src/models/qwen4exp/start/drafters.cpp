// The start's drafters: their bytes, their load and their hook-up to the one-shot run.
#include "models/qwen4exp/start/drafters.h"

#include <cuda_runtime.h>

#include <algorithm>
#include <functional>
#include <utility>

#include "models/qwen4exp/draft/dflash_drafter.h"
#include "models/qwen4exp/draft/mtp_drafter.h"
#include "models/qwen4exp/serve/native_head.h"
#include "models/qwen4exp/start/load_stages.h"
#include "models/qwen4exp/start_checks.h"
#include "models/qwen4exp/state/native_state.h"
#include "platform/gpu/device_scope.h"
#include "platform/log.h"

namespace trevik::models::qwen4exp::generate {

namespace {


// The four spans are copied into a MtpSections, so the sizing pass and the load pass describe the
// draft layer by the same set.
MtpSections mtp_sections_of(const ModelSections& s) {
  return MtpSections{s.mtp_dense, s.mtp_dense_index, s.mtp_experts, s.mtp_draft_vocab};
}

// Both drafters need windows of at least two rows: a window of w rows carries w - 1 drafts, so
// with --spec 1 there is nothing to propose and the source option is ignored.
bool mtp_wanted(const Options& o) { return !o.mtp_source.empty() && o.spec >= 2; }
bool dflash2_wanted(const Options& o) { return !o.dflash2_source.empty() && o.spec >= 2; }

Dflash2Geometry dflash2_geometry(const Context& c) { return Dflash2Geometry{c.shape.hidden, c.shape.layers}; }

// -1 stands for "unknown", which callers test with free >= 0 before comparing. The failed query's
// CUDA error is read off here so that a later cudaGetLastError does not report it for unrelated
// work. The shift rounds down, so 1.9 MiB free counts as 1.
int64_t free_mib() {
  size_t free = 0, total = 0;
  if (core::cuda_mem_get_info(free, total) != 0) {
    cudaGetLastError();
    return -1;
  }
  return static_cast<int64_t>(free >> 20);
}

}  // namespace

// The MTP branch returns before the DFlash 2 one, so with both sources given only the MTP layer is
// counted. The two failures differ: an MTP size that cannot be computed still returns true, with
// `sized` false and zero bytes, while unreadable DFlash 2 settings return false.
bool drafter_weight_bytes(const Context& c, uint64_t& bytes, bool& sized, std::string& error) {
  const Options& o = *c.options;
  bytes = 0;
  sized = true;
  if (c.sections == nullptr) return true;
  if (mtp_wanted(o)) {
    const MtpSections sections = mtp_sections_of(*c.sections);
    StateGeometry g;
    mtp_geometry(g, sections, state_geometry_from(c.shape, vocab_rows()));
    if (!MtpWeights::vram_bytes(sections, g, bytes, error)) {
      sized = false;
      bytes = 0;
    }
    return true;
  }
  if (dflash2_wanted(o)) {
    Dflash2Settings settings;
    const uint64_t section = c.sections->dflash2.size();
    if (!Dflash2Drafter::read_settings(c.pack->meta(), dflash2_geometry(c), section, settings, error)) return false;
    // The clamp comes before the cast to unsigned: a negative answer would otherwise turn into a
    // huge byte count in the VRAM total.
    bytes = static_cast<uint64_t>(std::max<int64_t>(
        Dflash2Drafter::device_bytes(settings, dflash2_geometry(c), std::max<int32_t>(o.max_running, 1), section, 0), 0));
  }
  return true;
}

// May be called more than once, since a released MTP drafter is null the second time. Afterwards
// any raw pointer taken from these owners is invalid.
void StartDrafters::release() {
  if (mtp) mtp->release();
  mtp.reset();
  dflash2.reset();
}

uint64_t draft_head_bytes(const StartDrafters& d, const NativeHead& head) {
  if (!d.mtp || head.n_vocab <= 0) return 0;
  // A row's bytes come from the loaded head itself, so they follow its storage type: a head of
  // 8,000,000 bytes over 1,000 rows gives 8,000 a row. The guard above keeps the division from a
  // zero vocabulary.
  const uint64_t row_bytes = head.bytes / static_cast<uint64_t>(head.n_vocab);
  // -1 is passed as the type when the head has just its w8a8 form and no plain weights, because
  // head.type then names no weights that are there to be read.
  const int32_t type = head.w8a8 != nullptr && head.weights == nullptr ? -1 : static_cast<int32_t>(head.type);
  return static_cast<uint64_t>(std::max<int64_t>(d.mtp->head_bytes(row_bytes, type, head.n_vocab), 0));
}

int load_drafters(Context& c, NativeState& main, const std::vector<int64_t>& slot_tokens, StartDrafters& d) {
  Options& o = *c.options;
  // Both fields stay null when the options choose no drafter; OneShotDrafting::open takes that as
  // drafting being off rather than as an error.
  c.mtp = nullptr;
  c.dflash2 = nullptr;
  // The MTP draft layer.
  if (!o.mtp_source.empty() && o.spec < 2) o.mtp_source.clear();
  // A source that is still set here implies --spec of at least 2. The line above clears it in the
  // options themselves, so later readers of the options see no MTP layer either.
  if (!o.mtp_source.empty()) {
    d.mtp_sections = mtp_sections_of(*c.sections);
    StateGeometry g;
    mtp_geometry(g, d.mtp_sections, state_geometry_from(c.shape, vocab_rows()));
    uint64_t need = 0;
    std::string why;
    // This size feeds just the warning and the error text. A failure to compute it therefore
    // counts as 0, which gives no warning, and init below still decides whether the layer loads.
    if (!MtpWeights::vram_bytes(d.mtp_sections, g, need, why)) need = 0;
    const int64_t need_mib = static_cast<int64_t>(need >> 20), free = free_mib();
    if (free >= 0 && need_mib > free)
      platform::log_warning(kGenerateTag, "the draft layer's load needs %lld MiB and %lld MiB is free on this card; a "
                            "smaller --expert-cache or a larger --vram-reserve-mib leaves it room",
                            static_cast<long long>(need_mib), static_cast<long long>(free));
    d.mtp = std::make_unique<MtpDrafter>();
    // Serve slots draft from K/V stores of their own, backed in full (the sessions keep no list
    // of pools that would grow them with the KV window).
    d.mtp->slots = o.slots >= 1 ? o.slots : 0;
    d.mtp->slot_context = o.slots >= 1 ? slot_tokens : std::vector<int64_t>{};
    d.mtp->store_no_backing = false;
    const int64_t rows = c.two_card_extra ? 16 : o.spec;
    std::string& error = *c.error;
    error.clear();
    core::DeviceScope scope(0);
    if (!d.mtp->init(d.mtp_sections, g, main, rows, *c.plan, error, o.mtp_window)) {
      platform::log_error(kGenerateTag, "%s%s (the draft layer's load needs %lld MiB; a smaller --expert-cache or a "
                          "larger --vram-reserve-mib leaves it room)",
                          error.c_str(), vram_free_text().c_str(), static_cast<long long>(need_mib));
      d.release();
      return 1;
    }
    c.mtp = d.mtp.get();
  }
  // The DFlash 2 drafter.
  if (!o.dflash2_source.empty() && o.spec >= 2) {
    d.dflash2 = std::make_unique<Dflash2Drafter>();
    std::string& error = *c.error;
    error.clear();
    core::DeviceScope scope(0);
    if (!d.dflash2->load(c.sections->dflash2, c.sections->mtp_draft_vocab, c.pack->meta(), dflash2_geometry(c),
                         std::max<int32_t>(o.slots, 1), error)) {
      platform::log_error(kGenerateTag, "%s%s", error.c_str(), vram_free_text().c_str());
      d.release();
      return 1;
    }
    c.dflash2 = d.dflash2.get();
  }
  return 0;
}

// ---- The one-shot run ----

bool OneShotDrafting::open(Context& c, VerifyEngine& engine, std::string& error) {
  // Kept even when no drafter is loaded. wrap_run's hook dereferences it for each window, so the
  // engine must outlive the hooks.
  engine_ = &engine;
  // Over a layer split the final head is on the last stage's card: the drafter reads its own
  // copy on CUDA0.
  auto* head = static_cast<NativeHead*>(c.mtp_head != nullptr ? c.mtp_head : c.head);
  if (c.mtp != nullptr) {
    if (head == nullptr || !head->loaded()) {
      error = "mtp: the draft layer needs the native head";
      return false;
    }
    mtp_ = c.mtp;
    // load_head takes its description from a tensor map, so a one-entry map is made from the head
    // already loaded: its type, and the shape hidden x vocabulary. Clearing first lets open run
    // again without the old entry blocking the emplace.
    head_info_.clear();
    head_info_.emplace("output.weight",
                       pack::TensorInfo{"output.weight", head->type,
                                        {static_cast<uint64_t>(c.shape.hidden), static_cast<uint64_t>(head->n_vocab)},
                                        0, 0});
    if (!mtp_->load_head(head_info_, *head, nullptr, error)) return false;
    own_ = std::make_unique<MtpWindowDrafter>(*mtp_);
  } else if (c.dflash2 != nullptr) {
    if (head == nullptr || !head->loaded()) {
      error = "dflash2: the drafter needs the native head";
      return false;
    }
    core::DeviceScope scope(engine.device);
    if (!c.dflash2->bind_target(head, c.n_vocab > 0 ? c.n_vocab : head->n_vocab, error)) return false;
    // A window on one stage without a device-planned tail records its body event: the drafter
    // commits the window's rows while its head runs, and the commit after the window is left out.
    const bool early = engine.next_stage == nullptr && engine.tail == nullptr;
    own_ = std::make_unique<Dflash2WindowDrafter>(*c.dflash2, 0, early);
  } else {
    // No drafter was loaded: this is success with drafter_ still null, so on() is false and both
    // wrap functions return without touching the hooks.
    return true;
  }
  // drafter_ is set only after attach succeeds, so a failed attach leaves on() false and no
  // pointer to the drafter dropped here.
  if (!own_->attach(engine, error)) {
    own_.reset();
    return false;
  }
  drafter_ = own_.get();
  if (auto* d = dynamic_cast<Dflash2WindowDrafter*>(drafter_); d != nullptr && d->early())
    platform::log_info("trevik dflash2",
                       "each window's rows are committed while its head runs (early commits)");
  if (mtp_ != nullptr) {
    // A window carries at most w - 1 drafts; the draft graphs are captured for that many.
    const Options& o = *c.options;
    // With --spec 8, an engine capacity of 6 and mtp_max_t 4, spec becomes 6, w becomes 4 and
    // max_drafts 3. With mtp_max_t 0, w equals spec and max_drafts keeps its value. This must
    // precede draft_graph, which captures for that length.
    const int32_t spec = std::clamp<int32_t>(o.spec, 1, std::max<int32_t>(engine.capacity, 1));
    const int32_t w = o.mtp_max_t >= 1 ? std::min(o.mtp_max_t, spec) : spec;
    if (w < spec) mtp_->max_drafts = std::max(w - 1, 0);
    std::string why;
    if (!mtp_->draft_graph(why)) {
      error = "mtp: capturing the draft graphs failed: " + why;
      return false;
    }
  }
  const std::vector<int32_t> prompt(c.options->tokens.begin(), c.options->tokens.end());
  if (mtp_ != nullptr) {
    mtp_->note_tokens(prompt.data(), static_cast<int64_t>(prompt.size()));
  } else if (c.dflash2 != nullptr) {
    c.dflash2->note_tokens(prompt.data(), static_cast<int64_t>(prompt.size()));
  }
  return true;
}

void OneShotDrafting::wrap_run(DecodeHooks& hooks) {
  // The old hook is copied before being replaced: calling hooks.run_window from inside the new one
  // would recurse without end. The new hook holds `this`, so this object must outlive it.
  auto inner = hooks.run_window;
  hooks.run_window = [this, inner](const std::vector<int32_t>& ids, int64_t position, std::vector<int32_t>& out,
                                   std::string& error) {
    // The drafter's work while the window is in flight, after the engine's own after-launch work.
    WindowDrafter* d = drafter_;
    const auto rows = static_cast<int32_t>(ids.size());
    std::function<void()> before = std::move(engine_->after_launch);
    engine_->set_after_launch([before = std::move(before), d, rows, position] {
      if (before) before();
      d->during_window(rows, position);
    });
    const bool ran = inner(ids, position, out, error);
    // The callback holds this window's row count and position, so it is removed once the window
    // returns and cannot run against a later one.
    engine_->set_after_launch(nullptr);
    // The commit and draft hooks get no ids of their own and read these three fields, so they must
    // be called after the window they concern and before the next one overwrites it.
    ids_ = ids;
    out_ = out;
    position_ = position;
    return ran;
  };
}

void OneShotDrafting::wrap_prompt(DecodeHooks& hooks, const std::vector<int64_t>& prompt) {
  if (drafter_ == nullptr) return;
  wrap_run(hooks);
  auto inner = hooks.commit_rows;
  // `prompt` is held by reference, so the caller's vector must stay alive and unchanged for as
  // long as these hooks are used.
  hooks.commit_rows = [this, inner, &prompt](int32_t rows, std::string& error) {
    if (!inner(rows, error)) return false;
    // Row r of a prompt window predicts the prompt's token after it.
    std::vector<int32_t> next(static_cast<size_t>(rows));
    for (int32_t r = 0; r < rows; ++r) {
      // For a prompt of 14 tokens and a window of 4 rows at position 10, rows 0 to 2 take
      // prompt[11] to prompt[13]. Row 3 asks for index 14, past the end, and takes the window's
      // own greedy id instead.
      const auto at = static_cast<size_t>(position_ + r + 1);
      next[static_cast<size_t>(r)] = at < prompt.size() ? static_cast<int32_t>(prompt[at]) : out_[static_cast<size_t>(r)];
    }
    if (mtp_ != nullptr) mtp_->prompt_end = position_ + rows;
    const WindowResult w{ids_.data(), next.data(), rows, rows, position_};
    return drafter_->keep(w, error);
  };
}

void OneShotDrafting::wrap_decode(DecodeHooks& hooks) {
  if (drafter_ == nullptr) return;
  wrap_run(hooks);
  hooks.draft = [this](int32_t k, int32_t next, int32_t most, float threshold, std::vector<int32_t>& drafts,
                       std::vector<float>& probs, std::string& error) {
    drafts.clear();
    probs.clear();
    const auto rows = static_cast<int32_t>(ids_.size());
    // k is the row whose output became `next`, so k + 1 rows were kept. After a window of 4 ids
    // with k = 2, out_[2] must equal `next`; anything else means the recorded window is not the
    // one being continued, and drafts from it would follow the wrong text.
    if (k + 1 > rows || out_.size() < ids_.size() || out_[static_cast<size_t>(k)] != next) {
      error = "qwen4exp: drafts after a window the run did not keep";
      return false;
    }
    if (mtp_ != nullptr) mtp_->threshold = threshold;
    // At least one element, so the drafter gets a valid pointer even when `most` is 0.
    std::vector<int32_t> got(static_cast<size_t>(std::max(most, 1)), 0);
    int32_t count = 0;
    const WindowResult w{ids_.data(), out_.data(), rows, k + 1, position_};
    if (!drafter_->after_window(w, most, got.data(), count, error)) return false;
    drafts.assign(got.begin(), got.begin() + count);
    const std::vector<float>& p = drafter_->last_probs();
    // Never more probabilities than drafts, though there may be fewer when the drafter reports
    // fewer; a reader must not index probs by the draft count alone.
    probs.assign(p.begin(), p.begin() + std::min<size_t>(p.size(), drafts.size()));
    return true;
  };
}

}  // namespace trevik::models::qwen4exp::generate
