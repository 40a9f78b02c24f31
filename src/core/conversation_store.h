// The disk tier of the serve runtime's conversation cache: saved conversations
// as content-keyed .tcs files in one folder, shared K/V block and state files,
// longest-prefix matching, loading, and eviction under a byte budget.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/conv_file.h"
#include "core/conv_format.h"
#include "core/conversation_records.h"
#include "core/payload_reader.h"

namespace trevik::core {

inline constexpr std::uint64_t kPendingLimit = 4294967296ull;  // what every caller passes to save
inline constexpr std::uint64_t kKeptFree = 4294967296ull;      // bytes a write leaves free on the volume
inline constexpr const char* kStoreLockName = "conversation-store.lock";

struct StoreStats {
  std::uint64_t conversations = 0;
  std::uint64_t writes = 0;
  std::uint64_t reads = 0;
  std::uint64_t evictions = 0;
  std::uint64_t dropped = 0;
  std::uint64_t bytes_on_disk = 0;
  std::uint64_t bytes_written = 0;
  std::uint64_t bytes_read = 0;
  std::uint64_t bytes_written_with_reuse = 0;
};

struct SharedFileInfo {
  std::uint64_t bytes = 0;
  std::int32_t references = 0;
  std::int64_t time = 0;
};

// The checkpoint whose state is at the match (exact) and the shortest one
// below it (earlier); -1 for none.
struct CheckpointPick {
  std::int64_t exact = -1;
  std::int64_t earlier = -1;
};
CheckpointPick pick_checkpoints(const std::vector<std::int64_t>& lengths, std::int64_t length);

// Keeps every checkpoint of kind 2 and the three kind-0 checkpoints with the
// most tokens, in their order.
void prune_checkpoints(std::vector<ConversationCheckpoint>& checkpoints);

class ConversationStore {
 public:
  struct Match {
    std::uint64_t index = 0;   // the entry's place when matched (a hint)
    std::int64_t length = 0;   // positions covered; 0 when nothing matched
    std::uint64_t serial = 0;  // 0 when nothing matched
  };

  struct Job {
    SavedConversation conversation;
    std::string name;
    std::uint64_t prefix_key = 0;
    std::uint64_t bytes = 0;
    std::vector<std::string> files;
    std::vector<std::uint64_t> block_keys;
    std::vector<std::uint64_t> state_keys;
  };

  ConversationStore();
  ~ConversationStore();
  ConversationStore(const ConversationStore&) = delete;
  ConversationStore& operator=(const ConversationStore&) = delete;

  // Locks and indexes the folder and starts the writer thread.
  bool open(const std::string& directory, std::uint64_t identity, std::uint64_t budget, std::string& error);
  Match find_match(const std::uint32_t* tokens, std::int64_t count, const std::vector<MediaMark>& marks,
                   bool kind_flag);
  // Takes the conversation over and queues it for writing; false (and the
  // conversation left with the caller) when refused.
  bool save(SavedConversation& conversation, std::uint64_t pending_limit);
  bool load(const Match& match, SavedConversation& out, std::string& error);
  std::uint64_t estimate_load(const Match& match);
  // Returns when the queue is empty and no write runs.
  void flush();
  bool disk_has_room(std::uint64_t extra);
  std::uint64_t pending_bytes();
  StoreStats stats();

  // Positions per row of the fifth K/V part; set before the first save.
  void set_part_stride(std::int64_t stride) { part_stride_ = stride >= 1 ? stride : 1; }
  std::int64_t part_stride() const { return part_stride_; }
  // Replaces the volume's free-space figure (tests and benchmarks).
  void set_free_space_source(std::function<std::uint64_t(const std::string&)> source);
  const std::string& directory() const { return directory_; }
  std::uint64_t identity() const { return identity_; }

 private:
  struct StoreEntry {
    std::uint64_t serial = 0;
    std::string name;
    std::uint64_t key = 0;
    std::uint64_t bytes = 0;
    std::uint64_t stamp = 0;
    bool live = false;
    bool kind_flag = false;
    std::vector<std::uint32_t> tokens;
    std::vector<MediaMark> marks;
    std::vector<std::int64_t> checkpoint_lengths;
    std::vector<std::uint64_t> state_keys;
    std::vector<std::uint8_t> checkpoint_kinds;
    std::vector<std::uint64_t> block_keys;
    std::vector<std::string> files;
    std::vector<Section> sections;
    ConversationFileHeader header;
    std::shared_ptr<Job> job;
  };
  class Loader;
  friend class Loader;

  std::string path_of(const std::string& name) const { return directory_ + "/" + name; }
  std::uint64_t free_bytes();
  bool index_conversation_file(StoreEntry& entry, std::string& reason);
  bool write_job(Job& job, std::uint64_t& written, std::uint64_t& written_with_reuse, std::string& error);
  bool write_shared_file(Job& job, char letter, ConversationFileHeader header, SrcList& list,
                         std::uint8_t* buffer, std::uint64_t& key, std::uint64_t& written,
                         std::uint64_t& written_with_reuse, std::string& error);
  void writer_main();
  // The functions below run with the mutex held.
  void remove_entry(std::size_t index);
  void evict_to_budget();
  void sweep_files(std::int64_t minimum_age);
  void release_files(const std::vector<std::string>& names);
  std::uint64_t disk_bytes() const;
  StoreEntry* find_entry(const Match& match);

  std::string directory_;
  std::atomic<bool> disk_full_{false};
  std::uint64_t identity_ = 0;
  std::uint64_t budget_ = 0;
  bool open_ = false;
  int lock_ = -1;

  std::mutex mutex_;
  std::condition_variable job_signal_;
  std::condition_variable done_signal_;
  std::vector<std::unique_ptr<StoreEntry>> entries_;
  std::map<std::string, SharedFileInfo> shared_;
  std::deque<std::shared_ptr<Job>> queue_;
  std::uint64_t queued_bytes_ = 0;
  std::uint64_t writing_bytes_ = 0;
  std::uint64_t stamp_counter_ = 0;
  std::uint64_t serial_counter_ = 0;
  bool stop_ = false;
  bool writing_ = false;
  StoreStats counters_;

  ReadBuffers read_buffers_;
  std::thread writer_;
  std::int64_t part_stride_ = 1;
  std::function<std::uint64_t(const std::string&)> free_space_;
};

}  // namespace trevik::core
