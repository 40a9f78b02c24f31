/*
 * Defines the layout, names, hashes and checks of conversation files, working on memory alone. To
 * write, sections are collected with the add functions, lay_out assigns offsets and hash slots,
 * and seal_header hashes the finished tables into the header. To read, check_header_page comes
 * first, because check_tables relies on the ranges it has proved. cut_kv_blocks separately works
 * out how many whole blocks the per-layer data can be split into, and KvCut turns a block number
 * into byte offsets.
 */
#include "core/conv_format.h"

#include <xxhash.h>

#include <algorithm>
#include <limits>

namespace trevik::core {

namespace {

constexpr char kMagic[8] = {'T', 'R', 'E', 'V', 'I', 'K', 'C', 'V'};
// The largest page multiple that fits in 64 bits; rounding up anything above it would wrap to 0.
constexpr std::uint64_t kTopLimit = std::numeric_limits<std::uint64_t>::max() - kPage + 1;  // 2^64 - 4096

// Takes lowercase only, as hex16 writes it, so each value has one spelling. value is set only on
// success, and more than 16 digits would shift the top ones out.
bool is_hex_lower(const std::string& s, std::size_t from, std::size_t count, std::uint64_t* value) {
  if (from + count > s.size()) return false;
  std::uint64_t v = 0;
  for (std::size_t i = from; i < from + count; ++i) {
    const char c = s[i];
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else {
      return false;
    }
    v = (v << 4) | static_cast<std::uint64_t>(d);
  }
  if (value) *value = v;
  return true;
}

}  // namespace

std::uint64_t xxh64(const void* data, std::size_t length, std::uint64_t seed) {
  return XXH64(data, length, seed);
}

std::string hex16(std::uint64_t value) {
  static const char digits[] = "0123456789abcdef";
  std::string out(16, '0');
  for (int i = 15; i >= 0; --i) {
    out[static_cast<std::size_t>(i)] = digits[value & 15];
    value >>= 4;
  }
  return out;
}

std::string conversation_job_name(std::uint64_t identity, std::uint64_t key) {
  return hex16(identity) + "-" + hex16(key) + ".tcs";
}

std::string conversation_file_name(std::uint64_t identity, char letter, std::uint64_t key) {
  return hex16(identity) + "-" + std::string(1, letter) + hex16(key) + ".tcs";
}

StoreName classify_store_name(const std::string& name, std::uint64_t* identity) {
  std::string base = name;
  bool temporary = false;
  if (base.size() > 4 && base.compare(base.size() - 4, 4, ".tmp") == 0) {
    // final name, ".", decimal process id, ".tmp"
    const std::size_t dot = base.rfind('.', base.size() - 5);
    // At least one digit must stand between the two dots, so "x.tcs..tmp" is not a temporary name.
    if (dot == std::string::npos || dot + 1 >= base.size() - 4) return StoreName::kOther;
    for (std::size_t i = dot + 1; i < base.size() - 4; ++i) {
      if (base[i] < '0' || base[i] > '9') return StoreName::kOther;
    }
    base.resize(dot);
    temporary = true;
  }
  if (base.size() < 4 || base.compare(base.size() - 4, 4, ".tcs") != 0) return StoreName::kOther;
  // identity is written as soon as the first 16 digits parse, even if a later test gives kOther,
  // so use it only with another result.
  if (!is_hex_lower(base, 0, 16, identity) || base.size() < 17 || base[16] != '-') return StoreName::kOther;
  StoreName kind;
  // Lengths follow the name builders: 16 digits, a dash, 16 digits and ".tcs" make 37, and the
  // letter before the key makes 38. Letters other than b and s are not recognised.
  if (base.size() == 37 && is_hex_lower(base, 17, 16, nullptr)) {
    kind = StoreName::kConversation;
  } else if (base.size() == 38 && (base[17] == 'b' || base[17] == 's') && is_hex_lower(base, 18, 16, nullptr)) {
    kind = StoreName::kShared;
  } else {
    return StoreName::kOther;
  }
  return temporary ? StoreName::kTemporary : kind;
}

std::uint64_t prefix_key_hash(const std::uint32_t* tokens, std::int64_t length, const std::vector<MediaMark>& marks,
                              bool kind_flag) {
  const std::uint64_t n = length > 0 ? static_cast<std::uint64_t>(length) : 0;
  std::uint64_t h = xxh64(tokens, 4 * n, kind_flag ? 1 : 2);
  for (const MediaMark& m : marks) {
    // Marks at or past the end are left out, so a prefix keeps its key whatever follows it: with
    // length 100, a mark at 40 counts and one at 100 does not. The order of the marks changes the
    // key.
    if (m.position < length) {
      h = xxh64(&m.position, 8, h);
      h = xxh64(&m.hash, 8, h);
    }
  }
  return h;
}

std::uint64_t file_content_key(const std::vector<Section>& table, const std::vector<std::uint64_t>& hashes,
                               std::uint64_t prefix_key) {
  std::uint64_t h = 17;
  for (const Section& s : table) {
    // Offsets are left out, so the key depends on what the sections hold and not on where they
    // lie. Widening to 64 bits also leaves no padding in the hashed bytes.
    const std::uint64_t words[3] = {s.kind, s.index, s.bytes};
    h = xxh64(words, sizeof words, h);
  }
  const std::uint64_t g = xxh64(hashes.data(), 8 * hashes.size(), h);
  return xxh64(&g, 8, prefix_key);
}

Section& add_section(SrcList& list, std::uint32_t kind, std::uint32_t index, std::uint64_t bytes,
                     std::function<bool(std::uint64_t, void*, std::uint64_t)> fill,
                     std::function<const std::uint8_t*(std::uint64_t, std::uint64_t)> view) {
  Src src;
  src.entry.kind = kind;
  src.entry.index = index;
  src.entry.bytes = bytes;
  src.fill = std::move(fill);
  src.view = std::move(view);
  list.push_back(std::move(src));
  return list.back().entry;
}

void add_state(SrcList& list, const ConversationCheckpoint& checkpoint, std::uint32_t index) {
  for (std::uint32_t j = 0; j < 5; ++j) {
    // The callbacks keep this pointer, not a copy, so the checkpoint must outlive the list and
    // stay unchanged until the file is written.
    const StateBytes* part = &checkpoint.parts[j];
    add_section(
        list, kSecState0 + j, index, part->size(),
        [part](std::uint64_t offset, void* destination, std::uint64_t count) {
          // Written as a subtraction so that a huge count cannot wrap past the test.
          if (offset > part->size() || count > part->size() - offset) return false;
          if (count) std::memcpy(destination, part->data() + offset, count);
          return true;
        },
        [part](std::uint64_t offset, std::uint64_t) { return part->data() + offset; });
  }
}

Section& add_kv(SrcList& list, std::uint32_t kind, std::uint32_t index, std::uint64_t bytes,
                const ConversationBuffer& buffer, std::uint64_t base) {
  // Held by pointer as well, so the buffer must outlive the list. Section offset 0 maps to base in
  // the buffer.
  const ConversationBuffer* b = &buffer;
  return add_section(
      list, kind, index, bytes,
      [b, base](std::uint64_t offset, void* destination, std::uint64_t count) {
        return b->read(destination, base + offset, count);
      },
      [b, base](std::uint64_t offset, std::uint64_t count) { return b->view(base + offset, count); });
}

std::vector<Section> section_table(const SrcList& list) {
  std::vector<Section> table;
  table.reserve(list.size());
  for (const Src& s : list) table.push_back(s.entry);
  return table;
}

void lay_out(ConversationFileHeader& header, SrcList& list) {
  std::memcpy(header.magic, kMagic, 8);
  header.version = kFormatVersion;
  header.page_size = kPage;
  const std::uint64_t c = list.size();
  header.section_count = static_cast<std::uint32_t>(c);
  header.reserved = 0;
  header.table_offset = kPage;
  header.table_bytes = 96 * c;
  // One page for the header plus the table rounded up to pages: 1 section gives 8192, and 43
  // sections (4128 bytes) give 12288. check_header_page repeats this formula, so the two must
  // change together.
  header.hash_table_offset = (96 * c + 8191) & ~(kPage - 1);
  std::uint64_t h = 0;
  for (Src& s : list) {
    // Hash slots run on across sections: sections of 2.5 MiB and 1 MiB start at slots 0 and 3, for
    // 4 in total.
    s.entry.first_hash = h;
    h += mib_count(s.entry.bytes);
  }
  header.hash_count = h;
  std::uint64_t offset = round_up_page(header.hash_table_offset + 8 * h);
  for (Src& s : list) {
    s.entry.offset = offset;
    offset = round_up_page(offset + s.entry.bytes);
  }
  header.file_size = offset;
}

bool compute_block_hashes(const SrcList& list, std::uint8_t* buffer, std::vector<std::uint64_t>& hashes) {
  std::uint64_t total = 0;
  for (const Src& s : list) total += mib_count(s.entry.bytes);
  hashes.assign(total, 0);
  for (const Src& s : list) {
    const Section& e = s.entry;
    // Needs first_hash from lay_out. A last block shorter than 1 MiB is hashed at its real length,
    // as write_payloads does, so both give the same hashes.
    for (std::uint64_t i = 0; i * kMiB < e.bytes; ++i) {
      const std::uint64_t off = i * kMiB;
      const std::uint64_t len = std::min(kMiB, e.bytes - off);
      const std::uint8_t* p = s.view ? s.view(off, len) : nullptr;
      if (!p) {
        if (!buffer || !s.fill || !s.fill(off, buffer, len)) return false;
        p = buffer;
      }
      hashes[e.first_hash + i] = xxh64(p, len, e.hash_seed());
    }
  }
  return true;
}

std::uint64_t header_hash(const ConversationFileHeader& header) {
  ConversationFileHeader copy = header;
  // The field cannot cover itself, so it counts as zero both when sealing and when checking.
  copy.header_hash = 0;
  return xxh64(&copy, sizeof copy, 7);
}

void seal_header(ConversationFileHeader& header, const std::vector<Section>& table,
                 const std::vector<std::uint64_t>& hashes) {
  // These two come before the header hash, which covers them. Any header field changed after this
  // call makes the check fail.
  header.table_hash = xxh64(table.data(), 96 * table.size(), 11);
  header.hashes_hash = xxh64(hashes.data(), 8 * hashes.size(), 13);
  header.header_hash = 0;
  header.header_hash = header_hash(header);
}

bool check_header_page(const std::uint8_t* page, std::uint64_t size, ConversationFileHeader& header,
                       std::uint64_t& tables_end, std::string& error) {
  ConversationFileHeader h;
  std::memcpy(&h, page, sizeof h);
  if (std::memcmp(h.magic, kMagic, 8) != 0 || h.version != kFormatVersion || h.page_size != kPage ||
      header_hash(h) != h.header_hash) {
    error = "not a conversation file";
    return false;
  }
  const auto in_range = [](std::int64_t v, std::uint64_t lo, std::uint64_t hi) {
    // The sign test comes first, since a negative count would turn into a huge unsigned one.
    return v >= 0 && static_cast<std::uint64_t>(v) >= lo && static_cast<std::uint64_t>(v) <= hi;
  };
  const bool consistent =
      h.file_size == size && h.section_count >= 1 && h.section_count <= kMaxSections && h.file_kind <= 2 &&
      h.table_offset == kPage && h.table_bytes == 96ull * h.section_count &&
      h.hash_table_offset == ((h.table_bytes + 8191) & ~(kPage - 1)) && h.hash_count <= size / 8 &&
      (h.file_kind != kConversationFile || in_range(h.token_count, 1, size / 4)) &&
      in_range(h.mark_count, 0, size / 16) && in_range(h.checkpoint_count, 0, h.section_count) &&
      in_range(h.layer_count, 0, h.section_count) && in_range(h.block_count, 0, size / 8) &&
      h.positions_per_block >= 0;
  if (!consistent) {
    error = "inconsistent header";
    return false;
  }
  const std::uint64_t hash_bytes = 8 * h.hash_count;  // at most the size: no overflow
  if (h.hash_table_offset > std::numeric_limits<std::uint64_t>::max() - hash_bytes) {
    error = "truncated file";
    return false;
  }
  const std::uint64_t end = h.hash_table_offset + hash_bytes;
  // The limit is tested before rounding, so round_up_page cannot wrap to a small value that would
  // pass.
  if (end > size || end > kTopLimit || round_up_page(end) > size) {
    error = "truncated file";
    return false;
  }
  header = h;
  tables_end = round_up_page(end);
  return true;
}

bool check_tables(const ConversationFileHeader& h, const std::uint8_t* tables, std::uint64_t size,
                  std::vector<Section>& table, std::vector<std::uint64_t>& hashes, std::string& error) {
  std::vector<Section> t(h.section_count);
  std::memcpy(t.data(), tables, h.table_bytes);
  std::vector<std::uint64_t> hs(h.hash_count);
  if (h.hash_count) std::memcpy(hs.data(), tables + (h.hash_table_offset - kPage), 8 * h.hash_count);
  if (xxh64(t.data(), h.table_bytes, 11) != h.table_hash || xxh64(hs.data(), 8 * hs.size(), 13) != h.hashes_hash) {
    error = "section table hash mismatch";
    return false;
  }
  // e is the lowest offset the next section may start at, and r the hash slot it must start with.
  // Sections therefore run in file order without overlap, though gaps are allowed: 5000 bytes at
  // 12288 end at 17288, so the next may start from 20480.
  std::uint64_t e = round_up_page(h.hash_table_offset + 8 * h.hash_count);
  std::uint64_t r = 0;
  for (const Section& s : t) {
    const std::uint64_t n = mib_count(s.bytes);
    // The order of the tests matters: bytes within size comes before size - s.bytes, which would
    // otherwise wrap.
    if (s.offset % kPage != 0 || s.offset < e || s.bytes > size || s.offset > size - s.bytes ||
        s.offset + s.bytes > kTopLimit || s.first_hash != r || n > h.hash_count - r) {
      error = "inconsistent section table";
      return false;
    }
    r += n;
    e = round_up_page(s.offset + s.bytes);
    if (e > size) {
      error = "truncated payload";
      return false;
    }
  }
  // Hashes that belong to no section are refused too.
  if (r != h.hash_count) {
    error = "inconsistent block hashes";
    return false;
  }
  table = std::move(t);
  hashes = std::move(hs);
  return true;
}

std::uint64_t KvCut::block_begin(std::size_t layer, int j, std::int64_t b) const {
  const std::uint64_t ub = static_cast<std::uint64_t>(b);
  // Parts 0 to 3 grow with positions, part 4 with one row per stride positions. At rate 8, block 2
  // starts at 16 * kBlockPositions; in part 4 with stride 4 it starts at a quarter of that.
  if (j < 4) return rates[layer].r[j] * ub * kBlockPositions;
  return rates[layer].r[4] * (ub * kBlockPositions / stride);
}

std::uint64_t KvCut::block_bytes(std::size_t layer, int j) const {
  if (j < 4) return rates[layer].r[j] * kBlockPositions;
  return rates[layer].r[4] * (kBlockPositions / stride);
}

// Data from here on lies after the last whole block. With no blocks this is 0, so the whole part
// is tail.
std::uint64_t KvCut::tail_begin(std::size_t layer, int j) const { return block_begin(layer, j, blocks); }

KvCut cut_kv_blocks(std::int64_t token_count, const std::vector<KvCells>& kv, std::int64_t part_stride) {
  KvCut cut;
  cut.stride = part_stride >= 1 ? static_cast<std::uint64_t>(part_stride) : 1;
  const std::uint64_t s = cut.stride;
  const std::uint64_t n = token_count > 0 ? static_cast<std::uint64_t>(token_count) : 0;
  // One unsuitable layer turns cutting off for all of them, leaving 0 blocks, but the rates are
  // still filled in for each layer so that they can be indexed by layer.
  bool cuttable = !kv.empty() && kBlockPositions % s == 0;
  for (const KvCells& layer : kv) {
    KvRates r;
    std::uint64_t t[5];
    for (int j = 0; j < 5; ++j) t[j] = layer.parts[j].size();
    for (int j = 0; j < 4; ++j) r.r[j] = layer.cells > 0 ? t[j] / layer.cells : 0;
    r.r[4] = layer.compressed_rows > 0 ? t[4] / layer.compressed_rows : 0;
    cut.rates.push_back(r);
    if (!cuttable) continue;
    bool ok = layer.cells > 0;
    // Sizes must divide evenly, or the rounded-down rate would put block boundaries in the wrong
    // place.
    for (int j = 0; ok && j < 4; ++j) ok = t[j] % layer.cells == 0;
    ok = ok && (layer.compressed_rows > 0 ? t[4] % layer.compressed_rows == 0 : t[4] == 0);
    ok = ok && layer.granularity > 0 && kBlockPositions % layer.granularity == 0;
    // The layer must hold data for all tokens, or the last blocks would reach past its end.
    ok = ok && layer.cells >= n;
    ok = ok && (layer.compressed_rows == 0 || layer.compressed_rows >= n / s);
    cuttable = ok;
  }
  // Only whole blocks count: tokens for two and a half blocks give 2, and the rest is the tail.
  cut.blocks = cuttable ? static_cast<std::int64_t>(n / kBlockPositions) : 0;
  return cut;
}

}  // namespace trevik::core
