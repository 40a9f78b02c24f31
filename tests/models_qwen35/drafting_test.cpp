// Drafting on qwen35 packs through `trevik generate`: the printed ids equal a run without
// drafting, and the MTP head's drafts follow the CPU forward pass of the head; in process, the MTP
// head's chains and the block drafter's blocks follow the CPU forward passes of the drafters.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <sstream>

#include "dense/session.h"
#include "hostcuda/testing.h"
#include "platform/device_caches.h"
#include "kernels/cpu/scalar_numbers.h"
#include "kernels/sampler/token_logprobs.h"
#include "model/loaded_model.h"
#include "model/session_args.h"
#include "models/qwen35/adapter.h"
#include "tests/models_qwen35/qwen35_fixture.h"
#include "tests/support/engine_run.h"
#include "tests/support/qwen35/oracle.h"
#include "tests/support/emulated_cards.h"

namespace trevik::test {
namespace {

// The share of a step's largest |logit| within which the engine follows the forward pass, by pack:
// attention packs of Q8_0 or F8 matrices, whose rows follow within float rounding but where an
// 8-bit code or a bf16 value rounds the other way (the chain here does not take the engine's side
// of near ties as the generation tests do); routed experts, whose float sums flip a few bf16
// residual values in every row; GDN layers. Drafts are held to their pack's picks where the
// forward pass's leads by more than twice the bound. The binary's draft log gives no logits: the
// chain's logits are held in process, within kChainBound (MtpSession).
constexpr double kFlipBound = 1.5e-2, kRoutedBound = 2e-2, kGdnBound = 3e-2;

// The MTP head's fp16 history cells, each plane within a share of its largest value. The forward
// pass rounds a row as the engine's window or prompt chunk does (the chunk's attention as its fp16
// flash attention) and takes the engine's side of the near ties it meets in the row
// (follow_engine on the cells), so the cells agree to one fp16 step of the largest value (2^-10
// of it) where the engine's float value and the forward pass's double one round apart; every row
// is held there. One head's value rows scaled by 1.01 put every row past kCellBound.
constexpr double kCellBound = 1e-3;

// The block drafter's fp16 context cells of every read position, each plane within a share of its
// largest value. The forward pass rounds where the engine's context path rounds (the tapped
// layer's bf16 rows as the features' product takes them, the features' norm in the kernel's float
// steps and its 8-bit or bf16 rows for the key and value products, the key's rotation at the
// kernel's float angles, fp16 cells) and takes the engine's side of the near ties it meets
// (follow_engine on the cells; 7 taken, printed), so a cell value that rounds as the engine's is
// the engine's bit for bit. What is left is a value whose fp16 step lies below the float sums'
// error, so that no one tie brings it to the engine's: a prompt row's key value of 5e-5 of the
// largest whose double value lies 1.5 fp16 steps (6.4e-8 of the largest) from the engine's cell,
// ending 8.6e-8 apart. 2e-7 holds that error and a step of those small values, about three times
// what was met; every value above 4e-4 of the largest (whose fp16 step is past the bound) must be
// the engine's bit for bit. Measured: the 19 decode window rows' K and V and the 19 prompt rows' V
// equal the engine's, the prompt rows' K within 8.6e-8.
constexpr double kRingBound = 2e-7;

// Checks one position's K and V cells (`width` values each, K first) against the forward pass's
// `run`, which steps `oracle` over that position and returns its K then V, following the
// engine's near ties.
void expect_cells(Qwen35Oracle& oracle, const std::function<std::vector<double>(Qwen35Oracle&)>& run,
                  const std::vector<float>& cells, size_t width, bool window, const char* what, int64_t p,
                  double bound = kCellBound, int* ties = nullptr) {
  double smaller = 0;
  for (int plane = 0; plane < 2; ++plane) {
    double largest = 0;
    for (size_t i = 0; i < width; ++i) largest = std::max(largest, std::fabs(static_cast<double>(cells[plane * width + i])));
    smaller = plane == 0 ? largest : std::min(smaller, largest);
  }
  const std::vector<double> want = follow_engine<Qwen35Oracle>(oracle, run, cells.data(), bound * smaller, ties);
  for (int plane = 0; plane < 2; ++plane) {
    double scale = 0, worst = 0;
    for (size_t i = plane * width; i < (plane + 1) * width; ++i) {
      scale = std::max(scale, std::fabs(want[i]));
      worst = std::max(worst, std::fabs(want[i] - cells[i]));
    }
    EXPECT_LE(worst, bound * scale) << what << " " << (plane == 0 ? "K" : "V") << " at " << p
                                    << (window ? " (a decode window's row)" : " (a prompt row)");
  }
}

// The MTP head's drafted chain in process: of each step its best logit and log-sum-exp as the
// engine's drafting record holds them (a log-probability and the float log-sum-exp, the logit back
// within two float roundings of the sum's size), and the last step's whole row of logits, each over
// the forward pass's largest |logit| of its step. The forward pass drafts from the engine's own
// inputs, the target's float hidden row and the head's fp16 history cells (each held to the forward
// pass apart: the generation checks and kCellBound), and takes the engine's side of the near ties
// of the chain's rows. The head's row takes the engine's float steps where they are the engine's
// own: the norms of the embedding and the hidden row and of its output row (the next step's hidden
// row), the decode attention's scores, probabilities and merge, its gate and the routed experts.
// The near ties left are those of values from the forward pass's double sums (the products' bf16
// rows and the residual, the fp16 query and K and V of the row, 8-bit codes of the LM head's
// input); one of them written the other way moves a step's logits by up to 1e-3 and flips a tenth
// of the next residual row's bf16 values. The steps are followed one after another (each step's
// best logit and log-sum-exp, the last step's row, and the second step's output row, which the
// engine leaves beside the chain), the kChainTries nearest ties a round, and pairs of a row's ties
// where no one tie brings it nearer (follow_pairs): the tiny pack's 15 steps follow within 2.8e-7
// with no tie taken, the qwen35moe pack's 9 within 2e-7 with 8 taken (the first chain's first step
// needs a bf16 value of the head's input product's row and a value of the query taken together;
// 4.7e-5 apart without them), a few float roundings of the double sums, held to kChainBound. One
// head's value rows of the tiny pack's head scaled by 1.01 move every one of its 15 steps past the
// bound (4.1e-4 to 1.2e-2, 14 ties taken); the moe head's first routed pick scaled by 1.01 moves
// every one of its 9 steps past the bound (1.6e-5 to 8.3e-3, 26 ties taken). Followed from the
// forward pass's own hidden rows instead, a bf16 residual value of the target written the other way
// moves a hidden row by 1e-2 and the chain's logits by 1e-3 to 1.3e-2. A draft is held to the
// forward pass's pick where its top two lie more than ten times the bound apart; elsewhere the
// chain goes on with the engine's pick.
constexpr double kChainBound = 1e-6;
// Ties tried a round: a row of the moe head meets about 40 of them.
constexpr size_t kChainTries = 80;

struct ChainCheck {
  int steps = 0, decisive = 0, ties = 0;
  double worst = 0, smallest_margin = 1e300;
};

// What the engine hands a chain of drafts: the head's K and V cells of the positions before the
// first draft row, the target's hidden row that row reads, and then each step's drafting record
// and the last step's logits.
struct EngineChain {
  std::vector<std::vector<double>> keys, values;
  std::vector<double> hidden;
  std::vector<kernels::LogprobRecord> records;
  std::vector<float> last;
  // The second step's normalized output row (the third step's hidden row), in chains of three or
  // more steps, where the steps' two alternating rows leave it.
  std::vector<float> second;
};

// The MTP head's K then V cell at position `p` of session `s`'s history.
std::vector<float> mtp_cell(dense::Session& s, const Qwen35Shape& shape, int64_t p) {
  const size_t width = static_cast<size_t>(shape.kv_heads * shape.head_dim);
  const size_t pitch = s.card.kv.arrays.empty() ? 2 * width : s.card.kv.first_stride;
  std::vector<uint16_t> row(width);
  std::vector<float> cells;
  for (int plane = 0; plane < 2; ++plane) {
    EXPECT_EQ(cudaMemcpy(row.data(), static_cast<const char*>(s.card.mtp_kv[plane]) + static_cast<size_t>(p) * pitch,
                         2 * width, cudaMemcpyDeviceToHost),
              cudaSuccess);
    for (uint16_t h : row) cells.push_back(kernels::cpu::half_to_float(h));
  }
  return cells;
}

// Reads the chain of `steps` drafts session `s` drafted at `position`.
void read_chain(dense::Session& s, const Qwen35Shape& shape, int64_t position, size_t steps,
                EngineChain& out) {
  const size_t width = static_cast<size_t>(shape.kv_heads * shape.head_dim);
  out.keys.clear();
  out.values.clear();
  for (int64_t p = 0; p + 1 < position; ++p) {
    const std::vector<float> cells = mtp_cell(s, shape, p);
    out.keys.emplace_back(cells.begin(), cells.begin() + static_cast<std::ptrdiff_t>(width));
    out.values.emplace_back(cells.begin() + static_cast<std::ptrdiff_t>(width), cells.end());
  }
  std::vector<float> hidden(static_cast<size_t>(shape.embd));
  ASSERT_EQ(cudaMemcpy(hidden.data(), s.card.mtp_h_in, hidden.size() * 4, cudaMemcpyDeviceToHost), cudaSuccess);
  out.hidden.assign(hidden.begin(), hidden.end());
  out.second.clear();
  if (steps >= 3) {
    out.second.resize(static_cast<size_t>(shape.embd));
    ASSERT_EQ(cudaMemcpy(out.second.data(), static_cast<const float*>(s.card.mtp_h_pp) + shape.embd,
                         out.second.size() * 4, cudaMemcpyDeviceToHost),
              cudaSuccess);
  }
  out.records.resize(steps);
  ASSERT_EQ(cudaMemcpy(out.records.data(), s.card.mtp_steps, steps * sizeof(kernels::LogprobRecord),
                       cudaMemcpyDeviceToHost),
            cudaSuccess);
  // The chain's steps write their logits into one row, the last step's left in it.
  out.last.assign(static_cast<size_t>(shape.vocab), 0.0f);
  ASSERT_EQ(cudaMemcpy(out.last.data(), s.model_->dec.logits, out.last.size() * 4, cudaMemcpyDeviceToHost),
            cudaSuccess);
}

// The largest difference of a run's values from the engine's (`got` as long as `want` or longer).
double largest_difference(const std::vector<double>& want, const std::vector<float>& got) {
  double worst = 0;
  for (size_t i = 0; i < want.size(); ++i) worst = std::max(worst, std::fabs(want[i] - got[i]));
  return worst;
}

// Where no one near tie of a step's row at a time brings its values within the bound, two of them
// taken together may: one of the row's kPairTries nearest ties of the replay from `start` (the
// ties taken for the steps before), then one of the nearest of the replay with that one taken (its
// later ties numbered anew). From the pair that ends nearest the engine the search goes on as
// follow_engine's; where that ends nearer than `o` (follow_engine's own search from `start`, whose
// values are `values`), it is kept in `o`, its ties counted in `ties`. Returns the values of `o`.
std::vector<double> follow_pairs(const Qwen35Oracle& start, Qwen35Oracle& o, std::vector<double> values,
                                 const std::function<std::vector<double>(Qwen35Oracle&)>& run,
                                 const std::vector<float>& got, double bound, int64_t row, int& ties) {
  constexpr size_t kPairTries = 10;
  const auto nearest = [&](const Qwen35Oracle& ran, int64_t except) {
    std::vector<NearTie> met;
    for (size_t i = start.near_ties().size(); i < ran.near_ties().size(); ++i) {
      const NearTie& t = ran.near_ties()[i];
      if (t.position == row && t.index != except) met.push_back(t);
    }
    std::sort(met.begin(), met.end(), [](const NearTie& a, const NearTie& b) { return a.margin < b.margin; });
    if (met.size() > kPairTries) met.resize(kPairTries);
    return met;
  };
  Qwen35Oracle ran = start;
  run(ran);
  double best = largest_difference(values, got);
  std::optional<Qwen35Oracle> kept;
  std::vector<double> kept_values;
  for (const NearTie& a : nearest(ran, -1)) {
    Qwen35Oracle first = start;
    first.flip(a.index);
    run(first);
    for (const NearTie& b : nearest(first, a.index)) {
      Qwen35Oracle trial = start;
      trial.flip(a.index);
      trial.flip(b.index);
      std::vector<double> l = run(trial);
      const double d = largest_difference(l, got);
      if (d < best) {
        best = d;
        kept_values = std::move(l);
        kept = std::move(trial);
      }
    }
    if (best <= bound) break;
  }
  if (!kept) return values;
  int count = 2;
  if (best > bound) {
    kept_values = follow_engine<Qwen35Oracle>(*kept, run, got.data(), bound, &count, true);
    if (largest_difference(kept_values, got) >= largest_difference(values, got)) return values;
  }
  ties += count - (o.flipped() - start.flipped());
  o = std::move(*kept);
  return kept_values;
}

// Checks the chain the engine drafted after `token` at `position` against the forward pass of
// the head from the engine's inputs.
void expect_chain_logits(Qwen35Oracle& oracle, const EngineChain& engine, int32_t token, int64_t position,
                         ChainCheck& check) {
  const std::vector<kernels::LogprobRecord>& records = engine.records;
  std::vector<int32_t> drafts;
  for (const kernels::LogprobRecord& r : records) drafts.push_back(r.top[0].id);
  std::vector<double> scales, gaps;
  std::vector<int32_t> best;
  // The chain's steps, each step's values over its scale; with `full`, each step's whole row
  // into scales, gaps and best first.
  std::vector<double> second;
  double second_scale = 1;
  const auto chain = [&](Qwen35Oracle& o, bool full, size_t steps) {
    o.mtp_history(engine.keys, engine.values);
    o.set_phase(Phase::window);
    std::vector<double> h = engine.hidden, out, row;
    int32_t next = token;
    for (size_t i = 0; i < steps; ++i) {
      const std::vector<double> logits = o.mtp_row(h, next, position - 1 + static_cast<int64_t>(i), &out);
      const double top = *std::max_element(logits.begin(), logits.end());
      if (full) {
        double scale = 0;
        for (double v : logits) scale = std::max(scale, std::fabs(v));
        std::vector<double> sorted = logits;
        std::partial_sort(sorted.begin(), sorted.begin() + 2, sorted.end(), std::greater<double>());
        scales.push_back(scale);
        gaps.push_back((sorted[0] - sorted[1]) / scale);
        best.push_back(static_cast<int32_t>(std::max_element(logits.begin(), logits.end()) - logits.begin()));
      }
      double sum = 0;
      for (double v : logits) sum += std::exp(v - top);
      const double scale = scales.at(i);
      row.push_back(logits.at(static_cast<size_t>(drafts[i])) / scale);
      row.push_back((top + std::log(sum)) / scale);
      if (i + 1 == records.size())
        for (size_t v = 0; v < engine.last.size(); ++v) row.push_back(logits.at(v) / scale);
      if (i == 1) second = out;
      h = out;
      next = drafts[i];
    }
    // The second step's output row, each value over its largest |value|, after the rest.
    if (steps >= 2 && !engine.second.empty())
      for (double v : second) row.push_back(v / second_scale);
    return row;
  };
  {
    Qwen35Oracle first = oracle;
    chain(first, true, records.size());
  }
  std::vector<float> got;
  for (size_t i = 0; i < records.size(); ++i) {
    got.push_back(static_cast<float>((records[i].top[0].logprob + records[i].lse) / scales[i]));
    got.push_back(static_cast<float>(records[i].lse / scales[i]));
  }
  for (float v : engine.last) got.push_back(static_cast<float>(v / scales.back()));
  // The steps' values and then the second step's output row, for the replays of `n` steps.
  for (float v : engine.second) second_scale = std::max(second_scale, std::fabs(static_cast<double>(v)));
  const auto got_of = [&](size_t n) {
    const size_t values = n == records.size() ? got.size() : 2 * n;
    std::vector<float> g(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(values));
    if (n >= 2)
      for (float v : engine.second) g.push_back(static_cast<float>(v / second_scale));
    return g;
  };
  // The steps are followed one after another, each with the ties taken for the steps before it;
  // every run starts from `base`, so that the ties' numbers stay those of one replay.
  const Qwen35Oracle base = oracle;
  std::vector<int64_t> taken;
  std::vector<double> want;
  for (size_t n = 1; n <= records.size(); ++n) {
    const std::function<std::vector<double>(Qwen35Oracle&)> run = [&](Qwen35Oracle& o) { return chain(o, false, n); };
    const std::vector<float> seen = got_of(n);
    Qwen35Oracle o = base;
    for (const int64_t t : taken) o.flip(t);
    want = follow_engine<Qwen35Oracle>(o, run, seen.data(), kChainBound, &check.ties, true, kChainTries);
    if (largest_difference(want, seen) > kChainBound) {
      Qwen35Oracle start = base;
      for (const int64_t t : taken) start.flip(t);
      const int64_t row = position - 1 + static_cast<int64_t>(n) - 1;
      want = follow_pairs(start, o, want, run, seen, kChainBound, row, check.ties);
    }
    taken.clear();
    for (int64_t k = 0; k < o.flipped(); ++k) taken.push_back(o.flip_index(k));
  }
  for (size_t i = 0; i < records.size(); ++i) {
    const size_t from = 2 * i, to = i + 1 == records.size() ? from + 2 + engine.last.size() : from + 2;
    double worst = 0;
    for (size_t j = from; j < to; ++j) worst = std::max(worst, std::fabs(want[j] - got[j]));
    EXPECT_LE(worst, kChainBound) << "draft " << i << " at position " << position;
    check.worst = std::max(check.worst, worst);
    ++check.steps;
    if (gaps[i] > 10 * kChainBound) {
      EXPECT_EQ(drafts[i], best[i]) << "draft " << i << " at position " << position;
      ++check.decisive;
      check.smallest_margin = std::min(check.smallest_margin, gaps[i]);
    }
  }
}

// A run checks enough rows.
void expect_rows(int rows, const char* what, double bound = kCellBound) {
  ASSERT_GE(rows, 8) << what;
  std::printf("%s: %d rows within %.2g of the largest cell\n", what, rows, bound);
}

struct Drafted {
  int64_t position = 0;
  int32_t last = 0;
  std::vector<int32_t> drafts;
};

struct DraftRun {
  RunResult result;
  std::vector<int32_t> ids;
  std::vector<Drafted> drafted;
};

DraftRun generate(const std::string& pack, const std::vector<int32_t>& prompt, int new_tokens,
                  const std::vector<std::string>& extra, const std::string& dir) {
  std::string tokens;
  for (int32_t t : prompt) tokens += (tokens.empty() ? "" : ",") + std::to_string(t);
  const std::string log = dir + "/drafts.log";
  std::remove(log.c_str());
  std::vector<std::string> args{TREVIK_ENGINE_BIN, "generate", "--model",   pack,
                                "--tokens",        tokens,     "--max-new", std::to_string(new_tokens),
                                "--draft-log",     log};
  args.insert(args.end(), extra.begin(), extra.end());
  DraftRun run;
  run.result = run_program(args, dir);
  std::istringstream out(run.result.out);
  std::string line;
  while (std::getline(out, line))
    if (line.rfind("T ", 0) == 0) run.ids.push_back(std::stoi(line.substr(2)));
  std::istringstream drafts(slurp(log));
  while (std::getline(drafts, line)) {
    if (line.rfind("D ", 0) != 0) continue;
    std::istringstream fields(line.substr(2));
    Drafted d;
    fields >> d.position >> d.last;
    std::string entry;
    while (fields >> entry) d.drafts.push_back(std::stoi(entry.substr(0, entry.find('/'))));
    run.drafted.push_back(std::move(d));
  }
  return run;
}

Qwen35Shape block_shape(bool ubtree, int32_t conv_group = 0) {
  Qwen35Shape s;
  s.block_drafter = true;
  s.selector_scales = ubtree;
  s.conv_group = conv_group;
  return s;
}

Qwen35Shape mtp_shape(int32_t layers, int32_t interval, int32_t embd) {
  Qwen35Shape s;
  s.mtp = true;
  s.layers = layers;
  s.interval = interval;
  s.embd = embd;
  return s;
}

// qwen35moe with the MTP head (its layer has routed experts too): two experts, both used, so that
// no routing is close to call.
Qwen35Shape moe_mtp_shape() {
  Qwen35Shape s = moe_shape();
  s.mtp = true;
  s.experts = 2;
  s.experts_used = 2;
  return s;
}

// A shape with F8_E4M3 (44) or NVFP4-planes (45) matrices.
Qwen35Shape typed(Qwen35Shape s, uint32_t matrix_type) {
  s.matrix_type = matrix_type;
  return s;
}

// The same for a block drafter, whose keys and values stay Q8_0 (creation refuses others).
Qwen35Shape typed_drafter(Qwen35Shape s, uint32_t matrix_type) {
  s.matrix_type = matrix_type;
  s.drafter_kv_type = 8;
  return s;
}

// The final normalized hidden row of the target at every position of a conversation.
std::vector<std::vector<double>> hidden_rows(Qwen35Oracle& oracle, const std::vector<int32_t>& tokens) {
  std::vector<std::vector<double>> hidden;
  for (int32_t t : tokens) {
    oracle.step(t);
    hidden.push_back(oracle.hidden());
  }
  return hidden;
}

// Checks a chain of MTP drafts after the token at `position` against the forward pass of the head,
// whose history pairs the hidden row at each p before with the token at p + 1. Drafts are checked
// where the forward pass's pick leads by more than twice the logits' bound; returns how many.
int expect_mtp_chain(Qwen35Oracle& oracle, const std::vector<std::vector<double>>& hidden,
                     const std::vector<int32_t>& tokens, int64_t position,
                     const std::vector<int32_t>& drafts, double tolerance) {
  oracle.mtp_reset();
  for (int64_t p = 0; p + 1 < position; ++p)
    oracle.mtp_row(hidden[static_cast<size_t>(p)], tokens[static_cast<size_t>(p + 1)], p, nullptr);
  std::vector<double> h = hidden[static_cast<size_t>(position - 1)];
  int32_t token = tokens[static_cast<size_t>(position)];
  int checked = 0;
  for (size_t i = 0; i < drafts.size(); ++i) {
    std::vector<double> out;
    const std::vector<double> logits = oracle.mtp_row(h, token, position - 1 + static_cast<int64_t>(i), &out);
    double scale = 0;
    for (double v : logits) scale = std::max(scale, std::fabs(v));
    std::vector<double> sorted = logits;
    std::partial_sort(sorted.begin(), sorted.begin() + 2, sorted.end(), std::greater<double>());
    if (sorted[0] - sorted[1] > 2 * tolerance * scale) {
      EXPECT_EQ(drafts[i], std::max_element(logits.begin(), logits.end()) - logits.begin())
          << "draft " << i << " at position " << position;
      ++checked;
    }
    h = out;
    token = drafts[i];
  }
  return checked;
}

struct Case {
  const char* name;
  Qwen35Shape shape;
  int prompt;
  int new_tokens;
  std::vector<std::string> flags;
  double tolerance = kFlipBound;  // the pack's logits bound
};

void PrintTo(const Case& c, std::ostream* out) {
  *out << c.name;
}

class Qwen35Drafting : public ::testing::TestWithParam<Case> {};

// Drafts change only how many rows a window verifies: under greedy sampling the printed ids are
// those of one-row windows (for the MTP head, the block drafter and its UBTree), and the MTP
// head's chain is the CPU forward pass's chain.
TEST_P(Qwen35Drafting, IdsOfPlainDecodingAndTheHeadsChain) {
  const Case& c = GetParam();
  PackFolder folder;
  const RandomPack written = random_pack(folder, c.shape, c.prompt);
  const pg::PackSpec& spec = written.spec;
  const std::string& pack = written.path;
  const std::vector<int32_t>& prompt = written.prompt;
  std::vector<std::string> plain_flags = c.flags;
  plain_flags.insert(plain_flags.end(), {"--spec", "1"});
  const DraftRun plain = generate(pack, prompt, c.new_tokens, plain_flags, folder.path(""));
  ASSERT_EQ(plain.result.code, 0) << plain.result.err;
  ASSERT_TRUE(plain.drafted.empty());
  std::vector<std::string> flags = c.flags;
  flags.insert(flags.end(), {"--spec", "4"});
  const DraftRun drafting = generate(pack, prompt, c.new_tokens, flags, folder.path(""));
  ASSERT_EQ(drafting.result.code, 0) << drafting.result.err;
  ASSERT_EQ(plain.ids.size(), static_cast<size_t>(c.new_tokens)) << plain.result.out;
  EXPECT_EQ(drafting.ids, plain.ids);
  ASSERT_FALSE(drafting.drafted.empty()) << drafting.result.err;

  for (const Drafted& d : drafting.drafted) EXPECT_LE(d.drafts.size(), 3u);
  // The block drafter's blocks are held to the forward pass in process, from the engine's context
  // cells (BlockDrafts).
  if (!c.shape.mtp) return;
  // The conversation as the target saw it, and its final normalized hidden row at every position.
  std::vector<int32_t> tokens = prompt;
  tokens.insert(tokens.end(), drafting.ids.begin(), drafting.ids.end());
  Qwen35Oracle oracle(c.shape, spec);
  const std::vector<std::vector<double>> hidden = hidden_rows(oracle, tokens);
  int checked = 0;
  for (const Drafted& d : drafting.drafted) {
    ASSERT_GE(d.position, 1);
    ASSERT_LT(static_cast<size_t>(d.position), tokens.size());
    EXPECT_EQ(d.last, tokens[static_cast<size_t>(d.position)]);
    checked += expect_mtp_chain(oracle, hidden, tokens, d.position, d.drafts, c.tolerance);
  }
  EXPECT_GE(checked, 2) << "the pack gives few clear drafts to check";
}

INSTANTIATE_TEST_SUITE_P(
    Packs, Qwen35Drafting,
    ::testing::Values(
        Case{"tiny", mtp_shape(1, 1, 256), 20, 16, {}},
        Case{"tiny_serial", mtp_shape(1, 1, 256), 6, 8, {"--diag-serial-prompt"}},
        Case{"tiny_own_cells", mtp_shape(1, 1, 256), 20, 12, {"--kv-pool", "off", "--max-running", "2"}},
        Case{"hybrid", mtp_shape(2, 2, 2048), 4, 3, {}, kGdnBound},
        Case{"moe", moe_mtp_shape(), 4, 4, {}, kRoutedBound},
        Case{"block", block_shape(false), 12, 8, {}},
        Case{"ubtree", block_shape(true), 12, 8, {}}, Case{"block_conv", block_shape(false, 4), 20, 8, {}},
        Case{"f8_mtp_serial", typed(mtp_shape(1, 1, 256), 44), 6, 8, {"--diag-serial-prompt"}},
        Case{"nvfp4_block", typed_drafter(block_shape(false), 45), 12, 8, {}}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

class Qwen35BlockGraphs : public ::testing::TestWithParam<Case> {};

// With a window-GEMM LM head, a context of no more positions than the drafter's window and greedy
// drafting, one session's drafting body is captured once and replayed at every later position:
// the replays draft what direct runs draft (a larger context keeps drafting direct).
TEST_P(Qwen35BlockGraphs, ReplaysDraftWhatDirectRunsDraft) {
  const Case& c = GetParam();
  PackFolder folder;
  const RandomPack written = random_pack(folder, c.shape, c.prompt);
  const std::string& pack = written.path;
  const std::vector<int32_t>& prompt = written.prompt;
  auto run = [&](const char* context) {
    std::vector<std::string> flags = c.flags;
    flags.insert(flags.end(), {"--spec", "4", "--max-context", context});
    return generate(pack, prompt, c.new_tokens, flags, folder.path(""));
  };
  const DraftRun direct = run("128");
  const DraftRun graphed = run("64");
  ASSERT_EQ(direct.result.code, 0) << direct.result.err;
  ASSERT_EQ(graphed.result.code, 0) << graphed.result.err;
  EXPECT_EQ(graphed.ids, direct.ids);
  ASSERT_GE(direct.drafted.size(), 3u) << direct.result.err;
  ASSERT_EQ(graphed.drafted.size(), direct.drafted.size());
  for (size_t i = 0; i < direct.drafted.size(); ++i) {
    EXPECT_EQ(graphed.drafted[i].position, direct.drafted[i].position) << "drafting " << i;
    EXPECT_EQ(graphed.drafted[i].drafts, direct.drafted[i].drafts) << "drafting " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Packs, Qwen35BlockGraphs,
                         ::testing::Values(Case{"f8_chain", typed_drafter(block_shape(false), 44), 12, 10, {}},
                                           Case{"nvfp4_tree", typed_drafter(block_shape(true), 45), 12, 10, {}}),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace trevik::test

namespace trevik::test {
namespace {

// A loaded pack of random weights with its drafter and one session, windows of `rows` rows.
struct DraftStarted {
  PackFolder folder;
  Qwen35Shape shape;
  pg::PackSpec spec;
  model::LoadedSessions loaded;
  model::Result result;

  DraftStarted(const Qwen35Shape& drafter_shape, int32_t rows, int32_t slots = 1, int64_t max_context = 256)
      : shape(drafter_shape) {
    spec = qwen35_pack_spec(shape);
    randomize_weights(spec, shape);
    model::LoadRequest r;
    r.files = {folder.write(spec)};
    r.max_context = max_context;
    r.slots = slots;
    r.use_drafter = true;
    r.spec = rows;
    r.kv_pool = 1;
    testing::internal::CaptureStderr();
    result = models::qwen35::Adapter(0).start_model(r, loaded);
    testing::internal::GetCapturedStderr();
  }
  dense::Session& session(size_t i = 0) { return static_cast<dense::Session&>(*loaded.sessions.at(i)); }
};

std::vector<int32_t> picks_of(dense::Session& s, const std::vector<int32_t>& ids, int64_t position) {
  std::vector<int32_t> picks(ids.size(), -1);
  model::DecodeRequest r;
  r.tokens = ids.data();
  r.count = static_cast<int32_t>(ids.size());
  r.position = position;
  r.picks = picks.data();
  const model::Result result = s.decode_window(r);
  EXPECT_EQ(result.code, 0) << result.message;
  return picks;
}

void read_prompt(dense::Session& s, const std::vector<int32_t>& ids) {
  model::PrefillRequest r;
  r.ids = ids.data();
  r.count = static_cast<int32_t>(ids.size());
  r.start = 0;
  const model::Result result = s.prefill_chunk(r);
  ASSERT_EQ(result.code, 0) << result.message;
}

// Tests on loaded sessions, on an emulated card of 8 GiB.
class DraftCards : public ::testing::Test {
 protected:
  // The emulated cards for the test, the device caches reset on the way in and out.
  trevik::testing_support::ScopedCards cards_{"sm120:8g"};
};
using MtpSession = DraftCards;
using BlockSession = DraftCards;

// The prompt read but for its last token, then greedy one-row windows up to position `end`: the
// prompt and the session's continuation.
// A prompt of n tokens spread over the vocabulary.
std::vector<int32_t> spread_prompt(int32_t n, int32_t vocab) {
  std::vector<int32_t> prompt;
  for (int32_t i = 0; i < n; ++i) prompt.push_back((37 * i + 11) % vocab);
  return prompt;
}

std::vector<int32_t> greedy_sequence(dense::Session& s, const std::vector<int32_t>& prompt, int64_t end) {
  read_prompt(s, std::vector<int32_t>(prompt.begin(), prompt.end() - 1));
  std::vector<int32_t> sequence = prompt;
  for (int64_t p = static_cast<int64_t>(prompt.size()) - 1; p < end; ++p)
    sequence.push_back(picks_of(s, {sequence.back()}, p)[0]);
  return sequence;
}

// Windows that keep every row, some rows or run without drafting before them: the MTP history
// follows every kept row, so each chain of drafts is the forward pass's chain of the head.
// With `history`, the committed history's cells are held to the forward pass's too: of the head's
// rows from the forward pass's own hidden rows (History::forward_pass), or from the engine's
// hidden rows as the windows and the prompt chunk leave them (History::engine_rows; the hidden rows
// are held on their own, expect_hidden_rows). The conversation runs to position `end`; by 36 its
// windows from position 20 (four rows kept after drafting, two kept after drafting, four without
// drafting before them, four after drafting) have met each kind, and a draft follows a window
// without one.
enum class History { none, forward_pass, engine_rows };
void history_and_chain(const Qwen35Shape& shape, History history, int64_t end) {
  using ::testing::Test;
  DraftStarted started(shape, 4);
  ASSERT_EQ(started.result.code, 0) << started.result.message;
  dense::Session& s = started.session();
  const std::vector<int32_t> prompt = spread_prompt(20, started.shape.vocab);
  const std::vector<int32_t> head(prompt.begin(), prompt.end() - 1);
  const std::vector<int32_t> sequence = greedy_sequence(s, prompt, end);

  Qwen35Oracle oracle(started.shape, started.spec);
  const std::vector<std::vector<double>> hidden = hidden_rows(oracle, sequence);
  ChainCheck chain;

  // The same conversation again, in windows of four rows whose drafts are the true continuation
  // (all kept), end in a wrong token (two kept), or follow no drafting.
  read_prompt(s, head);
  const size_t E = static_cast<size_t>(started.shape.embd);
  // The engine's hidden row of every position the history pairs with a later token.
  std::vector<float> engine_hidden((head.size() + 1) * E);
  ASSERT_EQ(cudaMemcpy(engine_hidden.data(), s.model_->pr.mtp_hidden, engine_hidden.size() * 4,
                       cudaMemcpyDeviceToHost),
            cudaSuccess);
  engine_hidden.erase(engine_hidden.begin(), engine_hidden.begin() + static_cast<std::ptrdiff_t>(E));
  const auto keep_hidden = [&](int64_t at, int32_t rows) {
    engine_hidden.resize(static_cast<size_t>(at + rows) * E);
    EXPECT_EQ(cudaMemcpy(engine_hidden.data() + static_cast<size_t>(at) * E, s.card.mtp_hidden,
                         static_cast<size_t>(rows) * E * 4, cudaMemcpyDeviceToHost),
              cudaSuccess);
  };
  EXPECT_EQ(picks_of(s, {prompt.back()}, 19)[0], sequence[20]);
  keep_hidden(19, 1);
  int checked = 0;
  int64_t position = 20;
  for (int i = 0; position + 4 < static_cast<int64_t>(sequence.size()); ++i) {
    const auto at = [&](int64_t p) { return sequence[static_cast<size_t>(p)]; };
    if (i % 3 != 2) {
      model::DraftRequest request;
      request.last_token = at(position);
      request.position = position;
      request.most = 3;
      const model::Result drafted = s.draft(request);
      ASSERT_EQ(drafted.code, 0) << drafted.message;
      EngineChain engine;
      read_chain(s, started.shape, position, 3, engine);
      if (Test::HasFatalFailure()) return;
      expect_chain_logits(oracle, engine, at(position), position, chain);
      std::vector<int32_t> drafts(3, -1);
      std::vector<float> probs(3, 0.0f);
      int32_t count = 0;
      ASSERT_EQ(s.draft_end(drafts.data(), probs.data(), 3, &count).code, 0);
      ASSERT_EQ(count, 3);
      for (float p : probs) EXPECT_TRUE(p > 0.0f && p <= 1.0f) << p;
      checked += expect_mtp_chain(oracle, hidden, sequence, position, drafts, kFlipBound);
    }
    std::vector<int32_t> ids = {at(position), at(position + 1), at(position + 2), at(position + 3)};
    const int32_t kept = i % 3 == 1 ? 2 : 4;
    if (kept == 2) ids[2] = (ids[2] + 1) % started.shape.vocab;
    const std::vector<int32_t> picks = picks_of(s, ids, position);
    keep_hidden(position, kept);
    for (int32_t r = 0; r < kept; ++r)
      EXPECT_EQ(picks[static_cast<size_t>(r)], at(position + r + 1)) << position;
    position += kept;
  }
  EXPECT_GE(checked, 4) << "the pack gives few clear drafts to check";
  std::printf(
      "the drafted chain: %d steps within %.2g of the largest logit (worst %.2g), %d near ties taken to the "
      "engine's side, %d picks whose top two lie more than ten times the bound apart (the closest %.2g), %d "
      "close\n",
      chain.steps, kChainBound, chain.worst, chain.ties, chain.decisive, chain.smallest_margin,
      chain.steps - chain.decisive);
  EXPECT_GE(chain.decisive, 4) << "the pack gives few clear drafts to check";

  // The committed history holds the head's K and V of every position before the carried row.
  ASSERT_EQ(s.commit(position, false).code, 0);
  ASSERT_TRUE(s.sync_cards());
  ASSERT_EQ(s.card.mtp_pos, position - 1);
  const size_t width = static_cast<size_t>(started.shape.kv_heads * started.shape.head_dim);
  if (history == History::none) return;
  Qwen35Oracle follower(started.shape, started.spec);
  for (int64_t p = 0; p + 1 < position; ++p) {
    const std::vector<float> cells = mtp_cell(s, started.shape, p);
    if (Test::HasFailure()) return;
    // The row at p pairs the target's hidden row at p with the token at p + 1.
    const int32_t token = sequence[static_cast<size_t>(p)], next = sequence[static_cast<size_t>(p + 1)];
    // The prompt's last row is carried: the next window's commit writes its cells.
    const bool target_window = p >= static_cast<int64_t>(head.size());
    const bool window = p + 1 >= static_cast<int64_t>(head.size());
    const auto run = [&](Qwen35Oracle& o) {
      if (history == History::engine_rows) {
        o.set_phase(window ? Phase::window : Phase::chunk);
        const float* row = engine_hidden.data() + static_cast<size_t>(p) * E;
        o.mtp_row(std::vector<double>(row, row + E), next, p, nullptr);
      } else {
        o.set_phase(target_window ? Phase::window : Phase::chunk);
        o.step(token);
        o.set_phase(window ? Phase::window : Phase::chunk);
        o.mtp_row(o.hidden(), next, p, nullptr);
      }
      std::vector<double> kv = o.mtp_key(p);
      kv.insert(kv.end(), o.mtp_value(p).begin(), o.mtp_value(p).end());
      return kv;
    };
    expect_cells(follower, run, cells, width, window, "history", p);
  }
  expect_rows(static_cast<int>(position - 1), "the head's history");
}

// The dense MTP pack's drafted chain, and its history's cells from the forward pass's own hidden
// rows: the target's rows and the head's held together, end to end, through drafted windows,
// windows that keep two of four rows and windows without drafting before them (the hidden rows'
// own check, HiddenRowsFollowTheForwardPass, reads windows of one and four kept rows only). The
// dense follower finds the near ties of its own prompt rows, so the engine's hidden rows as the
// head's input (History::engine_rows, which the moe pack needs) would let a fault of those rows
// through and hold no row nearer: in either form 7 of the 43 rows' 86 K and V planes differ, by
// 2.8e-4 of the largest cell at worst (under one fp16 step of it), the others equal. The target
// layer's value rows scaled by 1.01 in the forward pass put the first row's cells 1e-2 (K) and
// 8.3e-3 (V) of their largest apart, where the check stops.
TEST_F(MtpSession, HistoryOfKeptRowsAndTheDraftedChain) {
  Qwen35Shape shape;
  shape.mtp = true;
  history_and_chain(shape, History::forward_pass, 44);
}

// The drafted chain on the qwen35moe pack, whose head has routed experts (eight, two used), and
// the history's cells of the head's rows from the engine's own hidden rows (held to the forward
// pass on their own: MoeHiddenRowsFollowTheForwardPass). The follower's own prompt chunks leave
// near ties of the last layer's bf16 residual values that its search over the head's cells does not
// find (a tie there moves the head's cells by up to 1e-2). Measured: every row within kCellBound;
// one head's value rows scaled by 1.01 in the forward pass put all 33 rows 8.4e-3 to 1e-2 apart.
// The conversation ends at 36, where each kind of window has run: going on to 44, as the tiny
// pack's test does, only repeats those kinds, and each decode window of this pack is costly here.
TEST_F(MtpSession, MoeDraftedChain) {
  Qwen35Shape shape = moe_shape();
  shape.mtp = true;
  history_and_chain(shape, History::engine_rows, 36);
}
}  // namespace
}  // namespace trevik::test

namespace trevik::test {
namespace {

// The drafter's context ring holds, for every position the target read (prompt chunks, one-row
// windows, windows that kept all or some rows), the K and V of its tapped layer's features, each
// plane within kRingBound of its largest cell. Faults planted in the engine's context path (prompt
// chunks and windows alike): its value rows scaled by 1.01 put every row's V 9e-3 to 1e-2 of the
// largest apart; the first half of the features' norm weights scaled by 1.01, every row's K 3.5e-3
// to 8.3e-3 and V 5.1e-3 to 9.9e-3 apart. Both fail at kCellBound (1e-3) too; scaled by 1.0001
// instead, the value rows put every row's V 2.4e-4 to 8.6e-4 apart (all within 1e-3), and the
// norm weights 74 of the 76 planes 1.3e-4 to 1.3e-3 apart (3 of them past 1e-3).
TEST_F(BlockSession, ContextCellsOfEveryReadPosition) {
  DraftStarted started(block_shape(false), 4);
  ASSERT_EQ(started.result.code, 0) << started.result.message;
  dense::Session& s = started.session();
  const std::vector<int32_t> prompt = spread_prompt(20, started.shape.vocab);
  const std::vector<int32_t> head(prompt.begin(), prompt.end() - 1);
  const std::vector<int32_t> sequence = greedy_sequence(s, prompt, 40);

  read_prompt(s, head);
  EXPECT_EQ(picks_of(s, {prompt.back()}, 19)[0], sequence[20]);
  int64_t position = 20;
  for (int i = 0; position + 4 < static_cast<int64_t>(sequence.size()); ++i) {
    const auto at = [&](int64_t p) { return sequence[static_cast<size_t>(p)]; };
    model::DraftRequest request;
    request.last_token = at(position);
    request.position = position;
    request.most = 3;
    const model::Result drafted = s.draft(request);
    ASSERT_EQ(drafted.code, 0) << drafted.message;
    EXPECT_EQ(s.ready_drafts, 3);
    std::vector<int32_t> ids = {at(position), at(position + 1), at(position + 2), at(position + 3)};
    const int32_t kept = i % 2 == 1 ? 2 : 4;
    if (kept == 2) ids[2] = (ids[2] + 1) % started.shape.vocab;
    const std::vector<int32_t> picks = picks_of(s, ids, position);
    for (int32_t r = 0; r < kept; ++r)
      ASSERT_EQ(picks[static_cast<size_t>(r)], at(position + r + 1)) << position;
    position += kept;
  }
  ASSERT_EQ(s.commit(position, false).code, 0);
  ASSERT_TRUE(s.sync_cards());
  ASSERT_LT(position, s.card.block_ctx_rows);

  Qwen35Oracle follower(started.shape, started.spec);
  int ties = 0;
  std::vector<uint16_t> row(128);
  for (int64_t p = 0; p < position; ++p) {
    std::vector<float> cells;
    for (int plane = 0; plane < 2; ++plane) {
      const void* ring = plane == 0 ? s.card.block_k[0] : s.card.block_v[0];
      ASSERT_EQ(cudaMemcpy(row.data(), static_cast<const char*>(ring) + static_cast<size_t>(p) * 256, 256,
                           cudaMemcpyDeviceToHost),
                cudaSuccess);
      for (uint16_t h : row) cells.push_back(kernels::cpu::half_to_float(h));
    }
    // The prompt's cells come from its chunks, the later ones from decode windows.
    const bool window = p >= static_cast<int64_t>(head.size());
    const int32_t token = sequence[static_cast<size_t>(p)];
    const auto run = [&](Qwen35Oracle& o) {
      o.set_phase(window ? Phase::window : Phase::chunk);
      o.step(token);
      std::vector<double> k, v;
      o.block_cell(k, v, window);
      k.insert(k.end(), v.begin(), v.end());
      return k;
    };
    expect_cells(follower, run, cells, 128, window, "ring", p, kRingBound, &ties);
  }
  expect_rows(static_cast<int>(position), "the block drafter's ring", kRingBound);
  std::printf("the block drafter's ring: %d near ties taken to the engine's side\n", ties);
}

// What one block of the drafter leaves on the card: the context cells it read (positions before
// the block), the block's own cells after them in the ring, its final residual rows, the mask
// rows' logits and selector rows, and the drafted chain or (UBTree) the tree as drawn.
struct EngineBlock {
  std::vector<std::vector<double>> keys, values;
  std::vector<float> cells, rows, logits, selector;
  std::vector<int32_t> chain;
  std::vector<float> probs;  // the chain's probabilities
  kernels::DraftTree tree{};
};

void read_block(dense::Session& s, const Qwen35Shape& shape, int64_t position, EngineBlock& out) {
  constexpr size_t kRows = 16, kRank = 32;
  ASSERT_EQ(cudaStreamSynchronize(s.card.stream), cudaSuccess);
  std::vector<uint16_t> row(128);
  out.keys.clear();
  out.values.clear();
  out.cells.clear();
  for (int64_t p = 0; p < position + static_cast<int64_t>(kRows); ++p) {
    std::vector<double> plane[2];
    for (int k = 0; k < 2; ++k) {
      const void* ring = k == 0 ? s.card.block_k[0] : s.card.block_v[0];
      ASSERT_EQ(cudaMemcpy(row.data(), static_cast<const char*>(ring) + static_cast<size_t>(p) * 256, 256,
                           cudaMemcpyDeviceToHost),
                cudaSuccess);
      for (uint16_t h : row) plane[k].push_back(kernels::cpu::half_to_float(h));
    }
    if (p < position) {
      out.keys.push_back(plane[0]);
      out.values.push_back(plane[1]);
    } else {
      out.cells.insert(out.cells.end(), plane[0].begin(), plane[0].end());
      out.cells.insert(out.cells.end(), plane[1].begin(), plane[1].end());
    }
  }
  const dense::Model& m = *s.model_;
  const size_t E = static_cast<size_t>(shape.embd), V = static_cast<size_t>(shape.vocab);
  std::vector<uint16_t> resid(kRows * E);
  ASSERT_EQ(cudaMemcpy(resid.data(), m.dec.resid, resid.size() * 2, cudaMemcpyDeviceToHost), cudaSuccess);
  out.rows.clear();
  for (uint16_t h : resid) {
    const uint32_t bits = static_cast<uint32_t>(h) << 16;
    float f = 0;
    std::memcpy(&f, &bits, 4);
    out.rows.push_back(f);
  }
  out.logits.assign((kRows - 1) * V, 0.0f);
  ASSERT_EQ(cudaMemcpy(out.logits.data(), m.dec.logits, out.logits.size() * 4, cudaMemcpyDeviceToHost), cudaSuccess);
  out.selector.assign((kRows - 1) * kRank, 0.0f);
  ASSERT_EQ(cudaMemcpy(out.selector.data(), m.dec.bd_selector, out.selector.size() * 4, cudaMemcpyDeviceToHost),
            cudaSuccess);
  out.chain.assign(kRows - 1, -1);
  ASSERT_EQ(cudaMemcpy(out.chain.data(), s.card.block_tokens, out.chain.size() * 4, cudaMemcpyDeviceToHost),
            cudaSuccess);
  out.probs.assign(kRows - 1, -1.0f);
  ASSERT_EQ(cudaMemcpy(out.probs.data(), s.card.block_probs, out.probs.size() * 4, cudaMemcpyDeviceToHost),
            cudaSuccess);
  ASSERT_EQ(cudaMemcpy(&out.tree, s.card.tree_dev, sizeof out.tree, cudaMemcpyDeviceToHost), cudaSuccess);
}

// The block drafter's values, each over its part's largest |value| (a mask row's logits over that
// row's largest): the block's K and V cells, its final residual rows, the mask rows' logits and
// the selector rows. The forward pass rounds where the engine rounds (bf16 product inputs and
// residual rows, fp16 cells and attention probabilities, the rotation's float angles) and takes
// the engine's side of the near ties it meets, so what is left is the float sums' error against
// double ones: a few float roundings of a value's row (measured within 4.4e-7, the selector rows of
// 256-term sums; the cells and residual rows within 3e-8, the logits 1.6e-7). 1e-6 holds that
// with room for a few more roundings; a 1% fault in the drafter moves every block's logits by 2.6e-3
// or more (BlocksFollowTheForwardPass).
constexpr double kBlockBound = 1e-6;
// Ties tried a round: a block of 16 rows meets a few hundred.
constexpr size_t kBlockTries = 40;

struct BlockCheck {
  int blocks = 0, ties = 0, picks = 0, decisive = 0;
  double worst[4] = {0, 0, 0, 0};  // cells, rows, logits, selector
  double smallest_margin = 1e300;
  double worst_edge = 0;  // a tree node's edge probability, or a chain's pick's
  int branches = 0;       // tree nodes beside an earlier child of their parent
};

// Holds one drafted block to the forward pass of the drafter from the engine's context cells,
// then the chain (or the tree) drawn from it to the forward pass's candidates.
void expect_block(const Qwen35Oracle& pristine, const EngineBlock& e, int32_t token, int64_t position, bool tree,
                  int32_t nodes, BlockCheck& check) {
  const auto largest = [](const float* v, size_t n) {
    double l = 0;
    for (size_t i = 0; i < n; ++i) l = std::max(l, std::fabs(static_cast<double>(v[i])));
    return l > 0 ? l : 1.0;
  };
  const size_t V = e.logits.size() / 15;
  const double cell_scale = largest(e.cells.data(), e.cells.size()), row_scale = largest(e.rows.data(), e.rows.size()),
               selector_scale = largest(e.selector.data(), e.selector.size());
  std::vector<double> logit_scale;
  for (size_t r = 0; r < 15; ++r) logit_scale.push_back(largest(e.logits.data() + r * V, V));
  // The parts' ends in the compared values.
  const size_t ends[4] = {e.cells.size(), e.cells.size() + e.rows.size(),
                          e.cells.size() + e.rows.size() + e.logits.size(),
                          e.cells.size() + e.rows.size() + e.logits.size() + e.selector.size()};
  std::vector<float> got;
  for (float v : e.cells) got.push_back(static_cast<float>(v / cell_scale));
  for (float v : e.rows) got.push_back(static_cast<float>(v / row_scale));
  for (size_t i = 0; i < e.logits.size(); ++i) got.push_back(static_cast<float>(e.logits[i] / logit_scale[i / V]));
  for (float v : e.selector) got.push_back(static_cast<float>(v / selector_scale));
  const std::function<std::vector<double>(Qwen35Oracle&)> run = [&](Qwen35Oracle& o) {
    const Qwen35Oracle::BlockRows b = o.block_rows(e.keys, e.values, token, position);
    std::vector<double> v;
    for (const auto& c : b.cells)
      for (double x : c) v.push_back(x / cell_scale);
    for (const auto& r : b.rows)
      for (double x : r) v.push_back(x / row_scale);
    for (size_t r = 0; r < b.logits.size(); ++r)
      for (double x : b.logits[r]) v.push_back(x / logit_scale[r]);
    for (const auto& r : b.selector)
      for (double x : r) v.push_back(x / selector_scale);
    return v;
  };
  Qwen35Oracle o = pristine;
  const std::vector<double> want =
      follow_engine<Qwen35Oracle>(o, run, got.data(), kBlockBound, &check.ties, true, kBlockTries);
  ASSERT_EQ(want.size(), got.size());
  static const char* const kParts[4] = {"K and V cells", "residual rows", "logits", "selector rows"};
  for (size_t part = 0, from = 0; part < 4; from = ends[part++]) {
    double worst = 0;
    for (size_t i = from; i < ends[part]; ++i) worst = std::max(worst, std::fabs(want[i] - got[i]));
    EXPECT_LE(worst, kBlockBound) << "the block's " << kParts[part] << " at position " << position;
    check.worst[part] = std::max(check.worst[part], worst);
  }
  ++check.blocks;
  // The forward pass with the ties taken, for its candidates.
  Qwen35Oracle replay = pristine;
  for (int64_t k = 0; k < o.flipped(); ++k) replay.flip(o.flip_index(k));
  const Qwen35Oracle::BlockRows b = replay.block_rows(e.keys, e.values, token, position);
  double scale = 0;
  for (double l : logit_scale) scale = std::max(scale, l);
  // A pick is held to the forward pass's where its lead lies more than ten times the bound of the
  // largest logit clear (and the candidates' fourth logit as far over the fifth); elsewhere the
  // walk goes on with the engine's pick.
  const double clear = 10 * kBlockBound * scale;
  if (!tree) {
    int32_t prev = token;
    for (int32_t step = 0; step < 15; ++step) {
      std::vector<int32_t> ids;
      std::vector<double> scores;
      double fifth = 0;
      replay.block_candidates(b, step, prev, ids, scores, &fifth);
      const size_t best = static_cast<size_t>(std::max_element(scores.begin(), scores.end()) - scores.begin());
      double lead = 1e300;
      for (size_t j = 0; j < scores.size(); ++j)
        if (j != best) lead = std::min(lead, scores[best] - scores[j]);
      ++check.picks;
      // The pick's probability among the candidates (the chain draws greedily), from scores each
      // within the bound.
      double sum = 0;
      for (double v : scores) sum += std::exp(v - scores[best]);
      EXPECT_NEAR(e.probs[static_cast<size_t>(step)], 1 / sum, 2 * kBlockBound * scale)
          << "draft " << step << " at position " << position;
      check.worst_edge = std::max(check.worst_edge, std::fabs(e.probs[static_cast<size_t>(step)] - 1 / sum) / scale);
      if (std::min(lead, fifth) > clear) {
        EXPECT_EQ(e.chain[static_cast<size_t>(step)], ids[best]) << "draft " << step << " at position " << position;
        ++check.decisive;
        check.smallest_margin = std::min(check.smallest_margin, std::min(lead, fifth) / scale);
      }
      prev = e.chain[static_cast<size_t>(step)];
    }
    return;
  }
  ASSERT_EQ(e.tree.n_nodes, nodes);
  Qwen35Oracle::BlockTree engine;
  for (int32_t k = 0; k < nodes; ++k) {
    engine.tok.push_back(e.tree.tok[k]);
    engine.parent.push_back(e.tree.parent[k]);
    engine.depth.push_back(e.tree.depth[k]);
  }
  const Qwen35Oracle::BlockTree t = replay.block_tree(b, nodes, &engine);
  ASSERT_EQ(t.tok.size(), static_cast<size_t>(nodes));
  EXPECT_EQ(e.tree.tok[0], token);
  EXPECT_EQ(e.tree.parent[0], -1);
  for (int32_t k = 1; k < nodes; ++k) {
    const size_t i = static_cast<size_t>(k);
    ++check.picks;
    // The node's edge probability among its siblings' candidates.
    const double edge = std::exp(t.score[i] - t.score[static_cast<size_t>(t.parent[i])]);
    EXPECT_NEAR(e.tree.edge_p[k], edge, 2 * kBlockBound * scale) << "node " << k << " at position " << position;
    check.worst_edge = std::max(check.worst_edge, std::fabs(e.tree.edge_p[k] - edge) / scale);
    for (int32_t j = 1; j < k; ++j)
      if (e.tree.parent[j] == e.tree.parent[k]) {
        ++check.branches;
        break;
      }
    EXPECT_EQ(e.tree.depth[k], e.tree.depth[e.tree.parent[k]] + 1) << "node " << k << " at position " << position;
    if (t.lead[i - 1] > clear) {
      EXPECT_EQ(e.tree.tok[k], t.best_tok[i - 1]) << "node " << k << " at position " << position;
      EXPECT_EQ(e.tree.parent[k], t.best_parent[i - 1]) << "node " << k << " at position " << position;
      ++check.decisive;
      check.smallest_margin = std::min(check.smallest_margin, t.lead[i - 1] / scale);
    }
  }
}

struct BlockCase {
  const char* name;
  Qwen35Shape shape;
  int32_t rows = 4;  // the session's window rows: a UBTree's node limit
  // A context no longer than the drafter's window: with a window-GEMM LM head, every block after
  // the first replays the captured drafting body.
  int64_t max_context = 256;
};

void PrintTo(const BlockCase& c, std::ostream* out) {
  *out << c.name;
}

class BlockDrafts : public ::testing::TestWithParam<BlockCase> {
 protected:
  trevik::testing_support::ScopedCards cards_{"sm120:8g"};
};

// Every block the drafter drafts through a conversation (after a prompt chunk, windows that kept
// all or two of their rows) follows the CPU forward pass of the drafter from the engine's context
// cells (held to the target's forward pass on their own: ContextCellsOfEveryReadPosition): the
// block's K and V cells, its residual rows, its mask rows' logits and its selector rows, each
// within kBlockBound of its largest value, the forward pass taking the engine's side of the near
// ties it meets (fp16 cells, bf16 residual and input values; 1 to 4 a pack over its 6 blocks).
// The NVFP4 pack runs twice more with a context no longer than the drafter's window, where every
// block after the first replays the captured drafting body (chain and tree).
// Then the chain it drew, or its UBTree's nodes (16 of them, 51 and 63 of the 90 on side branches), are
// the forward pass's picks where those lead by more than ten times the bound of the largest logit
// (all 90 picks of every pack; the closest 4.2e-5 of the largest logit, on the NVFP4 pack), and a
// chain pick's probability among its candidates, or a tree node's edge probability, lies within
// 2 x kBlockBound of the largest logit of the forward pass's (the scores it comes of are each
// within the bound, and a probability moves by at most its share of two of them; measured 1.7e-7).
// Faults planted in the engine's drafter (in every case, the replayed ones too): its value rows
// scaled by 1.01 put every block's logits 4e-3 to 9.9e-3 of the largest apart (and its cells, rows
// and selector rows 4.8e-3 and more); the feed-forward block's down rows scaled by 1.01, every
// block's logits 2.6e-3 to 8.1e-3 apart (rows 3.9e-3 and more); the chain drawn with the
// selector's two codebooks swapped, 58 to 80 of a pack's 90 picks other than the forward pass's;
// the tree grown with them swapped, 58 of its 90 nodes' tokens, 63 parents and every edge
// probability; the tree grown without its correction scales, every edge probability (the nodes
// stay the forward pass's: those scales are near 1).
TEST_P(BlockDrafts, BlocksFollowTheForwardPass) {
  const BlockCase& c = GetParam();
  DraftStarted started(c.shape, c.rows, 1, c.max_context);
  ASSERT_EQ(started.result.code, 0) << started.result.message;
  dense::Session& s = started.session();
  const std::vector<int32_t> prompt = spread_prompt(20, started.shape.vocab);
  const std::vector<int32_t> head(prompt.begin(), prompt.end() - 1);
  const std::vector<int32_t> sequence = greedy_sequence(s, prompt, 40);
  const bool tree = c.shape.selector_scales;

  read_prompt(s, head);
  EXPECT_EQ(picks_of(s, {prompt.back()}, 19)[0], sequence[20]);
  const Qwen35Oracle oracle(started.shape, started.spec);
  BlockCheck check;
  int64_t position = 20;
  for (int i = 0; position + 4 < static_cast<int64_t>(sequence.size()); ++i) {
    const auto at = [&](int64_t p) { return sequence[static_cast<size_t>(p)]; };
    // The forward pass's rows see every cell before them: the block stays inside the drafter's
    // window of 64 positions.
    ASSERT_LE(position + 16, 64);
    model::DraftRequest request;
    request.last_token = at(position);
    request.position = position;
    request.most = 3;
    ASSERT_EQ(s.draft(request).code, 0);
    EngineBlock e;
    read_block(s, started.shape, position, e);
    if (HasFatalFailure()) return;
    expect_block(oracle, e, at(position), position, tree, c.rows, check);
    if (HasFatalFailure()) return;
    std::vector<int32_t> ids = {at(position), at(position + 1), at(position + 2), at(position + 3)};
    const int32_t kept = i % 2 == 1 ? 2 : 4;
    if (kept == 2) ids[2] = (ids[2] + 1) % started.shape.vocab;
    const std::vector<int32_t> picks = picks_of(s, ids, position);
    for (int32_t r = 0; r < kept; ++r) ASSERT_EQ(picks[static_cast<size_t>(r)], at(position + r + 1)) << position;
    position += kept;
  }
  std::printf(
      "%s: %d blocks, cells within %.2g, rows %.2g, logits %.2g, selector rows %.2g of their largest (bound "
      "%.2g), %d near ties taken to the engine's side; %d of %d picks clear by more than ten times the bound "
      "(the closest %.2g of the largest logit); %s within %.2g of the largest logit\n",
      c.name, check.blocks, check.worst[0], check.worst[1], check.worst[2], check.worst[3], kBlockBound, check.ties,
      check.decisive, check.picks, check.smallest_margin,
      tree ? "the nodes' edge probabilities" : "the picks' probabilities", check.worst_edge);
  if (tree) {
    std::printf("%s: %d of the tree's nodes on side branches\n", c.name, check.branches);
    EXPECT_GE(check.branches, 6) << "the trees grow few side branches to check";
  }
  EXPECT_GE(check.blocks, 5);
  EXPECT_GE(check.decisive, check.picks / 2) << "the pack gives few clear picks to check";
  // The graphed cases' later blocks were replays of the captured body (the chain's or the tree's).
  if (c.max_context <= 64) {
    EXPECT_TRUE(s.card.graphs[tree ? 133 : 132].recorded());
  }
}

INSTANTIATE_TEST_SUITE_P(Packs, BlockDrafts,
                         ::testing::Values(BlockCase{"block", block_shape(false)}, BlockCase{"ubtree", block_shape(true), 16},
                                           BlockCase{"block_conv", block_shape(false, 4)},
                                           BlockCase{"nvfp4_block", typed_drafter(block_shape(false), 45)},
                                           BlockCase{"nvfp4_graphed_chain", typed_drafter(block_shape(false), 45), 4, 64},
                                           BlockCase{"nvfp4_graphed_tree", typed_drafter(block_shape(true), 45), 16, 64}),
                         [](const ::testing::TestParamInfo<BlockCase>& info) { return std::string(info.param.name); });

// Block rows, ready drafts and their hand-over, and the refusals of the drafter's batches.
TEST_F(BlockSession, RowsReadyDraftsAndBatchLimits) {
  DraftStarted started(block_shape(false), 8);
  ASSERT_EQ(started.result.code, 0) << started.result.message;
  dense::Session& s = started.session();
  dense::Model& m = *s.model_;
  ASSERT_EQ(m.drafter.block_size, 16);
  struct Rows {
    int32_t block;
    bool long_accept;
    int32_t wanted;
    int32_t rows;
  };
  const Rows table[] = {{16, false, 3, 16}, {16, true, 3, 16}, {4, true, 7, 8},
                        {4, false, 7, 4},   {4, true, 2, 4},   {4, true, 40, 32}};
  for (const Rows& r : table) {
    m.drafter.block_size = r.block;
    s.long_accept = r.long_accept;
    EXPECT_EQ(s.block_rows(r.wanted), r.rows) << r.block << " " << r.long_accept << " " << r.wanted;
  }
  m.drafter.block_size = 16;
  s.long_accept = false;

  const std::vector<int32_t> prompt = spread_prompt(12, started.shape.vocab);
  read_prompt(s, prompt);
  model::DraftRequest request;
  request.last_token = 7;
  request.position = 12;
  request.most = 3;
  ASSERT_EQ(s.draft(request).code, 0);
  EXPECT_EQ(s.ready_drafts, 7);  // 16 rows run, the window takes 8
  std::vector<int32_t> ids(8, -1);
  std::vector<float> probs(8, -1.0f);
  int32_t count = 0;
  ASSERT_EQ(s.draft_end(ids.data(), probs.data(), 3, &count).code, 0);
  EXPECT_EQ(count, 3);
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(ids[static_cast<size_t>(i)] >= 0 && ids[static_cast<size_t>(i)] < started.shape.vocab);
    EXPECT_TRUE(probs[static_cast<size_t>(i)] > 0.0f && probs[static_cast<size_t>(i)] <= 1.0f);
  }
  EXPECT_EQ(ids[3], -1) << "no more than asked";

  // Within a block of the context's end nothing is drafted.
  request.position = 256 - 1;
  ASSERT_EQ(s.draft(request).code, 0);
  EXPECT_EQ(s.ready_drafts, 0);

  std::string error;
  dense::SessionCard* cards[5] = {&s.card, &s.card, &s.card, &s.card, &s.card};
  const int32_t tokens[5] = {1, 2, 3, 4, 5};
  const int64_t positions[5] = {12, 12, 12, 12, 12};
  const int32_t eight[1] = {8};
  EXPECT_FALSE(m.block_draft_batch(cards, tokens, positions, eight, 1, error, nullptr));
  EXPECT_EQ(error, "block drafter: a block of 8 rows");
  const int32_t full[5] = {32, 32, 32, 32, 32};
  EXPECT_FALSE(m.block_draft_batch(cards, tokens, positions, full, 5, error, nullptr));
  EXPECT_EQ(error, "block drafter: a batch of 160 rows");
  EXPECT_FALSE(m.block_draft_batch(cards, tokens, positions, full, 0, error, nullptr));
  EXPECT_EQ(error, "block drafter: a batch of 0 sessions");
  EXPECT_FALSE(m.block_context(s.card, 33, 12, error));
  EXPECT_EQ(error, "block drafter context: invalid row count");
}

// A chain tree of n nodes (or a tree of that many whose nodes after `depth` hang off the root).
kernels::DraftTree tree_of(int32_t nodes, int32_t depth) {
  kernels::DraftTree t{};
  t.n_nodes = nodes;
  for (int32_t i = 0; i < nodes; ++i) {
    t.tok[i] = 100 + i;
    t.parent[i] = i == 0 ? -1 : i <= depth ? i - 1 : 0;
    t.depth[i] = i == 0 ? 0 : i <= depth ? i : 1;
    t.mask[i] = 0xABCDu;
  }
  return t;
}

TEST(UbTree, ChecksAndCollapse) {
  struct Case {
    const char* what;
    kernels::DraftTree tree;
    std::string error;
    int32_t nodes_after;
  };
  kernels::DraftTree one = tree_of(2, 1);
  one.n_nodes = 1;
  kernels::DraftTree rootless = tree_of(9, 7);
  rootless.depth[0] = 1;
  kernels::DraftTree orphan = tree_of(9, 7);
  orphan.parent[3] = 5;
  kernels::DraftTree shallow = tree_of(9, 7);
  shallow.depth[4] = 2;
  const Case cases[] = {
      {"9 nodes, depth 7: a chain of 8", tree_of(9, 7), "", 8},
      {"10 nodes, depth 7: kept", tree_of(10, 7), "", 10},
      {"a chain already", tree_of(6, 5), "", 6},
      {"one node", one, ": invalid UBTree node count", 1},
      {"33 nodes",
       [] {
         kernels::DraftTree t = tree_of(32, 31);
         t.n_nodes = 33;
         return t;
       }(),
       ": invalid UBTree node count", 33},
      {"a root at depth 1", rootless, ": invalid UBTree root", 9},
      {"node 3 under node 5", orphan, ": invalid UBTree ancestry", 9},
      {"a depth that skips", shallow, ": invalid UBTree ancestry", 9},
  };
  for (const Case& c : cases) {
    kernels::DraftTree t = c.tree;
    EXPECT_EQ(dense::settle_ubtree(t), c.error) << c.what;
    EXPECT_EQ(t.n_nodes, c.nodes_after) << c.what;
  }
  kernels::DraftTree t = tree_of(9, 7);
  ASSERT_EQ(dense::settle_ubtree(t), "");
  for (int32_t j = 0; j < 8; ++j) {
    EXPECT_EQ(t.tok[j], 100 + j);
    EXPECT_EQ(t.parent[j], j - 1);
    EXPECT_EQ(t.depth[j], j);
    EXPECT_EQ(t.mask[j], (2u << j) - 1) << "the collapsed chain attends as a chain";
  }
  kernels::DraftTree kept = tree_of(10, 7);
  ASSERT_EQ(dense::settle_ubtree(kept), "");
  EXPECT_EQ(kept.parent[8], 0);
  EXPECT_EQ(kept.mask[8], 0xABCDu);
}

// Sessions drafted together get the drafts each gets alone; a batch of 40 caps each at 2.
TEST_F(BlockSession, BatchedDraftsAreEachSessionsOwn) {
  DraftStarted started(block_shape(false), 8, 3);
  ASSERT_EQ(started.result.code, 0) << started.result.message;
  ASSERT_EQ(started.loaded.sessions.size(), 3u);
  std::vector<model::DraftRequest> requests(3);
  std::vector<model::ModelSession*> sessions;
  std::vector<std::vector<int32_t>> solo(3);
  std::vector<std::vector<float>> solo_probs(3);
  for (int32_t i = 0; i < 3; ++i) {
    dense::Session& s = started.session(static_cast<size_t>(i));
    std::vector<int32_t> prompt;
    for (int32_t t = 0; t < 10 + 3 * i; ++t) prompt.push_back((37 * t + 11 + 5 * i) % started.shape.vocab);
    read_prompt(s, prompt);
    requests[static_cast<size_t>(i)] = {prompt.back(), static_cast<int64_t>(prompt.size()), 7};
    ASSERT_EQ(s.draft(requests[static_cast<size_t>(i)]).code, 0);
    solo[static_cast<size_t>(i)].assign(7, -1);
    solo_probs[static_cast<size_t>(i)].assign(7, 0.0f);
    int32_t count = 0;
    ASSERT_EQ(
        s.draft_end(solo[static_cast<size_t>(i)].data(), solo_probs[static_cast<size_t>(i)].data(), 7, &count)
            .code,
        0);
    ASSERT_EQ(count, 7);
    sessions.push_back(&s);
  }
  std::vector<const model::DraftRequest*> pointers;
  for (const auto& r : requests) pointers.push_back(&r);
  const model::Result r = started.session(0).draft_batch(sessions.data(), pointers.data(), 3);
  ASSERT_EQ(r.code, 0) << r.message;
  for (int32_t i = 0; i < 3; ++i) {
    dense::Session& s = started.session(static_cast<size_t>(i));
    EXPECT_EQ(s.ready_drafts, 7);
    std::vector<int32_t> ids(7, -1);
    std::vector<float> probs(7, 0.0f);
    int32_t count = 0;
    ASSERT_EQ(s.draft_end(ids.data(), probs.data(), 7, &count).code, 0);
    EXPECT_EQ(ids, solo[static_cast<size_t>(i)]) << "session " << i;
    EXPECT_EQ(probs, solo_probs[static_cast<size_t>(i)]) << "session " << i;
  }

  // Forty sessions: 128 rows a batch leave each 3 rows, 2 drafts.
  std::vector<model::ModelSession*> many(40, sessions[0]);
  for (size_t i = 0; i < many.size(); ++i) many[i] = sessions[i % 3];
  std::vector<const model::DraftRequest*> many_requests;
  for (size_t i = 0; i < many.size(); ++i) many_requests.push_back(pointers[i % 3]);
  ASSERT_EQ(started.session(0).draft_batch(many.data(), many_requests.data(), 40).code, 0);
  for (int32_t i = 0; i < 3; ++i) EXPECT_EQ(started.session(static_cast<size_t>(i)).ready_drafts, 2);
}

// Sessions whose MTP history steps and chain steps run batched get the drafts and the history
// cells that each gets alone, bit for bit.
TEST_F(MtpSession, BatchedHistoryAndStepsAreEachSessionsOwn) {
  Qwen35Shape shape;
  shape.mtp = true;
  DraftStarted started(shape, 4, 6);
  ASSERT_EQ(started.result.code, 0) << started.result.message;
  ASSERT_EQ(started.loaded.sessions.size(), 6u);
  // Sessions i and i + 3 hold the same conversation; 0..2 draft alone, 3..5 together.
  std::vector<model::DraftRequest> requests(6);
  std::vector<int64_t> ends(3);
  for (int32_t i = 0; i < 6; ++i) {
    dense::Session& s = started.session(static_cast<size_t>(i));
    std::vector<int32_t> prompt;
    for (int32_t t = 0; t < 8 + 3 * (i % 3); ++t)
      prompt.push_back((37 * t + 11 + 5 * (i % 3)) % started.shape.vocab);
    read_prompt(s, std::vector<int32_t>(prompt.begin(), prompt.end() - 1));
    const int64_t n = static_cast<int64_t>(prompt.size());
    requests[static_cast<size_t>(i)] = {picks_of(s, {prompt.back()}, n - 1)[0], n, 3};
    ends[static_cast<size_t>(i % 3)] = n;
  }
  auto drafts_of = [&](int32_t i) {
    std::vector<int32_t> ids(3, -1);
    std::vector<float> probs(3, 0.0f);
    int32_t count = 0;
    EXPECT_EQ(started.session(static_cast<size_t>(i)).draft_end(ids.data(), probs.data(), 3, &count).code, 0);
    EXPECT_EQ(count, 3);
    return std::make_pair(ids, probs);
  };
  auto round = [&](const char* what) {
    for (int32_t i = 0; i < 3; ++i)
      ASSERT_EQ(started.session(static_cast<size_t>(i)).draft(requests[static_cast<size_t>(i)]).code, 0);
    std::vector<model::ModelSession*> together;
    std::vector<const model::DraftRequest*> pointers;
    for (int32_t i = 3; i < 6; ++i) {
      together.push_back(&started.session(static_cast<size_t>(i)));
      pointers.push_back(&requests[static_cast<size_t>(i)]);
    }
    const model::Result r = started.session(3).draft_batch(together.data(), pointers.data(), 3);
    ASSERT_EQ(r.code, 0) << r.message;
    for (int32_t i = 0; i < 3; ++i)
      EXPECT_EQ(drafts_of(i), drafts_of(i + 3)) << what << ", conversation " << i;
  };
  round("after the prompt");
  // A window of four rows keeps two; the next drafts commit it first.
  for (int32_t i = 0; i < 6; ++i) {
    dense::Session& s = started.session(static_cast<size_t>(i));
    model::DraftRequest& q = requests[static_cast<size_t>(i)];
    const std::vector<int32_t> picks = picks_of(s, {q.last_token, 5, 6, 7}, q.position);
    q = {picks[1], q.position + 2, 3};
  }
  round("after a window");
  const size_t width = static_cast<size_t>(shape.kv_heads * shape.head_dim);
  for (int32_t i = 0; i < 3; ++i) {
    dense::Session& alone = started.session(static_cast<size_t>(i));
    dense::Session& batched = started.session(static_cast<size_t>(i + 3));
    ASSERT_TRUE(alone.sync_cards() && batched.sync_cards());
    for (int64_t p = 0; p < requests[static_cast<size_t>(i)].position; ++p)
      for (int plane = 0; plane < 2; ++plane) {
        std::vector<uint16_t> a(width), b(width);
        auto row = [&](dense::Session& s, std::vector<uint16_t>& out) {
          const size_t pitch = s.card.kv.arrays.empty() ? 2 * width : s.card.kv.first_stride;
          ASSERT_EQ(
              cudaMemcpy(out.data(),
                         static_cast<const char*>(s.card.mtp_kv[plane]) + static_cast<size_t>(p) * pitch,
                         2 * width, cudaMemcpyDeviceToHost),
              cudaSuccess);
        };
        row(alone, a);
        row(batched, b);
        EXPECT_EQ(a, b) << "conversation " << i << " position " << p << " plane " << plane;
      }
  }
}

}  // namespace
}  // namespace trevik::test

namespace trevik::test {
namespace {

// Batch windows of drafting sessions give the bits of their single windows.
TEST(Qwen35DraftingBatchCheck, BatchWindowsOfDraftingSessions) {
  for (const Qwen35Shape& shape : {mtp_shape(1, 1, 256), block_shape(true)}) {
    PackFolder folder;
    pg::PackSpec spec = qwen35_pack_spec(shape);
    randomize_weights(spec, shape);
    const std::string pack = folder.write(spec);
    std::string tokens;
    for (int i = 0; i < 30; ++i)
      tokens += (tokens.empty() ? "" : ",") + std::to_string((37 * i + 11) % shape.vocab);
    const RunResult r =
        run_program({TREVIK_ENGINE_BIN, "generate", "--model", pack, "--tokens", tokens, "--max-new", "4",
                     "--spec", "4", "--diag-batch-check", "--max-running", "2"},
                    folder.path(""));
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find(": PASSED"), std::string::npos) << r.out << r.err;
    EXPECT_EQ(r.out.find("DIFFERS"), std::string::npos) << r.out;
  }
}

// The MTP head's answers at the edges: its chain graphs, the context's end, a position the head
// has no row before, and a model without a drafter.
TEST_F(MtpSession, ChainGraphsAndRefusals) {
  Qwen35Shape shape;
  shape.mtp = true;
  DraftStarted started(shape, 4);
  ASSERT_EQ(started.result.code, 0) << started.result.message;
  dense::Session& s = started.session();
  std::vector<int32_t> prompt;
  for (int32_t t = 0; t < 9; ++t) prompt.push_back((37 * t + 11) % shape.vocab);
  read_prompt(s, prompt);
  EXPECT_EQ(s.card.mtp_pos, 8);
  for (size_t g = dense::kMtpGraphSlot; g < dense::kMtpGraphSlot + 4; ++g)
    EXPECT_FALSE(s.card.graphs[g].recorded());
  model::DraftRequest request{3, 9, 3};
  ASSERT_EQ(s.draft(request).code, 0);
  EXPECT_EQ(s.ready_drafts, 3);
  EXPECT_EQ(s.card.mtp_pos, -1);
  // One graph per chain step, captured at its first use.
  for (size_t g = dense::kMtpGraphSlot; g < dense::kMtpGraphSlot + 3; ++g)
    EXPECT_TRUE(s.card.graphs[g].recorded());
  EXPECT_FALSE(s.card.graphs[dense::kMtpGraphSlot + 3].recorded());
  // The chain replayed from its graphs drafts as the direct run did.
  std::vector<int32_t> first(3), again(3);
  std::vector<float> probs(3);
  int32_t count = 0;
  ASSERT_EQ(s.draft_end(first.data(), probs.data(), 3, &count).code, 0);
  read_prompt(s, prompt);
  ASSERT_EQ(s.draft(request).code, 0);
  ASSERT_EQ(s.draft_end(again.data(), probs.data(), 3, &count).code, 0);
  EXPECT_EQ(again, first);

  // The head saw no row before position 12.
  request.position = 12;
  const model::Result gap = s.draft(request);
  EXPECT_EQ(gap.code, 2);
  EXPECT_EQ(gap.message, "qwen35: the drafter has no row before position 12");
  // One position before the context's end there is nothing to draft.
  read_prompt(s, std::vector<int32_t>(255, 7));
  request.position = 255;
  ASSERT_EQ(s.draft(request).code, 0);
  EXPECT_EQ(s.ready_drafts, 0);
  ASSERT_EQ(s.draft_end(first.data(), probs.data(), 3, &count).code, 0);
  EXPECT_EQ(count, 0);

  DraftStarted plain(Qwen35Shape{}, 4);
  ASSERT_EQ(plain.result.code, 0) << plain.result.message;
  const model::Result none = plain.session().draft(request);
  EXPECT_EQ(none.code, 1);
  EXPECT_EQ(none.message, "qwen35: no drafter is loaded");
  EXPECT_EQ(plain.session().draft_end(first.data(), probs.data(), 3, &count).message,
            "qwen35: no drafter is loaded");
}

// Sampled drafting: which drafter draws inside the window, at what temperature, and when the
// drawn drafts are checked against the block drafter's candidate lists.
TEST_F(BlockSession, SampledDraftingSettings) {
  struct Case {
    const char* what;
    int drafter;  // 1 the MTP head, 2 the block drafter, 3 its UBTree
    bool greedy;
    int32_t top_k;
    uint8_t in_window;
    bool check;
    int32_t rows;
    uint8_t plain_draw;
    float draft_temp;
    int32_t checked_rows;
  };
  const Case cases[] = {
      {"block drafter, sampled in the window", 2, false, 20, 1, true, 8, 0, 0.7f, 7},
      {"without the check", 2, false, 20, 1, false, 8, 0, 0.7f, 0},
      {"a one-row window", 2, false, 20, 1, true, 1, 0, 0.7f, 0},
      {"drawn after the window", 2, false, 20, 0, true, 8, 1, 0.0f, 0},
      {"more than 64 candidates", 2, false, 100, 1, true, 8, 1, 0.0f, 0},
      {"greedy", 2, true, 20, 1, true, 8, 1, 0.0f, 0},
      {"UBTree", 3, false, 20, 1, true, 8, 1, 0.7f, 7},
      {"MTP head", 1, false, 20, 1, true, 8, 0, 0.0f, 0},
  };
  for (int drafter = 1; drafter <= 3; ++drafter) {
    Qwen35Shape shape = drafter == 1 ? Qwen35Shape{} : block_shape(drafter == 3);
    shape.mtp = drafter == 1;
    DraftStarted started(shape, 8);
    ASSERT_EQ(started.result.code, 0) << started.result.message;
    dense::Session& s = started.session();
    for (const Case& c : cases) {
      if (c.drafter != drafter) continue;
      kernels::SamplerParams p;
      p.greedy = c.greedy;
      p.temperature = 0.7f;
      p.top_k = c.top_k;
      p.in_window = c.in_window;
      p.seed = 99;
      model::DecodeRequest request;
      request.count = c.rows;
      request.sampler = &p;
      request.check_drafts = c.check;
      std::string error;
      ASSERT_TRUE(s.sampler_setup(request, error)) << error;
      EXPECT_EQ(s.card.plain_draw, c.plain_draw) << c.what;
      EXPECT_EQ(s.card.draft_temp, c.draft_temp) << c.what;
      EXPECT_EQ(s.card.draft_seed, 99u) << c.what;
      EXPECT_EQ(s.sampler_.draft_rows, c.checked_rows) << c.what;
      if (c.checked_rows > 0) {
        EXPECT_EQ(s.sampler_.draft_tokens, s.card.block_tokens) << c.what;
        EXPECT_EQ(s.sampler_.draft_ids, s.card.candidates[0]) << c.what;
        EXPECT_EQ(s.sampler_.draft_stride, 4) << c.what;
      }
    }
  }
}

// A sampled tree window accepts the path and tokens that the tree's verification against the
// window's rows gives.
TEST_F(BlockSession, SampledTreeWindowsTakeTheVerifiedPath) {
  DraftStarted started(block_shape(true), 8);
  ASSERT_EQ(started.result.code, 0) << started.result.message;
  dense::Session& s = started.session();
  std::vector<int32_t> prompt;
  for (int32_t t = 0; t < 12; ++t) prompt.push_back((37 * t + 11) % started.shape.vocab);
  read_prompt(s, prompt);
  kernels::SamplerParams p;
  p.greedy = false;
  p.temperature = 0.8f;
  p.top_k = 20;
  p.in_window = 1;
  p.seed = 7;
  int64_t position = 12;
  int32_t last = 3;
  int trees = 0;
  for (int round = 0; round < 4; ++round) {
    model::DraftRequest request{last, position, 7};
    ASSERT_EQ(s.draft(request).code, 0);
    std::vector<int32_t> ids(7, -1);
    std::vector<float> probs(7);
    int32_t count = 0;
    ASSERT_EQ(s.draft_end(ids.data(), probs.data(), 7, &count).code, 0);
    ASSERT_GE(count, 1);
    ASSERT_TRUE(s.tree_pending);
    const kernels::DraftTree tree = s.tree;
    std::vector<int32_t> tokens = {last};
    tokens.insert(tokens.end(), ids.begin(), ids.begin() + count);
    std::vector<int32_t> picks(tokens.size(), -1);
    int32_t accepted = -1;
    int32_t last_pick = -1;
    model::DecodeRequest window;
    window.tokens = tokens.data();
    window.count = static_cast<int32_t>(tokens.size());
    window.position = position;
    window.picks = picks.data();
    window.accepted = &accepted;
    window.last_pick = &last_pick;
    window.sampler = &p;
    ASSERT_EQ(s.decode_window(window).code, 0);
    // The verification over the window's logits, run again beside the window.
    void* out = nullptr;
    ASSERT_EQ(cudaMalloc(&out, sizeof(kernels::TreeVerifyOut)), cudaSuccess);
    kernels::tree_verify_sample(s.card.logits, started.shape.vocab, window.count,
                                static_cast<const kernels::DraftTree*>(s.card.tree_dev), s.card.sampled, 0.8f, 7, 0,
                                static_cast<kernels::TreeVerifyOut*>(out), s.card.stream);
    kernels::TreeVerifyOut want{};
    ASSERT_EQ(cudaMemcpyAsync(&want, out, sizeof want, cudaMemcpyDeviceToHost, s.card.stream), cudaSuccess);
    ASSERT_EQ(cudaStreamSynchronize(s.card.stream), cudaSuccess);
    cudaFree(out);
    const int32_t len = std::clamp(want.count, 1, window.count);
    ASSERT_EQ(accepted, len - 1) << "round " << round;
    for (int32_t i = 0; i < len; ++i) {
      EXPECT_EQ(s.path_rows[i], want.node[i]);
      EXPECT_EQ(picks[static_cast<size_t>(i)], want.tok[i]);
      if (i > 0) {
        EXPECT_EQ(tree.parent[want.node[i]], want.node[i - 1]) << "the path follows the tree";
      }
    }
    EXPECT_EQ(last_pick, want.tok[len - 1]);
    ++trees;
    position += len;
    last = last_pick;
  }
  EXPECT_EQ(trees, 4);
}

}  // namespace
}  // namespace trevik::test

namespace trevik::test {
namespace {

// A pack's final normalized hidden rows, which the MTP head reads (a prompt chunk's rows, a
// one-row and a four-row decode window's), each within `bound` of its largest value of the forward
// pass. The forward pass takes the engine's side of the near ties of each row: the engine's cells
// of the last layer (engine_cells), then follow_engine on the row's cells to 1e-5, then on its
// cells and hidden row together (a bf16 residual value of the last layer written the other way
// moves the row by far more than a float rounding of the norm).
void expect_hidden_rows(const Qwen35Shape& pack, double bound, const char* what) {
  Qwen35Shape shape = pack;
  shape.mtp = true;
  DraftStarted started(shape, 4);
  ASSERT_EQ(started.result.code, 0) << started.result.message;
  dense::Session& s = started.session();
  const std::vector<int32_t> tokens = spread_prompt(24, started.shape.vocab);
  const size_t E = static_cast<size_t>(started.shape.embd), prompt = 19;
  // The prompt chunk's rows: the first is the carried row of an earlier call (none here).
  read_prompt(s, std::vector<int32_t>(tokens.begin(), tokens.begin() + prompt));
  std::vector<float> hidden((prompt + 1) * E);
  ASSERT_EQ(cudaMemcpy(hidden.data(), s.model_->pr.mtp_hidden, hidden.size() * 4, cudaMemcpyDeviceToHost),
            cudaSuccess);
  hidden.erase(hidden.begin(), hidden.begin() + static_cast<std::ptrdiff_t>(E));
  for (const auto& [at, rows] : {std::pair<int64_t, size_t>{19, 1}, {20, 4}}) {
    picks_of(s, std::vector<int32_t>(tokens.begin() + at, tokens.begin() + at + static_cast<std::ptrdiff_t>(rows)), at);
    hidden.resize(static_cast<size_t>(at) * E + rows * E);
    ASSERT_EQ(cudaMemcpy(hidden.data() + static_cast<size_t>(at) * E, s.card.mtp_hidden, rows * E * 4,
                         cudaMemcpyDeviceToHost),
              cudaSuccess);
  }
  ASSERT_EQ(s.commit(24, false).code, 0);
  ASSERT_TRUE(s.sync_cards());
  EnginePrompt engine;
  read_engine_prompt(*s.model_, s.card, started.shape, tokens.size(), !s.card.kv.arrays.empty(), engine);
  // The last layer attends: its cells are the only ones read, and the row's own ties follow them.
  ASSERT_EQ(engine.cells.size(), 1u);
  ASSERT_EQ(engine.cells[0].first, shape.layers - 1);

  Qwen35Oracle o(started.shape, started.spec);
  engine.cells_to(o);
  int ties = 0;
  double worst = 0;
  for (size_t p = 0; p < tokens.size(); ++p) {
    o.set_phase(p < prompt ? Phase::chunk : Phase::window);
    const std::vector<float>& cells = engine.cells[0].second[p];
    std::vector<float> got = cells;
    got.insert(got.end(), hidden.begin() + static_cast<std::ptrdiff_t>(p * E),
               hidden.begin() + static_cast<std::ptrdiff_t>((p + 1) * E));
    const int32_t token = tokens[p];
    // The last layer's cells and the hidden row the last step left.
    const auto rows_of = [](const Qwen35Oracle& q) {
      const std::vector<std::vector<double>>& rows = q.layer_rows().back();
      std::vector<double> v = rows[0];
      v.insert(v.end(), rows[1].begin(), rows[1].end());
      const std::vector<double> h = q.hidden();
      v.insert(v.end(), h.begin(), h.end());
      return v;
    };
    const auto run = [&](Qwen35Oracle& q) {
      q.step(token);
      return rows_of(q);
    };
    const auto cells_run = [&](Qwen35Oracle& q) {
      std::vector<double> v = run(q);
      v.resize(cells.size());
      return v;
    };
    // The cells' ties first; the row's own then, from the replay that took them. That replay's
    // first step is the step the cells' follow kept, so where the rows that step left already lie
    // within the follow's bound of the engine's, they are the replay's answer as they stand.
    const Qwen35Oracle before = o;
    follow_engine<Qwen35Oracle>(o, cells_run, got.data(), 1e-5, &ties, true, 64);
    std::vector<double> want = rows_of(o);
    double off = 0;
    for (size_t i = 0; i < want.size(); ++i) off = std::max(off, std::fabs(got[i] - want[i]));
    if (off > 1e-5) {
      Qwen35Oracle again = before;
      for (int64_t k = before.flipped(); k < o.flipped(); ++k) again.flip(o.flip_index(k));
      want = follow_engine<Qwen35Oracle>(again, run, got.data(), 1e-5, &ties, true, 64);
      o = std::move(again);
    }
    double largest = 0, apart = 0;
    for (size_t i = cells.size(); i < got.size(); ++i) {
      largest = std::max(largest, std::fabs(want[i]));
      apart = std::max(apart, std::fabs(want[i] - got[i]));
    }
    EXPECT_LE(apart, bound * largest) << what << ": the hidden row at " << p
                                      << (p < prompt ? " (a prompt row)" : " (a decode window's row)");
    worst = std::max(worst, apart / largest);
  }
  std::printf("%s: %zu hidden rows within %.2g of the largest value (worst %.2g), %d near ties taken to the "
              "engine's side\n",
              what, tokens.size(), bound, worst, ties);
}

// The qwen35moe pack's rows (a GDN layer, then an attention layer, each with routed experts): such
// bf16 residual ties of the last layer move a row by 9e-4 to 4.5e-3 of its largest value; they
// were met in four of the 24 rows. Measured: every row within 1.2e-7 (float rounding of the norm)
// but one prompt row whose three small values lie a bf16 step apart (1.2e-4 of the largest); one
// routed expert's output (the last layer's first pick) scaled by 1.01 in the forward pass puts
// every row 3.8e-3 to 8.5e-3 apart.
constexpr double kHiddenBound = 1e-3;

TEST_F(MtpSession, MoeHiddenRowsFollowTheForwardPass) {
  expect_hidden_rows(moe_shape(), kHiddenBound, "the moe pack");
}

// The dense MTP pack's rows (one attention layer of Q8_0 matrices and a dense feed-forward). Once
// the forward pass holds the engine's bf16 residual row, the row is that residual's norm, which the
// engine takes in float: the sum of squares (at most thirteen roundings in either norm kernel: a
// thread's fused steps, the warp's five, the warps' sums), the mean plus eps (one more), half of
// that through the root, the root and the reciprocal of a window's row (one reciprocal root of a
// prompt row's), and the products by the scale and the weight: at most eleven float roundings
// (2^-24 each, 6.6e-7) of each value, so of the row's largest value. Measured: every row within
// 1.4e-7, two near ties taken; the feed-forward's output scaled by 1.01 in the forward pass puts
// every row 3.1e-3 to 6.4e-3 apart, the attention's value rows scaled by 1.01 4.2e-3 to 7.5e-3.
constexpr double kDenseHiddenBound = 7e-7;

TEST_F(MtpSession, HiddenRowsFollowTheForwardPass) {
  expect_hidden_rows(Qwen35Shape{}, kDenseHiddenBound, "the dense pack");
}
}  // namespace
}  // namespace trevik::test
