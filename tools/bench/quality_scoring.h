// The quality suite's scoring: the conversations it sends, the engine's rows
// file and the comparison of each scored position with the reference.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "tools/bench/quality_reference.h"

namespace trevik::tools::bench {

enum QualityRole : int { quality_assistant = 0, quality_other = 1, quality_all = 2 };

// 1 "other", 2 "all", anything else "assistant".
const char* role_name(int role);
// Whether a target token's role byte passes the filter.
bool role_passes(int role, uint8_t role_byte);

struct EngineScoreRow {
  int64_t position = 0;
  int32_t target = 0;
  float target_lp = 0;
  int32_t top_id = 0;
  float min_lp = 0;
  std::vector<std::pair<int32_t, float>> entries;  // ascending id
};

struct ScoredRow {
  int64_t conversation = 0;
  uint8_t role = 0;
  double kld = 0;
  double top1 = 0;
  double dp = 0;
  bool has_nll = false;
  double ref_nll = 0;
  double engine_nll = 0;
};

// Conversation indices to send; `skipped` counts those longer than the context.
std::vector<int64_t> select_conversations(const std::vector<int64_t>& conv_off, bool smoke,
                                          int64_t max_context, int64_t& skipped);

// The offset inside the conversation of its first scored position; -1 when none.
int64_t first_scored_offset(const QualityReference& ref, int64_t conversation, int role);

// The engine's rows "pos\ttarget\tlp\tlse\tid:lp...", one a line.
bool parse_score_rows(const char* text, size_t length, std::vector<EngineScoreRow>& rows, std::string& error);

class QualityScorer {
 public:
  QualityScorer(const QualityReference& reference, int role) : ref_(reference), role_(role) {}
  bool score_conversation(int64_t conversation, const std::vector<EngineScoreRow>& rows, std::string& error);
  int convention() const { return convention_; }
  int64_t missing_ids() const { return missing_; }
  const std::vector<ScoredRow>& rows() const { return scored_; }

 private:
  bool scored_position(int64_t i, int64_t end) const;
  const QualityReference& ref_;
  int role_;
  int convention_ = -1;
  int64_t missing_ = 0;
  std::vector<ScoredRow> scored_;
};

}  // namespace trevik::tools::bench
