/*
 * Picks the conversations to send, parses the engine's text rows and measures them against the
 * stored reference, position by position. Rows from parse_score_rows go to score_conversation,
 * which appends one ScoredRow for each position it compares. The same test of a scored position
 * serves first_scored_offset and the scorer, so the offset requested and the rows looked up agree.
 * The scorer carries state between calls: the position convention found with the first scored
 * conversation holds for the later ones, and the count of missing ids adds up.
 */
#include "tools/bench/quality_scoring.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <unordered_map>

namespace trevik::tools::bench {

const char* role_name(int role) {
  if (role == quality_other) return "other";
  if (role == quality_all) return "all";
  return "assistant";
}

// A byte of 0 passes none of the filters, as even quality_all asks for a nonzero byte.
bool role_passes(int role, uint8_t role_byte) {
  if (role == quality_other) return role_byte == 2;
  if (role == quality_all) return role_byte != 0;
  return role_byte == 1;
}

std::vector<int64_t> select_conversations(const std::vector<int64_t>& conv_off, bool smoke,
                                          int64_t max_context, int64_t& skipped) {
  std::vector<int64_t> selected;
  skipped = 0;
  for (size_t c = 0; c + 1 < conv_off.size(); ++c) {
    const int64_t length = conv_off[c + 1] - conv_off[c];
    // A smoke run keeps conversations 0, 20, 40 and so on when they are shorter than 5000 tokens.
    // Those dropped here don't count as skipped.
    if (smoke && (c % 20 != 0 || length >= 5000)) continue;
    if (length > max_context) {
      ++skipped;
      continue;
    }
    selected.push_back(static_cast<int64_t>(c));
  }
  return selected;
}

namespace {

// Position i predicts token i + 1, so the role is taken from the target and the last token of a
// conversation is not scored. An empty top-k row also rules a position out, which lets the scorer
// read the row's first entry without a check.
bool scored(const QualityReference& ref, int role, int64_t i, int64_t end) {
  const int64_t t = static_cast<int64_t>(ref.tokens.size());
  return i + 1 < end && i + 1 < t && ref.row_off[i] < ref.row_off[i + 1] &&
         role_passes(role, ref.roles[i + 1]);
}

bool conversation_range(const QualityReference& ref, int64_t c, int64_t& start, int64_t& end) {
  if (c < 0 || c + 1 >= static_cast<int64_t>(ref.conv_off.size())) return false;
  start = ref.conv_off[c];
  end = ref.conv_off[c + 1];
  return true;
}

}  // namespace

int64_t first_scored_offset(const QualityReference& ref, int64_t conversation, int role) {
  int64_t start, end;
  if (!conversation_range(ref, conversation, start, end)) return -1;
  for (int64_t i = start; i < end; ++i) {
    if (scored(ref, role, i, end)) return i - start;
  }
  return -1;
}

bool parse_score_rows(const char* text, size_t length, std::vector<EngineScoreRow>& rows,
                      std::string& error) {
  rows.clear();
  const char* const stop = text + length;
  const char* line = text;
  std::string buffer;
  while (line < stop) {
    const char* eol = static_cast<const char*>(std::memchr(line, '\n', stop - line));
    if (eol == nullptr) eol = stop;
    buffer.assign(line, eol);  // the conversions need a terminated text
    line = eol + 1;
    const char* p = buffer.c_str();
    // Blank lines are passed over, so a trailing newline or an empty text yields no error and no
    // row.
    if (std::all_of(buffer.begin(), buffer.end(),
                    [](char c) { return std::isspace(static_cast<unsigned char>(c)); })) {
      continue;
    }
    char* next;
    EngineScoreRow row;
    row.position = std::strtoll(p, &next, 10);
    if (next == p) {
      error = "malformed row line: expected pos";
      return false;
    }
    p = next;
    row.target = static_cast<int32_t>(std::strtol(p, &next, 10));
    if (next == p) {
      error = "malformed row line: expected target";
      return false;
    }
    p = next;
    row.target_lp = std::strtof(p, &next);
    if (next == p) {
      error = "malformed row line: expected lp_target";
      return false;
    }
    p = next;
    // The fourth field has to be a number, but its value is dropped.
    std::strtod(p, &next);
    if (next == p) {
      error = "malformed row line: expected lse";
      return false;
    }
    p = next;
    bool first = true;
    float top_lp = 0;
    for (;;) {
      while (std::isspace(static_cast<unsigned char>(*p))) ++p;
      if (*p == '\0') break;
      const long id = std::strtol(p, &next, 10);
      // The colon must follow the id directly: "17:-0.5" parses, "17 :-0.5" is an error.
      if (next == p || *next != ':') {
        error = "malformed row entry: expected id:lp";
        return false;
      }
      p = next + 1;
      const float lp = std::strtof(p, &next);
      if (next == p) {
        error = "malformed row entry: bad log-prob";
        return false;
      }
      p = next;
      const auto entry_id = static_cast<int32_t>(id);
      if (first || lp > top_lp) {  // the first entry of the largest wins ties
        row.top_id = entry_id;
        top_lp = lp;
      }
      // The row's smallest log-probability later serves as the estimate for ids the engine did not
      // list.
      row.min_lp = first ? lp : std::min(row.min_lp, lp);
      first = false;
      row.entries.emplace_back(entry_id, lp);
    }
    if (row.entries.empty()) {
      error = "row at pos " + std::to_string(row.position) + " has no id:lp entries";
      return false;
    }
    // Ascending ids are what the scorer's binary search relies on. The stable sort keeps
    // duplicates in file order, so the search finds the one written first. top_id was settled
    // above, while the entries were still in file order.
    std::stable_sort(row.entries.begin(), row.entries.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    rows.push_back(std::move(row));
  }
  return true;
}

// An error part-way leaves the rows appended so far in scored_, along with the convention and the
// missing count.
bool QualityScorer::score_conversation(int64_t conversation, const std::vector<EngineScoreRow>& rows,
                                       std::string& error) {
  int64_t s, e;
  if (!conversation_range(ref_, conversation, s, e)) {
    error = "conversation index out of range";
    return false;
  }
  // This comes before the check for empty rows: a conversation with nothing to score succeeds even
  // without engine output.
  if (first_scored_offset(ref_, conversation, role_) < 0) return true;
  const std::string conv = "conv " + std::to_string(conversation);
  if (rows.empty()) {
    error = conv + ": engine wrote no rows";
    return false;
  }
  // The map points into `rows`, which must stay unchanged during the call.
  std::unordered_map<int64_t, const EngineScoreRow*> by_position;
  const EngineScoreRow* lowest = &rows[0];
  for (const EngineScoreRow& row : rows) {
    by_position[row.position] = &row;  // the later row wins
    if (row.position < lowest->position) lowest = &row;
  }
  const int64_t t = static_cast<int64_t>(ref_.tokens.size());
  // The lowest row shows whether the engine numbers a row by the predicting token (1) or by the
  // target itself (0). With s = 100 and p = 5, a target equal to tokens[106] gives 1, one equal to
  // tokens[105] gives 0. If both tokens match, 1 wins because it is tested first.
  if (convention_ < 0) {
    const int64_t p = lowest->position;
    const auto token_is = [&](int64_t at) { return at >= 0 && at < t && ref_.tokens[at] == lowest->target; };
    if (token_is(s + p + 1)) {
      convention_ = 1;
    } else if (token_is(s + p)) {
      convention_ = 0;
    } else {
      error = "cannot align Trevik pos/target with the reference tokens";
      return false;
    }
  }
  for (int64_t i = s; i < e; ++i) {
    if (!scored(ref_, role_, i, e)) continue;
    // For i - s = 5 the engine's row is 5 under convention 1 and 6 under convention 0.
    const int64_t engine_pos = (i - s) + (convention_ == 0 ? 1 : 0);
    const auto found = by_position.find(engine_pos);
    if (found == by_position.end()) {
      error = conv + ": missing Trevik row at pos " + std::to_string(engine_pos);
      return false;
    }
    const EngineScoreRow& row = *found->second;
    const int64_t begin = ref_.row_off[i], end = ref_.row_off[i + 1];
    double kld = 0, mass = 0, q0 = 0;
    const int32_t target = ref_.tokens[i + 1];
    ScoredRow out;
    out.conversation = conversation;
    out.role = ref_.roles[i + 1];
    for (int64_t k = begin; k < end; ++k) {
      const int32_t id = ref_.topk_ids[k];
      const double r = ref_.topk_lp[k];
      const auto it = std::lower_bound(row.entries.begin(), row.entries.end(), id,
                                       [](const auto& entry, int32_t v) { return entry.first < v; });
      double q;
      if (it != row.entries.end() && it->first == id) {
        q = it->second;
      } else {
        ++missing_;
        // An id the engine did not list takes the row's separate target log-probability if it is
        // the target, otherwise the row minimum.
        q = id == row.target ? row.target_lp : row.min_lp;
      }
      // One term of the Kullback-Leibler divergence, p * (ln p - ln q). A reference probability of
      // 0.5 against an engine probability of 0.25 adds 0.5 * ln 2, about 0.347.
      kld += std::exp(r) * (r - q);
      mass += std::exp(q);
      if (k == begin) q0 = q;
      // When the target is not in the reference row, has_nll stays false and the position counts
      // towards divergence but not perplexity.
      if (!out.has_nll && id == target) {
        out.has_nll = true;
        out.ref_nll = -r;
        out.engine_nll = -q;
      }
    }
    const double leftover = ref_.leftover[i];
    if (leftover > 0) {
      // The probability outside the row is compared as one lump. With leftover 0.1 and engine mass
      // 0.8, m is 0.2 and the term is 0.1 * ln 0.5, about -0.069. Estimated values can push the
      // mass above 1, hence the clamp to 0, and the 1e-12 floor then prevents a division by zero.
      const double m = static_cast<float>(std::max(1.0 - mass, 0.0));
      kld += leftover * std::log(leftover / std::max(1e-12, m));
    }
    out.kld = kld;
    out.top1 = row.top_id == ref_.topk_ids[begin] ? 1 : 0;
    // The engine's probability minus the reference's for the first id of the reference row; 0.6
    // against 0.5 gives 0.1.
    out.dp = std::exp(q0) - std::exp(static_cast<double>(ref_.topk_lp[begin]));
    scored_.push_back(out);
  }
  return true;
}

}  // namespace trevik::tools::bench
