// The host rules of the decode attention that touch no kernel: the launch check, the device
// index, the scratch size, the slice rule, the probe's plan order and the split planner.
#include <algorithm>
#include <cmath>
#include <list>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>

#include "models/inkling2/kernels/attn.h"

namespace trevik::models::inkling2 {

// Turns CUDA errors into exceptions, sizes the attention scratch and chooses slice and split
// counts by arithmetic alone. A split is judged by simulating its tasks on a limited number of
// places: split_shapes lists the workloads, split_makespan times them and choose_split compares
// the candidates. The cached variant adds the one piece of shared state, a small table behind a
// mutex. The launch check consumes the thread's last error, so it belongs directly after the
// launch it names; an older unread error would be reported under that name.
void check_launch(const char* name) {
  const cudaError_t e = cudaGetLastError();
  if (e != cudaSuccess)
    throw std::runtime_error(std::string("inkling2 ") + name + ": " + cudaGetErrorString(e));
}

int current_device() {
  int d = -1;
  if (cudaGetDevice(&d) != cudaSuccess || d < 0 || d >= kMaxEntries) {
    cudaGetLastError();
    throw std::runtime_error("inkling2: device out of range");
  }
  return d;
}

// For example, 3 rows at a bound of 4096 give 2048 - 3 + 2 = 2047. The single int8 row at 65536
// gives 32768, where half the bound would give 32769.
int64_t attention_early_positions(int rows, int64_t bound, bool int8, bool batched) {
  if (batched || bound <= 1024 || rows <= 0) return 0;
  const int64_t half = rows == 1 && int8 && bound == 65536 ? 32767 : bound / 2;
  return half - rows + 2;
}

uint64_t attention_scratch_bytes(int rows, int64_t span) {
  if (rows <= 0) return 0;
  // One slot per 64 positions, between 32 and 64. A span of 3000 gives 47 slots, so two rows take
  // 1173120 bytes.
  const int64_t slots = std::clamp<int64_t>((span + 63) / 64, 32, 64);
  return static_cast<uint64_t>(rows) * static_cast<uint64_t>(slots) * kScratchSlotBytes;
}

int slice_count(int sms, const std::vector<int>& resident) {
  std::vector<int> r{3};
  for (int x : resident)
    if (x > 0) r.push_back(x);
  std::sort(r.begin(), r.end());
  // A resident count offered twice must not weigh twice in the cost.
  r.erase(std::unique(r.begin(), r.end()), r.end());
  const double per = std::max(sms, 1);
  int best_n = 64;
  double best = 0.0;
  bool have = false;
  for (int n = 64; n >= 32; --n) {
    double cost = 0.0;
    // Waves needed to run 8 x n blocks, per slice. With 80 multiprocessors and 3 resident blocks,
    // 64 slices need 3 waves and 60 need 2, so 60 wins. Ties keep the larger n because a later one
    // must be strictly cheaper.
    for (int x : r) cost += std::ceil(8.0 * n / (per * x)) / n;
    if (!have || cost < best - 1e-12) {
      best = cost;
      best_n = n;
      have = true;
    }
  }
  return best_n;
}

// Compares rule by rule, and the first difference decides: budget fit (narrow), resident blocks,
// then stages and ping-pong in an order that depends on the family. A full tie keeps the held
// plan.
bool plan_beats(MmaFamily family, const MmaPlan& c, const MmaPlan& h, uint64_t budget) {
  if (h.resident <= 0) return true;
  if (family == MmaFamily::narrow) {
    const bool ci = c.shared <= budget, hi = h.shared <= budget;
    if (ci != hi) return ci;
  }
  if (c.resident != h.resident) return c.resident > h.resident;
  if (family == MmaFamily::two_slab) {
    const bool c2 = c.stages == 2, h2 = h.stages == 2;
    if (c2 != h2) return c2;
    if (c.stages == h.stages && c.ping_pong != h.ping_pong) return c.ping_pong;
  } else if (c.ping_pong != h.ping_pong) {
    return c.ping_pong;
  }
  if (c.stages != h.stages) return c.stages > h.stages;
  return false;
}

// Deals the units round-robin to j slots, runs len tasks per slot on T places and returns the
// finish time. With two slots of time 1, len 8 and T 10, two tasks of the second slot start at 0
// and six at 1, so the result is 2.
double split_makespan(int j, Shape shape, int len, int T) {
  if (j <= 0 || len <= 0 || T <= 0 || shape.units <= 0) return 0.0;
  std::list<std::pair<double, int64_t>> places{{0.0, T}};
  double end = 0.0;
  const int n = std::min({j, shape.units, 64});
  for (int i = 0; i < n; ++i) {
    const int q = (shape.units - 1 - i) / j, r = (shape.units - 1 - i) % j;
    // A remainder of 0 marks the slot holding the final, possibly partial unit. For 10 units, j =
    // 4 and last = 0.5, the slots take 3, 2.5, 2 and 2.
    const double time = r == 0 ? q + shape.last : q + 1.0;
    int64_t left = len;
    while (left > 0) {
      auto& [t, c] = places.front();
      // Copied because t refers into the front entry, which may be popped before the finish time
      // is computed.
      const double start = t;
      const int64_t k = std::min<int64_t>(c, left);
      c -= k;
      left -= k;
      if (c == 0) places.pop_front();
      const double finish = start + time;
      auto at = places.begin();
      while (at != places.end() && at->first <= finish) ++at;
      // Inserting in time order keeps the earliest free places at the front.
      places.insert(at, {finish, k});
      end = std::max(end, finish);
    }
  }
  return end;
}

namespace {

struct ShapeSet {
  std::vector<Shape> shapes;
  int64_t key = 0;
};

// Lists the workloads for lengths a to b. With 64 slices, 9000 to 10000 share a unit of 256 and
// give 40 units, the last 0.0625 full. For 8000 to 10000 the unit size changes, so full-unit
// shapes from 33 to S stand in.
ShapeSet split_shapes(int S, int64_t a, int64_t b, int slices) {
  const int64_t P = static_cast<int64_t>(slices) * 128;
  auto ceil_div = [](int64_t x, int64_t y) { return (x - 1 + y) / y; };
  const int64_t Ua = std::max<int64_t>(ceil_div(a, P), 1) * 128;
  const int64_t Ub = std::max<int64_t>(ceil_div(b, P), 1) * 128;
  ShapeSet out;
  if (Ua == Ub) {
    const int64_t units = ceil_div(b, Ub);
    out.shapes.push_back({static_cast<int32_t>(units), static_cast<double>(b - (units - 1) * Ub) / Ub});
    out.key = b;
    return out;
  }
  const int64_t a2 = ceil_div(a, P) * P;
  const int64_t U2 = std::max<int64_t>((a2 + P) / P, 1) * 128;
  const int64_t lo = std::min((a2 + U2) / U2, ceil_div(a, Ua));
  for (int64_t k = lo; k <= S; ++k) out.shapes.push_back({static_cast<int32_t>(k), 1.0});
  // Negative, so it cannot match the positive length used as key above. Together with S, lo fixes
  // the whole list.
  out.key = -lo;
  return out;
}

}  // namespace

// Tries the divisors of S against the default n. A candidate must be no slower on each shape and
// faster on at least one; the lowest total wins, and n stays if none qualifies.
int choose_split(int S, int64_t a, int64_t b, int len, int T, int n, int slices) {
  const ShapeSet set = split_shapes(S, a, b, slices);
  std::vector<double> base;
  double total = 0.0;
  for (const Shape& s : set.shapes) {
    base.push_back(split_makespan(n, s, len, T));
    total += base.back();
  }
  int best = n;
  for (int j = 1; j <= S; ++j) {
    if (S % j != 0 || j == n) continue;
    double sum = 0.0;
    bool fails = false, below = false;
    for (size_t k = 0; k < set.shapes.size(); ++k) {
      const double t = split_makespan(j, set.shapes[k], len, T);
      if (t > base[k] + 1e-6) {
        fails = true;
        break;
      }
      if (t < base[k] - 1e-6) below = true;
      sum += t;
    }
    if (fails || !below) continue;
    if (sum < total - 1e-6 || (sum <= total + 1e-6 && j < best)) {
      best = j;
      total = sum;
    }
  }
  return best;
}

int choose_split_cached(int S, int64_t a, int64_t b, int len, int T, int n, int slices) {
  struct Entry {
    int S, len, T, n, slices;
    int64_t key;
    int result;
    bool filled;
  };
  static std::mutex mutex;
  static Entry cache[64] = {};
  static int next = 0;
  // The key replaces a and b, so different lengths with the same shapes share an entry.
  const int64_t key = split_shapes(S, a, b, slices).key;
  std::lock_guard<std::mutex> lock(mutex);
  for (const Entry& e : cache)
    if (e.filled && e.S == S && e.len == len && e.T == T && e.n == n && e.slices == slices && e.key == key)
      return e.result;
  const int r = choose_split(S, a, b, len, T, n, slices);
  // Overwrites entries in turn once the 64 are filled.
  cache[next] = {S, len, T, n, slices, key, r, true};
  next = (next + 1) % 64;
  return r;
}

// With S = 64, len = 24 and T = 320 this stops at 16, since 8 x 24 is below 320; narrow needs 640
// and stops at 32.
int default_split(int S, int len, int T, bool narrow) {
  int n = S;
  const int64_t need = narrow ? 2 * static_cast<int64_t>(T) : T;
  while (n % 2 == 0 && n > 0 && static_cast<int64_t>(n / 2) * len >= need) n /= 2;
  return n;
}

}  // namespace trevik::models::inkling2
