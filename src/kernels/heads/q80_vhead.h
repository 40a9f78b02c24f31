// The screened Q8_0 LM head. A head of Q8_0 rows of 2048 or 2560 values is rewritten once, in
// place, into bit planes (the `q80p` form: per row the block scales, the middle nibbles, the
// high pairs and the low pairs of u = q + 128). The screen scores every row from the upper six
// bits of its values with a bound on the error, derives per column a threshold below which a row
// cannot be among the K best, and the rows pass computes exact logits only for rows at or above
// it. K comes from a device word (the list length): 0 asks for every row exactly.
//
// With a second card the vocabulary splits: the main card keeps rows 0..u-1, the peer screens the
// rest and hands its candidates back through page-locked host memory (the post, fetch, list and
// merge steps below), every hand-over tied to a window's sequence number in a 256-byte mailbox.
//
// Activations are Q8_1 blocks (36 bytes), n_in / 32 per column; logits are float, column c of
// row r at c x n_out + r.
#pragma once

#include <cuda_runtime.h>

#include <cstddef>
#include <cstdint>

namespace trevik::kernels {

// Per card and per head device scratch of the screen (zero when allocated; every pass leaves it
// zero apart from `thr`).
struct VScratch {
  uint32_t hist[8][1024];   // per column: histogram of per-block best lower bounds
  float thr[8];             // per column: the threshold of the last screen pass
  uint32_t screen_done;     // finished screen blocks
  uint32_t list_count[8];   // per column: entries of the peer's candidate list
  uint32_t list_done;       // finished list blocks
  uint32_t peer_failed;     // the peer's input did not arrive
};
static_assert(sizeof(VScratch) == 32844);
static_assert(offsetof(VScratch, thr) == 32768 && offsetof(VScratch, screen_done) == 32800);
static_assert(offsetof(VScratch, list_count) == 32804 && offsetof(VScratch, peer_failed) == 32840);

// Words of the two-card mailbox (32-bit words of mapped host memory).
namespace head_mailbox {
constexpr int kSequence = 0;     // the window's sequence number, written by the host
constexpr int kPosted = 16;      // sequence of the last posted input
constexpr int kThresholds = 32;  // sequence of the last published thresholds (floats at 33..40)
constexpr int kListReady = 48;   // sequence of the last candidate list; bit 31: not valid
constexpr int kFailed = 56;      // sequence of the last window whose list did not arrive
}  // namespace head_mailbox

bool q80p_supported(int n_in, int ncols);
size_t vscratch_bytes();
size_t q80p_mailbox_bytes();
// Bytes of a column buffer: the activations rounded up to 16, then the list-length word.
size_t q80p_rows_bytes(int n_in, int ncols);

void q80p_pack(void* rows, int n_in, int64_t n_out, cudaStream_t stream);
void q80p_unpack(void* rows, int n_in, int64_t n_out, cudaStream_t stream);

// Exact logits of every row: 1..5 columns by rows, 6 and more by 32-row tiles.
void q80p_mmvq(const void* rows, const void* x, float* logits, int n_in, int n_out, int ncols,
               cudaStream_t stream);

// The screened head. `screened` rows (e; negative: n_out) are scored here, rows e..n_out-1 read
// minus infinity after a screened pass. `publish` receives this card's thresholds, `read` offers
// the other card's (each may be null).
void q80p_vhead(const void* rows, const void* x, float* logits, int n_in, int n_out, int ncols,
                const int32_t* list_length, VScratch* scratch, cudaStream_t stream, int screened = -1,
                uint32_t* publish = nullptr, const uint32_t* read = nullptr);

// Loads the head kernels' code and fills their launch caches on the current device.
void q80p_vhead_prepare();

// The two-card split.
size_t q80p_list_bytes(int ncols, int rows);
// The sequence number after `seq`: 1..2^31-1, 1 following 2^31-1 (bit 31 of the list word
// marks an invalid list, so sequence numbers never use it).
uint32_t head_next_sequence(uint32_t seq);
// Main card: copies the columns and the list-length word into the staging buffer, then marks the
// window's input posted.
void q80p_vhead_post(const void* x, int n_in, int ncols, const int32_t* list_length, void* staging,
                     uint32_t* mailbox, cudaStream_t stream);
// Peer: waits (at most 200 ms) for the input, then copies it into the peer's column buffer.
void q80p_vhead_fetch(const void* staging, const uint32_t* mailbox, void* columns, int32_t* list_length,
                      int n_in, int ncols, VScratch* scratch, cudaStream_t stream);
// Peer: lists every logit of its share at or above its column's threshold.
void q80p_vhead_list(const float* logits, int rows, int ncols, const int32_t* list_length, VScratch* scratch,
                     void* list, uint32_t* mailbox, cudaStream_t stream);
// Main card: waits (at most 200 ms) for the peer's list and writes its entries into rows
// first..first+rows-1; a failure records the window in word 56.
void q80p_vhead_merge(float* logits, int n_out, int first, int ncols, int rows, const int32_t* list_length,
                      const void* list, uint32_t* mailbox, cudaStream_t stream);
// True when the current window (word 0) lost its peer share.
bool head_peer_share_pending(const uint32_t* mailbox);

}  // namespace trevik::kernels
