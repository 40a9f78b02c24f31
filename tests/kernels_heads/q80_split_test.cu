// The two-card vocabulary split of the screened Q8_0 head: the merged logits keep every top-K row
// exact as on one card, a window whose input never reaches the peer is recorded as failed without
// spoiling the next, and sequence numbers never use bit 31 or 0.
#include <algorithm>

#include "heads_common.h"
#include "kernels/heads/q80_vhead.h"
#include "../support/device_vector.h"

namespace tk = trevik::kernels;
using heads_test::card;
using heads_test::Head;

namespace {

template <class T>
T* host_mapped(size_t bytes, T** device) {
  void* p = nullptr;
  EXPECT_EQ(cudaHostAlloc(&p, bytes, cudaHostAllocMapped | cudaHostAllocPortable), cudaSuccess);
  std::memset(p, 0, bytes);
  void* d = nullptr;
  EXPECT_EQ(cudaHostGetDevicePointer(&d, p, 0), cudaSuccess);
  *device = static_cast<T*>(d);
  return static_cast<T*>(p);
}

template <class T>
T* device_alloc(int dev, size_t bytes, int fill = 0) {
  cudaSetDevice(dev);
  void* p = nullptr;
  EXPECT_EQ(cudaMalloc(&p, bytes), cudaSuccess);
  cudaMemset(p, fill, bytes);
  return static_cast<T*>(p);
}

struct Split {
  int n_in, n_out, ncols, u;
  Head head;
  std::vector<uint8_t> x;
  // main card
  uint8_t *rows = nullptr, *dx = nullptr;
  float* logits = nullptr;
  int32_t* word = nullptr;
  tk::VScratch* scratch = nullptr;
  cudaStream_t main = nullptr, fork = nullptr;
  // peer
  uint8_t *peer_rows = nullptr, *peer_cols = nullptr;
  float* peer_logits = nullptr;
  tk::VScratch* peer_scratch = nullptr;
  cudaStream_t peer = nullptr;
  // host-mapped
  uint32_t *mailbox = nullptr, *mailbox_dev = nullptr;
  uint8_t *staging = nullptr, *staging_dev = nullptr, *list = nullptr, *list_dev = nullptr;

  int peer_count() const { return n_out - u; }
  int32_t* peer_word() const {
    return reinterpret_cast<int32_t*>(peer_cols + (q80p_rows_bytes_of() - 16));
  }
  size_t q80p_rows_bytes_of() const { return tk::q80p_rows_bytes(n_in, ncols); }

  void set_up() {
    const size_t row_bytes = static_cast<size_t>(n_in) / 32 * 34;
    rows = device_alloc<uint8_t>(0, head.bytes.size());
    cudaMemcpy(rows, head.bytes.data(), head.bytes.size(), cudaMemcpyHostToDevice);
    tk::q80p_pack(rows, n_in, n_out, nullptr);
    dx = device_alloc<uint8_t>(0, x.size());
    cudaMemcpy(dx, x.data(), x.size(), cudaMemcpyHostToDevice);
    logits = device_alloc<float>(0, sizeof(float) * n_out * ncols);
    word = device_alloc<int32_t>(0, sizeof(int32_t));
    scratch = device_alloc<tk::VScratch>(0, sizeof(tk::VScratch));
    cudaStreamCreate(&main);
    cudaStreamCreate(&fork);
    peer_rows = device_alloc<uint8_t>(1, row_bytes * peer_count());
    cudaMemcpy(peer_rows, head.bytes.data() + row_bytes * u, row_bytes * peer_count(), cudaMemcpyHostToDevice);
    tk::q80p_pack(peer_rows, n_in, peer_count(), nullptr);
    peer_cols = device_alloc<uint8_t>(1, q80p_rows_bytes_of());
    peer_logits = device_alloc<float>(1, sizeof(float) * peer_count() * ncols);
    peer_scratch = device_alloc<tk::VScratch>(1, sizeof(tk::VScratch));
    cudaStreamCreate(&peer);
    tk::q80p_vhead_prepare();
    mailbox = host_mapped<uint32_t>(tk::q80p_mailbox_bytes(), &mailbox_dev);
    staging = host_mapped<uint8_t>(q80p_rows_bytes_of(), &staging_dev);
    list = host_mapped<uint8_t>(tk::q80p_list_bytes(ncols, peer_count()), &list_dev);
    cudaSetDevice(0);
  }

  // One window: the peer's three steps, then the main card's; `post` false leaves the input unposted.
  std::vector<float> window(uint32_t seq, int32_t K, bool post = true) {
    mailbox[0] = seq;
    cudaSetDevice(0);
    cudaMemcpy(word, &K, sizeof K, cudaMemcpyHostToDevice);
    cudaSetDevice(1);
    tk::q80p_vhead_fetch(staging_dev, mailbox_dev, peer_cols, peer_word(), n_in, ncols, peer_scratch, peer);
    tk::q80p_vhead(peer_rows, peer_cols, peer_logits, n_in, peer_count(), ncols, peer_word(), peer_scratch, peer, -1,
                   nullptr, mailbox_dev);
    tk::q80p_vhead_list(peer_logits, peer_count(), ncols, peer_word(), peer_scratch, list_dev, mailbox_dev, peer);
    cudaSetDevice(0);
    if (post) tk::q80p_vhead_post(dx, n_in, ncols, word, staging_dev, mailbox_dev, fork);
    tk::q80p_vhead(rows, dx, logits, n_in, n_out, ncols, word, scratch, main, u, mailbox_dev, nullptr);
    cudaEvent_t posted;
    cudaEventCreate(&posted);
    cudaEventRecord(posted, fork);
    cudaStreamWaitEvent(main, posted, 0);
    tk::q80p_vhead_merge(logits, n_out, u, ncols, peer_count(), word, list_dev, mailbox_dev, main);
    EXPECT_EQ(cudaStreamSynchronize(main), cudaSuccess);
    cudaSetDevice(1);
    EXPECT_EQ(cudaStreamSynchronize(peer), cudaSuccess);
    cudaSetDevice(0);
    cudaEventDestroy(posted);
    std::vector<float> out(static_cast<size_t>(n_out) * ncols);
    cudaMemcpy(out.data(), logits, sizeof(float) * out.size(), cudaMemcpyDeviceToHost);
    return out;
  }
};

// The exact logits of one card's whole head (the rows pass with the word at 0).
std::vector<float> one_card_exact(Split& s) {
  cudaSetDevice(0);
  trevik::testing_support::DeviceVector<int32_t> zero(1, 0);
  trevik::testing_support::DeviceVector<uint8_t> scratch(tk::vscratch_bytes(), 0);
  trevik::testing_support::DeviceVector<float> out(static_cast<size_t>(s.n_out) * s.ncols, 0.f);
  tk::q80p_vhead(s.rows, s.dx, out.p, s.n_in, s.n_out, s.ncols, zero.p,
                 reinterpret_cast<tk::VScratch*>(scratch.p), nullptr);
  EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  return out.get();
}

// The rows of the K best logits of each column, lower row first on ties.
std::vector<std::vector<int>> top_rows(const std::vector<float>& l, int n_out, int ncols, int K) {
  std::vector<std::vector<int>> out(ncols);
  for (int c = 0; c < ncols; ++c) {
    std::vector<int> order(n_out);
    for (int r = 0; r < n_out; ++r) order[r] = r;
    const float* v = &l[static_cast<size_t>(c) * n_out];
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return v[a] > v[b]; });
    out[c].assign(order.begin(), order.begin() + K);
  }
  return out;
}

}  // namespace

TEST(Q80pSplit, SequenceNumbersSkipZeroAndBit31) {
  struct Case {
    uint32_t from, next;
  };
  for (const Case k : {Case{0, 1}, Case{1, 2}, Case{41, 42}, Case{0x7ffffffeu, 0x7fffffffu}, Case{0x7fffffffu, 1},
                       Case{0xffffffffu, 1}}) {
    EXPECT_EQ(tk::head_next_sequence(k.from), k.next) << k.from;
  }
}

TEST(Q80pSplit, TwoCardsKeepTheTopKOfOneCard) {
  card("5090:sm3,5090:sm3");
  std::mt19937 g(77);
  Split s{2048, 1800, 3, 1000, {}, {}};
  std::vector<float> xv;
  s.x = heads_test::random_columns(s.n_in, s.ncols, g, &xv);
  s.head = heads_test::random_head(s.n_in, s.n_out, g, std::vector<float>(xv.begin(), xv.begin() + s.n_in), 60);
  s.set_up();
  const auto exact = one_card_exact(s);
  uint32_t seq = tk::head_next_sequence(0);
  for (const int K : {1, 4, 9}) {
    const auto got = s.window(seq, K);
    EXPECT_FALSE(tk::head_peer_share_pending(s.mailbox));
    const auto want_top = top_rows(exact, s.n_out, s.ncols, K);
    EXPECT_EQ(top_rows(got, s.n_out, s.ncols, K), want_top) << "K " << K;
    bool from_peer = false;
    for (int c = 0; c < s.ncols; ++c)
      for (const int r : want_top[c]) {
        EXPECT_EQ(got[static_cast<size_t>(c) * s.n_out + r], exact[static_cast<size_t>(c) * s.n_out + r]);
        from_peer = from_peer || r >= s.u;
      }
    EXPECT_TRUE(from_peer) << "no top row came from the peer's share";
    seq = tk::head_next_sequence(seq);
  }
  // The word at 0: every row exact on the main card; the peer lists nothing and the merge stays away.
  EXPECT_EQ(s.window(seq, 0), exact);
  uint32_t counts[8];
  std::memcpy(counts, s.list, sizeof counts);
  for (int c = 0; c < 8; ++c) EXPECT_EQ(counts[c], 0u);
}

TEST(Q80pSplit, AnUnpostedWindowIsRecordedAndTheNextOneIsClean) {
  card("5090:sm2,5090:sm2");
  std::mt19937 g(91);
  Split s{2560, 600, 2, 300, {}, {}};
  std::vector<float> xv;
  s.x = heads_test::random_columns(s.n_in, s.ncols, g, &xv);
  s.head = heads_test::random_head(s.n_in, s.n_out, g, std::vector<float>(xv.begin(), xv.begin() + s.n_in), 30);
  s.set_up();
  const auto exact = one_card_exact(s);
  const uint32_t lost = 0x7fffffffu;  // the last number before the wrap
  const auto got = s.window(lost, 2, /*post=*/false);
  EXPECT_EQ(s.mailbox[tk::head_mailbox::kFailed], lost);
  EXPECT_TRUE(tk::head_peer_share_pending(s.mailbox));
  EXPECT_EQ(s.mailbox[tk::head_mailbox::kListReady], lost | 0x80000000u);
  for (int c = 0; c < s.ncols; ++c)
    for (int r = s.u; r < s.n_out; ++r) ASSERT_EQ(got[static_cast<size_t>(c) * s.n_out + r], -INFINITY) << r;
  const uint32_t next = tk::head_next_sequence(lost);
  ASSERT_EQ(next, 1u);
  const auto again = s.window(next, 2);
  EXPECT_FALSE(tk::head_peer_share_pending(s.mailbox));
  EXPECT_EQ(s.mailbox[tk::head_mailbox::kListReady], next);
  EXPECT_EQ(top_rows(again, s.n_out, s.ncols, 2), top_rows(exact, s.n_out, s.ncols, 2));
  tk::VScratch peer;
  cudaSetDevice(1);
  cudaMemcpy(&peer, s.peer_scratch, sizeof peer, cudaMemcpyDeviceToHost);
  EXPECT_EQ(peer.peer_failed, 0u);
  EXPECT_EQ(peer.list_done, 0u);
  for (int c = 0; c < 8; ++c) EXPECT_EQ(peer.list_count[c], 0u);
  cudaSetDevice(0);
}

TEST(Q80pSplit, BadShapesEndTheProcessWithTheirMessages) {
  card("");
  uint32_t words[64] = {};
  float logits[8] = {};
  int32_t w = 0;
  EXPECT_EXIT(tk::q80p_vhead_post(logits, 3072, 1, &w, logits, words, nullptr), testing::ExitedWithCode(1),
              "q80p_vhead_post: unsupported shape \\(n_in 3072, ncols 1\\)");
  EXPECT_EXIT(tk::q80p_vhead_fetch(logits, words, logits, &w, 2048, 9, nullptr, nullptr), testing::ExitedWithCode(1),
              "q80p_vhead_fetch: unsupported shape \\(n_in 2048, ncols 9\\)");
  EXPECT_EXIT(tk::q80p_vhead_list(logits, 0, 1, &w, nullptr, logits, words, nullptr), testing::ExitedWithCode(1),
              "q80p_vhead_list: unsupported shape \\(n_out 0, ncols 1\\)");
  EXPECT_EXIT(tk::q80p_vhead_merge(logits, 10, 4, 1, 7, &w, logits, words, nullptr), testing::ExitedWithCode(1),
              "q80p_vhead_merge: unsupported shape \\(n_out 10, first 4, rows 7, ncols 1\\)");
  EXPECT_EQ(tk::q80p_list_bytes(3, 100), 101u * 64u);
  EXPECT_EQ(tk::q80p_list_bytes(9, 100), 0u);
}
