// The persistent fused hyper-connection read's host side: the contexts of each card, the tensor
// maps of the 8-bit matrices, the argument checks, and the windows of more than 8 tokens split
// into launches of the kernel builds (hc_fused_builds/, one per geometry).
#include "kernels/hyper/hc_fused.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "kernels/hyper/fp8_hooks.h"
#include "kernels/hyper/hc8_store.h"
#include "kernels/hyper/hc_fused_builds/hc_fused_launch.h"
#include "kernels/hyper/hc_wide.h"
#include "platform/device_caches.h"
#include "platform/gpu/abort_word.h"
#include "platform/log.h"
#include "trevik/kernels/block_dots.h"
#include "trevik/kernels/tensor_map.h"

namespace trevik::kernels {
namespace {

using namespace hc_fused_detail;

constexpr int kDevices = 16;

[[noreturn]] void fail(const char* text) {
  platform::log_error("trevik", "%s", text);
  std::exit(1);
}

struct Context {
  bool built = false;
  bool ready = false;
  int32_t sm_count = 0;
  char* router_scratch = nullptr;
  char* xchg = nullptr;
  char* wide = nullptr;
  unsigned* sync = nullptr;
  unsigned long long* abort_word = nullptr;
};

template <int W, int R>
struct Build {
  static inline Context contexts[kDevices + 1];  // the last one: any device numbered 16 or more
  static inline std::mutex mutex;
  static inline std::atomic<uint32_t> slots{0};
  static inline std::atomic<uint32_t> wide_slots{0};  // the wide read's two slots, alternately

  // The tensor maps of a read's matrices, built once per down codes address, successful or not.
  // An entry also keeps the planes it describes: a read whose other planes differ (the matrices
  // were freed and others took the down address) gets the entry rebuilt instead of maps of
  // memory that is no longer its matrices.
  struct MapSet {
    CUtensorMap maps[kMaps];
    bool ok = false;
    const void* planes[5] = {};
  };
  static void planes_of(const HcFusedArgs& a, const void* (&p)[5]) {
    p[0] = a.down_i8row ? nullptr : a.down_scales;
    p[1] = a.inject_codes;
    p[2] = a.inject_scales;
    p[3] = a.up_i8row ? static_cast<const void*>(a.up_i8row) : a.up_codes;
    p[4] = a.up_i8row ? nullptr : a.up_scales;
  }
  static inline std::mutex map_mutex;
  static inline std::map<const void*, std::unique_ptr<MapSet>> map_cache;

  static bool encode_maps(const HcFusedArgs& a, CUtensorMap* maps) {
    using G = Geo<W, R>;
    constexpr CUtensorMapDataType kCodes = CU_TENSOR_MAP_DATA_TYPE_UINT64;  // 8 int8 codes an element
    constexpr CUtensorMapDataType kScales = CU_TENSOR_MAP_DATA_TYPE_UINT16;
    const int8_t* down = a.down_i8row ? a.down_i8row : a.down_codes;
    const int8_t* up = a.up_i8row ? a.up_i8row : a.up_codes;
    bool ok = tensor_map_encode_2d(&maps[kMapDown], down, kCodes, G::K / 8, R, G::K, G::S / 8, 4);
    if (!a.down_i8row)
      ok = ok && tensor_map_encode_2d(&maps[kMapDownScales], a.down_scales, kScales, G::K / 32, R,
                                      G::kDownScaleStride * 2, G::S / 32, 4);
    if (a.inject_codes)
      ok = ok &&
           tensor_map_encode_2d(&maps[kMapInject], a.inject_codes, kCodes, G::K / 8, 4, G::K, G::S / 8, 4) &&
           tensor_map_encode_2d(&maps[kMapInjectScales], a.inject_scales, kScales, G::K / 32, 4,
                                G::kDownScaleStride * 2, G::S / 32, 4);
    {  // up rows: 16-byte chunks x rows of one stream x streams x chunks of a row
      const uint64_t dims[4] = {2, W, 4, R / 16};
      const uint64_t strides[3] = {R, static_cast<uint64_t>(W) * R, 16};
      const uint32_t box[4] = {2, 32, 4, R / 16};
      ok = ok && tensor_map_encode(&maps[kMapUp], up, kCodes, 4, dims, strides, box);
    }
    if (!a.up_i8row) {
      const uint64_t dims[3] = {G::kUpScaleStride, W, 4};
      const uint64_t strides[2] = {G::kUpScaleStride * 2, static_cast<uint64_t>(W) * G::kUpScaleStride * 2};
      const uint32_t box[3] = {G::kUpScaleStride, 32, 4};
      ok = ok && tensor_map_encode(&maps[kMapUpScales], a.up_scales, kScales, 3, dims, strides, box);
    }
    return ok;
  }

  // Copies the maps of `a` (its copy planes filled) from the cache, built on a miss; false when
  // they could not be built.
  static bool maps_of(const HcFusedArgs& a, CUtensorMap* out) {
    const void* key = a.down_i8row ? static_cast<const void*>(a.down_i8row) : a.down_codes;
    std::lock_guard<std::mutex> lock(map_mutex);
    const void* planes[5];
    planes_of(a, planes);
    std::unique_ptr<MapSet>& entry = map_cache[key];
    if (!entry || !std::equal(planes, planes + 5, entry->planes)) {
      entry = std::make_unique<MapSet>();
      entry->ok = encode_maps(a, entry->maps);
      std::copy(planes, planes + 5, entry->planes);
    }
    std::memcpy(out, entry->maps, sizeof entry->maps);
    return entry->ok;
  }

  static Context& context() {
    int dev = 0;
    if (cudaGetDevice(&dev) != cudaSuccess) {
      cudaGetLastError();
      return contexts[kDevices];
    }
    if (dev < 0 || dev >= kDevices) return contexts[kDevices];  // never ready
    std::lock_guard<std::mutex> lock(mutex);
    Context& c = contexts[dev];
    if (c.built) return c;
    c.built = true;
    cudaDeviceProp prop{};
    if (cudaGetDeviceProperties(&prop, dev) != cudaSuccess) {
      cudaGetLastError();
      return c;
    }
    if (prop.major != 12 || prop.sharedMemPerBlockOptin < static_cast<size_t>(kHcOptinNeeded)) return c;
    c.sm_count = prop.multiProcessorCount;
    const size_t xchg = Geo<W, R>::kXchgBytes * kHcSlots;
    bool ok = cudaMalloc(&c.router_scratch, 1u << 20) == cudaSuccess &&
              cudaMemset(c.router_scratch, 0, 1u << 20) == cudaSuccess &&
              cudaMalloc(&c.xchg, xchg) == cudaSuccess && cudaMemset(c.xchg, 0, xchg) == cudaSuccess &&
              cudaMalloc(&c.wide, Geo<W, R>::kWideBytes) == cudaSuccess &&
              cudaMalloc(&c.sync, kHcSlots * kSyncWords * sizeof(unsigned)) == cudaSuccess &&
              cudaMemset(c.sync, 0, kHcSlots * kSyncWords * sizeof(unsigned)) == cudaSuccess &&
              opt_in_all<W, R>() && (W != 2048 || hc_wide_opt_in());
    c.abort_word = ok ? core::abort_word_current() : nullptr;
    ok = ok && c.abort_word && cudaDeviceSynchronize() == cudaSuccess;
    if (!ok) cudaGetLastError();
    c.ready = ok;
    return c;
  }

  // Forgets every context (the cards were reconfigured; their memory is gone).
  static void forget() {
    std::lock_guard<std::mutex> lock(mutex);
    for (Context& c : contexts) c = Context{};
    slots = 0;
    wide_slots = 0;
    std::lock_guard<std::mutex> maps_lock(map_mutex);
    map_cache.clear();
  }

  static void launch(HcFusedArgs a, int trigger, int skip_wait, cudaStream_t stream) {
    Context& c = context();
    const int n = a.n_tokens;
    const bool args_ok =
        c.ready && n >= 1 && n <= 8 && a.streams_in && a.streams_out && a.norm_weight && a.w_down && a.w_up &&
        a.lr_buf && a.inv_rms_out && a.layer_in && a.aux_buf && (!a.w_inject || a.post_out) &&
        (!a.fused_write || (a.prev_out && a.prev_post && a.prev_post != a.post_out)) &&
        (!a.router_w || (a.router_logits && a.topk_ids && a.topk_weights && a.q8_out)) &&
        (!a.published || (a.router_w && a.q8_out)) &&
        (!a.shared_gate_w ||
         (a.router_w && a.shared_gate_out && reinterpret_cast<uintptr_t>(a.shared_gate_w) % 16 == 0)) &&
        (!a.q8_out2 || a.router_w) &&
        (!a.prev_parts || (a.fused_write && a.prev_part_weights && a.n_prev_parts >= 1 && a.n_prev_parts <= 16));
    if (!args_ok) fail("hc_fused_read: invalid arguments or unsupported device");
    const bool i8rows = a.down_i8row && a.up_i8row;
    bool copies = true;
    if (!a.down_codes) {
      const bool down = hc8_find(a.w_down, &a.down_codes, &a.down_scales);
      const bool up = hc8_find(a.w_up, &a.up_codes, &a.up_scales);
      copies = (down && up) || i8rows;
      if (a.w_inject && !a.inject_codes) copies = copies && hc8_find(a.w_inject, &a.inject_codes, &a.inject_scales);
      for (int i = 0; i < 4; ++i) {
        Hc8Copy copy;
        if (a.prefetch_ptr[i] && hc8_lookup(a.prefetch_ptr[i], &copy)) {
          a.prefetch_ptr[i] = copy.codes;
          a.prefetch_bytes[i] = copy.bytes;
        }
      }
    } else {
      copies = ((a.up_codes && a.up_scales && a.down_scales) || i8rows) &&
               (!a.w_inject || (a.inject_codes && a.inject_scales));
    }
    if (!copies) fail("hc_fused_read: the matrices need their 8-bit copies (hc8_prepare)");
    if (!a.w_inject) a.inject_codes = nullptr;
    if (!a.down_i8row && !a.down_codes) fail("hc_fused_read: the matrices need their 8-bit copies (hc8_prepare)");
    if (!a.up_i8row && !a.up_codes) fail("hc_fused_read: the matrices need their 8-bit copies (hc8_prepare)");
    HcLaunch l;
    if (!maps_of(a, l.maps)) fail("hc_fused_read: the tensor maps of the 8-bit matrices failed");
    const int slot = static_cast<int>(slots.fetch_add(1) % kHcSlots);
    l.args = a;
    l.grid_blocks = c.sm_count;
    l.slot = slot;
    l.x_items = a.q8_out && !a.router_w ? W / 32 : 0;
    l.dep_trigger = trigger;
    l.skip_wait = skip_wait;
    char* x = c.xchg + Geo<W, R>::kXchgBytes * slot;
    l.xchg = reinterpret_cast<unsigned long long*>(x);
    l.xchg_ss = reinterpret_cast<unsigned long long*>(x + Geo<W, R>::kSsOffset);
    l.router_scratch = reinterpret_cast<float*>(c.router_scratch + 32768 * slot);
    l.sync = c.sync + kSyncWords * slot;
    l.abort_word = c.abort_word;
    launch_tokens<W, R>(n, l, stream);
    const cudaError_t e = cudaGetLastError();
    if (e != cudaSuccess) {
      platform::log_error("trevik", "hc_fused_read: %s", cudaGetErrorString(e));
      std::exit(1);
    }
  }

  // Windows of 9 to 256 tokens: launches of 8 tokens in order, the last possibly shorter.
  static void read(const HcFusedArgs& args, cudaStream_t stream) {
    const int n = args.n_tokens;
    if (n >= 1 && n <= 8) {
      launch(args, args.dep_early ? 1 : 0, 0, stream);
      return;
    }
    if (W == 2048 && n > 8 && args.down_i8row && args.up_i8row && !args.published) {
      Context& c = context();
      if (!c.ready) fail("hc_fused_read: invalid arguments for a wide int8-row read");
      hc_wide_read(args, c.wide + kHcWideSlotBytes * (wide_slots.fetch_add(1) % 2), c.sm_count, &maps_of, stream);
      return;
    }
    if (n > 256 || (n > 8 && args.published)) {
      platform::log_error("trevik", "hc_fused_read: a window of %d tokens%s", n,
                          args.published ? " with published counts" : "");
      std::exit(1);
    }
    if (n < 1) fail("hc_fused_read: invalid arguments or unsupported device");
    constexpr size_t K = 4 * W;
    for (int t0 = 0; t0 < n; t0 += 8) {
      HcFusedArgs c = args;
      const int len = n - t0 < 8 ? n - t0 : 8;
      const bool last = t0 + len == n;
      c.n_tokens = len;
      const size_t t = static_cast<size_t>(t0);
      c.streams_in += t * K;
      c.streams_out += t * K;
      if (c.prev_out) c.prev_out += t * W;
      if (c.prev_parts) c.prev_parts += t * c.n_prev_parts * W;
      if (c.prev_part_weights) c.prev_part_weights += t * c.n_prev_parts;
      if (c.prev_shared) c.prev_shared += t * W;
      if (c.prev_post) c.prev_post += t * 4;
      c.lr_buf += t * R;
      c.inv_rms_out += t * 4;
      if (c.post_out) c.post_out += t * 4;
      c.layer_in += t * W;
      c.aux_buf += t * K;
      if (c.router_logits) c.router_logits += t * kHcRouterRows;
      if (c.topk_ids) c.topk_ids += t * 10;
      if (c.topk_weights) c.topk_weights += t * 10;
      if (c.shared_gate_out) c.shared_gate_out += t;
      if (c.q8_out) c.q8_out += t * (W / 32);
      if (c.q8_out2) c.q8_out2 += t * (W / 32);
      if (!last) {
        for (int i = 0; i < 4; ++i) {
          c.prefetch_ptr[i] = nullptr;
          c.prefetch_bytes[i] = 0;
        }
        c.dep_early = t0 != 0;
      }
      if (t0 == 0) launch(c, 2, 0, stream);
      else launch(c, c.dep_early ? 1 : 0, 1, stream);
    }
  }
};

using Flash = Build<2560, 320>;
using A3b = Build<2048, 256>;

void forget_contexts() {
  Flash::forget();
  A3b::forget();
}

const bool g_registered = platform::register_device_cache(&forget_contexts);

}  // namespace

void hc_fused_read(const HcFusedArgs& args, cudaStream_t stream) {
  (void)g_registered;
  if (args.n_embd == 2048) {
    if (hc_fp8_has(args.w_down)) {
      if (!args.fp8_read(stream)) fail("hc_fused_read: the FP8 read refused its arguments");
      return;
    }
    if (args.router_w) fail("hc_fused_read: the router part is built at Zazed-Orad's width only");
    A3b::read(args, stream);
    return;
  }
  if (args.n_embd != 2560) {
    platform::log_error("trevik", "hc_fused_read: built for width %d, called at %d", 2560, args.n_embd);
    std::exit(1);
  }
  Flash::read(args, stream);
}

void hc_fused_init() {
  if (Flash::context().ready) A3b::context();
}

bool hc_fused_ready() {
  return Flash::context().ready && A3b::context().ready;
}

int hc_fused_router_items() {
  return kHcRouterItems;
}

}  // namespace trevik::kernels
