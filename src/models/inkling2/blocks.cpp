/*
 * Walks the visits once to give each layer a state to read, a state to write and a list of
 * finished blocks to mix, then replays that plan to see what must move between cards. The plan has
 * to succeed before it is cut, because segments trusts the visit indexes and state ids in it. The
 * hand-off count runs both stages on a trial layout and keeps just the number of segments.
 */
#include "models/inkling2/blocks.h"

#include <algorithm>

namespace trevik::models::inkling2 {

bool ForwardBlocks::plan(const InklingGeometry& g, ForwardBlocks& out, std::string& error) {
  const int32_t B = g.block_size;
  if (B <= 0 || g.loop_start != B || g.loop_end - g.loop_start != 2 * B || g.block_count - g.loop_end != B ||
      g.loop_count <= 0) {
    error = "the forward takes a prelude of one block, a loop of two blocks and a coda of one block";
    return false;
  }
  out.steps.clear();
  out.final_state = 6;
  out.final_count = 0;
  std::fill(std::begin(out.final_reads), std::end(out.final_reads), 0);
  uint8_t r = 0;
  std::vector<uint8_t> saved, on_entry;
  uint8_t w = 6;
  const std::vector<Visit>& visits = g.visits;
  for (size_t i = 0; i < visits.size(); ++i) {
    const int32_t l = visits[i].layer, p = visits[i].pass;
    if (l == g.loop_start) {
      // Every pass of the loop starts from the states saved on entering it.
      if (p == 0) {
        on_entry = saved;
      } else {
        saved = on_entry;
      }
    }
    if (saved.size() > static_cast<size_t>(kMaxMixStates) - 1) {
      error = "more finished blocks than a mix reads";
      return false;
    }
    ForwardStep s;
    s.visit = static_cast<int32_t>(i);
    s.read_state = r;
    s.mix_count = static_cast<int32_t>(saved.size());
    std::copy(saved.begin(), saved.end(), s.mix_states);
    if (p > 0) {
      s.loop_flag = 1;
      // Passes alternate between states 2 and 3 so that pass p can write its middle boundary while
      // the value of pass p - 1 is still readable: pass 1 reads 2 and writes 3, pass 2 reads 3 and
      // writes 2.
      s.prev_mid_state = (p - 1) % 2 == 0 ? 2 : 3;
      s.prev_end_state = 4;
    }
    const bool has_next = i + 1 < visits.size();
    const int32_t nl = has_next ? visits[i + 1].layer : -1, np = has_next ? visits[i + 1].pass : 0;
    if (has_next && nl == g.loop_start) {
      w = np == 0 ? 1 : 4;
    } else if (has_next && nl == g.loop_start + B) {
      w = np % 2 == 0 ? 2 : 3;
    } else if (has_next && nl == g.loop_end) {
      w = 5;
    } else {
      // Flipping between 6 and 7 keeps a step from overwriting the state it reads.
      w = r == 6 ? 7 : 6;
    }
    s.write_state = w;
    out.steps.push_back(s);
    if (l % B == 0) saved.push_back(r);  // the state that entered this residual block
    // A new pass reads the loop's input again, not the state 4 just written; that one is reached
    // through prev_end_state.
    r = has_next && nl == g.loop_start ? 1 : w;
  }
  if (saved.size() > static_cast<size_t>(kMaxMixStates) - 1) {
    error = "more finished blocks than a mix reads";
    return false;
  }
  out.final_state = w;
  out.final_count = static_cast<int32_t>(saved.size());
  std::copy(saved.begin(), saved.end(), out.final_reads);
  return true;
}

std::vector<CardSegment> ForwardBlocks::segments(const InklingGeometry& g, const ForwardBlocks& blocks,
                                                 const std::vector<int32_t>& card_of_layer) {
  // Per state, the cards that hold its current value (one bit a card).
  uint32_t held[kStateCount] = {1u};
  int32_t last_pass[32];
  std::fill(std::begin(last_pass), std::end(last_pass), -1);
  std::vector<CardSegment> out;
  // A state missing here cannot have been written earlier in this segment, so copying it before
  // the segment starts still gives the right value.
  const auto need = [&](CardSegment& seg, uint8_t x) {
    const uint32_t bit = 1u << seg.card;
    if (held[x] & bit) return;
    seg.needs.push_back(x);
    held[x] |= bit;
  };
  for (size_t k = 0; k < blocks.steps.size(); ++k) {
    const ForwardStep& s = blocks.steps[k];
    const Visit& v = g.visits[static_cast<size_t>(s.visit)];
    const int32_t layer = v.layer;
    // Card numbers index a 32-bit mask and last_pass, hence the clamp to 0..31.
    const int32_t c = layer >= 0 && static_cast<size_t>(layer) < card_of_layer.size()
                          ? std::clamp(card_of_layer[static_cast<size_t>(layer)], 0, 31)
                          : 0;
    if (out.empty() || out.back().card != c) {
      CardSegment seg;
      seg.card = c;
      seg.first = seg.end = k;
      out.push_back(std::move(seg));
    }
    CardSegment& seg = out.back();
    uint8_t change = 0;
    if (s.loop_flag && v.pass != last_pass[c]) {
      last_pass[c] = v.pass;
      need(seg, s.prev_mid_state);
      need(seg, s.prev_end_state);
      change = 1;
    }
    need(seg, s.read_state);
    for (int32_t m = 0; m < s.mix_count; ++m) need(seg, s.mix_states[m]);
    seg.pass_changes.push_back(change);
    seg.end = k + 1;
    // A write makes copies on other cards stale, so their bits are dropped.
    held[s.write_state] = 1u << c;
  }
  // The output mix runs on card 0, through an empty segment if the steps end elsewhere.
  if (out.empty() || out.back().card != 0) {
    CardSegment seg;
    seg.first = seg.end = blocks.steps.size();
    out.push_back(std::move(seg));
  }
  CardSegment& last = out.back();
  last.last = true;
  for (int32_t m = 0; m < blocks.final_count; ++m) need(last, blocks.final_reads[m]);
  need(last, blocks.final_state);
  return out;
}

int32_t ForwardBlocks::handoffs(const InklingGeometry& g, int32_t split) {
  ForwardBlocks blocks;
  std::string error;
  if (!plan(g, blocks, error)) return 0;
  std::vector<int32_t> cards(static_cast<size_t>(std::max(g.block_count, 0)), 0);
  if (split > 0 && split < g.block_count)
    std::fill(cards.begin() + split, cards.end(), 1);
  // With layers visited as 0,1,2,1,2,3 and a split at 2, the cards run 0,1,0,1 and then 0 for the
  // output: five segments, four crossings.
  return static_cast<int32_t>(segments(g, blocks, cards).size()) - 1;
}

}  // namespace trevik::models::inkling2
