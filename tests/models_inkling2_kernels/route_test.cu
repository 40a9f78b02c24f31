// The routing plan against a CPU reference (ties, NaN, off-card experts, read-ahead), the
// warming kernels, the heat fold, the combine, and the CPU-expert doorbells driven by a host
// thread that plays the CPU workers.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <stdexcept>
#include <thread>

#include "models/inkling2/kernels/mix.h"
#include "models/inkling2/kernels/route.h"
#include "support.h"

namespace trevik::models::inkling2::test {
namespace {

struct Plan {
  std::vector<int32_t> ids;
  std::vector<float> weights;
  std::vector<uint64_t> words, read_ahead;
  std::vector<int32_t> offsets, pair_index, pair_row;
  int groups = 0, ahead = 0;
  std::vector<uint32_t> heat;
};

// The reference: float scores as the kernels form them, ranks by (score, id), the plan stable by
// (expert, pair).
Plan route_reference(const std::vector<float>& logits, const std::vector<float>& bias, int rows, int k,
                     float scale, const std::vector<uint64_t>& slots, std::vector<uint32_t> heat) {
  Plan p;
  for (int r = 0; r < rows; ++r) {
    std::vector<std::pair<float, int>> sc;
    std::vector<float> val(128);
    for (int e = 0; e < 128; ++e) {
      const float s = 1.0f / (1.0f + std::exp(-logits[r * 128 + e]));
      float score = s + bias[e];
      if (std::isnan(score)) score = -INFINITY;
      val[e] = std::isnan(s) ? 0.0f : s;
      sc.push_back({score, e});
    }
    std::stable_sort(sc.begin(), sc.end(), [](auto& a, auto& b) {
      return a.first > b.first || (a.first == b.first && a.second < b.second);
    });
    float S = 0;
    for (int j = 0; j < k; ++j) S += val[sc[j].second];
    for (int j = 0; j < k; ++j) {
      p.ids.push_back(sc[j].second);
      p.weights.push_back(scale * (val[sc[j].second] / (S + 1e-20f)));
    }
  }
  std::map<int, std::vector<int>> by;
  for (int i = 0; i < rows * k; ++i)
    if (slots[p.ids[i]]) by[p.ids[i]].push_back(i);
  for (auto& [e, pairs] : by) {
    p.words.push_back(slots[e]);
    p.offsets.push_back(static_cast<int>(p.pair_index.size()));
    for (int i : pairs) {
      p.pair_index.push_back(i);
      p.pair_row.push_back(i / k);
    }
    heat[e] += static_cast<uint32_t>(pairs.size());
  }
  p.groups = static_cast<int>(p.words.size());
  p.offsets.push_back(static_cast<int>(p.pair_index.size()));
  p.offsets.push_back(static_cast<int>(p.pair_index.size()));
  p.ahead = std::min(p.groups, 8);
  p.read_ahead.assign(8, 0);
  for (int i = 0; i < p.ahead; ++i) p.read_ahead[i] = p.words[i];
  p.heat = heat;
  return p;
}

Plan route_run(const std::vector<float>& logits, const std::vector<float>& bias, int rows, int k, float scale,
               const std::vector<uint64_t>& slots, const std::vector<uint32_t>& heat0) {
  Dev<float> dl(logits), db(bias), w(rows * k);
  Dev<uint64_t> ds(slots), words(128), ahead(8);
  Dev<int32_t> ids(rows * k), offs(130), gc(1), pi(rows * k), pr(rows * k), ac(1);
  Dev<uint32_t> heat(heat0);
  router_select_plan(dl.get(), db.get(), rows, k, 128, scale, ids.get(), w.get(), ds.get(), words.get(),
                     offs.get(), gc.get(), pi.get(), pr.get(), nullptr, heat.get(), ahead.get(), ac.get());
  EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  Plan p;
  p.ids = ids.download();
  p.weights = w.download();
  p.groups = gc.download()[0];
  p.ahead = ac.download()[0];
  auto wv = words.download();
  p.words.assign(wv.begin(), wv.begin() + p.groups);
  auto ov = offs.download();
  p.offsets.assign(ov.begin(), ov.begin() + p.groups + 2);
  const int n = p.offsets[p.groups];
  auto iv = pi.download(), rv = pr.download();
  p.pair_index.assign(iv.begin(), iv.begin() + n);
  p.pair_row.assign(rv.begin(), rv.begin() + n);
  p.read_ahead = ahead.download();
  p.heat = heat.download();
  return p;
}

void expect_same(const Plan& got, const Plan& want) {
  EXPECT_EQ(got.ids, want.ids);
  ASSERT_EQ(got.weights.size(), want.weights.size());
  for (size_t i = 0; i < got.weights.size(); ++i) EXPECT_NEAR(got.weights[i], want.weights[i], 1e-6) << i;
  EXPECT_EQ(got.groups, want.groups);
  EXPECT_EQ(got.words, want.words);
  EXPECT_EQ(got.offsets, want.offsets);
  EXPECT_EQ(got.pair_index, want.pair_index);
  EXPECT_EQ(got.pair_row, want.pair_row);
  EXPECT_EQ(got.read_ahead, want.read_ahead);
  EXPECT_EQ(got.ahead, want.ahead);
  EXPECT_EQ(got.heat, want.heat);
}

std::vector<uint64_t> slots_with(uint32_t seed, int every) {
  std::vector<uint64_t> s(128, 0);
  for (int e = 0; e < 128; ++e)
    if ((e * 7 + seed) % every != 0) s[e] = 0x100000ull * (e + 1);
  return s;
}

TEST(Routing, PlansMatchTheReference) {
  const std::vector<uint32_t> heat0(128, 5);
  struct Case {
    const char* name;
    int rows, k;
    std::vector<uint64_t> slots;
  };
  const std::vector<Case> cases = {{"one row", 1, 8, slots_with(1, 3)},
                                   {"one row, k 16", 1, 16, slots_with(2, 2)},
                                   {"two rows", 2, 4, slots_with(3, 4)},
                                   {"16 rows", 16, 8, slots_with(4, 3)},
                                   {"16 rows, k 16", 16, 16, slots_with(5, 5)},
                                   {"all off the card", 4, 6, std::vector<uint64_t>(128, 0)},
                                   {"all on the card", 9, 1, std::vector<uint64_t>(128, 0x1000)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto logits = random_floats(c.rows * 128, 7 + c.rows, -4, 4);
    const auto bias = random_floats(128, 8, -0.3f, 0.3f);
    if (c.rows > 3) {
      // Rows 0 and 3 pick the same strongest expert; a tie between experts 40 and 20 in row 1.
      logits[0 * 128 + 77] = logits[3 * 128 + 77] = 30.0f;
    }
    std::vector<float> b = bias;
    b[20] = b[40] = 0.5f;  // above every other bias, so the pair leads row 1
    if (c.rows > 1) logits[128 + 20] = logits[128 + 40] = 25.0f;
    const auto want = route_reference(logits, b, c.rows, c.k, 2.5f, c.slots, heat0);
    expect_same(route_run(logits, b, c.rows, c.k, 2.5f, c.slots, heat0), want);
    if (c.rows > 1 && c.k > 1) {
      EXPECT_EQ(want.ids[c.k], 20);  // the tie: the lower id first
      EXPECT_EQ(want.ids[c.k + 1], 40);
    }
  }
}

TEST(Routing, NanTiesAndReadAhead) {
  // Every logit NaN but expert 9's: expert 9 first, then NaN experts by id with weight value 0.
  for (int rows : {1, 3}) {
    std::vector<float> logits(rows * 128, NAN);
    for (int r = 0; r < rows; ++r) logits[r * 128 + 9] = 1.0f;
    const std::vector<float> bias(128, 0.0f);
    const auto slots = slots_with(0, 1000);  // all on the card but expert 0
    const auto want = route_reference(logits, bias, rows, 4, 1.0f, slots, std::vector<uint32_t>(128, 0));
    EXPECT_EQ(want.ids[0], 9);
    EXPECT_EQ(want.ids[1], 0);
    EXPECT_EQ(want.weights[1], 0.0f);
    expect_same(route_run(logits, bias, rows, 4, 1.0f, slots, std::vector<uint32_t>(128, 0)), want);
  }
  // 9 on-card groups: the read-ahead list holds the first 8 addresses.
  std::vector<float> logits(128, -10.0f);
  for (int e = 0; e < 9; ++e) logits[10 * e + 3] = 5.0f + e;
  const auto slots = slots_with(0, 1000);
  const auto got =
      route_run(logits, std::vector<float>(128, 0.0f), 1, 9, 1.0f, slots, std::vector<uint32_t>(128, 0));
  EXPECT_EQ(got.groups, 9);
  EXPECT_EQ(got.ahead, 8);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(got.read_ahead[i], slots[10 * i + 3]);
}

TEST(Routing, Refusals) {
  auto call = [](int rows, int k, int experts) {
    router_select_plan(nullptr, nullptr, rows, k, experts, 1.0f, nullptr, nullptr, nullptr, nullptr, nullptr,
                       nullptr, nullptr, nullptr, nullptr);
  };
  for (auto [rows, k, experts] :
       std::vector<std::tuple<int, int, int>>{{1, 17, 128}, {1, 8, 256}, {161, 16, 128}, {1, 0, 128}})
    expect_error([&] { call(rows, k, experts); }, "inkling2 router_select_plan: unsupported geometry");
  call(0, 17, 256);  // rows of 0: nothing
}

// ---- warming and heat ------------------------------------------------------------------------

TEST(Warming, LoadsWriteOnlyTheSink) {
  // One 16-byte unit whose words fold to the keep-alive word: the loader stores it in the sink.
  std::vector<uint32_t> blob(1024, 0);
  blob[0] = kKeepAlive;
  Dev<uint32_t> d(blob), sink(1);
  l2_fill(d.get(), 16, 1, sink.get(), nullptr);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  EXPECT_EQ(sink.download()[0], kKeepAlive);
  EXPECT_EQ(d.download(), blob);
  // Expert 5 on the card (its blob folds to the keep-alive word), expert 7 off it.
  std::vector<uint64_t> slots(128, 0);
  slots[5] = reinterpret_cast<uint64_t>(d.get());
  Dev<uint64_t> ds(slots);
  Dev<int32_t> ids(std::vector<int32_t>{5, 5, 7});
  Dev<uint32_t> sink2(1);
  expert_prefetch(ids.get(), 3, ds.get(), 16, sink2.get(), nullptr);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  EXPECT_EQ(sink2.download()[0], kKeepAlive);
  // A blob that does not fold to it leaves the sink alone.
  Dev<uint32_t> plain(std::vector<uint32_t>(4096, 3)), sink3(1);
  l2_fill(plain.get(), 4096 * 4, 3, sink3.get(), nullptr);
  slots[5] = reinterpret_cast<uint64_t>(plain.get());
  ds.upload(slots);
  expert_prefetch(ids.get(), 3, ds.get(), 4096 * 4, sink3.get(), nullptr);
  // The read-ahead issues prefetches only: its list and the blobs stay as they were.
  std::vector<uint64_t> list(8, reinterpret_cast<uint64_t>(plain.get()));
  Dev<uint64_t> dlist(list);
  Dev<int32_t> count(std::vector<int32_t>{1});
  expert_read_ahead(dlist.get(), count.get(), 4096 * 4, nullptr);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  EXPECT_EQ(sink3.download()[0], 0u);
  EXPECT_EQ(plain.download(), std::vector<uint32_t>(4096, 3));
  EXPECT_EQ(dlist.download(), list);
  expect_error([&] { l2_fill(plain.get(), 24, 1, sink3.get(), nullptr); },
               "inkling2 l2_fill: bytes or blocks");
  expect_error([&] { l2_fill(plain.get(), 32, 0, sink3.get(), nullptr); },
               "inkling2 l2_fill: bytes or blocks");
  expect_error([&] { expert_read_ahead(dlist.get(), count.get(), 40, nullptr); },
               "inkling2 expert_read_ahead: bytes");
  expect_error([&] { expert_prefetch(ids.get(), 17, ds.get(), 16, sink3.get(), nullptr); },
               "inkling2 expert_prefetch: experts or bytes");
  expect_error([&] { expert_prefetch(ids.get(), 3, ds.get(), 8, sink3.get(), nullptr); },
               "inkling2 expert_prefetch: experts or bytes");
  expert_prefetch(ids.get(), 0, ds.get(), 8, sink3.get(), nullptr);  // n of 0: nothing
}

TEST(Warming, HeatFold) {
  // Two visits (layers 2 and 0) of a 4-row window, k = 3; rows 1..2 are folded.
  const int stride = 4, k = 3, experts = 128;
  std::vector<int32_t> ids(2 * stride * k);
  for (size_t i = 0; i < ids.size(); ++i) ids[i] = static_cast<int32_t>((i * 37) % 128);
  Dev<int32_t> dids(ids), layers(std::vector<int32_t>{2, 0});
  Dev<uint32_t> counters(3 * experts);
  heat_fold(dids.get() + 1 * k, layers.get(), 2, stride, 2, k, experts, counters.get(), nullptr);
  heat_fold(dids.get(), layers.get(), 2, stride, 0, k, experts, counters.get(),
            nullptr);  // rows of 0: nothing
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  std::vector<uint32_t> want(3 * experts, 0);
  const int lay[2] = {2, 0};
  for (int v = 0; v < 2; ++v)
    for (int i = 0; i < 2 * k; ++i) ++want[lay[v] * experts + ids[v * stride * k + k + i]];
  EXPECT_EQ(counters.download(), want);
}

TEST(Combine, WeightedSumsInChoiceOrder) {
  const int rows = 3, k = 4;
  const auto eo = random_floats(rows * k * kHidden, 1, -2, 2), w = random_floats(rows * k, 2, 0, 1);
  std::vector<int32_t> ids{1, 2, 3, 4, 5, -1, 6, 7, 8, 9, 10, 11};
  Dev<float> deo(eo), dw(w), out(rows * kHidden);
  Dev<int32_t> dids(ids);
  for (bool with_ids : {false, true}) {
    moe_combine(deo.get(), dw.get(), rows, k, out.get(), nullptr, with_ids ? dids.get() : nullptr);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    const auto got = out.download();
    for (int r = 0; r < rows; ++r)
      for (int c = 0; c < kHidden; ++c) {
        float acc = 0;
        for (int j = 0; j < k; ++j)
          if (!with_ids || ids[r * k + j] >= 0)
            acc = std::fma(w[r * k + j], eo[(r * k + j) * kHidden + c], acc);
        ASSERT_EQ(got[r * kHidden + c], acc) << r << " " << c;
      }
  }
}

// ---- doorbells ---------------------------------------------------------------------------------

template <class T>
struct Mapped {
  T* host = nullptr;
  T* dev = nullptr;
  explicit Mapped(size_t n) {
    EXPECT_EQ(cudaHostAlloc(reinterpret_cast<void**>(&host), n * sizeof(T), cudaHostAllocMapped),
              cudaSuccess);
    std::memset(static_cast<void*>(host), 0, n * sizeof(T));
    EXPECT_EQ(cudaHostGetDevicePointer(reinterpret_cast<void**>(&dev), host, 0), cudaSuccess);
  }
  ~Mapped() { cudaFreeHost(host); }
};

uint32_t load(const uint32_t* p) {
  return __atomic_load_n(p, __ATOMIC_ACQUIRE);
}
void store(uint32_t* p, uint32_t v) {
  __atomic_store_n(p, v, __ATOMIC_RELEASE);
}

// The CPU side of the protocol: takes rows, computes every off-card pair as a function of the
// published rows and ids, reports done; counts what it saw.
struct CpuSide {
  CpuBell* bell;
  const float* rows_buf;
  const int32_t* ids_buf;
  float* out_buf;
  int k;
  std::vector<uint64_t> slots;
  std::atomic<bool> quit{false};
  std::atomic<int> rows_taken{0}, rings_done{0}, errors{0};
  uint32_t last_rows = 0, last_ring = 0;
  float row0 = 0;           // first value of the latest rows publication
  std::vector<float> seen;  // that value for every rows publication taken
  int delay_ms = 0;
  std::thread th;
  void start() {
    th = std::thread([this] { loop(); });
  }
  void stop() {
    quit = true;
    if (th.joinable()) th.join();
  }
  // A test that fails midway still ends: the workers report themselves gone, so no kernel waits.
  ~CpuSide() {
    store(&bell->stopped, 1);
    stop();
  }
  void take_rows() {
    const uint32_t rs = load(&bell->rows_seq);
    if (rs == 0 || rs == last_rows) return;
    if (delay_ms) std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    if (last_rows != 0 && rs != next_seq(last_rows)) ++errors;  // a publication lost or doubled
    row0 = rows_buf[0];
    seen.push_back(row0);
    last_rows = rs;
    ++rows_taken;
    store(&bell->rows_ack, rs);
  }
  void loop() {
    while (!quit) {
      take_rows();
      const uint32_t door = load(&bell->ring_doorbell);
      if (door != 0) {
        take_rows();  // the rows these choices belong to were published first
        const uint32_t seq = load(&bell->ring_seq), rseq = load(&bell->ring_rows_seq);
        store(&bell->ring_doorbell, 0);
        if (seq != next_seq(last_ring) || rseq != last_rows) ++errors;
        const int rows = static_cast<int>(door >> 16);
        for (int p = 0; p < rows * k; ++p)
          if (!slots[ids_buf[p]])
            for (int c = 0; c < kHidden; ++c) out_buf[p * kHidden + c] = row0 + static_cast<float>(seq) + c;
        last_ring = seq;
        ++rings_done;
        store(&bell->done_seq, seq);
      }
      std::this_thread::yield();
    }
  }
};

TEST(Doorbells, ThousandsOfRoundsWithAHostThread) {
  const int rows = 2, k = 2, rounds = 2000;
  Mapped<CpuBell> bell(1);
  Mapped<float> mrows(rows * kHidden), mout(rows * k * kHidden);
  Mapped<int32_t> mids(rows * k);
  std::vector<uint64_t> slots(128, 0x1000);
  slots[3] = slots[9] = 0;  // experts 3 and 9 are off the card
  Dev<uint64_t> dslots(slots);
  Dev<uint32_t> counters(2);
  Dev<float> src(rows * kHidden), expert_rows(rows * k * kHidden);
  Dev<int32_t> ids(rows * k);
  CpuSide cpu;
  cpu.bell = bell.host;
  cpu.rows_buf = mrows.host;
  cpu.ids_buf = mids.host;
  cpu.out_buf = mout.host;
  cpu.k = k;
  cpu.slots = slots;
  cpu.start();
  cudaStream_t st;
  ASSERT_EQ(cudaStreamCreate(&st), cudaSuccess);
  int published = 0;
  for (int i = 0; i < rounds; ++i) {
    std::vector<float> r(rows * kHidden, static_cast<float>(i));
    src.upload(r);
    // Every third round stays on the card; the others send pair 1 (expert 3) to the CPU.
    const bool off = i % 3 != 0;
    std::vector<int32_t> id{1, off ? 3 : 2, 4, 5};
    ids.upload(id);
    std::vector<float> before(rows * k * kHidden, -1.0f);
    expert_rows.upload(before);
    moe_cpu_rows(src.get(), rows, 7, mrows.dev, bell.dev, counters.get(), st);
    moe_cpu_ring(ids.get(), rows, k, dslots.get(), 7, mids.dev, bell.dev, counters.get(), st);
    moe_cpu_merge(ids.get(), rows, k, dslots.get(), mout.dev, expert_rows.get(), nullptr, st, bell.dev,
                  counters.get());
    ASSERT_EQ(cudaStreamSynchronize(st), cudaSuccess);
    published += off;
    const auto got = expert_rows.download();
    for (int p = 0; p < rows * k; ++p) {
      const bool cpu_pair = off && p == 1;
      // The merge copies exactly the CPU rows: the pair computed from this round's rows.
      const float want = cpu_pair ? static_cast<float>(i) + static_cast<float>(published) : -1.0f;
      ASSERT_EQ(got[p * kHidden], want) << "round " << i << " pair " << p;
      if (cpu_pair) {
        ASSERT_EQ(got[p * kHidden + 100], want + 100);
      }
    }
  }
  cpu.stop();
  EXPECT_EQ(cpu.errors.load(), 0);
  EXPECT_EQ(cpu.rows_taken.load(), rounds);
  EXPECT_EQ(cpu.rings_done.load(), published);
  EXPECT_EQ(bell.host->rows_doorbell, (2u << 16) | (7u << 8) | 1u);
  cudaStreamDestroy(st);
}

TEST(Doorbells, SecondRowsWaitForTheAckAndStopsNeverBlock) {
  const int rows = 1, k = 1;
  Mapped<CpuBell> bell(1);
  Mapped<float> mrows(rows * kHidden), mout(rows * k * kHidden);
  Mapped<int32_t> mids(rows * k);
  Dev<uint32_t> counters(2);
  Dev<float> a(std::vector<float>(kHidden, 1.0f)), b(std::vector<float>(kHidden, 2.0f));
  std::vector<uint64_t> slots(128, 0);
  Dev<uint64_t> dslots(slots);
  {
    CpuSide cpu;
    cpu.bell = bell.host;
    cpu.rows_buf = mrows.host;
    cpu.ids_buf = mids.host;
    cpu.out_buf = mout.host;
    cpu.k = k;
    cpu.slots = slots;
    cpu.delay_ms = 30;  // the CPU is slow to take the rows
    cpu.start();
    moe_cpu_rows(a.get(), rows, 1, mrows.dev, bell.dev, counters.get(), nullptr);
    moe_cpu_rows(b.get(), rows, 1, mrows.dev, bell.dev, counters.get(), nullptr);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    while (cpu.rows_taken < 2) std::this_thread::yield();
    cpu.stop();
    EXPECT_EQ(cpu.errors.load(), 0);
    EXPECT_EQ(cpu.seen, (std::vector<float>{1.0f, 2.0f}));  // the first rows were not overwritten
  }
  EXPECT_EQ(mrows.host[0], 2.0f);
  // Stopped before the rows publication: no doorbell, the counter still advances; the merge of
  // an off-card pair ends without waiting and copies nothing.
  Mapped<CpuBell> bell2(1);
  bell2.host->stopped = 1;
  Dev<uint32_t> c2(2);
  Dev<int32_t> ids(std::vector<int32_t>{3});
  Dev<float> er(std::vector<float>(kHidden, -5.0f));
  mout.host[0] = 42.0f;
  moe_cpu_rows(a.get(), rows, 1, mrows.dev, bell2.dev, c2.get(), nullptr);
  moe_cpu_ring(ids.get(), rows, k, dslots.get(), 1, mids.dev, bell2.dev, c2.get(), nullptr);
  moe_cpu_merge(ids.get(), rows, k, dslots.get(), mout.dev, er.get(), nullptr, nullptr, bell2.dev, c2.get());
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  EXPECT_EQ(bell2.host->rows_doorbell, 0u);
  EXPECT_EQ(bell2.host->rows_seq, 0u);
  EXPECT_EQ(bell2.host->ring_doorbell, 0u);
  EXPECT_EQ(c2.download(), (std::vector<uint32_t>{1, 1}));
  EXPECT_EQ(er.download()[0], -5.0f);
  // Stopped while the merge waits: it ends.
  Mapped<CpuBell> bell3(1);
  Dev<uint32_t> c3(std::vector<uint32_t>{4, 0});
  moe_cpu_merge(ids.get(), rows, k, dslots.get(), mout.dev, er.get(), nullptr, nullptr, bell3.dev, c3.get());
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  store(&bell3.host->stopped, 1);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  EXPECT_EQ(er.download()[0], -5.0f);
  // Without a bell the merge copies at once; all on the card: nothing published, nothing copied.
  moe_cpu_merge(ids.get(), rows, k, dslots.get(), mout.dev, er.get(), nullptr, nullptr, nullptr, nullptr);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  EXPECT_EQ(er.download()[0], 42.0f);
  std::vector<uint64_t> on(128, 0x1000);
  Dev<uint64_t> don(on);
  Mapped<CpuBell> bell4(1);
  Dev<uint32_t> c4(2);
  moe_cpu_ring(ids.get(), rows, k, don.get(), 1, mids.dev, bell4.dev, c4.get(), nullptr);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  EXPECT_EQ(bell4.host->ring_doorbell, 0u);
  EXPECT_EQ(c4.download()[0], 0u);
  // Refusals.
  expect_error([&] { moe_cpu_rows(a.get(), 321, 1, mrows.dev, bell.dev, counters.get(), nullptr); },
               "inkling2 moe_cpu_rows: rows or layer");
  expect_error([&] { moe_cpu_rows(a.get(), 1, 256, mrows.dev, bell.dev, counters.get(), nullptr); },
               "inkling2 moe_cpu_rows: rows or layer");
  expect_error(
      [&] { moe_cpu_ring(ids.get(), 161, 16, don.get(), 1, mids.dev, bell.dev, counters.get(), nullptr); },
      "inkling2 moe_cpu_ring: rows, pairs or layer");
  expect_error(
      [&] { moe_cpu_ring(ids.get(), 1, 1, don.get(), 256, mids.dev, bell.dev, counters.get(), nullptr); },
      "inkling2 moe_cpu_ring: rows, pairs or layer");
  expect_error(
      [&] { moe_cpu_ring(ids.get(), 1, 0, don.get(), 1, mids.dev, bell.dev, counters.get(), nullptr); },
      "inkling2 moe_cpu_ring: rows, pairs or layer");
}

}  // namespace
}  // namespace trevik::models::inkling2::test
