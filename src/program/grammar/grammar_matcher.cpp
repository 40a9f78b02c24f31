#include "program/grammar/grammar_matcher.h"
#include "program/grammar/utf8.h"

#include <algorithm>
#include <cstring>
#if defined(__x86_64__)
#include <immintrin.h>
#endif
#include <memory>
#include <mutex>
#include <regex>
#include <unordered_map>

namespace trevik::program::grammar {

namespace {

using K = ElementKind;

std::uint64_t mix64(std::uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

// One call may do this much work per element of the grammar, when that is above the limits'
// fixed bound: a large grammar's start state alone visits every alternative.
constexpr std::uint64_t kWorkPerElement = 16;

struct Mix {
  std::size_t operator()(std::uint64_t k) const { return static_cast<std::size_t>(mix64(k)); }
};

std::uint64_t pair_key(std::uint32_t a, std::uint32_t b) { return (static_cast<std::uint64_t>(a) << 32) | b; }

bool is_char_item(K k) { return k == K::char_ || k == K::char_not || k == K::any_char; }
bool is_token_item(K k) { return k == K::token || k == K::token_not; }
bool ends_alternative(K k) { return k == K::end || k == K::alt; }

constexpr std::uint8_t kFlagToken = 1;
constexpr std::uint8_t kFlagCanEnd = 2;
constexpr std::uint8_t kFlagComplete = 4;
constexpr std::size_t kMaskCacheRows = 32;
constexpr int kLoopMinBytes = 8;
constexpr std::size_t kLoopHighClasses = 64;
constexpr std::size_t kLoopSearchStates = 256;
// A state whose mask walk visits more trie entries than this keeps its whole mask, one bit a
// token (a walk's entries lie far apart in the trie, so each costs about a cache miss, while
// widening the bits to the mask's bytes reads an eighth of them); an automaton keeps at most
// kStoredMaskBytes of them.
constexpr std::size_t kStoreAfterEntries = 64;
constexpr std::size_t kStoredMaskBytes = std::size_t{16} << 20;
// The states and transitions a request's set-up visits ahead of its first mask.
constexpr std::size_t kPrepareStates = 256;
constexpr std::size_t kPrepareSteps = 16384;
// At most this many vocabulary rows come from a set-up: the vocabulary keeps few (Vocab::kMaxLoopRows),
// and the states the reply reaches later keep the rest.
constexpr std::size_t kPrepareRows = 4;
// A set-up does at most this many times the work one call may do.
constexpr std::uint64_t kPrepareWorkTimes = 4;

struct CpRange {
  std::uint32_t lo;
  std::uint32_t hi;
};

void append_cp(std::string& out, std::uint32_t cp) { append_utf8(out, cp); }

// out[t] = bit t of bits (bit t % 64 of word t / 64), for t < n.
void expand_bits_plain(const std::uint64_t* bits, std::uint8_t* out, std::size_t n) {
  for (std::size_t w = 0; w * 64 < n; ++w) {
    const std::uint64_t word = bits[w];
    const std::size_t end = std::min<std::size_t>(64, n - w * 64);
    for (std::size_t b = 0; b < end; ++b) out[w * 64 + b] = static_cast<std::uint8_t>((word >> b) & 1u);
  }
}

#if defined(__x86_64__)
// The same 32 tokens at a time: each byte of four mask bytes spread over eight lanes, kept where
// its lane's bit is set.
__attribute__((target("avx2"))) void expand_bits_avx2(const std::uint64_t* bits, std::uint8_t* out,
                                                      std::size_t n) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(bits);
  const __m256i spread = _mm256_setr_epi8(0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 2, 2, 2,
                                          3, 3, 3, 3, 3, 3, 3, 3);
  const __m256i lane_bit = _mm256_set1_epi64x(static_cast<long long>(0x8040201008040201ull));
  const __m256i one = _mm256_set1_epi8(1);
  std::size_t t = 0;
  for (; t + 32 <= n; t += 32) {
    std::int32_t four;
    std::memcpy(&four, bytes + t / 8, 4);
    __m256i v = _mm256_shuffle_epi8(_mm256_set1_epi32(four), spread);
    v = _mm256_cmpeq_epi8(_mm256_and_si256(v, lane_bit), lane_bit);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + t), _mm256_and_si256(v, one));
  }
  for (; t < n; ++t) out[t] = static_cast<std::uint8_t>((bits[t / 64] >> (t % 64)) & 1u);
}
#endif

void expand_bits(const std::uint64_t* bits, std::uint8_t* out, std::size_t n) {
#if defined(__x86_64__)
  static const bool avx2 = __builtin_cpu_supports("avx2");
  if (avx2) {
    expand_bits_avx2(bits, out, n);
    return;
  }
#endif
  expand_bits_plain(bits, out, n);
}

}  // namespace

// ---------------------------------------------------------------------------
// Arena: stacks, states and transitions shared by a GrammarState and its copies.

class GrammarState::Arena {
 public:
  Arena(const Grammar& g, const GrammarLimits& limits) : g_(g), limits_(limits) {
    k_ = static_cast<std::uint32_t>(std::max(g.class_count, 1));
    dense_limit_ = k_ <= 256 ? 4194304 / k_ : 0;
    no_high_classes_ = g.high_class_starts.empty();
    class_of_high_ = g.class_of(0x80);
    work_limit_ = std::max<std::uint64_t>(limits.max_work, kWorkPerElement * g.elements.size());
    // Stack 0: the empty stack.
    stacks_.push_back({0xFFFFFFFFu, 0});
    expansion_.push_back(-1);
    grow_stack_rows();
    // State 0: the dead end.
    state_lists_.emplace_back();
    state_flags_.push_back(0);
    grow_state_rows();
    if (!state_dense_.empty()) std::fill(state_dense_.begin(), state_dense_.begin() + k_, 0);
  }

  const Grammar& grammar() const { return g_; }
  std::uint32_t class_count() const { return k_; }
  const GrammarElement& element(std::uint32_t pos) const { return g_.elements[pos]; }
  std::uint32_t stack_pos(std::uint32_t s) const { return stacks_[s].first; }
  std::uint32_t stack_parent(std::uint32_t s) const { return stacks_[s].second; }
  const std::vector<std::uint32_t>& state_list(std::uint32_t a) const { return state_lists_[a]; }
  std::uint8_t flags(std::uint32_t a) const { return state_flags_[a]; }
  bool no_high_classes() const { return no_high_classes_; }
  std::int32_t class_of_high() const { return class_of_high_; }

  // Position just after the character item that begins at pos.
  std::uint32_t item_end(std::uint32_t pos) const {
    std::uint32_t p = pos + 1;
    if (g_.elements[p].kind == K::range_upper) ++p;
    while (g_.elements[p].kind == K::char_alt) {
      ++p;
      if (g_.elements[p].kind == K::range_upper) ++p;
    }
    return p;
  }

  // Counts the stacks one outermost call of a GrammarState visits and merges while it builds
  // states; past the bound the call fails, so no grammar holds its caller for long.
  void charge_work(std::uint64_t n) {
    work_ += n;
    if (work_ > work_limit_) {
      limited_ = true;
      throw GrammarLimitError("grammar: the grammar needs more than " + std::to_string(work_limit_) +
                              " matcher steps for one token");
    }
  }
  // Held by each GrammarState call that may build states; the outermost one starts the count.
  class WorkScope {
   public:
    explicit WorkScope(Arena* arena) : arena_(arena) {
      if (arena_ != nullptr && arena_->work_depth_++ == 0) arena_->work_ = 0;
    }
    ~WorkScope() {
      if (arena_ != nullptr) --arena_->work_depth_;
    }
    WorkScope(const WorkScope&) = delete;
    WorkScope& operator=(const WorkScope&) = delete;

   private:
    Arena* arena_;
  };

  std::uint32_t intern_stack(std::uint32_t pos, std::uint32_t parent) {
    charge_work(1);
    const std::uint64_t key = pair_key(pos, parent);
    const auto it = stack_index_.find(key);
    if (it != stack_index_.end()) return it->second;
    if (stacks_.size() >= limits_.max_stacks) {
      limited_ = true;
      throw GrammarLimitError("grammar: the grammar needs more than " + std::to_string(limits_.max_stacks) +
                              " matcher stacks for this reply");
    }
    const auto id = static_cast<std::uint32_t>(stacks_.size());
    stacks_.push_back({pos, parent});
    expansion_.push_back(-1);
    stack_index_.emplace(key, id);
    grow_stack_rows();
    return id;
  }

  std::uint32_t intern_state(const std::vector<std::uint32_t>& list) {
    if (list.empty()) return 0;
    charge_work(list.size());
    std::uint64_t h = mix64(list.size());
    for (const auto s : list) h = mix64(h ^ s);
    auto& bucket = state_index_[h];
    for (const auto id : bucket) {
      if (state_lists_[id] == list) return id;
    }
    if (state_lists_.size() >= limits_.max_states || state_entries_ + list.size() > limits_.max_state_entries) {
      limited_ = true;
      throw GrammarLimitError("grammar: the grammar needs more than " + std::to_string(limits_.max_states) +
                              " matcher states or " + std::to_string(limits_.max_state_entries) +
                              " live stacks for this reply");
    }
    const auto id = static_cast<std::uint32_t>(state_lists_.size());
    std::uint8_t f = 0;
    if (list[0] == 0) {
      f |= kFlagCanEnd;
      if (list.size() == 1) f |= kFlagComplete;
    }
    for (const auto s : list) {
      if (s != 0 && is_token_item(g_.elements[stacks_[s].first].kind)) f |= kFlagToken;
    }
    state_lists_.push_back(list);
    state_flags_.push_back(f);
    state_entries_ += list.size();
    bucket.push_back(id);
    grow_state_rows();
    return id;
  }

  // The state of the closure of one stack.
  std::uint32_t expand(std::uint32_t stack) {
    if (expansion_[stack] >= 0) return static_cast<std::uint32_t>(expansion_[stack]);
    std::vector<std::uint32_t> work = {stack};
    std::vector<std::uint32_t> result;
    ++visit_generation_;
    while (!work.empty()) {
      const std::uint32_t s = work.back();
      work.pop_back();
      charge_work(1);
      if (visit_mark_.size() <= s) visit_mark_.resize(stacks_.size() + 64, 0);
      if (visit_mark_[s] == visit_generation_) continue;
      visit_mark_[s] = visit_generation_;
      if (s == 0) {
        result.push_back(0);
        continue;
      }
      const std::uint32_t p = stacks_[s].first;
      const GrammarElement& top = g_.elements[p];
      if (top.kind != K::rule_ref) {
        result.push_back(s);
        continue;
      }
      const std::uint32_t c = p + 1;
      const std::uint32_t parent = stacks_[s].second;
      std::uint32_t q = g_.rule_offsets[top.value];
      for (;;) {
        std::uint32_t l = parent;
        if (!ends_alternative(g_.elements[c].kind)) l = intern_stack(c, l);
        if (!ends_alternative(g_.elements[q].kind)) l = intern_stack(q, l);
        work.push_back(l);
        while (!ends_alternative(g_.elements[q].kind)) ++q;
        if (g_.elements[q].kind == K::end) break;
        ++q;
      }
    }
    std::sort(result.begin(), result.end());
    result.erase(std::unique(result.begin(), result.end()), result.end());
    const std::uint32_t a = intern_state(result);
    expansion_[stack] = static_cast<std::int32_t>(a);
    return a;
  }

  std::uint32_t start_state() {
    if (start_ >= 0) return static_cast<std::uint32_t>(start_);
    std::vector<std::uint32_t> all;
    std::uint32_t q = g_.rule_offsets[g_.root];
    for (;;) {
      const std::uint32_t s = ends_alternative(g_.elements[q].kind) ? 0 : intern_stack(q, 0);
      const auto& list = state_lists_[expand(s)];
      all.insert(all.end(), list.begin(), list.end());
      while (!ends_alternative(g_.elements[q].kind)) ++q;
      if (g_.elements[q].kind == K::end) break;
      ++q;
    }
    std::sort(all.begin(), all.end());
    all.erase(std::unique(all.begin(), all.end()), all.end());
    start_ = static_cast<std::int64_t>(intern_state(all));
    return static_cast<std::uint32_t>(start_);
  }

  bool item_matches(std::uint32_t pos, std::uint32_t x) const {
    const K kind = g_.elements[pos].kind;
    if (kind == K::any_char) return true;
    bool hit = false;
    std::uint32_t p = pos;
    for (;;) {
      const std::uint32_t lo = g_.elements[p].value;
      if (g_.elements[p + 1].kind == K::range_upper) {
        if (lo <= x && x <= g_.elements[p + 1].value) hit = true;
        p += 2;
      } else {
        if (x == lo) hit = true;
        p += 1;
      }
      if (g_.elements[p].kind != K::char_alt) break;
    }
    return kind == K::char_not ? !hit : hit;
  }

  std::uint32_t step_stack(std::uint32_t s, std::uint32_t c) {
    if (s < dense_limit_) {
      const std::int32_t v = stack_dense_[static_cast<std::size_t>(s) * k_ + c];
      if (v >= 0) return static_cast<std::uint32_t>(v);
    } else {
      const auto it = stack_sparse_.find(pair_key(s, c));
      if (it != stack_sparse_.end()) return it->second;
    }
    std::uint32_t result = 0;
    if (s != 0) {
      const std::uint32_t pos = stacks_[s].first;
      if (is_char_item(g_.elements[pos].kind) && item_matches(pos, g_.class_starts[c])) {
        std::uint32_t next = stacks_[s].second;
        const std::uint32_t after = item_end(pos);
        if (!ends_alternative(g_.elements[after].kind)) next = intern_stack(after, next);
        result = expand(next);
      }
    }
    if (s < dense_limit_) {
      stack_dense_[static_cast<std::size_t>(s) * k_ + c] = static_cast<std::int32_t>(result);
    } else {
      stack_sparse_[pair_key(s, c)] = result;
    }
    return result;
  }

  std::uint32_t step(std::uint32_t a, std::uint32_t c) {
    if (a == 0) return 0;
    if (a < dense_limit_) {
      const std::int32_t v = state_dense_[static_cast<std::size_t>(a) * k_ + c];
      if (v >= 0) return static_cast<std::uint32_t>(v);
    } else {
      const auto it = state_sparse_.find(pair_key(a, c));
      if (it != state_sparse_.end()) return it->second;
    }
    std::uint32_t result = 0;
    if (state_lists_[a].size() == 1) {
      result = step_stack(state_lists_[a][0], c);
    } else {
      // The union of the stacks' successor lists, each stack taken once by its mark, then sorted:
      // linear in the entries read, where sorting them all grew with their square when many
      // live stacks lead to the same large list.
      std::vector<std::uint32_t> merged;
      const std::size_t n = state_lists_[a].size();
      const std::uint32_t generation = ++merge_generation_;
      for (std::size_t i = 0; i < n; ++i) {
        const std::uint32_t r = step_stack(state_lists_[a][i], c);
        if (r == 0) continue;
        const auto& list = state_lists_[r];
        charge_work(list.size());
        if (merge_mark_.size() < stacks_.size()) merge_mark_.resize(stacks_.size() + 64, 0);
        for (const auto s : list) {
          if (merge_mark_[s] == generation) continue;
          merge_mark_[s] = generation;
          merged.push_back(s);
        }
      }
      std::sort(merged.begin(), merged.end());
      result = intern_state(merged);
    }
    if (a < dense_limit_) {
      state_dense_[static_cast<std::size_t>(a) * k_ + c] = static_cast<std::int32_t>(result);
    } else {
      state_sparse_[pair_key(a, c)] = result;
    }
    return result;
  }

  bool item_meets_ranges(std::uint32_t pos, const CpRange* ranges, std::size_t count) const {
    const K kind = g_.elements[pos].kind;
    if (kind == K::any_char) return true;
    CpRange members[16];
    std::vector<CpRange> more;
    std::size_t n = 0;
    bool overlap = false;
    std::uint32_t p = pos;
    for (;;) {
      const std::uint32_t lo = g_.elements[p].value;
      std::uint32_t hi = lo;
      if (g_.elements[p + 1].kind == K::range_upper) {
        hi = g_.elements[p + 1].value;
        p += 2;
      } else {
        p += 1;
      }
      if (hi >= lo) {
        for (std::size_t i = 0; i < count; ++i) {
          if (lo <= ranges[i].hi && ranges[i].lo <= hi) overlap = true;
        }
        if (n < 16) {
          members[n++] = {lo, hi};
        } else {
          more.push_back({lo, hi});
        }
      }
      if (g_.elements[p].kind != K::char_alt) break;
    }
    if (kind == K::char_) return overlap;
    // char_not: some code point of the ranges lies outside every member.
    std::vector<CpRange> all(members, members + n);
    all.insert(all.end(), more.begin(), more.end());
    std::sort(all.begin(), all.end(), [](const CpRange& a, const CpRange& b) { return a.lo < b.lo; });
    for (std::size_t i = 0; i < count; ++i) {
      std::uint64_t next = ranges[i].lo;  // first code point not yet known covered
      for (const auto& m : all) {
        if (next > ranges[i].hi) break;
        if (m.lo > next) break;
        if (static_cast<std::uint64_t>(m.hi) + 1 > next) next = static_cast<std::uint64_t>(m.hi) + 1;
      }
      if (next <= ranges[i].hi) return true;
    }
    return false;
  }

  bool partial_possible(std::uint32_t a, std::uint32_t bits, std::uint32_t r) {
    if (a == 0) return false;
    if (r == 1 && bits < 2) return false;
    const std::uint64_t key = (static_cast<std::uint64_t>(a) << 32) | (static_cast<std::uint64_t>(r) << 24) | bits;
    const auto it = partial_memo_.find(key);
    if (it != partial_memo_.end()) return it->second;
    bool answer = false;
    const std::uint32_t shift = 6 * r;
    std::uint64_t lo = static_cast<std::uint64_t>(bits) << shift;
    std::uint64_t hi = lo | ((std::uint64_t{1} << shift) - 1);
    if (bits == 0 && r == 2) lo = std::max<std::uint64_t>(lo, 0x800);
    if (bits == 0 && r == 3) lo = std::max<std::uint64_t>(lo, 0x10000);
    hi = std::min<std::uint64_t>(hi, 0x10FFFF);
    CpRange ranges[2];
    std::size_t count = 0;
    if (hi >= lo) {
      if (lo < 0xD800) ranges[count++] = {static_cast<std::uint32_t>(lo), static_cast<std::uint32_t>(std::min<std::uint64_t>(hi, 0xD7FF))};
      if (hi > 0xDFFF) ranges[count++] = {static_cast<std::uint32_t>(std::max<std::uint64_t>(lo, 0xE000)), static_cast<std::uint32_t>(hi)};
    }
    if (count > 0) {
      if (no_high_classes_) {
        answer = step(a, static_cast<std::uint32_t>(class_of_high_)) != 0;
      } else {
        for (const auto s : state_lists_[a]) {
          if (s == 0) continue;
          const std::uint32_t pos = stacks_[s].first;
          if (is_token_item(g_.elements[pos].kind)) continue;
          if (item_meets_ranges(pos, ranges, count)) {
            answer = true;
            break;
          }
        }
      }
    }
    partial_memo_.emplace(key, answer);
    return answer;
  }

  // The bytes state a takes for granted over vocab: every token made only of
  // them is accepted from a at a character boundary. First the ASCII bytes
  // whose class steps back to a, and every byte above 0x7F when each
  // non-ASCII class does (checked for grammars with at most
  // kLoopHighClasses of them); then, one ASCII class at a time, a class is
  // added when every string of the widened set as long as the vocabulary's
  // longest token made of it stays alive (a bounded search). Empty when
  // fewer than kLoopMinBytes bytes qualify. A search that reaches a limit of
  // the automaton stops widening. Found once per state and vocabulary.
  const Vocab::ByteSet& loop_bytes(std::uint32_t a, const Vocab& vocab) {
    if (loop_serial_.size() <= a) {
      loop_serial_.resize(state_lists_.size(), 0);
      loop_bytes_.resize(state_lists_.size());
    }
    if (loop_serial_[a] == vocab.serial()) return loop_bytes_[a];
    Vocab::ByteSet set{};
    if (limits_.loop_rows && a != 0 && (state_flags_[a] & kFlagComplete) == 0) {
      std::vector<std::int8_t> loops(k_, -1);
      int count = 0;
      try {
        auto loops_on = [&](std::uint32_t c) {
          if (loops[c] < 0) loops[c] = step(a, c) == a ? 1 : 0;
          return loops[c] == 1;
        };
        for (std::uint32_t b = 0; b < 128; ++b) {
          if (loops_on(g_.ascii_class[b])) {
            set[b >> 6] |= std::uint64_t{1} << (b & 63);
            ++count;
          }
        }
        if (count >= kLoopMinBytes && g_.high_class_starts.size() < kLoopHighClasses) {
          bool all = loops_on(static_cast<std::uint32_t>(g_.class_of(0x80)));
          for (std::size_t i = 0; all && i < g_.high_class_starts.size(); ++i) {
            const std::uint32_t start = g_.high_class_starts[i];
            if (start > 0x80 && start <= 0x10FFFF) all = loops_on(static_cast<std::uint32_t>(g_.class_of(start)));
          }
          if (all) set[2] = set[3] = ~std::uint64_t{0};
        }
        if (count < kLoopMinBytes) widen(a, vocab, loops, set, count);
      } catch (const GrammarLimitError&) {
        // Keep what was confirmed before the limit.
      }
      if (count < kLoopMinBytes) set = {};
    }
    loop_serial_[a] = vocab.serial();
    loop_bytes_[a] = set;
    return loop_bytes_[a];
  }

  // Visits the states reachable from `from`, breadth first over every character class, until
  // max_states are known, max_steps transitions taken or a few calls' work done, and finds each
  // state's loop bytes and the vocabulary's row of the first sets, which a first mask would
  // otherwise build on its token. A state whose work passes a call's bound ends the visit.
  std::size_t explore(std::uint32_t from, const Vocab& vocab, std::size_t max_states, std::size_t max_steps) {
    std::vector<std::uint32_t> order = {from};
    std::vector<std::uint8_t> seen(state_lists_.size(), 0);
    if (from < seen.size()) seen[from] = 1;
    std::size_t steps = 0;
    std::uint64_t spent = 0;  // the matcher steps of the states visited so far
    std::vector<Vocab::ByteSet> rows;  // the sets whose rows this visit asked for, nearest first
    try {
      for (std::size_t i = 0; i < order.size() && steps < max_steps; ++i) {
        const std::uint32_t a = order[i];
        const WorkScope work(this);
        const Vocab::ByteSet& bytes = loop_bytes(a, vocab);
        if ((bytes[0] | bytes[1] | bytes[2] | bytes[3]) != 0 && rows.size() < kPrepareRows &&
            std::find(rows.begin(), rows.end(), bytes) == rows.end()) {
          rows.push_back(bytes);
          (void)vocab.loop_row(bytes);
        }
        for (std::uint32_t c = 0; c < k_ && steps < max_steps; ++c, ++steps) {
          const std::uint32_t t = step(a, c);
          if (t == 0) continue;
          if (seen.size() <= t) seen.resize(state_lists_.size(), 0);
          if (seen[t] || order.size() >= max_states) continue;
          seen[t] = 1;
          order.push_back(t);
        }
        spent += work_;
        if (spent > kPrepareWorkTimes * work_limit_) break;
      }
    } catch (const GrammarLimitError&) {
      // What was found before the bound stays; the reply meets the bound itself if it goes there.
    }
    return order.size();
  }

  struct CacheRow {
    std::uint64_t serial = 0;
    std::uint32_t state = 0;
    std::vector<std::uint8_t> mask;
    std::uint64_t last_use = 0;
  };
  std::vector<CacheRow> cache;
  std::uint64_t use_counter = 0;

  // The whole mask of a state over a vocabulary (one bit a token), kept when its walk was
  // long; null when none.
  const std::vector<std::uint64_t>* stored_mask(std::uint32_t a, std::uint64_t serial) const {
    if (a >= stored_.size() || !stored_[a].bits || stored_[a].serial != serial) return nullptr;
    return stored_[a].bits.get();
  }
  void store_mask(std::uint32_t a, std::uint64_t serial, const std::uint8_t* row, std::size_t n) {
    const std::size_t words = (n + 63) / 64;
    if (!limits_.loop_rows || stored_bytes_ + 8 * words > kStoredMaskBytes) return;  // plain walks stay plain
    if (stored_.size() <= a) stored_.resize(state_lists_.size());
    if (stored_[a].bits) stored_bytes_ -= 8 * stored_[a].bits->size();
    auto bits = std::make_shared<std::vector<std::uint64_t>>(words, 0);
    for (std::size_t t = 0; t < n; ++t) (*bits)[t / 64] |= std::uint64_t{row[t] != 0} << (t % 64);
    stored_[a].serial = serial;
    stored_[a].bits = std::move(bits);
    stored_bytes_ += 8 * words;
  }

  // For the shelf: whether the automaton is still small against its bounds and never met one
  // (a later request that starts from it keeps most of its own room, and a grammar refused once
  // is refused again), the bytes it holds, its bounds, and a copy without the mask cache
  // (stored masks are shared with the copy).
  bool roomy() const {
    return !limited_ && stacks_.size() <= limits_.max_stacks / 2 && state_lists_.size() <= limits_.max_states / 2 &&
           state_entries_ <= limits_.max_state_entries / 2;
  }
  std::size_t bytes() const {
    return stacks_.size() * 44 + state_lists_.size() * 64 + state_entries_ * 4 +
           (stack_dense_.size() + state_dense_.size()) * 4 + (stack_sparse_.size() + state_sparse_.size()) * 32 +
           partial_memo_.size() * 32 + loop_bytes_.size() * 40 + stored_bytes_;
  }
  const GrammarLimits& limits() const { return limits_; }
  std::size_t state_count() const { return state_lists_.size(); }
  std::unique_ptr<Arena> copy_for_reuse() const {
    auto a = std::make_unique<Arena>(*this);
    a->cache.clear();
    a->cache.shrink_to_fit();
    a->use_counter = 0;
    a->work_depth_ = 0;
    a->work_ = 0;
    return a;
  }
  void drop_mask_cache() {
    cache.clear();
    cache.shrink_to_fit();
  }

 private:
  // Adds to set, one ASCII class at a time, each class that a bounded search
  // from a confirms (see loop_bytes); loops[c] is 1 for the classes already in.
  void widen(std::uint32_t a, const Vocab& vocab, std::vector<std::int8_t>& loops, Vocab::ByteSet& set, int& count) {
    std::vector<std::uint32_t> classes;
    for (std::uint32_t c = 0; c < k_; ++c) {
      if (loops[c] == 1) classes.push_back(c);
    }
    // Candidate classes by their number of ASCII bytes, largest first.
    std::vector<Vocab::ByteSet> members(k_, Vocab::ByteSet{});
    std::vector<int> sizes(k_, 0);
    for (std::uint32_t b = 0; b < 128; ++b) {
      const std::uint32_t c = g_.ascii_class[b];
      members[c][b >> 6] |= std::uint64_t{1} << (b & 63);
      ++sizes[c];
    }
    std::vector<std::uint32_t> order;
    for (std::uint32_t c = 0; c < k_; ++c) {
      if (sizes[c] > 0 && loops[c] != 1) order.push_back(c);
    }
    std::stable_sort(order.begin(), order.end(), [&](std::uint32_t x, std::uint32_t y) { return sizes[x] > sizes[y]; });
    for (const std::uint32_t c : order) {
      if (step(a, c) == 0) continue;
      Vocab::ByteSet wider = set;
      for (std::size_t w = 0; w < wider.size(); ++w) wider[w] |= members[c][w];
      const int added = sizes[c];
      classes.push_back(c);
      if (alive_within(a, classes, vocab.longest_within(wider))) {
        set = wider;
        count += added;
        loops[c] = 1;
      } else {
        classes.pop_back();
      }
    }
  }

  // True when every string of the classes up to depth characters long stays
  // alive from a; false as well when the search meets more than
  // kLoopSearchStates states.
  bool alive_within(std::uint32_t a, const std::vector<std::uint32_t>& classes, std::uint32_t depth) {
    std::vector<std::uint32_t> level = {a};
    std::vector<std::uint32_t> seen = {a};
    for (std::uint32_t d = 0; d < depth && !level.empty(); ++d) {
      std::vector<std::uint32_t> next;
      for (const auto s : level) {
        for (const auto c : classes) {
          const std::uint32_t t = step(s, c);
          if (t == 0) return false;
          if (std::find(seen.begin(), seen.end(), t) != seen.end()) continue;
          if (seen.size() >= kLoopSearchStates) return false;
          seen.push_back(t);
          next.push_back(t);
        }
      }
      level = std::move(next);
    }
    return true;
  }

  void grow_stack_rows() {
    if (stacks_.size() <= dense_limit_) stack_dense_.resize(stacks_.size() * k_, -1);
  }
  void grow_state_rows() {
    if (state_lists_.size() <= dense_limit_) state_dense_.resize(state_lists_.size() * k_, -1);
  }

  const Grammar& g_;
  GrammarLimits limits_;
  std::uint32_t k_ = 1;
  std::uint64_t dense_limit_ = 0;
  bool no_high_classes_ = true;
  std::int32_t class_of_high_ = 0;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> stacks_;
  std::unordered_map<std::uint64_t, std::uint32_t, Mix> stack_index_;
  std::vector<std::int32_t> expansion_;
  std::vector<std::vector<std::uint32_t>> state_lists_;
  std::vector<std::uint8_t> state_flags_;
  std::uint64_t state_entries_ = 0;
  std::unordered_map<std::uint64_t, std::vector<std::uint32_t>, Mix> state_index_;
  std::vector<std::int32_t> stack_dense_;
  std::unordered_map<std::uint64_t, std::uint32_t, Mix> stack_sparse_;
  std::vector<std::int32_t> state_dense_;
  std::unordered_map<std::uint64_t, std::uint32_t, Mix> state_sparse_;
  std::unordered_map<std::uint64_t, bool, Mix> partial_memo_;
  std::vector<std::uint32_t> visit_mark_;
  std::uint32_t visit_generation_ = 0;
  std::vector<std::uint32_t> merge_mark_;
  std::uint32_t merge_generation_ = 0;
  int work_depth_ = 0;
  std::uint64_t work_ = 0;
  std::uint64_t work_limit_ = 0;
  std::vector<std::uint64_t> loop_serial_;
  std::vector<Vocab::ByteSet> loop_bytes_;
  std::int64_t start_ = -1;
  struct StoredMask {
    std::uint64_t serial = 0;
    std::shared_ptr<const std::vector<std::uint64_t>> bits;
  };
  std::vector<StoredMask> stored_;
  std::size_t stored_bytes_ = 0;
  bool limited_ = false;
};

namespace {

// Whether two grammars accept every text alike (the rule names aside).
bool same_grammar(const Grammar& a, const Grammar& b) {
  return a.root == b.root && a.class_count == b.class_count && a.first_high_class == b.first_high_class &&
         a.ascii_class == b.ascii_class && a.rule_offsets == b.rule_offsets && a.class_starts == b.class_starts &&
         a.high_class_starts == b.high_class_starts && a.elements == b.elements;
}

bool same_limits(const GrammarLimits& a, const GrammarLimits& b) {
  return a.max_stacks == b.max_stacks && a.max_states == b.max_states &&
         a.max_state_entries == b.max_state_entries && a.max_work == b.max_work && a.loop_rows == b.loop_rows;
}

// The automata of the last grammars whose matchers have all ended. A matcher of an equal
// grammar (under the same bounds) starts from a copy of that automaton, with its states,
// transitions, loop bytes and stored masks: a reply's steps then cost what a later step of one
// reply costs. Each request still works on its own copy, so matchers on different threads
// share nothing they change.
class ArenaShelf {
 public:
  using Arena = GrammarState::Arena;

  // A copy of the shelved automaton of an equal grammar (and the grammar it was built for), or
  // a new automaton.
  std::unique_ptr<Arena> take(std::shared_ptr<const Grammar>& grammar, const GrammarLimits& limits) {
    {
      std::lock_guard<std::mutex> lock(m_);
      for (Entry& e : entries_) {
        if (!same_limits(e.arena->limits(), limits)) continue;
        if (e.grammar != grammar && !same_grammar(*e.grammar, *grammar)) continue;
        e.last_use = ++clock_;
        grammar = e.grammar;
        return e.arena->copy_for_reuse();
      }
    }
    return std::make_unique<Arena>(*grammar, limits);
  }

  // Shelves an automaton whose matchers have all ended, in place of a smaller one of the same
  // grammar; the least recently used go when the shelf holds too many or too many bytes.
  void give(std::shared_ptr<const Grammar> grammar, std::unique_ptr<Arena> arena) {
    if (!arena->roomy() || arena->bytes() > kMaxBytes) return;
    arena->drop_mask_cache();
    std::unique_ptr<Arena> dropped;  // freed outside the lock
    std::lock_guard<std::mutex> lock(m_);
    for (Entry& e : entries_) {
      if (e.grammar != grammar || !same_limits(e.arena->limits(), arena->limits())) continue;
      if (arena->bytes() >= e.arena->bytes()) {
        dropped = std::move(e.arena);
        e.arena = std::move(arena);
      }
      e.last_use = ++clock_;
      return;
    }
    entries_.push_back({std::move(grammar), std::move(arena), ++clock_});
    while (entries_.size() > kMaxEntries || total_bytes() > kMaxBytes) {
      auto oldest = std::min_element(entries_.begin(), entries_.end(),
                                     [](const Entry& a, const Entry& b) { return a.last_use < b.last_use; });
      entries_.erase(oldest);
    }
  }

 private:
  struct Entry {
    std::shared_ptr<const Grammar> grammar;
    std::unique_ptr<Arena> arena;
    std::uint64_t last_use = 0;
  };
  static constexpr std::size_t kMaxEntries = 8;
  static constexpr std::size_t kMaxBytes = std::size_t{256} << 20;

  std::size_t total_bytes() const {
    std::size_t t = 0;
    for (const Entry& e : entries_) t += e.arena->bytes();
    return t;
  }

  std::mutex m_;
  std::vector<Entry> entries_;
  std::uint64_t clock_ = 0;
};

ArenaShelf& arena_shelf() {
  static ArenaShelf* shelf = new ArenaShelf;  // lives to the end of the process
  return *shelf;
}

// The shared owner of a request's automaton: when its last matcher ends, the automaton goes to
// the shelf.
std::shared_ptr<GrammarState::Arena> shared_arena(std::shared_ptr<const Grammar>& grammar,
                                                  const GrammarLimits& limits) {
  std::unique_ptr<GrammarState::Arena> arena = arena_shelf().take(grammar, limits);
  std::shared_ptr<const Grammar> keep = grammar;
  return std::shared_ptr<GrammarState::Arena>(arena.release(), [keep](GrammarState::Arena* a) {
    std::unique_ptr<GrammarState::Arena> owned(a);
    try {
      arena_shelf().give(keep, std::move(owned));
    } catch (...) {
      // Out of memory while shelving: the automaton is simply freed.
    }
  });
}

}  // namespace

// ---------------------------------------------------------------------------
// Trigger patterns.

bool GrammarTriggers::check_patterns(std::string& error) const {
  for (const auto& p : patterns) {
    try {
      std::regex re(p, std::regex::ECMAScript);
    } catch (const std::regex_error& e) {
      error = "grammar: trigger pattern '" + p + "': " + e.what();
      return false;
    }
  }
  return true;
}

class GrammarState::PatternSet {
 public:
  explicit PatternSet(const std::vector<std::string>& patterns) : texts(patterns) {
    for (const auto& p : patterns) {
      try {
        compiled.emplace_back(p, std::regex::ECMAScript);
      } catch (const std::regex_error& e) {
        throw std::invalid_argument("trigger pattern '" + p + "': " + e.what());
      }
      const PatternLength len = pattern_max_length(p);
      max_lengths.push_back(len.bytes);
      if (len.bytes == 0) all_bounded = false;
      if (len.bytes > 0) longest = std::max(longest, len.bytes - 1);
    }
  }

  // Position of a match in buffer (or of its first non-empty capture group),
  // searching from `from`; -1 when none.
  std::int64_t find(std::size_t i, const std::string& buffer, std::size_t from) const {
    const std::string& t = texts[i];
    std::smatch m;
    auto position = [&](std::size_t base) -> std::int64_t {
      for (std::size_t g = 1; g < m.size(); ++g) {
        if (m[g].matched && m[g].length() > 0) return static_cast<std::int64_t>(base + static_cast<std::size_t>(m.position(g)));
      }
      return static_cast<std::int64_t>(base + static_cast<std::size_t>(m.position(0)));
    };
    if (from == 0 && !t.empty() && t.front() == '^' && t.back() == '$') {
      if (std::regex_match(buffer, m, compiled[i])) return position(0);
    }
    if (from > buffer.size()) return -1;
    if (std::regex_search(buffer.begin() + static_cast<std::ptrdiff_t>(from), buffer.end(), m, compiled[i])) {
      return position(from);
    }
    return -1;
  }

  std::vector<std::regex> compiled;
  std::vector<std::string> texts;
  std::vector<std::uint64_t> max_lengths;
  bool all_bounded = true;
  std::uint64_t longest = 0;
};

// ---------------------------------------------------------------------------

GrammarState::GrammarState(std::shared_ptr<const Grammar> grammar, GrammarTriggers triggers,
                           const GrammarLimits& limits)
    : grammar_(std::move(grammar)), triggers_(std::move(triggers)) {
  arena_ = shared_arena(grammar_, limits);
  const Arena::WorkScope work(arena_.get());
  if (!triggers_.patterns.empty()) patterns_ = std::make_shared<const PatternSet>(triggers_.patterns);
  for (const auto& w : triggers_.words) {
    if (!w.empty()) keep_ = std::max<std::uint64_t>(keep_, w.size() - 1);
  }
  active_ = triggers_.empty();
  utf8_ = 0;
  state_ = arena_->start_state();
}

std::uint8_t GrammarState::state_flags(std::uint32_t state) const { return arena_ ? arena_->flags(state) : 0; }

std::size_t GrammarState::automaton_states() const { return arena_ ? arena_->state_count() : 0; }

std::size_t GrammarState::prepare(const Vocab& vocab) {
  if (!arena_ || !arena_->limits().loop_rows) return 0;
  const std::uint32_t from = start_state();
  return arena_->explore(from, vocab, kPrepareStates, kPrepareSteps);
}

std::uint32_t GrammarState::start_state() const {
  const Arena::WorkScope work(arena_.get());
  return arena_ ? arena_->start_state() : 0;
}

void GrammarState::reset() {
  active_ = triggers_.empty();
  utf8_ = 0;
  pending_.clear();
  spans_.clear();
  state_ = start_state();
}

bool GrammarState::can_end() const {
  if (!active_) return true;
  if (!arena_) return false;
  if (split_char()) return false;
  return (arena_->flags(state_) & kFlagCanEnd) != 0;
}

bool GrammarState::advance_chars(std::string_view bytes, std::uint32_t& state, std::uint64_t& utf8) const {
  const Arena::WorkScope work(arena_.get());
  Arena& ar = *arena_;
  std::uint32_t a = state;
  std::uint64_t u = utf8;
  for (const char ch : bytes) {
    std::uint32_t cp = 0;
    const int r = utf8_step(u, static_cast<std::uint8_t>(ch), cp);
    if (r < 0) return false;
    if (r == 0) continue;
    a = ar.step(a, static_cast<std::uint32_t>(grammar_->class_of(cp)));
    if (a == 0) return false;
  }
  if ((u >> 32) != 0 &&
      !ar.partial_possible(a, static_cast<std::uint32_t>(u), static_cast<std::uint32_t>(u >> 32))) {
    return false;
  }
  state = a;
  utf8 = u;
  return true;
}

bool GrammarState::advance(std::uint32_t& state, std::uint64_t& utf8, std::string_view bytes,
                           std::int32_t token) const {
  const Arena::WorkScope work(arena_.get());
  if (state == 0) return false;
  Arena& ar = *arena_;
  if ((ar.flags(state) & kFlagToken) == 0) return advance_chars(bytes, state, utf8);
  std::vector<std::uint32_t> next;
  std::vector<std::uint32_t> chars;
  const std::vector<std::uint32_t> list = ar.state_list(state);
  const bool at_boundary = (utf8 >> 32) == 0;
  for (const auto s : list) {
    const GrammarElement top = s == 0 ? GrammarElement{} : ar.element(ar.stack_pos(s));
    if (s == 0 || !is_token_item(top.kind)) {
      chars.push_back(s);
      continue;
    }
    // A token item cannot take a token while a character is split.
    if (token < 0 || !at_boundary) continue;
    const bool pass = top.kind == K::token ? static_cast<std::uint32_t>(token) == top.value
                                           : static_cast<std::uint32_t>(token) != top.value;
    if (!pass) continue;
    std::uint32_t g = ar.stack_parent(s);
    const std::uint32_t after = ar.stack_pos(s) + 1;
    if (!ends_alternative(ar.element(after).kind)) g = ar.intern_stack(after, g);
    const auto& l = ar.state_list(ar.expand(g));
    next.insert(next.end(), l.begin(), l.end());
  }
  std::uint64_t u = utf8;
  bool token_path = !next.empty();
  if (!chars.empty()) {
    std::uint32_t a = ar.intern_state(chars);
    std::uint64_t cu = utf8;
    if (advance_chars(bytes, a, cu)) {
      // The stacks that took the whole token sit at a character boundary; a
      // text path that ends inside a character cannot share their state.
      if (!(token_path && (cu >> 32) != 0)) {
        const auto& l = ar.state_list(a);
        next.insert(next.end(), l.begin(), l.end());
        u = cu;
      }
    }
  }
  if (next.empty()) return false;
  if (token_path) u = 0;
  std::sort(next.begin(), next.end());
  next.erase(std::unique(next.begin(), next.end()), next.end());
  state = ar.intern_state(next);
  utf8 = u;
  return true;
}

bool GrammarState::is_trigger_token(std::int32_t token) const {
  return std::find(triggers_.tokens.begin(), triggers_.tokens.end(), token) != triggers_.tokens.end();
}

void GrammarState::after_commit() {
  if (!triggers_.empty() && (arena_->flags(state_) & kFlagComplete) != 0 && !split_char()) reset();
}

std::int64_t GrammarState::find_trigger(const std::string& buffer, std::size_t b) const {
  std::int64_t c = -1;
  for (const auto& w : triggers_.words) {
    if (w.empty()) continue;
    const std::size_t from = b + 1 > w.size() ? b + 1 - w.size() : 0;
    const std::size_t at = buffer.find(w, from);
    if (at != std::string::npos && (c < 0 || static_cast<std::int64_t>(at) < c)) c = static_cast<std::int64_t>(at);
  }
  if (patterns_) {
    for (std::size_t i = 0; i < patterns_->compiled.size(); ++i) {
      const std::uint64_t m = patterns_->max_lengths[i];
      const std::size_t from = (m != 0 && b + 1 >= m) ? static_cast<std::size_t>(b + 1 - m) : 0;
      const std::int64_t at = patterns_->find(i, buffer, from);
      if (at >= 0) {
        if (c < 0 || at < c) c = at;
        break;
      }
    }
  }
  return c;
}

bool GrammarState::trigger_feed(const std::string& buffer, const std::vector<Span>& spans, std::size_t position,
                                std::uint32_t& state, std::uint64_t& utf8) const {
  std::uint32_t a = arena_->start_state();
  std::uint64_t u = 0;
  if (patterns_) {
    for (const auto& sp : spans) {
      if (sp.end <= position) continue;
      const std::size_t from = std::max<std::size_t>(static_cast<std::size_t>(sp.start), position);
      const std::size_t to = std::min<std::size_t>(static_cast<std::size_t>(sp.end), buffer.size());
      if (from >= to) continue;
      if (!advance(a, u, std::string_view(buffer).substr(from, to - from), sp.token)) return false;
    }
  } else {
    if (!advance(a, u, std::string_view(buffer).substr(position), -1)) return false;
  }
  state = a;
  utf8 = u;
  return true;
}

bool GrammarState::fire_trigger(std::size_t position) {
  const Arena::WorkScope work(arena_.get());
  std::uint32_t a = 0;
  std::uint64_t u = 0;
  if (!trigger_feed(pending_, spans_, position, a, u)) return false;
  state_ = a;
  utf8_ = u;
  active_ = true;
  pending_.clear();
  spans_.clear();
  after_commit();
  return true;
}

void GrammarState::trim_pending() {
  if (!patterns_) {
    if (pending_.size() > keep_) pending_.erase(0, pending_.size() - keep_);
    return;
  }
  if (!patterns_->all_bounded) return;
  const std::uint64_t q = std::max(keep_, patterns_->longest);
  if (pending_.size() <= 2 * q + 256) return;
  const std::uint64_t cut = pending_.size() - q;
  pending_.erase(0, static_cast<std::size_t>(cut));
  std::vector<Span> kept;
  for (const auto& sp : spans_) {
    if (sp.end <= cut) continue;
    kept.push_back({sp.token, sp.start < cut ? 0 : sp.start - cut, sp.end - cut});
  }
  spans_ = std::move(kept);
}

bool GrammarState::accept_bytes(std::string_view text, std::int32_t token) {
  const Arena::WorkScope work(arena_.get());
  if (!grammar_) return true;
  if (active_) {
    std::uint32_t a = state_;
    std::uint64_t u = utf8_;
    if (!advance(a, u, text, token)) return false;
    state_ = a;
    utf8_ = u;
    after_commit();
    return true;
  }
  if (is_trigger_token(token)) {
    std::uint32_t a = arena_->start_state();
    std::uint64_t u = 0;
    if (!advance(a, u, text, token)) return false;
    active_ = true;
    state_ = a;
    utf8_ = u;
    pending_.clear();
    spans_.clear();
    after_commit();
    return true;
  }
  const std::size_t b = pending_.size();
  pending_.append(text);
  if (patterns_) spans_.push_back({token, b, pending_.size()});
  const std::int64_t c = find_trigger(pending_, b);
  if (c >= 0) {
    if (fire_trigger(static_cast<std::size_t>(c))) return true;
    pending_.resize(b);
    if (patterns_) spans_.pop_back();
    return false;
  }
  trim_pending();
  return true;
}

bool GrammarState::accepts_bytes(std::string_view text, std::int32_t token) const {
  const Arena::WorkScope work(arena_.get());
  if (!grammar_) return true;
  if (active_) {
    std::uint32_t a = state_;
    std::uint64_t u = utf8_;
    return advance(a, u, text, token);
  }
  GrammarState copy = *this;
  return copy.accept_bytes(text, token);
}

namespace {

// Walks a vocabulary trie (the whole trie or a row's rest), skipping the
// subtree of every refused prefix. In state open (0: none) every non-ASCII
// class steps back to the state, so any character begun there may complete.
template <typename Arena>
std::size_t mask_trie(Arena& ar, const Grammar& g, const Vocab& vocab, const std::vector<Vocab::TrieEntry>& trie,
                      std::uint32_t state, std::uint64_t utf8, std::uint32_t open, std::uint8_t* mask) {
  const auto& chain = vocab.same_text();
  std::uint32_t fixed_states[256];
  std::uint64_t fixed_utf8[256];
  std::vector<std::uint32_t> big_states;
  std::vector<std::uint64_t> big_utf8;
  std::uint32_t* states = fixed_states;
  std::uint64_t* utf8s = fixed_utf8;
  if (vocab.max_depth() >= 256) {
    big_states.resize(vocab.max_depth() + 1);
    big_utf8.resize(vocab.max_depth() + 1);
    states = big_states.data();
    utf8s = big_utf8.data();
  }
  states[0] = state;
  utf8s[0] = utf8;
  std::size_t i = 1, visited = 0;
  const std::size_t n = trie.size();
  while (i < n) {
    ++visited;
    const auto& e = trie[i];
    const std::uint32_t d = e.depth();
    const std::uint32_t a = states[d - 1];
    std::uint64_t u = utf8s[d - 1];
    std::uint32_t cp = 0;
    const int r = utf8_step(u, e.byte(), cp);
    std::uint32_t next = 0;
    if (r > 0) {
      next = ar.step(a, static_cast<std::uint32_t>(g.class_of(cp)));
    } else if (r == 0) {
      next = (a == open || ar.partial_possible(a, static_cast<std::uint32_t>(u), static_cast<std::uint32_t>(u >> 32))) ? a : 0;
    }
    if (next == 0) {
      i = e.end;
      continue;
    }
    states[d] = next;
    utf8s[d] = u;
    for (std::int32_t t = e.token; t >= 0; t = chain[static_cast<std::size_t>(t)]) mask[t] = 1;
    ++i;
  }
  return visited;
}

}  // namespace

const std::uint8_t* GrammarState::fill_mask(const Vocab& vocab, std::vector<std::uint8_t>& out, bool use_cache) {
  const Arena::WorkScope work(arena_.get());
  const std::size_t n = vocab.size();
  if (!grammar_ || !active_) {
    out.assign(n, 1);
    if (!grammar_ || triggers_.empty()) return out.data();
    // Trigger tokens whose own text the grammar refuses.
    for (const auto t : triggers_.tokens) {
      if (t < 0 || static_cast<std::size_t>(t) >= n) continue;
      std::uint32_t a = arena_->start_state();
      std::uint64_t u = 0;
      if (!advance(a, u, vocab.text(static_cast<std::size_t>(t)), t)) out[static_cast<std::size_t>(t)] = 0;
    }
    bool has_word = false;
    for (const auto& w : triggers_.words) has_word = has_word || !w.empty();
    if (!has_word && !patterns_) return out.data();
    const std::size_t b = pending_.size();
    std::string buffer = pending_;
    std::vector<Span> spans = spans_;
    for (std::size_t t = 0; t < n; ++t) {
      if (!out[t]) continue;
      const std::string& text = vocab.text(t);
      if (text.empty() || is_trigger_token(static_cast<std::int32_t>(t))) continue;
      buffer.resize(b);
      buffer.append(text);
      const std::int64_t c = find_trigger(buffer, b);
      if (c < 0) continue;
      if (patterns_) {
        spans.resize(spans_.size());
        spans.push_back({static_cast<std::int32_t>(t), b, buffer.size()});
      }
      std::uint32_t a = 0;
      std::uint64_t u = 0;
      if (!trigger_feed(buffer, spans, static_cast<std::size_t>(c), a, u)) out[t] = 0;
    }
    return out.data();
  }

  Arena& ar = *arena_;
  std::uint8_t* row = nullptr;
  Arena::CacheRow* entry = nullptr;
  const bool cacheable = use_cache && !split_char();
  if (cacheable) {
    for (auto& c : ar.cache) {
      if (c.serial == vocab.serial() && c.state == state_ && c.mask.size() == n) {
        c.last_use = ++ar.use_counter;
        return c.mask.data();
      }
    }
  }
  const std::vector<std::uint64_t>* stored = split_char() ? nullptr : ar.stored_mask(state_, vocab.serial());
  // A state that takes many bytes for granted starts from its row of the
  // tokens made only of those bytes and walks the rest of the trie.
  std::shared_ptr<const Vocab::LoopRow> loop;
  if (stored == nullptr && state_ != 0 && !split_char()) {
    const Vocab::ByteSet& bytes = ar.loop_bytes(state_, vocab);
    if ((bytes[0] | bytes[1] | bytes[2] | bytes[3]) != 0) loop = vocab.loop_row(bytes);
  }
  std::vector<std::uint8_t>* target = &out;
  if (cacheable) {
    if (ar.cache.size() >= kMaskCacheRows) {
      entry = &ar.cache[0];
      for (auto& c : ar.cache) {
        if (c.last_use < entry->last_use) entry = &c;
      }
    } else {
      ar.cache.emplace_back();
      entry = &ar.cache.back();
    }
    entry->serial = vocab.serial();
    entry->state = state_;
    entry->last_use = ++ar.use_counter;
    target = &entry->mask;
  }
  if (stored != nullptr) {
    target->resize(n);
    expand_bits(stored->data(), target->data(), n);
    return target->data();
  }
  if (loop) {
    target->assign(loop->tokens.begin(), loop->tokens.end());
  } else {
    target->assign(n, 0);
  }
  row = target->data();
  std::size_t walked = 0;
  try {
    if (state_ != 0) {
      const std::uint32_t open = loop && loop->bytes[3] != 0 ? state_ : 0;
      walked = mask_trie(ar, *grammar_, vocab, loop ? loop->rest : vocab.trie(), state_, utf8_, open, row);
    }
    const std::uint8_t f = ar.flags(state_);
    if (!split_char() && (f & kFlagToken) != 0) {
      for (const auto s : ar.state_list(state_)) {
        if (s == 0) continue;
        const GrammarElement& top = ar.element(ar.stack_pos(s));
        if (top.kind == K::token) {
          if (top.value < n) row[top.value] = 1;
        } else if (top.kind == K::token_not) {
          for (std::size_t t = 0; t < n; ++t) {
            if (t != top.value && !vocab.text(t).empty()) row[t] = 1;
          }
        }
      }
    }
    const std::uint8_t allow_special = (!split_char() && (f & kFlagCanEnd) != 0) ? 1 : 0;
    for (const auto id : vocab.special_ids()) {
      if (id >= 0 && static_cast<std::size_t>(id) < n) row[id] = allow_special;
    }
    if (walked > kStoreAfterEntries && !split_char()) ar.store_mask(state_, vocab.serial(), row, n);
  } catch (...) {
    if (entry != nullptr) entry->serial = 0;  // never serve a half-built row
    throw;
  }
  return row;
}

void GrammarState::fill_mask_into(const Vocab& vocab, std::vector<std::uint8_t>& out, bool use_cache) {
  const std::uint8_t* row = fill_mask(vocab, out, use_cache);
  if (row != out.data()) out.assign(row, row + vocab.size());
}

std::string GrammarState::forced_text(std::size_t max_bytes) const {
  const Arena::WorkScope work(arena_.get());
  std::string out;
  if (!active_ || !grammar_ || !arena_ || state_ == 0 || split_char() || max_bytes == 0) return out;
  Arena& ar = *arena_;
  std::uint32_t a = state_;
  while (a != 0 && (ar.flags(a) & (kFlagCanEnd | kFlagToken)) == 0) {
    std::int64_t x = -1;
    for (const auto s : ar.state_list(a)) {
      const std::uint32_t pos = ar.stack_pos(s);
      if (ar.element(pos).kind != K::char_) return out;
      const std::uint32_t v = ar.element(pos).value;
      std::uint32_t p = pos;
      for (;;) {
        if (ar.element(p + 1).kind == K::range_upper) {
          if (ar.element(p + 1).value != ar.element(p).value) return out;
          p += 2;
        } else {
          p += 1;
        }
        if (ar.element(p).kind != K::char_alt) break;
        if (ar.element(p).value != v) return out;
      }
      if (x >= 0 && static_cast<std::uint32_t>(x) != v) return out;
      x = v;
    }
    if (x < 0) return out;
    const auto cp = static_cast<std::uint32_t>(x);
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return out;
    std::string piece;
    append_cp(piece, cp);
    if (out.size() + piece.size() > max_bytes) return out;
    const std::uint32_t next = ar.step(a, static_cast<std::uint32_t>(grammar_->class_of(cp)));
    if (next == 0) return out;
    out += piece;
    a = next;
    if (out.size() >= max_bytes) break;
  }
  return out;
}

bool GrammarState::forced_token(std::int32_t& id) const {
  const Arena::WorkScope work(arena_.get());
  if (!active_ || !grammar_ || !arena_ || split_char() || state_ == 0) return false;
  Arena& ar = *arena_;
  if ((ar.flags(state_) & kFlagCanEnd) != 0) return false;
  std::int64_t found = -1;
  for (const auto s : ar.state_list(state_)) {
    const GrammarElement& top = ar.element(ar.stack_pos(s));
    if (top.kind != K::token || top.value > 0x7FFFFFFFu) return false;
    if (found >= 0 && found != top.value) return false;
    found = top.value;
  }
  if (found < 0) return false;
  id = static_cast<std::int32_t>(found);
  return true;
}

std::vector<std::vector<GrammarElement>> GrammarState::live_stacks() const {
  std::vector<std::vector<GrammarElement>> out;
  if (!grammar_ || !arena_ || state_ == 0) return out;
  const Arena& ar = *arena_;
  for (const auto s : ar.state_list(state_)) {
    std::vector<GrammarElement> elements;
    for (std::uint32_t at = s; at != 0; at = ar.stack_parent(at)) elements.push_back(ar.element(ar.stack_pos(at)));
    std::reverse(elements.begin(), elements.end());
    out.push_back(std::move(elements));
  }
  return out;
}

}  // namespace trevik::program::grammar
