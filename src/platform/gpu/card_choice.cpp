/*
 * Turns the gpu, gpu-mode and gpu-share texts into a checked set of cards and prepares CUDA for
 * them. choose_gpus drives the path: the parsers yield a flag and a mode, check_gpu_choice
 * resolves them against the listed cards, and check_gpu_mode applies the model's limits. Then
 * either a JSON plan is printed, or the chosen cards are exported as the visible devices and set
 * up one by one. The checks report through an error text, where empty means accepted. The export
 * has to precede the CUDA calls that follow it, because the runtime fixes its device list when it
 * initializes.
 */
#include "platform/gpu/card_choice.h"

#include <cuda_runtime.h>

#include <cmath>
#include <cstdlib>

#include "platform/memory_figures.h"
#include "platform/gpu/abort_word.h"
#include "platform/gpu/device_query.h"
#include "platform/gpu/gpu_plan.h"
#include "platform/gpu/gpu_shares.h"
#include "platform/log.h"
#include "platform/process.h"

// GCC 12 at -O3 reports a false -Wrestrict inside std::string's
// operator+(const char*, std::string&&) (GCC bug 105329).
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ == 12
#pragma GCC diagnostic ignored "-Wrestrict"
#endif

namespace trevik::core {

namespace {

constexpr const char* kTag = "trevik";
constexpr const char* kGuide = "see docs/configuration/gpus.md";

// An empty string passes too, so the caller tests for that first.
bool all_digits(const std::string& s) {
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

bool is_sm89(const GpuCard& c) {
  return c.cc_major == 8 && c.cc_minor == 9;
}
// A major version of 0 passes as well; only a card with a nonzero version that is_sm120 rejects is
// turned down.
bool cc_passes(const GpuCard& c) {
  return c.cc_major == 0 || is_sm120(c.cc_major, c.cc_minor);
}

GpuPlanInputs plan_inputs(const GpuChoiceOptions& o) {
  GpuPlanInputs in;
  in.arch = o.arch;
  in.model = o.model_name;
  in.community_kv = o.community_kv;
  in.quality_flags = o.quality_flags;
  in.quality_window = o.quality_window;
  for (size_t i = 0; i < o.lossy.size(); ++i) in.lossy += (i ? "," : "") + o.lossy[i].name;
  in.spec = o.spec_length;
  in.max_context = o.max_context;
  return in;
}

}  // namespace

// Dropping the cards keeps a refused choice from naming any. The mode and shares stay as they
// were, and the returned copy lets a caller refuse in one statement.
GpuChoice GpuChoice::fail(const std::string& text) {
  error = text;
  cards.clear();
  return *this;
}

// Kind 0 is an empty text, 1 a list and 2 "all". The list is built in a local and copied out only
// when every piece passed, so a failure leaves the default flag. The text is rebuilt from the
// numbers: "01,0" becomes "1,0", with card 1 as the main card.
bool parse_gpu_flag(const std::string& value, GpuFlag& flag, std::string& error) {
  flag = GpuFlag{};
  std::string v = trim_blanks(value);
  if (v.empty()) return true;
  if (v == "all") {
    flag.kind = 2;
    flag.text = "all";
    return true;
  }
  GpuFlag parsed;
  parsed.kind = 1;
  for (const std::string& piece : split_commas(v)) {
    // At most four digits means at most 9999, which keeps atoi within range.
    if (piece.empty() || piece.size() > 4 || !all_digits(piece)) {
      error = "gpu \"" + v +
              "\": expected a card number like 0, a list like 0,1 (the first is the main card), or all; " +
              kGuide;
      return false;
    }
    int32_t n = std::atoi(piece.c_str());
    // Duplicates are compared as numbers, so "0,00" is refused too.
    for (int32_t c : parsed.cards) {
      if (c == n) {
        error = "gpu " + v + ": GPU " + piece + " is listed twice";
        return false;
      }
    }
    if (!parsed.cards.empty()) parsed.text += ",";
    parsed.text += std::to_string(n);
    parsed.cards.push_back(n);
  }
  flag = parsed;
  return true;
}

bool parse_gpu_mode(const std::string& value, int32_t& mode, std::string& error) {
  // Set before parsing, so both an empty text and a refused one leave no mode.
  mode = kGpuModeNone;
  std::string v = trim_blanks(value);
  if (v.empty()) return true;
  if (v == "peer")
    mode = kGpuModePeer;
  else if (v == "split")
    mode = kGpuModeSplit;
  else if (v == "tensor")
    mode = kGpuModeTensor;
  else {
    error = "gpu-mode \"" + v + "\": expected peer, split or tensor; " + kGuide;
    return false;
  }
  return true;
}

// Succeeds only with exactly one share per card, in the order of the cards. The values come back
// as typed, not scaled, and shares stays empty on failure.
bool parse_gpu_shares(const std::string& value, size_t cards, std::vector<double>& shares) {
  shares.clear();
  std::vector<double> parsed;
  for (const std::string& piece : split_commas(trim_blanks(value))) {
    if (piece.empty()) return false;
    char* end = nullptr;
    double x = std::strtod(piece.c_str(), &end);
    // The number must use up the whole piece, so "3x" is refused.
    if (end != piece.c_str() + piece.size()) return false;
    // The negated comparison also catches NaN, which a plain x <= 0 would let through.
    if (!(x > 0) || !std::isfinite(x)) return false;
    parsed.push_back(x);
  }
  if (parsed.size() != cards) return false;
  shares = parsed;
  return true;
}

// Resolves the flag to card numbers, then checks the main card, the shares and the other cards in
// that order; the first failure is the one reported. When the visible cards are not known, numbers
// are taken as given and the version checks are skipped, but "all" is refused because there is
// nothing to expand it from.
GpuChoice check_gpu_choice(const GpuFlag& flag, int32_t mode, const std::string& share_text,
                           const std::vector<GpuCard>& list, bool visible_known, bool peer_sm89) {
  GpuChoice choice;
  choice.mode = mode;
  const size_t n = list.size();
  // An unset flag appears as "0" in messages, matching the card it selects.
  const std::string g = flag.kind == 0 ? std::string("0") : flag.text;
  const std::string ns = std::to_string(n);

  // Card numbers.
  if (flag.kind == 1) {
    for (int32_t c : flag.cards) {
      if (visible_known && static_cast<size_t>(c) >= n) {
        std::string seen =
            n == 0 ? std::string("no GPU is visible")
                   : ns + (n == 1 ? " GPU is" : " GPUs are") + " visible (0-" + std::to_string(n - 1) + ")";
        return choice.fail("gpu " + std::to_string(c) + ": " + seen);
      }
      choice.cards.push_back(c);
    }
  } else if (flag.kind == 0) {
    if (visible_known && n == 0) return choice.fail("gpu: no GPU is visible");
    choice.cards.push_back(0);
  } else {
    if (!visible_known) return choice.fail("gpu all: GPUs not listable (no NVML)");
    if (n == 0) return choice.fail("gpu all: no GPU is visible");
    for (size_t i = 0; i < n; ++i) choice.cards.push_back(static_cast<int32_t>(i));
  }

  // Main card.
  const auto card_of = [&](int32_t c) -> const GpuCard* {
    // Null for a number outside the list, which callers treat as nothing to check.
    return c >= 0 && static_cast<size_t>(c) < n ? &list[static_cast<size_t>(c)] : nullptr;
  };
  if (visible_known) {
    const GpuCard* main = card_of(choice.cards[0]);
    // The main card gets no sm_89 exception; that one applies only to the further cards in peer
    // mode.
    if (main && !cc_passes(*main))
      return choice.fail("gpu " + g + ": " + list_card_label(list, choice.cards[0]) + " is " +
                         sm_name(*main) + "; the main card must be " + build_sm_name());
  }

  const std::string shares_trimmed = trim_blanks(share_text);
  if (choice.cards.size() == 1) {
    if (mode != kGpuModeNone)
      return choice.fail(std::string("gpu-mode ") + gpu_mode_name(mode) + ": gpu names one card (gpu \"" + g +
                         "\"); a mode needs two or more");
    if (!shares_trimmed.empty())
      return choice.fail("gpu-share: gpu names one card (gpu \"" + g + "\"); shares need two or more");
    // Only an unset flag leads to the hint about idle cards; an explicit "0" counts as a decision.
    // The loop starts at 1 because card 0 is the one in use.
    if (flag.kind == 0) {
      std::string unused;
      for (size_t i = 1; i < n; ++i) {
        if (!cc_passes(list[i])) continue;
        if (!unused.empty()) unused += ", ";
        unused += list_card_label(list, static_cast<int32_t>(i));
      }
      if (!unused.empty())
        choice.warning = unused + " unused; to use more cards set gpu (0,1 or all) and gpu-mode";
    }
    return choice;
  }

  const size_t k = choice.cards.size();
  if (mode == kGpuModeNone)
    return choice.fail("gpu " + g + " names " + std::to_string(k) +
                       " cards: set gpu-mode to peer, split or tensor; " + kGuide);
  if (!shares_trimmed.empty()) {
    std::vector<double> values;
    if (!parse_gpu_shares(share_text, k, values))
      return choice.fail("gpu-share \"" + shares_trimmed +
                         "\": expected one positive number per card of gpu (" + std::to_string(k) +
                         " cards), like 3,1");
    double sum = 0;
    for (double v : values) sum += v;
    // Shares are scaled to add up to 1: "3,1" has the sum 4 and becomes 0.75 and 0.25. Without a
    // share text the list stays empty.
    for (double v : values) choice.shares.push_back(v / sum);
  }
  if (visible_known) {
    for (size_t i = 1; i < k; ++i) {
      const GpuCard* card = card_of(choice.cards[i]);
      if (!card || cc_passes(*card)) continue;
      // An sm_89 card may serve as a peer only when the caller allows it through peer_sm89.
      if (mode == kGpuModePeer && peer_sm89 && is_sm89(*card)) continue;
      std::string head = std::string("gpu-mode ") + gpu_mode_name(mode) + ": " +
                         list_card_label(list, choice.cards[i]) + " is " + sm_name(*card);
      if (mode == kGpuModePeer)
        return choice.fail(head + (is_sm89(*card) ? std::string("; peer takes sm_89 in a -DPEER_ADA=ON build")
                                                  : "; peer runs on " + build_sm_name() + " cards"));
      return choice.fail(head + "; split and tensor run on " + build_sm_name() + " cards" +
                         (is_sm89(*card) ? " (peer takes sm_89 in a -DPEER_ADA=ON build)" : ""));
    }
  }
  return choice;
}

// Returns the reason for a refusal, or an empty text when the model can run the chosen mode on
// these cards. It expects a choice that already passed check_gpu_choice, and without a mode there
// is nothing to check.
std::string check_gpu_mode(const GpuChoice& choice, const std::string& model_name,
                           const GpuModeLimits& limits, const std::vector<GpuCard>& list) {
  if (choice.mode == kGpuModeNone) return "";
  const int32_t limit = choice.mode == kGpuModePeer    ? limits.peer
                        : choice.mode == kGpuModeSplit ? limits.split
                                                       : limits.tensor;
  const std::string prefix = std::string("gpu-mode ") + gpu_mode_name(choice.mode) + ": " + model_name;
  // A limit of 0 or less means the model lacks this mode, so the message lists those it has. With
  // peer 4, split 2 and tensor 0, asking for tensor ends in "does not run it (not built); it runs
  // peer or split".
  if (limit <= 0) {
    std::string runs;
    const std::pair<int32_t, const char*> modes[] = {
        {limits.peer, "peer"}, {limits.split, "split"}, {limits.tensor, "tensor"}};
    for (const auto& [count, name] : modes) {
      if (count <= 0) continue;
      if (!runs.empty()) runs += " or ";
      runs += name;
    }
    return prefix + " does not run it" + (choice.mode == kGpuModeTensor ? " (not built)" : "") +
           (runs.empty() ? std::string("; it runs on one card only") : "; it runs " + runs);
  }
  const size_t k = choice.cards.size();
  if (static_cast<size_t>(limit) < k) {
    std::string peers;
    // The limit counts the main card, so a peer limit of 3 reads as "the main card and 2 peers".
    if (choice.mode == kGpuModePeer)
      peers = " (the main card and " + std::to_string(limit - 1) + (limit == 2 ? " peer)" : " peers)");
    return prefix + " takes at most " + std::to_string(limit) + " cards" + peers + "; gpu names " +
           std::to_string(k);
  }
  if (choice.mode == kGpuModePeer && !limits.peer_ada) {
    for (size_t i = 1; i < k; ++i) {
      int32_t c = choice.cards[i];
      // A number without a list entry has no known version and is passed over.
      if (c < 0 || static_cast<size_t>(c) >= list.size()) continue;
      const GpuCard& card = list[static_cast<size_t>(c)];
      if (is_sm89(card))
        return "gpu-mode peer: " + list_card_label(list, c) + " is " + sm_name(card) + "; " + model_name +
               " runs peer on " + build_sm_name() + " cards";
    }
  }
  return "";
}

// A refusal sets status code 2 and returns; on success the status keeps its default. The chosen
// cards are appended to the caller's vector, which is not cleared first, and options.gpus is
// replaced only after CUDA has confirmed the count.
void choose_gpus(ExitStatus& status, GpuChoiceOptions& options, std::vector<GpuCard>& chosen,
                 const GpuModeLimits* limits) {
  status = ExitStatus{};
  GpuFlag flag;
  int32_t mode = kGpuModeNone;
  std::string parse_error;
  if (!parse_gpu_flag(options.gpu, flag, parse_error) ||
      !parse_gpu_mode(options.gpu_mode, mode, parse_error)) {
    // In plan mode a parse error still produces a JSON plan, so the reader of the protocol output
    // gets an answer in the usual form.
    if (options.gpu_plan) {
      GpuChoice only;
      only.error = parse_error;
      platform::protocol_printf("%s\n", gpu_plan_json({}, only, GpuPlanInputs{}).c_str());
    } else {
      platform::log_error(kTag, "%s", parse_error.c_str());
    }
    status = {2, true};
    return;
  }

  bool visible_known = false;
  const std::vector<GpuCard> list = gpu_list(visible_known);
  GpuChoice choice = check_gpu_choice(flag, mode, options.gpu_share, list, visible_known);
  // The limits are checked only for an accepted choice, since a refused one has lost its cards.
  if (choice.error.empty() && limits) {
    // An unknown pack has no display name; its architecture names it instead.
    const std::string& name = options.model_name.empty() ? options.arch : options.model_name;
    choice.error = check_gpu_mode(choice, name, *limits, list);
  }

  // Plan mode ends here whether the choice was accepted or not, before the export and the device
  // setup.
  if (options.gpu_plan) {
    platform::protocol_printf("%s\n", gpu_plan_json(list, choice, plan_inputs(options)).c_str());
    status = {choice.error.empty() ? 0 : 2, true};
    return;
  }
  if (!choice.error.empty()) {
    platform::log_error(kTag, "%s", choice.error.c_str());
    status = {2, true};
    return;
  }
  for (const std::string& note : choice.notes) platform::log_info(kTag, "%s", note.c_str());
  if (!choice.warning.empty()) platform::log_warning(kTag, "%s", choice.warning.c_str());

  export_visible_devices(list, choice.cards);

  int count = 0;
  if (cudaGetDeviceCount(&count) != cudaSuccess) {
    cudaGetLastError();
    // A failed query counts as no device, which the next check turns into a refusal.
    count = 0;
  }
  if (count < 0 || static_cast<size_t>(count) < choice.cards.size()) {
    std::string g = trim_blanks(options.gpu).empty() ? std::string("0") : options.gpu;
    platform::log_error(kTag, "gpu %s: CUDA sees %d of the %zu GPUs chosen", g.c_str(), count < 0 ? 0 : count,
                        choice.cards.size());
    status = {2, true};
    return;
  }

  GpuCards& gpus = options.gpus;
  gpus = GpuCards{};
  gpus.mode = choice.mode;
  gpus.shares = choice.shares;
  gpus.diag_cut = options.diag_gpu_cut;
  gpus.diag_same = options.diag_gpu_same;
  for (size_t i = 0; i < choice.cards.size(); ++i) {
    int32_t n = choice.cards[i];
    GpuCardEntry e;
    // From here on CUDA ordinals are positions in the chosen list, while number keeps what the
    // user gave. For gpu "2,0", card 2 has ordinal 0 and card 0 has ordinal 1.
    e.cuda = static_cast<int32_t>(i);
    // A card missing from the list keeps a default entry, which can happen when the visible cards
    // were not known.
    if (n >= 0 && static_cast<size_t>(n) < list.size()) e.card = list[static_cast<size_t>(n)];
    e.number = n;
    e.label = list_card_label(list, n);
    // Free memory is queried only when several cards are used; a single card carries 0 here.
    e.free_vram = choice.cards.size() >= 2 ? device_free_bytes(static_cast<int>(i)) : 0;
    gpus.cards.push_back(e);
    chosen.push_back(e.card);
  }

  int driver = 0, runtime = 0;
  // Both versions are encoded as major times 1000 plus minor times 10, hence the divisions in the
  // log line. A failed query leaves 0 and does not stop the start.
  if (cudaDriverGetVersion(&driver) != cudaSuccess) cudaGetLastError();
  if (cudaRuntimeGetVersion(&runtime) != cudaSuccess) cudaGetLastError();
  platform::log_info(kTag, "system: %s, CUDA driver %d.%d / runtime %d.%d", platform::os_name(),
                     driver / 1000, (driver % 1000) / 10, runtime / 1000, (runtime % 1000) / 10);
  platform::log_info(kTag, "%s", gpu_mode_line(gpus).c_str());

  // The loops below switch the current device, so the thread's own one is remembered and set again
  // after each of them.
  int previous = 0;
  if (cudaGetDevice(&previous) != cudaSuccess) {
    cudaGetLastError();
    previous = 0;
  }
  // Purely informative: an integrated GPU shares its memory with the host, so both views are
  // logged side by side. A failing query skips that card and the selection stands.
  for (size_t j = 0; j < gpus.cards.size(); ++j) {
    int integrated = 0;
    if (cudaDeviceGetAttribute(&integrated, cudaDevAttrIntegrated, static_cast<int>(j)) != cudaSuccess) {
      cudaGetLastError();
      continue;
    }
    if (!integrated) continue;
    size_t free = 0, total = 0;
    cudaError_t e = cudaSetDevice(static_cast<int>(j));
    if (e == cudaSuccess) e = cudaMemGetInfo(&free, &total);
    if (e != cudaSuccess) {
      cudaGetLastError();
      platform::log_warning(kTag, "gpu %zu is an integrated GPU and its memory is not readable: %s", j,
                            cudaGetErrorString(e));
      continue;
    }
    platform::log_info(kTag,
                       "gpu %zu is integrated: cudaMemGetInfo %llu MiB free of %llu MiB; host RAM %llu MiB "
                       "available of %llu MiB; --vram-reserve-mib %d",
                       j, static_cast<unsigned long long>(free >> 20),
                       static_cast<unsigned long long>(total >> 20),
                       static_cast<unsigned long long>(platform::ram_free() >> 20),
                       static_cast<unsigned long long>(platform::ram_total() >> 20), options.vram_reserve_mib);
  }
  if (cudaSetDevice(previous) != cudaSuccess) cudaGetLastError();

  if (gpus.cards.size() >= 2) {
    int capable = 0;
    int enabled = enable_peer_access(static_cast<int>(gpus.cards.size()), capable);
    if (capable > 0)
      platform::log_info(kTag, "peer access: %d of %d ordered pairs enabled", enabled, capable);
  }

  for (size_t j = 0; j < gpus.cards.size(); ++j) {
    if (cudaSetDevice(static_cast<int>(j)) != cudaSuccess) {
      cudaGetLastError();
      continue;
    }
    // The word is made for whichever device is current, hence the switch before it. A failure is
    // logged there and does not undo the selection; abort_word_current tries again when the word
    // is needed.
    abort_words_create();
  }
  if (cudaSetDevice(previous) != cudaSuccess) cudaGetLastError();
}

}  // namespace trevik::core
