// The decode MoE form checks.
#include "kernels/decode_moe/forms.h"

namespace trevik::kernels {
namespace {

// Decides from type numbers, widths and row alignment which kernels can take a layer. The form
// checks answer whether it is served at all, and the glue check is a separate, narrower rule on
// the expert layout. None of them keeps state.
bool glue_eight(int32_t t) { return t == 8 || t == 13 || t == 14 || t == 40; }
bool glue_sixteen(int32_t t) { return t == 16 || t == 17 || t == 18 || t == 21 || t == 22 || t == 23 || t == 42; }
bool glue_down(int32_t t) { return t == 6 || t == 7 || t == 8 || t == 20 || t == 40 || t == 42; }

}  // namespace

bool dm_forms_supported(int32_t gate, int32_t down, int64_t hidden, int64_t width, int32_t up, bool peer) {
  // A differing up type is settled here, before the pair table: just 22/16 with down 42 at 640 x
  // 2560 passes, for the peer too.
  if (up >= 0 && up != gate) return gate == 22 && up == 16 && down == 42 && width == 640 && hidden == 2560;
  if (!dm_pair_covered(gate, down) || hidden % 256 != 0) return false;
  return peer ? width == 640 : native_expert_types_ok(gate, down, hidden, width);
}

bool dm_layer_supported(const cpu::ActivationFormat& row, bool peer) {
  if (dm_forms_supported(row.gate_type, row.down_type, row.n_in, row.n_ff, row.up_type, peer)) return true;
  const bool same_up = row.up_type < 0 || row.up_type == row.gate_type;
  // The fallback never applies to the peer; n_in = 2560 passes as 10 x 256.
  return !peer && row.gate_act_type == 0 && same_up && row.n_in % 256 == 0;
}

bool dm_glue_eligible(const NativeExpertLayout& l) {
  const int32_t up = l.up_type < 0 ? l.gate_type : l.up_type;
  // Both families run gate and up of one type, apart from the mixed IQ2_S / IQ2_XXS pair.
  const bool eight = glue_eight(l.gate_type) && up == l.gate_type;
  const bool sixteen = (glue_sixteen(l.gate_type) && up == l.gate_type) || (l.gate_type == 22 && up == 16);
  if (!(eight || sixteen) || !glue_down(l.down_type)) return false;
  // These width and 4-byte alignment conditions bind the sixteen family alone; the eight family
  // skips them.
  if (sixteen && (l.n_embd != 2560 || l.n_ff % 2 != 0 || l.gate_row_bytes % 4 != 0 || l.up_row_bytes % 4 != 0 ||
                  l.up_offset % 4 != 0))
    return false;
  return l.n_ff == 640;
}

bool pk_moe_eligible(const NativeExpertLayout& l) { return dm_glue_eligible(l); }

}  // namespace trevik::kernels
