// The wait abort word, device queries and scope, timed spans, and the GPU shares and texts.
#include <gtest/gtest.h>
#include <trevik/kernels/launch.h>
#include <trevik/kernels/sync.h>
#include <trevik/kernels/wait_abort.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "core/memory_figures.h"
#include "gpu_env.h"
#include "platform/flight_recorder.h"
#include "platform/gpu/library_probe.h"
#include "platform/gpu/abort_word.h"
#include "platform/gpu/device_query.h"
#include "platform/gpu/device_scope.h"
#include "platform/gpu/gpu_shares.h"

namespace trevik::core {
namespace {

using testing_support::GpuEnv;

// ---- The wait abort word. ----

// Waits for a flag nobody raises, under the abort word; records whether it gave up.
__global__ void stuck_wait_kernel(const unsigned* flag, unsigned long long* word, int* gave_up) {
  if (threadIdx.x != 0) return;
  const unsigned long long start = kernels::global_timer_ns();
  const volatile unsigned* f = flag;
  while (*f == 0) {
    const unsigned long long raise = kernels::abort_raise_value(0, 4, __LINE__, blockIdx.x);
    if (kernels::wait_give_up(word, kernels::global_timer_ns() - start, raise)) {
      *gave_up = 1;
      return;
    }
    __nanosleep(1000);
  }
}

// Launches a stuck wait on every card, releases them from the host and checks they gave up.
// Returns 0 on success; the words are process-wide, so each form runs in a fresh process.
int release_stuck_waits(const char* cards, bool expect_shared, int fail_host_alloc = 0) {
  hostcuda::configure_cards(cards);
  if (fail_host_alloc) hostcuda::inject_fault(hostcuda::FaultSite::host_alloc, fail_host_alloc);
  int count = 0;
  if (cudaGetDeviceCount(&count) != cudaSuccess) return 10;
  std::vector<unsigned long long*> words;
  std::vector<int*> flags;
  std::vector<cudaStream_t> streams;
  for (int d = 0; d < count; ++d) {
    if (cudaSetDevice(d) != cudaSuccess || !abort_words_create()) return 11;
    words.push_back(abort_word_current());
    int* gave_up = nullptr;
    unsigned* flag = nullptr;
    cudaStream_t s;
    if (cudaMalloc(&gave_up, sizeof(int)) != cudaSuccess ||
        cudaMemset(gave_up, 0, sizeof(int)) != cudaSuccess ||
        cudaMalloc(&flag, sizeof(unsigned)) != cudaSuccess ||
        cudaMemset(flag, 0, sizeof(unsigned)) != cudaSuccess ||
        cudaStreamCreateWithFlags(&s, cudaStreamNonBlocking) != cudaSuccess)
      return 12;
    kernels::LaunchShape shape;
    shape.block = dim3(32);
    shape.stream = s;
    if (kernels::launch(shape, stuck_wait_kernel, flag, words.back(), gave_up) != cudaSuccess) return 13;
    flags.push_back(gave_up);
    streams.push_back(s);
  }
  if ((words.front() == words.back()) != expect_shared) return 14;
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  for (cudaStream_t s : streams)
    if (cudaStreamQuery(s) != cudaErrorNotReady) return 15;
  if (abort_word_first_raised() != 0) return 16;
  abort_words_release();
  for (int d = 0; d < count; ++d) {
    if (cudaSetDevice(d) != cudaSuccess || cudaStreamSynchronize(streams[d]) != cudaSuccess) return 17;
    int v = 0;
    if (cudaMemcpy(&v, flags[d], sizeof v, cudaMemcpyDeviceToHost) != cudaSuccess || v != 1) return 18;
  }
  if (abort_word_first_raised() != kAbortReleasedByHost) return 19;
  return 0;
}

TEST(WaitAbortWord, HostReleaseFreesPerDeviceWaits) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Without a portable word every card gets its own.
  EXPECT_EXIT(
      std::exit(release_stuck_waits("5090:sm2,5080:sm2", false, 1)), ::testing::ExitedWithCode(0),
      "trevik: warning: wait abort word: portable allocation failed on device 0 \\(.*\\); falling back to "
      "per-device mapped memory");
  EXPECT_EXIT(std::exit(release_stuck_waits("5090:sm2", true)), ::testing::ExitedWithCode(0), "");
}

TEST(WaitAbortWord, HostReleaseFreesWaitsOfEveryCardThroughThePortableWord) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::exit(release_stuck_waits("5090:sm2,5080:sm2", true)), ::testing::ExitedWithCode(0), "");
}

TEST(WaitAbortWord, ReleaseKeepsAWordADeviceAlreadyRaised) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        hostcuda::configure_cards("5090:sm2");
        unsigned long long* w = abort_word_current();
        const unsigned long long raised = kernels::abort_raise_value(1, 2, 77, 5);
        *reinterpret_cast<volatile unsigned long long*>(w) = raised;
        abort_words_release();
        std::exit(w && abort_word_first_raised() == raised ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(WaitAbortWord, DevicesPastFifteenHaveNoWord) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::string seventeen = "sm120:sm1";
  for (int i = 0; i < 16; ++i) seventeen += ",sm120:sm1";
  EXPECT_EXIT(
      {
        hostcuda::configure_cards(seventeen);
        if (cudaSetDevice(16) != cudaSuccess) std::exit(2);
        const bool refused = !abort_words_create() && abort_word_current() == nullptr;
        std::exit(refused ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "trevik: error: wait abort word: device 16 out of range");
}

TEST(WaitAbortWord, GivingUpFollowsTheWordAndTwoSeconds) {
  const unsigned long long v = kernels::abort_raise_value(2, 3, 0, 9);
  EXPECT_FALSE(kernels::wait_give_up(nullptr, 2000000000ull, v));
  EXPECT_TRUE(kernels::wait_give_up(nullptr, 2000000001ull, v));
  unsigned long long word = 0;
  EXPECT_FALSE(kernels::wait_give_up(&word, 2000000000ull, v));
  EXPECT_EQ(0u, word);
  EXPECT_TRUE(kernels::wait_give_up(&word, 2000000001ull, v));
  EXPECT_EQ(v, word);
  const unsigned long long other = kernels::abort_raise_value(1, 1, 5, 1);
  EXPECT_TRUE(kernels::wait_give_up(&word, 0, other));  // raised elsewhere: give up, write nothing
  EXPECT_EQ(v, word);
}

TEST(WaitAbortWord, TextNamesSourceKindLineAndBlock) {
  EXPECT_EQ("released by the host: kind 0, line 0, block 0", abort_word_text(kAbortReleasedByHost));
  EXPECT_EQ("commit finisher: kind 3, line 0, block 12",
            abort_word_text(kernels::abort_raise_value(2, 3, 0, 12)));
  EXPECT_EQ("mid chain: kind 2, line 4711, block 4294967295",
            abort_word_text(kernels::abort_raise_value(1, 2, 4711, 0xFFFFFFFFu)));
  EXPECT_EQ("device wait: kind 255, line 65535, block 7", abort_word_text(0x85FFFFFF00000007ull));
}

// ---- Device queries and scope. ----

class DeviceQueries : public GpuEnv {
 protected:
  void SetUp() override {
    GpuEnv::SetUp();
    cards("5090:sm6:8g,5080:sm3:4g");
  }
};

TEST_F(DeviceQueries, ScopeSwitchesOnlyWhenNeededAndRestores) {
  int d = -1;
  CUDA_OK(cudaSetDevice(0));
  {
    DeviceScope scope(1);
    EXPECT_EQ(0, scope.previous());
    CUDA_OK(cudaGetDevice(&d));
    EXPECT_EQ(1, d);
  }
  CUDA_OK(cudaGetDevice(&d));
  EXPECT_EQ(0, d);
  for (int target : {-1, 0}) {
    DeviceScope scope(target);
    EXPECT_EQ(-1, scope.previous());
  }
  {
    DeviceScope scope(5);  // no such card: nothing to restore
    EXPECT_EQ(-1, scope.previous());
  }
  cudaGetLastError();
  CUDA_OK(cudaGetDevice(&d));
  EXPECT_EQ(0, d);
  // A card in an error state answers the switch with its error: the scope still returns.
  trevik::hostcuda::raise_sticky_error(1, cudaErrorLaunchFailure);
  {
    DeviceScope scope(1);
    EXPECT_EQ(0, scope.previous());
  }
  CUDA_OK(cudaGetDevice(&d));
  EXPECT_EQ(0, d);
  cudaGetLastError();
}

TEST_F(DeviceQueries, MemoryProbeAndErrorTexts) {
  uint64_t free = 0, total = 0;
  std::string error;
  ASSERT_TRUE(device_memory(1, free, total, error)) << error;
  EXPECT_EQ(4ull << 30, total);
  EXPECT_LE(free, total);
  int d = -1;
  CUDA_OK(cudaGetDevice(&d));
  EXPECT_EQ(0, d);
  EXPECT_EQ(free, device_free_bytes(1));
  EXPECT_EQ(0u, device_free_bytes(7));
  EXPECT_FALSE(device_memory(7, free, total, error));
  EXPECT_EQ("cudaSetDevice: invalid device ordinal (code 101), device 7 of 2", error);
  EXPECT_EQ(cudaSuccess, cudaGetLastError());
  EXPECT_TRUE(probe_devices({}, error));
  EXPECT_TRUE(probe_devices({1, 0}, error)) << error;
  hostcuda::inject_fault(hostcuda::FaultSite::device_alloc, 1);
  EXPECT_FALSE(probe_devices({0, 1}, error));
  EXPECT_EQ("cudaMalloc of 1 MiB: out of memory (code 2), device 0 of 2", error);
  EXPECT_EQ(cudaSuccess, cudaGetLastError());
  std::string label;
  ASSERT_TRUE(device_label(1, label));
  EXPECT_EQ("0000:02:00.0", label);
}

TEST_F(DeviceQueries, FreeMemoryComesFromNvmlOnADiscreteCard) {
  void* p = nullptr;
  CUDA_OK(cudaMalloc(&p, 64 << 20));
  size_t free = 0, total = 0;
  ASSERT_EQ(0, cuda_mem_get_info(free, total));
  uint64_t nfree = 0, ntotal = 0;
  ASSERT_TRUE(nvml_memory_info(nfree, ntotal));
  EXPECT_EQ(ntotal, total);
  EXPECT_EQ(nfree, free);
  CUDA_OK(cudaFree(p));
}

TEST_F(DeviceQueries, SmCountIsCachedAndFallsBackToDeviceZero) {
  EXPECT_EQ(3, sm_count(1));
  EXPECT_EQ(6, sm_count(70));  // past the table: device 0
  set_sm_count_device(1);
  EXPECT_EQ(3, sm_count(0));
  set_sm_count_device(-1);
  cards("5090:sm9:8g,5080:sm9:4g");
  EXPECT_EQ(6, sm_count(0));  // cached once, never read again
}

TEST_F(DeviceQueries, LinkAndComputeRatesFromNvml) {
  const auto [link, compute] = nvml_link_info(0);
  EXPECT_DOUBLE_EQ(16 * 3938e6, link);
  EXPECT_DOUBLE_EQ(2400.0 * 6 * 1e6, compute);
  EXPECT_EQ(0.0, pcie_lane_rate(7));
  EXPECT_EQ(0.0, pcie_lane_rate(0));
  EXPECT_EQ(1969e6, pcie_lane_rate(4));
  const auto none = nvml_link_info(-1);
  EXPECT_EQ(0.0, none.first);
  hostcuda::set_nvml_present(false);
  const auto absent = nvml_link_info(0);
  EXPECT_EQ(0.0, absent.first);
  EXPECT_EQ(0.0, absent.second);
}

TEST_F(DeviceQueries, PeerAccessCountsOrderedPairs) {
  int capable = 0;
  EXPECT_EQ(2, enable_peer_access(2, capable));
  EXPECT_EQ(2, capable);
  EXPECT_EQ(2, enable_peer_access(2, capable));  // already enabled still counts
  cards("5090:sm2,5080:sm2:nopeer");
  EXPECT_EQ(0, enable_peer_access(2, capable));
  EXPECT_EQ(0, capable);
  EXPECT_EQ(cudaSuccess, cudaGetLastError());
}

TEST_F(DeviceQueries, KernelImageAndLaunchChecks) {
  EXPECT_EQ("", kernel_image_error());
  hostcuda::set_kernel_architectures(core::poison_kernel_address(), {89});
  EXPECT_EQ(std::string(cudaGetErrorString(cudaErrorNoKernelImageForDevice)), kernel_image_error());
  EXPECT_EQ(cudaSuccess, cudaGetLastError());
  hostcuda::set_kernel_architectures(core::poison_kernel_address(), {120, 89});

  std::string error;
  EXPECT_TRUE(check_cuda_error(error));
  EXPECT_NO_THROW(check_kernel_launch("fine"));
  EXPECT_NE(cudaSuccess, cudaSetDevice(9));
  EXPECT_FALSE(check_cuda_error(error));
  EXPECT_EQ(std::string("CUDA: ") + cudaGetErrorString(cudaErrorInvalidDevice), error);
  EXPECT_NE(cudaSuccess, cudaSetDevice(9));
  try {
    check_kernel_launch("rmsnorm");
    ADD_FAILURE() << "no throw";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string("rmsnorm: ") + cudaGetErrorString(cudaErrorInvalidDevice), e.what());
  }
}

TEST_F(DeviceQueries, HostRangesPinAndUnpin) {
  std::vector<char> block(1 << 20);
  EXPECT_TRUE(pin_host_range(block.data(), block.size()));
  unpin_host_range(block.data());
  hostcuda::refuse_host_register(block.data(), block.size());
  EXPECT_FALSE(pin_host_range(block.data(), block.size()));
  EXPECT_EQ(cudaSuccess, cudaGetLastError());
}

TEST_F(DeviceQueries, PinnedCopyRateGivesFourRatesAndTheBest) {
  std::string text;
  const double best = measure_pinned_copy_rate(text);
  ASSERT_GT(best, 0.0) << text;
  double rates[4] = {0, 0, 0, 0};
  ASSERT_EQ(4, std::sscanf(text.c_str(), "%lf %lf %lf %lf", &rates[0], &rates[1], &rates[2], &rates[3]))
      << text;
  double top = 0;
  for (double r : rates) top = std::max(top, r);
  EXPECT_NEAR(top, best, 0.051);
  hostcuda::inject_fault(hostcuda::FaultSite::device_alloc, 1);
  EXPECT_EQ(-1.0, measure_pinned_copy_rate(text));
}

TEST_F(DeviceQueries, HoldersReleaseOnTheirOwnCard) {
  CUDA_OK(cudaSetDevice(0));
  size_t free_before = 0, total = 0;
  {
    CUDA_OK(cudaSetDevice(1));
    CUDA_OK(cudaMemGetInfo(&free_before, &total));
    CUDA_OK(cudaSetDevice(0));
    DeviceBuffer buffer;
    ASSERT_TRUE(buffer.allocate(1, 32 << 20));
    int d = -1;
    CUDA_OK(cudaGetDevice(&d));
    EXPECT_EQ(0, d);
    PinnedBuffer pinned;
    ASSERT_TRUE(pinned.allocate(4096, cudaHostAllocPortable));
    EXPECT_EQ(0, static_cast<unsigned char*>(pinned.ptr)[4095]);
  }
  size_t free_after = 0;
  CUDA_OK(cudaSetDevice(1));
  CUDA_OK(cudaMemGetInfo(&free_after, &total));
  EXPECT_EQ(free_before, free_after);
  DeviceBuffer refused;
  hostcuda::inject_fault(hostcuda::FaultSite::device_alloc, 1);
  EXPECT_FALSE(refused.allocate(0, 1024));
  EXPECT_EQ(nullptr, refused.ptr);
  EXPECT_EQ(cudaSuccess, cudaGetLastError());
}

// The integrated answer is computed once per process, so each case runs in a fresh one.
int integrated_free_memory(bool nvml) {
  hostcuda::configure_cards("5090:integrated:16g");
  hostcuda::set_nvml_present(nvml);
  void* p = nullptr;
  if (cudaMalloc(&p, 256 << 20) != cudaSuccess) return 2;
  size_t cuda_free = 0, cuda_total = 0, free = 0, total = 0;
  if (cudaMemGetInfo(&cuda_free, &cuda_total) != cudaSuccess) return 3;
  // The host's free RAM moves while other processes run: the answer's own reading lies between
  // the two taken around it.
  const uint64_t ram_before = ram_free();
  if (cuda_mem_get_info(free, total) != 0 || !any_integrated_gpu()) return 4;
  const uint64_t ram_after = ram_free();
  if (total != cuda_total) return 5;
  if (nvml) return free == cuda_free ? 0 : 6;
  const auto answer = [&](uint64_t ram) {
    return std::min<uint64_t>(std::max<uint64_t>(cuda_free, ram), cuda_total);
  };
  const uint64_t low = answer(std::min(ram_before, ram_after)), high = answer(std::max(ram_before, ram_after));
  return free >= low && free <= high ? 0 : 6;
}

TEST(IntegratedMemory, WithoutNvmlTheLargerOfCudaAndHostRamCappedAtTheTotal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::exit(integrated_free_memory(false)), ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(std::exit(integrated_free_memory(true)), ::testing::ExitedWithCode(0), "");
}

TEST(PromptSplit, Texts) {
  EXPECT_EQ("prompt split: layers 0-23 on CUDA1 (3.00 GiB on the card)",
            prompt_split_text({{1, 0, 24, false, 3ull << 30}}));
  EXPECT_EQ(
      "prompt split: layers 0-9 on CUDA0 (0.50 GiB in page-locked RAM), 10-11 on CUDA1 (0.00 GiB on the "
      "card)",
      prompt_split_text({{0, 0, 10, true, 1ull << 29}, {1, 10, 12, false, 0}}));
  ::testing::internal::CaptureStderr();
  print_prompt_split_off("trevik qwen4exp", "one card", true);
  print_prompt_split_off("trevik", "no peer", false);
  EXPECT_EQ("trevik qwen4exp: warning: prompt split: off (one card)\ntrevik: prompt split: off (no peer)\n",
            ::testing::internal::GetCapturedStderr());
}

// ---- Timed spans. ----

TEST(TimedSpans, BookingDecidesBetweenTheThreadAndTheSideTotals) {
  const uint8_t previous = set_span_booking(1);
  const int64_t own_wait = span_total_ns(0), own_cpu = span_total_ns(1), own_launch = span_total_ns(2);
  const int64_t side_wait = side_gpu_wait_ns(), side_cpu = side_cpu_ns();
  span_close({0, 5, steady_now_ns() - 100000});
  span_close({1, 6, steady_now_ns() - 100000});
  span_close({2, 7, steady_now_ns() - 100000});
  span_close({3, 0, steady_now_ns() - 100000});  // a class of its own books nothing
  EXPECT_GE(span_total_ns(0) - own_wait, 100000);
  EXPECT_GE(span_total_ns(1) - own_cpu, 100000);
  EXPECT_GE(span_total_ns(2) - own_launch, 100000);
  EXPECT_LT(span_total_ns(0) - own_wait, 100000000);
  EXPECT_EQ(side_gpu_wait_ns(), side_wait);
  EXPECT_EQ(side_cpu_ns(), side_cpu);
  // Booking 0: the time leaves this thread's totals alone.
  set_span_booking(0);
  const int64_t after_wait = span_total_ns(0), after_launch = span_total_ns(2);
  span_close({0, 5, steady_now_ns() - 100000});
  span_close({2, 7, steady_now_ns() - 100000});
  EXPECT_EQ(span_total_ns(0), after_wait);
  EXPECT_EQ(span_total_ns(2), after_launch);
  EXPECT_GE(side_gpu_wait_ns() - side_wait, 100000);
  EXPECT_GE(side_cpu_ns() - side_cpu, 100000);  // launches count as side CPU time
  set_span_booking(previous);
}

TEST(TimedSpans, OnlySpansOfAFifthOfAMillisecondBecomeRecorderEvents) {
  const std::string dir = ::testing::TempDir() + "/trevik_span_events";
  std::filesystem::remove_all(dir);
  platform::FlightRecorder& recorder = platform::FlightRecorder::instance();
  std::string error;
  ASSERT_TRUE(recorder.start(1.0, dir, error)) << error;
  const uint8_t lane = platform::trace_lane();
  platform::set_trace_lane(0);
  span_close({0, 5, steady_now_ns() - 150000});
  span_close({2, 7, steady_now_ns() - 200000});
  platform::set_trace_lane(lane);
  recorder.stop();
  std::string path;
  ASSERT_TRUE(recorder.dump_now("spans", path, error)) << error;
  std::ifstream in(path);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(std::string::npos, text.find("\"name\":\"gpu_wait\""));
  EXPECT_NE(std::string::npos, text.find("\"name\":\"launch\",\"ph\":\"X\""));
  EXPECT_NE(std::string::npos, text.find("\"events\":1}"));
  std::filesystem::remove_all(dir);
}

// ---- GPU shares and card texts. ----

GpuCards make_cards(int mode, std::vector<double> bandwidth, std::vector<uint64_t> free_vram,
                    std::vector<double> shares = {}) {
  GpuCards c;
  c.mode = mode;
  c.shares = std::move(shares);
  for (size_t i = 0; i < bandwidth.size(); ++i) {
    GpuCardEntry e;
    e.cuda = static_cast<int32_t>(i);
    e.number = static_cast<int32_t>(i);
    e.card.name = i == 0 ? "RTX 5090" : "RTX 5080";
    e.card.smi = static_cast<int32_t>(i);
    e.card.bandwidth_gbs = bandwidth[i];
    e.free_vram = free_vram[i];
    e.label = "GPU " + std::to_string(i) + " (" + e.card.name + ")";
    c.cards.push_back(e);
  }
  return c;
}

TEST(GpuShares, SourcesAndFallbacks) {
  GpuCards c = make_cards(kGpuModeSplit, {1792, 960}, {12ull << 30, 4ull << 30});
  CardShares s = card_shares(c, 0);
  EXPECT_EQ("free VRAM", s.source);
  EXPECT_DOUBLE_EQ(0.75, s.shares[0]);
  s = card_shares(c, kShareByBandwidth);
  EXPECT_EQ("bandwidth", s.source);
  EXPECT_DOUBLE_EQ(1792.0 / 2752.0, s.shares[0]);
  c.shares = {0.2, 0.8};
  EXPECT_EQ("gpu-share", card_shares(c, 0).source);
  c.shares = {1.0};  // a count that does not match is ignored
  EXPECT_EQ("free VRAM", card_shares(c, 0).source);
  c.cards[1].card.bandwidth_gbs = 0;
  s = card_shares(c, kShareByBandwidth);
  EXPECT_EQ("equal", s.source);
  EXPECT_DOUBLE_EQ(0.5, s.shares[1]);
  GpuCards one = make_cards(kGpuModeNone, {1792}, {0});
  s = card_shares(one, 0);
  EXPECT_EQ("equal", s.source);
  EXPECT_EQ(std::vector<double>{1.0}, s.shares);
  EXPECT_EQ(std::vector<double>{1.0}, peer_card_shares(c, 0));
  EXPECT_TRUE(peer_card_shares(one, 0).empty());
  EXPECT_TRUE(normalise_shares({}).empty());
  EXPECT_EQ((std::vector<double>{0.5, 0.5}), normalise_shares({1.0, std::nan("")}));
  EXPECT_EQ((std::vector<int32_t>{1, 2}), make_cards(1, {1, 1, 1}, {0, 0, 0}).peer_devices());
}

TEST(GpuShares, PromptLayerStarts) {
  GpuCards three = make_cards(kGpuModePeer, {1, 1, 1}, {0, 0, 0});
  EXPECT_EQ((std::vector<int32_t>{0, 1, 3}), prompt_layer_starts(three, 4, 0));
  EXPECT_EQ((std::vector<int32_t>{0, 3, 4}), prompt_layer_starts(three, 4, 3));
  GpuCards two = make_cards(kGpuModePeer, {3, 1}, {0, 0});
  EXPECT_EQ((std::vector<int32_t>{0, 30}), prompt_layer_starts(two, 40, 0));
  EXPECT_EQ((std::vector<int32_t>{0}), prompt_layer_starts(make_cards(0, {1}, {0}), 40, 0));
}

TEST(GpuShares, SpreadByWeight) {
  EXPECT_EQ((std::vector<int32_t>{-1, -1}), spread_by_weight({10, 10}, {5, 5}, {}));
  EXPECT_EQ((std::vector<int32_t>{1, 1, 1}), spread_by_weight({10, 10, 10}, {5, 100}, {0.9, 0.1}));
  EXPECT_EQ((std::vector<int32_t>{0, 1, 0, 0, 1, 0}),
            spread_by_weight({1, 1, 1, 1, 1, 1}, {100, 100}, {2, 1}));
  // A card that cannot take an item is never offered a later, smaller one.
  EXPECT_EQ((std::vector<int32_t>{1, 1}), spread_by_weight({50, 1}, {10, 100}, {}));
}

TEST(GpuShares, Texts) {
  GpuCards split = make_cards(kGpuModeSplit, {1792, 960}, {4ull << 30, 3ull << 30});
  EXPECT_EQ(
      "gpus: split; RTX 5090 (nvidia-smi 0) main, share 0.57; RTX 5080 (nvidia-smi 1) split, share 0.43 "
      "(free VRAM)",
      gpu_mode_line(split));
  GpuCards tensor = make_cards(kGpuModeTensor, {1, 1}, {0, 0});
  EXPECT_EQ(
      "gpus: tensor; RTX 5090 (nvidia-smi 0) main, share 0.50; RTX 5080 (nvidia-smi 1) tensor, share 0.50 "
      "(equal)",
      gpu_mode_line(tensor));
  EXPECT_EQ("gpus: none", gpu_mode_line(GpuCards{}));
  GpuCards one = make_cards(kGpuModeNone, {1}, {0});
  EXPECT_EQ("gpus: RTX 5090 (nvidia-smi 0)", gpu_mode_line(one));
  GpuCardEntry bare;
  bare.card.smi = -1;
  EXPECT_EQ("GPU", card_label(bare));
  EXPECT_EQ("gpus: RTX 5080 12 experts", gpus_line(split, {"", "12 experts"}));
  EXPECT_EQ("", gpus_line(split, {"", ""}));
  EXPECT_EQ("gpu-mode peer: GPU 1 (RTX 5080) would hold nothing: no room for an expert; use gpu 0",
            check_peer_cards(split, 1, "no room for an expert"));
  EXPECT_EQ("gpu-mode peer: GPU 4 would hold nothing: the main card holds every expert; use gpu 0",
            check_peer_cards(split, 4, "the main card holds every expert"));
  EXPECT_EQ("gpu-mode peer: GPU 2 (RTX 5080) would hold nothing: x; leave it out of gpu",
            check_peer_cards(make_cards(1, {1, 1, 1}, {0, 0, 0}), 2, "x"));
  EXPECT_EQ("1.5 GiB", format_gib(1610612736));
  EXPECT_EQ("0.0 GiB", format_gib(0));
}

}  // namespace
}  // namespace trevik::core
