// The AVX-VNNI build of the IQ row kernels: the AVX2 source built a second
// time with the fused 16-bit dot step, byte dots of four for the IQ1 and
// IQ4_NL tiles, and grid indices by bit deposit. Compiled with -mavx2 -mfma
// -mf16c -mavxvnni -mbmi2; entered only when the processor has all of them.

#include <immintrin.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "kernels/cpu/iq_isa.h"
#include "kernels/cpu/iq_passes.h"
#include "kernels/cpu/iq_tables.h"
#include "kernels/cpu/scalar_numbers.h"
#include "kernels/cpu/weight_prefetch.h"
#include "platform/log.h"

namespace trevik::kernels::cpu::avxvnni {

namespace {
#define IQ_DOT 1
#define IQ_PDEP 1
#include "kernels/cpu/isa_iq_rows.inc.h"
}  // namespace

#include "kernels/cpu/isa_iq_256.inc.h"

}  // namespace trevik::kernels::cpu::avxvnni
