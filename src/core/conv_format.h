// The layout of conversation cache files (.tcs): a 4096-byte header page, a
// table of 96-byte section entries, one XXH64 per MiB of payload, and
// 4096-aligned payloads. Everything here works on memory; conv_file.h reads
// and writes files.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core/conversation_records.h"

namespace trevik::core {

static_assert(std::endian::native == std::endian::little, "the file layout is little-endian");

inline constexpr std::uint64_t kPage = 4096;
inline constexpr std::uint64_t kMiB = 1048576;
inline constexpr std::uint64_t kWriteBufferBytes = 8388608;
inline constexpr std::int64_t kBlockPositions = 4096;
inline constexpr std::uint32_t kFormatVersion = 2;
inline constexpr std::uint32_t kMaxSections = 100000;
inline constexpr std::uint32_t kOwnStateIndex = 0xFFFFFFFFu;

enum FileKind : std::uint32_t { kConversationFile = 0, kBlockFile = 1, kStateFile = 2 };

enum SectionKind : std::uint32_t {
  kSecTokens = 1,
  kSecMarks = 2,
  kSecCheckpoint = 3,
  kSecBlockKeys = 4,
  kSecState0 = 10,  // .. 14
  kSecLayerShape = 20,
  kSecKv0 = 21,  // .. 25
  kSecLayerRates = 26,
};

inline std::uint64_t round_up_page(std::uint64_t x) { return (x + kPage - 1) & ~(kPage - 1); }
inline std::uint64_t mib_count(std::uint64_t bytes) { return bytes / kMiB + (bytes % kMiB != 0); }

// One section table entry (96 bytes in the file).
struct Section {
  std::uint32_t kind = 0;
  std::uint32_t index = 0;
  std::uint64_t offset = 0;
  std::uint64_t bytes = 0;
  std::uint64_t first_hash = 0;
  std::uint8_t fields[64] = {};

  // Kind-specific words, addressed by their offset within the entry (32..88).
  std::uint64_t word(std::size_t entry_offset) const {
    std::uint64_t v;
    std::memcpy(&v, fields + (entry_offset - 32), 8);
    return v;
  }
  void set_word(std::size_t entry_offset, std::uint64_t v) { std::memcpy(fields + (entry_offset - 32), &v, 8); }
  // The seed of this section's block hashes.
  std::uint64_t hash_seed() const { return static_cast<std::uint32_t>(kind * 131u + index); }
};
static_assert(sizeof(Section) == 96);

// The 336 leading bytes of every file; the rest of the header page is zero.
struct ConversationFileHeader {
  char magic[8] = {};
  std::uint32_t version = 0;
  std::uint32_t page_size = 0;
  std::uint32_t file_kind = 0;
  std::uint32_t kind_flag = 0;
  std::uint64_t store_identity = 0;
  std::uint64_t name_key = 0;
  std::uint64_t prefix_key = 0;
  std::uint64_t file_size = 0;
  std::uint8_t head[SavedConversation::kHeadBytes] = {};
  std::int64_t token_count = 0;
  std::int64_t mark_count = 0;
  std::int64_t checkpoint_count = 0;
  std::int64_t layer_count = 0;
  std::int64_t positions_per_block = 0;
  std::int64_t block_count = 0;
  std::int64_t position = 0;
  std::uint32_t section_count = 0;
  std::uint32_t reserved = 0;
  std::uint64_t table_offset = 0;
  std::uint64_t table_bytes = 0;
  std::uint64_t hash_table_offset = 0;
  std::uint64_t hash_count = 0;
  std::uint64_t table_hash = 0;
  std::uint64_t hashes_hash = 0;
  std::uint64_t header_hash = 0;
};
static_assert(sizeof(ConversationFileHeader) == 336);
static_assert(offsetof(ConversationFileHeader, head) == 56);
static_assert(offsetof(ConversationFileHeader, token_count) == 216);
static_assert(offsetof(ConversationFileHeader, section_count) == 272);
static_assert(offsetof(ConversationFileHeader, header_hash) == 328);

std::uint64_t xxh64(const void* data, std::size_t length, std::uint64_t seed);

std::string hex16(std::uint64_t value);
// A conversation file's name: identity, "-", key, ".tcs".
std::string conversation_job_name(std::uint64_t identity, std::uint64_t key);
// A block ('b') or state ('s') file's name: identity, "-", letter, key, ".tcs".
std::string conversation_file_name(std::uint64_t identity, char letter, std::uint64_t key);

// What a name in the store directory is to the store.
enum class StoreName {
  kOther,         // not a name the store writes: never touched
  kConversation,  // identity-key.tcs
  kShared,        // identity-bkey.tcs or identity-skey.tcs
  kTemporary,     // one of the above, ".", digits, ".tmp"
};
// Classifies a name by the patterns the store writes; `identity` receives the
// identity spelled in it (for the first three kinds).
StoreName classify_store_name(const std::string& name, std::uint64_t* identity = nullptr);

std::uint64_t prefix_key_hash(const std::uint32_t* tokens, std::int64_t length, const std::vector<MediaMark>& marks,
                              bool kind_flag);
std::uint64_t file_content_key(const std::vector<Section>& table, const std::vector<std::uint64_t>& hashes,
                               std::uint64_t prefix_key);

// One section to be written: its entry, how to copy its payload and, when the
// payload lies contiguous in memory, where.
struct Src {
  Section entry;
  // Copies payload bytes [offset, offset + count) to the destination.
  std::function<bool(std::uint64_t offset, void* destination, std::uint64_t count)> fill;
  // The address of payload bytes [offset, offset + count), or null.
  std::function<const std::uint8_t*(std::uint64_t offset, std::uint64_t count)> view;
};
using SrcList = std::vector<Src>;

Section& add_section(SrcList& list, std::uint32_t kind, std::uint32_t index, std::uint64_t bytes,
                     std::function<bool(std::uint64_t, void*, std::uint64_t)> fill,
                     std::function<const std::uint8_t*(std::uint64_t, std::uint64_t)> view = {});
// Sections 10..14 from a checkpoint's five state parts.
void add_state(SrcList& list, const ConversationCheckpoint& checkpoint, std::uint32_t index);
// A K/V part section over bytes [base, base + bytes) of a buffer.
Section& add_kv(SrcList& list, std::uint32_t kind, std::uint32_t index, std::uint64_t bytes,
                const ConversationBuffer& buffer, std::uint64_t base);
std::vector<Section> section_table(const SrcList& list);

// Gives every section its first block-hash index and payload offset, and fills
// the header's layout fields (section count, table, block hashes, file size).
void lay_out(ConversationFileHeader& header, SrcList& list);
// Hashes every MiB of every section (through its view when it shows the bytes,
// else filled into the buffer of at least 1 MiB); false when a fill fails.
bool compute_block_hashes(const SrcList& list, std::uint8_t* buffer, std::vector<std::uint64_t>& hashes);
// Sets the table hash, the block-hash table hash and the header hash.
void seal_header(ConversationFileHeader& header, const std::vector<Section>& table,
                 const std::vector<std::uint64_t>& hashes);
std::uint64_t header_hash(const ConversationFileHeader& header);

// The checks of the header page of a file of `file_size` bytes. On success
// `tables_end` is where the block-hash table ends, rounded up to a page.
bool check_header_page(const std::uint8_t* page, std::uint64_t file_size, ConversationFileHeader& header,
                       std::uint64_t& tables_end, std::string& error);
// The checks of the section table and block hashes: `tables` holds the file's
// bytes from 4096 to `tables_end`.
bool check_tables(const ConversationFileHeader& header, const std::uint8_t* tables, std::uint64_t file_size,
                  std::vector<Section>& table, std::vector<std::uint64_t>& hashes, std::string& error);

// How a conversation's K/V data is cut into block files.
struct KvRates {
  std::uint64_t r[5] = {};
};
struct KvCut {
  std::vector<KvRates> rates;  // one per layer
  std::int64_t blocks = 0;     // K
  std::uint64_t stride = 1;
  // The byte range of part j of a layer in block b.
  std::uint64_t block_begin(std::size_t layer, int j, std::int64_t b) const;
  std::uint64_t block_bytes(std::size_t layer, int j) const;
  // Where the tail of part j that the conversation file keeps starts.
  std::uint64_t tail_begin(std::size_t layer, int j) const;
};
KvCut cut_kv_blocks(std::int64_t token_count, const std::vector<KvCells>& kv, std::int64_t part_stride);

}  // namespace trevik::core
