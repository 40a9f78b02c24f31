// Restoring a matched conversation: from the RAM image of a conversation that
// waits for writing, or from its files after checking every one of them.
#include <algorithm>
#include <cstring>
#include <limits>

#include "core/conversation_store.h"
#include "platform/file.h"

namespace trevik::core {

namespace pf = trevik::platform;

namespace {

// Bound for tests made before a signed sum or product is formed, because signed overflow is
// undefined behaviour.
constexpr std::int64_t kS64Max = std::numeric_limits<std::int64_t>::max();

// Returns true when a * b does not fit 64 bits. out then holds the wrapped product, so a caller
// must fail or replace it, as ram_path does with ~0ull.
bool mul_overflows(std::uint64_t a, std::uint64_t b, std::uint64_t& out) { return __builtin_mul_overflow(a, b, &out); }

}  // namespace

// Serves one load. run copies what it needs from the entry under the store mutex, then ram_path or
// disk_path works without the lock, so long copies and file reads do not block the store. The
// result grows in result_ and is moved to the caller's object after the last step that can fail,
// so a failed load leaves that object as it was.
class ConversationStore::Loader {
 public:
  Loader(ConversationStore& store, const Match& match, std::string& error)
      : store_(store), length_(match.length), error_(error) {}

  // Releases the descriptors when an exception, such as a failed allocation, leaves disk_path
  // early.
  ~Loader() { close_files(); }

  bool run(const Match& match, SavedConversation& out);

 private:
  struct LoadFile {
    std::string name;
    int fd = -1;
    ConversationFileHeader header;
    std::vector<Section> table;
    std::vector<std::uint64_t> hashes;
  };
  // Sizes of one K/V layer while disk_path plans its reads. rates are bytes per cell for parts 0
  // to 3 and bytes per compressed row for part 4. expected is the rate times the units at the
  // match, and filled adds up what queue_kv_part has planned; the two must agree before anything
  // is read.
  struct Layer {
    std::int64_t cells_available = -1;
    std::int64_t rows_available = -1;
    std::uint64_t rates[5] = {};
    bool rates_seen = false;
    bool shape_seen = false;
    std::uint64_t expected[5] = {};
    std::uint64_t filled[5] = {};
  };

  bool ram_path(SavedConversation& out);
  bool disk_path(SavedConversation& out);
  bool fail_load(const std::string& text, std::int64_t file);
  bool open_load_file(const std::string& name, std::uint32_t kind, std::uint64_t name_key, std::string& text);
  bool check_state_file(std::uint64_t state_key, std::int64_t length, std::string& text);
  bool queue_state_parts(std::size_t file, std::uint32_t index, ConversationCheckpoint& checkpoint);
  bool queue_kv_part(std::size_t file, const Section& section, std::size_t layer, int part, std::int64_t start,
                     std::int64_t end);
  // Setting fd to -1 keeps a second pass, from the destructor, from closing a descriptor number
  // that the system has since given to another file. The records stay in files_ because their
  // names are still needed for removal and for file_touch.
  void close_files() {
    for (LoadFile& f : files_) {
      pf::file_close(f.fd);
      f.fd = -1;
    }
  }
  // Hashes the first length tokens of the whole entry, not of the cut result. length must not
  // exceed all_tokens_, and kind_flag_ must already have its value from the file header.
  std::uint64_t prefix_key(std::int64_t length) const {
    return prefix_key_hash(all_tokens_.data(), length, marks_, kind_flag_);
  }

  ConversationStore& store_;
  const std::int64_t length_;
  std::string& error_;
  std::int64_t stride_ = 1;

  // Copied from the entry under the store mutex.
  std::string name_;
  ConversationFileHeader entry_header_;
  std::vector<std::uint32_t> all_tokens_;
  std::vector<MediaMark> marks_;
  std::vector<std::int64_t> lengths_;
  std::vector<std::uint64_t> state_keys_;
  std::vector<std::uint8_t> kinds_;
  std::vector<std::uint64_t> block_keys_;
  // Set while the entry still waits for writing. Sharing ownership keeps the RAM image alive after
  // the mutex is released.
  std::shared_ptr<Job> job_;

  bool kind_flag_ = true;
  std::vector<LoadFile> files_;
  // Reads that are planned but not yet made. Each names its file by index in files_ and has a
  // callback with a raw pointer to its destination, so the buffers in result_ and earlier_ must
  // not move until the payload has been read.
  std::vector<PayloadRead> reads_;
  std::vector<Layer> layers_;
  SavedConversation result_;
  ConversationCheckpoint earlier_;
};

bool ConversationStore::Loader::run(const Match& match, SavedConversation& out) {
  {
    // Another thread may remove the entry once this scope ends, so its fields are copied and e is
    // not kept. A length below 1 counts as no entry.
    std::lock_guard<std::mutex> lock(store_.mutex_);
    StoreEntry* e = length_ >= 1 ? store_.find_entry(match) : nullptr;
    if (!e) {
      error_ = "conversation store: no such entry";
      return false;
    }
    // The entry gets the highest stamp so far, even if the load fails later.
    e->stamp = ++store_.stamp_counter_;
    job_ = e->job;
    name_ = e->name;
    entry_header_ = e->header;
    all_tokens_ = e->tokens;
    marks_ = e->marks;
    lengths_ = e->checkpoint_lengths;
    state_keys_ = e->state_keys;
    kinds_ = e->checkpoint_kinds;
    block_keys_ = e->block_keys;
    stride_ = store_.part_stride_;
  }
  // An entry with 80 tokens cannot serve a match of 100: keep becomes 80 and the load ends before
  // the tokens are copied.
  const std::size_t keep = static_cast<std::size_t>(std::min<std::int64_t>(length_, all_tokens_.size()));
  if (static_cast<std::int64_t>(keep) < length_) {
    error_ = "conversation store: the match is longer than the image";
    return false;
  }
  result_.main.tokens.assign(all_tokens_.begin(), all_tokens_.begin() + static_cast<std::ptrdiff_t>(keep));
  result_.main.marks = marks_before(marks_, length_);
  return job_ ? ram_path(out) : disk_path(out);
}

bool ConversationStore::Loader::ram_path(SavedConversation& out) {
  const SavedConversation& image = job_->conversation;
  std::vector<std::int64_t> lengths;
  for (const ConversationCheckpoint& c : image.checkpoints) lengths.push_back(static_cast<std::int64_t>(c.tokens.size()));
  // A checkpoint at the match wins over the main state, which fits only when the image is exactly
  // as long as the match. K/V cells are cut to a shorter length below, but a state is taken whole
  // or not at all.
  const CheckpointPick pick = pick_checkpoints(lengths, length_);
  const ConversationCheckpoint* source = nullptr;
  if (pick.exact >= 0) {
    source = &image.checkpoints[static_cast<std::size_t>(pick.exact)];
  } else if (static_cast<std::int64_t>(image.main.tokens.size()) == length_) {
    source = &image.main;
  } else {
    error_ = "conversation store: no state at the match";
    return false;
  }
  SavedConversation& r = result_;
  r.head = image.head;
  r.kind_flag = image.kind_flag;
  r.main.parts = source->parts;
  // The earlier checkpoint goes in before the one at the match, the same order as in disk_path.
  if (pick.earlier >= 0) {
    r.checkpoints.emplace_back();
    r.checkpoints.back().copy_from(image.checkpoints[static_cast<std::size_t>(pick.earlier)]);
    r.checkpoints.back().use_stamp = 0;
  }
  // The state at the match ends up in the result twice, as the main state and as a checkpoint with
  // the same tokens and marks.
  if (pick.exact >= 0) {
    ConversationCheckpoint c;
    c.tokens = r.main.tokens;
    c.marks = r.main.marks;
    c.kind = image.checkpoints[static_cast<std::size_t>(pick.exact)].kind;
    c.parts = image.checkpoints[static_cast<std::size_t>(pick.exact)].parts;
    r.checkpoints.push_back(std::move(c));
  }
  const std::uint64_t l = static_cast<std::uint64_t>(length_);
  const std::uint64_t stride = static_cast<std::uint64_t>(stride_);
  r.kv.resize(image.kv.size());
  for (std::size_t i = 0; i < image.kv.size(); ++i) {
    const KvCells& src = image.kv[i];
    KvCells& dst = r.kv[i];
    dst.layer = src.layer;
    dst.word3 = src.word3;
    dst.word4 = src.word4;
    dst.granularity = src.granularity;
    dst.word7 = src.word7;
    const std::uint64_t g = src.granularity;
    if (g >= 1) {
      // Tests l + g - 1 without forming it. l lies between 1 and kS64Max, so the subtraction
      // cannot wrap.
      if (g - 1 > static_cast<std::uint64_t>(kS64Max) - l) {
        error_ = "conversation store: K/V cell count overflows";
        return false;
      }
      // Rounds up to whole granules: 100 tokens with a granularity of 32 give (100 + 31) / 32 * 32
      // = 128 cells.
      dst.cells = (l + g - 1) / g * g;
    }
    // 100 tokens with a stride of 4 give 100 / 4 + 1 = 26 rows; a layer without compressed rows
    // stays at 0.
    dst.compressed_rows = src.compressed_rows > 0 ? l / stride + 1 : 0;
    for (int j = 0; j < 5; ++j) {
      const ConversationBuffer& sp = src.parts[j];
      std::uint64_t bytes = 0;
      // Source size over source units gives the bytes per unit: 4096 bytes in 256 cells are 16 per
      // cell, so 128 cells take 2048. Part 4 is scaled by compressed rows instead. An overflow
      // becomes the largest value, which the size test below turns into a failure, and a part
      // without source units stays empty.
      if (j < 4) {
        if (src.cells > 0 && mul_overflows(sp.size() / src.cells, dst.cells, bytes)) bytes = ~0ull;
      } else if (src.compressed_rows > 0 && dst.compressed_rows > 0) {
        if (mul_overflows(sp.size() / src.compressed_rows, dst.compressed_rows, bytes)) bytes = ~0ull;
      }
      if (bytes > sp.size()) {
        error_ = "conversation store: K/V shorter than the match";
        return false;
      }
      dst.parts[j].resize(bytes);
      std::uint64_t done = 0;
      for (const auto& chunk : sp.chunks()) {
        // The cut may fall inside a chunk: of two chunks with 1500 used bytes each and 2048 bytes
        // wanted, the second gives 548.
        if (done >= bytes) break;
        const std::uint64_t take = std::min(chunk.used, bytes - done);
        dst.parts[j].write(done, chunk.data.get(), take);
        done += take;
      }
    }
  }
  out = std::move(result_);
  std::lock_guard<std::mutex> lock(store_.mutex_);
  ++store_.counters_.reads;
  return true;
}

// The record is added before the file is opened, so after a failure the bad file is the last in
// files_ and the caller can pass its index to fail_load. Identity, kind and name key must fit too,
// so a valid file under the wrong name is refused.
bool ConversationStore::Loader::open_load_file(const std::string& name, std::uint32_t kind, std::uint64_t name_key,
                                               std::string& text) {
  const std::string path = store_.path_of(name);
  files_.emplace_back();
  LoadFile& f = files_.back();
  f.name = name;
  f.fd = open_store_file(path);
  std::uint64_t size = 0;
  text.clear();
  const bool ok = f.fd >= 0 && pf::file_size(path, size) &&
                  read_conversation_header(f.fd, size, f.header, f.table, f.hashes, text) &&
                  f.header.store_identity == store_.identity_ && f.header.file_kind == kind &&
                  f.header.name_key == name_key;
  // A more exact text from read_conversation_header is kept if there is one.
  if (!ok && text.empty()) text = "a file of the read does not check out";
  return ok;
}

// The key in the file's name must equal the key recomputed from its section table, its hashes and
// the token prefix, and its position must be the checkpoint's length. The payload is not read
// here; the hashes go to read_payload_parallel later.
bool ConversationStore::Loader::check_state_file(std::uint64_t state_key, std::int64_t length, std::string& text) {
  if (!open_load_file(conversation_file_name(store_.identity_, 's', state_key), kStateFile, state_key, text)) {
    return false;
  }
  const LoadFile& f = files_.back();
  const std::uint64_t key = prefix_key(length);
  if (f.header.prefix_key != key || f.header.position != length ||
      file_content_key(f.table, f.hashes, key) != state_key) {
    text = "its bytes or its tokens do not match its key";
    return false;
  }
  return true;
}

// Sizes the destination and plans one read for each state section with the given index. A second
// section for the same part is refused, since two reads would then fill one buffer. Finding no
// section at all still returns true, so a caller that needs one must look for it.
bool ConversationStore::Loader::queue_state_parts(std::size_t file, std::uint32_t index,
                                                  ConversationCheckpoint& checkpoint) {
  bool seen[5] = {};
  for (const Section& s : files_[file].table) {
    if (s.kind < kSecState0 || s.kind > kSecState0 + 4 || s.index != index) continue;
    const int j = static_cast<int>(s.kind - kSecState0);
    if (seen[j]) return false;
    seen[j] = true;
    StateBytes* part = &checkpoint.parts[j];
    part->resize(s.bytes);
    reads_.push_back({static_cast<std::int64_t>(file), s, s.bytes,
                      [part](std::uint64_t off, const std::uint8_t* p, std::uint64_t n) {
                        // Written with a subtraction because off + n could wrap; a piece that does
                        // not fit the part is not copied.
                        if (off <= part->size() && n <= part->size() - off) std::memcpy(part->data() + off, p, n);
                      }});
  }
  return true;
}

// start and end count cells for parts 0 to 3 and compressed rows for part 4, from the start of the
// conversation, and the section's data begins at start. At 16 bytes per cell, cells 64 to 128 are
// 1024 bytes that land at offset 1024. An empty range or a zero rate needs no read and succeeds.
bool ConversationStore::Loader::queue_kv_part(std::size_t file, const Section& section, std::size_t i, int j,
                                              std::int64_t start, std::int64_t end) {
  if (start >= end) return true;
  Layer& layer = layers_[i];
  const std::uint64_t c = layer.rates[j];
  if (c == 0) return true;
  std::uint64_t bytes = 0;
  std::uint64_t at = 0;
  if (mul_overflows(static_cast<std::uint64_t>(end - start), c, bytes) ||
      mul_overflows(static_cast<std::uint64_t>(start), c, at)) {
    return false;
  }
  const std::uint64_t d = layer.expected[j];
  // The section may be longer than the piece used, as the match can end inside it, but not
  // shorter. Comparing d - at with bytes avoids a sum that could wrap.
  if (section.bytes < bytes || at > d || d - at < bytes) return false;
  std::uint64_t filled = 0;
  // filled counts bytes, not places. It proves full cover because the blocks and the tail take
  // disjoint ranges and disk_path refuses a repeated section.
  if (__builtin_add_overflow(layer.filled[j], bytes, &filled) || filled > d) return false;
  layer.filled[j] = filled;
  ConversationBuffer* part = &result_.kv[i].parts[j];
  reads_.push_back({static_cast<std::int64_t>(file), section, bytes,
                    [part, at](std::uint64_t off, const std::uint8_t* p, std::uint64_t n) { part->write(at + off, p, n); }});
  return true;
}

// file is an index in files_. From 1 up it names a state or block file, which is deleted along
// with the entries that list it; 0 or -1 drops just this conversation. It takes the store mutex,
// so the caller must not hold it, and it returns false so that callers can return its result
// directly.
bool ConversationStore::Loader::fail_load(const std::string& text, std::int64_t file) {
  close_files();
  error_ = "conversation store: " + name_ + ": " + text;
  std::lock_guard<std::mutex> lock(store_.mutex_);
  std::string removed;
  if (file >= 1 && static_cast<std::size_t>(file) < files_.size()) {
    removed = files_[static_cast<std::size_t>(file)].name;
    pf::file_remove(store_.path_of(removed));
    store_.shared_.erase(removed);
    error_ += " (" + removed + ")";
  }
  bool own_removed = false;
  for (std::size_t i = 0; i < store_.entries_.size();) {
    const StoreEntry& e = *store_.entries_[i];
    const bool own = e.name == name_;
    const bool relies = !removed.empty() && std::find(e.files.begin(), e.files.end(), removed) != e.files.end();
    // Entries with a job stay, because load can still serve them from their RAM image.
    if (!e.job && (own || relies)) {
      own_removed = own_removed || own;
      store_.remove_entry(i);
      ++store_.counters_.dropped;
      continue;
    }
    ++i;
  }
  // The failed load is counted even if its own entry is already gone or stays because of a job.
  if (!own_removed) ++store_.counters_.dropped;
  store_.sweep_files(0);
  return false;
}

// Opens and checks the files the match needs and queues their reads, then reads all payload in one
// call. Mismatches between the tables are thus found before K/V memory is reserved, and the order
// of the queue does not matter because each read knows its own place.
bool ConversationStore::Loader::disk_path(SavedConversation& out) {
  std::string text;
  // The conversation file, exactly as indexed.
  if (!open_load_file(name_, kConversationFile, entry_header_.name_key, text)) return fail_load(text, -1);
  // files_ grows as more files open: the conversation file is always files_[0].
  if (std::memcmp(&files_[0].header, &entry_header_, sizeof entry_header_) != 0) {
    return fail_load("changed on disk", -1);
  }
  // A copy, since a reference into files_ would dangle once more files make the vector grow.
  const ConversationFileHeader ch = files_[0].header;
  const CheckpointPick pick = pick_checkpoints(lengths_, length_);
  // The conversation file's own state belongs to its full length, so a shorter match needs a
  // checkpoint.
  if (length_ != ch.token_count && pick.exact < 0) return fail_load("no state at the match", -1);
  std::memcpy(result_.head.data(), ch.head, SavedConversation::kHeadBytes);
  // Must come before the first state or block check, because prefix_key hashes this flag.
  kind_flag_ = ch.kind_flag != 0;
  result_.kind_flag = kind_flag_ ? 1 : 0;
  if (pick.earlier >= 0) {
    const std::int64_t p = lengths_[static_cast<std::size_t>(pick.earlier)];
    earlier_.tokens.assign(all_tokens_.begin(), all_tokens_.begin() + p);
    earlier_.marks = marks_before(marks_, p);
  }

  // The state at the match.
  if (pick.exact < 0) {
    const auto& table = files_[0].table;
    // queue_state_parts does not report missing sections, so their presence is tested here.
    const bool own = std::any_of(table.begin(), table.end(), [](const Section& s) {
      return s.kind >= kSecState0 && s.kind <= kSecState0 + 4 && s.index == kOwnStateIndex;
    });
    if (!own) return fail_load("no state at the match", -1);
    if (!queue_state_parts(0, kOwnStateIndex, result_.main)) return fail_load("duplicate state section", -1);
  } else {
    const std::size_t e = static_cast<std::size_t>(pick.exact);
    if (e >= state_keys_.size()) return fail_load("no state at the match", -1);
    if (!check_state_file(state_keys_[e], lengths_[e], text)) return fail_load(text, files_.size() - 1);
    if (!queue_state_parts(files_.size() - 1, 0, result_.main)) {
      return fail_load("duplicate state section", files_.size() - 1);
    }
  }
  if (pick.earlier >= 0) {
    const std::size_t p = static_cast<std::size_t>(pick.earlier);
    if (p >= state_keys_.size()) return fail_load("no state at the match", -1);
    if (!check_state_file(state_keys_[p], lengths_[p], text)) return fail_load(text, files_.size() - 1);
    if (!queue_state_parts(files_.size() - 1, 0, earlier_)) {
      return fail_load("duplicate state section", files_.size() - 1);
    }
  }

  // Block geometry.
  const std::int64_t r = stride_;
  const std::int64_t m = ch.positions_per_block;
  const std::int64_t n = ch.block_count;
  std::int64_t blocks_end = 0;  // B
  if (n > 0) {
    if (m < 1) return fail_load("blocks of no size", -1);
    // A block must hold whole compressed rows, or a row would be split between two files: 64
    // positions with a stride of 4 make 16 rows. The division tests n * m before it is formed;
    // three blocks of 64 end at 192.
    if (m % r != 0 || n != static_cast<std::int64_t>(block_keys_.size()) || n > kS64Max / m) {
      return fail_load("inconsistent blocks", -1);
    }
    blocks_end = n * m;
  }
  // Block checks hash the tokens up to a block's end, so blocks must not reach past the tokens
  // that were copied.
  if (blocks_end > ch.token_count || ch.token_count != static_cast<std::int64_t>(all_tokens_.size())) {
    return fail_load("inconsistent blocks", -1);
  }

  // Layer shapes and rates.
  const std::size_t k = static_cast<std::size_t>(ch.layer_count);
  layers_.assign(k, Layer{});
  result_.kv.resize(k);
  for (const Section& s : files_[0].table) {
    if (s.kind != kSecLayerShape && s.kind != kSecLayerRates) continue;
    if (s.index >= k) return fail_load("a K/V layer out of range", -1);
    Layer& layer = layers_[s.index];
    KvCells& rec = result_.kv[s.index];
    if (s.kind == kSecLayerShape) {
      rec.layer = static_cast<std::int32_t>(static_cast<std::uint32_t>(s.word(32)));
      rec.word3 = s.word(48);
      rec.word4 = s.word(56);
      rec.word7 = s.word(80);
      const std::int64_t g = static_cast<std::int64_t>(s.word(64));
      layer.cells_available = static_cast<std::int64_t>(s.word(40));
      layer.rows_available = static_cast<std::int64_t>(s.word(72));
      // The counts are stored as unsigned words and read as signed, so a huge value shows up as
      // negative and fails here. The last test keeps length_ + g - 1 in range for the rounding
      // below.
      if (!(g >= 1 && layer.cells_available >= blocks_end && layer.rows_available >= 0 &&
            static_cast<std::int64_t>(s.word(80)) >= 0 && length_ <= kS64Max - (g - 1))) {
        return fail_load("bad K/V extents", -1);
      }
      rec.granularity = static_cast<std::uint64_t>(g);
      // The same rounding as in ram_path. For 100 tokens and a granularity of 32 the match needs
      // 128 cells, so a layer with 120 is refused.
      const std::int64_t cells = (length_ + g - 1) / g * g;
      const std::int64_t rows = layer.rows_available > 0 ? length_ / r + 1 : 0;
      if (cells > layer.cells_available || rows > layer.rows_available) {
        return fail_load("K/V shorter than the match", -1);
      }
      rec.cells = static_cast<std::uint64_t>(cells);
      rec.compressed_rows = static_cast<std::uint64_t>(rows);
      layer.shape_seen = true;
    } else {
      for (int j = 0; j < 5; ++j) {
        const std::uint64_t v = s.word(32 + 8 * static_cast<std::size_t>(j));
        if (static_cast<std::int64_t>(v) < 0) return fail_load("bad K/V rates", -1);
        layer.rates[j] = v;
      }
      layer.rates_seen = true;
    }
  }
  // Shape and rate sections may come in either order, so sizes are worked out after the whole
  // table has been seen.
  for (std::size_t i = 0; i < k; ++i) {
    Layer& layer = layers_[i];
    if (!layer.shape_seen || !layer.rates_seen) return fail_load("a K/V layer without its shapes", -1);
    for (int j = 0; j < 5; ++j) {
      const std::uint64_t units = j < 4 ? result_.kv[i].cells : result_.kv[i].compressed_rows;
      if (mul_overflows(layer.rates[j], units, layer.expected[j])) return fail_load("K/V size overflows", -1);
    }
  }

  // Block files that cover the match.
  for (std::int64_t b = 0; b < n; ++b) {
    const std::int64_t s = b * m;
    const std::int64_t e = s + m;
    bool needed = false;
    for (std::size_t i = 0; i < k; ++i) {
      const KvCells& rec = result_.kv[i];
      // Rows can need one block more than cells do. With blocks of 64, a stride of 4, a
      // granularity of 32 and a match of 128, cells end at 128 but there are 33 rows, so the block
      // at 128 is needed for row 32. Starts only grow, so the first block not needed ends the
      // loop.
      needed = needed || s < static_cast<std::int64_t>(rec.cells) ||
               (rec.compressed_rows > 0 && s / r < static_cast<std::int64_t>(rec.compressed_rows));
    }
    if (!needed) break;
    const std::uint64_t key = block_keys_[static_cast<std::size_t>(b)];
    if (!open_load_file(conversation_file_name(store_.identity_, 'b', key), kBlockFile, key, text)) {
      return fail_load(text, files_.size() - 1);
    }
    const std::size_t fi = files_.size() - 1;
    const LoadFile& bf = files_[fi];
    // The hash runs to the end of the block, which may lie past the match: for a match of 100,
    // block 1 of size 64 hashes 128 tokens. That is why all_tokens_ is kept uncut.
    const std::uint64_t pk = prefix_key(e);
    if (bf.header.prefix_key != pk || bf.header.position != b || file_content_key(bf.table, bf.hashes, pk) != key) {
      return fail_load("its bytes or its tokens do not match its key", fi);
    }
    if (bf.header.layer_count != ch.layer_count || bf.header.positions_per_block != m) {
      return fail_load("a block of another shape", fi);
    }
    std::vector<bool> seen(k * 5, false);
    for (const Section& sec : bf.table) {
      bool ok = sec.kind >= kSecKv0 && sec.kind <= kSecKv0 + 4 && sec.index < k;
      const int j = ok ? static_cast<int>(sec.kind - kSecKv0) : 0;
      const std::size_t i = ok ? sec.index : 0;
      ok = ok && !seen[i * 5 + j];
      if (ok) {
        seen[i * 5 + j] = true;
        std::uint64_t want = 0;
        const std::uint64_t units = static_cast<std::uint64_t>(j < 4 ? m : m / r);
        // A block stores its full size even if the match uses part of it: 64 cells at 16 bytes
        // must be exactly 1024.
        ok = !mul_overflows(layers_[i].rates[j], units, want) && sec.bytes == want;
      }
      if (ok) {
        const KvCells& rec = result_.kv[i];
        // The last block may be used in part: for cells 64 to 128 and 96 cells at the match, 32
        // are queued.
        ok = j < 4 ? queue_kv_part(fi, sec, i, j, s, std::min<std::int64_t>(e, rec.cells))
                   : queue_kv_part(fi, sec, i, j, s / r, std::min<std::int64_t>(e / r, rec.compressed_rows));
      }
      if (!ok) return fail_load("a block of another shape", fi);
    }
  }

  // The tail that the conversation file keeps.
  std::vector<bool> seen(k * 5, false);
  // These sections start where the blocks end. If the match ends earlier, the range is empty and
  // nothing is queued, but layer index and duplicates are still checked.
  for (const Section& sec : files_[0].table) {
    if (sec.kind < kSecKv0 || sec.kind > kSecKv0 + 4) continue;
    if (sec.index >= k) return fail_load("K/V data before its layer", -1);
    const int j = static_cast<int>(sec.kind - kSecKv0);
    const std::size_t i = sec.index;
    if (seen[i * 5 + j]) return fail_load("K/V sizes do not line up", -1);
    seen[i * 5 + j] = true;
    const KvCells& rec = result_.kv[i];
    const bool ok = j < 4 ? queue_kv_part(0, sec, i, j, blocks_end, static_cast<std::int64_t>(rec.cells))
                          : queue_kv_part(0, sec, i, j, blocks_end / r, static_cast<std::int64_t>(rec.compressed_rows));
    if (!ok) return fail_load("K/V sizes do not line up", -1);
  }
  // A missing section shows up here, since queue_kv_part is called just for sections that exist.
  for (std::size_t i = 0; i < k; ++i) {
    for (int j = 0; j < 5; ++j) {
      if (layers_[i].filled[j] != layers_[i].expected[j]) return fail_load("K/V sections do not cover the match", -1);
    }
  }
  // Sized before the read, because the callbacks write at offsets all over these buffers.
  for (std::size_t i = 0; i < k; ++i) {
    for (int j = 0; j < 5; ++j) result_.kv[i].parts[j].resize(layers_[i].expected[j]);
  }

  std::vector<PayloadFile> pfiles;
  // files_ no longer grows, so the pointers to the hashes stay valid during the read.
  for (const LoadFile& f : files_) pfiles.push_back({f.fd, &f.hashes});
  std::uint64_t bytes_read = 0;
  std::int64_t error_file = -1;
  if (!read_payload_parallel(pfiles, reads_, bytes_read, text, error_file, store_.read_buffers_)) {
    return fail_load(text, error_file);
  }

  // The read callbacks are done with earlier_, so it can be moved now. A checkpoint without a
  // recorded kind gets 0.
  if (pick.earlier >= 0) {
    const std::size_t p = static_cast<std::size_t>(pick.earlier);
    earlier_.kind = p < kinds_.size() ? kinds_[p] : 0;
    result_.checkpoints.push_back(std::move(earlier_));
  }
  if (pick.exact >= 0) {
    const std::size_t e = static_cast<std::size_t>(pick.exact);
    ConversationCheckpoint c;
    c.tokens = result_.main.tokens;
    c.marks = result_.main.marks;
    c.parts = result_.main.parts;
    c.kind = e < kinds_.size() ? kinds_[e] : 0;
    result_.checkpoints.push_back(std::move(c));
  }
  out = std::move(result_);

  close_files();
  for (const LoadFile& f : files_) pf::file_touch(store_.path_of(f.name));
  std::lock_guard<std::mutex> lock(store_.mutex_);
  ++store_.counters_.reads;
  store_.counters_.bytes_read += bytes_read;
  return true;
}

bool ConversationStore::load(const Match& match, SavedConversation& out, std::string& error) {
  Loader loader(*this, match, error);
  return loader.run(match, out);
}

// Estimates the bytes of a load from the index, without opening a file. 0 means an empty match or
// no entry. An entry that waits for writing reports its whole image, even for a shorter match.
std::uint64_t ConversationStore::estimate_load(const Match& match) {
  if (match.length < 1) return 0;
  std::lock_guard<std::mutex> lock(mutex_);
  const StoreEntry* e = find_entry(match);
  if (!e) return 0;
  if (e->job) return e->job->conversation.bytes();
  const std::uint64_t l = static_cast<std::uint64_t>(match.length);
  const std::uint64_t r = static_cast<std::uint64_t>(part_stride_);
  std::uint64_t estimate = 12 * l;
  std::uint64_t own_state = 0;
  // Stops at the largest value instead of overflowing.
  const std::int64_t l4 = match.length > kS64Max - 4 ? kS64Max : match.length + 4;
  for (const Section& s : e->sections) {
    if (s.kind == kSecLayerRates) {
      bool valid = true;
      // Words 32 to 64 are the five rates and word 72 caps the cell count. A negative one skips
      // the section, where disk_path would fail on a negative rate.
      for (std::size_t off = 32; off <= 72; off += 8) valid = valid && static_cast<std::int64_t>(s.word(off)) >= 0;
      if (!valid) continue;
      // For a match of 100 and a larger cap, t is 104; with a stride of 4, part 4 is charged for
      // 104 / 4 + 1 = 27 rows and the other parts for 104 cells.
      const std::uint64_t t =
          static_cast<std::uint64_t>(std::max<std::int64_t>(0, std::min<std::int64_t>(s.word(72), l4)));
      estimate += s.word(64) * (t / r + 1) + (s.word(32) + s.word(40) + s.word(48) + s.word(56)) * t;
    } else if (s.kind >= kSecState0 && s.kind <= kSecState0 + 4 && s.index == kOwnStateIndex) {
      own_state += s.bytes;
    }
  }
  // State in the conversation file itself takes precedence. Otherwise the largest state file known
  // to shared_ is used, as no checkpoint is picked here; keys not found there add nothing.
  if (own_state > 0) return estimate + 3 * own_state;
  std::uint64_t largest = 0;
  for (std::uint64_t key : e->state_keys) {
    auto it = shared_.find(conversation_file_name(identity_, 's', key));
    if (it != shared_.end()) largest = std::max(largest, it->second.bytes);
  }
  return estimate + 3 * largest;
}

}  // namespace trevik::core
