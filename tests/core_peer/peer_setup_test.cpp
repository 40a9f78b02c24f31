/*
 * Exercises opening, filling and closing the second card, for the most part on paths that must
 * fail. A card is opened with setup() or allocate_staging(), and the tests then look at the error
 * text, at is_open() and at the current device, which has to stay the caller's. One test goes on
 * to fill the slots, compare them with the pack and copy an expert to the main card. Faults and
 * cards are global to the emulation and are put back by the fixture, while the window limit is
 * tried in a child process.
 */
#include <fcntl.h>
#include <unistd.h>

#include "pack/weight_loader.h"
#include "peer_fixture.h"

namespace trevik::core {
namespace {

using namespace peer_testing;

class PeerSetup : public TwoCards {};

TEST_F(PeerSetup, RefusedDevicesLeaveTheCardClosed) {
  PeerPack pack(1, 2);
  FileExpertSource source;
  std::string err;
  ASSERT_TRUE(source.open(pack.section(), 1, 2, err)) << err;
  // Device 0 is refused whichever card is current; 2 is one past the last card and -1 is below the
  // first.
  for (int current : {0, 1})
    for (int device : {0, 2, -1}) {
      SCOPED_TRACE("device " + std::to_string(device) + " from " + std::to_string(current));
      CUDA_OK(cudaSetDevice(current));
      PeerExperts p;
      const std::string want = "peer experts: CUDA device " + std::to_string(device) +
                               " is not visible (2 devices; set CUDA_VISIBLE_DEVICES)";
      EXPECT_FALSE(p.setup(device, &source, 1, 2, kWidth, kWidth, err));
      EXPECT_EQ(err, want);
      EXPECT_FALSE(p.is_open());
      EXPECT_FALSE(p.allocate_staging(device, 1, 2, kWidth, kWidth, nullptr, err));
      EXPECT_EQ(err, want);
      EXPECT_FALSE(p.is_open());
      EXPECT_EQ(current_device(), current);
    }
}

// EXL3 expert layers are refused; the EXL3R row kinds are not EXL3 experts (the layout reader
// here takes no EXL3R layer, so the predicate stands in for them).
TEST_F(PeerSetup, Exl3ExpertsAreRefused) {
  std::string err;
  EXPECT_FALSE(kernels::is_exl3_type(181));
  EXPECT_FALSE(kernels::is_exl3_type(188));
  for (int32_t type : {162, 163, kQ8_0}) {
    const int64_t n = kWidth;
    kernels::NativeExpertLayout l;
    kernels::native_expert_layout(l, type, type, n, n, 0.0f);
    const std::string text = "# experts v6 (n_expert 2)\n0 " + std::to_string(type) + " " +
                             std::to_string(type) + " 0 " + std::to_string(l.blob_bytes) + "\n";
    if (!pack::load_expert_layout(text, 1, 2, err, n, n, 0)) {
      ADD_FAILURE() << "type " << type << ": " << err;
      continue;
    }
    PeerExperts p;
    const bool exl3 = kernels::is_exl3_type(type);
    // setup() is given neither types nor a source here, so what it accepts or refuses is the
    // layout loaded just above.
    EXPECT_EQ(p.setup(1, nullptr, 1, 2, kWidth, kWidth, err), !exl3) << type << ": " << err;
    if (exl3) {
      EXPECT_EQ(err, "peer experts: EXL3 experts are not supported");
    }
    EXPECT_EQ(p.is_open(), !exl3);
    EXPECT_EQ(current_device(), 0);
  }
}

// Every allocation of the set-up fails in turn: the card is closed again each time and the
// current device is the caller's.
TEST_F(PeerSetup, AllocationFailuresCloseTheCard) {
  PeerPack pack(1, 2);
  std::string err;
  // The order of words is part of the test: word n must name the buffer of allocation n + 1 at
  // that site, so a new or moved allocation in the set-up needs its place in the list. staging
  // picks allocate_staging() over setup().
  struct Site {
    hostcuda::FaultSite site;
    bool staging;
    std::vector<std::string> words;
  };
  const std::vector<Site> sites = {
      {hostcuda::FaultSite::device_alloc, false, {"input", "result", "plan", "activations", "scratch"}},
      {hostcuda::FaultSite::host_alloc, false, {"input staging", "result staging", "plan staging"}},
      {hostcuda::FaultSite::device_alloc, true, {"plan", "input", "rows", "q8_1 rows", "scratch"}},
      {hostcuda::FaultSite::host_alloc, true, {"plan staging", "plan word"}},
  };
  for (const Site& s : sites)
    for (size_t n = 0; n < s.words.size(); ++n) {
      SCOPED_TRACE(s.words[n] + (s.staging ? " (staged windows)" : ""));
      // Alternating the current card shows that the caller's device is restored whether or not it
      // is the card being opened.
      CUDA_OK(cudaSetDevice(n % 2 == 0 ? 0 : 1));
      const int before = current_device();
      hostcuda::clear_faults();
      // Faults count from 1: with n = 2 at the first site the third device allocation fails, and
      // the error must name the plan.
      hostcuda::inject_fault(s.site, static_cast<int>(n) + 1);
      PeerExperts p;
      const bool ok = s.staging ? p.allocate_staging(1, 1, 2, kWidth, kWidth, nullptr, err)
                                : p.setup(1, nullptr, 1, 2, kWidth, kWidth, err);
      EXPECT_FALSE(ok);
      // rfind from position 0 tests for a prefix; the cause that follows it is left open.
      EXPECT_EQ(err.rfind("peer experts: " + s.words[n] + ": ", 0), 0u) << err;
      EXPECT_FALSE(p.is_open());
      EXPECT_EQ(p.input, nullptr);
      EXPECT_EQ(current_device(), before);
    }
  hostcuda::clear_faults();
  PeerExperts p;
  EXPECT_TRUE(p.setup(1, nullptr, 1, 2, kWidth, kWidth, err)) << err;
  EXPECT_EQ(current_device(), 1);  // the last case left device 1 current
}

TEST_F(PeerSetup, FillPutsThePacksExpertsOnTheCard) {
  PeerPack pack(2, 4);
  FileExpertSource source;
  std::string err;
  ASSERT_TRUE(source.open(pack.section(), 2, 4, err)) << err;
  for (bool from_file : {true, false}) {
    SCOPED_TRACE(from_file ? "read from the file" : "copied from the view");
    if (!from_file) source.descriptor = -1;  // the copies come from the mapped view
    PeerExperts p;
    ASSERT_TRUE(p.setup(1, &source, 2, 4, kWidth, kWidth, err)) << err;
    // The order matters below: (1, 2) comes first, and the check after the fill looks at the first
    // placed expert.
    const std::vector<PeerExperts::Pair> pairs = {{1, 2}, {0, 0}, {0, 3}, {1, 1}};
    ASSERT_TRUE(p.fill(pairs, source, err)) << err;
    EXPECT_EQ(current_device(), 0);
    EXPECT_TRUE(p.slots.segmented());
    EXPECT_EQ(p.placed_count, 4u);
    for (int l = 0; l < 2; ++l)
      for (int e = 0; e < 4; ++e) {
        const bool placed = std::find(pairs.begin(), pairs.end(), PeerExperts::Pair{l, e}) != pairs.end();
        EXPECT_EQ(p.slot_for(l, e) >= 0, placed) << l << "/" << e;
        if (placed) {
          EXPECT_TRUE(holds(p, pack, l, e)) << l << "/" << e;
        }
      }
    EXPECT_TRUE(p.check_error(err)) << err;

    // The first placed expert is changed on the card: the check sees it.
    std::vector<uint8_t> junk(64, 0xAB);
    p.write_slot_part(p.slot_for(1, 2), junk.data(), 0, 64);
    std::string text;
    // The write may still be running: junk has to live, and the check has to wait, until it has
    // finished.
    ASSERT_TRUE(p.wait_all_reads(text)) << text;
    EXPECT_FALSE(p.check_error(err));
    EXPECT_EQ(err.rfind("peer experts: ExpertCache::verify_slot: ", 0), 0u) << err;

    // Copies out reach the main card; an expert the card lacks is not copied.
    void* dst = nullptr;
    CUDA_OK(cudaMalloc(&dst, kBlob));
    // Zeroed so that matching bytes can only come from the copy.
    CUDA_OK(cudaMemset(dst, 0, kBlob));
    cudaStream_t main_stream = nullptr;
    CUDA_OK(cudaStreamCreate(&main_stream));
    ASSERT_TRUE(p.copy_out(0, 3, dst, main_stream, err)) << err;
    // The copy runs on this stream, so it has to finish before the bytes are read back.
    CUDA_OK(cudaStreamSynchronize(main_stream));
    CUDA_OK(cudaStreamDestroy(main_stream));
    std::vector<uint8_t> back(kBlob);
    CUDA_OK(cudaMemcpy(back.data(), dst, kBlob, cudaMemcpyDeviceToHost));
    EXPECT_EQ(std::memcmp(back.data(), pack.blob(0, 3), kBlob), 0);
    CUDA_OK(cudaMemset(dst, 0, kBlob));
    EXPECT_FALSE(p.copy_out(0, 1, dst, nullptr, err));
    // Without this wait a copy issued by mistake could land after the comparison and go unseen.
    CUDA_OK(cudaDeviceSynchronize());
    EXPECT_EQ(err, "peer experts: an expert to copy out is not resident");
    CUDA_OK(cudaMemcpy(back.data(), dst, kBlob, cudaMemcpyDeviceToHost));
    EXPECT_EQ(back, std::vector<uint8_t>(kBlob, 0));
    CUDA_OK(cudaFree(dst));
    EXPECT_GT(p.free_vram(), 0u);
    EXPECT_EQ(current_device(), 0);
  }
}

TEST_F(PeerSetup, FillFailuresCloseTheCard) {
  PeerPack pack(1, 4);
  FileExpertSource source;
  std::string err;
  ASSERT_TRUE(source.open(pack.section(), 1, 4, err)) << err;
  PeerExperts p;
  ASSERT_TRUE(p.setup(1, &source, 1, 4, kWidth, kWidth, err)) << err;
  // A failed fill closes the card, which is why setup() is called again below.
  EXPECT_FALSE(p.fill({}, source, err));
  EXPECT_EQ(err, "peer experts: no room or no expert left for the peer");
  EXPECT_FALSE(p.is_open());

  // The loader reads an empty file in place of the pack: the slots would stay zero.
  test::TempTree tree;
  tree.write("empty", "");
  const int fd = ::open(tree.path("empty").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  // Kept so that it can be put back before fd is closed; source would otherwise be left with a
  // closed descriptor.
  const int pack_fd = source.descriptor;
  source.descriptor = fd;
  ASSERT_TRUE(p.setup(1, &source, 1, 4, kWidth, kWidth, err)) << err;
  EXPECT_FALSE(p.fill({{0, 1}, {0, 2}}, source, err));
  EXPECT_EQ(err.rfind("peer experts: fill failed: ", 0), 0u) << err;
  EXPECT_GT(err.size(), std::string("peer experts: fill failed: ").size());
  EXPECT_FALSE(p.is_open());
  EXPECT_EQ(current_device(), 0);
  source.descriptor = pack_fd;
  ::close(fd);
}

TEST(PeerWindowSize, OnlyGrowsUpTo1024) {
  // The window limit grows but does not shrink within a process, so it is tried in a child. The
  // threadsafe style runs the test binary anew, so the child starts from the initial 128.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // 128 is raised to 640; 64 is below that and changes nothing; 2000 stops at 1024. Exit code 0
  // means that all four values were as expected.
  EXPECT_EXIT(
      {
        const bool start = peer_max_window() == 128;
        set_peer_max_window(640);
        const bool raised = peer_max_window() == 640;
        set_peer_max_window(64);
        const bool kept = peer_max_window() == 640;
        set_peer_max_window(2000);
        std::exit(start && raised && kept && peer_max_window() == 1024 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace trevik::core
