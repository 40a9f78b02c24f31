// Pinning host ranges: whole, in slices, within budgets and lists, following
// the registrations the stand-in refuses.
#if defined(TREVIK_FLAVOUR_HOST)

#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include "core/pinning.h"
#include "hostcuda/testing.h"
#include "platform/device_caches.h"

namespace trevik::core {
namespace {

constexpr uint64_t MiB = uint64_t{1} << 20;
constexpr uint64_t GiB = uint64_t{1} << 30;

// Ranges are registered by address only: a far address stands for a large
// range nobody touches.
uint8_t* far_range(int k) {
  // Ranges lie 64 GiB apart and the tests use at most 8 GiB of each, so two different numbers
  // cannot overlap.
  return reinterpret_cast<uint8_t*>(uintptr_t{0x600000000000} + uintptr_t(k) * 64 * GiB);
}

// The probe leaves things as it found them: it clears the error it may cause and undoes a
// registration that succeeded. Any error counts as registered, so a refusal still armed for the
// range would give true as well.
bool registered(void* p, uint64_t bytes) {
  // A range that is registered cannot be registered again.
  const cudaError_t e = cudaHostRegister(p, bytes, cudaHostRegisterPortable);
  cudaGetLastError();
  if (e == cudaSuccess) cudaHostUnregister(p);
  return e != cudaSuccess;
}

class Pinning : public ::testing::Test {
 protected:
  void SetUp() override {
    hostcuda::configure_cards("");
    trevik::platform::reset_device_caches();
  }
  // Drops the budget and any armed refusals even when a test stopped halfway, as they would change
  // what the next test can pin.
  void TearDown() override {
    set_adapter_budget(nullptr);
    hostcuda::clear_faults();
    hostcuda::configure_cards("");
    trevik::platform::reset_device_caches();
  }
  // Gives every device the same figure; the device number in front of the text comes from the code
  // under test.
  static void budget(uint64_t figure) {
    set_adapter_budget([figure](int, bool, uint64_t& allowance, std::string& text) {
      allowance = figure;
      text = "allowance text";
      return true;
    });
  }
};

TEST_F(Pinning, WholeRangeWithinTheBudget) {
  budget(20 * GiB);
  uint8_t* base = far_range(0);
  uint64_t device = 1;
  PinReport r = pin_host_range(base, 8 * GiB, 8 * GiB, {}, true, &device);
  EXPECT_EQ(r.pinned_bytes, 8 * GiB);
  EXPECT_FALSE(r.sliced);
  EXPECT_EQ(r.reason, "");
  EXPECT_EQ(r.note, "");
  EXPECT_EQ(r.allowance_text, "CUDA0 allowance text");
  // The device address equals the host address here. Starting from 1 shows that the call wrote it.
  EXPECT_EQ(device, reinterpret_cast<uintptr_t>(base));
  EXPECT_TRUE(registered(base, 4096));
  // The report says what was registered, so the same one must be handed back to undo it.
  unpin_range(base, r);
  EXPECT_FALSE(registered(base, 4096));
}

TEST_F(Pinning, SlicesUpToTheBudget) {
  // Slices are 2 GiB each. Two of them make 4 GiB, and a third would reach 6, over the 5 GiB
  // budget, so pinning stops there.
  budget(5 * GiB);
  uint8_t* base = far_range(1);
  const std::vector<uint64_t> cuts = {0, 2 * GiB, 4 * GiB, 6 * GiB, 8 * GiB};
  PinReport r = pin_host_range(base, 8 * GiB, 8 * GiB, cuts, false, nullptr);
  EXPECT_EQ(r.pinned_bytes, 4 * GiB);
  EXPECT_TRUE(r.over_budget);
  EXPECT_EQ(r.budget, 5 * GiB);
  EXPECT_EQ(r.reason, "over the pin budget");
  // The note speaks of the range as a whole and stays the same although two slices were pinned;
  // pinned_bytes tells how much was.
  EXPECT_EQ(r.note, "none (kept pageable)");
  EXPECT_EQ(r.slice_offsets, (std::vector<uint64_t>{0, 2 * GiB}));
  EXPECT_EQ(r.slice_count, 2);
  EXPECT_TRUE(registered(base + 2 * GiB, 4096));
  EXPECT_FALSE(registered(base + 4 * GiB, 4096));
  // One call releases both slices, found through the report's offsets.
  unpin_range(base, r);
  EXPECT_FALSE(registered(base, 4096));
  EXPECT_FALSE(registered(base + 2 * GiB, 4096));

  // Slices must start at the range's start.
  PinReport late = pin_host_range(base, 8 * GiB, 8 * GiB, {2 * GiB, 4 * GiB}, false, nullptr);
  // The cuts start at 2 GiB, so the range counts as sliced but no slice is pinned.
  EXPECT_TRUE(late.sliced);
  EXPECT_EQ(late.pinned_bytes, 0u);
  EXPECT_EQ(late.slice_count, 0);
  // A cap below the allowance takes its place.
  PinReport capped = pin_host_range(base, 4 * MiB, 4 * MiB, {}, false, nullptr, 2 * MiB);
  // 4 MiB would fit the 5 GiB budget, so it is the cap of 2 MiB that refuses it.
  EXPECT_TRUE(capped.over_budget);
  EXPECT_EQ(capped.budget, 2 * MiB);
  EXPECT_EQ(capped.pinned_bytes, 0u);
}

TEST_F(Pinning, RefusedRegistrationsStopTheSlices) {
  uint8_t* base = far_range(2);
  // A single refused byte at 3 GiB is enough: it lies in the whole range and in the slice from 2
  // to 4 GiB, while the slice from 0 to 2 GiB avoids it.
  hostcuda::refuse_host_register(base + 3 * GiB, 1);
  const std::vector<uint64_t> cuts = {0, 2 * GiB, 4 * GiB, 6 * GiB};
  uint64_t device = 0;
  ::testing::internal::CaptureStderr();
  PinReport r = pin_host_range(base, 6 * GiB, 5 * GiB, cuts, true, &device);
  const std::string log = ::testing::internal::GetCapturedStderr();
  const std::string text = cudaGetErrorString(cudaErrorMemoryAllocation);
  EXPECT_FALSE(r.over_budget);  // no adapter figure on this platform: no budget
  EXPECT_TRUE(r.sliced);
  EXPECT_EQ(r.pinned_bytes, 2 * GiB);
  EXPECT_EQ(r.reason, text);
  EXPECT_EQ(r.note, "none (kept pageable)");
  // There is one pointer per pinned slice, and the first is also the address handed back for the
  // range.
  EXPECT_EQ(r.device_pointers, std::vector<uint64_t>{reinterpret_cast<uintptr_t>(base)});
  EXPECT_EQ(device, reinterpret_cast<uintptr_t>(base));
  // The whole-range refusal is silent; the refused slice is reported.
  EXPECT_EQ(log, "RAM registration: warning: cudaHostRegister at 2048 MiB for 2048 MiB: 2 (" + text + ")\n");
  // The refusals are dealt with inside, and the caller must not find their error pending.
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  unpin_range(base, r);

  // Refused whole without cuts: nothing more is tried.
  hostcuda::clear_faults();
  hostcuda::refuse_host_register(base, 6 * GiB);
  PinReport none = pin_host_range(base, 6 * GiB, 6 * GiB, {}, false, nullptr);
  EXPECT_EQ(none.pinned_bytes, 0u);
  EXPECT_EQ(none.reason, text);
  EXPECT_EQ(none.note, "none (kept pageable)");
}

TEST_F(Pinning, ListsShareOneBudget) {
  // The first range takes 6 of 10 GiB. The second needs 6 with 4 left and is refused without using
  // up anything, so the last one still gets its 3. The null entry is skipped but keeps its place,
  // so reports match addresses by index.
  budget(10 * GiB);
  std::vector<void*> addresses = {far_range(3), far_range(4), nullptr, far_range(5)};
  std::vector<uint64_t> sizes = {6 * GiB, 6 * GiB, 1 * GiB, 3 * GiB};
  std::vector<PinReport> r = pin_list(addresses, sizes, false);
  ASSERT_EQ(r.size(), 4u);
  EXPECT_EQ(r[0].pinned_bytes, 6 * GiB);
  EXPECT_EQ(r[1].pinned_bytes, 0u);
  EXPECT_TRUE(r[1].over_budget);
  EXPECT_EQ(r[1].budget, 4 * GiB);
  EXPECT_EQ(r[2].pinned_bytes, 0u);
  EXPECT_EQ(r[3].pinned_bytes, 3 * GiB);
  for (size_t i = 0; i < addresses.size(); ++i)
    if (addresses[i] != nullptr) unpin_range(addresses[i], r[i]);

  // Sizes are rounded up to 2 MiB for the registration.
  set_adapter_budget(nullptr);
  std::vector<PinReport> odd = pin_list({far_range(6)}, {3 * MiB}, false);
  // The report counts the rounded size, 4 MiB for 3, so sums of pinned_bytes can exceed the sizes
  // asked for.
  EXPECT_EQ(odd[0].pinned_bytes, 4 * MiB);
  unpin_range(far_range(6), odd[0]);
}

TEST_F(Pinning, BuffersOfBothKinds) {
  HostBuffer plain, vmm, empty;
  ASSERT_TRUE(plain.allocate(3 * MiB, false, true));
  ASSERT_TRUE(vmm.allocate(3 * MiB, true, true));
  ASSERT_TRUE(vmm.vmm);
  // A virtual-memory buffer counts as pinned as it stands, and an empty one gives a report with
  // zero bytes.
  std::vector<PinReport> r = pin_buffers({&plain, &vmm, &empty}, true);
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0].pinned_bytes, 4 * MiB);
  EXPECT_FALSE(r[0].vmm);
  EXPECT_TRUE(r[1].vmm);
  EXPECT_EQ(r[1].pinned_bytes, 4 * MiB);
  EXPECT_EQ(r[2].pinned_bytes, 0u);
  uint64_t device = 0;
  // Asking again for such a buffer yields its own address as the device address. The report needs
  // no unpinning, as nothing was registered.
  PinReport again = pin_range(vmm, {}, true, &device);
  EXPECT_EQ(device, reinterpret_cast<uintptr_t>(vmm.address));
  unpin_range(plain.address, r[0]);
  unpin_range(vmm.address, r[1]);  // nothing to undo
  EXPECT_FALSE(registered(plain.address, 4096));
}

TEST_F(Pinning, ArenaReportsWhatHappened) {
  platform::RamArena whole = pin_arena(8 * MiB, {}, "", 0);
  ASSERT_NE(whole.address, nullptr);
  // rfind with position 0 tests for a prefix; the rest of the text is left open.
  EXPECT_EQ(whole.page_text.rfind("cudaHostRegister PORTABLE ok; ", 0), 0u) << whole.page_text;
  EXPECT_EQ(whole.pinned_bytes, 8 * MiB);
  // release_arena clears the address, so it is kept aside for the probe afterwards.
  void* at = whole.address;
  release_arena(whole);
  EXPECT_EQ(whole.address, nullptr);
  EXPECT_FALSE(registered(at, 4096));

  // A refusal in the second half: one slice pinned.
  budget(6 * MiB);
  platform::RamArena sliced = pin_arena(8 * MiB, {0, 4 * MiB, 8 * MiB}, "", 0);
  ASSERT_NE(sliced.address, nullptr);
  EXPECT_TRUE(sliced.sliced);
  // The slice from 0 to 4 MiB fits the 6 MiB budget, and adding the second would make 8. In the
  // text these small sizes print as 0.0 and 0 GiB.
  EXPECT_EQ(sliced.slice_count, 1);
  EXPECT_EQ(sliced.pinned_bytes, 4 * MiB);
  EXPECT_EQ(sliced.page_text.rfind(
                "none (kept pageable); cudaHostRegister of the whole arena FAILED (over the pin "
                "budget); slices capped at 0.0 GiB (CUDA0 allowance text); 1 slices pinned (0 GiB); ",
                0),
            0u)
      << sliced.page_text;
  at = sliced.address;
  release_arena(sliced);
  EXPECT_FALSE(registered(at, 4096));

  budget(2 * MiB);
  platform::RamArena refused = pin_arena(4 * MiB, {}, "", 0);
  // An arena that cannot be pinned is still handed out as ordinary memory; the text and the zero
  // pinned_bytes are what tell the caller.
  ASSERT_NE(refused.address, nullptr);
  EXPECT_EQ(refused.pinned_bytes, 0u);
  EXPECT_EQ(refused.page_text.rfind(
                "none (kept pageable); cudaHostRegister FAILED (over the pin budget) - the arena "
                "is NOT pinned, so copies will be slow; ",
                0),
            0u)
      << refused.page_text;
  release_arena(refused);
  EXPECT_EQ(pin_arena(0, {}, "", 0).address, nullptr);
}

TEST(PinningCuts, ChooseAndTranslate) {
  std::vector<uint64_t> candidates = {3, 1, 2, 8, 4};
  // In order the candidates are 1, 2, 3, 4 and 8. With a spacing of 2, 1 is too near 0 and 3 too
  // near 2, while 8 lies past the end at 6. The result starts at 0 and ends at the length, and the
  // candidate list is used up.
  EXPECT_EQ(choose_cuts(candidates, 6, 2, 2), (std::vector<uint64_t>{0, 2, 4, 6}));
  EXPECT_TRUE(candidates.empty());
  candidates = {3, 1};
  // A length of zero leaves the single cut 0, which bounds no slice.
  EXPECT_EQ(choose_cuts(candidates, 0, 2, 2), std::vector<uint64_t>{0});
  candidates = {0, 5, 5, 9};
  // Without a spacing every distinct candidate inside the range stays; the repeated 5 and the
  // given 0 appear once.
  EXPECT_EQ(choose_cuts(candidates, 10, 0, 0), (std::vector<uint64_t>{0, 5, 9, 10}));

  const std::vector<uint64_t> starts = {0, 100};
  EXPECT_EQ(translate_offset(starts, {1000, 5000}, 50), 1050u);
  // The last start not above the offset is chosen, and the distance from it is added to that
  // piece's base: 150 - 100 + 5000 = 5050. The last piece has no upper end, so 10000 gives 14900.
  EXPECT_EQ(translate_offset(starts, {1000, 5000}, 150), 5050u);
  EXPECT_EQ(translate_offset(starts, {1000, 5000}, 10000), 14900u);
  // Zero means no translation: the piece has no base, the two lists differ in length, or the
  // offset lies before the first start.
  EXPECT_EQ(translate_offset(starts, {1000, 0}, 150), 0u);
  EXPECT_EQ(translate_offset(starts, {1000}, 50), 0u);
  EXPECT_EQ(translate_offset({10}, {1000}, 5), 0u);
}

}  // namespace
}  // namespace trevik::core

#endif
