// PleTable: opening, gathering, the read-ahead queue and the statistics line.
#include "ngram/ple_table.h"

#include <algorithm>
#include <atomic>
#include <thread>
#include <cstdio>
#include <cstring>

#include "pack/gguf.h"
#include "pack/model_identity.h"

namespace trevik::ngram {

namespace {

// Opens one embedding tensor, checks its type, shape and extent, and decodes its rows from the
// file mapping, a staged RAM copy or reads by a PleReader. In reader mode, queue_token and
// prefetch start reads into the staging rows ahead of need; gather_batch uses them if its keys
// match the front of the queue, and otherwise drains the queue and reads anew. Waiting and
// decoding happen with queue_mutex_ released, so staging_busy_ keeps the staging rows from reuse
// meanwhile. Large gathers from staged RAM are split over a small thread pool.
constexpr const char* kWeight = "per_layer_token_embd.weight";
constexpr const char* kBias = "per_layer_token_embd.head_bias";

// Reads a hash array of `expected` integers; returns the failure's text.
std::string read_hash_array(const pack::GgufFile& model, const std::string& key, uint64_t* out, size_t expected) {
  const pack::GgufValue* v = model.find(key);
  if (v == nullptr || v->type != pack::gguf_type::ARRAY) return "missing " + key;
  // The count must match exactly, because out is a fixed array in PleHash with one slot per
  // expected value.
  if (v->length != expected || v->elements.size() != expected)
    return key + " has " + std::to_string(v->length) + " values, the engine hashes " + std::to_string(expected);
  for (size_t i = 0; i < expected; ++i) out[i] = static_cast<uint64_t>(v->elements[i].integer);
  return {};
}

// A bytewise compare is exact here: the key is 16 packed 32-bit integers, with no padding.
bool same_key(const PleRowKey& a, const PleRowKey& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Three workers that decode chunks of a gather alongside the calling thread. One gather at a
// time; a worker copies the job of a generation it has not served and claims chunks only while
// that job lasts.
class RowDecodePool {
 public:
  using Fn = void (*)(void* data, int64_t chunk);

  // Made once and never destroyed: its workers wait on it for the life of the process.
  static RowDecodePool& get() {
    static RowDecodePool* pool = new RowDecodePool;
    return *pool;
  }

  // Runs fn once for each chunk and returns only when all have finished, so data may live on the
  // caller's stack.
  void run(Fn fn, void* data, int64_t chunks) {
    // There is a single job slot, so a second caller waits here until the first job is complete.
    std::lock_guard<std::mutex> one(submit_);
    uint64_t generation;
    {
      std::lock_guard<std::mutex> lock(job_mutex_);
      generation = ++generation_;
      done_.store(0);
      // The lower half counts chunks from 0. In generation 5 the word starts at 5 << 32, and a
      // claim that finds (5 << 32) + 2 takes chunk 2.
      claim_.store((generation & 0xffffffffu) << 32);
      fn_ = fn;
      data_ = data;
      chunks_ = chunks;
    }
    job_cv_.notify_all();
    // The caller claims chunks too, so the job completes even if no worker wakes in time.
    work(generation, fn, data, chunks);
    while (done_.load(std::memory_order_acquire) < chunks) std::this_thread::yield();
  }

 private:
  RowDecodePool() {
    for (int i = 0; i < 3; ++i) std::thread([this] { loop(); }).detach();
  }

  // Claims carry the generation in their upper half: a worker still holding an earlier job can
  // never take a chunk of a later one.
  void work(uint64_t generation, Fn fn, void* data, int64_t chunks) {
    uint64_t v = claim_.load();
    while (true) {
      // Leaves when a newer job has replaced this one or no chunk is left to claim.
      if ((v >> 32) != (generation & 0xffffffffu) || static_cast<int64_t>(v & 0xffffffffu) >= chunks) return;
      // A failed exchange reloads v, so the generation and the bound are checked again before the
      // next try.
      if (!claim_.compare_exchange_weak(v, v + 1)) continue;
      fn(data, static_cast<int64_t>(v & 0xffffffffu));
      // The release pairs with the acquire load in run, which makes the chunk's output visible to
      // the caller once it sees the full count.
      done_.fetch_add(1, std::memory_order_release);
      v = claim_.load();
    }
  }

  void loop() {
    uint64_t served = 0;
    while (true) {
      Fn fn;
      void* data;
      int64_t chunks;
      {
        std::unique_lock<std::mutex> lock(job_mutex_);
        // Comparing generations means a notification sent while this worker was busy is not lost.
        // A worker that missed several jobs joins only the latest.
        job_cv_.wait(lock, [&] { return generation_ != served; });
        served = generation_;
        fn = fn_;
        data = data_;
        chunks = chunks_;
      }
      work(served, fn, data, chunks);
    }
  }

  std::mutex submit_, job_mutex_;
  std::condition_variable job_cv_;
  uint64_t generation_ = 0;
  Fn fn_ = nullptr;
  void* data_ = nullptr;
  int64_t chunks_ = 0;
  std::atomic<uint64_t> claim_{0};
  std::atomic<int64_t> done_{0};
};

}  // namespace

// Room for the full queue at the widest row: 64 tokens * 16 rows * 320 bytes = 327680 bytes. The
// 320 is a BF16 row of 160 values.
PleTable::PleTable() : staging_(static_cast<size_t>(kQueueTokens) * 16 * kWidestRow) {}

PleTable::~PleTable() { close(); }

std::string PleTable::read_keys(const pack::GgufFile& model, PleHash& out) {
  PleHash h = out;
  std::string errors[3] = {
      read_hash_array(model, "qwen4exp.ple.layer_multipliers", h.multipliers, 3),
      read_hash_array(model, "qwen4exp.ple.head_vocab_sizes", h.head_vocab_sizes, 16),
      read_hash_array(model, "qwen4exp.ple.head_offsets", h.head_offsets, 16),
  };
  for (const auto& e : errors)
    if (!e.empty()) return e;
  // Both hashes divide by every head's size.
  for (const uint64_t s : h.head_vocab_sizes)
    if (s == 0) return "qwen4exp.ple.head_vocab_sizes has a zero entry";
  const pack::GgufValue* eos = model.find("qwen4exp.ple.eos_token_id");
  // A model without this key gets the same default as PleHash.
  h.eos_token_id = eos ? static_cast<int32_t>(static_cast<uint32_t>(eos->integer)) : 248044;
  out = h;
  return {};
}

// Returns the fields to their closed state; 90 bytes is an IQ4_NL row of 160 values. hash_ and the
// queue are left alone.
void PleTable::reset() {
  file_.reset();
  rows_ptr_ = nullptr;
  rows_ = 0;
  type_ = kPleIq4Nl;
  row_bytes_ = 90;
  width_ = 160;
  k_bits_ = 0;
  mode_ = 1;
  locked_ = false;
  mapped_ = false;
  head_bias_.clear();
}

void PleTable::close() {
  // Queued reads write into staging_, so they are waited for while the reader still exists.
  drain();
  if (reader_) reader_->close();
  reader_.reset();
  reset();
}

bool PleTable::open(const std::string& path, std::string& error, const PleOpenOptions& options) {
  close();
  hash_ = options.hash;
  try {
    file_ = std::make_unique<pack::GgufFile>(path);
  } catch (const std::exception& e) {
    error = e.what();
    reset();
    return false;
  }
  // Shared exit for failed checks: it records the text and undoes whatever open has set so far.
  auto refuse = [&](const std::string& text) {
    error = text;
    close();
    return false;
  };
  const pack::GgufTensor* t = nullptr;
  for (const auto& tensor : file_->tensors)
    if (tensor.name == kWeight) {
      t = &tensor;
      break;
    }
  if (t == nullptr) return refuse(std::string(kWeight) + " is not in " + path);
  // Whole 32-value blocks keep the block decoders within the row, and the 160 limit is what the
  // staging buffer is sized for.
  if (t->dims.size() != 2 || t->dims[0] % 32 != 0 || t->dims[0] < 32 || t->dims[0] > 160)
    return refuse(std::string(kWeight) + " has an unexpected shape (rows of whole 32-value blocks, at most 160)");
  const int W = static_cast<int>(t->dims[0]);
  const std::string name = pack::tensor_type_name(t->type);
  int32_t code = -1;
  int K = 0;
  const char* names[5] = {"IQ4_NL", "Q5_0", "Q5_1", "Q8_0", "BF16"};
  for (int i = 0; i < 5; ++i)
    if (name == names[i]) code = i;
  // The type number carries K: 181 to 188 mean 1 to 8 bits, so 184 gives K = 4.
  if (code < 0 && t->type >= 181 && t->type <= 188) {
    code = kPleExl3r;
    K = static_cast<int>(t->type) - 180;
  }
  if (code < 0)
    return refuse(std::string(kWeight) + " is " + name + ", not IQ4_NL, Q5_0, Q5_1, Q8_0, BF16 or EXL3R_<K>");
  // Tensor offsets are relative to the start of the data section, so the checks below compare
  // against its length.
  const uint64_t data_bytes = file_->size - file_->data_offset;
  if (code == kPleExl3r) {
    const pack::GgufTensor* b = file_->find_tensor(kBias);
    if (b == nullptr || b->type != 1 || b->dims.size() != 2 || b->dims[0] != static_cast<uint64_t>(W) || b->dims[1] != 16)
      return refuse(std::string(kBias) + " (F16, row width x 16) is not in " + path);
    // The bias takes 16 rows of W two-byte values, hence W * 32 bytes. Testing the offset first
    // keeps the subtraction from wrapping.
    if (b->offset > data_bytes || data_bytes - b->offset < static_cast<uint64_t>(W) * 32)
      return refuse(std::string(kBias) + " lies outside " + path);
    // The bias is copied out as floats, so it outlives the mapping that two of the three modes
    // drop.
    head_bias_.resize(static_cast<size_t>(W) * 16);
    const uint8_t* src = file_->tensor_data(*b);
    for (size_t i = 0; i < head_bias_.size(); ++i)
      head_bias_[i] = f16_to_f32(static_cast<uint16_t>(src[2 * i] | src[2 * i + 1] << 8));
  }
  type_ = code;
  k_bits_ = K;
  width_ = W;
  row_bytes_ = ple_row_bytes(code, W, K);
  rows_ = t->dims[1];
  // Rows x row bytes may exceed 64 bits for a crafted directory: compare by division first.
  const uint64_t rb = static_cast<uint64_t>(row_bytes_);
  // A lone tensor must fill the data section exactly: 1000 rows of 90 bytes need 90000 bytes, no
  // more and no fewer. With other tensors present it only has to fit behind its offset.
  const bool only = file_->tensors.size() == 1;
  const bool fits = rows_ <= data_bytes / rb &&
                    (only ? rows_ * rb == data_bytes : t->offset <= data_bytes && rows_ * rb <= data_bytes - t->offset);
  if (!fits) {
    char text[256];
    std::snprintf(text, sizeof text,
                  "PLE table size mismatch: %llu rows x %d B = %llu at offset %llu, but the file holds %llu from "
                  "data_start %llu",
                  static_cast<unsigned long long>(rows_), row_bytes_, static_cast<unsigned long long>(rows_ * rb),
                  static_cast<unsigned long long>(t->offset), static_cast<unsigned long long>(data_bytes),
                  static_cast<unsigned long long>(file_->range_offset + file_->data_offset));
    return refuse(text);
  }
  // Worked out before file_ can be released, because t points into it. The reader opens the path
  // itself and needs the position within the whole file.
  const uint64_t file_offset = file_->range_offset + file_->data_offset + t->offset;
  rows_ptr_ = file_->tensor_data(*t);
  if (options.mode == 0) {
    // The mapping is given up in this mode, and rows_ptr_ is cleared because it pointed into it.
    file_.reset();
    rows_ptr_ = nullptr;
    reader_ = std::make_unique<PleReader>();
    if (!reader_->open_direct(path, file_offset, rows_, static_cast<uint32_t>(options.max_inflight),
                              options.cache_rows, error, static_cast<uint32_t>(row_bytes_))) {
      close();
      return false;
    }
    reader_->keep_awake(options.keep_alive_idle_ms, options.keep_alive_window_s);
  } else if (options.stage_in_ram) {
    file_.reset();
    rows_ptr_ = nullptr;
    reader_ = std::make_unique<PleReader>();
    if (!reader_->open_ram(path, file_offset, rows_, error, static_cast<uint32_t>(row_bytes_), true)) {
      close();
      return false;
    }
    // From here the gathers treat the staged copy like the mapping, except that mapped_ stays
    // false: no prefetch calls, and the decode pool may be used.
    rows_ptr_ = static_cast<const uint8_t*>(reader_->rows_in_ram());
    locked_ = reader_->locked();
  } else {
    mapped_ = true;
  }
  // Any mode other than 0 counts as rows in memory.
  mode_ = options.mode == 0 ? 0 : 1;
  return true;
}

bool PleTable::ready() const { return rows_ptr_ != nullptr || (reader_ && reader_->is_open()); }

std::string PleTable::type_name() const {
  if (type_ == kPleExl3r) return "EXL3R_" + std::to_string(k_bits_);
  const char* names[5] = {"IQ4_NL", "Q5_0", "Q5_1", "Q8_0", "BF16"};
  return names[type_];
}

uint64_t PleTable::cache_capacity() const { return mode_ == 0 && reader_ && reader_->is_open() ? reader_->cache_capacity() : 0; }

void PleTable::note_read() {
  if (reader_) reader_->note_read();
}

void PleTable::set_delay_us(double delay_us) {
  if (reader_) reader_->set_delay_us(delay_us);
}

void PleTable::decode_row(uint32_t key, const uint8_t* src, float* out) const {
  ple_decode_row(type_, width_, k_bits_, key, src, out, head_bias_.data(), hash_);
}

bool PleTable::gather_rows(const PleRowKey* keys, int64_t n, float* out, std::string& error) {
  const int64_t count = 16 * n;
  const auto* ids = reinterpret_cast<const uint32_t*>(keys);
  // The pool is used from 1024 rows up, which is 64 tokens; smaller gathers stay on this thread.
  if (mode_ == 1 && rows_ptr_ != nullptr && !mapped_ && count >= 1024) {
    // Rows staged in RAM: chunks of 128 rows on the decode pool and the calling thread.
    struct Job {
      const PleTable* table;
      const uint32_t* ids;
      float* out;
      int64_t count;
    } job{this, ids, out, count};
    // Chunks write disjoint parts of out, so they need no lock. 65 tokens make 1040 rows and 9
    // chunks, the last with 16 rows.
    RowDecodePool::get().run(
        [](void* data, int64_t chunk) {
          const Job& j = *static_cast<const Job*>(data);
          const int W = j.table->width_;
          for (int64_t i = 128 * chunk; i < std::min(j.count, 128 * chunk + 128); ++i) {
            float* row = j.out + i * W;
            if (j.ids[i] >= j.table->rows_)
              std::fill(row, row + W, 0.f);
            else
              j.table->decode_row(j.ids[i], j.table->rows_ptr_ + static_cast<uint64_t>(j.ids[i]) * j.table->row_bytes_,
                                  row);
          }
        },
        &job, (count + 127) / 128);
    return true;
  }
  if (mode_ == 1) {
    for (int64_t start = 0; start < count; start += 256) {
      const int64_t end = std::min(count, start + 256);
      // Rows of the mapping are prefetched 256 at a time, or 16 tokens, right before that group is
      // decoded.
      if (mapped_) prefetch_table_rows(rows_ptr_, rows_, static_cast<uint32_t>(row_bytes_), ids + start, end - start);
      for (int64_t i = start; i < end; ++i) {
        float* row = out + i * width_;
        if (rows_ptr_ == nullptr || ids[i] >= rows_)
          std::fill(row, row + width_, 0.f);
        else
          decode_row(ids[i], rows_ptr_ + static_cast<uint64_t>(ids[i]) * row_bytes_, row);
      }
    }
    return true;
  }
  if (!reader_ || !reader_->is_open()) {
    error = "ple: the table is not open";
    return false;
  }
  // One slot for each requested row, in request order, so duplicate keys get separate slots. The
  // buffer must stay alive until the wait returns.
  std::vector<uint8_t> buffer(static_cast<size_t>(count) * row_bytes_, 0);
  const uint32_t ticket = reader_->gather(ids, static_cast<uint64_t>(count), buffer.data());
  if (!reader_->wait(ticket, error)) return false;
  for (int64_t i = 0; i < count; ++i) {
    float* row = out + i * width_;
    if (ids[i] >= rows_)
      std::fill(row, row + width_, 0.f);
    else
      decode_row(ids[i], buffer.data() + i * row_bytes_, row);
  }
  return true;
}

// Requires queue_mutex_ held, staging_busy_ false, an open reader and queued_ + m within
// kQueueTokens. A call adds one ticket for at least one token, so the tickets fit whenever the
// tokens do.
void PleTable::submit(const PleRowKey* keys, int m) {
  std::memcpy(&queued_keys_[queued_], keys, sizeof(PleRowKey) * m);
  // A token's queue slot fixes its staging place: slot 3 with 90-byte rows starts at 3 * 16 * 90 =
  // 4320.
  uint8_t* dst = staging_.data() + static_cast<size_t>(queued_) * 16 * row_bytes_;
  tickets_[ticket_count_++] = reader_->gather(reinterpret_cast<const uint32_t*>(keys), 16ull * m, dst);
  queued_ += m;
}

// Starts the reads of one token ahead of need. A key already queued is ignored; a full queue is
// emptied, losing its read-ahead, and the token is then tried again.
void PleTable::queue_token(const PleRowKey& key) {
  if (mode_ != 0 || !reader_ || !reader_->is_open()) {
    if (mapped_) prefetch_table_rows(rows_ptr_, rows_, static_cast<uint32_t>(row_bytes_), key.rows, 16);
    return;
  }
  while (true) {
    {
      std::unique_lock<std::mutex> lock(queue_mutex_);
      // The staging rows may still be read by a gather that took the queue.
      staging_free_.wait(lock, [&] { return !staging_busy_; });
      for (int i = 0; i < queued_; ++i)
        if (same_key(queued_keys_[i], key)) return;
      if (queued_ < kQueueTokens) {
        submit(&key, 1);
        return;
      }
    }
    // Called with the lock released, since drain takes it itself. The loop then checks again,
    // because another thread may have queued tokens in between.
    drain();
  }
}

// Extends the queue so that it covers the given window, if what is queued agrees with it;
// otherwise nothing is read. Windows of more than 64 tokens are ignored.
void PleTable::prefetch(const PleRowKey* keys, int64_t n) {
  if (n < 1 || n > kQueueTokens) return;
  if (mode_ != 0 || !reader_ || !reader_->is_open()) {
    if (mapped_)
      prefetch_table_rows(rows_ptr_, rows_, static_cast<uint32_t>(row_bytes_), reinterpret_cast<const uint32_t*>(keys),
                          16 * static_cast<uint64_t>(n));
    return;
  }
  std::unique_lock<std::mutex> lock(queue_mutex_);
  staging_free_.wait(lock, [&] { return !staging_busy_; });
  // Only the common length is compared. With A, B queued, a window A, B, C, D submits C and D;
  // with A, X queued it submits nothing.
  const int c = std::min(static_cast<int>(n), queued_);
  for (int i = 0; i < c; ++i)
    if (!same_key(queued_keys_[i], keys[i])) return;
  if (c < n) submit(keys + c, static_cast<int>(n) - c);
}

// Delivers a window from the read-ahead if the queue starts with exactly these keys in this order,
// and otherwise through gather_rows.
bool PleTable::gather_batch(const PleRowKey* keys, int64_t n, float* out, std::string& error) {
  if (mode_ != 0 || !reader_ || !reader_->is_open()) return gather_rows(keys, n, out, error);
  uint32_t taken[kQueueTokens];
  int count = 0;
  {
    std::unique_lock<std::mutex> lock(queue_mutex_);
    staging_free_.wait(lock, [&] { return !staging_busy_; });
    bool match = n >= 1 && queued_ >= n;
    for (int64_t i = 0; match && i < n; ++i) match = same_key(queued_keys_[i], keys[i]);
    if (match) {
      // All tickets are taken, also those for tokens queued beyond n, because one ticket can cover
      // several tokens. Those extra tokens lose their read-ahead.
      count = ticket_count_;
      std::copy(tickets_, tickets_ + count, taken);
      ticket_count_ = 0;
      queued_ = 0;
      // Set under the same lock that empties the queue, so no other call can submit into staging
      // rows still in use.
      staging_busy_ = true;
    }
  }
  // A match needs at least one queued token and so at least one ticket; zero therefore means no
  // match.
  if (count == 0) {
    drain();
    return gather_rows(keys, n, out, error);
  }
  bool ok = true;
  // The waits go on after a failure, since the remaining reads may still write to staging_. The
  // first error is the one reported.
  for (int i = 0; i < count; ++i) {
    std::string e;
    if (!reader_->wait(taken[i], e) && ok) {
      ok = false;
      error = e;
    }
  }
  if (ok) {
    const auto* ids = reinterpret_cast<const uint32_t*>(keys);
    // The matched keys begin at queue slot 0, so row i of the request is also row i of staging_.
    for (int64_t i = 0; i < 16 * n; ++i) {
      float* row = out + i * width_;
      if (ids[i] >= rows_)
        std::fill(row, row + width_, 0.f);
      else
        decode_row(ids[i], staging_.data() + i * row_bytes_, row);
    }
  }
  {
    std::lock_guard<std::mutex> lock(queue_mutex_);
    // Cleared under the mutex so that a waiter between its test and its sleep cannot miss the
    // wake-up.
    staging_busy_ = false;
  }
  staging_free_.notify_all();
  return ok;
}

// Empties the queue and waits for its reads, dropping their rows. It must be called without
// queue_mutex_ held.
void PleTable::drain() {
  uint32_t taken[kQueueTokens];
  int count = 0;
  {
    std::unique_lock<std::mutex> lock(queue_mutex_);
    staging_free_.wait(lock, [&] { return !staging_busy_; });
    count = ticket_count_;
    std::copy(tickets_, tickets_ + count, taken);
    ticket_count_ = 0;
    queued_ = 0;
    if (count == 0) return;
    staging_busy_ = true;
  }
  for (int i = 0; i < count; ++i) {
    std::string ignored;
    // Errors are dropped with the rows: a later gather reads them again and reports its own
    // failure.
    reader_->wait(taken[i], ignored);
  }
  {
    std::lock_guard<std::mutex> lock(queue_mutex_);
    staging_busy_ = false;
  }
  staging_free_.notify_all();
}

void PleTable::prepare_decode() {
  if (reader_ == nullptr) return;
  drain();
}

int PleTable::queued() const {
  std::lock_guard<std::mutex> lock(queue_mutex_);
  return queued_;
}

// The buffer only gives the reads somewhere to land and is discarded. With rows in memory there is
// no cache to fill, so the call succeeds at once.
bool PleTable::gather_direct(const PleRowKey* keys, int64_t n, std::string& error) {
  if (mode_ == 1) return true;
  if (!reader_ || !reader_->is_open()) {
    error = "ple: the table is not open";
    return false;
  }
  std::vector<uint8_t> buffer(static_cast<size_t>(16 * n) * row_bytes_);
  const uint32_t ticket = reader_->gather(reinterpret_cast<const uint32_t*>(keys), 16ull * n, buffer.data());
  return reader_->wait(ticket, error);
}

std::string PleTable::log_stats() const {
  if (mode_ != 0 || !reader_ || !reader_->is_open()) return {};
  // One snapshot feeds all the counters in the line, so the hit share and the totals belong
  // together.
  const PleStats s = reader_->stats();
  char text[400];
  const int used = std::snprintf(
      text, sizeof text,
      "ple io: %llu rows, %.1f%% row-cache hits, %llu SSD reads (%.1f MB), read p50 %.0f us p99 %.0f us, blocked "
      "%.3f ms total (submit %.3f ms), cache %llu/%llu rows",
      static_cast<unsigned long long>(s.rows), s.rows ? 100.0 * static_cast<double>(s.cache_hits) / static_cast<double>(s.rows) : 0.0,
      static_cast<unsigned long long>(s.ssd_reads), static_cast<double>(s.ssd_bytes) / 1e6, s.quantile(0.5),
      s.quantile(0.99), s.blocked_us / 1000.0, s.submit_us / 1000.0,
      static_cast<unsigned long long>(reader_->cache_rows()), static_cast<unsigned long long>(reader_->cache_capacity()));
  // snprintf returns the length it wanted, which may exceed the buffer; the suffix is added only
  // if the first part fitted.
  if (s.keepalive_reads > 0 && used > 0 && static_cast<size_t>(used) < sizeof text)
    std::snprintf(text + used, sizeof text - static_cast<size_t>(used), ", SSD kept awake by %llu reads (slowest %.1f ms)",
                  static_cast<unsigned long long>(s.keepalive_reads), s.keepalive_max_us / 1000.0);
  return text;
}

// Lends pointers to the table's own memory, so the view is valid only until the table is closed or
// reopened. It returns false for rows behind the reader and for Q5_0, Q5_1 and BF16, leaving out
// untouched.
bool PleTable::device_view(PleDeviceView& out) const {
  if (mode_ != 1 || rows_ptr_ == nullptr) return false;
  int kind;
  if (type_ == kPleIq4Nl)
    kind = 0;
  else if (type_ == kPleExl3r)
    kind = 1;
  else if (type_ == kPleQ8_0)
    kind = 2;
  else
    return false;
  out.rows = rows_ptr_;
  out.row_count = rows_;
  out.row_bytes = row_bytes_;
  out.width = width_;
  out.kind = kind;
  out.k_bits = k_bits_;
  out.head_bias = kind == 1 ? head_bias_.data() : nullptr;
  out.codebook = ple_codebook();
  return true;
}

}  // namespace trevik::ngram
