// A session's drafted block, asked for and taken back as the serve loop does (at most 15 ids).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "model/session_args.h"
#include "models/inkling2/session.h"

namespace trevik::models::inkling2::drafter_test {

// The drafts a finished block hands back (empty when none is pending).
inline std::vector<int32_t> taken_drafts(Session& s) {
  std::vector<int32_t> ids(15, -1);
  int32_t n = -1;
  EXPECT_TRUE(s.draft_end(ids.data(), nullptr, 15, &n).ok());
  ids.resize(static_cast<size_t>(std::max(n, 0)));
  return ids;
}

// Drafts after `token` at `position`, then takes them back.
inline std::vector<int32_t> drafts_of(Session& s, int32_t token, int64_t position) {
  model::DraftRequest d;
  d.last_token = token;
  d.position = position;
  d.most = 15;
  EXPECT_TRUE(s.draft(d).ok());
  return taken_drafts(s);
}

}  // namespace trevik::models::inkling2::drafter_test
