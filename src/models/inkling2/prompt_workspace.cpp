// The prompt lane's workspace: its 47 slots cut in one order from one base, and the device bytes
// the model's memory plan keeps for the prompt path.
#include <algorithm>
#include <stdexcept>

#include "models/inkling2/model.h"
#include "prefill/mmq/mmq.h"

namespace trevik::models::inkling2 {

namespace {

constexpr uint64_t kNvfp4 = 40;

uint64_t up256(uint64_t n) { return (n + 255) / 256 * 256; }
uint64_t ceil_div(uint64_t a, uint64_t b) { return (a + b - 1) / b; }
// The q8_1 activation bytes of n rows of width k.
uint64_t q8_1_bytes(uint64_t n, uint64_t k) { return n * ceil_div(k, 512) * 576 + 18432; }
// The Q8-plane activation bytes of n rows of width k.
uint64_t plane_bytes(uint64_t n, uint64_t k) { return (n * k + 15) / 16 * 16 + (n + 127) / 128 * 128 * (k / 32) * 4; }

bool runs_nvfp4(const InklingGeometry& g) {
  for (const ExpertLayoutRow& row : g.expert_layout)
    if (row.gate_up_type == static_cast<int32_t>(kNvfp4) || row.down_type == static_cast<int32_t>(kNvfp4))
      return true;
  return false;
}

// Cuts slots one after another, each at the running length rounded up to 256 bytes.
class Cutter {
 public:
  Cutter(void* base, void** slots) : base_(static_cast<uint8_t*>(base)), slots_(slots) {}
  void cut(int slot, uint64_t bytes) {
    at_ = up256(at_);
    slots_[slot] = base_ ? base_ + at_ : nullptr;
    at_ += bytes;
  }
  void* at(uint64_t offset) const { return base_ ? base_ + offset : nullptr; }
  uint64_t length() const { return at_; }
  void set_length(uint64_t n) { at_ = n; }

 private:
  uint8_t* base_;
  void** slots_;
  uint64_t at_ = 0;
};

}  // namespace

uint64_t PromptWorkspace::carve(void* base, void** slots, const InklingGeometry& g, int64_t rows,
                                bool with_features) {
  const uint64_t R = static_cast<uint64_t>(std::max<int64_t>(rows, 0));
  const uint64_t E = static_cast<uint64_t>(g.width);
  const uint64_t K = static_cast<uint64_t>(g.expert_used);
  const uint64_t N = static_cast<uint64_t>(g.expert_count);
  const uint64_t F = static_cast<uint64_t>(g.expert_ff);
  const uint64_t r = static_cast<uint64_t>(g.loop_gate_rank);
  const uint64_t M = K * R;
  for (int i = 0; i < kSlots; ++i) slots[i] = nullptr;
  Cutter c(base, slots);
  for (int s = 0; s <= 8; ++s) c.cut(s, E * R * 4);
  c.cut(9, E * R * 16);
  const uint64_t overlay_start = up256(c.length() - E * R * 16);
  c.cut(10, E * R * 12);
  c.cut(11, R * r * 4);
  c.cut(12, E * R * 12);
  const uint64_t normed_at = up256(c.length() - E * R * 12);
  c.cut(13, R * 26208);
  c.cut(14, R * 4224);
  c.cut(15, R * 4224);
  c.cut(16, R * 12288);
  c.cut(17, R * 1536);
  c.cut(18, R * 96);
  c.cut(19, R * 12288);
  c.cut(20, E * R * 4);
  // The experts' inputs and outputs overlay the controller and mixing slots, dead by then.
  const uint64_t xq = q8_1_bytes(M, E);
  const uint64_t tiles = (ceil_div(M, 64) + N) * ceil_div(2 * F, 128) * 4608;
  const uint64_t main_end = c.length();
  c.set_length(overlay_start);
  c.cut(21, xq);
  slots[22] = slots[21];
  slots[23] = c.at(overlay_start + up256(tiles));
  // The down products land in slot 28 too (E floats a pair) and the combined rows in slot 30
  // (E floats a row): a narrow expert (2F < E, or K x F < E) needs the wider of each.
  c.cut(28, M * std::max(2 * F, E) * 4);
  c.cut(29, std::max(M * F, R * E) * 4);
  slots[30] = slots[29];
  c.set_length(std::max(main_end, c.length()));
  // The FP4 planes are only made when some layer's experts run the NVFP4 chain.
  if (runs_nvfp4(g) && tiles + R * (2 * E / 16 + 2 * E / 2) + 256 > xq)
    throw std::logic_error("inkling2 prompt: the FP4 planes outgrow xq");
  if (base != nullptr && overlay_start + xq > normed_at)
    throw std::logic_error("inkling2 prompt: the experts' input rows overlap the MLP's normed rows");
  const uint64_t wide = std::max<uint64_t>(E, 3072);
  c.cut(31, std::max(q8_1_bytes(R, wide), plane_bytes(R, wide)));
  c.cut(32, R * N * 4);
  c.cut(33, M * 4);
  c.cut(34, M * 4);
  c.cut(35, (N + 1) * 4);
  c.cut(36, M * 4);
  c.cut(37, M * 4);
  c.cut(38, M * 4);
  c.cut(39, N * ceil_div(M, 1024) * 4);
  c.cut(40, R * 2048);
  c.cut(41, R * 2048);
  if (with_features) c.cut(42, E * R * 16);
  c.cut(43, R * 4);
  c.cut(44, R * 4);
  c.cut(45, M * 4);
  c.cut(46, 8);
  c.cut(24, (ceil_div(M, 64) + N) * 64 * 4);
  c.cut(25, R * 4);
  c.cut(26, (N + 1) * 4);
  c.cut(27, (N + 1) * 4);
  return c.length();
}

uint64_t prompt_path_bytes(const InklingGeometry& geometry, bool with_features) {
  void* slots[PromptWorkspace::kSlots];
  return PromptWorkspace::carve(nullptr, slots, geometry, 4096, with_features) + 32 * kMiB;
}

ExpertChain prompt_expert_chain(int32_t gate_up_type, int32_t down_type, int64_t width, int64_t hidden,
                                int64_t experts) {
  constexpr int32_t kMxfp8 = 46;
  if (experts > 1024) return ExpertChain::mmq;
  if (gate_up_type == static_cast<int32_t>(kNvfp4) && down_type == static_cast<int32_t>(kNvfp4) && width == 2304 &&
      hidden == 1152)
    return ExpertChain::nvfp4;
  if (gate_up_type == kMxfp8 && down_type == kMxfp8 && width % 128 == 0 && hidden % 128 == 0 && width > 0 &&
      hidden > 0)
    return ExpertChain::mxfp8;
  return ExpertChain::mmq;
}

bool PromptWorkspace::recarve(void* base, void** slots, const InklingGeometry& g, int64_t rows, bool with_features,
                              cudaStream_t stream) {
  carve(base, slots, g, rows, with_features);
  const int64_t M = static_cast<int64_t>(g.expert_used) * std::max<int64_t>(rows, 0);
  if (M <= 0) return true;
  prefill::mmq::iota(static_cast<int32_t*>(slots[45]), M, stream);
  bool ok = cudaGetLastError() == cudaSuccess;
  for (int s = 36; s <= 38; ++s)
    if (cudaMemsetAsync(slots[s], 0, static_cast<size_t>(M) * 4, stream) != cudaSuccess) ok = false;
  return ok;
}

bool prompt_needs_mmq_tiles(int32_t gate_up_type, int32_t down_type, int64_t width, int64_t hidden,
                            int64_t experts) {
  return prompt_expert_chain(gate_up_type, down_type, width, hidden, experts) != ExpertChain::mxfp8;
}

bool check_prompt_mmq_tile(int32_t type, int64_t rows, std::string& error) {
  if (!prefill::mmq::has_tile(type, rows)) {
    error = "the prompt path's MMQ has no tile for type " + std::to_string(type) + " at " + std::to_string(rows) +
            " rows";
    return false;
  }
  prefill::mmq::prepare_type(type, rows);
  return true;
}

}  // namespace trevik::models::inkling2
