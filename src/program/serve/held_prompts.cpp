// Held prompts: PROMPTI (on the reader thread), PMATCH and PFREE, and the
// match of a prompt against the slots' cached conversations.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/log.h"
#include "program/serve/runtime.h"
#include "model/token_list/token_list.h"

namespace trevik::program::serve {

namespace {

// Counted in stored tokens past the shared prefix, this bounds the work of a text comparison.
constexpr int64_t kTextMatchLimit = 131072;

// The range test comes first because it guards the lookups. An id past the end of is_special
// counts as not special.
bool plain_text_token(const grammar::Tokenizer& vocab, int32_t id) {
  return id >= 0 && static_cast<size_t>(id) < vocab.id_text.size() &&
         !(static_cast<size_t>(id) < vocab.is_special.size() && vocab.is_special[static_cast<size_t>(id)]) &&
         !vocab.id_text[static_cast<size_t>(id)].empty();
}

int64_t common_prefix(const std::vector<int32_t>& a, const std::vector<int32_t>& b) {
  const size_t n = std::min(a.size(), b.size());
  size_t i = 0;
  while (i < n && a[i] == b[i]) ++i;
  return static_cast<int64_t>(i);
}

// Whether the texts of a and b agree from position c to the end of the
// shorter one, every token there being plain text.
bool texts_agree_from(const grammar::Tokenizer& vocab, const std::vector<int32_t>& a,
                      const std::vector<int32_t>& b, size_t c) {
  // Only positions present in both lists are compared, by joined text: "ab", "c" agrees with "a",
  // "bc".
  const size_t n = std::min(a.size(), b.size());
  std::string ta, tb;
  for (size_t i = c; i < n; ++i) {
    if (!plain_text_token(vocab, a[i]) || !plain_text_token(vocab, b[i])) return false;
    ta += vocab.id_text[static_cast<size_t>(a[i])];
    tb += vocab.id_text[static_cast<size_t>(b[i])];
  }
  return ta == tb;
}

}  // namespace

// Finds how many prompt tokens spell the whole stored list, even when the text is split
// differently. Stored "A", "hel", "lo" and prompt "A", "hello", "!" share one id; the run "hello"
// is then covered by one prompt token, giving {3, 2, false}. The result is empty unless all of
// stored is covered and at least one prompt token is left over.
PrefixMatch retokenized_prefix_match(const std::vector<int32_t>& prompt, const std::vector<int32_t>& stored,
                                     const grammar::Tokenizer* vocab) {
  const int64_t a = static_cast<int64_t>(stored.size());
  const int64_t n = static_cast<int64_t>(prompt.size());
  if (a == 0 || n == 0) return {};
  const int64_t c = common_prefix(prompt, stored);
  if (c == a) return a < n ? PrefixMatch{a, a, true} : PrefixMatch{};
  if (vocab == nullptr || c == 0 || a - c > kTextMatchLimit) return {};
  int64_t j = c;
  int64_t i = c;
  while (j < a) {
    if (plain_text_token(*vocab, stored[static_cast<size_t>(j)])) {
      std::string text;
      while (j < a && plain_text_token(*vocab, stored[static_cast<size_t>(j)])) {
        text += vocab->id_text[static_cast<size_t>(stored[static_cast<size_t>(j)])];
        ++j;
      }
      size_t matched = 0;
      while (matched < text.size()) {
        if (i >= n || !plain_text_token(*vocab, prompt[static_cast<size_t>(i)])) return {};
        const std::string& piece = vocab->id_text[static_cast<size_t>(prompt[static_cast<size_t>(i)])];
        // A prompt token must end inside the run, so "hello!" against a run of "hello" fails the
        // match.
        if (piece.size() > text.size() - matched || text.compare(matched, piece.size(), piece) != 0)
          return {};
        matched += piece.size();
        ++i;
      }
    } else {
      // Tokens that are not plain text are matched by id alone.
      if (i >= n || prompt[static_cast<size_t>(i)] != stored[static_cast<size_t>(j)]) return {};
      ++i;
      ++j;
    }
  }
  return i < n ? PrefixMatch{a, i, false} : PrefixMatch{};
}

uint64_t Runtime::hold_prompt(std::vector<int32_t> ids, bool image) {
  std::lock_guard<std::mutex> lock(mutex);
  const uint64_t number = ++prompt_counter;
  // Room is made before inserting, so with 4 slots at most 80 prompts are held. A number handed
  // out earlier may therefore be gone when held_prompt_command looks it up.
  const size_t capacity = 4 * slots.size() + 64;
  while (held_prompts.size() >= capacity) held_prompts.erase(held_prompts.begin());
  held_prompts[number] = HeldPrompt{std::move(ids), image};
  return number;
}

void Runtime::hold_prompt_ids(const std::string& text) {
  // Starts past the seven letters of the command word. The text must be at least that long, or
  // compare below throws.
  size_t i = 7;
  while (i < text.size() && text[i] == ' ') ++i;
  bool image = false;
  if (text.compare(i, 3, "img") == 0) {
    image = true;
    i += 3;
  }
  std::vector<int64_t> ids;
  std::string reason;
  if (!model::parse_token_list(text.substr(std::min(i, text.size())), ids, reason)) {
    platform::protocol_printf("PROMPT ERR bad request: %s\n", reason.c_str());
    return;
  }
  std::vector<int32_t> narrow(ids.begin(), ids.end());
  // Taken before the move, after which the size of narrow can't be relied on.
  const size_t count = narrow.size();
  const uint64_t number = hold_prompt(std::move(narrow), image);
  platform::protocol_printf("PROMPT %llu %zu\n", static_cast<unsigned long long>(number), count);
}

void Runtime::held_prompt_command(const std::string& text) {
  // Six characters cover "PFREE " with its blank or "PMATCH" without it; strtoull skips the blank
  // that follows. A missing number reads as 0.
  const uint64_t number = std::strtoull(text.c_str() + 6, nullptr, 10);
  if (text.compare(0, 6, "PFREE ") == 0) {
    std::lock_guard<std::mutex> lock(mutex);
    held_prompts.erase(number);
    return;
  }
  HeldPrompt held;
  {
    std::lock_guard<std::mutex> lock(mutex);
    const auto found = held_prompts.find(number);
    if (found == held_prompts.end()) {
      platform::protocol_printf("ERR the held prompt is gone\n");
      return;
    }
    // Copied under the lock, so the matching below can run without it even if the entry is dropped
    // meanwhile.
    held = found->second;
  }
  std::string reply = platform::format_string("PMATCH %llu", static_cast<unsigned long long>(number));
  for (const auto& [reusable, cached] : held_prompt_matches(held.ids, held.image)) {
    reply += ' ';
    reply += std::to_string(reusable);
    reply += ':';
    reply += std::to_string(cached);
  }
  platform::protocol_printf("%s\n", reply.c_str());
}

std::vector<std::pair<int64_t, int64_t>> Runtime::held_prompt_matches(const std::vector<int32_t>& held,
                                                                      bool image) {
  // One pair per slot, in slot order; a slot that is running or has nothing cached keeps 0:0.
  std::vector<std::pair<int64_t, int64_t>> out(slots.size(), {0, 0});
  const int64_t h = static_cast<int64_t>(held.size());
  const bool text_ok = !image && tokenizer_error.empty() && tokenizer.loaded();
  for (size_t s = 0; s < slots.size(); ++s) {
    const SlotState& slot = slots[s];
    if (slot.running) continue;
    const std::vector<int32_t>* cached = nullptr;
    const std::vector<core::ConversationCheckpoint>* checkpoints = nullptr;
    // With batching on, slot 0 is matched against the live ids if they are valid, otherwise
    // against its own.
    if (s == 0 && batching_on() && live_valid && !live_ids.empty()) {
      cached = &live_ids;
      checkpoints = &live_checkpoints;
    } else if (slot.keeps_conversation && !slot.ids.empty()) {
      cached = &slot.ids;
      checkpoints = &slot.checkpoints;
    } else {
      continue;
    }
    const int64_t n = static_cast<int64_t>(cached->size());
    const int64_t c = common_prefix(held, *cached);
    const PrefixMatch match = retokenized_prefix_match(held, *cached, text_ok ? &tokenizer : nullptr);
    // The reusable count is capped at h - 1, which leaves at least the last held token outside it.
    // Ten held ids that open a cached list of 30 give 9.
    int64_t d = h - 1;
    if (match.stored > 0) {
      d = std::min(h - 1, match.stored);
    } else if (c >= h) {
      // d stays h - 1
    } else if (text_ok && c > 0 && texts_agree_from(tokenizer, held, *cached, static_cast<size_t>(c))) {
      // The texts agree but the token splits differ, so only the shared ids count.
      d = std::min(h - 1, c);
    } else {
      d = 0;
    }
    for (const core::ConversationCheckpoint& checkpoint : *checkpoints) {
      const int64_t k = static_cast<int64_t>(checkpoint.tokens.size());
      // A checkpoint can raise d when it lies within the shared prefix. With h 500, c 300 and d 0,
      // matching checkpoints of 128 and 256 tokens bring d to 256, in either order, while one of
      // 400 is passed over. Keeping k below h also keeps the comparison inside held.
      if (k <= d || k > c || k >= h) continue;
      if (std::equal(checkpoint.tokens.begin(), checkpoint.tokens.end(), held.begin(),
                     [](uint32_t x, int32_t y) { return static_cast<int64_t>(x) == y; })) {
        d = k;
      }
    }
    out[s] = {d, n};
  }
  return out;
}

}  // namespace trevik::program::serve
