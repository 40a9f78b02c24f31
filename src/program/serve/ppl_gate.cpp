/*
 * Scores rows of logits and appends one record per row to an output file, either against a
 * llama.cpp KL-divergence base or against a plain token stream. The constructor opens the files,
 * then begin_ppl or begin_score checks the tokens and picks the mode, and score hands each row to
 * a background task. At most one task runs at a time and it reads the gate's members, so whatever
 * changes them first waits for it. A row's failure therefore surfaces one step later, at the next
 * score or wait_row. ppl_gate shares a single instance across the process.
 */
#include "program/serve/ppl_gate.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>

#include "platform/file.h"
#include "platform/log.h"

namespace trevik::program::serve {

namespace {

constexpr const char* kTag = "trevik ppl";

// L = log of the sum of exp(logit - max), plus max: the sum in double of
// single-precision exponentials, the log and the addition in single precision.
float log_sum(const float* logits, int64_t n, float& top, int32_t& top_id) {
  // Needs n of at least 1. The strict comparison below keeps the lowest index among equal maxima.
  top = logits[0];
  top_id = 0;
  for (int64_t i = 1; i < n; ++i) {
    if (logits[i] > top) {
      top = logits[i];
      top_id = static_cast<int32_t>(i);
    }
  }
  double sum = 0.0;
  // Subtracting the maximum makes the largest term exactly 1, so the exponentials cannot overflow.
  // For logits 100 and 100 the sum is 2 and the result about 100.693, while exp(100) does not fit
  // a float.
  for (int64_t i = 0; i < n; ++i) sum += static_cast<double>(std::exp(logits[i] - top));
  return static_cast<float>(std::log(sum)) + top;
}

}  // namespace

PplGate::PplGate(const std::string& base_path, const std::string& out_path) {
  if (out_path.empty()) return;
  out = std::fopen(out_path.c_str(), "ab");
  if (out == nullptr) {
    platform::log_error(kTag, "cannot write %s", out_path.c_str());
    return;
  }
  // Without a base the output stays open, so begin_score still works and only begin_ppl refuses.
  if (base_path.empty()) return;
  base_fd = platform::file_open_read(base_path);
  char magic[8] = {};
  uint32_t ctx = 0;
  int32_t figures[2] = {0, 0};
  uint64_t file_bytes = 0;
  // The header is 20 bytes: 8 of magic, the context length, the vocabulary size and the chunk
  // count. A context of at least 4 leaves one scored row or more per chunk (4 - 1 - 2 = 1).
  bool ok = base_fd >= 0 && read_all_at(magic, 8, 0) && read_all_at(&ctx, 4, 8) &&
            read_all_at(figures, 8, 12) && std::memcmp(magic, "_logits_", 8) == 0 && ctx >= 4 &&
            figures[0] > 0 && figures[1] > 0 && platform::descriptor_state(base_fd, file_bytes);
  if (ok) {
    // The header must describe the file that holds it: its tokens and rows
    // lie inside the file's length.
    const unsigned __int128 c = ctx, v = static_cast<uint32_t>(figures[0]),
                            k = static_cast<uint32_t>(figures[1]);
    const unsigned __int128 words = (v + 1) / 2 * 2 + 4;
    const unsigned __int128 rows = c - 1 - c / 2;
    const unsigned __int128 need = 20 + 4 * c * k + 2 * words * rows * k;
    ok = need <= static_cast<unsigned __int128>(file_bytes);
  }
  if (!ok) {
    platform::log_error(kTag, "%s is not a llama.cpp KL-divergence base", base_path.c_str());
    platform::file_close(base_fd);
    // Marks the base as absent for begin_ppl and keeps the destructor from closing the same
    // descriptor twice.
    base_fd = -1;
    return;
  }
  n_ctx = ctx;
  // begin_score may later replace n_vocab; base_vocab keeps the base's own size so that begin_ppl
  // can restore it.
  n_vocab = base_vocab = figures[0];
  n_chunk = figures[1];
  row_words = (n_vocab + 1) / 2 * 2 + 4;
}

PplGate::~PplGate() {
  // The task uses this object and both files, so it must end before they are closed.
  if (pending.valid()) pending.wait();
  if (out != nullptr) std::fclose(out);
  platform::file_close(base_fd);
}

bool PplGate::read_all_at(void* buffer, uint64_t bytes, uint64_t offset) const {
  return platform::file_read_exact_at(base_fd, buffer, bytes, offset);
}

bool PplGate::begin_ppl(int32_t c, const int64_t* ids, int64_t count, int64_t vocab, std::string& error) {
  // The running task reads tokens and score_mode, so it has to finish before either changes. Its
  // result code is dropped here; a caller that wants the last row's error calls wait_row first.
  if (pending.valid()) pending.get();
  score_mode = false;
  if (base_fd < 0 || out == nullptr) {
    error = "ppl: --ppl-base / --ppl-out not set or not readable";
    return false;
  }
  if (vocab != base_vocab) {
    error = "ppl: the base has another vocabulary size";
    return false;
  }
  if (c < 0 || c >= n_chunk) {
    error = "ppl: chunk out of range";
    return false;
  }
  // With a context of 8 the prompt is tokens 0 to 4. Position 4 is the first one scored and
  // predicts token 5; the last is position 6, predicting token 7.
  if (count != n_ctx / 2 + 1) {
    error = "ppl: the prompt must be the chunk's first n_ctx/2 + 1 tokens";
    return false;
  }
  tokens.assign(static_cast<size_t>(n_ctx), 0);
  if (!read_all_at(tokens.data(), static_cast<uint64_t>(4 * n_ctx),
                   static_cast<uint64_t>(20 + 4 * c * n_ctx))) {
    error = "ppl: reading the chunk tokens failed";
    return false;
  }
  // write_row indexes logits and the base row with these tokens and tests only the upper bound, so
  // negative ids must be stopped here.
  for (const int32_t t : tokens) {
    if (t < 0 || t >= base_vocab) {
      error = "ppl: a chunk token is outside the vocabulary";
      return false;
    }
  }
  for (int64_t i = 0; i < count; ++i) {
    if (ids[i] != tokens[static_cast<size_t>(i)]) {
      error = "ppl: the prompt differs from the chunk tokens";
      return false;
    }
  }
  chunk = c;
  n_vocab = base_vocab;
  return true;
}

bool PplGate::begin_score(const int64_t* ids, int64_t count, int64_t p, int32_t top, int64_t vocab,
                          std::string& error) {
  if (pending.valid()) pending.get();
  if (out == nullptr) {
    error = "score: --ppl-out not set or not writable";
    return false;
  }
  // The scored position needs a successor to predict: with 10 tokens, 0 to 8 are allowed.
  if (p < 0 || p >= count - 1) {
    error = "score: the scored position is not inside the stream";
    return false;
  }
  // As an unsigned number a negative value becomes very large, so one comparison rejects both
  // ends.
  if (static_cast<uint32_t>(top) > 256) {
    error = "score: score_top is 0 (the whole row) to 256";
    return false;
  }
  tokens.assign(static_cast<size_t>(count), 0);
  for (int64_t i = 0; i < count; ++i) {
    if (ids[i] < 0 || ids[i] >= vocab) {
      error = "score: a token outside the vocabulary";
      return false;
    }
    tokens[static_cast<size_t>(i)] = static_cast<int32_t>(ids[i]);
  }
  score_mode = true;
  position = p;
  score_top = top;
  n_vocab = vocab;
  return true;
}

bool PplGate::wait_row(std::string& error) {
  if (!pending.valid()) return true;
  // get also empties the future, so an error is reported once and a second call returns true.
  const int32_t code = pending.get();
  if (code == 0) return true;
  error = code == 2 ? "ppl: writing a row failed" : "ppl: reading a base row failed";
  return false;
}

bool PplGate::score(int64_t p, std::vector<float> logits, std::string& error) {
  // Waiting first keeps the rows in the order of the calls. If the previous row failed, its error
  // is returned and the new row is not scored.
  if (!wait_row(error)) return false;
  // The task shares ownership of the logits, which keeps them alive after this call has returned.
  auto owned = std::make_shared<std::vector<float>>(std::move(logits));
  pending = std::async(std::launch::async, [this, p, owned] { return write_row(p, *owned); });
  return true;
}

void PplGate::flush() {
  if (out != nullptr) std::fflush(out);
}

int32_t PplGate::write_row(int64_t p, const std::vector<float>& logits) {
  if (score_mode) return write_score_row(p, logits);
  const int64_t half = n_ctx / 2;
  const int64_t k = p - half;
  if (chunk < 0 || k < 0 || k >= n_ctx - 1 - half || p + 1 >= static_cast<int64_t>(tokens.size()) ||
      static_cast<int64_t>(logits.size()) < n_vocab)
    return 1;
  const int32_t next = tokens[static_cast<size_t>(p + 1)];
  if (next >= n_vocab) return 1;
  row.assign(static_cast<size_t>(row_words), 0);
  // Rows follow the header and the tokens of every chunk. With context 8, vocabulary 5 and 2
  // chunks they begin at byte 84; chunk 1 with k = 0 is row 3 of 20 bytes each, at byte 144.
  const uint64_t offset =
      static_cast<uint64_t>(20 + 4 * n_ctx * n_chunk) +
      2 * static_cast<uint64_t>(row_words) * static_cast<uint64_t>(k + chunk * (n_ctx - 1 - half));
  if (!read_all_at(row.data(), 2 * static_cast<uint64_t>(row_words), offset)) return 1;
  float s = 0.0f, m = 0.0f;
  // A row opens with two floats, scale and offset, in its first four 16-bit words; each q value
  // then gives the log-probability q * s + m. memcpy reads the floats without breaking aliasing
  // rules.
  std::memcpy(&s, row.data(), 4);
  std::memcpy(&m, row.data() + 2, 4);
  const uint16_t* q = row.data() + 4;
  float top = 0.0f;
  int32_t model_top = 0;
  const float l = log_sum(logits.data(), n_vocab, top, model_top);
  int32_t base_top = 0;
  float base_best = static_cast<float>(q[0]) * s + m;
  double kl = 0.0;
  for (int64_t i = 0; i < n_vocab; ++i) {
    const float b = static_cast<float>(q[i]) * s + m;
    if (b > base_best) {
      base_best = b;
      base_top = static_cast<int32_t>(i);
    }
    // Adds p * (log p - log q) with the base as p and the model as q, whose log-probability is the
    // logit minus l. Tokens at or below -16 in the base are left out of the sum.
    if (b > -16.0f) kl += static_cast<double>(std::exp(b) * (b - logits[static_cast<size_t>(i)] + l));
  }
  const float model_nll = l - logits[static_cast<size_t>(next)];
  const float base_nll = -(static_cast<float>(q[next]) * s + m);
  const float diff = std::fabs((logits[static_cast<size_t>(base_top)] - l) - base_best);
  const int written = std::fprintf(
      out, "%d\t%lld\t%d\t%.6f\t%.6f\t%.7g\t%d\t%lld\t%lld\t%.6f\n", chunk, static_cast<long long>(p), next,
      static_cast<double>(model_nll), static_cast<double>(base_nll), kl, model_top == base_top ? 1 : 0,
      static_cast<long long>(model_top), static_cast<long long>(base_top), static_cast<double>(diff));
  // Each row reaches the file before the next is taken: a full disk shows
  // at the row that did not fit.
  return written > 0 && std::fflush(out) == 0 ? 0 : 2;
}

int32_t PplGate::write_score_row(int64_t p, const std::vector<float>& logits) {
  if (out == nullptr || n_vocab <= 0 || p < 0 || p + 1 >= static_cast<int64_t>(tokens.size()) ||
      static_cast<int64_t>(logits.size()) < n_vocab)
    return 1;
  const int32_t next = tokens[static_cast<size_t>(p + 1)];
  if (next < 0 || next >= n_vocab) return 1;
  float top = 0.0f;
  int32_t top_id = 0;
  const float l = log_sum(logits.data(), n_vocab, top, top_id);
  // A top of 0 writes a binary record instead of a text line: 8 bytes of position, 4 of token,
  // then one float per vocabulary entry. For 5 entries that is 32 bytes.
  if (score_top == 0) {
    const int64_t at = p;
    std::vector<float> lp(static_cast<size_t>(n_vocab));
    for (int64_t i = 0; i < n_vocab; ++i) lp[static_cast<size_t>(i)] = logits[static_cast<size_t>(i)] - l;
    const bool ok = std::fwrite(&at, 8, 1, out) == 1 && std::fwrite(&next, 4, 1, out) == 1 &&
                    std::fwrite(lp.data(), 4, lp.size(), out) == lp.size();
    return ok && std::fflush(out) == 0 ? 0 : 2;
  }
  std::string text = platform::format_string("%lld\t%d\t%.6f\t%.6f", static_cast<long long>(p), next,
                                             static_cast<double>(logits[static_cast<size_t>(next)] - l),
                                             static_cast<double>(l));
  std::vector<int32_t> order(static_cast<size_t>(n_vocab));
  for (int64_t i = 0; i < n_vocab; ++i) order[static_cast<size_t>(i)] = static_cast<int32_t>(i);
  const size_t k = std::min<size_t>(static_cast<size_t>(score_top), order.size());
  // Only the first k places are sorted, which is cheaper than a full sort of the vocabulary. Equal
  // logits are ordered by the smaller id, so the output is repeatable.
  std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(k), order.end(),
                    [&](int32_t a, int32_t b) {
                      const float x = logits[static_cast<size_t>(a)], y = logits[static_cast<size_t>(b)];
                      return x > y || (x == y && a < b);
                    });
  for (size_t i = 0; i < k; ++i) {
    text += platform::format_string("\t%d:%.6f", order[i],
                                    static_cast<double>(logits[static_cast<size_t>(order[i])] - l));
  }
  text += '\n';
  return std::fwrite(text.data(), 1, text.size(), out) == text.size() && std::fflush(out) == 0 ? 0 : 2;
}

PplGate& ppl_gate(const std::string& base_path, const std::string& out_path) {
  static std::once_flag once;
  static std::unique_ptr<PplGate> gate;
  // The first call fixes both paths; later calls get the same gate whatever they pass. call_once
  // lets several threads arrive together and still build it once.
  std::call_once(once, [&] { gate = std::make_unique<PplGate>(base_path, out_path); });
  return *gate;
}

}  // namespace trevik::program::serve
