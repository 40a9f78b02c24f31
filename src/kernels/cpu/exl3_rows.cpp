// EXL3 rows: the portable kernel, the input preparation, the entries of an
// expert and the decode-table rule shared by the vector levels.

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "kernels/cpu/cpu_features.h"
#include "kernels/cpu/exl3.h"
#include "kernels/cpu/scalar_numbers.h"
#include "platform/log.h"

namespace trevik::kernels::cpu {

namespace {

constexpr float out_factor = 0.00676727294921875f;  // 887 / 2^17
// The constant part of each weight. A code's weight is s x 887 / 2^17 - 3.453125 for its byte sum
// s (see exl3_codebook_f16), while the rows sum (s - 510) x 887 / 2^17. The difference is 510 x
// 887 / 2^17 - 3.453125 = -238 / 2^17 = -119 / 65536, the same for every code, so
// exl3_prepare_bias applies it once per token to the sum of the inputs.
constexpr float bias_factor = -119.0f / 65536.0f;

// Placement of code j: row r = j5 + 2 j6 + 4 j7 + 8 j2, column
// c = j0 + 2 j3 + 4 j4 + 8 j1, kept as r + 16 c.
struct Placement {
  std::uint8_t p[256];
  constexpr Placement() : p{} {
    for (int j = 0; j < 256; ++j) {
      auto b = [j](int k) { return (j >> k) & 1; };
      const int r = b(5) + 2 * b(6) + 4 * b(7) + 8 * b(2);
      const int c = b(0) + 2 * b(3) + 4 * b(4) + 8 * b(1);
      // Each bit of j lands in exactly one bit of p, so the 256 codes fill the 16 x 16 tile
      // without gaps or repeats. Code 37 (bits 0, 2 and 5) gives r = 1 + 8 = 9 and c = 1, so p =
      // 25.
      p[j] = static_cast<std::uint8_t>(r + 16 * c);
    }
  }
};
constexpr Placement placement;

[[noreturn]] void refuse(ggml_type type, int isa, int tokens, int n_in, int b, int e) {
  platform::log_error("trevik", "exl3_rows: type %d, isa %d, %d tokens, n_in %d, rows [%d, %d) are not supported", type, isa,
            tokens, n_in, b, e);
  std::abort();
}

// Moves v >= 0 up to a multiple of m. Entries round both bounds of a range this way, so adjacent
// ranges stay adjacent: [0, 100) and [100, 300) become [0, 128) and [128, 384) for m = 128. A
// short range can become empty, which is why callers test b >= e.
int round_up(int v, int m) { return (v + m - 1) / m * m; }

// The fp16 vectors at the end of the blob: gate in, gate out, up in, up out,
// down in, down out.
struct Exl3Vectors {
  const std::uint16_t* gate_in;
  const std::uint16_t* gate_out;
  const std::uint16_t* up_in;
  const std::uint16_t* up_out;
  const std::uint16_t* down_in;
  const std::uint16_t* down_out;
};

Exl3Vectors vectors(const ActivationFormat& l, const void* blob) {
  const auto* v = reinterpret_cast<const std::uint16_t*>(static_cast<const std::uint8_t*>(blob) + l.blob_bytes -
                                                         l.tail_bytes);
  const auto H = static_cast<std::size_t>(l.n_in), I = static_cast<std::size_t>(l.n_ff);
  Exl3Vectors r;
  r.gate_in = v;
  r.gate_out = r.gate_in + H;
  r.up_in = r.gate_out + I;
  r.up_out = r.up_in + H;
  r.down_in = r.up_out + I;
  r.down_out = r.down_in + I;
  return r;
}

struct ScratchDeleter {
  // Memory from the aligned operator new has to go back through the delete with the same
  // alignment, so the default deleter would not do.
  void operator()(Exl3Scratch* s) const { ::operator delete(s, std::align_val_t{64}); }
};

}  // namespace

std::uint8_t exl3_placement(int j) { return placement.p[j]; }

int exl3_isa_level() {
  static const int level = cpu_has_avx512() ? 2 : (cpu_has_avx2() ? 1 : 0);
  return level;
}

int exl3_code_end(int k2, int j) {
  if (k2 % 2 == 0) return k2 / 2 * (j + 1);
  // With an odd K2 two codes share k2 bits, the first taking the smaller half. For K2 = 5 the
  // codes end at 2, 5, 7, 10 and so on, and code 255 ends at 640, the last bit of the 80-byte
  // tile.
  return k2 * ((j + 1) / 2) + (j % 2 == 0 ? k2 / 2 : 0);
}

// Reads the tile as a ring of 32-bit words, most significant bit first. A code is the 16 bits that
// end at its end position, so neighbouring codes overlap and the first ones reach back into the
// last word. For K2 = 4, code 0 ends at bit 2: its low 2 bits are the top of word 0, the other 14
// the bottom of word 15.
void exl3_tile_codes(const void* tile, int k2, std::uint16_t* codes) {
  const auto* bytes = static_cast<const std::uint8_t*>(tile);
  const int words = 4 * k2;
  auto word = [&](int i) {
    std::uint32_t w;
    std::memcpy(&w, bytes + 4 * i, 4);
    return static_cast<std::uint64_t>(w);
  };
  for (int j = 0; j < 256; ++j) {
    const int e = exl3_code_end(k2, j);
    const int w = (e - 1) / 32;
    // Joining the preceding word above word w covers all 16 bits wherever the code ends, as the
    // shift stays within 0..31.
    const std::uint64_t p = (word((w - 1 + words) % words) << 32) | word(w);
    codes[j] = static_cast<std::uint16_t>(p >> (32 * (w + 1) - e));
  }
}

// One block per thread, allocated on first use and kept until the thread ends. It is not
// initialised, and the entries reuse it, so its contents hold only until the next entry call on
// the same thread.
Exl3Scratch* exl3_scratch() {
  thread_local std::unique_ptr<Exl3Scratch, ScratchDeleter> scratch;
  if (!scratch) scratch.reset(static_cast<Exl3Scratch*>(::operator new(sizeof(Exl3Scratch), std::align_val_t{64})));
  return scratch.get();
}

std::uint16_t f32_to_f16(float x) { return float_to_half(x); }

float exl3_codebook_f16(int i) {
  const double d = (static_cast<double>(i) + 1024.0) * 887.0 / 131072.0 - 1329.0 / 128.0;
  return half_to_float(f32_to_f16(static_cast<float>(d)));
}

// ---------------------------------------------------------------- preparation

void hadamard128(float* v, int n) {
  // With this factor the transform is its own inverse, since applying the unscaled one twice
  // multiplies by 128.
  const float c = 1.0f / std::sqrt(128.0f);
  for (int base = 0; base < n; base += 128) {
    float* x = v + base;
    // Seven passes, h = 1 to 64, each combining pairs whose indices differ in bit h. The vector
    // levels promise equal bits, so the order of passes and the single scaling at the end matter
    // to the rounding.
    for (int h = 1; h < 128; h *= 2) {
      for (int i = 0; i < 128; ++i) {
        if ((i & h) != 0) continue;
        const float a = x[i], b = x[i + h];
        x[i] = a + b;
        x[i + h] = a - b;
      }
    }
    for (int i = 0; i < 128; ++i) x[i] = x[i] * c;
  }
}

namespace {

// Quantises each 128-input group on its own scale, so that its largest magnitude maps to 32767.
// With amax = 2, inv is 16383.5: 2.0 becomes 32767, and -1.0 gives -16383.5, which rounds to the
// even -16384 in the default rounding mode.
void prepare_groups_portable(const float* x, const std::uint16_t* scales, int g0, int g1, Exl3PreparedInput* slot) {
  for (int g = g0; g < g1; ++g) {
    float y[128];
    for (int i = 0; i < 128; ++i) y[i] = half_to_float(scales[128 * g + i]) * x[128 * g + i];
    hadamard128(y, 128);
    float amax = 0.0f;
    for (int i = 0; i < 128; ++i) amax = std::fabs(y[i]) > amax ? std::fabs(y[i]) : amax;
    float scale = 0.0f, inv = 0.0f;
    // For a zero or tiny group both factors stay 0, so all its q are 0 and it adds nothing. This
    // avoids dividing by zero and keeps inv finite.
    if (amax >= 0x1p-100f) {
      scale = amax / 32767.0f;
      inv = 32767.0f / amax;
    }
    // At most 128 x 32767 = 4194176 in magnitude, below 2^24, so the later conversion to float is
    // exact.
    std::int32_t sum = 0;
    for (int blk = 0; blk < 8; ++blk) {
      std::int16_t q[16];
      for (int i = 0; i < 16; ++i) {
        q[i] = static_cast<std::int16_t>(std::nearbyint(inv * y[16 * blk + i]));
        sum += q[i];
      }
      static constexpr int a_order[8] = {0, 1, 8, 9, 4, 5, 12, 13};
      static constexpr int b_order[8] = {2, 3, 10, 11, 6, 7, 14, 15};
      std::int16_t* dst = slot->q + 256 * g + 32 * blk;
      for (int i = 0; i < 8; ++i) {
        // A and B are each stored twice because codes for the lower and the upper eight rows of a
        // tile meet the same inputs; bit 2 of the code index picks the row half (see
        // exl3_gather_code).
        dst[i] = dst[8 + i] = q[a_order[i]];
        dst[16 + i] = dst[24 + i] = q[b_order[i]];
      }
    }
    slot->scale[g] = scale;
    slot->isum[g] = sum;
  }
}

}  // namespace

void exl3_prepare_groups(int isa, const float* x, const std::uint16_t* input_scales, int g0, int g1,
                         Exl3PreparedInput* slot) {
  if (isa >= 1) {
    exl3_prepare_groups_avx2(x, input_scales, g0, g1, slot);
  } else {
    prepare_groups_portable(x, input_scales, g0, g1, slot);
  }
}

void exl3_prepare_bias(Exl3PreparedInput* slot, int n_in) {
  float acc = 0.0f;
  // isum x scale is about the sum of the group's transformed inputs. Every group has to be
  // prepared before this runs, and ascending order is required because each fused step rounds.
  for (int g = 0; g < n_in / 128; ++g) acc = std::fmaf(static_cast<float>(slot->isum[g]), slot->scale[g], acc);
  slot->bias = acc * bias_factor;
}

void exl3_prepare_input(int isa, const float* x, const std::uint16_t* input_scales, int n_in,
                        Exl3PreparedInput* slot) {
  exl3_prepare_groups(isa, x, input_scales, 0, n_in / 128, slot);
  exl3_prepare_bias(slot, n_in);
}

void exl3_output_transform(int isa, float* row, const std::uint16_t* output_scales, int b, int e) {
  if (isa >= 1) {
    exl3_output_transform_avx2(row, output_scales, b, e);
    return;
  }
  // Blocks are counted from b, so b has to be a multiple of 128 and e - b as well; otherwise the
  // transform would mix rows of different blocks. The scales are indexed by the absolute row.
  hadamard128(row + b, e - b);
  for (int r = b; r < e; ++r) row[r] = half_to_float(output_scales[r]) * row[r];
}

// ---------------------------------------------------------------- rows

void exl3_rows(int isa, ggml_type type, const void* weights, int n_in, const Exl3PreparedInput* const* inputs,
               int tokens, float* const* outputs, int row_begin, int row_end, const std::int16_t* relaid) {
  // The level is checked against the processor here, before any vector kernel is entered, since an
  // unsupported instruction would fault.
  const bool isa_ok = isa == 0 || (isa == 1 && cpu_has_avx2()) || (isa == 2 && cpu_has_avx512());
  if (!exl3_type_ok(type) || !isa_ok || tokens > 8 || n_in > 4096 || n_in % 128 != 0 || row_begin % 16 != 0 ||
      row_end % 16 != 0)
    refuse(type, isa, tokens, n_in, row_begin, row_end);
  // The type id carries K2 directly: type 164 is K2 = 4, or 2 bits per weight, with tiles of 64
  // bytes.
  const int k2 = type - 160;
  if (isa == 2) {
    exl3_rows_avx512(k2, weights, n_in, inputs, tokens, outputs, row_begin, row_end, relaid);
  } else if (isa == 1) {
    exl3_rows_avx2(k2, weights, n_in, inputs, tokens, outputs, row_begin, row_end, relaid);
  } else {
    exl3_rows_scalar(k2, weights, n_in, inputs, tokens, outputs, row_begin, row_end);
  }
}

// The reference form of the row sum. Tiles are stored row block by row block, n_in / 16 tiles
// each, and every eight tiles share one input group. Integer sums per group are scaled and chained
// into F, then the weight factor and the token's bias are applied. The outputs are overwritten,
// not added to.
void exl3_rows_scalar(int k2, const void* weights, int n_in, const Exl3PreparedInput* const* inputs, int tokens,
                      float* const* outputs, int row_begin, int row_end) {
  const auto* w = static_cast<const std::uint8_t*>(weights);
  const std::size_t tile_bytes = 16 * static_cast<std::size_t>(k2);
  const int tiles_per_row = n_in / 16;
  // Input q of token t for absolute input i, undoing the [A, A, B, B] layout.
  static constexpr int slot_pos[16] = {0, 1, 16, 17, 4, 5, 20, 21, 2, 3, 18, 19, 6, 7, 22, 23};
  for (int rb = row_begin / 16; rb < row_end / 16; ++rb) {
    float F[8][16] = {};
    for (int g = 0; g < n_in / 128; ++g) {
      // The sums restart for each group because each has its own scale, and because a full group
      // just fits: 128 products of at most 510 x 32767 reach 2139029760, below 2^31.
      std::int32_t N[8][16] = {};
      for (int ct = 8 * g; ct < 8 * g + 8; ++ct) {
        std::uint16_t codes[256];
        exl3_tile_codes(w + (static_cast<std::size_t>(rb) * tiles_per_row + ct) * tile_bytes, k2, codes);
        for (int j = 0; j < 256; ++j) {
          // Centres the byte sum range 0..1020 on zero, giving d in -510..510.
          const int d = exl3_bytesum(codes[j]) - 510;
          const int r = placement.p[j] & 15, c = placement.p[j] >> 4;
          // slot_pos turns a column into its place in the 32-value input block: column 8 is read
          // at index 2 of A, column 2 at index 16, the start of B.
          for (int t = 0; t < tokens; ++t) N[t][r] += d * inputs[t]->q[32 * ct + slot_pos[c]];
        }
      }
      for (int t = 0; t < tokens; ++t)
        for (int r = 0; r < 16; ++r) F[t][r] = std::fmaf(static_cast<float>(N[t][r]), inputs[t]->scale[g], F[t][r]);
    }
    for (int t = 0; t < tokens; ++t)
      for (int r = 0; r < 16; ++r) outputs[t][16 * rb + r] = std::fmaf(F[t][r], out_factor, inputs[t]->bias);
  }
}

// ---------------------------------------------------------------- decode tables

bool exl3_build_records(int k2, Exl3TableRecord* records, std::int32_t* window_size) {
  // First finds which stream bytes hold each code, then picks the widest 16-byte window that
  // serves every group, and last writes shuffle controls relative to the window starts. Clearing
  // the results first leaves a window size of 0 on failure.
  std::memset(records, 0, 16 * sizeof(Exl3TableRecord));
  *window_size = 0;
  // Maps a stream byte to its memory byte plus 4, reversing the bytes inside each 32-bit word.
  // Stream byte 0 gives 7 (memory byte 3) and byte 4 gives 11. Stream bytes -1..-4 give 0..3, the
  // slots that stand for the tile's last word, which the first codes wrap into.
  auto P = [](int x) {
    const int fl = x >= 0 ? x / 4 : -((-x + 3) / 4);
    return 8 * fl - x + 7;
  };
  int lo[32], hi[32];
  int pos[256][3];  // P(f + 2) or -1, P(f + 1), P(f)
  for (int c = 0; c < 32; ++c) {
    lo[c] = 1 << 30;
    hi[c] = -1;
  }
  std::int32_t shift[256];
  for (int j = 0; j < 256; ++j) {
    // s is the code's first bit and is negative for the earliest codes, so f needs a floor
    // division to keep o within 0..7. For K2 = 4, code 10 ends at 22: s = 6, f = 0, o = 6.
    const int s = exl3_code_end(k2, j) - 16;
    const int f = s >= 0 ? s / 8 : -((-s + 7) / 8);
    const int o = s - 8 * f;
    // A code that starts on a byte boundary fills two bytes; otherwise it spills into a third.
    pos[j][0] = o != 0 ? P(f + 2) : -1;
    pos[j][1] = P(f + 1);
    pos[j][2] = P(f);
    for (int k = 0; k < 3; ++k) {
      if (pos[j][k] < 0) continue;
      lo[j / 8] = pos[j][k] < lo[j / 8] ? pos[j][k] : lo[j / 8];
      hi[j / 8] = pos[j][k] > hi[j / 8] ? pos[j][k] : hi[j / 8];
    }
    // The three bytes form a 24-bit value with byte f on top, so this right shift drops the bits
    // after the code. In the example above, 24 - 22 = 2 = 8 - 6. Earlier stream bits can remain
    // above bit 15.
    shift[j] = 8 - o;
  }
  const int tile_bytes = 16 * k2;
  // Tries the widest sharing first, so that one load serves as many code groups as possible. All
  // windows of the tile have to fit at the same width.
  for (int W : {4, 2, 1}) {
    int offset[32], start[32];
    bool fits = true;
    for (int w0 = 0; w0 < 32 && fits; w0 += W) {
      int l = 1 << 30, h = -1;
      for (int c = w0; c < w0 + W; ++c) {
        l = lo[c] < l ? lo[c] : l;
        h = hi[c] > h ? hi[c] : h;
      }
      int off, st;
      if (l >= 4) {
        // Near the end of the tile the window is pulled back so that 16 bytes from off stay inside
        // it. For K2 = 4 and W = 4 the last window has l = 56 and h = 67: 68 > 64, so off = 48 and
        // st = 52, and h - st = 15 just fits.
        off = l + 12 > tile_bytes ? tile_bytes - 16 : l - 4;
        st = off + 4;
      } else if (w0 == 0) {
        // Only the first window may need the wrapped word. Offset -1 marks it, as its first four
        // positions are not at the front of the tile.
        off = -1;
        st = 0;
      } else {
        fits = false;
        break;
      }
      if (!(l >= st && h - st <= 15)) fits = false;
      for (int c = w0; c < w0 + W; ++c) {
        offset[c] = off;
        start[c] = st;
      }
    }
    if (!fits) continue;
    *window_size = W;
    for (int c = 0; c < 32; ++c) {
      Exl3TableRecord& rec = records[c / 2];
      rec.offset[c % 2] = offset[c];
      for (int n = 0; n < 8; ++n) {
        const int j = 8 * c + n;
        std::uint8_t* ctl = rec.control[c % 2] + 4 * n;
        // An index with the top bit set makes a byte shuffle write zero, which clears the unused
        // third byte here and the top byte of the lane below.
        ctl[0] = pos[j][0] < 0 ? 0x80 : static_cast<std::uint8_t>(pos[j][0] - start[c]);
        ctl[1] = static_cast<std::uint8_t>(pos[j][1] - start[c]);
        ctl[2] = static_cast<std::uint8_t>(pos[j][2] - start[c]);
        ctl[3] = 0x80;
        rec.shift[c % 2][n] = shift[j];
      }
    }
    return true;
  }
  return false;
}

int exl3_gather_code(int k, int m) {
  static constexpr int a_cols[8] = {0, 1, 8, 9, 4, 5, 12, 13};
  static constexpr int b_cols[8] = {2, 3, 10, 11, 6, 7, 14, 15};
  const int half = m / 8;
  const int col = (half < 2 ? a_cols : b_cols)[m % 8];
  // Column c = j0 + 2 j3 + 4 j4 + 8 j1, row half j2.
  const int l = (col & 1) + 2 * ((col >> 3) & 1) + 4 * (half % 2) + 8 * ((col >> 1) & 1) + 16 * ((col >> 2) & 1);
  // Inverts the placement: the column gives bits 0, 1, 3 and 4 of the code, the row half bit 2,
  // and k the low three row bits. So step k covers rows k and k + 8. For k = 1, m = 2 is column 8
  // in the lower half, so l = 2 and the code is 34.
  return 32 * k + l;
}

// Each 64-bit lane serves four consecutive codes, whose overlapping bits come from one run of
// stream bytes starting at the first code's byte. The records supply where each byte sits in its
// window, and any disagreement with them ends in false.
bool exl3_build_gather(int k2, const Exl3TableRecord* records, std::int32_t window_size, Exl3Avx512Gather* out) {
  std::memset(static_cast<void*>(out), 0, sizeof(*out));
  for (int k = 0; k < 8; ++k) {
    Exl3Avx512GatherStep& step = out->steps[k];
    for (int lane = 0; lane < 8; ++lane) {
      int slot_of[8];
      for (int& b : slot_of) b = -1;
      int base = 0;
      for (int i = 0; i < 4; ++i) {
        const int j = exl3_gather_code(k, 4 * lane + i);
        const int c = j / 8, n = j % 8;
        const int s = exl3_code_end(k2, j) - 16;
        const int f = s >= 0 ? s / 8 : -((-s + 7) / 8);
        const int o = s - 8 * f;
        // The first of the four codes starts earliest, so its byte becomes byte 0 of the lane.
        if (i == 0) base = f;
        const std::uint8_t* ctl = records[c / 2].control[c % 2] + 4 * n;
        if (records[c / 2].shift[c % 2][n] != 8 - o) return false;
        const int window = window_size == 4 ? 0 : (window_size == 2 ? c % 4 / 2 : c % 4);
        // Control bytes 2, 1, 0: the window positions of stream bytes f,
        // f + 1 and (when the code is not byte-aligned) f + 2.
        for (int b = 0; b < 3; ++b) {
          if (b == 2 && o == 0) continue;
          const int at = f + b - base;
          if (at < 0 || at > 7) return false;
          const int pos = 16 * window + ctl[2 - b];
          // Neighbouring codes share stream bytes; a shared byte has one slot in the lane, so both
          // codes have to find it at the same register position.
          if (slot_of[at] >= 0 && slot_of[at] != pos) return false;
          slot_of[at] = pos;
        }
        const int start = 8 * (f - base) + o;  // first stream bit inside the lane
        if (start + 16 > 64) return false;
        // With the first stream bit at lane bit 63, a code starting at stream bit 6 fills lane
        // bits 57 down to 42: its low byte starts at 48 - 6 = 42 and its high byte at 56 - 6 = 50.
        // The check above keeps both values from going negative.
        step.cut[8 * lane + 2 * i] = static_cast<std::uint8_t>(48 - start);
        step.cut[8 * lane + 2 * i + 1] = static_cast<std::uint8_t>(56 - start);
      }
      // Stream byte base + a in byte 7 - a: the lane reads the stream
      // most significant bit first.
      for (int a = 0; a < 8; ++a) step.gather[8 * lane + 7 - a] = static_cast<std::uint8_t>(slot_of[a] < 0 ? 0 : slot_of[a]);
    }
  }
  return true;
}

// ---------------------------------------------------------------- entries

void exl3_down_rows(int isa, const ActivationFormat& layout, const void* blob, const float* const* x, int tokens,
                    float* const* out, int row_begin, int row_end) {
  if (round_up(row_begin, 128) >= round_up(row_end, 128) || tokens <= 0) return;
  const Exl3Vectors v = vectors(layout, blob);
  const int I = static_cast<int>(layout.n_ff);
  Exl3Scratch* s = exl3_scratch();
  for (int t0 = 0; t0 < tokens; t0 += 8) {
    const int n = tokens - t0 < 8 ? tokens - t0 : 8;
    // The slots are reused by every batch of eight, so a batch's rows have to be finished before
    // the next is prepared.
    for (int t = 0; t < n; ++t) exl3_prepare_input(isa, x[t0 + t], v.down_in, I, &s->slots[t]);
    exl3_down_rows_prepared(isa, layout, blob, s->slots, n, out + t0, row_begin, row_end);
  }
}

// Takes at most 8 tokens and bounds that are already multiples of 128; exl3_gu_rows arranges both.
// Gate and up go through the same input slots in turn, so the gate rows are computed before the up
// inputs overwrite them, while the results stay apart in s->gate and s->up.
void exl3_gu_rows8(int isa, const ActivationFormat& layout, const void* blob, const float* const* x, int tokens,
                   float* const* out, int row_begin, int row_end) {
  const Exl3Vectors v = vectors(layout, blob);
  const int H = static_cast<int>(layout.n_in);
  Exl3Scratch* s = exl3_scratch();
  const Exl3PreparedInput* slots[8];
  float* rows[8];
  for (int m = 0; m < 2; ++m) {
    const std::uint16_t* in = m == 0 ? v.gate_in : v.up_in;
    const std::uint16_t* os = m == 0 ? v.gate_out : v.up_out;
    for (int t = 0; t < tokens; ++t) {
      exl3_prepare_input(isa, x[t], in, H, &s->slots[t]);
      slots[t] = &s->slots[t];
      rows[t] = m == 0 ? s->gate[t] : s->up[t];
    }
    exl3_rows(isa, layout.gate_type, static_cast<const std::uint8_t*>(blob) + (m == 0 ? 0 : layout.up_offset), H,
              slots, tokens, rows, row_begin, row_end);
    for (int t = 0; t < tokens; ++t) exl3_output_transform(isa, rows[t], os, row_begin, row_end);
  }
  for (int t = 0; t < tokens; ++t) {
    for (int r = row_begin; r < row_end; ++r) {
      const float g = s->gate[t][r], u = s->up[t][r];
      // SiLU written as g / (1 + exp(-g)). For g = -100 the exponential overflows to infinity and
      // the quotient becomes -0 rather than NaN.
      out[t][r] = (g / (std::exp(-g) + 1.0f)) * u;
    }
  }
}

void exl3_gu_rows(int isa, const ActivationFormat& layout, const void* blob, const float* const* x, int tokens,
                  float* const* out, int row_begin, int row_end) {
  const int b = round_up(row_begin, 128), e = round_up(row_end, 128);
  if (b >= e || tokens <= 0) return;
  for (int t0 = 0; t0 < tokens; t0 += 8) {
    const int n = tokens - t0 < 8 ? tokens - t0 : 8;
    exl3_gu_rows8(isa, layout, blob, x + t0, n, out + t0, b, e);
  }
}

void exl3_gu_raw_rows(int isa, const ActivationFormat& layout, const void* blob, const float* const* x, int tokens,
                      float* const* gate_out, float* const* up_out, int row_begin, int row_end) {
  // Multiples of 16 suffice here because only whole tiles are needed; the 128-row transform waits
  // for exl3_gu_finish.
  const int b = round_up(row_begin, 16), e = round_up(row_end, 16);
  if (b >= e || tokens <= 0) return;
  const Exl3Vectors v = vectors(layout, blob);
  const int H = static_cast<int>(layout.n_in);
  Exl3Scratch* s = exl3_scratch();
  for (int t0 = 0; t0 < tokens; t0 += 8) {
    const int n = tokens - t0 < 8 ? tokens - t0 : 8;
    for (int m = 0; m < 2; ++m) {
      const Exl3PreparedInput* slots[8];
      for (int t = 0; t < n; ++t) {
        exl3_prepare_input(isa, x[t0 + t], m == 0 ? v.gate_in : v.up_in, H, &s->slots[t]);
        slots[t] = &s->slots[t];
      }
      exl3_rows(isa, layout.gate_type, static_cast<const std::uint8_t*>(blob) + (m == 0 ? 0 : layout.up_offset), H,
                slots, n, (m == 0 ? gate_out : up_out) + t0, b, e);
    }
  }
}

void exl3_gu_finish(int isa, const ActivationFormat& layout, const void* blob, int tokens, float* const* gate,
                    float* const* up, float* const* out) {
  for (int u = 0; u < exl3_finish_units(layout); ++u)
    exl3_gu_finish_unit(isa, layout, blob, tokens, gate, up, out, u, nullptr);
}

// ---------------------------------------------------------------- shared steps

namespace {

constexpr int prepare_piece_groups = 4;

// Rounds up, so the last piece may be short: 768 inputs are 6 groups and give 2 pieces, of 4 and 2
// groups.
int prepare_pieces(int n_in) { return (n_in / 128 + prepare_piece_groups - 1) / prepare_piece_groups; }

}  // namespace

int exl3_gu_prepare_units(const ActivationFormat& layout, int tokens) {
  return 2 * tokens * prepare_pieces(static_cast<int>(layout.n_in));
}

void exl3_gu_prepare_unit(int isa, const ActivationFormat& layout, const void* blob, const float* const* x,
                          int tokens, int unit, Exl3PreparedInput* gate, Exl3PreparedInput* up) {
  const Exl3Vectors v = vectors(layout, blob);
  const int H = static_cast<int>(layout.n_in);
  const int pieces = prepare_pieces(H);
  // Piece varies fastest, then token, then matrix. With 8 pieces and 2 tokens, unit 27 is piece 3,
  // token 1, matrix 1: groups 12..15 of the second up slot. Distinct units write distinct groups,
  // so they need no locking among themselves.
  const int piece = unit % pieces, t = unit / pieces % tokens, m = unit / (pieces * tokens);
  const int g0 = piece * prepare_piece_groups;
  const int g1 = g0 + prepare_piece_groups < H / 128 ? g0 + prepare_piece_groups : H / 128;
  exl3_prepare_groups(isa, x[t], m == 0 ? v.gate_in : v.up_in, g0, g1, (m == 0 ? gate : up) + t);
}

void exl3_gu_rows_prepared(int isa, const ActivationFormat& layout, const void* blob, const Exl3PreparedInput* gate,
                           const Exl3PreparedInput* up, int tokens, float* const* gate_out, float* const* up_out,
                           int row_begin, int row_end, const std::int16_t* gate_relaid,
                           const std::int16_t* up_relaid) {
  const int b = round_up(row_begin, 16), e = round_up(row_end, 16);
  if (b >= e || tokens <= 0) return;
  const int H = static_cast<int>(layout.n_in);
  const Exl3PreparedInput* g[8];
  const Exl3PreparedInput* u[8];
  // The fill stops at the array size; a larger token count reaches exl3_rows, which aborts before
  // reading the pointers.
  for (int t = 0; t < tokens && t < 8; ++t) {
    g[t] = gate + t;
    u[t] = up + t;
  }
  const auto* w = static_cast<const std::uint8_t*>(blob);
  exl3_rows(isa, layout.gate_type, w, H, g, tokens, gate_out, b, e, tokens == 1 ? gate_relaid : nullptr);
  exl3_rows(isa, layout.gate_type, w + layout.up_offset, H, u, tokens, up_out, b, e,
            tokens == 1 ? up_relaid : nullptr);
}

int exl3_finish_units(const ActivationFormat& layout) { return static_cast<int>(layout.n_ff / 128); }

// Transforms the raw gate and up rows in place, so a unit has to run exactly once for each set of
// raw rows; a second run would transform them again. Units touch separate 128-row blocks.
void exl3_gu_finish_unit(int isa, const ActivationFormat& layout, const void* blob, int tokens, float* const* gate,
                         float* const* up, float* const* out, int unit, Exl3PreparedInput* down) {
  const Exl3Vectors v = vectors(layout, blob);
  const int b = 128 * unit, e = b + 128;
  for (int t = 0; t < tokens; ++t) {
    exl3_output_transform(isa, gate[t], v.gate_out, b, e);
    exl3_output_transform(isa, up[t], v.up_out, b, e);
    for (int r = b; r < e; ++r) {
      const float g = gate[t][r], u = up[t][r];
      out[t][r] = (g / (std::exp(-g) + 1.0f)) * u;
    }
  }
  // The 128 values just written to out are exactly one group of the down input, so it can be
  // prepared without waiting for other units. The bias has to wait until every group is in.
  if (down != nullptr) exl3_down_prepare_unit(isa, layout, blob, out, tokens, unit, down);
}

void exl3_down_prepare_unit(int isa, const ActivationFormat& layout, const void* blob, const float* const* x,
                            int tokens, int unit, Exl3PreparedInput* down) {
  const Exl3Vectors v = vectors(layout, blob);
  for (int t = 0; t < tokens; ++t) exl3_prepare_groups(isa, x[t], v.down_in, unit, unit + 1, down + t);
}

void exl3_down_rows_prepared(int isa, const ActivationFormat& layout, const void* blob,
                             const Exl3PreparedInput* down, int tokens, float* const* out, int row_begin,
                             int row_end) {
  // Whole 128-row blocks are needed because the output transform follows in the same call, on rows
  // this call alone has computed.
  const int b = round_up(row_begin, 128), e = round_up(row_end, 128);
  if (b >= e || tokens <= 0) return;
  const Exl3Vectors v = vectors(layout, blob);
  const Exl3PreparedInput* slots[8];
  for (int t = 0; t < tokens && t < 8; ++t) slots[t] = down + t;
  // The down matrix reads n_ff inputs, so n_ff is passed as the input count. No relaid input is
  // given, which leaves the AVX2 level to lay out a single token itself.
  exl3_rows(isa, layout.down_type, static_cast<const std::uint8_t*>(blob) + layout.down_offset,
            static_cast<int>(layout.n_ff), slots, tokens, out, b, e);
  for (int t = 0; t < tokens; ++t) exl3_output_transform(isa, out[t], v.down_out, b, e);
}

}  // namespace trevik::kernels::cpu
