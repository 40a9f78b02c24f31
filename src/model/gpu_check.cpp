/*
 * Runs a session over a fixed prompt, records each step's pick and full row of logits, and
 * compares two such recordings. A trace can be written to a file and read back, so the reference
 * and the tested run need not happen in the same process. Feeding the reference's picks as input
 * keeps both runs on the same token sequence, which makes their logits comparable step by step.
 * The comparison covers bit equality, largest logit difference, KL divergence and agreement on the
 * top token, and the report puts these on one line.
 */
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "model/self_checks.h"

namespace trevik::model {

namespace {

constexpr char kMagic[8] = {'T', 'G', 'P', 'U', 'T', 'R', '1', '\0'};
// The 8 magic bytes plus two 64-bit words, vocabulary and step count. It must match what
// write_gpu_trace puts before the ids, because the reader seeks to this offset.
constexpr uint64_t kHeaderBytes = 24;

}  // namespace

Result gpu_check(ModelSession& session, const std::vector<int32_t>& prompt, int64_t steps, uint64_t vocab,
                 GpuTrace& trace, const std::vector<int32_t>* reference) {
  if (prompt.size() < 2) return Result::failed("the GPU check needs a prompt of two tokens or more (--tokens-file)");
  Result r = session.settle();
  if (r.code != 0) return r;
  // Cleared only after the session has settled, so the earlier returns leave the caller's trace as
  // it was.
  trace.ids.clear();
  trace.logits.clear();
  trace.vocab = vocab;
  const int64_t n = static_cast<int64_t>(prompt.size());
  PrefillRequest p;
  p.ids = prompt.data();
  // The last prompt token is held back to be the first decode input. A prompt of 5 tokens prefills
  // positions 0 to 3 and decodes token 4 at position 4, which is why at least two tokens are
  // needed.
  p.count = static_cast<int32_t>(n - 1);
  p.start = 0;
  p.remaining = n - 1;
  p.last_row = p.count;
  r = session.prefill_chunk(p);
  if (r.code != 0) return r;
  session.warm_up();
  // The loop indexes the reference by step, so the run may not be longer than it.
  if (reference) steps = std::min<int64_t>(steps, static_cast<int64_t>(reference->size()));
  // A negative count would turn into a huge size in the cast below.
  steps = std::max<int64_t>(steps, 0);
  // Sized once before the loop: each decode writes its row straight into this buffer through a raw
  // pointer. After a failed step the rows not reached stay zero and ids is shorter than the number
  // of rows.
  trace.logits.assign(static_cast<size_t>(steps) * vocab, 0.0f);
  int32_t input = prompt.back();
  for (int64_t i = 0; i < steps; ++i) {
    int32_t pick = -1;
    DecodeRequest d;
    d.tokens = &input;
    d.count = 1;
    d.position = n - 1 + i;
    d.last_pick = &pick;
    d.logits = trace.logits.data() + static_cast<size_t>(i) * vocab;
    r = session.decode_window(d);
    if (r.code != 0) return r;
    trace.ids.push_back(pick);
    // The recorded id is the session's own pick even when the reference supplies the next input,
    // so one different pick does not push the later steps onto another text.
    input = reference ? (*reference)[static_cast<size_t>(i)] : pick;
  }
  return {};
}

bool write_gpu_trace(const std::string& path, const GpuTrace& trace, std::string& error) {
  // The data goes to a side file first and takes the final name only after every write and the
  // close succeeded, so a failed write does not leave a half-written trace under the requested
  // path.
  const std::string temporary = path + ".partial";
  std::FILE* f = std::fopen(temporary.c_str(), "wb");
  if (!f) {
    error = path + ": cannot write";
    return false;
  }
  const uint64_t count = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(trace.ids.size())));
  bool ok = std::fwrite(kMagic, 1, 8, f) == 8;
  ok = ok && std::fwrite(&trace.vocab, 8, 1, f) == 1;
  ok = ok && std::fwrite(&count, 8, 1, f) == 1;
  ok = ok && std::fwrite(trace.ids.data(), sizeof(int32_t), trace.ids.size(), f) == trace.ids.size();
  ok = ok && std::fwrite(trace.logits.data(), sizeof(float), trace.logits.size(), f) == trace.logits.size();
  // The close comes first in the expression so that it runs even after a failed write. Its result
  // counts because buffered data may reach the disk only here.
  ok = (std::fclose(f) == 0) && ok;
  if (ok) ok = std::rename(temporary.c_str(), path.c_str()) == 0;
  if (!ok) {
    std::remove(temporary.c_str());
    error = path + ": write failed";
    return false;
  }
  return true;
}

bool read_gpu_trace(const std::string& path, GpuTrace& trace, std::string& error) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) {
    error = path + ": cannot read";
    return false;
  }
  // Closes the file as well as setting the error, so every failure after the open has to leave
  // through it.
  auto refuse = [&] {
    std::fclose(f);
    error = path + ": not a GPU check trace";
    return false;
  };
  char magic[8];
  uint64_t vocab = 0, steps = 0;
  if (std::fread(magic, 1, 8, f) != 8 || std::memcmp(magic, kMagic, 8) != 0) return refuse();
  if (std::fread(&vocab, 8, 1, f) != 1 || std::fread(&steps, 8, 1, f) != 1) return refuse();
  // The signed cast refuses 0 and values with the top bit set. Both limits are tested before the
  // sizes are multiplied below.
  if (static_cast<int64_t>(vocab) < 1 || vocab > kMaxTraceVocab || steps > kMaxTraceSteps) return refuse();
  // The file must hold what its header announces before anything is allocated.
  const uint64_t need = kHeaderBytes + 4 * steps + 4 * steps * vocab;
  if (std::fseek(f, 0, SEEK_END) != 0) return refuse();
  const long length = std::ftell(f);
  // For 2 steps and a vocabulary of 3, need is 24 + 8 + 24 = 56 bytes. A longer file is accepted
  // and its tail ignored.
  if (length < 0 || static_cast<uint64_t>(length) < need) return refuse();
  if (std::fseek(f, static_cast<long>(kHeaderBytes), SEEK_SET) != 0) return refuse();
  trace.vocab = vocab;
  trace.ids.assign(steps, 0);
  trace.logits.assign(steps * vocab, 0.0f);
  if (std::fread(trace.ids.data(), sizeof(int32_t), steps, f) != steps) return refuse();
  if (std::fread(trace.logits.data(), sizeof(float), trace.logits.size(), f) != trace.logits.size()) return refuse();
  std::fclose(f);
  return true;
}

GpuCheckResult compare_gpu_traces(const GpuTrace& ref, const GpuTrace& run) {
  GpuCheckResult res;
  if (ref.vocab != run.vocab || static_cast<int64_t>(ref.vocab) <= 0) return res;
  const size_t V = static_cast<size_t>(ref.vocab);
  size_t steps = std::min(ref.ids.size(), run.ids.size());
  // Uses only the steps for which both traces hold an id and a complete row, so a trace cut short
  // is compared over its common prefix.
  steps = std::min({steps, ref.logits.size() / V, run.logits.size() / V});
  res.steps = static_cast<int32_t>(steps);
  if (steps == 0) return res;
  double kld_sum = 0;
  int32_t agree = 0;
  for (size_t i = 0; i < steps; ++i) {
    const float* R = ref.logits.data() + i * V;
    const float* Q = run.logits.data() + i * V;
    // Compares bits, not values: 0.0 and -0.0 count as different here although their logit
    // difference is 0.
    if (std::memcmp(R, Q, V * sizeof(float)) == 0)
      res.bitwise_equal += 1;
    else if (res.first_logit_diff < 0)
      res.first_logit_diff = static_cast<int32_t>(i);
    if (ref.ids[i] != run.ids[i] && res.first_pick_diff < 0) res.first_pick_diff = static_cast<int32_t>(i);
    double mR = -1e300, mQ = -1e300;
    for (size_t j = 0; j < V; ++j) {
      res.max_abs_dlogit = std::max(res.max_abs_dlogit, std::fabs(static_cast<double>(R[j] - Q[j])));
      mR = std::max(mR, static_cast<double>(R[j]));
      mQ = std::max(mQ, static_cast<double>(Q[j]));
    }
    double sR = 0, sQ = 0;
    for (size_t j = 0; j < V; ++j) {
      // Subtracting the row's maximum makes the largest exponent 0, so exp cannot overflow on
      // large logits; the shift cancels out once the log of the sum is subtracted too.
      sR += std::exp(R[j] - mR);
      sQ += std::exp(Q[j] - mQ);
    }
    const double LR = std::log(sR), LQ = std::log(sQ);
    double kld = 0;
    for (size_t j = 0; j < V; ++j) {
      const double r = R[j] - mR - LR;
      const double q = Q[j] - mQ - LQ;
      // KL divergence of the run from the reference, in nats, weighted by the reference's
      // probabilities. For R = (0, 0) and Q = (ln 3, 0) the probabilities are (0.5, 0.5) and
      // (0.75, 0.25), which gives about 0.144.
      kld += std::exp(r) * (r - q);
    }
    kld_sum += kld;
    res.max_step_kld = std::max(res.max_step_kld, kld);
    // Takes the top token from the logits, not from the recorded ids. max_element returns the
    // first maximum, so a tie goes to the lowest index in both rows.
    if (V < 2 || std::max_element(R, R + V) - R == std::max_element(Q, Q + V) - Q) agree += 1;
  }
  res.mean_kld = kld_sum / static_cast<double>(steps);
  res.top1 = static_cast<double>(agree) / static_cast<double>(steps);
  return res;
}

std::string gpu_check_report(const GpuCheckResult& r) {
  const std::string greedy =
      r.first_pick_diff == -1 ? std::string("identical") : "differs from step " + std::to_string(r.first_pick_diff);
  char buf[320];
  std::snprintf(buf, sizeof buf,
                "gpu check: %d steps, %d bitwise equal, greedy %s, max |dlogit| %.3g, KLD %.3g (max step %.3g), "
                "top-1 %.2f%%: %s",
                r.steps, r.bitwise_equal, greedy.c_str(), r.max_abs_dlogit, r.mean_kld, r.max_step_kld,
                r.top1 * 100.0, r.passed() ? "BITWISE" : "DIFFERS");
  return buf;
}

}  // namespace trevik::model
