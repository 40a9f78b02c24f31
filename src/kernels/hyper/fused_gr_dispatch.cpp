// The multi-token read's choice of geometry copy.
#include <atomic>
#include <cstdlib>

#include "kernels/hyper/fp8_hooks.h"
#include "kernels/hyper/fused_gr.h"
#include "kernels/qsa/qsa_records.h"
#include "platform/log.h"

namespace trevik::kernels {

void fused_gr_read_multi(const FusedGrArgs* args, int tokens, float* scratch, cudaStream_t stream, uint64_t* stamps,
                         int stamp_slot) {
  switch (native_geometry()) {
    case 1:
      return q4_moe::fused_gr_read_multi(args, tokens, scratch, stream, stamps, stamp_slot);
    case 2:
      // The first record's down matrix decides for the whole window. With no records the test is
      // skipped, and the geometry copy then ends the process for the invalid call.
      if (tokens > 0 && args && hc_fp8_has(args[0].down)) {
        for (int i = 0; i < tokens; ++i) {
          // 2048 is this geometry's stream width. Scratch and stamps are not used on this path, so
          // no stamp is written here.
          const HcFusedArgs a = hc_fp8_args_of(args[i], 2048);
          if (!a.fp8_read(stream)) {
            platform::log_error("trevik", "fused_gr_read: the FP8 read refused its arguments");
            std::exit(1);
          }
        }
        return;
      }
      return q4_a3b::fused_gr_read_multi(args, tokens, scratch, stream, stamps, stamp_slot);
    default:
      return q4_flash::fused_gr_read_multi(args, tokens, scratch, stream, stamps, stamp_slot);
  }
}

int gr_read_variant() {
  switch (native_geometry()) {
    case 1:
      return q4_moe::gr_read_variant();
    case 2:
      return q4_a3b::gr_read_variant();
    default:
      return q4_flash::gr_read_variant();
  }
}

// The index selects the one accepted shape: (2048, 4, 256) passes at index 2 but fails at 1, which
// wants rank 320. Any index other than 1 and 2 is held to the 2560-wide shape.
bool gr_fused_geometry_ok(int64_t n_embd, int64_t hc, int64_t hc_lr) {
  switch (native_geometry()) {
    case 2:
      return n_embd == 2048 && hc == 4 && hc_lr == 256;
    case 1:
      return n_embd == 2048 && hc == 4 && hc_lr == 320;
    default:
      return n_embd == 2560 && hc == 4 && hc_lr == 320;
  }
}

namespace {

// On the stand-in an engine process may be told a smaller check by TREVIK_HOST_GR_CHECK_TOKENS
// (1 to 8): the tests that start engine processes keep their starts short with it (over 8 tokens
// the check takes seconds there). Cards always check every size.
int initial_check_tokens() {
#if defined(TREVIK_FLAVOUR_HOST)
  if (const char* v = std::getenv("TREVIK_HOST_GR_CHECK_TOKENS"); v != nullptr) {
    // Text that is no number gives 0 here and, like 12, is out of range, so the full 8 sizes are
    // checked.
    const int n = std::atoi(v);
    if (n >= 1 && n <= 8) return n;
  }
#endif
  return 8;
}

std::atomic<int> g_check_tokens{initial_check_tokens()};
// A negative area means that no flip is armed.
std::atomic<int> g_flip_area{-1};
std::atomic<int64_t> g_flip_word{0};

}  // namespace

void gr_check_tokens_for_test(int max_tokens) {
  g_check_tokens.store(max_tokens);
}
int gr_check_tokens() {
  return g_check_tokens.load();
}
void gr_check_flip_for_test(int area, int64_t word) {
  // The word is stored before the area, because the area is what arms the flip: whoever takes the
  // area then finds its word in place.
  g_flip_word.store(word);
  g_flip_area.store(area);
}
bool gr_check_take_flip(int* area, int64_t* word) {
  // The exchange disarms the flip in the same step, so a single caller gets it. With nothing armed
  // the outputs stay untouched.
  const int a = g_flip_area.exchange(-1);
  if (a < 0) return false;
  *area = a;
  *word = g_flip_word.load();
  return true;
}

void hc_read_select() {
  int d = 0;
  // The per-card tables have 64 entries. Outside them nothing is recorded, and gr_read_variant
  // answers plain.
  if (cudaGetDevice(&d) != cudaSuccess || d > 63 || d < 0) return;
  const int g = native_geometry();
  int (*recorded)(int) = g == 1 ? q4_moe::gr_variant_recorded : g == 2 ? q4_a3b::gr_variant_recorded
                                                                       : q4_flash::gr_variant_recorded;
  // A recorded variant, plain included, ends the call, so a card is checked again only after a
  // reset has cleared its entry.
  if (recorded(d) > 0) return;
  GrCheckResult r;
  const bool ran = g == 1 ? q4_moe::gr_variant_check(&r) : g == 2 ? q4_a3b::gr_variant_check(&r)
                                                                  : q4_flash::gr_variant_check(&r);
  // Staged is preferred to split, and split to plain. A check that could not run leaves both flags
  // false, so plain is recorded: staged_ok false with split_ok true gives 2, both false gives 1.
  const int variant = r.staged_ok ? kGrStaged : r.split_ok ? kGrSplit : kGrPlain;
  if (g == 1)
    q4_moe::gr_set_variant(d, variant);
  else if (g == 2)
    q4_a3b::gr_set_variant(d, variant);
  else
    q4_flash::gr_set_variant(d, variant);
  if (!ran) {
    platform::log_warning("trevik hc", "CUDA%d: the check of split/staged could not run (%s)", d, r.text[0].c_str());
  } else {
    if (!r.staged_ok)
      platform::log_warning("trevik hc", "CUDA%d: the %s read differs from the plain read on this card - not used: %s",
                            d, "staged", r.text[3].c_str());
    if (!r.split_ok)
      platform::log_warning("trevik hc", "CUDA%d: the %s read differs from the plain read on this card - not used: %s",
                            d, "split", r.text[2].c_str());
  }
  const char* name = g == 1 ? q4_moe::gr_variant_name(variant) : g == 2 ? q4_a3b::gr_variant_name(variant)
                                                                         : q4_flash::gr_variant_name(variant);
  platform::log_info("trevik hc", "CUDA%d: the hyper-connection read runs as %s%s", d, name,
                     variant == kGrPlain ? "" : "; checked bit for bit against the plain read on this card");
}

}  // namespace trevik::kernels
