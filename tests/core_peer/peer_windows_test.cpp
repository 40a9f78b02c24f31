/*
 * Runs mixture-of-experts products on a second card and compares them bit for bit with direct(),
 * the fixture's reference. A staged window goes through stage_window, optional fetch_expert calls,
 * flush_share, compute_fetched when experts were fetched, and collect, which leaves the rows in
 * mapped host memory. The unstaged route is compute_share or compute_share_layer followed by
 * collect, into the caller's rows or a buffer on the card. Result rows start as a sentinel
 * pattern, so a stray write shows up as well as a missing one. Further tests cover refused plans,
 * window size limits and the return to device 0.
 */
#include <cmath>
#include <cstdio>
#include <random>

#include "kernels/experts/expert_kernels.h"
#include "kernels/experts/q8_1_rows.h"
#include "peer_fixture.h"
#include "platform/device_caches.h"

namespace trevik::core {
namespace {

using namespace peer_testing;

// As a float this is a NaN with chosen low bits, so an ordinary product cannot be mistaken for it.
// A NaN never compares equal to itself, which is why the helpers below copy and compare bytes
// instead of using ==.
constexpr uint32_t kSentinel = 0x7FC0BEEFu;

float sentinel() {
  float f;
  std::memcpy(&f, &kSentinel, 4);
  return f;
}

// True only if the whole row is untouched; a single overwritten float makes it false.
bool is_sentinel(const float* row) {
  for (int64_t i = 0; i < kWidth; ++i)
    if (std::memcmp(&row[i], &kSentinel, 4) != 0) return false;
  return true;
}

class PeerWindows : public TwoCards {
 protected:
  // Five rows of three choices give the 15 entries of kIds and kCodes. Entry e belongs to input
  // row e / 3, so entry 14 reads row 4.
  static constexpr int64_t kRows = 5, kTopk = 3;

  void SetUp() override {
    TwoCards::SetUp();
    pack_ = std::make_unique<PeerPack>(1, 8);
    std::string err;
    ASSERT_TRUE(source_.open(pack_->section(), 1, 8, err)) << err;
    // Room for the largest window the process allows at this moment, not just the 15 entries used,
    // because allocate_staging receives only the pointer and no length.
    const size_t out_floats = static_cast<size_t>(peer_max_window() * kWidth);
    CUDA_OK(cudaHostAlloc(reinterpret_cast<void**>(&mapped_out_), out_floats * 4,
                          cudaHostAllocMapped | cudaHostAllocPortable));
    CUDA_OK(cudaHostAlloc(reinterpret_cast<void**>(&activations_), static_cast<size_t>(kRows * kWidth) * 4,
                          cudaHostAllocMapped | cudaHostAllocPortable));
    // The fixed seed gives every run the same activations.
    std::mt19937 gen(3);
    std::uniform_real_distribution<float> value(-1.0f, 1.0f);
    for (int64_t i = 0; i < kRows * kWidth; ++i) activations_[i] = value(gen);
    clear_out();
  }
  void TearDown() override {
    // The peer was handed mapped_out_ in open_staged, so it is released while that memory still
    // exists; freeing the rows first would leave it with a dangling pointer.
    p_.release();
    cudaFreeHost(mapped_out_);
    cudaFreeHost(activations_);
    TwoCards::TearDown();
  }
  void clear_out() {
    for (int64_t i = 0; i < peer_max_window() * kWidth; ++i) mapped_out_[i] = sentinel();
  }
  // A staged card holding experts 0 to 3 with two scratch slots.
  void open_staged() {
    std::string err;
    ASSERT_TRUE(p_.allocate_staging(1, 1, 8, kWidth, kWidth, mapped_out_, err)) << err;
    p_.source = &source_;
    ASSERT_TRUE(p_.fill({{0, 0}, {0, 1}, {0, 2}, {0, 3}}, source_, err)) << err;
    ASSERT_TRUE(p_.allocate_fetch(2, static_cast<int64_t>(kBlob), err)) << err;
  }
  // Address on the second card of a layer 0 expert. It holds only for experts that fill() placed
  // there, which are 0 to 3 in these tests.
  uint64_t address(int32_t expert) const {
    return reinterpret_cast<uintptr_t>(p_.slots.slot_ptr(p_.slot_for(0, expert)));
  }
  std::vector<float> act() const { return std::vector<float>(activations_, activations_ + kRows * kWidth); }

  std::unique_ptr<PeerPack> pack_;
  FileExpertSource source_;
  PeerExperts p_;
  float* mapped_out_ = nullptr;
  float* activations_ = nullptr;
};

// Entries 0..14: code 2 on experts 2, 0, 3 (2 three times, 0 twice), code 3 on fetched experts
// 5 and 4, and other tiers' codes on any experts.
const std::vector<int32_t> kIds = {2, 7, 0, 5, 2, 1, 3, 4, 0, 2, 6, 5, 1, 7, 3};
// Read together with kIds by index: entry 3 is expert 5 with code 3, so it is fetched, while entry
// 1 is expert 7 with code 0 and its result row must stay untouched.
const std::vector<int32_t> kCodes = {2, 0, 2, 3, 2, 1, 2, 3, 2, 2, 4, 3, 0, 1, 2};

TEST_F(PeerWindows, AStagedWindowEqualsTheDirectProducts) {
  open_staged();
  std::string err;
  const auto layout = q8_layout();
  ASSERT_TRUE(p_.stage_window(layout, activations_, kRows, kTopk, 8, err)) << err;
  EXPECT_EQ(current_device(), 0);
  EXPECT_TRUE(p_.armed);
  // Experts 5 and 4 are not among the filled ones, so their blobs go to the two scratch slots
  // after staging and before the flush that plans the code 3 entries.
  void* s5 = p_.fetch_expert(5, pack_->blob(0, 5), static_cast<int64_t>(kBlob));
  void* s4 = p_.fetch_expert(4, pack_->blob(0, 4), static_cast<int64_t>(kBlob));
  ASSERT_NE(s5, nullptr);
  ASSERT_NE(s4, nullptr);
  EXPECT_EQ(p_.fetch_expert(6, pack_->blob(0, 6), static_cast<int64_t>(kBlob)), nullptr);  // no third slot
  EXPECT_EQ(p_.scratch_used, 2);
  ASSERT_TRUE(p_.flush_share(0, kIds.data(), kCodes.data(), err)) << err;

  // The plan: groups 2, 0, 3 in order of their first entry, their entries in entry order.
  const auto* w = reinterpret_cast<const uint32_t*>(p_.plan_staging);
  const auto* a = reinterpret_cast<const uint64_t*>(p_.plan_staging);
  EXPECT_EQ(w[kPeerWordGroups], 3u);
  EXPECT_EQ(w[kPeerWordEntries], 7u);
  EXPECT_EQ(a[0], address(2));
  EXPECT_EQ(a[1], address(0));
  EXPECT_EQ(a[2], address(3));
  // Expert 2 owns entries 0, 4 and 9, expert 0 owns 2 and 8, expert 3 owns 6 and 14. Group g spans
  // starts[g] up to starts[g + 1], so the list has one more element than there are groups and ends
  // at the entry count, 7.
  const std::vector<uint32_t> starts = {0, 3, 5, 7}, dest = {0, 4, 9, 2, 8, 6, 14};
  for (size_t i = 0; i < starts.size(); ++i) EXPECT_EQ(w[kPeerWordGroupStarts + i], starts[i]) << i;
  for (size_t i = 0; i < dest.size(); ++i) {
    EXPECT_EQ(w[kPeerWordPositions + i], i);
    EXPECT_EQ(w[kPeerWordDestinations + i], dest[i]);
    // The division recovers the activation row: destination 9 reads row 3 and destination 14 reads
    // row 4.
    EXPECT_EQ(w[kPeerWordInputRows + i], dest[i] / kTopk);
  }
  const auto* f = reinterpret_cast<const uint32_t*>(p_.fetched_plan_staging);
  EXPECT_EQ(f[kPeerWordGroups], 2u);
  EXPECT_EQ(f[kPeerWordEntries], 3u);
  EXPECT_EQ(reinterpret_cast<const uint64_t*>(f)[0], reinterpret_cast<uintptr_t>(s5));
  // Expert 5 comes first with entries 3 and 11, so the third destination is expert 4's only entry,
  // 7.
  EXPECT_EQ(f[kPeerWordDestinations + 2], 7u);
  ASSERT_TRUE(p_.compute_fetched(err)) << err;
  ASSERT_TRUE(p_.collect(nullptr, err)) << err;
  // Both plans are counted: 7 resident entries plus 3 fetched make 10, and 3 groups plus 2 make 5
  // experts.
  EXPECT_EQ(p_.planned_entries, 10u);
  EXPECT_EQ(p_.planned_experts, 5u);

  std::vector<int32_t> entries;
  std::vector<uint64_t> addresses;
  // Entries are gathered in ascending order, which lets the checking loop below walk them with the
  // single index k.
  for (int32_t e = 0; e < kRows * kTopk; ++e) {
    const size_t i = static_cast<size_t>(e);
    if (kCodes[i] == 2)
      addresses.push_back(address(kIds[i]));
    else if (kCodes[i] == 3)
      addresses.push_back(reinterpret_cast<uintptr_t>(kIds[i] == 5 ? s5 : s4));
    else
      continue;
    entries.push_back(e);
  }
  const std::vector<float> want = direct(act(), kRows, kTopk, entries, addresses);
  size_t k = 0;
  for (int32_t e = 0; e < kRows * kTopk; ++e) {
    const float* row = mapped_out_ + static_cast<int64_t>(e) * kWidth;
    if (k < entries.size() && entries[k] == e) {
      EXPECT_EQ(std::memcmp(row, want.data() + k * kWidth, kWidth * 4), 0) << "entry " << e;
      // Equal bytes alone would also pass if both sides were all zeros or the same NaN, so the
      // first value must be a real number.
      EXPECT_TRUE(std::isfinite(row[0]) && row[0] != 0.0f) << e;
      ++k;
    } else {
      EXPECT_TRUE(is_sentinel(row)) << "entry " << e;
    }
  }
  EXPECT_EQ(current_device(), 0);
}

TEST_F(PeerWindows, EmptyFlushesAndRefusedPlansReleaseTheCard) {
  open_staged();
  std::string err;
  const auto layout = q8_layout();
  // Staging twice: the first window is flushed empty. Collecting while armed does the same.
  ASSERT_TRUE(p_.stage_window(layout, activations_, kRows, kTopk, 4, err)) << err;
  ASSERT_TRUE(p_.stage_window(layout, activations_, kRows, kTopk, 4, err)) << err;
  ASSERT_TRUE(p_.collect(nullptr, err)) << err;
  EXPECT_FALSE(p_.armed);
  ASSERT_TRUE(p_.finish(err)) << err;
  // Both stagings count, including the one that was flushed empty.
  EXPECT_EQ(p_.window_seq, 2);
  for (int64_t e = 0; e < kRows * kTopk; ++e) EXPECT_TRUE(is_sentinel(mapped_out_ + e * kWidth)) << e;

  // A code-2 entry whose expert is not on the card: the plan fails, the card still runs.
  ASSERT_TRUE(p_.stage_window(layout, activations_, kRows, kTopk, 4, err)) << err;
  // A window that is staged but not flushed blocks the copy pump; the same check passes once the
  // window has been collected.
  EXPECT_FALSE(p_.check_pump(err));
  EXPECT_EQ(err, "peer experts: previous share is still armed before copy pump");
  std::vector<int32_t> codes = kCodes;
  codes[3] = 2;  // expert 5 is not resident
  EXPECT_FALSE(p_.flush_share(0, kIds.data(), codes.data(), err));
  EXPECT_EQ(err, "peer experts: an entry was planned for the peer but is not resident");
  // The refused plan is left with zero entries, not a partial list, so the collect that follows
  // succeeds and no result row changes.
  EXPECT_EQ(reinterpret_cast<const uint32_t*>(p_.plan_staging)[kPeerWordEntries], 0u);
  ASSERT_TRUE(p_.collect(nullptr, err)) << err;
  ASSERT_TRUE(p_.check_pump(err)) << err;
  for (int64_t e = 0; e < kRows * kTopk; ++e) EXPECT_TRUE(is_sentinel(mapped_out_ + e * kWidth)) << e;

  // The next window works.
  ASSERT_TRUE(p_.stage_window(layout, activations_, kRows, kTopk, 4, err)) << err;
  ASSERT_TRUE(p_.flush_share(0, kIds.data(), kCodes.data(), err)) << err;
  ASSERT_TRUE(p_.collect(nullptr, err)) << err;
  // Entry 0 has code 2 and is written; entry 1 has code 0 and is not. The code 3 entries were
  // never fetched here, and the flush still succeeds.
  EXPECT_FALSE(is_sentinel(mapped_out_));
  EXPECT_TRUE(is_sentinel(mapped_out_ + kWidth));
  // Every window so far used the same layout, so it is recorded once however often it is staged.
  EXPECT_EQ(p_.warmed_layouts.size(), 1u);

  // Sizes the card was not made for.
  EXPECT_FALSE(p_.stage_window(layout, activations_, 0, kTopk, 4, err));
  EXPECT_EQ(err, "peer experts: window too large");
  // This asks for 65 rows while activations_ holds only 5, so the refusal has to come before any
  // activation is read.
  EXPECT_FALSE(p_.stage_window(layout, activations_, 65, 2, 4, err));
  EXPECT_EQ(err, "peer experts: window too large");
  EXPECT_FALSE(p_.armed);
  EXPECT_EQ(current_device(), 0);
}

// setup() is given no mapped rows, so the results stay with the peer until collect() delivers them
// to a destination.
TEST_F(PeerWindows, AComputedShareEqualsTheDirectProducts) {
  std::string err;
  ASSERT_TRUE(p_.setup(1, &source_, 1, 8, kWidth, kWidth, err)) << err;
  ASSERT_TRUE(p_.fill({{0, 0}, {0, 1}, {0, 2}, {0, 3}}, source_, err)) << err;
  std::vector<int32_t> entries;
  std::vector<uint64_t> addresses;
  for (int32_t e = 0; e < kRows * kTopk; ++e)
    if (kCodes[static_cast<size_t>(e)] == 2) {
      entries.push_back(e);
      addresses.push_back(address(kIds[static_cast<size_t>(e)]));
    }
  const std::vector<float> host = act();
  const std::vector<float> want = direct(host, kRows, kTopk, entries, addresses);

  // Collected into the caller's rows.
  std::vector<float> out(static_cast<size_t>(kRows * kTopk * kWidth), sentinel());
  ASSERT_TRUE(
      p_.compute_share(0, q8_layout(), host.data(), kIds.data(), kRows, kTopk, kCodes.data(), err, nullptr))
      << err;
  EXPECT_EQ(current_device(), 0);
  ASSERT_TRUE(p_.collect(out.data(), err)) << err;
  for (size_t k = 0; k < entries.size(); ++k)
    EXPECT_EQ(std::memcmp(out.data() + entries[k] * kWidth, want.data() + k * kWidth, kWidth * 4), 0)
        << entries[k];
  // Entry 1 has code 0, so collect() must leave its row in the caller's buffer alone.
  EXPECT_TRUE(is_sentinel(out.data() + 1 * kWidth));

  // Scattered on the card by the layer's own layout.
  float* device_out = nullptr;
  // The destination must live on card 1, where the products are computed. Device 0 is made current
  // again before the call, as the peer code is expected to find and leave it.
  CUDA_OK(cudaSetDevice(1));
  CUDA_OK(cudaMalloc(&device_out, out.size() * 4));
  CUDA_OK(cudaSetDevice(0));
  ASSERT_TRUE(
      p_.compute_share_layer(0, host.data(), kIds.data(), kRows, kTopk, kCodes.data(), err, device_out))
      << err;
  // A null destination suits this case because the rows have already been directed to device_out.
  ASSERT_TRUE(p_.collect(nullptr, err)) << err;
  CUDA_OK(cudaSetDevice(1));
  std::vector<float> back(out.size());
  CUDA_OK(cudaMemcpy(back.data(), device_out, back.size() * 4, cudaMemcpyDeviceToHost));
  CUDA_OK(cudaFree(device_out));
  CUDA_OK(cudaSetDevice(0));
  // Only code 2 rows are compared: device_out was never initialised, so its other rows hold no
  // known value.
  for (size_t k = 0; k < entries.size(); ++k)
    EXPECT_EQ(std::memcmp(back.data() + entries[k] * kWidth, want.data() + k * kWidth, kWidth * 4), 0)
        << entries[k];

  // A share without code-2 entries plans nothing.
  const std::vector<int32_t> none(kCodes.size(), 1);
  ASSERT_TRUE(
      p_.compute_share(0, q8_layout(), host.data(), kIds.data(), kRows, kTopk, none.data(), err, nullptr));
  EXPECT_EQ(p_.pending_rows, 0u);
}

// A card set up without mapped result rows cannot take a staged window: its results would be
// written through a null address.
TEST_F(TwoCards, AStagedWindowNeedsMappedResultRows) {
  PeerExperts p;
  std::string err;
  ASSERT_TRUE(p.allocate_staging(1, 1, 4, kWidth, kWidth, nullptr, err)) << err;
  std::vector<float> act(static_cast<size_t>(kWidth), 0.5f);
  float* mapped = nullptr;
  CUDA_OK(cudaHostAlloc(reinterpret_cast<void**>(&mapped), act.size() * 4, cudaHostAllocMapped));
  EXPECT_FALSE(p.stage_window(q8_layout(), mapped, 1, 4, 1, err));
  EXPECT_EQ(err, "peer experts: the card has no mapped result rows");
  EXPECT_FALSE(p.armed);
  cudaFreeHost(mapped);
}

// The largest window grows process-wide; a card keeps the size it was made for. Run in a
// child process, since the raise cannot be undone.
bool window_bound_case() {
  // This case has no fixture, so it configures the two cards and resets the cached device data
  // itself.
  hostcuda::configure_cards("5090:1g,5090:1g");
  trevik::platform::reset_device_caches();
  PeerPack pack(1, 4);
  std::string err;
  PeerExperts staged, computed;
  float* rows = nullptr;
  // Sized for 512 rows from the start, since the same buffer later serves the card made after the
  // raise.
  bool ok = cudaHostAlloc(reinterpret_cast<void**>(&rows), static_cast<size_t>(512 * kWidth) * 4,
                          cudaHostAllocMapped | cudaHostAllocPortable) == 0;
  ok = ok && staged.allocate_staging(1, 1, 4, kWidth, kWidth, rows, err) &&
            computed.setup(1, nullptr, 1, 4, kWidth, kWidth, err);
  // Raised only after both cards exist; doing it earlier would give them the larger size and the
  // refusals below would not happen.
  set_peer_max_window(512);
  std::vector<float> act(static_cast<size_t>(200 * kWidth), 0.5f);
  std::vector<int32_t> ids(200, 0), codes(200, 2);
  float* mapped = nullptr;
  ok = ok && cudaHostAlloc(reinterpret_cast<void**>(&mapped), act.size() * 4, cudaHostAllocMapped) == 0;
  ok = ok && !staged.stage_window(q8_layout(), mapped, 200, 1, 1, err) &&
       err == "peer experts: window too large";
  ok = ok &&
       !computed.compute_share(0, q8_layout(), act.data(), ids.data(), 200, 1, codes.data(), err, nullptr) &&
       err == "peer experts: window too large";
  int64_t groups = 0, entries = 0;
  // 100 rows of 2 choices make the same 200 entries as before, so planning alone applies the limit
  // too.
  ok = ok && !computed.plan_share(0, ids.data(), 100, 2, codes.data(), &groups, &entries, err) &&
       err == "peer experts: window too large";
  // A card made after the raise takes the window.
  PeerExperts later;
  // 200 entries fit within 512. The flush passes null lists because this card was never filled
  // with experts and the window only has to pass through.
  ok = ok && later.allocate_staging(1, 1, 4, kWidth, kWidth, rows, err) &&
       later.stage_window(q8_layout(), mapped, 200, 1, 1, err) &&
       later.flush_share(0, nullptr, nullptr, err) && later.collect(nullptr, err);
  if (!ok) std::fprintf(stderr, "%s\n", err.c_str());
  return ok;
}

TEST(PeerWindowBound, ACardRefusesWindowsAboveItsOwnSize) {
  // The threadsafe style starts the test binary afresh for the child, so it does not inherit card
  // state or a window size from tests run earlier.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::exit(window_bound_case() ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace trevik::core
