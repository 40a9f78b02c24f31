#pragma once

// Lattice, sign and value tables of the GGUF IQ block formats, generated from
// the published tables by gen_iq_tables.py. Read-only for the life of the
// process; every instruction-set build reads these same copies.

#include <cstdint>

namespace trevik::kernels::cpu {

extern const std::uint8_t kmask_iq2xs[8];
extern const std::uint8_t ksigns_iq2xs[128];
extern const std::uint64_t iq2xxs_grid[256];  // 8 magnitudes of {8, 25, 43}
extern const std::uint64_t iq2xs_grid[512];
extern const std::uint64_t iq2s_grid[1024];
extern const std::uint32_t iq3xxs_grid[256];  // 4 magnitudes of {4, 12, ..., 62}
extern const std::uint32_t iq3s_grid[512];    // 4 odd magnitudes 1..15
extern const std::int8_t kvalues_iq4nl[16];
extern const std::uint64_t iq1s_grid[2048];  // 8 bytes of -1, 0, +1
// The same lattice as eight 4-bit fields of value + 1: the low nibbles of the
// four bytes are elements 0 to 3, the high nibbles elements 4 to 7.
extern const std::uint32_t iq1s_grid_gpu[2048];
// Twice the E2M1 value of each 4-bit code (bit 3 the sign).
extern const std::int8_t kvalues_fp4[16];
// Sign-byte table of IQ2_XXS and IQ3_XXS: byte j of entry i is -1 when bit j
// of ksigns_iq2xs[i] is set, else +1.
extern const std::uint64_t iq_sign_bytes[128];
// 0x80 where the 4-bit index has an odd number of one bits, else 0.
extern const std::uint8_t iq_parity_bytes[16];
// iq2xxs_grid with each magnitude as a 2-bit class (8: 0, 25: 1, 43: 2):
// bits 2j and 2j + 1 of entry i name byte j of iq2xxs_grid[i]. Formed from
// iq2xxs_grid when the process starts.
struct Iq2xxsClasses {
  alignas(64) std::uint16_t entry[256];
};
extern const Iq2xxsClasses iq2xxs_classes;
// The same for iq2xs_grid (also 8, 25 and 43 only).
struct Iq2xsClasses {
  alignas(64) std::uint16_t entry[512];
};
extern const Iq2xsClasses iq2xs_classes;
// iq3s_grid with each odd magnitude m as the 3-bit class (m - 1) / 2: bits
// 3j to 3j + 2 of the 12-bit code of entry i name byte j of iq3s_grid[i];
// lo[i] holds the code's low 8 bits, hi[i] its high 4. Formed from iq3s_grid
// when the process starts.
struct Iq3sClasses {
  alignas(64) std::uint8_t lo[512];
  alignas(64) std::uint8_t hi[512];
};
extern const Iq3sClasses iq3s_classes;
// iq3xxs_grid with each magnitude as a 3-bit class (4, 12, 20, 28, 36, 44,
// 52, 62: 0 to 7): bits 3j to 3j + 2 of the 12-bit code of entry i name byte j of
// iq3xxs_grid[i]. Formed from iq3xxs_grid when the process starts.
struct Iq3xxsClasses {
  alignas(64) std::uint8_t lo[256];  // the code's low 8 bits
  alignas(64) std::uint8_t hi[256];  // its high 4
};
extern const Iq3xxsClasses iq3xxs_classes;

}  // namespace trevik::kernels::cpu
