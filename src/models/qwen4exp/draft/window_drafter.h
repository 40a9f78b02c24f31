// Drafters behind one interface the decode loop calls once a window: the MTP draft layer (it
// reads the last stage's residual rows) and the DFlash 2 block drafter (it reads the hidden-state
// taps of its target layers), and the step of the loop that runs one window of the next token
// and its drafts, keeps the rows the greedy ids confirm, commits them and asks the drafter for
// the next window's drafts.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "models/qwen4exp/draft/dflash_drafter.h"
#include "models/qwen4exp/draft/mtp_drafter.h"
#include "models/qwen4exp/verify/verify_engine.h"

namespace trevik::models::qwen4exp {

// What a window left for its drafter. Row r ran token ids[r] at position + r; next[r] is the
// token at position + r + 1 (a decode window: the engine's greedy id of row r; a prompt read as
// windows: the prompt's next token, the greedy id after its last one). The first `kept` rows
// were committed into the session.
struct WindowResult {
  const int32_t* ids = nullptr;
  const int32_t* next = nullptr;
  int32_t rows = 0;
  int32_t kept = 0;
  int64_t position = 0;
};

class WindowDrafter {
 public:
  virtual ~WindowDrafter() = default;
  // Wires the drafter into the engine's windows (the rows or taps it reads). Taps are recorded
  // into the window graphs: attach before they are captured.
  virtual bool attach(VerifyEngine& engine, std::string& error) = 0;
  // The position the session has kept up to (after a prompt read elsewhere, or a new session);
  // the next window must start there. Negative: not known, not checked.
  void start(int64_t kept_end) { kept_end_ = kept_end; }
  int64_t kept_end() const { return kept_end_; }
  // The kept rows of a window, and up to `most` drafted tokens to follow next[kept - 1] at
  // position + kept (count set to how many; 0 when the drafter has none).
  bool after_window(const WindowResult& window, int32_t most, int32_t* drafts, int32_t& count, std::string& error);
  // The kept rows of a window without drafting (a prompt read as windows).
  bool keep(const WindowResult& window, std::string& error);
  // Work the drafter may start while the window of `rows` rows at `position` is in flight (right
  // after its launch); a failure is reported by the next after_window or keep.
  virtual void during_window(int32_t rows, int64_t position) {
    (void)rows;
    (void)position;
  }
  // The probabilities of the last drafts proposed, one a draft (empty when the drafter gives none).
  const std::vector<float>& last_probs() const { return probs_; }

 protected:
  virtual bool take_rows(const WindowResult& window, std::string& error) = 0;
  // Takes the window's kept rows and drafts (most >= 1).
  virtual bool propose(const WindowResult& window, int32_t most, int32_t* drafts, int32_t& count,
                       std::string& error) = 0;
  std::vector<float> probs_;

 private:
  bool check(const WindowResult& window, std::string& error) const;
  int64_t kept_end_ = -1;
};

// The MTP draft layer: set up, its plan executed and its head loaded by the start. attach binds
// the last stage's residual rows (relayed when the stage is on another card).
class MtpWindowDrafter : public WindowDrafter {
 public:
  explicit MtpWindowDrafter(MtpDrafter& drafter) : d_(drafter) {}
  bool attach(VerifyEngine& engine, std::string& error) override;
  MtpDrafter& drafter() { return d_; }

 protected:
  bool take_rows(const WindowResult& window, std::string& error) override;
  bool propose(const WindowResult& window, int32_t most, int32_t* drafts, int32_t& count,
               std::string& error) override;

 private:
  MtpDrafter& d_;
  const float* rows_ = nullptr;  // the last stage's residual rows
};

// The DFlash 2 drafter for one session: loaded and bound by the start. attach sets the engine's
// taps to the decode lane's rows, one block of n_embd floats per target layer.
// With `early`, a window's rows are committed while the window's head runs (after the body
// event the window graph records past its last layer; one stage only), and the commit after the
// window is left out. The engine it is attached to outlives it.
class Dflash2WindowDrafter : public WindowDrafter {
 public:
  Dflash2WindowDrafter(Dflash2Drafter& drafter, int64_t session, bool early = false)
      : d_(drafter), session_(session), early_(early) {}
  ~Dflash2WindowDrafter() override;
  bool attach(VerifyEngine& engine, std::string& error) override;
  void during_window(int32_t rows, int64_t position) override;
  Dflash2Drafter& drafter() { return d_; }
  // The session whose rings the windows commit into and the drafts read (a served slot's while
  // its solo windows run); its rings must exist. The caller hands the last window's rows to the
  // session they belong to first.
  int64_t session() const { return session_; }
  void set_session(int64_t session) { session_ = session; }
  bool early() const { return early_; }
  int64_t early_commits() const { return early_commits_; }

 protected:
  bool take_rows(const WindowResult& window, std::string& error) override;
  bool propose(const WindowResult& window, int32_t most, int32_t* drafts, int32_t& count,
               std::string& error) override;

 private:
  Dflash2Drafter& d_;
  int64_t session_ = 0;
  bool early_ = false;
  cudaStream_t stream_ = nullptr;  // the engine's compute stream
  VerifyEngine* engine_ = nullptr;
  cudaEvent_t body_event_ = nullptr;  // made by attach for the engine
  int64_t early_position_ = -1;       // the window whose rows the early commit took
  int32_t early_rows_ = 0;
  std::string early_error_;
  int64_t early_commits_ = 0;
};

// The decode loop's state between windows: the token the next window starts with, its position
// and the drafts proposed for it.
struct DraftedDecode {
  int32_t next = 0;
  int64_t position = 0;
  std::vector<int32_t> drafts;
  int32_t most = 7;  // drafts a window carries at most (the engine's window rows cap it too)
};

// One decode window: row 0 d.next, then d.drafts (cut at the engine's window rows and at the
// first id outside the vocabulary); the rows whose drafts the greedy ids confirm are kept and
// committed, `produced` gets their greedy ids, and the drafter (none: no drafts) takes the
// window and proposes the next drafts. d.next and d.position move past the kept rows. The
// drafter's during_window runs right after the launch, after the engine's own after-launch work.
bool drafted_window(VerifyEngine& engine, WindowDrafter* drafter, DraftedDecode& d, std::vector<int32_t>& produced,
                    std::string& error, VerifyEngine::LayerCallback callback = nullptr, void* context = nullptr);

}  // namespace trevik::models::qwen4exp
