// The wait statistics report and the text of an aborted peer ring.
#include <cstdarg>
#include <cstdio>
#include <string>

#include "kernels/decode_moe/dec_moe_report.h"

namespace trevik::kernels {
namespace {

// Turns two blocks of raw counter words into text, relying on fixed word positions that must match
// the code filling them. The wait report walks three tables inside one array: 16 buckets by peer
// entries from word 8, 64 layers from word 136 and the CPU entry buckets from word 648. Time sums
// are in nanoseconds and are averaged over a sample count stored beside them; slots without
// samples are skipped. The abort report decodes a single record.
void append(std::string& out, const char* format, ...) __attribute__((format(printf, 2, 3)));
void append(std::string& out, const char* format, ...) {
  char text[512];
  va_list ap;
  va_start(ap, format);
  const int n = std::vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  // vsnprintf returns the length the full text needs, so a result of 600 is cut to the 511
  // characters `text` holds; a negative result adds nothing.
  if (n > 0) out.append(text, static_cast<size_t>(n < static_cast<int>(sizeof text) ? n : sizeof text - 1));
}

double per(uint64_t v, uint64_t count) { return count ? static_cast<double>(v) / static_cast<double>(count) : 0.0; }

}  // namespace

std::string dm_wait_report(const DmWaitStats& stats, double windows) {
  const uint64_t* w = stats.w;
  std::string out;
  double wait_sum = 0, peer_late_sum = 0, cpu_late_sum = 0, weighted = 0, layers = 0;
  for (int k = 0; k < 16; ++k) {
    // Word 0 counts the bucket's layers, words 1 and 5 count subsets of them, and the rest are
    // time sums. Bucket 15 ends at word 135, right before the layer table.
    const uint64_t* b = w + 8 + 8 * k;
    const uint64_t h = b[0];
    if (!h) continue;
    append(out,
           "  peer %2d%s: %6.2f layers/window, %5.1f%% waited, wait %6.2f us/layer (past CUDA0: peer %5.2f, CPU "
           "%5.2f), peer done %6.2f us, CUDA0 done %6.2f us after the doorbell, %4.1f%% with CPU entries\n",
           k, k == 15 ? "+" : " ", static_cast<double>(h) / windows, per(b[1] * 100, h), per(b[2], h) / 1000,
           per(b[6], h) / 1000, per(b[7], h) / 1000, per(b[3], h) / 1000, per(b[4], h) / 1000, per(b[5] * 100, h));
    wait_sum += static_cast<double>(b[2]);
    peer_late_sum += static_cast<double>(b[6]);
    cpu_late_sum += static_cast<double>(b[7]);
    // With 10 layers in bucket 2 and 30 in bucket 4 the mean is 140 / 40 = 3.5. Bucket 15 weighs
    // 15 although it is printed as 15+.
    weighted += static_cast<double>(k) * static_cast<double>(h);
    layers += static_cast<double>(h);
  }
  append(out, "  total: %.3f ms/window waited (the peer past CUDA0 %.3f, the CPU pool %.3f), %.2f peer entries/layer\n",
         wait_sum / windows / 1e6, peer_late_sum / windows / 1e6, cpu_late_sum / windows / 1e6,
         layers > 0 ? weighted / layers : 0.0);
  static const struct {
    const char* title;
    int word;
  } rows[] = {{"  per layer peer entries:", 0},
              {"\n  per layer wait us:", 2},
              {"\n  per layer CPU-late us:", 3},
              {"\n  per layer peer-late us:", 4}};
  for (const auto& row : rows) {
    out += row.title;
    for (int L = 0; L < 64; ++L) {
      const uint64_t* l = w + 136 + 8 * L;
      // A skipped layer leaves no gap, so a value's place in the list is not its layer number.
      if (!l[1]) continue;
      append(out, " %.1f", per(l[row.word], l[1]) / (row.word == 0 ? 1 : 1000));
    }
  }
  out += "\n  first layers (CUDA0 done / peer done after the doorbell, us):";
  for (int L = 0; L < 4; ++L) {
    const uint64_t* l = w + 136 + 8 * L;
    if (!l[1]) continue;
    // The peer's sum has its own sample count in word 7.
    append(out, " L%d %.1f / %.1f;", L, per(l[5], l[1]) / 1000, per(l[6], l[7]) / 1000);
  }
  out += "\n  CPU entries -> landed after the doorbell:";
  for (int b = 1; b <= 7; ++b) {
    const uint64_t* h = w + 648 + 2 * b;
    if (!h[0]) continue;
    append(out, " %d%s: %.2f/window %.1f us;", b, b == 7 ? "+" : "", static_cast<double>(h[0]) / windows,
           per(h[1], h[0]) / 1000);
  }
  out += "\n";
  return out;
}

std::string dm_abort_report(const DmAbortRecord* record) {
  // raise_abort stores the reason last, after words 1 to 13, so a nonzero reason means the other
  // words are already written.
  if (!record || record->w[0] == 0) return {};
  const uint32_t* w = record->w;
  const char* reason = w[0] == 1   ? "a wait past the limit"
                       : w[0] == 2 ? "a group of more entries than tokens"
                       : w[0] == 3 ? "released by the host"
                       : w[0] == 4 ? "an entry the peer cannot serve"
                                   : "unknown";
  const char* where = w[5] == 1 ? "waiting for a group's gate/up items" : w[5] == 2 ? "at a grid barrier" : "planning";
  char text[512];
  // Layer and group are printed signed: an abort at a grid barrier stores 0xFFFFFFFF for both,
  // which reads as -1.
  std::snprintf(text, sizeof text,
                "aborted ring %u (%s): layer %d, %u tokens; block %u %s (group %d: %u of %u; the block has %u "
                "groups, %u entries, this group %u; ids checksum %08x, header %08x)",
                w[1], reason, static_cast<int32_t>(w[2]), w[3], w[4], where, static_cast<int32_t>(w[6]), w[7], w[8],
                w[9], w[10], w[11], w[12], w[13]);
  return text;
}

}  // namespace trevik::kernels
