// The perplexity and scoring gate: the one process-wide holder of the
// --ppl-base file (a llama.cpp KL-divergence base) and the --ppl-out file,
// and of the current run. A `ppl=` run compares the model's rows of a base
// chunk with the base's log-probabilities; a `score=` run writes the
// log-probabilities of a given stream. Rows are written on a background
// task, one at a time, while the next window runs.
#pragma once

#include <cstdint>
#include <cstdio>
#include <future>
#include <string>
#include <vector>

namespace trevik::program::serve {

class PplGate {
 public:
  // Builds the gate from the two paths; a file that does not open stays closed.
  PplGate(const std::string& base_path, const std::string& out_path);
  ~PplGate();
  PplGate(const PplGate&) = delete;
  PplGate& operator=(const PplGate&) = delete;

  bool begin_ppl(int32_t chunk, const int64_t* ids, int64_t count, int64_t vocab, std::string& error);
  bool begin_score(const int64_t* ids, int64_t count, int64_t position, int32_t top, int64_t vocab,
                   std::string& error);
  // Waits for the row in flight, then starts this row's task.
  bool score(int64_t position, std::vector<float> logits, std::string& error);
  // Waits for the row in flight; false with its failure in the error text.
  bool wait_row(std::string& error);
  void flush();

  // The row task: 0 written, 1 a base row or the row's figures failed, 2 the write failed.
  int32_t write_row(int64_t position, const std::vector<float>& logits);
  int32_t write_score_row(int64_t position, const std::vector<float>& logits);
  bool read_all_at(void* buffer, uint64_t bytes, uint64_t offset) const;

  int32_t base_fd = -1;
  std::FILE* out = nullptr;
  int64_t n_ctx = 0;
  int64_t n_vocab = 0;
  int64_t base_vocab = 0;
  int64_t n_chunk = 0;
  int64_t row_words = 0;
  int32_t chunk = -1;
  bool score_mode = false;
  int64_t position = 0;
  int32_t score_top = 0;
  std::vector<int32_t> tokens;
  std::vector<uint16_t> row;
  std::future<int32_t> pending;
};

// The process's gate, built at its first use from the two paths.
PplGate& ppl_gate(const std::string& base_path, const std::string& out_path);

}  // namespace trevik::program::serve
