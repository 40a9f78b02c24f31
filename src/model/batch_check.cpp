/*
 * Checks that a window decoded in a batch gives bit for bit the same picks and logits as the same
 * window decoded alone. Windows run alone first, then batched at the same positions, and the first
 * pick of the lone run extends that session's history for the next round. One check sends several
 * groupings of the sessions through rounds. The other runs rounds on the calling thread while a
 * worker thread reads a long prompt into session 0, then compares that session's first window with
 * one taken after an undisturbed read. Both add their counts and report lines to the caller's
 * BatchCheck.
 */
#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "model/self_checks.h"

namespace trevik::model {

std::atomic<int64_t>& prompt_read_credit() {
  static std::atomic<int64_t> credit{0};
  return credit;
}

namespace {

// `session` indexes both the session array and the histories. `solo.inputs` feeds both runs;
// `batched.inputs` carries no tokens and only flags, when non-empty, a member that differed.
struct Member {
  int32_t session = 0;
  int32_t rows = 0;
  MemberWindow solo;
  MemberWindow batched;
};

// Gives the output buffers their final size before request_for takes pointers into them. Both runs
// start from the same fill, so values of an earlier window cannot enter the comparison.
void prepare(MemberWindow& w, int32_t rows, int64_t vocab) {
  w.picks.assign(static_cast<size_t>(rows), -1);
  w.logits.assign(static_cast<size_t>(rows) * static_cast<size_t>(vocab), 0.0f);
}

// The request only borrows: `inputs` and `w` must stay alive and unresized until the decode
// returns. A batched run takes its tokens from the solo window and writes to the batched one.
DecodeRequest request_for(const std::vector<int32_t>& inputs, int64_t position, MemberWindow& w) {
  DecodeRequest r;
  r.tokens = inputs.data();
  r.count = static_cast<int32_t>(inputs.size());
  r.position = position;
  r.picks = w.picks.data();
  r.logits = w.logits.data();
  return r;
}

// The logits are compared as bytes, so 0.0 and -0.0 differ and equal NaN patterns match. The size
// test must come first, since memcmp reads the same length from both.
bool same(const MemberWindow& a, const MemberWindow& b) {
  return a.picks == b.picks && a.logits.size() == b.logits.size() &&
         std::memcmp(a.logits.data(), b.logits.data(), a.logits.size() * sizeof(float)) == 0;
}

// Runs one window of the members alone, then batched, and compares them.
// Returns the members that differed through `differed`.
Result run_window(ModelSession* const* sessions, std::vector<Member>& members,
                  std::vector<std::vector<int32_t>>& histories, int64_t vocab, BatchCheck& out, int32_t& differed) {
  differed = 0;
  std::vector<int64_t> positions;
  for (Member& m : members) {
    // The newest token of a history is picked but not yet decoded, so the window starts at its
    // index: 20 tokens give position 19.
    const int64_t position = static_cast<int64_t>(histories[m.session].size()) - 1;
    positions.push_back(position);
    prepare(m.solo, m.rows, vocab);
    prepare(m.batched, m.rows, vocab);
  }
  for (size_t k = 0; k < members.size(); ++k) {
    Member& m = members[k];
    Result r = sessions[m.session]->decode_window(request_for(m.solo.inputs, positions[k], m.solo));
    if (r.code != 0) return r;
  }
  std::vector<ModelSession*> group;
  std::vector<DecodeRequest> windows;
  std::vector<int32_t> keep;
  for (size_t k = 0; k < members.size(); ++k) {
    group.push_back(sessions[members[k].session]);
    windows.push_back(request_for(members[k].solo.inputs, positions[k], members[k].batched));
    // One row of each window is kept, whatever its length, to match the single pick appended to
    // the history below.
    keep.push_back(1);
  }
  Result r = group[0]->decode_batch(group.data(), windows.data(), static_cast<int32_t>(group.size()));
  if (r.code != 0) return r;
  r = group[0]->keep_rows(group.data(), keep.data(), static_cast<int32_t>(group.size()));
  if (r.code != 0) return r;
  for (Member& m : members) {
    out.compared += 1;
    if (!same(m.solo, m.batched)) {
      out.differing += 1;
      differed += 1;
      m.batched.inputs.assign(1, 1);  // marks the member as differing for the caller's line
    } else {
      m.batched.inputs.clear();
    }
    // A member that differed also goes on from the lone run's pick, so the batched result does not
    // steer later rounds.
    histories[m.session].push_back(m.solo.picks[0]);
  }
  return {};
}

// Leaves out the last token, which becomes the input of the first window: 20 tokens give a read of
// 19 and a window at position 19.
Result read_prompt(ModelSession& session, const std::vector<int32_t>& prompt) {
  PrefillRequest p;
  p.ids = prompt.data();
  p.count = static_cast<int32_t>(prompt.size()) - 1;
  p.start = 0;
  p.remaining = p.count;
  p.last_row = p.count;
  Result r = session.prefill_chunk(p);
  if (r.code != 0) return r;
  session.warm_up();
  return {};
}

std::string longer_prompt_text(const char* check, int32_t S) {
  return std::string("the ") + check + " needs a longer prompt (at least " + std::to_string(batch_check_prompt_ids(S)) +
         " tokens for " + std::to_string(S) + " sessions)";
}

}  // namespace

// Session i skips the first 7 x i tokens, so the last one keeps at least 15: for 3 sessions, 29 -
// 14 = 15.
int64_t batch_check_prompt_ids(int32_t count) { return 7 * int64_t{count} + 8; }

// With align 64 this is 128 + 32 + 3 = 163 tokens. The read covers 162 of them in chunks ending at
// 64, 128 and 162, so it has full chunks and a partial last one.
int64_t mixed_check_prompt_length(int32_t align) { return 2 * int64_t{align} + align / 2 + 3; }

int64_t batch_check_backed(int64_t prompt_ids, int32_t rounds, int32_t batch_rows) {
  // A session joins at most four windows a round (both full groups and two
  // pairs), each one position on, and a window reaches B rows past its start.
  const int64_t N = prompt_ids, W = rounds;
  return std::max<int64_t>(N + W + 64, N + 4 * W + batch_rows);
}

// The longer of the two prompts plus 256 positions for the rounds to decode into: 100 tokens and
// align 64 give 163 + 256 = 419.
int64_t mixed_check_backed(int64_t prompt_ids, int32_t align) {
  return std::max<int64_t>(prompt_ids, mixed_check_prompt_length(align)) + 256;
}

int64_t batch_checks_context(int64_t prompt_ids, int32_t rounds, int32_t batch_rows, int32_t align) {
  const int64_t batch = batch_check_backed(prompt_ids, rounds, batch_rows);
  return align > 0 ? std::max(batch, mixed_check_backed(prompt_ids, align)) : batch;
}

Result check_batch(ModelSession* const* sessions, int32_t S, const std::vector<int32_t>& prompt, int32_t W,
                   int64_t V, BatchCheck& out, int32_t first) {
  const int64_t N = static_cast<int64_t>(prompt.size());
  if (S < 2) return Result::failed("the batch check needs at least two sessions (--max-running 2)");
  const int32_t B = sessions[0]->batch_rows();
  if (B < 1) return Result::failed("this model's sessions do not batch (batch_rows 0)");
  if (N < batch_check_prompt_ids(S)) return Result::failed(longer_prompt_text("batch check", S));

  const int64_t backed = batch_check_backed(N, W, B);
  for (int32_t i = 0; i < S; ++i) {
    Result r = sessions[i]->back_positions(backed);
    if (r.code != 0) return r;
    r = sessions[i]->settle();
    if (r.code != 0) return r;
  }
  std::vector<std::vector<int32_t>> histories(static_cast<size_t>(S));
  for (int32_t i = 0; i < S; ++i) {
    histories[i].assign(prompt.begin() + 7 * i, prompt.end());
    Result r = read_prompt(*sessions[i], histories[i]);
    if (r.code != 0) return r;
  }
  std::vector<std::vector<int32_t>> groups;
  std::vector<int32_t> all;
  for (int32_t i = 0; i < S; ++i) all.push_back(i);
  // Three sessions give the groups {0,1,2}, {2,1,0}, {0,1} and {1,2}. Order matters: the first
  // session leads the batch, and each member's rows follow those of the members before it.
  groups.push_back(all);
  groups.emplace_back(all.rbegin(), all.rend());
  for (int32_t i = 1; i < S; ++i) groups.push_back({i - 1, i});

  for (int32_t r = std::max(first, 0); r < W; ++r) {
    for (const std::vector<int32_t>& group : groups) {
      std::vector<Member> members;
      int32_t used = 0;
      const int32_t count = static_cast<int32_t>(group.size());
      for (int32_t k = 0; k < count; ++k) {
        const int32_t s = group[k];
        // The second bound holds back one row for each member still to be placed, this one
        // included. With B 4, round 0 and group {0,1,2}, the wished extras 0, 2 and 1 become 0, 1
        // and 0, so the rows are 1 + 2 + 1 = 4. It is negative only when the group has more
        // members than B; the loop then breaks at the first member and the group is skipped.
        const int32_t extra = std::min((s + r + k) % 3, B - used - (count - k));
        if (extra + 1 < 1) break;
        members.push_back(Member{s, extra + 1, {}, {}});
        used += extra + 1;
      }
      if (members.size() < 2) continue;
      for (size_t k = 0; k < members.size(); ++k) {
        Member& m = members[k];
        m.solo.inputs.push_back(histories[m.session].back());
        // Later rows take prompt tokens by a fixed index rule instead of predictions, so a rerun
        // feeds the same ones. In round 2, member k = 1 takes indices 14 and 17, modulo N.
        for (int32_t j = 1; j < m.rows; ++j)
          m.solo.inputs.push_back(prompt[static_cast<size_t>((5 * r + 3 + static_cast<int64_t>(k) + 3 * (j - 1)) % N)]);
      }
      int32_t differed = 0;
      Result res = run_window(sessions, members, histories, V, out, differed);
      if (res.code != 0) return res;
      std::string line = "round ";
      line += std::to_string(r);
      line += ", session x rows:";
      for (const Member& m : members) {
        line += ' ';
        line += std::to_string(m.session);
        line += 'x';
        line += std::to_string(m.rows);
        if (!m.batched.inputs.empty()) line += "(DIFFERS)";
      }
      line += differed ? ": DIFFERS\n" : ": identical\n";
      out.report += line;
    }
  }
  return {};
}

// The worker thread drives `session` while `round` runs on the calling thread, so a round must
// leave that session alone. `result` is written by the worker and read only after the join, so it
// needs no lock. A failed chunk ends the read and, through `done`, the rounds too.
Result read_with_rounds(const std::vector<int32_t>& prompt, int32_t align, ModelSession& session,
                        const std::function<void()>& round) {
  const int64_t length = static_cast<int64_t>(prompt.size()) - 1;
  Result result;
  std::atomic<bool> done{false};
  // Rounds begun by the calling thread. Beside rounds, each chunk waits for a
  // round begun since the last one, so rounds run beside the read however fast
  // a chunk is: a read that ended before the first round would leave nothing
  // beside it.
  std::atomic<int64_t> begun{0};
  const bool beside = static_cast<bool>(round);
  std::thread worker([&] {
    int64_t seen = 0;
    for (int64_t a = 0; a < length;) {
      if (beside) {
        while (begun.load() == seen) std::this_thread::yield();
        seen = begun.load();
      }
      const int64_t d = std::min<int64_t>((a / align + 1) * align, length);
      PrefillRequest p;
      p.ids = prompt.data() + a;
      p.count = static_cast<int32_t>(d - a);
      p.start = a;
      p.remaining = static_cast<int64_t>(prompt.size()) - a;
      // Counted from the chunk's own start. For align 64 and length 162 it is 162, 98 and 34, so
      // it equals the chunk's count only in the last chunk.
      p.last_row = static_cast<int32_t>(length - a);
      p.more = d < length;
      p.beside = beside;
      Result r = session.prefill_chunk(p);
      if (r.code != 0) {
        result = std::move(r);
        break;
      }
      a = d;
    }
    done.exchange(true);
  });
  while (!done.load()) {
    if (round) {
      // The count goes up before the round runs, because the worker may be waiting for it and its
      // chunk should overlap the round. A round that returns at once still releases the worker.
      begun.fetch_add(1);
      round();
    } else
      std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  worker.join();
  if (result.code == 0) session.warm_up();
  return result;
}

Result first_window(const std::vector<int32_t>& prompt, int64_t V, ModelSession& session, MemberWindow& out) {
  out.inputs.assign(1, prompt.back());
  prepare(out, 1, V);
  return session.decode_window(request_for(out.inputs, static_cast<int64_t>(prompt.size()) - 1, out));
}

Result check_mixed(ModelSession* const* sessions, int32_t S, const std::vector<int32_t>& prompt, int64_t V,
                   BatchCheck& out) {
  const int64_t N = static_cast<int64_t>(prompt.size());
  if (S < 3) return Result::failed("the mixed-step check needs at least three sessions (--max-running 3)");
  const int32_t B = sessions[0]->batch_rows();
  const int32_t A = sessions[0]->chunk_align();
  if (B < 1 || A < 1) return Result::failed("this model's sessions do not batch or read no prompt chunks");
  if (N < batch_check_prompt_ids(S)) return Result::failed(longer_prompt_text("mixed-step check", S));

  std::vector<int32_t> P;
  const size_t plen = static_cast<size_t>(mixed_check_prompt_length(A));
  while (P.size() < plen) P.push_back(prompt[P.size() % prompt.size()]);
  // Session 0 reads P; the others decode beside it until the backed positions run out.
  const int64_t backed = mixed_check_backed(N, A);
  for (int32_t i = 0; i < S; ++i) {
    Result r = sessions[i]->back_positions(backed);
    if (r.code != 0) return r;
    r = sessions[i]->settle();
    if (r.code != 0) return r;
  }
  prompt_read_credit().store(0x3FFFFFFFFFFFFFFF);

  Result r = read_with_rounds(P, A, *sessions[0], {});
  if (r.code != 0) return r;
  MemberWindow alone;
  r = first_window(P, V, *sessions[0], alone);
  if (r.code != 0) return r;

  std::vector<std::vector<int32_t>> histories(static_cast<size_t>(S));
  for (int32_t i = 1; i < S; ++i) {
    histories[i].assign(prompt.begin() + 7 * i, prompt.end());
    r = read_prompt(*sessions[i], histories[i]);
    if (r.code != 0) return r;
  }

  int32_t rounds = 0;
  Result round_failure;
  bool stopped = false;
  // Runs on the calling thread, so histories and the report need no lock. A round cannot stop the
  // read, so after a failure or at the backed limit further calls return at once and the read
  // finishes.
  auto mixed_round = [&] {
    if (stopped || round_failure.code != 0) return;
    std::vector<Member> members;
    int32_t used = 0;
    for (int32_t i = 1; i < S; ++i) {
      // The same reserve as in check_batch, with S - i members still to be placed. Either every
      // session from 1 on gets a row or, when B is below S - 1, none does.
      const int32_t rows = 1 + std::min((rounds + i) % 3, B - used - (S - i));
      if (rows < 1) break;
      members.push_back(Member{i, rows, {}, {}});
      used += rows;
    }
    if (members.empty()) return;  // no member gets a row: the round is not run
    for (Member& m : members) {
      const int64_t position = static_cast<int64_t>(histories[m.session].size()) - 1;
      // The window fills position to position + rows - 1, so with 419 backed, 2 rows at 417 still
      // fit. One full session stops the round before any member has decoded.
      if (position + m.rows > backed) {
        stopped = true;  // never decode past the backed positions
        return;
      }
      m.solo.inputs.push_back(histories[m.session].back());
      for (int32_t j = 1; j < m.rows; ++j)
        m.solo.inputs.push_back(prompt[static_cast<size_t>((3 * j + 5 * int64_t{rounds} + m.session) % N)]);
    }
    int32_t differed = 0;
    Result res = run_window(sessions, members, histories, V, out, differed);
    if (res.code != 0) {
      round_failure = std::move(res);
      return;
    }
    if (differed)
      out.report += "mixed round " + std::to_string(rounds) + ": " + std::to_string(differed) + " windows DIFFER\n";
    rounds += 1;
  };
  r = read_with_rounds(P, A, *sessions[0], mixed_round);
  if (r.code != 0) return r;
  if (round_failure.code != 0) return round_failure;

  MemberWindow beside;
  r = first_window(P, V, *sessions[0], beside);
  if (r.code != 0) return r;
  out.compared += 1;
  const bool differs = !same(alone, beside);
  if (differs) out.differing += 1;
  out.report += "mixed: a prompt of " + std::to_string(P.size()) + " tokens read beside " + std::to_string(rounds) +
                " rounds of " + std::to_string(S - 1) + " sessions; its first window " +
                (differs ? "DIFFERS" : "identical") + " to the read alone\n";
  // Tested last so that the report is already written. Without a round, both reads ran alone and
  // their agreement says nothing about reading beside decodes.
  if (rounds == 0) return Result::failed("the mixed-step check ran no round beside the prompt read");
  return {};
}

std::string batch_check_verdict(const BatchCheck& c) {
  return "batch check: " + std::to_string(c.compared) + " windows compared, " + std::to_string(c.differing) +
         " differ: " + (c.differing ? "FAILED" : "PASSED") + "\n";
}

std::string mixed_check_verdict(const BatchCheck& c) {
  return "mixed-step check: " + std::to_string(c.compared) + " windows compared, " + std::to_string(c.differing) +
         " differ: " + (c.differing ? "FAILED" : "PASSED") + "\n";
}

}  // namespace trevik::model
