/*
 * Keeps conversations as files in one folder, with an in-memory index that is searched for the
 * longest usable prefix of a prompt. A save moves the conversation into a job shared by an index
 * entry and a queue; one writer thread pops it, writes the shared block and state files, then the
 * conversation file that refers to them by key. Reference counts in the shared-file map decide
 * when such a file may be deleted, and stamps decide which conversation is evicted first. The
 * mutex guards the index, queue and counters, but the writer releases it while it writes a job.
 * Matching and saving yield nothing until open has succeeded.
 */
#include "core/conversation_store.h"

#include <algorithm>
#include <cstring>
#include <numeric>

#include "platform/file.h"
#include "platform/file_lock.h"
#include "platform/log.h"

namespace trevik::core {

namespace pf = trevik::platform;

namespace {

constexpr const char* kTag = "trevik serve";
constexpr double kGiB = 1073741824.0;

// The size tests run first, so neither vector is read past its end; n = 0 is true for any pair.
bool same_prefix(const std::vector<std::uint32_t>& a, const std::vector<std::uint32_t>& b, std::uint64_t n) {
  return a.size() >= n && b.size() >= n && std::equal(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(n), b.begin());
}

// Fill and view of a section over a vector's bytes.
template <typename T>
Section& add_vector_section(SrcList& list, std::uint32_t kind, const std::vector<T>* v) {
  // The callback keeps the pointer, not a copy, so the vector must outlive the list and stay
  // unchanged until the list has been written.
  return add_section(list, kind, 0, v->size() * sizeof(T),
                     [v](std::uint64_t offset, void* destination, std::uint64_t count) {
                       // Testing the offset first keeps the subtraction from wrapping. For a
                       // 40-byte vector, offset 32 with count 16 is refused because only 8 bytes
                       // remain.
                       if (offset > v->size() * sizeof(T) || count > v->size() * sizeof(T) - offset) return false;
                       // An empty vector may have a null data pointer, which memcpy must not
                       // receive even for zero bytes.
                       if (count) std::memcpy(destination, reinterpret_cast<const std::uint8_t*>(v->data()) + offset, count);
                       return true;
                     });
}

}  // namespace

// Lengths {512, 2048, 1024} with length 1024 give exact = 2 and earlier = 0. Among equal lengths,
// exact takes the last index and earlier the first.
CheckpointPick pick_checkpoints(const std::vector<std::int64_t>& lengths, std::int64_t length) {
  CheckpointPick pick;
  for (std::size_t i = 0; i < lengths.size(); ++i) {
    const std::int64_t l = lengths[i];
    if (l == length) pick.exact = static_cast<std::int64_t>(i);
    if (l < length && (pick.earlier < 0 || l < lengths[static_cast<std::size_t>(pick.earlier)])) {
      pick.earlier = static_cast<std::int64_t>(i);
    }
  }
  return pick;
}

// Checkpoints of a kind other than 0 or 2 are dropped. Four kind-0 checkpoints of 10, 40, 20 and
// 30 tokens leave 40, 20, 30; on equal counts the stable sort favours the one that came first.
void prune_checkpoints(std::vector<ConversationCheckpoint>& checkpoints) {
  std::vector<std::size_t> plain;
  for (std::size_t i = 0; i < checkpoints.size(); ++i) {
    if (checkpoints[i].kind == 0) plain.push_back(i);
  }
  std::stable_sort(plain.begin(), plain.end(), [&](std::size_t a, std::size_t b) {
    return checkpoints[a].tokens.size() > checkpoints[b].tokens.size();
  });
  if (plain.size() > 3) plain.resize(3);
  // The sort ordered indices by size, so a second pass over the original vector restores the
  // original order. Elements are moved out only now, because the sort still read their token
  // counts.
  std::vector<ConversationCheckpoint> kept;
  for (std::size_t i = 0; i < checkpoints.size(); ++i) {
    const bool keep = checkpoints[i].kind == 2 || std::find(plain.begin(), plain.end(), i) != plain.end();
    if (keep) kept.push_back(std::move(checkpoints[i]));
  }
  checkpoints = std::move(kept);
}

ConversationStore::ConversationStore() : free_space_([](const std::string& d) { return pf::disk_free_bytes(d); }) {}

// Setting the flag under the mutex means the writer cannot miss it between testing its condition
// and going to sleep. The writer still finishes every queued job before it returns, so destruction
// can take as long as those writes. The folder is unlocked last, once no thread touches its files.
ConversationStore::~ConversationStore() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  job_signal_.notify_all();
  if (writer_.joinable()) writer_.join();
  pf::unlock_folder(lock_);
}

void ConversationStore::set_free_space_source(std::function<std::uint64_t(const std::string&)> source) {
  std::lock_guard<std::mutex> lock(mutex_);
  free_space_ = std::move(source);
}

std::uint64_t ConversationStore::free_bytes() {
  std::function<std::uint64_t(const std::string&)> source;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The source is copied and then called without the mutex, so a slow one does not hold up other
    // threads.
    source = free_space_;
  }
  return source(directory_);
}

// The folder lock is taken before the listing is read, so the index is built while this store
// holds the folder. A file that fails its checks is deleted and counted as dropped; it does not
// make open fail.
bool ConversationStore::open(const std::string& directory, std::uint64_t identity, std::uint64_t budget,
                             std::string& error) {
  if (open_) {
    error = "conversation store: already open";
    return false;
  }
  if (directory.empty() || !pf::make_directories(directory)) {
    error = "conversation store: cannot create the directory " + directory;
    return false;
  }
  const int lock = pf::lock_folder(directory + "/" + kStoreLockName);
  if (lock < 0) {
    error = "conversation store: another engine uses the directory " + directory;
    return false;
  }
  // path_of builds on this member, so it must be set before the scan below opens or removes files.
  directory_ = directory;
  identity_ = identity;
  budget_ = budget;
  std::vector<pf::DirEntry> listing;
  if (!pf::list_directory(directory, listing)) {
    pf::unlock_folder(lock);
    error = "conversation store: cannot list " + directory;
    return false;
  }
  // Kept only after the listing has succeeded: the failure path above has already unlocked it, and
  // the destructor would otherwise unlock it a second time.
  lock_ = lock;
  // Oldest first, because stamps are handed out in this order and eviction takes the lowest stamp.
  std::stable_sort(listing.begin(), listing.end(),
                   [](const pf::DirEntry& a, const pf::DirEntry& b) { return a.mtime < b.mtime; });
  const std::int64_t now = pf::file_clock_seconds();

  for (const pf::DirEntry& f : listing) {
    if (f.name.size() <= 4) continue;
    std::uint64_t id = 0;
    const StoreName kind = classify_store_name(f.name, &id);
    if (kind == StoreName::kOther) continue;  // not ours: never touched
    if (kind == StoreName::kTemporary) {
      // A temporary file goes only after an hour without change; one modified 600 seconds ago
      // stays for a later open.
      if (now - f.mtime >= 3600) pf::file_remove(path_of(f.name));
      continue;
    }
    const std::uint64_t size = f.size > 0 ? static_cast<std::uint64_t>(f.size) : 0;
    // Files of another identity are never matched or superseded, as live is false. They still
    // count against the budget and can be evicted, each as an entry of its own without references.
    if (id != identity_) {
      auto e = std::make_unique<StoreEntry>();
      e->serial = ++serial_counter_;
      e->name = f.name;
      e->bytes = size;
      e->stamp = ++stamp_counter_;
      e->live = false;
      entries_.push_back(std::move(e));
      continue;
    }
    if (kind == StoreName::kShared) {
      // References start at zero and are counted in the second pass, since a conversation may be
      // listed before or after the files it uses.
      shared_[f.name] = SharedFileInfo{size, 0, f.mtime};
      continue;
    }
    auto e = std::make_unique<StoreEntry>();
    e->serial = ++serial_counter_;
    e->name = f.name;
    e->bytes = size;
    e->stamp = ++stamp_counter_;
    e->live = true;
    std::string reason;
    if (index_conversation_file(*e, reason)) {
      entries_.push_back(std::move(e));
    } else {
      pf::log_warning(kTag, "conversation cache: %s dropped (%s)", f.name.c_str(), reason.c_str());
      pf::file_remove(path_of(f.name));
      ++counters_.dropped;
    }
  }

  // This pass needs the complete shared-file map. An entry is checked in full before it adds
  // references, so a dropped one has none to give back. A name listed twice counts twice, matching
  // release_files.
  for (std::size_t i = 0; i < entries_.size();) {
    StoreEntry& e = *entries_[i];
    const bool complete = std::all_of(e.files.begin(), e.files.end(),
                                      [&](const std::string& n) { return shared_.count(n) != 0; });
    if (!complete) {
      pf::log_warning(kTag, "conversation cache: %s dropped (a block or state file is missing)", e.name.c_str());
      pf::file_remove(path_of(e.name));
      entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(i));
      ++counters_.dropped;
      continue;
    }
    for (const std::string& n : e.files) ++shared_[n].references;
    ++i;
  }

  open_ = true;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    // Spares unreferenced files younger than a minute, unless the folder is over budget:
    // evict_to_budget then sweeps without an age limit.
    sweep_files(60);
    evict_to_budget();
  }
  // Started last, so the scan above could fill the index without the mutex.
  writer_ = std::thread([this] { writer_main(); });
  return true;
}

// Proves a file consistent before it becomes an entry: section sizes must agree with the header
// counts, and the key recomputed from the payload must equal the stored one. The entry may be
// partly filled on failure, so the caller must discard it.
bool ConversationStore::index_conversation_file(StoreEntry& e, std::string& reason) {
  const std::string path = path_of(e.name);
  const int fd = open_store_file(path);
  std::vector<std::uint64_t> hashes;
  bool ok = fd >= 0 && read_conversation_header(fd, e.bytes, e.header, e.sections, hashes, reason) &&
            e.header.store_identity == identity_ && e.header.file_kind == kConversationFile;
  // Indexed by section kind, first one wins. The pointers lead into e.sections, which must not
  // change while they are used.
  const Section* sec[5] = {};
  std::int64_t checkpoints = 0;
  if (ok) {
    for (const Section& s : e.sections) {
      if (s.kind >= 1 && s.kind <= 4 && s.kind != kSecCheckpoint && !sec[s.kind]) sec[s.kind] = &s;
      if (s.kind == kSecCheckpoint) {
        ++checkpoints;
        // Words 32, 48 and 56 are the token count, state key and kind that write_job stores at the
        // same offsets; change both sides together.
        e.checkpoint_lengths.push_back(static_cast<std::int64_t>(s.word(32)));
        e.state_keys.push_back(s.word(48));
        const std::uint64_t k = s.word(56);
        // Compared at full width before narrowing: 257 becomes 0 here, where a bare cast would
        // turn it into 1.
        e.checkpoint_kinds.push_back(k == 1 || k == 2 ? static_cast<std::uint8_t>(k) : 0);
      }
    }
    const ConversationFileHeader& h = e.header;
    // The buffers below are sized from the header counts but filled by section bytes, so both must
    // agree: 1000 tokens need exactly 4000 bytes.
    ok = sec[1] && sec[2] && sec[4] && sec[1]->bytes == 4 * static_cast<std::uint64_t>(h.token_count) &&
         sec[2]->bytes == 16 * static_cast<std::uint64_t>(h.mark_count) &&
         sec[4]->bytes == 8 * static_cast<std::uint64_t>(h.block_count) && checkpoints == h.checkpoint_count;
  }
  if (ok) {
    e.tokens.resize(static_cast<std::size_t>(e.header.token_count));
    e.marks.resize(static_cast<std::size_t>(e.header.mark_count));
    e.block_keys.resize(static_cast<std::size_t>(e.header.block_count));
    // Each piece is copied to its own offset, so the result does not depend on the order in which
    // pieces arrive.
    const auto into = [](void* base) {
      return [base](std::uint64_t off, const std::uint8_t* p, std::uint64_t n) {
        std::memcpy(static_cast<std::uint8_t*>(base) + off, p, n);
      };
    };
    std::vector<PayloadRead> reads = {{0, *sec[1], sec[1]->bytes, into(e.tokens.data())},
                                      {0, *sec[2], sec[2]->bytes, into(e.marks.data())},
                                      {0, *sec[4], sec[4]->bytes, into(e.block_keys.data())}};
    std::uint64_t bytes_read = 0;
    std::int64_t error_file = -1;
    ok = read_payload_parallel({{fd, &hashes}}, reads, bytes_read, reason, error_file, read_buffers_);
    if (ok) {
      ok = prefix_key_hash(e.tokens.data(), e.header.token_count, e.marks, e.header.kind_flag != 0) ==
           e.header.name_key;
      for (std::int64_t l : e.checkpoint_lengths) ok = ok && l >= 1 && l <= e.header.token_count;
    }
  }
  pf::file_close(fd);
  if (!ok) {
    if (reason.empty()) reason = "its tokens do not match its key";
    return false;
  }
  e.key = e.header.name_key;
  e.kind_flag = e.header.kind_flag != 0;
  // Names are rebuilt from key and letter just as write_shared_file forms them, so they can be
  // looked up in the shared-file map.
  for (std::uint64_t k : e.block_keys) e.files.push_back(conversation_file_name(identity_, 'b', k));
  for (std::uint64_t k : e.state_keys) e.files.push_back(conversation_file_name(identity_, 's', k));
  return true;
}

// Only lengths that have a stored state qualify: an entry's full length and its checkpoint
// lengths. Entries still waiting to be written take part too, because save fills in their tokens
// and lengths.
ConversationStore::Match ConversationStore::find_match(const std::uint32_t* tokens, std::int64_t count,
                                                       const std::vector<MediaMark>& marks, bool kind_flag) {
  Match best;
  if (!open_ || count < 2) return best;
  std::lock_guard<std::mutex> lock(mutex_);
  std::uint64_t best_stamp = 0;
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    const StoreEntry& e = *entries_[i];
    if (!e.live || e.kind_flag != kind_flag || e.tokens.empty()) continue;
    // At most count - 1 positions can match, so a prompt of 100 tokens is covered up to 99 and at
    // least one token is left over.
    const std::int64_t bound = std::min<std::int64_t>(count - 1, static_cast<std::int64_t>(e.tokens.size()));
    std::int64_t common = 0;
    // Whole blocks are compared at once; the loop after it finds the exact end within the block
    // that differs or no longer fits.
    while (common + kBlockPositions <= bound &&
           std::memcmp(tokens + common, e.tokens.data() + common, 4 * kBlockPositions) == 0) {
      common += kBlockPositions;
    }
    while (common < bound && tokens[common] == e.tokens[static_cast<std::size_t>(common)]) ++common;

    // With 900 common tokens, an entry of 1000 tokens and checkpoints at 512 and 800 yields 800,
    // the longest length not beyond the common part.
    const auto consider = [&](std::int64_t a) {
      if (a <= 0 || a > common) return;
      // Equal tokens are not enough: the media placed below this length must agree in position and
      // hash as well.
      if (marks_before(marks, a) != marks_before(e.marks, a)) return;
      // On equal length the entry with the newer stamp wins. Serials start at 1, so 0 marks that
      // nothing has matched yet.
      if (a > best.length || (a == best.length && best.serial != 0 && e.stamp > best_stamp)) {
        best = {i, a, e.serial};
        best_stamp = e.stamp;
      }
    };
    consider(static_cast<std::int64_t>(e.tokens.size()));
    for (std::int64_t l : e.checkpoint_lengths) consider(l);
  }
  return best;
}

// Pruning and shortening happen in place before the size check, so a caller that is refused may
// hold a conversation with fewer checkpoints or tokens than it passed.
bool ConversationStore::save(SavedConversation& conversation, std::uint64_t pending_limit) {
  if (!open_ || conversation.main.tokens.empty() || !conversation.nested.empty()) return false;
  prune_checkpoints(conversation.checkpoints);
  for (const ConversationCheckpoint& c : conversation.checkpoints) {
    // Each checkpoint must be a true prefix of the main conversation, in tokens and marks, because
    // write_job derives the checkpoint's key from the main tokens.
    if (!same_prefix(c.tokens, conversation.main.tokens, c.tokens.size())) return false;
    if (c.marks != marks_before(conversation.main.marks, static_cast<std::int64_t>(c.tokens.size()))) return false;
    if (!c.nested.empty()) return false;
  }
  std::int64_t n = static_cast<std::int64_t>(conversation.main.tokens.size());
  std::int64_t d = 0;
  for (const ConversationCheckpoint& c : conversation.checkpoints) d = std::max<std::int64_t>(d, c.tokens.size());
  // If the end lies at most one block past the longest checkpoint, the conversation is cut back to
  // it. With n = 5100, d = 5000 and blocks of 100 positions or more, 5000 tokens remain. The main
  // state belonged to position 5100, so it is cleared and the checkpoint's state serves instead.
  if (d >= 2 && d < n && n - d <= kBlockPositions) {
    conversation.main.tokens.resize(static_cast<std::size_t>(d));
    conversation.main.marks = marks_before(conversation.main.marks, d);
    for (StateBytes& p : conversation.main.parts) p = {};
    n = d;
  }
  const std::uint64_t bytes = conversation.bytes();
  const bool kind_flag = conversation.kind_flag != 0;

  std::lock_guard<std::mutex> lock(mutex_);
  // The first test keeps the subtraction from wrapping. With a limit of 4 GiB and 3 GiB pending, a
  // conversation of 2 GiB is refused, since 3 exceeds 4 - 2.
  if (bytes > pending_limit || queued_bytes_ + writing_bytes_ > pending_limit - bytes) return false;
  auto job = std::make_shared<Job>();
  job->prefix_key = prefix_key_hash(conversation.main.tokens.data(), n, conversation.main.marks, kind_flag);
  job->name = conversation_job_name(identity_, job->prefix_key);
  job->bytes = bytes;

  for (std::size_t i = 0; i < entries_.size();) {
    const StoreEntry& e = *entries_[i];
    // The same prefix key means the same conversation is being saved again; the old entry makes
    // way without counting as dropped.
    if (e.live && e.key == job->prefix_key) {
      remove_entry(i);
      continue;
    }
    if (e.live && e.kind_flag == kind_flag) {
      std::int64_t m = 0;
      // An old entry is superseded when the new conversation can resume at the old one's longest
      // checkpoint m. Checkpoints at 512 and 2048 are superseded by 3000 tokens that share the
      // first 2048 and have a checkpoint there. An entry without checkpoints has m = 0 and stays.
      for (std::int64_t l : e.checkpoint_lengths) m = std::max(m, l);
      bool superseded = m > 0 && m <= n && same_prefix(e.tokens, conversation.main.tokens, static_cast<std::uint64_t>(m));
      if (superseded && m != n) {
        superseded = std::any_of(conversation.checkpoints.begin(), conversation.checkpoints.end(),
                                 [m](const ConversationCheckpoint& c) { return static_cast<std::int64_t>(c.tokens.size()) == m; });
      }
      superseded = superseded && marks_before(e.marks, m) == marks_before(conversation.main.marks, m);
      if (superseded) {
        remove_entry(i);
        ++counters_.dropped;
        continue;
      }
    }
    ++i;
  }

  auto e = std::make_unique<StoreEntry>();
  e->serial = ++serial_counter_;
  e->name = job->name;
  e->key = job->prefix_key;
  // A host-memory figure until the writer replaces it with the size of the finished file.
  e->bytes = bytes;
  e->stamp = ++stamp_counter_;
  e->live = true;
  e->kind_flag = kind_flag;
  // Tokens, marks and checkpoint data are copied before the conversation is moved into the job
  // below.
  e->tokens = conversation.main.tokens;
  e->marks = conversation.main.marks;
  for (const ConversationCheckpoint& c : conversation.checkpoints) {
    e->checkpoint_lengths.push_back(static_cast<std::int64_t>(c.tokens.size()));
    e->checkpoint_kinds.push_back(c.kind);
  }
  job->conversation = std::move(conversation);
  // A set job pointer marks an entry that is not yet on disk; the writer also finds its entry
  // again by this pointer.
  e->job = job;
  entries_.push_back(std::move(e));
  queue_.push_back(job);
  queued_bytes_ += bytes;
  job_signal_.notify_all();
  return true;
}

// Names a file by its content, so a block or state that is already stored gains a reference
// instead of being written again. Every name used is added to job.files, which lets a failed or
// abandoned job give its references back.
bool ConversationStore::write_shared_file(Job& job, char letter, ConversationFileHeader header, SrcList& list,
                                          std::uint8_t* buffer, std::uint64_t& key, std::uint64_t& written,
                                          std::uint64_t& written_with_reuse, std::string& error) {
  // The section table is part of the key, so the list is laid out before the key is computed.
  ConversationFileHeader layout = header;
  lay_out(layout, list);
  std::vector<std::uint64_t> hashes;
  if (!compute_block_hashes(list, buffer, hashes)) {
    error = "cannot read the bytes of a shared file";
    return false;
  }
  // The prefix key is an input too, so equal bytes that follow different prefixes do not share a
  // file.
  key = file_content_key(section_table(list), hashes, header.prefix_key);
  const std::string name = conversation_file_name(identity_, letter, key);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = shared_.find(name);
    if (it != shared_.end()) {
      ++it->second.references;
      job.files.push_back(name);
      written_with_reuse += it->second.bytes;
      return true;
    }
    // Registered with one reference before the write; the size follows once it is known. A failed
    // write removes both this record and the name in job.files.
    shared_[name] = SharedFileInfo{0, 1, pf::file_clock_seconds()};
    job.files.push_back(name);
  }
  header.store_identity = identity_;
  header.name_key = key;
  header.kind_flag = job.conversation.kind_flag != 0;
  std::memcpy(header.head, job.conversation.head.data(), SavedConversation::kHeadBytes);
  std::uint64_t size = 0;
  if (write_conversation_file(path_of(name), header, list, &hashes, buffer, size, error)) {
    written += size;
    written_with_reuse += size;
    std::lock_guard<std::mutex> lock(mutex_);
    shared_[name].bytes = size;
    return true;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  shared_.erase(name);
  if (!job.files.empty() && job.files.back() == name) job.files.pop_back();
  return false;
}

// The conversation file comes last, so a run that stops halfway leaves only unreferenced shared
// files, which a later sweep can remove. Runs without the mutex.
bool ConversationStore::write_job(Job& job, std::uint64_t& written, std::uint64_t& written_with_reuse,
                                  std::string& error) {
  const SavedConversation& c = job.conversation;
  const std::int64_t n = static_cast<std::int64_t>(c.main.tokens.size());
  const KvCut cut = cut_kv_blocks(n, c.kv, part_stride_);
  PageBlock buffer(kWriteBufferBytes);
  if (!buffer) {
    error = "no write buffer";
    return false;
  }
  const bool kind_flag = c.kind_flag != 0;
  const std::uint32_t* tokens = c.main.tokens.data();

  job.block_keys.clear();
  for (std::int64_t b = 0; b < cut.blocks; ++b) {
    SrcList list;
    for (std::size_t i = 0; i < c.kv.size(); ++i) {
      for (int j = 0; j < 5; ++j) {
        add_kv(list, kSecKv0 + j, static_cast<std::uint32_t>(i), cut.block_bytes(i, j), c.kv[i].parts[j],
               cut.block_begin(i, j, b));
      }
    }
    ConversationFileHeader h;
    h.file_kind = kBlockFile;
    // Block b is keyed by the whole prefix up to its end: block 2 by the first 3 * kBlockPositions
    // tokens.
    h.prefix_key = prefix_key_hash(tokens, (b + 1) * kBlockPositions, c.main.marks, kind_flag);
    h.layer_count = static_cast<std::int64_t>(c.kv.size());
    h.positions_per_block = kBlockPositions;
    h.position = b;
    std::uint64_t key = 0;
    if (!write_shared_file(job, 'b', h, list, buffer.data(), key, written, written_with_reuse, error)) return false;
    job.block_keys.push_back(key);
  }

  job.state_keys.clear();
  for (const ConversationCheckpoint& cp : c.checkpoints) {
    SrcList list;
    add_state(list, cp, 0);
    const std::int64_t p = static_cast<std::int64_t>(cp.tokens.size());
    ConversationFileHeader h;
    h.file_kind = kStateFile;
    // The full mark list can be passed, since a mark enters only keys longer than its position.
    h.prefix_key = prefix_key_hash(tokens, p, c.main.marks, kind_flag);
    h.position = p;
    std::uint64_t key = 0;
    if (!write_shared_file(job, 's', h, list, buffer.data(), key, written, written_with_reuse, error)) return false;
    job.state_keys.push_back(key);
  }

  SrcList list;
  add_vector_section(list, kSecTokens, &c.main.tokens);
  add_vector_section(list, kSecMarks, &c.main.marks);
  // If a checkpoint sits at the very end, its state file already holds this state and no second
  // copy is written.
  const bool own_state = std::none_of(c.checkpoints.begin(), c.checkpoints.end(),
                                      [n](const ConversationCheckpoint& cp) { return static_cast<std::int64_t>(cp.tokens.size()) == n; });
  if (own_state) add_state(list, c.main, kOwnStateIndex);
  for (std::size_t k = 0; k < c.checkpoints.size(); ++k) {
    const ConversationCheckpoint& cp = c.checkpoints[k];
    Section& s = add_section(list, kSecCheckpoint, static_cast<std::uint32_t>(k), 0, {});
    s.set_word(32, cp.tokens.size());
    s.set_word(40, cp.marks.size());
    s.set_word(48, job.state_keys[k]);
    s.set_word(56, cp.kind);
  }
  for (std::size_t i = 0; i < c.kv.size(); ++i) {
    const KvCells& layer = c.kv[i];
    const std::uint32_t index = static_cast<std::uint32_t>(i);
    Section& shape = add_section(list, kSecLayerShape, index, 0, {});
    shape.set_word(32, static_cast<std::uint64_t>(static_cast<std::int64_t>(layer.layer)));
    shape.set_word(40, layer.cells);
    shape.set_word(48, layer.word3);
    shape.set_word(56, layer.word4);
    shape.set_word(64, layer.granularity);
    shape.set_word(72, layer.compressed_rows);
    shape.set_word(80, layer.word7);
    Section& rates = add_section(list, kSecLayerRates, index, 0, {});
    for (int j = 0; j < 5; ++j) rates.set_word(32 + 8 * static_cast<std::size_t>(j), cut.rates[i].r[j]);
    rates.set_word(72, layer.cells);
    for (int j = 0; j < 5; ++j) {
      // The conversation file itself carries only what follows the blocks. A part that ends before
      // the tail begins gives 0 bytes rather than a wrapped difference.
      const std::uint64_t begin = cut.tail_begin(i, j);
      const std::uint64_t total = layer.parts[j].size();
      add_kv(list, kSecKv0 + j, index, total > begin ? total - begin : 0, layer.parts[j], begin);
    }
  }
  add_vector_section(list, kSecBlockKeys, &job.block_keys);

  ConversationFileHeader h;
  h.file_kind = kConversationFile;
  h.kind_flag = kind_flag;
  h.store_identity = identity_;
  h.name_key = job.prefix_key;
  std::memcpy(h.head, c.head.data(), SavedConversation::kHeadBytes);
  h.token_count = n;
  h.mark_count = static_cast<std::int64_t>(c.main.marks.size());
  h.checkpoint_count = static_cast<std::int64_t>(c.checkpoints.size());
  h.layer_count = static_cast<std::int64_t>(c.kv.size());
  h.positions_per_block = cut.blocks > 0 ? kBlockPositions : 0;
  h.block_count = cut.blocks;
  std::uint64_t size = 0;
  if (!write_conversation_file(path_of(job.name), h, list, nullptr, buffer.data(), size, error)) return false;
  written += size;
  written_with_reuse += size;
  return true;
}

void ConversationStore::writer_main() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    job_signal_.wait(lock, [this] { return !queue_.empty() || stop_; });
    // A stop request takes effect only here, with the queue empty.
    if (queue_.empty()) return;
    std::shared_ptr<Job> job = queue_.front();
    queue_.pop_front();
    // Both figures change under one lock, so pending_bytes never misses the job on its way from
    // queue to writer.
    queued_bytes_ -= job->bytes;
    writing_bytes_ = job->bytes;
    writing_ = true;
    const auto source = free_space_;
    lock.unlock();

    const std::uint64_t free = source(directory_);
    bool written = false;
    std::uint64_t bytes = 0;
    std::uint64_t with_reuse = 0;
    // With 6 GiB free and 4 GiB kept, a 3 GiB job is not written, and its entry is dropped below.
    // The first test guards the subtraction.
    if (free < kKeptFree || free - kKeptFree < job->bytes) {
      pf::log_warning(kTag, "conversation cache: %s has %.1f GiB free, not written (%.1f GiB image, %.0f GiB kept free)",
                      directory_.c_str(), static_cast<double>(free) / kGiB, static_cast<double>(job->bytes) / kGiB,
                      4.0);
    } else {
      std::string error;
      written = write_job(*job, bytes, with_reuse, error);
      if (!written) pf::log_warning(kTag, "conversation cache: %s", error.c_str());
    }

    lock.lock();
    writing_ = false;
    writing_bytes_ = 0;
    counters_.bytes_written += bytes;
    std::ptrdiff_t found = -1;
    // save may have removed the entry during the write; then nothing is found, and the new file
    // and its references are taken back. The search starts at the end, where new entries are
    // added.
    for (std::size_t i = entries_.size(); i-- > 0;) {
      if (entries_[i]->job == job) {
        found = static_cast<std::ptrdiff_t>(i);
        break;
      }
    }
    const std::string conv_path = path_of(job->name);
    if (found >= 0) {
      StoreEntry& e = *entries_[static_cast<std::size_t>(found)];
      bool kept = false;
      if (written) {
        const int fd = open_store_file(conv_path);
        std::uint64_t size = 0;
        std::vector<std::uint64_t> hashes;
        std::string error;
        // The header is read back from disk to give the entry its sections; if that fails, the
        // write counts as failed.
        if (fd >= 0 && pf::file_size(conv_path, size) &&
            read_conversation_header(fd, size, e.header, e.sections, hashes, error)) {
          e.bytes = size;
          e.block_keys = job->block_keys;
          e.state_keys = job->state_keys;
          // The references pass to the entry here, so they are released later by remove_entry and
          // not from the job.
          e.files = std::move(job->files);
          e.job.reset();
          ++counters_.writes;
          counters_.bytes_written_with_reuse += with_reuse;
          kept = true;
        }
        pf::file_close(fd);
        if (!kept) pf::file_remove(conv_path);
      }
      if (!kept) {
        entries_.erase(entries_.begin() + found);
        release_files(job->files);
        ++counters_.dropped;
      }
    } else {
      if (written) pf::file_remove(conv_path);
      release_files(job->files);
    }
    // While jobs are queued, unreferenced files are left for them to reuse: saving a conversation
    // again first drops the old entry's references, and the new job often picks the same blocks
    // up.
    if (queue_.empty()) sweep_files(0);
    evict_to_budget();
    done_signal_.notify_all();
    lock.unlock();
    // This may free a whole conversation, so it happens without the mutex.
    job.reset();
    lock.lock();
  }
}

// A queued job is taken off the queue. A job being written is left alone, and the writer cleans up
// when it finds no entry. A finished file is deleted at once, but its shared files only lose a
// reference until the next sweep.
void ConversationStore::remove_entry(std::size_t index) {
  StoreEntry& e = *entries_[index];
  if (e.job) {
    auto it = std::find(queue_.begin(), queue_.end(), e.job);
    if (it != queue_.end()) {
      queued_bytes_ -= e.job->bytes;
      queue_.erase(it);
    }
  } else {
    pf::file_remove(path_of(e.name));
    release_files(e.files);
  }
  entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(index));
}

void ConversationStore::release_files(const std::vector<std::string>& names) {
  for (const std::string& n : names) {
    auto it = shared_.find(n);
    if (it != shared_.end() && it->second.references > 0) --it->second.references;
  }
}

void ConversationStore::sweep_files(std::int64_t minimum_age) {
  const std::int64_t now = pf::file_clock_seconds();
  for (auto it = shared_.begin(); it != shared_.end();) {
    const SharedFileInfo& info = it->second;
    if (info.references <= 0 && (minimum_age <= 0 || now - info.time >= minimum_age)) {
      const std::string path = path_of(it->first);
      std::uint64_t size = 0;
      // If removal fails and the file still exists, the record stays, so its bytes keep counting
      // and a later sweep tries again.
      if (pf::file_remove(path) || !pf::file_size(path, size)) {
        it = shared_.erase(it);
        continue;
      }
    }
    ++it;
  }
}

std::uint64_t ConversationStore::disk_bytes() const {
  std::uint64_t total = 0;
  for (const auto& e : entries_) {
    // Entries with a job are left out, as their size describes host memory.
    if (!e->job) total += e->bytes;
  }
  for (const auto& [name, info] : shared_) total += info.bytes;
  return total;
}

// Sweeping may be enough by itself. Otherwise each removal is followed by a sweep, since that
// frees the shared files: at 12 GiB with a budget of 10, dropping a 1 GiB entry and 2 GiB of
// blocks nobody else uses leaves 9.
void ConversationStore::evict_to_budget() {
  if (disk_bytes() <= budget_) return;
  sweep_files(0);
  while (disk_bytes() > budget_) {
    std::ptrdiff_t oldest = -1;
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      if (entries_[i]->job) continue;
      if (oldest < 0 || entries_[i]->stamp < entries_[static_cast<std::size_t>(oldest)]->stamp) {
        oldest = static_cast<std::ptrdiff_t>(i);
      }
    }
    // Only unwritten jobs are left, so the loop ends even if the budget is still exceeded.
    if (oldest < 0) break;
    remove_entry(static_cast<std::size_t>(oldest));
    sweep_files(0);
    ++counters_.evictions;
  }
}

// The index is only a hint, as removals shift entries; the serial decides. Null means the entry
// has gone since the match. The pointer holds only while the mutex is held.
ConversationStore::StoreEntry* ConversationStore::find_entry(const Match& match) {
  if (match.serial == 0) return nullptr;
  if (match.index < entries_.size() && entries_[match.index]->serial == match.serial) {
    return entries_[match.index].get();
  }
  for (const auto& e : entries_) {
    if (e->serial == match.serial) return e.get();
  }
  return nullptr;
}

void ConversationStore::flush() {
  std::unique_lock<std::mutex> lock(mutex_);
  // Both conditions are needed: a job being written has already left the queue.
  done_signal_.wait(lock, [this] { return queue_.empty() && !writing_; });
}

bool ConversationStore::disk_has_room(std::uint64_t extra) {
  if (!open_) return false;
  const std::uint64_t pending = pending_bytes();
  const std::uint64_t free = free_bytes();
  // Each comparison guards the subtraction after it. With 10 GiB free, 4 kept and 3 pending, extra
  // may be up to 3 GiB.
  const bool room = free >= kKeptFree && free - kKeptFree >= pending && free - kKeptFree - pending >= extra;
  if (room) {
    // The exchange returns the previous state, so each change between full and free is logged
    // once, not on every call.
    if (disk_full_.exchange(false)) pf::log_info(kTag, "conversation cache: %s has room again", directory_.c_str());
    return true;
  }
  if (!disk_full_.exchange(true)) {
    pf::log_warning(kTag,
                    "conversation cache: %s has %.1f GiB free, so conversations are not written to disk until it "
                    "has room (%.0f GiB kept free)",
                    directory_.c_str(), static_cast<double>(free) / kGiB, 4.0);
  }
  return false;
}

std::uint64_t ConversationStore::pending_bytes() {
  std::lock_guard<std::mutex> lock(mutex_);
  return queued_bytes_ + writing_bytes_;
}

StoreStats ConversationStore::stats() {
  std::lock_guard<std::mutex> lock(mutex_);
  StoreStats s = counters_;
  s.conversations = 0;
  s.bytes_on_disk = 0;
  for (const auto& e : entries_) {
    // Unlike disk_bytes, this skips files of other identities and includes conversations still
    // waiting to be written.
    if (!e->live) continue;
    ++s.conversations;
    s.bytes_on_disk += e->bytes;
  }
  for (const auto& [name, info] : shared_) s.bytes_on_disk += info.bytes;
  return s;
}

}  // namespace trevik::core
