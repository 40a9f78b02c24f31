// The start's drafters: the bytes they take in the model's VRAM total, their load in the sessions
// stage (the MTP draft layer or the DFlash 2 block drafter, from the pack's sections), and their
// hook-up to the one-shot run's engine (the draft head or the target head bound, the drafter
// taking the prompt's rows and proposing each window's drafts).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "models/qwen4exp/context.h"
#include "models/qwen4exp/decode_loop.h"
#include "models/qwen4exp/draft/window_drafter.h"
#include "pack/tensor_info.h"

namespace trevik::models::qwen4exp::generate {

// The VRAM the drafter in use takes beside the model's weights: the MTP draft layer's weights, or
// the DFlash 2 drafter's weights and scratch for max(--max-running, 1) sessions (0 without a
// drafter or with --spec below 2). A pack whose meta.dflash2 settings cannot be read answers false
// with the reason; `sized` is false (the reason in `error`) when the MTP layer's bytes could not be
// computed.
bool drafter_weight_bytes(const Context& c, uint64_t& bytes, bool& sized, std::string& error);

// The drafters the sessions stage loads; they live in its frame and are released before the
// main session (the draft layer's K/V shares its first attention layer's tables).
struct StartDrafters {
  std::unique_ptr<MtpDrafter> mtp;
  std::unique_ptr<Dflash2Drafter> dflash2;
  MtpSections mtp_sections;
  void release();
};

// The VRAM the MTP draft head still takes once the main head is loaded (0 without the MTP layer).
uint64_t draft_head_bytes(const StartDrafters& d, const NativeHead& head);

// Loads the drafter the options chose: the MTP draft layer against the main session (its bytes
// queued into the start's load plan; with serve slots, one K/V store per slot of the slot's
// context and one for the solo session) or the DFlash 2 drafter for max(slots, 1) sessions.
// Sets the Context's drafter fields. 0, or 1 after the error line.
int load_drafters(Context& c, NativeState& main, const std::vector<int64_t>& slot_tokens, StartDrafters& d);

// The one-shot run's drafter on its engine. Without a loaded drafter it stays off and the hooks
// are left as they are.
class OneShotDrafting {
 public:
  // MTP: the draft head over the main head and the engine's rows; DFlash 2: the target head bound
  // and the engine's taps set (before the first window is recorded). False with the reason.
  bool open(Context& c, VerifyEngine& engine, std::string& error);
  // Puts a drafter the caller keeps (attached already) behind the run's hooks instead.
  void use(WindowDrafter& drafter, VerifyEngine& engine) {
    drafter_ = &drafter;
    engine_ = &engine;
  }
  bool on() const { return drafter_ != nullptr; }
  WindowDrafter* drafter() { return drafter_; }
  // The prompt read as windows: every window's rows kept by the drafter (the MTP prompt pass,
  // the DFlash 2 context commits); `prompt` the whole prompt, whose next token each row predicts.
  void wrap_prompt(DecodeHooks& hooks, const std::vector<int64_t>& prompt);
  // The decode loop: each window's rows, the drafter's work during the window, and its drafts.
  void wrap_decode(DecodeHooks& hooks);

 private:
  void wrap_run(DecodeHooks& hooks);
  VerifyEngine* engine_ = nullptr;
  MtpDrafter* mtp_ = nullptr;
  std::unique_ptr<WindowDrafter> own_;
  WindowDrafter* drafter_ = nullptr;
  pack::TensorMap head_info_;
  // The last window run: its ids, its greedy ids and its position.
  std::vector<int32_t> ids_, out_;
  int64_t position_ = 0;
};

}  // namespace trevik::models::qwen4exp::generate
