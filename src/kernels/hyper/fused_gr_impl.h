// The fused GR read's host side, written once for a width W and low rank R (H = 4): the checks of
// the records, the per-card opt-in and variant, the launches of the multi-token groups and the
// per-card check of the variants. Each geometry's source includes this inside its own namespace
// after defining kOptinCap and kPlainName; the kernels build in gr_builds/.

namespace detail {

[[noreturn]] inline void fail(const char* text) {
  platform::log_error("trevik", "%s", text);
  std::exit(1);
}

// Reading the last error also clears it. It may stem from an earlier call on this thread, so
// `what` names the place where it was noticed.
inline void check_launch(const char* what) {
  const cudaError_t e = cudaGetLastError();
  if (e != cudaSuccess) {
    platform::log_error("trevik", "%s: %s", what, cudaGetErrorString(e));
    std::exit(1);
  }
}

// Whether record r is complete and names the first record's matrices and norm weight.
inline bool record_ok(const FusedGrArgs& r, const FusedGrArgs& first) {
  // An inject matrix needs post_out, and a pending write needs its two inputs and streams_out.
  // Comparing inject with the first record also rejects a group where only some tokens have one,
  // since null differs from a pointer.
  return r.streams_in && r.norm_weight && r.down && r.up && r.lr_buf && r.aux_buf && r.layer_in &&
         (!r.inject || r.post_out) && (!r.fused_write || (r.prev_out && r.prev_post && r.streams_out)) &&
         r.down == first.down && r.up == first.up && r.inject == first.inject && r.norm_weight == first.norm_weight;
}

// Per card: the tokens per down launch, 0 until the card's opt-in is done (one load answers
// both, so a reset between two loads cannot hand back a cleared count), and the variant the
// card's check recorded (0: none).
std::mutex g_optin_mutex;
std::atomic<int> g_tokens_per_launch[64];
std::atomic<int> g_variant[64];

// The per-card answers follow the other device caches: a process whose cards are reconfigured
// opts in again and checks the variants again on the cards it has now.
void forget_cards() {
  // The lock makes a reset wait for an opt-in in progress, so that opt-in's count is stored first
  // and then cleared with the rest.
  std::lock_guard<std::mutex> lock(g_optin_mutex);
  for (auto& t : g_tokens_per_launch) t.store(0, std::memory_order_release);
  // Until the check runs again, gr_read_variant answers plain for these cards.
  for (auto& v : g_variant) v.store(0);
}

void follow_card_resets() {
  // The initialiser of a local static runs once even with several threads, so the callback is
  // registered a single time.
  static const bool registered = platform::register_device_cache(&forget_cards);
  (void)registered;
}

}  // namespace detail

void fused_gr_read(const FusedGrArgs* args, cudaStream_t stream) {
  using namespace detail;
  const FusedGrArgs& a = *args;
  // Beyond the missing pointers, a pending write is refused when its input logits lie in the
  // buffer that receives this read's logits.
  if (!a.streams_in || !a.norm_weight || !a.down || !a.up || !a.lr_buf || !a.aux_buf || !a.layer_in ||
      (a.inject && !a.post_out) ||
      (a.fused_write && (!a.prev_out || !a.prev_post || !a.streams_out || a.prev_post == a.post_out)))
    fail("fused_gr_read: invalid arguments");
  // The 8-bit read is asked first; when it takes the record, no BF16 kernel is launched.
  if (hc8_gr_read(args, 1, W, H, stream)) return;
  gr_build::read_one(a, stream);
  check_launch("fused_gr_read");
}

// Double-checked: the usual call costs one atomic load, and the mutex lets one thread at a time do
// the opt-in.
int gr_multi_optin() {
  using namespace detail;
  int d = 0;
  cudaGetDevice(&d);
  if (d < 0 || d > 63) {
    platform::log_error("trevik", "%s: device %d out of range", "fused_gr", d);
    std::abort();
  }
  follow_card_resets();
  // The acquire pairs with the release store below: a thread that sees a count also sees the
  // opt-in behind it as done.
  if (const int known = g_tokens_per_launch[d].load(std::memory_order_acquire); known > 0) return known;
  std::lock_guard<std::mutex> lock(g_optin_mutex);
  // Another thread may have finished while this one waited. The mutex already gives the ordering,
  // so a relaxed load is enough.
  if (const int known = g_tokens_per_launch[d].load(std::memory_order_relaxed); known > 0) return known;
  int limit = 0;
  cudaDeviceGetAttribute(&limit, cudaDevAttrMaxSharedMemoryPerBlockOptin, d);
  // A reported limit below the cap is taken as it is; a larger one, or none (0), gives the cap.
  const int value = limit >= 1 && limit < kOptinCap ? limit : kOptinCap;
  gr_build::optin(value, limit);
  (void)cudaGetLastError();
  int l = limit;
  if (l <= 0) cudaDeviceGetAttribute(&l, cudaDevAttrMaxSharedMemoryPerBlock, d);
  // Each token takes 4 W bytes, one float per column. At W = 2560 that is 10240 bytes, so 49152
  // bytes hold 4 tokens; at W = 2048 they hold 6. The clamp keeps at least one token per launch
  // and at most a full group.
  const int tokens = std::clamp(l / (4 * W), 1, 8);
  g_tokens_per_launch[d].store(tokens, std::memory_order_release);
  return tokens;
}

int gr_read_variant() {
  int d = 0;
  if (cudaGetDevice(&d) != cudaSuccess || d < 0 || d > 63) return kGrPlain;
  const int v = detail::g_variant[d].load();
  return v > 0 ? v : kGrPlain;
}

bool gr_set_variant(int device, int variant) {
  if (device < 0 || device > 63) return false;
  // The reset callback is in place before the variant is stored, so a later reset can clear it.
  detail::follow_card_resets();
  detail::g_variant[device].exchange(variant);
  return true;
}

const char* gr_variant_name(int variant) {
  switch (variant) {
    case kGrSplit:
      return "split (the norm per token and stream, then the plain read's down projection)";
    case kGrStaged:
      return "staged (the norm per token and stream, the down projection's activations staged ahead by cp.async)";
    default:
      return kPlainName;
  }
}

void gr_multi_launch(const GrMulti* multi, int variant, cudaStream_t stream, uint64_t* stamps, int stamp_slot) {
  // The norm goes first because the down kernels work from its result. With stamps, stamp_slot
  // marks the end of the norm and the next slot the end of the down kernels.
  gr_build::launch_norm(*multi, variant, stream);
  if (stamps) gpu_stamp(stamps, stamp_slot, stream);
  gr_build::launch_down_up(*multi, variant, gr_multi_optin(), stream, stamps, stamp_slot);
}

void fused_gr_read_multi(const FusedGrArgs* args, int tokens, float* scratch, cudaStream_t stream, uint64_t* stamps,
                         int stamp_slot) {
  using namespace detail;
  if (tokens < 1 || !scratch || !args) fail("fused_gr_read_multi: invalid arguments");
  if (tokens > 8) {
    // Up to 64 tokens the 8-bit read may take the window whole. Otherwise it is cut into groups of
    // 8, so 20 tokens run as 8, 8 and 4. The groups share one scratch, which works because a
    // stream runs its kernels in order; NS_SELF keeps the recursion in this geometry's copy.
    if (tokens <= 64 && hc8_gr_read(args, tokens, W, H, stream)) return;
    for (int first = 0; first < tokens; first += 8)
      NS_SELF::fused_gr_read_multi(args + first, std::min(8, tokens - first), scratch, stream, stamps, stamp_slot);
    return;
  }
  GrMulti m{};
  // Every record of the group is checked before anything is launched for it.
  for (int i = 0; i < tokens; ++i) {
    if (!record_ok(args[i], args[0])) {
      platform::log_error("trevik", "fused_gr_read_multi: invalid arguments for token %d", i);
      std::exit(1);
    }
    m.args[i] = args[i];
  }
  if (hc8_gr_read(args, tokens, W, H, stream)) return;
  m.scratch = scratch;
  m.tokens = tokens;
  gr_multi_launch(&m, gr_read_variant(), stream, stamps, stamp_slot);
  check_launch("fused_gr_read_multi");
}

// A device outside the table reads as 0, the same as a card with nothing recorded.
int gr_variant_recorded(int device) {
  return device < 0 || device > 63 ? 0 : detail::g_variant[device].load();
}

namespace detail {

// Standard normal deviates by the polar method from MT19937; both deviates of a pair are used.
class Normals {
 public:
  // The fixed seed gives each check the same inputs, so a difference can be reproduced.
  Normals() : gen_(20260930u) {}
  float next() {
    if (have_) {
      have_ = false;
      return spare_;
    }
    double u, v, q;
    do {
      // Maps a 32-bit draw to [-1, 1): 0 gives -1 and 2147483648 gives 0.
      u = 2.0 * (gen_() / 4294967296.0) - 1.0;
      v = 2.0 * (gen_() / 4294967296.0) - 1.0;
      q = u * u + v * v;
    } while (q >= 1.0 || q == 0.0);
    // The loop has kept q strictly between 0 and 1, so the logarithm is finite and negative and
    // the root is real. With u = 0.6 and v = 0, q is 0.36 and f about 2.38, giving 1.43 and a
    // spare of 0.
    const double f = std::sqrt(-2.0 * std::log(q) / q);
    spare_ = static_cast<float>(v * f);
    have_ = true;
    return static_cast<float>(u * f);
  }

 private:
  std::mt19937 gen_;
  bool have_ = false;
  float spare_ = 0.0f;
};

uint16_t bf16_of(float f) {
  uint32_t x;
  std::memcpy(&x, &f, 4);
  // A NaN is cut, not rounded, and gets a mantissa bit set; otherwise one whose payload sits in
  // the low half would turn into infinity.
  if ((x & 0x7fffffffu) > 0x7f800000u) return static_cast<uint16_t>((x >> 16) | 0x40);
  // Rounds to nearest, ties to even, by adding 0x7fff plus the lowest kept bit. 0x3f808000 is a
  // tie above an even value and stays 0x3f80; 0x3f818000 goes up to 0x3f82.
  return static_cast<uint16_t>((x + 0x7fffu + ((x >> 16) & 1u)) >> 16);
}

// One result area: 8 tokens of each output.
struct Area {
  float *streams, *scratch, *lr, *rs, *post, *mixed;
};
// Per token: K for the streams, K for the scratch, R, twice H, and W. With W = 2560 and R = 320
// that is 23368 floats, or 186944 for 8 tokens.
constexpr size_t kAreaFloats = 8 * (2 * static_cast<size_t>(K) + R + 2 * H + W);

// Compares `count` words of cand against ref; on a difference leaves its message in *text.
bool gr_check_compare(cudaStream_t stream, const void* ref, const void* cand, size_t count, const char* name, int n,
                      bool fused, std::string* text, bool* ran) {
  // The floats are compared as raw words: 0 and -0 count as different, and NaNs with equal bits as
  // equal.
  std::vector<uint32_t> a(count), b(count);
  if (cudaMemcpyAsync(a.data(), ref, count * 4, cudaMemcpyDeviceToHost, stream) != cudaSuccess ||
      cudaMemcpyAsync(b.data(), cand, count * 4, cudaMemcpyDeviceToHost, stream) != cudaSuccess ||
      cudaStreamSynchronize(stream) != cudaSuccess) {
    *ran = false;
    // False here means unknown, not different; the caller tells the two apart by *ran, and no
    // message is written.
    return false;
  }
  for (size_t i = 0; i < count; ++i)
    if (a[i] != b[i]) {
      char line[256];
      std::snprintf(line, sizeof line, "%s differs for %d token(s)%s at %zu (%08x, not %08x)", name, n,
                    fused ? " with the pending write" : "", i, b[i], a[i]);
      *text = line;
      return false;
    }
  return true;
}

// Compares the five outputs of n tokens of area cand against area ref, in order.
bool compare_areas(cudaStream_t stream, const Area& ref, const Area& cand, int n, bool fused, std::string* text,
                   bool* ran) {
  const struct {
    const char* name;
    const float *r, *c;
    size_t count;
  } outputs[] = {{"lo", ref.lr, cand.lr, static_cast<size_t>(n) * R},
                 {"rs", ref.rs, cand.rs, static_cast<size_t>(n) * H},
                 {"inject", ref.post, cand.post, static_cast<size_t>(n) * H},
                 {"mixed", ref.mixed, cand.mixed, static_cast<size_t>(n) * W},
                 {"R", ref.streams, cand.streams, static_cast<size_t>(n) * K}};
  // Stops at the first output that differs, so the message names that one and the later outputs
  // are not read back.
  for (const auto& o : outputs) {
    if (!gr_check_compare(stream, o.r, o.c, o.count, o.name, n, fused, text, ran)) return false;
  }
  return true;
}

}  // namespace detail

// Runs all variants on the same random inputs, each into its own area, then compares the areas on
// the host. A difference clears a flag and still counts as a run; false is returned only when
// memory, setup, a kernel or a readback failed.
bool gr_variant_check(GrCheckResult* result) {
  using namespace detail;
  GrCheckResult& r = *result;
  r = GrCheckResult{};
  r.plain_equals_single = true;
  Normals normal;
  std::vector<uint16_t> down(static_cast<size_t>(R) * K), up(static_cast<size_t>(K) * R), inject(H * K);
  std::vector<float> weight(K), streams(8 * K), prev_out(8 * W), prev_post(8 * H);
  for (auto& v : down) v = bf16_of(0.02f * normal.next());
  for (auto& v : up) v = bf16_of(0.05f * normal.next());
  for (auto& v : inject) v = bf16_of(0.02f * normal.next());
  for (auto& v : weight) v = 1.0f + 0.1f * normal.next();
  for (auto& v : streams) v = normal.next();
  for (auto& v : prev_out) v = 0.5f * normal.next();
  for (auto& v : prev_post) v = 2.0f * normal.next();
  const size_t matrix_bytes = (down.size() + up.size() + inject.size()) * 2;
  const size_t input_floats = weight.size() + streams.size() + prev_out.size() + prev_post.size();
  // One block holds everything, so one free releases it. For W = 2560 and R = 320 it takes
  // 16630912 bytes, which the message below would show as 15 MiB.
  const size_t bytes = matrix_bytes + (input_floats + 4 * kAreaFloats) * 4;
  char* block = nullptr;
  if (cudaMalloc(&block, bytes) != cudaSuccess) {
    (void)cudaGetLastError();
    r.text[0] = "no room for the check (" + std::to_string(bytes >> 20) + " MiB)";
    return false;
  }
  uint16_t* d_down = reinterpret_cast<uint16_t*>(block);
  uint16_t* d_up = d_down + down.size();
  uint16_t* d_inject = d_up + up.size();
  // The 16-bit matrices come first; their total is a multiple of 4 bytes, so the floats behind
  // them are aligned.
  float* d_weight = reinterpret_cast<float*>(block + matrix_bytes);
  float* d_streams = d_weight + K;
  float* d_prev_out = d_streams + 8 * K;
  float* d_prev_post = d_prev_out + 8 * W;
  Area areas[4];
  float* p = d_prev_post + 8 * H;
  // Areas 0 to 2 take plain, split and staged, and area 3 the single-token read. They lie back to
  // back, which lets one memset cover all four.
  for (Area& a : areas) {
    a.streams = p;
    a.scratch = a.streams + 8 * K;
    a.lr = a.scratch + 8 * K;
    a.rs = a.lr + 8 * R;
    a.post = a.rs + 8 * H;
    a.mixed = a.post + 8 * H;
    p += kAreaFloats;
  }
  cudaStream_t stream = nullptr;
  bool ok = cudaStreamCreateWithFlags(&stream, cudaStreamNonBlocking) == cudaSuccess;
  const struct {
    void* dst;
    const void* src;
    size_t n;
  } uploads[] = {{d_down, down.data(), down.size() * 2},         {d_up, up.data(), up.size() * 2},
                 {d_inject, inject.data(), inject.size() * 2},   {d_weight, weight.data(), weight.size() * 4},
                 {d_streams, streams.data(), streams.size() * 4}, {d_prev_out, prev_out.data(), prev_out.size() * 4},
                 {d_prev_post, prev_post.data(), prev_post.size() * 4}};
  // After a first failure the remaining uploads are skipped, including when the stream itself
  // could not be created.
  for (const auto& u : uploads)
    ok = ok && cudaMemcpyAsync(u.dst, u.src, u.n, cudaMemcpyHostToDevice, stream) == cudaSuccess;
  if (!ok) {
    r.text[0] = "setting up the check failed";
  } else {
    r.ran = r.split_ok = r.staged_ok = true;
  }
  const int max_n = gr_check_tokens();
  // The first pass runs without the pending write, the second with it.
  for (int pass = 0; pass < 2 && r.ran; ++pass) {
    const bool fused = pass == 1;
    for (int n = 1; n <= max_n && r.ran; ++n) {
      // All areas get the same fill before each size, so a word that one read writes and another
      // leaves alone shows up, while words neither writes still match.
      cudaMemsetAsync(areas[0].streams, 0xff, 4 * kAreaFloats * 4, stream);
      GrMulti multi[3];
      FusedGrArgs single;
      for (int v = 0; v < 4; ++v) {
        for (int t = 0; t < n; ++t) {
          FusedGrArgs a;
          a.streams_in = d_streams + static_cast<size_t>(t) * K;
          a.streams_out = areas[v].streams + static_cast<size_t>(t) * K;
          a.fused_write = fused;
          a.prev_out = d_prev_out + static_cast<size_t>(t) * W;
          a.prev_post = d_prev_post + static_cast<size_t>(t) * H;
          a.norm_weight = d_weight;
          a.down = d_down;
          a.up = d_up;
          a.inject = d_inject;
          a.eps = 1e-6f;
          a.lr_buf = areas[v].lr + static_cast<size_t>(t) * R;
          a.aux_buf = areas[v].rs + static_cast<size_t>(t) * H;
          a.post_out = areas[v].post + static_cast<size_t>(t) * H;
          a.layer_in = areas[v].mixed + static_cast<size_t>(t) * W;
          if (v < 3)
            multi[v].args[t] = a;
          else
            single = a;
        }
        if (v < 3) {
          multi[v].scratch = areas[v].scratch;
          multi[v].tokens = n;
          // Launches variant v + 1 directly, without regard to what is recorded for the card.
          gr_multi_launch(&multi[v], v + 1, stream, nullptr, 0);
        } else if (n == 1) {
          fused_gr_read(&single, stream);
        }
      }
      // The wait also makes the results complete before the flip and the comparisons touch them.
      if (cudaGetLastError() != cudaSuccess || cudaStreamSynchronize(stream) != cudaSuccess) {
        r.text[0] = "a kernel of the check failed";
        r.ran = false;
        break;
      }
      int flip_area = 0;
      int64_t flip_word = 0;
      // `fused` is tested first, so an armed flip is not used up in the pass without the write.
      if (fused && gr_check_take_flip(&flip_area, &flip_word)) {
        uint32_t w = 0;
        float* at = areas[flip_area].streams + flip_word;
        cudaMemcpy(&w, at, 4, cudaMemcpyDeviceToHost);
        w ^= 1u;
        cudaMemcpy(at, &w, 4, cudaMemcpyHostToDevice);
      }
      // Once a variant has differed it is not compared again, which keeps the message of its first
      // difference.
      if (r.split_ok) r.split_ok = compare_areas(stream, areas[0], areas[1], n, fused, &r.text[2], &r.ran);
      if (r.ran && r.staged_ok) r.staged_ok = compare_areas(stream, areas[0], areas[2], n, fused, &r.text[3], &r.ran);
      // Here the single-token read is the reference and plain the candidate. It is launched for n
      // = 1 only, so larger sizes have nothing to compare with.
      if (r.ran && n == 1 && r.plain_equals_single)
        r.plain_equals_single = compare_areas(stream, areas[3], areas[0], n, fused, &r.text[1], &r.ran);
      if (!r.ran && r.text[0].empty()) r.text[0] = "reading back the check failed";
    }
  }
  // Split and staged were only measured against plain. If plain itself departs from the reference,
  // their agreement proves nothing, so both are dropped and given this reason.
  if (r.ran && !r.plain_equals_single) {
    r.text[3] = "the plain read differs from the single-token read: " + r.text[1];
    r.text[2] = r.text[3];
    r.split_ok = r.staged_ok = false;
  }
  if (stream) {
    // Waits for pending work before the stream and the block go away, as an early exit may leave
    // copies or kernels queued.
    cudaStreamSynchronize(stream);
    cudaStreamDestroy(stream);
  }
  // The error state is cleared after the free, so that a failure in here is not blamed on the next
  // launch that check_launch looks at.
  cudaFree(block);
  (void)cudaGetLastError();
  // A check that broke off may have left the flags true from earlier sizes; clearing them makes
  // the caller settle on plain.
  if (!r.ran) r.split_ok = r.staged_ok = false;
  return r.ran;
}
