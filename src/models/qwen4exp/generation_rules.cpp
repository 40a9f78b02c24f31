/*
 * Decides sizes for the engine by plain arithmetic: how a prompt is cut into chunks, how long a
 * draft window gets, how many cache slots a prompt may borrow and how much RAM an expert copy may
 * take. Most functions depend on their arguments alone; CumScale is the exception, since it
 * carries a running history from one update to the next. Chunks are mostly rounded up to 256-token
 * blocks and then capped, so a cap that is no multiple of 256 can come through as it is. The loan
 * functions learn the slots a chunk needs through the slot_need callback.
 */
#include "models/qwen4exp/generation_rules.h"
#include "models/qwen4exp/split_rules.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

namespace trevik::models::qwen4exp {

namespace {

constexpr int64_t kBlock = 256;
constexpr int64_t kFirstChunk = 16384;

// For a >= 0 and b > 0. Written without a + b - 1, which could overflow for a large a.
int64_t ceil_div(int64_t a, int64_t b) { return a / b + (a % b != 0 ? 1 : 0); }

int64_t round_up_block(int64_t v) {
  // Rounding up this close to the largest value would overflow, so the value is returned
  // unrounded.
  if (v > std::numeric_limits<int64_t>::max() - kBlock) return v;
  return ceil_div(v, kBlock) * kBlock;
}

// The RAM-tier share of the scale: 1 + 0.5 x clamp((m - 1.1) / 2.4, 0, 1), in single precision.
float ram_factor(float ram_mb) {
  float s = (ram_mb - 1.1f) / 2.4f;
  s = s < 0.0f ? 0.0f : std::min(s, 1.0f);
  return 1.0f + 0.5f * s;
}

}  // namespace

// Evens out the chunks so that no short one is left at the end. For n = 10000 and b = 4096 three
// chunks are needed, 10000 / 3 rounds up to 3334 and then to 3584, giving 3584, 3584 and 2832.
PromptChunk prompt_chunk_for(int64_t n, int64_t b, bool allowed) {
  PromptChunk out;
  if (n > 0 && b > 0) {
    out.chunk = std::min(round_up_block(n), b);
    if (out.chunk > 0 && b < n) {
      const int64_t k = ceil_div(n, b);
      const int64_t even = ceil_div(n, k);
      out.chunk = even > 0 ? std::min(round_up_block(even), b) : 0;
    }
  }
  // Long prompts may start with a 16384-token chunk and share the rest evenly. For n = 100000 and
  // b = 65536 the remaining 83616 tokens need two chunks of 41984, the last one holding 41632. The
  // split is taken only if the later chunks come out larger than the first; otherwise the even
  // split above stands.
  if (allowed && b < n && n > 32767 && b > kFirstChunk) {
    const int64_t rest = n - kFirstChunk;
    const int64_t k = ceil_div(rest, b);
    const int64_t even = std::min(round_up_block(ceil_div(rest, k)), b);
    if (even >= kFirstChunk + 1) {
      out.chunk = even;
      out.first = kFirstChunk;
    }
  }
  return out;
}

std::vector<int64_t> chunk_list(int64_t n, int64_t c, int64_t f) {
  std::vector<int64_t> out;
  if (c <= 0 || n <= 0) return out;
  int64_t at = 0;
  if (f > 0 && c < n && c >= f) {
    out.push_back(std::min(f, n));
    at = out.back();
  }
  while (at < n) {
    out.push_back(std::min(c, n - at));
    at += out.back();
  }
  return out;
}

int64_t clamp_chunk(int64_t a, int64_t b) {
  if (a <= 0 || b <= 0) return 0;
  return std::min(round_up_block(a), b);
}

// Maps a draft's stated probability to an acceptance chance by bucket. A value equal to a bound
// falls into the next bucket: 0.9 skips the "below 0.9" entry and gives 0.66 in the MTP table,
// 0.85 in the other.
double draft_chance(int32_t mode, double p) {
  static const double kBelow[] = {0.3, 0.5, 0.7, 0.8, 0.9, 0.95, 0.99};
  static const double kMtp[] = {0.12, 0.26, 0.43, 0.51, 0.59, 0.66, 0.79, 0.96};
  static const double kDflash[] = {0.12, 0.32, 0.5, 0.64, 0.75, 0.85, 0.93, 0.99};
  const double* table = mode == 1 ? kDflash : kMtp;
  for (int i = 0; i < 7; ++i)
    if (p < kBelow[i]) return table[i];
  return table[7];
}

CumScale CumScale::make(int32_t mode, double cum, float ram_mb) {
  CumScale s;
  s.mode = mode;
  s.base = static_cast<float>(cum) * 0.35f * ram_factor(ram_mb);
  s.scale = s.base;
  return s;
}

// Tunes the threshold to how well the chances predicted acceptance, k being the number accepted.
// The expected count adds up the joint chances, since a draft counts only if all those before it
// were accepted. Both histories fade by 0.97 an update, so recent windows weigh more.
void CumScale::update(const float* probs, int32_t n, int32_t k, double cum, float ram_mb) {
  if (n <= 0) return;
  double e = 0.0, c = 1.0;
  for (int32_t i = 0; i < n; ++i) {
    c *= draft_chance(mode, probs[i]);
    e += c;
  }
  accepted = accepted * 0.97 + k;
  expected = expected * 0.97 + e;
  // With so little expected so far the ratio would be mostly noise, so the scale keeps its value.
  if (expected < 0.5) return;
  // A ratio of 0.9 or less keeps the base, and 1.1 or more gives the low value, which allows
  // longer windows. With cum 1 and a RAM factor of 1, base is 0.35 and low 0.25, so a ratio of 1.0
  // lands halfway at 0.30.
  const double f = std::clamp((accepted / expected - 0.9) / (1.1 - 0.9), 0.0, 1.0);
  const float low = std::min(static_cast<float>(cum) * 0.25f * ram_factor(ram_mb), base);
  scale = static_cast<float>((static_cast<double>(low) - base) * f + base);
}

// Returns the drafts kept plus one, so never less than 1. In mode 0 with scale 0.35, probabilities
// of 0.95 map to 0.79 each; the joint chance after four is 0.39 and after five 0.31, so four are
// kept and the window is 5, given enough capacity.
int32_t CumScale::window_length(const float* probs, int32_t count, int32_t capacity) const {
  int32_t n = 1;
  double joint = 1.0;
  while (n < capacity && n <= count) {
    joint *= draft_chance(mode, probs[n - 1]);
    if (joint < scale) break;
    ++n;
  }
  return n;
}

int32_t window_length_in_context(int32_t wanted, int64_t position, int64_t max_context) {
  const int64_t left = max_context - position;
  if (left < 1) return 0;
  return static_cast<int32_t>(std::min<int64_t>(wanted, left));
}

std::string oracle_ids_error(const std::vector<int64_t>& ids, int64_t n_vocab) {
  for (int64_t id : ids)
    if (id < 0 || id >= n_vocab)
      return "--spec-oracle: id " + std::to_string(id) + " is outside the vocabulary";
  return {};
}

}  // namespace trevik::models::qwen4exp

namespace trevik::models::qwen4exp {

int32_t loan_percent_for(double pinned_fraction, bool routed) {
  return !routed || pinned_fraction >= 0.9 ? 90 : 85;
}

int64_t chunk_ceiling_for(bool routed, uint64_t largest_blob, int32_t cards, uint64_t cached_bytes,
                          uint64_t expert_bytes) {
  if (!routed) return 16384;
  return largest_blob > 1572864 && (cards > 1 || cached_bytes < expert_bytes) ? 65536 : 16384;
}

// 8192 is also the lower limit in the general case, so a context of 4096 still gives 8192.
int64_t loan_chunk_for(int64_t max_context, int64_t auto_ceiling, bool exact_auto, bool resident_cpu) {
  if (exact_auto && !resident_cpu) return 8192;
  return std::max<int64_t>(8192, std::min(max_context, auto_ceiling));
}

// Returns the slots to lend and writes the chosen chunk back through the reference; a return of 0
// leaves the chunk as it was. A loan must leave 128 slots over in both modes, and in auto mode it
// must also stay within the percentage.
int64_t cache_loan_for_chunk(int64_t& chunk, int64_t slots, bool auto_mode, int64_t bound, int32_t percent,
                             const std::function<int64_t(int64_t tokens)>& slot_need) {
  auto keeps = [&](int64_t need) { return slots >= need + 128; };
  if (auto_mode) {
    // Binary search over whole blocks for the largest chunk that fits, which is right only if
    // slot_need never falls as the tokens grow. With 1000 slots at 85 percent the need may reach
    // 850; with 500 slots at 90 percent the 128 spare slots are the tighter limit, at 372.
    int64_t lo = 1, hi = bound > 0 ? ceil_div(bound, kBlock) : 0, best = 0, best_need = 0;
    while (lo <= hi) {
      const int64_t m = lo + (hi - lo) / 2;
      const int64_t need = slot_need(m * kBlock);
      if (keeps(need) && static_cast<int64_t>(percent) * slots >= need * 100) {
        best = m;
        best_need = need;
        lo = m + 1;
      } else {
        hi = m - 1;
      }
    }
    if (best == 0) return 0;
    chunk = best * kBlock;
    return best_need;
  }
  if (chunk < kBlock) return 0;
  // A fixed chunk is tried as given and then halved, so 4096 goes on to 2048, 1024 and 512 before
  // giving up.
  for (int64_t c = chunk;;) {
    const int64_t need = slot_need(c);
    if (keeps(need)) {
      chunk = c;
      return need;
    }
    c /= 2;
    if (c < 512) return 0;
  }
}

int64_t checkpoint_count(int64_t wanted, uint64_t pool, uint64_t one) {
  if (one == 0) return wanted;
  // One checkpoint's worth of the pool is held back: a pool of 10 with checkpoints of 3 fits
  // three, so at most two are granted.
  const uint64_t fit = pool / one;
  return fit > 1 ? std::min<int64_t>(wanted, static_cast<int64_t>(fit - 1)) : 0;
}

PromptLoan prompt_loan(const PromptLoanInputs& in, const std::function<int64_t(int64_t tokens)>& slot_need) {
  PromptLoan out;
  out.chunk = in.chunk;
  if (!in.residency || !in.residency_device) {
    out.own_buffers = true;
    return out;
  }
  int64_t chunk = in.chunk;
  int64_t lent = cache_loan_for_chunk(chunk, in.slots, in.auto_mode, in.bound, in.percent, slot_need);
  const int64_t fitted = clamp_chunk(in.tokens, chunk);
  // A prompt shorter than the chunk needs fewer slots, so the loan is computed again for the
  // smaller size and checked against the 128 spare slots once more. Setting set_chunk also keeps a
  // fixed chunk reduced this way from being turned down below.
  if (lent >= 1 && fitted > 0 && fitted < chunk) {
    chunk = fitted;
    lent = slot_need(fitted);
    if (in.slots < lent + 128) lent = 0;
    if (!in.auto_mode) out.set_chunk = true;
  }
  if (in.auto_mode) {
    if (lent < 1) chunk = clamp_chunk(in.tokens, 1024);
    out.set_chunk = true;
    out.auto_line = true;
  } else if (!out.set_chunk && chunk != in.chunk) {
    // A fixed chunk is the user's: a loan that only fits a smaller one is not taken.
    out.chunk = in.chunk;
    out.own_buffers = true;
    return out;
  }
  out.chunk = chunk;
  out.slots = std::max<int64_t>(lent, 0);
  return out;
}

}  // namespace trevik::models::qwen4exp

namespace trevik::models::qwen4exp {

namespace {

constexpr uint64_t kGiB = 1ull << 30;

// When locked, one part in 37, rounded up, is taken off: 37 leaves 36, and so does 38.
uint64_t usable_ram(uint64_t x, bool locked) { return locked ? x - (x / 37 + (x % 37 != 0 ? 1 : 0)) : x; }

// GiB rounded down to 0.1.
double tenths_gib(uint64_t bytes) {
  return std::floor(static_cast<double>(bytes) / static_cast<double>(kGiB) * 10.0) / 10.0;
}

}  // namespace

uint64_t resident_reserve_base(bool plain_mode, bool guard_on, uint64_t guard_bytes, uint64_t reserve_list_bytes) {
  const uint64_t plain = plain_mode ? 8 * kGiB : 0;
  const uint64_t guard = guard_on ? guard_bytes + 2 * kGiB : 0;
  // The two reserves cover the same need, so the larger one applies rather than their sum.
  return std::max(plain, guard) + reserve_list_bytes / 36;
}

ResidentBudget resident_budget(uint64_t free, uint64_t reserve, uint64_t file_cache, uint64_t complement, bool locked,
                               uint64_t budget, bool budget_given) {
  ResidentBudget r;
  const uint64_t held = reserve + file_cache;
  r.usable = usable_ram(free > held ? free - held : 0, locked);
  r.copy = std::min({budget, complement, r.usable});
  // No message is needed when the copy holds the whole complement, even if the given budget was
  // above the usable RAM. Otherwise, with 64 GiB free, 12 held and no locking, 52 are usable: a
  // given budget of 56 is an error, while one of 40 produces the info line.
  if (free == 0 || r.copy >= complement) return r;
  char text[320];
  if (budget_given && budget > r.usable) {
    std::snprintf(text, sizeof(text),
                  "--resident-budget-gib %.1f too high: %.1f GiB free, %.1f GiB reserve, file cache and the driver's "
                  "page tracking; max %.1f",
                  tenths_gib(budget), tenths_gib(free), tenths_gib(held), tenths_gib(r.usable));
    r.error = text;
    return r;
  }
  const double g = static_cast<double>(kGiB);
  std::snprintf(text, sizeof(text),
                "RAM floor %.1f GiB (%.1f file cache) of %.1f GiB free, %.1f GiB experts on SSD, RAM copy <= %.1f GiB",
                static_cast<double>(free - r.usable) / g, static_cast<double>(file_cache) / g,
                static_cast<double>(free) / g, static_cast<double>(complement - r.copy) / g,
                static_cast<double>(budget_given ? budget : r.usable) / g);
  r.line = text;
  return r;
}

int64_t refined_loan_chunk(uint64_t largest_blob, int64_t backed_slots, int64_t elastic_slots, int64_t ceiling,
                           int64_t loan_chunk, const std::function<int64_t(int64_t tokens)>& slot_need) {
  const int64_t most = static_cast<int64_t>(7 * kGiB / std::max<uint64_t>(largest_blob, 1)) +
                       std::max<int64_t>(backed_slots - elastic_slots, 0);
  const int64_t q = std::min(ceiling, loan_chunk);
  int64_t found = 0;
  // Rounding up is tried first, then smaller blocks in turn: 10000 tries 10240, then 9984, 9728
  // and so on. Whatever is found, the result is at least 8192.
  if (q % kBlock != 0 && q > 0 && slot_need(round_up_block(q)) <= most) {
    found = round_up_block(q);
  } else {
    for (int64_t c = q / kBlock * kBlock; c >= kBlock; c -= kBlock)
      if (slot_need(c) <= most) {
        found = c;
        break;
      }
  }
  return std::max<int64_t>(found, 8192);
}

// Gives the first reason that applies, or an empty string when the split can be used.
std::string prompt_split_off_reason(const PromptSplitFacts& f) {
  if (f.peer_exclusive) return "the tier's experts have no RAM copy (--peer-exclusive)";
  if (!f.resident_cpu || !f.ram_copy) return "no RAM copy of the experts";
  // The longest prompt the context holds must come in more than one chunk of at least 4096.
  const int64_t t = std::min<int64_t>(f.max_context - 1, 131071);
  const PromptChunk p = prompt_chunk_for(t, f.chunk_limit, f.exact_auto);
  // If either chunk size covers all of t, the prompt comes in one piece and there is nothing to
  // split: a context of 4096 gives t = 4095, which a single 4096 chunk holds.
  if (t <= 0 || std::max(p.chunk, p.first) >= t || p.chunk < split_chunk_minimum())
    return "a " + std::to_string(f.max_context) + "-token context is too short for it";
  if (!f.images_built) return "the peer cards' prompt images are not built by this engine";
  return {};
}

}  // namespace trevik::models::qwen4exp
