// PleTable: the host side of the per-layer embedding lookup. It opens the table file (a GGUF file
// holding `per_layer_token_embd.weight`, and `per_layer_token_embd.head_bias` for EXL3R rows),
// decodes rows of six storage types into floats, and serves them from memory (the file mapping,
// or a copy staged and locked in RAM) or straight from the SSD through a PleReader, with a
// read-ahead queue of up to 64 tokens.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ngram/ple_reader.h"
#include "ngram/ple_rows.h"

namespace trevik::pack {
class GgufFile;
}

namespace trevik::ngram {

struct PleOpenOptions {
  int32_t mode = 1;           // 0: rows from the SSD through the reader; 1: rows in memory
  int32_t max_inflight = 64;  // direct reads in flight
  uint64_t cache_rows = 0;    // the reader's row cache
  bool stage_in_ram = false;  // mode 1: copy the rows into RAM and lock them
  double keep_alive_idle_ms = 0;
  double keep_alive_window_s = 0;
  PleHash hash;
};

// What the device-resident table needs of rows in memory.
struct PleDeviceView {
  const uint8_t* rows = nullptr;
  uint64_t row_count = 0;
  int32_t row_bytes = 0;
  int32_t width = 0;
  int32_t kind = 0;  // 0 IQ4_NL, 1 EXL3R, 2 Q8_0
  int32_t k_bits = 0;
  const float* head_bias = nullptr;  // EXL3R only
  const float* codebook = nullptr;   // 1021 floats
};

class PleTable {
 public:
  static constexpr int kQueueTokens = 64;
  static constexpr int kWidestRow = 320;

  PleTable();
  ~PleTable();
  PleTable(const PleTable&) = delete;
  PleTable& operator=(const PleTable&) = delete;

  // Reads the hash parameters of an opened model; returns the first failure's text (empty on
  // success, and only then is `out` written).
  static std::string read_keys(const pack::GgufFile& model, PleHash& out);

  bool open(const std::string& path, std::string& error, const PleOpenOptions& options);
  void close();

  // 16 x n rows of W floats for the keys of n tokens; keys past the table give zeros.
  bool gather_rows(const PleRowKey* keys, int64_t n, float* out, std::string& error);
  void queue_token(const PleRowKey& key);
  void prefetch(const PleRowKey* keys, int64_t n);
  bool gather_batch(const PleRowKey* keys, int64_t n, float* out, std::string& error);
  // Reads the rows into the reader's cache without decoding them (mode 0).
  bool gather_direct(const PleRowKey* keys, int64_t n, std::string& error);

  void decode_row(uint32_t key, const uint8_t* src, float* out) const;

  // Before a server's first decode window: the read-ahead queue emptied, every read the start's
  // own windows left in flight waited for. A queue still holding other tokens would leave the
  // first windows without read-ahead (a window's prefetch reads only behind a matching queue).
  void prepare_decode();

  bool ready() const;
  uint64_t rows() const { return rows_; }
  int width() const { return width_; }
  int mode() const { return mode_; }
  bool locked() const { return locked_; }
  int row_bytes() const { return row_bytes_; }
  int32_t type_code() const { return type_; }
  std::string type_name() const;
  uint64_t cache_capacity() const;
  void note_read();
  void set_delay_us(double delay_us);
  std::string log_stats() const;
  bool device_view(PleDeviceView& out) const;
  const PleHash& hash() const { return hash_; }
  // Tokens now in the read-ahead queue (tests).
  int queued() const;

 private:
  void submit(const PleRowKey* keys, int m);  // under queue_mutex_
  void drain();
  void reset();

  std::unique_ptr<pack::GgufFile> file_;
  const uint8_t* rows_ptr_ = nullptr;
  uint64_t rows_ = 0;
  int32_t type_ = kPleIq4Nl;
  int row_bytes_ = 90;
  int width_ = 160;
  int k_bits_ = 0;
  int mode_ = 1;
  bool locked_ = false;
  bool mapped_ = false;  // rows read from the file mapping
  PleHash hash_;
  std::vector<float> head_bias_;
  std::unique_ptr<PleReader> reader_;

  mutable std::mutex queue_mutex_;
  PleRowKey queued_keys_[kQueueTokens];
  uint32_t tickets_[kQueueTokens];
  int queued_ = 0;
  int ticket_count_ = 0;
  // A gather or drain that has taken the queue's tickets still uses the staging rows until its
  // waits end and its rows are decoded; queue calls wait for that.
  bool staging_busy_ = false;
  std::condition_variable staging_free_;
  std::vector<uint8_t> staging_;
};

}  // namespace trevik::ngram
