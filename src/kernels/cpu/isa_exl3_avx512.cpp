// EXL3 rows on AVX-512: decode tables with 64-byte records, their
// byte-gather form and the 24 row kernels, the 32 codes of four code groups
// per 512-bit register.
// Compiled with the AVX-512 F, BW, VL, DQ, VBMI and VNNI options.

#include <immintrin.h>

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "kernels/cpu/exl3.h"
#include "kernels/cpu/weight_prefetch.h"
#include "platform/log.h"

namespace trevik::kernels::cpu {

namespace {

alignas(64) Exl3Avx512Table avx512_tables[17];
alignas(64) Exl3Avx512Gather avx512_gather[17];

void build_all_avx512() {
  for (int k2 = 2; k2 <= 16; ++k2) {
    if (k2 > 8 && k2 % 2 != 0) continue;
    avx512_tables[k2] = exl3_build_table_avx512(k2);
    Exl3TableRecord records[16];
    std::int32_t w = 0;
    if (!exl3_build_records(k2, records, &w) || !exl3_build_gather(k2, records, w, &avx512_gather[k2])) {
      platform::log_error("trevik", "exl3 avx512 tables: no window fits k2 %d", k2);
      std::abort();
    }
  }
}

}  // namespace

Exl3Avx512Table exl3_build_table_avx512(int k2) {
  Exl3Avx512Table table;
  std::memset(static_cast<void*>(&table), 0, sizeof(table));
  Exl3TableRecord records[16];
  std::int32_t w = 0;
  if (!exl3_build_records(k2, records, &w)) {
    platform::log_error("trevik", "exl3 avx512 tables: no window fits k2 %d", k2);
    std::abort();
  }
  for (int p = 0; p < 16; ++p) {
    std::memcpy(table.records[p].control, records[p].control, sizeof(records[p].control));
    std::memcpy(table.records[p].shift, records[p].shift, sizeof(records[p].shift));
    std::memcpy(table.records[p].offset, records[p].offset, sizeof(records[p].offset));
  }
  table.window_size = w;
  return table;
}

const Exl3Avx512Table* exl3_tables_avx512(int k2) {
  // A function-local static rather than std::call_once: no template
  // instantiation shared with the other builds.
  static const bool built = (build_all_avx512(), true);
  (void)built;
  return &avx512_tables[k2];
}

const Exl3Avx512Gather* exl3_gather_avx512(int k2) {
  (void)exl3_tables_avx512(k2);
  return &avx512_gather[k2];
}

namespace {

using vec512i = __m512i;
using vec512 = __m512;
inline const Exl3Avx512Table* kernel_tables(int k2) { return exl3_tables_avx512(k2); }
inline const Exl3Avx512Gather* kernel_gather(int k2) { return exl3_gather_avx512(k2); }

#include "kernels/cpu/isa_exl3_avx512.inc.h"

}  // namespace

void exl3_rows_avx512(int k2, const void* weights, int n_in, const Exl3PreparedInput* const* inputs, int tokens,
                      float* const* outputs, int row_begin, int row_end, const std::int16_t* relaid) {
  rows_by_window(k2, weights, n_in, inputs, tokens, outputs, row_begin, row_end, relaid);
}

}  // namespace trevik::kernels::cpu
